// The simulated device's demo firmware: the combined file must split, by the program's own
// splitter, into exactly the two images the boards are then checked against.
#include "sim/demo_image.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv::sim
