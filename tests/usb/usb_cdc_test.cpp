// The CDC device class through real libusb against the simulated board: finding exactly one
// board, claiming its data interface, bulk reads and writes with their time-outs, and the
// reset-then-release on closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/usb/usb_board.h"
#include "tests/usb/usb_sim_fixture.h"
#include "usb/usb_classes.h"
#include "usb/usb_hotplug.h"
#include "usb/usb_ids.h"

namespace qv::test {
namespace {

using sim::BoardKind;
using sim::UsbIoctl;
using sim::UsbIoctlEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CdcTest : public UsbSimTest {
 protected:
  // With the time-outs the USB device sets after opening an ESP board (read 100 ms).
  std::unique_ptr<TQV_LibUsbDeviceCDC> Open(const std::string& serial) {
    auto cdc = std::make_unique<TQV_LibUsbDeviceCDC>(log_.Id(), kEspressifVendorId,
                                                     kEspressifProductId, serial);
    cdc->SetTimeouts({0, 100, 20, 0});
    return cdc;
  }
};

size_t IndexOf(const std::vector<UsbIoctlEvent>& log, UsbIoctlEvent event, bool last = false) {
  size_t found = log.size();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == event) {
      found = i;
      if (!last) break;
    }
  }
  return found;
}

TEST_F(CdcTest, OpensTheBoardWithTheSerialNumberAskedFor) {
  AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "AAAA"));
  sim::SimUsbBoard& wanted =
      AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "BBBB"));
  {
    auto cdc = Open("BBBB");
    uint32_t sent = 0;
    ASSERT_TRUE(cdc->Write(std::string("\x02\x85\x60", 3), sent));
    EXPECT_EQ(sent, 3u);
  }
  EXPECT_THAT(wanted.Core().FrameBytes(), ElementsAre("\x02\x85\x60"));
  EXPECT_THAT(cores_[0]->FrameBytes(), IsEmpty());
  EXPECT_THAT(Texts(log_), ::testing::IsSupersetOf(
                               {"TQV_LibUsbDeviceCDC.Create: VID=303A, PID=4001, Serialnumber=BBBB",
                                "TQV_LibUsbDevice.Create: VID=303A, PID=4001, Serialnumber=BBBB",
                                "LTQV_LibUsbDeviceCDC.Created: Serialnumber=BBBB"}));
}

TEST_F(CdcTest, RefusesNoMatchAndMoreThanOneMatch) {
  AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "TWIN"));
  AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "TWIN"));
  struct Case {
    std::string serial;
    int code;
    std::string message, class_name, error_line;
  } cases[] = {
      {"NONE", kUsbErrorNoDevice, "LibUsb: QV_USB device not found.", "ELibUsb",
       "ERROR: TQV_LibUsbDevice.Create (303A, 4001, NONE) device not found"},
      {"TWIN", 0, "LibUsb: More than one QV_USB device found.", "EUSBError",
       "ERROR: TQV_LibUsbDevice.Create (303A, 4001, TWIN) more than one device found: 2"},
  };
  for (const Case& c : cases) {
    try {
      Open(c.serial);
      ADD_FAILURE() << c.serial << " opened";
    } catch (const UsbError& e) {
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_STREQ(e.what(), c.message.c_str());
      EXPECT_EQ(e.ClassName(), c.class_name);
    }
    EXPECT_THAT(Matching(log_, c.error_line), ::testing::SizeIs(1)) << c.serial;
  }
  EXPECT_THAT(Matching(log_, "TQV_LibUsbDevice.Create: LIBUSB_ERROR_NO_DEVICE"),
              ::testing::SizeIs(1));
}

TEST_F(CdcTest, ACandidateWithoutReadableSerialDoesNotFailTheSearch) {
  AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "MUTE"),
           {.kernel_driver = {}, .failing_strings = {sim::kSerialStringIndex}});
  sim::SimUsbBoard& good =
      AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "GOOD"));
  auto cdc = Open("GOOD");
  uint32_t sent = 0;
  ASSERT_TRUE(cdc->Write("\x01\x01", sent));
  EXPECT_THAT(good.Core().FrameBytes(), ElementsAre("\x01\x01"));
  EXPECT_THAT(Matching(log_, "serial number not readable: GetString: LIBUSB_ERROR_PIPE"),
              ::testing::SizeIs(1));
}

TEST_F(CdcTest, ReadsWhatTheBoardSendsAndTakesSilenceAsSuccess) {
  sim::SimUsbBoard& board =
      AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "R1"));
  auto cdc = Open("R1");
  std::array<uint8_t, 64> buffer{};
  uint32_t got = 99;

  board.Core().QueueOutput(board.Link(), "ZRV2-report");
  ASSERT_TRUE(cdc->Read(buffer, got));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), got), "ZRV2-report");
  EXPECT_EQ(cdc->GetLastErrorCode(), 0);

  const size_t lines_before = Texts(log_).size();
  ASSERT_TRUE(cdc->Read(buffer, got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(cdc->LastResult(), kUsbErrorTimeout);
  EXPECT_EQ(cdc->GetLastErrorCode(), 7);
  EXPECT_EQ(cdc->GetLastErrorText(), "");
  EXPECT_EQ(Texts(log_).size(), lines_before) << "a silent read logs nothing";

  board.Core().SetFaults(
      {.silent = false, .in_error = true, .out_stall = false, .out_error = false});
  EXPECT_FALSE(cdc->Read(buffer, got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(cdc->GetLastErrorCode(), 1);
  EXPECT_EQ(cdc->GetLastErrorText(), "LIBUSB_ERROR_IO");
  EXPECT_THAT(Matching(log_, "ERROR: LibUsbDeviceCDC.READ: LIBUSB_ERROR_IO"), ::testing::SizeIs(1));
}

TEST_F(CdcTest, AWriteThatNeverCompletesIsReportedAsTimeoutNotFailure) {
  sim::SimUsbBoard& board =
      AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "W1"));
  auto cdc = Open("W1");
  board.Core().SetFaults(
      {.silent = false, .in_error = false, .out_stall = true, .out_error = false});
  uint32_t sent = 99;
  EXPECT_TRUE(cdc->Write(std::string("\x02\x85\x60", 3), sent));
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(cdc->GetLastErrorCode(), 7);
  EXPECT_THAT(Matching(log_, "ERROR: LibUsbDeviceCDC.WRITE: LIBUSB_ERROR_TIMEOUT"),
              ::testing::SizeIs(1));
  EXPECT_THAT(board.Core().FrameBytes(), IsEmpty());

  board.Core().SetFaults(
      {.silent = false, .in_error = false, .out_stall = false, .out_error = true});
  EXPECT_FALSE(cdc->Write(std::string("\x02\x85\x60", 3), sent));
  EXPECT_EQ(cdc->GetLastErrorCode(), 1);
}

// libusb takes a time-out of 0 as "wait for ever"; a board that never answers must not hang
// a read or write whose computed time-out is 0.
TEST_F(CdcTest, AZeroTimeoutDoesNotWaitForEver) {
  sim::SimUsbBoard& board =
      AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "Z1"));
  auto cdc = Open("Z1");
  cdc->SetTimeouts({0, 0, 0, 0});
  board.Core().SetFaults(
      {.silent = true, .in_error = false, .out_stall = true, .out_error = false});
  std::array<uint8_t, 64> buffer{};
  uint32_t n = 99;
  EXPECT_TRUE(cdc->Read(buffer, n));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(cdc->Write("\x01\x01", n));
  EXPECT_EQ(n, 0u);
}

TEST_F(CdcTest, ChoosesTheBulkOutEndpointByProductId) {
  struct Case {
    BoardKind kind;
    uint16_t vid, pid;
    uint8_t out;
  } cases[] = {
      {BoardKind::Esp, kEspressifVendorId, kEspressifProductId, 0x02},
      {BoardKind::Esp, kMakerVendorId, kEspBoardProductId, 0x02},
      {BoardKind::Esp, 0x1234, kEspBoardProductId, 0x02},  // the vendor plays no part
      {BoardKind::Coldfire, kMakerVendorId, kColdfireProductId, 0x03},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string serial = "EP" + std::to_string(n++);
    sim::SimUsbBoard& board = AddBoard(Board(c.kind, c.vid, c.pid, serial));
    TQV_LibUsbDeviceCDC cdc(log_.Id(), c.vid, c.pid, serial);
    EXPECT_EQ(cdc.BulkOutEndpoint(), c.out) << serial;
    uint32_t sent = 0;
    ASSERT_TRUE(cdc.Write("\x01\x01", sent)) << serial;
    const auto log = board.IoctlLog();
    EXPECT_NE(IndexOf(log, {UsbIoctl::SubmitOut, c.out}), log.size()) << serial;
    EXPECT_THAT(board.Core().FrameBytes(), ElementsAre("\x01\x01")) << serial;
  }
}

TEST_F(CdcTest, DetachesAKernelDriverThatHoldsTheDataInterface) {
  sim::SimUsbBoard& board =
      AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "K1"),
               {.kernel_driver = "cdc_acm", .failing_strings = {}});
  auto cdc = Open("K1");
  const auto log = board.IoctlLog();
  const size_t busy = IndexOf(log, {UsbIoctl::ClaimBusy, 1});
  const size_t detach = IndexOf(log, {UsbIoctl::DetachDriver, 1});
  const size_t claim = IndexOf(log, {UsbIoctl::Claim, 1});
  ASSERT_LT(claim, log.size());
  EXPECT_LT(busy, detach);
  EXPECT_LT(detach, claim);
}

TEST_F(CdcTest, ClosingResetsTheBoardBeforeReleasingTheDataInterface) {
  sim::SimUsbBoard& board =
      AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "D1"));
  Open("D1").reset();
  const auto log = board.IoctlLog();
  // libusb's reset itself releases and re-claims, so the release that counts is the last.
  const size_t reset = IndexOf(log, {UsbIoctl::Reset, 0});
  const size_t last_release = IndexOf(log, {UsbIoctl::Release, 1}, true);
  ASSERT_LT(reset, log.size());
  ASSERT_LT(last_release, log.size());
  EXPECT_LT(reset, last_release);

  std::vector<std::string> order;
  for (const std::string& t : Texts(log_)) {
    if (t.find("Destroy") != std::string::npos) order.push_back(t);
  }
  EXPECT_THAT(order, ElementsAre("TQV_LibUsbDeviceCDC.Destroy QV_CDC VID=303A, PID=4001, "
                                 "Serialnumber=D1",
                                 "LibUsb Destroy -> reset",
                                 "TQV_LibUsbDevice.Destroy: VID=303A, PID=4001, Serialnumber=D1"));
}

TEST_F(CdcTest, AnUnpluggedBoardFailsAsNoDeviceAndAReplugWorksWithANewHandle) {
  sim::SimUsbBoard& board =
      AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "U1"));
  auto old_handle = Open("U1");
  board.Unplug();
  std::array<uint8_t, 64> buffer{};
  uint32_t n = 0;
  EXPECT_FALSE(old_handle->Read(buffer, n));
  EXPECT_EQ(old_handle->GetLastErrorCode(), 4);
  EXPECT_FALSE(old_handle->Write("\x01\x01", n));
  EXPECT_EQ(old_handle->GetLastErrorCode(), 4);

  board.Replug();
  auto fresh = Open("U1");
  board.Core().QueueOutput(board.Link(), "back");
  ASSERT_TRUE(fresh->Read(buffer, n));
  EXPECT_EQ(n, 4u);
  ASSERT_TRUE(fresh->Write("\x01\x02", n));
  EXPECT_THAT(board.Core().FrameBytes(), ElementsAre("\x01\x02"));
  EXPECT_FALSE(old_handle->Read(buffer, n)) << "a handle kept across the re-plug stays dead";

  old_handle.reset();  // closing a dead handle logs its failures and returns
  EXPECT_THAT(Matching(log_, "ERROR: TQV_LibUsbDeviceCDC.Destroy reset failed"),
              ::testing::SizeIs(1));
  // A board gone from the bus is no exception: nothing of the kind is logged.
  EXPECT_EQ(log_.Count("EXCEP: "), 0u) << log_.Dump();
}

// A board that leaves the bus while the handle closes (a restart under way): the reset fails,
// and the interface the reset let go of cannot be released either. Both are said plainly.
TEST_F(CdcTest, ABoardGoneUnderTheCloseLogsItsFailedResetAndReleasePlainly) {
  sim::SimUsbBoard& board =
      AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "G1"));
  auto cdc = Open("G1");
  board.Core().SetFaults({.unplugged = true});
  cdc.reset();
  EXPECT_THAT(
      Matching(log_, "ERROR: TQV_LibUsbDeviceCDC.Destroy reset failed: ResetDevice: LIBUSB_ERROR_"),
      ::testing::SizeIs(1))
      << log_.Dump();
  EXPECT_THAT(Matching(log_,
                       "ERROR: TQV_LibUsbDeviceCDC.Destroy release failed: "
                       "ReleaseInterface: LIBUSB_ERROR_OTHER"),
              ::testing::SizeIs(1))
      << log_.Dump();
  EXPECT_EQ(log_.Count("Exception ("), 0u) << log_.Dump();
  EXPECT_EQ(log_.Count("EXCEP: "), 0u) << log_.Dump();
}

// The USB thread reads and writes while the hotplug thread handles events on the same context.
TEST_F(CdcTest, ReadsAndWritesWhileTheHotplugThreadHandlesEvents) {
  sim::SimUsbBoard& board =
      AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "T1"));
  auto cdc = Open("T1");
  ASSERT_TRUE(RegisterHotplugCallback([](uint16_t, uint16_t) {}, [](uint16_t, uint16_t) {}));
  std::array<uint8_t, 64> buffer{};
  for (int i = 0; i < 20; ++i) {
    uint32_t n = 0;
    ASSERT_TRUE(cdc->Write(std::string("\x02\x85", 2) + static_cast<char>(i), n)) << i;
    ASSERT_EQ(n, 3u) << i;
    board.Core().QueueOutput(board.Link(), std::string(1, static_cast<char>(i)));
    // A read that times out is an empty success; on a loaded machine the byte may come one
    // read later.
    n = 0;
    for (int tries = 0; tries < 50 && n == 0; ++tries) ASSERT_TRUE(cdc->Read(buffer, n)) << i;
    ASSERT_EQ(n, 1u) << i;
    EXPECT_EQ(buffer[0], i);
  }
  UnregisterHotplugCallback();
  EXPECT_THAT(board.Core().FrameBytes(), ::testing::SizeIs(20));
}

int Count(const std::vector<UsbIoctlEvent>& log, UsbIoctl what) {
  return static_cast<int>(std::count_if(log.begin(), log.end(), [what](const UsbIoctlEvent& e) {
    return e.kind == what && e.value == kCdcBulkInEndpoint;
  }));
}

std::string Got(const std::array<uint8_t, 64>& buffer, uint32_t n) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), n);
}

// A waited read keeps its transfer in flight across waits that end first, so nothing the board
// sends falls between two transfers, and a wake from another thread ends it at once; either
// with the reading thread handling libusb's events itself or with the hotplug thread doing so.
TEST_F(CdcTest, AWaitedReadKeepsItsTransferAcrossWaitsAndEndsAtAWake) {
  for (const bool hotplug : {false, true}) {
    SCOPED_TRACE(hotplug ? "the hotplug thread handles events" : "the reader handles events");
    const std::string serial = hotplug ? "H2" : "H1";
    sim::SimUsbBoard& board =
        AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, serial));
    auto cdc = Open(serial);
    if (hotplug) {
      ASSERT_TRUE(RegisterHotplugCallback([](uint16_t, uint16_t) {}, [](uint16_t, uint16_t) {}));
    }
    std::array<uint8_t, 64> buffer{};
    uint32_t n = 99;
    bool woken = true;

    // Silence until the wait ends, then the board's bytes: one transfer brings them.
    ASSERT_TRUE(cdc->WaitRead(buffer, 20, n, woken));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(woken);
    EXPECT_EQ(cdc->GetLastErrorCode(), 7);
    board.Core().QueueOutput(board.Link(), "late");
    ASSERT_TRUE(cdc->WaitRead(buffer, 5000, n, woken));
    EXPECT_EQ(Got(buffer, n), "late");
    EXPECT_FALSE(woken);
    EXPECT_EQ(cdc->GetLastErrorCode(), 0);
    EXPECT_EQ(Count(board.IoctlLog(), UsbIoctl::SubmitIn), 1);

    // A wake from another thread ends a long wait; one that comes first ends the next at once.
    std::thread waker([&cdc] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cdc->WakeRead();
    });
    ASSERT_TRUE(cdc->WaitRead(buffer, 10000, n, woken));
    waker.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(n, 0u);
    cdc->WakeRead();
    ASSERT_TRUE(cdc->WaitRead(buffer, 10000, n, woken));
    EXPECT_TRUE(woken);
    board.Core().QueueOutput(board.Link(), "after");
    ASSERT_TRUE(cdc->WaitRead(buffer, 5000, n, woken));
    EXPECT_EQ(Got(buffer, n), "after");
    EXPECT_EQ(Count(board.IoctlLog(), UsbIoctl::SubmitIn), 2);
    EXPECT_EQ(Count(board.IoctlLog(), UsbIoctl::Discard), 0);

    // A plain read after a wait that left its transfer in flight ends that one first.
    ASSERT_TRUE(cdc->WaitRead(buffer, 1, n, woken));
    board.Core().QueueOutput(board.Link(), "plain");
    ASSERT_TRUE(cdc->Read(buffer, n));
    EXPECT_EQ(Got(buffer, n), "plain");

    // A board gone while a transfer waits fails the read as "no device".
    ASSERT_TRUE(cdc->WaitRead(buffer, 1, n, woken));
    board.Unplug();
    EXPECT_FALSE(cdc->WaitRead(buffer, 5000, n, woken));
    EXPECT_EQ(cdc->GetLastErrorCode(), 4);
    EXPECT_EQ(n, 0u);
    if (hotplug) UnregisterHotplugCallback();
    cdc.reset();
  }
}

}  // namespace
}  // namespace qv::test
