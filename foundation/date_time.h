// Date-time values as the program counts them: days since 1899-12-30 in the whole
// part, the time of day as the fraction. Zero means "not set"; the difference of two
// values is a duration. Local time throughout.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ostrel {

using TDateTime = double;

constexpr double kMsPerDay = 86400000.0;

TDateTime Now();    // current local date and time, millisecond resolution
TDateTime Today();  // current local date, time 00:00

TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0, int ms = 0);

struct TDateTimeParts {
  int year, month, day, hour, minute, second, ms;
};
TDateTimeParts DecodeDateTime(TDateTime t);

// Whole milliseconds in a duration, rounded to the nearest.
int64_t DurationToMs(TDateTime d);
TDateTime MsToDuration(int64_t ms);

// Formats with the date-time patterns the program uses: yyyy, yyy (four-digit year),
// yy, mm (month, or minutes right after hh / h), dd, hh, nn, ss, zzz; every other
// character is copied. Examples: "dd.mm.yyyy hh:mm:ss", "hh:nn:ss.zzz", "ddmmyyhhnnss".
std::string FormatDateTime(std::string_view pattern, TDateTime t);

// Replaces the clock behind Now() and Today() so that tests can move time (a day
// change, a time-out) without waiting. An empty function restores the real clock.
void SetClockForTesting(std::function<TDateTime()> AClock);

// AValue in AUnit as milliseconds: 0 ms, 1 s, 2 min, 3 h, 4 days, 5 months of 30 days,
// 6 years of 365 days. Results above the 32-bit range give 0xFFFFFFFF (infinite).
// Another unit raises EArgumentOutOfRange "DTUnit = <unit>".
uint32_t ToMilliseconds(uint16_t AValue, int AUnit);

// "hh:nn:ss" of a duration; the hours count 24 per whole day unless ANoDays.
// A negative duration is shown with a leading "-".
std::string DurationToStr(TDateTime D, bool ANoDays = false);
// As DurationToStr, then ":::" and the milliseconds in three digits.
std::string DurationToStrMs(TDateTime D, bool ANoDays = false);
// "INFINITE" for 0xFFFFFFFF, otherwise DurationToStrMs of AMs with the days counted.
std::string TimeoutToStr(uint32_t AMs);

// The first time of day "hh:nn:ss" (hours 00-23) found anywhere in S, or ADef.
TDateTime StrToTimeDefault(std::string_view S, TDateTime ADef);

// "yyyymmdd_hhnnss".
std::string DateTimeToStamp(TDateTime T);
// "dd.mm.yyyy hh:nn:ss", or ADef when T is exactly 0 (not set).
std::string DateTimeToStrDefault(TDateTime T, const std::string& ADef);

}  // namespace ostrel
