// Coldfire header blocks and the escaped, checksummed device frames of the frame stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The 32-byte header in front of each block: eight big-endian words on the wire, host order
// here.
struct TCDCHeaderBlock {
  uint32_t Magic = 0;
  uint32_t Size = 0;       // bytes of block area after the header
  uint32_t ByteCount = 0;  // payload bytes in the block area
  uint32_t Offset = 0;     // payload position in the block area, modulo Size
  uint32_t Flags = 0;
  uint32_t WritePtr = 0;
  uint32_t ReadPtr = 0;
  uint32_t Reserved = 0;
};

constexpr uint32_t kCdcMagic = 0xBFBFBFBF;
constexpr size_t kCdcHeaderSize = 32;
// The largest receive buffer: no transport can take a bigger block, and waiting for one would
// never end.
constexpr uint32_t kMaxCdcBlockSize = 2 * 1024 * 1024;

// 1 when fewer than 32 bytes are given, 0 for a valid header, -1 for an invalid one. The
// output is zeroed first.
int ParseCDCHeader(std::string_view bytes, TCDCHeaderBlock& header);
bool CDCHeaderIsValid(const TCDCHeaderBlock& header);
// ParseCDCHeader's result when not 0; else 1 while the block is incomplete, 0 when whole.
int CDCBlockComplete(std::string_view bytes);
// When bytes start with a whole valid block: its payload goes to payload, the block is removed
// from the front of bytes and the result is true. Otherwise payload is empty, bytes unchanged.
bool ExtractCDCBlock(std::string& bytes, std::string& payload);

uint32_t CDCHeaderSize(const TCDCHeaderBlock& header);
uint32_t CDCHeaderByteCount(const TCDCHeaderBlock& header);
// Offset AND (Size - 1).
uint32_t CDCHeaderOffset(const TCDCHeaderBlock& header);
uint32_t CDCHeaderFlags(const TCDCHeaderBlock& header);
uint32_t CDCHeaderWritePtr(const TCDCHeaderBlock& header);
uint32_t CDCHeaderReadPtr(const TCDCHeaderBlock& header);

bool CDCHeaderBufferCleared(const TCDCHeaderBlock& header);  // bit 0
bool CDCHeaderToolsData(const TCDCHeaderBlock& header);      // bit 1
// Bit 2; when set, amount becomes Flags shifted right by 8.
bool CDCHeaderBufferAmount(const TCDCHeaderBlock& header, uint32_t& amount);
bool CDCHeaderRepeatAddress(const TCDCHeaderBlock& header);  // bit 3
bool CDCHeaderMultiUSB(const TCDCHeaderBlock& header);       // bit 5

uint32_t CDCHeaderReadAddress(const TCDCHeaderBlock& header);
// 1 to 4.
uint8_t CDCHeaderUserID(const TCDCHeaderBlock& header);
// Fill of the device's buffer for this user. Across the ring's wrap it reads one below the
// true count; it only feeds a statistic.
uint32_t CDCHeaderUserBufferAmount(const TCDCHeaderBlock& header);
bool CDCHeaderDeviceRestarted(const TCDCHeaderBlock& header);

std::string CDCHeaderToText(const TCDCHeaderBlock& header);
std::string CDCHeaderToHex(const TCDCHeaderBlock& header);

// Device frames: a byte from 0xBC to 0xBF inside a frame is escaped; 0xBF ends a frame, and
// so does 0xBD, which the older boards send.
constexpr uint8_t kDeviceFrameEscape = 0xBC;
constexpr uint8_t kDeviceFrameEnd = 0xBF;
constexpr uint8_t kDeviceFrameEndAlt = 0xBD;
constexpr bool IsDeviceFrameEnd(uint8_t b) {
  return b == kDeviceFrameEnd || b == kDeviceFrameEndAlt;
}
// The CDC header's magic as it stands in the stream.
constexpr std::string_view kCdcMagicBytes = "\xBF\xBF\xBF\xBF";

// The frame of 2 to 257 data bytes: escape count, escaped length byte, data and checksum,
// 0xBF. Empty when the data cannot be framed (wrong length, more than 255 escapes); the
// caller logs that.
std::string MakeDeviceFrame(std::string_view data);
constexpr size_t kMinDeviceFrameData = 2;
constexpr size_t kMaxDeviceFrameData = 257;
// "p!" and the amount's low 24 bits, big-endian.
std::string MakeBufferAmountFrame(uint32_t amount);
// 0x7F, "!" and "Read error on USB. USB frames lost".
std::string MakeUSBReadErrorFrame();

}  // namespace qv
