// The application configuration: where ventar.ini lives, the log settings read at
// creation, the kernel settings and parameter groups read on every (re)initialisation,
// missing keys written back with their defaults, and the listing for log and console.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "config/properties.h"

namespace ostrel {

class TDeprecatedConfig;
class TParamStrList;

// Base of the configuration: the versioned parameter groups with the kernel request
// time-out, and the hooks around loading and saving (all without effect here).
class TCfg {
 public:
  static constexpr int32_t kDefaultKernelRequestTimeout = 120;  // seconds

  TCfg();
  virtual ~TCfg();
  TCfg(const TCfg&) = delete;
  TCfg& operator=(const TCfg&) = delete;

  TProperties& Properties() { return *fProperties; }
  // Seconds, as configured ("RequestTimeout"; 120 after construction, never below 1
  // after a load).
  int32_t KernelRequestTimeout() const { return fKernelRequestTimeout; }
  // Milliseconds: the low 16 bits of the seconds, at least one second.
  uint32_t GetKernelRequestTimeout() const;
  uint32_t GetKernelReconnectTimeout() const;

  // Appends the groups' own listing (headings only: no group lists items).
  virtual void ToStrings(TParamStrList& Params) const;

 protected:
  virtual void BeforeLoad() {}
  // Converts an old configuration; true when it did. Nothing is converted here.
  virtual bool Migrate(TDeprecatedConfig& deprecated);
  virtual void AfterLoad() {}
  virtual void AfterSave() {}
  // The groups of the set AName read from AFile into a copy of these settings, which
  // stay as they are: a load takes them over only once all of it succeeded.
  std::unique_ptr<TCfg> LoadedCopy(TPropertiesFile& AFile, const std::string& AName) const;
  void TakeSettings(const TCfg& ALoaded);

  std::unique_ptr<TProperties> fProperties;
  std::atomic<int32_t> fKernelRequestTimeout{kDefaultKernelRequestTimeout};
  std::atomic<int32_t> fKernelReconnectTimeout{0};

 private:
  void GetKernel(TPropertiesParams& Params, bool& Erase);
  bool SetKernel(TPropertiesParams& Params);
};

// The request time-out of the process-wide configuration in milliseconds; before a
// configuration exists, the default.
uint32_t KernelRequestTimeoutMs();

class TConfig : public TCfg {
 public:
  // The configuration folder used without the config switch.
  static constexpr const char* kDefaultLocation = "/var/lib/Ostrel/Ventar/3.6";
  static constexpr const char* kFileName = "ventar.ini";

  // The value of the config switch when given (even empty), else kDefaultLocation.
  static std::string LocationFromCommandLine();
  // Where ventar.ini is for a location: empty gives the working folder; an existing
  // folder gets "/ventar.ini"; a bare name goes below the working folder. Creates the
  // missing folders of the result.
  static std::string ResolvePath(const std::string& APath);

  // Locates the file, reads the log settings (writing missing ones with defaults) and
  // initialises the logger registry with the log folder. A file that cannot be read
  // is left alone: the defaults are used and Load reports the error.
  explicit TConfig(const std::string& APath);
  ~TConfig() override;

  // The process-wide configuration: Create makes it (once; a second call returns the
  // existing one), Instance is null before.
  static TConfig& Create(const std::string& APath);
  static TConfig* Instance();
  // For the application's module finalisation only.
  static void Release();

  // Reads the kernel settings and the parameter groups, writing missing keys with
  // their defaults; with AInitOnly existing values are never changed and the groups
  // are saved. False: the application must stop (old configuration migrated).
  // Raises on an unreadable file (EIniFileError) and other load errors.
  bool Load(bool AInitOnly);
  // Writes the parameter groups; APropsFile null opens (and closes) the file here.
  void Save(TPropertiesFile* APropsFile = nullptr);
  // Appends the configuration listing.
  void AsStrings(TParamStrList& Params) const;

  // Destroying the configuration is reserved to the application's shut-down.
  [[noreturn]] void Free();

  const std::string& GetPath() const { return fPath; }
  const std::string& Path() const { return fPath; }
  const std::string& Hostname() const { return fHostname; }
  const std::string& LogPath() const { return fLogPath; }
  int32_t LogLimitSize() const { return fLogLimitSize; }
  int32_t LogLimitAge() const { return fLogLimitAge; }
  std::string KernelHost() const;
  int32_t KernelPort() const { return fKernelPort; }

 private:
  void ReadGeneral();

  std::mutex fSaveSync;
  std::string fPath;
  std::string fHostname;
  std::string fLogPath;
  int32_t fLogLimitSize = 1000;
  int32_t fLogLimitAge = 3;
  mutable std::mutex fHostSync;  // KernelHost is read by other threads during reinit
  std::string fKernelHost;
  std::atomic<int32_t> fKernelPort{0};
};

}  // namespace ostrel
