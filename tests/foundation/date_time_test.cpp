/*
 * Checks the date-time helpers, which work on a day count: whole days since 1899-12-30 plus the
 * fraction of the day that has passed. The tests cover encoding and decoding parts, pattern
 * formatting, durations and timeouts, and finding a time inside text. They also replace the clock
 * that Now and Today read, and a test that does so must restore it afterwards.
 */
#include "foundation/date_time.h"

#include <gtest/gtest.h>

#include <cmath>

#include "foundation/exceptions.h"

namespace ostrel {
namespace {

// A span is whole days plus a day fraction built from milliseconds: Duration(1, 2, 3, 0) is one
// day plus 7380000 ms.
TDateTime Duration(int days, int h, int m, int s, int ms = 0) {
  return days + MsToDuration(((h * 60 + m) * 60 + s) * 1000 + ms);
}

TEST(DateTime, EncodeDecodeRoundTrip) {
  // Day zero is 1899-12-30, so 1900-01-01 is day 2, and noon adds 0.5.
  EXPECT_EQ(EncodeDateTime(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDateTime(1900, 1, 1), 2.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2000, 1, 1, 12), 36526.5);
  const TDateTimeParts samples[] = {{2024, 2, 29, 23, 59, 59, 999},
                                    {1999, 12, 31, 0, 0, 0, 1},
                                    {2038, 1, 19, 3, 14, 7, 500}};
  for (const auto& p : samples) {
    TDateTimeParts d =
        DecodeDateTime(EncodeDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second, p.ms));
    EXPECT_EQ(std::tie(d.year, d.month, d.day, d.hour, d.minute, d.second, d.ms),
              std::tie(p.year, p.month, p.day, p.hour, p.minute, p.second, p.ms));
  }
}

TEST(DateTime, DecodeRoundsToMillisecondAcrossMidnight) {
  // A value 0.4 ms short of midnight rounds to the nearest millisecond, which carries into the
  // next day, month and year.
  TDateTime almost = EncodeDateTime(2023, 12, 31) + (kMsPerDay - 0.4) / kMsPerDay;
  TDateTimeParts d = DecodeDateTime(almost);
  EXPECT_EQ(d.year, 2024);
  EXPECT_EQ(d.month, 1);
  EXPECT_EQ(d.day, 1);
  EXPECT_EQ(d.hour, 0);
}

TEST(DateTime, FormatPatterns) {
  TDateTime t = EncodeDateTime(2024, 3, 5, 7, 8, 9, 45);
  // The letters are d, m, y, h, n (minutes), s and z (milliseconds). A doubled letter pads to two
  // digits, and "zzz" pads to three. "yy" gives two year digits, while "yyy" and "yyyy" give four.
  // "mm" right after "hh" means minutes, and text in quotes is copied literally.
  const std::pair<const char*, const char*> cases[] = {
      {"dd.mm.yyyy hh:mm:ss", "05.03.2024 07:08:09"},
      {"hh:nn:ss.zzz", "07:08:09.045"},
      {"ddmmyyhhnnss", "050324070809"},
      {"yyymmdd", "20240305"},
      {"yyyymmdd_hhnnss", "20240305_070809"},
      {"d/m h:n:s.z", "5/3 7:8:9.45"},
      {"'mm' mm", "mm 03"},
  };
  for (const auto& [pattern, expected] : cases) EXPECT_EQ(FormatDateTime(pattern, t), expected);
}

TEST(DateTime, TestClockReplacesNow) {
  TDateTime fixed = EncodeDateTime(2024, 1, 1, 23, 59, 59, 999);
  // The installed function replaces the system clock for Now. Because the lambda captures fixed by
  // reference, assigning to fixed moves the clock. Today cuts the time to midnight, so
  // 23:59:59.999 is still Jan 1. An empty function brings back the real clock.
  SetClockForTesting([&] { return fixed; });
  EXPECT_EQ(Now(), fixed);
  EXPECT_EQ(Today(), EncodeDateTime(2024, 1, 1));
  fixed = EncodeDateTime(2024, 1, 2, 0, 0, 0, 1);
  EXPECT_EQ(Today(), EncodeDateTime(2024, 1, 2));
  SetClockForTesting({});
  EXPECT_GT(Now(), EncodeDateTime(2024, 1, 2));
  EXPECT_EQ(Today(), std::trunc(Now()));
}

TEST(DateTime, ToMilliseconds) {
  // Units 0 to 5 multiply by 1, 1000, 60000, 3600000, 86400000 and 30 days of milliseconds; unit 6
  // gives UINT32_MAX, and any other unit raises with the unit number in its message.
  EXPECT_EQ(ToMilliseconds(30, 1), 30000u);
  EXPECT_EQ(ToMilliseconds(1500, 0), 1500u);
  EXPECT_EQ(ToMilliseconds(2, 2), 120000u);
  EXPECT_EQ(ToMilliseconds(1, 3), 3600000u);
  EXPECT_EQ(ToMilliseconds(1, 4), 86400000u);
  EXPECT_EQ(ToMilliseconds(1, 5), 2592000000u);
  EXPECT_EQ(ToMilliseconds(1, 6), UINT32_MAX);  // beyond 32 bits: infinite
  for (int unit : {7, -1}) {
    try {
      ToMilliseconds(1, unit);
      ADD_FAILURE();
    } catch (const EArgumentOutOfRange& e) {
      EXPECT_EQ(e.Message(), "DTUnit = " + std::to_string(unit));
    }
  }
}

TEST(DateTime, Durations) {
  // DurationToStr shows total hours, so one day adds 24, and the second argument drops whole days.
  // DurationToStrMs appends milliseconds after ":::", padded to three digits. A negative span gets
  // a leading minus.
  EXPECT_EQ(DurationToStr(Duration(1, 2, 3, 0)), "26:03:00");
  EXPECT_EQ(DurationToStr(Duration(1, 2, 3, 0), true), "02:03:00");
  EXPECT_EQ(DurationToStr(Duration(5, 0, 0, 0)), "120:00:00");
  EXPECT_EQ(DurationToStrMs(Duration(0, 0, 0, 1, 500)), "00:00:01:::500");
  EXPECT_EQ(DurationToStrMs(Duration(2, 1, 0, 0, 7), true), "01:00:00:::007");
  EXPECT_EQ(DurationToStr(0), "00:00:00");
  EXPECT_EQ(DurationToStr(-Duration(0, 0, 1, 5)), "-00:01:05");
  // A difference of two date-times that is a hair short of a second still shows 1 s.
  EXPECT_EQ(DurationToStr(EncodeDateTime(2024, 1, 1, 0, 0, 1) - EncodeDateTime(2024, 1, 1)),
            "00:00:01");
}

TEST(DateTime, TimeoutToStr) {
  // The argument is milliseconds, and UINT32_MAX means infinite. One less is 4294967294 ms, which
  // is 1193 h 2 min 47.294 s.
  EXPECT_EQ(TimeoutToStr(1500), "00:00:01:::500");
  EXPECT_EQ(TimeoutToStr(UINT32_MAX), "INFINITE");
  EXPECT_EQ(TimeoutToStr(UINT32_MAX - 1), "1193:02:47:::294");
  EXPECT_EQ(TimeoutToStr(0), "00:00:00:::000");
}

TEST(DateTime, StrToTimeDefault) {
  const TDateTime def = -1;
  // The first time written as two-digit hh:mm:ss anywhere in the text is taken, so a one-digit
  // hour does not count. An out-of-range match such as 24:00:00 is skipped and the search goes on
  // to a later one. A match may follow a letter directly, so "x00:00:00" gives 0, which differs
  // from the default.
  EXPECT_EQ(StrToTimeDefault("started 7:05:00 today", def), def);
  EXPECT_EQ(StrToTimeDefault("started 07:05:00 today", def), Duration(0, 7, 5, 0));
  EXPECT_EQ(StrToTimeDefault("24:00:00 then 23:59:59", def), Duration(0, 23, 59, 59));
  EXPECT_EQ(StrToTimeDefault("12:60:00", def), def);
  EXPECT_EQ(StrToTimeDefault("", def), def);
  EXPECT_EQ(StrToTimeDefault("x00:00:00", def), 0.0);
}

TEST(DateTime, StampAndDefaultText) {
  TDateTime t = EncodeDateTime(2024, 11, 2, 13, 4, 5, 600);
  // The stamp leaves out milliseconds. The default-text form prints dd.mm.yyyy hh:nn:ss, but a
  // value of exactly 0 gives the text supplied by the caller.
  EXPECT_EQ(DateTimeToStamp(t), "20241102_130405");
  EXPECT_EQ(DateTimeToStrDefault(t, "-"), "02.11.2024 13:04:05");
  EXPECT_EQ(DateTimeToStrDefault(0, "-"), "-");
  EXPECT_EQ(DateTimeToStrDefault(0, "0"), "0");
}

}  // namespace
}  // namespace ostrel
