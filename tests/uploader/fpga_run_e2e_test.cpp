// FPGA update runs end to end: what the board gets of a plain, a per-serial and a "_blow" file,
// the actions in their order, the reset after an erase or a program, the failures of an
// action, cancels, the Altera device, and a run that goes on while the window uses the FPGA
// file choice.
#include <random>

#include "sim/sha256.h"
#include "tests/uploader/fpga_e2e_fixture.h"
#include "tests/uploader/test_image.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Message = RecordingHost::Message;

// Raw bytes, as SetAnswer takes a command. The lists that Fpga returns show the same commands as
// hex text, 854403 and 854405.
const std::string kEraseCmd("\x85\x44\x03", 3);
const std::string kProgramCmd("\x85\x44\x05", 3);

// A test calls Prepare, then Expect where the board's check of the image matters, then DoFpga,
// which only starts the run. RunResult drives it to its end, and after that the board's state, the
// host's messages and Fpga can be compared. Reading them earlier would race with the worker.
class FpgaRunE2E : public FpgaE2E {
 protected:
  // The board of the side chosen with its codes read; it checks what it holds against the
  // image the test expects it to get.
  void Prepare(TUp_ProcessorType side, int version = 114,
               const std::function<void(sim::BoardState&)>& change = {}) {
    UseBoard(side, version, change);
    // An Altera device's user code cannot be read here; its device code must be.
    ReadIds(side);
    ASSERT_NE(uploader_->GetFpgaInfo().DeviceCode, 0u) << log_.Dump();
    // Reading the codes has its own messages and log lines. They are dropped here so that the
    // tests can compare whole message lists and find only the run's lines.
    host_.Clear();
    log_.Mark();
    // Taken last, after the commands that read the version and the codes, so that the run's first
    // command has this index.
    from_ = Core(side).Commands().size();
  }

  // Hands the board the digest of the bytes it should receive, not the bytes themselves. It must
  // come before DoFpga, and for a scrambled file it takes the scrambled bytes.
  void Expect(TUp_ProcessorType side, const std::string& image) {
    const std::string sha = sim::Sha256Hex(image);
    Core(side).UpdateState([&](sim::BoardState& s) { s.fpga_image_sha256 = sha; });
  }

  // The run's result text from the worker's last line.
  std::string RunResult(TUp_ProcessorType side) {
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. A run that does not end is reported here and the search below still takes place.
    EXPECT_TRUE(RunToEnd()) << log_.Dump();
    // The text after "Result=" is returned whole: "TUp_Thread.Execute USB, Result=No error" gives
    // "No error". The prefix may stand anywhere in a log line, and the first line that has it
    // counts.
    const std::string prefix = "TUp_Thread.Execute " + TargetText(side) + ", Result=";
    for (const std::string& t : Texts(log_)) {
      if (const size_t at = t.find(prefix); at != std::string::npos) {
        return t.substr(at + prefix.size());
      }
    }
    // Equal to no result that a test expects, so a missing last line shows up as a plain mismatch.
    return "none";
  }

  // The commands since Prepare as hex text, in the order the board got them, with the reset among
  // them: 8551 or 8550.
  std::vector<std::string> Fpga(TUp_ProcessorType side) { return FpgaCommandsHex(side, from_); }

  bool HasKind(int kind) const {
    for (const auto& m : host_.Messages()) {
      if (m.Kind == kind) return true;
    }
    return false;
  }

  // Index into the board's list of commands, set by Prepare. Commands before it belong to the
  // preparation and are left out of the comparisons.
  size_t from_ = 0;
};

// The fixed seed makes the bytes repeatable, so a failure can be run again with the same content.
std::string Noise(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  return RandomBytes(rng, size);
}

// ---- What the board gets -----------------------------------------------------------------------

class FpgaRunSides : public FpgaRunE2E, public ::testing::WithParamInterface<TUp_ProcessorType> {};

TEST_P(FpgaRunSides, APlainDatFileIsSentAsItIsThenErasedProgrammedVerifiedAndTheBoardReset) {
  const TUp_ProcessorType side = GetParam();
  Prepare(side);
  const std::string image = MakeDatImage(kUserCode2TQ, 3000, 1);
  const std::string path = WriteFile("zrv.dat", image);
  Expect(side, image);
  // 3 means that the run was started, not that it succeeded. How it ended is known only from
  // RunResult on the next line.
  ASSERT_EQ(uploader_->DoFpga(side, path, true, true, true), 3) << log_.Dump();
  EXPECT_EQ(RunResult(side), "No error") << log_.Dump();

  EXPECT_EQ(Core(side).State().image, image);
  EXPECT_THAT(Fpga(side), ElementsAre("854403", "854405", "854406", "8551"));
  EXPECT_THAT(CommandsHex(side, from_), ::testing::Not(::testing::Contains("8527000BB8")));
  // The whole list is compared, so an extra message, a missing one or another order fails as well.
  // All four have kind 0.
  EXPECT_EQ(host_.Messages(),
            (std::vector<Message>{{"Update FPGA(erase,program,verify): " + path, 0},
                                  {"FPGA erasing...", 0},
                                  {"FPGA programming...", 0},
                                  {"FPGA verifying...", 0}}));
  // The header's user code fits the board and the file name names no other variant, so the start
  // needs no confirmation.
  EXPECT_TRUE(host_.Calls(RecordingHost::CallKind::AskYesNo).empty());
  EXPECT_EQ(Slot(side, ustep_TransmitCode).State, ups_Done);
  EXPECT_EQ(Slot(side, ustep_Program).State, ups_Done);
  EXPECT_EQ(Slot(side, ustep_Program).Total, 900);
  EXPECT_EQ(Slot(side, ustep_Reset).State, ups_Done);
  EXPECT_EQ(Core(side).Restarts(), 1);
  EXPECT_EQ(uploader_->FpgaActions(), 7);
  if (side == upp_LAN) {
    // On the LAN side the image goes in one Block request, and its flag tells the board whether it
    // has to unscramble the bytes. A plain file must leave the flag off.
    const auto blocks = lan_board_->Requests(sim::LanRequestKind::Block);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_FALSE(blocks[0].encrypted);
  }
  EXPECT_TRUE(InOrder(
      {".DoFpgaThread " + TargetText(side) + " erase=True program=True verify=True, size=3000",
       ".DoFpgaThread: CmdMicroSemiFpgaAction Erase", ".ReadFPGA_Response 00",
       ".DoFpgaThread: CmdMicroSemiFpgaAction Program",
       ".DoFpgaThread: CmdMicroSemiFpgaAction Verify", ".SetResetQ: False -> True"}))
      << log_.Dump();
}

// The information of a "_blow" file is read from an unscrambled copy; the board gets the file
// as it stands and unscrambles it itself.
TEST_P(FpgaRunSides, ABlowFileIsSentScrambledAfterItsInformationWasRead) {
  const TUp_ProcessorType side = GetParam();
  Prepare(side);
  std::string error;
  // The test scrambles the image with the same table that the uploader gets below. Otherwise the
  // uploader could not read the user code from the header.
  const auto table = LoadBlowTable(TestBlowTablePath(), error);
  ASSERT_TRUE(table) << error;
  uploader_->SetBlowTableFile(TestBlowTablePath());
  const std::string plain = MakeDatImage(kUserCode2TQ, 2000, 2);
  const std::string blowed = BlowForTest(plain, *table);
  const std::string path = WriteFile("zrv_blow.dat", blowed);
  ASSERT_TRUE(uploader_->GetFpgaFileInfo(path)) << log_.Dump();
  EXPECT_EQ(uploader_->GetFpgaInfo().FileUserCode, "221117.01");
  // The digest is that of the scrambled bytes, since those are what the board receives.
  Expect(side, blowed);

  ASSERT_EQ(uploader_->DoFpga(side, path, false, true, false), 3) << log_.Dump();
  EXPECT_EQ(RunResult(side), "No error") << log_.Dump();
  EXPECT_EQ(Core(side).State().image, blowed);
  EXPECT_THAT(Fpga(side), ElementsAre("854405", "8551"));
  if (side == upp_USB) {
    // The command carries the image's length in four bytes, high byte first: 2000 is 0x7D0, so
    // 8527 is followed by 000007D0.
    EXPECT_THAT(CommandsHex(side, from_), ::testing::Contains("8527000007D0"));
    EXPECT_TRUE(InOrder({".TransmitESPCode USB Unblow", ".WaitESPReady: ReadyMsg",
                         ".DoFpgaThread: CmdMicroSemiFpgaAction Program"}))
        << log_.Dump();
  } else {
    // The LAN side has no separate command for this: the flag of the one Block request says that
    // the content is scrambled.
    const auto blocks = lan_board_->Requests(sim::LanRequestKind::Block);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].encrypted);
  }
}

INSTANTIATE_TEST_SUITE_P(Side, FpgaRunSides, ::testing::Values(upp_USB, upp_LAN),
                         [](const ::testing::TestParamInfo<TUp_ProcessorType>& info) {
                           return TargetText(info.param);
                         });

TEST_F(FpgaRunE2E, APerSerialFileIsSentDecrypted) {
  Prepare(upp_USB);
  std::mt19937_64 rng(3);
  const TTestKey base = RandomKey(rng);
  // The key must be set before the start, because a per-serial file is refused without one. The
  // file below is made from the same base key and the board's own serial number.
  ASSERT_TRUE(uploader_->SetImageKey(KeyHex(base)));
  const std::string plain = MakeDatImage(kUserCode2TQ, 1500, 3);
  const std::string path =
      WriteFile("zrv.da3", MakeSerialFpgaFile(rng, base, kBoardSerial, plain, 0, 5));
  // The uploader decrypts this kind of file itself, so the board must see the plain image, unlike
  // with a "_blow" file.
  Expect(upp_USB, plain);
  ASSERT_EQ(uploader_->DoFpga(upp_USB, path, true, true, true), 3) << log_.Dump();
  EXPECT_EQ(RunResult(upp_USB), "No error") << log_.Dump();
  EXPECT_EQ(Core(upp_USB).State().image, plain);
  EXPECT_THAT(Fpga(upp_USB), ElementsAre("854403", "854405", "854406", "8551"));
}

// ---- Actions and the reset ---------------------------------------------------------------------

class FpgaActionSubsets : public FpgaRunE2E, public ::testing::WithParamInterface<int> {};

// Bit 0 stands for erase, bit 1 for program and bit 2 for verify. The value 5 gives 854403, 854406
// and then 8551 for the reset; the value 4 gives 854406 alone and no reset.
TEST_P(FpgaActionSubsets, TheChosenActionsGoInOrderAndOnlyAnEraseOrAProgramResets) {
  const int actions = GetParam();
  const bool erase = (actions & 1) != 0;
  const bool program = (actions & 2) != 0;
  const bool verify = (actions & 4) != 0;
  Prepare(upp_USB);
  const std::string image = MakeDatImage(kUserCode2TQ, 700, 4);
  Expect(upp_USB, image);
  ASSERT_EQ(uploader_->DoFpga(upp_USB, WriteFile("f.dat", image), erase, program, verify), 3);
  EXPECT_EQ(RunResult(upp_USB), "No error") << log_.Dump();

  std::vector<std::string> expected;
  if (erase) expected.push_back("854403");
  if (program) expected.push_back("854405");
  if (verify) expected.push_back("854406");
  const bool reset = erase || program;
  if (reset) expected.push_back("8551");
  EXPECT_EQ(Fpga(upp_USB), expected);
  // The image is transferred for every subset, even for an erase alone, where no later action uses
  // it.
  EXPECT_EQ(Core(upp_USB).State().image, image);
  EXPECT_EQ(Core(upp_USB).Restarts(), reset ? 1 : 0);
  EXPECT_EQ(Slot(upp_USB, ustep_Reset).State, reset ? ups_Done : ups_None);
  // Without a reset the side is closed right away: the window waits for no restart.
  EXPECT_FALSE(uploader_->GetDevice(upp_USB)->IsActive());
  // Kinds 3 and 5 are those the failing runs of this file report with, so neither may appear in a
  // good run.
  EXPECT_FALSE(HasKind(3) || HasKind(5));
}

// Range leaves out its end, so the values are 1 to 7. 0 would choose no action and would also give
// an empty test name, which GoogleTest does not accept.
INSTANTIATE_TEST_SUITE_P(Actions, FpgaActionSubsets, ::testing::Range(1, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string name;
                           if (info.param & 1) name += "Erase";
                           if (info.param & 2) name += "Program";
                           if (info.param & 4) name += "Verify";
                           return name;
                         });

struct ResetChoice {
  const char* name;
  TUp_ProcessorType side;
  int version;
  const char* board;
  const char* variant;
  const char* reset;
};

// GoogleTest finds this function by the argument's type and prints the name with a failure instead
// of the bytes of the struct.
void PrintTo(const ResetChoice& c, std::ostream* os) {
  *os << c.name;
}

class FpgaResetChoice : public FpgaRunE2E, public ::testing::WithParamInterface<ResetChoice> {};

TEST_P(FpgaResetChoice, TheNewerResetFrom114ButNotForTheFirstLanBoardOrTheHrx) {
  const ResetChoice& c = GetParam();
  Prepare(c.side, c.version, [&](sim::BoardState& s) {
    s.version->board = c.board;
    s.version->variant = c.variant;
  });
  const std::string image = MakeDatImage(kUserCode2TQ, 300, 5);
  // An erase alone is enough to bring about the reset, which is all this test looks at.
  ASSERT_EQ(uploader_->DoFpga(c.side, WriteFile("f.dat", image), true, false, false), 3);
  EXPECT_EQ(RunResult(c.side), "No error") << log_.Dump();
  EXPECT_THAT(Fpga(c.side), ElementsAre("854403", c.reset));
}

// The first two rows are the two sides of the version limit: 114 gets 8551 and 113 gets 8550. The
// last two have version 125, well above the limit, so only the variant HRX3 or the board J1 can be
// the reason for 8550.
INSTANTIATE_TEST_SUITE_P(
    Board, FpgaResetChoice,
    ::testing::Values(ResetChoice{"Usb114", upp_USB, 114, "W2", "ZRV2", "8551"},
                      ResetChoice{"Usb113", upp_USB, 113, "W2", "ZRV2", "8550"},
                      ResetChoice{"UsbHrx", upp_USB, 125, "W2", "HRX3", "8550"},
                      ResetChoice{"LanJ1", upp_LAN, 125, "J1", "ZRV2", "8550"}),
    [](const ::testing::TestParamInfo<ResetChoice>& info) { return info.param.name; });

// ---- Failures ----------------------------------------------------------------------------------

struct ActionFailure {
  const char* name;
  std::string command;
  // What the board answers to the command above in place of its normal answer. Commands without
  // such an entry are answered as usual.
  sim::CommandAnswer answer;
  // The result in the worker's last log line. It can be coarser than the message to the user:
  // status 8 gives "FPGA read action error" here but "Erase failed: Erase error" there.
  const char* result;
  std::vector<std::string> fpga;  // the FPGA commands and the reset that reach the board
  std::string message;
};

void PrintTo(const ActionFailure& c, std::ostream* os) {
  *os << c.name;
}

class FpgaActionFailure : public FpgaRunE2E, public ::testing::WithParamInterface<ActionFailure> {};

TEST_P(FpgaActionFailure, EndsTheActionsWithAMessageAndTheBoardIsReset) {
  const ActionFailure& c = GetParam();
  Prepare(upp_USB);
  // Set before the start, so that the answer is in place when the command arrives.
  usb_board_->Core().SetAnswer(c.command, c.answer);
  ASSERT_EQ(uploader_->DoFpga(upp_USB, WriteFile("f.dat", MakeDatImage(kUserCode2TQ, 300, 6)), true,
                              true, true),
            3);
  EXPECT_EQ(RunResult(upp_USB), c.result) << log_.Dump();
  // The failed command is followed by the reset at once: a failed erase lets no program through,
  // and no row lets a verify through.
  EXPECT_EQ(Fpga(upp_USB), c.fpga);
  EXPECT_TRUE(host_.HasMessage(c.message, 5)) << c.message;
  EXPECT_EQ(Slot(upp_USB, ustep_Program).State, ups_Failed);
  EXPECT_EQ(Slot(upp_USB, ustep_Reset).State, ups_Done);
}

// The answers cover an error status, an answer of the wrong length and no answer at all, which
// alone ends in "Timeout". The CRC mismatch is given as status 100 and does not come from a
// digest, as no Expect is made here.
INSTANTIATE_TEST_SUITE_P(
    Answer, FpgaActionFailure,
    ::testing::Values(ActionFailure{"EraseError",
                                    kEraseCmd,
                                    {.status = 8},
                                    "FPGA read action error",
                                    {"854403", "8551"},
                                    "Erase failed: Erase error"},
                      ActionFailure{"FourBytes",
                                    kProgramCmd,
                                    {.length = 4},
                                    "FPGA read action error",
                                    {"854403", "854405", "8551"},
                                    "Program failed: FPGA read action error"},
                      ActionFailure{"Silence",
                                    kProgramCmd,
                                    {.none = true},
                                    "Timeout",
                                    {"854403", "854405", "8551"},
                                    "Program failed: Response to program command missing"},
                      ActionFailure{"CrcMismatch",
                                    kEraseCmd,
                                    {.status = 100},
                                    "FPGA read action error",
                                    {"854403", "8551"},
                                    "Erase failed: CRC mismatch"}),
    [](const ::testing::TestParamInfo<ActionFailure>& info) { return info.param.name; });

TEST_F(FpgaRunE2E, ACancelDuringTheTransferEndsTheRunBeforeAnyActionAndResetsTheBoard) {
  Prepare(upp_USB);
  // Large enough that the transfer is still going on when the cancel is made after the first
  // bytes.
  const std::string image = MakeDatImage(kUserCode2TQ, 256 * 1024, 7);
  ASSERT_EQ(uploader_->DoFpga(upp_USB, WriteFile("big.dat", image), true, true, true), 3);
  // Waits until the board holds part of the image, so the cancel falls into the transfer and not
  // before it.
  ASSERT_TRUE(ServiceUntil([&] { return !usb_board_->Core().State().image.empty(); }));
  uploader_->SetCancelUpdate();
  EXPECT_EQ(RunResult(upp_USB), "Canceled by user") << log_.Dump();
  EXPECT_LT(usb_board_->Core().State().image.size(), image.size());
  // Nothing was erased or programmed, yet the reset is sent, as the transfer had begun.
  EXPECT_THAT(Fpga(upp_USB), ElementsAre("8551"));
  // The transfer or the command path saw the cancel first.
  EXPECT_TRUE(host_.HasMessage("USB: Canceled by user", 0) ||
              host_.HasMessage("Canceled by user", 0));
  EXPECT_EQ(Slot(upp_USB, ustep_TransmitCode).State, ups_Failed);
  EXPECT_EQ(Slot(upp_USB, ustep_Reset).State, ups_Done);
}

TEST_F(FpgaRunE2E, ACancelWhileTheBoardWorksOnItsFpgaIsRefusedAndTheRunCompletes) {
  Prepare(upp_USB);
  // The board holds its erase answer until the cancel was made, so the cancel surely comes
  // while the board erases.
  usb_board_->Core().SetAnswer(kEraseCmd, sim::CommandAnswer{.uses = 1, .hold = true});
  ASSERT_EQ(uploader_->DoFpga(upp_USB, WriteFile("f.dat", MakeDatImage(kUserCode2TQ, 300, 8)), true,
                              true, true),
            3);
  // The board has the erase command but holds back its answer, so the run cannot move on from
  // here.
  ASSERT_TRUE(ServiceUntil([&] { return !Fpga(upp_USB).empty(); }));
  // The cancel is refused only while this flag is set, and the flag belongs to the uploader, not
  // the board. Hence a second wait after the command was seen.
  ASSERT_TRUE(ServiceUntil([&] { return uploader_->NoInterrupt(); }));
  uploader_->SetCancelUpdate();
  // The answer is released only after the cancel. Without this the erase would stay unanswered.
  usb_board_->Core().HoldAnswers(usb_board_->Link(), false);
  EXPECT_EQ(RunResult(upp_USB), "No error") << log_.Dump();
  EXPECT_TRUE(host_.HasMessage("Running operation cannot be interrupted", 6));
  EXPECT_THAT(Fpga(upp_USB), ElementsAre("854403", "854405", "854406", "8551"));
  // The flag must be down again after the run, or later cancels would be refused too.
  EXPECT_FALSE(uploader_->NoInterrupt());
}

// The STAPL player of Altera devices does not exist here: nothing is sent, and the board is
// reset all the same after an erase or a program.
TEST_F(FpgaRunE2E, AnAlteraRunSendsNothingAndEndsWithTheMissingPlayer) {
  Prepare(upp_USB, 123, [](sim::BoardState& s) { s.fpga_device_code = 0x020F30DD; });
  // The user code could not be read: the device counts as a 3TQ board.
  ASSERT_EQ(uploader_->GetFpgaInfo().UserCode, 0u);
  const std::string path = WriteFile("f.jbc", "stapl file");
  // The start is accepted, and the missing player shows only in the worker's result.
  ASSERT_EQ(uploader_->DoFpga(upp_USB, path, true, true, false), 3) << log_.Dump();
  EXPECT_EQ(RunResult(upp_USB), "Operating system not supported") << log_.Dump();
  EXPECT_THAT(host_.Calls(RecordingHost::CallKind::AskYesNo),
              ElementsAre(::testing::Field(
                  &RecordingHost::Call::Text,
                  "FPGA file f.jbc may not match device ZRV board ZRV2_3TQ\r\nDo you want to "
                  "continue? | FPGA update")));
  EXPECT_TRUE(host_.HasMessage("Altera FPGA support for WIN32 only", 3));
  EXPECT_THAT(Fpga(upp_USB), ElementsAre("8551"));
  EXPECT_TRUE(usb_board_->Core().State().image.empty());
}

// ---- The window during a run -------------------------------------------------------------------

TEST_F(FpgaRunE2E, TheFileChoiceAndTheResourceTextDuringAFileRunLeaveTheTransferAsItWas) {
  TMemoryResources resources;
  resources.Add("FpgaFile", MakeDatImage(0x22111721, 500, 9));
  resources.Add("FpgaInfo", "22111721\nall\n");
  SetProgramResources(&resources);
  Prepare(upp_USB);
  // Of a size that keeps the transfer going over several polls, so that the calls below fall into
  // it.
  const std::string image = MakeDatImage(kUserCode2TQ, 64 * 1024, 10);
  const std::string path = WriteFile("run.dat", image);
  const std::string other = WriteFile("other.dat", Noise(5000, 11));
  Expect(upp_USB, image);
  ASSERT_EQ(uploader_->DoFpga(upp_USB, path, false, true, true), 3);
  int calls = 0;
  // Each pass makes the calls of a window in use and then polls. The condition becomes true only
  // when the worker is gone.
  ASSERT_TRUE(ServiceUntil([&] {
    // Only the GUI thread frees the worker: it exists until the poll below.
    if (!uploader_->WorkerExists(upp_USB)) return true;
    // The built-in image's text is asked for while a file is being sent. The user code 22111721 is
    // shown as its first six digits, a dot and the last two.
    EXPECT_EQ(uploader_->GetFpgaResourceText(), "221117.21");
    // During the run a new choice must not take hold: the information of the other file is refused
    // and the name stays that of the file being sent.
    uploader_->SetFpgaFileName(other);
    EXPECT_EQ(uploader_->GetFpgaFileInfo(other), std::nullopt);
    EXPECT_EQ(uploader_->GetFpgaInfo().FileName, path);
    ++calls;
    // This poll frees a worker that has finished, so it comes after the checks, which need the run
    // to exist still.
    uploader_->GetThreadRunning();
    return false;
  }));
  EXPECT_FALSE(uploader_->GetThreadRunning());
  // The resources are a local of this test, so they are taken out of use before it ends.
  SetProgramResources(nullptr);
  // Guards the test itself: with fewer than two passes the calls would hardly have met a running
  // transfer.
  EXPECT_GT(calls, 1);
  // The loop above has already driven the run to its end, so the result is looked up in the log
  // without RunResult.
  EXPECT_EQ(Matching(log_, "TUp_Thread.Execute USB, Result=No error").size(), 1u) << log_.Dump();
  EXPECT_EQ(usb_board_->Core().State().image, image);
  EXPECT_THAT(Fpga(upp_USB), ElementsAre("854405", "854406", "8551"));
}

}  // namespace
}  // namespace qv::test
