// Date-time values as the program counts them: days since 1899-12-30 in the whole
// part, the time of day as the fraction. Zero means "not set"; the difference of two
// values is a duration. Local time throughout.
#pragma once

#include <cstdint>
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

}  // namespace ostrel
