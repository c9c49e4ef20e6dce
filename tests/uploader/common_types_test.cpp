/*
 * Pins down the texts, number rules and reset behaviour of the shared uploader types. The tests
 * work on plain values without a device: they go from result codes and processor names through
 * progress records and their slots to version and device records, and end with the texts for
 * window bounds. Expected values are written out as literals, so a changed text, slot number or
 * initial value shows up here.
 */
#include "uploader/common_types.h"

#include <gtest/gtest.h>

#include <climits>

namespace qv {
namespace {

// Codes 4 and -23 lie just outside the known range of 3 down to -22 and must give the fallback
// with the number in it; INT32_MIN checks that the most negative value prints whole.
TEST(ResultCodeText, EveryCodeAndTheFallBack) {
  const std::pair<int32_t, const char*> cases[] = {
      {3, "Thread running"},
      {2, "Flash unchanged"},
      {1, "Canceled by user"},
      {0, "No error"},
      {-1, "File not found"},
      {-2, "Open error"},
      {-3, "Write error"},
      {-4, "Format error in S-Record"},
      {-5, "Read error"},
      {-6, "Programming failed"},
      {-7, "Download failed"},
      {-8, "Invalid parameter"},
      {-9, "Quiv device missing"},
      {-10, "Timeout"},
      {-11, "No connection"},
      {-12, "Command denied"},
      {-13, "Access via network not supported, Firmwareversion >=19 needed"},
      {-14, "Not a bootloader file"},
      {-15, "Not a firmware file"},
      {-16, "No reset, please reset Quiv device manually"},
      {-17, "Too many user"},
      {-18, "Re-Power needed"},
      {-19, "Reference clock error"},
      {-20, "Hardware fault"},
      {-21, "FPGA read action error"},
      {-22, "Operating system not supported"},
      {4, "Unknown: 4"},
      {-23, "Unknown: -23"},
      {INT32_MIN, "Unknown: -2147483648"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(ResultCodeText(code), text) << code;
}

TEST(ProcessorType, TextsAndPartner) {
  EXPECT_EQ(TargetText(upp_USB), "USB");
  EXPECT_EQ(TargetText(upp_LAN), "LAN");
  EXPECT_EQ(TargetText(2), "");
  EXPECT_EQ(PartnerProcessor(upp_USB), upp_LAN);
  EXPECT_EQ(PartnerProcessor(upp_LAN), upp_USB);
  // The seventh entry is for state 6, one past the last named state, which must give an empty
  // text.
  const char* states[] = {"None", "Running", "Done", "Failed", "Detached", "Attached", ""};
  for (uint8_t s = 0; s < 7; ++s) EXPECT_EQ(ProgressStateText(s), states[s]);
}

TEST(Progress, AddNeverPassesTotal) {
  TUp_Progress p;
  p.Start(10);
  EXPECT_EQ(p.State, ups_Running);
  p.Add(4);
  EXPECT_EQ(p.Position, 4);
  // 4 + 100 would be 104; the position stops at the total of 10.
  p.Add(100);
  EXPECT_EQ(p.Position, 10);
  p.Add(INT32_MAX);  // would wrap in 32 bits
  EXPECT_EQ(p.Position, 10);

  TUp_Progress none;  // Total 0: nothing planned, nothing advances
  none.Start(0);
  none.Add(1);
  none.Add(5);
  EXPECT_EQ(none.Position, 0);

  // Failed changes the state only, so the position reached stays readable.
  p.Failed();
  EXPECT_EQ(p.State, ups_Failed);
  EXPECT_EQ(p.Position, 10);
  EXPECT_EQ(p.Total, 10);
  p.Done();
  EXPECT_TRUE(p.Equals(TUp_Progress{ups_Done, 10, 10}));
  p.Clear();
  EXPECT_TRUE(p.Equals(TUp_Progress{}));
}

// The quotient is cut, not rounded: 3 of 7 is 42.86 and gives 42, and -3 of 7 gives -42 where
// rounding down would give -43. A total of 0 gives 0 instead of a division by zero.
TEST(Progress, PercentIn64BitsTruncatedTowardZero) {
  struct Case {
    int32_t position, total;
    int64_t percent;
  } cases[] = {
      {3, 7, 42},
      {0, 0, 0},
      {5, 0, 0},
      {7, 7, 100},
      {INT32_MAX, INT32_MAX, 100},  // position * 100 overflows 32 bits
      {-3, 7, -42},
      {1, 3, 33},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressPercent({ups_Running, c.position, c.total}), c.percent)
        << c.position << "/" << c.total;
  }
}

// The USB steps end at slot 6 and the LAN steps at 13; the saved read-config copies follow at 14
// and 15, outside the comparison.
TEST(Progress, SlotsAndArrayComparison) {
  EXPECT_EQ(ProgressSlot(upp_USB, ustep_ReadVersion), 0);
  EXPECT_EQ(ProgressSlot(upp_USB, ustep_Reset), 6);
  EXPECT_EQ(ProgressSlot(upp_LAN, ustep_ReadConfig), 8);
  EXPECT_EQ(ProgressSlot(upp_LAN, ustep_Reset), 13);
  EXPECT_EQ(SavedReadConfigSlot(upp_USB), 14);
  EXPECT_EQ(SavedReadConfigSlot(upp_LAN), 15);

  TUp_ProgressArray a{};
  TUp_ProgressArray b{};
  b[14].Start(5);
  b[15].Done();
  EXPECT_TRUE(ProgressArraysEqual(a, b));  // the saved copies do not count
  // The first USB slot, the first after the USB steps and the last before the saved copies: the
  // edges of the compared range.
  for (int slot : {0, 7, 13}) {
    TUp_ProgressArray c = a;
    c[slot].Position = 1;
    EXPECT_FALSE(ProgressArraysEqual(a, c)) << slot;
  }
}

// The number is major * 100 + minor, so 1.14 gives 114 and -1 with 5 gives -95. Both at -1 mean
// unknown and give -1, where the formula would give -101.
TEST(VersionInfo, VersionNumber) {
  struct Case {
    int32_t major, minor, number;
  } cases[] = {
      {-1, -1, -1}, {0, -1, -1}, {1, 14, 114}, {1, 32, 132}, {-1, 5, -95}, {0, 0, 0}, {2, 0, 200},
  };
  for (const auto& c : cases) {
    TUp_VersionInfo v;
    v.Major = c.major;
    v.Minor = c.minor;
    EXPECT_EQ(v.VersionNumber(), c.number) << c.major << "." << c.minor;
  }
}

TEST(VersionInfo, BoardMarksAndInit) {
  TUp_VersionInfo v;
  v.FirmwareText = "ZRV2_J1_LAN";
  v.VariantText = "ZRV2-HRX";
  EXPECT_TRUE(v.IsJ1Board());
  EXPECT_TRUE(v.IsHRXDevice());
  v.FirmwareText = "ZRV2_J2_LAN";
  v.VariantText = "ZRV2";
  EXPECT_FALSE(v.IsJ1Board());
  EXPECT_FALSE(v.IsHRXDevice());

  v.Major = 1;
  v.Minor = 2;
  v.HardFeature = 0x55;
  v.SerialNumber = 7;
  v.VersionText = "x";
  v.Init();
  // Init returns the version to unknown, -1, and not to 0, which is the number of version 0.0.
  EXPECT_EQ(v.VersionNumber(), -1);
  EXPECT_EQ(v.HardFeature, 0u);
  EXPECT_EQ(v.SerialNumber, -1);
  EXPECT_TRUE(v.FirmwareText.empty());
  EXPECT_TRUE(v.VersionText.empty());
}

TEST(DeviceInfo, PartsInitialiseApart) {
  // Each call builds a fresh record with values unlike the initial ones, so every check below
  // shows what one Init method resets and what it leaves.
  auto filled = [] {
    TUp_DeviceInfo d;
    // Clear leaves a serial number of 0 while InitFlash sets -1, which is how the checks tell
    // whether InitFlash ran.
    d.Flash.Clear();
    d.PartnerFlash.Clear();
    d.PartnerName = "zrv2";
    d.InvalidIP = "10.0.0.9";
    d.UserCount = 2;
    d.UsersText = "u";
    d.PartnerUserCount = 1;
    d.PartnerUsersText = "p";
    d.PartnerDateString = "20260721";
    d.PartnerVersionString = "0132";
    d.Version.Major = 1;
    d.Version.Minor = 32;
    d.Version.SerialNumber = 42;
    d.Version.VersionText = "1.32";
    return d;
  };

  TUp_DeviceInfo d = filled();
  d.InitUsers();
  EXPECT_EQ(d.UserCount, -1);
  EXPECT_EQ(d.PartnerUserCount, -1);
  EXPECT_TRUE(d.UsersText.empty() && d.PartnerUsersText.empty());
  // InitUsers also empties the partner's date and version strings, not just the user counts and
  // texts.
  EXPECT_TRUE(d.PartnerDateString.empty() && d.PartnerVersionString.empty());
  EXPECT_EQ(d.VersionNumber(), 132);  // untouched
  EXPECT_EQ(d.Flash.SerialNumber, 0);

  d = filled();
  d.InitFlash();
  EXPECT_EQ(d.Flash.SerialNumber, -1);
  EXPECT_EQ(d.PartnerFlash.Password, 0xFFFFFFFFu);
  EXPECT_EQ(d.UserCount, 2);
  EXPECT_FALSE(d.VersionTextEmpty());

  d = filled();
  d.InitVersion();
  EXPECT_TRUE(d.VersionTextEmpty());
  EXPECT_EQ(d.SerialNumber(), -1);
  EXPECT_EQ(d.PartnerName, "zrv2");

  d = filled();
  // Init covers all three parts, and also the partner name and the invalid IP, which InitVersion
  // alone leaves or does not show.
  d.Init();
  EXPECT_TRUE(d.PartnerName.empty() && d.InvalidIP.empty());
  EXPECT_EQ(d.UserCount, -1);
  EXPECT_EQ(d.Flash.SerialNumber, -1);
  EXPECT_EQ(d.VersionNumber(), -1);
}

// ControlBoundsText prints its four numbers as given, but RectText takes right and bottom edges
// and prints width and height: 650 - 10 = 640 and 500 - 20 = 480. With negative edges, 100 -
// (-100) = 200.
TEST(BoundsTexts, ControlAndRect) {
  EXPECT_EQ(ControlBoundsText(10, -20, 640, 480), "10,-20,640,480");
  EXPECT_EQ(RectText(10, 20, 650, 500), "10,20,640,480");
  EXPECT_EQ(RectText(-100, -50, 100, 50), "-100,-50,200,100");
}

}  // namespace
}  // namespace qv
