/*
 * Checks how a combined firmware file is recognised by its name, checked for its size and split
 * into a LAN and a USB image. The images alternate in chunks of 117 bytes, LAN first, and both
 * lengths stand after the first pair, at offset 234. Files are put together by hand where the
 * layout itself is tested and by MixImages elsewhere; Split then gathers the result code, images
 * and error text. Success is 0, a failed size check -8 and a failed split -7.
 */
#include "uploader/mixed_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/support/log_capture.h"
#include "tests/uploader/test_image.h"

namespace qv {
namespace {

// Builds the 8 size bytes, LAN then USB, each low byte first: 300 and 200 give 2C 01 00 00 C8 00
// 00 00. The cast to unsigned keeps the bits of a negative size, so -100 gives 9C FF FF FF.
std::string Sizes(int32_t lan, int32_t usb) {
  std::string s;
  for (int32_t v : {lan, usb}) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * i)));
  }
  return s;
}

TEST(CheckMixedStream, SizeRules) {
  // The first LAN and USB chunks, 117 bytes each. With the 8 size bytes after them, 242 is the
  // smallest size that can pass.
  const std::string chunks(234, 'x');
  struct Case {
    std::string stream;
    int32_t result;
  } cases[] = {
      {std::string(241, 'x'), -8},                 // too small
      {chunks + Sizes(117, 117), 0},               // 242 = 117 + 117 + 8
      {chunks + Sizes(117, 118), -8},              // one byte missing
      {chunks + Sizes(116, 117), -8},              // one byte too many
      {chunks + Sizes(-100, 334), -8},             // sums to 242, but a size is negative
      {chunks + Sizes(INT32_MAX, INT32_MAX), -8},  // the sum does not wrap
      {chunks + Sizes(300, 200) + std::string(266, 'y'), 0},
  };
  test::LogCapture log;
  const TUp_LogTarget target{log.Id(), "TQV_Uploader"};
  for (const auto& c : cases) {
    EXPECT_EQ(CheckMixedStream(target, c.stream), c.result) << c.stream.size();
  }
  EXPECT_EQ(log.Count("ERROR: TQV_Uploader.CheckMixedStream file too small: 241"), 1u);
  EXPECT_EQ(log.Count("TQV_Uploader.CheckMixedStream invalid size: needed=243 found=242"), 1u);
  // Twice INT32_MAX plus 8, which needs 64 bits; in 32 bits it would wrap to 6.
  EXPECT_EQ(log.Count("needed=4294967302 found=242"), 1u);
  EXPECT_EQ(log.Count("TQV_Uploader.CheckMixedStream sizeNet=300"), 1u);
  EXPECT_EQ(log.Count("TQV_Uploader.CheckMixedStream ok"), 2u);
}

TEST(IsMixedFileName, TheNamesTheDialogOffersForATwoSidedRun) {
  // As the cases show, the name starts with J2_, or Quiv_ and then J2_, and has W2_ further on, in
  // upper or lower case. W2 without its underscore does not count, nor does a match in the folder.
  const std::pair<const char*, bool> cases[] = {
      {"/fw/J2_W2_1_30_250721.bin", true},
      {"/fw/j2_w2_1_30_250721.bin", true},
      {"J2_W2_x", true},
      {"/fw/Quiv_J2_W2_1_30.bin", true},
      {"/fw/J2_1_30_W2_1_32_250721.bin", true},
      {"/fw/J2__W2_.bin", true},
      {"/fw/J2_W2.bin", false},
      {"/fw/J2_1_30_250721.bin", false},
      {"/fw/W2_1_32_250721.bin", false},
      {"/fw/X_J2_1_W2_1.bin", false},
      {"/fw/J2W2_1.bin", false},
      {"/J2_W2_files/W2_1_32_250721.bin", false},
      {"", false},
  };
  for (const auto& [name, mixed] : cases) EXPECT_EQ(IsMixedFileName(name), mixed) << name;
}

struct TSplit {
  int32_t result;
  std::string lan, usb, error;
};

// The default log target serves tests that look only at the outcome. The last argument is the name
// printed in the final ok line.
TSplit Split(std::string_view stream, const TUp_LogTarget& log = {}) {
  TSplit s;
  s.result = DoUnMixStream(log, stream, s.lan, s.usb, s.error, "mixed.bin");
  return s;
}

TEST(DoUnMixStream, SplitsByTheDocumentedLayout) {
  // LAN 300, USB 200 (508 bytes): LAN 117, USB 117, sizes, LAN 117, USB 83, LAN 66.
  std::mt19937_64 rng(300200);
  const std::string lan = test::RandomBytes(rng, 300);
  const std::string usb = test::RandomBytes(rng, 200);
  const std::string file = lan.substr(0, 117) + usb.substr(0, 117) + Sizes(300, 200) +
                           lan.substr(117, 117) + usb.substr(117, 83) + lan.substr(234, 66);
  ASSERT_EQ(file.size(), 508u);
  test::LogCapture log;
  const TSplit s = Split(file, {log.Id(), "TQV_Uploader"});
  EXPECT_EQ(s.result, 0) << s.error;
  EXPECT_EQ(s.lan, lan);
  EXPECT_EQ(s.usb, usb);
  EXPECT_EQ(log.Count("TQV_Uploader.DoUnMixStream size=508"), 1u);
  EXPECT_EQ(log.Count("TQV_Uploader.DoUnMixStream sizeNet=300"), 1u);
  EXPECT_EQ(log.Count("TQV_Uploader.DoUnMixStream sizeUsb=200"), 1u);
  // "Letzter Happen" is German for last bite, the short final chunk: 200 - 117 = 83 for USB and
  // 300 - 2 * 117 = 66 for LAN.
  EXPECT_EQ(log.Count("TQV_Uploader.DoUnMixStream USB letzter Happen=83"), 1u);
  EXPECT_EQ(log.Count("TQV_Uploader.DoUnMixStream Net letzter Happen=66"), 1u);
  EXPECT_EQ(log.Count("TQV_Uploader.DoUnMixStream ok mixed.bin"), 1u);
}

TEST(DoUnMixStream, LastShortChunkGoesToTheSideItBelongsTo) {
  // LAN 300, USB 130 (438 bytes): LAN 117, USB 117, sizes, LAN 117, USB 13, LAN 66. Taking all
  // 79 bytes left for the USB side would leave the LAN image at 234 bytes.
  std::mt19937_64 rng(300130);
  const std::string lan = test::RandomBytes(rng, 300);
  const std::string usb = test::RandomBytes(rng, 130);
  const std::string file = lan.substr(0, 117) + usb.substr(0, 117) + Sizes(300, 130) +
                           lan.substr(117, 117) + usb.substr(117, 13) + lan.substr(234, 66);
  ASSERT_EQ(file.size(), 438u);
  ASSERT_EQ(CheckMixedStream({}, file), 0);
  const TSplit s = Split(file);
  EXPECT_EQ(s.result, 0) << s.error;
  EXPECT_EQ(s.lan, lan);
  EXPECT_EQ(s.usb, usb);
}

// The first split rule, kept here only to show that every file it split still splits the same.
TSplit FirstRuleSplit(std::string_view in) {
  TSplit s;
  int32_t size_net = 0, size_usb = 0;
  bool first = true;
  size_t pos = 0;
  auto take = [&](std::string& side, int32_t size) {
    // In the first round the sizes are still unknown, so both sides take a chunk without this
    // test.
    if (!first && static_cast<int64_t>(side.size()) >= size) return;
    size_t n = 117;
    // With fewer than 117 bytes left, the side whose turn it is takes them all, whatever it needs.
    // For 300/118, USB gets the last 67 bytes instead of 1, ends at 184, and the split is refused.
    if (in.size() - pos < 117) {
      n = in.size() - pos;
    } else if (size > 0 && size - static_cast<int64_t>(side.size()) < 117) {
      n = size - side.size();
    }
    side.append(in.substr(pos, n));
    pos += n;
  };
  // The limit on rounds ends the loop when both sides are full but bytes remain, because pos then
  // no longer moves.
  for (int rounds = 0; pos < in.size() && rounds < 100000; ++rounds) {
    take(s.lan, size_net);
    take(s.usb, size_usb);
    if (first) {
      // Needs a file of at least 242 bytes, which the smallest pair below, 117/117, just gives.
      // memcpy reads in the host's byte order, so this expects a little-endian machine.
      std::memcpy(&size_net, in.data() + pos, 4);
      std::memcpy(&size_usb, in.data() + pos + 4, 4);
      pos += 8;
      first = false;
    }
  }
  s.result = (s.lan.size() == static_cast<size_t>(size_net) &&
              s.usb.size() == static_cast<size_t>(size_usb))
                 ? 0
                 : -7;
  return s;
}

TEST(DoUnMixStream, EverySizeCombinationSplitsBack) {
  // 117 is the least, as each side gives a full chunk before the sizes. Several others lie around
  // multiples of 117, where the last chunk is 116, 117 or 1 bytes long; 4097 is 35 chunks and 2
  // bytes.
  const size_t sizes[] = {117, 118, 200, 233, 234, 235, 300, 350, 351, 352, 468, 1000, 4097};
  std::mt19937_64 rng(117);
  int first_rule_refused = 0;
  for (size_t lan_size : sizes) {
    for (size_t usb_size : sizes) {
      const std::string lan = test::RandomBytes(rng, lan_size);
      const std::string usb = test::RandomBytes(rng, usb_size);
      const std::string file = test::MixImages(lan, usb);
      ASSERT_EQ(CheckMixedStream({}, file), 0);
      const TSplit s = Split(file);
      EXPECT_EQ(s.result, 0) << lan_size << "/" << usb_size << ": " << s.error;
      EXPECT_TRUE(s.lan == lan && s.usb == usb) << lan_size << "/" << usb_size;
      const TSplit before = FirstRuleSplit(file);
      if (before.result == 0) {
        EXPECT_TRUE(before.lan == s.lan && before.usb == s.usb) << lan_size << "/" << usb_size;
      } else {
        ++first_rule_refused;
      }
    }
  }
  EXPECT_GT(first_rule_refused, 0);  // the table holds cases like 300/130
}

TEST(DoUnMixStream, BrokenFilesFailWithTheirSide) {
  std::mt19937_64 rng(5);
  const std::string file =
      test::MixImages(test::RandomBytes(rng, 300), test::RandomBytes(rng, 200));
  const std::string usb_last =  // the USB image ends last
      test::MixImages(test::RandomBytes(rng, 200), test::RandomBytes(rng, 300));
  // Cut at 400 bytes, LAN has 234 and USB 158; both are short, and LAN is named. Cut at 200, the
  // file ends before the sizes, hence expected=0.
  struct Case {
    std::string stream;
    const char* error;
  } cases[] = {
      {file.substr(0, file.size() - 1), "LAN file failed: size expected=300 size found=299"},
      {file.substr(0, 400), "LAN file failed: size expected=300 size found=234"},
      {usb_last.substr(0, usb_last.size() - 1),
       "USB file failed: size expected=300 size found=299"},
      {file + "zz", "Combined file failed: 2 bytes after both images"},
      {file.substr(0, 200), "LAN file failed: size expected=0 size found=117"},
  };
  test::LogCapture log;
  for (const auto& c : cases) {
    const TSplit s = Split(c.stream, {log.Id(), "TQV_Uploader"});
    EXPECT_EQ(s.result, -7) << c.stream.size();
    EXPECT_EQ(s.error, c.error);
    // A failed split hands back neither image, even in the first case, where USB was complete.
    EXPECT_TRUE(s.lan.empty() && s.usb.empty());
  }
  EXPECT_EQ(log.Count("ERROR: TQV_Uploader.DoUnMixStream LAN file failed: size expected=300 "
                      "size found=299"),
            1u);
}

}  // namespace
}  // namespace qv
