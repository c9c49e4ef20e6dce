// What the device learns about its board: users, FPGA type, hardware features, versions and
// the entry in the program-wide device list.
#include <gtest/gtest.h>

#include "devicelib/base_device.h"
#include "devicelib/date_time.h"
#include "tests/support/fake_device.h"
#include "tests/support/log_capture.h"

namespace qv::test {
namespace {

using namespace std::string_literals;

class BaseDeviceBoardTest : public ::testing::Test {
 protected:
  LogCapture log_;
  FakeDevice dev_{QV_CDC, log_.Id()};
};

TEST_F(BaseDeviceBoardTest, UsersTableNamesEachSlot) {
  dev_.SetUserConnected("\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x03\xC0\xA8\x01\x14"s);
  const std::string expected = "Connected: ---     USB     CAN     192.168.1.20     ";
  EXPECT_EQ(dev_.UsersText(), expected);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetUserConnected " + expected), 1);

  dev_.SetUserConnected("\x00\x00\x00\x04\x00\x00\x00\x01\x0A\x00\x00\x02\x00\x00\x00\x00"s);
  EXPECT_EQ(dev_.UsersText(), "Connected: Serial     0.0.0.1     10.0.0.2     ---     ");

  dev_.SetUserConnected("\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x03\xC0\xA8\x01"s);
  EXPECT_EQ(dev_.UsersText(), "");
  EXPECT_EQ(
      log_.Errors("TQV_BaseDevice.SetUserConnected invalid string 000000000000000200000003C0A801"),
      1);
}

class FpgaVersionTest : public BaseDeviceBoardTest {
 protected:
  void SetUp() override {
    SetNowSource([] { return EncodeDateTime({2024, 6, 1, 12, 0, 0, 0}); });
  }
  void TearDown() override { SetNowSource(nullptr); }
};

TEST_F(FpgaVersionTest, DecisionTable) {
  struct Case {
    TQV_PeerType peer;
    int32_t firmware;
    std::string text;
    TFPGAType type;
    std::string line;  // expected log text
    bool error;
  } cases[] = {
      {QV_Peer_Coldfire, 0, "FFFFFF.FF", QV_FPGA_cleared, "SetFFPGAVersion: empty FPGA", true},
      {QV_Peer_ESP, 130, "FFFFFF.FF", QV_FPGA_cleared, "SetFFPGAVersion: empty FPGA", true},
      {QV_Peer_Coldfire, 60, "230101.01", QV_FPGA_Altera,
       "SetFFPGAVersion: Peer=Coldfire Firmware=60 FPGATpe=Altera", false},
      {QV_Peer_Coldfire, 60, "", QV_FPGA_Altera,
       "SetFFPGAVersion: Peer=Coldfire Firmware=60 FPGATpe=Altera", false},
      {QV_Peer_ESP, 123, "FFFFFF.FF", QV_FPGA_MicroSemi,
       "SetFFPGAVersion: Peer=ESP Firmware=123 FPGATpe=MicroSemi", false},
      {QV_Peer_ESP, 130, "210315.01", QV_FPGA_unknown,
       "SetFFPGAVersion: FPGA kann nicht bestimmt werden", false},
      {QV_Peer_Coldfire, 80, "210315.01", QV_FPGA_Altera, "SetFFPGAVersion: FPGA type=Altera",
       false},
      {QV_Peer_Coldfire, 0, "211231.7", QV_FPGA_Altera, "SetFFPGAVersion: FPGA type=Altera", false},
      {QV_Peer_Coldfire, 80, "220315.01", QV_FPGA_unknown,
       "SetFFPGAVersion: FPGA kann nicht bestimmt werden", false},
      {QV_Peer_ESP, 130, "", QV_FPGA_unknown, "SetFFPGAVersion: empty string", true},
      {QV_Peer_ESP, 130, "250101.01", QV_FPGA_unknown,
       "SetFFPGAVersion: illegal FPGA year 250101.01, CurrentYear=2024", true},
      {QV_Peer_ESP, 130, "241301.01", QV_FPGA_unknown,
       "SetFFPGAVersion: illegal FPGA month 241301.01", true},
      {QV_Peer_ESP, 130, "240100.01", QV_FPGA_unknown,
       "SetFFPGAVersion: illegal FPGA day 240100.01", true},
      {QV_Peer_Coldfire, 80, "2A0315.01", QV_FPGA_unknown,
       "SetFFPGAVersion: illegal FPGA version 2A0315.01", true},
      {QV_Peer_Coldfire, 80, "2103", QV_FPGA_unknown, "SetFFPGAVersion: illegal FPGA version 2103",
       true},
  };
  for (const auto& c : cases) {
    FakeDevice dev(QV_CDC, log_.Id());
    dev.StorePeerType(c.peer);
    dev.SetFirmwareVersionNumber(c.firmware);
    log_.Mark();
    dev.SetFFPGAVersion(c.text);
    const std::string what =
        PeerTypeToText(c.peer) + " " + std::to_string(c.firmware) + " \"" + c.text + "\"";
    EXPECT_EQ(dev.FPGAType(), c.type) << what;
    EXPECT_EQ(dev.FPGAVersion(), c.text) << what;
    const std::string line = "TQV_BaseDevice." + c.line;
    EXPECT_EQ(c.error ? log_.Errors(line) : log_.Plain(line), 1) << what << "\n" << log_.Dump();
  }
}

TEST_F(FpgaVersionTest, AKnownTypeIsNotDecidedAgainForTheSameText) {
  dev_.StorePeerType(QV_Peer_ESP);
  dev_.SetFirmwareVersionNumber(130);
  dev_.SetFFPGAVersion("FFFFFF.FF");
  log_.Mark();
  dev_.SetFFPGAVersion("FFFFFF.FF");
  EXPECT_EQ(dev_.FPGAType(), QV_FPGA_cleared);
  EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();

  // An undecided type is decided again.
  dev_.SetFFPGAVersion("210315.01");
  log_.Mark();
  dev_.SetFFPGAVersion("210315.01");
  EXPECT_EQ(log_.Plain("FPGA kann nicht bestimmt werden"), 1);
}

TEST_F(BaseDeviceBoardTest, HardFeature32KeepsTheLowWordInStep) {
  dev_.SetHardFeature32(0x00004000);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetHardFeature32 old=00000000, new=00004000"), 1);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetHardFeature32 -> HardFeature old=0000, new=4000"), 1);
  log_.Mark();

  dev_.SetHardFeature32(0x00014000);
  EXPECT_EQ(dev_.HardFeature32(), 0x00014000u);
  EXPECT_EQ(dev_.HardFeature(), 0x4000);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetHardFeature32 old=00004000, new=00014000"), 1);
  EXPECT_EQ(log_.Plain("-> HardFeature"), 0);

  log_.Mark();
  dev_.SetHardFeature32(0x00014000);
  dev_.SetHardFeature(0x4000);
  EXPECT_TRUE(log_.Lines().empty()) << "no change, no line";
  dev_.SetHardFeature(0x0001);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetHardFeature old=4000, new=0001"), 1);
  EXPECT_EQ(dev_.HardFeature32(), 0x00014000u) << "the 16-bit setter leaves the 32-bit word";
}

TEST_F(BaseDeviceBoardTest, VersionSettersLogChanges) {
  dev_.SetESPFirmwareVersion(1, 13);
  log_.Mark();
  dev_.SetESPFirmwareVersion(1, 14);
  dev_.SetESPFirmwareVersion(1, 14);
  EXPECT_EQ(dev_.ESPFirmwareMajor(), 1);
  EXPECT_EQ(dev_.ESPFirmwareMinor(), 14);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetESPFirmwareVersion old=1.13 new=1.14"), 1);
  EXPECT_EQ(log_.Lines().size(), 1u);

  dev_.SetCFUserID(3);
  dev_.SetCFUserID(3);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetCFUserID old=255, new=3"), 1);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetCFUserID old=3, new=3"), 1) << "always logged";

  dev_.SetZRVReportHeader(0x1234);
  dev_.SetZRVReportHeader(0x1234);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetZRVReportHeader: old=FFFF new=1234"), 1);
  EXPECT_EQ(log_.Plain("SetZRVReportHeader"), 1);

  dev_.SetCmdResponse(crt_login);
  dev_.SetCmdResponse(crt_login);
  EXPECT_EQ(dev_.CmdResponse(), crt_login);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetCmdResponse " + CmdTypeToText(crt_login)), 1);

  dev_.SetLowLevelLog(true);
  dev_.SetLowLevelLog(true);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetLowLevelLog True"), 1);

  dev_.SetSerialNumberValue(0x1ABC);
  dev_.SetSerialNumberValue(0x1ABC);
  EXPECT_TRUE(dev_.SerialNumberKnown());
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetSerialNumberValue old=FFFFFFFF, new=00001ABC"), 1);
  EXPECT_EQ(log_.Plain("SetSerialNumberValue"), 1);
}

TEST_F(BaseDeviceBoardTest, NewEspFirmwareIsKnownFromVersion114) {
  struct Case {
    TQV_PeerType peer;
    int32_t number;
    uint8_t is_new;
  } cases[] = {{QV_Peer_ESP, 113, 0}, {QV_Peer_ESP, 114, 1}, {QV_Peer_Coldfire, 200, 255}};
  for (const auto& c : cases) {
    FakeDevice dev(QV_CDC, log_.Id());
    dev.StorePeerType(c.peer);
    dev.SetFirmwareVersionNumber(c.number);
    EXPECT_EQ(dev.FirmwareVersionNumber(), c.number);
    EXPECT_EQ(dev.IsNewESPFirmware(), c.is_new) << c.number;
  }
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetFirmwareVersionNumber old=0, new=114"), 1);
}

TEST_F(BaseDeviceBoardTest, DeviceInfoTakesWhatTheDeviceKnows) {
  // Serial numbers of their own: the device list lives for the whole process.
  FakeDevice cf(QV_CDC, log_.Id());
  cf.StorePeerType(QV_Peer_Coldfire);
  cf.SetHardFeature32(0x00024001);
  cf.SetFirmwareVersionNumber(90);
  EXPECT_FALSE(cf.GetDeviceInfo().has_value()) << "no serial number yet";
  cf.SetSerialNumberValue(0x51E001);
  log_.Mark();
  auto info = cf.GetDeviceInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.GetDeviceInfo create"), 1);
  EXPECT_EQ(info->SerialNumberValue(), 0x51E001);
  EXPECT_EQ(info->PeerType(), QV_Peer_Coldfire);
  EXPECT_EQ(info->HardFeature(), 0x4001u) << "a Coldfire board has the 16-bit word";
  EXPECT_EQ(info->FirmwareVersion(), 90);
  cf.SetIsHRX();
  EXPECT_TRUE(cf.GetDeviceInfo()->IsHRX());
  EXPECT_EQ(log_.Plain("GetDeviceInfo create"), 1) << "found again";

  FakeDevice esp_usb(QV_CDC, log_.Id());
  esp_usb.StorePeerType(QV_Peer_ESP);
  esp_usb.SetSerialNumberValue(0x51E002);
  esp_usb.SetHardFeature32(0x00024001);
  esp_usb.SetFirmwareVersionNumber(131);
  info = esp_usb.GetDeviceInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->HardFeature(), 0x00024001u);
  EXPECT_EQ(info->FirmwareVersionW2(), 131) << "the USB board's version";
  EXPECT_EQ(info->FirmwareVersion(), 0);

  FakeDevice esp_lan(QV_Remote, log_.Id());
  esp_lan.StorePeerType(QV_Peer_ESP);
  esp_lan.SetSerialNumberValue(0x51E002);
  esp_lan.SetFirmwareVersionNumber(140);
  info = esp_lan.GetDeviceInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->FirmwareVersion(), 140);
  EXPECT_EQ(info->FirmwareVersionW2(), 131) << "one entry per device, both boards in it";
}

}  // namespace
}  // namespace qv::test
