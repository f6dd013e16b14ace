// Who the running program is and where it runs: kind code and names, version and
// build lines, identification, session and run-information lines, folders, and the
// process-wide run state. Run/Startup/Reinit are defined by the application unit.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/date_time.h"
#include "logging/logger.h"

namespace ostrel {

class VentarApp {
 public:
  VentarApp() = delete;

  // --- identity ---
  static constexpr int Code = 15;
  static std::string AppKindName(int ACode);
  static std::string AppKindAlias(int ACode);
  static std::string Name();     // "ss"
  static std::string Alias();    // "vtr_ScriptingServer"
  static std::string Version();  // "3.8.0 (100-1)"
  static std::string Build();
  static std::string Info(bool ALong = true);
  static std::string Session();
  static std::string Runinfo();
  static std::string Environment();
  static bool HasDisplay();
  static std::string CurDir();
  static std::string CacheDir(const std::string& ADir = "");
  static std::string TempDir();
  // The service manager gave the folders (service mode, before Startup): AState is the
  // working folder, ALogDir (may be empty) the log folder a first start writes.
  static void UseManagerFolders(const std::string& AState, const std::string& ALogDir);
  static bool ManagerFolders();
  // The log folder a first start writes into the configuration: the manager's log
  // folder when it gave one, else the working folder.
  static std::string DefaultLogDir();
  static std::string ComputerName();
  static std::string ComputerIpStr();
  static uint32_t ComputerIp();
  // The six-line header every log file begins with.
  static void WriteLogHeader(int APart, TLogTextWriter& AWriter);

  // --- run state ---
  static std::string RunMode();
  static void SetRunMode(const std::string& AMode);
  static std::atomic<bool> Running;
  static TDateTime StartTime();
  static TDateTime InitTime();
  static void SetInitTime(TDateTime ATime);

  // Module initialisation (start time, run state) and finalisation.
  static void Initialize();
  static void Finalize();

  // --- main procedure (application unit) ---
  static int Run();
  // Loads the configuration and makes the kernel client anew. A failure on a running
  // server keeps the settings in force: empty when the new ones apply, else why not.
  static std::string Reinit();
};

}  // namespace ostrel
