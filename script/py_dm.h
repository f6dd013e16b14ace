// The host of the embedded interpreter: reads the pyany/pyver/pyhome switches,
// finds, checks and loads the interpreter library, initialises it, makes the script
// module in every interpreter, and offers the few interpreter operations runs need.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "foundation/exceptions.h"
#include "platform/heap.h"
#include "platform/process.h"
#include "script/idle_trim.h"
#include "script/py_kept.h"
#include "script/py_lib.h"
#include "script/py_lock_watch.h"
#include "script/py_maker.h"
#include "script/ventar_module.h"

namespace ostrel {

// A Python error turned into a failure: the class name is "EPy" + the Python type.
class EPythonError : public Exception {
 public:
  EPythonError(std::string ATypeName, std::string AText)
      : Exception(std::move(AText)), fTypeName(std::move(ATypeName)) {}
  std::string ClassName() const override { return "EPy" + fTypeName; }
  const std::string& TypeName() const { return fTypeName; }

 private:
  std::string fTypeName;
};

// An argument of an entry-function call.
using TPyArg = std::variant<int32_t, std::string>;

// Search folders: the pyhome folder alone, else the working folder (none when
// AWorkDir is empty), PYTHONHOME when set, and the system library folders (those
// without their subfolders).
std::vector<TPySearchFolder> PySearchFolders(const std::string& APyHome,
                                             const std::string& AWorkDir,
                                             const std::string& APythonHomeEnv);

class TPyDM {
 public:
  static constexpr const char* kEngineName = "TPythonEngine";

  // Module initialisation: reads the switches and builds the filtered version list.
  static void ReadSwitches();
  static const std::vector<TPySupportedVersion>& SupportedVersions();
  static const std::string& PyHomeSwitch();
  // The "pyparallel" switch: runs in interpreters with a lock of their own.
  static bool ParallelSwitch();

  // The process-wide host; null until a library has been loaded.
  static TPyDM* Instance();
  // Searches and loads; true when an interpreter is up (at most one per process).
  static bool Load();
  // The deferred initialisation "App.Py": Load, register the "py" logger, or report
  // "Python не загружен" and end the process with kExitNoPython.
  static void Initialization();
  // Registers the deferred initialisation (priority 1000); call at module start.
  static void RegisterInitialization();

  std::vector<TVentarModuleMethod> VentarModuleMethods;

  const TPyApi& Api() const { return fApi; }
  int MajorVersion() const { return fMajor; }
  int MinorVersion() const { return fMinor; }
  int32_t APIVersion() const { return fLib.fAPIVersion; }
  const TPyLib& Lib() const { return fLib; }
  // "TPythonEngine v3.11 [1013]"
  std::string EngineInfo() const;
  // Runs get interpreters with a lock of their own, so their Python code runs in
  // parallel (-pyparallel, accepted from 3.14).
  bool Parallel() const { return fMaker && !fMaker->SharesLock(); }
  // Interpreters are made ahead only while no run is active or waits to start.
  bool MakingWaitsForIdle() const { return !Parallel(); }

  // --- operations for script runs; the caller holds the interpreter lock ---
  // Runs ABody on the calling thread inside a new sub-interpreter; false when none
  // could be created (ABody then does not run). AOwner names the run in the warning
  // about threads the script left behind.
  bool RunInNewInterpreter(const std::function<void()>& ABody, const std::string& AOwner);
  // Makes a sub-interpreter with its VentarModule on the calling thread and parks it
  // there, giving the lock back; false when none could be made. The caller does not
  // hold the lock.
  bool PrepareInterpreter(TPyParked& AParked);
  // RunInNewInterpreter for a parked sub-interpreter of the calling thread: takes the
  // lock, runs ABody in it and ends it.
  void RunInPreparedInterpreter(TPyParked& AParked, const std::function<void()>& ABody,
                                const std::string& AOwner);
  // Ends a parked sub-interpreter that served no run; takes the lock for it.
  void EndPreparedInterpreter(TPyParked& AParked);
  // The interpreters runs left to the threads of their scripts, until those end.
  TPyKept& Kept() { return fKept; }
  // The lock hand-over between sub-interpreters; null where none is needed (tests).
  TPyLockWatch* LockWatch() const { return fWatch; }
  // Runs inside the host now (made or prepared interpreters serving a run).
  int ActiveRuns() const { return fActiveRuns.load(); }
  // Called on a run's thread, without the lock, whenever the last active run ends.
  void SetAllRunsEnded(void (*AHook)()) { fAllRunsEnded.store(AHook); }
  // How long the threads a script left behind are waited for at its end.
  static constexpr int kLeftThreadsWaitMs = 5000;
  // Runs AWait without the interpreter lock, which the calling thread holds, and
  // takes it back afterwards (also when AWait fails).
  void Unlocked(const std::function<void()>& AWait);
  // Makes VentarModule anew in the current interpreter.
  void PyModuleVentarInitialization();
  // Runs AText in file mode as the main module; raises EPythonError.
  void ExecMain(const std::string& AText);
  // The main module's attribute AName when it is exactly a function or a built-in
  // function (new reference), else null.
  PyObject* FindFunction(const char* AName);
  // Calls AFunc with positional arguments; raises EPythonError.
  void CallFunction(PyObject* AFunc, const std::vector<TPyArg>& AArgs);
  void DecRef(PyObject* AObj);
  PyObject* NewNone();
  PyObject* NewInteger(int32_t AValue);
  // str() of AObj; false (error cleared) when it fails.
  bool ToText(PyObject* AObj, std::string& AText);
  // Prints the pending Python error and raises it as EPythonError. Never takes the
  // interpreter's exit path, so a SystemExit stays an error of the run.
  [[noreturn]] void RaisePendingError();

 private:
  TPyDM() = default;
  bool LoadLibrary(const TPyLib& ALib);
  bool VersionMatchesFileName(const TPyApi& AApi);
  void InitializeInterpreter(const std::string& AHome);
  void InitializeFromConfig(const std::string& AHome);
  void WarnOfKnownGrowth(const TPySupportedVersion& ARow) const;
  void PyEngineAfterLoad();
  void TakePendingError(PyObject*& AType, PyObject*& AValue, PyObject*& ATrace);
  void DisplayError(PyObject* AType, PyObject* AValue, PyObject* ATrace);
  void RunBegins();
  void RunEnds();
  void PickMaker(const TPySupportedVersion& ARow);
  void RunAndEnd(TPyParked& AParked, const std::function<void()>& ABody, const std::string& AOwner);
  void EndInterpreter(TPyParked& AParked, const std::string& AOwner);
  // A keeper's work, on its own thread (Kept): the thread states it ends AInterp
  // with, then at each look: ends AInterp when no thread of its script is alive any
  // more, else false. The caller holds no thread state and no lock.
  bool MakeKeeper(PyInterpreterState* AInterp, TPyParked& AKeeper);
  bool EndKeptIfDone(PyInterpreterState* AInterp, TPyParked& AKeeper);
  int CountThreads(PyThreadState* AState, PyInterpreterState*& AInterp);
  int ThreadsOf(PyInterpreterState* AInterp);
  void NoThreadingShutdown();
  void JoinScriptThreads();

  TPyApi fApi;
  TPyLib fLib;
  void* fHandle = nullptr;
  bool fStarted = false;  // its initialisation was called: no other library may follow
  int fMajor = 0;
  int fMinor = 0;
  int fPatch = 0;
  std::vector<PyMethodDef> fMethodDefs;
  std::wstring fHome;
  TPyLockWatch* fWatch = nullptr;  // lives as long as the process
  std::atomic<int> fActiveRuns{0};
  std::atomic<void (*)()> fAllRunsEnded{nullptr};
  std::unique_ptr<APyInterpreterMaker> fMaker;  // picked once, at load
  // What a burst of runs freed goes back to the system a second after the last ended.
  TIdleTrim fIdleTrim{std::chrono::seconds(1), &ReturnFreeMemory};
  bool fSkipThreadingEnd = false;  // see TPySupportedVersion
  TPyKept fKept{TPyKept::TOps{
      [this](PyInterpreterState* AInterp, TPyParked& AKeeper) { return MakeKeeper(AInterp, AKeeper); },
      [this](PyInterpreterState* AInterp, TPyParked& AKeeper) {
        return EndKeptIfDone(AInterp, AKeeper);
      }}};
};

}  // namespace ostrel
