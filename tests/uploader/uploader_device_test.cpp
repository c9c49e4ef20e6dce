// The uploader's device operations over scripted devices: the command path with its one
// repeat, the wait for sent commands, the status read and the open of a side.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "devicelib/device_commands.h"
#include "tests/support/byte_strings.h"
#include "tests/uploader/uploader_fixture.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = RecordingHost::CallKind;

// The reset has a constant of its own because WriteDevice treats a time-out after it differently
// from one after other commands.
const std::string kReset = HexBytes("85 50");
const std::string kLogin = HexBytes("85 12 73 65 63 72 65 74");  // "secret"
const std::string kRepeatText = "Sending command timed out, repeat it once";

class WriteDeviceTest : public UploaderUnitTest {};

// Each row arms a number of failing writes, sends one command, and checks the result, the attempts
// seen by the device, the log and the message. Only a time-out leads to a second attempt, and a
// reset to LAN is excluded even then.
TEST_F(WriteDeviceTest, MapsEachOutcomeAndRepeatsATimeOutOnce) {
  struct Case {
    const char* what;
    TUp_ProcessorType side;
    std::string command;
    // How many writes in a row fail; a count of 1 lets the repeat succeed, a count of 2 makes the
    // repeat fail as well.
    int failures;
    QV_Result failure;
    // Gets the side's report reader before the write, so the same repeat rule is checked with a
    // reader present.
    bool through_reader;
    int32_t result;
    // Writes the device must see, the first one included.
    int attempts;
    const char* log_line;  // "" for none
  } cases[] = {
      {"written", upp_USB, HexBytes("85 10"), 0, QV_No_Err, false, 0, 1, ""},
      {"time-out, then written", upp_USB, HexBytes("85 10"), 1, QV_Err_RequestTimeout, false, 0, 2,
       ".WriteDevice.Timeout: Repeat once"},
      {"time-out twice", upp_LAN, HexBytes("85 10"), 2, QV_Err_RequestTimeout, false, -10, 2,
       "{8510}"},
      {"time-out through the reader", upp_USB, HexBytes("85 10"), 1, QV_Err_RequestTimeout, true, 0,
       2, "{8510}"},
      {"reset to LAN is never repeated", upp_LAN, kReset, 2, QV_Err_RequestTimeout, false, -10, 1,
       ".WriteDevice.Timeout: DO NOT repeat reset cmd"},
      {"reset over USB is", upp_USB, kReset, 2, QV_Err_RequestTimeout, false, -10, 2,
       ".WriteDevice.Timeout: Repeat once"},
      {"a login is repeated masked", upp_LAN, kLogin, 1, QV_Err_RequestTimeout, false, 0, 2,
       "{8512...}"},
      {"connect failed", upp_LAN, HexBytes("85 10"), 1, QV_Err_ConnectFailed, false, -11, 1, ""},
      {"denied", upp_LAN, HexBytes("85 10"), 1, QV_Err_RequestDenied, false, -12, 1, ""},
      {"write error", upp_USB, HexBytes("85 10"), 1, QV_WriteError, false, -3, 1, ""},
      {"failed without an error", upp_USB, HexBytes("85 10"), 1, QV_No_Err, false, -3, 1, ""},
      {"write error after the reset", upp_USB, kReset, 1, QV_WriteError, false, -10, 1,
       ".WriteDevice failed after reset cmd"},
      {"connect failed after the reset", upp_LAN, kReset, 1, QV_Err_ConnectFailed, false, -11, 1,
       ""},
  };
  // All rows share one uploader and its devices, so each row first clears what the row before left
  // behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDevice& device = Device(c.side);
    device.ClearWritten();
    device.ClearLastError();
    device.StoreSendAtOnce(true);
    if (c.through_reader) {
      ASSERT_NE(uploader_->GetReportDevice(c.side, true), nullptr);
    }
    // Cleared after the reader is set up, so messages and events from that step do not count for
    // the write.
    host_.Clear();
    log_.Mark();
    device.FailNextWritesWith(c.failures, c.failure);

    // The code is checked twice, as return value and as LastResult, because callers may use
    // either.
    EXPECT_EQ(uploader_->WriteDevice(device, c.command), c.result);
    EXPECT_EQ(uploader_->LastResult(), c.result);
    // Compares the number of attempts and their bytes: a repeat must send the identical command.
    EXPECT_EQ(device.Attempts(), std::vector<std::string>(c.attempts, c.command));
    // An empty log_line skips the check; it does not prove that nothing was logged.
    if (*c.log_line != '\0') {
      EXPECT_GE(log_.Plain(c.log_line), 1) << log_.Dump();
    }
    // The repeat message and the single handling of GUI events must appear exactly in the rows
    // with two attempts.
    const bool repeated = c.attempts == 2;
    EXPECT_EQ(host_.HasMessage(kRepeatText, 0), repeated);
    // The test thread is the GUI thread: pending events are handled once before the repeat.
    EXPECT_EQ(host_.Calls(Kind::ProcessPendingEvents).size(), repeated ? 1u : 0u);
    uploader_->CloseDevice(c.side, false);  // drops the reader
    // Disarms failures that were not used up. The LAN reset row arms two but makes one attempt, so
    // the other would hit the next row.
    device.FailNextWritesWith(0, QV_No_Err);
  }
  // The password never reaches the log.
  EXPECT_EQ(log_.Dump().find("736563726574"), std::string::npos);
}

TEST_F(WriteDeviceTest, AWorkerHandlesNoGuiEventsBeforeTheRepeat) {
  usb_.FailNextWritesWith(1, QV_Err_RequestTimeout);
  // -100 is not a result any row above expects, so a 0 afterwards shows that the worker really
  // stored its answer.
  int32_t result = -100;
  std::thread worker([&] { result = uploader_->WriteDevice(usb_, HexBytes("85 10")); });
  // The join comes before result is read, so the plain variable needs no lock.
  worker.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(usb_.Attempts().size(), 2u);
  EXPECT_TRUE(host_.HasMessage(kRepeatText, 0));
  EXPECT_THAT(host_.Calls(Kind::ProcessPendingEvents), IsEmpty());
}

TEST_F(WriteDeviceTest, ACancelSendsNothing) {
  // The cancel is set inside the worker's own function, because a cancel holds for a running
  // worker. The expected 1 is the code for a user cancel, which is positive unlike the error
  // codes.
  EXPECT_EQ(RunOnWorker(upp_LAN,
                        [&] {
                          uploader_->SetCancelUpdate();
                          return uploader_->WriteDevice(*lan_, HexBytes("85 10"));
                        }),
            1);
  EXPECT_THAT(lan_->Attempts(), IsEmpty());
  EXPECT_TRUE(host_.HasMessage("Canceled by user", 0));
  EXPECT_EQ(log_.Errors(".WriteDevice CancelUser"), 1);
  // Without a worker the cancel is used up: the next command goes out.
  EXPECT_EQ(uploader_->WriteDevice(*lan_, HexBytes("85 10")), 0);
  // One attempt in total: the cancelled command was not kept and sent later.
  EXPECT_EQ(lan_->Attempts().size(), 1u);
}

// ---- WaitCmdsSend -----------------------------------------------------------------------------

class WaitCmdsSendTest : public UploaderUnitTest {};

// Commands that never leave the queue end the wait in one of three ways: time-out (-10), the
// device's own error (-3) or a cancel (1). In each of them the queue must be emptied once, so that
// stale commands do not go out later.
TEST_F(WaitCmdsSendTest, CommandsLeftEndTheWaitByTheirCause) {
  struct Case {
    const char* what;
    int32_t pending;
    QV_Result device_error;
    bool cancel;
    int32_t result;
    // The limit is 200 ms per pending command but at least 1000 ms: 3 commands give 600, raised to
    // 1000, and 8 give 1600. A cancel ends the wait at 0 ms.
    uint64_t waited_ms;
    const char* line;
  } cases[] = {
      {"3 pending: at least 1000 ms", 3, QV_No_Err, false, -10, 1000,
       "WaitCmdsSend: Timeout commands left=3"},
      {"8 pending: 1600 ms", 8, QV_No_Err, false, -10, 1600,
       "WaitCmdsSend: Timeout commands left=8"},
      {"a device error", 3, QV_WriteError, false, -3, 1000,
       "WaitCmdsSend failed Device error=QV_WriteError commands left=3"},
      {"a cancel", 3, QV_No_Err, true, 1, 0, ".WaitCmdsSend CancelUser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.Clear();
    log_.Mark();
    usb_.ClearLastError();
    usb_.SetPendingCmdsCount(c.pending);
    // The device's counter runs on across the rows, so each row compares with its own starting
    // value.
    const int deletes = usb_.DeleteCommandsCalls();
    // Set after the clearing above, so the error belongs to this row; it changes the result but
    // not the length of the wait.
    if (c.device_error != QV_No_Err) usb_.SetLastError(c.device_error, "lost");
    const uint64_t start = clock_->NowMs();
    // A cancel comes while the side's run waits.
    const auto wait = [&] {
      // Runs inside the worker for the cancel row, so the cancel is already set when the wait
      // starts.
      if (c.cancel) uploader_->SetCancelUpdate();
      return uploader_->WaitCmdsSend(usb_);
    };

    EXPECT_EQ(c.cancel ? RunOnWorker(upp_USB, wait) : wait(), c.result);
    // Compared exactly on the test's clock: the wait must advance it by precisely this much.
    EXPECT_EQ(clock_->NowMs() - start, c.waited_ms);
    // The log line names the computed limit as well as the time spent, so the cancel row still
    // shows 1000 beside an elapsed 0.
    EXPECT_EQ(log_.Plain(fmt::format("WaitCmdsSend: max timeout={}ms, elapsed={}",
                                     std::max<uint64_t>(c.pending * 200, 1000), c.waited_ms)),
              1)
        << log_.Dump();
    EXPECT_EQ(log_.Plain(c.line), 1) << log_.Dump();
    EXPECT_EQ(log_.Plain(fmt::format("WaitCmdsSend: delete commands {}", c.pending)), 1);
    EXPECT_EQ(usb_.DeleteCommandsCalls(), deletes + 1);
    EXPECT_EQ(host_.HasMessage("Canceled by user", 0), c.cancel);
  }
}

// Covers the good ending: an empty queue returns at once, and a queue that drains in time is
// followed by the delay the device asks for, if that is at least 2 ms.
TEST_F(WaitCmdsSendTest, WaitsUntilTheCommandsAreOutAndHonoursADelayOfTwoOrMore) {
  EXPECT_EQ(uploader_->WaitCmdsSend(usb_), 0);
  EXPECT_EQ(log_.Plain("WaitCmdsSend: no commands"), 1);

  // 1 lies just under the threshold, 2 is on it, and 7 shows that the full value is waited.
  for (int32_t delay : {1, 2, 7}) {
    SCOPED_TRACE(delay);
    log_.Mark();
    const uint64_t start = clock_->NowMs();
    // Two commands that go out after 300 ms; the device then asks for a delay.
    usb_.SetDelayNextCmdMs(0);
    // Start and delay are captured by value. The script reports two commands for 300 ms, then
    // none, and sets the delay in the same poll that first reports an empty queue. The wait must
    // therefore read the delay after the queue is empty, not before.
    usb_.SetPendingCmdsScript([&, start, delay] {
      if (clock_->NowMs() - start < 300) return 2;
      if (usb_.GetDelayNextCmdMs() == 0) usb_.SetDelayNextCmdMs(delay);
      return 0;
    });
    EXPECT_EQ(uploader_->WaitCmdsSend(usb_), 0);
    const bool honoured = delay >= 2;
    // A delay of 7 gives 307 ms in total, while a delay of 1 is ignored and leaves 300.
    EXPECT_EQ(clock_->NowMs() - start, 300u + (honoured ? delay : 0));
    EXPECT_EQ(log_.Plain(fmt::format("WaitCmdsSend: command delay={}", delay)), honoured ? 1 : 0);
    EXPECT_EQ(log_.Plain("WaitCmdsSend: delete commands"), 0);
    // Removes the script so that the next round starts without the old start time.
    usb_.SetPendingCmdsScript(nullptr);
  }
}

// ---- ReadStatus -------------------------------------------------------------------------------

class ReadStatusTest : public UploaderUnitTest {};

// The flag changes the second command byte, 0x42 for the board itself and 0x48 for its partner;
// the request byte 01 follows in both.
TEST_F(ReadStatusTest, ReadsTheAnswerOfTheBoardOrItsPartner) {
  for (bool partner : {false, true}) {
    SCOPED_TRACE(partner);
    const std::string command = partner ? HexBytes("85 48 01") : HexBytes("85 42 01");
    // The answer is tied to the exact command, so a wrong command byte would get no answer and
    // fail the read.
    usb_.ScriptAnswer(command, FakeDevice::Target::Tools, HexBytes("0A 0B 0C 0D"));
    log_.Mark();
    EXPECT_EQ(uploader_->ReadStatus(usb_, partner, HexBytes("01"), 4), HexBytes("0A 0B 0C 0D"));
    EXPECT_EQ(usb_.Written().back(), command);
    EXPECT_EQ(uploader_->LastResult(), 0);
    EXPECT_EQ(log_.Plain(".ReadStatus 0A0B0C0D"), 1) << log_.Dump();
  }
}

// Four ways to get no status, run one after another on the same device. The returned string is
// empty in all of them, so LastResult alone tells them apart: -5 for a missing or short answer,
// -10 for a command that stays queued, -3 for a failed send.
TEST_F(ReadStatusTest, NoAnswerIsAReadErrorAndACommandThatNeverGoesOutATimeOut) {
  // Nothing comes within the read window.
  uint64_t start = clock_->NowMs();
  EXPECT_EQ(uploader_->ReadStatus(usb_, false, HexBytes("01"), 4), "");
  EXPECT_EQ(uploader_->LastResult(), -5);
  // The full read window of 1000 ms is used up before the error is given.
  EXPECT_EQ(clock_->NowMs() - start, 1000u);

  // An answer of another length never makes a whole answer: nothing reaches the caller.
  usb_.ScriptAnswer(HexBytes("85 42 02"), FakeDevice::Target::Tools, HexBytes("0A 0B"));
  // Two bytes arrive where four were asked for; the part that came must not be returned.
  EXPECT_EQ(uploader_->ReadStatus(usb_, false, HexBytes("02"), 4), "");
  EXPECT_EQ(uploader_->LastResult(), -5);

  // The status command stays pending: no read at all, a time-out instead of a read error.
  usb_.SetPendingCmdsScript([&] { return usb_.Written().empty() ? 1 : 2; });
  // The script looks at the written list, which still holds the earlier commands. Without this
  // clearing it would report 2 from the start instead of rising from 1 to 2 when the status
  // command is written.
  usb_.ClearWritten();
  log_.Mark();
  start = clock_->NowMs();
  EXPECT_EQ(uploader_->ReadStatus(usb_, false, HexBytes("01"), 4), "");
  EXPECT_EQ(uploader_->LastResult(), -10);
  EXPECT_EQ(clock_->NowMs() - start, 1000u);
  EXPECT_EQ(log_.Errors(".ReadStatus: command not sent within 1000ms"), 1) << log_.Dump();

  // A failed send reads nothing.
  usb_.SetPendingCmdsScript(nullptr);
  // A write error is not repeated, so one armed failure is enough.
  usb_.FailNextWritesWith(1, QV_WriteError);
  EXPECT_EQ(uploader_->ReadStatus(usb_, false, HexBytes("01"), 4), "");
  EXPECT_EQ(uploader_->LastResult(), -3);
}

// ---- OpenDevice -------------------------------------------------------------------------------

class OpenDeviceTest : public UploaderUnitTest {};

// With the LAN device removed, the open fails with -9 before any connection is tried.
TEST_F(OpenDeviceTest, ASideWithoutADeviceIsMissingAndShowsNoWaitWindow) {
  uploader_->SetNetDevice(nullptr);
  for (bool report : {true, false}) {
    SCOPED_TRACE(report);
    host_.Clear();
    log_.Mark();
    EXPECT_EQ(uploader_->OpenDevice(upp_LAN, true, report), -9);
    EXPECT_EQ(uploader_->OpenError(), "Quiv device missing");
    EXPECT_EQ(uploader_->LastResult(), -9);
    // The report flag picks where the error goes: to the user as a message of kind 3, or to the
    // log as an error. It is never in both.
    EXPECT_EQ(host_.HasMessage("Quiv device missing", 3), report);
    EXPECT_EQ(log_.Errors("Quiv device missing"), report ? 0 : 1);
    EXPECT_THAT(host_.Calls(Kind::ShowSplash), IsEmpty());
    EXPECT_THAT(host_.Calls(Kind::HideSplash), IsEmpty());
  }
}

// First a USB open that succeeds and its close, then two LAN opens that fail with different texts.
TEST_F(OpenDeviceTest, OpensInTheAskedModeAndReportsAFailure) {
  EXPECT_EQ(uploader_->OpenDevice(upp_USB, true, true), 0);
  EXPECT_TRUE(usb_.PortOpen());
  EXPECT_TRUE(usb_.ToolsMode());
  EXPECT_TRUE(usb_.Opt7019());
  EXPECT_EQ(log_.Plain("TQV_Uploader.OpenDevice USB ToolsMode=True"), 1);
  EXPECT_EQ(log_.Plain("Connected to FakeDevice"), 1);
  EXPECT_EQ(log_.Plain("TQV_Uploader.OpenDevice.WaitState=waitNotSet"), 1);
  // Two separator lines of 61 asterisks are expected for the one open.
  EXPECT_EQ(log_.Plain(std::string(61, '*')), 2);
  uploader_->CloseDevice(upp_USB, false);
  EXPECT_FALSE(usb_.PortOpen());
  EXPECT_EQ(log_.Plain("TQV_Uploader.CloseDevice Disconnected from FakeDevice"), 1);

  // A failed login forgets the password; any other failure keeps it.
  struct Case {
    const char* error;
    // The error text decides this, as both failures return the same -2.
    bool keeps_password;
  } cases[] = {{"Login failed: invalid password", false}, {"No connection", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    host_.Clear();
    // Set again in each round because the failed login of the first round clears it.
    uploader_->SetPassword("pw");
    lan_->SetOpenFails(true, c.error);
    EXPECT_EQ(uploader_->OpenDevice(upp_LAN, true, true), -2);
    EXPECT_EQ(uploader_->OpenError(), c.error);
    EXPECT_TRUE(host_.HasMessage(c.error, 3));
    EXPECT_EQ(uploader_->PasswordSet(), c.keeps_password);
    // The wait window of a LAN open, shown and hidden on the GUI thread.
    ASSERT_EQ(host_.Calls(Kind::ShowSplash).size(), 1u);
    // No address is configured here, so nothing stands before the colon.
    EXPECT_EQ(host_.Calls(Kind::ShowSplash)[0].Text, "Connecting to :1024. Please wait...");
    EXPECT_EQ(host_.Calls(Kind::HideSplash).size(), 1u);
  }
}

TEST_F(OpenDeviceTest, AFailureOfSeveralLinesIsOneLineInTheLogAndKeepsItsLinesInTheMessage) {
  // Holds an empty line inside and a line break at the end, the two places where joining lines
  // could go wrong.
  const std::string error =
      "No connection to network device 127.0.0.9: PING x\n\n1 packets transmitted, 0 received\n";
  lan_->SetOpenFails(true, error);
  for (bool report : {true, false}) {
    SCOPED_TRACE(report);
    host_.Clear();
    log_.Mark();
    EXPECT_EQ(uploader_->OpenDevice(upp_LAN, true, report), -2);
    EXPECT_EQ(uploader_->OpenError(), error);
    EXPECT_EQ(host_.HasMessage(error, 3), report);
    // Each line break becomes one blank, so the empty line leaves two blanks after the x and the
    // final break leaves one at the end.
    EXPECT_EQ(log_.Errors("No connection to network device 127.0.0.9: PING x  1 packets "
                          "transmitted, 0 received "),
              report ? 0 : 1)
        << log_.Dump();
    // No part of the text stands on a line of its own, outside the log's columns.
    for (const std::string& line : log_.Lines()) {
      // Lines without the tail of the text are of no interest; one that has the tail must hold its
      // beginning too.
      if (line.find("packets transmitted") == std::string::npos) continue;
      EXPECT_NE(line.find("No connection to network device"), std::string::npos) << line;
    }
  }
}

TEST(UsbName, UpperCaseHexAndBlanksAsUnderscores) {
  // Lower-case letters of the serial stay as they are while its blanks become underscores.
  EXPECT_EQ(UsbNameText(0x303A, 0x4001, "1A 2B c"), "VID_303A&PID_4001#1A_2B_c");
  // IDs are padded to four digits, so 0x0a becomes 000A, and an empty serial still leaves the #.
  EXPECT_EQ(UsbNameText(0x2f5a, 0x0a, ""), "VID_2F5A&PID_000A#");
}

}  // namespace
}  // namespace qv::test
