/*
 * Checks the byte order helpers on fixed bytes: reads at an offset, a leading word from short
 * strings, and stores that are read back.
 */
#include "devicelib/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace qv {
namespace {

// High bytes catch a reader that widens through signed char.
const std::string kBytes("\x81\xF2\x03\xE4\x55", 5);

TEST(ByteOrder, ReadsBothOrdersAtAnOffset) {
  EXPECT_EQ(ReadBE16(kBytes, 0), 0x81F2u);
  EXPECT_EQ(ReadBE32(kBytes, 1), 0xF203E455u);
  EXPECT_EQ(ReadLE16(kBytes, 0), 0xF281u);
  EXPECT_EQ(ReadLE32(kBytes, 1), 0x55E403F2u);
}

TEST(ByteOrder, LeadingWordOfAShortStringFillsWithZero) {
  EXPECT_EQ(LeadingLE32(kBytes), 0xE403F281u);
  // Two bytes give 0xFF + 0x01 * 256 = 0x01FF, with the missing upper bytes as zero.
  EXPECT_EQ(LeadingLE32(std::string("\xFF\x01", 2)), 0x01FFu);
  EXPECT_EQ(LeadingLE32(""), 0u);
}

TEST(ByteOrder, StoredValuesReadBack) {
  std::array<uint8_t, 8> raw{};
  StoreLE(raw.data(), 0x8877665544332211u, 8);
  EXPECT_EQ(raw[0], 0x11);
  EXPECT_EQ(raw[7], 0x88);
  EXPECT_EQ(LoadLE(raw.data(), 8), 0x8877665544332211u);
  EXPECT_EQ(LoadLE(raw.data() + 1, 2), 0x3322u);

  std::string s = "abcdef";
  PutLE32(s, 1, 0xF1E2D3C4u);
  // The literal is split because an f right after \xF1 would be read as part of the escape.
  EXPECT_EQ(s, std::string("a\xC4\xD3\xE2\xF1"
                           "f"));
  EXPECT_EQ(LE32Bytes(0x01020304u), std::string("\x04\x03\x02\x01", 4));
}

}  // namespace
}  // namespace qv
