// The upload engine end to end: the real uploader, USB device and LAN device against the
// simulated boards (real libusb through umockdev, loopback TCP, the fake ping in its marker
// mode and the fake nslookup). The test thread is the GUI thread: it starts the runs, polls
// them as the window's timer does and carries out the USB board's unplug and re-plug.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/text_utils.h"
#include "lan/network_device.h"
#include "sim/lan_board.h"
#include "tests/lan/network_device_fixture.h"
#include "tests/support/fake_programs.h"
#include "tests/support/recording_host.h"
#include "tests/usb/usb_sim_fixture.h"
#include "uploader/uploader.h"
#include "usb/usb_device.h"
#include "usb/usb_hotplug.h"
#include "usb/usb_ids.h"

namespace qv::sim {

// How a parameterised case names its board's restart plan.
inline void PrintTo(const RestartPlan& plan, std::ostream* os) {
  static constexpr const char* kLeave[] = {"AfterClose", "AfterDelay", "Never", "AtCommand"};
  *os << kLeave[static_cast<int>(plan.leave)] << " " << plan.leave_delay_ms << " ms, ";
  if (plan.returns) {
    *os << "returns after " << plan.return_delay_ms << " ms";
  } else {
    *os << "never returns";
  }
}

}  // namespace qv::sim

namespace qv::test {

inline constexpr const char* kE2EVersionText = "ZRV2 / 1A2B3C4D 1 / FW: W2-1.14_2025-07-21";

class EngineE2E : public UsbSimTest {
 protected:
  void TearDown() override {
    UnregisterHotplugCallback();
    uploader_.reset();
    if (lan_board_) {
      for (const std::string& v : lan_board_->Violations()) ADD_FAILURE() << "LAN board: " << v;
      lan_board_->Stop();
    }
    UsbSimTest::TearDown();
  }

  // Every wait a tenth of the real one; the counts as the tests need them.
  static Timing FastTiming() {
    Timing t = Timing{}.Scaled(0.1);
    t.PingTries = 100;
    return t;
  }

  // For the checks of a chosen board and the configuration run: the waits for a board's
  // answer and for commands to go out end as soon as it comes, so they keep a span a loaded
  // machine (or a sanitizer) needs; only a test of a silent board waits one out.
  static Timing CheckTiming() {
    Timing t = FastTiming();
    t.VersionReadMs = 2500;
    t.NVSAnswerWaitMs = 2500;
    t.StatusReadWindowMs = 1000;
    t.CmdSendPerCmdMs = 200;
    t.CmdSendMinMs = 1000;
    return t;
  }

  // Waits that fail soon: a board that does not restart is given up quickly.
  static Timing FailingTiming() {
    Timing t = FastTiming();
    t.UsbRestartSteps = 100;
    t.PingTries = 20;
    t.PingTimeoutMs = 20;
    return t;
  }

  // One board with its restart plan, the uploader, and the board's side selected.
  void UseOneBoard(TUp_ProcessorType side, const sim::RestartPlan& plan, const Timing& timing) {
    if (side == upp_USB) {
      AddUsbBoard(plan);
    } else {
      AddLanBoard(plan);
    }
    MakeUploader(timing);
    if (side == upp_USB) {
      SelectUsb();
    } else {
      SelectLan();
    }
  }

  void MakeUploader(const Timing& timing = FastTiming()) {
    uploader_ = std::make_unique<TQV_Uploader>(log_.Id(), host_, timing);
    ASSERT_TRUE(RegisterHotplugCallback(
        [this](uint16_t vid, uint16_t pid) { uploader_->USBAttached(vid, pid); },
        [this](uint16_t vid, uint16_t pid) {
          uploader_->USBDetached(vid, pid);
          usb_leaves_seen_.fetch_add(1);
        }));
  }

  sim::SimUsbBoard& AddUsbBoard(const sim::RestartPlan& plan = {},
                                const std::string& serial = "1A2B3C4D") {
    sim::SimUsbBoard& board =
        AddBoard(Board(sim::BoardKind::Esp, kEspressifVendorId, kEspressifProductId, serial));
    sim::BoardState state;
    state.version_text = kE2EVersionText;
    board.Core().SetState(state);
    board.Core().SetRestartPlan(plan);
    usb_board_ = &board;
    return board;
  }

  // One board on the side with its state (a LAN board of the identity), the uploader and the
  // side selected.
  void UseBoardWithState(TUp_ProcessorType side, const sim::BoardState& state,
                         const sim::BoardIdentity& lan_identity = {},
                         const Timing& timing = CheckTiming()) {
    if (side == upp_USB) {
      AddUsbBoard().Core().SetState(state);
    } else {
      AddLanBoard({}, lan_identity);
      lan_core_->SetState(state);
    }
    MakeUploader(timing);
    if (side == upp_USB) {
      SelectUsb();
    } else {
      SelectLan();
    }
  }

  // A board state whose version report names the firmware version number (e.g. 125) and the
  // board ("W2" USB, "J2" LAN).
  static sim::BoardState VersionState(int number, const std::string& board) {
    sim::BoardState state;
    sim::EspVersion version;
    version.major = number / 100;
    version.minor = number % 100;
    version.board = board;
    state.version = version;
    return state;
  }

  // The uploader's list holds the board: it becomes the USB side.
  void SelectUsb() {
    ASSERT_EQ(uploader_->EnumUsbDevices(true), 1);
    uploader_->SetUsbDevice(uploader_->GetUsbDeviceEntry(0));
  }

  // The entry of the USB serial string in the uploader's list; nullptr when it holds none.
  TQV_UsbDevice* UsbEntry(const std::string& serial) const {
    for (int32_t i = 0; TQV_UsbDevice* entry = uploader_->GetUsbDeviceEntry(i); ++i) {
      if (entry->SerialNumber() == serial) return entry;
    }
    return nullptr;
  }

  // The board of the USB serial string in the uploader's new list becomes the USB side.
  void ChooseUsb(const std::string& serial) {
    uploader_->EnumUsbDevices(true);
    TQV_UsbDevice* entry = UsbEntry(serial);
    ASSERT_NE(entry, nullptr) << "no USB board " << serial;
    uploader_->SetUsbDevice(entry);
  }

  // A LAN board on a free 127.0.0.N, answering ping through its markers, and its device.
  void AddLanBoard(const sim::RestartPlan& plan = {}, const sim::BoardIdentity& identity = {}) {
    lan_core_ = std::make_unique<sim::BoardCore>(identity);
    lan_core_->SetRestartPlan(plan);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const size_t seed = std::hash<std::string>{}(std::string(info->name()));
    for (int attempt = 0; attempt < 250 && !lan_board_; ++attempt) {
      sim::LanBoardOptions options;
      options.ip = "127.0.0." + std::to_string(2 + (seed + attempt) % 250);
      options.ping_marker_dir = markers_.Path();
      auto board = std::make_unique<sim::LanBoard>(*lan_core_, options);
      std::string error;
      if (board->Start(error)) lan_board_ = std::move(board);
    }
    ASSERT_TRUE(lan_board_) << "no free 127.0.0.N";
  }

  // The LAN device's waits: the tests' short ones, but the CONNECT answer's window as long as
  // a board on a loaded machine (two cores, four tests at once) or under a thread sanitizer
  // needs to answer: whatever has not arrived when it ends fails the open. The window is
  // always waited out, so every open costs it.
  static TQV_LanTimings E2ELanTimings() {
    TQV_LanTimings t = FastLanTimings();
#if defined(__SANITIZE_THREAD__)
    t.ConnectAnswerWindowMs = 2000;
#else
    t.ConnectAnswerWindowMs = 1000;
#endif
    return t;
  }

  void SelectLan() {
    auto device =
        std::make_unique<TQV_NetworkDevice>(log_.Id(), -1, nullptr, false, lan_board_->Ip(), "");
    device->SetTimings(E2ELanTimings());
    lan_device_ = device.get();
    uploader_->SetNetDevice(std::move(device));
  }

  // Carries out the USB board's restarts, and tells it when the program saw it leave.
  void ServiceUsbBoard() {
    testbed_->ServiceRestarts();
    const int seen = usb_leaves_seen_.load();
    if (usb_board_ != nullptr && seen != usb_leaves_told_) usb_board_->HostSawLeave();
    usb_leaves_told_ = seen;
  }

  // Polls the run as the window's timer does and carries out the USB board's restarts. The
  // bound only catches a hang: a run that sends much takes longer under a sanitizer and load.
  bool RunToEnd(std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (uploader_->GetThreadRunning()) {
      ServiceUsbBoard();
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The same while waiting for a condition during a run.
  bool ServiceUntil(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
      ServiceUsbBoard();
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  TUp_Progress Slot(TUp_ProcessorType side, TUp_ProgressStep step) const {
    return uploader_->GetProgressSnapshot()[ProgressSlot(side, step)];
  }

  // The commands of 0x85 followed by one of the letters that reached the USB board.
  int UsbCommands(const std::string& command) const {
    const std::string frame = std::string(1, static_cast<char>(command.size())) + command;
    const auto frames = usb_board_->Core().FrameBytes();
    return static_cast<int>(std::count(frames.begin(), frames.end(), frame));
  }
  int LanCommands(const std::string& command) const {
    int n = 0;
    for (const auto& r : lan_board_->Requests(sim::LanRequestKind::Cmd)) n += r.command == command;
    return n;
  }

  // Whether the texts appear in the log in this order.
  bool InOrder(const std::vector<std::string>& fragments) const {
    const std::vector<std::string> texts = Texts(log_);
    auto at = texts.begin();
    for (const std::string& f : fragments) {
      at = std::find_if(at, texts.end(),
                        [&](const std::string& t) { return t.find(f) != std::string::npos; });
      if (at == texts.end()) return false;
      ++at;
    }
    return true;
  }

  bool HasKind3() const {
    for (const auto& m : host_.Messages()) {
      if (m.Kind == 3) return true;
    }
    return false;
  }

  TempDir markers_;
  FakeProgram ping_{"ping", {{"FAKE_PING_MARKER_DIR", markers_.Path()}}};
  FakeProgram nslookup_{"nslookup"};
  RecordingHost host_;
  std::unique_ptr<TQV_Uploader> uploader_;
  sim::SimUsbBoard* usb_board_ = nullptr;
  std::unique_ptr<sim::BoardCore> lan_core_;
  std::unique_ptr<sim::LanBoard> lan_board_;
  TQV_NetworkDevice* lan_device_ = nullptr;  // owned by the uploader
  // Removals the program's hotplug callback reported (its thread), and those told the board.
  std::atomic<int> usb_leaves_seen_{0};
  int usb_leaves_told_ = 0;
};

}  // namespace qv::test
