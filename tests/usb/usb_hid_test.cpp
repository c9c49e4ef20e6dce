// The HID device class through real libusb against the simulated HID board: input reports
// gathered from 64-byte interrupt transfers, time-outs, a vanished board, and output reports
// by SET_REPORT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/usb/usb_board.h"
#include "tests/usb/usb_sim_fixture.h"
#include "usb/usb_classes.h"
#include "usb/usb_hotplug.h"
#include "usb/usb_ids.h"
#include "usb/usb_layer.h"

namespace qv::test {
namespace {

using sim::BoardKind;
using ::testing::ElementsAre;
using ::testing::SizeIs;

constexpr unsigned kShortTransferMs = 30;
// For reads whose data is already queued: they end with the report, and a loaded machine may
// take longer than the short time-out to hand over the transfers.
constexpr unsigned kQueuedTransferMs = 2000;

class HidTest : public UsbSimTest {
 protected:
  sim::SimUsbBoard& AddHid(const std::string& serial) {
    return AddBoard(Board(BoardKind::Hid, kMakerVendorId, kHidProductId, serial));
  }
  std::unique_ptr<TQV_LibUsbDeviceHID> Open(const std::string& serial,
                                            unsigned transfer_ms = kShortTransferMs) {
    return std::make_unique<TQV_LibUsbDeviceHID>(log_.Id(), kMakerVendorId, kHidProductId, serial,
                                                 transfer_ms);
  }
  static std::string Bytes(size_t n, char first) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i));
    return s;
  }
};

TEST_F(HidTest, GathersAReportFromTransfersAndStopsAtATimeout) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string expected;  // payload after the report number
  } cases[] = {
      {"report in two transfers",
       {Bytes(64, 'A'), Bytes(64, 'a')},
       Bytes(64, 'A') + Bytes(64, 'a')},
      {"half a report, then nothing", {Bytes(64, 'A')}, Bytes(64, 'A')},
      {"short transfers",
       {"xy", Bytes(64, 'A'), Bytes(62, 'a')},
       "xy" + Bytes(64, 'A') + Bytes(62, 'a')},
  };
  sim::SimUsbBoard& board = AddHid("H1");
  auto hid = Open("H1");
  for (const Case& c : cases) {
    for (const std::string& chunk : c.chunks) board.Core().QueueOutput(board.Link(), chunk);
    std::string data;
    uint32_t got = 0;
    EXPECT_TRUE(hid->Read(data, kHidReportLength, got)) << c.what;
    EXPECT_EQ(got, 1 + c.expected.size()) << c.what;
    EXPECT_EQ(data, std::string(1, '\0') + c.expected) << c.what;
  }
}

// An exception of the completion cannot cross libusb's C frames: the layer stops and logs it.
TEST_F(HidTest, AFailingTransferCompletionIsLogged) {
  sim::SimUsbBoard& board = AddHid("H9");
  std::vector<UsbDeviceRef> found = FindDevices(kMakerVendorId, kHidProductId);
  ASSERT_THAT(found, SizeIs(1));
  UsbDeviceHandle handle(found[0]);
  auto claimed = handle.ClaimInterface(kHidInterface, 0);
  bool called = false;
  {
    UsbInterruptTransfer transfer(
        handle, kHidInterruptInEndpoint, kHidTransferLength, kShortTransferMs,
        [&called](UsbTransferStatus, std::string_view) {
          called = true;
          throw std::runtime_error("completion broke");
        },
        log_.Id());
    board.Core().QueueOutput(board.Link(), Bytes(64, 'A'));
    ASSERT_EQ(transfer.Submit(), 0);
    while (transfer.InFlight()) transfer.HandleEvents();
  }
  EXPECT_TRUE(called);
  EXPECT_THAT(Matching(log_, "ERROR: UsbInterruptTransfer.OnDone: completion failed"), SizeIs(1));
  EXPECT_THAT(Matching(log_, "completion broke"), SizeIs(1));
}

TEST_F(HidTest, ATimeoutWithNothingReceivedIsAnEmptySuccess) {
  AddHid("H2");
  auto hid = Open("H2");
  std::string data = "old";
  uint32_t got = 99;
  EXPECT_TRUE(hid->Read(data, kHidReportLength, got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(data, "");
  EXPECT_EQ(hid->GetLastErrorCode(), 7);
  EXPECT_THAT(
      Matching(log_, "ERROR: read_callback(LIBUSB_TRANSFER_TIMED_OUT): LIBUSB_ERROR_TIMEOUT"),
      SizeIs(1));
  EXPECT_THAT(Matching(log_, "LibUsbDeviceHID.Read hid_read liefert anz=-7"), SizeIs(1));
}

TEST_F(HidTest, AVanishedBoardFailsTheReadAsNoDevice) {
  sim::SimUsbBoard& board = AddHid("H3");
  auto hid = Open("H3");
  board.Unplug();
  std::string data;
  uint32_t got = 99;
  EXPECT_FALSE(hid->Read(data, kHidReportLength, got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(hid->GetLastErrorCode(), 4);
  hid.reset();
  EXPECT_THAT(Matching(log_, "LibUsb Destroy QV_HID VID=2F5A, PID=0103, Serialnumber=H3"),
              SizeIs(1));
}

TEST_F(HidTest, SendsAnOutputReportWithoutItsReportNumber) {
  sim::SimUsbBoard& board = AddHid("H4");
  auto hid = Open("H4");
  std::string report(1, '\0');  // report number 0
  report += std::string("\x02\x85\x11", 3);
  report.resize(129, '\0');
  uint32_t written = 0;
  ASSERT_TRUE(hid->ControlTransfer(report, written));
  EXPECT_EQ(written, 129u);
  EXPECT_THAT(board.Core().FrameBytes(), ElementsAre("\x02\x85\x11"));
  bool seen = false;
  for (const sim::UsbIoctlEvent& e : board.IoctlLog()) {
    seen = seen || (e.kind == sim::UsbIoctl::SubmitControl && e.value == 0x2109);
  }
  EXPECT_TRUE(seen) << "SET_REPORT (0x21, 9)";
}

// The completion may run on the hotplug thread, which handles events on the same context; the
// read must still end with its data, every time.
TEST_F(HidTest, ReadsWhileAnotherThreadHandlesEvents) {
  sim::SimUsbBoard& board = AddHid("H5");
  auto hid = Open("H5", kQueuedTransferMs);
  ASSERT_TRUE(RegisterHotplugCallback([](uint16_t, uint16_t) {}, [](uint16_t, uint16_t) {}));
  for (int i = 0; i < 20; ++i) {
    board.Core().QueueOutput(board.Link(), Bytes(64, 'A'));
    board.Core().QueueOutput(board.Link(), Bytes(64, 'a'));
    std::string data;
    uint32_t got = 0;
    ASSERT_TRUE(hid->Read(data, kHidReportLength, got)) << i;
    ASSERT_EQ(got, kHidReportLength) << i;
  }
  UnregisterHotplugCallback();
}

// What each completion status leaves behind: the kept result, the error line, and the bytes
// that count as received.
TEST_F(HidTest, EachCompletionStatusKeepsItsResultAndLine) {
  AddHid("H6");
  auto hid = Open("H6");
  struct Case {
    UsbTransferStatus status;
    std::string data;
    int32_t result;
    std::string line;
  } cases[] = {
      {UsbTransferStatus::Completed, "ab", 0, ""},
      {UsbTransferStatus::Overflow, std::string("\xBE\x01", 2), kUsbErrorOverflow,
       "ERROR: read_callback(LIBUSB_TRANSFER_OVERFLOW): LIBUSB_ERROR_OVERFLOW"},
      {UsbTransferStatus::Error, "", kUsbErrorIo,
       "ERROR: read_callback(LIBUSB_TRANSFER_ERROR): LIBUSB_ERROR_IO"},
      {UsbTransferStatus::Cancelled, "", kUsbErrorIo,
       "ERROR: read_callback(LIBUSB_TRANSFER_CANCELLED): LIBUSB_ERROR_IO"},
      {UsbTransferStatus::NoDevice, "", kUsbErrorNoDevice,
       "ERROR: read_callback(LIBUSB_TRANSFER_NO_DEVICE): LIBUSB_ERROR_NO_DEVICE"},
      {UsbTransferStatus::Stall, "", kUsbErrorIo,
       "ERROR: read_callback(unknown transfer code: 4): LIBUSB_ERROR_IO"},
  };
  for (const Case& c : cases) {
    hid->read_callback(c.status, c.data);
    EXPECT_EQ(hid->LastResult(), c.result) << c.line;
    if (!c.line.empty()) {
      EXPECT_THAT(Matching(log_, c.line), SizeIs(1));
    }
  }
  EXPECT_THAT(Matching(log_, "ERROR: read_callback TRANSFER_OVERFLOW received(2)=BE01"), SizeIs(1));
  // Completed and overflowing transfers both delivered their bytes; no transfer is needed.
  std::string held;
  EXPECT_EQ(hid->hid_read(held, 4), 4);
  EXPECT_EQ(held, "ab\xBE\x01");
}

}  // namespace
}  // namespace qv::test
