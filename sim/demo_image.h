// The demo firmware of the simulated device: a LAN and a USB image of pseudo-random bytes and
// the combined "J2_W2_..." file that carries both, as the professional edition takes it (plain,
// not encrypted). The boards take any image; what counts is that each gets exactly its own.
//
// The combined layout, written here apart from the program's splitter: 117-byte chunks of the
// LAN and the USB image in turn, the two sizes (32-bit, least significant byte first) after the
// first pair of chunks, and no more chunks from a side once its image is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::sim {

struct DemoFirmware {
  std::string lan;
  std::string usb;
  std::string combined;
};

inline constexpr char kDemoFirmwareName[] = "J2_W2_demo.bin";

std::string CombineImages(std::string_view lan, std::string_view usb);

// The same seed and sizes give the same images.
DemoFirmware MakeDemoFirmware(size_t lan_size = 24 * 1440 + 100, size_t usb_size = 16 * 1024 + 37,
                              uint64_t seed = 20260721);

}  // namespace qv::sim
