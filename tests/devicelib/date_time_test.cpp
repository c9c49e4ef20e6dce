/*
 * Checks date and time values stored as a double that counts days. Encoding and decoding are
 * tested against each other and against fixed serial numbers, then formatting by picture,
 * differences in milliseconds, and the clock behind Now. The default format settings and the clock
 * source are shared by the whole process, so the tests that replace them put them back.
 */
#include "devicelib/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "devicelib/format_settings.h"

namespace qv {
namespace {

TEST(DateTimeTest, EncodeAndDecodeCountDaysFrom18991230) {
  // The whole part counts days and the fraction is the time of day: 10:15:00.250 is 36900.25 s of
  // 86400. For 29 December 1899 at 06:00 the day is -1 and the quarter day is added in size, which
  // gives -1.25 and not -0.75.
  struct Case {
    TDateTimeParts parts;
    double serial;
  } cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{1900, 3, 1, 0, 0, 0, 0}, 61.0},
      {{2024, 2, 29, 12, 0, 0, 0}, 45351.5},
      {{2026, 7, 21, 10, 15, 0, 250}, 46224.0 + (36900.25 / 86400.0)},
      {{2026, 12, 31, 23, 59, 59, 999}, 46387.0 + (86399.999 / 86400.0)},
      // Before the epoch the fraction still counts forward from midnight.
      {{1899, 12, 29, 6, 0, 0, 0}, -1.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    // 1e-9 days are about 0.09 ms, well below the millisecond that the parts can express.
    EXPECT_NEAR(EncodeDateTime(c.parts), c.serial, 1e-9);
    const TDateTimeParts p = DecodeDateTime(c.serial);
    EXPECT_EQ(p.Year, c.parts.Year);
    EXPECT_EQ(p.Month, c.parts.Month);
    EXPECT_EQ(p.Day, c.parts.Day);
    EXPECT_EQ(p.Hour, c.parts.Hour);
    EXPECT_EQ(p.Minute, c.parts.Minute);
    EXPECT_EQ(p.Second, c.parts.Second);
    EXPECT_EQ(p.MilliSecond, c.parts.MilliSecond);
  }
  // A time a hair below midnight rounds to the next day, not to hour 24.
  const TDateTimeParts p = DecodeDateTime(46224.0 - 1e-10);
  // 1e-10 days are about 9 microseconds, so the time rounds up to midnight of serial 46224, which
  // is 21 July 2026.
  EXPECT_EQ(p.Day, 21);
  EXPECT_EQ(p.Hour, 0);
  // NaN does not fail but decodes into the year of serial 0.
  EXPECT_EQ(DecodeDateTime(std::numeric_limits<double>::quiet_NaN()).Year, 1899);
}

TEST(DateTimeTest, FormatPictures) {
  // All parts except the year have one digit, which shows the difference between padded and short
  // fields such as dd and d, or zzz and z.
  const TDateTime t = EncodeDateTime({2026, 7, 1, 9, 5, 3, 7});
  struct Case {
    const char* picture;
    const char* text;
  } cases[] = {
      {"yyyymmdd_hhnnss", "20260701_090503"},
      {"YYYYMMDD_hhnnss.zzz", "20260701_090503.007"},
      {"hh:nn:ss.zzz", "09:05:03.007"},
      {"d.m.yy h:n:s z", "1.7.26 9:5:3 7"},
      {"dd/mm/yyyy", "01/07/2026"},
      {"'day' dd \"at\" hh", "day 01 at 09"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDateTime(c.picture, t), c.text) << c.picture;

  // DateTimeToStr takes no settings and joins the default date and time pictures with a blank, so
  // the defaults are swapped for this check and restored after it.
  const TFormatSettings saved = DefaultFormatSettings();
  TFormatSettings german = saved;
  german.ShortDateFormat = "dd.mm.yyyy";
  german.LongTimeFormat = "hh:nn:ss";
  SetDefaultFormatSettings(german);
  EXPECT_EQ(DateTimeToStr(t), "01.07.2026 09:05:03");
  SetDefaultFormatSettings(saved);
}

TEST(DateTimeTest, MsBetweenRoundsHalfUpAndIgnoresOrder) {
  const TDateTime a = EncodeDateTime({2026, 7, 21, 10, 0, 0, 0});
  // One millisecond in days. Near serial 46224 neighbouring doubles lie about 0.0006 ms apart, so
  // 0.4 and 0.6 ms stay clearly on their side of the half.
  const double ms = 1.0 / 86400000.0;
  EXPECT_EQ(MsBetween(a, a + 1500 * ms), 1500u);
  EXPECT_EQ(MsBetween(a + 1500 * ms, a), 1500u);
  EXPECT_EQ(MsBetween(a, a + 0.6 * ms), 1u);
  EXPECT_EQ(MsBetween(a, a + 0.4 * ms), 0u);
  EXPECT_EQ(MsBetween(a, std::nan("")), 0u);
}

TEST(DateTimeTest, NowFollowsTheInstalledSourceAndTheLocalClock) {
  SetNowSource([] { return 46224.5; });
  EXPECT_EQ(Now(), 46224.5);
  // 46224.5 - 46224.25 is a quarter of a day, thus 6 hours or 21600000 ms.
  EXPECT_EQ(MsSince(46224.25), 6u * 3600u * 1000u);
  // Brings back the real clock, which the rest of this test reads.
  SetNowSource(nullptr);

  const time_t before = time(nullptr);
  const TDateTime now = Now();
  tm local{};
  localtime_r(&before, &local);
  // tm_year counts from 1900 and tm_mon from 0. The reading was taken just before Now and has
  // whole seconds, so the two differ slightly and 5 s leave room for a slow machine.
  const TDateTime expected = EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                             local.tm_hour, local.tm_min, local.tm_sec, 0});
  EXPECT_LT(MsBetween(now, expected), 5000u);
}

}  // namespace
}  // namespace qv
