// The whole USB road through real libusb against the simulated board in umockdev, with no fake
// in between: enumeration, the USB device, its reader thread and the report reader.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devicelib/report_device.h"
#include "devicelib/text_utils.h"
#include "sim/usb/usb_board.h"
#include "tests/usb/usb_sim_fixture.h"
#include "usb/usb_device.h"
#include "usb/usb_enum.h"
#include "usb/usb_hotplug.h"
#include "usb/usb_ids.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kVersionText = "ZRV2 / 1A2B3C4D 1 / FW: W2-1.14_2025-07-21";

std::vector<std::string> Hex(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const std::string& f : frames) out.push_back(BytesToHex(f));
  return out;
}

// Waits in short real steps until the condition holds, for at most about five seconds.
template <class Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 5000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// The vendor and product IDs the hotplug handlers saw, in order; waited for with a bound.
class HotplugSeen {
 public:
  THotplugEvent Handler(const char* what) {
    return [this, what](uint16_t vid, uint16_t pid) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(fmt::format("{} {:04X}:{:04X}", what, vid, pid));
      }
      changed_.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(3), [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

class UsbEndToEnd : public UsbSimTest {
 protected:
  sim::SimUsbBoard& AddEspBoard() {
    sim::SimUsbBoard& board =
        AddBoard(Board(sim::BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "1A2B3C4D"));
    sim::BoardState state;
    state.version_text = kVersionText;
    state.hard_feature = 0x00C0FFEE;
    // Slot 1: a USB user.
    state.users_table = std::string("\x00\x00\x00\x01", 4) + std::string(12, '\0');
    board.Core().SetState(state);
    return board;
  }

  // The device the uploader would pick: the ESP enumeration's only entry.
  TQV_UsbDevice* Enumerate() {
    std::string error_text = "stale";
    list_ = QV_EnumEspDevices(log_.Id(), error_text);
    EXPECT_EQ(error_text, "");
    EXPECT_EQ(list_->Count(), 1u);
    return list_->Count() == 1 ? list_->GetItem(0) : nullptr;
  }

  void TearDown() override {
    list_.reset();
    EXPECT_EQ(TQV_UsbThreadList::Instance().Count(), 0);
    UsbSimTest::TearDown();
  }

  std::unique_ptr<TQV_LocalDeviceList> list_;
};

TEST_F(UsbEndToEnd, ToolsModeReadsTheVersionAndClosesWithTheStop) {
  sim::SimUsbBoard& board = AddEspBoard();
  TQV_UsbDevice* device = Enumerate();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetDisplayName(), "USB: 1A2B3C4D");
  device->ContextTool(true);
  std::string error_text;
  ASSERT_TRUE(device->OpenPort(error_text)) << error_text;

  {
    TQV_ReportDevice reader(*device);
    // The registration already brought the version: the first request is not sent.
    std::string command = "\x01";
    ASSERT_EQ(reader.SendCommand(command), QV_No_Err);
    // As the upload engine waits for the version: a cleared buffer is taken and read again.
    for (int i = 0; i < 50 && !reader.VersionReceived(); ++i) {
      std::string text;
      reader.GetReport(text);
      if (text.empty()) device->TakeBufferCleared();
    }
    ASSERT_TRUE(reader.VersionReceived());
    EXPECT_EQ(reader.VersionFields().FWMajor, 1);
    EXPECT_EQ(reader.VersionFields().FWMinor, 14);
    EXPECT_EQ(static_cast<uint32_t>(reader.VersionFields().FWSerialNumber), 0x1A2B3C4Du);
  }
  EXPECT_EQ(device->GetCFUserID(), 1);
  EXPECT_TRUE(device->ClosePort());
  EXPECT_THAT(Hex(board.Core().FrameBytes()),
              ElementsAre("01BE", "028510", "028511", "028528", "028560"));
  EXPECT_FALSE(board.Core().ToolsMode());
  EXPECT_FALSE(board.Core().UserRegistered(1));
}

TEST_F(UsbEndToEnd, OutsideToolsModeTheBoardIsRegisteredLoggedInAndAsked) {
  sim::SimUsbBoard& board = AddEspBoard();
  board.Core().SetMeasurementStream(1, 50);
  TQV_UsbDevice* device = Enumerate();
  ASSERT_NE(device, nullptr);
  std::string error_text;
  ASSERT_TRUE(device->OpenPort(error_text)) << error_text;
  // Registration and login, then the hardware-feature word.
  // The awaited answer ends only once its data is delivered, so both are waited for.
  ASSERT_TRUE(Eventually(
      [&] { return device->HardFeature32() == 0x00C0FFEE && device->CmdResponse() == crt_none; }));
  EXPECT_EQ(device->LoginState(), TLoginState::registered);
  EXPECT_EQ(device->GetCFUserID(), 1);
  EXPECT_EQ(log_.Plain("TQV_UsbThread.Execute: start checkMissingDisconnects"), 1);

  // The connected users arrive as tools data.
  ASSERT_TRUE(device->DeviceWrite("\x85\x42\x01"));
  ASSERT_TRUE(Eventually([&] { return device->ToolsBuffer().Count() >= 16; }));
  std::string users;
  device->ToolsRead(users, 16);
  EXPECT_EQ(BytesToHex(users), "00000001000000000000000000000000");

  EXPECT_TRUE(device->ClosePort());
  EXPECT_THAT(Hex(board.Core().FrameBytes()),
              ElementsAre("01BE", "0485456905", "03854201", "028528", "028560"));
}

TEST_F(UsbEndToEnd, AnUnpluggedBoardIsReportedGoneAndResumedAfterItReturns) {
  sim::SimUsbBoard& board = AddEspBoard();
  board.Core().SetMeasurementStream(1, 20);
  TQV_UsbDevice* device = Enumerate();
  ASSERT_NE(device, nullptr);
  device->ContextTool(true);
  std::string error_text;
  ASSERT_TRUE(device->OpenPort(error_text)) << error_text;
  std::string out;
  ASSERT_TRUE(Eventually([&] {
    device->DeviceRead(out, 16);
    device->TakeBufferCleared();
    return device->ReadPosition() != 0 && !out.empty();
  }));

  board.Unplug();
  // What was read before goes first; then the lost board is noticed.
  const std::string interrupted =
      "UsbDevice: Data transfer interrupted. Please wait... (1) "
      "ErrorCode=QV_Err_DataTransferInterrupted";
  ASSERT_TRUE(Eventually([&] {
    device->DeviceRead(out, 16);
    device->TakeBufferCleared();
    return log_.Errors(interrupted) > 0;
  }));
  const uint32_t position = device->ReadPosition();
  EXPECT_EQ(log_.Errors(interrupted), 1);
  EXPECT_EQ(device->LastError(), QV_DeviceNotConnected);
  EXPECT_EQ(device->LastErrorText(), "USB: 1A2B3C4D: (6)=No such device or address");
  EXPECT_TRUE(device->RecoverNeeded());

  board.Replug();
  const size_t before = board.Core().FrameBytes().size();
  device->DeviceRead(out, 16);
  EXPECT_FALSE(device->RecoverNeeded());
  ASSERT_GT(board.Core().FrameBytes().size(), before);
  EXPECT_EQ(BytesToHex(board.Core().FrameBytes()[before]),
            "060473" + BytesToHex(LongWordToBytesBE(position)));

  // The stream goes on: the first report proves it.
  bool recovered = false;
  size_t bytes = 0;
  EXPECT_TRUE(Eventually([&] {
    device->DeviceRead(out, 16);
    device->TakeBufferCleared();
    bytes += out.size();
    recovered = recovered || device->TakeLastError().Result == QV_No_Err_Recovered;
    return recovered && bytes > 0;
  }));
  EXPECT_FALSE(device->Reconnected());
  EXPECT_TRUE(device->ClosePort());
}

TEST_F(UsbEndToEnd, TheHotplugHandlersSeeTheBoardLeaveAndReturn) {
  sim::SimUsbBoard& board = AddEspBoard();
  TQV_UsbDevice* device = Enumerate();
  ASSERT_NE(device, nullptr);
  std::string error_text;
  ASSERT_TRUE(device->OpenPort(error_text)) << error_text;
  ASSERT_TRUE(Eventually([&] { return device->LoginState() == TLoginState::registered; }));
  HotplugSeen seen;
  ASSERT_TRUE(RegisterHotplugCallback(seen.Handler("arrived"), seen.Handler("left")));

  // The board restarts, as after a partition switch.
  board.Unplug();
  ASSERT_TRUE(seen.WaitFor(1));
  ASSERT_TRUE(Eventually([&] { return device->Thread()->Terminated(); }));
  EXPECT_TRUE(device->CheckThreadEnd());
  board.Replug();
  ASSERT_TRUE(seen.WaitFor(2));
  UnregisterHotplugCallback();
  EXPECT_THAT(seen.Seen(), ElementsAre("left 303A:4001", "arrived 303A:4001"));

  // The device opens the board that came back.
  EXPECT_TRUE(device->ClosePort());
  ASSERT_TRUE(device->OpenPort(error_text)) << error_text;
  ASSERT_TRUE(Eventually([&] { return device->LoginState() == TLoginState::registered; }));
  EXPECT_TRUE(device->ClosePort());
  const std::vector<std::string> frames = board.Core().FrameBytes();
  EXPECT_EQ(std::count(frames.begin(), frames.end(), std::string("\x01\xBE", 2)), 2);
}

}  // namespace
}  // namespace qv::test
