#include "devicelib/one_line.h"

#include <array>
#include <cstdint>

namespace qv {
namespace {

// The bytes that stand for themselves in the log: blank to tilde, but the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x7F; ++b) plain[b] = b != '\\';
  return plain;
}();

// Length of the valid UTF-8 character that begins at text[i] (2 to 4), or 0 when none does:
// no overlong forms, no surrogates, nothing above U+10FFFF.
size_t Utf8Length(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b = at(i);
  size_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return length;
}

void AppendEscaped(std::string_view bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    const char escape[] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
    out.append(escape, sizeof escape);
  }
}

}  // namespace

void AppendOneLine(std::string_view text, TOneLineForm form, std::string& out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  size_t from = 0;  // the bytes from here to i are appended as they are
  size_t i = 0;
  for (;;) {
    while (i < size && kPlain[bytes[i]]) ++i;
    if (i == size) break;
    const uint8_t b = bytes[i];
    size_t length = 1;
    bool blank = b == '\r' || b == '\n' || b == '\t';
    if (b >= 0x80) {
      length = Utf8Length(text, i);
      // C1 controls are C2 80 to C2 9F; the separators E2 80 A8 and E2 80 A9.
      const bool c1 = length == 2 && b == 0xC2 && bytes[i + 1] <= 0x9F;
      const bool separator = length == 3 && b == 0xE2 && bytes[i + 1] == 0x80 &&
                             (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9);
      if (length > 0 && !c1 && !separator) {
        i += length;
        continue;
      }
      if (length == 0) length = 1;  // each byte of a broken character on its own
      blank = separator && form == TOneLineForm::Window;
    }
    out.append(text.substr(from, i - from));
    if (blank) {
      out.push_back(' ');
    } else if (b == '\\') {
      out.append(form == TOneLineForm::Log ? "\\\\" : "\\");
    } else {
      AppendEscaped(text.substr(i, length), out);
    }
    i += length;
    from = i;
  }
  out.append(text.substr(from));
}

std::string OneLineText(std::string_view text, TOneLineForm form) {
  std::string out;
  out.reserve(text.size());
  AppendOneLine(text, form, out);
  return out;
}

}  // namespace qv
