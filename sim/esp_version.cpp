#include "sim/esp_version.h"

#include <fmt/format.h>

#include <charconv>

namespace qv::sim {
namespace {

// The address as the board writes it: first octet in the least significant byte. A text that
// is not a dotted address gives 0.
uint32_t IpWord(const std::string& dotted) {
  uint32_t word = 0;
  const char* p = dotted.data();
  const char* end = p + dotted.size();
  for (int i = 0; i < 4; ++i) {
    unsigned octet = 0;
    auto [next, ec] = std::from_chars(p, end, octet);
    if (ec != std::errc() || octet > 255) return 0;
    word |= octet << (8 * i);
    p = next;
    if (i < 3) {
      if (p == end || *p != '.') return 0;
      ++p;
    }
  }
  return p == end ? word : 0;
}

}  // namespace

std::string EspVersionText(const EspVersion& v, uint8_t user) {
  std::string text = fmt::format("{} / {:08X} {} / FW: {}-{}.{:02}_{} / HW: {}", v.variant,
                                 v.serial, user, v.board, v.major, v.minor, v.date, v.hardware);
  if (!v.ip.empty()) text += fmt::format(" / IP: {:08X}", IpWord(v.ip));
  return text;
}

}  // namespace qv::sim
