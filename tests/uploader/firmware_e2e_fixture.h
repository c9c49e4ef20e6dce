// Firmware update runs against the simulated boards: boards with a version before and after
// the update, the version read of each chosen side as the window does it, image files, and
// what reached each board.
#pragma once

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sim/sha256.h"
#include "tests/uploader/engine_e2e_fixture.h"

namespace qv::test {

inline const std::string kResetCmd("\x85\x50", 2);
inline const std::string kSwitchCmd("\x85\x32", 2);
inline const std::string kProgramPrefix("\x85\x30", 2);
inline const std::string kUnpackPrefix("\x85\x27\x00", 3);

inline std::string RandomImage(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The sanitizers slow the program and the simulated boards down several times over.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSlowBuild = true;
#else
inline constexpr bool kSlowBuild = false;
#endif

class FirmwareE2E : public EngineE2E {
 public:
  // The firmware a board runs before the update, and the one it runs once switched to it.
  static constexpr int kOldVersion = 114;
  static constexpr int kNewVersion = 130;

  static sim::BoardState BoardAt(int number, int programmed, const std::string& board) {
    sim::BoardState state = VersionState(number, board);
    sim::EspVersion after = *state.version;
    after.major = programmed / 100;
    after.minor = programmed % 100;
    state.programmed_version = after;
    return state;
  }

  // Every wait of FastTiming; the waits that end as soon as the board answers keep room for
  // a slow build (the sanitizers) on a busy machine. A code block waits for its turn to go out,
  // which a held-up thread can stretch past a tenth of the program's wait: it keeps the whole.
  static Timing RunTiming() {
    Timing t = FastTiming();
    t.ReadySteps = 30;
    t.VersionReadMs = 5000;
    t.CmdSendPerCmdMs = Timing{}.CmdSendPerCmdMs;
    t.CmdSendMinMs = Timing{}.CmdSendMinMs;
    return t;
  }
  // Restart waits that give up soon, for runs that fail; a board that answers nothing to its
  // program command is given two seconds.
  static Timing FailRunTiming() {
    Timing t = FailingTiming();
    t.ReadySteps = 20;
    t.VersionReadMs = 5000;
    // A board that does restart must be seen back in time.
    if (kSlowBuild) {
      t.UsbRestartSteps = 400;
      t.PingTries = 100;
    }
    return t;
  }

  sim::BoardCore& Core(TUp_ProcessorType side) {
    return side == upp_USB ? usb_board_->Core() : *lan_core_;
  }

  // The boards asked for, each at its version, the uploader, both chosen and their versions
  // read as the window reads them.
  void UseBoards(bool usb, bool lan, int usb_version = kOldVersion, int lan_version = kOldVersion,
                 const Timing& timing = RunTiming()) {
    if (usb) AddUsbBoard().Core().SetState(BoardAt(usb_version, kNewVersion, "W2"));
    if (lan) {
      AddLanBoard();
      lan_core_->SetState(BoardAt(lan_version, kNewVersion, "J2"));
    }
    MakeUploader(timing);
    if (usb) SelectUsb();
    if (lan) SelectLan();
    if (usb) ReadVersion(upp_USB);
    if (lan) ReadVersion(upp_LAN);
    log_.Mark();
  }
  void UseBoard(TUp_ProcessorType side, int version = kOldVersion,
                const Timing& timing = RunTiming()) {
    UseBoards(side == upp_USB, side == upp_LAN, version, version, timing);
  }

  // In a slow build a LAN board busy beside a USB run may answer a request after the tests'
  // usual two seconds; the cases of a silent board shorten the wait themselves.
  void SelectLan() {
    EngineE2E::SelectLan();
    if (kSlowBuild) {
      TQV_LanTimings t = lan_device_->Timings();
      t.AnswerTimeoutMs = 8000;
      lan_device_->SetTimings(t);
    }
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

  // The frames that reached the USB board from the first code block on, in hex.
  std::vector<std::string> UsbFramesFromCode() const {
    const std::vector<std::string> frames = usb_board_->Core().FrameBytes();
    auto first = std::find_if(frames.begin(), frames.end(), [](const std::string& f) {
      return f.size() > 2 && f.compare(1, 2, "\x85\x26") == 0;
    });
    std::vector<std::string> hex;
    for (auto it = first; it != frames.end(); ++it) hex.push_back(BytesToHex(*it));
    return hex;
  }

  // The commands of the LAN board's CMD requests, in hex.
  std::vector<std::string> LanCommandsHex() const {
    std::vector<std::string> hex;
    for (const auto& r : lan_board_->Requests(sim::LanRequestKind::Cmd)) {
      hex.push_back(BytesToHex(r.command));
    }
    return hex;
  }

  // The run's result as its worker logged it ("" while there is none).
  std::string ResultText(TUp_ProcessorType side) const {
    const std::string prefix = "TUp_Thread.Execute " + TargetText(side) + ", Result=";
    for (const std::string& line : Texts(log_)) {
      const size_t at = line.find(prefix);
      if (at != std::string::npos) return line.substr(at + prefix.size());
    }
    return {};
  }

  // Whether a board took the reset command.
  bool ResetReached(TUp_ProcessorType side) const {
    return side == upp_USB ? UsbCommands(kResetCmd) > 0 : LanCommands(kResetCmd) > 0;
  }

  bool NoRecordRunning() const {
    const TUp_ProgressArray p = uploader_->GetProgressSnapshot();
    for (int slot = 0; slot < kProgressSideSlots; ++slot) {
      if (p[slot].State == ups_Running) return false;
    }
    return true;
  }

  TempDir files_;
};

}  // namespace qv::test
