// A USB device of a HID board on the seam: opening and closing in and outside tools mode with
// the first commands and the stop, pending and deleted commands of the HID thread, a parked
// thread seen as a lost board, and the recovery that reopens the board.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/text_utils.h"
#include "sim/board_core.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/usb/fake_hid_port.h"
#include "tests/usb/log_texts.h"
#include "usb/usb_device.h"
#include "usb/usb_ids.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr const char* kSerial = "7_Lab";

bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::string> Hex(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const std::string& f : frames) out.push_back(BytesToHex(f));
  return out;
}

class UsbDeviceHidTest : public ::testing::Test {
 protected:
  UsbDeviceHidTest() {
    sim::BoardIdentity id;
    id.kind = sim::BoardKind::Hid;
    id.vid = kMakerVendorId;
    id.pid = kHidProductId;
    id.serial = kSerial;
    core_ = std::make_shared<sim::BoardCore>(id);
    board_.AttachCore(core_);
    SetUsbBackend(&backend_);
  }
  ~UsbDeviceHidTest() override {
    device_.reset();
    SetUsbBackend(nullptr);
    EXPECT_THAT(core_->Violations(), IsEmpty());
    EXPECT_EQ(board_.OpenPorts(), 0) << "a HID board was left open";
  }

  TQV_UsbDevice& Device(const std::string& product = "ZRV2 HID") {
    TQV_UsbDeviceDescription d;
    d.DeviceType = QV_HID;
    d.VID = kMakerVendorId;
    d.PID = kHidProductId;
    d.SerialNumber = kSerial;
    d.Product = product;
    d.Manufacturer = "Quiv";
    device_ = TQV_UsbDevice::Create(log_.Id(), -1, nullptr, false, d);
    return *device_;
  }
  TQV_UsbDevice& OpenDevice(bool tools_mode = false) {
    TQV_UsbDevice& device = Device();
    if (tools_mode) device.ContextTool(true);
    std::string error_text;
    EXPECT_TRUE(device.OpenPort(error_text)) << error_text << "\n" << log_.Dump();
    return device;
  }
  std::vector<std::string> Frames() const { return Hex(core_->FrameBytes()); }
  // The thread has sent what it had and parked after a read that brought nothing.
  void WaitParked(TQV_UsbDevice& device) {
    ASSERT_TRUE(Eventually([&] { return device.HidSide().ThreadSuspended(); })) << log_.Dump();
  }

  ScopedManualClock clock_;
  LogCapture log_;
  FakeHidBoard board_{{kMakerVendorId, kHidProductId, kSerial, "ZRV2 HID"}};
  FakeHidBackend backend_{board_};
  std::shared_ptr<sim::BoardCore> core_;
  std::unique_ptr<TQV_UsbDevice> device_;
};

TEST_F(UsbDeviceHidTest, OutsideToolsModeTheThreadSendsTheVersionCommandAndFillsTheBuffer) {
  board_.QueueReport(InputReport("hello", 0, 5));
  TQV_UsbDevice& device = OpenDevice();
  EXPECT_TRUE(device.PortOpen());
  EXPECT_TRUE(device.SendAtOnce());
  EXPECT_EQ(device.ReadFunc(), TQV_UsbDevice::TQV_DeviceReadFunc::BaseRead);
  EXPECT_EQ(device.WriteFunc(), TQV_UsbDevice::TQV_DeviceWriteFunc::HIDThreadWrite);
  EXPECT_FALSE(device.IsClosed());
  WaitParked(device);
  EXPECT_THAT(Frames(), ElementsAre("0101"));
  std::string data;
  device.DeviceRead(data, 5);
  EXPECT_EQ(data, "hello");

  EXPECT_TRUE(device.ClosePort());
  EXPECT_THAT(Frames(), ElementsAre("0101", "028560"));
  EXPECT_FALSE(device.HidSide().HasThread());
  EXPECT_TRUE(device.IsClosed());
  EXPECT_EQ(board_.OpenPorts(), 0);
  EXPECT_THAT(Matching(log_, "UsbDevice.HIDCloseThread: HIDThread.Free"), SizeIs(1));
  EXPECT_THAT(Matching(log_, "HID Device closed Lab"), SizeIs(1));
}

// A bootloader gets neither the version command nor the stop; its thread waits for a command
// and is not taken for a lost board meanwhile.
TEST_F(UsbDeviceHidTest, ABootloaderGetsNoFirstCommandAndNoStop) {
  TQV_UsbDevice& device = Device("HID Bootloader");
  ASSERT_TRUE(device.IsBootloader());
  std::string error_text;
  ASSERT_TRUE(device.OpenPort(error_text)) << error_text;
  ASSERT_TRUE(device.HidSide().HasThread());
  EXPECT_FALSE(device.HidSide().ThreadSuspended());
  EXPECT_FALSE(device.CheckThreadEnd());
  EXPECT_EQ(device.LastError(), QV_No_Err);
  EXPECT_TRUE(device.ClosePort());
  EXPECT_THAT(Frames(), IsEmpty());
}

TEST_F(UsbDeviceHidTest, ToolsModeWritesAndReadsReportsOnTheCallersThread) {
  TQV_UsbDevice& device = OpenDevice(true);
  EXPECT_FALSE(device.SendAtOnce());
  EXPECT_EQ(device.ReadFunc(), TQV_UsbDevice::TQV_DeviceReadFunc::HIDRead);
  EXPECT_EQ(device.WriteFunc(), TQV_UsbDevice::TQV_DeviceWriteFunc::HIDWrite);
  EXPECT_FALSE(device.HidSide().HasThread());
  EXPECT_EQ(device.LoginState(), TLoginState::registered);
  EXPECT_THAT(Frames(), ElementsAre("028510"));

  ASSERT_TRUE(device.DeviceWrite("\x01"));
  EXPECT_THAT(Frames(), ElementsAre("028510", "0101"));
  board_.QueueReport(InputReport("VERSION 1.20", 0, 12));
  std::string data;
  device.ToolsRead(data, 7);
  EXPECT_EQ(data, "VERSION");
  EXPECT_EQ(device.GetPendingCmdsCount(), 0);

  EXPECT_TRUE(device.ClosePort());
  EXPECT_THAT(Frames(), ElementsAre("028510", "0101", "028511", "028560"));
  EXPECT_EQ(board_.OpenPorts(), 0);
}

TEST_F(UsbDeviceHidTest, PendingCommandsAreTheThreadsAndCanBeDeleted) {
  board_.HoldNextRead();
  TQV_UsbDevice& device = OpenDevice();
  ASSERT_TRUE(Eventually([&] { return board_.InHeldRead(); }));
  ASSERT_TRUE(device.DeviceWrite("\x85\x45\x69\x05"));
  ASSERT_TRUE(device.DeviceWrite(std::string(200, 'x')));
  EXPECT_EQ(device.GetPendingCmdsCount(), 3);
  EXPECT_THAT(Matching(log_, "UsbDevice.GetPendingCmdsCount: 3"), SizeIs(1));
  device.DeleteCommands();
  EXPECT_EQ(device.GetPendingCmdsCount(), 0);
  board_.Release();
  WaitParked(device);
  EXPECT_THAT(Frames(), ElementsAre("0101"));
  EXPECT_THAT(Matching(log_, "THIDThread.DeleteCommands 0485456905"), SizeIs(1));
}

// The thread parks when a read brings nothing or fails; the device then takes the board for
// lost, unless it may recover.
TEST_F(UsbDeviceHidTest, AParkedThreadWithoutRecoveryIsAHardwareFault) {
  const std::string text =
      "UsbDevice does not send measurement data: Please check measurement hardware!";
  struct Case {
    const char* what;
    bool vanish;
  } cases[] = {{"silent board", false}, {"board gone", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board_.SetPlugged(true);
    board_.HoldNextRead();
    TQV_UsbDevice& device = OpenDevice();
    ASSERT_TRUE(Eventually([&] { return board_.InHeldRead(); }));
    EXPECT_FALSE(device.CheckThreadEnd()) << "a thread still reading";
    if (c.vanish) board_.SetPlugged(false);
    board_.Release();
    WaitParked(device);
    EXPECT_EQ(device.LastError(), c.vanish ? QV_DeviceNotConnected : QV_No_Err);
    EXPECT_TRUE(device.CheckThreadEnd());
    EXPECT_EQ(device.LastError(), QV_HardwareFault);
    EXPECT_EQ(device.LastErrorText(), text);
    device.ClosePort();
  }
  EXPECT_EQ(log_.Errors(text + " -> no recover"), 2);
}

TEST_F(UsbDeviceHidTest, WithAutoRecoverTheBoardIsReopenedAndTheStreamResumed) {
  TQV_UsbDevice& device = OpenDevice();
  device.SetAutoRecover(true);
  WaitParked(device);
  ASSERT_EQ(board_.Opens(), 1);

  // Silent: closed, opened and reset again, and told to go on.
  EXPECT_FALSE(device.CheckThreadEnd());
  EXPECT_EQ(board_.Opens(), 2);
  EXPECT_EQ(board_.Resets(), 2);
  EXPECT_EQ(board_.OpenPorts(), 1);
  EXPECT_TRUE(device.PortOpen());
  EXPECT_TRUE(device.Reconnected());
  // The resume command wakes the thread, which sends it on the new connection.
  WaitParked(device);
  EXPECT_THAT(Frames(), ElementsAre("0101", "03857201"));
  EXPECT_THAT(Matching(log_, "HID Device closed Lab"), SizeIs(1));

  // Gone: the stream did not resume, so the board is to be stopped and registered afresh, but
  // the reopen fails and the board is reported not connected, to be tried again.
  board_.SetPlugged(false);
  EXPECT_TRUE(device.CheckThreadEnd());
  EXPECT_EQ(device.LastError(), QV_DeviceNotConnected);
  EXPECT_TRUE(device.RecoverNeeded());
  EXPECT_TRUE(device.IsClosed());
  EXPECT_TRUE(device.HidSide().ThreadSuspended());

  // Back again: the next check reopens it; the stops that could not go out go first.
  board_.SetPlugged(true);
  for (int i = 0; i < 3; ++i) board_.QueueReport(InputReport("", 0, 0));
  EXPECT_FALSE(device.CheckThreadEnd());
  EXPECT_EQ(device.LastError(), QV_Err_Reconnected);
  EXPECT_FALSE(device.IsClosed());
  WaitParked(device);
  EXPECT_THAT(Frames(), ElementsAre("0101", "03857201", "028560", "028560", "02BEFE"));
  EXPECT_EQ(board_.MaxConcurrentReads(), 1);
  EXPECT_TRUE(device.ClosePort());
}

TEST_F(UsbDeviceHidTest, AFailedOpenSaysInUseOnlyForABusyBoard) {
  struct Case {
    const char* failure;
    const char* text;
  } cases[] = {
      {"ClaimInterface: LIBUSB_ERROR_BUSY",
       "Error open Quiv device \"Lab\": USB device is already in use"},
      {"ClaimInterface: LIBUSB_ERROR_IO",
       "Error open Quiv device \"Lab\": ClaimInterface: LIBUSB_ERROR_IO"},
  };
  for (const Case& c : cases) {
    board_.FailOpen(c.failure);
    TQV_UsbDevice& device = Device();
    std::string error_text;
    EXPECT_FALSE(device.OpenPort(error_text));
    EXPECT_EQ(error_text, c.text);
    EXPECT_EQ(device.LastErrorCode(), 6u);
    EXPECT_FALSE(device.HidSide().HasThread());
    EXPECT_FALSE(device.PortOpen());
  }
}

}  // namespace
}  // namespace qv::test
