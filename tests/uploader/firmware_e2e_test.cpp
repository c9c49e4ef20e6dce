// Firmware update runs end to end: the image reaches the simulated USB board as code blocks
// and the LAN board as one block transfer, the board programs it, switches to it and restarts;
// failures reset the board. Each side's version is read from its board first, as the window
// does when the device is chosen.
#include <fstream>
#include <random>

#include "sim/sha256.h"
#include "tests/uploader/engine_e2e_fixture.h"

namespace qv::test {
namespace {

using Kind = RecordingHost::CallKind;
using PowerAt = sim::PowerFail::At;

const std::string kReset("\x85\x50", 2);
const std::string kSwitch("\x85\x32", 2);

std::string RandomImage(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class FirmwareE2E : public EngineE2E {
 protected:
  // The board's version before the run, and the one it runs after switching to its image.
  static sim::BoardState BoardAt(int number, int programmed, const std::string& board) {
    sim::BoardState state = VersionState(number, board);
    sim::EspVersion after = *state.version;
    after.major = programmed / 100;
    after.minor = programmed % 100;
    state.programmed_version = after;
    return state;
  }

  sim::BoardCore& Core(TUp_ProcessorType side) {
    return side == upp_USB ? usb_board_->Core() : *lan_core_;
  }

  // The board of the side with its firmware, the uploader, the side chosen and its version
  // read as the window reads it.
  void UseBoard(TUp_ProcessorType side, int version = 114, const Timing& timing = FastTiming()) {
    if (side == upp_USB) {
      AddUsbBoard().Core().SetState(BoardAt(version, 130, "W2"));
    } else {
      AddLanBoard();
      lan_core_->SetState(BoardAt(version, 130, "J2"));
    }
    MakeUploader(timing);
    if (side == upp_USB) {
      SelectUsb();
    } else {
      SelectLan();
    }
    ReadVersion(side);
  }

  void ReadVersion(TUp_ProcessorType side) {
    ASSERT_EQ(uploader_->OpenDevice(side, false, true), 0) << log_.Dump();
    ASSERT_EQ(uploader_->GetDeviceFirmwareVersion(side), 0) << log_.Dump();
    uploader_->CloseDevice(side, false);
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = files_.Path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A single image chosen as the window chooses it, then the side's run started.
  int32_t StartSingle(TUp_ProcessorType side, const std::string& image, bool blowed = false) {
    const std::string path = WriteFile(blowed ? "W2_Blow.bin" : "W2.bin", image);
    EXPECT_EQ(uploader_->SetFWFileName(path, false), 0) << log_.Dump();
    return uploader_->DoUpdate(side);
  }

  // The frames that reached the USB board from the first code block on.
  std::vector<std::string> UsbFramesFromCode() const {
    const std::vector<std::string> frames = usb_board_->Core().FrameBytes();
    auto first = std::find_if(frames.begin(), frames.end(), [](const std::string& f) {
      return f.size() > 2 && f.compare(1, 2, "\x85\x26") == 0;
    });
    return {first, frames.end()};
  }

  TempDir files_;
};

// ---- USB -------------------------------------------------------------------------------------

TEST_F(FirmwareE2E, UsbRunSendsCodeBlocksProgramsSwitchesAndFollowsTheRestart) {
  UseBoard(upp_USB);
  const std::string image = RandomImage(300, 1);
  ASSERT_EQ(StartSingle(upp_USB, image), 3);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();

  EXPECT_THAT(Matching(log_, "TUp_Thread.Execute USB, Result=No error"), ::testing::SizeIs(1))
      << log_.Dump();
  // The frames from the first code block to the switch, then the close's own frames.
  const std::vector<std::string> expected = {
      "86852600000000" + BytesToHex(image.substr(0, 128)),
      "86852600000080" + BytesToHex(image.substr(128, 128)),
      "32852600000100" + BytesToHex(image.substr(256)),
      "0685300000012C",
      "028532",
  };
  const std::vector<std::string> frames = UsbFramesFromCode();
  ASSERT_GE(frames.size(), expected.size());
  std::vector<std::string> sent;
  for (size_t i = 0; i < expected.size(); ++i) sent.push_back(BytesToHex(frames[i]));
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(usb_board_->Core().State().image, image);
  EXPECT_EQ(usb_board_->Core().Restarts(), 1);
  EXPECT_EQ(UsbCommands(kReset), 0);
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

// ---- LAN -------------------------------------------------------------------------------------

class LanBlowed : public FirmwareE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(LanBlowed, RunSendsOneBlockTransferProgramsAndSwitchesByCmdAndWaitsForTheRestart) {
  const bool blowed = GetParam();
  UseBoard(upp_LAN);
  const std::string nslookup_calls = files_.Path() + "/nslookup_argv";
  ScopedEnv nslookup_argv("FAKE_NSLOOKUP_ARGV", nslookup_calls);
  // Five pieces, the last one short.
  const std::string image = RandomImage(4 * 1440 + 77, 2);
  ASSERT_EQ(StartSingle(upp_LAN, image, blowed), 3);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();

  EXPECT_THAT(Matching(log_, "TUp_Thread.Execute LAN, Result=No error"), ::testing::SizeIs(1))
      << log_.Dump();
  const auto blocks = lan_board_->Requests(sim::LanRequestKind::Block);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].encrypted, blowed);
  EXPECT_EQ(blocks[0].block_length, image.size());
  EXPECT_EQ(blocks[0].block_address, 0u);
  EXPECT_EQ(sim::Sha256Hex(lan_core_->State().image), sim::Sha256Hex(image));
  EXPECT_EQ(lan_board_->BlockData(), image);
  // Program and switch go as commands; the unpack is the USB board's alone.
  std::vector<std::string> commands;
  for (const auto& r : lan_board_->Requests(sim::LanRequestKind::Cmd)) {
    commands.push_back(BytesToHex(r.command));
  }
  EXPECT_THAT(commands, ::testing::IsSupersetOf({"8530000016CD", "8532"}));
  EXPECT_THAT(commands, ::testing::Not(::testing::Contains(::testing::StartsWith("8527"))));
  EXPECT_EQ(lan_core_->Restarts(), 1);
  EXPECT_EQ(LanCommands(kReset), 0);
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

}  // namespace
}  // namespace qv::test
