// Build and version information of the program: the version block the build compiles
// in (file version, special build, product texts) and the executable's last-write
// time, read once at start and offered as class operations.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

struct TBundleValues {
  int Major = 0, Minor = 0, Release = 0, Build = 0;
  int32_t Revision = 0;  // "SpecialBuild"
  std::string ReleaseNotes, CompanyName, ProductName, FileDescription, BuildSpec;
  std::string BuildTimestamp;  // 14 digits ddmmyyyyhhnnss, or empty
};

class BundleInfo {
 public:
  BundleInfo() = delete;

  // Reads the compiled-in block and the executable's time; an error is a fatal stop
  // at "BundleInfo.Init". Done on first use when not called explicitly.
  static void Init();
  // Parses a version block of "Name=value" lines. A "SpecialBuild" that is not an
  // integer, or a malformed "FileVersion", raises EConvertError.
  static TBundleValues Parse(const std::string& ABlock);

  static std::string Version();  // "3.8.0 (100-1)"
  static void Version(int& AMajor, int& AMinor, int& ARelease, int& ABuild);
  static void Version(int& AMajor, int& AMinor, int& ARelease, int& ABuild, int32_t& ARevision);
  static uint32_t FileVersion();
  static std::string Build();  // "[35]WIN64"
  static std::string BuildTimestamp();
  static std::string BuildSpec();
  static bool HasReleaseNotes();
  static std::string ReleaseNotes();
  static std::string CompanyName();
  static std::string ProductName();
  static std::string FileDescription(std::string& ADescription);
  static std::string PackageOwner() { return "ostrel"; }
  static std::string PackageName() { return "ventara"; }

  // The version line of AValues (Version above for any values).
  static std::string VersionOf(const TBundleValues& AValues);

 private:
  static const TBundleValues& Values();
};

}  // namespace ostrel
