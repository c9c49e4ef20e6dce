// Firmware update runs end to end: the image reaches the simulated USB board as code blocks
// and the LAN board as one block transfer, the board programs it, switches to it and restarts;
// failures reset the board. Each side's version is read from its board first, as the window
// does when the device is chosen.
#include "tests/uploader/firmware_e2e_fixture.h"
#include "tests/uploader/test_image.h"

namespace qv::test {
namespace {

using Message = RecordingHost::Message;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// ---- USB -------------------------------------------------------------------------------------

class UsbRun : public FirmwareE2E, public ::testing::WithParamInterface<sim::RestartPlan> {};

TEST_P(UsbRun, SendsCodeBlocksProgramsSwitchesAndFollowsTheRestart) {
  UseBoard(upp_USB);
  usb_board_->Core().SetRestartPlan(GetParam());
  const std::string image = RandomImage(300, 1);
  ASSERT_EQ(StartSingle(upp_USB, image), 3);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();

  EXPECT_THAT(Matching(log_, "TUp_Thread.Execute USB, Result=No error"), SizeIs(1)) << log_.Dump();
  // The frames from the first code block to the switch, then the close's own frames.
  const std::vector<std::string> expected = {
      "86852600000000" + BytesToHex(image.substr(0, 128)),
      "86852600000080" + BytesToHex(image.substr(128, 128)),
      "32852600000100" + BytesToHex(image.substr(256)),
      "0685300000012C",
      "028532",
  };
  std::vector<std::string> frames = UsbFramesFromCode();
  ASSERT_GE(frames.size(), expected.size());
  frames.resize(expected.size());
  EXPECT_EQ(frames, expected);
  EXPECT_EQ(usb_board_->Core().State().image, image);
  EXPECT_EQ(usb_board_->Core().Restarts(), 1);
  EXPECT_EQ(UsbCommands(kResetCmd), 0);
  EXPECT_EQ(Slot(upp_USB, ustep_TransmitCode).State, ups_Done);
  EXPECT_EQ(Slot(upp_USB, ustep_TransmitCode).Position, 300);
  EXPECT_EQ(Slot(upp_USB, ustep_Program).State, ups_Done);
  EXPECT_EQ(Slot(upp_USB, ustep_Reset).State, ups_Done);
  EXPECT_FALSE(HasKind3());
  EXPECT_TRUE(host_.HasMessage("Update USB: " + files_.Path() + "/W2.bin", 0));
  // The firmware changed: its version is read again, and the board runs the new one.
  EXPECT_EQ(uploader_->GetFirmwareVersionNumber(upp_USB), -1);
  ReadVersion(upp_USB);
  EXPECT_EQ(uploader_->GetFirmwareVersionNumber(upp_USB), 130);
  EXPECT_TRUE(InOrder(
      {".TransmitESPCode USB file size=300 blowed=False",
       ".TransmitESPCode USB code finished: 0x00012C (300 Bytes)", ".WaitESPReady FW-Version=114",
       ".WaitESPReady: ReadyMsg", ".DoUpdateThread: switch partition",
       ".USBDetached -> state waitDetachedAttach", ".USBAttached -> state waitAttached"}))
      << log_.Dump();
}

// By default the board leaves once the program has let go of it; a board may also be off the
// bus the moment it takes the switch, before the program knows the command went out.
INSTANTIATE_TEST_SUITE_P(Board, UsbRun,
                         ::testing::Values(sim::RestartPlan{},
                                           sim::RestartPlan{sim::RestartPlan::Leave::AtCommand}),
                         [](const ::testing::TestParamInfo<sim::RestartPlan>& info) {
                           return info.param.leave == sim::RestartPlan::Leave::AtCommand
                                      ? "LeavesAtTheSwitch"
                                      : "LeavesAfterTheClose";
                         });

TEST_F(FirmwareE2E, ABlowedUsbImageIsUnpackedAndAwaitedBeforeItIsProgrammed) {
  UseBoard(upp_USB);
  const std::string image = RandomImage(300, 3);
  ASSERT_EQ(StartSingle(upp_USB, image, true), 3);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();
  EXPECT_EQ(ResultText(upp_USB), "No error") << log_.Dump();
  std::vector<std::string> frames = UsbFramesFromCode();
  ASSERT_GE(frames.size(), 6u);
  frames.resize(6);
  EXPECT_THAT(frames,
              ::testing::ElementsAre(StartsWith("86852600000000"), StartsWith("86852600000080"),
                                     StartsWith("32852600000100"), "0685270000012C",
                                     "0685300000012C", "028532"));
  EXPECT_TRUE(InOrder({".TransmitESPCode USB file size=300 blowed=True",
                       ".TransmitESPCode USB Unblow", ".WaitESPReady: ReadyMsg",
                       ".TransmitESPCode USB code finished: 0x00012C (300 Bytes)",
                       ".WaitESPReady: ReadyMsg", ".DoUpdateThread: switch partition"}))
      << log_.Dump();
}

// Boards before 1.14 clear their report buffer when done; later ones send the ready record.
class UsbReady : public FirmwareE2E, public ::testing::WithParamInterface<int> {};

TEST_P(UsbReady, ComesAsTheBoardsFirmwareSendsIt) {
  const int version = GetParam();
  UseBoard(upp_USB, version);
  ASSERT_EQ(StartSingle(upp_USB, RandomImage(200, 4)), 3);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();
  EXPECT_EQ(ResultText(upp_USB), "No error") << log_.Dump();
  EXPECT_EQ(log_.Plain(".WaitESPReady FW-Version=" + std::to_string(version)), 1);
  // A newer board's cleared buffer is only logged: its ready record ends the wait.
  if (version < 114) {
    EXPECT_EQ(log_.Plain(".WaitESPReady: BufferCleared"), 1) << log_.Dump();
  }
  EXPECT_EQ(log_.Plain(".WaitESPReady: ReadyMsg"), version < 114 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Version, UsbReady, ::testing::Values(113, 114));

TEST_F(FirmwareE2E, ALargeUsbImageArrivesByteExact) {
  UseBoard(upp_USB);
  const std::string image = RandomImage(200003, 5);
  ASSERT_EQ(StartSingle(upp_USB, image), 3);
  // 1,563 code blocks, each sent at the board's pace: about 13 s in the default build, twice
  // that under TSan beside other tests on two cores.
  ASSERT_TRUE(RunToEnd(std::chrono::seconds(180))) << log_.Dump();
  EXPECT_EQ(ResultText(upp_USB), "No error");
  EXPECT_EQ(sim::Sha256Hex(usb_board_->Core().State().image), sim::Sha256Hex(image));
  EXPECT_THAT(usb_board_->Core().Violations(), ::testing::IsEmpty());
  EXPECT_EQ(uploader_->BytesSent(upp_USB), 200003);
  EXPECT_EQ(log_.Plain("TQV_Uploader.USBDetached -> state waitDetachedAttach"), 1);
  EXPECT_EQ(log_.Plain("TQV_Uploader.USBAttached -> state waitAttached"), 1);
  EXPECT_EQ(Slot(upp_USB, ustep_Reset).State, ups_Done);
  EXPECT_EQ(Slot(upp_USB, ustep_TransmitCode).Position, 200003);
}

// The least a single image may hold, 117 bytes (a side of a combined file), goes to either
// board whole.
TEST_F(FirmwareE2E, AnImageOfTheLeastSizeGoesToEitherBoard) {
  UseBoards(true, true);
  for (const TUp_ProcessorType side : {upp_USB, upp_LAN}) {
    SCOPED_TRACE(TargetText(side));
    const std::string image = RandomImage(117, 33 + side);
    ASSERT_EQ(StartSingle(side, image), 3) << log_.Dump();
    ASSERT_TRUE(RunToEnd()) << log_.Dump();
    EXPECT_EQ(ResultText(side), "No error") << log_.Dump();
    EXPECT_EQ(Core(side).State().image, image);
    log_.Mark();
  }
}

// ---- LAN -------------------------------------------------------------------------------------

class LanBlowed : public FirmwareE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(LanBlowed, RunSendsOneBlockTransferProgramsAndSwitchesByCmdAndWaitsForTheRestart) {
  const bool blowed = GetParam();
  UseBoard(upp_LAN);
  const std::string nslookup_calls = files_.Path() + "/nslookup_argv";
  nslookup_.Set("FAKE_NSLOOKUP_ARGV", nslookup_calls);
  // Five pieces, the last one short.
  const std::string image = RandomImage(4 * 1440 + 77, 2);
  ASSERT_EQ(StartSingle(upp_LAN, image, blowed), 3);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();

  EXPECT_THAT(Matching(log_, "TUp_Thread.Execute LAN, Result=No error"), SizeIs(1)) << log_.Dump();
  const auto blocks = lan_board_->Requests(sim::LanRequestKind::Block);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].encrypted, blowed);
  EXPECT_EQ(blocks[0].block_length, image.size());
  EXPECT_EQ(blocks[0].block_address, 0u);
  EXPECT_EQ(sim::Sha256Hex(lan_core_->State().image), sim::Sha256Hex(image));
  EXPECT_EQ(lan_board_->BlockData(), image);
  // Program and switch go as commands; the unpack is the USB board's alone.
  EXPECT_THAT(LanCommandsHex(), IsSupersetOf({"8530000016CD", "8532"}));
  EXPECT_THAT(LanCommandsHex(), Not(Contains(StartsWith("8527"))));
  EXPECT_EQ(lan_core_->Restarts(), 1);
  EXPECT_EQ(LanCommands(kResetCmd), 0);
  EXPECT_EQ(Slot(upp_LAN, ustep_TransmitCode).State, ups_Done);
  EXPECT_EQ(Slot(upp_LAN, ustep_Program).State, ups_Done);
  EXPECT_EQ(Slot(upp_LAN, ustep_Reset).State, ups_Done);
  EXPECT_FALSE(HasKind3());
  EXPECT_EQ(uploader_->ConfigAddress(), lan_board_->Ip());
  EXPECT_FALSE(std::ifstream(nslookup_calls).good()) << "nslookup ran";
  EXPECT_TRUE(
      InOrder({".WaitDeviceReadyNet wait for ping failure", ".WaitDeviceReadyNet Ping failed:",
               ".WaitDeviceReadyNet wait for ping success", ".WaitDeviceReadyNet Ping ok"}))
      << log_.Dump();
  ReadVersion(upp_LAN);
  EXPECT_EQ(uploader_->GetFirmwareVersionNumber(upp_LAN), 130);
}

INSTANTIATE_TEST_SUITE_P(Image, LanBlowed, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Blowed" : "Plain";
                         });

TEST_F(FirmwareE2E, WhileTheLanRunSendsAnotherFileIsRefusedAndTheRunGoesOn) {
  UseBoard(upp_LAN);
  const std::string image = RandomImage(10 * 1440, 6);
  ASSERT_EQ(StartSingle(upp_LAN, image), 3);
  ASSERT_TRUE(ServiceUntil([&] { return Slot(upp_LAN, ustep_TransmitCode).Position > 0; }));
  const std::string other = WriteFile("other.bin", RandomImage(500, 7));
  EXPECT_EQ(uploader_->SetFWFileName(other, false), -8);
  EXPECT_EQ(log_.Errors("SetFWFileName refused: busy"), 1);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();
  EXPECT_EQ(ResultText(upp_LAN), "No error");
  EXPECT_EQ(lan_core_->State().image, image);
  EXPECT_EQ(uploader_->FileName(), files_.Path() + "/W2.bin");
}

TEST_F(FirmwareE2E, ALanRunWithoutALanDeviceEndsAtItsOpen) {
  UseBoard(upp_USB);
  ASSERT_EQ(StartSingle(upp_LAN, RandomImage(300, 8)), 3);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(ResultText(upp_LAN), "Quiv device missing");
  EXPECT_TRUE(host_.HasMessage("Quiv device missing", 3));
  EXPECT_EQ(log_.Plain("DoReset"), 0) << "nothing to reset";
  EXPECT_THAT(UsbFramesFromCode(), ::testing::IsEmpty());
}

// ---- Both sides ------------------------------------------------------------------------------

class BothSides : public FirmwareE2E {
 protected:
  // A combined file of the two images, chosen, both boards at their old version.
  void ChooseCombined(const std::string& lan, const std::string& usb) {
    lan_image_ = lan;
    usb_image_ = usb;
    ASSERT_EQ(uploader_->SetFWFileName(WriteFile("J2_W2.bin", MixImages(lan, usb)), true), 0)
        << log_.Dump();
  }
  std::string lan_image_;
  std::string usb_image_;
};

TEST_F(BothSides, EachBoardGetsItsOwnImageAndEachSideItsOwnRecords) {
  UseBoards(true, true);
  ChooseCombined(RandomImage(3 * 1440 + 5, 9), RandomImage(1000, 10));
  ASSERT_EQ(uploader_->DoUpdateBoth(), 3);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();
  EXPECT_EQ(ResultText(upp_USB), "No error") << log_.Dump();
  EXPECT_EQ(ResultText(upp_LAN), "No error") << log_.Dump();
  EXPECT_EQ(sim::Sha256Hex(usb_board_->Core().State().image), sim::Sha256Hex(usb_image_));
  EXPECT_EQ(sim::Sha256Hex(lan_core_->State().image), sim::Sha256Hex(lan_image_));
  EXPECT_EQ(Slot(upp_USB, ustep_TransmitCode).Total, 1000);
  EXPECT_EQ(Slot(upp_LAN, ustep_TransmitCode).Total, 3 * 1440 + 5);
  for (TUp_ProcessorType side : {upp_USB, upp_LAN}) {
    for (TUp_ProgressStep step : {ustep_TransmitCode, ustep_Program, ustep_Reset}) {
      EXPECT_EQ(Slot(side, step).State, ups_Done) << TargetText(side) << " " << step;
    }
  }
  EXPECT_TRUE(host_.HasMessage("Update USB, LAN: " + files_.Path() + "/J2_W2.bin", 0));
  EXPECT_TRUE(InOrder(
      {"TUp_Thread.Create: upp=USB, blowed=False", "TUp_Thread.Create: upp=LAN, blowed=False"}));
  EXPECT_FALSE(HasKind3());
}

// The LAN run waits for its block start until the USB run, cancelled, has sent its reset: the
// LAN run still sees the cancel meant for it.
TEST_F(BothSides, ACancelEndsBothRunsAndEachResetsItsOwnBoard) {
  UseBoards(true, true);
  // The USB transfer outlasts the LAN side's open by far; the cancel ends it early.
  ChooseCombined(RandomImage(2 * 1440, 11), RandomImage(2048 * 128, 12));
  lan_board_->HoldAnswers(sim::LanRequestKind::Block, true);
  ASSERT_EQ(uploader_->DoUpdateBoth(), 3);
  ASSERT_TRUE(ServiceUntil([&] {
    return !lan_board_->Requests(sim::LanRequestKind::Block).empty() &&
           Slot(upp_USB, ustep_TransmitCode).Position > 0;
  }));
  ASSERT_EQ(Slot(upp_USB, ustep_TransmitCode).State, ups_Running);
  uploader_->SetCancelUpdate();
  ASSERT_TRUE(ServiceUntil([&] { return UsbCommands(kResetCmd) > 0; })) << log_.Dump();
  lan_board_->HoldAnswers(sim::LanRequestKind::Block, false);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();

  EXPECT_EQ(ResultText(upp_USB), "Canceled by user") << log_.Dump();
  EXPECT_EQ(ResultText(upp_LAN), "Canceled by user");
  EXPECT_TRUE(host_.HasMessage("USB: Canceled by user", 0));
  EXPECT_TRUE(host_.HasMessage("LAN: Canceled by user", 0));
  EXPECT_EQ(UsbCommands(kResetCmd), 1);
  EXPECT_EQ(LanCommands(kResetCmd), 1);
  EXPECT_EQ(lan_board_->BlockBytes(), 0u);
  EXPECT_EQ(log_.Plain(".BlockTransferCanceled disconnect client"), 1);
  EXPECT_EQ(log_.Plain(".BlockTransferStop"), 0);
  EXPECT_THAT(UsbFramesFromCode(), Not(Contains(StartsWith("068530"))));
}

// The LAN board is done programming while the USB board still programs: a cancel then is
// refused for the USB side's sake, and both runs end well.
TEST_F(BothSides, ACancelIsRefusedWhileEitherBoardProgramsItsImage) {
  // The USB board holds its program answer until the cancel was made, so the LAN run opens,
  // sends and programs meanwhile whatever the scheduling; the USB ready wait outlasts that and
  // ends as soon as the answer comes.
  Timing timing = RunTiming();
  timing.ReadySteps = 600;
  UseBoards(true, true, kOldVersion, kOldVersion, timing);
  ChooseCombined(RandomImage(1440, 13), RandomImage(300, 14));
  usb_board_->Core().SetAnswer(kProgramPrefix, sim::CommandAnswer{.hold = true});
  ASSERT_EQ(uploader_->DoUpdateBoth(), 3);
  ASSERT_TRUE(ServiceUntil([&] {
    return Slot(upp_LAN, ustep_Program).State == ups_Done &&
           Slot(upp_USB, ustep_Program).State == ups_Running && uploader_->NoInterrupt();
  })) << log_.Dump();
  uploader_->SetCancelUpdate();
  EXPECT_TRUE(host_.HasMessage("Running operation cannot be interrupted", 6));
  usb_board_->Core().HoldAnswers(usb_board_->Link(), false);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();
  EXPECT_EQ(ResultText(upp_USB), "No error") << log_.Dump();
  EXPECT_EQ(ResultText(upp_LAN), "No error");
  EXPECT_EQ(UsbCommands(kResetCmd) + LanCommands(kResetCmd), 0);
  EXPECT_FALSE(uploader_->NoInterrupt());
}

// ---- A cancel after a board's switch --------------------------------------------------------

// Once a board was switched to its new firmware it restarts into it whatever the user does: a
// cancel no longer applies to that side, whose restart wait runs to its end and reports the
// board back. A side still sending takes the cancel; with none, it is refused as while a board
// programs.
struct SwitchedCase {
  const char* name;
  bool usb;  // the run's sides
  bool lan;
  TUp_ProcessorType switched;  // the side whose switch went out before the cancel
};

void PrintTo(const SwitchedCase& c, std::ostream* os) {
  *os << c.name;
}

class CancelAfterTheSwitch : public FirmwareE2E,
                             public ::testing::WithParamInterface<SwitchedCase> {};

TEST_P(CancelAfterTheSwitch, LeavesTheSwitchedBoardToItsRestartAndReportsItUpdated) {
  const SwitchedCase& c = GetParam();
  const bool both = c.usb && c.lan;
  UseBoards(c.usb, c.lan);
  // The switched board stays away a while, so that the cancel surely comes in its wait.
  const sim::RestartPlan slow_return{sim::RestartPlan::Leave::AfterClose, 0, true, 1000};
  Core(c.switched).SetRestartPlan(slow_return);
  const TUp_ProcessorType other = c.switched == upp_USB ? upp_LAN : upp_USB;
  if (both) {
    // The other side is still sending when the switched one restarts.
    const std::string lan = RandomImage(1440, 30);
    const std::string usb = RandomImage(1024 * 128, 31);
    ASSERT_EQ(
        uploader_->SetFWFileName(WriteFile("J2_W2_1_30_250721.bin", MixImages(lan, usb)), true), 0)
        << log_.Dump();
    ASSERT_EQ(uploader_->DoUpdateBoth(), 3);
  } else {
    ASSERT_EQ(StartSingle(c.switched, RandomImage(1440, 32)), 3);
  }
  const std::string switch_cmd = kSwitchCmd;
  ASSERT_TRUE(ServiceUntil([&] {
    const int switches = c.switched == upp_USB ? UsbCommands(switch_cmd) : LanCommands(switch_cmd);
    return switches > 0 && Slot(c.switched, ustep_Reset).State != ups_None;
  })) << log_.Dump();
  if (both) {
    ASSERT_EQ(Slot(other, ustep_TransmitCode).State, ups_Running);
  }
  uploader_->SetCancelUpdate();
  ASSERT_TRUE(RunToEnd()) << log_.Dump();

  const std::string target = TargetText(c.switched);
  EXPECT_EQ(ResultText(c.switched), "No error") << log_.Dump();
  EXPECT_EQ(Slot(c.switched, ustep_Reset).State, ups_Done);
  EXPECT_EQ(Core(c.switched).Restarts(), 1);
  EXPECT_FALSE(ResetReached(c.switched));
  for (const Message& m : host_.Messages()) {
    EXPECT_EQ(m.Text.find(target + " failed"), std::string::npos) << m.Text;
    EXPECT_EQ(m.Text.find("Reset " + target), std::string::npos) << m.Text;
  }
  if (both) {
    // The side still sending took the cancel and reset its board.
    EXPECT_EQ(ResultText(other), "Canceled by user");
    EXPECT_TRUE(ResetReached(other));
    EXPECT_FALSE(host_.HasMessage("Running operation cannot be interrupted", 6));
  } else {
    EXPECT_TRUE(host_.HasMessage("Running operation cannot be interrupted", 6))
        << ::testing::PrintToString(host_.Messages());
    EXPECT_FALSE(host_.HasMessage("Canceled by user", 0));
  }
  // The board runs its new firmware.
  ReadVersion(c.switched);
  EXPECT_EQ(uploader_->GetFirmwareVersionNumber(c.switched), kNewVersion);
}

INSTANTIATE_TEST_SUITE_P(
    Run, CancelAfterTheSwitch,
    ::testing::Values(SwitchedCase{"UsbOnly", true, false, upp_USB},
                      SwitchedCase{"LanOnly", false, true, upp_LAN},
                      SwitchedCase{"BothWhileTheUsbSideSends", true, true, upp_LAN}),
    [](const ::testing::TestParamInfo<SwitchedCase>& info) { return info.param.name; });

// ---- Images no board may take ----------------------------------------------------------------

// An empty or too short image would leave a board a partition without firmware to start, a
// damaged combined file sent whole both parts in one board, and a LAN part larger than a block
// transfer takes a two-sided run with the USB board updated and the LAN board not: none is
// chosen nor started, neither board gets a byte, and the refusal is all the user sees.
TEST_F(FirmwareE2E, AnImageABoardCannotTakeIsRefusedAndNothingReachesEitherBoard) {
  UseBoards(true, true);
  const std::string empty = WriteFile("W2_empty.bin", "");
  const std::string too_large =
      WriteFile("J2_W2_big.bin", MixImages(RandomImage(1200000, 20), RandomImage(1000, 21)));
  const std::string emptied = files_.Path() + "/W2.bin";
  const auto choose_then = [&](const std::string& bytes) {
    EXPECT_EQ(uploader_->SetFWFileName(WriteFile("W2.bin", RandomImage(300, 22)), false), 0);
    WriteFile("W2.bin", bytes);
  };
  const auto choose_then_empty = [&] { choose_then(""); };
  // A combined file cut by one byte, and one whose LAN part is empty.
  std::string cut = MixImages(RandomImage(300, 24), RandomImage(200, 25));
  cut.pop_back();
  const std::string cut_combined = WriteFile("J2_W2_1_30_250721.bin", cut);
  const std::string no_lan_part = WriteFile(
      "J2_W2_1_31_250721.bin", RandomImage(234, 26) + std::string("\0\0\0\0\xEA\0\0\0", 8));
  const std::string one_byte = WriteFile("W2_one.bin", "x");
  struct Case {
    std::string what;
    std::function<int32_t()> start;
    int32_t result;
    Message message;
  } cases[] = {
      {"an empty file for the USB board",
       [&] {
         EXPECT_EQ(uploader_->SetFWFileName(empty, false), -8);
         return uploader_->DoUpdate(upp_USB);
       },
       -1,
       {"File is empty: " + empty, 4}},
      {"an empty file for the LAN board",
       [&] {
         EXPECT_EQ(uploader_->SetFWFileName(empty, false), -8);
         return uploader_->DoUpdate(upp_LAN);
       },
       -1,
       {"File is empty: " + empty, 4}},
      {"a file emptied after it was chosen, for the USB board",
       [&] {
         choose_then_empty();
         return uploader_->DoUpdate(upp_USB);
       },
       -8,
       {"File is empty: " + emptied, 4}},
      {"a file emptied after it was chosen, for the LAN board",
       [&] {
         choose_then_empty();
         return uploader_->DoUpdate(upp_LAN);
       },
       -8,
       {"File is empty: " + emptied, 4}},
      {"a single file too large for the LAN board",
       [&] {
         EXPECT_EQ(
             uploader_->SetFWFileName(WriteFile("W2_big.bin", RandomImage(1048577, 23)), false), 0);
         return uploader_->DoUpdate(upp_LAN);
       },
       -8,
       {"LAN image too large: 1.048.577 bytes, at most 1.048.576 bytes: " + files_.Path() +
            "/W2_big.bin",
        4}},
      // A damaged combined file, sent whole, would put both parts into one board.
      {"a damaged combined file for the USB board",
       [&] {
         EXPECT_EQ(uploader_->SetFWFileName(cut_combined, false), -8);
         return uploader_->DoUpdate(upp_USB);
       },
       -1,
       {"File is not an J2_W2 binary: " + cut_combined, 4}},
      {"a damaged combined file for the LAN board",
       [&] {
         EXPECT_EQ(uploader_->SetFWFileName(cut_combined, false), -8);
         return uploader_->DoUpdate(upp_LAN);
       },
       -1,
       {"File is not an J2_W2 binary: " + cut_combined, 4}},
      {"a damaged combined file for both boards",
       [&] {
         EXPECT_EQ(uploader_->SetFWFileName(cut_combined, true), -8);
         return uploader_->DoUpdateBoth();
       },
       -1,
       {"File is not an J2_W2 binary: " + cut_combined, 4}},
      {"a combined file with an empty LAN part for the LAN board",
       [&] {
         EXPECT_EQ(uploader_->SetFWFileName(no_lan_part, false), -8);
         return uploader_->DoUpdate(upp_LAN);
       },
       -1,
       {"LAN image is empty: " + no_lan_part, 4}},
      {"a combined file with an empty LAN part for both boards",
       [&] {
         EXPECT_EQ(uploader_->SetFWFileName(no_lan_part, true), -8);
         return uploader_->DoUpdateBoth();
       },
       -1,
       {"LAN image is empty: " + no_lan_part, 4}},
      // A single image holds at least what a side of a combined file does.
      {"a file of one byte for the USB board",
       [&] {
         EXPECT_EQ(uploader_->SetFWFileName(one_byte, false), -8);
         return uploader_->DoUpdate(upp_USB);
       },
       -1,
       {"File is too short: " + one_byte, 4}},
      {"a file cut to 116 bytes after it was chosen, for the LAN board",
       [&] {
         choose_then(RandomImage(116, 27));
         return uploader_->DoUpdate(upp_LAN);
       },
       -8,
       {"File is too short: " + emptied, 4}},
      {"a file cut to one byte after it was chosen, for the USB board",
       [&] {
         choose_then("x");
         return uploader_->DoUpdate(upp_USB);
       },
       -8,
       {"File is too short: " + emptied, 4}},
      {"a LAN part too large for its board",
       [&] {
         EXPECT_EQ(uploader_->SetFWFileName(too_large, true), -8);
         return uploader_->DoUpdateBoth();
       },
       -1,
       {"LAN image too large: 1.200.000 bytes, at most 1.048.576 bytes: " + too_large, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.Clear();
    log_.Mark();
    const size_t usb_sent = Core(upp_USB).Commands().size();
    const size_t lan_sent = Core(upp_LAN).Commands().size();
    const size_t blocks = lan_board_->Requests(sim::LanRequestKind::Block).size();
    EXPECT_EQ(c.start(), c.result) << log_.Dump();
    // Nothing but the refusal: no run was announced.
    EXPECT_THAT(host_.Messages(), ElementsAre(c.message));
    EXPECT_FALSE(HasKind3());
    EXPECT_FALSE(uploader_->GetThreadRunning());
    EXPECT_TRUE(RunToEnd());
    EXPECT_EQ(Core(upp_USB).Commands().size(), usb_sent);
    EXPECT_EQ(Core(upp_LAN).Commands().size(), lan_sent);
    EXPECT_EQ(lan_board_->Requests(sim::LanRequestKind::Block).size(), blocks);
  }
}

// ---- The built-in image ----------------------------------------------------------------------

class BuiltIn : public FirmwareE2E {
 protected:
  ~BuiltIn() override { SetProgramResources(nullptr); }
  // The generated image for the serial strings, with the test's key as the image key.
  void Embed(const std::vector<std::string>& serials) {
    firmware_ = MakeTestFirmware(104, serials, 2 * 1440 + 3, 700, "132", "130");
    resources_.Add("FirmwareFile", firmware_.FirmwareFile);
    resources_.Add("FirmwareInfo", firmware_.FirmwareInfo);
    SetProgramResources(&resources_);
    ASSERT_TRUE(uploader_->SetImageKey(KeyHex(firmware_.BaseKey)));
  }
  TTestFirmware firmware_;
  TMemoryResources resources_;
};

TEST_F(BuiltIn, BothBoardsGetTheirPlainImagesUnpackedAndProgrammed) {
  UseBoards(true, true);
  Embed({"OTHER", "1A2B3C4D"});
  EXPECT_EQ(uploader_->GetFirmwareResourceText(), "W2: 1.32  J2: 1.30");
  ASSERT_EQ(uploader_->DoUpdateStream(), 3) << log_.Dump();
  ASSERT_TRUE(RunToEnd()) << log_.Dump();
  EXPECT_EQ(ResultText(upp_USB), "No error") << log_.Dump();
  EXPECT_EQ(ResultText(upp_LAN), "No error");
  EXPECT_EQ(usb_board_->Core().State().image, firmware_.PlainUsb);
  EXPECT_EQ(lan_core_->State().image, firmware_.PlainLan);
  EXPECT_TRUE(lan_board_->Requests(sim::LanRequestKind::Block).at(0).encrypted);
  EXPECT_THAT(UsbFramesFromCode(), Contains("068527000002BC"));
  EXPECT_TRUE(host_.HasMessage("Update Firmware from resource", 0));
  EXPECT_TRUE(InOrder(
      {"TUp_Thread.Create: upp=USB, blowed=True", "TUp_Thread.Create: upp=LAN, blowed=True"}));
  EXPECT_EQ(log_.Plain("serial numbers=OTHER; 1A2B3C4D"), 1) << log_.Dump();
}

struct CurrentCase {
  const char* name;
  int usb_version;
  int lan_version;
  int32_t result;
  Message message;
  bool usb_worker;
  bool lan_worker;
};

void PrintTo(const CurrentCase& c, std::ostream* os) {
  *os << c.name;
}

class BuiltInCurrent : public BuiltIn, public ::testing::WithParamInterface<CurrentCase> {};

TEST_P(BuiltInCurrent, OnlyTheBoardsThatRunAnotherVersionAreUpdated) {
  const CurrentCase& c = GetParam();
  UseBoards(true, true, c.usb_version, c.lan_version);
  Embed({"1A2B3C4D"});
  EXPECT_EQ(uploader_->DoUpdateStream(), c.result);
  EXPECT_TRUE(host_.HasMessage(c.message.Text, c.message.Kind))
      << ::testing::PrintToString(host_.Messages());
  EXPECT_EQ(uploader_->WorkerExists(upp_USB), c.usb_worker);
  EXPECT_EQ(uploader_->WorkerExists(upp_LAN), c.lan_worker);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();
  EXPECT_EQ(ResultText(upp_USB), c.usb_worker ? "No error" : "");
  EXPECT_EQ(ResultText(upp_LAN), c.lan_worker ? "No error" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Versions, BuiltInCurrent,
    ::testing::Values(
        CurrentCase{"Both", 132, 130, 0, {"Fimrware already updated", 4}, false, false},
        CurrentCase{"Usb", 132, 114, 3, {"W2-Fimrware already updated", 1}, false, true},
        CurrentCase{"Lan", 114, 130, 3, {"J2-Fimrware already updated", 1}, true, false}),
    [](const ::testing::TestParamInfo<CurrentCase>& info) { return info.param.name; });

TEST_F(BuiltIn, AnImageForOtherDevicesOrWithoutAUsbDeviceIsRefused) {
  UseBoards(true, true);
  Embed({"OTHER"});
  EXPECT_EQ(uploader_->DoUpdateStream(), -8);
  EXPECT_TRUE(host_.HasMessage("Invalid serial number 1A2B3C4D", 4));
  uploader_->SetUsbDevice(nullptr);
  EXPECT_EQ(uploader_->DoUpdateStream(), -8);
  EXPECT_TRUE(host_.HasMessage("Invalid serial number ", 4));
  EXPECT_FALSE(uploader_->WorkerExists(upp_USB));
  EXPECT_FALSE(uploader_->WorkerExists(upp_LAN));
}

}  // namespace
}  // namespace qv::test
