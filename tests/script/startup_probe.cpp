// Writes what a script sees of the interpreter's start-up (encodings, flags, paths) to
// a file, one "name=value" line each, for the start-up settings test:
//   py_startup_probe ss OUT [ss switches...]  Python started as the server starts it,
//                                             the probe run in a run's sub-interpreter;
//   py_startup_probe flags OUT LIBFILE        the same library started with the global
//                                             flags and Py_InitializeEx(0), as the server
//                                             started 3.3 to 3.13, for comparison.
// A first line "lib=<file>" names the library (ss mode). Exit code 0 when the probe ran.
#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/command_line.h"
#include "script/py_dm.h"
#include "script/py_lib.h"
#include "tests/support/log_capture.h"

// The interpreter keeps process-lifetime allocations that LeakSanitizer would report.
extern "C" __attribute__((used)) const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace {

// Python 3.3 syntax: the oldest supported version runs it too.
std::string ProbeScript(const std::string& AOut) {
  return "_ss_out = " + std::string("'") + AOut + "'\n" + R"PY(
import sys, locale
def _ss_text():
    p = _ss_out + '.text'
    with open(p, 'w') as f:
        f.write('\u0422\u0440\u0435\u0432\u043e\u0433\u0430: \u0437\u043e\u043d\u0430 15')
    with open(p) as f:
        return f.read()
def _ss_print():
    print('\u0422\u0440\u0435\u0432\u043e\u0433\u0430')
    sys.stdout.flush()
    return 'ok'
def _ss_stream(s):
    return (s.encoding, s.errors) if s is not None else None
_ss_rows = [
    ('version', lambda: '%d.%d' % sys.version_info[:2]),
    ('preferred', lambda: locale.getpreferredencoding(False)),
    ('filesystem', sys.getfilesystemencoding),
    ('filesystem_errors', lambda: sys.getfilesystemencodeerrors()),
    ('stdin', lambda: _ss_stream(sys.stdin)),
    ('stdout', lambda: _ss_stream(sys.stdout)),
    ('stderr', lambda: _ss_stream(sys.stderr)),
    ('lc_ctype', lambda: locale.setlocale(locale.LC_CTYPE)),
    ('utf8_mode', lambda: sys.flags.utf8_mode),
    ('text', _ss_text),
    ('print', _ss_print),
    ('flags', lambda: sys.flags),
    ('path', lambda: sys.path),
    ('prefix', lambda: (sys.prefix, sys.exec_prefix, sys.base_prefix, sys.base_exec_prefix)),
    ('executable', lambda: sys.executable),
    ('argv', lambda: getattr(sys, 'argv', None)),
    ('xoptions', lambda: sys._xoptions),
    ('warnoptions', lambda: sys.warnoptions),
    ('dont_write_bytecode', lambda: sys.dont_write_bytecode),
]
_ss_lines = []
for _ss_name, _ss_get in _ss_rows:
    try:
        _ss_value = repr(_ss_get())
    except Exception as e:
        _ss_value = 'error ' + type(e).__name__
    _ss_lines.append(_ss_name + '=' + _ss_value)
with open(_ss_out, 'a', encoding='utf-8') as _ss_f:
    _ss_f.write('\n'.join(_ss_lines) + '\n')
)PY";
}

int RunAsServer(const std::string& AOut, int argc, char** argv) {
  std::vector<const char*> args{"ss"};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  ostrel::SetCommandLine(static_cast<int>(args.size()), args.data());
  // The loader's lines, shown when it fails.
  auto* log = new ostrel::TLogCapture();
  ostrel::TPyDM::ReadSwitches();
  if (!ostrel::TPyDM::Load()) {
    for (const auto& line : log->Lines()) std::fprintf(stderr, "%s\n", line.c_str());
    return 2;
  }
  auto* dm = ostrel::TPyDM::Instance();
  std::ofstream(AOut) << "lib=" << dm->Lib().fLibFile << "\n";
  bool ran = false;
  // On a thread of its own, as a run is.
  std::thread run([&] {
    ran = dm->RunInNewInterpreter([&] { dm->ExecMain(ProbeScript(AOut)); }, "probe");
  });
  run.join();
  return ran ? 0 : 3;
}

int RunWithGlobalFlags(const std::string& AOut, const std::string& ALib) {
  void* lib = dlopen(ALib.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!lib) return 4;
  auto* no_site = static_cast<int*>(dlsym(lib, "Py_NoSiteFlag"));
  auto init = reinterpret_cast<void (*)(int)>(dlsym(lib, "Py_InitializeEx"));
  auto set_home = reinterpret_cast<void (*)(const wchar_t*)>(dlsym(lib, "Py_SetPythonHome"));
  auto new_interp = reinterpret_cast<void* (*)()>(dlsym(lib, "Py_NewInterpreter"));
  auto run = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "PyRun_SimpleString"));
  // A version without the global-flag start-up has nothing to compare with.
  if (!no_site || !init || !set_home || !new_interp || !run) return 5;
  ostrel::TPyLib candidate;
  candidate.fLibFile = ALib;
  static std::wstring home;
  for (unsigned char c : candidate.HomeFolder()) home.push_back(static_cast<wchar_t>(c));
  if (!home.empty()) set_home(home.c_str());
  *no_site = 1;
  init(0);
  if (!new_interp()) return 6;
  std::ofstream(AOut) << "lib=" << ALib << "\n";
  return run(ProbeScript(AOut).c_str()) == 0 ? 0 : 7;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: py_startup_probe ss|flags OUT [switches...|LIBFILE]\n");
    return 2;
  }
  const std::string mode = argv[1], out = argv[2];
  if (mode == "ss") return RunAsServer(out, argc - 3, argv + 3);
  if (mode == "flags" && argc == 4) return RunWithGlobalFlags(out, argv[3]);
  return 2;
}
