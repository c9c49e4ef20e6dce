// The HID side of a USB device through real libusb against the simulated HID board: opening
// (claim with the kernel driver detached, reset), an input report gathered from two 64-byte
// interrupt transfers, a time-out, output reports by SET_REPORT, and the HID thread between
// them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/text_utils.h"
#include "sim/usb/usb_board.h"
#include "tests/usb/hid_test_device.h"
#include "tests/usb/usb_sim_fixture.h"
#include "usb/usb_classes.h"
#include "usb/usb_ids.h"

namespace qv::test {
namespace {

using sim::BoardKind;
using sim::UsbIoctl;
using sim::UsbIoctlEvent;
using ::testing::ElementsAre;
using ::testing::SizeIs;

// Drives a HID test device against a simulated board and checks both ends: the device's data and
// errors, and the board's ioctl log and output reports. A test adds a board, makes the device for
// a serial number, opens it, then reads, writes or starts the thread; input is queued on the board
// as 64-byte chunks. The fixture installs a backend that forwards everything but HID opens, whose
// ports get this short time-out, so a silent board ends a read after 30 ms. The device has to go
// before the backend is taken away.
constexpr unsigned kShortTransferMs = 30;

bool WaitUntil(const std::function<bool()>& done, int bound_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  // The condition is tested before the clock, so one that already holds succeeds whatever the
  // bound. It is polled about once a millisecond and must tolerate repeated calls.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The libusb backend, with HID transfers that time out after a short while.
class ShortTimeoutBackend final : public IUsbBackend {
 public:
  // Keeps a reference without owning it, so the real backend must outlive this object.
  explicit ShortTimeoutBackend(IUsbBackend& real) : real_(real) {}
  std::unique_ptr<ICdcPort> OpenCdc(int logger_id, uint16_t vid, uint16_t pid,
                                    const std::string& serial) override {
    return real_.OpenCdc(logger_id, vid, pid, serial);
  }
  std::unique_ptr<IHidPort> OpenHid(int logger_id, uint16_t vid, uint16_t pid,
                                    const std::string& serial) override {
    // Builds the port directly instead of asking the real backend, because OpenHid has no
    // parameter for the time-out.
    return std::make_unique<TQV_LibUsbDeviceHID>(logger_id, vid, pid, serial, kShortTransferMs);
  }
  IUsbEnumerator& Enumerator() override { return real_.Enumerator(); }
  IHotplugSource& Hotplug() override { return real_.Hotplug(); }

 private:
  IUsbBackend& real_;
};

// The board's input report: [0][L = payload + 8][payload][zeros][write ptr][read ptr][unused],
// 129 bytes, as the board's two 64-byte interrupt transfers carry it after the report number.
std::vector<std::string> BoardReport(std::string_view payload, uint32_t write_pointer,
                                     uint32_t read_pointer) {
  std::string r(128, '\0');  // without the report number, which the host adds
  // For "first" this is 5 + 8 = 13. The payload may have at most 118 bytes, since the pointers
  // start at index 119 and would overwrite a longer one.
  r[0] = static_cast<char>(payload.size() + 8);
  std::copy(payload.begin(), payload.end(), r.begin() + 1);
  for (int i = 0; i < 4; ++i) {
    // Both pointers are written with the high byte first: 0x00000100 becomes 00 00 01 00 at 119 to
    // 122. The read pointer follows at 123 to 126, and byte 127 stays zero.
    r[119 + i] = static_cast<char>(write_pointer >> (24 - 8 * i));
    r[123 + i] = static_cast<char>(read_pointer >> (24 - 8 * i));
  }
  return {r.substr(0, 64), r.substr(64)};
}

class UsbHidReportsTest : public UsbSimTest {
 protected:
  void SetUp() override {
    UsbSimTest::SetUp();
    // The libusb backend is taken only now: the testbed must exist before libusb starts.
    backend_.emplace(UsbBackend());
    // The backend is registered by address, so backend_ must not be emplaced again or reset while
    // it is installed.
    SetUsbBackend(&*backend_);
  }
  void TearDown() override {
    // The device is destroyed while its backend is still installed and the simulated bus still
    // exists; the base class is torn down last.
    device_.reset();
    SetUsbBackend(nullptr);
    UsbSimTest::TearDown();
  }
  sim::SimUsbBoard& AddHid(const std::string& serial, sim::UsbBoardOptions options = {}) {
    return AddBoard(Board(BoardKind::Hid, kMakerVendorId, kHidProductId, serial),
                    std::move(options));
  }
  HidTestDevice& Device(const std::string& serial) {
    // A second call destroys the earlier device, and references to it become invalid. A test that
    // needs two devices at once makes the other one itself.
    device_.emplace(log_.Id(), serial);
    return *device_;
  }
  static void Queue(sim::SimUsbBoard& board, const std::vector<std::string>& chunks) {
    for (const std::string& chunk : chunks) board.Core().QueueOutput(board.Link(), chunk);
  }

  std::optional<ShortTimeoutBackend> backend_;
  std::optional<HidTestDevice> device_;
};

TEST_F(UsbHidReportsTest, OpenDetachesTheKernelDriverClaimsAndResets) {
  sim::UsbBoardOptions options;
  // A bound kernel driver makes the first claim fail as busy, which is what leads to the detach
  // and the second claim below.
  options.kernel_driver = "usbhid";
  sim::SimUsbBoard& board = AddHid("H1", options);
  HidTestDevice& device = Device("H1");
  ASSERT_TRUE(device.hid.HIDOpen()) << log_.Dump();
  std::vector<UsbIoctlEvent> steps;
  // Other ioctls, such as those for reading strings, are left out, so just the order of these four
  // kinds is compared.
  for (const UsbIoctlEvent& e : board.IoctlLog()) {
    if (e.kind == UsbIoctl::ClaimBusy || e.kind == UsbIoctl::DetachDriver ||
        e.kind == UsbIoctl::Claim || e.kind == UsbIoctl::Reset) {
      steps.push_back(e);
    }
  }
  // libusb claims the interface again after the reset.
  EXPECT_THAT(
      steps,
      ElementsAre(UsbIoctlEvent{UsbIoctl::ClaimBusy, 0}, UsbIoctlEvent{UsbIoctl::DetachDriver, 0},
                  UsbIoctlEvent{UsbIoctl::Claim, 0}, UsbIoctlEvent{UsbIoctl::Reset, 0},
                  UsbIoctlEvent{UsbIoctl::Claim, 0}));
  EXPECT_THAT(Matching(log_, "LibUsb QV_HID device reset"), SizeIs(1));
  // The report size leaves out the report number; the input length counts it, hence 128 and 129.
  EXPECT_EQ(device.hid.GetHIDReportSize(), 128u);
  EXPECT_EQ(device.hid.InputReportLength(), 129u);
  EXPECT_TRUE(device.hid.HIDClose());
  EXPECT_THAT(Matching(log_, "HID Device closed Bench"), SizeIs(1));
  EXPECT_EQ(board.IoctlLog().back(), (UsbIoctlEvent{UsbIoctl::Release, 0}));
}

TEST_F(UsbHidReportsTest, AnOpenOfAMissingBoardFailsWithSubCode6) {
  AddHid("H2");
  // A board with the right identity is present, so it is the serial number that makes the open
  // fail.
  HidTestDevice& device = Device("other");
  EXPECT_FALSE(device.hid.HIDOpen());
  EXPECT_EQ(device.LastError(), QV_System_Err);
  EXPECT_EQ(device.LastErrorCode(), 6u);
  EXPECT_EQ(device.LastErrorText(),
            "Error open Quiv device \"Bench\": LibUsb: QV_USB device not found.");
}

TEST_F(UsbHidReportsTest, ABoardOpenElsewhereFailsAsBusy) {
  AddHid("H7");
  HidTestDevice& first = Device("H7");
  ASSERT_TRUE(first.hid.HIDOpen());
  // Made beside the fixture's device, because Device() would destroy the first one and free the
  // interface it holds.
  HidTestDevice second(log_.Id(), "H7");
  EXPECT_FALSE(second.hid.HIDOpen());
  EXPECT_EQ(second.LastErrorCode(), 6u);
  EXPECT_EQ(second.LastErrorText(),
            "Error open Quiv device \"Bench\": ClaimInterface: LIBUSB_ERROR_BUSY");
}

TEST_F(UsbHidReportsTest, AReportArrivesInTwoInterruptTransfers) {
  sim::SimUsbBoard& board = AddHid("H3");
  HidTestDevice& device = Device("H3");
  ASSERT_TRUE(device.hid.HIDOpen());
  const std::string payload = "measurement data of a HID board";
  // The two pointers differ so that the counter check below can tell which of them was used.
  Queue(board, BoardReport(payload, 0x00000100, 0x00000200));
  std::string data;
  ASSERT_TRUE(device.hid.HIDReadReport(data)) << log_.Dump();
  // The length byte sent is 31 + 8 = 39, and the caller sees 31: the 8 pointer bytes are taken
  // off.
  EXPECT_EQ(ByteAt(data, 0), payload.size());
  EXPECT_EQ(data.substr(1, payload.size()), payload);
  // The counter follows the report's read pointer, 0x200, and not the write pointer, 0x100.
  EXPECT_EQ(device.hid.LastCounter(), 0x0200);
  int in_transfers = 0;
  for (const UsbIoctlEvent& e : board.IoctlLog()) {
    // 0x81 is endpoint 1 in the IN direction. Exactly two submits mean that the read stops at the
    // full 128 bytes and does not start a third transfer.
    in_transfers += e.kind == UsbIoctl::SubmitIn && e.value == 0x81 ? 1 : 0;
  }
  EXPECT_EQ(in_transfers, 2);
}

TEST_F(UsbHidReportsTest, AnInterruptTimeoutIsAnEmptyRead) {
  AddHid("H4");
  HidTestDevice& device = Device("H4");
  ASSERT_TRUE(device.hid.HIDOpen());
  // The preset value shows that the count is really set to 0. The single read counts a time-out as
  // success, while HIDReadReport returns false and empties the text.
  uint32_t n = 99;
  EXPECT_TRUE(device.hid.HIDReadOneReport(n));
  EXPECT_EQ(n, 0u);
  std::string data = "old";
  EXPECT_FALSE(device.hid.HIDReadReport(data));
  EXPECT_EQ(data, "");
  EXPECT_EQ(device.LastError(), QV_No_Err) << "a time-out is no error";
}

TEST_F(UsbHidReportsTest, AnOutputReportIsOneSetReportOf128Bytes) {
  sim::SimUsbBoard& board = AddHid("H5");
  HidTestDevice& device = Device("H5");
  ASSERT_TRUE(device.hid.HIDOpen());
  // The explicit length is the number of bytes in the literal; the rest of the report is filled
  // with zeros to its fixed 128 bytes.
  std::string report = std::string("\x02\x85\x11", 3);
  report.resize(128, '\0');
  ASSERT_TRUE(device.hid.HIDWriteReport(report)) << log_.Dump();
  const std::vector<sim::UsbControlOut> reports = board.HidOutputReports();
  ASSERT_THAT(reports, SizeIs(1));
  // In HID terms: a class request to an interface, SET_REPORT, with type 2 (output) in the value's
  // high byte and report number 0 in its low byte, for interface 0.
  EXPECT_EQ(reports[0].request_type, 0x21);
  EXPECT_EQ(reports[0].request, 9);
  EXPECT_EQ(reports[0].value, 0x0200);
  EXPECT_EQ(reports[0].index, 0);
  EXPECT_EQ(reports[0].data, report);
  // The board takes just the counted bytes as a frame: 02 announces two, and the zero padding is
  // dropped.
  EXPECT_THAT(board.Core().FrameBytes(), ElementsAre("\x02\x85\x11"));
}

// The HID thread between them: a command goes out as a report, the board's report arrives in
// the receive buffer, and the board's silence parks the thread.
TEST_F(UsbHidReportsTest, TheThreadServesTheBoardUntilItFallsSilent) {
  sim::SimUsbBoard& board = AddHid("H6");
  HidTestDevice& device = Device("H6");
  ASSERT_TRUE(device.hid.HIDOpen());
  device.hid.HIDOpenThread();
  THIDThread& thread = *device.hid.HidThread();
  // The read pointers are running totals of the payload: 5 after "first", then 5 + 6 = 11 after
  // "second". Other values would bring the "unexpected counter" line that is ruled out below.
  Queue(board, BoardReport("first", 0, 5));
  Queue(board, BoardReport("second", 0, 11));
  ASSERT_TRUE(thread.WriteCommand("\x85\x11"));
  // Waiting until the thread has parked itself means both reports are in the buffer before it is
  // read.
  ASSERT_TRUE(WaitUntil([&] { return thread.SuspendedItself(); })) << log_.Dump();
  std::string received;
  device.ReceiveBuffer().ReadAnsiString(received, device.ReceiveBuffer().Count());
  EXPECT_EQ(received, "firstsecond");
  EXPECT_THAT(Matching(log_, "unexpected counter"), SizeIs(0));

  // Closing sends the stop command queued last, then the board is let go.
  ASSERT_TRUE(thread.WriteCommand("\x85\x60"));
  // The thread is closed before the device, so the queued command can still go out through the
  // open port.
  device.hid.HIDCloseThread();
  device.hid.HIDClose();
  // Both commands reach the board in the order they were written, each with its length byte 02 in
  // front.
  EXPECT_THAT(board.Core().FrameBytes(), ElementsAre("\x02\x85\x11", "\x02\x85\x60"));
  EXPECT_EQ(board.IoctlLog().back(), (UsbIoctlEvent{UsbIoctl::Release, 0}));
}

}  // namespace
}  // namespace qv::test
