#include "foundation/root.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/command_line.h"
#include "foundation/date_time.h"
#include "foundation/exceptions.h"
#include "foundation/utils.h"
#include "foundation/process_info.h"
#include "platform/safe_files.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kKeepTempFile = ".vtrkeeptmp";
constexpr const char* kRunInfoFile = ".vtrruninfo";
constexpr unsigned kSilent = 1;
constexpr unsigned kStrict = 2;

struct TDeferEvent {
  std::string Title;
  TDeferEventHandler Handler;
  int32_t Priority;
};

struct TModule {
  std::string Name;
  std::function<void()> Init;
  std::function<void()> Final;
};

struct TMainWork {
  std::function<void()> Work;
  bool Done = false;
  bool Taken = false;  // the main thread has begun it: its owner must wait for the end
  std::exception_ptr Error;
};

struct TRootState {
  std::mutex namesLock;  // names and folders
  bool namesRead = false;
  std::string exeName, exeBaseName, exePath, startDir, tempRoot;

  std::mutex folderLock;  // the process temporary folder and its keep-temp file
  std::string processTemp;
  int keepFd = -1;
  int rootFd = -1;           // the checked temporary root, open while it is used
  bool privateRoot = false;  // a folder of this run only: the usual one was refused
  std::string rootWarning;
  std::vector<uint32_t> endedWithoutExit;

  std::atomic<unsigned> flags{0};

  std::mutex deferLock;
  std::vector<TDeferEvent> deferred;

  std::mutex reportLock;
  TErrorReportProc report;

  std::mutex modulesLock;
  std::vector<TModule> modules;
  size_t initialised = 0;
  std::function<void()> exitHook;

  std::atomic<bool> exiting{false};
  std::atomic<int> exitCode{0};
  std::atomic<std::thread::id> exitThread{};

  std::mutex queueLock;
  std::condition_variable queueSignal;
  std::deque<std::shared_ptr<TMainWork>> queue;
  bool queueEnding = false;
  std::atomic<std::thread::id> mainThread{};
};

// Lives until _exit: nothing here may depend on static destruction.
TRootState& Root() {
  static TRootState* state = new TRootState;
  return *state;
}

std::string CollapseSlashes(std::string APath) {
  std::string out;
  for (char c : APath)
    if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
  return out;
}

void ReadNamesLocked(TRootState& s) {
  s.exePath = ExecutablePath();
  s.exeName = fs::path(s.exePath).filename().string();
  if (s.exeName.empty()) s.exeName = "ss";
  s.exeBaseName = fs::path(s.exeName).stem().string();
  std::error_code ec;
  s.startDir = fs::current_path(ec).string();
  s.tempRoot = CollapseSlashes(SystemTempDir() + "/Ostrel/" + s.exeBaseName);
  s.namesRead = true;
}

TRootState& Names() {
  TRootState& s = Root();
  std::lock_guard<std::mutex> guard(s.namesLock);
  if (!s.namesRead) ReadNamesLocked(s);
  return s;
}

std::string NameField(std::string TRootState::*AField) {
  TRootState& s = Names();
  std::lock_guard<std::mutex> guard(s.namesLock);
  return s.*AField;
}

bool IsDir(const std::string& APath) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(APath, ec));
}

void CloseFd(int& AFd) {
  if (AFd >= 0) close(AFd);
  AFd = -1;
}

std::vector<std::string> FolderNames(int ADirFd) {
  std::vector<std::string> names;
  const int fd = dup(ADirFd);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    if (fd >= 0) close(fd);
    return names;
  }
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// A file that no other process holds: its exclusive lock can be taken.
bool KeepFileFree(int ADirFd) {
  const int fd = OpenRegularAt(ADirFd, kKeepTempFile, O_RDONLY);
  if (fd < 0) return false;
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

// The process id in a folder's run-information file; 0 when it cannot be read.
uint32_t RunInfoProcessId(int ADirFd) {
  const int fd = OpenRegularAt(ADirFd, kRunInfoFile, O_RDONLY);
  if (fd < 0) return 0;
  char text[32] = {};
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  char* end = nullptr;
  const unsigned long pid = std::strtoul(text, &end, 10);
  return end != text && (*end == '\r' || *end == '\n') ? static_cast<uint32_t>(pid) : 0;
}

// Deletes folders of earlier processes: those whose keep-temp file nobody holds, and
// empty ones. Anything that cannot be deleted is left alone; nothing is reached
// through a link, and only regular files are opened. Returns the process ids of the
// deleted folders that still had their keep-temp file: the orderly exit path removes
// it, so those processes ended without it.
std::vector<uint32_t> CleanStaleTempFolders(int ARootFd) {
  std::vector<uint32_t> ended;
  for (const std::string& name : FolderNames(ARootFd)) {
    const int dir = openat(ARootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) continue;
    struct stat keep {};
    const bool held = fstatat(dir, kKeepTempFile, &keep, AT_SYMLINK_NOFOLLOW) == 0;
    const bool stale = held ? KeepFileFree(dir) : FolderNames(dir).empty();
    const uint32_t pid = stale && held ? RunInfoProcessId(dir) : 0;
    close(dir);
    if (!stale) continue;
    RemoveTreeAt(ARootFd, name);
    if (pid != 0) ended.push_back(pid);
  }
  return ended;
}

bool WriteRunInfo(int ADirFd) {
  std::string problem;
  const int fd = OpenFileForWrite(ADirFd, kRunInfoFile, TOpenWrite::kNewOrExisting, O_TRUNC,
                                  kPrivateFileMode, &problem);
  if (fd < 0) return false;
  const std::string text = std::to_string(ProcessId()) + "\r\n" + UserName() + "\r\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

void SetTempRoot(TRootState& s, const std::string& ARoot) {
  std::lock_guard<std::mutex> guard(s.namesLock);
  s.tempRoot = ARoot;
}

// Under the folder lock. Opens the temporary root, making "Ostrel" and the base name
// below the system temporary folder for this user alone. A folder that fails its check
// (another user's, a link, open to others) is never used: a private folder beside it
// is, and the warning says so.
bool OpenTempRootLocked(TRootState& s) {
  CloseFd(s.rootFd);
  std::string path = CollapseSlashes(SystemTempDir());
  int parent = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return false;
  for (const std::string& name : {std::string("Ostrel"), NameField(&TRootState::exeBaseName)}) {
    const std::string folder = CollapseSlashes(path + "/" + name);
    std::string problem;
    const int fd = MakeCheckedFolderAt(parent, name, kPrivateFolderMode, TFolderOwner::kSelf, &problem);
    close(parent);
    if (fd < 0) {
      std::string privatePath, failure;
      s.rootFd = MakePrivateTempFolder(folder + ".", &privatePath, &failure);
      if (s.rootFd < 0) return false;
      s.privateRoot = true;
      SetTempRoot(s, privatePath);
      s.rootWarning = "Папка " + folder + " не используется: " + problem +
                      "; временные файлы сервера в папке " + privatePath +
                      " (в этом запуске не видно, завершился ли прежний процесс без останова)";
      return true;
    }
    parent = fd;
    path = folder;
  }
  s.rootFd = parent;
  SetTempRoot(s, path);
  return true;
}

// Under the folder lock: the temporary root is open and still in place.
bool EnsureTempRootLocked(TRootState& s) {
  struct stat info {};
  if (s.rootFd >= 0 && fstat(s.rootFd, &info) == 0 && info.st_nlink > 0) return true;
  return OpenTempRootLocked(s);
}

// Under the folder lock.
bool PrepareTempLocked(TRootState& s) {
  if (IsDir(s.processTemp)) return true;
  CloseFd(s.keepFd);
  if (!EnsureTempRootLocked(s)) return false;
  const std::string name = fs::path(s.processTemp).filename().string();
  s.processTemp = TempRoot() + "/" + name;
  std::string problem;
  const int dir = MakeCheckedFolderAt(s.rootFd, name, kPrivateFolderMode, TFolderOwner::kSelf, &problem);
  if (dir < 0) return false;
  const int fd = OpenFileForWrite(dir, kKeepTempFile, TOpenWrite::kNewOrExisting, O_TRUNC,
                                  kPrivateFileMode, &problem);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (fd >= 0) close(fd);
    close(dir);
    return false;
  }
  s.keepFd = fd;
  WriteRunInfo(dir);
  close(dir);
  return true;
}

std::string NewTempFolderName(const std::string& ARoot) { return UniqueFileName("", ARoot + "/"); }

// The deferred "Ostrel" initialisation.
void InitProcessTempFolder() {
  TRootState& s = Names();
  std::lock_guard<std::mutex> guard(s.folderLock);
  if (!EnsureTempRootLocked(s))
    throw EReturnException("Failed to create temp folder '" + TempRoot() + "'", 148);
  // A private folder is new: there is nothing of earlier processes to look back at.
  if (!s.privateRoot) s.endedWithoutExit = CleanStaleTempFolders(s.rootFd);
  s.processTemp = NewTempFolderName(TempRoot());
  if (!PrepareTempLocked(s))
    throw EReturnException("Failed to create temp folder '" + s.processTemp + "'", 148);
}

void FlushStandardStreams() {
  try {
    std::cout.flush();
    std::cerr.flush();
  } catch (...) {
  }
  std::fflush(nullptr);
}

void RunGuarded(const std::function<void()>& AProc) {
  if (!AProc) return;
  try {
    AProc();
  } catch (...) {
    // Nothing may stop the exit path.
  }
}

[[noreturn]] void WaitForExit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

// --- names and folders ---

const std::string& ExeName() {
  static const std::string name = NameField(&TRootState::exeName);
  return name;
}

const std::string& ExeBaseName() {
  static const std::string name = NameField(&TRootState::exeBaseName);
  return name;
}

std::string ExePath() { return NameField(&TRootState::exePath); }

const std::string& StartDir() {
  static const std::string dir = NameField(&TRootState::startDir);
  return dir;
}

std::string TempRoot() { return NameField(&TRootState::tempRoot); }

std::string ProcessTempDir() {
  TRootState& s = Names();
  std::lock_guard<std::mutex> guard(s.folderLock);
  if (s.processTemp.empty()) {
    if (!EnsureTempRootLocked(s))
      throw Exception("Failed to access temp folder '" + TempRoot() + "'");
    s.processTemp = NewTempFolderName(TempRoot());
  }
  if (!PrepareTempLocked(s))
    throw Exception("Failed to access temp folder '" + s.processTemp + "'");
  return s.processTemp + "/";
}

std::vector<uint32_t> EndedWithoutExitPath() {
  TRootState& s = Names();
  std::lock_guard<std::mutex> guard(s.folderLock);
  return s.endedWithoutExit;
}

std::string TempRootWarning() {
  TRootState& s = Names();
  std::lock_guard<std::mutex> guard(s.folderLock);
  return s.rootWarning;
}

bool IsSilent() { return (Root().flags & kSilent) != 0; }
bool IsStrict() { return (Root().flags & kStrict) != 0; }
uint32_t ProcessId() { return CurrentProcessId(); }
std::string UserName() { return CurrentUserName(); }

// --- root module ---

void InitializeRoot() {
  TRootState& s = Root();
  std::string startDir;
  {
    std::lock_guard<std::mutex> guard(s.namesLock);
    ReadNamesLocked(s);
    startDir = s.startDir;
  }
  SetWorkDir(startDir);
  unsigned flags = 0;
  if (FindSwitch("SILENT", true)) flags |= kSilent;
  if (FindSwitch("STRICT", true)) flags |= kStrict;
  s.flags = flags;
  s.mainThread = std::this_thread::get_id();
  DeferInitialization("Ostrel", InitProcessTempFolder, 2147483647);
}

void FinalizeRoot() {
  TRootState& s = Root();
  {
    std::lock_guard<std::mutex> guard(s.folderLock);
    CloseFd(s.keepFd);
    if (!s.processTemp.empty() && s.rootFd >= 0)
      RemoveTreeAt(s.rootFd, fs::path(s.processTemp).filename().string());
    s.processTemp.clear();
    // Nobody else uses a private root: it goes with the run.
    if (s.privateRoot) rmdir(TempRoot().c_str());
    CloseFd(s.rootFd);
    s.privateRoot = false;
    s.rootWarning.clear();
  }
  SetErrorReport({});
  std::lock_guard<std::mutex> guard(s.deferLock);
  s.deferred.clear();
}

// --- deferred initialisations ---

void DeferInitialization(const std::string& ATitle, TDeferEventHandler AHandler,
                         int32_t APriority) {
  TRootState& s = Root();
  std::lock_guard<std::mutex> guard(s.deferLock);
  s.deferred.push_back({ATitle, std::move(AHandler), APriority});
}

void FlushDeferInitialization() {
  TRootState& s = Root();
  std::vector<TDeferEvent> list;
  {
    std::lock_guard<std::mutex> guard(s.deferLock);
    list.swap(s.deferred);
  }
  std::stable_sort(list.begin(), list.end(), [](const TDeferEvent& a, const TDeferEvent& b) {
    return a.Priority > b.Priority;
  });
  for (const TDeferEvent& e : list) {
    try {
      if (e.Handler) e.Handler();
    } catch (const std::exception& E) {
      FatalStop(E, "FlushDeferInitialization", e.Title);
    }
  }
}

// --- module lifecycle ---

void RegisterModule(const std::string& AName, std::function<void()> AInit,
                    std::function<void()> AFinal) {
  TRootState& s = Root();
  std::lock_guard<std::mutex> guard(s.modulesLock);
  s.modules.push_back({AName, std::move(AInit), std::move(AFinal)});
}

void InitializeModules() {
  TRootState& s = Root();
  for (;;) {
    TModule module;
    {
      std::lock_guard<std::mutex> guard(s.modulesLock);
      if (s.initialised >= s.modules.size()) return;
      module = s.modules[s.initialised];
      ++s.initialised;  // finalised even when its initialisation failed half-way
    }
    try {
      if (module.Init) module.Init();
    } catch (const std::exception& E) {
      FatalStop(E, "InitializeModules", module.Name);
    }
  }
}

void SetExitHook(std::function<void()> AHook) {
  TRootState& s = Root();
  std::lock_guard<std::mutex> guard(s.modulesLock);
  s.exitHook = std::move(AHook);
}

void OrderlyExit(int ACode) {
  TRootState& s = Root();
  const std::thread::id self = std::this_thread::get_id();
  if (s.exiting.exchange(true)) {
    // A finaliser that ends the process again must not wait for itself.
    if (s.exitThread.load() == self) {
      FlushStandardStreams();
      _exit(s.exitCode);
    }
    WaitForExit();
  }
  s.exitThread = self;
  s.exitCode = ACode;
  {
    std::lock_guard<std::mutex> guard(s.queueLock);
    s.queueEnding = true;
  }
  s.queueSignal.notify_all();

  std::function<void()> hook;
  std::vector<TModule> modules;
  {
    std::lock_guard<std::mutex> guard(s.modulesLock);
    hook = s.exitHook;
    modules.assign(s.modules.begin(), s.modules.begin() + s.initialised);
  }
  RunGuarded(hook);
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) RunGuarded(it->Final);
  FlushStandardStreams();
  _exit(ACode);
}

// --- main-thread work queue ---

bool IsMainThread() { return Root().mainThread.load() == std::this_thread::get_id(); }

void RunOnMainThread(std::function<void()> AWork, bool AWait) {
  if (!AWork) return;
  if (IsMainThread()) {
    AWork();
    return;
  }
  TRootState& s = Root();
  auto item = std::make_shared<TMainWork>();
  item->Work = std::move(AWork);
  std::unique_lock<std::mutex> lock(s.queueLock);
  if (s.queueEnding) return;
  s.queue.push_back(item);
  s.queueSignal.notify_all();
  if (!AWait) return;
  // On the exit path a waiter is released, unless its work is already running.
  s.queueSignal.wait(lock, [&] { return item->Done || (s.queueEnding && !item->Taken); });
  // The error is taken out so that it ends its life on this thread.
  std::exception_ptr error = std::move(item->Error);
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

void ServiceMainThreadQueue(int ATimeoutMs) {
  TRootState& s = Root();
  std::deque<std::shared_ptr<TMainWork>> batch;
  {
    std::unique_lock<std::mutex> lock(s.queueLock);
    // Only queued work ends the wait early: once the exit path has begun, returning
    // at once would make the main loop spin until the exit hook clears Running.
    s.queueSignal.wait_for(lock, std::chrono::milliseconds(ATimeoutMs),
                           [&] { return !s.queue.empty(); });
    // Once the exit path has begun, waiters of queued work are released and their
    // owners may be gone: that work must not run any more.
    if (s.queueEnding) s.queue.clear();
    batch.swap(s.queue);
    for (auto& item : batch) item->Taken = true;
  }
  if (batch.empty()) return;
  for (auto& item : batch) {
    try {
      item->Work();
    } catch (...) {
      item->Error = std::current_exception();
    }
  }
  {
    std::lock_guard<std::mutex> guard(s.queueLock);
    for (auto& item : batch) item->Done = true;
  }
  s.queueSignal.notify_all();
}

// --- fatal stop ---

void SetErrorReport(TErrorReportProc AProc) {
  TRootState& s = Root();
  std::lock_guard<std::mutex> guard(s.reportLock);
  s.report = std::move(AProc);
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  if (n <= 0) return {};
  char** symbols = backtrace_symbols(frames, n);
  if (!symbols) return {};
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i) text += "\r\n";
    text += symbols[i];
  }
  std::free(symbols);
  return text;
}

namespace {

std::string FatalFilePath(TDateTime ATime) {
  TDateTimeParts t = DecodeDateTime(ATime);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%u_%.4d%.2d%.2d_%.2d%.2d%.2d%.3d", ProcessId(), t.year,
                t.month, t.day, t.hour, t.minute, t.second, t.ms);
  return WorkDir() + "/!FATAL!" + ExeName() + stamp;
}

// Only into a working folder nobody else can write, never through a link; otherwise
// the text goes to standard error alone.
void AppendFatalFile(TDateTime ATime, const std::vector<std::string>& ALines) {
  std::string text;
  for (size_t i = 0; i < ALines.size(); ++i) text += (i ? "\r\n" : "") + ALines[i];
  text += "\r\n";
  std::string problem = PrepareConfiguredFolder(WorkDir(), kSharedFolderMode);
  const int fd = problem.empty() ? OpenFileForWrite(AT_FDCWD, FatalFilePath(ATime),
                                                    TOpenWrite::kNewOrExisting, O_APPEND,
                                                    kSharedFileMode, &problem)
                                 : -1;
  if (fd < 0) {
    std::cerr << "!FATAL! " << problem << "\n" << text << std::flush;
    return;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) std::cerr << text << std::flush;
}

}  // namespace

void FatalStop(const std::exception& E, const std::string& ALocation, const std::string& ADetail,
               TFatalHook AHook) {
  const TDateTime time = Now();
  const auto* ret = dynamic_cast<const EReturnException*>(&E);
  const int code = ret ? ret->Code() : 255;
  if (!dynamic_cast<const ENofatalException*>(&E)) {
    const std::string className = ClassNameOf(E);
    const std::string message = E.what();
    const std::string detail = ADetail.empty() ? "" : " //" + ADetail;
    const std::string stack = StackTrace();

    TErrorReportProc report;
    {
      std::lock_guard<std::mutex> guard(Root().reportLock);
      report = Root().report;
    }
    if (report)
      RunGuarded([&] {
        report("!FATAL!" + className + " (" + ALocation + "): " + message + detail +
               (stack.empty() ? "" : "\r\n" + stack));
      });

    bool shown = false;
    if (AHook) {
      const std::string text = "!FATAL!" + className + "#" + std::to_string(code) + " (" +
                               ALocation + "): " + message + detail + "\r\n" + stack;
      RunGuarded([&] { shown = AHook(text); });
    }
    if (!shown)
      RunGuarded([&] {
        AppendFatalFile(time, {FormatDateTime("dd.mm.yyyy hh:mm:ss", time), ALocation,
                               className, message, ADetail, "#" + std::to_string(code), stack});
      });
  }
  OrderlyExit(code);
}

}  // namespace ostrel
