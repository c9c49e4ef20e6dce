// Coldfire blocks as the board sends them: a 32-byte header of eight big-endian words, then
// Size bytes holding ByteCount payload bytes at Offset (modulo Size). The payload is a stream
// of escaped device frames. Written for the simulated board on its own, apart from the
// program's decoders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::sim {

inline constexpr uint32_t kCdcMagic = 0xBFBFBFBF;
inline constexpr size_t kCdcHeaderSize = 32;

inline constexpr uint32_t kCdcFlagBufferCleared = 1u << 0;
inline constexpr uint32_t kCdcFlagToolsData = 1u << 1;
inline constexpr uint32_t kCdcFlagBufferAmount = 1u << 2;  // bits 8-31 carry the amount
inline constexpr uint32_t kCdcFlagRepeatAddress = 1u << 3;
inline constexpr uint32_t kCdcFlagMultiUsb = 1u << 5;

struct CdcBlock {
  uint32_t magic = kCdcMagic;
  uint32_t size = 64;   // a power of two
  uint32_t offset = 0;  // only its value modulo size counts
  uint32_t flags = 0;
  uint32_t write_ptr = 0;
  uint32_t read_ptr = 0;
  uint32_t reserved = 0;
  std::string payload;  // ByteCount is its length
};

// The 32 header bytes.
std::string EncodeCdcHeader(const CdcBlock& block);
// Header and block area; the payload wraps around the area's end when it must.
std::string EncodeCdcBlock(const CdcBlock& block);
// WritePtr whose user bits (17-18) name user 1 to 4.
uint32_t CdcWritePtrForUser(uint8_t user);
// One device frame of the data: escape count, escaped length byte, data and checksum, 0xBF.
std::string EncodeDeviceFrame(std::string_view data);

}  // namespace qv::sim
