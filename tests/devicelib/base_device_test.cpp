// The device's buffers, reads, pacing, tools mode, last error and command helpers.
#include "devicelib/base_device.h"

#include <gtest/gtest.h>

#include "devicelib/cmd_log_text.h"
#include "devicelib/text_utils.h"
#include "tests/support/fake_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"

namespace qv::test {
namespace {

using namespace std::string_literals;
using Target = FakeDevice::Target;

class BaseDeviceTest : public ::testing::Test {
 protected:
  uint64_t Elapsed() const { return GetTickMs() - start_; }

  ScopedManualClock clock_;
  LogCapture log_;
  FakeDevice dev_{QV_CDC, log_.Id()};
  const uint64_t start_ = GetTickMs();
};

TEST(BaseDeviceCreate, BufferSizesFollowTheDeviceType) {
  struct Case {
    TQV_DeviceType type;
    uint32_t receive_size;
  } cases[] = {
      {QV_CDC, 0x100000}, {QV_HID, 0x100000}, {QV_BinFile, 0x100000}, {QV_Remote, 0x200000}};
  for (const auto& c : cases) {
    FakeDevice dev(c.type);
    EXPECT_EQ(dev.ReceiveBuffer().Size(), c.receive_size) << DeviceTypeToText(c.type);
    EXPECT_EQ(dev.ToolsBuffer().Size(), 4096u);
    EXPECT_EQ(dev.DeviceType(), c.type);
  }
}

TEST(BaseDeviceCreate, StartsWithNothingKnownAboutTheBoard) {
  FakeDevice dev;
  EXPECT_EQ(dev.ReadTimeoutMs(), 200u);
  EXPECT_EQ(dev.UserID(), 255);
  EXPECT_EQ(dev.GetCFUserID(), 255);
  EXPECT_EQ(dev.ZRVReportHeader(), 0xFFFF);
  EXPECT_EQ(dev.ESPFirmwareMajor(), -1);
  EXPECT_EQ(dev.ESPFirmwareMinor(), -1);
  EXPECT_EQ(dev.FirmwareVersionNumber(), 0);
  EXPECT_EQ(dev.IsNewESPFirmware(), 255);
  EXPECT_EQ(dev.SerialNumberValue(), -1);
  EXPECT_FALSE(dev.SerialNumberKnown());
  EXPECT_EQ(dev.LastFHRReadCount(), -1);
  EXPECT_EQ(dev.ReadFlashStatus(), 0);
  EXPECT_EQ(dev.ScaleDivisor(), 0);
  EXPECT_EQ(dev.PeerType(), QV_Peer_unknown);
  EXPECT_EQ(dev.DeviceStartState(), dss_Unknown);
  EXPECT_EQ(dev.Statistics().FirstDeviceCounter, -1);
  EXPECT_FALSE(dev.SendAtOnce());
  EXPECT_FALSE(dev.HideCmdParams());
  EXPECT_FALSE(dev.PortOpen());
  EXPECT_FALSE(dev.IsActive());
  EXPECT_FALSE(dev.GetDeviceInfo().has_value());
}

TEST(BaseDeviceCreate, UsesTheGivenReceiveEventOrOwnsOne) {
  TQV_Event event;
  FakeDevice given(QV_CDC, -1, &event);
  EXPECT_EQ(given.ReceiveEvent(), &event);
  EXPECT_FALSE(given.OwnsReceiveEvent());
  given.Feed(Target::Receive, "x");
  EXPECT_EQ(event.WaitFor(0), 0) << "a write signals the given event";

  FakeDevice own;
  EXPECT_TRUE(own.OwnsReceiveEvent());
  EXPECT_NE(own.ReceiveEvent(), nullptr);
}

// ---- Reads ---------------------------------------------------------------------------------

TEST_F(BaseDeviceTest, ShortDataStaysInTheBuffer) {
  dev_.Feed(Target::Receive, "0123456789");
  std::string out = "stale";
  dev_.DeviceRead(out, 16);
  EXPECT_EQ(out, "");
  dev_.PeekData(out, 16);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(dev_.SkipReceived(16));
  EXPECT_EQ(dev_.ReceiveCount(), 10u);

  dev_.PeekData(out, 4);
  EXPECT_EQ(out, "0123");
  dev_.DeviceRead(out, 10);
  EXPECT_EQ(out, "0123456789");
  EXPECT_EQ(dev_.ReceiveCount(), 0u);
}

TEST_F(BaseDeviceTest, BlockingReadsWaitOnceForTheReadTimeout) {
  dev_.SetBlockingIO(true);
  struct Case {
    const char* name;
    std::function<bool(FakeDevice&)> read;  // true when it delivered something
  } cases[] = {
      {"DeviceRead",
       [](FakeDevice& d) {
         std::string out;
         d.DeviceRead(out, 4);
         return !out.empty();
       }},
      {"PeekData",
       [](FakeDevice& d) {
         std::string out;
         d.PeekData(out, 4);
         return !out.empty();
       }},
      {"PeekChar",
       [](FakeDevice& d) {
         uint8_t b = 0;
         return d.PeekChar(b);
       }},
  };
  for (const auto& c : cases) {
    const uint64_t before = GetTickMs();
    const int checks = dev_.CheckThreadEndCalls();
    EXPECT_FALSE(c.read(dev_)) << c.name;
    EXPECT_EQ(GetTickMs() - before, 200u) << c.name << ": one wait of the read time-out";
    EXPECT_EQ(dev_.CheckThreadEndCalls(), checks + 1) << c.name;
  }

  dev_.SetReadTimeoutMs(35);
  std::string out;
  const uint64_t before = GetTickMs();
  dev_.DeviceRead(out, 4);
  EXPECT_EQ(GetTickMs() - before, 35u);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetReadTimeoutMs: 35"), 1);
}

TEST_F(BaseDeviceTest, NonBlockingReadsNeverWait) {
  std::string out;
  dev_.DeviceRead(out, 4);
  uint8_t b = 0;
  EXPECT_FALSE(dev_.PeekChar(b));
  EXPECT_EQ(Elapsed(), 0u);
  EXPECT_EQ(dev_.CheckThreadEndCalls(), 2) << "the thread check runs whenever nothing came";

  // The tools buffer never waits and never checks the thread, blocking or not.
  dev_.SetBlockingIO(true);
  dev_.ToolsRead(out, 4);
  EXPECT_EQ(out, "");
  EXPECT_EQ(Elapsed(), 0u);
  EXPECT_EQ(dev_.CheckThreadEndCalls(), 2);
}

TEST_F(BaseDeviceTest, DataArrivingBeforeTheWaitEndsIsReturned) {
  dev_.SetBlockingIO(true);
  // The transport's check finds data that came in meanwhile: the one retry delivers it.
  dev_.SetOnCheckThreadEnd([](FakeDevice& d) { d.Feed(Target::Receive, "ABCD"); });
  std::string out;
  dev_.DeviceRead(out, 4);
  EXPECT_EQ(out, "ABCD");
  EXPECT_EQ(Elapsed(), 0u) << "the signalled event ends the wait at once";
}

TEST_F(BaseDeviceTest, TooFewBytesAfterTheWaitGiveNothingAndNoSecondWait) {
  dev_.SetBlockingIO(true);
  dev_.SetOnCheckThreadEnd([](FakeDevice& d) { d.Feed(Target::Receive, "AB"); });
  std::string out;
  dev_.DeviceRead(out, 4);
  EXPECT_EQ(out, "");
  EXPECT_EQ(dev_.ReceiveCount(), 2u);
  EXPECT_EQ(dev_.CheckThreadEndCalls(), 1);
}

TEST_F(BaseDeviceTest, NoWaitOnceTheLastErrorIsSet) {
  dev_.SetBlockingIO(true);
  std::string out;

  dev_.SetConnectionLost(true);  // the thread check sets the error
  dev_.DeviceRead(out, 4);
  EXPECT_EQ(dev_.LastError(), QV_DeviceNotConnected);
  EXPECT_EQ(Elapsed(), 0u);

  dev_.SetConnectionLost(false);
  dev_.PeekData(out, 4);  // the error stays until it is cleared
  uint8_t b = 0;
  EXPECT_FALSE(dev_.PeekChar(b));
  EXPECT_EQ(Elapsed(), 0u);

  dev_.ClearLastError();
  dev_.DeviceRead(out, 4);
  EXPECT_EQ(Elapsed(), 200u);
}

TEST_F(BaseDeviceTest, ReadsAboveTheLargestCountDeliverNothing) {
  const std::string data(300, 'x');
  dev_.Feed(Target::Receive, data);
  dev_.Feed(Target::Tools, data);
  std::string out;
  dev_.DeviceRead(out, 256);
  EXPECT_EQ(out, "");
  dev_.ToolsRead(out, 256);
  EXPECT_EQ(out, "");
  dev_.DeviceRead(out, 255);
  EXPECT_EQ(out.size(), 255u);
  dev_.ToolsReadAnsiString(out, 255);
  EXPECT_EQ(out.size(), 255u);
}

TEST_F(BaseDeviceTest, ToolsReadAllTakesEverythingInChunks) {
  std::string data;
  for (int i = 0; i < 700; ++i) data.push_back(static_cast<char>(i % 251));
  dev_.Feed(Target::Tools, data);
  std::string out;
  dev_.ToolsReadAll(out);
  EXPECT_EQ(out, data);
  EXPECT_EQ(dev_.ToolsBuffer().Count(), 0u);
  dev_.ToolsReadAll(out);
  EXPECT_EQ(out, "");
}

TEST_F(BaseDeviceTest, BlockingModeIsFixedWhileThePortIsOpen) {
  std::string error;
  ASSERT_TRUE(dev_.OpenPort(error));
  dev_.SetBlockingIO(true);
  EXPECT_FALSE(dev_.BlockingIO());
  dev_.ClosePort();
  dev_.SetBlockingIO(true);
  EXPECT_TRUE(dev_.BlockingIO());
}

// ---- Pacing --------------------------------------------------------------------------------

TEST_F(BaseDeviceTest, DelayCountsDownThenHoldsColdfireUntilCleared) {
  struct Step {
    uint64_t at;  // ms after the delay was set
    int32_t esp, coldfire;
  } steps[] = {{0, 100, 100}, {40, 60, 60}, {99, 1, 1}, {100, 0, 1}, {5000, 0, 1}};
  for (TQV_PeerType peer : {QV_Peer_ESP, QV_Peer_Coldfire}) {
    FakeDevice dev(QV_CDC, log_.Id());
    dev.StorePeerType(peer);
    EXPECT_EQ(dev.GetDelayNextCmdMs(), 0);
    dev.SetDelayNextCmdMs(100);
    const uint64_t set_at = GetTickMs();
    for (const auto& s : steps) {
      clock_->Set(set_at + s.at);
      EXPECT_EQ(dev.GetDelayNextCmdMs(), peer == QV_Peer_ESP ? s.esp : s.coldfire)
          << PeerTypeToText(peer) << " at +" << s.at;
    }
    dev.SetDelayNextCmdMs(0);
    EXPECT_EQ(dev.GetDelayNextCmdMs(), 0) << PeerTypeToText(peer);
  }
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetDelayNextCmdMs 100 Device=FakeDevice"), 2);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.GetDelayNextCmdMs=60 Device=FakeDevice"), 2);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.GetDelayNextCmdMs report missing 1 Device=FakeDevice"), 2);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetDelayNextCmdms delay finished Device=FakeDevice"), 2);
}

// Whole-millisecond ticks can show 20 ms passed after 19.1 ms of real time: the delay and the
// sleeps count microseconds, so neither ends early.
TEST_F(BaseDeviceTest, DelaysAndSleepsNeverEndBeforeTheirTime) {
  dev_.StorePeerType(QV_Peer_ESP);
  clock_->AdvanceUs(900);  // the delay starts 0.9 ms into a tick
  const uint64_t set_us = GetTickUs();
  dev_.SetDelayNextCmdMs(20);
  clock_->AdvanceUs(19100);
  ASSERT_EQ(GetTickMs() - set_us / 1000, 20u) << "the tick count says the delay is over";
  EXPECT_EQ(dev_.GetDelayNextCmdMs(), 1) << "0.9 ms are left, counted as a whole one";
  dev_.WaitDelayNextCmd();
  EXPECT_EQ(GetTickUs() - set_us, 20000u);
  EXPECT_EQ(dev_.GetDelayNextCmdMs(), 0);
  dev_.WaitDelayNextCmd();
  EXPECT_EQ(GetTickUs() - set_us, 20000u) << "nothing left to wait";

  clock_->AdvanceUs(300);
  const uint64_t sleep_from = GetTickUs();
  dev_.WaitSleep(7);
  EXPECT_EQ(GetTickUs() - sleep_from, 7000u);
}

TEST_F(BaseDeviceTest, WaitSleepTakesItsTimeOnTheTickSource) {
  dev_.WaitSleep(3000);
  EXPECT_EQ(Elapsed(), 3000u);
  dev_.WaitSleep(0);
  EXPECT_EQ(Elapsed(), 3000u);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.WaitSleep(3000) finished"), 1);
}

// ---- Tools mode ----------------------------------------------------------------------------

TEST_F(BaseDeviceTest, ContextToolReopensAnOpenPortInTheNewMode) {
  std::string error;
  ASSERT_TRUE(dev_.OpenPort(error));
  dev_.StoreReadPosition(1234);

  dev_.ContextTool(true);
  const auto calls = dev_.PortCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[1].Open);
  EXPECT_FALSE(calls[1].ToolsMode) << "closed in the old mode";
  EXPECT_TRUE(calls[2].Open);
  EXPECT_TRUE(calls[2].ToolsMode) << "opened in the new mode";
  EXPECT_TRUE(dev_.ToolsMode());
  EXPECT_TRUE(dev_.PortOpen());
  EXPECT_EQ(dev_.ReadPosition(), 0u);
  EXPECT_FALSE(dev_.ForcedClose()) << "only the LAN device is closed by force";
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.ContextTool: old=False, new=True"), 1);

  dev_.ContextTool(true);
  EXPECT_EQ(dev_.PortCalls().size(), 3u) << "no change, nothing happens";
}

TEST_F(BaseDeviceTest, ContextToolOnAClosedPortClosesWithoutReopening) {
  FakeDevice lan(QV_Remote, log_.Id());
  lan.ContextTool(true);
  const auto calls = lan.PortCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].Open);
  EXPECT_FALSE(lan.PortOpen());
  EXPECT_TRUE(lan.ToolsMode());
  EXPECT_TRUE(lan.ForcedClose());
}

// ---- Last error ----------------------------------------------------------------------------

TEST_F(BaseDeviceTest, SystemAndOSErrorsCarryCodeAndText) {
  dev_.SetSystemError(4294967295u, "Open", "busy");
  TQV_LastError e = dev_.GetLastError();
  EXPECT_EQ(e.Result, QV_System_Err);
  EXPECT_EQ(e.Code, 4294967295u);
  EXPECT_EQ(e.Text, "Open: (4294967295)=busy");

  dev_.SetOSError(2, "open /dev/x");
  EXPECT_EQ(dev_.LastErrorCode(), 2u);
  EXPECT_EQ(dev_.LastErrorText(), "open /dev/x: (2)=No such file or directory");

  dev_.SetLastErrorResult(QV_DeviceNotConnected);
  EXPECT_EQ(dev_.LastError(), QV_DeviceNotConnected);
  EXPECT_EQ(dev_.LastErrorCode(), 2u) << "only the result changes";

  dev_.SetLastError(QV_Err_Reconnected, "Data lost! Device restarted");
  EXPECT_EQ(dev_.LastErrorCode(), 2u) << "the sub-code stays";
  EXPECT_EQ(dev_.LastErrorText(), "Data lost! Device restarted");

  dev_.ClearLastError();
  e = dev_.GetLastError();
  EXPECT_EQ(e.Result, QV_No_Err);
  EXPECT_EQ(e.Code, 0u);
  EXPECT_EQ(e.Text, "");
}

TEST_F(BaseDeviceTest, TakeLastErrorReturnsAndClearsInOneStep) {
  EXPECT_EQ(dev_.TakeLastError().Result, QV_No_Err);
  EXPECT_EQ(dev_.LastErrorClearedCalls(), 0) << "nothing to take, nothing cleared";

  dev_.SetLastError(QV_WriteError, 11, "write failed");
  const TQV_LastError taken = dev_.TakeLastError();
  EXPECT_EQ(taken.Result, QV_WriteError);
  EXPECT_EQ(taken.Code, 11u);
  EXPECT_EQ(taken.Text, "write failed");
  EXPECT_EQ(dev_.LastError(), QV_No_Err);
  EXPECT_EQ(dev_.LastErrorText(), "");
  EXPECT_EQ(dev_.LastErrorClearedCalls(), 1) << "the transport hears of the clear";
}

// ---- Commands ------------------------------------------------------------------------------

TEST_F(BaseDeviceTest, CommandLogTextFollowsTheDevicesHideFlag) {
  const std::string code_block = "\x85\x26\x01\x02\x03"s;
  const std::string login = "\x85\x12\x12\x34\x56\x78"s;
  for (bool hide : {false, true}) {
    dev_.SetHideCmdParams(hide);
    EXPECT_EQ(dev_.CmdToLogText(code_block), CmdToLogText(code_block, hide));
    EXPECT_EQ(dev_.CmdToLogText(login), "8512...");
  }
  EXPECT_EQ(dev_.CmdToLogText(code_block), "8526...");
  dev_.SetHideCmdParams(false);
  EXPECT_EQ(dev_.CmdToLogText(code_block), "8526010203");
}

TEST_F(BaseDeviceTest, LastCommandIsLoggedOnChangeWithoutItsSecret) {
  const std::string login = "\x85\x12\x12\x34\x56\x78"s;
  clock_->Advance(7);
  dev_.SetLastCommand(login);
  dev_.SetLastCommand(login);
  EXPECT_EQ(dev_.LastCommand(), login);
  EXPECT_EQ(dev_.LastCommandTick(), GetTickMs());
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetLastCommand 8512..."), 1);
  EXPECT_EQ(log_.Plain("12345678"), 0) << log_.Dump();
}

TEST_F(BaseDeviceTest, LastFHRSliceNamesTheSliceOfAnEspFhrRequest) {
  EXPECT_EQ(dev_.LastFHRSlice(), 0);
  struct Case {
    std::string command;
    uint8_t slice;
  } cases[] = {
      {"\x85"
       "Eb\x03",
       3},
      {"\x85"
       "Eb\x01",
       1},
      {"\x85"
       "Ei\x05",
       255},
      {"\x03\x02", 255},  // the Coldfire FHR request
      {"\x85"
       "Eb",
       255},
      {"\x01", 255},
  };
  for (const auto& c : cases) {
    dev_.SetLastCommand(c.command);
    EXPECT_EQ(dev_.LastFHRSlice(), c.slice) << BytesToHex(c.command);
  }
}

// ---- Start state and peer type -------------------------------------------------------------

TEST_F(BaseDeviceTest, TimeStampFrameDecidesTheStartStateOnce) {
  struct Case {
    std::string received;
    TDeviceStartState state;
  } cases[] = {
      {"xx\x08p\x16\x00\x00\x00\x01yy"s, dss_ColdStart},
      {"\x08p\x16\x00\x00\x00\x02"s, dss_WarmStart},
      {"\x08p\x16\x00\x00"s, dss_WarmStart},  // cut short: not the first tick
      {"\x08q\x16\x00\x00\x00\x01"s, dss_Unknown},
      {"", dss_Unknown},
  };
  for (const auto& c : cases) {
    FakeDevice dev(QV_CDC, log_.Id());
    dev.CheckTimeStampBytes(c.received);
    EXPECT_EQ(dev.DeviceStartState(), c.state) << BytesToHex(c.received);
  }
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.CheckTimeStampBytes Timestamp found 00000001"), 1);
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetDeviceStartState: ColdStart"), 1);

  dev_.CheckTimeStampBytes("\x08p\x16\x00\x00\x00\x07"s);
  dev_.CheckTimeStampBytes("\x08p\x16\x00\x00\x00\x01"s);
  EXPECT_EQ(dev_.DeviceStartState(), dss_WarmStart) << "decided once";
  EXPECT_EQ(StartStateToText(3), "");
}

TEST_F(BaseDeviceTest, PeerTypeIsSetOnlyOnFileDevices) {
  for (TQV_DeviceType type : {QV_BinFile, QV_TxtFile, QV_CDC, QV_Remote, QV_RawFile}) {
    FakeDevice dev(type, log_.Id());
    dev.SetPeerType(QV_Peer_ESP);
    const bool file = type == QV_BinFile || type == QV_TxtFile;
    EXPECT_EQ(dev.PeerType(), file ? QV_Peer_ESP : QV_Peer_unknown) << DeviceTypeToText(type);
  }
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.SetPeerType ESP"), 2);
}

TEST_F(BaseDeviceTest, StatisticsCountWhatTheTransportReports) {
  dev_.AddReceivedBytes(100);
  dev_.AddReceivedBytes(28);
  dev_.SetDeviceBufferAmount(500);
  dev_.UpdateRunningSince(123456);
  dev_.UpdateRunningSince(999);
  dev_.AddTransmitBufferOverflow();
  dev_.AddTransmitBufferOverflow();
  const TQV_Statistics s = dev_.Statistics();
  EXPECT_EQ(s.ReceivedBytes, 128);
  EXPECT_EQ(dev_.GetDeviceBufferAmount(), 500u);
  EXPECT_EQ(s.FirstDeviceCounter, 123456) << "only the first counter is kept";
  EXPECT_EQ(log_.Plain("TQV_BaseDevice.UpdateRunningSince, ms=123456"), 1);
  EXPECT_EQ(log_.Plain("UpdateRunningSince, ms=999"), 0);
  EXPECT_EQ(log_.Errors("TQV_BaseDevice.AddTransmitBufferOverflow, Count=2"), 1);

  dev_.ClearStatistics();
  EXPECT_EQ(dev_.Statistics().ReceivedBytes, 0);
  EXPECT_EQ(dev_.Statistics().FirstDeviceCounter, -1);
}

TEST_F(BaseDeviceTest, BaseAnswersOfTheOptionalOperations) {
  FakeDevice other;
  EXPECT_TRUE(dev_.IsSameDevice(&dev_));
  EXPECT_FALSE(dev_.IsSameDevice(&other));
  EXPECT_EQ(dev_.SimulateDataLoss(), QV_DLL_internalError);
  EXPECT_EQ(dev_.GetPendingCmdsCount(), 0);
  EXPECT_EQ(dev_.GetHostName(), "");
  EXPECT_EQ(dev_.GetIPAddress(), "");
  EXPECT_FALSE(dev_.StopSaveBinaryData()) << "no recording stream is ever open";
  dev_.SaveBinaryData("abc");
  EXPECT_FALSE(dev_.IsActive());
  dev_.Feed(Target::Receive, "x");
  EXPECT_TRUE(dev_.IsActive());
}

}  // namespace
}  // namespace qv::test
