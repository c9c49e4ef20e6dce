/*
 * Converts IPv4 addresses between dotted text, a 32-bit value and a 4-byte string. ParseIP does
 * the reading for StrToIP, which turns its error codes into exceptions, and for TryStrToIP, which
 * turns them into an empty result. IsValidIPv4 is a separate, stricter check of the text's form,
 * and CanonicalIPv4 runs it before parsing.
 */
#include "devicelib/ipv4.h"

#include <charconv>
#include <stdexcept>
#include <vector>

#include "devicelib/text_utils.h"

namespace qv {
namespace {

enum class TParseError { None, NotANumber, TooFewParts };

// Parts 1 to 4 as decimal 32-bit integers, low 8 bits each, part 1 in the low byte.
TParseError ParseIP(std::string_view text, uint32_t& address) {
  std::vector<std::string> parts;
  SplitString(text, ".", parts);
  address = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i >= parts.size()) return TParseError::TooFewParts;
    const std::string& part = parts[i];
    int32_t value = 0;
    const auto res = std::from_chars(part.data(), part.data() + part.size(), value);
    // The number must fill the whole part, so "12a", an empty part or one with a leading blank
    // fails. Reading is decimal: "010" is 10.
    if (res.ec != std::errc() || res.ptr != part.data() + part.size()) {
      return TParseError::NotANumber;
    }
    address |= (static_cast<uint32_t>(value) & 0xFFu) << (8 * i);
  }
  return TParseError::None;
}

std::string_view TrimControlEnds(std::string_view text) {
  while (!text.empty() && ByteAt(text, 0) <= ' ') text.remove_prefix(1);
  while (!text.empty() && ByteAt(text, text.size() - 1) <= ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string IPToStr(uint32_t address) {
  return std::to_string(address & 0xFF) + '.' + std::to_string((address >> 8) & 0xFF) + '.' +
         std::to_string((address >> 16) & 0xFF) + '.' + std::to_string(address >> 24);
}

uint32_t StrToIP(std::string_view text) {
  uint32_t address = 0;
  switch (ParseIP(text, address)) {
    case TParseError::None:
      return address;
    case TParseError::NotANumber:
      throw std::invalid_argument("'" + std::string(text) + "' is not a valid IPv4 address");
    case TParseError::TooFewParts:
      break;
  }
  throw std::out_of_range("'" + std::string(text) + "' has fewer than four parts");
}

std::optional<uint32_t> TryStrToIP(std::string_view text) {
  uint32_t address = 0;
  if (ParseIP(text, address) != TParseError::None) return std::nullopt;
  return address;
}

std::string IPStrToBytes(std::string_view text) {
  size_t dots = 0;
  for (char c : text) dots += (c == '.');
  // Too few dots give an empty string, but a part that is not a number still throws from StrToIP.
  if (text.empty() || dots < 3) return {};
  const uint32_t address = StrToIP(text);
  // The braces build the string from four characters, so zero bytes are kept and the length is 4.
  return {static_cast<char>(address & 0xFF), static_cast<char>((address >> 8) & 0xFF),
          static_cast<char>((address >> 16) & 0xFF), static_cast<char>(address >> 24)};
}

std::string IPBytesToStr(std::string_view bytes) {
  if (bytes.size() != 4) return {};
  return std::to_string(ByteAt(bytes, 0)) + '.' + std::to_string(ByteAt(bytes, 1)) + '.' +
         std::to_string(ByteAt(bytes, 2)) + '.' + std::to_string(ByteAt(bytes, 3));
}

bool IsByteValue(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  uint32_t value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too long for 32 bits sets the error code and is refused; leading zeros pass.
  return res.ec == std::errc() && value <= 255;
}

bool IsValidIPv4(std::string_view text) {
  // Blanks and control characters at both ends do not count.
  text = TrimControlEnds(text);

  int dots = 0;
  size_t run_start = 0;
  bool run_open = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (!run_open) {
        run_open = true;
        run_start = i;
      }
    } else if (c == '.') {
      // A dot needs digits since the previous one, which refuses ".1.2.3" and "1..2.3".
      if (!run_open || !IsByteValue(text.substr(run_start, i - run_start))) return false;
      run_open = false;
      ++dots;
    } else {
      return false;
    }
  }
  // No dot follows the last part, so it is checked here; "1.2.3." fails because no run is open.
  return dots == 3 && run_open && IsByteValue(text.substr(run_start));
}

std::string CanonicalIPv4(std::string_view text) {
  if (!IsValidIPv4(text)) return std::string(text);
  return IPToStr(StrToIP(TrimControlEnds(text)));
}

}  // namespace qv
