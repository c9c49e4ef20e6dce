// Number and date format settings. Texts the device formats describe as "in the default
// format" take them from one value read once from the process locale; parsing never does.
#pragma once

#include <string>

namespace qv {

struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  std::string ShortDateFormat = "yyyy-mm-dd";
  std::string LongTimeFormat = "hh:nn:ss";
};

// Read from the locale on first use.
const TFormatSettings& DefaultFormatSettings();
// The settings of the locale the environment selects (LC_ALL, LC_NUMERIC, LC_TIME, LANG),
// read now; the process's own locale is left as it is.
TFormatSettings ReadLocaleFormatSettings();
// Tests pin the settings with this, before other threads read them.
void SetDefaultFormatSettings(const TFormatSettings& settings);

// General float text: up to `precision` significant digits, shortest form, exponent only
// where the value needs it (as 1E-7 or 1.5E20).
std::string FloatToStrGeneral(double value, const TFormatSettings& fs, int precision = 15);
std::string FloatToStrGeneral(double value);
// Up to `precision` significant digits, shortest form, never an exponent.
std::string FloatToStrNoExponent(double value, const TFormatSettings& fs, int precision = 15);
// Fixed-point text with `decimals` decimals; `thousands` adds the thousands separator.
std::string FloatToStrFixed(double value, int decimals, const TFormatSettings& fs,
                            bool thousands = false);
// Fixed-point text of the value's exact binary value with `decimals` decimals, of which at most
// `precision` significant digits are kept (the decimals beyond them are zeros). A value with
// more whole digits than `precision` is written in the general form.
std::string FloatToStrFixedExact(double value, int decimals, int precision,
                                 const TFormatSettings& fs);

}  // namespace qv
