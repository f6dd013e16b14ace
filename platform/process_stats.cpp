#include "platform/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel {

namespace {

// The fields of /proc/self/stat after the command name, which may hold blanks and
// parentheses: field 3 (state) comes first.
std::vector<std::string> StatFields() {
  std::ifstream file("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Seconds since the epoch of the system's boot (btime of /proc/stat).
std::optional<double> BootTime() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);)
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  return std::nullopt;
}

std::optional<int64_t> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  int64_t count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - 1;  // the listing's own descriptor
}

}  // namespace

TProcessStats ReadProcessStats() {
  TProcessStats stats;
  try {
    const std::vector<std::string> f = StatFields();
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    // Field n of stat(5) is f[n - 3].
    if (f.size() > 21 && ticks > 0 && page > 0) {
      stats.fCpuSeconds = static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / ticks;
      stats.fThreads = std::stoll(f[17]);
      if (auto boot = BootTime()) stats.fStartTimeSeconds = *boot + std::stod(f[19]) / ticks;
      stats.fVirtualBytes = std::stoull(f[20]);
      stats.fResidentBytes = std::stoull(f[21]) * static_cast<uint64_t>(page);
    }
  } catch (const std::exception&) {
  }
  stats.fOpenFds = OpenFds();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    stats.fMaxFds = static_cast<int64_t>(limit.rlim_cur);
  return stats;
}

}  // namespace ostrel
