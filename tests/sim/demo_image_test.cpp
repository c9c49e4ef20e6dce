// The simulated device's demo firmware: the combined file must split, by the program's own
// splitter, into exactly the two images the boards are then checked against.
#include "sim/demo_image.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/board_core.h"
#include "uploader/fpga_file.h"
#include "uploader/mixed_image.h"

namespace qv::sim {
namespace {

struct Split {
  int32_t result = -1;
  std::string lan, usb, error;
};

Split Unmix(std::string_view combined) {
  Split s;
  s.result = DoUnMixStream(TUp_LogTarget{}, combined, s.lan, s.usb, s.error, "J2_W2_demo.bin");
  return s;
}

std::string Pattern(size_t n, char first) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

TEST(DemoFirmware, EachSizeSplitsBackIntoItsTwoImages) {
  // Chunk edges on either side, one side complete long before the other, either side longer.
  const struct {
    size_t lan, usb;
  } cases[] = {{117, 117}, {118, 117}, {117, 234}, {300, 200}, {5000, 120}, {150, 4000}};
  for (const auto& c : cases) {
    const std::string lan = Pattern(c.lan, 'a');
    const std::string usb = Pattern(c.usb, 'A');
    const std::string combined = CombineImages(lan, usb);
    EXPECT_EQ(combined.size(), c.lan + c.usb + 8);
    const Split s = Unmix(combined);
    ASSERT_EQ(s.result, 0) << c.lan << "/" << c.usb << ": " << s.error;
    EXPECT_EQ(s.lan, lan) << c.lan << "/" << c.usb;
    EXPECT_EQ(s.usb, usb) << c.lan << "/" << c.usb;
  }
}

TEST(DemoFirmware, TheDemoFileCarriesTheDemoImagesAndIsTheSameEveryTime) {
  const DemoFirmware fw = MakeDemoFirmware();
  // The LAN image ends inside a 1440-byte piece, the USB image inside a 128-byte code block.
  EXPECT_NE(fw.lan.size() % 1440, 0u);
  EXPECT_NE(fw.usb.size() % 128, 0u);
  EXPECT_NE(fw.lan, fw.usb.substr(0, fw.lan.size()));
  const Split s = Unmix(fw.combined);
  ASSERT_EQ(s.result, 0) << s.error;
  EXPECT_EQ(s.lan, fw.lan);
  EXPECT_EQ(s.usb, fw.usb);
  EXPECT_EQ(MakeDemoFirmware().combined, fw.combined);
  EXPECT_NE(MakeDemoFirmware(fw.lan.size(), fw.usb.size(), 1).combined, fw.combined);
}

// The demo's FPGA file is one the program takes for the simulated board: a MicroSemi file by
// its name, a DAT image whose header, records and data lie within it (with records and data to
// send), the board's device ID and a design of the board's variant.
TEST(DemoFpgaFile, TheProgramTakesItForTheSimulatedBoard) {
  const std::string dat = MakeDemoFpgaFile();
  EXPECT_EQ(MakeDemoFpgaFile(), dat) << "the same file at every start";
  EXPECT_EQ(FpgaFileKind(kDemoFpgaName), ufk_MicroSemi);
  std::string error;
  EXPECT_TRUE(CheckDatImage(dat, error)) << error;
  const auto info = DatHeaderInfo(dat, error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->FileDeviceID, fmt::format("{:08X}", kFpgaDeviceCode & 0x0FFFFFFF));
  EXPECT_EQ(info->FileUserCode, "260721.21");
  EXPECT_EQ(BoardVariantFromUserCode(kDemoFpgaUserCode), BoardVariantFromUserCode(kFpgaUserCode));
  EXPECT_NE(BoardVariantFromUserCode(kDemoFpgaUserCode), kFpgaBoardVariantUnknown);

  // The header's own account of itself, byte by byte.
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(dat.at(at)); };
  const auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 |
                                 byte(at + 3) << 24);
  };
  EXPECT_EQ(byte(24), kDatHeaderSize) << "header size";
  EXPECT_EQ(le32(25), dat.size()) << "image size";
  const size_t records = byte(68);
  EXPECT_GE(records, 1u);
  const size_t data = kDatHeaderSize + records * kDatRecordSize;
  EXPECT_GT(dat.size(), data) << "image bytes after the lookup table";
  size_t covered = 0;
  for (size_t r = 0; r < records; ++r) {
    const size_t at = kDatHeaderSize + r * kDatRecordSize;
    EXPECT_EQ(le32(at + 1), data + covered) << "record " << r << " follows the one before";
    EXPECT_GT(le32(at + 5), 0u) << "record " << r;
    covered += le32(at + 5);
  }
  EXPECT_EQ(data + covered, dat.size()) << "the records share the data";
}

}  // namespace
}  // namespace qv::sim
