/*
 * Tests both directions of a board's byte stream: parsing a 32-byte big-endian header and cutting
 * its payload out, and building escaped frames with a checksum. Header makes raw bytes and
 * HeaderBlock parses them, so the tests of flags and pointers work on blocks that went through
 * ParseCDCHeader. For frames, DecodeFrame is a reader of its own that undoes the escapes and
 * checks count, length and sum, so a round trip does not rest on the code under test. Its empty
 * result means a malformed frame, just as an empty frame means refused data.
 */
#include "devicelib/cdc_header.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/byte_strings.h"

namespace qv {
namespace {

using test::Bytes;

// Shifts by 24, 16, 8 and 0; the counter is signed so that it can drop to -8 and end the loop.
void PutBE32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The 32 header bytes as a board sends them.
std::string Header(uint32_t size, uint32_t byte_count, uint32_t offset, uint32_t flags = 0,
                   uint32_t write_ptr = 0, uint32_t read_ptr = 0, uint32_t magic = 0xBFBFBFBF) {
  std::string s;
  for (uint32_t w : {magic, size, byte_count, offset, flags, write_ptr, read_ptr, 0x5A5A5A5Au}) {
    PutBE32(s, w);
  }
  return s;
}

TCDCHeaderBlock HeaderBlock(uint32_t size, uint32_t byte_count, uint32_t offset, uint32_t flags = 0,
                            uint32_t write_ptr = 0, uint32_t read_ptr = 0) {
  TCDCHeaderBlock h;
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_EQ(ParseCDCHeader(Header(size, byte_count, offset, flags, write_ptr, read_ptr), h), 0);
  return h;
}

TEST(ParseCDCHeader, ReadsBigEndianWordsIntoHostOrder) {
  TCDCHeaderBlock h;
  h.Size = 77;  // must be zeroed by the parse
  std::string bytes = Bytes({0xBF, 0xBF, 0xBF, 0xBF, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,
                             0x28, 0x00, 0x00, 0x07, 0xD0, 0x00, 0x01, 0x23, 0x05, 0x12, 0x34,
                             0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x02, 0x03, 0x04});
  ASSERT_EQ(ParseCDCHeader(bytes, h), 0);
  EXPECT_EQ(h.Magic, 0xBFBFBFBFu);
  EXPECT_EQ(CDCHeaderSize(h), 1024u);
  EXPECT_EQ(CDCHeaderByteCount(h), 40u);
  // The field keeps the raw 2000, while CDCHeaderOffset reduces it by the size: 2000 - 1024 = 976.
  EXPECT_EQ(h.Offset, 2000u);
  EXPECT_EQ(CDCHeaderOffset(h), 976u);
  EXPECT_EQ(CDCHeaderFlags(h), 0x00012305u);
  EXPECT_EQ(CDCHeaderWritePtr(h), 0x12345678u);
  EXPECT_EQ(CDCHeaderReadPtr(h), 0x9ABCDEF0u);
  EXPECT_EQ(h.Reserved, 0x01020304u);
  EXPECT_EQ(CDCHeaderToHex(h),
            "BFBFBFBF, 00000400, 00000028, 000007D0, 00012305, 12345678, 9ABCDEF0, 01020304");
  // Eight words of 8 digits and seven separators of 2 characters: 64 + 14 = 78.
  EXPECT_EQ(CDCHeaderToHex(h).size(), 78u);

  // One byte short of a header means waiting for more, result 1, and the fields of the earlier
  // good parse must not survive.
  bytes.resize(31);
  EXPECT_EQ(ParseCDCHeader(bytes, h), 1);
  EXPECT_EQ(h.Magic, 0u);
  EXPECT_EQ(h.Size, 0u);
}

TEST(ParseCDCHeader, ValidityTable) {
  struct Case {
    uint32_t magic, size, byte_count, offset;
    int expected;
    const char* why;
  } cases[] = {
      {0xBFBFBFBF, 1024, 40, 2000, 0, "offset counts modulo size (976)"},
      {0xBFBFBFBE, 1024, 40, 0, -1, "wrong magic"},
      {0xBFBFBFBF, 256, 100, 200, -1, "300 > 256"},
      {0xBFBFBFBF, 256, 56, 200, 0, "exactly fills the block area"},
      {0xBFBFBFBF, 0x100000, 0xFFFFFFF0, 0xFFFF0, -1, "offset + count wraps 32 bits"},
      {0xBFBFBFBF, 0x200000, 0x200000, 0, 0, "the largest block"},
      {0xBFBFBFBF, 0x400000, 16, 0, -1, "larger than any receive buffer"},
      {0xBFBFBFBF, 0xFFFFFFF0, 16, 0, -1, "size + 32 wraps 32 bits"},
  };
  // The wrapping cases look valid in 32 bits: 0xFFFF0 + 0xFFFFFFF0 comes out as 0xFFFE0, below the
  // size of 0x100000, and 0xFFFFFFF0 + 32 comes out as 16.
  for (const auto& c : cases) {
    TCDCHeaderBlock h;
    EXPECT_EQ(ParseCDCHeader(Header(c.size, c.byte_count, c.offset, 0, 0, 0, c.magic), h),
              c.expected)
        << c.why;
    EXPECT_EQ(CDCHeaderIsValid(h), c.expected == 0) << c.why;
  }
}

// The block takes 32 + 64 = 96 bytes, so 95 still wait, and bytes behind the block do not matter.
// An invalid header gives -1 even before its block has arrived.
TEST(CDCBlockComplete, WaitsForTheWholeBlock) {
  const std::string block = Header(64, 8, 4) + std::string(64, 'x');
  struct Case {
    std::string bytes;
    int expected;
  } cases[] = {
      {block.substr(0, 31), 1},
      {block.substr(0, 32), 1},
      {block.substr(0, 95), 1},
      {block, 0},
      {block + "more", 0},
      {Header(64, 8, 4, 0, 0, 0, 0x12345678) + std::string(64, 'x'), -1},
      // Size + 32 would wrap 32 bits and look complete; such a header is invalid.
      {Header(0xFFFFFFE0, 0, 0) + "abc", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CDCBlockComplete(c.bytes), c.expected) << c.bytes.size() << " bytes";
  }
}

TEST(ExtractCDCBlock, CutsThePayloadAndTheWholeBlock) {
  std::string area(1024, '.');
  // The payload lies inside the area; the whole 32 + 1024 bytes are removed with it, which leaves
  // only the digits that follow.
  area.replace(976, 5, "hello");  // offset 2000 modulo 1024
  std::string stream = Header(1024, 5, 2000) + area + "12345";
  std::string payload = "stale";
  ASSERT_TRUE(ExtractCDCBlock(stream, payload));
  EXPECT_EQ(payload, "hello");
  EXPECT_EQ(stream, "12345");

  // Incomplete or invalid: nothing taken.
  for (std::string bytes : {Header(1024, 5, 2000) + area.substr(0, 1023), std::string("12345"),
                            Header(256, 100, 200) + std::string(256, '.')}) {
    // On failure the payload is emptied but the stream stays as it was, for an invalid header as
    // well as for a block that is one byte short.
    const std::string before = bytes;
    payload = "stale";
    EXPECT_FALSE(ExtractCDCBlock(bytes, payload));
    EXPECT_EQ(payload, "");
    EXPECT_EQ(bytes, before);
  }
}

TEST(CDCHeaderFlags, BitsAmountAndText) {
  uint32_t amount = 0;
  // The low byte 0x05 holds the flag bits and the upper 24 bits the amount, 0x123. The second
  // header uses 0x2A, which shares no bit with 0x05, so each flag is seen both set and clear.
  const TCDCHeaderBlock h = HeaderBlock(1024, 40, 2000, 0x00012305);
  EXPECT_TRUE(CDCHeaderBufferCleared(h));
  EXPECT_FALSE(CDCHeaderToolsData(h));
  EXPECT_FALSE(CDCHeaderRepeatAddress(h));
  EXPECT_FALSE(CDCHeaderMultiUSB(h));
  ASSERT_TRUE(CDCHeaderBufferAmount(h, amount));
  EXPECT_EQ(amount, 0x123u);
  EXPECT_EQ(CDCHeaderToText(h), "CDC ByteCount=40, Offset=976, Flags=000123.05");

  const TCDCHeaderBlock t = HeaderBlock(1024, 40, 2000, 0xFFFFFF2A);
  EXPECT_FALSE(CDCHeaderBufferCleared(t));
  EXPECT_TRUE(CDCHeaderToolsData(t));
  EXPECT_TRUE(CDCHeaderRepeatAddress(t));
  EXPECT_TRUE(CDCHeaderMultiUSB(t));
  // Upper bits of 0xFFFFFF mean that no amount is given; the 7 shows that the output is left alone
  // then.
  amount = 7;
  EXPECT_FALSE(CDCHeaderBufferAmount(t, amount));
  EXPECT_EQ(amount, 7u);
  EXPECT_EQ(CDCHeaderToText(t), "CDC ByteCount=40, Offset=976, Flags=FFFFFF.2A ToolsData");
}

// The user ID is the two-bit field plus one, so bits 17-18 = 2 give user 3. For 0x6FFFFFFF the
// amount 0 needs the 17-bit mask, 0x1FFFF - 0x1FFFF; with 19 bits it would be 0x7FFFF - 0x1FFFF =
// 0x60000.
TEST(CDCHeaderPointers, UserIDAmountAddressAndRestart) {
  struct Case {
    uint32_t write_ptr, read_ptr;
    uint8_t user;
    uint32_t amount;
  } cases[] = {
      {0x00040000, 0x00040000, 3, 0},        // bits 17-18 = 2
      {0x70100000, 0x00000000, 3, 0x00000},  // bits 19-20 = 2, mask 0x7FFFF
      {0x00000010, 0x0001FFF0, 1, 0x1F},     // wrapped: one below the true 0x20
      {0x70000010, 0x0007FFF0, 1, 0x1F},    {0x00000100, 0x00000080, 1, 0x80},
      {0x6FFFFFFF, 0x0001FFFF, 4, 0},       {0x00060000, 0x00000000, 4, 0},
      {0x70000000, 0x00000000, 1, 0},
  };
  for (const auto& c : cases) {
    const TCDCHeaderBlock h = HeaderBlock(1024, 0, 0, 0, c.write_ptr, c.read_ptr);
    EXPECT_EQ(CDCHeaderUserID(h), c.user) << std::hex << c.write_ptr;
    EXPECT_EQ(CDCHeaderUserBufferAmount(h), c.amount) << std::hex << c.write_ptr;
  }

  // With every input bit set, the result is the mask of the read address itself.
  EXPECT_EQ(CDCHeaderReadAddress(HeaderBlock(1024, 0, 0, 0, 0, 0xFFFFFFFF)), 0x300FFFFFu);

  // The first row compares 0x80 + 0x80 = 0x100 with the read address. In the last one 0x380 + 0x80
  // = 0x400 reaches the block size but is not wrapped to 0, so a read address of 0 does not match.
  struct Restart {
    uint32_t read_ptr, offset, byte_count;
    bool restarted;
  } restarts[] = {
      {0x00000100, 0x80, 0x80, true},  // read address = offset + count
      {0x00010100, 0x80, 0x80, true},  // only the low 16 bits count
      {0x00000101, 0x80, 0x80, false},
      {0xC0000100, 0x80, 0x80, true},   // bits outside the read address are ignored
      {0x00000100, 0x480, 0x80, true},  // offset 0x480 counts as 0x80 in 1024 bytes
      {0x00000000, 0x380, 0x80, false},
  };
  for (const auto& r : restarts) {
    EXPECT_EQ(CDCHeaderDeviceRestarted(HeaderBlock(1024, r.byte_count, r.offset, 0, 0, r.read_ptr)),
              r.restarted)
        << std::hex << r.read_ptr;
  }
}

// Reads a frame back as a board's reader would; "" when it is malformed.
std::string DecodeFrame(const std::string& frame) {
  // A frame is the number of escapes, the escaped body and a closing 0xBF; the loop below skips
  // the first and the last byte.
  if (frame.size() < 2 || static_cast<uint8_t>(frame.back()) != 0xBF) return "";
  std::string body;
  unsigned escapes = 0;
  for (size_t i = 1; i + 1 < frame.size(); ++i) {
    const auto b = static_cast<uint8_t>(frame[i]);
    if (b == 0xBF || b == 0xBD || b == 0xBE) return "";
    if (b == 0xBC) {
      // The second half of an escape must come before the closing byte, so an escape right in
      // front of 0xBF is malformed.
      if (i + 2 >= frame.size()) return "";
      const auto e = static_cast<uint8_t>(frame[++i]);
      if (e < 0xC0 || e > 0xC3) return "";
      // 0xBC to 0xBF travel as 0xBC followed by the byte plus 4, so 0xC1 turns back into 0xBD.
      body.push_back(static_cast<char>(e - 4));
      ++escapes;
    } else {
      body.push_back(static_cast<char>(b));
    }
  }
  // The shortest body is 4 bytes: length, two of data and checksum.
  if (escapes != static_cast<uint8_t>(frame[0]) || body.size() < 4) return "";
  size_t length = static_cast<uint8_t>(body[0]);
  // No body is shorter than 4, so length bytes 0 to 3 are free to mean 256 to 259.
  if (length < 4) length += 256;
  if (length != body.size()) return "";
  uint8_t sum = 0;
  for (char c : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  // The checksum byte brings the sum of the unescaped body, length byte included, to 0 modulo 256.
  if (sum != 0) return "";
  return body.substr(1, body.size() - 2);
}

// In the first frame 0x04 + 0x41 + 0x42 = 0x87, and 0x100 - 0x87 gives the checksum 0x79. The last
// case shows that the top byte 0xAB of the amount is dropped.
TEST(MakeDeviceFrame, KnownFrames) {
  struct Case {
    std::string data, frame;
  } cases[] = {
      {Bytes({0x41, 0x42}), Bytes({0x00, 0x04, 0x41, 0x42, 0x79, 0xBF})},
      {Bytes({0xBD, 0x00}), Bytes({0x01, 0x04, 0xBC, 0xC1, 0x00, 0x3F, 0xBF})},
      {Bytes({0xBC, 0xBE, 0xBF}),
       Bytes({0x03, 0x05, 0xBC, 0xC0, 0xBC, 0xC2, 0xBC, 0xC3, 0xC2, 0xBF})},
      {"p!" + Bytes({0x00, 0x01, 0x23}), MakeBufferAmountFrame(0xAB000123)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeDeviceFrame(c.data), c.frame);
  }
}

TEST(MakeDeviceFrame, EscapesTheLengthByte) {
  // Data of 0xBA to 0xBD bytes gives the length bytes 0xBC to 0xBF, written as 0xBC, L + 4.
  for (size_t n = 0xBA; n <= 0xBD; ++n) {
    const std::string data(n, '\x01');
    const std::string frame = MakeDeviceFrame(data);
    ASSERT_GE(frame.size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>(frame[0]), 1) << n;  // the one escape is the length byte
    EXPECT_EQ(static_cast<uint8_t>(frame[1]), 0xBC) << n;
    // The length counts the data, itself and the checksum, hence n + 2; the escape adds the 4. For
    // n = 0xBA that is 0xBC, sent as 0xC0.
    EXPECT_EQ(static_cast<uint8_t>(frame[2]), n + 2 + 4) << n;
    EXPECT_EQ(DecodeFrame(frame), data) << n;
  }
}

// One byte of data would give length 3, which a reader takes for 259, and 258 bytes give 260,
// whose low byte reads as 4. The escape count has a single byte too, so 255 fit and 256 do not.
TEST(MakeDeviceFrame, RefusesWhatCannotBeFramed) {
  struct Case {
    std::string data;
    bool framed;
  } cases[] = {
      {"", false},
      {"a", false},
      {"ab", true},
      {std::string(254, 'a'), true},  // length byte 0
      {std::string(257, 'a'), true},  // length byte 3, read as 259
      {std::string(258, 'a'), false},
      // Length 257 + 2 = 259 gives the length byte 3; the checksum takes what is left.
      {std::string(255, '\xBC') + "ab", true},  // 255 escapes
      {std::string(256, '\xBC') + "a", false},  // 256 escapes
  };
  for (const auto& c : cases) {
    const std::string frame = MakeDeviceFrame(c.data);
    if (c.framed) {
      EXPECT_EQ(DecodeFrame(frame), c.data) << c.data.size() << " bytes";
    } else {
      EXPECT_EQ(frame, "") << c.data.size() << " bytes";
    }
  }
}

TEST(MakeDeviceFrame, RoundTripsDataHeavyInEscapeBytes) {
  // The fixed seed makes each run test the same data.
  std::mt19937 rng(4711);
  for (int round = 0; round < 2000; ++round) {
    const size_t n = 2 + rng() % 256;
    std::string data;
    for (size_t i = 0; i < n; ++i) {
      const unsigned r = rng();
      // About two thirds of the bytes are drawn from the four that need an escape.
      data.push_back(static_cast<char>(r % 3 == 0 ? r >> 8 : 0xBC + (r >> 8) % 4));
    }
    const std::string frame = MakeDeviceFrame(data);
    if (frame.empty()) {
      // Only refused for too many escapes.
      size_t escapes = 0;
      for (char c : data)
        escapes += static_cast<uint8_t>(c) >= 0xBC && static_cast<uint8_t>(c) <= 0xBF;
      // The length byte and the checksum may need an escape as well, so up to two come on top of
      // those in the data.
      EXPECT_GT(escapes + 2, 255u);
      continue;
    }
    ASSERT_EQ(DecodeFrame(frame), data) << "round " << round;
    // Only the last byte ends the frame in the stream.
    EXPECT_EQ(frame.find_first_of(Bytes({0xBD, 0xBF})), frame.size() - 1);
  }
}

TEST(InjectedFrames, CarryTheirData) {
  EXPECT_EQ(DecodeFrame(MakeBufferAmountFrame(0x123456)), "p!" + Bytes({0x12, 0x34, 0x56}));
  // The top byte 0xFF is dropped, and the three that remain need an escape each.
  EXPECT_EQ(DecodeFrame(MakeBufferAmountFrame(0xFFBCBDBF)), "p!" + Bytes({0xBC, 0xBD, 0xBF}));
  EXPECT_EQ(DecodeFrame(MakeUSBReadErrorFrame()),
            std::string("\x7F!Read error on USB. USB frames lost"));
}

}  // namespace
}  // namespace qv
