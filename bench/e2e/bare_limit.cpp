// bare_limit: the least any server can do per event, as a reference. Per event it
// starts a thread, creates a sub-interpreter, runs the script text, calls its entry
// SCRIPT_V3 with the same 13 integers as the server and ends the sub-interpreter.
// libpython3.11 (or the library given) is loaded with dlopen, as the server loads it.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/stats.h"
#include "platform/process.h"

using namespace ostrel;

namespace {

// Opaque types: the interpreter's objects are only handled through pointers that the bound
// functions return and take, so no layout is needed here.
struct PyObject;
struct PyThreadState;
using Py_ssize_t = long;
// Start symbol for PyRun_StringFlags that runs the text as a sequence of statements, the way a
// module file runs.
constexpr int kFileInput = 257;

// The few functions of the interpreter this program needs.
struct TApi {
  void (*Py_InitializeEx)(int);
  PyThreadState* (*PyEval_SaveThread)();
  int (*PyGILState_Ensure)();
  void (*PyGILState_Release)(int);
  PyThreadState* (*PyThreadState_Get)();
  PyThreadState* (*PyThreadState_Swap)(PyThreadState*);
  PyThreadState* (*Py_NewInterpreter)();
  void (*Py_EndInterpreter)(PyThreadState*);
  PyObject* (*PyImport_AddModule)(const char*);
  PyObject* (*PyModule_GetDict)(PyObject*);
  PyObject* (*PyRun_StringFlags)(const char*, int, PyObject*, PyObject*, void*);
  PyObject* (*PyObject_GetAttrString)(PyObject*, const char*);
  PyObject* (*PyTuple_New)(Py_ssize_t);
  int (*PyTuple_SetItem)(PyObject*, Py_ssize_t, PyObject*);
  PyObject* (*PyLong_FromLong)(long);
  PyObject* (*PyObject_Call)(PyObject*, PyObject*, PyObject*);
  void (*Py_DecRef)(PyObject*);
  void (*PyErr_Print)();
  const char* (*Py_GetVersion)();
  int* Py_NoSiteFlag;  // up to 3.13
  // From 3.14, instead of the flag.
  void* (*PyInitConfig_Create)();
  int (*PyInitConfig_SetInt)(void*, const char*, long long);
  int (*Py_InitializeFromInitConfig)(void*);
};

// Looks the symbol up in the loaded library and stores it in the slot, which is null when the
// library lacks it; returns whether it was found.
template <class T>
bool BindOptional(void* AHandle, T& ASlot, const char* AName) {
  ASlot = reinterpret_cast<T>(dlsym(AHandle, AName));
  return ASlot != nullptr;
}

template <class T>
void Bind(void* AHandle, T& ASlot, const char* AName) {
  // Required symbols: a missing one aborts loading with an error that names it.
  if (!BindOptional(AHandle, ASlot, AName)) throw std::runtime_error(std::string("missing ") + AName);
}

TApi Load(const std::string& ALibrary) {
  // RTLD_NOW resolves every symbol at load, so a broken library fails here and not in the middle
  // of a measurement; RTLD_GLOBAL makes its symbols visible to extension modules the interpreter
  // loads later.
  void* h = dlopen(ALibrary.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!h) throw std::runtime_error(dlerror());
  // Value-initialised so that every slot left unbound stays null; Initialize tells the two ways of
  // starting apart by Py_NoSiteFlag being null.
  TApi a{};
#define BIND(name) Bind(h, a.name, #name)
  BIND(Py_InitializeEx);
  BIND(PyEval_SaveThread);
  BIND(PyGILState_Ensure);
  BIND(PyGILState_Release);
  BIND(PyThreadState_Get);
  BIND(PyThreadState_Swap);
  BIND(Py_NewInterpreter);
  BIND(Py_EndInterpreter);
  BIND(PyImport_AddModule);
  BIND(PyModule_GetDict);
  BIND(PyRun_StringFlags);
  BIND(PyObject_GetAttrString);
  BIND(PyTuple_New);
  BIND(PyTuple_SetItem);
  BIND(PyLong_FromLong);
  BIND(PyObject_Call);
  BIND(Py_DecRef);
  BIND(PyErr_Print);
  BIND(Py_GetVersion);
#undef BIND
  // The init-config trio is tried first. Only if any one of the three is missing is the flag
  // bound, and then it is required.
  if (!BindOptional(h, a.PyInitConfig_Create, "PyInitConfig_Create") ||
      !BindOptional(h, a.PyInitConfig_SetInt, "PyInitConfig_SetInt") ||
      !BindOptional(h, a.Py_InitializeFromInitConfig, "Py_InitializeFromInitConfig"))
    Bind(h, a.Py_NoSiteFlag, "Py_NoSiteFlag");
  return a;
}

// As the server initialises: no site module, the process's signals left alone.
void Initialize(const TApi& A) {
  // The flag path is taken whenever the flag was bound; passing 0 to Py_InitializeEx skips
  // installing signal handlers.
  if (A.Py_NoSiteFlag) {
    *A.Py_NoSiteFlag = 1;
    A.Py_InitializeEx(0);
    return;
  }
  // Init-config path: a null config or any failing setter or initialisation step throws.
  void* config = A.PyInitConfig_Create();
  if (!config || A.PyInitConfig_SetInt(config, "isolated", 0) != 0 ||
      A.PyInitConfig_SetInt(config, "use_environment", 1) != 0 ||
      A.PyInitConfig_SetInt(config, "site_import", 0) != 0 ||
      A.PyInitConfig_SetInt(config, "install_signal_handlers", 0) != 0 ||
      A.Py_InitializeFromInitConfig(config) != 0)
    throw std::runtime_error("the interpreter could not be initialised");
}

// The values the server passes to SCRIPT_V3 for the benchmark's events.
constexpr long kEntryArgs[13] = {1, 1001, 1, 1, 0, 3, 0, 1, 0, 0, 1, 0, 0};

// Runs one event on a thread of its own and joins it. Returns true only if the text ran, defined
// SCRIPT_V3 in __main__, and the call returned an object.
bool RunEvent(const TApi& A, const std::string& AScript) {
  bool ok = false;
  // The lambda captures by reference; the join below keeps ok, A and AScript alive for the whole
  // run.
  std::thread([&] {
    // main released the GIL with PyEval_SaveThread, so this fresh thread takes it through the
    // GIL-state API, which also gives the thread a state of the main interpreter.
    const int gil = A.PyGILState_Ensure();
    PyThreadState* saved = A.PyThreadState_Get();
    // Detaches that state before Py_NewInterpreter, which makes the new sub-interpreter's state
    // current; saved is swapped back in before the release, so the GIL-state bookkeeping matches.
    A.PyThreadState_Swap(nullptr);
    PyThreadState* state = A.Py_NewInterpreter();
    if (state) {
      // The dict of the sub-interpreter's own __main__ serves as both globals and locals, so
      // top-level definitions such as SCRIPT_V3 land in the module.
      PyObject* globals = A.PyModule_GetDict(A.PyImport_AddModule("__main__"));
      PyObject* result = A.PyRun_StringFlags(AScript.c_str(), kFileInput, globals, globals, nullptr);
      // The entry is looked up only when the text ran; result and entry are both new references,
      // released below.
      PyObject* entry = result ? A.PyObject_GetAttrString(A.PyImport_AddModule("__main__"), "SCRIPT_V3") : nullptr;
      if (result) A.Py_DecRef(result);
      if (entry) {
        PyObject* args = A.PyTuple_New(13);
        // PyTuple_SetItem takes over each integer's reference, so only the tuple itself is
        // released.
        for (int i = 0; i < 13; ++i) A.PyTuple_SetItem(args, i, A.PyLong_FromLong(kEntryArgs[i]));
        PyObject* value = A.PyObject_Call(entry, args, nullptr);
        ok = value != nullptr;
        if (value) A.Py_DecRef(value);
        A.Py_DecRef(args);
        A.Py_DecRef(entry);
      }
      // Prints the pending Python error on any failure inside a created interpreter; if
      // Py_NewInterpreter fails, nothing is printed and false is returned.
      if (!ok) A.PyErr_Print();
      A.Py_EndInterpreter(state);
    }
    A.PyThreadState_Swap(saved);
    A.PyGILState_Release(gil);
  }).join();
  return ok;
}

// This process's resident size in KiB, or 0 when it cannot be read.
long RssKb() { return static_cast<long>(ProcessResidentBytes().value_or(0) / 1024); }

std::string ReadText(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + APath);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string script, library = "libpython3.11.so.1.0";
  int events = 2000;
  // Arguments are read in flag-value pairs: unknown flags are skipped, and a trailing flag without
  // a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--script") script = argv[i + 1];
    else if (arg == "--events") events = std::stoi(argv[i + 1]);
    else if (arg == "--library") library = argv[i + 1];
  }
  if (script.empty()) {
    std::cerr << "usage: bare_limit --script FILE [--events N] [--library libpython3.11.so.1.0]\n";
    return 2;
  }
  try {
    const std::string text = ReadText(script);
    const TApi api = Load(library);
    Initialize(api);
    // The version's number alone ("3.13.5"), for naming the figures.
    const std::string version = api.Py_GetVersion();
    std::printf("bare.version %s\n", version.substr(0, version.find(' ')).c_str());
    // Releases the GIL the main thread holds after initialisation so that event threads can take
    // it; the returned state is never restored because the interpreter is not finalised.
    api.PyEval_SaveThread();
    // 20 untimed warm-up events; any failed event aborts the run.
    for (int i = 0; i < 20; ++i)
      if (!RunEvent(api, text)) throw std::runtime_error("the script failed");
    std::vector<double> us;
    us.reserve(static_cast<size_t>(events));
    // Resident size after warm-up, so that the first events' one-time growth is left out.
    const long rssStart = RssKb();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < events; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!RunEvent(api, text)) throw std::runtime_error("the script failed");
      // Each time covers thread start, sub-interpreter creation and teardown, and the join.
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    PrintFigure("bare.events", events);
    // Events over wall-clock seconds of the timed loop, e.g. 2000 events in 4 s gives 500.
    PrintFigure("bare.eps", events / seconds);
    PrintSummary("bare.latency_us", us);
    PrintFigure("bare.rss_kb_start", static_cast<double>(rssStart));
    PrintFigure("bare.rss_kb_end", static_cast<double>(RssKb()));
  } catch (const std::exception& E) {
    std::cerr << "bare_limit: " << E.what() << std::endl;
    return 1;
  }
  // The interpreter is left as the server leaves it: the process just ends.
  std::fflush(stdout);
  // _exit skips atexit handlers and static destructors, so the interpreter is never finalised;
  // stdout is flushed first because _exit does not flush stdio buffers.
  _exit(0);
}
