/*
 * Parses and checks the 32-byte headers in front of stream blocks, cuts whole blocks out of a
 * receive buffer, and builds the escaped frames that carry data the other way round, from payload
 * to bytes. Parsing, the completeness test and extraction all rest on one validity check, which
 * keeps the payload inside the block area. The flag and pointer readers work on the parsed header
 * alone and don't validate it. Nothing here keeps state between calls.
 */
#include "devicelib/cdc_header.h"

#include <fmt/format.h>

#include "devicelib/byte_order.h"

namespace qv {
namespace {

// Bytes of the whole block, header included; 64-bit because Size + 32 overflows 32 bits.
uint64_t BlockBytes(const TCDCHeaderBlock& header) {
  return uint64_t{header.Size} + kCdcHeaderSize;
}

// The range takes in the escape byte and both end markers, so none of them appears raw among the
// escaped bytes.
bool NeedsEscape(uint8_t b) {
  return b >= kDeviceFrameEscape && b <= kDeviceFrameEnd;
}

}  // namespace

int ParseCDCHeader(std::string_view bytes, TCDCHeaderBlock& header) {
  header = TCDCHeaderBlock{};
  if (bytes.size() < kCdcHeaderSize) return 1;
  header.Magic = ReadBE32(bytes, 0);
  header.Size = ReadBE32(bytes, 4);
  header.ByteCount = ReadBE32(bytes, 8);
  header.Offset = ReadBE32(bytes, 12);
  header.Flags = ReadBE32(bytes, 16);
  header.WritePtr = ReadBE32(bytes, 20);
  header.ReadPtr = ReadBE32(bytes, 24);
  header.Reserved = ReadBE32(bytes, 28);
  // On -1 the fields stay filled, so a rejected header can still be printed.
  return CDCHeaderIsValid(header) ? 0 : -1;
}

bool CDCHeaderIsValid(const TCDCHeaderBlock& header) {
  // With Size 0 the offset mask is all ones, so only zero Offset and ByteCount pass. The 64-bit
  // sum keeps a huge ByteCount from wrapping past the check.
  return header.Magic == kCdcMagic && header.Size <= kMaxCdcBlockSize &&
         uint64_t{CDCHeaderOffset(header)} + header.ByteCount <= header.Size;
}

int CDCBlockComplete(std::string_view bytes) {
  TCDCHeaderBlock header;
  const int parsed = ParseCDCHeader(bytes, header);
  if (parsed != 0) return parsed;
  // A Size of 64 needs 96 bytes here.
  return bytes.size() < BlockBytes(header) ? 1 : 0;
}

bool ExtractCDCBlock(std::string& bytes, std::string& payload) {
  payload.clear();
  TCDCHeaderBlock header;
  if (ParseCDCHeader(bytes, header) != 0 || bytes.size() < BlockBytes(header)) return false;
  // The validity check bounds this range within the block. The payload must be copied before the
  // erase shifts the buffer.
  payload.assign(bytes, kCdcHeaderSize + CDCHeaderOffset(header), header.ByteCount);
  bytes.erase(0, BlockBytes(header));
  return true;
}

uint32_t CDCHeaderSize(const TCDCHeaderBlock& header) {
  return header.Size;
}

uint32_t CDCHeaderByteCount(const TCDCHeaderBlock& header) {
  return header.ByteCount;
}

uint32_t CDCHeaderOffset(const TCDCHeaderBlock& header) {
  // The mask acts as a modulo when Size is a power of two: Size 0x1000 turns Offset 0x1234 into
  // 0x234.
  return header.Offset & (header.Size - 1);
}

uint32_t CDCHeaderFlags(const TCDCHeaderBlock& header) {
  return header.Flags;
}

uint32_t CDCHeaderWritePtr(const TCDCHeaderBlock& header) {
  return header.WritePtr;
}

uint32_t CDCHeaderReadPtr(const TCDCHeaderBlock& header) {
  return header.ReadPtr;
}

bool CDCHeaderBufferCleared(const TCDCHeaderBlock& header) {
  return (header.Flags & 0x01) != 0;
}

bool CDCHeaderToolsData(const TCDCHeaderBlock& header) {
  return (header.Flags & 0x02) != 0;
}

bool CDCHeaderBufferAmount(const TCDCHeaderBlock& header, uint32_t& amount) {
  // The caller's amount is left untouched when the bit is clear.
  if ((header.Flags & 0x04) == 0) return false;
  amount = header.Flags >> 8;
  return true;
}

bool CDCHeaderRepeatAddress(const TCDCHeaderBlock& header) {
  return (header.Flags & 0x08) != 0;
}

bool CDCHeaderMultiUSB(const TCDCHeaderBlock& header) {
  return (header.Flags & 0x20) != 0;
}

uint32_t CDCHeaderReadAddress(const TCDCHeaderBlock& header) {
  return header.ReadPtr & 0x300FFFFF;
}

uint8_t CDCHeaderUserID(const TCDCHeaderBlock& header) {
  // WritePtr 0x30060000 shifted by 17 ends in binary 11, giving user 4.
  const unsigned shift = header.WritePtr < 0x70000000 ? 17 : 19;
  return static_cast<uint8_t>(((header.WritePtr >> shift) & 0x03) + 1);
}

uint32_t CDCHeaderUserBufferAmount(const TCDCHeaderBlock& header) {
  // The masks keep 17 or 19 low bits, matching the shifts in CDCHeaderUserID, so both pointers
  // become positions within one user's ring.
  const uint32_t mask = header.WritePtr >= 0x70000000 ? 0x7FFFF : 0x1FFFF;
  const uint32_t w = header.WritePtr & mask;
  const uint32_t r = header.ReadPtr & mask;
  return w >= r ? w - r : w + mask - r;
}

bool CDCHeaderDeviceRestarted(const TCDCHeaderBlock& header) {
  // ReadPtr 0x30010250 with offset 0x200 and 0x50 payload bytes leaves 0x30010000, which counts as
  // a restart. Unsigned wrap does no harm, as only the low 16 bits are tested.
  const uint32_t rest = CDCHeaderReadAddress(header) - CDCHeaderOffset(header) - header.ByteCount;
  return (rest & 0xFFFF) == 0;
}

std::string CDCHeaderToText(const TCDCHeaderBlock& header) {
  std::string text =
      fmt::format("CDC ByteCount={}, Offset={}, Flags={:06X}.{:02X}", header.ByteCount,
                  CDCHeaderOffset(header), header.Flags >> 8, header.Flags & 0xFF);
  if (CDCHeaderToolsData(header)) text += " ToolsData";
  return text;
}

std::string CDCHeaderToHex(const TCDCHeaderBlock& header) {
  return fmt::format("{:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}", header.Magic,
                     header.Size, header.ByteCount, header.Offset, header.Flags, header.WritePtr,
                     header.ReadPtr, header.Reserved);
}

std::string MakeDeviceFrame(std::string_view data) {
  if (data.size() < kMinDeviceFrameData || data.size() > kMaxDeviceFrameData) return {};
  // Readers take a length byte of 0 to 3 as 256 to 259.
  const auto length = static_cast<uint8_t>(data.size() + 2);
  uint8_t sum = length;
  for (char c : data) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  // Unescaped length, data and checksum add up to 0 modulo 256: for "p!", 0x04 + 0x70 + 0x21 =
  // 0x95, so the checksum is 0x6B.
  const auto checksum = static_cast<uint8_t>(0x100 - sum);

  std::string frame;
  // Worst case: every byte doubled by escaping, plus the count and the end marker.
  frame.reserve(2 * (data.size() + 2) + 2);
  frame.push_back('\0');  // escape count, filled in below
  unsigned escapes = 0;
  auto put = [&](uint8_t b) {
    if (NeedsEscape(b)) {
      frame.push_back(static_cast<char>(kDeviceFrameEscape));
      // Adding 4 moves the byte out of the reserved range, so 0xBF is sent as 0xBC 0xC3.
      frame.push_back(static_cast<char>(b + 4));
      ++escapes;
    } else {
      frame.push_back(static_cast<char>(b));
    }
  };
  put(length);
  for (char c : data) put(static_cast<uint8_t>(c));
  put(checksum);
  // The count is one byte; a frame with more escapes cannot be read back.
  if (escapes > 0xFF) return {};
  frame[0] = static_cast<char>(escapes);
  frame.push_back(static_cast<char>(kDeviceFrameEnd));
  return frame;
}

std::string MakeBufferAmountFrame(uint32_t amount) {
  std::string data = "p!";
  data.push_back(static_cast<char>((amount >> 16) & 0xFF));
  data.push_back(static_cast<char>((amount >> 8) & 0xFF));
  data.push_back(static_cast<char>(amount & 0xFF));
  // Five data bytes are always within the limits, so this frame is never empty.
  return MakeDeviceFrame(data);
}

std::string MakeUSBReadErrorFrame() {
  return MakeDeviceFrame("\x7F!Read error on USB. USB frames lost");
}

}  // namespace qv
