// The USB device on the seam: identity and texts, opening and closing with the frames the
// board sees, sharing one board's thread, and the failures of opening.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/usb/usb_device_fixture.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// ---- Identity --------------------------------------------------------------------------------

TEST(UsbDeviceIdentity, NamesComeFromTheSerialNumberAndABootloadersProduct) {
  struct Case {
    const char* what;
    TQV_DeviceType type;
    uint16_t vid, pid;
    std::string serial, product, path;
    std::string display, friendly, serial_string;
    bool bootloader;
  };
  // The serial string splits at the underscore: "ABC123_Bench" gives serial "ABC123" and friendly
  // name "Bench", and a friendly name then stands alone as the display name. Without one the
  // display name is "USB: " plus the serial, or plus the device path without its leading prefix
  // when the serial is empty. A bootloader adds its product text in parentheses.
  const Case cases[] = {
      {"friendly name", QV_CDC, kEspressifVendorId, kEspressifProductId, "ABC123_Bench", "ZRV2", "",
       "Bench", "Bench", "ABC123", false},
      {"underscore first: no friendly name", QV_CDC, kEspressifVendorId, kEspressifProductId,
       "_Bench", "ZRV2", "", "USB: _Bench", "", "_Bench", false},
      {"nothing at all", QV_CDC, kEspressifVendorId, kEspressifProductId, "", "ZRV2", "",
       "USB: ", "", "", false},
      {"device path without its prefix", QV_CDC, kEspressifVendorId, kEspressifProductId, "",
       "ZRV2", "\\\\.\\USB7", "USB: USB7", "", "", false},
      {"older bootloader", QV_HID, kMakerOldVendorId, kOldBootloaderProductId, "42",
       "HID Bootloader", "", "USB: 42 (HID Bootloader)", "", "42", true},
      {"HID product named a bootloader", QV_HID, kMakerVendorId, kHidProductId, "7_Lab",
       "ZRV2 Bootloader", "", "Lab (ZRV2 Bootloader)", "Lab", "7", true},
      {"HID product", QV_HID, kMakerVendorId, kHidProductId, "7", "ZRV2 HID", "", "USB: 7", "", "7",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fields are positional: type, path, vendor ID, product ID, serial, product, and last the
    // text that open errors later quote as "Quiv device".
    TQV_UsbDeviceDescription d{c.type, c.path, c.vid, c.pid, c.serial, c.product, "Quiv"};
    TQV_UsbDevice device(-1, -1, nullptr, false, d);
    EXPECT_EQ(device.GetDisplayName(), c.display);
    EXPECT_EQ(device.FriendlyName(), c.friendly);
    EXPECT_EQ(device.GetSerialNumberString(), c.serial_string);
    EXPECT_EQ(device.IsBootloader(), c.bootloader);
    // This follows the raw serial field, so "_Bench" counts as having a serial number although it
    // yields no friendly name.
    EXPECT_EQ(device.HasSerialNumber(), !c.serial.empty());
  }
}

TEST(UsbDeviceIdentity, SerialNumberValueIsTheHexPartBeforeTheUnderscore) {
  struct Case {
    std::string serial;
    int32_t value;
    bool error_line;
  };
  // A result of -1 does not by itself mean a failed parse. "FFFFFFFF" is valid hex whose 32 bits
  // read as -1 in a signed value, and "V1.0" and "ZRV2-0815" give -1 without an error line. Of
  // these rows, "XYZ" and the empty serial are the ones that log.
  const Case cases[] = {
      {"V1.0", -1, false},      {"1A2B_x", 0x1A2B, false}, {"XYZ", -1, true},
      {"ZRV2-0815", -1, false}, {"FFFFFFFF", -1, false},   {"12345678_Lab", 0x12345678, false},
      {"", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    LogCapture log;
    TQV_UsbDevice device(log.Id(), -1, nullptr, false, EspDescription(c.serial));
    EXPECT_EQ(device.GetSerialNumberValue(), c.value);
    EXPECT_EQ(device.SerialNumberValue(), c.value);
    // The count covers construction and both getters above, so a serial that cannot be parsed may
    // be logged once in total, not once per call.
    EXPECT_EQ(log.Errors("UsbDevice.GetSerialNumberValue: not a LongWord: " +
                         device.GetSerialNumberString()),
              c.error_line ? 1 : 0);
  }
}

TEST(UsbDeviceIdentity, AnEspBoardMaySharePacesFasterAndDropsItsFirstVersionRequest) {
  TQV_UsbDevice esp(-1, -1, nullptr, false, EspDescription("ABC_Bench"));
  EXPECT_EQ(esp.PeerType(), QV_Peer_ESP);
  EXPECT_TRUE(esp.MultiUSB());
  // The read timeout depends on the kind of board: 100 ms here against 200 ms for the Coldfire
  // device below. The opening test compares the port's timeout with this same getter.
  EXPECT_EQ(esp.ReadTimeoutMs(), 100u);
  EXPECT_TRUE(esp.FirstVersionCmd());
  // Both user numbers read 255 as long as the device has not been opened. The expected text ends
  // after "DevicePath=" because this description has no path.
  EXPECT_EQ(esp.ToString(), "QV_CDC: User/CF=255/255, Friendly=Bench, DevicePath=");
  EXPECT_EQ(esp.GetStatusText(), "Bench: User/CF=255/255, MultiUSB=True, TooManyUsers=False");

  TQV_UsbDevice coldfire(-1, -1, nullptr, false, ColdfireDescription("00C0FFEE"));
  EXPECT_EQ(coldfire.PeerType(), QV_Peer_Coldfire);
  EXPECT_FALSE(coldfire.MultiUSB());
  EXPECT_EQ(coldfire.ReadTimeoutMs(), 200u);
  EXPECT_FALSE(coldfire.FirstVersionCmd());
  // The Coldfire text also lists the IDs, as four hex digits each, and the whole serial number.
  // Code that parses or compares these lines cannot assume one layout for both kinds of board.
  EXPECT_EQ(coldfire.ToString(),
            "QV_CDC: User/CF=255/255, VID=2F5A, PID=0101, Serialnumber=00C0FFEE, Path=, "
            "PeerType=Coldfire, DevicePath=");
}

TEST(UsbDeviceIdentity, ADeviceNeverOpenedReadsNothingWritesNothingAndKeepsItsOwnPacing) {
  DeviceLogs logs;
  TQV_UsbDevice device(logs.Id(), -1, nullptr, false, EspDescription());
  // The string starts non-empty so that the check after the read proves DeviceRead clears its
  // output even when there is no thread to read from.
  std::string out = "x";
  device.DeviceRead(out, 4);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(device.DeviceWrite("\x85\x11"));
  EXPECT_TRUE(device.IsClosed());
  EXPECT_EQ(device.GetMasterDevice(), nullptr);
  // There is no master device at this point, so the delay has to be held by the device itself. The
  // check asks for a value above zero rather than exactly 30.
  device.SetDelayNextCmdMs(30);
  EXPECT_GT(device.GetDelayNextCmdMs(), 0);

  logs.main.Mark();
  // Closing a device that was never opened counts as success and must leave no trace in the log,
  // so callers may close without checking first.
  EXPECT_TRUE(device.ClosePort());
  EXPECT_THAT(logs.main.Lines(), IsEmpty());

  TQV_UsbDevice hid(-1, -1, nullptr, false,
                    {QV_HID, "", kMakerVendorId, kHidProductId, "7", "ZRV2 HID", "Quiv"});
  EXPECT_FALSE(hid.CheckThreadEnd());
}

// ---- Opening and closing: the frames the board sees ------------------------------------------

struct SequenceCase {
  const char* what;
  TQV_UsbDeviceDescription description;
  bool tools;
  // Frames are compared as hex text whose first byte is the length of what follows: "028510" is
  // two bytes, 85 10, and "01BE" is the single byte BE.
  std::vector<std::string> open_frames;
  std::vector<std::string> close_frames;
};

TEST(UsbDeviceOpen, ToolsModeOpensAndClosesWithTheBoardsFrames) {
  const SequenceCase cases[] = {
      // Registration, then tools mode; closing ends tools mode, switches to the user the board
      // gave and stops it.
      {"ESP", EspDescription(), true, {"01BE", "028510"}, {"028511", "028528", "028560"}},
      {"Coldfire", ColdfireDescription(), true, {"028510"}, {"028511", "028560"}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.what);
    OneBoard t(c.description);
    // Tools mode must be set before OpenPort, because the open itself sends 028510.
    t.device.ContextTool(c.tools);
    // The old text shows that a successful open empties the caller's error string instead of
    // leaving it untouched.
    std::string error_text = "stale";
    ASSERT_TRUE(t.device.OpenPort(error_text)) << t.device.LastErrorText();
    EXPECT_EQ(error_text, "");
    EXPECT_THAT(Hex(t.core->FrameBytes()), ElementsAreArray(c.open_frames));
    EXPECT_TRUE(t.device.SendAtOnce());
    EXPECT_EQ(t.device.LoginState(), TLoginState::registered);
    EXPECT_EQ(t.device.GetMasterDevice(), &t.device);
    EXPECT_EQ(t.rig.backend.Opened().back()->read_timeout_ms.load(), t.device.ReadTimeoutMs());
    EXPECT_EQ(t.logs.main.Plain("TQV_UsbDevice.OpenPort ContextTool without login"), 1);
    EXPECT_EQ(t.logs.main.Plain("### Device opened "), 1);

    // One read lets the board's answer to the registration name the board-side user.
    std::string out;
    t.device.PeekData(out, 1);

    // The board keeps every frame since it was created, so after closing the expected list is the
    // opening frames followed by the closing ones. For the ESP case that makes five: 01BE, 028510,
    // 028511, 028528, 028560.
    std::vector<std::string> all = c.open_frames;
    all.insert(all.end(), c.close_frames.begin(), c.close_frames.end());
    EXPECT_TRUE(t.device.ClosePort());
    EXPECT_THAT(Hex(t.core->FrameBytes()), ElementsAreArray(all));
    EXPECT_EQ(t.device.LoginState(), TLoginState::waitBufferCleared);
    EXPECT_FALSE(t.device.PortOpen());
    EXPECT_TRUE(t.device.IsClosed());
    // The thread list is one instance shared by the whole process. A thread left in it would also
    // upset the counts in later tests.
    EXPECT_EQ(TQV_UsbThreadList::Instance().Count(), 0);
    EXPECT_TRUE(t.rig.backend.Opened().back()->closed.load());
    EXPECT_EQ(t.logs.main.Plain("TQV_UsbDevice.CDCClose ContextTool -> force thread.CloseUSB and "
                                "terminate"),
              1);
  }
}

TEST(UsbDeviceOpen, AnEspBoardOutsideToolsModeRegistersLogsInAndAsksForItsFeatures) {
  OneBoard t(EspDescription(), RigClock::Paced);
  // This is a local copy, so the new feature word reaches the board only through SetState, and
  // that has to happen before the open that asks for it.
  sim::BoardState state = t.core->State();
  state.hard_feature = 0x00C0FFEE;
  t.core->SetState(state);
  // The stream keeps the thread reading until the stop.
  t.core->SetMeasurementStream(1, 50);
  ASSERT_TRUE(t.Open());
  // The awaited answer ends only once its data is delivered, so both are waited for.
  ASSERT_TRUE(Eventually([&] {
    return t.device.HardFeature32() == 0x00C0FFEE && t.device.CmdResponse() == crt_none;
  }));
  EXPECT_EQ(t.device.LoginState(), TLoginState::registered);
  EXPECT_EQ(t.logs.main.Plain("TQV_UsbDevice.OpenPort ESP -> read HardFeature"), 1);

  t.logs.main.Mark();
  EXPECT_TRUE(t.device.ClosePort());
  // Compared with the tools-mode sequence there is no 028510 after the registration and no 028511
  // at the close. The frame 0485456905 carries four bytes and is the one extra command sent while
  // open.
  EXPECT_THAT(Hex(t.core->FrameBytes()), ElementsAre("01BE", "0485456905", "028528", "028560"))
      << t.logs.main.Dump();
  EXPECT_FALSE(t.core->UserRegistered(1));
}

// The rig's hold around an open (OneBoard::Open): a silent board ends the reader thread at its
// sixth empty read, a few milliseconds of real time on a paced clock; held, the thread counts
// none while the opener stalls, and ends as before once released.
TEST(UsbDeviceOpen, ASilentBoardEndsTheThreadOnlyAfterTheHeldOpen) {
  OneBoard t(ColdfireDescription(), RigClock::Paced);
  // Declared outside the block so that the thread can still be examined after the hold has ended,
  // whatever the device does with its own reference.
  std::shared_ptr<TQV_UsbThread> thread;
  {
    // The hold lasts until the closing brace of this block. Everything that must see a waiting
    // thread belongs inside, and everything that needs the thread to end belongs after it.
    const sim::SilenceHold hold = t.rig.backend.HoldSilence();
    std::string error_text;
    ASSERT_TRUE(t.device.OpenPort(error_text)) << error_text;
    thread = t.device.Thread();
    ASSERT_NE(thread, nullptr);
    const auto port = t.rig.backend.Opened().back();
    // The thread's first read found nothing and waits.
    ASSERT_TRUE(Eventually([&] { return port->reads.load() == 1; }));
    // The opener stalls longer than six empty reads take.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The count is still 1 after 20 ms, which shows that the held thread is waiting inside its
    // first read and not looping over empty ones.
    EXPECT_EQ(port->reads.load(), 1);
    EXPECT_FALSE(thread->Terminated());
    // Even the registration has not gone out yet. It appears as the single frame 01BE once the
    // hold is released.
    EXPECT_THAT(t.core->FrameBytes(), IsEmpty());
  }
  EXPECT_TRUE(Eventually([&] { return thread->Terminated(); }));
  EXPECT_THAT(Hex(t.core->FrameBytes()), ElementsAre("01BE"));
  EXPECT_EQ(t.logs.main.Errors("TQV_UsbThread: ReadCDCBlock: nothing received, terminate Thread"),
            1);
}

TEST(UsbDeviceOpen, TheFirstVersionRequestOfAnEspBoardIsReportedWrittenButNotSent) {
  OneBoard t(EspDescription());
  t.device.ContextTool(true);
  ASSERT_TRUE(t.Open());
  // Opening in tools mode sent two frames, 01BE and 028510. The count must stay the same after the
  // next write, although that write returns true.
  const size_t opened = t.core->FrameBytes().size();
  EXPECT_TRUE(t.device.DeviceWrite("\x01"));
  EXPECT_THAT(t.core->FrameBytes(), SizeIs(opened));
  EXPECT_EQ(t.logs.main.Plain("TQV_UsbDevice.CDCWrite(01): ignore first version command"), 1);
  // A different command goes out normally with its length in front: the byte 81 becomes the frame
  // 0181.
  EXPECT_TRUE(t.device.DeviceWrite("\x81"));
  EXPECT_EQ(BytesToHex(t.core->FrameBytes().back()), "0181");

  // No length byte describes an empty command or one of 256 bytes: nothing goes out.
  const size_t sent = t.core->FrameBytes().size();
  // The length has to fit in one byte, so 255 is the largest value it can describe and 256 is the
  // first size that must be refused.
  EXPECT_FALSE(t.device.DeviceWrite(std::string(256, '\x85')));
  EXPECT_FALSE(t.device.DeviceWrite(""));
  EXPECT_THAT(t.core->FrameBytes(), SizeIs(sent));
  EXPECT_EQ(t.logs.main.Errors("TQV_UsbDevice.CDCWrite: a command of 256 bytes cannot be sent"), 1);
}

// ---- Sharing ---------------------------------------------------------------------------------

TEST(UsbDeviceSharing, ASecondEspObjectJoinsTheThreadAndAColdfireOneIsRefused) {
  {
    DeviceRig rig(RigClock::Paced);
    auto core = rig.AddBoard(EspDescription());
    core->SetMeasurementStream(1, 50);
    TQV_UsbDevice& a = rig.AddDevice(EspDescription());
    TQV_UsbDevice& b = rig.AddDevice(EspDescription());
    std::string error_text;
    ASSERT_TRUE(a.OpenPort(error_text));
    ASSERT_TRUE(b.OpenPort(error_text)) << error_text;
    EXPECT_EQ(a.Thread(), b.Thread());
    // The object that opened the port is the master, and one that joins later points to it. For a
    // device with a thread of its own, the master is the device itself.
    EXPECT_EQ(b.GetMasterDevice(), &a);
    EXPECT_EQ(TQV_UsbThreadList::Instance().Count(), 1);
    EXPECT_EQ(a.Thread()->DeviceCount(), 2);
  }
  {
    DeviceRig rig(RigClock::Paced);
    DeviceLogs logs;
    auto core = rig.AddBoard(ColdfireDescription());
    core->SetMeasurementStream(1, 50);
    TQV_UsbDevice& a = rig.AddDevice(ColdfireDescription());
    TQV_UsbDevice& b = rig.AddDevice(ColdfireDescription(), &logs);
    std::string error_text;
    ASSERT_TRUE(a.OpenPort(error_text));
    EXPECT_FALSE(b.OpenPort(error_text));
    // The refusal has its own error code, while the text is the same one a board claimed elsewhere
    // produces. Code that must tell the two apart needs the code, not the text.
    EXPECT_EQ(b.LastError(), QV_TooManyUser);
    const std::string in_use =
        "Error open Quiv device \"USB: 00C0FFEE\": USB device is already in use";
    EXPECT_EQ(b.LastErrorText(), in_use);
    EXPECT_EQ(error_text, in_use);
    EXPECT_EQ(logs.main.Errors("TQV_UsbDevice.CDCOpen Thread=nil -> TooManyUser"), 1);
    EXPECT_EQ(b.Thread(), nullptr);
    // Only the first object's open reached the backend, so the second was turned away before any
    // attempt on the port.
    EXPECT_EQ(rig.backend.Opened().size(), 1u);
  }
}

TEST(UsbDeviceSharing, BoardsWithEqualFriendlyNamesKeepThreadsOfTheirOwn) {
  DeviceRig rig(RigClock::Paced);
  rig.AddBoard(EspDescription("1234_Bench"))->SetMeasurementStream(1, 50);
  rig.AddBoard(EspDescription("5678_Bench"))->SetMeasurementStream(1, 50);
  TQV_UsbDevice& a = rig.AddDevice(EspDescription("1234_Bench"));
  TQV_UsbDevice& b = rig.AddDevice(EspDescription("5678_Bench"));
  // Both display as "Bench" because the part before the underscore is dropped from the name.
  // Looking up threads by display name would therefore join two different boards.
  ASSERT_EQ(a.GetDisplayName(), b.GetDisplayName());
  std::string error_text;
  ASSERT_TRUE(a.OpenPort(error_text));
  ASSERT_TRUE(b.OpenPort(error_text));
  EXPECT_NE(a.Thread(), b.Thread());
  EXPECT_EQ(b.GetMasterDevice(), &b);
  EXPECT_EQ(TQV_UsbThreadList::Instance().Count(), 2);

  // Presence is the board's identity too.
  EXPECT_TRUE(a.IsDevicePresent());
  // This one would display as "Bench" too, but no board with serial 9999 was added, so a match by
  // name would wrongly report it as present.
  TQV_UsbDevice& absent = rig.AddDevice(EspDescription("9999_Bench"));
  EXPECT_FALSE(absent.IsDevicePresent());
}

TEST(UsbDeviceSharing, ToolsModeWantsTheOnlyUsbConnection) {
  DeviceRig rig(RigClock::Paced);
  rig.AddBoard(EspDescription("1111"))->SetMeasurementStream(1, 50);
  rig.AddBoard(EspDescription("2222"));
  TQV_UsbDevice& running = rig.AddDevice(EspDescription("1111"));
  TQV_UsbDevice& tools = rig.AddDevice(EspDescription("2222"));
  tools.ContextTool(true);
  std::string error_text;
  // The order matters: the other connection has to be open before the tools device tries. The
  // stream set on board 1111 keeps that connection's thread alive meanwhile.
  ASSERT_TRUE(running.OpenPort(error_text));
  EXPECT_FALSE(tools.OpenPort(error_text));
  EXPECT_EQ(tools.LastError(), QV_DLL_internalError);
  EXPECT_EQ(error_text, "No other USB connection allowed");
  // The refused open never reached the backend, so the count stays at the one port of the running
  // device.
  EXPECT_EQ(rig.backend.Opened().size(), 1u);
}

TEST(UsbDeviceSharing, TheMasterHandsTheThreadToTheUserThatStays) {
  DeviceRig rig(RigClock::Paced);
  auto core = rig.AddBoard(EspDescription());
  core->SetMeasurementStream(1, 50);
  core->SetMeasurementStream(2, 50);
  TQV_UsbDevice& a = rig.AddDevice(EspDescription());
  TQV_UsbDevice& b = rig.AddDevice(EspDescription());
  std::string error_text;
  ASSERT_TRUE(a.OpenPort(error_text));
  // Waiting for user 1 before the second open fixes the numbering: a is user 1 and b is user 2.
  // The registration checks further down rely on this.
  ASSERT_TRUE(Eventually([&] { return a.GetCFUserID() == 1 && a.CmdResponse() == crt_none; }));
  ASSERT_TRUE(b.OpenPort(error_text));
  ASSERT_TRUE(Eventually([&] { return b.GetCFUserID() == 2 && b.CmdResponse() == crt_none; }));
  // Taken before the close because a drops its reference there. The test needs the same thread
  // object afterwards to see who owns it.
  const std::shared_ptr<TQV_UsbThread> thread = a.Thread();

  EXPECT_TRUE(a.ClosePort());
  // The leaving master is none of the thread's users any more and keeps no reference.
  EXPECT_EQ(a.Thread(), nullptr);
  EXPECT_EQ(thread->GetOwner(), &b);
  EXPECT_EQ(b.GetMasterDevice(), &b);
  EXPECT_FALSE(thread->Terminated());
  // Closing the master unregisters its own user alone. User 2 stays registered, and the shared
  // thread goes on running for it.
  EXPECT_FALSE(core->UserRegistered(1));
  EXPECT_TRUE(core->UserRegistered(2));

  // A write after the handover proves that the thread still serves b. The three bytes 85 42 01
  // arrive as 03854201, and the test polls for them because the frame need not be out when
  // DeviceWrite returns.
  ASSERT_TRUE(b.DeviceWrite("\x85\x42\x01"));
  EXPECT_TRUE(Eventually([&] {
    const std::vector<std::string> frames = Hex(core->FrameBytes());
    return std::find(frames.begin(), frames.end(), "03854201") != frames.end();
  })) << ::testing::PrintToString(Hex(core->FrameBytes()));
  EXPECT_TRUE(b.ClosePort());
  EXPECT_FALSE(core->UserRegistered(2));
  EXPECT_EQ(TQV_UsbThreadList::Instance().Count(), 0);
}

TEST(UsbDeviceSharing, ADeviceThatJoinsLeavesAnErrorOfItsLastCloseBehind) {
  DeviceRig rig(RigClock::Paced);
  auto core = rig.AddBoard(EspDescription());
  core->SetMeasurementStream(1, 50);
  core->SetMeasurementStream(2, 50);
  TQV_UsbDevice& a = rig.AddDevice(EspDescription());
  TQV_UsbDevice& b = rig.AddDevice(EspDescription());
  std::string error_text;
  ASSERT_TRUE(a.OpenPort(error_text));
  ASSERT_TRUE(Eventually([&] { return a.CmdResponse() == crt_none; }));
  ASSERT_TRUE(a.ClosePort());
  // The last user's close leaves the thread's end behind as an error.
  ASSERT_NE(a.LastError(), QV_No_Err);
  // Here b opens first, so a's second open joins an existing thread instead of starting one. That
  // path must also clear the error left from a's close, as the last check shows.
  ASSERT_TRUE(b.OpenPort(error_text));
  EXPECT_TRUE(a.OpenPort(error_text)) << error_text;
  EXPECT_EQ(a.Thread(), b.Thread());
  EXPECT_EQ(a.LastError(), QV_No_Err);
}

// ---- Failures of opening ---------------------------------------------------------------------

TEST(UsbDeviceOpen, OnlyABusyOrRefusedBoardReadsAsInUse) {
  struct Case {
    const char* what;
    bool board;
    // Zero lets the open through. The other values are libusb error codes without their sign: 6
    // for LIBUSB_ERROR_BUSY and 3 for LIBUSB_ERROR_ACCESS.
    int open_fails;
    std::string text;
  };
  const Case cases[] = {
      {"no such board", false, 0,
       "Error open Quiv device \"USB: 77\": LibUsb: QV_USB device not found."},
      {"claimed elsewhere", true, 6,
       "Error open Quiv device \"USB: 77\": USB device is already in use"},
      {"no permission", true, 3, "Error open Quiv device \"USB: 77\": Open: LIBUSB_ERROR_ACCESS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceRig rig(RigClock::Paced);
    DeviceLogs logs;
    if (c.board) rig.AddBoard(EspDescription("77"));
    // Must be set before OpenPort, since the failure is produced by the backend during the open.
    rig.backend.SetOpenFails(c.open_fails);
    TQV_UsbDevice& device = rig.AddDevice(EspDescription("77"), &logs);
    std::string error_text;
    EXPECT_FALSE(device.OpenPort(error_text));
    EXPECT_EQ(error_text, c.text);
    EXPECT_EQ(device.LastErrorText(), c.text);
    // All three causes end in the same error value and the same code 6, so the text is what tells
    // them apart.
    EXPECT_EQ(device.LastError(), QV_System_Err);
    EXPECT_EQ(device.LastErrorCode(), 6u);
    EXPECT_EQ(logs.main.Errors("TQV_UsbDevice.CDCOpen Thread.Terminated"), 1);
    EXPECT_FALSE(device.PortOpen());
    EXPECT_EQ(device.Thread(), nullptr);
    // A failed open must take its thread out of the list again and leave the device without a
    // reference to it.
    EXPECT_EQ(TQV_UsbThreadList::Instance().Count(), 0);
  }
}

// ---- Closing ---------------------------------------------------------------------------------

TEST(UsbDeviceClose, TheToolsStopWaitsForPendingCommandsOnlySoLong) {
  // The wait grows with the commands still pending after the stop went in: 200 ms each, at
  // least 1000 ms.
  const struct {
    int held;
    uint64_t limit_ms;
  } cases[] = {{1, 1000}, {9, 1800}};
  // With 9 held commands the stop adds one and lets one go, so 9 are still pending: 9 x 200 = 1800
  // ms. With 1 held, 1 is pending and 200 ms is raised to the minimum of 1000 ms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    OneBoard t(EspDescription());
    t.device.ContextTool(true);
    ASSERT_TRUE(t.Open());
    // A command that waits for an answer holds the queue; the stop lets the first go, and the
    // tools-mode stop behind the others is never sent by anyone.
    t.device.SetCmdResponse(crt_mode);
    for (int i = 0; i < c.held; ++i) ASSERT_TRUE(t.device.DeviceWrite("\x85\x44"));
    // Confirms that every write was queued and none was sent. Otherwise the limit worked out from
    // the pending count would not match the table.
    ASSERT_EQ(t.device.GetPendingCmdsCount(), c.held);
    const uint64_t start = GetTickMs();
    EXPECT_TRUE(t.device.ClosePort());
    EXPECT_EQ(t.logs.main.Errors(fmt::format(
                  "TQV_UsbDevice.SendStopCmd: commands still pending after {} ms", c.limit_ms)),
              1);
    // The drain, then the wait for a stop that never went out: bounded.
    EXPECT_LT(TicksSince(start), c.limit_ms + 11 * 100 + 500);
    EXPECT_EQ(TQV_UsbThreadList::Instance().Count(), 0);
  }
}

TEST(UsbDeviceClose, AThreadThatOutlivesTheWaitIsEndedJoinedAndRemoved) {
  OneBoard t(ColdfireDescription(), RigClock::Paced);
  t.core->SetMeasurementStream(1, 20);
  ASSERT_TRUE(t.Open());
  ASSERT_TRUE(Eventually([&] { return t.core->UserRegistered(1); }));
  // A board that goes on streaming after the stop: the thread never meets the empty read it
  // would end at.
  const sim::LinkId link = t.rig.Link();
  // The hook runs during the rig's sleeps and registers user 1 again whenever the stop has removed
  // it, which keeps the stream going. The link is captured by value, and t is declared earlier and
  // stays alive through the close.
  t.rig.SetSleepHook([&t, link] {
    if (!t.core->UserRegistered(1)) t.core->SetUserRegistered(1, true, link);
  });
  // Keeps the thread object alive past the close, so that its final state can be checked below.
  const std::shared_ptr<TQV_UsbThread> thread = t.device.Thread();
  EXPECT_TRUE(t.device.ClosePort());
  EXPECT_EQ(t.logs.main.Errors("TQV_UsbDevice.CDCClose: thread <> nil -> terminate"), 1)
      << t.logs.main.Dump();
  EXPECT_TRUE(thread->Terminated());
  // A wait of zero succeeds only if the thread has already ended, so ClosePort itself must have
  // waited for it and not just asked it to stop.
  EXPECT_TRUE(thread->WaitForEnd(0));
  EXPECT_EQ(thread->LibDeviceCDC(), nullptr);
  EXPECT_EQ(TQV_UsbThreadList::Instance().Count(), 0);
}

}  // namespace
}  // namespace qv::test
