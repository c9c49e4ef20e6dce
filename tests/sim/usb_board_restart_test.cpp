// The simulated USB board's restarts and power fails as a host sees them through real libusb
// (umockdev): after a partition switch it comes back with the programmed firmware and the
// serial string its NVS names; after a power fail its transfers fail at once, and it comes
// back with its old firmware once the power returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/byte_order.h"
#include "sim/board_core.h"
#include "sim/esp_report.h"
#include "sim/esp_version.h"
#include "sim/usb/usb_board.h"
#include "tests/sim/board_test_util.h"
#include "tests/support/log_capture.h"
#include "usb/usb_backend.h"
#include "usb/usb_classes.h"
#include "usb/usb_error.h"
#include "usb/usb_ids.h"

namespace qv::sim {
namespace {

using ::testing::IsEmpty;
using wire::CodeBlock;

class UsbBoardRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed_ = std::make_unique<SimUsbTestbed>();
    BoardState s;
    s.version = EspVersion{};
    s.version->minor = 20;
    s.programmed_version = EspVersion{};
    s.programmed_version->minor = 32;
    s.SetNvsInteger(0, 0x00012345);
    core_->SetState(s);
    board_ = &testbed_->AddBoard(core_);
  }
  void TearDown() override {
    cdc_.reset();
    UsbShutdown();
    EXPECT_THAT(core_->Violations(), IsEmpty());
    testbed_.reset();
  }

  void Open(const std::string& serial) {
    cdc_ = std::make_unique<TQV_LibUsbDeviceCDC>(log_.Id(), kEspressifVendorId, kEspressifProductId,
                                                 serial);
    cdc_->SetTimeouts({0, 100, 20, 0});
  }
  bool Send(std::string_view command) {
    uint32_t sent = 0;
    return cdc_->Write(wire::Frame(command), sent);
  }
  // What the board sends in answer to a registration: its version text.
  std::string RegisteredVersion() {
    EXPECT_TRUE(Send("\xBE"));
    std::string got;
    std::array<uint8_t, 512> buffer{};
    uint32_t count = 0;
    while (cdc_->Read(buffer, count) && count > 0) {
      got.append(reinterpret_cast<const char*>(buffer.data()), count);
    }
    // The buffer-cleared status (16 bytes), then the version message: its text after the
    // header and the length byte.
    return got.size() > 33 ? got.substr(33, ByteAt(got, 32)) : got;
  }
  // The host lets go; the test thread carries out what is due until the board is back.
  void CloseAndRestart() {
    cdc_.reset();
    ASSERT_TRUE(testbed_->ServiceRestarts());  // the unplug
    EXPECT_FALSE(board_->Plugged());
    ASSERT_TRUE(testbed_->ServiceRestarts());  // the re-plug
    EXPECT_TRUE(board_->Plugged());
  }

  qv::test::LogCapture log_;
  std::unique_ptr<SimUsbTestbed> testbed_;
  std::shared_ptr<BoardCore> core_ = std::make_shared<BoardCore>();
  SimUsbBoard* board_ = nullptr;
  std::unique_ptr<TQV_LibUsbDeviceCDC> cdc_;
};

TEST_F(UsbBoardRestartTest, ASwitchBringsTheProgrammedFirmwareAndTheNewSerial) {
  Open("1A2B3C4D");
  EXPECT_THAT(RegisteredVersion(), ::testing::HasSubstr("FW: W2-1.20_"));
  const std::string image(200, 'i');
  ASSERT_TRUE(Send(CodeBlock(0, image.substr(0, 128))));
  ASSERT_TRUE(Send(CodeBlock(128, image.substr(128))));
  ASSERT_TRUE(Send(wire::Program(200)));
  std::string nick = "Bench 7";
  nick.resize(40, '\0');
  ASSERT_TRUE(Send(std::string("\x85%s\x00", 4) + nick));
  ASSERT_TRUE(Send("\x85\x32"));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(testbed_->ServiceRestarts()) << "still held open";
  CloseAndRestart();

  EXPECT_THROW(Open("1A2B3C4D"), UsbError) << "the old serial string is gone";
  Open("00012345_Bench 7");
  EXPECT_THAT(RegisteredVersion(), ::testing::HasSubstr("FW: W2-1.32_"));
  EXPECT_EQ(core_->Restarts(), 1);
}

TEST_F(UsbBoardRestartTest, APowerFailEndsTransfersAtOnceAndTheBoardReturnsWithItsOldFirmware) {
  Open("1A2B3C4D");
  RegisteredVersion();
  core_->ArmPowerFail(PowerFail{PowerFail::At::AfterBlocks, 2});
  const std::string block(128, 'p');
  ASSERT_TRUE(Send(CodeBlock(0, block)));
  ASSERT_TRUE(Send(CodeBlock(128, block)));
  EXPECT_FALSE(Send(CodeBlock(256, block))) << "no device any more";
  ASSERT_TRUE(testbed_->ServiceRestarts());  // the unplug, while the host still holds it
  EXPECT_FALSE(board_->Plugged());
  cdc_.reset();
  EXPECT_FALSE(testbed_->ServiceRestarts()) << "back only with the power";
  EXPECT_EQ(core_->State().image, block + block);

  core_->PowerReturn();
  ASSERT_TRUE(testbed_->ServiceRestarts());
  EXPECT_TRUE(board_->Plugged());
  Open("1A2B3C4D");
  EXPECT_THAT(RegisteredVersion(), ::testing::HasSubstr("FW: W2-1.20_"));
  ASSERT_TRUE(Send(CodeBlock(0, block)));
  EXPECT_EQ(core_->State().image, block);
}

TEST_F(UsbBoardRestartTest, ABoardLeavingAtTheCommandCompletesItOnlyOnceTheHostSawItLeave) {
  core_->SetRestartPlan(RestartPlan{RestartPlan::Leave::AtCommand});
  Open("1A2B3C4D");
  RegisteredVersion();
  cdc_->SetTimeouts({0, 100, 0, 5000});  // the write waits for the host's notice
  std::atomic<bool> told{false};
  std::atomic<bool> told_before_sent{false};
  std::atomic<bool> sent{false};
  std::thread host([&] {
    sent = Send("\x85\x50");
    told_before_sent = told.load();
  });
  // Gone from the bus while the host still waits for its command to complete.
  bool left = false;
  for (int i = 0; i < 5000 && !left; ++i) {
    left = testbed_->ServiceRestarts();
    if (!left) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(left);
  EXPECT_FALSE(board_->Plugged());
  told = true;
  board_->HostSawLeave();
  host.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(told_before_sent);
  EXPECT_EQ(core_->RestartCommandLog(), std::vector<std::string>{"\x85\x50"});
  cdc_.reset();
  ASSERT_TRUE(testbed_->ServiceRestarts());  // back at once
  EXPECT_TRUE(board_->Plugged());
}

}  // namespace
}  // namespace qv::sim
