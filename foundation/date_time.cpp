/*
 * Converts between the day-count values and civil dates, durations and text. Now reads either the
 * real clock or a test clock that SetClockForTesting stores under a mutex; an atomic flag lets Now
 * skip the lock when none is set. EncodeDateTime and DecodeDateTime go through std::chrono
 * calendar types anchored at kEpoch, and the text functions build on DecodeDateTime or
 * DurationToMs. StrToTimeDefault matches a PCRE2 pattern compiled once.
 */
#include "foundation/date_time.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>

#include "foundation/exceptions.h"
#include "foundation/format.h"

namespace ostrel {
namespace {

constexpr int64_t kMsPerDayInt = 86400000;
constexpr std::chrono::sys_days kEpoch =
    std::chrono::sys_days{std::chrono::year{1899} / 12 / 30};

std::mutex& ClockLock() {
  static std::mutex lock;
  return lock;
}

std::function<TDateTime()>& TestClock() {
  static std::function<TDateTime()> clock;
  return clock;
}

TDateTime RealNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

std::string Pad(int64_t AValue, int ADigits) {
  return Format("%." + std::to_string(ADigits) + "d", {AValue});
}

// Hours (days counted in unless ANoDays), minutes and seconds of a duration, with
// the milliseconds in AMs; "-" in ASign for a negative duration.
std::string DurationText(TDateTime D, bool ANoDays, int64_t& AMs) {
  int64_t total = DurationToMs(D);
  std::string sign = total < 0 ? "-" : "";
  if (total < 0) total = -total;
  AMs = total % 1000;
  int64_t seconds = total / 1000;
  int64_t hours = seconds / 3600;
  // Without ANoDays, 1.5 days (129600 s) shows 36:00:00; with it, the hours wrap to 12:00:00.
  if (ANoDays) hours %= 24;
  return sign + Format("%.2d:%.2d:%.2d", {hours, (seconds / 60) % 60, seconds % 60});
}

struct TCodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

const pcre2_code* TimePattern() {
  // Compiled once, on first use, through static initialisation. A failed compile leaves a null
  // pointer, which StrToTimeDefault answers with ADef.
  static const std::unique_ptr<pcre2_code, TCodeDeleter> code([] {
    static const char kPattern[] = "(0[0-9]|1[0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9])";
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, 0,
                         &error, &offset, nullptr);
  }());
  return code.get();
}

}  // namespace

// Lets Now() skip the lock on the hot path when no test clock is installed.
static std::atomic<bool> gTestClockSet{false};

TDateTime Now() {
  if (!gTestClockSet.load(std::memory_order_acquire)) return RealNow();
  std::function<TDateTime()> clock;
  {
    std::lock_guard<std::mutex> guard(ClockLock());
    // Copied under the lock and called after it is released, so a clock that calls
    // SetClockForTesting cannot deadlock. If the clock was cleared in between, the real clock
    // answers.
    clock = TestClock();
  }
  return clock ? clock() : RealNow();
}

TDateTime Today() { return std::trunc(Now()); }

void SetClockForTesting(std::function<TDateTime()> AClock) {
  std::lock_guard<std::mutex> guard(ClockLock());
  // The flag and the function change together under the lock, so a reader that sees the flag and
  // then locks finds the current function.
  gTestClockSet.store(static_cast<bool>(AClock), std::memory_order_release);
  TestClock() = std::move(AClock);
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int ms) {
  using namespace std::chrono;
  sys_days date{std::chrono::year{year} / static_cast<unsigned>(month) /
                static_cast<unsigned>(day)};
  // Whole days from kEpoch, e.g. 2 for two days after it; 12:00 then adds 43200000 / 86400000 =
  // 0.5, giving 2.5.
  double days = static_cast<double>((date - kEpoch).count());
  double time = ((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + ms;
  return days + time / kMsPerDay;
}

TDateTimeParts DecodeDateTime(TDateTime t) {
  // Rounded to the millisecond first, so that 23:59:59.9996 becomes the next day.
  int64_t total = std::llround(t * kMsPerDay);
  // Division truncates toward zero and the time takes the absolute remainder. So -1.25 decodes as
  // the day before kEpoch at 06:00: total -108000000, days -1, time 21600000.
  int64_t days = total / kMsPerDayInt;
  int64_t time = std::abs(total % kMsPerDayInt);
  std::chrono::year_month_day ymd{kEpoch + std::chrono::days{days}};
  TDateTimeParts parts{};
  parts.year = static_cast<int>(ymd.year());
  parts.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  parts.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  parts.hour = static_cast<int>(time / 3600000);
  parts.minute = static_cast<int>(time / 60000 % 60);
  parts.second = static_cast<int>(time / 1000 % 60);
  parts.ms = static_cast<int>(time % 1000);
  return parts;
}

int64_t DurationToMs(TDateTime d) { return std::llround(d * kMsPerDay); }

TDateTime MsToDuration(int64_t ms) { return static_cast<double>(ms) / kMsPerDay; }

std::string FormatDateTime(std::string_view pattern, TDateTime t) {
  TDateTimeParts p = DecodeDateTime(t);
  std::string out;
  char lastToken = 0;
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '"' || c == '\'') {  // quoted literal text
      size_t end = pattern.find(c, i + 1);
      if (end == std::string_view::npos) end = pattern.size();
      out.append(pattern.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    // Upper-case letters fold to lower case. The run below folds with | 0x20 and counts only
    // letters, so any other character is a run of one.
    char token = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    size_t run = 1;
    while (i + run < pattern.size() && (pattern[i + run] | 0x20) == token &&
           (token >= 'a' && token <= 'z'))
      ++run;
    // lastToken keeps the previous letter token across separators, so in "hh:mm" the mm means
    // minutes while in "dd.mm" it stays the month.
    if (token == 'm' && lastToken == 'h') token = 'n';
    if (token >= 'a' && token <= 'z') lastToken = token;
    // One letter gives minimum width 1, two or more give 2: "d" prints 5 as 5, "dd" prints it as
    // 05.
    int width = run >= 2 ? 2 : 1;
    switch (token) {
      case 'y':
        out += run <= 2 ? Pad(p.year % 100, 2) : Pad(p.year, 4);
        break;
      case 'm':
        out += Pad(p.month, width);
        break;
      case 'd':
        out += Pad(p.day, width);
        break;
      case 'h':
        out += Pad(p.hour, width);
        break;
      case 'n':
        out += Pad(p.minute, width);
        break;
      case 's':
        out += Pad(p.second, width);
        break;
      case 'z':
        out += Pad(p.ms, run >= 3 ? 3 : 1);
        break;
      default:
        out.append(pattern.substr(i, run));
    }
    i += run;
  }
  return out;
}

uint32_t ToMilliseconds(uint16_t AValue, int AUnit) {
  static const uint64_t kFactor[] = {1,           1000,         60000,          3600000,
                                     86400000ull, 2592000000ull, 31536000000ull};
  if (AUnit < 0 || AUnit > 6) throw EArgumentOutOfRange("DTUnit = " + std::to_string(AUnit));
  // AValue is at most 65535, so the product fits in 64 bits even for years. 50 days gives
  // 4320000000, which is above UINT32_MAX, so the result clamps to it.
  uint64_t ms = AValue * kFactor[AUnit];
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

std::string DurationToStr(TDateTime D, bool ANoDays) {
  int64_t ms = 0;
  return DurationText(D, ANoDays, ms);
}

std::string DurationToStrMs(TDateTime D, bool ANoDays) {
  int64_t ms = 0;
  std::string text = DurationText(D, ANoDays, ms);
  return text + ":::" + Pad(ms, 3);
}

std::string TimeoutToStr(uint32_t AMs) {
  if (AMs == UINT32_MAX) return "INFINITE";
  // 90061001 ms gives "25:01:01:::001", since the days stay in the hours.
  return DurationToStrMs(MsToDuration(AMs), false);
}

TDateTime StrToTimeDefault(std::string_view S, TDateTime ADef) {
  const pcre2_code* code = TimePattern();
  if (!code) return ADef;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(S.data()), S.size(), 0, 0,
                       match.get(), nullptr);
  // A negative code means no match; 4 covers the whole match plus the three groups.
  if (rc < 4) return ADef;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
  auto group = [&](int n) {
    // Each group is exactly two digits, so reading two characters from its start stays inside the
    // match. "07:30:15" gives 27015 s, about 0.3127 of a day.
    return (S[ov[2 * n]] - '0') * 10 + (S[ov[2 * n] + 1] - '0');
  };
  return ((group(1) * 60.0 + group(2)) * 60.0 + group(3)) * 1000.0 / kMsPerDay;
}

std::string DateTimeToStamp(TDateTime T) {
  TDateTimeParts p = DecodeDateTime(T);
  return Format("%.4d%.2d%.2d_%.2d%.2d%.2d",
                {p.year, p.month, p.day, p.hour, p.minute, p.second});
}

std::string DateTimeToStrDefault(TDateTime T, const std::string& ADef) {
  // Only exact zero counts as not set. The pattern's second mm follows hh, so it prints minutes.
  if (T == 0) return ADef;
  return FormatDateTime("dd.mm.yyyy hh:mm:ss", T);
}

}  // namespace ostrel
