// Calendar date-times as days since 1899-12-30 (local time), as the device formats use them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qv {

using TDateTime = double;

// Current local date-time; tests may install another clock (nullptr restores the system one).
TDateTime Now();
void SetNowSource(std::function<TDateTime()> source);

struct TDateTimeParts {
  int Year, Month, Day, Hour, Minute, Second, MilliSecond;
};
TDateTimeParts DecodeDateTime(TDateTime dt);
TDateTime EncodeDateTime(const TDateTimeParts& parts);

// Picture-string formatting with the letters the Parts use: yyyy, yy, mm, dd, hh, nn, ss, zzz.
// Any other character is copied.
std::string FormatDateTime(const std::string& picture, TDateTime dt);
// The default date-time text ("short date, long time") of the default format settings.
std::string DateTimeToStr(TDateTime dt);

// Whole milliseconds between two date-times, never negative.
uint64_t MsBetween(TDateTime a, TDateTime b);
uint64_t MsSince(TDateTime dt);

}  // namespace qv
