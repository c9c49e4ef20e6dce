// The HID side of a USB device on a fake HID board: opening, unpacking input reports (single
// and continued, counters, short reports), packing commands into output reports in tools
// mode, the error texts, and the HID thread it starts and ends.
#include "usb/hid_reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "devicelib/text_utils.h"
#include "tests/support/log_capture.h"
#include "tests/usb/fake_hid_port.h"
#include "tests/usb/hid_test_device.h"
#include "tests/usb/log_texts.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Drives the HID report code against a scripted board. The fixture installs the fake backend, a
// test queues input reports or write failures, calls the device directly or through its HID
// thread, and then checks the result, the stored last error, the board's counters and the captured
// log. Reports for the thread are queued before the command that wakes it, because a read that
// finds an empty queue returns at once as a time-out unless it is held. Tests about ending or
// parking the thread hold it inside a read and wait for its state with WaitUntil, so they don't
// depend on timing.
bool WaitUntil(const std::function<bool()>& done, int bound_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  // The condition is tested before the clock, so one that already holds returns true without
  // sleeping. False means the bound has passed, 10 seconds by default.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Bytes run from 1 to 251 and then repeat, so none is zero and payload can be told from padding.
// With first = 1 the text starts at 2; another first shifts the sequence, which keeps several
// payloads in one test distinct.
std::string Pattern(size_t n, int first = 1) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((first + i) % 251 + 1));
  return s;
}

class HidReportsTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, and the destructor's body before any is destroyed,
  // so the installed backend pointer never refers to a dead object.
  HidReportsTest() { SetUsbBackend(&backend_); }
  ~HidReportsTest() override { SetUsbBackend(nullptr); }

  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void Open() { ASSERT_TRUE(device_.hid.HIDOpen()) << log_.Dump(); }
  // One unpacked report: its announced payload, and the whole data.
  struct Unpacked {
    bool ok = false;
    std::string data;
    std::string payload;
  };
  Unpacked ReadReport() {
    Unpacked u;
    u.ok = device_.hid.HIDReadReport(u.data);
    // Byte 0 is the announced payload length, and the data after it can be longer than that. A
    // report with length byte 20 gives 12 here, followed by 118 bytes of which the first 12 are
    // payload.
    if (u.ok && !u.data.empty()) u.payload = u.data.substr(1, ByteAt(u.data, 0));
    return u;
  }

  // The order matters: members are destroyed in reverse, so the device, and any port it still
  // holds, goes before the board that the port's destructor calls.
  LogCapture log_;
  FakeHidBoard board_;
  FakeHidBackend backend_{board_};
  HidTestDevice device_{log_.Id()};
};

// ---- Opening ---------------------------------------------------------------------------------

TEST_F(HidReportsTest, OpenResetsTheBoardAndStartsAfresh) {
  // An old error is planted so that QV_No_Err below shows that opening clears it.
  device_.SetLastError(QV_WriteError, 5, "old");
  Open();
  EXPECT_TRUE(device_.hid.IsOpen());
  EXPECT_EQ(board_.Resets(), 1);
  EXPECT_EQ(device_.LastError(), QV_No_Err);
  // The port's output report of 129 bytes less the report number.
  EXPECT_EQ(device_.hid.GetHIDReportSize(), 128u);
  EXPECT_EQ(device_.hid.LastCounter(), 0xFFFF);
  EXPECT_THAT(Matching(log_, "LibUsb QV_HID device reset"), SizeIs(1));

  // Opening again replaces the board rather than holding two.
  Open();
  // Each port reports its end to the board from its destructor, so a count of 1 after two opens
  // means the first port is gone.
  EXPECT_EQ(board_.OpenPorts(), 1);
  EXPECT_TRUE(device_.hid.HIDClose());
  EXPECT_FALSE(device_.hid.IsOpen());
  EXPECT_EQ(board_.OpenPorts(), 0);
  EXPECT_THAT(Matching(log_, "HID Device closed Bench"), SizeIs(1));
  // Closing a closed device still succeeds, but logs nothing.
  EXPECT_TRUE(device_.hid.HIDClose());
  EXPECT_THAT(Matching(log_, "HID Device closed Bench"), SizeIs(1)) << "nothing left to close";
}

TEST_F(HidReportsTest, AFailedOpenIsSubCode6AndLoggedOnceUntilTheErrorIsCleared) {
  const std::string text = "Error open Quiv device \"Bench\": ClaimInterface: LIBUSB_ERROR_BUSY";
  // The message stays set on the board, so all three opens below fail in the same way. The second
  // adds no log line because the same error is still stored; clearing it makes the third one log
  // again.
  board_.FailOpen("ClaimInterface: LIBUSB_ERROR_BUSY");
  EXPECT_FALSE(device_.hid.HIDOpen());
  EXPECT_FALSE(device_.hid.HIDOpen());
  EXPECT_EQ(device_.LastError(), QV_System_Err);
  EXPECT_EQ(device_.LastErrorCode(), 6u);
  EXPECT_EQ(device_.LastErrorText(), text);
  EXPECT_EQ(log_.Errors("### " + text + " ###"), 1);
  device_.ClearLastError();
  EXPECT_FALSE(device_.hid.HIDOpen());
  EXPECT_EQ(log_.Errors("### " + text + " ###"), 2);
  EXPECT_FALSE(device_.hid.IsOpen());
}

TEST_F(HidReportsTest, AFailedResetIsAFailedOpen) {
  board_.FailReset("ResetDevice: LIBUSB_ERROR_IO");
  EXPECT_FALSE(device_.hid.HIDOpen());
  EXPECT_FALSE(device_.hid.IsOpen());
  // The reset runs on a port that has already been opened and counted, so 0 shows that the failed
  // open gave the port back.
  EXPECT_EQ(board_.OpenPorts(), 0);
  EXPECT_EQ(device_.LastErrorCode(), 6u);
  EXPECT_THAT(device_.LastErrorText(), HasSubstr("\"Bench\": ResetDevice: LIBUSB_ERROR_IO"));
  EXPECT_EQ(log_.Errors("LibUsb QV_HID device reset"), 1);
  EXPECT_THAT(Matching(log_, "EXCEP: EUSBError ResetDevice: LIBUSB_ERROR_IO"), SizeIs(1));
}

// ---- Unpacking -------------------------------------------------------------------------------

TEST_F(HidReportsTest, UnpacksTheAnnouncedPayloadOfOneReport) {
  // The data column is the report size less 11: report number, length byte, two 4-byte pointers
  // and the unused last byte. So 129 gives 118, 65 gives 54 and 11 gives 0, whatever the length
  // byte announces.
  struct Case {
    const char* what;
    std::string report;
    size_t payload;  // announced and kept
    size_t data;     // bytes after the length byte
  } cases[] = {
      {"full report", InputReport(Pattern(118), 0x10, 0x20), 118, 118},
      {"length byte 20", InputReport(Pattern(12), 0x10, 0x20), 12, 118},
      {"no payload", InputReport("", 0x10, 0x20), 0, 118},
      {"shortest report", InputReport("", 0x10, 0x20, 11), 0, 0},
      {"half a report", InputReport(Pattern(30), 0x10, 0x20, 65), 30, 54},
  };
  Open();
  for (const Case& c : cases) {
    board_.QueueReport(c.report);
    const Unpacked u = ReadReport();
    EXPECT_TRUE(u.ok) << c.what;
    EXPECT_EQ(ByteAt(u.data, 0), c.payload) << c.what;
    EXPECT_EQ(u.data.size(), 1 + c.data) << c.what;
    EXPECT_EQ(u.payload, c.report.substr(2, c.payload)) << c.what;
  }
}

TEST_F(HidReportsTest, ALengthByteBelowEightAnnouncesNoPayload) {
  Open();
  std::string report = InputReport(Pattern(20), 0, 0);
  // The payload is the length byte less 8; 5 would give -3, or 253 in a byte, so it has to be held
  // at 0.
  report[1] = 5;
  board_.QueueReport(report);
  const Unpacked u = ReadReport();
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(ByteAt(u.data, 0), 0);
}

TEST_F(HidReportsTest, RefusesReportsWithoutRoomForTheTrailer) {
  Open();
  // Two leading bytes and nine at the end make 11 the smallest report that is accepted, and 10 is
  // one short. Each size appears in its own log text, hence one line per size. FFFF is still the
  // counter from opening, since a refused report doesn't change it.
  for (size_t n : {1u, 2u, 9u, 10u}) {
    board_.QueueReport(InputReport("", 0, 0x1234, 11).substr(0, n));
    const Unpacked u = ReadReport();
    EXPECT_FALSE(u.ok) << n;
    EXPECT_EQ(u.data, "") << n;
    EXPECT_EQ(log_.Errors(fmt::format("################### unexpected byte count, expected={}, "
                                      "got=FFFF new=129 #####################",
                                      n)),
              1)
        << n;
  }
  // A time-out with nothing received is no report either.
  device_.SetLowLevelLog(true);
  board_.QueueTimeout();
  EXPECT_FALSE(ReadReport().ok);
  EXPECT_THAT(Matching(log_, "###################   HIDReadReport: 0 Bytes read   #####"),
              SizeIs(1));
}

// The board's message continues in further reports while L > n - 3: each adds its bytes 2 to
// n - 2, the last 8 gathered bytes are the pointers.
class ContinuedMessage {
 public:
  ContinuedMessage(uint8_t length, size_t reports) : payload_(Pattern(length - 8u, 7)) {
    std::string stream = payload_;
    // Zeros fill the stream up to the pointers, which take the last 8 bytes. For length 200 in two
    // reports, 192 payload bytes grow to 244, and with the pointers to 252 = 2 * 126. For lengths
    // 127 and 253 the resize cuts one payload byte instead: 119 becomes 118, and 245 becomes 244.
    stream.resize(reports * 126 - 8, '\0');
    // The explicit size is needed because the literal contains zero bytes and would otherwise end
    // at the first one.
    stream += std::string("\x00\x00\x01\x00\x00\x00\x02\x00", 8);  // write 0x100, read 0x200
    for (size_t i = 0; i < reports; ++i) {
      std::string r(129, '\0');
      // Only the first report carries the length. The others have 0x55 in that place, which would
      // show up in the payload if the reader failed to skip it. The last byte of each report stays
      // zero and belongs to no chunk.
      r[1] = i == 0 ? static_cast<char>(length) : '\x55';
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(i * 126), 126, r.begin() + 2);
      reports_.push_back(r);
    }
  }
  const std::string& Payload() const { return payload_; }
  const std::vector<std::string>& Reports() const { return reports_; }

 private:
  std::string payload_;
  std::vector<std::string> reports_;
};

TEST_F(HidReportsTest, JoinsAMessageContinuedInFurtherReports) {
  // The number of reports is L - 1 divided by 126, rounded up. 253 needs 252 / 126 = 2, while 254
  // needs one byte more and so a third report; 127 still fits in one.
  struct Case {
    uint8_t length;
    int reports;
  } cases[] = {{127, 1}, {200, 2}, {253, 2}, {254, 3}, {255, 3}};
  device_.SetLowLevelLog(true);
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const ContinuedMessage message(c.length, static_cast<size_t>(c.reports));
    for (const std::string& r : message.Reports()) board_.QueueReport(r);
    // Queued directly behind the message, so a reader that takes one report too many swallows it
    // and the last check in the loop fails.
    board_.QueueReport(InputReport("next", 0, 0));
    const int reads = board_.Reads();
    const Unpacked u = ReadReport();
    ASSERT_TRUE(u.ok) << log_.Dump();
    EXPECT_EQ(board_.Reads() - reads, c.reports);
    // The first byte is L - 8, capped to what arrived; the last 8 gathered bytes are gone.
    const size_t gathered = 1 + 126u * static_cast<size_t>(c.reports) - 8;
    EXPECT_EQ(u.data.size(), gathered);
    // For length 200, 1 + 252 - 8 = 245 bytes are gathered and the first byte is 192. For 127, 119
    // bytes are gathered, so the 119 announced are capped to 118; for 253, 245 are capped to 244.
    EXPECT_EQ(ByteAt(u.data, 0), std::min<size_t>(c.length - 8u, gathered - 1));
    // Compared as a prefix, because the capped lengths lose the last payload byte.
    EXPECT_EQ(u.payload, message.Payload().substr(0, u.payload.size()));
    EXPECT_EQ(ReadReport().payload, "next") << "a continued message takes only its reports";
  }
  // Only one of the five cases has length 200, so a single line is expected here and for the C8
  // text below.
  EXPECT_THAT(Matching(log_, "####   HIDReadReport: read more than one report usb_len=200(0xC8)"),
              SizeIs(1));
  EXPECT_THAT(Matching(log_, "#### counter cleared, data=C8"), SizeIs(1));
}

TEST_F(HidReportsTest, AContinuationThatAddsNothingEndsTheMessage) {
  Open();
  const ContinuedMessage message(200, 2);
  // In each case the first report is good and the second read yields nothing. The whole message is
  // dropped, with no part of it returned, and the report after it is read as a new one.
  for (const char* what : {"time-out", "3-byte report", "failed read"}) {
    SCOPED_TRACE(what);
    board_.QueueReport(message.Reports()[0]);
    const std::string w = what;
    if (w == "time-out") board_.QueueTimeout();
    // Bytes 2 to n - 2 of a 3-byte report would end at byte 1, so it has nothing to add.
    if (w == "3-byte report") board_.QueueReport(message.Reports()[1].substr(0, 3));
    if (w == "failed read") board_.QueueFailure(7);
    board_.QueueReport(InputReport("next", 0, 0));
    const int reads = board_.Reads();
    const Unpacked u = ReadReport();
    EXPECT_FALSE(u.ok);
    EXPECT_EQ(u.data, "");
    // One read for the first report and one for the empty continuation; there is no retry.
    EXPECT_EQ(board_.Reads() - reads, 2);
    EXPECT_EQ(ReadReport().payload, "next");
  }
}

TEST_F(HidReportsTest, ChecksTheCounterOnlyAfterTheFirstReport) {
  // The counter is the read pointer's low 16 bits; it grows by each report's payload, modulo
  // 65536. The first report after opening is never unexpected.
  device_.SetLowLevelLog(true);
  Open();
  // Starts near the end of the 16-bit range so that the sum wraps: FF00, then FF0A, FF0A, FF80,
  // FFF6 and finally 1006C, which leaves 006C as the counter and carries into the upper half.
  uint32_t read_pointer = 0x00ABFF00;
  bool first = true;
  for (size_t payload : {118u, 10u, 0u, 118u, 118u, 118u}) {
    // The first payload isn't added, since the first report only sets the starting value.
    if (!first) read_pointer += static_cast<uint32_t>(payload);
    first = false;
    board_.QueueReport(InputReport(Pattern(payload), 0x01020304, read_pointer));
    ASSERT_TRUE(ReadReport().ok);
    EXPECT_EQ(device_.hid.LastCounter(), read_pointer & 0xFFFF);
  }
  EXPECT_EQ(read_pointer, 0x00AC006Cu) << "the counter wrapped";
  EXPECT_THAT(Matching(log_, "unexpected counter"), IsEmpty());
  // With 5 payload bytes the counter should be 0071, and 1234 is a jump. It is only logged: the
  // report is still delivered, and 1234 becomes the new counter. The text shows the old value with
  // 16 bits and the new pointer with 32.
  board_.QueueReport(InputReport(Pattern(5), 0x01020304, 0x00AC1234));
  ASSERT_TRUE(ReadReport().ok);
  EXPECT_THAT(Matching(log_, "unexpected counter"),
              ElementsAre("################### unexpected counter! old=006C neu=00AC1234 "
                          "#####################"));
  EXPECT_THAT(Matching(log_, "####   HIDReadReport: Schreibzeiger/Lesezeiger: 01020304 00AC1234"),
              SizeIs(1));

  // Opening again forgets the counter.
  Open();
  board_.QueueReport(InputReport(Pattern(5), 0, 0x7777));
  ASSERT_TRUE(ReadReport().ok);
  // Still the one line from before: 7777 does not follow 1234, but after reopening there is
  // nothing to compare it with.
  EXPECT_THAT(Matching(log_, "unexpected counter"), SizeIs(1));
}

TEST_F(HidReportsTest, ARepeatedReportIsLoggedOutsideToolsModeOnly) {
  device_.SetLowLevelLog(true);
  Open();
  const std::string report = InputReport(Pattern(100), 1, 2);
  // A value other than 129 at the start, so the check after the loop proves that the call sets it.
  uint32_t n = 0;
  for (int i = 0; i < 3; ++i) {
    board_.QueueReport(report);
    ASSERT_TRUE(device_.hid.HIDReadReportChecked(n));
  }
  EXPECT_EQ(n, 129u);
  // Three equal reports give two lines, as the first has no predecessor.
  EXPECT_THAT(Matching(log_, "################### duplicated string #####################"),
              SizeIs(2));
  // Reports that differ only in the middle of a long payload count as equal: the dump keeps
  // the first and last 16 payload bytes.
  std::string middle = report;
  // Index 60 is payload byte 58 of 100, outside the 16 bytes kept at either end, so the change
  // goes unseen and a third line appears.
  middle[60] = '\x7F';
  board_.QueueReport(middle);
  ASSERT_TRUE(device_.hid.HIDReadReportChecked(n));
  EXPECT_THAT(Matching(log_, "duplicated string"), SizeIs(3));
  std::string end = report;
  // Index 101 is the last payload byte. It lies within the kept end, so this report counts as
  // different and the number of lines stays at 3.
  end[2 + 99] = '\x7F';
  board_.QueueReport(end);
  ASSERT_TRUE(device_.hid.HIDReadReportChecked(n));
  EXPECT_THAT(Matching(log_, "duplicated string"), SizeIs(3));

  device_.ContextTool(true);
  ASSERT_TRUE(device_.ToolsMode());
  // Two reads are needed: the report before was the changed one, so only the second of these
  // repeats its predecessor.
  for (int i = 0; i < 2; ++i) {
    board_.QueueReport(report);
    ASSERT_TRUE(device_.hid.HIDReadReportChecked(n));
  }
  EXPECT_THAT(Matching(log_, "duplicated string"), SizeIs(3));
}

TEST_F(HidReportsTest, AFailedReadSetsTheErrorAndALostBoardIsNotConnected) {
  struct Case {
    int32_t code;
    bool not_connected;
  } cases[] = {{4, true}, {1, true}, {7, false}, {9, false}};
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Set back for each case, so the final check counts only the calls made for this code.
    device_.not_connected.store(0);
    board_.QueueFailure(c.code);
    // Starts at 99 to show that a failed read sets the count to 0.
    uint32_t n = 99;
    EXPECT_FALSE(device_.hid.HIDReadOneReport(n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(device_.LastErrorCode(), static_cast<uint32_t>(c.code));
    const std::string text = fmt::format("HIDReadOneReport: Read failed: ({})={}", c.code,
                                         std::system_category().message(c.code));
    EXPECT_EQ(device_.LastErrorText(), text);
    EXPECT_EQ(log_.Errors("### " + text + " ###"), 1);
    EXPECT_EQ(device_.not_connected.load(), c.not_connected ? 1 : 0);
  }
  // One line for each of the four codes, whether or not the board counts as lost.
  EXPECT_EQ(log_.Errors("### BytesToRead=129, BytesRead=0 ###"), 4);
}

// ---- Tools mode ------------------------------------------------------------------------------

TEST_F(HidReportsTest, ToolsReadTakesPayloadsUpToTheCountAndDropsTheRestOfAReport) {
  Open();
  const std::string a = Pattern(118, 1);
  const std::string b = Pattern(118, 50);
  const std::string c = Pattern(40, 99);
  board_.QueueReport(InputReport(a, 0, 0));
  board_.QueueReport(InputReport(b, 0, 0));
  board_.QueueReport(InputReport(c, 0, 0));
  std::string data;
  // Takes 10 of the 118 bytes. The other 108 are dropped with their report, so the next read
  // begins with b and not with the rest of a.
  device_.hid.HIDRead(data, 10);
  EXPECT_EQ(data, a.substr(0, 10));
  // 158 is exactly 118 + 40, so this read joins two reports and leaves nothing over.
  device_.hid.HIDRead(data, 158);
  EXPECT_EQ(data, b + c);
  // Nothing more: the read ends with what it has.
  board_.QueueReport(InputReport(a, 0, 0));
  // Asks for 200 but gets 118: the queue is empty after the first report, and the time-out ends
  // the read without losing what has arrived.
  device_.hid.HIDRead(data, 200);
  EXPECT_EQ(data, a);
  // A report without payload ends the read too.
  board_.QueueReport(InputReport("", 0, 0));
  board_.QueueReport(InputReport(b, 0, 0));
  // The empty report ends this read before b is touched, which is why the next call still finds b.
  device_.hid.HIDRead(data, 5);
  EXPECT_EQ(data, "");
  device_.hid.HIDRead(data, 5);
  EXPECT_EQ(data, b.substr(0, 5));
}

TEST_F(HidReportsTest, ToolsWritePacksCommandsIntoOutputReports) {
  Open();
  const std::string five = "\x85\x45\x69\x05\x01";
  ASSERT_TRUE(device_.hid.HIDWrite(five));
  // On the wire: report number 0, length byte 5, the five command bytes, then zeros up to 129. The
  // size is given because the literal starts with a zero byte.
  std::string expected = std::string("\x00\x05", 2) + five;
  expected.resize(129, '\0');
  EXPECT_THAT(board_.Written(), ElementsAre(expected));

  // 200 pending bytes go out as two reports, the second padded.
  const std::string long_command = Pattern(199);
  ASSERT_TRUE(device_.hid.HIDWrite(long_command));
  const std::vector<std::string> written = board_.Written();
  ASSERT_THAT(written, SizeIs(3));
  // C7 is 199. The first report carries the length byte and 127 command bytes, 128 in all, which
  // leaves 199 - 127 = 72 for the second. Only the first has a length byte.
  EXPECT_EQ(written[1], std::string(1, '\0') + "\xC7" + long_command.substr(0, 127));
  std::string second = std::string(1, '\0') + long_command.substr(127);
  second.resize(129, '\0');
  EXPECT_EQ(written[2], second);
  // Three reports went out, but for two commands.
  EXPECT_THAT(Matching(log_, "{}"), SizeIs(2));
}

TEST_F(HidReportsTest, ToolsWriteDropsTheFailedSliceAndSendsTheRestFirstNextTime) {
  Open();
  const std::string long_command = Pattern(199);
  // Only the first of the two reports fails. Its 128 bytes are lost, and the second isn't tried in
  // this call, so 72 bytes stay pending.
  board_.FailWrites(1, 1);
  EXPECT_FALSE(device_.hid.HIDWrite(long_command));
  // The board records a write before it decides on failure, so the failed report is counted too.
  EXPECT_THAT(board_.Written(), SizeIs(1));
  EXPECT_EQ(log_.Errors("#### HIDWrite failed: " + BytesToHex(long_command) + " ###"), 1);
  ASSERT_TRUE(device_.hid.HIDWrite("\x01"));
  const std::vector<std::string> written = board_.Written();
  ASSERT_THAT(written, SizeIs(2));
  // The 72 pending bytes come first, then the new command with its length byte: 74 bytes that
  // share one report.
  std::string rest = std::string(1, '\0') + long_command.substr(127) + std::string("\x01\x01");
  rest.resize(129, '\0');
  EXPECT_EQ(written[1], rest);
}

TEST_F(HidReportsTest, RefusesAToolsCommandNoLengthByteCanDescribe) {
  Open();
  // The length goes out as a single byte, so 255 is the largest command.
  EXPECT_FALSE(device_.hid.HIDWrite(std::string(256, 'x')));
  EXPECT_THAT(board_.Written(), IsEmpty());
  EXPECT_EQ(log_.Errors("UsbDevice.HIDWrite: command too long (256 bytes)"), 1);
  EXPECT_TRUE(device_.hid.HIDWrite(std::string(255, 'x')));
  // 1 + 255 = 256 bytes fill two reports of 128 exactly. Anything kept from the refused command
  // would have caused a third.
  EXPECT_THAT(board_.Written(), SizeIs(2));
}

TEST_F(HidReportsTest, AFailedOutputReportNamesItsBytes) {
  Open();
  device_.SetLowLevelLog(true);
  // A report as the caller passes it: 128 bytes without the report number. The number is added on
  // writing, hence the 129 bytes in the last check.
  std::string data = "\x02\x85\x11";
  data.resize(128, '\0');
  ASSERT_TRUE(device_.hid.HIDWriteReport(data));
  EXPECT_THAT(Matching(log_, "#### HIDWriteReport: --> 028511000000"), SizeIs(1));

  board_.FailWrites(1, 4);
  EXPECT_FALSE(device_.hid.HIDWriteReport(data));
  const std::string text = "HIDWriteReport: Write(" + BytesToHex(data) +
                           ")  failed: (4)=" + std::system_category().message(4);
  EXPECT_EQ(device_.LastErrorText(), text);
  EXPECT_EQ(log_.Errors("### " + text + " ###"), 1);

  // The transfer itself reports success with error 0 but only 129 - 29 = 100 bytes written, so the
  // failure has to be found by comparing the counts.
  board_.FailWrites(1, 0, 29);
  EXPECT_FALSE(device_.hid.HIDWriteReport(data));
  EXPECT_EQ(log_.Errors("BytesToWrite=129, BytesWritten=100"), 1);
}

// A login written in tools mode, or through the HID thread, shows its command bytes only up to
// the password, whatever goes wrong.
TEST_F(HidReportsTest, ALoginLeavesNoParameterByteInALogOrErrorText) {
  const std::string secret = "S3cr3tPw";
  const std::string login = std::string("\x85\x12", 2) + secret;
  device_.SetLowLevelLog(true);
  Open();
  ASSERT_TRUE(device_.hid.HIDWrite(login));
  board_.FailWrites(1, 1);
  EXPECT_FALSE(device_.hid.HIDWrite(login));
  const std::string error_text = device_.LastErrorText();
  // 0A is the length byte, 2 + 8 = 10; after it only the two command bytes may appear.
  EXPECT_THAT(error_text, HasSubstr("Write(0A8512...)  failed"));

  device_.hid.HIDOpenThread();
  THIDThread& thread = *device_.hid.HidThread();
  // The first command through the thread fails and the second goes out, so both paths are covered.
  // Waiting for the thread to park after each makes sure its log lines are there.
  board_.FailWrites(1, 1);
  ASSERT_TRUE(thread.WriteCommand(login));
  ASSERT_TRUE(WaitUntil([&] { return thread.SuspendedItself(); }));
  ASSERT_TRUE(thread.WriteCommand(login));
  ASSERT_TRUE(WaitUntil([&] { return thread.SuspendedItself(); }));
  // Done before the log is dumped, so the thread cannot add a line after the check.
  device_.hid.HIDCloseThread();

  for (const std::string& text : {log_.Dump(), error_text, device_.LastErrorText()}) {
    EXPECT_THAT(text, Not(HasSubstr(BytesToHex(secret))));
    // The second half is searched for on its own, so a text that hides only the beginning is
    // caught as well.
    EXPECT_THAT(text, Not(HasSubstr(BytesToHex(secret.substr(4)))));
  }
  // One line for each of the two direct HIDWrite calls; those through the thread add none.
  EXPECT_THAT(Matching(log_, "#### HIDWrite: 8512... ###"), SizeIs(2));
}

// ---- The HID thread --------------------------------------------------------------------------

TEST_F(HidReportsTest, TheThreadSendsCommandsAndDeliversPayloads) {
  Open();
  device_.hid.HIDOpenThread();
  THIDThread* thread = device_.hid.HidThread();
  ASSERT_NE(thread, nullptr);
  // The thread is created suspended and does nothing until a command wakes it, so the reports
  // below can be queued without a race.
  EXPECT_TRUE(thread->Suspended());
  EXPECT_EQ(thread->ReportSize(), 128u);
  board_.QueueReport(InputReport("hello", 0, 5));
  board_.QueueReport(ContinuedMessage(200, 2).Reports()[0]);
  board_.QueueReport(ContinuedMessage(200, 2).Reports()[1]);
  ASSERT_TRUE(thread->WriteCommand("\x01"));
  // The thread parks once a read brings nothing more, so by now all queued reports have been
  // handled.
  ASSERT_TRUE(WaitUntil([&] { return thread->SuspendedItself(); })) << log_.Dump();
  std::string expected("\x00\x01\x01", 3);
  expected.resize(129, '\0');
  EXPECT_THAT(board_.Written(), ElementsAre(expected));
  std::string received;
  device_.ReceiveBuffer().ReadAnsiString(received, device_.ReceiveBuffer().Count());
  // The payloads follow each other without length bytes, padding or pointers; the continued
  // message adds its 192 bytes as one piece.
  EXPECT_EQ(received, "hello" + ContinuedMessage(200, 2).Payload());

  // Opening the thread again wakes the parked one.
  device_.hid.HIDOpenThread();
  // The same object as before: a parked thread is used again, not replaced. It finds nothing to
  // read and parks once more.
  EXPECT_EQ(device_.hid.HidThread(), thread);
  ASSERT_TRUE(WaitUntil([&] { return thread->SuspendedItself(); }));
  device_.hid.HIDCloseThread();
  EXPECT_EQ(device_.hid.HidThread(), nullptr);
  EXPECT_THAT(Matching(log_, "UsbDevice.HIDCloseThread"),
              ElementsAre("UsbDevice.HIDCloseThread", "UsbDevice.HIDCloseThread: HIDThread.Free"));
}

// A thread still reading is ended and joined before a new one starts, so two threads never read
// the same board.
TEST_F(HidReportsTest, OpeningTheThreadEndsOneStillReadingFirst) {
  Open();
  device_.hid.HIDOpenThread();
  // Set before the command is written; otherwise the thread could read the empty queue and park
  // before the hold takes effect.
  board_.HoldNextRead();
  ASSERT_TRUE(device_.hid.HidThread()->WriteCommand("\x01"));
  ASSERT_TRUE(WaitUntil([&] { return board_.InHeldRead(); }));
  // Kept because HidThread() changes when the opener is done. The pointer may be used only until
  // Release, as the opener can free the old thread after that.
  THIDThread* old = device_.hid.HidThread();
  std::thread opener([&] { device_.hid.HIDOpenThread(); });
  // The old thread is alive until its read ends: the opener is waiting for it.
  EXPECT_TRUE(WaitUntil([&] { return old->Terminated(); }));
  board_.Release();
  opener.join();
  EXPECT_THAT(Matching(log_, "HIDThread.Terminated"), SizeIs(1));
  THIDThread* fresh = device_.hid.HidThread();
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->Suspended());
  // Suspended because it was just created, not because it parked after a read.
  EXPECT_FALSE(fresh->SuspendedItself());
  board_.QueueReport(InputReport("x", 0, 0));
  ASSERT_TRUE(fresh->WriteCommand("\x02"));
  ASSERT_TRUE(WaitUntil([&] { return fresh->SuspendedItself(); }));
  // The count covers the old and the new thread together, so 1 means their reads never overlapped.
  EXPECT_EQ(board_.MaxConcurrentReads(), 1);
}

// A reopen (as a recovery does it) with the thread still reading waits until it has parked:
// no transfer runs on a board being replaced.
TEST_F(HidReportsTest, ReopeningTheBoardParksAThreadStillReadingFirst) {
  Open();
  device_.hid.HIDOpenThread();
  THIDThread* thread = device_.hid.HidThread();
  board_.HoldNextRead();
  ASSERT_TRUE(thread->WriteCommand("\x01"));
  ASSERT_TRUE(WaitUntil([&] { return board_.InHeldRead(); }));
  // A plain bool is enough: the opener writes it, and it is read only after join.
  bool reopened = false;
  std::thread opener([&] { reopened = device_.hid.HIDOpen(); });
  // Once the request is visible, the opener has reached the point where it waits for the thread,
  // so the open count can be checked.
  EXPECT_TRUE(WaitUntil([&] { return thread->SuspendRequested(); }));
  EXPECT_EQ(board_.Opens(), 1) << "the board is not touched while the thread reads";
  board_.Release();
  opener.join();
  EXPECT_TRUE(reopened);
  EXPECT_EQ(board_.Opens(), 2);
  EXPECT_EQ(board_.OpenPorts(), 1);
  // Parked and still the same object: reopening replaces the port but keeps the thread.
  EXPECT_TRUE(thread->SuspendedItself());
  EXPECT_EQ(device_.hid.HidThread(), thread);
  // The next command wakes it on the new board.
  board_.QueueReport(InputReport("new", 0, 0));
  ASSERT_TRUE(thread->WriteCommand("\x02"));
  ASSERT_TRUE(WaitUntil([&] { return thread->SuspendedItself(); }));
  std::string received;
  device_.ReceiveBuffer().ReadAnsiString(received, device_.ReceiveBuffer().Count());
  EXPECT_EQ(received, "new");
  EXPECT_EQ(board_.MaxConcurrentReads(), 1);
}

// Closing while a continued message is being read stops between its reports.
TEST_F(HidReportsTest, ClosingTheThreadStopsAContinuedMessageBetweenReports) {
  Open();
  device_.hid.HIDOpenThread();
  const ContinuedMessage message(254, 3);
  // Only the first of three reports is queued. The hold applies to a read that finds the queue
  // empty, so this one is read at once and the thread stops in the second read.
  board_.QueueReport(message.Reports()[0]);
  board_.HoldNextRead();
  ASSERT_TRUE(device_.hid.HidThread()->WriteCommand("\x01"));
  ASSERT_TRUE(device_.hid.HidThread()->WriteCommand("\x85\x60"));
  ASSERT_TRUE(WaitUntil([&] { return board_.InHeldRead(); }));
  THIDThread* thread = device_.hid.HidThread();
  std::thread closer([&] { device_.hid.HIDCloseThread(); });
  // The other reports are added only after the end has been requested, so the thread cannot finish
  // the message before it sees the request.
  EXPECT_TRUE(WaitUntil([&] { return thread->Terminated(); }));
  board_.QueueReport(message.Reports()[1]);
  board_.QueueReport(message.Reports()[2]);
  board_.Release();
  closer.join();
  // The held read returned the second report, and the third was never fetched although it was
  // queued.
  EXPECT_EQ(board_.Reads(), 2);
  std::string stop("\x00\x02\x85\x60", 4);
  stop.resize(129, '\0');
  const std::vector<std::string> written = board_.Written();
  ASSERT_THAT(written, SizeIs(2));
  EXPECT_EQ(written[1], stop) << "the stop command still goes out";
  // The part already gathered is dropped; an unfinished message never reaches the receive buffer.
  EXPECT_EQ(device_.ReceiveBuffer().Count(), 0u);
}

}  // namespace
}  // namespace qv::test
