// Host, file and path helpers, and the process-wide guard for short set-up sections.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The host name (at most 100 characters), empty on failure.
std::string ComputerName();
// The first IPv4 address of ComputerName() as "%d.%d.%d.%d" in network order, or ADef.
std::string LocalIp(const std::string& ADef);
// True when S contains a dotted IPv4 address and holds exactly four runs of digits,
// each at most 255; AAddr is then zeroed and its first four bytes get the numbers.
bool StrToIp(std::string_view S, std::array<uint8_t, 8>& AAddr);

// 128 random bits as 32 upper-case hexadecimal digits.
std::string NewGuid();
// ADir + APrefix + NewGuid(), repeated until no file of that name exists. ADir is
// used as given (include the trailing "/").
std::string UniqueFileName(const std::string& APrefix, const std::string& ADir);
// Full names of the regular files in ADir (and its subfolders with ARecursive) whose
// names match the wildcard AMask ("*.*" matches every name); sorted; empty when ADir
// does not exist.
std::vector<std::string> ListFiles(const std::string& ADir, bool ARecursive,
                                   const std::string& AMask = "*");
// The working folder (without trailing "/"): the start folder until set.
std::string WorkDir();
void SetWorkDir(const std::string& ADir);

// Empty for an empty APath. Otherwise a path not starting with "/" goes below WorkDir(),
// every "\" becomes "/", doubled "/" are collapsed, and with ATrailing a final "/" is
// added when missing.
std::string NormalizePath(const std::string& APath, bool ATrailing);

// Runs AProc under the one process-wide (re-entrant) lock; a failure of AProc
// releases the lock and propagates.
void RunExclusive(const std::function<void()>& AProc);

}  // namespace ostrel
