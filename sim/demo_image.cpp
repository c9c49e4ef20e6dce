#include "sim/demo_image.h"

#include <algorithm>
#include <random>

namespace qv::sim {
namespace {

constexpr size_t kChunk = 117;

void PutLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string Random(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

}  // namespace

std::string CombineImages(std::string_view lan, std::string_view usb) {
  std::string out;
  out.reserve(lan.size() + usb.size() + 8);
  size_t l = 0;
  size_t u = 0;
  auto chunk = [&out](std::string_view side, size_t& at) {
    const size_t n = std::min(kChunk, side.size() - at);
    out.append(side.substr(at, n));
    at += n;
  };
  chunk(lan, l);
  chunk(usb, u);
  PutLE32(out, static_cast<uint32_t>(lan.size()));
  PutLE32(out, static_cast<uint32_t>(usb.size()));
  while (l < lan.size() || u < usb.size()) {
    chunk(lan, l);
    chunk(usb, u);
  }
  return out;
}

DemoFirmware MakeDemoFirmware(size_t lan_size, size_t usb_size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  DemoFirmware fw;
  fw.lan = Random(rng, lan_size);
  fw.usb = Random(rng, usb_size);
  fw.combined = CombineImages(fw.lan, fw.usb);
  return fw;
}

}  // namespace qv::sim
