// Calendar date-times as days since 1899-12-30 (local time), as the device formats use them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qv {

using TDateTime = double;

// Current local date-time, to the millisecond; tests may install another clock (nullptr
// restores the system one). Install it before other threads read the clock.
TDateTime Now();
void SetNowSource(std::function<TDateTime()> source);

struct TDateTimeParts {
  int Year, Month, Day, Hour, Minute, Second, MilliSecond;
};
TDateTimeParts DecodeDateTime(TDateTime dt);
TDateTime EncodeDateTime(const TDateTimeParts& parts);

// Picture-string formatting: yyyy, yy, mm, dd, hh, nn, ss, zzz (single letters without
// leading zeros; letters in either case). Text in quotes and any other character is copied.
std::string FormatDateTime(const std::string& picture, TDateTime dt);
// The default date-time text ("short date, long time") of the default format settings.
std::string DateTimeToStr(TDateTime dt);

// Whole milliseconds between two date-times, never negative.
uint64_t MsBetween(TDateTime a, TDateTime b);
uint64_t MsSince(TDateTime dt);

}  // namespace qv
