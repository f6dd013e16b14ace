// Reader of the previous generation's configuration (version 3.6): a setting comes
// from the current file when it is there, else from the old file, unless the old file
// records that it was migrated already.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/properties.h"
#include "foundation/date_time.h"
#include "foundation/exceptions.h"

namespace ostrel {

// The old file was migrated before; the message is the migration stamp as text.
class EConfigAlreadyMigratedException : public Exception {
 public:
  explicit EConfigAlreadyMigratedException(TDateTime AMigrationTimestamp);
  TDateTime MigrationTimestamp() const { return fMigrationTimestamp; }
  std::string ClassName() const override { return "EConfigAlreadyMigratedException"; }

 private:
  TDateTime fMigrationTimestamp;
};

class TDeprecatedConfig {
 public:
  // The old file: <common data folder>/Ostrel/Ventar/3.6/ventar.ini.
  static std::string OldFilePath();

  // AOldPath equal to the current file's name shares the current file. An old file
  // that cannot be read is reported and treated as absent.
  TDeprecatedConfig(TPropertiesFile& propsfile, bool MigrateException,
                    const std::string& AOldPath = OldFilePath());
  // Writes the migration stamp when MarkAsMigrated is set; closes an own old file.
  ~TDeprecatedConfig();
  TDeprecatedConfig(const TDeprecatedConfig&) = delete;
  TDeprecatedConfig& operator=(const TDeprecatedConfig&) = delete;

  std::string Read(const std::string& Section, const std::string& Key, const std::string& Def,
                   bool IgnoreMigrationFlags = false);
  int32_t ReadInteger(const std::string& Section, const std::string& Key, int32_t Def);
  uint16_t ReadWord(const std::string& Section, const std::string& Key, uint16_t Def);
  bool ReadBoolean(const std::string& Section, const std::string& Key, bool Def);

  bool Check(const std::string& Section) const;
  bool Check(const std::string& Section, const std::string& Key) const;

  bool MarkAsMigrated() const { return fMarkAsMigrated; }
  void SetMarkAsMigrated(bool AValue) { fMarkAsMigrated = AValue; }
  TDateTime MigrationStamp() const { return cfg36mt; }
  bool HasOldFile() const { return cfg36 != nullptr; }

 private:
  TPropertiesFile& fCurrent;
  TIniFile* cfg36 = nullptr;
  TDateTime cfg36mt = 0;
  std::unique_ptr<TIniFile> cfg36own;
  bool fMarkAsMigrated = false;
  std::string fMigrateSection = "MIGRATION";
  bool fMigrateException;
};

}  // namespace ostrel
