/*
 * Writes doubles as text and reads separators and date pictures from the locale the environment
 * selects. The default settings are one static value, filled on first use and replaced whole by
 * SetDefaultFormatSettings. The general and no-exponent forms share a path: ToDigits rounds to
 * significant digits and FixedFromDigits lays them out. The two fixed forms edit std::to_chars
 * text instead, which has '.' whatever the locale, and bring in the configured separator late.
 * Non-finite values are answered first, so the digit code sees only finite numbers.
 */
#include "devicelib/format_settings.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "devicelib/text_utils.h"

namespace qv {
namespace {

// One separator byte from a locale text; multi-byte separators (narrow no-break space and
// the like) become a plain blank.
char SeparatorChar(const char* text, char fallback) {
  if (text == nullptr || text[0] == '\0') return fallback;
  if (text[1] == '\0') return text[0];
  return ' ';
}

// strftime directives to the picture letters the date-time texts use.
std::string PictureFromStrftime(std::string_view format) {
  // "%d.%m.%Y" becomes "dd.mm.yyyy"; "%I:%M:%S %p" becomes "hh:nn:ss" once the trailing blank is
  // cut.
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    // A lone '%' at the end of the format is dropped.
    if (++i >= format.size()) break;
    // Flags and widths (%-d, %0e, %Ey) do not change which field is meant.
    while (i < format.size() &&
           std::string_view("-_0^#EO").find(format[i]) != std::string_view::npos) {
      ++i;
    }
    if (i >= format.size()) break;
    switch (format[i]) {
      case 'd':
      case 'e':
        out += "dd";
        break;
      case 'm':
        out += "mm";
        break;
      case 'Y':
        out += "yyyy";
        break;
      case 'y':
        out += "yy";
        break;
      case 'H':
      case 'I':
      case 'k':
      case 'l':
        out += "hh";
        break;
      case 'M':
        // Minutes are "nn" because "mm" already means the month.
        out += "nn";
        break;
      case 'S':
        out += "ss";
        break;
      case 'F':
        out += "yyyy-mm-dd";
        break;
      case 'D':
        out += "mm/dd/yy";
        break;
      case 'T':
      case 'r':
        out += "hh:nn:ss";
        break;
      case 'R':
        out += "hh:nn";
        break;
      case '%':
        out.push_back('%');
        break;
      default:
        break;  // am/pm, weekday and month names have no picture letter here
    }
  }
  // A dropped am/pm marker leaves a blank behind.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool IsCLocaleName(const char* name) {
  // A missing name counts as the C locale, so the ISO pictures stay.
  if (name == nullptr) return true;
  const std::string_view n(name);
  return n == "C" || n == "POSIX" || n.starts_with("C.");
}

}  // namespace

TFormatSettings ReadLocaleFormatSettings() {
  TFormatSettings fs;
  locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
  // When the environment names a locale that cannot be loaded, the built-in defaults are returned.
  if (loc == static_cast<locale_t>(nullptr)) return fs;
  fs.DecimalSeparator = SeparatorChar(nl_langinfo_l(RADIXCHAR, loc), '.');
  fs.ThousandSeparator =
      SeparatorChar(nl_langinfo_l(THOUSEP, loc), fs.DecimalSeparator == ',' ? '.' : ',');
  // A locale may give the same character for both, or both may have become a blank. After this
  // step they differ, so grouped digits cannot be mistaken for decimals.
  if (fs.ThousandSeparator == fs.DecimalSeparator) {
    fs.ThousandSeparator = fs.DecimalSeparator == ',' ? '.' : ',';
  }
  // The C locale's month-first two-digit year is no one's preference; keep ISO there.
  if (!IsCLocaleName(nl_langinfo_l(_NL_LOCALE_NAME(LC_TIME), loc))) {
    const std::string date = PictureFromStrftime(nl_langinfo_l(D_FMT, loc));
    const std::string time = PictureFromStrftime(nl_langinfo_l(T_FMT, loc));
    if (!date.empty()) fs.ShortDateFormat = date;
    if (!time.empty()) fs.LongTimeFormat = time;
  }
  // Freed only now, because the nl_langinfo_l texts may belong to the locale object; the settings
  // hold their own copies.
  freelocale(loc);
  return fs;
}

namespace {

TFormatSettings& DefaultSettingsStorage() {
  // Initialised once, on the first call; the language makes concurrent first callers wait for it.
  static TFormatSettings settings = ReadLocaleFormatSettings();
  return settings;
}

// Decimal digits of a finite, non-zero value rounded to `precision` significant digits:
// value = 0.d1d2d3... * 10^(exponent + 1), trailing zeros removed.
struct TDecimalDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// For 1234.5 at precision 15 the text is "1.23450000000000e+03", which gives digits "12345" and
// exponent 3. One digit stands before the point, hence precision - 1 decimals.
TDecimalDigits ToDigits(double value, int precision) {
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::scientific, precision - 1);
  const std::string_view text(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  TDecimalDigits d;
  size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') d.digits.push_back(text[i]);
  }
  // from_chars does not accept a leading '+', so it is skipped; a '-' is read as part of the
  // number.
  std::from_chars(text.data() + i + 1 + (text[i + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  d.exponent);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Digits "12345" with exponent 3 give "1234.5", "15" with exponent 3 is padded to "1500", and "5"
// with exponent -3 gets two zeros after the point, "0.005".
std::string FixedFromDigits(const TDecimalDigits& d, char decimal_separator) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= 0) {
    const int whole = d.exponent + 1;
    out += d.digits.substr(0, static_cast<size_t>(std::min(whole, n)));
    if (whole > n) out.append(static_cast<size_t>(whole - n), '0');
    if (whole < n) {
      out.push_back(decimal_separator);
      out += d.digits.substr(static_cast<size_t>(whole));
    }
  } else {
    out.push_back('0');
    out.push_back(decimal_separator);
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

std::string NonFiniteText(double value) {
  if (std::isnan(value)) return "NAN";
  return value < 0 ? "-INF" : "INF";
}

int ClampPrecision(int precision) {
  // At least 1 keeps the decimal count in ToDigits from going negative; 17 significant digits are
  // enough to tell any two doubles apart.
  return std::clamp(precision, 1, 17);
}

}  // namespace

const TFormatSettings& DefaultFormatSettings() {
  return DefaultSettingsStorage();
}

void SetDefaultFormatSettings(const TFormatSettings& settings) {
  // A first call here still reads the locale and then overwrites the result. References handed out
  // earlier see the new values.
  DefaultSettingsStorage() = settings;
}

std::string FloatToStrGeneral(double value, const TFormatSettings& fs, int precision) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  // Negative zero compares equal too, so it is written without a sign.
  if (value == 0.0) return "0";
  precision = ClampPrecision(precision);
  const TDecimalDigits d = ToDigits(value, precision);
  // The exponent is taken after rounding: 999.9 at precision 3 rounds to 1.00e+03, and exponent 3
  // is no longer below 3, so the text is "1E3". At the small end 0.00001 stays plain while
  // 0.000001 becomes "1E-6".
  if (d.exponent >= -5 && d.exponent < precision) return FixedFromDigits(d, fs.DecimalSeparator);
  std::string out = d.negative ? "-" : "";
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back(fs.DecimalSeparator);
    out += d.digits.substr(1);
  }
  out.push_back('E');
  if (d.exponent < 0) out.push_back('-');
  out += std::to_string(std::abs(d.exponent));
  return out;
}

std::string FloatToStrGeneral(double value) {
  return FloatToStrGeneral(value, DefaultFormatSettings());
}

std::string FloatToStrNoExponent(double value, const TFormatSettings& fs, int precision) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  if (value == 0.0) return "0";
  return FixedFromDigits(ToDigits(value, ClampPrecision(precision)), fs.DecimalSeparator);
}

std::string FloatToStrFixed(double value, int decimals, const TFormatSettings& fs, bool thousands) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  decimals = std::clamp(decimals, 0, 40);
  // Round the shortest exact text half away from zero, as people round (1.125 gives 1.13).
  std::array<char, 400> buf{};
  // Without a precision, to_chars gives the shortest text that reads back as the same double. So
  // 1.005, stored slightly below that, still reads "1.005" and rounds to "1.01" at two decimals.
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  std::string_view text(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  const size_t point = text.find('.');
  std::string whole(text.substr(0, point));
  std::string frac(point == std::string_view::npos ? std::string_view() : text.substr(point + 1));
  // The first dropped digit alone decides, and it must be read before the resize cuts it off.
  const bool round_up =
      frac.size() > static_cast<size_t>(decimals) && frac[static_cast<size_t>(decimals)] >= '5';
  frac.resize(static_cast<size_t>(decimals), '0');
  if (round_up) {
    // Whole and decimals are joined so that a carry can cross the point: 9.996 at two decimals
    // gives "999", which turns to "000" and then "1000".
    std::string digits = whole + frac;
    size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0) {
      digits.insert(digits.begin(), '1');
    } else {
      ++digits[i - 1];
    }
    // Split by the number of decimals, since the whole part may have grown by a digit: "1000"
    // becomes "10" and "00".
    whole = digits.substr(0, digits.size() - frac.size());
    frac = digits.substr(whole.size());
  }
  // A value that rounds to zero is shown without a sign.
  const bool zero = whole.find_first_not_of('0') == std::string::npos &&
                    frac.find_first_not_of('0') == std::string::npos;
  if (negative && !zero) whole.insert(whole.begin(), '-');
  std::string out = thousands ? GroupDigits(whole, fs.ThousandSeparator) : whole;
  if (decimals > 0) {
    out.push_back(fs.DecimalSeparator);
    out += frac;
  }
  return out;
}

// Rounds the stored binary value, unlike FloatToStrFixed: 1.005 at two decimals gives "1.00" here,
// as the double lies just below 1.005. The magnitude found first decides whether the text is
// general, rounded at the last decimal, or rounded earlier and filled with zeros.
std::string FloatToStrFixedExact(double value, int decimals, int precision,
                                 const TFormatSettings& fs) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  decimals = std::clamp(decimals, 0, 40);
  precision = std::clamp(precision, 1, 40);
  // The value rounded to `precision` significant digits decides where its digits end.
  std::array<char, 128> sci{};
  const auto sci_end = std::to_chars(sci.data(), sci.data() + sci.size(), value,
                                     std::chars_format::scientific, precision - 1);
  const std::string_view sci_text(sci.data(), static_cast<size_t>(sci_end.ptr - sci.data()));
  const size_t e_pos = sci_text.find('e');
  int exponent = 0;
  std::from_chars(sci_text.data() + e_pos + 1 + (sci_text[e_pos + 1] == '+' ? 1 : 0),
                  sci_text.data() + sci_text.size(), exponent);
  // exponent + 1 is the count of whole digits, so from here on they fit into the precision.
  if (exponent >= precision) return FloatToStrGeneral(value, fs, std::min(precision, 17));

  std::string text;
  if (exponent + 1 + decimals <= precision) {
    // Every decimal asked for is a significant digit: round the exact value there.
    std::array<char, 400> buf{};
    const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                   std::chars_format::fixed, decimals);
    text.assign(buf.data(), end.ptr);
  } else {
    // The significant digits end before the last decimal: the rest are zeros.
    const int kept = std::max(precision - exponent - 1, 0);
    std::array<char, 400> buf{};
    const auto end =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, kept);
    text.assign(buf.data(), end.ptr);
    // to_chars writes no point for zero decimals, so the filling zeros need one.
    if (kept == 0 && decimals > 0) text.push_back('.');
    text.append(static_cast<size_t>(decimals - kept), '0');
  }
  // A negative value that rounded to zero loses its sign: "-0.00" becomes "0.00".
  if (text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
  // Replaced last, since the zero test above looks for '.'.
  if (const size_t point = text.find('.'); point != std::string::npos) {
    text[point] = fs.DecimalSeparator;
  }
  return text;
}

}  // namespace qv
