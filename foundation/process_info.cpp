/*
 * Reads the process's facts from the operating system: the executable through /proc/self/exe, the
 * temporary folder from TMPDIR, the id from getpid and the user from the password database.
 */
#include "foundation/process_info.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace ostrel {

std::string SystemTempDir() {
  const char* dir = std::getenv("TMPDIR");
  std::string result = dir && *dir ? dir : "/tmp";
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  // readlink writes no terminator, so the string is built from its returned length; a path longer
  // than 4095 bytes is cut.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

std::string CurrentUserName() {
  std::string name;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_name)
    name = found->pw_name;
  // Used when the account lookup fails or gives no name.
  if (name.empty()) {
    const char* env = std::getenv("USER");
    if (env) name = env;
  }
  return name;
}

}  // namespace ostrel
