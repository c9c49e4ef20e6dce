// The simulated board's own encoders, checked against the worked examples of the record
// formats: if these are right, the program's decoders can be tested against the board.
#include <gtest/gtest.h>

#include <string>

#include "devicelib/text_utils.h"
#include "sim/cdc_block.h"
#include "sim/esp_report.h"
#include "sim/esp_version.h"
#include "sim/sha256.h"

namespace qv::sim {
namespace {

std::string Hex(const std::string& bytes) {
  return BytesToHex(bytes);
}

TEST(EspReportEncoder, HeaderFieldsAreLittleEndianAndPacked) {
  EspReport r;
  r.type = kEspStatus;
  r.word = 0x1234;
  r.flags = 0xA1B2C3D4;
  r.buffer_ptr = 0x05678;
  r.scrambler = 1;
  r.user_id = 4;
  r.checksum = 0x12;
  // Pointer word 0x12345678: BufferPtr 0x05678, scrambler 1, user bits 3, checksum 0x12.
  EXPECT_EQ(Hex(EncodeEspReport(r)),
            "5A5256327300"
            "3412"
            "D4C3B2A1"
            "78563412");
}

TEST(EspReportEncoder, TextPayloadIsLengthBytePaddedToWholeValues) {
  // The error-text record of "abc": 9, "7F21: abc", padded with NUL to 16 bytes.
  const std::string bytes = EncodeEspReport(EspTextReport(kEspMessage, 0x7F21, "7F21: abc", 1));
  ASSERT_EQ(bytes.size(), 16u + 16u);
  EXPECT_EQ(ByteAt(bytes, 5), 2);  // value count
  EXPECT_EQ(Hex(bytes.substr(6, 2)), "217F");
  EXPECT_EQ(bytes.substr(16), std::string("\x09"
                                          "7F21: abc",
                                          10) +
                                  std::string(6, '\0'));

  // The connected-users table: 17 payload bytes become three values.
  EXPECT_EQ(EspValueCount(EspTextReport(kEspMessage, 0x7030, std::string(16, '\x01'), 1)), 3);
}

TEST(EspReportEncoder, NextBufferPointerWrapsAt18Bits) {
  EspReport r;
  r.buffer_ptr = (1u << 18) - 2;
  r.values = std::string(24, '\0');  // three values
  EXPECT_EQ(EspNextBufferPtr(r), 8u);
}

TEST(EspReportEncoder, RefusesRecordsTheFormatCannotHold) {
  EspReport too_long;
  too_long.values = std::string(25 * 8, '\0');
  EXPECT_THROW(EncodeEspReport(too_long), std::invalid_argument);
  EspReport no_user;
  no_user.user_id = 0;
  EXPECT_THROW(EncodeEspReport(no_user), std::invalid_argument);
  too_long.values.resize(24 * 8);
  EXPECT_EQ(EncodeEspReport(too_long).size(), 208u);
}

TEST(CdcBlockEncoder, DeviceFramesAreChecksummedAndEscaped) {
  struct Case {
    std::string data, frame_hex;
  } cases[] = {
      {"\x41\x42", "0004414279BF"},
      {std::string("\xBD\x00", 2), "0104BCC1003FBF"},
      // A checksum that needs escaping counts too: 4 + 0x3F = 0x43, checksum 0xBD.
      {std::string("\x3F\x00", 2), "01043F00BCC1BF"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(EncodeDeviceFrame(c.data)), c.frame_hex);
}

TEST(CdcBlockEncoder, BlockPlacesPayloadAtOffsetModuloSize) {
  CdcBlock block;
  block.size = 1024;
  block.offset = 2000;  // counts as 976
  block.flags = 0x00012305;
  block.write_ptr = CdcWritePtrForUser(3);
  block.payload = std::string(40, 'x');
  const std::string bytes = EncodeCdcBlock(block);
  ASSERT_EQ(bytes.size(), 32u + 1024u);
  EXPECT_EQ(Hex(bytes.substr(0, 32)),
            "BFBFBFBF"
            "00000400"
            "00000028"
            "000007D0"
            "00012305"
            "00040000"
            "00000000"
            "00000000");
  EXPECT_EQ(bytes.substr(32 + 976, 40), block.payload);
  EXPECT_EQ(bytes.substr(32, 976), std::string(976, '\0'));
}

TEST(EspVersionText, JoinsItsFivePartsAndWritesTheAddressFirstOctetLowest) {
  EspVersion v;
  v.variant = "HRX3";
  v.minor = 14;
  v.hardware = "210315.01";
  v.ip = "192.168.1.20";
  EXPECT_EQ(EspVersionText(v, 1),
            "HRX3 / 1A2B3C4D 1 / FW: W2-1.14_2025-07-21 / HW: 210315.01 / IP: 1401A8C0");
  v.variant = "ZRV2";
  v.board = "J1";
  v.minor = 5;
  v.ip.clear();
  EXPECT_EQ(EspVersionText(v, 3), "ZRV2 / 1A2B3C4D 3 / FW: J1-1.05_2025-07-21 / HW: 210315.01");
  EXPECT_EQ(v.Number(), 105);
}

TEST(Sha256Hex, MatchesTheStandardDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qv::sim
