// Lost connections on the seam: what an ended reader thread means for the device, the resume
// command after a reopen, bursts of interruptions, a board that leaves and comes back, and
// shared users whose master lost the thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/cdc_block.h"
#include "tests/usb/usb_device_fixture.h"

namespace qv::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// One read of the device as the report reader makes it.
std::string ReadOnce(TQV_UsbDevice& device, uint32_t count = 1) {
  std::string out;
  device.DeviceRead(out, count);
  return out;
}

// Ends the thread of a tools-mode device with a failed read and lets the next read find it.
void LoseAndCheck(TQV_UsbDevice& device, sim::BoardCore& core) {
  sim::FaultPlan faults = core.Faults();
  faults.in_error = true;
  core.SetFaults(faults);
  ReadOnce(device);
  faults.in_error = false;
  core.SetFaults(faults);
  ReadOnce(device);
}

bool HasFrame(const sim::BoardCore& core, const std::string& hex, size_t from = 0) {
  const std::vector<std::string> frames = Hex(core.FrameBytes());
  return std::find(frames.begin() + static_cast<std::ptrdiff_t>(std::min(from, frames.size())),
                   frames.end(), hex) != frames.end();
}

std::vector<std::string> FramesFrom(const sim::BoardCore& core, size_t from) {
  const std::vector<std::string> frames = Hex(core.FrameBytes());
  return {frames.begin() + static_cast<std::ptrdiff_t>(std::min(from, frames.size())),
          frames.end()};
}

// A device that was open and lost its connection: its functions installed, no thread, the
// port closed.
void OpenAndLose(OneBoard& t) {
  ASSERT_TRUE(t.Open());
  ASSERT_TRUE(t.device.ClosePort());
}

// A recovery whose reopen is not raced by the board's silence (FakeUsbBackend::HoldSilence).
// A thread it ends reads from a port opened before, which the hold leaves alone.
void RecoverHeld(OneBoard& t) {
  const sim::SilenceHold hold = t.rig.backend.HoldSilence();
  t.device.RecoverFromUSBError();
}

// ---- The resume command ----------------------------------------------------------------------

struct ResumeCase {
  const char* what;
  TQV_UsbDeviceDescription description;
  bool tools;
  std::function<void(UsbTestDevice&)> setup;
  std::string frame;  // hex, as the board receives it
  QV_Result error;
};

TEST(UsbDeviceResume, TheReopenedDeviceTellsTheBoardWhereTheStreamStopped) {
  const auto state = [](int32_t fw, uint8_t cf, uint32_t position) {
    return [=](UsbTestDevice& d) {
      if (fw != 0) d.SetFirmwareVersionNumber(fw);
      d.SetCFUserID(cf);
      d.StoreReadPosition(position);
    };
  };
  const ResumeCase cases[] = {
      {"Coldfire from version 64, CF user 2", ColdfireDescription(), true, state(64, 2, 0x12345),
       "06857500012345", QV_No_Err},
      {"Coldfire from version 64, CF user outside 1-4", ColdfireDescription(), true,
       state(70, 7, 0x12345), "06857400012345", QV_No_Err},
      {"Coldfire below version 64", ColdfireDescription(), true, state(63, 2, 0x12345),
       "06857300012345", QV_No_Err},
      {"ESP master", EspDescription(), true, state(0, 1, 0x12345), "06047300012345", QV_No_Err},
      {"the last reopen never resumed: register afresh", EspDescription(), true,
       [](UsbTestDevice& d) {
         d.SetCFUserID(2);
         d.StoreReadPosition(0x12345);
         d.StoreReconnected(true);
       },
       "02BE01", QV_Err_Reconnected},
      {"after a reset command", ColdfireDescription(), true,
       [](UsbTestDevice& d) {
         d.SetCFUserID(3);
         d.StoreReadPosition(0x12345);
         d.StoreResetCmdSet(true);
       },
       "02BE02", QV_No_Err},
      {"tools mode without a position", ColdfireDescription(), true, state(64, 2, 0), "028510",
       QV_No_Err},
      {"automatic recovery of a Coldfire board", ColdfireDescription(), false,
       [](UsbTestDevice& d) {
         d.SetCFUserID(255);
         d.SetAutoRecover(true);
       },
       "03857201", QV_No_Err},
      {"CF user 4", ColdfireDescription(), false, state(64, 4, 0), "02BE03", QV_No_Err},
      {"no user at all", EspDescription(), false, state(0, 255, 0), "01BE", QV_No_Err},
      {"user ID 3", ColdfireDescription(), false,
       [](UsbTestDevice& d) {
         d.SetCFUserID(255);
         d.StoreUserID(3);
       },
       "02BE02", QV_No_Err},
  };
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.what);
    OneBoard t(c.description, c.tools ? RigClock::Manual : RigClock::Paced);
    t.device.ContextTool(c.tools);
    OpenAndLose(t);
    const size_t before = t.core->FrameBytes().size();
    c.setup(t.device);
    RecoverHeld(t);
    EXPECT_TRUE(t.device.PortOpen());
    EXPECT_EQ(t.logs.main.Plain("TQV_UsbDevice.RecoverFromUSBError: reopened USB:"), 1);
    if (c.tools) {
      EXPECT_THAT(FramesFrom(*t.core, before), ElementsAre(c.frame));
      EXPECT_EQ(t.device.LastError(), c.error) << t.device.LastErrorText();
    } else {
      // The running thread sends it; what the board answers may already change the error.
      EXPECT_TRUE(Eventually([&] { return HasFrame(*t.core, c.frame, before); }))
          << ::testing::PrintToString(FramesFrom(*t.core, before));
    }
  }
}

TEST(UsbDeviceResume, AResetCommandClearsItsFlagAndTheReconnectWaitStartsOnlyForTheMaster) {
  OneBoard t(ColdfireDescription());
  t.device.ContextTool(true);
  OpenAndLose(t);
  t.device.StoreResetCmdSet(true);
  t.device.StoreReadPosition(0x100);
  t.device.RecoverFromUSBError();
  EXPECT_FALSE(t.device.ResetCmdSet());
  EXPECT_EQ(t.device.ReadPosition(), 0u);
  EXPECT_FALSE(t.device.Reconnected());
  EXPECT_EQ(t.logs.main.Plain("re-Open ok after reset -> clear flag"), 1);

  t.device.ClosePort();
  t.device.StoreReadPosition(0x100);
  t.device.RecoverFromUSBError();
  EXPECT_TRUE(t.device.Reconnected());
  EXPECT_EQ(t.device.ReconnectTick(), GetTickMs());
}

TEST(UsbDeviceResume, AnEspSharedUserJoinsItsMastersNewThreadAndLeavesTheStreamToIt) {
  DeviceRig rig(RigClock::Paced);
  DeviceLogs logs;
  auto core = rig.AddBoard(EspDescription());
  core->SetMeasurementStream(1, 50);
  UsbTestDevice& master = rig.AddDevice(EspDescription());
  UsbTestDevice& user = rig.AddDevice(EspDescription(), &logs);
  std::string error_text;
  {
    const sim::SilenceHold hold = rig.backend.HoldSilence();
    ASSERT_TRUE(master.OpenPort(error_text)) << error_text;
  }
  // The user lost the thread it shared; the master has one open again.
  user.StoreSharedUser(true);
  user.StoreReadPosition(0x12345);
  user.RecoverFromUSBError();
  EXPECT_EQ(user.Thread(), master.Thread());
  EXPECT_EQ(logs.main.Plain("TQV_UsbThreadList.CheckThread HasDevice"), 1);
  EXPECT_EQ(logs.main.Plain("TQV_UsbDevice.RecoverFromUSBError ESP-RecoverSlave: no cmd"), 1);
  EXPECT_EQ(logs.main.Plain("TQV_UsbDevice.RecoverFromUSBError: ignore reconnect, no Owner"), 1);
  EXPECT_FALSE(user.Reconnected());
  EXPECT_FALSE(HasFrame(*core, "06047300012345"));
}

// The board's stream comes back, but not where it stopped: what was held is dropped and the
// loss is reported, not a recovery.
TEST(UsbDeviceResume, AStreamThatResumesElsewhereIsReportedAsLostData) {
  enum class Resume { ColdfireRestarted, ColdfireElsewhere, EspElsewhere };
  // The Coldfire board's block after the loss, which the device keeps.
  const std::string after_loss = sim::EncodeDeviceFrame("m5678");
  const struct {
    const char* what;
    Resume resume;
    std::string text;
    std::string flags;  // as the device logs them
    size_t kept;        // bytes the device holds afterwards
  } cases[] = {
      {"a Coldfire board that restarted", Resume::ColdfireRestarted, "Data lost! Device restarted",
       "deviceRestarted=True, bufferCleared=False", after_loss.size()},
      {"a Coldfire board elsewhere in its buffer", Resume::ColdfireElsewhere,
       "Data lost! Data transfer restarted", "deviceRestarted=False, bufferCleared=False",
       after_loss.size()},
      {"an ESP board still elsewhere 1000 ms after the resume", Resume::EspElsewhere,
       "Data lost! Data transfer restarted", "deviceRestarted=False, bufferCleared=False", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool esp = c.resume == Resume::EspElsewhere;
    OneBoard t(esp ? EspDescription() : ColdfireDescription());
    t.device.ContextTool(true);
    ASSERT_TRUE(t.Open());
    const std::vector<double> values = {1.5};
    // Data the report reader has not taken yet: more is asked for than is held.
    if (esp) {
      ReadOnce(t.device);
      ReadOnce(t.device);
      ASSERT_EQ(t.device.GetCFUserID(), 1);
      t.core->EmitEspReport(t.rig.Link(), sim::EspMeasurementReport(0x06, values, 1));
    } else {
      t.device.SetCFUserID(1);
      sim::CdcBlock held;
      held.write_ptr = sim::CdcWritePtrForUser(1) | 0x40;
      held.payload = sim::EncodeDeviceFrame("m1234");
      t.core->QueueOutput(t.rig.Link(), sim::EncodeCdcBlock(held));
    }
    ReadOnce(t.device, 255);
    ASSERT_GT(t.device.ReceiveCount(), 0u);
    t.logs.main.Mark();

    // The device reopened and waits for the stream at its position.
    t.device.StoreReconnected(true);
    if (esp) {
      const uint32_t position = (t.core->NextBufferPtr() + 0x100) & 0x3FFFF;
      t.device.StoreReadPosition(position);
      ASSERT_TRUE(t.device.DeviceWrite("\x04\x73" + LongWordToBytesBE(position)));
      t.rig.Clock().Advance(1001);
      t.core->EmitEspReport(t.rig.Link(), sim::EspMeasurementReport(0x06, values, 1));
    } else {
      t.device.StoreReadPosition(0x40);
      sim::CdcBlock resumed;
      resumed.flags = sim::kCdcFlagRepeatAddress;
      resumed.write_ptr = sim::CdcWritePtrForUser(1) | 0x80;
      resumed.payload = after_loss;
      // Restarted: the address holds no more than this block; else it lies anywhere else.
      resumed.read_ptr = static_cast<uint32_t>(resumed.payload.size()) +
                         (c.resume == Resume::ColdfireRestarted ? 0 : 0x1005);
      t.core->QueueOutput(t.rig.Link(), sim::EncodeCdcBlock(resumed));
    }
    ReadOnce(t.device, 255);

    EXPECT_EQ(t.device.LastError(), QV_Err_Reconnected) << t.device.LastErrorText();
    EXPECT_EQ(t.device.LastErrorText(), c.text);
    EXPECT_EQ(t.logs.main.Errors("TQV_UsbDevice.SetReconnectFailed " + c.flags), 1)
        << t.logs.main.Dump();
    EXPECT_EQ(t.logs.main.Errors("TQV_UsbDevice.SetReconnectFailed: QV_Err_Reconnected=" + c.text),
              1);
    EXPECT_TRUE(t.device.TakeBufferCleared());
    EXPECT_EQ(t.device.ReceiveCount(), c.kept) << "only what came after the loss is held";
  }
}

// ---- Ended threads ---------------------------------------------------------------------------

TEST(UsbDeviceThreadEnd, InterruptionsInABurstReportTheirErrorOnceAndDataStartsANewBurst) {
  OneBoard t(ColdfireDescription());
  t.device.ContextTool(true);
  ASSERT_TRUE(t.Open());

  std::vector<QV_Result> reported;
  for (int i = 0; i < 3; ++i) {
    LoseAndCheck(t.device, *t.core);
    reported.push_back(t.device.TakeLastError().Result);
  }
  // The first one is the interruption; the later ones find the last reopen's stream never
  // resumed and register afresh.
  EXPECT_THAT(reported,
              ElementsAre(QV_Err_DataTransferInterrupted, QV_Err_Reconnected, QV_Err_Reconnected));
  EXPECT_EQ(t.device.InterruptionCount(), 3);

  // Data arrives: the block proves the stream resumed and ends the burst.
  sim::CdcBlock block;
  block.flags = sim::kCdcFlagBufferAmount | (5u << 8);
  block.write_ptr = sim::CdcWritePtrForUser(1) | 0x40;
  block.payload = sim::EncodeDeviceFrame("m1234");
  t.core->QueueOutput(t.rig.Link(), sim::EncodeCdcBlock(block));
  t.rig.Clock().Advance(10);
  std::string data = ReadOnce(t.device);
  std::string rest;
  t.device.DeviceRead(rest, t.device.ReceiveCount());
  EXPECT_FALSE(data.empty());
  EXPECT_EQ(t.device.ReceiveCount(), 0u);
  EXPECT_EQ(t.device.TakeLastError().Result, QV_No_Err_Recovered);

  LoseAndCheck(t.device, *t.core);
  EXPECT_EQ(t.device.TakeLastError().Result, QV_Err_DataTransferInterrupted);
  EXPECT_EQ(t.device.InterruptionCount(), 1);

  const std::vector<std::string> lines = Matching(t.logs.main, "TQV_UsbDevice.CDCCheckThreadEnd: ");
  std::vector<std::string> counts;
  for (const std::string& line : lines) {
    if (line.find("ErrorCode=") == std::string::npos) continue;
    counts.push_back(line.substr(line.rfind(" (") + 2, 1));
  }
  EXPECT_THAT(counts, ElementsAre("1", "2", "3", "1"));
  EXPECT_EQ(t.logs.main.Errors("UsbDevice: Data transfer interrupted. Please wait... (1) "
                               "ErrorCode=QV_Err_DataTransferInterrupted"),
            2);
}

TEST(UsbDeviceThreadEnd, AWriteTimeOutEndsReadingWithoutRecovery) {
  enum class Cause { ShortWrite, Silence };
  const struct {
    const char* what;
    TQV_UsbDeviceDescription description;
    Cause cause;
    bool reconnected;
    std::vector<std::string> frames;  // hex, as the board receives them after the end
    bool stop_failed;
  } cases[] = {
      {"ESP, a write times out", EspDescription(), Cause::ShortWrite, false, {}, true},
      {"ESP waiting for a resumed stream, a write times out",
       EspDescription(),
       Cause::ShortWrite,
       true,
       {},
       false},
      // The error the end leaves does not stop the device's own stop from going out.
      // A stop to an ESP board always switches to its user first.
      {"ESP, the board falls silent",
       EspDescription(),
       Cause::Silence,
       false,
       {"028511", "028528", "028560"},
       false},
      {"Coldfire, the board falls silent",
       ColdfireDescription(),
       Cause::Silence,
       false,
       {"028511", "028560"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OneBoard t(c.description);
    t.device.ContextTool(true);
    ASSERT_TRUE(t.Open());
    t.device.StoreReconnected(c.reconnected);
    t.device.StoreReadPosition(0x40);
    const size_t sent_before = t.core->FrameBytes().size();
    if (c.cause == Cause::ShortWrite) {
      sim::FaultPlan faults;
      faults.short_write = true;
      t.core->SetFaults(faults);
      EXPECT_FALSE(t.device.DeviceWrite("\x85\x44"));
    } else {
      // Tools mode: the device's reads drive its thread, which counts them.
      for (int i = 0; i < 2000 && t.device.Thread() != nullptr; ++i) ReadOnce(t.device);
    }
    EXPECT_EQ(t.device.LastError(), QV_WriteError);
    EXPECT_EQ(t.device.LastErrorText(), "Writing to USB device failed: timeout");
    EXPECT_EQ(t.device.Thread(), nullptr);
    EXPECT_EQ(t.device.InterruptionCount(), 0);
    EXPECT_EQ(t.logs.main.Plain("RecoverFromUSBError"), 0);
    if (c.reconnected) {
      EXPECT_EQ(t.logs.main.Errors("after timeout ESP reconnect failed -> reset device"), 1);
      EXPECT_TRUE(t.device.DeviceResettedFlag());
      EXPECT_EQ(t.device.ReadPosition(), 0u);
    } else {
      EXPECT_EQ(
          t.logs.main.Plain("TQV_UsbDevice.CDCCheckThreadEnd: after timeout -> send stop cmd"), 1);
      EXPECT_EQ(t.logs.main.Errors("TQV_UsbDevice.CDCCheckThreadEnd: SendStopCmd failed"),
                c.stop_failed ? 1 : 0);
    }
    if (c.cause == Cause::Silence) {
      EXPECT_EQ(FramesFrom(*t.core, sent_before), c.frames);
    }
    // Reading stops: the next empty read finds no thread and nothing to recover.
    ReadOnce(t.device);
    EXPECT_EQ(t.device.LastError(), QV_WriteError);
  }
}

TEST(UsbDeviceThreadEnd, OutsideToolsModeAnEndedThreadIsAHardwareFaultUnlessRecoveryIsAllowed) {
  OneBoard t(EspDescription(), RigClock::Paced);
  t.core->SetMeasurementStream(1, 50);
  ASSERT_TRUE(t.Open());
  sim::FaultPlan faults;
  faults.in_error = true;
  t.core->SetFaults(faults);
  ASSERT_TRUE(Eventually([&] { return t.device.Thread()->Terminated(); }));
  EXPECT_TRUE(t.device.CheckThreadEnd());
  EXPECT_EQ(t.device.LastError(), QV_HardwareFault);
  EXPECT_EQ(t.device.LastErrorText(),
            "UsbDevice does not send measurement data: Please check measurement hardware!");
  EXPECT_EQ(t.logs.main.Errors("Please check measurement hardware! -> no recover"), 1);
  EXPECT_EQ(t.logs.main.Plain("RecoverFromUSBError"), 0);
  EXPECT_EQ(t.device.Thread(), nullptr);
}

TEST(UsbDeviceThreadEnd, OutsideToolsModeAResetCommandOrAnHrxBoardLetsTheDeviceRecover) {
  struct Case {
    const char* what;
    std::function<void(UsbTestDevice&)> setup;
    std::string error_line;
    std::string after_reopen;
  };
  const Case cases[] = {
      {"reset command", [](UsbTestDevice& d) { d.StoreResetCmdSet(true); },
       "TQV_UsbDevice.CDCCheckThreadEnd: Device resetted! (1) ErrorCode=QV_Err_DeviceResetted",
       "TQV_UsbDevice.RecoverFromUSBError re-Open ok after reset -> clear flag"},
      {"HRX board", [](UsbTestDevice& d) { d.StoreIsHRX(true); },
       "TQV_UsbDevice.CDCCheckThreadEnd: UsbDevice: Data transfer interrupted. Please wait... (1) "
       "ErrorCode=QV_Err_DataTransferInterrupted",
       "TQV_UsbDevice.RecoverFromUSBError: QV_Err_DataTransferInterrupted reassigned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OneBoard t(EspDescription(), RigClock::Paced);
    sim::BoardState state = t.core->State();
    state.hard_feature = 0x00C0FFEE;
    t.core->SetState(state);
    t.core->SetMeasurementStream(1, 50);
    ASSERT_TRUE(t.Open());
    // Registered, and the hardware-feature request answered.
    ASSERT_TRUE(Eventually([&] {
      return t.device.GetCFUserID() == 1 && t.device.HardFeature32() != 0 &&
             t.device.CmdResponse() == crt_none;
    }));
    c.setup(t.device);
    const std::shared_ptr<TQV_UsbThread> old = t.device.Thread();
    sim::FaultPlan faults;
    faults.in_error = true;
    t.core->SetFaults(faults);
    ASSERT_TRUE(Eventually([&] { return old->Terminated(); }));
    t.core->SetFaults({});
    const size_t before = t.core->FrameBytes().size();

    {
      const sim::SilenceHold hold = t.rig.backend.HoldSilence();
      EXPECT_TRUE(t.device.CheckThreadEnd());
    }
    EXPECT_EQ(t.logs.main.Errors(c.error_line), 1) << t.logs.main.Dump();
    EXPECT_EQ(t.logs.main.Errors("-> no recover"), 0);
    EXPECT_EQ(t.logs.main.Plain("TQV_UsbDevice.RecoverFromUSBError: reopened USB:"), 1);
    EXPECT_EQ(t.logs.main.Plain(c.after_reopen), 1);
    EXPECT_TRUE(t.device.PortOpen());
    EXPECT_NE(t.device.Thread(), old);
    EXPECT_FALSE(t.device.ResetCmdSet());
    if (t.device.IsHRX()) continue;
    // After a reset command the board is registered afresh as the board-side user it was.
    EXPECT_TRUE(Eventually([&] { return HasFrame(*t.core, "02BE00", before); }))
        << ::testing::PrintToString(FramesFrom(*t.core, before));
  }
}

TEST(UsbDeviceThreadEnd, ABoardGoneAfterAResetCommandIsReportedResetUntilItIsBack) {
  OneBoard t(ColdfireDescription());
  t.device.ContextTool(true);
  ASSERT_TRUE(t.Open());
  t.device.SetCFUserID(2);
  t.device.StoreResetCmdSet(true);

  sim::FaultPlan faults;
  faults.unplugged = true;
  t.core->SetFaults(faults);
  ReadOnce(t.device);
  ReadOnce(t.device);
  EXPECT_EQ(t.logs.main.Errors("Device resetted! (1) ErrorCode=QV_Err_DeviceResetted"), 1);
  EXPECT_EQ(t.device.LastError(), QV_Err_DeviceResetted);
  EXPECT_EQ(t.device.LastErrorText(), "Device resetted!");
  EXPECT_TRUE(t.device.RecoverNeeded());
  EXPECT_EQ(t.logs.main.Plain("RecoverNeeded = True, ErrorCode=QV_Err_DeviceResetted"), 1);

  t.core->SetFaults({});
  const size_t before = t.core->FrameBytes().size();
  ReadOnce(t.device);
  EXPECT_FALSE(t.device.RecoverNeeded());
  EXPECT_THAT(FramesFrom(*t.core, before), ElementsAre("02BE01"));
  EXPECT_FALSE(t.device.ResetCmdSet());
}

// What the thread reported before the reopen decides the error the device is left with.
TEST(UsbDeviceThreadEnd, AfterTheReopenAnInterruptionStandsUnlessDataWereLostOrTheBoardReset) {
  struct Case {
    const char* what;
    std::function<void(UsbTestDevice&)> setup;
    QV_Result error;
    std::string line;
  };
  const Case cases[] = {
      {"interrupted", [](UsbTestDevice&) {}, QV_Err_DataTransferInterrupted,
       "TQV_UsbDevice.RecoverFromUSBError: QV_Err_DataTransferInterrupted reassigned"},
      {"data lost", [](UsbTestDevice& d) { d.StoreDataLoss(true); }, QV_No_Err,
       "TQV_UsbDevice.RecoverFromUSBError: DataLoss -> isInterrupted ignorieren"},
      {"board reset", [](UsbTestDevice& d) { d.SetDeviceResetted(); }, QV_Err_Reconnected,
       "TQV_UsbDevice.RecoverFromUSBError after device resetted: Data lost! Data transfer "
       "restarted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OneBoard t(ColdfireDescription());
    t.device.ContextTool(true);
    ASSERT_TRUE(t.Open());
    c.setup(t.device);
    LoseAndCheck(t.device, *t.core);
    EXPECT_EQ(t.logs.main.Plain("TQV_UsbDevice.RecoverFromUSBError: reopened USB:"), 1);
    EXPECT_EQ(t.logs.main.Plain(c.line) + t.logs.main.Errors(c.line), 1) << t.logs.main.Dump();
    EXPECT_EQ(t.device.LastError(), c.error) << t.device.LastErrorText();
    EXPECT_FALSE(t.device.DataLoss());
    EXPECT_FALSE(t.device.DeviceResettedFlag());
  }
}

TEST(UsbDeviceThreadEnd, ABoardThatLeftIsReportedGoneUntilItIsBackAndThenResumed) {
  OneBoard t(EspDescription());
  t.device.ContextTool(true);
  ASSERT_TRUE(t.Open());
  ReadOnce(t.device);
  ReadOnce(t.device);
  const uint32_t position = t.device.ReadPosition();
  ASSERT_NE(position, 0u);

  sim::FaultPlan faults;
  faults.unplugged = true;
  t.core->SetFaults(faults);
  ReadOnce(t.device);
  ReadOnce(t.device);
  EXPECT_EQ(t.device.LastError(), QV_DeviceNotConnected);
  EXPECT_EQ(t.device.LastErrorCode(), 6u);
  EXPECT_EQ(t.device.LastErrorText(), "USB: 1A2B3C4D: (6)=No such device or address");
  EXPECT_TRUE(t.device.RecoverNeeded());
  EXPECT_EQ(t.logs.main.Errors("UsbDevice: Data transfer interrupted. Please wait... (1)"), 1);
  EXPECT_EQ(t.logs.main.Errors("failed to reopen USB:, SystemLastError=6"), 1);
  // Still gone: tried again on the next empty read, the error line only once.
  ReadOnce(t.device);
  EXPECT_TRUE(t.device.RecoverNeeded());
  EXPECT_EQ(t.logs.main.Errors("failed to reopen USB:, SystemLastError=6"), 2);
  EXPECT_EQ(t.logs.main.Errors("### USB: 1A2B3C4D: (6)=No such device or address ###"), 1);

  t.core->SetFaults({});
  const size_t before = t.core->FrameBytes().size();
  ReadOnce(t.device);
  EXPECT_FALSE(t.device.RecoverNeeded());
  EXPECT_TRUE(t.device.Reconnected());
  const std::vector<std::string> frames = Hex(t.core->FrameBytes());
  ASSERT_EQ(frames.size(), before + 1);
  EXPECT_EQ(frames.back(), "060473" + BytesToHex(LongWordToBytesBE(position)));

  // The stream goes on where it stopped: the first report proves it, before the reconnect
  // wait ends in a fresh registration.
  t.core->SetMeasurementStream(1, 50);
  t.rig.Clock().Advance(60);
  for (int i = 0; i < 5 && t.device.Reconnected(); ++i) ReadOnce(t.device, 16);
  EXPECT_FALSE(t.device.Reconnected());
  EXPECT_EQ(t.device.LastError(), QV_No_Err_Recovered);
  EXPECT_EQ(t.device.LastErrorText(), "Data transmission recovered");
  EXPECT_EQ(t.logs.main.Errors("Data lost! Data transfer restarted"), 0) << t.logs.main.Dump();
}

TEST(UsbDeviceThreadEnd, AFailedReopenOfABoardStillThereKeepsItsErrorAndStopsReading) {
  OneBoard t(EspDescription());
  t.device.ContextTool(true);
  ASSERT_TRUE(t.Open());
  t.rig.backend.SetOpenFails(3);
  LoseAndCheck(t.device, *t.core);
  EXPECT_EQ(t.device.LastError(), QV_System_Err);
  EXPECT_EQ(t.device.LastErrorText(),
            "Error open Quiv device \"USB: 1A2B3C4D\": Open: LIBUSB_ERROR_ACCESS");
  EXPECT_FALSE(t.device.RecoverNeeded());
  ReadOnce(t.device);
  EXPECT_EQ(t.logs.main.Plain("##### TQV_UsbDevice.RecoverFromUSBError     "), 1);
}

TEST(UsbDeviceThreadEnd, AResumedStreamThatNeverArrivesEndsInAFreshRegistration) {
  OneBoard t(EspDescription());
  t.device.ContextTool(true);
  ASSERT_TRUE(t.Open());
  ReadOnce(t.device);
  ReadOnce(t.device);
  ASSERT_EQ(t.device.GetCFUserID(), 1);
  LoseAndCheck(t.device, *t.core);
  ASSERT_TRUE(t.device.Reconnected());
  EXPECT_EQ(t.device.TakeLastError().Result, QV_Err_DataTransferInterrupted);
  const std::shared_ptr<TQV_UsbThread> old = t.device.Thread();

  ASSERT_NE(t.device.ReconnectTick(), 0u);

  t.rig.Clock().Advance(7001);
  const size_t before = t.core->FrameBytes().size();
  ReadOnce(t.device);
  EXPECT_EQ(t.logs.main.Errors("TQV_UsbDevice.CDCCheckThreadEnd isReconnected timed out (7000) -> "
                               "recover"),
            1);
  EXPECT_EQ(t.logs.main.Errors("TQV_UsbDevice.RecoverFromUSBError after reconnect: Data lost! Data "
                               "transfer restarted"),
            1);
  // Stop, leave the old thread, reopen and register again.
  const std::vector<std::string> frames = Hex(t.core->FrameBytes());
  EXPECT_THAT(
      std::vector<std::string>(frames.begin() + static_cast<std::ptrdiff_t>(before), frames.end()),
      ElementsAre("028511", "028528", "028560", "02BE00"));
  EXPECT_TRUE(old->Terminated());
  EXPECT_NE(t.device.Thread(), old);
  EXPECT_EQ(TQV_UsbThreadList::Instance().Count(), 1);
  // The board's answer to the fresh registration is the resumed stream.
  EXPECT_FALSE(t.device.Reconnected());
  EXPECT_EQ(t.device.LastErrorText(), "Data transmission recovered");
}

TEST(UsbDeviceThreadEnd, AnOverflowAndANestedRecoveryAreReportedNoMore) {
  OneBoard t(EspDescription());
  t.device.ContextTool(true);
  ASSERT_TRUE(t.Open());

  t.device.SetBufferOverflow();
  EXPECT_FALSE(t.device.CheckThreadEnd());
  EXPECT_EQ(t.device.LastError(), QV_Err_ReceiveBufferOverflow);
  EXPECT_EQ(t.device.LastErrorText(), "UsbDevice: Receive buffer overflow, buffer cleared");
  EXPECT_FALSE(t.device.BufferOverflow());

  t.logs.main.Mark();
  t.device.StoreRecoverRunning(true);
  t.device.RecoverFromUSBError();
  EXPECT_THAT(Texts(t.logs.main),
              ElementsAre("ERROR: TQV_UsbDevice.RecoverFromUSBError cancel: RecoverIsRunning"));
  t.device.StoreRecoverRunning(false);
}

TEST(UsbDeviceThreadEnd, AFirstCommandThatFailsLeavesNoThreadBehind) {
  OneBoard t(EspDescription());
  t.device.ContextTool(true);
  sim::FaultPlan faults;
  faults.out_error = true;
  t.core->SetFaults(faults);
  // The failed registration ends the thread; the recovery's reopen works again.
  t.rig.SetSleepHook([&t] { t.core->SetFaults({}); });
  std::string error_text;
  EXPECT_FALSE(t.device.OpenPort(error_text));
  EXPECT_EQ(error_text, "Can not write to device");
  EXPECT_FALSE(t.device.PortOpen());
  EXPECT_EQ(t.logs.main.Plain("TQV_UsbDevice.RecoverFromUSBError: reopened USB:"), 1);
  EXPECT_EQ(t.device.Thread(), nullptr);
  EXPECT_EQ(TQV_UsbThreadList::Instance().Count(), 0);
  // Nothing stands in the way of the next open.
  t.rig.SetSleepHook(nullptr);
  EXPECT_TRUE(t.device.OpenPort(error_text)) << error_text;
}

TEST(UsbDeviceThreadEnd, ARecoveryResetsTheBoardOnlyAfterItsThreadHasEnded) {
  OneBoard t(EspDescription(), RigClock::Paced);
  t.core->SetMeasurementStream(1, 50);
  t.device.SetAutoRecover(true);
  ASSERT_TRUE(t.Open());
  const std::shared_ptr<TQV_UsbThread> old = t.device.Thread();
  const auto port = t.rig.backend.Opened().back();
  const int resets = port->resets.load();
  // A running thread with its board open, as a HID-side or repeated recovery finds it.
  RecoverHeld(t);
  EXPECT_TRUE(old->Terminated());
  EXPECT_TRUE(old->WaitForEnd(0));
  EXPECT_EQ(port->resets.load(), resets + 1);
  // The first open's, the recovery's and the reopen's.
  EXPECT_EQ(t.logs.main.Plain("LibUsb QV_CDC device reset"), 3);
  EXPECT_NE(t.device.Thread(), old);
  EXPECT_TRUE(t.device.PortOpen());
}

// ---- Shared users whose master lost the thread -----------------------------------------------

TEST(UsbDeviceSharedUsers, BothFindTheirWayBackAfterTheBoardReturns) {
  DeviceRig rig(RigClock::Paced);
  auto core = rig.AddBoard(EspDescription());
  core->SetMeasurementStream(1, 20);
  core->SetMeasurementStream(2, 20);
  DeviceLogs master_logs;
  DeviceLogs user_logs;
  TQV_UsbDevice& master = rig.AddDevice(EspDescription(), &master_logs);
  TQV_UsbDevice& user = rig.AddDevice(EspDescription(), &user_logs);
  // Outside tools mode only a device that may recover by itself does.
  master.SetAutoRecover(true);
  user.SetAutoRecover(true);
  std::string error_text;
  {
    const sim::SilenceHold hold = rig.backend.HoldSilence();
    ASSERT_TRUE(master.OpenPort(error_text)) << error_text;
    ASSERT_TRUE(user.OpenPort(error_text)) << error_text;
  }
  ASSERT_TRUE(Eventually([&] { return user.GetCFUserID() == 2; }));

  sim::FaultPlan faults;
  faults.unplugged = true;
  core->SetFaults(faults);
  ASSERT_TRUE(Eventually([&] { return master.Thread()->Terminated(); }));

  // Each device is read by a thread of its own, as the uploader and the windows do.
  std::atomic<bool> stop{false};
  const auto reader = [&stop](TQV_UsbDevice& device) {
    std::string out;
    while (!stop.load()) {
      device.DeviceRead(out, 16);
      device.TakeLastError();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  const auto read_both = [&] {
    stop.store(false);
    return std::pair{std::thread(reader, std::ref(master)), std::thread(reader, std::ref(user))};
  };
  const auto stop_both = [&stop](std::pair<std::thread, std::thread>& readers) {
    stop.store(true);
    readers.first.join();
    readers.second.join();
  };
  auto readers = read_both();
  // Both find the board gone and keep trying.
  const std::string gone = "RecoverNeeded = True, ErrorCode=QV_DeviceNotConnected";
  EXPECT_TRUE(Eventually(
      [&] { return master_logs.main.Plain(gone) > 0 && user_logs.main.Plain(gone) > 0; }));
  // The board returns between two reads: a recovery whose open failed and that then finds the
  // board there again takes it for one that cannot be opened, and stops reading.
  stop_both(readers);
  {
    // The master's reopen runs on its reader: the new connection's silence counts once the
    // resume is queued.
    const sim::SilenceHold hold =
        rig.backend.HoldSilence([&master] { return master.Reconnected(); });
    core->SetFaults({});
    readers = read_both();
    EXPECT_TRUE(Eventually([&] {
      const std::shared_ptr<TQV_UsbThread> t = master.Thread();
      return t && t == user.Thread() && !master.RecoverNeeded() && !user.RecoverNeeded();
    }));
  }
  stop_both(readers);
  EXPECT_EQ(master.GetMasterDevice(), &master);
  EXPECT_TRUE(user.SharedUser());
  EXPECT_EQ(TQV_UsbThreadList::Instance().Count(), 1);
  EXPECT_TRUE(user.ClosePort());
  EXPECT_TRUE(master.ClosePort());
}

}  // namespace
}  // namespace qv::test
