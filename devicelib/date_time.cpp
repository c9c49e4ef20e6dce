/*
 * Converts between a fractional day count, calendar fields and text, and supplies the current
 * local time. Decoding first splits a value into a whole day and milliseconds of that day, then
 * does the calendar arithmetic; encoding runs the same way back, and formatting works on the
 * decoded fields. Now asks an installed source first and falls back to the system clock. That
 * source is shared by the threads, while the system clock's cached second belongs to one thread.
 */
#include "devicelib/date_time.h"

#include <cctype>
#include <cmath>
#include <ctime>

#include "devicelib/format_settings.h"
#include "devicelib/never_destroyed.h"

namespace qv {
namespace {

constexpr int64_t kMsPerDay = 86400000;
// Day number of 1970-01-01 counted from 1899-12-30.
constexpr int64_t kUnixEpochDay = 25569;
// Beyond this many days a value is no calendar date; such values decode as day 0.
constexpr double kMaxDays = 1e9;

// Days of a proleptic Gregorian date counted from 1970-01-01 (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months 10 and 11 of the year before. That puts the leap day at
  // the end of the year, so one formula gives the start of a month: 1970-01-01 becomes year 1969,
  // day of year 306.
  y -= m <= 2 ? 1 : 0;
  // Integer division truncates toward zero; taking off 399 first rounds negative years down and
  // keeps yoe within 0 to 399. Year -1 gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, with the same March-based year. Day 0 gives era 4, yoe 369, doy 306
// and month index 10, which the last lines turn back into 1 January 1970.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// The whole part counts days; the fraction's magnitude is the time of day, also for dates
// before 1899-12-30 (negative values), as the device formats store them.
void SplitDateTime(TDateTime dt, int64_t& days, int64_t& ms_of_day) {
  days = 0;
  ms_of_day = 0;
  // This must precede the cast below: converting NaN or a double outside the integer's range is
  // undefined.
  if (!std::isfinite(dt) || std::fabs(dt) > kMaxDays) return;
  const double whole = std::trunc(dt);
  days = static_cast<int64_t>(whole);
  ms_of_day = std::llround(std::fabs(dt - whole) * kMsPerDay);
  // Rounding can reach a full day: 2.9999999999 rounds to 86400000 ms and becomes day 3 at
  // midnight. Without the carry the decoded hour would be 24.
  if (ms_of_day >= kMsPerDay) {
    ms_of_day -= kMsPerDay;
    days += dt < 0 ? -1 : 1;
  }
}

using TNowSource = std::function<TDateTime()>;

TDateTime SystemNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The local-time conversion takes a lock in the C library; once per second per thread is
  // enough, as the offset to UTC only changes on whole seconds.
  thread_local time_t cached_second = -1;
  thread_local int64_t cached_local_ms = 0;
  if (ts.tv_sec != cached_second) {
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    const int64_t days =
        DaysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) + kUnixEpochDay;
    cached_local_ms =
        days * kMsPerDay + ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000;
    cached_second = ts.tv_sec;
  }
  // Milliseconds come from the fresh clock reading, so the cached second costs no resolution.
  const int64_t ms = cached_local_ms + ts.tv_nsec / 1000000;
  const int64_t days = ms / kMsPerDay;
  return static_cast<double>(days) + static_cast<double>(ms - days * kMsPerDay) / kMsPerDay;
}

void AppendNumber(std::string& out, int value, int digits) {
  char buf[16];
  int n = 0;
  // Negating as unsigned also holds for the lowest int, whose magnitude does not fit an int. The
  // sign is not counted in the digits: -7 with two digits gives -07.
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < digits) buf[n++] = '0';
  if (value < 0) out += '-';
  while (n > 0) out += buf[--n];
}

}  // namespace

TDateTime Now() {
  const TNowSource& source = NeverDestroyed<TNowSource>();
  // An empty function tests false, which is how a nullptr source brings the system clock back.
  if (source) return source();
  return SystemNow();
}

void SetNowSource(std::function<TDateTime()> source) {
  NeverDestroyed<TNowSource>() = std::move(source);
}

TDateTimeParts DecodeDateTime(TDateTime dt) {
  int64_t days = 0;
  int64_t ms = 0;
  SplitDateTime(dt, days, ms);
  TDateTimeParts p{};
  CivilFromDays(days - kUnixEpochDay, p.Year, p.Month, p.Day);
  p.MilliSecond = static_cast<int>(ms % 1000);
  ms /= 1000;
  p.Second = static_cast<int>(ms % 60);
  ms /= 60;
  p.Minute = static_cast<int>(ms % 60);
  p.Hour = static_cast<int>(ms / 60);
  return p;
}

TDateTime EncodeDateTime(const TDateTimeParts& parts) {
  const int64_t days = DaysFromCivil(parts.Year, parts.Month, parts.Day) + kUnixEpochDay;
  const int64_t ms =
      ((int64_t{parts.Hour} * 60 + parts.Minute) * 60 + parts.Second) * 1000 + parts.MilliSecond;
  const double fraction = static_cast<double>(ms) / kMsPerDay;
  // Before day 0 the time of day is subtracted, matching SplitDateTime: 1899-12-29 06:00 is day -1
  // and fraction 0.25, so -1.25. Adding it would give -0.75, which decodes as 18:00 on day 0.
  return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

std::string FormatDateTime(const std::string& picture, TDateTime dt) {
  const TDateTimeParts p = DecodeDateTime(dt);
  std::string out;
  out.reserve(picture.size() + 8);
  size_t i = 0;
  while (i < picture.size()) {
    const char c = picture[i];
    if (c == '\'' || c == '"') {
      // Quoted text is copied as it stands.
      const size_t end = picture.find(c, i + 1);
      // A quote without its partner runs to the end of the picture, and an empty pair adds
      // nothing.
      const size_t stop = end == std::string::npos ? picture.size() : end;
      out.append(picture, i + 1, stop - i - 1);
      i = stop == picture.size() ? stop : stop + 1;
      continue;
    }
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Neighbouring letters that differ only in case form one run, and its length picks the width.
    // Minutes are n because m stands for the month even next to hours: for 9:05, h:nn gives 9:05.
    size_t run = 1;
    while (i + run < picture.size() &&
           std::tolower(static_cast<unsigned char>(picture[i + run])) == lower) {
      ++run;
    }
    const int width = run >= 2 ? 2 : 1;
    switch (lower) {
      case 'y':
        if (run >= 3) {
          AppendNumber(out, p.Year, 4);
        } else {
          AppendNumber(out, p.Year % 100, 2);
        }
        break;
      case 'm':
        AppendNumber(out, p.Month, width);
        break;
      case 'd':
        AppendNumber(out, p.Day, width);
        break;
      case 'h':
        AppendNumber(out, p.Hour, width);
        break;
      case 'n':
        AppendNumber(out, p.Minute, width);
        break;
      case 's':
        AppendNumber(out, p.Second, width);
        break;
      case 'z':
        AppendNumber(out, p.MilliSecond, run >= 3 ? 3 : 1);
        break;
      default:
        out.append(run, c);
        break;
    }
    i += run;
  }
  return out;
}

std::string DateTimeToStr(TDateTime dt) {
  const TFormatSettings& fs = DefaultFormatSettings();
  return FormatDateTime(fs.ShortDateFormat, dt) + " " + FormatDateTime(fs.LongTimeFormat, dt);
}

uint64_t MsBetween(TDateTime a, TDateTime b) {
  const double ms = std::fabs(a - b) * kMsPerDay + 0.5;
  if (std::isnan(ms)) return 0;
  // The limit is the largest double below 2^64. Larger values, infinity among them, would make the
  // cast undefined, so they saturate; NaN, which fails every comparison, is handled before.
  if (ms >= 18446744073709549568.0) return UINT64_MAX;
  return static_cast<uint64_t>(ms);
}

uint64_t MsSince(TDateTime dt) {
  return MsBetween(dt, Now());
}

}  // namespace qv
