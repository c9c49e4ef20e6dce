/*
 * Checks the device record alone first, then the list that owns such records by serial number. The
 * record's setters keep a MAC text in step with peer type, serial number and firmware versions, so
 * the record tests set fields and read back the derived text and the one-line dump. The list tests
 * hand over records by unique_ptr, read them back as copies and change them through update
 * objects. The last test uses the program-wide list, whose contents outlive a single test.
 */
#include "devicelib/device_info.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <memory>
#include <string>

namespace qv {
namespace {

// "HH:HH:..." with x standing for any hex digit.
bool MatchesMacPattern(std::string_view text, std::string_view pattern) {
  // Equal lengths come first; they keep pattern[i] in range below.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast matters: isxdigit is undefined for a negative char other than EOF.
    const bool hex = std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    if (pattern[i] == 'H' ? !hex : text[i] != pattern[i]) return false;
  }
  return true;
}

std::unique_ptr<TQV_DeviceInfo> Info(int32_t serial, int32_t firmware = 0) {
  auto info = std::make_unique<TQV_DeviceInfo>();
  info->SetSerialNumberValue(serial);
  info->SetFirmwareVersion(firmware);
  return info;
}

TEST(DeviceInfo, StartsUnknown) {
  const TQV_DeviceInfo info;
  EXPECT_EQ(info.MACText(), "xx:xx:xx:xx:xx:xx");
  EXPECT_EQ(info.SerialNumberValue(), -1);
  EXPECT_TRUE(std::isnan(info.StartUTC()));
  EXPECT_EQ(info.HardFeature(), 0u);
  for (const auto& text : info.UserTexts()) EXPECT_EQ(text, "unknown");
  for (const auto& text : info.UserTextsW2()) EXPECT_EQ(text, "unknown");
}

TEST(DeviceInfo, ConfiguredMacPrefixesHaveTheirShape) {
  // Thirteen characters leave room for four more, such as "A:BC", to make the 17 of a full MAC
  // text.
  EXPECT_TRUE(MatchesMacPattern(kMakerMacBlockPrefix, "HH:HH:HH:HH:H"));
  EXPECT_TRUE(MatchesMacPattern(kSecondVendorMacPrefix, "HH:HH:HH"));
}

TEST(DeviceInfo, MacTextFollowsPeerSerialAndFirmware) {
  const std::string maker(kMakerMacBlockPrefix);
  const std::string second = std::string(kSecondVendorMacPrefix) + ":xx:xx:xx";
  // The maker block is completed by the low 12 bits of the serial number: 0x1ABC gives ABC, hence
  // "A:BC"; 0x7F005 gives 005, hence "0:05". An ESP peer gets that block from version 130 on. Its
  // own version decides if positive (120 beats a W2 of 200); with 0 or -1 the W2 version counts.
  struct Case {
    const char* name;
    TQV_PeerType peer;
    int32_t serial, firmware, firmware_w2;
    std::string mac;
  } cases[] = {
      {"Coldfire", QV_Peer_Coldfire, 0x1ABC, 0, 0, maker + "A:BC"},
      {"Coldfire, only low 12 bits", QV_Peer_Coldfire, 0x7F005, 0, 0, maker + "0:05"},
      {"Coldfire, no serial", QV_Peer_Coldfire, -1, 0, 0, maker + "x:xx"},
      {"ESP 1.29", QV_Peer_ESP, 0x1ABC, 129, 0, second},
      {"ESP 1.30", QV_Peer_ESP, 0x1ABC, 130, 0, maker + "A:BC"},
      {"ESP, USB-board version", QV_Peer_ESP, 0x1ABC, 0, 200, maker + "A:BC"},
      {"ESP, own version wins", QV_Peer_ESP, 0x1ABC, 120, 200, second},
      {"ESP, no version", QV_Peer_ESP, 0x1ABC, 0, 0, second},
      {"ESP, unread version", QV_Peer_ESP, 0x1ABC, -1, 140, maker + "A:BC"},
      {"unknown peer", QV_Peer_unknown, 0x1ABC, 200, 0, "xx:xx:xx:xx:xx:xx"},
      {"BQW peer", QV_Peer_BQW, 0x1ABC, 200, 0, "xx:xx:xx:xx:xx:xx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever order the fields arrive in, the last setter leaves the right text.
    TQV_DeviceInfo a;
    a.SetPeerType(c.peer);
    a.SetFirmwareVersion(c.firmware);
    a.SetFirmwareVersionW2(c.firmware_w2);
    a.SetSerialNumberValue(c.serial);
    EXPECT_EQ(a.MACText(), c.mac);
    TQV_DeviceInfo b;
    b.SetSerialNumberValue(c.serial);
    b.SetFirmwareVersionW2(c.firmware_w2);
    b.SetFirmwareVersion(c.firmware);
    // Here the peer type comes last, above it was the serial number: each must leave a text that
    // fits all four fields.
    b.SetPeerType(c.peer);
    EXPECT_EQ(b.MACText(), c.mac);
    EXPECT_EQ(c.mac.size(), 17u);
  }
}

TEST(DeviceInfo, ToStringLine) {
  TQV_DeviceInfo info;
  info.SetSerialNumberValue(0x1ABC);
  info.SetPeerType(QV_Peer_Coldfire);
  info.SetIsHRX(true);
  info.SetFirmwareVersion(114);
  info.SetFirmwareVersionW2(-1);
  info.SetHardFeature(0x00A1B2C3);
  info.SetListIndex(3);
  info.SetIPText("127.0.0.5");
  info.SetMaskText("255.255.255.0");
  info.SetUserTexts({"a", "b", "c", "d"});
  // StartUTC was not set and prints as NaN; HardFeature is padded to eight hex digits. The MAC
  // part is taken from the record, as its prefix is a configured constant.
  EXPECT_EQ(info.ToString(),
            "3: #00001ABC Peer=" + PeerTypeToText(QV_Peer_Coldfire) +
                " IsHRX=True: User=a;b;c;d UserW2=unknown;unknown;unknown;unknown "
                "FirmwareVersion=114, W2=-1 StartUTC=NaN HardFeature=00A1B2C3 IP=127.0.0.5 "
                "Mask=255.255.255.0 MAC=" +
                info.MACText());

  const TDateTime start = 45000.5;
  info.SetStartUTC(start);
  EXPECT_NE(info.ToString().find(" StartUTC=" + DateTimeToStr(start) + " HardFeature="),
            std::string::npos);

  // The unset serial number -1 prints as its 32-bit pattern, FFFFFFFF; "0: #" and those eight
  // digits make the 12 characters.
  EXPECT_EQ(TQV_DeviceInfo().ToString().substr(0, 12), "0: #FFFFFFFF");
}

TEST(DeviceInfoList, AddsEachSerialNumberOnce) {
  TQV_DeviceInfoList list;
  EXPECT_EQ(list.AddDeviceInfo(nullptr), -1);
  EXPECT_EQ(list.AddDeviceInfo(std::make_unique<TQV_DeviceInfo>()), -1);  // serial -1
  EXPECT_EQ(list.AddDeviceInfo(Info(5, 101)), 0);
  EXPECT_EQ(list.AddDeviceInfo(Info(7)), 1);
  // A known serial number returns the index of the existing entry, and the new record with
  // firmware 202 is dropped.
  EXPECT_EQ(list.AddDeviceInfo(Info(5, 202)), 0);
  EXPECT_EQ(list.Count(), 2u);

  const auto five = list.FindBySerialNumber(5);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->FirmwareVersion(), 101);  // the first object stays
  EXPECT_EQ(five->ListIndex(), 0);
  EXPECT_EQ(list.FindBySerialNumber(7)->ListIndex(), 1);
  EXPECT_FALSE(list.FindBySerialNumber(9).has_value());
}

TEST(DeviceInfoList, ReadersGetCopiesAndWritesGoThroughTheList) {
  TQV_DeviceInfoList list;
  list.AddDeviceInfo(Info(0x1ABC));

  auto copy = list.FindBySerialNumber(0x1ABC);
  ASSERT_TRUE(copy);
  copy->SetIPText("changed on the copy");
  EXPECT_EQ(list.FindBySerialNumber(0x1ABC)->IPText(), "");

  TQV_DeviceInfoUpdate update;
  update.PeerType = QV_Peer_ESP;
  update.FirmwareVersion = 130;
  update.IPText = "127.0.0.9";
  // Peer type and version arrive in one update, and the MAC text follows: ESP with 130 moves to
  // the maker block.
  const auto updated = list.UpdateDeviceInfo(0x1ABC, update);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->IPText(), "127.0.0.9");
  EXPECT_EQ(updated->MACText(), std::string(kMakerMacBlockPrefix) + "A:BC");

  // Fields not named in an update keep what an earlier update wrote.
  TQV_DeviceInfoUpdate second;
  second.IsHRX = true;
  list.UpdateDeviceInfo(0x1ABC, second);
  const auto now = list.FindBySerialNumber(0x1ABC);
  EXPECT_TRUE(now->IsHRX());
  EXPECT_EQ(now->IPText(), "127.0.0.9");
  EXPECT_EQ(now->FirmwareVersion(), 130);

  // An update for an unknown serial number returns nothing and adds no entry.
  EXPECT_FALSE(list.UpdateDeviceInfo(0x2222, update).has_value());
  EXPECT_EQ(list.Count(), 1u);
}

TEST(DeviceInfoList, ProgramWideListIsOneObject) {
  TQV_DeviceInfoList& list = GlobalDeviceInfoList();
  EXPECT_EQ(&list, &GlobalDeviceInfoList());
  const int32_t index = list.AddDeviceInfo(Info(0x4242));
  // Not compared with 0: other code in the same process may have added devices to this list
  // before.
  EXPECT_GE(index, 0);
  EXPECT_EQ(GlobalDeviceInfoList().FindBySerialNumber(0x4242)->ListIndex(), index);
}

}  // namespace
}  // namespace qv
