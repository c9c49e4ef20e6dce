// The upload engine end to end: factory runs and the reset against the simulated boards.
#include "tests/uploader/engine_e2e_fixture.h"

namespace qv::test {
namespace {

using Kind = RecordingHost::CallKind;
using Leave = sim::RestartPlan::Leave;

// All three commands start with 0x85 and differ in the second byte: 0x31 switches to the factory
// partition, 0x50 and 0x51 are the two resets. The tests count them apart to show that a switch
// sends no reset.
const std::string kFactory("\x85\x31", 2);
const std::string kReset("\x85\x50", 2);
const std::string kResetQ("\x85\x51", 2);

const sim::RestartPlan kNeverLeaves{Leave::Never};
// The same plan ends differently by side: a USB switch gives -9, a LAN run gives -16.
const sim::RestartPlan kNeverReturns{Leave::AfterClose, 0, false, 0};
// Off the bus the moment it takes the command, before the program knows the command went out.
const sim::RestartPlan kLeavesAtCommand{Leave::AtCommand};

// ---- Factory partition -----------------------------------------------------------------------

class UsbFactoryRun : public EngineE2E, public ::testing::WithParamInterface<sim::RestartPlan> {};

// One USB run from start to end, once for each restart plan. The switch command itself makes the
// board restart, so the run must send it once and then follow the board by its detach and attach
// events.
TEST_P(UsbFactoryRun, SwitchesOnceAndFollowsTheBoardOffAndBackOnTheBus) {
  sim::SimUsbBoard& board = AddUsbBoard(GetParam());
  MakeUploader();
  SelectUsb();
  // 3 is what a successful start returns; the outcome of the run is known only after RunToEnd.
  ASSERT_EQ(uploader_->DoFactoryPartition(upp_USB), 3);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();

  EXPECT_EQ(UsbCommands(kFactory), 1);
  EXPECT_EQ(UsbCommands(kReset) + UsbCommands(kResetQ), 0);
  // One command and one restart together show that the switch was not sent again while the board
  // was away.
  EXPECT_EQ(board.Core().Restarts(), 1);
  EXPECT_TRUE(board.Plugged());
  EXPECT_EQ(Slot(upp_USB, ustep_Reset).State, ups_Done);
  EXPECT_TRUE(host_.HasMessage("USB: Switch back to factory partition...", 0));
  EXPECT_FALSE(HasKind3());
  EXPECT_EQ(uploader_->UsbNameNeu(), "VID_303A&PID_4001#1A2B3C4D");
  // The detach has to be seen before the attach, and both before the result. An attach taken first
  // could belong to the board before its restart.
  EXPECT_TRUE(InOrder({"TUp_Thread.Create: upp=USB, blowed=False", "TUp_Thread.Execute START USB",
                       "TQV_Uploader.DoFactoryThread USB",
                       "TQV_Uploader.USBDetached -> state waitDetachedAttach",
                       "TQV_Uploader.USBAttached -> state waitAttached",
                       "TUp_Thread.Execute USB, Result=No error", "TUp_Thread.Execute END USB"}))
      << log_.Dump();

  // The board that came back opens as before.
  EXPECT_EQ(uploader_->OpenDevice(upp_USB, true, true), 0);
  // Leaves the side closed after the check that it can be opened again.
  uploader_->CloseDevice(upp_USB, false);
}

// By default the board leaves once the program has let go of it.
INSTANTIATE_TEST_SUITE_P(Board, UsbFactoryRun,
                         ::testing::Values(sim::RestartPlan{}, kLeavesAtCommand),
                         [](const ::testing::TestParamInfo<sim::RestartPlan>& info) {
                           // The suite needs a different name for each plan. This choice tells
                           // just two apart, so a third plan needs a name of its own here.
                           return info.param.leave == Leave::AtCommand ? "LeavesAtTheCommand"
                                                                       : "LeavesAfterTheClose";
                         });

// The LAN counterpart: a network board sends no detach or attach events, so its restart is
// followed by ping.
TEST_F(EngineE2E, LanFactoryRunWaitsForPingToFailAndToComeBack) {
  AddLanBoard();
  MakeUploader();
  SelectLan();
  // An open on the GUI thread shows the wait window; the run's opens on its worker do not.
  ASSERT_EQ(uploader_->OpenDevice(upp_LAN, true, true), 0);
  uploader_->CloseDevice(upp_LAN, false);
  const std::string connecting = "Connecting to " + lan_board_->Ip() + ":1024. Please wait...";
  // Asserted, because the next line reads the first entry.
  ASSERT_EQ(host_.Calls(Kind::ShowSplash).size(), 1u);
  EXPECT_EQ(host_.Calls(Kind::ShowSplash)[0].Text, connecting);

  ASSERT_EQ(uploader_->DoFactoryPartition(upp_LAN), 3);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();
  EXPECT_EQ(LanCommands(kFactory), 1);
  EXPECT_EQ(LanCommands(kReset) + LanCommands(kResetQ), 0);
  EXPECT_EQ(lan_core_->Restarts(), 1);
  // The run leaves the board's address in the configuration, the one at which it is awaited back.
  EXPECT_EQ(uploader_->ConfigAddress(), lan_board_->Ip());
  EXPECT_EQ(Slot(upp_LAN, ustep_Reset).State, ups_Done);
  // Still the one window from the open above, so the run's worker has added none.
  EXPECT_EQ(host_.Calls(Kind::ShowSplash).size(), 1u);
  EXPECT_FALSE(HasKind3());
  // Ping has to fail before its success counts. Otherwise a board that has not yet restarted would
  // be taken for one that is back.
  EXPECT_TRUE(InOrder(
      {"TQV_Uploader.WaitDeviceReadyNet wait for ping failure IP=" + lan_board_->Ip(),
       "TQV_Uploader.WaitDeviceReadyNet Ping failed:",
       "TQV_Uploader.WaitDeviceReadyNet -> close connection",
       "TQV_Uploader.WaitDeviceReadyNet wait for ping success IP=" + lan_board_->Ip(),
       "TQV_Uploader.WaitDeviceReadyNet Ping ok", "TUp_Thread.Execute LAN, Result=No error"}))
      << log_.Dump();
}

// One call starts two workers, and each side must send its own command once and finish its own
// slot.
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
  // Only the creation of the workers is put in order; their ends are not, since they run side by
  // side.
  EXPECT_TRUE(InOrder({"TUp_Thread.Create: upp=USB", "TUp_Thread.Create: upp=LAN"}));
  // One good result for each worker.
  EXPECT_EQ(Matching(log_, "Result=No error").size(), 2u) << log_.Dump();
}

// A missing LAN board does not stop the call: it still returns 3, the LAN worker ends with the
// missing device as its result, and the USB side completes its switch.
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

// Two runs that both end as an open error but differ in what happens to the password.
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
  // After the refused login nothing more may be sent, the switch least of all.
  EXPECT_EQ(LanCommands(kFactory), 0);

  // The board refuses the connection itself: the password stays.
  lan_board_->SetDefaultAnswer(sim::LanRequestKind::Connect, sim::LanAnswer::Line("no"));
  // Set anew because the first run has just cleared it.
  uploader_->SetPassword("secret");
  ASSERT_EQ(uploader_->DoFactoryPartition(upp_LAN), 3);
  ASSERT_TRUE(RunToEnd());
  // The log is not marked between the runs, so the count of two covers both.
  EXPECT_EQ(Matching(log_, "TUp_Thread.Execute LAN, Result=Open error").size(), 2u);
  EXPECT_TRUE(uploader_->PasswordSet());
  // The bytes are "secret" in hex, the form in which a logged command would show it.
  EXPECT_EQ(log_.Dump().find("736563726574"), std::string::npos);
}

// ---- Choosing another device ----------------------------------------------------------------

// A board left while it is open is closed first: the USB board gets its stop, its user is
// unregistered and the device's reader ends; the LAN device goes with the uploader's own.
TEST_F(EngineE2E, AnOpenBoardIsClosedWhenAnotherDeviceOrNoneIsChosen) {
  // The length is given explicitly and covers all three bytes; the frame is compared whole.
  const std::string stop("\x02\x85\x60", 3);
  struct Case {
    const char* what;
    TUp_ProcessorType side;
    std::function<void()> change;
  } cases[] = {
      {"no USB device", upp_USB, [this] { uploader_->SetUsbDevice(nullptr); }},
      {"another USB board", upp_USB, [this] { uploader_->SetUsbDevice(UsbEntry("55667788")); }},
      {"no LAN device", upp_LAN, [this] { uploader_->SetNetDevice(nullptr); }},
  };
  // This reference stays on the first USB board, so the stop and the unregistering are looked for
  // on the board that is left, not on the one chosen instead.
  sim::SimUsbBoard& board = AddUsbBoard();
  AddUsbBoard({}, "55667788");
  AddLanBoard();
  MakeUploader(CheckTiming());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.side == upp_USB) {
      ChooseUsb("1A2B3C4D");
    } else {
      SelectLan();
    }
    ASSERT_EQ(uploader_->OpenDevice(c.side, false, true), 0) << log_.Dump();
    // Kept for the USB checks after the change, where the device object outlives the choice. In
    // the LAN row it must not be used afterwards, because the uploader destroys the device it
    // owned.
    TQV_BaseDevice* device = uploader_->GetDevice(c.side);
    // Counts the stop frames anew at each call. The two USB rows use the same board, so only the
    // difference from the count taken before the change means anything.
    const auto stops = [&] {
      const auto frames = board.Core().FrameBytes();
      return std::count(frames.begin(), frames.end(), stop);
    };
    const auto stops_before = stops();
    const size_t disconnects = lan_board_->Requests(sim::LanRequestKind::Disconnect).size();
    if (c.side == upp_USB) {
      // Registration reaches the board with some delay. Without waiting for it, the later check
      // that the user is gone could pass before the user was ever there.
      ASSERT_TRUE(Eventually([&] { return board.Core().UserRegistered(1); }));
      EXPECT_TRUE(device->IsActive());
    }
    log_.Mark();

    c.change();
    if (c.side == upp_USB) {
      // Holds for both USB rows: the side now has either no device or the other board's.
      EXPECT_NE(uploader_->GetDevice(upp_USB), device);
      EXPECT_FALSE(device->IsActive());
      EXPECT_FALSE(device->PortOpen());
      EXPECT_TRUE(Eventually([&] { return !board.Core().UserRegistered(1); }));
      EXPECT_EQ(stops(), stops_before + 1);
      EXPECT_EQ(Matching(log_, "TQV_Uploader.CloseDevice USB ").size(), 1u) << log_.Dump();
    } else {
      // The device the uploader owned is gone with its connection.
      EXPECT_EQ(uploader_->GetDevice(upp_LAN), nullptr);
      // The disconnect arrives at the simulated board after the call, so it is polled for; the
      // count must rise above the one taken before.
      EXPECT_TRUE(Eventually([&] {
        return lan_board_->Requests(sim::LanRequestKind::Disconnect).size() > disconnects;
      }));
    }
  }
}

// ---- Failures of the switch ------------------------------------------------------------------

struct FailureCase {
  const char* name;
  TUp_ProcessorType side;
  sim::RestartPlan plan;
  bool cancel;
  // The code the worker must end with, which is also turned into the text looked for in messages
  // and log.
  int32_t result;
  const char* wait_message;  // kind 4 ("" for none); <ip> stands for the board's address
};

// Found by the test framework through the namespace, so a failing case is printed by name instead
// of as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class EngineFailure : public EngineE2E, public ::testing::WithParamInterface<FailureCase> {};

// Each case starts one switch that cannot succeed. Whatever the cause, the side must end closed
// with a failed slot, the switch sent once and no reset sent to rescue it.
TEST_P(EngineFailure, IsReportedClosesTheSideAndResetsNothing) {
  const FailureCase& c = GetParam();
  UseOneBoard(c.side, c.plan, FailingTiming());
  // The pings of a LAN board that never leaves end the reset wait too soon for a test thread
  // on a loaded machine to catch it: the board keeps its answer to the switch instead, so the
  // run is known to wait there when the cancel comes, and the reset wait takes it at once.
  const bool hold_switch = c.cancel && c.side == upp_LAN;
  if (hold_switch) lan_board_->HoldAnswersFromCommand(kFactory);
  ASSERT_EQ(uploader_->DoFactoryPartition(c.side), 3);
  if (hold_switch) {
    // The order matters: first the board has the command, then the cancel is set, then the answer
    // is released. Releasing it earlier could let the run finish its wait before the cancel is
    // there.
    ASSERT_TRUE(ServiceUntil([&] { return LanCommands(kFactory) == 1; })) << log_.Dump();
    uploader_->SetCancelUpdate();
    lan_board_->HoldAnswers(false);
  } else if (c.cancel) {
    // For USB the running slot is the sign that the run has begun the reset step, so the cancel
    // lands in it and not before the command.
    ASSERT_TRUE(ServiceUntil([&] { return Slot(c.side, ustep_Reset).State == ups_Running; }))
        << log_.Dump();
    uploader_->SetCancelUpdate();
  }
  ASSERT_TRUE(RunToEnd()) << log_.Dump();

  const std::string target = TargetText(c.side);
  const std::string failed = target + ": Switch back to Factory Partition failed: ";
  if (c.cancel) {
    // The user's own cancel is no failure: the wait said "Canceled by user", nothing more.
    EXPECT_TRUE(host_.HasMessage("Canceled by user", 0));
    // Looks through all messages for the failure text, whatever their kind.
    for (const auto& m : host_.Messages()) EXPECT_EQ(m.Text.find(failed), std::string::npos);
  } else {
    EXPECT_TRUE(host_.HasMessage(failed + ResultCodeText(c.result), 3)) << log_.Dump();
  }
  EXPECT_EQ(Matching(log_, "TUp_Thread.Execute " + target + ", Result=" + ResultCodeText(c.result))
                .size(),
            1u);
  // A copy is made because the text is changed below; the address is known only at run time, while
  // the case table is fixed earlier.
  std::string wait_message = c.wait_message;
  if (const size_t at = wait_message.find("<ip>"); at != std::string::npos) {
    wait_message.replace(at, 4, lan_board_->Ip());
  }
  if (!wait_message.empty()) {
    EXPECT_TRUE(host_.HasMessage(wait_message, 4)) << wait_message;
  }
  EXPECT_EQ(Slot(c.side, ustep_Reset).State, ups_Failed);
  // The device is still chosen after the failure; only its port must be closed.
  EXPECT_FALSE(uploader_->GetDevice(c.side)->PortOpen());
  if (c.side == upp_USB) {
    EXPECT_EQ(UsbCommands(kFactory), 1);
    EXPECT_EQ(UsbCommands(kReset) + UsbCommands(kResetQ), 0);
  } else {
    EXPECT_EQ(LanCommands(kFactory), 1);
    EXPECT_EQ(LanCommands(kReset) + LanCommands(kResetQ), 0);
  }
  // Only the USB board that never comes back gives -9. The run then asks once whether the device
  // has been installed, and the question must come from the worker, which blocks on it.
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

// A board that never leaves gives -16 on both sides. The cancelled cases use the same plan, so the
// board does not end the wait by itself and the cancel decides the result 1.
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
  // Chooses the command: false sends 85 50, true sends 85 51.
  bool reset_q;
  sim::RestartPlan plan;
  int32_t result;
};

// Same purpose as the printer above, for the reset cases.
void PrintTo(const ResetCase& c, std::ostream* os) {
  *os << c.name;
}

class EngineReset : public EngineE2E, public ::testing::WithParamInterface<ResetCase> {};

// DoReset runs in a worker on a side that nobody has opened, so it must open the port, send one
// reset command, wait for it to go out and close the port again.
TEST_P(EngineReset, FromAWorkerOpensTheClosedSideSendsTheChosenCommandAndWaits) {
  const ResetCase& c = GetParam();
  // Cases that should fail use the timing meant for failures, so the wait for a board that stays
  // away or never leaves can run out.
  UseOneBoard(c.side, c.plan, c.result == 0 ? FastTiming() : FailingTiming());
  // Set before the worker starts, since DoReset reads the choice there.
  uploader_->SetResetQ(c.reset_q);
  // As after a run: the LAN board is awaited back at its address.
  if (c.side == upp_LAN) uploader_->SetConfigAddress(lan_board_->Ip());
  // The worker is handed a function that calls DoReset directly and ignores its second argument.
  // As with the switch, 3 means it has started.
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
  // Proves the order of the steps: open, send, then wait for the command to leave the queue.
  EXPECT_TRUE(InOrder({"TQV_Uploader.DoReset: OpenDevice", "TQV_Uploader.DoReset: Send reset cmd",
                       "TQV_Uploader.DoReset wait commands send"}));
  // One of the two commands must have been sent once and the other not at all, so a wrong choice
  // fails twice.
  const std::string& sent = c.reset_q ? kResetQ : kReset;
  const std::string& other = c.reset_q ? kReset : kResetQ;
  if (c.side == upp_USB) {
    EXPECT_EQ(UsbCommands(sent), 1);
    EXPECT_EQ(UsbCommands(other), 0);
  } else {
    EXPECT_EQ(LanCommands(sent), 1);
    EXPECT_EQ(LanCommands(other), 0);
  }
  // The choice is used up by one reset: it is false again even in the cases that set it, and the
  // next reset goes back to 85 50.
  EXPECT_FALSE(uploader_->ResetQ());
  EXPECT_FALSE(uploader_->GetDevice(c.side)->PortOpen());
  // One comparison covers both directions: a failed reset must show the message and a good one
  // must not.
  EXPECT_EQ(host_.HasMessage("Reset " + target + " failed: " + ResultCodeText(c.result), 3),
            c.result != 0);
  EXPECT_EQ(Slot(c.side, ustep_Reset).State, c.result == 0 ? ups_Done : ups_Failed);
}

// Both commands are tried on both sides with the default plan. The USB board that leaves at the
// command is tried with each command too, as the board may vanish before the program knows that
// the command went out; that still counts as success.
INSTANTIATE_TEST_SUITE_P(
    Board, EngineReset,
    ::testing::Values(ResetCase{"UsbP", upp_USB, false, {}, 0},
                      ResetCase{"UsbQ", upp_USB, true, {}, 0},
                      ResetCase{"LanP", upp_LAN, false, {}, 0},
                      ResetCase{"LanQ", upp_LAN, true, {}, 0},
                      ResetCase{"UsbLeavesAtTheCommand", upp_USB, false, kLeavesAtCommand, 0},
                      ResetCase{"UsbQLeavesAtTheCommand", upp_USB, true, kLeavesAtCommand, 0},
                      ResetCase{"UsbNeverLeaves", upp_USB, false, kNeverLeaves, -16},
                      ResetCase{"LanNeverReturns", upp_LAN, true, kNeverReturns, -16}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qv::test
