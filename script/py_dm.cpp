// The interpreter host: search, load, initialisation and interpreter operations.
#include "script/py_dm.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>

#include "app/ventar_app.h"
#include "foundation/command_line.h"
#include "foundation/exit_codes.h"
#include "foundation/format.h"
#include "foundation/root.h"
#include "foundation/utils.h"
#include "logging/log.h"
#include "script/script_counters.h"

namespace ostrel {

namespace {

struct TSwitches {
  std::vector<TPySupportedVersion> fVersions = FilterPyVersions(false, "");
  std::string fPyHome;
  bool fAnyProcessor = false;
  bool fParallel = false;
};

TSwitches& Switches() {
  static TSwitches switches;
  return switches;
}

TPyDM*& InstanceRef() {
  static TPyDM* instance = nullptr;
  return instance;
}

std::string JoinVersions(const std::vector<TPySupportedVersion>& AVersions) {
  std::string text;
  for (const auto& v : AVersions) text += (text.empty() ? "" : ", ") + std::string(v.RegVersion);
  return text;
}

// The operator's report of a failed bind (the message box of a desktop build).
void ShowToOperator(const std::string& AText) {
  if (!VentarApp::HasDisplay()) return;
  std::fprintf(stderr, isatty(2) ? "\033[91m%s\033[0m\n" : "%s\n", AText.c_str());
}

std::wstring Widen(const std::string& AText) {
  std::wstring result;
  for (unsigned char c : AText) result.push_back(static_cast<wchar_t>(c));
  return result;
}

// Tells the lock watch that the calling thread wants the interpreter lock for its life,
// so that a run computing without pause is made to let go of it.
class TWantsLock {
 public:
  explicit TWantsLock(TPyLockWatch* AWatch) : fWatch(AWatch) {
    if (fWatch) fWatch->RunBegins();
  }
  ~TWantsLock() {
    if (fWatch) fWatch->RunEnds();
  }
  TWantsLock(const TWantsLock&) = delete;
  TWantsLock& operator=(const TWantsLock&) = delete;

 private:
  TPyLockWatch* fWatch;
};

}  // namespace

std::vector<TPySearchFolder> PySearchFolders(const std::string& APyHome,
                                             const std::string& AWorkDir,
                                             const std::string& APythonHomeEnv) {
  if (!APyHome.empty()) return {{APyHome, true}};
  std::vector<TPySearchFolder> folders;
  if (!AWorkDir.empty()) folders.push_back({AWorkDir, true});
  if (!APythonHomeEnv.empty()) folders.push_back({APythonHomeEnv, true});
  for (const char* dir : {"/usr/local/lib", "/usr/lib/x86_64-linux-gnu", "/usr/lib"})
    folders.push_back({dir, false});
  return folders;
}

void TPyDM::ReadSwitches() {
  const bool any = FindSwitch("pyany");
  Switches().fVersions = FilterPyVersions(any, FindSwitchValue("pyver").value_or(""));
  Switches().fPyHome = FindSwitchValue("pyhome").value_or("");
  Switches().fAnyProcessor = FindSwitch("pyanycpu");
  Switches().fParallel = FindSwitch("pyparallel");
}

const std::vector<TPySupportedVersion>& TPyDM::SupportedVersions() {
  return Switches().fVersions;
}

const std::string& TPyDM::PyHomeSwitch() { return Switches().fPyHome; }

bool TPyDM::ParallelSwitch() { return Switches().fParallel; }

TPyDM* TPyDM::Instance() { return InstanceRef(); }

std::string TPyDM::EngineInfo() const {
  return Format("%s v%d.%d [%d]", {kEngineName, fMajor, fMinor, APIVersion()});
}

bool TPyDM::Load() {
  static std::mutex once;
  std::lock_guard<std::mutex> lock(once);
  if (InstanceRef()) return true;
  const auto& versions = SupportedVersions();
  if (versions.empty()) {
    if (const auto pyver = FindSwitchValue("pyver"))
      TLog::Warn("Версия Python \"%s\" не поддерживается; поддерживаются: %s",
                 {*pyver, JoinVersions(PySupportedVersions())});
    TLog::Warn("Список поддерживаемых версий Python пуст");
    TLog::Warn("Проверьте ключи запуска или запустите с ключом \"%s\"", {"-pyany"});
    return false;
  }
  const char* env = std::getenv("PYTHONHOME");
  // The manager's state folder is open to scripts: no library is taken from it.
  const std::string workDir = VentarApp::ManagerFolders() ? std::string() : WorkDir();
  const auto folders = PySearchFolders(PyHomeSwitch(), workDir, env ? env : "");
  std::string text = Format("Поиск библиотек Python (%s)...", {JoinVersions(versions)});
  for (const auto& f : folders) text += "\r\n  " + f.fPath;
  TLog::Info(text, llRelease);
  auto* dm = new TPyDM();
  for (const auto& lib : FindPyCandidates(folders, versions)) {
    TLog::Info("Обнаружена библиотека Python %s: %s", {lib.fRegVersion, lib.fLibFile},
               llRelease);
    try {
      lib.Check();
      TLog::Info("  Загрузка библиотеки...", llRelease);
      if (dm->LoadLibrary(lib)) {
        InstanceRef() = dm;
        return true;
      }
      TLog::Err("  Не удалось загрузить библиотеку");
    } catch (const std::exception& E) {
      TLog::Err("  Не удалось загрузить библиотеку" +
                Format(" (%s: %s)", {ClassNameOf(E), std::string(E.what())}));
      // Started even in part, it stays in the process: a second library opened
      // beside it could bind to its symbols.
      if (dm->fStarted) break;
    }
  }
  delete dm;
  return false;
}

void TPyDM::Initialization() {
  if (!Load()) {
    TLog::Err("Python не загружен");
    // Only an operator at a terminal is asked to press Enter.
    if (VentarApp::RunMode() != "service" && isatty(0)) {
      std::string line;
      std::getline(std::cin, line);
    }
    OrderlyExit(kExitNoPython);
  }
  TLog::New("py", false);
}

void TPyDM::RegisterInitialization() {
  ReadSwitches();
  DeferInitialization("App.Py", &TPyDM::Initialization, 1000);
}

bool TPyDM::LoadLibrary(const TPyLib& ALib) {
  void* handle = dlopen(ALib.fLibFile.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) {
    const char* err = dlerror();
    throw EPyLibLoadError(err ? err : ALib.fLibFile);
  }
  fLib = ALib;
  PyEngineAfterLoad();
  const TPySupportedVersion* row = nullptr;
  if (!ALib.VersionFromFileName(fMajor, fMinor) || fMajor != 3 ||
      !(row = FindPyVersion(fMinor))) {
    dlclose(handle);
    throw EPyLibLoadError(ALib.fLibFile);
  }
  TPyApi api;
  const auto missing = BindPyApi(handle, fMinor, api, row->OwnLock);
  if (!VersionMatchesFileName(api)) {
    dlclose(handle);
    return false;
  }
  for (const auto& name : missing) ShowToOperator("Python: " + name + " не найдена в " + ALib.fLibFile);
  // A table with holes would crash on first use: such a library counts as not loaded.
  if (!missing.empty() || api.Py_IsInitialized() != 0) {
    dlclose(handle);
    return false;
  }
  fApi = api;
  fHandle = handle;
  fStarted = true;
  InitializeInterpreter(ALib.HomeFolder());
  PyModuleVentarInitialization();
  // PyEngineAfterInit: the loading thread gives up the lock for good.
  fApi.PyEval_SaveThread();
  TLog::Info("Загрузка Python завершена: %s v%d.%d [%d]",
             {kEngineName, fMajor, fMinor, APIVersion()}, llRelease);
  PickMaker(*row);
  fSkipThreadingEnd = row->KeeperSkipsThreadingEnd;
  // Own-lock interpreters never wait for each other: no hand-over to arrange.
  if (fMaker->SharesLock()) fWatch = TPyLockWatch::CreateFor(fApi, row->LockRequest);
  WarnOfKnownGrowth(*row);
  return true;
}

void TPyDM::PickMaker(const TPySupportedVersion& ARow) {
  if (ParallelSwitch() && ARow.OwnLock) {
    fMaker = NewOwnLockMaker(fApi);
    TLog::Info("Сценарии выполняются параллельно: у каждого запуска субинтерпретатор "
               "со своей блокировкой (-pyparallel)",
               llRelease);
    return;
  }
  if (ParallelSwitch())
    TLog::Warn("Ключ -pyparallel отклонён: Python %d.%d не годится для субинтерпретаторов со "
               "своей блокировкой (нужен 3.14 или новее; на 3.13.5 каждый оставляет около %d КБ "
               "памяти); сценарии выполняются с общей блокировкой",
               {fMajor, fMinor, kOwnLockGrowthKb});
  // Only the main interpreter exists yet.
  fMaker = NewSharedLockMaker(fApi, Switches().fAnyProcessor, fApi.PyInterpreterState_Head());
}

// Taken on trust, a library of another version than its name says would be bound
// with the wrong table and crash.
bool TPyDM::VersionMatchesFileName(const TPyApi& AApi) {
  const char* text = AApi.Py_GetVersion ? AApi.Py_GetVersion() : nullptr;
  int major = 0, minor = 0;
  if (ParsePyVersion(text, major, minor, fPatch) && major == fMajor && minor == fMinor)
    return true;
  TLog::Err(Format("  Библиотека %s сообщает версию \"%s\", а не %d.%d, как в имени файла",
                   {fLib.fLibFile, std::string(text ? text : "").substr(0, 20), fMajor, fMinor}));
  return false;
}

void TPyDM::InitializeInterpreter(const std::string& AHome) {
  if (fApi.Py_InitializeFromInitConfig) {
    InitializeFromConfig(AHome);
    return;
  }
  fHome = Widen(AHome);
  if (!fHome.empty()) fApi.Py_SetPythonHome(fHome.c_str());
  *fApi.Py_NoSiteFlag = 1;
  fApi.Py_InitializeEx(0);
  if (fApi.PyEval_InitThreads) fApi.PyEval_InitThreads();
}

namespace {

// What Py_InitializeEx gives older versions where the isolated defaults of
// PyInitConfig_Create differ: the locale taken from LANG/LC_* (without it scripts
// run in the C locale: ASCII files, names and streams), the user site flag, no safe
// path, path warnings. No site module and the process's signals left alone, as with
// Py_NoSiteFlag and Py_InitializeEx(0); C locale coercion and the UTF-8 mode stay
// off, as Py_InitializeEx leaves them.
struct TInitSetting {
  const char* fName;
  int fValue;
};
constexpr TInitSetting kGlobalFlagSettings[] = {
    {"isolated", 0},          {"use_environment", 1},     {"configure_locale", 1},
    {"coerce_c_locale", 0},   {"utf8_mode", 0},           {"site_import", 0},
    {"user_site_directory", 1}, {"safe_path", 0},         {"pathconfig_warnings", 1},
    {"install_signal_handlers", 0},
};

}  // namespace

void TPyDM::InitializeFromConfig(const std::string& AHome) {
  PyInitConfig* config = fApi.PyInitConfig_Create();
  if (!config) throw EPyLibLoadError("PyInitConfig_Create");
  bool ok = true;
  for (const auto& s : kGlobalFlagSettings)
    ok = ok && fApi.PyInitConfig_SetInt(config, s.fName, s.fValue) == 0;
  ok = ok && (AHome.empty() || fApi.PyInitConfig_SetStr(config, "home", AHome.c_str()) == 0) &&
       fApi.Py_InitializeFromInitConfig(config) == 0;
  std::string error;
  const char* text = nullptr;
  if (!ok && fApi.PyInitConfig_GetError(config, &text) == 1 && text) error = text;
  fApi.PyInitConfig_Free(config);
  if (!ok) throw EPyLibLoadError(error.empty() ? "Py_InitializeFromInitConfig" : error);
}

void TPyDM::WarnOfKnownGrowth(const TPySupportedVersion& ARow) const {
  if (fPatch > ARow.GrowsThroughPatch) return;
  TLog::Warn("Python %d.%d.%d: память процесса растёт примерно на %d КБ с каждым запуском "
             "сценария (известная утечка субинтерпретаторов этой версии); обновите Python",
             {fMajor, fMinor, fPatch, ARow.GrowthKb});
}

void TPyDM::PyEngineAfterLoad() {
  VentarModuleMethods.clear();
  TLog::Info("  Загрузка модулeй...", llRelease);
  TLog::Info("    [VentarModule]", llDebug);
  for (auto& row : VentarModuleMethodTable()) {
    TLog::Info("    " + row.fDocString, llDebug);
    VentarModuleMethods.push_back(row);
  }
  fMethodDefs.clear();
  for (const auto& row : VentarModuleMethods)
    fMethodDefs.push_back(PyMethodDef{row.fMethodName.c_str(), row.fHandler, kPyMethVarargs,
                                      row.fDocString.c_str()});
}

void TPyDM::Unlocked(const std::function<void()>& AWait) {
  PyThreadState* state = fApi.PyEval_SaveThread();
  try {
    AWait();
  } catch (...) {
    fApi.PyEval_RestoreThread(state);
    throw;
  }
  fApi.PyEval_RestoreThread(state);
}

void TPyDM::PyModuleVentarInitialization() {
  PyObject* module = fApi.PyModule_New("VentarModule");
  if (!module) RaisePendingError();
  for (auto& def : fMethodDefs) {
    PyObject* func = fApi.PyCFunction_NewEx(&def, nullptr, nullptr);
    if (!func || fApi.PyModule_AddObject(module, def.ml_name, func) != 0) {
      if (func) DecRef(func);
      DecRef(module);
      RaisePendingError();
    }
  }
  const int rc = fApi.PyDict_SetItemString(fApi.PyImport_GetModuleDict(), "VentarModule", module);
  DecRef(module);
  if (rc != 0) RaisePendingError();
}

// The interpreter of AParked is current and the lock held: runs ABody, ends the
// interpreter and gives the lock back.
void TPyDM::RunAndEnd(TPyParked& AParked, const std::function<void()>& ABody,
                      const std::string& AOwner) {
  if (fWatch && fApi.PyThreadState_GetInterpreter)
    fWatch->Add(fApi.PyThreadState_GetInterpreter(AParked.fState));
  // Whatever ABody raises, the interpreter ends and the lock is given back.
  std::exception_ptr failure;
  try {
    ABody();
  } catch (...) {
    failure = std::current_exception();
  }
  EndInterpreter(AParked, AOwner);
  if (failure) std::rethrow_exception(failure);
}

void TPyDM::RunBegins() {
  ++fActiveRuns;
  fIdleTrim.RunBegins();
  if (fWatch) fWatch->RunBegins();
}

void TPyDM::RunEnds() {
  if (fWatch) fWatch->RunEnds();
  if (--fActiveRuns > 0) return;
  fIdleTrim.AllRunsEnded();
  if (auto hook = fAllRunsEnded.load()) hook();
}

bool TPyDM::RunInNewInterpreter(const std::function<void()>& ABody, const std::string& AOwner) {
  RunBegins();
  TPyParked parked;
  const bool made = CountMake([&] { return fMaker->Make(parked); });
  try {
    if (made) RunAndEnd(parked, ABody, AOwner);
  } catch (...) {
    RunEnds();
    throw;
  }
  RunEnds();
  return made;
}

bool TPyDM::PrepareInterpreter(TPyParked& AParked) {
  // Counted as wanting the lock while it makes the interpreter, so that a run computing
  // without pause is made to let go of it: a run may already wait for this one.
  const TWantsLock wants(fWatch);
  if (!CountMake([&] { return fMaker->Make(AParked); })) return false;
  try {
    PyModuleVentarInitialization();
  } catch (const std::exception&) {
    fMaker->End(AParked);
    return false;
  }
  // Parked: the lock goes back until a run takes the interpreter.
  fMaker->Park(AParked);
  return true;
}

void TPyDM::RunInPreparedInterpreter(TPyParked& AParked, const std::function<void()>& ABody,
                                     const std::string& AOwner) {
  // Only now a run: a parked interpreter wants no lock and must not wake the watch.
  RunBegins();
  fApi.PyEval_RestoreThread(AParked.fState);
  try {
    RunAndEnd(AParked, ABody, AOwner);
  } catch (...) {
    RunEnds();
    throw;
  }
  RunEnds();
}

void TPyDM::EndPreparedInterpreter(TPyParked& AParked) {
  if (!AParked.fState) return;
  // Counted as wanting the lock, so that a run computing without pause is made to
  // let go of it: the process end waits for this.
  const TWantsLock wants(fWatch);
  fApi.PyEval_RestoreThread(AParked.fState);
  fMaker->End(AParked);
}

void TPyDM::JoinScriptThreads() {
  PyObject* modules = fApi.PyImport_GetModuleDict();
  if (!modules || !fApi.PyDict_GetItemString(modules, "threading")) return;
  // What the interpreter's own end would do, but done while we can still look, and
  // with a bound: a thread that never ends must not hold the run for ever.
  const std::string join =
      "import sys as _ss_sys, time as _ss_time\n"
      "_ss_t = _ss_sys.modules.get('threading')\n"
      "_ss_end = _ss_time.monotonic() + " + std::to_string(kLeftThreadsWaitMs / 1000.0) + "\n"
      "for _ss_th in list(_ss_t.enumerate()):\n"
      "    if _ss_th is not _ss_t.current_thread() and not _ss_th.daemon:\n"
      "        _ss_th.join(max(0.0, _ss_end - _ss_time.monotonic()))\n";
  try {
    ExecMain(join);
  } catch (const std::exception&) {
  }
}

// The threads of AState's interpreter, which the caller holds the lock of. Only that
// interpreter's list is read: with own-lock interpreters the others change meanwhile.
int TPyDM::CountThreads(PyThreadState* AState, PyInterpreterState*& AInterp) {
  AInterp = nullptr;
  if (fApi.PyThreadState_GetInterpreter) {
    AInterp = fApi.PyThreadState_GetInterpreter(AState);
  } else {
    for (auto* interp = fApi.PyInterpreterState_Head(); interp && !AInterp;
         interp = fApi.PyInterpreterState_Next(interp))
      for (auto* ts = fApi.PyInterpreterState_ThreadHead(interp); ts; ts = fApi.PyThreadState_Next(ts))
        if (ts == AState) AInterp = interp;
  }
  return AInterp ? ThreadsOf(AInterp) : 0;
}

int TPyDM::ThreadsOf(PyInterpreterState* AInterp) {
  int count = 0;
  for (auto* ts = fApi.PyInterpreterState_ThreadHead(AInterp); ts; ts = fApi.PyThreadState_Next(ts))
    ++count;
  return count;
}

void TPyDM::EndInterpreter(TPyParked& AParked, const std::string& AOwner) {
  JoinScriptThreads();
  // Before the count: a hand-over's thread state in it must be gone.
  if (fWatch && fApi.PyThreadState_GetInterpreter)
    fWatch->Remove(fApi.PyThreadState_GetInterpreter(AParked.fState));
  PyInterpreterState* mine = nullptr;
  const int threads = CountThreads(AParked.fState, mine);
  if (threads > 1 && mine) {
    // Ending it now would abort the process; the interpreter is left to its threads,
    // without the run's thread state, and ended by its keeper once the last has ended.
    if (fWatch) fWatch->Keep(mine);
    try {
      TLog::Warn("py: сценарий %s: субинтерпретатор оставлен работать: живых потоков сценария: %d",
                 {AOwner, threads - 1});
    } catch (...) {
    }
    // Its keeper makes a state of its own in it first: it must never be left without.
    if (fKept.Keep(mine, AOwner))
      fMaker->Leave(AParked);
    else
      fMaker->Abandon(AParked);
    return;
  }
  fMaker->End(AParked);
}

bool TPyDM::MakeKeeper(PyInterpreterState* AInterp, TPyParked& AKeeper) {
  return fMaker->MakeKeeper(AInterp, AKeeper);
}

bool TPyDM::EndKeptIfDone(PyInterpreterState* AInterp, TPyParked& AKeeper) {
  // Counted as wanting the lock, so that a run or a left thread computing without
  // pause is made to let go of it.
  const TWantsLock wants(fWatch);
  fMaker->Visit(AKeeper);
  // Before the count: a hand-over's thread state in it must be gone.
  if (fWatch) fWatch->Remove(AInterp);
  // The keeper's own state is the one left when the script's threads have ended.
  bool alone = ThreadsOf(AInterp) == 1;
  if (alone && fSkipThreadingEnd) {
    NoThreadingShutdown();
    alone = ThreadsOf(AInterp) == 1;
  }
  if (!alone) {
    if (fWatch) fWatch->Add(AInterp);
    fMaker->Unvisit(AKeeper);
    return false;
  }
  fMaker->EndVisited(AKeeper);
  if (fWatch) fWatch->Unkeep();
  // What it held goes back to the system as after a burst of runs.
  if (fActiveRuns.load() == 0) fIdleTrim.AllRunsEnded();
  return true;
}

// Where the version's row says so: no thread of the interpreter is left for the
// threading module's part of its end to wait for, and those versions have no hooks
// to run there, so the part is replaced by nothing.
void TPyDM::NoThreadingShutdown() {
  const char* text =
      "import sys as _ss_sys\n"
      "_ss_t = _ss_sys.modules.get('threading')\n"
      "if _ss_t is not None:\n"
      "    _ss_t._shutdown = lambda: None\n";
  PyObject* main = fApi.PyImport_AddModule("__main__");
  PyObject* globals = main ? fApi.PyModule_GetDict(main) : nullptr;
  TPyCompilerFlags flags;
  flags.cf_feature_version = fMinor;
  PyObject* result =
      globals ? fApi.PyRun_StringFlags(text, kPyFileInput, globals, globals, &flags) : nullptr;
  if (result)
    DecRef(result);
  else
    fApi.PyErr_Clear();
}

void TPyDM::ExecMain(const std::string& AText) {
  PyObject* main = fApi.PyImport_AddModule("__main__");
  if (!main) RaisePendingError();
  PyObject* globals = fApi.PyModule_GetDict(main);
  // The text is already decoded: a coding line in it must not decode it again, just
  // as with exec() of a str. A fresh record each time: the run writes its
  // __future__ features back into it.
  TPyCompilerFlags flags;
  flags.cf_flags = kPyCfSourceIsUtf8 | kPyCfIgnoreCookie;
  flags.cf_feature_version = fMinor;
  PyObject* result = fApi.PyRun_StringFlags(AText.c_str(), kPyFileInput, globals, globals, &flags);
  if (!result) RaisePendingError();
  DecRef(result);
}

PyObject* TPyDM::FindFunction(const char* AName) {
  PyObject* main = fApi.PyImport_AddModule("__main__");
  if (!main) {
    fApi.PyErr_Clear();
    return nullptr;
  }
  PyObject* attr = fApi.PyObject_GetAttrString(main, AName);
  if (!attr) {
    fApi.PyErr_Clear();
    return nullptr;
  }
  PyObject* type = fApi.PyObject_Type(attr);
  const bool exact = type == fApi.PyFunction_Type || type == fApi.PyCFunction_Type;
  if (type) DecRef(type);
  if (exact) return attr;
  DecRef(attr);
  return nullptr;
}

void TPyDM::CallFunction(PyObject* AFunc, const std::vector<TPyArg>& AArgs) {
  PyObject* args = fApi.PyTuple_New(static_cast<Py_ssize_t>(AArgs.size()));
  if (!args) RaisePendingError();
  for (size_t i = 0; i < AArgs.size(); ++i) {
    PyObject* item = nullptr;
    if (auto* n = std::get_if<int32_t>(&AArgs[i]))
      item = fApi.PyLong_FromLong(*n);
    else {
      const auto& s = std::get<std::string>(AArgs[i]);
      item = fApi.PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    }
    if (!item) {
      DecRef(args);
      RaisePendingError();
    }
    fApi.PyTuple_SetItem(args, static_cast<Py_ssize_t>(i), item);
  }
  PyObject* result = fApi.PyObject_Call(AFunc, args, nullptr);
  DecRef(args);
  if (!result) RaisePendingError();
  DecRef(result);
}

void TPyDM::DecRef(PyObject* AObj) { fApi.Py_DecRef(AObj); }

PyObject* TPyDM::NewNone() {
  fApi.Py_IncRef(fApi.Py_None);
  return fApi.Py_None;
}

PyObject* TPyDM::NewInteger(int32_t AValue) { return fApi.PyLong_FromLong(AValue); }

bool TPyDM::ToText(PyObject* AObj, std::string& AText) {
  PyObject* str = AObj ? fApi.PyObject_Str(AObj) : nullptr;
  if (!str) {
    fApi.PyErr_Clear();
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = fApi.PyUnicode_AsUTF8AndSize(str, &size);
  if (data) AText.assign(data, static_cast<size_t>(size));
  DecRef(str);
  if (!data) fApi.PyErr_Clear();
  return data != nullptr;
}

void TPyDM::TakePendingError(PyObject*& AType, PyObject*& AValue, PyObject*& ATrace) {
  if (fApi.PyErr_GetRaisedException) {
    AValue = fApi.PyErr_GetRaisedException();
    AType = AValue ? fApi.PyObject_Type(AValue) : nullptr;
    return;
  }
  fApi.PyErr_Fetch(&AType, &AValue, &ATrace);
  if (AType) fApi.PyErr_NormalizeException(&AType, &AValue, &ATrace);
}

void TPyDM::DisplayError(PyObject* AType, PyObject* AValue, PyObject* ATrace) {
  // PyErr_Print would end the process for SystemExit; these only print.
  if (fApi.PyErr_DisplayException)
    fApi.PyErr_DisplayException(AValue);
  else
    fApi.PyErr_Display(AType, AValue, ATrace);
  fApi.PyErr_Clear();
}

void TPyDM::RaisePendingError() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  TakePendingError(type, value, trace);
  if (!type) {
    if (value) DecRef(value);
    throw EPythonError("Error", "неизвестная ошибка Python");
  }
  std::string name = "Error", text;
  if (PyObject* n = fApi.PyObject_GetAttrString(type, "__name__")) {
    ToText(n, name);
    DecRef(n);
  } else {
    fApi.PyErr_Clear();
  }
  if (value) ToText(value, text);
  DisplayError(type, value, trace);
  DecRef(type);
  if (value) DecRef(value);
  if (trace) DecRef(trace);
  throw EPythonError(name, fMaker ? fMaker->ErrorText(name, text) : text);
}

}  // namespace ostrel
