// The Coldfire flash read of the serial number and the FHR data read.
#include <gtest/gtest.h>

#include <bit>

#include "devicelib/base_device.h"
#include "devicelib/text_utils.h"
#include "tests/support/fake_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"

namespace qv::test {
namespace {

using namespace std::string_literals;
using Target = FakeDevice::Target;

const std::string kFlashRequest = "\x85\x40\x00\x07\xF0\x00\x4C"s;

// 76 flash bytes with the serial number at bytes 49 to 52.
std::string FlashBlock(uint32_t serial, char fill = '\x11') {
  std::string block(76, fill);
  block[48] = static_cast<char>(serial >> 24);
  block[49] = static_cast<char>(serial >> 16);
  block[50] = static_cast<char>(serial >> 8);
  block[51] = static_cast<char>(serial);
  return block;
}

class FlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_.StorePeerType(QV_Peer_Coldfire);
    dev_.SetFirmwareVersionNumber(19);
    log_.Mark();
  }

  ScopedManualClock clock_;
  LogCapture log_;
  FakeDevice dev_{QV_CDC, log_.Id()};
};

TEST_F(FlashTest, ReadsTheSerialNumberFromTheToolsAnswer) {
  dev_.Feed(Target::Tools, "left over");
  dev_.ReadFlash();
  EXPECT_EQ(dev_.Written(), std::vector<std::string>{kFlashRequest});
  EXPECT_EQ(dev_.ReadFlashStatus(), 1);
  EXPECT_EQ(dev_.ReadFlashAmount(), 76);
  EXPECT_EQ(dev_.ReadFlashTick(), GetTickMs());
  EXPECT_EQ(dev_.ToolsBuffer().Count(), 0u) << "old answers are dropped before asking";
  EXPECT_EQ(log_.Plain("{85400007F0004C}"), 1);

  dev_.Feed(Target::Tools, FlashBlock(0x00C0FFEE));
  dev_.ReadFlash();
  EXPECT_EQ(dev_.ReadFlashStatus(), 3);
  EXPECT_EQ(dev_.SerialNumberValue(), 0x00C0FFEE);
  EXPECT_TRUE(dev_.SerialNumberKnown());
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.ReadFlash SerialNumberValue=00C0FFEE"), 1);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.ReadFlash END status=3"), 1);

  dev_.ReadFlash();
  EXPECT_EQ(dev_.Written().size(), 1u) << "the flash is read once";
}

TEST_F(FlashTest, TheNewestOfSeveralBlocksCounts) {
  dev_.ReadFlash();
  dev_.Feed(Target::Tools, FlashBlock(0x11111111) + FlashBlock(0x22222222) + "\x01\x02"s);
  dev_.ReadFlash();
  EXPECT_EQ(dev_.SerialNumberValue(), 0x22222222);
  EXPECT_EQ(dev_.ToolsBuffer().Count(), 2u);
}

TEST_F(FlashTest, RefusedWhereThereIsNoSuchFlashAndTheStatusStays) {
  dev_.ReadFlash();
  ASSERT_EQ(dev_.ReadFlashStatus(), 1);

  struct Case {
    TQV_DeviceType type;
    TQV_PeerType peer;
    int32_t firmware;
    std::string error;
  } cases[] = {
      {QV_HID, QV_Peer_Coldfire, 19, "ReadFlash not supported for device type QV_HID"},
      {QV_BinFile, QV_Peer_Coldfire, 19, "ReadFlash not supported for device type QV_BinFile"},
      {QV_CDC, QV_Peer_ESP, 19, "ReadFlash not supported for peer type ESP"},
      {QV_Remote, QV_Peer_unknown, 19, "ReadFlash not supported for peer type unknown"},
      {QV_CDC, QV_Peer_Coldfire, 18, "ReadFlash not supported FirmwareVersion=18"},
  };
  for (const auto& c : cases) {
    FakeDevice dev(c.type, log_.Id());
    dev.StorePeerType(c.peer);
    dev.SetFirmwareVersionNumber(c.firmware);
    dev.ReadFlash();
    EXPECT_EQ(dev.ReadFlashStatus(), 0) << c.error;
    EXPECT_TRUE(dev.Written().empty()) << c.error;
    EXPECT_EQ(log_.Errors("TQV_BaseDevice." + c.error), 1) << c.error;
  }

  // A running read that becomes unsupported keeps its status.
  dev_.StorePeerType(QV_Peer_ESP);
  dev_.ReadFlash();
  dev_.StorePeerType(QV_Peer_Coldfire);
  dev_.SetFirmwareVersionNumber(18);
  dev_.ReadFlash();
  EXPECT_EQ(dev_.ReadFlashStatus(), 1);
}

TEST_F(FlashTest, AShortAnswerStartsOver) {
  dev_.ReadFlash();
  dev_.Feed(Target::Tools, std::string(75, 'x'));
  dev_.ReadFlash();
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.ReadFlash failed Amount=75, requested=76"), 1);
  EXPECT_EQ(dev_.ReadFlashStatus(), 0);

  dev_.ReadFlash();
  EXPECT_EQ(dev_.Written().size(), 2u) << "asked again";
  EXPECT_EQ(dev_.ToolsBuffer().Count(), 0u);
  dev_.Feed(Target::Tools, FlashBlock(42));
  dev_.ReadFlash();
  EXPECT_EQ(dev_.SerialNumberValue(), 42);
}

TEST_F(FlashTest, WaitsForTheAnswerUntilTheTimeOut) {
  dev_.ReadFlash();
  dev_.ReadFlash();  // nothing there yet
  EXPECT_EQ(dev_.ReadFlashStatus(), 2);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.ReadFlash start wait Amount=0"), 1);

  clock_->Advance(999);
  dev_.Feed(Target::Tools, "abc");
  dev_.ReadFlash();
  EXPECT_EQ(dev_.ReadFlashStatus(), 2);
  EXPECT_EQ(log_.Errors("TQV_BaseDevice.ReadFlash wait again, Amount=3"), 1);

  // The answer completes while waiting: read at once.
  dev_.Feed(Target::Tools, std::string(73, 'y'));
  dev_.ReadFlash();
  EXPECT_EQ(dev_.ReadFlashStatus(), 3);
}

TEST_F(FlashTest, GivesUpAfterASecondWithoutAnswer) {
  dev_.ReadFlash();
  dev_.ReadFlash();
  clock_->Advance(1000);
  dev_.ReadFlash();
  EXPECT_EQ(dev_.ReadFlashStatus(), 0);
  EXPECT_EQ(log_.Errors("TQV_BaseDevice.ReadFlash wait Failed Amount=0, requested=76"), 1);
  dev_.ReadFlash();
  EXPECT_EQ(dev_.Written().size(), 2u);
}

TEST_F(FlashTest, AFailedRequestLeavesTheReadIdle) {
  dev_.FailNextWrites(1, true);
  dev_.ReadFlash();
  EXPECT_EQ(dev_.ReadFlashStatus(), 0);
  EXPECT_EQ(log_.Errors("TQV_BaseDevice.ReadFlash Block1 failed: ErrorCode=QV_WriteError"), 1);
  dev_.ReadFlash();
  EXPECT_EQ(dev_.ReadFlashStatus(), 1);
}

// ---- FHR read ------------------------------------------------------------------------------

class FakeSender : public TQV_CommandSender {
 public:
  QV_Result SendCommand(std::string& command) override {
    sent.push_back(command);
    if (result != QV_No_Err) command = "send failed";
    return result;
  }
  std::vector<std::string> sent;
  QV_Result result = QV_No_Err;
};

void PutLEDouble(std::string& s, double v) {
  const auto bits = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(bits >> (8 * i)));
}

// Slice b with `items` entries; entry j holds b * 100 + j and -(b * 100 + j), flag on odd j.
std::string Slice(uint8_t b, int items = 6, std::string tail = {}) {
  std::string s(1, static_cast<char>(b));
  for (int j = 1; j <= items; ++j) {
    PutLEDouble(s, b * 100 + j);
    PutLEDouble(s, -(b * 100 + j));
    s.push_back(j % 2 ? '\x01' : '\x00');
  }
  return s + tail;
}

std::string ClearedRecordText(const TFormatSettings& fs) {
  TFHRSettings record;
  record.FormatSettings = fs;
  InitFHRSettings(record);
  UpdateFHRSettings(record);
  return FHRSettingsToText(record);
}

class FhrTest : public ::testing::Test {
 protected:
  void SetUp() override { dev_.StorePeerType(QV_Peer_ESP); }

  ScopedManualClock clock_;
  LogCapture log_;
  FakeDevice dev_{QV_CDC, log_.Id()};
  FakeSender sender_;
};

TEST_F(FhrTest, RequestFormFollowsThePeer) {
  EXPECT_TRUE(dev_.ReadFHRData(&sender_));
  FakeDevice cf(QV_CDC, log_.Id());
  cf.StorePeerType(QV_Peer_Coldfire);
  EXPECT_TRUE(cf.ReadFHRData(&sender_));
  EXPECT_EQ(sender_.sent, (std::vector<std::string>{"\x85"
                                                    "Eb\x01",
                                                    "\x03\x01"}));
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.ReadFHRData: FHRReadCount=0"), 2);

  sender_.result = QV_WriteError;
  EXPECT_FALSE(cf.ReadFHRData(&sender_)) << "the sender's failure";
  EXPECT_FALSE(cf.ReadFHRData(nullptr));
}

TEST_F(FhrTest, FourSlicesFillTheTableAndEndTheRead) {
  ASSERT_TRUE(dev_.ReadFHRData(&sender_));
  std::string result;
  for (uint8_t b = 1; b <= 3; ++b) {
    dev_.SetDelayNextCmdMs(500);
    dev_.Check7902Report(result, Slice(b, 6, "extra bytes past the sixth item"));
    EXPECT_EQ(result, "") << "slice " << int{b};
    EXPECT_EQ(dev_.GetDelayNextCmdMs(), 0) << "the answer ends the delay";
    EXPECT_EQ(dev_.FHRReadCount(), b);
    ASSERT_EQ(sender_.sent.size(), b + 1u);
    EXPECT_EQ(sender_.sent.back(),
              "\x85"
              "Eb"s +
                  static_cast<char>(b + 1))
        << "next slice";
  }
  const TFHRSettings partial = dev_.FHRSettings();
  for (int j = 1; j <= 6; ++j) {
    const TFHRItem& item = partial.Items[6 + j - 1];  // entries 7 to 12 come from slice 2
    EXPECT_EQ(item.Value1, 200 + j);
    EXPECT_EQ(item.Value2, -(200 + j));
    EXPECT_EQ(item.Flag, j % 2 == 1);
  }

  dev_.Check7902Report(result, Slice(4));
  TFHRSettings expected = dev_.FHRSettings();
  UpdateFHRSettings(expected);
  EXPECT_EQ(result, "7902; " + FHRSettingsToText(expected));
  EXPECT_EQ(expected.FlagCount, 12);
  EXPECT_EQ(dev_.FHRSettings().Items[23].Value1, 406);
  EXPECT_EQ(sender_.sent.size(), 4u) << "nothing asked after slice 4";
  EXPECT_EQ(dev_.FHRReadCount(), 0);
  EXPECT_EQ(dev_.LastFHRReadCount(), -1);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.Check7902Report next read 2"), 1);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.Check7902Report Result=7902; "), 1);
}

TEST_F(FhrTest, SliceOneClearsTheTableAndPartialItemsAreIgnored) {
  std::string result;
  dev_.Check7902Report(result, Slice(2));
  // Slice 1 with one whole item and part of a second.
  dev_.Check7902Report(result, Slice(1, 1, std::string(16, '\x07')));
  const TFHRSettings table = dev_.FHRSettings();
  EXPECT_EQ(table.Items[0].Value1, 101);
  TFHRItem cleared;
  InitFHRItem(cleared);
  EXPECT_EQ(table.Items[1].Value1, cleared.Value1) << "the partial item";
  EXPECT_EQ(table.Items[6].Value1, cleared.Value1) << "slice 2 was cleared";
  EXPECT_TRUE(sender_.sent.empty()) << "without a running read nothing is asked";
}

TEST_F(FhrTest, NoDataReadyAsksForTheSameSliceAgain) {
  dev_.SetHardFeature(0x4000);
  ASSERT_TRUE(dev_.ReadFHRData(&sender_));
  std::string result;
  dev_.Check7902Report(result, Slice(1));
  dev_.Check7902Report(result, "\xFF\x00\x00\x00"s);
  EXPECT_EQ(result, "");
  ASSERT_EQ(sender_.sent.size(), 3u);
  EXPECT_EQ(sender_.sent[2], sender_.sent[1]) << "slice 2 again";
  EXPECT_EQ(log_.Errors("TQV_BaseDevice.Check7902Report repeat read 1"), 1);
  EXPECT_EQ(log_.Errors("TQV_BaseDevice.ReadFHRData repeat FHRReadCount=1"), 1);
}

TEST_F(FhrTest, ARepeatedRequestGivesUpTheColdfireDelay) {
  FakeDevice cf(QV_CDC, log_.Id());
  cf.StorePeerType(QV_Peer_Coldfire);
  ASSERT_TRUE(cf.ReadFHRData(&sender_));
  cf.SetDelayNextCmdMs(100);
  clock_->Advance(150);
  ASSERT_EQ(cf.GetDelayNextCmdMs(), 1) << "the answer is missing";
  ASSERT_TRUE(cf.ReadFHRData(&sender_));
  EXPECT_EQ(cf.GetDelayNextCmdMs(), 0);
  EXPECT_EQ(sender_.sent, (std::vector<std::string>{"\x03\x01", "\x03\x01"}));
}

TEST_F(FhrTest, AnswersThatEndTheRead) {
  const std::string cleared = "7902; " + ClearedRecordText(dev_.FormatSettings());
  struct Case {
    std::string payload;
    uint16_t hard_feature;
    std::string result;
    std::string line;
    bool error;
  } cases[] = {
      {"\xFF"s, 0, cleared, "Check7902Report empty Flash Result=" + cleared, false},
      {"\x05\x00\x00\x00"s, 0, cleared, "Check7902Report empty FRAM Result=" + cleared, false},
      {"\x05"s, 0, cleared, "Check7902Report empty FRAM Result=", false},
      {"\x05\x00\x00\x07"s, 0, "7902; 05000007", "Check7902Report Result=7902; 05000007", false},
      {"\x00\x00\x00\x07\xAB\xCD\xEF\x01\x99"s, 0, "7902; 00000007 ABCDEF01",
       "Check7902Report Result=7902; 00000007 ABCDEF01", false},
      {"\x05\x01"s, 0, "7902;", "Check7902Report Result=7902;", false},
      {"", 0x4000, "", "Check7902Report empty payload", true},
  };
  for (const auto& c : cases) {
    FakeDevice dev(QV_CDC, log_.Id());
    dev.StorePeerType(QV_Peer_Coldfire);
    dev.SetHardFeature(c.hard_feature);
    ASSERT_TRUE(dev.ReadFHRData(&sender_));
    dev.SetDelayNextCmdMs(100);
    clock_->Advance(200);
    const size_t sent = sender_.sent.size();
    log_.Mark();
    std::string result = "stale";
    dev.Check7902Report(result, c.payload);
    const std::string what = BytesToHex(c.payload);
    EXPECT_EQ(result, c.result) << what;
    EXPECT_EQ(
        c.error ? log_.Errors("TQV_BaseDevice." + c.line) : log_.Plain("TQV_BaseDevice." + c.line),
        1)
        << what << "\n"
        << log_.Dump();
    EXPECT_EQ(dev.GetDelayNextCmdMs(), 0) << what << ": the Coldfire delay is cleared";
    EXPECT_EQ(dev.LastFHRReadCount(), -1) << what;
    EXPECT_EQ(sender_.sent.size(), sent) << what << ": nothing asked after the end";
    // Ended: a further slice is decoded but asks for nothing.
    dev.Check7902Report(result, Slice(1));
    EXPECT_EQ(sender_.sent.size(), sent) << what;
  }
}

TEST_F(FhrTest, AReportReaderGoingAwayEndsItsRead) {
  ASSERT_TRUE(dev_.ReadFHRData(&sender_));
  FakeSender other;
  dev_.DetachFHRReportDevice(&other);
  std::string result;
  dev_.Check7902Report(result, Slice(1));
  EXPECT_EQ(sender_.sent.size(), 2u) << "another reader's going leaves the read running";

  dev_.DetachFHRReportDevice(&sender_);
  dev_.Check7902Report(result, Slice(2));
  EXPECT_EQ(sender_.sent.size(), 2u);
  EXPECT_EQ(dev_.FHRReadCount(), 0);
}

}  // namespace
}  // namespace qv::test
