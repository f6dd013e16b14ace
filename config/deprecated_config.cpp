/*
 * Reads settings for a migration from two sources: the current properties file first, then the
 * old-generation ini. The constructor either shares the current file's ini (when the old path
 * names it) or opens its own copy. It also reads a migration stamp stored under the application's
 * name in the MIGRATION section. Once that stamp is set, Read either throws
 * EConfigAlreadyMigratedException or returns defaults. The destructor writes a new stamp when
 * SetMarkAsMigrated(true) was called.
 */
#include "config/deprecated_config.h"

#include <filesystem>

#include "app/ventar_app.h"
#include "config/config.h"
#include "foundation/command_line.h"
#include "foundation/convert.h"
#include "logging/log.h"

namespace ostrel {

// A zero stamp gives the message "0".
EConfigAlreadyMigratedException::EConfigAlreadyMigratedException(TDateTime AMigrationTimestamp)
    : Exception(DateTimeToStrDefault(AMigrationTimestamp, "0")),
      fMigrationTimestamp(AMigrationTimestamp) {}

std::string TDeprecatedConfig::OldFilePath() {
  return std::string(TConfig::kDefaultLocation) + "/" + TConfig::kFileName;
}

TDeprecatedConfig::TDeprecatedConfig(TPropertiesFile& propsfile, bool MigrateException,
                                     const std::string& AOldPath)
    : fCurrent(propsfile), fMigrateException(MigrateException) {
  if (AOldPath == fCurrent.FileName()) {
    // The shared ini is never owned here, so the stamp written later goes through the current
    // file's Mark and is saved when that file is closed.
    cfg36 = &fCurrent.Assign();
  } else if (std::error_code ec; std::filesystem::exists(AOldPath, ec)) {
    try {
      cfg36own = std::make_unique<TIniFile>(AOldPath);
      cfg36 = cfg36own.get();
    } catch (const EIniFileError& e) {
      TLog::Warn(e.Message());
    }
  }
  // The switch skips reading the stamp, so cfg36mt stays 0 and the old file is read as if it had
  // never been migrated.
  if (cfg36 && !FindSwitch("cfgskipmigrationcheck")) {
    // An unparsable stamp also gives 0.
    cfg36mt = StrToDateTimeDefault(cfg36->GetString(fMigrateSection, VentarApp::Name(), ""), 0);
  }
}

TDeprecatedConfig::~TDeprecatedConfig() {
  if (!cfg36 || !fMarkAsMigrated) return;
  const std::string stamp = DateTimeToStrDefault(Now(), "0");
  try {
    // The reader's own old file is saved immediately; Save errors are logged, because a destructor
    // must not throw.
    if (cfg36own) {
      cfg36own->WriteString(fMigrateSection, VentarApp::Name(), stamp);
      cfg36own->Save();
    } else {
      fCurrent.Mark(fMigrateSection, VentarApp::Name(), stamp);
    }
  } catch (const std::exception& e) {
    TLog::Err(e, "TDeprecatedConfig.Destroy");
  }
}

std::string TDeprecatedConfig::Read(const std::string& Section, const std::string& Key,
                                    const std::string& Def, bool IgnoreMigrationFlags) {
  // A value in the current file always wins, whatever the migration stamp says.
  if (fCurrent.ValueExists(Section, Key)) return fCurrent.ReadString(Section, Key, Def);
  if (!cfg36) return Def;
  // Only values that come from the old file depend on the stamp; IgnoreMigrationFlags reads them
  // anyway.
  if (!IgnoreMigrationFlags && cfg36mt != 0) {
    if (fMigrateException) throw EConfigAlreadyMigratedException(cfg36mt);
    return Def;
  }
  return cfg36->GetString(Section, Key, Def);
}

int32_t TDeprecatedConfig::ReadInteger(const std::string& Section, const std::string& Key,
                                       int32_t Def) {
  // Read's default is empty text, so a missing value reaches the conversion as "" and yields Def.
  return StrToIntDefault(Read(Section, Key, ""), Def);
}

uint16_t TDeprecatedConfig::ReadWord(const std::string& Section, const std::string& Key,
                                     uint16_t Def) {
  return StrToWordDefault(Read(Section, Key, ""), Def);
}

bool TDeprecatedConfig::ReadBoolean(const std::string& Section, const std::string& Key,
                                    bool Def) {
  return StrToBoolDefault(Read(Section, Key, ""), Def);
}

bool TDeprecatedConfig::Check(const std::string& Section) const {
  return fCurrent.SectionExists(Section);
}

bool TDeprecatedConfig::Check(const std::string& Section, const std::string& Key) const {
  return fCurrent.ValueExists(Section, Key);
}

}  // namespace ostrel
