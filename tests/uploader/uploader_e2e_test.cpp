// The upload engine end to end: the real uploader, USB device and LAN device against the
// simulated boards (real libusb through umockdev, loopback TCP, the fake ping in its marker
// mode). The test thread is the GUI thread: it starts the runs, polls them as the window's
// timer does and carries out the USB board's unplug and re-plug.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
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

namespace qv::test {
namespace {

using Kind = RecordingHost::CallKind;
using Leave = sim::RestartPlan::Leave;

constexpr const char* kVersionText = "ZRV2 / 1A2B3C4D 1 / FW: W2-1.14_2025-07-21";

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
        [this](uint16_t vid, uint16_t pid) { uploader_->USBDetached(vid, pid); }));
  }

  sim::SimUsbBoard& AddUsbBoard(const sim::RestartPlan& plan = {}) {
    sim::SimUsbBoard& board =
        AddBoard(Board(sim::BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "1A2B3C4D"));
    sim::BoardState state;
    state.version_text = kVersionText;
    board.Core().SetState(state);
    board.Core().SetRestartPlan(plan);
    usb_board_ = &board;
    return board;
  }

  // The uploader's list holds the board: it becomes the USB side.
  void SelectUsb() {
    ASSERT_EQ(uploader_->EnumUsbDevices(true), 1);
    uploader_->SetUsbDevice(uploader_->GetUsbDeviceEntry(0));
  }

  // A LAN board on a free 127.0.0.N, answering ping through its markers, and its device.
  void AddLanBoard(const sim::RestartPlan& plan = {}) {
    lan_core_ = std::make_unique<sim::BoardCore>();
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

  void SelectLan() {
    auto device =
        std::make_unique<TQV_NetworkDevice>(log_.Id(), -1, nullptr, false, lan_board_->Ip(), "");
    device->SetTimings(FastLanTimings());
    lan_device_ = device.get();
    uploader_->SetNetDevice(std::move(device));
  }

  // Polls the run as the window's timer does and carries out the USB board's restarts.
  bool RunToEnd() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (uploader_->GetThreadRunning()) {
      testbed_->ServiceRestarts();
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The same while waiting for a condition during a run.
  bool ServiceUntil(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
      testbed_->ServiceRestarts();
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
  ScopedPathFirst ping_path_{FakeProgramDir("ping")};
  ScopedPathFirst nslookup_path_{FakeProgramDir("nslookup")};
  ScopedEnv marker_mode_{"FAKE_PING_MARKER_DIR", markers_.Path()};
  RecordingHost host_;
  std::unique_ptr<TQV_Uploader> uploader_;
  sim::SimUsbBoard* usb_board_ = nullptr;
  std::unique_ptr<sim::BoardCore> lan_core_;
  std::unique_ptr<sim::LanBoard> lan_board_;
  TQV_NetworkDevice* lan_device_ = nullptr;  // owned by the uploader
};

const std::string kFactory("\x85\x31", 2);
const std::string kReset("\x85\x50", 2);
const std::string kResetQ("\x85\x51", 2);

// ---- Factory partition -----------------------------------------------------------------------

TEST_F(EngineE2E, UsbFactoryRunSwitchesOnceAndFollowsTheBoardOffAndBackOnTheBus) {
  sim::SimUsbBoard& board = AddUsbBoard();
  MakeUploader();
  SelectUsb();
  ASSERT_EQ(uploader_->DoFactoryPartition(upp_USB), 3);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();

  EXPECT_EQ(UsbCommands(kFactory), 1);
  EXPECT_EQ(UsbCommands(kReset) + UsbCommands(kResetQ), 0);
  EXPECT_EQ(board.Core().Restarts(), 1);
  EXPECT_TRUE(board.Plugged());
  EXPECT_EQ(Slot(upp_USB, ustep_Reset).State, ups_Done);
  EXPECT_TRUE(host_.HasMessage("USB: Switch back to factory partition...", 0));
  EXPECT_FALSE(HasKind3());
  EXPECT_EQ(uploader_->UsbNameNeu(), "VID_303A&PID_4001#1A2B3C4D");
  EXPECT_TRUE(InOrder({"TUp_Thread.Create: upp=USB, blowed=False", "TUp_Thread.Execute START USB",
                       "TQV_Uploader.DoFactoryThread USB",
                       "TQV_Uploader.USBDetached -> state waitDetachedAttach",
                       "TQV_Uploader.USBAttached -> state waitAttached",
                       "TUp_Thread.Execute USB, Result=No error", "TUp_Thread.Execute END USB"}))
      << log_.Dump();

  // The board that came back opens as before.
  EXPECT_EQ(uploader_->OpenDevice(upp_USB, true, true), 0);
  uploader_->CloseDevice(upp_USB, false);
}

TEST_F(EngineE2E, LanFactoryRunWaitsForPingToFailAndToComeBack) {
  AddLanBoard();
  MakeUploader();
  SelectLan();
  // An open on the GUI thread shows the wait window; the run's opens on its worker do not.
  ASSERT_EQ(uploader_->OpenDevice(upp_LAN, true, true), 0);
  uploader_->CloseDevice(upp_LAN, false);
  const std::string connecting = "Connecting to " + lan_board_->Ip() + ":1024. Please wait...";
  ASSERT_EQ(host_.Calls(Kind::ShowSplash).size(), 1u);
  EXPECT_EQ(host_.Calls(Kind::ShowSplash)[0].Text, connecting);

  ASSERT_EQ(uploader_->DoFactoryPartition(upp_LAN), 3);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();
  EXPECT_EQ(LanCommands(kFactory), 1);
  EXPECT_EQ(LanCommands(kReset) + LanCommands(kResetQ), 0);
  EXPECT_EQ(lan_core_->Restarts(), 1);
  EXPECT_EQ(uploader_->ConfigAddress(), lan_board_->Ip());
  EXPECT_EQ(Slot(upp_LAN, ustep_Reset).State, ups_Done);
  EXPECT_EQ(host_.Calls(Kind::ShowSplash).size(), 1u);
  EXPECT_FALSE(HasKind3());
  EXPECT_TRUE(InOrder(
      {"TQV_Uploader.WaitDeviceReadyNet wait for ping failure IP=" + lan_board_->Ip(),
       "TQV_Uploader.WaitDeviceReadyNet Ping failed:",
       "TQV_Uploader.WaitDeviceReadyNet -> close connection",
       "TQV_Uploader.WaitDeviceReadyNet wait for ping success IP=" + lan_board_->Ip(),
       "TQV_Uploader.WaitDeviceReadyNet Ping ok", "TUp_Thread.Execute LAN, Result=No error"}))
      << log_.Dump();
}

TEST_F(EngineE2E, BothSidesSwitchInAWorkerEachTheUsbOneFirst) {
  AddUsbBoard();
  AddLanBoard();
  MakeUploader();
  SelectUsb();
  SelectLan();
  ASSERT_EQ(uploader_->DoFactoryBoth(), 3);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();
  EXPECT_EQ(UsbCommands(kFactory), 1);
  EXPECT_EQ(LanCommands(kFactory), 1);
  EXPECT_EQ(Slot(upp_USB, ustep_Reset).State, ups_Done);
  EXPECT_EQ(Slot(upp_LAN, ustep_Reset).State, ups_Done);
  EXPECT_TRUE(host_.HasMessage("Switch back to factory partition...", 0));
  EXPECT_FALSE(HasKind3());
  EXPECT_TRUE(InOrder({"TUp_Thread.Create: upp=USB", "TUp_Thread.Create: upp=LAN"}));
  EXPECT_EQ(Matching(log_, "Result=No error").size(), 2u) << log_.Dump();
}

TEST_F(EngineE2E, BothSidesWithOnlyAUsbBoardEndTheLanWorkerAsMissing) {
  AddUsbBoard();
  MakeUploader();
  SelectUsb();
  ASSERT_EQ(uploader_->DoFactoryBoth(), 3);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();
  EXPECT_TRUE(host_.HasMessage("Quiv device missing", 3));
  EXPECT_EQ(Matching(log_, "TUp_Thread.Execute LAN, Result=Quiv device missing").size(), 1u);
  EXPECT_EQ(Matching(log_, "TUp_Thread.Execute USB, Result=No error").size(), 1u);
  EXPECT_EQ(UsbCommands(kFactory), 1);
}

TEST_F(EngineE2E, AFailedLanLoginForgetsThePasswordOtherFailuresKeepIt) {
  AddLanBoard();
  MakeUploader();
  SelectLan();
  // The login is refused.
  lan_board_->Script(sim::LanRequestKind::Cmd, {sim::LanAnswer::Line("no")});
  uploader_->SetPassword("secret");
  ASSERT_EQ(uploader_->DoFactoryPartition(upp_LAN), 3);
  ASSERT_TRUE(RunToEnd());
  EXPECT_TRUE(host_.HasMessage("Login failed: invalid password", 3));
  EXPECT_FALSE(uploader_->PasswordSet());
  EXPECT_EQ(LanCommands(kFactory), 0);

  // The board refuses the connection itself: the password stays.
  lan_board_->SetDefaultAnswer(sim::LanRequestKind::Connect, sim::LanAnswer::Line("no"));
  uploader_->SetPassword("secret");
  ASSERT_EQ(uploader_->DoFactoryPartition(upp_LAN), 3);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(Matching(log_, "TUp_Thread.Execute LAN, Result=Open error").size(), 2u);
  EXPECT_TRUE(uploader_->PasswordSet());
  EXPECT_EQ(log_.Dump().find("736563726574"), std::string::npos);
}

// ---- Failures of the switch ------------------------------------------------------------------

struct FailureCase {
  const char* name;
  TUp_ProcessorType side;
  sim::RestartPlan plan;
  bool cancel;
  int32_t result;
  const char* wait_message;  // kind 4 ("" for none); <ip> stands for the board's address
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class EngineFailure : public EngineE2E, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EngineFailure, IsReportedClosesTheSideAndResetsNothing) {
  const FailureCase& c = GetParam();
  UseOneBoard(c.side, c.plan, FailingTiming());
  ASSERT_EQ(uploader_->DoFactoryPartition(c.side), 3);
  if (c.cancel) {
    ASSERT_TRUE(ServiceUntil([&] { return Slot(c.side, ustep_Reset).State == ups_Running; }));
    uploader_->SetCancelUpdate();
  }
  ASSERT_TRUE(RunToEnd()) << log_.Dump();

  const std::string target = TargetText(c.side);
  EXPECT_TRUE(host_.HasMessage(
      target + ": Switch back to Factory Partition failed: " + ResultCodeText(c.result), 3))
      << log_.Dump();
  EXPECT_EQ(Matching(log_, "TUp_Thread.Execute " + target + ", Result=" + ResultCodeText(c.result))
                .size(),
            1u);
  std::string wait_message = c.wait_message;
  if (const size_t at = wait_message.find("<ip>"); at != std::string::npos) {
    wait_message.replace(at, 4, lan_board_->Ip());
  }
  if (!wait_message.empty()) {
    EXPECT_TRUE(host_.HasMessage(wait_message, 4)) << wait_message;
  }
  EXPECT_EQ(Slot(c.side, ustep_Reset).State, ups_Failed);
  EXPECT_FALSE(uploader_->GetDevice(c.side)->PortOpen());
  if (c.side == upp_USB) {
    EXPECT_EQ(UsbCommands(kFactory), 1);
    EXPECT_EQ(UsbCommands(kReset) + UsbCommands(kResetQ), 0);
  } else {
    EXPECT_EQ(LanCommands(kFactory), 1);
    EXPECT_EQ(LanCommands(kReset) + LanCommands(kResetQ), 0);
  }
  if (c.result == -9) {
    const auto boxes = host_.Calls(Kind::ConfirmBlocking);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text,
              "Device will be installed. Please confirm when installation has finished");
    EXPECT_FALSE(boxes[0].OnGuiThread);
  } else {
    EXPECT_TRUE(host_.Calls(Kind::ConfirmBlocking).empty());
  }
}

const sim::RestartPlan kNeverLeaves{Leave::Never};
const sim::RestartPlan kNeverReturns{Leave::AfterClose, 0, false, 0};

INSTANTIATE_TEST_SUITE_P(
    Switch, EngineFailure,
    ::testing::Values(FailureCase{"UsbNeverLeaves", upp_USB, kNeverLeaves, false, -16, ""},
                      FailureCase{"UsbNeverReturns", upp_USB, kNeverReturns, false, -9, ""},
                      FailureCase{"UsbCancelled", upp_USB, kNeverLeaves, true, 1, ""},
                      FailureCase{"LanNeverStopsAnswering", upp_LAN, kNeverLeaves, false, -16,
                                  "LAN device reset failed"},
                      FailureCase{"LanNeverReturns", upp_LAN, kNeverReturns, false, -16,
                                  "No device IP <ip>..."},
                      FailureCase{"LanCancelled", upp_LAN, kNeverLeaves, true, 1, ""}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// ---- Reset -----------------------------------------------------------------------------------

struct ResetCase {
  const char* name;
  TUp_ProcessorType side;
  bool reset_q;
  sim::RestartPlan plan;
  int32_t result;
};

void PrintTo(const ResetCase& c, std::ostream* os) {
  *os << c.name;
}

class EngineReset : public EngineE2E, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(EngineReset, FromAWorkerOpensTheClosedSideSendsTheChosenCommandAndWaits) {
  const ResetCase& c = GetParam();
  UseOneBoard(c.side, c.plan, c.result == 0 ? FastTiming() : FailingTiming());
  uploader_->SetResetQ(c.reset_q);
  // As after a run: the LAN board is awaited back at its address.
  if (c.side == upp_LAN) uploader_->SetConfigAddress(lan_board_->Ip());
  ASSERT_EQ(
      uploader_->StartWorker(
          c.side, false, [this](TUp_ProcessorType side, bool) { return uploader_->DoReset(side); }),
      3);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();

  const std::string target = TargetText(c.side);
  EXPECT_EQ(Matching(log_, "TUp_Thread.Execute " + target + ", Result=" + ResultCodeText(c.result))
                .size(),
            1u)
      << log_.Dump();
  EXPECT_TRUE(InOrder({"TQV_Uploader.DoReset: OpenDevice", "TQV_Uploader.DoReset: Send reset cmd",
                       "TQV_Uploader.DoReset wait commands send"}));
  const std::string& sent = c.reset_q ? kResetQ : kReset;
  const std::string& other = c.reset_q ? kReset : kResetQ;
  if (c.side == upp_USB) {
    EXPECT_EQ(UsbCommands(sent), 1);
    EXPECT_EQ(UsbCommands(other), 0);
  } else {
    EXPECT_EQ(LanCommands(sent), 1);
    EXPECT_EQ(LanCommands(other), 0);
  }
  EXPECT_FALSE(uploader_->ResetQ());
  EXPECT_FALSE(uploader_->GetDevice(c.side)->PortOpen());
  EXPECT_EQ(host_.HasMessage("Reset " + target + " failed: " + ResultCodeText(c.result), 3),
            c.result != 0);
  EXPECT_EQ(Slot(c.side, ustep_Reset).State, c.result == 0 ? ups_Done : ups_Failed);
}

INSTANTIATE_TEST_SUITE_P(
    Board, EngineReset,
    ::testing::Values(ResetCase{"UsbP", upp_USB, false, {}, 0},
                      ResetCase{"UsbQ", upp_USB, true, {}, 0},
                      ResetCase{"LanP", upp_LAN, false, {}, 0},
                      ResetCase{"LanQ", upp_LAN, true, {}, 0},
                      ResetCase{"UsbNeverLeaves", upp_USB, false, kNeverLeaves, -16},
                      ResetCase{"LanNeverReturns", upp_LAN, true, kNeverReturns, -16}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qv::test
