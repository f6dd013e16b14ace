// The embedded interpreter's shared library: the supported versions, the search for
// candidate library files, their check, and the table of C entry points bound with
// dlsym at run time (no link-time dependency on libpython; 3.3 to 3.14). Everything
// that differs between interpreter versions is decided here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/exceptions.h"

namespace ostrel {

OSTREL_EXCEPTION(EPyLibCheckError, Exception);
OSTREL_EXCEPTION(EPyLibLoadError, Exception);

// --- the few C API types the server needs, declared without Python's headers ---
struct PyObject;
struct PyThreadState;
struct PyInterpreterState;
struct PyInitConfig;
using Py_ssize_t = std::ptrdiff_t;
using PyCFunction = PyObject* (*)(PyObject* ASelf, PyObject* AArgs);

// Layout of PyMethodDef, unchanged from 3.0 to 3.13.
struct PyMethodDef {
  const char* ml_name;
  PyCFunction ml_meth;
  int ml_flags;
  const char* ml_doc;
};

// PyInterpreterConfig (3.12 and later) and the PyStatus a call returns by value.
struct TPyInterpreterConfig {
  int use_main_obmalloc = 0;
  int allow_fork = 1;
  int allow_exec = 1;
  int allow_threads = 1;
  int allow_daemon_threads = 1;
  int check_multi_interp_extensions = 1;
  int gil = 2;  // PyInterpreterConfig_OWN_GIL
};
// PyObjectArenaAllocator: where the object allocator takes its arenas from.
struct TPyArenaAllocator {
  void* ctx = nullptr;
  void* (*alloc)(void* ACtx, size_t ASize) = nullptr;
  void (*free)(void* ACtx, void* AArena, size_t ASize) = nullptr;
};
// The size of the object allocator's arenas on 64-bit builds from 3.10 (ARENA_SIZE),
// the versions with own-lock interpreters among them.
constexpr size_t kPyArenaSize = size_t{1} << 20;
struct TPyStatus {
  int _type = 0;  // 0: ok, 1: error, 2: exit
  const char* func = nullptr;
  const char* err_msg = nullptr;
  int exitcode = 0;
};

constexpr int kPyMethVarargs = 0x0001;  // METH_VARARGS
constexpr int kPyFileInput = 257;       // Py_file_input

// PyCompilerFlags: up to 3.7 cf_flags alone, from 3.8 followed by cf_feature_version.
// Older versions read only the first member, so this one layout serves them all.
struct TPyCompilerFlags {
  int cf_flags = 0;
  int cf_feature_version = 0;  // the interpreter's minor version, as Python sets it
};
constexpr int kPyCfSourceIsUtf8 = 0x0100;  // PyCF_SOURCE_IS_UTF8
constexpr int kPyCfIgnoreCookie = 0x0800;  // PyCF_IGNORE_COOKIE

// Every entry point the server calls; members are filled by BindPyApi. Where a
// version replaced a call by another, only the one that version supports is bound.
struct TPyApi {
  int (*Py_IsInitialized)() = nullptr;
  const char* (*Py_GetVersion)() = nullptr;
  // Initialisation up to 3.13: global flags, then Py_InitializeEx.
  void (*Py_InitializeEx)(int) = nullptr;
  void (*Py_SetPythonHome)(const wchar_t*) = nullptr;
  int* Py_NoSiteFlag = nullptr;
  void (*PyEval_InitThreads)() = nullptr;  // up to 3.6: threads are set up on request
  // Initialisation from 3.14: the configuration object of its own.
  PyInitConfig* (*PyInitConfig_Create)() = nullptr;
  void (*PyInitConfig_Free)(PyInitConfig*) = nullptr;
  int (*PyInitConfig_SetInt)(PyInitConfig*, const char*, int64_t) = nullptr;
  int (*PyInitConfig_SetStr)(PyInitConfig*, const char*, const char*) = nullptr;
  int (*PyInitConfig_GetError)(PyInitConfig*, const char**) = nullptr;
  int (*Py_InitializeFromInitConfig)(PyInitConfig*) = nullptr;
  PyThreadState* (*PyEval_SaveThread)() = nullptr;
  void (*PyEval_RestoreThread)(PyThreadState*) = nullptr;
  int (*PyGILState_Ensure)() = nullptr;
  void (*PyGILState_Release)(int) = nullptr;
  PyThreadState* (*PyThreadState_Get)() = nullptr;
  PyThreadState* (*PyThreadState_Swap)(PyThreadState*) = nullptr;
  PyThreadState* (*Py_NewInterpreter)() = nullptr;
  // Bound only for versions whose row allows interpreters with a lock of their own.
  TPyStatus (*Py_NewInterpreterFromConfig)(PyThreadState**, const TPyInterpreterConfig*) = nullptr;
  void (*PyObject_GetArenaAllocator)(TPyArenaAllocator*) = nullptr;
  void (*PyObject_SetArenaAllocator)(TPyArenaAllocator*) = nullptr;
  void (*Py_EndInterpreter)(PyThreadState*) = nullptr;
  PyInterpreterState* (*PyInterpreterState_Head)() = nullptr;
  PyInterpreterState* (*PyInterpreterState_Next)(PyInterpreterState*) = nullptr;
  PyThreadState* (*PyInterpreterState_ThreadHead)(PyInterpreterState*) = nullptr;
  PyThreadState* (*PyThreadState_Next)(PyThreadState*) = nullptr;
  PyThreadState* (*PyThreadState_New)(PyInterpreterState*) = nullptr;
  void (*PyThreadState_Clear)(PyThreadState*) = nullptr;
  void (*PyThreadState_Delete)(PyThreadState*) = nullptr;
  void (*PyThreadState_DeleteCurrent)() = nullptr;
  // Optional: only the lock hand-over between sub-interpreters uses them (3.9+).
  PyInterpreterState* (*PyThreadState_GetInterpreter)(PyThreadState*) = nullptr;
  PyThreadState* (*PyThreadState_UncheckedGet)() = nullptr;  // _PyThreadState_UncheckedGet
  PyInterpreterState* (*PyInterpreterState_Main)() = nullptr;
  // Optional: only the run time limit uses them (the id is "long" before 3.7).
  int (*PyThreadState_SetAsyncExc)(unsigned long, PyObject*) = nullptr;
  PyObject** PyExc_KeyboardInterrupt = nullptr;
  void (*PyErr_SetNone)(PyObject*) = nullptr;
  PyObject* (*PyModule_New)(const char*) = nullptr;
  int (*PyModule_AddObject)(PyObject*, const char*, PyObject*) = nullptr;
  PyObject* (*PyModule_GetDict)(PyObject*) = nullptr;
  PyObject* (*PyCFunction_NewEx)(PyMethodDef*, PyObject*, PyObject*) = nullptr;
  PyObject* (*PyImport_GetModuleDict)() = nullptr;
  PyObject* (*PyImport_AddModule)(const char*) = nullptr;
  int (*PyDict_SetItemString)(PyObject*, const char*, PyObject*) = nullptr;
  PyObject* (*PyDict_GetItemString)(PyObject*, const char*) = nullptr;
  PyObject* (*PyRun_StringFlags)(const char*, int, PyObject*, PyObject*,
                                 TPyCompilerFlags*) = nullptr;
  PyObject* (*PyObject_GetAttrString)(PyObject*, const char*) = nullptr;
  PyObject* (*PyObject_Type)(PyObject*) = nullptr;
  PyObject* (*PyObject_Call)(PyObject*, PyObject*, PyObject*) = nullptr;
  PyObject* (*PyObject_Str)(PyObject*) = nullptr;
  PyObject* (*PyObject_Repr)(PyObject*) = nullptr;
  PyObject* (*PyTuple_New)(Py_ssize_t) = nullptr;
  int (*PyTuple_SetItem)(PyObject*, Py_ssize_t, PyObject*) = nullptr;
  Py_ssize_t (*PyTuple_Size)(PyObject*) = nullptr;
  PyObject* (*PyTuple_GetItem)(PyObject*, Py_ssize_t) = nullptr;
  PyObject* (*PyLong_FromLong)(long) = nullptr;
  PyObject* (*PyUnicode_DecodeUTF8)(const char*, Py_ssize_t, const char*) = nullptr;
  const char* (*PyUnicode_AsUTF8AndSize)(PyObject*, Py_ssize_t*) = nullptr;
  void (*Py_IncRef)(PyObject*) = nullptr;
  void (*Py_DecRef)(PyObject*) = nullptr;
  PyObject* (*PyErr_Occurred)() = nullptr;
  // The pending error up to 3.11: type, value and traceback apart.
  void (*PyErr_Fetch)(PyObject**, PyObject**, PyObject**) = nullptr;
  void (*PyErr_NormalizeException)(PyObject**, PyObject**, PyObject**) = nullptr;
  void (*PyErr_Display)(PyObject*, PyObject*, PyObject*) = nullptr;
  // From 3.12: the exception object alone.
  PyObject* (*PyErr_GetRaisedException)() = nullptr;
  void (*PyErr_DisplayException)(PyObject*) = nullptr;
  void (*PyErr_Clear)() = nullptr;
  void (*PyErr_SetString)(PyObject*, const char*) = nullptr;
  // Data symbols: their addresses.
  PyObject* Py_None = nullptr;            // _Py_NoneStruct
  PyObject* PyFunction_Type = nullptr;
  PyObject* PyCFunction_Type = nullptr;
  PyObject** PyExc_SystemExit = nullptr;
  PyObject** PyExc_SystemError = nullptr;
};

// Binds every entry point of AApi that interpreter 3.AMinor uses from the opened
// library AHandle. Returns the names that could not be bound (optional ones
// excluded); AApi is usable when it is empty.
// AOwnLock: the version's row allows own-lock interpreters.
std::vector<std::string> BindPyApi(void* AHandle, int AMinor, TPyApi& AApi,
                                   bool AOwnLock = false);

// How a thread that waits for the lock shared by all sub-interpreters gets a thread
// of another sub-interpreter, which computes without pause, to let go of it.
enum class TPyLockRequest {
  kProcess,       // up to 3.8: one request for the whole process reaches every holder
  kSampleHolder,  // 3.9 to 3.11: the request is per interpreter; the holder can be read
  kProbe,         // 3.12: per interpreter, and only the holder's thread knows it holds
  kHolder,        // from 3.13: the waiting thread asks the holder's thread itself
};

// One supported interpreter version.
struct TPySupportedVersion {
  const char* RegVersion;  // "3.11"
  const char* LibFile;     // "libpython3.11.so.1.0"
  int Minor;
  TPyLockRequest LockRequest;
  // Measured: sub-interpreters of this version up to patch GrowsThroughPatch keep
  // about GrowthKb of memory each after they end (-1: none known to).
  int GrowsThroughPatch = -1;
  int GrowthKb = 0;
  // Runs may get interpreters with a lock and memory of their own (-pyparallel).
  bool OwnLock = false;
  // The threading module's part of an interpreter's end asserts that the thread that
  // imported the module is alive: ended by a keeper (whose thread is another, and the
  // run's gone), it prints a traceback for nothing. The keeper skips that part.
  bool KeeperSkipsThreadingEnd = false;
};
// The newest version without OwnLock that has the call for it, refused for what its
// own-lock interpreters keep after they end (measured on 3.13.5).
constexpr int kOwnLockGrowthKb = 1400;
// The row of 3.AMinor, or null.
const TPySupportedVersion* FindPyVersion(int AMinor);
// The major, minor and patch numbers at the start of Py_GetVersion's text ("3.13.5
// (main, ...)"); false when it does not start with them.
bool ParsePyVersion(const char* AText, int& AMajor, int& AMinor, int& APatch);
constexpr int32_t kPyAPIVersion = 1013;
// Newest first.
const std::vector<TPySupportedVersion>& PySupportedVersions();

// One candidate library.
struct TPyLib {
  std::string fLibFile;
  std::string fRegVersion;
  int32_t fAPIVersion = 0;
  bool fValid = false;
  // The search folder it was found in; Check refuses the file when it or a folder
  // from here down to it could be changed by another user.
  std::string fSearchRoot;

  static TPyLib Create(const std::string& ARegVersion, int32_t AAPIVersion,
                       const std::string& ALibFile);
  static bool ExplodeVersion(const std::string& ARegVersion, std::string& AMajor,
                             std::string& AMinor);
  bool EqualsVersion(const std::string& AMajor, const std::string& AMinor) const;
  // Raises EPyLibCheckError naming the missing file's full path, or the refused
  // file and the reason.
  void Check() const;
  std::string LibName() const;    // file name without folder
  std::string LibFolder() const;  // folder without trailing "/"
  // The interpreter's major and minor numbers taken from the file name (3, 11).
  bool VersionFromFileName(int& AMajor, int& AMinor) const;
  // The folder whose lib/python3.X holds the standard library; empty when the
  // library does not sit in such a layout.
  std::string HomeFolder() const;
};

// Filters the supported versions by the switches: every row with AAny, else the row
// equal to AVer when it is not empty, else every row of major version 3.
std::vector<TPySupportedVersion> FilterPyVersions(bool AAny, const std::string& AVer);

// A search folder; ADeep lists its subfolders at any depth as well.
struct TPySearchFolder {
  std::string fPath;
  bool fDeep = true;
};

// Candidates ordered by search folder, then version (newest first), then file.
std::vector<TPyLib> FindPyCandidates(const std::vector<TPySearchFolder>& AFolders,
                                     const std::vector<TPySupportedVersion>& AVersions);

}  // namespace ostrel
