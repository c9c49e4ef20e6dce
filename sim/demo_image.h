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

// The demo's FPGA file: a MicroSemi DAT image for the simulated board's FPGA (its device ID,
// a design of the board's variant), written apart from the program's reader: the 70-byte
// header, three lookup records of 9 bytes right after it, each naming its share of the image
// bytes that follow them; the image size is the file's.
inline constexpr char kDemoFpgaName[] = "ZRV2_FPGA_demo.dat";
inline constexpr uint32_t kDemoFpgaUserCode = 0x26072121;  // variant 2TQ, as the board's

std::string MakeDemoFpgaFile(size_t data_size = 6 * 1024, uint64_t seed = 20260722);

// The same seed and sizes give the same images.
DemoFirmware MakeDemoFirmware(size_t lan_size = 24 * 1440 + 100, size_t usb_size = 16 * 1024 + 37,
                              uint64_t seed = 20260721);

}  // namespace qv::sim
