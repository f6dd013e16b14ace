// The crash report. Everything the handler touches is prepared beforehand or kept in
// fixed, lock-free storage: a signal handler may only make async-signal-safe calls.
#include "foundation/crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "foundation/root.h"
#include "foundation/utils.h"
#include "platform/safe_files.h"

namespace ostrel {

namespace {

constexpr int kSlots = 256;

struct TRunSlot {
  std::atomic<int32_t> fRun{0};  // 0: free, -1: being filled
  std::atomic<int32_t> fScript{-1};
};

// The report's fixed parts; written before the handlers are installed.
struct TCrashState {
  char fPrefix[4096] = {};  // "<working folder>/!FATAL!<exe><pid>_"
  long fUtcOffset = 0;      // local time offset at installation (no time-zone lookup later)
  TRunSlot fRuns[kSlots];
  std::atomic<int32_t> fUncounted{0};  // runs beyond the table
  std::atomic<bool> fReporting{false};
};

TCrashState gCrash;
thread_local int32_t tRun = 0;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

const char* SignalName(int ASignal) {
  switch (ASignal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "SIG?";
  }
}

// A text built in a fixed buffer; what does not fit is cut.
class TText {
 public:
  TText& Add(const char* AText) {
    while (*AText && fLen < sizeof fData - 1) fData[fLen++] = *AText++;
    fData[fLen] = 0;
    return *this;
  }
  TText& Num(long AValue, int AWidth = 0) {
    char digits[24];
    int n = 0;
    const bool negative = AValue < 0;
    unsigned long v = negative ? 0ul - static_cast<unsigned long>(AValue) : AValue;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && n < 20);
    while (n < AWidth) digits[n++] = '0';
    if (negative) Add("-");
    char out[2] = {0, 0};
    while (n) {
      out[0] = digits[--n];
      Add(out);
    }
    return *this;
  }
  const char* Data() const { return fData; }
  size_t Size() const { return fLen; }

 private:
  char fData[8192] = {};
  size_t fLen = 0;
};

void WriteAll(int AFd, const char* AData, size_t ASize) {
  while (ASize > 0) {
    const ssize_t n = ::write(AFd, AData, ASize);
    if (n <= 0) return;
    AData += n;
    ASize -= static_cast<size_t>(n);
  }
}

struct TCivil {
  long year, month, day, hour, minute, second, ms;
};

// Local civil time from the system clock, by arithmetic only.
TCivil LocalNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long secs = now.tv_sec + gCrash.fUtcOffset;
  long long days = secs / 86400;
  long long rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days since 1970-01-01 to a proleptic Gregorian date.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long d = static_cast<long>(doy - (153 * mp + 2) / 5 + 1);
  const long m = static_cast<long>(mp < 10 ? mp + 3 : mp - 9);
  const long y = static_cast<long>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  return {y, m, d, static_cast<long>(rest / 3600), static_cast<long>(rest / 60 % 60),
          static_cast<long>(rest % 60), now.tv_nsec / 1000000};
}

void AddRuns(TText& AText) {
  bool any = false;
  for (auto& slot : gCrash.fRuns) {
    const int32_t run = slot.fRun.load();
    if (run <= 0) continue;
    AText.Add(any ? ", " : "").Add("#").Num(run);
    const int32_t script = slot.fScript.load();
    if (script >= 0) AText.Add(" (сценарий Ядра ").Num(script).Add(")");
    any = true;
  }
  if (const int32_t more = gCrash.fUncounted.load()) AText.Add(any ? ", " : "").Add("ещё ").Num(more);
  else if (!any) AText.Add("нет");
}

// The stack trace with CR LF line ends like the rest of the report: glibc writes it
// with LF into a pipe, and the lines are copied on. A trace that does not fit the
// pipe is cut rather than let the handler block.
void WriteStackTrace(int AFd) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    backtrace_symbols_fd(frames, n, AFd);
    return;
  }
  fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
  backtrace_symbols_fd(frames, n, pipeFds[1]);
  ::close(pipeFds[1]);
  char in[512];
  char out[2 * sizeof in];
  char last = 0;
  for (ssize_t got; (got = ::read(pipeFds[0], in, sizeof in)) > 0;) {
    size_t size = 0;
    for (ssize_t i = 0; i < got; ++i) {
      if (in[i] == '\n' && last != '\r') out[size++] = '\r';
      out[size++] = last = in[i];
    }
    WriteAll(AFd, out, size);
  }
  ::close(pipeFds[0]);
}

void OnFatalSignal(int ASignal) {
  // A second thread that fails meanwhile waits for the first one's report to end it.
  if (gCrash.fReporting.exchange(true)) {
    for (;;) pause();
  }
  const TCivil t = LocalNow();
  TText path;
  path.Add(gCrash.fPrefix)
      .Num(t.year, 4).Num(t.month, 2).Num(t.day, 2).Add("_")
      .Num(t.hour, 2).Num(t.minute, 2).Num(t.second, 2).Num(t.ms, 3);
  TText report;
  report.Num(t.day, 2).Add(".").Num(t.month, 2).Add(".").Num(t.year, 4).Add(" ")
      .Num(t.hour, 2).Add(":").Num(t.minute, 2).Add(":").Num(t.second, 2).Add("\r\n")
      .Add("Сигнал\r\n")
      .Add(SignalName(ASignal)).Add("\r\n")
      .Add("Сигнал ").Num(ASignal).Add(" (").Add(SignalName(ASignal)).Add(")");
  if (tRun > 0) report.Add(" в потоке сценария #").Num(tRun);
  else report.Add(" в потоке ").Num(static_cast<long>(gettid()));
  report.Add("\r\nВыполнявшиеся сценарии: ");
  AddRuns(report);
  report.Add("\r\n#").Num(128 + ASignal).Add("\r\n");
  // Never through a link or onto another's file: a new file, readable by the group.
  const int fd = gCrash.fPrefix[0] ? ::open(path.Data(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND |
                                                          O_NOFOLLOW | O_CLOEXEC, kSharedFileMode)
                                   : -1;
  if (fd >= 0) {
    fchmod(fd, kSharedFileMode);
    WriteAll(fd, report.Data(), report.Size());
    WriteStackTrace(fd);
    ::close(fd);
  }
  TText line;
  line.Add("!FATAL! ").Add(SignalName(ASignal));
  if (fd >= 0) line.Add(": отчёт в ").Add(path.Data()).Add("\n");
  else line.Add(": отчёт не записан\n").Add(report.Data());
  WriteAll(STDERR_FILENO, line.Data(), line.Size());
  // The handler was reset on entry: the signal, raised again, ends the process the
  // usual way (core dump, status seen by the service manager).
  signal(ASignal, SIG_DFL);
  raise(ASignal);
}

}  // namespace

void InstallCrashReport() {
  // A working folder another user could write gets no report file.
  const bool usable = PrepareConfiguredFolder(WorkDir(), kSharedFolderMode).empty();
  const std::string prefix =
      usable ? WorkDir() + "/!FATAL!" + ExeName() + std::to_string(ProcessId()) + "_" : "";
  std::memset(gCrash.fPrefix, 0, sizeof gCrash.fPrefix);
  std::strncpy(gCrash.fPrefix, prefix.c_str(), sizeof gCrash.fPrefix - 1);
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local)) gCrash.fUtcOffset = local.tm_gmtoff;
  // The first call may load a library: not in the handler.
  void* frame[1];
  backtrace(frame, 1);
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int signal : kSignals) sigaction(signal, &action, nullptr);
}

void CrashNoteRunBegins(int32_t ARun, int32_t AScript) {
  tRun = ARun;
  for (auto& slot : gCrash.fRuns) {
    int32_t free = 0;
    if (!slot.fRun.compare_exchange_strong(free, -1)) continue;
    slot.fScript.store(AScript);
    slot.fRun.store(ARun);
    return;
  }
  ++gCrash.fUncounted;
}

void CrashNoteRunEnds(int32_t ARun) {
  if (tRun == ARun) tRun = 0;
  for (auto& slot : gCrash.fRuns) {
    int32_t run = ARun;
    if (slot.fRun.compare_exchange_strong(run, 0)) return;
  }
  --gCrash.fUncounted;
}

}  // namespace ostrel
