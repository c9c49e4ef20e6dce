// Decisions of the LAN data connection's stream parsers that depend on the bytes alone: which
// board a stream comes from, where the next header starts, and whether the first block after a
// reopen continues the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devicelib/types.h"

namespace qv {

// Most bytes one ESP magic search looks ahead: the largest transmit report.
inline constexpr size_t kEspMagicWindow = 208;

// Coldfire when the bytes begin with a valid block header (Size at most the largest receive
// buffer), ESP when they begin with a transmit-report header of fewer than 25 values,
// unknown otherwise (too few bytes included).
TQV_PeerType PeerTypeOfHeader(std::string_view bytes);

// Bytes in front of the first position where PeerTypeOfHeader recognises a header (peer gets
// its kind); all of them, with peer unknown, when there is none.
size_t BytesBeforeFirstHeader(std::string_view bytes, TQV_PeerType& peer);

// Where the next Coldfire magic BF BF BF BF starts, searched from the second byte on; the
// length when there is none.
size_t NextCdcMagic(std::string_view bytes);

// One step of the ESP magic search from a position where no report starts. Found: Skip bytes
// lie before the next report start, which begins within kEspMagicWindow bytes. Otherwise the
// window's bytes are to be dropped (Skip of them); when the window reaches the end of the
// bytes, its last 3 stay, as they may be the start of a magic that the next read completes.
struct TEspMagicSearch {
  bool Found = false;
  size_t Skip = 0;
  size_t Window = 0;  // bytes the window holds
};
TEspMagicSearch FindEspMagicInWindow(std::string_view bytes, size_t from);

// The first block after a reopen, against the read position the stream had reached.
enum class TReopenBlock : uint8_t {
  Fits,      // it starts where the stream stopped: nothing lost
  Repeated,  // the board sent the last block again
  Lost,      // anything else: data was lost
};
TReopenBlock CheckBlockAfterReopen(uint32_t read_position, uint32_t byte_count,
                                   uint32_t read_address);

// The device frames of a Coldfire payload for the stream log: cut after every frame end byte
// 0xBF, which each piece keeps; a rest without one is the last piece.
std::vector<std::string_view> SplitDeviceFrames(std::string_view bytes);

}  // namespace qv
