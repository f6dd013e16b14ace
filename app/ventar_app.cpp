/*
 * Answers who the running program is from a fixed table of kind codes, bundle information and host
 * lookups, and builds the identification lines that log headers use. Process-wide run state lives
 * in a heap object that is never freed. The mode and folders are guarded by its mutex, and the two
 * times are atomics read without the lock. Initialize records the start time and clears the run
 * state, and Finalize clears the running flag and mode.
 */
#include "app/ventar_app.h"

#include <arpa/inet.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "app/bundle_info.h"
#include "foundation/format.h"
#include "foundation/root.h"
#include "foundation/utils.h"
#include "platform/process.h"

namespace ostrel {

namespace {

struct TKind {
  const char* Name;
  // For example, code 1 has no alias, so AppKindAlias gives "vtr_arm".
  const char* Alias;  // nullptr: "vtr_" + Name
};

// The installation's application kinds.
const std::map<int, TKind>& Kinds() {
  static const std::map<int, TKind> kinds = {
      {1, {"arm", nullptr}},
      {7, {"dbs", "vtr_DatabaseServer"}},
      {8, {"rep", nullptr}},
      {11, {"kernel", nullptr}},
      {13, {"vs", nullptr}},
      {15, {"ss", "vtr_ScriptingServer"}},
      {19, {"gate", "vtr_Gateway"}},
      {20, {"ps", "vtr_PollingServer"}},
      {32, {"mon", nullptr}},
      {402, {"cfg", nullptr}},
      {403, {"adm", nullptr}},
  };
  return kinds;
}

struct TRunState {
  std::mutex lock;
  std::string runMode;
  bool managerFolders = false;
  std::string logDir;  // the manager's log folder
  std::atomic<TDateTime> startTime{0};
  std::atomic<TDateTime> initTime{0};
};

TRunState& State() {
  static TRunState* state = new TRunState;  // read by finalisers until _exit
  return *state;
}

const std::string& HostIpText() {
  static const std::string text = LocalIp("0.0.0.0");
  return text;
}

}  // namespace

std::atomic<bool> VentarApp::Running{false};

std::string VentarApp::AppKindName(int ACode) {
  // Code 0 gives "#0" and an unknown code such as 99 gives "#99".
  if (ACode == 0) return "#0";
  auto it = Kinds().find(ACode);
  return it != Kinds().end() ? it->second.Name : "#" + std::to_string(ACode);
}

std::string VentarApp::AppKindAlias(int ACode) {
  // An unknown code such as 99 falls through to "vtr_#99".
  if (ACode == 0) return "unknown";
  auto it = Kinds().find(ACode);
  if (it != Kinds().end() && it->second.Alias) return it->second.Alias;
  return "vtr_" + AppKindName(ACode);
}

std::string VentarApp::Name() { return AppKindName(Code); }
std::string VentarApp::Alias() { return AppKindAlias(Code); }
std::string VentarApp::Version() { return BundleInfo::Version(); }

std::string VentarApp::Build() {
  std::string privateBuild = BundleInfo::BuildSpec();
  // The timestamp and build are joined directly; "@" and the build spec are added only when the
  // spec is non-empty.
  return BundleInfo::BuildTimestamp() + BundleInfo::Build() +
         (privateBuild.empty() ? "" : "@" + privateBuild);
}

std::string VentarApp::Info(bool ALong) {
  // The short form is a fixed name plus the version. The long form reads "#15
  // ss/<version>/<build>".
  if (!ALong) return Format("%s %s", {"Сервер сценариев", Version()});
  return Format("#%d %s/%s/%s", {Code, Name(), Version(), Build()});
}

std::string VentarApp::Session() {
  // The user is prefixed with "[A]" when running as administrator and with "[-]" otherwise.
  std::string user = std::string(IsUserAdmin() ? "[A]" : "[-]") + UserName();
  return Format("%s#%u %s@%s(%s)",
                {RunMode(), ProcessId(), user, ComputerName(), ComputerIpStr()});
}

std::string VentarApp::Runinfo() {
  return Format("%s/%s-%s <%s> (%s)", {Name(), Version(), Build(), RunMode(),
                                       DateTimeToStrDefault(StartTime(), "-")});
}

std::string VentarApp::Environment() { return OsDescription(); }

// Only console mode without the silent switch counts as having a display.
bool VentarApp::HasDisplay() { return RunMode() == "console" && !IsSilent(); }

std::string VentarApp::CurDir() { return WorkDir(); }

// An empty ADir returns the working folder itself. Otherwise the subfolder is created along with
// any missing parents, and the path is returned whether or not creation succeeded.
std::string VentarApp::CacheDir(const std::string& ADir) {
  if (ADir.empty()) return WorkDir();
  std::string dir = WorkDir() + "/" + ADir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::string VentarApp::TempDir() { return ProcessTempDir(); }

std::string VentarApp::ComputerName() {
  // Looked up once on first call and kept for the life of the process.
  static const std::string name = ostrel::ComputerName();
  return name;
}

std::string VentarApp::ComputerIpStr() { return HostIpText(); }

uint32_t VentarApp::ComputerIp() {
  in_addr a{};
  inet_pton(AF_INET, HostIpText().c_str(), &a);
  return ntohl(a.s_addr);
}

// The part number is ignored, so every part gets the same header.
void VentarApp::WriteLogHeader(int /*APart*/, TLogTextWriter& AWriter) {
  AWriter.WriteLine("/* ");
  AWriter.WriteLine(" * " + Info(true));
  AWriter.WriteLine(" * " + Session());
  AWriter.WriteLine(" * " + Environment());
  AWriter.WriteLine(" * " + DateTimeToStrDefault(StartTime(), "-"));
  AWriter.WriteLine(" */");
}

std::string VentarApp::RunMode() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().runMode;
}

void VentarApp::SetRunMode(const std::string& AMode) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().runMode = AMode;
}

void VentarApp::UseManagerFolders(const std::string& AState, const std::string& ALogDir) {
  // The working folder is changed before the lock is taken, so a reader may briefly see the new
  // folder while the flag is still false.
  SetWorkDir(AState);
  std::lock_guard<std::mutex> guard(State().lock);
  State().managerFolders = true;
  State().logDir = ALogDir;
}

bool VentarApp::ManagerFolders() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().managerFolders;
}

std::string VentarApp::DefaultLogDir() {
  {
    std::lock_guard<std::mutex> guard(State().lock);
    // An empty log folder from the manager falls back to the working folder, just as when the
    // manager gave none.
    if (!State().logDir.empty()) return State().logDir;
  }
  return WorkDir();
}

TDateTime VentarApp::StartTime() { return State().startTime; }
TDateTime VentarApp::InitTime() { return State().initTime; }
void VentarApp::SetInitTime(TDateTime ATime) { State().initTime = ATime; }

void VentarApp::Initialize() {
  State().startTime = Now();
  State().initTime = 0;
  Running = false;
  SetRunMode("");
}

void VentarApp::Finalize() {
  Running = false;
  SetRunMode("");
}

}  // namespace ostrel
