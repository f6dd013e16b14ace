// The interpreter library: supported versions, candidate search and check, binding.
#include "script/py_lib.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/safe_files.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// The symbol's address is stored as the target's pointer type and is null when absent. For data
// symbols such as _Py_NoneStruct or the type objects, the pointer is the object's address.
template <class F>
bool BindOne(void* AHandle, const char* AName, F& ATarget) {
  void* sym = dlsym(AHandle, AName);
  ATarget = reinterpret_cast<F>(sym);
  return sym != nullptr;
}

// Lists the regular files of AFolder (and, with ADeep, of its subfolders) in a stable
// order: names sorted, files of a folder before its subfolders' files.
void ListFiles(const fs::path& AFolder, bool ADeep, std::vector<fs::path>& AFiles) {
  // An error while opening or advancing the directory ends this folder's listing quietly, keeping
  // what was collected so far.
  std::error_code ec;
  std::vector<fs::path> files, dirs;
  for (fs::directory_iterator it(AFolder, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    // Each entry gets its own error code, so an entry that cannot be examined is skipped (the is_*
    // calls return false) without ending the listing.
    std::error_code sec;
    // Symlinked directories are left out so a deep listing cannot loop. Symlinked files still
    // count, because is_regular_file follows the link.
    if (it->is_symlink(sec) && it->is_directory(sec)) continue;  // no loops
    if (it->is_directory(sec))
      dirs.push_back(it->path());
    else if (it->is_regular_file(sec))
      files.push_back(it->path());
  }
  // Sorting makes the candidate order repeatable across runs, whatever order the directory
  // iterator yields.
  std::sort(files.begin(), files.end());
  std::sort(dirs.begin(), dirs.end());
  AFiles.insert(AFiles.end(), files.begin(), files.end());
  if (!ADeep) return;
  for (const auto& d : dirs) ListFiles(d, true, AFiles);
}

}  // namespace

// Returns the names of the required symbols that are missing; an empty result means the library is
// usable. From 3.14 the config-based start-up functions are required; before that,
// Py_InitializeEx, Py_SetPythonHome and Py_NoSiteFlag are required.
std::vector<std::string> BindPyApi(void* AHandle, int AMinor, TPyApi& A, bool AOwnLock) {
  std::vector<std::string> missing;
  auto need = [&](const char* name, auto& target) {
    if (!BindOne(AHandle, name, target)) missing.emplace_back(name);
  };
  need("Py_IsInitialized", A.Py_IsInitialized);
  need("Py_GetVersion", A.Py_GetVersion);
  if (AMinor >= 14) {
    need("PyInitConfig_Create", A.PyInitConfig_Create);
    need("PyInitConfig_Free", A.PyInitConfig_Free);
    need("PyInitConfig_SetInt", A.PyInitConfig_SetInt);
    need("PyInitConfig_SetStr", A.PyInitConfig_SetStr);
    need("PyInitConfig_GetError", A.PyInitConfig_GetError);
    need("Py_InitializeFromInitConfig", A.Py_InitializeFromInitConfig);
  } else {
    need("Py_InitializeEx", A.Py_InitializeEx);
    need("Py_SetPythonHome", A.Py_SetPythonHome);
    need("Py_NoSiteFlag", A.Py_NoSiteFlag);
  }
  // PyEval_InitThreads is required only for 3.6 and older.
  if (AMinor <= 6) need("PyEval_InitThreads", A.PyEval_InitThreads);
  need("PyEval_SaveThread", A.PyEval_SaveThread);
  need("PyEval_RestoreThread", A.PyEval_RestoreThread);
  need("PyGILState_Ensure", A.PyGILState_Ensure);
  need("PyGILState_Release", A.PyGILState_Release);
  need("PyThreadState_Get", A.PyThreadState_Get);
  need("PyThreadState_Swap", A.PyThreadState_Swap);
  need("Py_NewInterpreter", A.Py_NewInterpreter);
  // AOwnLock adds the functions needed for interpreters with a lock of their own, plus the arena
  // allocator calls.
  if (AOwnLock) {
    need("Py_NewInterpreterFromConfig", A.Py_NewInterpreterFromConfig);
    need("PyObject_GetArenaAllocator", A.PyObject_GetArenaAllocator);
    need("PyObject_SetArenaAllocator", A.PyObject_SetArenaAllocator);
  }
  need("Py_EndInterpreter", A.Py_EndInterpreter);
  need("PyInterpreterState_Head", A.PyInterpreterState_Head);
  need("PyInterpreterState_Next", A.PyInterpreterState_Next);
  need("PyInterpreterState_ThreadHead", A.PyInterpreterState_ThreadHead);
  need("PyThreadState_Next", A.PyThreadState_Next);
  need("PyThreadState_New", A.PyThreadState_New);
  need("PyThreadState_Clear", A.PyThreadState_Clear);
  need("PyThreadState_Delete", A.PyThreadState_Delete);
  need("PyThreadState_DeleteCurrent", A.PyThreadState_DeleteCurrent);
  // These are bound without being counted as missing, so their pointers may stay null and each use
  // has to check them first.
  BindOne(AHandle, "PyThreadState_GetInterpreter", A.PyThreadState_GetInterpreter);
  BindOne(AHandle, "_PyThreadState_UncheckedGet", A.PyThreadState_UncheckedGet);
  BindOne(AHandle, "PyInterpreterState_Main", A.PyInterpreterState_Main);
  BindOne(AHandle, "PyThreadState_SetAsyncExc", A.PyThreadState_SetAsyncExc);
  BindOne(AHandle, "PyExc_KeyboardInterrupt", A.PyExc_KeyboardInterrupt);
  BindOne(AHandle, "PyErr_SetNone", A.PyErr_SetNone);
  need("PyModule_New", A.PyModule_New);
  need("PyModule_AddObject", A.PyModule_AddObject);
  need("PyModule_GetDict", A.PyModule_GetDict);
  need("PyCFunction_NewEx", A.PyCFunction_NewEx);
  need("PyImport_GetModuleDict", A.PyImport_GetModuleDict);
  need("PyImport_AddModule", A.PyImport_AddModule);
  need("PyDict_SetItemString", A.PyDict_SetItemString);
  need("PyDict_GetItemString", A.PyDict_GetItemString);
  need("PyRun_StringFlags", A.PyRun_StringFlags);
  need("PyObject_GetAttrString", A.PyObject_GetAttrString);
  need("PyObject_Type", A.PyObject_Type);
  need("PyObject_Call", A.PyObject_Call);
  need("PyObject_Str", A.PyObject_Str);
  need("PyObject_Repr", A.PyObject_Repr);
  need("PyTuple_New", A.PyTuple_New);
  need("PyTuple_SetItem", A.PyTuple_SetItem);
  need("PyTuple_Size", A.PyTuple_Size);
  need("PyTuple_GetItem", A.PyTuple_GetItem);
  need("PyLong_FromLong", A.PyLong_FromLong);
  need("PyUnicode_DecodeUTF8", A.PyUnicode_DecodeUTF8);
  need("PyUnicode_AsUTF8AndSize", A.PyUnicode_AsUTF8AndSize);
  need("Py_IncRef", A.Py_IncRef);
  need("Py_DecRef", A.Py_DecRef);
  need("PyErr_Occurred", A.PyErr_Occurred);
  // From 3.12 errors are taken as one raised-exception object. Earlier versions use the fetch,
  // normalize and display triple.
  if (AMinor >= 12) {
    need("PyErr_GetRaisedException", A.PyErr_GetRaisedException);
    need("PyErr_DisplayException", A.PyErr_DisplayException);
  } else {
    need("PyErr_Fetch", A.PyErr_Fetch);
    need("PyErr_NormalizeException", A.PyErr_NormalizeException);
    need("PyErr_Display", A.PyErr_Display);
  }
  need("PyErr_Clear", A.PyErr_Clear);
  need("PyErr_SetString", A.PyErr_SetString);
  need("_Py_NoneStruct", A.Py_None);
  need("PyFunction_Type", A.PyFunction_Type);
  need("PyCFunction_Type", A.PyCFunction_Type);
  need("PyExc_SystemExit", A.PyExc_SystemExit);
  need("PyExc_SystemError", A.PyExc_SystemError);
  return missing;
}

// A function-local static, built once on first use. The rows run newest first, and
// FilterPyVersions and FindPyCandidates keep that order. Library names up to 3.7 carry the "m"
// suffix as listed.
const std::vector<TPySupportedVersion>& PySupportedVersions() {
  using R = TPyLockRequest;
  // Growth per ended interpreter, made and ended 2000 times with a trivial script:
  // 88 KB on 3.12.1 and 120 KB on 3.13.0; 3.13.5 stayed flat. Only the patch
  // releases measured are named.
  static const std::vector<TPySupportedVersion> versions = {
      {"3.14", "libpython3.14.so.1.0", 14, R::kHolder, -1, 0, true},
      {"3.13", "libpython3.13.so.1.0", 13, R::kHolder, 0, 120},
      {"3.12", "libpython3.12.so.1.0", 12, R::kProbe, 1, 88},
      {"3.11", "libpython3.11.so.1.0", 11, R::kSampleHolder},
      {"3.10", "libpython3.10.so.1.0", 10, R::kSampleHolder},
      {"3.9", "libpython3.9.so.1.0", 9, R::kSampleHolder},
      {"3.8", "libpython3.8.so.1.0", 8, R::kProcess, -1, 0, false, true},
      {"3.7", "libpython3.7m.so.1.0", 7, R::kProcess, -1, 0, false, true},
      {"3.6", "libpython3.6m.so.1.0", 6, R::kProcess, -1, 0, false, true},
      {"3.5", "libpython3.5m.so.1.0", 5, R::kProcess, -1, 0, false, true},
      {"3.4", "libpython3.4m.so.1.0", 4, R::kProcess, -1, 0, false, true},
      {"3.3", "libpython3.3m.so.1.0", 3, R::kProcess, -1, 0, false, true},
  };
  return versions;
}

// The pointer refers into the static table and stays valid for the process. A minor that is not
// listed, e.g. 2 or 15, gives null.
const TPySupportedVersion* FindPyVersion(int AMinor) {
  for (const auto& v : PySupportedVersions())
    if (v.Minor == AMinor) return &v;
  return nullptr;
}

bool ParsePyVersion(const char* AText, int& AMajor, int& AMinor, int& APatch) {
  int major = 0, minor = 0, patch = 0;
  // All three numbers are required: "3.11.4+" gives 3, 11, 4, while "3.11" or null fails and
  // leaves the outputs unchanged.
  if (!AText || std::sscanf(AText, "%d.%d.%d", &major, &minor, &patch) != 3) return false;
  AMajor = major;
  AMinor = minor;
  APatch = patch;
  return true;
}

TPyLib TPyLib::Create(const std::string& ARegVersion, int32_t AAPIVersion,
                      const std::string& ALibFile) {
  TPyLib lib;
  lib.fRegVersion = ARegVersion;
  lib.fAPIVersion = AAPIVersion;
  lib.fLibFile = ALibFile;
  // A library is valid only when both its file and its version are non-empty.
  lib.fValid = !ALibFile.empty() && !ARegVersion.empty();
  return lib;
}

// "3.11" gives "3" and "11"; "3.11.4" gives "3" and "11"; "3" gives "3" and "*". An empty text
// returns false and leaves the outputs unchanged.
bool TPyLib::ExplodeVersion(const std::string& ARegVersion, std::string& AMajor,
                            std::string& AMinor) {
  if (ARegVersion.empty()) return false;
  auto dot = ARegVersion.find('.');
  AMajor = ARegVersion.substr(0, dot);
  if (dot == std::string::npos) {
    AMinor = "*";
  } else {
    auto next = ARegVersion.find('.', dot + 1);
    // When no second dot follows, the length is npos, so the rest of the text is taken.
    AMinor = ARegVersion.substr(dot + 1, next == std::string::npos ? next : next - dot - 1);
  }
  return true;
}

bool TPyLib::EqualsVersion(const std::string& AMajor, const std::string& AMinor) const {
  std::string major, minor;
  if (!ExplodeVersion(fRegVersion, major, minor)) return false;
  return major == AMajor && (AMinor == "*" || AMinor == minor);
}

std::string TPyLib::LibName() const { return fs::path(fLibFile).filename().string(); }

std::string TPyLib::LibFolder() const { return fs::path(fLibFile).parent_path().string(); }

// The file must exist, and for a library found by a search it must pass UntrustedLibraryProblem,
// where a non-empty answer rejects it. For 3.x, python<ver>/os.py must exist beside the library's
// folder or its parent. For /opt/py/lib/libpython3.11.so.1.0 that means
// /opt/py/lib/python3.11/os.py, then /opt/py/python3.11/os.py. The error names the first path.
void TPyLib::Check() const {
  std::error_code ec;
  if (!fs::is_regular_file(fLibFile, ec)) throw EPyLibCheckError(fLibFile);
  // A library another user could have put or changed would run as the server's user.
  if (!fSearchRoot.empty())
    if (const std::string problem = UntrustedLibraryProblem(fSearchRoot, fLibFile); !problem.empty())
      throw EPyLibCheckError(fLibFile + " отклонена: " + problem);
  // A version whose major is not 3 passes with the file checks alone.
  if (!EqualsVersion("3", "*")) return;
  const std::string stdlib = "python" + fRegVersion + "/os.py";
  const fs::path folder = fs::path(fLibFile).parent_path();
  if (fs::is_regular_file(folder / stdlib, ec)) return;
  if (fs::is_regular_file(folder.parent_path() / stdlib, ec)) return;
  throw EPyLibCheckError((folder / stdlib).string());
}

// "libpython3.11.so.1.0" gives 3 and 11, and "libpython3.7m.so.1.0" gives 3 and 7, since %d stops
// at the "m". A name without the prefix returns false.
bool TPyLib::VersionFromFileName(int& AMajor, int& AMinor) const {
  const std::string name = LibName();
  const std::string prefix = "libpython";
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(name.c_str() + prefix.size(), "%d.%d", &major, &minor) != 2) return false;
  AMajor = major;
  AMinor = minor;
  return true;
}

std::string TPyLib::HomeFolder() const {
  const std::string stdlib = "python" + fRegVersion + "/os.py";
  const fs::path folder = fs::path(fLibFile).parent_path();
  std::error_code ec;
  for (const fs::path& dir : {folder, folder.parent_path()})
    if (fs::is_regular_file(dir / stdlib, ec))
      return dir.filename() == "lib" ? dir.parent_path().string() : std::string();
  return {};
}

// AAny keeps every row. Otherwise a non-empty AVer keeps only the exact match, e.g. "3.11".
// Otherwise every 3.x row is kept, which is all of the table as listed. The table's order is kept.
std::vector<TPySupportedVersion> FilterPyVersions(bool AAny, const std::string& AVer) {
  std::vector<TPySupportedVersion> result;
  for (const auto& v : PySupportedVersions()) {
    std::string major, minor;
    bool keep = AAny ? true
                     : !AVer.empty() ? AVer == v.RegVersion
                                     : TPyLib::ExplodeVersion(v.RegVersion, major, minor) &&
                                           major == "3";
    if (keep) result.push_back(v);
  }
  return result;
}

// Empty or missing folders are skipped. Folders are searched in the given order. Within a folder,
// versions form the outer loop, so a newer version's files come first. Matching is by exact file
// name, so the same library in several subfolders gives several candidates.
std::vector<TPyLib> FindPyCandidates(const std::vector<TPySearchFolder>& AFolders,
                                     const std::vector<TPySupportedVersion>& AVersions) {
  std::vector<TPyLib> result;
  for (const auto& folder : AFolders) {
    std::error_code ec;
    if (folder.fPath.empty() || !fs::is_directory(folder.fPath, ec)) continue;
    std::vector<fs::path> files;
    ListFiles(folder.fPath, folder.fDeep, files);
    for (const auto& v : AVersions)
      for (const auto& f : files)
        if (f.filename() == v.LibFile) {
          result.push_back(TPyLib::Create(v.RegVersion, kPyAPIVersion, f.string()));
          // The root recorded is the search folder itself, not the subfolder where the file lay,
          // and Check applies its ownership test from there.
          result.back().fSearchRoot = folder.fPath;
        }
  }
  return result;
}

}  // namespace ostrel
