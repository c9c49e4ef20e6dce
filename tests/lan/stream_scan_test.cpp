/*
 * Checks the functions that find their place in a byte stream from a Coldfire or ESP peer:
 * recognising a header at the front, counting the bytes to drop before one, searching on after a
 * bad one, judging the first block after a reopen and cutting at frame ends. The input is built
 * with the simulator's encoders and then cut, joined or patched to make damaged streams. The
 * positions returned are distances to skip, so the tests pin down where a cut header or magic at
 * the end is kept and where it is dropped.
 */
#include "lan/stream_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/cdc_block.h"
#include "sim/esp_report.h"

namespace qv {
namespace {

using ::testing::ElementsAre;

// Puts 8 bytes in the report for each value, after a 16-byte header.
std::string EspReportBytes(int values) {
  sim::EspReport r;
  r.type = 0x01;
  r.values = std::string(8 * values, '\x11');
  return sim::EncodeEspReport(r);
}

// By default 3 payload bytes in a block area of 64. The payload ends in 0xBF, the byte that the
// Coldfire magic is made of.
std::string CdcBlockBytes(uint32_t size = 64, std::string payload = "\x01\x02\xBF") {
  sim::CdcBlock b;
  b.size = size;
  b.payload = std::move(payload);
  return sim::EncodeCdcBlock(b);
}

// The header of a report with count values whatever the encoder allows.
std::string EspHeaderWithCount(uint8_t count) {
  // A report without values is the bare 16-byte header. Byte 5 is the count, after four bytes of
  // magic and the type, so patching it gets past any limit in the encoder.
  std::string h = EspReportBytes(0);
  h[5] = static_cast<char>(count);
  return h;
}

// The payload is there to give the encoder its byte count; the result is the header alone, so the
// sizes in it may contradict each other.
std::string CdcHeaderWith(uint32_t size, uint32_t byte_count, uint32_t offset) {
  sim::CdcBlock b;
  b.size = size;
  b.offset = offset;
  b.payload = std::string(byte_count, 'x');
  return sim::EncodeCdcHeader(b);
}

// One byte short of a header, 31 of 32 or 15 of 16, is as unknown as a wrong one. Sizes are
// checked too: 60 payload bytes at offset 8 end at 68, beyond an area of 64.
TEST(PeerTypeOfHeader, RecognisesOnlyCompleteValidHeaders) {
  const std::string cdc = CdcBlockBytes();
  const std::string esp = EspReportBytes(2);
  struct Case {
    const char* name;
    std::string bytes;
    TQV_PeerType peer;
  } cases[] = {
      {"Coldfire block", cdc, QV_Peer_Coldfire},
      {"Coldfire header alone", cdc.substr(0, 32), QV_Peer_Coldfire},
      {"Coldfire header cut", cdc.substr(0, 31), QV_Peer_unknown},
      {"block area of 2 MiB", CdcHeaderWith(2 * 1024 * 1024, 4, 0), QV_Peer_Coldfire},
      {"block area beyond 2 MiB", CdcHeaderWith(2 * 1024 * 1024 + 1, 4, 0), QV_Peer_unknown},
      {"payload beyond the block area", CdcHeaderWith(64, 60, 8), QV_Peer_unknown},
      {"ESP report", esp, QV_Peer_ESP},
      {"ESP header alone", esp.substr(0, 16), QV_Peer_ESP},
      {"ESP header cut", esp.substr(0, 15), QV_Peer_unknown},
      {"ESP header of 24 values", EspHeaderWithCount(24), QV_Peer_ESP},
      {"ESP header of 25 values", EspHeaderWithCount(25), QV_Peer_unknown},
      {"other magic", "ZRV3" + esp.substr(4), QV_Peer_unknown},
      {"nothing", "", QV_Peer_unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeerTypeOfHeader(c.bytes), c.peer);
  }
}

TEST(BytesBeforeFirstHeader, DropsUpToTheFirstRecognisableHeader) {
  const std::string esp = EspReportBytes(1);
  const std::string cdc = CdcBlockBytes();
  // False starts: a lone magic byte, a magic with a bad count, a Coldfire magic with bad sizes.
  const std::string decoys = "Z\xBF" + EspHeaderWithCount(30) + CdcHeaderWith(64, 60, 8);
  struct Case {
    const char* name;
    std::string bytes;
    // Without a recognisable header this is the whole input, cut header included: 2 bytes of
    // garbage and 12 of a report give 14.
    size_t dropped;
    TQV_PeerType peer;
  } cases[] = {
      {"starts with a report", esp, 0, QV_Peer_ESP},
      {"garbage, then a report", "garbage" + esp, 7, QV_Peer_ESP},
      {"decoys, then a block", decoys + cdc, decoys.size(), QV_Peer_Coldfire},
      {"10 bytes of a report", esp.substr(0, 10), 10, QV_Peer_unknown},
      {"garbage, then a cut header", "gg" + esp.substr(0, 12), 14, QV_Peer_unknown},
      {"nothing", "", 0, QV_Peer_unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A value that no case expects, so the call must set the peer even when it finds nothing.
    TQV_PeerType peer = QV_Peer_BQW;
    EXPECT_EQ(BytesBeforeFirstHeader(c.bytes, peer), c.dropped);
    EXPECT_EQ(peer, c.peer);
  }
}

// Starting at the second byte means that a non-empty input moves on by at least one byte, so a bad
// header cannot be found again for ever. Without another magic the result is the full length.
TEST(NextCdcMagic, SearchesFromTheSecondByte) {
  const std::string magic = "\xBF\xBF\xBF\xBF";
  struct Case {
    std::string bytes;
    size_t at;
  } cases[] = {
      {magic + "abc", 7},         // the magic at the front is the bad header itself
      {"\xBF" + magic + "x", 1},  // one byte on
      {"abc" + magic + "x", 3},   //
      {"abc\xBF\xBF\xBF", 6},     // a cut magic is no magic
      {"a", 1},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(NextCdcMagic(c.bytes), c.at);
  }
}

// The window of 208 bytes equals a 16-byte header plus 24 values of 8 bytes. A magic whose count
// byte is there and too large is passed over, while one whose count has not arrived yet is taken
// as found.
TEST(FindEspMagicInWindow, LooksAtMost208BytesAheadAndKeepsWhatMayStartAReport) {
  const std::string report = EspReportBytes(3);
  struct Case {
    const char* name;
    std::string bytes;
    size_t from;
    bool found;
    // Counted from the search position and not from the start: with the report at 300 the first
    // window gives 208, and the second, from 208, gives 92.
    size_t skip;
  } cases[] = {
      {"report 100 bytes on", std::string(100, 'g') + report, 0, true, 100},
      {"report 300 bytes on: first window", std::string(300, 'g') + report, 0, false, 208},
      {"report 300 bytes on: second window", std::string(300, 'g') + report, 208, true, 92},
      {"magic across the window's end", std::string(206, 'g') + report, 0, true, 206},
      {"magic with 25 values skipped",
       std::string(50, 'g') + EspHeaderWithCount(25) + std::string(40, 'g') + report, 0, true, 106},
      {"magic without its count byte yet", std::string(10, 'g') + "ZRV2\x01", 0, true, 10},
      {"no magic up to the end: a cut magic may follow", std::string(150, 'g') + "ZRV", 0, false,
       150},
      {"no magic, more to come", std::string(400, 'g'), 0, false, 208},
      {"the position itself does not count", report + report, 0, true, report.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TEspMagicSearch s = FindEspMagicInWindow(c.bytes, c.from);
    EXPECT_EQ(s.Found, c.found);
    EXPECT_EQ(s.Skip, c.skip);
  }
}

// The address in the block is the position after it, so it fits when position plus count equals
// it: 1000 + 40 = 1040. The sum wraps at 32 bits: 0xFFFFFFF0 + 0x20 is 0x10. An empty block meets
// the rule for repeated as well, so fitting must win.
TEST(CheckBlockAfterReopen, TellsContinuedRepeatedAndLostStreams) {
  struct Case {
    uint32_t read_position, byte_count, read_address;
    TReopenBlock result;
  } cases[] = {
      {1000, 40, 1040, TReopenBlock::Fits},          {1000, 40, 1000, TReopenBlock::Repeated},
      {1000, 40, 1080, TReopenBlock::Lost},          {1000, 40, 960, TReopenBlock::Lost},
      {1000, 0, 1000, TReopenBlock::Fits},  // an empty block always continues
      {0xFFFFFFF0u, 0x20, 0x10, TReopenBlock::Fits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read_address);
    EXPECT_EQ(CheckBlockAfterReopen(c.read_position, c.byte_count, c.read_address), c.result);
  }
}

TEST(SplitDeviceFrames, CutsAfterEveryFrameEnd) {
  // The end byte stays with its frame, and an unfinished tail comes out as the last piece. The
  // literal is split because 'c' and 'd' are hex digits and would extend the escape.
  EXPECT_THAT(SplitDeviceFrames("ab\xBF"
                                "c\xBF"
                                "de"),
              ElementsAre("ab\xBF", "c\xBF", "de"));
  EXPECT_THAT(SplitDeviceFrames("\xBF\xBF"), ElementsAre("\xBF", "\xBF"));
  EXPECT_THAT(SplitDeviceFrames("abc"), ElementsAre("abc"));
  EXPECT_TRUE(SplitDeviceFrames("").empty());
}

}  // namespace
}  // namespace qv
