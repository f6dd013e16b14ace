// process_per_event: what a user might do instead of the server, as a reference. Per
// event it runs one "python3 -S -c" process with the script text and a call of its
// entry SCRIPT_V3 with the same 13 integers as the server, and waits for its end.
// The interpreter is the real binary: a "python3" on the PATH may be a version
// manager's wrapper script, which would be measured along with it.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/e2e/stats.h"

extern char** environ;

using namespace ostrel;

namespace {

bool RunEvent(const std::string& APython, const std::string& AProgram) {
  std::vector<std::string> args = {APython, "-S", "-c", AProgram};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The interpreter binary behind APython, as the interpreter itself names it.
std::string RealInterpreter(const std::string& APython) {
  const std::string command =
      "'" + APython + "' -S -c 'import os, sys; print(os.path.realpath(sys.executable))'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + APython);
  char line[4096] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  const int rc = pclose(pipe);
  std::string path = got ? line : "";
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (rc != 0 || path.empty() || path[0] != '/')
    throw std::runtime_error("cannot find the interpreter behind " + APython);
  return path;
}

std::string ReadText(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + APath);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string script, python = "python3";
  int events = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--script") script = argv[i + 1];
    else if (arg == "--events") events = std::stoi(argv[i + 1]);
    else if (arg == "--python") python = argv[i + 1];
  }
  if (script.empty()) {
    std::cerr << "usage: process_per_event --script FILE [--events N] [--python python3]\n";
    return 2;
  }
  try {
    python = RealInterpreter(python);
    std::printf("process.python %s\n", python.c_str());
    std::fflush(stdout);
    const std::string program = ReadText(script) + "\nSCRIPT_V3(1, 1001, 1, 1, 0, 3, 0, 1, 0, 0, 1, 0, 0)\n";
    for (int i = 0; i < 5; ++i)
      if (!RunEvent(python, program)) throw std::runtime_error("the script failed");
    std::vector<double> us;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < events; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!RunEvent(python, program)) throw std::runtime_error("the script failed");
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    PrintFigure("process.events", events);
    PrintFigure("process.eps", events / seconds);
    PrintSummary("process.latency_us", us);
  } catch (const std::exception& E) {
    std::cerr << "process_per_event: " << E.what() << std::endl;
    return 1;
  }
  return 0;
}
