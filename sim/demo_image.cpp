/*
 * Builds the demo's firmware and FPGA files in memory from a seeded generator. The two firmware
 * images are drawn first and then interleaved into the combined file; the FPGA file is a header
 * and lookup table followed by random data. Multi-byte numbers go out least significant byte
 * first.
 */
#include "sim/demo_image.h"

#include <algorithm>
#include <random>

#include "sim/board_core.h"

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
    // A finished side gives n = 0 and adds nothing, so the loop can keep calling both. For 34660
    // LAN bytes the last chunk is 34660 - 296 * 117 = 28 bytes.
    const size_t n = std::min(kChunk, side.size() - at);
    out.append(side.substr(at, n));
    at += n;
  };
  chunk(lan, l);
  chunk(usb, u);
  // The sizes start at offset 234 if both images have at least 117 bytes, earlier if one is
  // shorter.
  PutLE32(out, static_cast<uint32_t>(lan.size()));
  PutLE32(out, static_cast<uint32_t>(usb.size()));
  while (l < lan.size() || u < usb.size()) {
    chunk(lan, l);
    chunk(usb, u);
  }
  return out;
}

std::string MakeDemoFpgaFile(size_t data_size, uint64_t seed) {
  constexpr size_t kHeader = 70;
  constexpr size_t kRecords = 3;
  constexpr size_t kRecord = 9;
  constexpr size_t kData = kHeader + kRecords * kRecord;
  std::mt19937_64 rng(seed);
  // The explicit length keeps the NUL padding.
  std::string out(std::string_view("Libero demo\0\0\0\0\0\0\0\0\0\0\0\0\0", 24));
  out.push_back(static_cast<char>(kHeader));
  PutLE32(out, static_cast<uint32_t>(kData + data_size));
  out.push_back(1);                   // DAT file version
  out.append("\x0B\x00\x01\x00", 4);  // tools and map version
  out.append("\x00\x00", 2);          // feature flag
  out.push_back(0x0F);                // device family
  PutLE32(out, kFpgaDeviceCode & 0x0FFFFFFF);
  PutLE32(out, 0x0FFFFFFF);  // device ID mask
  PutLE32(out, kDemoFpgaUserCode);
  out.append(4, '\0');        // checksum, BER bits
  out.append("\x01\x00", 2);  // one component
  out.push_back(static_cast<char>(data_size & 0xFF));
  out.push_back(static_cast<char>((data_size >> 8) & 0xFF));
  out.append(11, '\0');  // erase, verify and ENVM sizes to the SEC_ERASE flag
  out.push_back(static_cast<char>(kRecords));
  out.push_back(0);  // UEK3_EXISTS
  // The last record takes the division's remainder: 10 bytes split into 3, 3 and 4. The default
  // 6144 gives 2048 each, at offsets 97, 2145 and 4193.
  const size_t share = data_size / kRecords;
  for (size_t r = 0; r < kRecords; ++r) {
    out.push_back(static_cast<char>(r + 1));
    PutLE32(out, static_cast<uint32_t>(kData + r * share));
    PutLE32(out, static_cast<uint32_t>(r + 1 < kRecords ? share : data_size - 2 * share));
  }
  out += Random(rng, data_size);
  return out;
}

DemoFirmware MakeDemoFirmware(size_t lan_size, size_t usb_size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  DemoFirmware fw;
  // Both images draw from one generator, so swapping these two lines would change their bytes.
  fw.lan = Random(rng, lan_size);
  fw.usb = Random(rng, usb_size);
  fw.combined = CombineImages(fw.lan, fw.usb);
  return fw;
}

}  // namespace qv::sim
