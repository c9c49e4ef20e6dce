// The firmware update's worker over a scripted USB device on the manual clock, where a test
// needs to act at an exact command: a cancel right after the last code block, an exception in
// the middle of the transfer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include "devicelib/device_commands.h"
#include "tests/support/fake_programs.h"
#include "tests/uploader/test_image.h"
#include "tests/uploader/uploader_fixture.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;

class FirmwareWorkerTest : public UploaderUnitTest {
 protected:
  FirmwareWorkerTest() {
    // A board that never leaves the bus: the reset's wait fails after a few steps.
    Timing timing;
    timing.UsbRestartSteps = 3;
    uploader_.reset();
    uploader_ = std::make_unique<TQV_Uploader>(log_.Id(), host_, timing);
    uploader_->SetUsbDevice(&usb_);
    std::mt19937_64 rng(19);
    image_ = RandomBytes(rng, 300);
    const std::string path = dir_.File("W2.bin");
    std::ofstream(path, std::ios::binary) << image_;
    EXPECT_EQ(uploader_->SetFWFileName(path, false), 0);
    log_.Mark();
  }

  int32_t RunUsb() {
    EXPECT_EQ(uploader_->DoUpdate(upp_USB), 3);
    EXPECT_TRUE(EventuallyTrue([&] { return !uploader_->GetThreadRunning(); }));
    const std::string prefix = "TUp_Thread.Execute USB, Result=";
    for (const std::string& line : log_.Lines()) {
      const size_t at = line.find(prefix);
      if (at != std::string::npos) return line.substr(at + prefix.size()) == "No error" ? 0 : 1;
    }
    return -100;
  }

  // Lines of the log up to the first that holds the text.
  std::vector<std::string> LinesBefore(const std::string& text) const {
    std::vector<std::string> before;
    for (const std::string& line : log_.Lines()) {
      if (line.find(text) != std::string::npos) break;
      before.push_back(line);
    }
    return before;
  }

  TempDir dir_;
  std::string image_;
};

// The last block is sent when the cancel comes: the program command is not, and the run goes
// straight to its reset instead of waiting out a restart that cannot come.
TEST_F(FirmwareWorkerTest, ACancelAfterTheLastBlockEndsTheRunAndResetsTheBoardAtOnce) {
  usb_.SetOnWrite([&](FakeDevice&, const std::string& command) {
    if (command == CodeBlockCmd(256, image_.substr(256))) uploader_->SetCancelUpdate();
  });
  EXPECT_EQ(RunUsb(), 1) << log_.Dump();
  EXPECT_THAT(usb_.Written(), ElementsAre(CodeBlockCmd(0, image_.substr(0, 128)),
                                          CodeBlockCmd(128, image_.substr(128, 128)),
                                          CodeBlockCmd(256, image_.substr(256)), kCmdReset));
  EXPECT_TRUE(host_.HasMessage("Canceled by user", 0));
  EXPECT_EQ(log_.Errors("TQV_Uploader.WriteDevice CancelUser"), 1);
  const std::vector<std::string> before = LinesBefore("TQV_Uploader.DoReset: Send reset cmd");
  ASSERT_LT(before.size(), log_.Lines().size()) << "no reset";
  for (const std::string& line : before) {
    EXPECT_EQ(line.find("WaitEvent"), std::string::npos) << line;
    EXPECT_EQ(line.find("WaitESPReady"), std::string::npos) << line;
  }
  const TUp_ProgressArray progress = uploader_->GetProgressSnapshot();
  EXPECT_EQ(progress[ProgressSlot(upp_USB, ustep_TransmitCode)].State, ups_Done);
  EXPECT_EQ(progress[ProgressSlot(upp_USB, ustep_Program)].State, ups_None);
  // The board never left: the reset's failure is shown, the run keeps its own result.
  EXPECT_TRUE(host_.HasMessage("Reset USB failed: No reset, please reset Quiv device manually", 3));
  EXPECT_FALSE(usb_.PortOpen());
  EXPECT_FALSE(uploader_->NoInterrupt());
}

// Whatever ends the body, the board that may hold half an image is reset and the side closed.
TEST_F(FirmwareWorkerTest, AnExceptionInTheTransferStillResetsTheBoardAndClosesTheSide) {
  bool thrown = false;
  usb_.SetOnWrite([&](FakeDevice&, const std::string& command) {
    if (!thrown && command == CodeBlockCmd(128, image_.substr(128, 128))) {
      thrown = true;
      throw std::runtime_error("transport broke");
    }
  });
  RunUsb();
  EXPECT_EQ(usb_.Written().back(), kCmdReset) << log_.Dump();
  EXPECT_EQ(log_.Errors("TUp_Thread.Execute USB"), 1);
  EXPECT_EQ(log_.Plain("TQV_Uploader.DoReset: Send reset cmd"), 1);
  EXPECT_FALSE(usb_.PortOpen());
  EXPECT_EQ(uploader_->GetFirmwareVersionNumber(upp_USB), -1);
}

// A command the report reader holds back behind the pacing delay goes out before the call
// returns: the next step may close the side.
TEST_F(FirmwareWorkerTest, ACommandTheReaderQueuedIsSentBeforeWriteDeviceNowReturns) {
  usb_.StoreSendAtOnce(true);
  ASSERT_EQ(uploader_->OpenDevice(upp_USB, true, true), 0);
  TQV_ReportDevice* reader = uploader_->GetReportDevice(upp_USB, true);
  ASSERT_NE(reader, nullptr);
  usb_.ClearWritten();

  usb_.SetDelayNextCmdMs(5);
  EXPECT_EQ(uploader_->WriteDevice(usb_, kCmdSwitchPartition), 0);
  EXPECT_THAT(usb_.Written(), ::testing::IsEmpty()) << "queued behind the delay";
  EXPECT_EQ(reader->CmdCount(), 1u);
  reader->DeleteCommands();

  usb_.SetDelayNextCmdMs(5);
  EXPECT_EQ(uploader_->WriteDeviceNow(usb_, kCmdSwitchPartition), 0);
  EXPECT_THAT(usb_.Written(), ElementsAre(kCmdSwitchPartition));
  EXPECT_EQ(reader->CmdCount(), 0u);

  // A board that never takes it: the wait ends, the command is dropped.
  usb_.SetDelayNextCmdMs(5000);
  EXPECT_EQ(uploader_->WriteDeviceNow(usb_, kCmdSwitchPartition), -10);
  EXPECT_EQ(reader->CmdCount(), 0u);
  EXPECT_EQ(log_.Errors(".WriteDevice: queued command not sent within 1000ms"), 1) << log_.Dump();
  uploader_->CloseDevice(upp_USB, false);
}

}  // namespace
}  // namespace qv::test
