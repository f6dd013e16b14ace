/*
 * Builds the process-wide configuration on a registry of versioned parameter groups. TCfg
 * registers the performance, script and kernel groups; only kernel reads and writes a value,
 * RequestTimeout. TConfig works out where the ini file is, reads the log settings while it is
 * being constructed, and sets up logging. Load then reads the kernel host and port and either
 * saves the groups (init-only), loads them, or tries a migration and then saves. Holder keeps the
 * single instance behind Create, Instance and Release, and fSaveSync makes concurrent saves run
 * one at a time.
 */
#include "config/config.h"

#include <filesystem>

#include "app/ventar_app.h"
#include "config/deprecated_config.h"
#include "foundation/command_line.h"
#include "foundation/date_time.h"
#include "foundation/format.h"
#include "foundation/param_list.h"
#include "foundation/root.h"
#include "foundation/utils.h"
#include "logging/log.h"

namespace ostrel {

namespace {

// Becomes the section suffix through TProperties, so an application named "ventar" keeps its
// groups in section "VENTAR\1".
constexpr int32_t kPropertiesVersion = 1;
constexpr int kUnitSeconds = 1;  // ToMilliseconds unit

constexpr const char* kGroupPerformance = "performance";
constexpr const char* kGroupScript = "script";
constexpr const char* kGroupKernel = "kernel";
constexpr const char* kRequestTimeout = "RequestTimeout";

// Function-local static, so the holder exists on first use, and the instance stays null until
// Create.
std::unique_ptr<TConfig>& Holder() {
  static std::unique_ptr<TConfig> instance;
  return instance;
}

// Example: 70000 s keeps 70000 & 0xFFFF = 4464 s, -1 becomes 65535 s, and 65536 becomes 0 and then
// 1 s.
uint32_t SecondsToMs(int32_t ASeconds) {
  // Only the low 16 bits count; a time-out of zero would not wait at all.
  const auto seconds = static_cast<uint16_t>(static_cast<uint32_t>(ASeconds) & 0xFFFF);
  return ToMilliseconds(seconds == 0 ? 1 : seconds, kUnitSeconds);
}

}  // namespace

// --- TCfg ---

TCfg::TCfg() : fProperties(std::make_unique<TProperties>(kPropertiesVersion)) {
  // Getter and setter for the groups that hold nothing: the bag stays empty and erase stays false,
  // so Save writes no key, and the setter reports complete, so Load never writes back.
  const auto none = [](TPropertiesParams&, bool&) {};
  const auto accept = [](TPropertiesParams&) { return true; };
  fProperties->Put(kGroupPerformance, none, accept);
  fProperties->Put(kGroupScript, none, accept);
  // The lambdas capture this; fProperties is owned by this object and cannot outlive it.
  fProperties->Put(
      kGroupKernel, [this](TPropertiesParams& p, bool& erase) { GetKernel(p, erase); },
      [this](TPropertiesParams& p) { return SetKernel(p); });
}

TCfg::~TCfg() = default;

void TCfg::GetKernel(TPropertiesParams& Params, bool&) {
  // The erase flag is left false, so existing kernel keys are overwritten but never deleted.
  Params.Put(kRequestTimeout, std::to_string(fKernelRequestTimeout.load()));
}

bool TCfg::SetKernel(TPropertiesParams& Params) {
  bool complete = true;
  // The current value is the default: a missing or unconvertible key puts that value into the bag
  // and clears complete, so Load writes the bag back. For example, "abc" becomes "120".
  int32_t seconds = Params.ReadInteger(kRequestTimeout, fKernelRequestTimeout, complete);
  // Zero and negative values are clamped, which keeps the "never below 1 after a load" rule.
  if (seconds <= 0) seconds = 1;
  fKernelRequestTimeout = seconds;
  return complete;
}

uint32_t TCfg::GetKernelRequestTimeout() const { return SecondsToMs(fKernelRequestTimeout); }

uint32_t KernelRequestTimeoutMs() {
  const TConfig* config = TConfig::Instance();
  // Before Create, falls back to the 120-second default, passed through the same 16-bit
  // conversion.
  return config ? config->GetKernelRequestTimeout() : SecondsToMs(TCfg::kDefaultKernelRequestTimeout);
}

uint32_t TCfg::GetKernelReconnectTimeout() const { return SecondsToMs(fKernelReconnectTimeout); }

// False makes Load return true, so the application goes on with its defaults.
bool TCfg::Migrate(TDeprecatedConfig&) { return false; }

void TCfg::ToStrings(TParamStrList& Params) const {
  Params.AddGroup("Подключение к Ядру");
  Params.AddParam("Таймаут выполнения запросов (сек)", KernelRequestTimeout(), 1);
  Params.AddGroup("Параметры выполнения сценариев");
}

// --- TConfig ---

std::string TConfig::LocationFromCommandLine() {
  // An empty switch value is returned as it is; ResolvePath then turns it into the working folder.
  if (auto value = FindSwitchValue("config")) return *value;
  return std::string(kDefaultLocation) + "/";
}

std::string TConfig::ResolvePath(const std::string& APath) {
  namespace fs = std::filesystem;
  std::string path = APath.empty() ? WorkDir() : APath;
  std::error_code ec;
  // A trailing "/" names a folder even when it does not exist yet (the default
  // location on a first start).
  if (path.ends_with('/') || fs::is_directory(path, ec)) {
    if (!path.ends_with('/')) path += '/';
    path += kFileName;
  }
  const fs::path folder = fs::path(path).parent_path();
  // Only a path with a slash gets its parent folders created. For example, "conf/" gives
  // "conf/ventar.ini" and creates "conf", while a bare "my.ini" becomes "<workdir>/my.ini".
  if (path.find('/') != std::string::npos) {
    // A folder that cannot be made shows up as a write error of the first save.
    fs::create_directories(folder, ec);
  } else {
    path = WorkDir() + "/" + path;
  }
  return path;
}

// Runs ReadGeneral inside the constructor, so the logger is initialised as soon as the
// configuration exists.
TConfig::TConfig(const std::string& APath) : fPath(ResolvePath(APath)) { ReadGeneral(); }

TConfig::~TConfig() = default;

void TConfig::ReadGeneral() {
  // fLogPath is set before TLog::Init, so the catch block can tell whether the logger was set up.
  auto initLog = [&](const std::string& ALogPath) {
    fLogPath = NormalizePath(ALogPath, true);
    TLog::Init(fLogPath);
    TLog::Info("Файл конфигурации: %s", {fPath});
  };
  try {
    TPropertiesFile file(fPath);
    // Each ReadWrite call writes its default when the key is missing; Close saves only if
    // something was written.
    initLog(file.ReadWriteString("LOGS", "ALL_LOGS_PATH", VentarApp::DefaultLogDir()));
    fLogLimitSize = file.ReadWriteInteger("LOGS", "MaxLogsKeepSize", 1000);
    fLogLimitAge = file.ReadWriteInteger("LOGS", "MaxLogsKeepTime", 3);
    file.Close();
  } catch (const std::exception& e) {
    // The file stays as it is; Load reports it again and stops the application.
    if (fLogPath.empty()) initLog(VentarApp::DefaultLogDir());
    TLog::Err(e, "Config.Create");
  }
  // Read whether or not the file could be read.
  fHostname = ComputerName();
}

TConfig& TConfig::Create(const std::string& APath) {
  auto& instance = Holder();
  // Later calls ignore APath and return the first instance.
  if (!instance) instance = std::make_unique<TConfig>(APath);
  return *instance;
}

TConfig* TConfig::Instance() { return Holder().get(); }

void TConfig::Release() { Holder().reset(); }

// Always throws; the instance is destroyed only through Release.
void TConfig::Free() { throw EIllegalInvocationException("TConfig.Free"); }

std::string TConfig::KernelHost() const {
  std::lock_guard lock(fHostSync);
  return fKernelHost;
}

bool TConfig::Load(bool AInitOnly) {
  TPropertiesFile file(fPath);
  file.SetInitOnly(AInitOnly);
  if (!AInitOnly) TLog::Info("Чтение общих параметров...");
  const std::string host = file.ReadWriteString("KRN", "KRN_SERVER", "");
  const int32_t port = file.ReadWriteInteger("KRN", "KRN_PORT", 0);
  {
    std::lock_guard lock(fHostSync);
    fKernelHost = host;
  }
  fKernelPort = port;
  if (!AInitOnly && (host.empty() || port == 0)) {
    TLog::Warn("Не установлены параметры подключения к Ядру");
  }
  // Runs after the kernel settings are known and before any group is read or saved.
  BeforeLoad();

  bool result = true;
  const std::string name = VentarApp::Name();
  if (AInitOnly) {
    // Init-only save: through NeedsWrite, missing keys are added but existing values stay
    // unchanged.
    Save(&file);
  } else if (fProperties->Exists(file, name)) {
    TLog::Info("Чтение конфигурации приложения...");
    fProperties->Load(file, name);
    AfterLoad();
  } else {
    TLog::Warn("Конфигурация приложения не найдена");
    {
      // Scoped so the reader's destructor, which may write the migration stamp into a shared file,
      // runs before Save and Close.
      TDeprecatedConfig reader(file, true);
      TLog::Info("Поиск предыдущей версии конфигурации...");
      try {
        // A successful migration returns false, which tells the caller to stop. An old file
        // already marked as migrated does the same.
        result = !Migrate(reader);
      } catch (const EConfigAlreadyMigratedException&) {
        result = false;
      }
    }
    TLog::Info("Запись конфигурации приложения...");
    // Writes the current group values so that the section is there on the next start.
    Save(&file);
  }
  // Saves pending writes; if an exception is thrown earlier, the file's destructor saves them
  // instead.
  file.Close();
  return result;
}

void TConfig::Save(TPropertiesFile* APropsFile) {
  std::lock_guard lock(fSaveSync);
  const std::string name = VentarApp::Name();
  if (APropsFile) {
    fProperties->Save(*APropsFile, name);
  } else {
    // Opened with forced logging; its own Close saves only if a value changed.
    TPropertiesFile file(fPath, true);
    fProperties->Save(file, name);
    file.Close();
  }
  // Runs after every save, including the saves inside Load.
  AfterSave();
}

void TConfig::AsStrings(TParamStrList& Params) const {
  Params.AddGroup("Общие");
  Params.AddParam("Путь к рабочей директории", WorkDir(), 1);
  Params.AddParam("Локальный кеш", VentarApp::CacheDir(), 1);
  Params.AddParam("Путь к временной директории", VentarApp::TempDir(), 1);
  Params.AddGroup("Журналы");
  Params.AddParam("Путь к журналам", fLogPath, 1);
  Params.AddParam("Уровень протоколирования", TLog::Level(), 1);
  Params.AddGroup("Ядро");
  Params.AddParam("Хост", KernelHost(), 1);
  Params.AddParam("Порт", KernelPort(), 1);
  // The group listing comes last, after the general, log and kernel entries.
  ToStrings(Params);
}

}  // namespace ostrel
