/*
 * Host, address, naming, file-listing and path helpers built on POSIX calls, PCRE2 and
 * std::filesystem. StrToIp first asks a lazily compiled PCRE2 pattern whether a dotted quad
 * appears at all, then reads the digit runs itself. The working folder is cached process-wide
 * behind its own mutex, and NormalizePath builds on it. RunExclusive serialises callers on a
 * separate re-entrant lock.
 */
#include "foundation/utils.h"

// Must precede pcre2.h to select the 8-bit function names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <arpa/inet.h>
#include <fnmatch.h>
#include <netdb.h>
#include <pcre2.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "foundation/exceptions.h"
#include "foundation/format.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

struct TCodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

const pcre2_code* IpPattern() {
  // Compiled once, thread-safely, by static initialisation. A failed compile leaves a null code,
  // which ContainsIp treats as no match.
  static const std::unique_ptr<pcre2_code, TCodeDeleter> code([] {
    static const char kPattern[] =
        "(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}"
        "(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)";
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, 0,
                         &error, &offset, nullptr);
  }());
  return code.get();
}

bool ContainsIp(std::string_view S) {
  const pcre2_code* code = IpPattern();
  if (!code) return false;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  // Any non-negative result means the pattern matched somewhere in S, since no anchoring is used.
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(S.data()), S.size(), 0, 0,
                     match.get(), nullptr) >= 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::recursive_mutex& GuardLock() {
  static std::recursive_mutex lock;
  return lock;
}

bool Matches(const std::string& AMask, const std::string& AName) {
  if (AMask.empty() || AMask == "*" || AMask == "*.*") return true;
  return fnmatch(AMask.c_str(), AName.c_str(), 0) == 0;
}

}  // namespace

std::string ComputerName() {
  char name[256] = {};
  // Passing one byte less than the zero-filled buffer keeps a terminating zero even when the name
  // is truncated.
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  std::string result(name);
  if (result.size() > 100) result.resize(100);
  return result;
}

std::string LocalIp(const std::string& ADef) {
  std::string host = ComputerName();
  if (host.empty()) return ADef;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return ADef;
  std::string result = ADef;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr.s_addr);
    result = Format("%d.%d.%d.%d", {b[0], b[1], b[2], b[3]});
    break;
  }
  freeaddrinfo(found);
  return result;
}

bool StrToIp(std::string_view S, std::array<uint8_t, 8>& AAddr) {
  if (!ContainsIp(S)) return false;
  std::vector<int> numbers;
  for (size_t i = 0; i < S.size();) {
    if (!IsDigit(S[i])) {
      ++i;
      continue;
    }
    int value = 0;
    // Clamping at 256 avoids overflow on long runs while still failing the 255 check below: "999"
    // gives 256 and is refused.
    for (; i < S.size() && IsDigit(S[i]); ++i) value = std::min(value * 10 + (S[i] - '0'), 256);
    numbers.push_back(value);
  }
  if (numbers.size() != 4) return false;
  if (std::any_of(numbers.begin(), numbers.end(), [](int n) { return n > 255; })) return false;
  AAddr.fill(0);
  for (size_t i = 0; i < 4; ++i) AAddr[i] = static_cast<uint8_t>(numbers[i]);
  return true;
}

std::string NewGuid() {
  uint8_t bytes[16];
  size_t filled = 0;
  while (filled < sizeof(bytes)) {
    ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EOSError("getrandom: ошибка");
    }
    filled += static_cast<size_t>(got);
  }
  std::string result;
  for (uint8_t b : bytes) result += Format("%.2x", {b});
  return result;
}

std::string UniqueFileName(const std::string& APrefix, const std::string& ADir) {
  for (;;) {
    std::string name = ADir + APrefix + NewGuid();
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as taken.
    if (!fs::exists(fs::symlink_status(name, ec))) return name;
  }
}

std::vector<std::string> ListFiles(const std::string& ADir, bool ARecursive,
                                   const std::string& AMask) {
  std::vector<std::string> result;
  std::error_code ec;
  if (ADir.empty() || !fs::is_directory(ADir, ec)) return result;
  auto consider = [&](const fs::directory_entry& entry) {
    std::error_code fileEc;
    if (entry.is_regular_file(fileEc) && Matches(AMask, entry.path().filename().string()))
      result.push_back(entry.path().string());
  };
  const auto options = fs::directory_options::skip_permission_denied;
  if (ARecursive) {
    // An iteration error ends the listing quietly, and what was found so far is still returned,
    // sorted.
    for (fs::recursive_directory_iterator it(ADir, options, ec), end; !ec && it != end;
         it.increment(ec))
      consider(*it);
  } else {
    for (fs::directory_iterator it(ADir, options, ec), end; !ec && it != end; it.increment(ec))
      consider(*it);
  }
  std::sort(result.begin(), result.end());
  return result;
}

namespace {

struct TWorkDir {
  std::mutex fSync;
  std::optional<std::string> fDir;
};

TWorkDir& WorkDirState() {
  // Never deleted, so WorkDir still works from destructors of other static objects.
  static auto* state = new TWorkDir;  // outlives static destruction
  return *state;
}

}  // namespace

std::string WorkDir() {
  TWorkDir& s = WorkDirState();
  std::lock_guard lock(s.fSync);
  if (!s.fDir) {
    std::error_code ec;
    // On failure current_path yields an empty path, and that empty string is cached.
    s.fDir = fs::current_path(ec).string();
  }
  return *s.fDir;
}

void SetWorkDir(const std::string& ADir) {
  std::string dir = ADir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  TWorkDir& s = WorkDirState();
  std::lock_guard lock(s.fSync);
  s.fDir = std::move(dir);
}

std::string NormalizePath(const std::string& APath, bool ATrailing) {
  if (APath.empty()) return "";
  std::string path = APath[0] == '/' ? APath : WorkDir() + "/" + APath;
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string collapsed;
  collapsed.reserve(path.size() + 1);
  // With WorkDir() = "/" the join gives "//x", which this loop collapses to "/x".
  for (char c : path)
    if (!(c == '/' && !collapsed.empty() && collapsed.back() == '/')) collapsed += c;
  if (ATrailing && collapsed.back() != '/') collapsed += '/';
  return collapsed;
}

void RunExclusive(const std::function<void()>& AProc) {
  // The lock is re-entrant, so AProc may call RunExclusive again on the same thread without
  // deadlock.
  std::lock_guard<std::recursive_mutex> guard(GuardLock());
  AProc();
}

}  // namespace ostrel
