// Firmware update runs that fail, end to end: each fault of the boards, their transports and
// the user's cancel, with the run's result, what the user is shown and whether the board was
// reset; and boards whose power fails at every point of a run.
#include <functional>

#include "tests/uploader/firmware_e2e_fixture.h"

namespace qv::test {
namespace {

using Kind = RecordingHost::CallKind;
using Message = RecordingHost::Message;
using LanKind = sim::LanRequestKind;
using Leave = sim::RestartPlan::Leave;

// Declared ahead because the two depend on each other: the rows' hooks take a FirmwareFailure&,
// while the class is itself parameterized by FailureCase.
class FirmwareFailure;

// What ResetReached must say after the run. Unchecked leaves that comparison out, as the two rows
// that fault the USB transfer do.
enum class Reset : uint8_t { Reached, NotReached, Unchecked };

// One row of the table, filled by position, so a new field in the middle shifts every row below.
// The test body calls arrange, starts the run, calls during, waits for the end, compares result,
// shown and reset, and calls check last.
struct FailureCase {
  const char* name;
  TUp_ProcessorType side;
  size_t image_size;
  // Handed to StartSingle. The rows that act on the unpack command set it, since they need a run
  // that sends one.
  bool blowed;
  std::function<void(FirmwareFailure&)> arrange;  // before the start
  std::function<void(FirmwareFailure&)> during;   // while the run is on
  const char* result;                             // the result's text
  // Messages that must be among those shown: a text ending in '*' is a prefix; "<ip>" stands
  // for the LAN board's address.
  std::vector<Message> shown;
  Reset reset;
  // Runs after the common expectations. Its default lets a row end at the reset field.
  std::function<void(FirmwareFailure&)> check = nullptr;  // anything else the case shows
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failing parameter would be dumped as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

// The using declarations bring the fixture's members under public access. The table's lambdas and
// the free step functions below are not members of the class and could not reach protected ones.
class FirmwareFailure : public FirmwareE2E, public ::testing::WithParamInterface<FailureCase> {
 public:
  using EngineE2E::host_;
  using EngineE2E::lan_board_;
  using EngineE2E::lan_core_;
  using EngineE2E::lan_device_;
  using EngineE2E::log_;
  using EngineE2E::uploader_;
  using EngineE2E::usb_board_;
  using EngineE2E::UsbCommands;
  using FirmwareE2E::Core;
  using FirmwareE2E::LanCommandsHex;
  using FirmwareE2E::ServiceUntil;
  using FirmwareE2E::Slot;
  using FirmwareE2E::UsbFramesFromCode;

  // The LAN board answers nothing for a short while only.
  void ShortLanAnswerWait() {
    // Starts from the device's present timings, so only the answer wait changes. A scripted
    // silence then runs into the timeout after 300 ms.
    TQV_LanTimings t = lan_device_->Timings();
    t.AnswerTimeoutMs = 300;
    lan_device_->SetTimings(t);
  }

  // True when one of the messages has the same kind and a matching text. Order and further
  // messages do not matter, so a row lists only what it insists on.
  bool Shown(const Message& expected) const {
    std::string text = expected.Text;
    if (const size_t at = text.find("<ip>"); at != std::string::npos) {
      text.replace(at, 4, lan_board_->Ip());
    }
    // With "Transmit LAN code failed: *" the star is cut off and the rest must open the message. A
    // text of "*" alone would match every message of its kind.
    const bool prefix = !text.empty() && text.back() == '*';
    if (prefix) text.pop_back();
    for (const Message& m : host_.Messages()) {
      if (m.Kind != expected.Kind) continue;
      // rfind with position 0 can only match at the very start, which makes it a starts-with test
      // that does not search the whole text.
      if (prefix ? m.Text.rfind(text, 0) == 0 : m.Text == text) return true;
    }
    return false;
  }
};

// Run steps the table's cases share.
void CancelOnceSent(FirmwareFailure& f) {
  // A position above 0 shows that code has gone out, so the cancel falls into the transfer and not
  // into the open before it. A failed ASSERT leaves only this function; the test body still goes
  // on to RunToEnd.
  ASSERT_TRUE(
      f.ServiceUntil([&] { return f.Slot(f.GetParam().side, ustep_TransmitCode).Position > 0; }));
  f.uploader_->SetCancelUpdate();
}

// The fault is set only after the first code went out. Set before the start, it could hit an
// earlier step and the row would no longer test the transfer.
void FaultOnceSent(FirmwareFailure& f, sim::FaultPlan faults) {
  ASSERT_TRUE(f.ServiceUntil([&] { return f.Slot(upp_USB, ustep_TransmitCode).Position > 0; }));
  f.usb_board_->Core().SetFaults(faults);
}

// An answer that differs from the default in its status alone. In the table 0xFB ends a run with
// "Download failed" and "Error response", 0xFF on the program command with "Programming failed"
// and "No response".
sim::CommandAnswer Status(uint16_t status) {
  sim::CommandAnswer a;
  a.status = status;
  return a;
}

// Frames are compared as hex text by their first three bytes, whatever follows. The check also
// passes when no frame was sent at all, so a row needs its result and messages to show how far the
// run came.
void NoProgramCommand(FirmwareFailure& f) {
  EXPECT_THAT(f.UsbFramesFromCode(),
              ::testing::Not(::testing::Contains(::testing::StartsWith("068530"))));
}

// Staying and leaving without return look different over USB: the first ends with kNoReset, the
// second with "Quiv device missing". Over LAN both end with kNoReset, and only the further
// messages tell them apart.
const sim::RestartPlan kNeverLeaves{Leave::Never};
const sim::RestartPlan kNeverReturns{Leave::AfterClose, 0, false, 0};
// Serves both as a whole result and as the tail of longer messages. It is a plain pointer, so rows
// wrap one operand in std::string before joining texts with +.
constexpr const char* kNoReset = "No reset, please reset Quiv device manually";

// The result and the messages come from different places and are checked separately: a transfer
// fault ends as "Write error" while the message names the transport and the cause. Row names
// become test names, so they must be unique and hold only letters, digits and underscores.
const FailureCase kFailureCases[] = {
    // ---- The transfer ----
    {"LanBlockStartBusy",
     upp_LAN,
     3000,
     false,
     [](FirmwareFailure& f) { f.lan_board_->Script(LanKind::Block, {sim::LanAnswer::Line("bu")}); },
     nullptr,
     "Write error",
     {{"Transmit LAN code failed at 0=(0x0): Block execution denied (busy), please repeat BLOCK",
       3}},
     Reset::Reached},
    {"LanConnectionResetInTheBlock",
     upp_LAN,
     10 * 1440,
     false,
     [](FirmwareFailure& f) {
       f.lan_board_->SetBlockFault(sim::LanBlockFault{3000, sim::LanBlockFault::kNever});
     },
     nullptr,
     "Write error",
     {{"Transmit LAN code failed: *", 3}},
     Reset::Reached,
     [](FirmwareFailure& f) {
       // The text stops at "offset=", so the row fixes that the failure is logged once but not at
       // which offset.
       EXPECT_EQ(f.log_.Errors("TQV_Uploader.TransmitESPCode Net failed offset="), 1);
     }},
    {"LanBlockEndUnanswered",
     upp_LAN,
     3000,
     false,
     [](FirmwareFailure& f) {
       f.ShortLanAnswerWait();
       f.lan_board_->Script(LanKind::BlockEnd, {sim::LanAnswer::Silence()});
     },
     nullptr,
     "Write error",
     {{"Transmit LAN code failed: Blocktransfer timed out", 3}},
     Reset::Reached},
    {"UsbIoError",
     upp_USB,
     64 * 128,
     false,
     nullptr,
     [](FirmwareFailure& f) { FaultOnceSent(f, sim::FaultPlan{.out_error = true}); },
     "Write error",
     {{"Transmit USB canceled: *", 3}},
     Reset::Unchecked,
     NoProgramCommand},
    // A block the board does not take ends the USB thread; only LAN requests are repeated.
    {"UsbBlockStuck",
     upp_USB,
     64 * 128,
     false,
     nullptr,
     [](FirmwareFailure& f) { FaultOnceSent(f, sim::FaultPlan{.out_stall = true}); },
     "Write error",
     {{"Transmit USB canceled: *", 3}},
     Reset::Unchecked,
     [](FirmwareFailure& f) {
       EXPECT_FALSE(f.host_.HasMessage("Sending command timed out, repeat it once", 0));
       NoProgramCommand(f);
     }},

    // ---- Unpack and program ----
    {"UsbUnpackFault",
     upp_USB,
     300,
     true,
     [](FirmwareFailure& f) {
       // The answer is set for the first two characters of kUnpackPrefix only, whereas the program
       // rows give the whole of kProgramPrefix.
       f.Core(upp_USB).SetAnswer(kUnpackPrefix.substr(0, 2), Status(0xFB));
     },
     nullptr,
     "Download failed",
     {{"Programming failed: Error response", 3}},
     Reset::Reached,
     NoProgramCommand},
    {"UsbProgramFault",
     upp_USB,
     300,
     false,
     [](FirmwareFailure& f) { f.Core(upp_USB).SetAnswer(kProgramPrefix, Status(0xFB)); },
     nullptr,
     "Download failed",
     {{"Programming failed: Error response", 3}},
     Reset::Reached},
    // A choice of the newer reset left from before the run is not this run's: the reset is 'P'.
    {"UsbProgramFaultAfterANewerResetChoiceWasLeft",
     upp_USB,
     300,
     false,
     [](FirmwareFailure& f) {
       f.Core(upp_USB).SetAnswer(kProgramPrefix, Status(0xFB));
       f.uploader_->SetResetQ(true);
     },
     nullptr,
     "Download failed",
     {{"Programming failed: Error response", 3}},
     Reset::Reached,
     [](FirmwareFailure& f) { EXPECT_EQ(f.UsbCommands(std::string("\x85Q")), 0); }},
    {"LanProgramFault",
     upp_LAN,
     300,
     false,
     [](FirmwareFailure& f) { f.Core(upp_LAN).SetAnswer(kProgramPrefix, Status(0xFB)); },
     nullptr,
     "Download failed",
     {{"Programming failed: Error response", 3}},
     Reset::Reached,
     [](FirmwareFailure& f) {
       // Contains compares whole entries here, so this looks for a command that is exactly 8532,
       // unlike the prefix match in NoProgramCommand.
       EXPECT_THAT(f.LanCommandsHex(), ::testing::Not(::testing::Contains("8532")));
     }},
    {"UsbBoardOnlyClearsItsBuffer",
     upp_USB,
     300,
     false,
     [](FirmwareFailure& f) { f.Core(upp_USB).SetAnswer(kProgramPrefix, Status(0xFF)); },
     nullptr,
     "Programming failed",
     {{"Programming failed: No response", 3}},
     Reset::Reached},
    {"LanProgramRefused",
     upp_LAN,
     300,
     false,
     [](FirmwareFailure& f) {
       // A refusal has its own outcome: the line "no" gives "Command denied", where silence gives
       // "Timeout".
       f.lan_board_->ScriptCommand(kProgramPrefix, {sim::LanAnswer::Line("no")});
     },
     nullptr,
     "Command denied",
     {{"Programming LAN  canceled: Command denied", 3}},
     Reset::Reached},
    {"LanProgramSilentTwice",
     upp_LAN,
     300,
     false,
     [](FirmwareFailure& f) {
       f.ShortLanAnswerWait();
       // Two silences are needed, one for the command and one for its single repeat. With one, as
       // in LanProgramSilentOnce, the repeat is answered and the run ends with "No error".
       f.lan_board_->ScriptCommand(kProgramPrefix,
                                   {sim::LanAnswer::Silence(), sim::LanAnswer::Silence()});
     },
     nullptr,
     "Timeout",
     {{"Sending command timed out, repeat it once", 0}, {"Programming LAN  canceled: Timeout", 3}},
     Reset::Reached},
    {"LanProgramSilentOnce",
     upp_LAN,
     300,
     false,
     [](FirmwareFailure& f) {
       f.ShortLanAnswerWait();
       f.lan_board_->ScriptCommand(kProgramPrefix, {sim::LanAnswer::Silence()});
     },
     nullptr,
     "No error",
     {{"Sending command timed out, repeat it once", 0}},
     Reset::NotReached},

    // ---- Switch and restart; a reset that fails too keeps the first failure ----
    {"LanSwitchRefused",
     upp_LAN,
     300,
     false,
     [](FirmwareFailure& f) {
       // Two faults in one run: the switch is refused, and the reset that follows fails because
       // the board stays. The result must remain "Command denied" and not turn into kNoReset.
       f.lan_core_->SetRestartPlan(kNeverLeaves);
       f.lan_board_->ScriptCommand(kSwitchCmd, {sim::LanAnswer::Line("no")});
     },
     nullptr,
     "Command denied",
     {{"LAN: Switch Partition failed", 3},
      {"LAN device reset failed", 4},
      {std::string("Reset LAN failed: ") + kNoReset, 3}},
     Reset::Reached},
    {"UsbNeverLeaves",
     upp_USB,
     300,
     false,
     [](FirmwareFailure& f) { f.Core(upp_USB).SetRestartPlan(kNeverLeaves); },
     nullptr,
     kNoReset,
     {{std::string("Programming USB failed: ") + kNoReset, 3},
      {std::string("Reset USB failed: ") + kNoReset, 3}},
     Reset::Reached},
    {"UsbNeverReturns",
     upp_USB,
     300,
     false,
     [](FirmwareFailure& f) { f.Core(upp_USB).SetRestartPlan(kNeverReturns); },
     nullptr,
     "Quiv device missing",
     {{"Programming USB failed: Quiv device missing", 3}, {"Reset USB failed: *", 3}},
     Reset::NotReached,
     [](FirmwareFailure& f) {
       const auto boxes = f.host_.Calls(Kind::ConfirmBlocking);
       // Fatal, because boxes[0] is read next.
       ASSERT_FALSE(boxes.empty());
       EXPECT_EQ(boxes[0].Text,
                 "Device will be installed. Please confirm when installation has finished");
       // The question must come from another thread than the GUI's, since the caller blocks until
       // it is answered.
       EXPECT_FALSE(boxes[0].OnGuiThread);
     }},
    {"LanNeverGoesDown",
     upp_LAN,
     300,
     false,
     [](FirmwareFailure& f) { f.lan_core_->SetRestartPlan(kNeverLeaves); },
     nullptr,
     kNoReset,
     {{"LAN device reset failed", 4}, {std::string("Programming LAN failed: ") + kNoReset, 3}},
     Reset::Reached},
    {"LanNeverReturns",
     upp_LAN,
     300,
     false,
     [](FirmwareFailure& f) { f.lan_core_->SetRestartPlan(kNeverReturns); },
     nullptr,
     kNoReset,
     {{"No device IP <ip>...", 4}, {std::string("Programming LAN failed: ") + kNoReset, 3}},
     Reset::NotReached},

    // ---- The user's cancel ----
    // The transfer names its side when it sees the cancel between two blocks; the block's own
    // write, when the cancel comes while it is under way, says it without the side.
    {"UsbCancelInTheTransfer",
     upp_USB,
     128 * 128,
     false,
     nullptr,
     CancelOnceSent,
     "Canceled by user",
     {},
     Reset::Reached,
     [](FirmwareFailure& f) {
       NoProgramCommand(f);
       // Exactly one of the two wordings must appear. Which one depends on the moment the cancel
       // is noticed, so the row's own list stays empty and the sum is checked here.
       EXPECT_EQ(f.host_.HasMessage("USB: Canceled by user", 0) +
                     f.host_.HasMessage("Canceled by user", 0),
                 1)
           << ::testing::PrintToString(f.host_.Messages());
     }},
    {"LanCancelInTheTransfer",
     upp_LAN,
     20 * 1440,
     false,
     nullptr,
     CancelOnceSent,
     "Canceled by user",
     {{"LAN: Canceled by user", 0}},
     Reset::Reached,
     [](FirmwareFailure& f) {
       // A canceled block ends by dropping the connection, without the regular stop of a block
       // transfer. The board must also hold fewer than 20 * 1440 = 28800 bytes, which shows that
       // the transfer was really cut short.
       EXPECT_EQ(f.log_.Plain(".BlockTransferCanceled disconnect client"), 1);
       EXPECT_EQ(f.log_.Plain(".BlockTransferStop"), 0);
       EXPECT_LT(f.lan_board_->BlockBytes(), 20u * 1440u);
     }},
    // The board holds its unpack answer until the cancel was made, so the cancel surely comes
    // while the run waits for it.
    {"UsbCancelInTheUnpackWait",
     upp_USB,
     300,
     true,
     [](FirmwareFailure& f) {
       f.Core(upp_USB).SetAnswer(kUnpackPrefix.substr(0, 2),
                                 sim::CommandAnswer{.uses = 1, .hold = true});
     },
     [](FirmwareFailure& f) {
       // The wait for the unpack answer is already counted under the Program slot, so its running
       // state marks the moment to cancel.
       ASSERT_TRUE(
           f.ServiceUntil([&] { return f.Slot(upp_USB, ustep_Program).State == ups_Running; }));
       // The cancel comes before the answer is let go. In the other order the run could send the
       // program command first, and NoProgramCommand would fail.
       f.uploader_->SetCancelUpdate();
       f.Core(upp_USB).HoldAnswers(f.usb_board_->Link(), false);
     },
     "Canceled by user",
     {{"Canceled by user", 0}},
     Reset::Reached,
     [](FirmwareFailure& f) {
       NoProgramCommand(f);
       EXPECT_FALSE(f.host_.HasMessage("Running operation cannot be interrupted", 6));
     }},
    // The board holds its program answer until the cancel was made, so the cancel surely comes
    // while the board programs.
    {"UsbCancelWhileProgramming",
     upp_USB,
     300,
     false,
     [](FirmwareFailure& f) {
       f.Core(upp_USB).SetAnswer(kProgramPrefix, sim::CommandAnswer{.hold = true});
     },
     [](FirmwareFailure& f) {
       // NoInterrupt is true while a cancel is refused. Canceling earlier would be accepted and
       // stop the run, and the row expects "No error".
       ASSERT_TRUE(f.ServiceUntil([&] { return f.uploader_->NoInterrupt(); }));
       f.uploader_->SetCancelUpdate();
       f.Core(upp_USB).HoldAnswers(f.usb_board_->Link(), false);
     },
     "No error",
     {{"Running operation cannot be interrupted", 6}},
     Reset::NotReached},
    // The programming wait that failed leaves nothing behind that refuses a cancel.
    {"UsbCancelAfterTheProgrammingWaitFailed",
     upp_USB,
     300,
     false,
     [](FirmwareFailure& f) {
       f.Core(upp_USB).SetAnswer(kProgramPrefix, Status(0xFF));
       // A board that does not leave keeps the reset step running long enough for the cancel to
       // fall into it.
       f.Core(upp_USB).SetRestartPlan(kNeverLeaves);
     },
     [](FirmwareFailure& f) {
       // Both states are needed: the program step has failed and the reset is on. The cancel is
       // then accepted and shown, yet the result stays that of the first failure.
       ASSERT_TRUE(f.ServiceUntil([&] {
         return f.Slot(upp_USB, ustep_Program).State == ups_Failed &&
                f.Slot(upp_USB, ustep_Reset).State == ups_Running;
       }));
       f.uploader_->SetCancelUpdate();
     },
     "Programming failed",
     {{"Programming failed: No response", 3}, {"Canceled by user", 0}},
     Reset::Reached,
     [](FirmwareFailure& f) {
       EXPECT_FALSE(f.host_.HasMessage("Running operation cannot be interrupted", 6));
     }},
};

TEST_P(FirmwareFailure, IsReportedAndTheBoardIsResetWhenItGotPastTheOpen) {
  const FailureCase& c = GetParam();
  // The board has to be chosen first, because the arrange hooks script the board and device that
  // this call sets up.
  UseBoard(c.side, kOldVersion, FailRunTiming());
  // A nullptr in the table gives an empty std::function, and calling one throws, hence the test
  // before each hook.
  if (c.arrange) c.arrange(*this);
  ASSERT_EQ(StartSingle(c.side, RandomImage(c.image_size, 19), c.blowed), 3);
  if (c.during) c.during(*this);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();

  EXPECT_EQ(ResultText(c.side), c.result) << log_.Dump();
  for (const Message& m : c.shown) {
    EXPECT_TRUE(Shown(m)) << m.Text << " (" << m.Kind << ") in "
                          << ::testing::PrintToString(host_.Messages());
  }
  // c.result is a char pointer; without the std::string the comparison would be of addresses.
  const bool failed = std::string(c.result) != "No error";
  // A reset must be attempted exactly when the run failed, and either trace counts as an attempt.
  // Runs that end with "No error", such as LanProgramSilentOnce, must show neither.
  EXPECT_EQ(log_.Plain("TQV_Uploader.DoReset: Send reset cmd") > 0 ||
                log_.Plain("TQV_Uploader.DoReset: OpenDevice") > 0,
            failed);
  // Attempted and reached are different things: in UsbNeverReturns the reset is tried and logged,
  // but the board is gone and gets nothing.
  if (c.reset != Reset::Unchecked) {
    EXPECT_EQ(ResetReached(c.side), c.reset == Reset::Reached);
  }
  // Whatever the fault was, the run must leave no progress record running, no open port and no
  // refusal of later cancels.
  EXPECT_TRUE(NoRecordRunning()) << ::testing::PrintToString(uploader_->GetProgressSnapshot());
  EXPECT_FALSE(uploader_->GetDevice(c.side)->PortOpen());
  EXPECT_FALSE(uploader_->NoInterrupt());
  if (c.check) c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(Run, FirmwareFailure, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace qv::test
