/*
 * Turns a text block of "name=value" lines into TBundleValues once per process and answers
 * version, product and build questions from that cached copy. The block is kBundleBlock followed
 * by the weak ss_link_stamp_block when the program has it. Init does the parse under a once_flag,
 * and every getter reaches the data through Values, which calls Init first, so callers need no
 * set-up order. A parse error ends the process through FatalStop. The state is never freed, so it
 * stays readable until _exit.
 */
#include "app/bundle_info.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "app/bundle_block.h"
#include "foundation/date_time.h"
#include "foundation/exceptions.h"
#include "foundation/format.h"
#include "foundation/root.h"

// The PrivateBuild line with the time ss was linked, compiled just before that link;
// absent from other programs (the tests), which keep the block's own line.
extern "C" __attribute__((weak)) const char ss_link_stamp_block[];

namespace ostrel {

namespace {

// Succeeds only when the whole text is one integer in range: "12a" fails because ptr stops short
// of end, and empty text fails explicitly.
bool ParseInt(const std::string& AText, long long& AValue) {
  const char* end = AText.data() + AText.size();
  auto [ptr, ec] = std::from_chars(AText.data(), end, AValue);
  return ec == std::errc() && ptr == end && !AText.empty();
}

// Needs exactly four dot-separated parts, each 0..65535. "1.2.3" throws after the loop with i at
// 3, and "1.2.3.4.5" throws when i reaches 4. Parts parsed before a failure are already stored in
// AValues.
void ParseFileVersion(const std::string& AText, TBundleValues& AValues) {
  int* parts[4] = {&AValues.Major, &AValues.Minor, &AValues.Release, &AValues.Build};
  std::istringstream in(AText);
  std::string piece;
  int i = 0;
  for (; std::getline(in, piece, '.'); ++i) {
    long long v = 0;
    if (i >= 4 || !ParseInt(piece, v) || v < 0 || v > 0xFFFF)
      throw EConvertError("'" + AText + "' не является корректной версией файла");
    *parts[i] = static_cast<int>(v);
  }
  if (i != 4) throw EConvertError("'" + AText + "' не является корректной версией файла");
}

// The executable's last-write time as 14 digits ddmmyyyyhhnnss; empty when unknown.
std::string ExeTimestamp() {
  std::error_code ec;
  auto written = std::filesystem::last_write_time(ExePath(), ec);
  if (ec) return {};
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::file_clock::to_sys(written));
  std::tm tm {};
  if (!localtime_r(&t, &tm)) return {};
  std::string text = FormatDateTime(
      "dd.mm.yyyy hh:mm:ss", EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                            tm.tm_hour, tm.tm_min, tm.tm_sec));
  // Dropping the dots, space and colons of "dd.mm.yyyy hh:mm:ss" leaves the 14 digits in
  // ddmmyyyyhhnnss order.
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

struct TBundleState {
  std::once_flag once;
  TBundleValues values;
};

TBundleState& State() {
  static TBundleState* state = new TBundleState;  // read by finalisers until _exit
  return *state;
}

}  // namespace

TBundleValues BundleInfo::Parse(const std::string& ABlock) {
  TBundleValues v;
  std::istringstream in(ABlock);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so a value may itself contain '='. Lines without '=' and unknown
    // names are ignored, and a repeated name overwrites the earlier value.
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "FileVersion") {
      ParseFileVersion(value, v);
    } else if (name == "SpecialBuild") {
      long long n = 0;
      if (!value.empty() && !ParseInt(value, n))
        throw EConvertError("'" + value + "' не является целым числом");
      // An empty value leaves Revision at 0. Larger numbers keep their low 32 bits, so 4294967297
      // becomes 1.
      v.Revision = static_cast<int32_t>(static_cast<uint32_t>(n));  // 32 bits kept
    } else if (name == "Comments") {
      v.ReleaseNotes = value;
    } else if (name == "CompanyName") {
      v.CompanyName = value;
    } else if (name == "ProductName") {
      v.ProductName = value;
    } else if (name == "FileDescription") {
      v.FileDescription = value;
    } else if (name == "PrivateBuild") {
      v.BuildSpec = value;
    }
  }
  return v;
}

void BundleInfo::Init() {
  TBundleState& s = State();
  // The parse and the timestamp run once even when several threads make the first call together.
  std::call_once(s.once, [&s] {
    try {
      // A later line wins: the link's stamp replaces the configured one.
      s.values = Parse(std::string(kBundleBlock) +
                       (ss_link_stamp_block ? ss_link_stamp_block : ""));
      // Empty when the executable's write time cannot be read.
      s.values.BuildTimestamp = ExeTimestamp();
    } catch (const std::exception& E) {
      FatalStop(E, "BundleInfo.Init");
    }
  });
}

const TBundleValues& BundleInfo::Values() {
  Init();
  return State().values;
}

std::string BundleInfo::VersionOf(const TBundleValues& AValues) {
  // Revision 0 gives "1.2.3 (4)", and Revision 7 gives "1.2.3 (4-7)". A negative revision is
  // printed as its unsigned value.
  std::string build = AValues.Revision == 0
                          ? Format("%d", {AValues.Build})
                          : Format("%d-%u", {AValues.Build, static_cast<uint32_t>(AValues.Revision)});
  return Format("%d.%d.%d (%s)", {AValues.Major, AValues.Minor, AValues.Release, build});
}

std::string BundleInfo::Version() { return VersionOf(Values()); }

void BundleInfo::Version(int& AMajor, int& AMinor, int& ARelease, int& ABuild) {
  const TBundleValues& v = Values();
  AMajor = v.Major;
  AMinor = v.Minor;
  ARelease = v.Release;
  ABuild = v.Build;
}

void BundleInfo::Version(int& AMajor, int& AMinor, int& ARelease, int& ABuild,
                         int32_t& ARevision) {
  Version(AMajor, AMinor, ARelease, ABuild);
  ARevision = Values().Revision;
}

uint32_t BundleInfo::FileVersion() {
  const TBundleValues& v = Values();
  // Only the low eight bits of each part are packed, so a build of 300 contributes 0x2C.
  return (uint32_t(v.Major & 0xFF) << 24) | (uint32_t(v.Minor & 0xFF) << 16) |
         (uint32_t(v.Release & 0xFF) << 8) | uint32_t(v.Build & 0xFF);
}

std::string BundleInfo::Build() { return "[35]WIN64"; }
std::string BundleInfo::BuildTimestamp() { return Values().BuildTimestamp; }
std::string BundleInfo::BuildSpec() { return Values().BuildSpec; }
bool BundleInfo::HasReleaseNotes() { return !Values().ReleaseNotes.empty(); }
std::string BundleInfo::ReleaseNotes() { return Values().ReleaseNotes; }
std::string BundleInfo::CompanyName() { return Values().CompanyName; }
std::string BundleInfo::ProductName() { return Values().ProductName; }

// The product name is the return value, and the file description comes back through ADescription.
std::string BundleInfo::FileDescription(std::string& ADescription) {
  ADescription = Values().FileDescription;
  return Values().ProductName;
}

}  // namespace ostrel
