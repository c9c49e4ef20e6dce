// Number texts, byte strings and hex helpers.
//
// A byte string is a std::string holding raw bytes, NUL included. Compare its bytes through
// ByteAt (unsigned), never through signed char.
#pragma once

#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

using TByteArray = std::vector<uint8_t>;

inline uint8_t ByteAt(std::string_view s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

// The log lines' form of a flag.
inline const char* BoolText(bool b) {
  return b ? "True" : "False";
}

// Blanks and control bytes (0x00 to 0x20) off both ends.
std::string_view TrimBlanks(std::string_view s);

// The whole text as a number (std::from_chars, never locale dependent); nothing may follow.
template <typename T>
bool ParseWhole(std::string_view s, T& out, int base) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string GroupDigits(const std::string& decimal, char separator);
std::string IntToStrGrouped(int32_t value, char separator);
std::string Int64ToStrGrouped(int64_t value, char separator);
std::string UInt64ToStrGrouped(uint64_t value, char separator);
std::string UInt64ToStr(uint64_t value);
std::string IntToHexText(uint64_t value, int digits);
std::string PercentToText(double value);
std::string SizeToText(int64_t bytes);

std::string CopyByteString(std::string_view s);
std::string ByteArrayToString(std::span<const uint8_t> bytes);
std::string BytesToHex(std::string_view s);
std::string ByteArrayToHex(std::span<const uint8_t> bytes);
std::string BytesToHexSpaced(std::string_view s);
std::string DoubleToHex(double value);
std::string WordToBytesBE(uint16_t value);
std::string LongWordToBytesBE(uint32_t value);
uint16_t SwapBytes16(uint16_t value);
uint32_t SwapBytes32(uint32_t value);
std::string ReplaceCRLF(std::string_view text, char replacement);
// Appends the parts of text to list; always true.
bool SplitString(std::string_view text, std::string_view separator, std::vector<std::string>& list);

}  // namespace qv
