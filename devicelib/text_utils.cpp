/*
 * Converts numbers and raw bytes to display text, packs and swaps integers by byte, and trims,
 * cleans and splits strings. The functions keep no state of their own; the decimal and hex
 * variants funnel into GroupDigits and AppendHex, so a change there reaches all of them.
 * Percentages and sizes take their number format from DefaultFormatSettings.
 */
#include "devicelib/text_utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "devicelib/format_settings.h"

namespace qv {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHex(std::string& out, uint8_t b) {
  out.push_back(kHexDigits[b >> 4]);
  out.push_back(kHexDigits[b & 0x0F]);
}

}  // namespace

// Control bytes count as blanks too, since the test is <= 0x20. The result is a view into the
// caller's bytes and must not outlive them.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && ByteAt(s, 0) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && ByteAt(s, s.size() - 1) <= 0x20) s.remove_suffix(1);
  return s;
}

// A separator goes in wherever the digits left are a multiple of three, with the sign kept out of
// the count: "-1234567" has 7 digits, so commas land before i = 1 and i = 4 and give "-1,234,567".
std::string GroupDigits(const std::string& decimal, char separator) {
  const size_t sign = (!decimal.empty() && decimal[0] == '-') ? 1 : 0;
  const size_t digits = decimal.size() - sign;
  if (digits <= 3) return decimal;
  std::string out = decimal.substr(0, sign);
  for (size_t i = 0; i < digits; ++i) {
    if (i > 0 && (digits - i) % 3 == 0) out.push_back(separator);
    out.push_back(decimal[sign + i]);
  }
  return out;
}

std::string IntToStrGrouped(int32_t value, char separator) {
  return GroupDigits(std::to_string(value), separator);
}

std::string Int64ToStrGrouped(int64_t value, char separator) {
  return GroupDigits(std::to_string(value), separator);
}

std::string UInt64ToStrGrouped(uint64_t value, char separator) {
  return GroupDigits(std::to_string(value), separator);
}

std::string UInt64ToStr(uint64_t value) {
  return std::to_string(value);
}

// digits is a minimum width: 10 with 4 gives "000A", while 0x1234 with 2 stays "1234". A negative
// width counts as 0.
std::string IntToHexText(uint64_t value, int digits) {
  return fmt::format("{:0{}X}", value, std::max(digits, 0));
}

std::string PercentToText(double value) {
  return FloatToStrFixed(value, 2, DefaultFormatSettings()) + "%";
}

// Each limit belongs to the smaller unit: 1024 is still shown in bytes, and 1048576 is 1024 KB,
// not 1 MB. Negative values also end up in the bytes branch.
std::string SizeToText(int64_t bytes) {
  constexpr int64_t kKB = 1024;
  constexpr int64_t kMB = kKB * 1024;
  constexpr int64_t kGB = kMB * 1024;
  if (bytes <= kKB) return std::to_string(bytes) + " Bytes";
  double quotient;
  const char* unit;
  if (bytes <= kMB) {
    quotient = static_cast<double>(bytes) / kKB;
    unit = " KB";
  } else if (bytes <= kGB) {
    quotient = static_cast<double>(bytes) / kMB;
    unit = " MB";
  } else {
    quotient = static_cast<double>(bytes) / kGB;
    unit = " GB";
  }
  return FloatToStrFixed(quotient, 2, DefaultFormatSettings(), true) + unit;
}

std::string CopyByteString(std::string_view s) {
  return std::string(s);
}

std::string ByteArrayToString(std::span<const uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string BytesToHex(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) AppendHex(out, ByteAt(s, i));
  return out;
}

std::string ByteArrayToHex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) AppendHex(out, b);
  return out;
}

// Six bytes 01 to 06 give "0102 0304 0506"; the extra 2 in the reserve is for the two blanks.
std::string BytesToHexSpaced(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2 + 2);
  for (size_t i = 0; i < s.size(); ++i) {
    // A blank separates the first two bytes from the next two and those from the rest; a
    // short frame gets only the blanks that have bytes after them.
    if (i == 2 || i == 4) out.push_back(' ');
    AppendHex(out, ByteAt(s, i));
  }
  return out;
}

// Shows the bytes in memory order, so on a little-endian machine 1.0 gives "000000000000F03F".
std::string DoubleToHex(double value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  return BytesToHex(std::string_view(bytes, sizeof bytes));
}

// High byte first, whatever the machine's byte order; zero bytes are kept, so the result is 2
// bytes long even for 0.
std::string WordToBytesBE(uint16_t value) {
  return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

std::string LongWordToBytesBE(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xFF),
          static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// The shift is done in int, so the cast is needed to drop the upper bits: 0x1234 becomes 0x123412,
// then 0x3412.
uint16_t SwapBytes16(uint16_t value) {
  return static_cast<uint16_t>((value >> 8) | (value << 8));
}

uint32_t SwapBytes32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) |
         (value << 24);
}

// Each byte is replaced on its own, so a CR LF pair becomes two replacements and the length stays
// the same.
std::string ReplaceCRLF(std::string_view text, char replacement) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = replacement;
  }
  return out;
}

// Items are appended and list is not cleared first. "a,,b" gives "a", "" and "b", but a separator
// at the very end adds no empty item, and empty text adds nothing.
bool SplitString(std::string_view text, std::string_view separator,
                 std::vector<std::string>& list) {
  // An empty separator never occurs: the whole text is one item.
  while (!text.empty()) {
    const size_t pos = separator.empty() ? std::string_view::npos : text.find(separator);
    if (pos == std::string_view::npos) {
      list.emplace_back(text);
      break;
    }
    list.emplace_back(text.substr(0, pos));
    text.remove_prefix(pos + separator.size());
  }
  return true;
}

}  // namespace qv
