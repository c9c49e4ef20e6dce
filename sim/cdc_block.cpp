/*
 * Encodes the simulated Coldfire board's output. EncodeDeviceFrame wraps the data, the caller puts
 * the frame into a block's payload, and EncodeCdcBlock lays that out behind the header. The
 * functions share no state.
 */
#include "sim/cdc_block.h"

namespace qv::sim {
namespace {

void PutBE(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

}  // namespace

std::string EncodeCdcHeader(const CdcBlock& block) {
  std::string out;
  for (uint32_t word :
       {block.magic, block.size, static_cast<uint32_t>(block.payload.size()), block.offset,
        block.flags, block.write_ptr, block.read_ptr, block.reserved}) {
    PutBE(out, word);
  }
  return out;
}

std::string EncodeCdcBlock(const CdcBlock& block) {
  std::string area(block.size, '\0');
  if (block.size != 0) {
    // The mask equals modulo because size is a power of two: offset 70 in a 64-byte area starts at
    // 6.
    const uint32_t start = block.offset & (block.size - 1);
    for (size_t i = 0; i < block.payload.size(); ++i) {
      area[(start + i) % block.size] = block.payload[i];
    }
  }
  return EncodeCdcHeader(block) + area;
}

uint32_t CdcWritePtrForUser(uint8_t user) {
  return static_cast<uint32_t>((user - 1) & 0x3) << 17;
}

std::string EncodeDeviceFrame(std::string_view data) {
  std::string body;
  body.push_back(static_cast<char>((data.size() + 2) & 0xFF));
  body.append(data);
  unsigned sum = 0;
  for (char c : body) sum += static_cast<uint8_t>(c);
  // Makes the body sum to 0 modulo 256: data 01 has length byte 3, sum 4 and checksum 252.
  body.push_back(static_cast<char>((256 - sum % 256) % 256));

  std::string escaped;
  uint8_t escapes = 0;
  for (char c : body) {
    const uint8_t b = static_cast<uint8_t>(c);
    // 0xBC to 0xBF become 0xBC followed by 0xC0 to 0xC3, which keeps the end mark 0xBF out of the
    // escaped body.
    if (b >= 0xBC && b <= 0xBF) {
      escaped.push_back(static_cast<char>(0xBC));
      escaped.push_back(static_cast<char>(b + 4));
      ++escapes;
    } else {
      escaped.push_back(c);
    }
  }
  return std::string(1, static_cast<char>(escapes)) + escaped + std::string(1, '\xBF');
}

}  // namespace qv::sim
