// The main window's run control without a window: names, the grid's rows, which controls are
// usable, what Start runs and what each tick of the progress timer decides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/run_control.h"

namespace qv {
namespace {

// The texts are compared letter for letter, so a changed spelling in the program has to be changed
// here too. The numbers 4 and 3, which match none of the names tested here, give an empty string
// and no failure.
TEST(RunControl, FunctionAndConnectionNamesAsTheUserSeesThem) {
  EXPECT_EQ(GetFunctionName(ft_firmware), "Update Firmware");
  EXPECT_EQ(GetFunctionName(ft_config), "Write Configration");
  EXPECT_EQ(GetFunctionName(ft_fpga), "Update FPGA");
  EXPECT_EQ(GetFunctionName(ft_factory), "Reset to factory partition");
  EXPECT_EQ(GetFunctionName(4), "");
  EXPECT_EQ(GetConnectionName(con_Both), "Both");
  EXPECT_EQ(GetConnectionName(con_LAN), "LAN");
  EXPECT_EQ(GetConnectionName(con_USB), "USB");
  EXPECT_EQ(GetConnectionName(3), "");
}

// Row 0 is the header and six rows follow; row r is checked against entry r - 1 of both lists. For
// ft_config, row 3 gives step 3 with "Write config", row 4 jumps to step 6 with "Reset", and rows
// 5 and 6 have no step and show "-".
TEST(RunControl, EachFunctionsRowsTheirStepsAndCaptions) {
  const struct {
    TUpFunction function;
    // Step numbers are shared by the functions, so a function that leaves steps out has gaps:
    // ft_firmware goes from 1 to 4. A new case needs six entries here and in captions, because the
    // loop below reads six without looking at the size.
    std::vector<int> steps;  // rows 1-6, -1 without a step
    // The caption depends on the function as well as on the step: step 5 reads "Program" for
    // firmware and "FPGA action" for the FPGA.
    std::vector<std::string> captions;
  } cases[] = {
      {ft_firmware,
       {0, 1, 4, 5, 6, -1},
       {"Read version", "Read config", "Transmit code", "Program", "Reset", "-"}},
      {ft_config,
       {0, 1, 3, 6, -1, -1},
       {"Read version", "Read config", "Write config", "Reset", "-", "-"}},
      {ft_fpga,
       {0, 1, 2, 4, 5, 6},
       {"Read version", "Read config", "Read IDs", "Transmit code", "FPGA action", "Reset"}},
      {ft_factory, {0, 1, 6, -1, -1, -1}, {"Read version", "Read config", "Reset", "-", "-", "-"}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(StepOfRow(c.function, 0)) << "the header row has no step";
    EXPECT_FALSE(StepOfRow(c.function, 7));
    for (int row = 1; row <= 6; ++row) {
      // A row without a step is turned into -1 for the comparison, since 0 is a real step, the
      // version read, and could not stand for "none".
      const auto step = StepOfRow(c.function, row);
      EXPECT_EQ(step ? int(*step) : -1, c.steps[row - 1]) << c.function << " row " << row;
      EXPECT_EQ(RowCaption(c.function, row), c.captions[row - 1]) << c.function << " row " << row;
    }
  }
}

// The state goes before the count: a done step is 100 whatever its position. For the others the
// share is rounded down: 5 of 20 gives 25, and 3 of 600 is half a percent and gives 0. A record
// with a Total of 0 must not lead to a division; it gives 100 when done and 0 in ups_None.
TEST(RunControl, AFinishedStepShowsAHundredPercentWhereverItsCountStopped) {
  const struct {
    // The braces below fill State, Position and Total in this order, so {ups_Failed, 5, 20} is a
    // step that failed at 5 of 20.
    TUp_Progress record;
    int64_t percent;
  } cases[] = {
      {{ups_Done, 2, 100}, 100},  // a version read that ended after two time-out ticks
      {{ups_Done, 1, 600}, 100},  // a restart wait that saw the board at its first try
      {{ups_Done, 0, 0}, 100},    // nothing was planned
      {{ups_Done, 7, 7}, 100},     {{ups_Running, 2, 100}, 2},
      {{ups_Failed, 5, 20}, 25},  // a failed step keeps where it stopped
      {{ups_Detached, 3, 600}, 0}, {{ups_Attached, 300, 600}, 50},
      {{ups_None, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GridPercent(c.record), c.percent)
        << ProgressStateText(c.record.State) << " " << c.record.Position << "/" << c.record.Total;
  }
}

TEST(RunControl, WhichControlsAreUsable) {
  // Facts: idle, function, profi, hrx (device and reported), Both ticked, USB entries, device
  // selected, file empty, ESP modified, HRX modified, FPGA action ticked.
  struct Case {
    const char* what;
    TControlFacts f;
    TControlStates want;
  };
  // Facts under which firmware can start. What is not set here, Idle among it, keeps the default
  // of TControlFacts, so a new default there changes what these cases test.
  auto facts = [](TUpFunction fn) {
    TControlFacts f;
    f.Function = fn;
    f.DeviceSelected = true;
    f.FileTextEmpty = false;
    f.FpgaActionTicked = true;
    f.EspModified = true;
    return f;
  };
  // Takes the facts by value and returns the changed copy, so no case alters another. The change
  // has to take its parameter by reference, as the lambdas below do; one that took it by value
  // would leave the facts as they were.
  auto with = [](TControlFacts f, auto change) {
    change(f);
    return f;
  };
  // GbFunction, RbBoth, ClearComboNet, Force, GbDevice, FileControls, BtnFileInfo, BtnStart
  const Case cases[] = {
      {"standard firmware, idle",
       facts(ft_firmware),
       {true, true, false, fc_None, true, true, false, true}},
      {"a run: groups and Start off",
       with(facts(ft_firmware), [](auto& f) { f.Idle = false; }),
       {false, true, false, fc_None, false, false, false, false}},
      {"no device selected",
       with(facts(ft_firmware), [](auto& f) { f.DeviceSelected = false; }),
       {true, true, false, fc_None, true, true, false, false}},
      {"standard firmware needs no file",
       with(facts(ft_firmware), [](auto& f) { f.FileTextEmpty = true; }),
       {true, true, false, fc_None, true, true, false, true}},
      {"professional firmware needs a file",
       with(facts(ft_firmware),
            [](auto& f) {
              // The empty file field stops Start together with Profi; the case before has the same
              // empty field without Profi and keeps Start on.
              f.Profi = true;
              f.FileTextEmpty = true;
            }),
       {true, true, false, fc_None, true, true, false, false}},
      {"factory: Both, no file",
       with(facts(ft_factory), [](auto& f) { f.Profi = true; }),
       {true, true, false, fc_None, true, false, false, true}},
      {"configuration with Both ticked and a USB entry -> USB",
       with(facts(ft_config),
            [](auto& f) {
              // A configuration has no run on Both, so a ticked Both has to give way to one side.
              // One USB entry leads to fc_USB; the next case leaves UsbEntries at its default and
              // gets fc_LAN. Start stays usable in both.
              f.RbBothSelected = true;
              f.UsbEntries = 1;
            }),
       {true, false, false, fc_USB, true, false, false, true}},
      {"configuration with Both ticked and no USB entry -> LAN",
       with(facts(ft_config), [](auto& f) { f.RbBothSelected = true; }),
       {true, false, false, fc_LAN, true, false, false, true}},
      {"configuration unchanged",
       with(facts(ft_config), [](auto& f) { f.EspModified = false; }),
       {true, false, false, fc_None, true, false, false, false}},
      {"configuration of an HRX board needs the HRX window changed too",
       with(facts(ft_config), [](auto& f) { f.HrxReported = true; }),
       {true, false, false, fc_None, true, false, false, false}},
      {"configuration of an HRX board, both changed",
       with(facts(ft_config),
            [](auto& f) {
              // EspModified is already set by facts(). HrxReported adds HrxModified as a second
              // condition, which is why Start is off in the case before and on in this one.
              f.HrxReported = true;
              f.HrxModified = true;
            }),
       {true, false, false, fc_None, true, false, false, true}},
      {"HRX device: Both off, the LAN choice cleared, USB forced",
       with(facts(ft_firmware),
            [](auto& f) {
              // USB is forced because of HrxDevice and not because of a USB entry: UsbEntries
              // stays at its default, which led to fc_LAN for the configuration above.
              f.HrxDevice = true;
              f.RbBothSelected = true;
            }),
       {true, false, true, fc_USB, true, true, false, true}},
      {"FPGA with a file: file information",
       with(facts(ft_fpga), [](auto& f) { f.Profi = true; }),
       {true, false, false, fc_None, true, true, true, true}},
      {"FPGA without an action ticked",
       with(facts(ft_fpga),
            [](auto& f) {
              // BtnFileInfo depends on the file and Start on both the file and a ticked action, so
              // here the two part: the file can be looked at, but nothing can be started.
              f.Profi = true;
              f.FpgaActionTicked = false;
            }),
       {true, false, false, fc_None, true, true, true, false}},
      {"FPGA without a file",
       with(facts(ft_fpga),
            [](auto& f) {
              // The reverse of the case before: the action is ticked, but without a file both
              // BtnFileInfo and Start go off.
              f.Profi = true;
              f.FileTextEmpty = true;
            }),
       {true, false, false, fc_None, true, true, false, false}},
      {"FPGA during a run",
       with(facts(ft_fpga),
            [](auto& f) {
              // The file and the ticked action would allow BtnFileInfo and Start; the run
              // overrides them and switches every control of this case off.
              f.Profi = true;
              f.Idle = false;
            }),
       {false, false, false, fc_None, false, false, false, false}},
  };
  // The fields are compared one by one with EXPECT, which does not stop at a failure, so a single
  // pass reports each control that differs together with the case it belongs to.
  for (const Case& c : cases) {
    const TControlStates s = DecideControls(c.f);
    EXPECT_EQ(s.GbFunction, c.want.GbFunction) << c.what;
    EXPECT_EQ(s.RbBoth, c.want.RbBoth) << c.what;
    EXPECT_EQ(s.ClearComboNet, c.want.ClearComboNet) << c.what;
    EXPECT_EQ(s.Force, c.want.Force) << c.what;
    EXPECT_EQ(s.GbDevice, c.want.GbDevice) << c.what;
    EXPECT_EQ(s.FileControls, c.want.FileControls) << c.what;
    EXPECT_EQ(s.BtnFileInfo, c.want.BtnFileInfo) << c.what;
    EXPECT_EQ(s.BtnStart, c.want.BtnStart) << c.what;
  }
}

// The edition decides as much as the function: firmware over USB is so_UpdateStream for standard
// and so_Update for profi, and the FPGA over USB is so_FpgaStream for fpga and so_Fpga for profi.
// In the profi edition con_Both has operations of its own, for firmware and for the factory
// partition.
TEST(RunControl, WhatStartRunsByEditionFunctionAndConnection) {
  const TEditionFlags standard{false, false}, profi{true, false}, fpga{false, true};
  const struct {
    TEditionFlags edition;
    TUpFunction function;
    TUpConnection connection;
    TUpRunState state;
    TStartOperation operation;
    TUp_ProcessorType side;
    const char* function_line;
    const char* operation_line;
  } cases[] = {
      {standard, ft_firmware, con_Both, rs_Firmware, so_UpdateStream, upp_LAN, "ft_firmware",
       "DoUpdateStream"},
      {standard, ft_firmware, con_USB, rs_Firmware, so_UpdateStream, upp_USB, "ft_firmware",
       "DoUpdateStream"},
      {profi, ft_firmware, con_USB, rs_Firmware, so_Update, upp_USB, "ft_firmware",
       "DoUpdate(USB)"},
      {profi, ft_firmware, con_LAN, rs_Firmware, so_Update, upp_LAN, "ft_firmware",
       "DoUpdate(Net)"},
      {profi, ft_firmware, con_Both, rs_Firmware, so_UpdateBoth, upp_LAN, "ft_firmware",
       "DoUpdateBoth"},
      {standard, ft_config, con_USB, rs_Config, so_Config, upp_USB, "ft_config", "DoConfig(USB)"},
      {profi, ft_config, con_LAN, rs_Config, so_Config, upp_LAN, "ft_config", "DoConfig(Net)"},
      {fpga, ft_fpga, con_USB, rs_Fpga, so_FpgaStream, upp_USB, "ft_fpga",
       "DoFpgaStream(USB, ft_MicroSemi)"},
      {profi, ft_fpga, con_USB, rs_Fpga, so_Fpga, upp_USB, "ft_fpga", "DoFpga(USB)"},
      {profi, ft_fpga, con_LAN, rs_Fpga, so_Fpga, upp_LAN, "ft_fpga", "DoFpga(Net)"},
      {profi, ft_factory, con_USB, rs_Factory, so_FactoryPartition, upp_USB, "", "DoFactory(USB)"},
      {profi, ft_factory, con_LAN, rs_Factory, so_FactoryPartition, upp_LAN, "", "DoFactory(Net)"},
      {profi, ft_factory, con_Both, rs_Factory, so_FactoryBoth, upp_LAN, "", "DoFactoryBoth"},
  };
  for (const auto& c : cases) {
    const TStartPlan p = PlanStart(c.edition, c.function, c.connection);
    // The connection is part of the failure text because "DoUpdateStream" stands in two rows and
    // would not tell them apart.
    const std::string what = std::string(c.operation_line) + " " + GetConnectionName(c.connection);
    EXPECT_EQ(p.State, c.state) << what;
    EXPECT_EQ(p.Operation, c.operation) << what;
    // Side is left out for these three operations, so what their rows hold in the side column
    // tests nothing. The remaining operations work on one board, and there a wrong Side would mean
    // the wrong board.
    if (c.operation != so_UpdateStream && c.operation != so_UpdateBoth &&
        c.operation != so_FactoryBoth) {
      EXPECT_EQ(p.Side, c.side) << what;
    }
    // An empty function_line, as in the factory rows, expects a FunctionLine that is empty
    // altogether: the prefix alone would fail the check.
    EXPECT_EQ(p.FunctionLine,
              *c.function_line ? std::string("TMainForm.BtnStartClick ") + c.function_line : "")
        << what;
    EXPECT_EQ(p.OperationLine, std::string("TMainForm.BtnStartClick ") + c.operation_line) << what;
  }
}

// A run that updates both boards needs both read: a side that was not fails at once while the
// other board is updated. Runs on one side, and functions without a run on both, are not held.
TEST(RunControl, ARunOnBothBoardsStartsOnlyOnceBothWereRead) {
  const TEditionFlags standard{false, false}, profi{true, false}, fpga{false, true};
  const struct {
    const char* edition_name;
    TEditionFlags edition;
    TUpFunction function;
    TUpConnection connection;
    bool both;  // NeedsBothSides
  } runs[] = {
      {"standard", standard, ft_firmware, con_Both, true},
      {"standard", standard, ft_factory, con_Both, true},
      {"standard", standard, ft_factory, con_USB, false},
      {"standard", standard, ft_config, con_USB, false},
      {"profi", profi, ft_firmware, con_Both, true},
      {"profi", profi, ft_firmware, con_USB, false},
      {"profi", profi, ft_firmware, con_LAN, false},
      {"profi", profi, ft_factory, con_Both, true},
      {"profi", profi, ft_factory, con_USB, false},
      {"profi", profi, ft_factory, con_LAN, false},
      {"profi", profi, ft_config, con_USB, false},
      {"profi", profi, ft_config, con_LAN, false},
      {"profi", profi, ft_fpga, con_USB, false},
      {"profi", profi, ft_fpga, con_LAN, false},
      {"fpga", fpga, ft_fpga, con_USB, false},
  };
  // Each run is tried with all four combinations of read boards, so a run on one side is also
  // tried with neither board read.
  const struct {
    bool usb_read, lan_read;
  } reads[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& r : runs) {
    EXPECT_EQ(NeedsBothSides(r.edition, r.function, r.connection), r.both)
        << r.edition_name << " " << GetFunctionName(r.function) << " "
        << GetConnectionName(r.connection);
    for (const auto& read : reads) {
      // The other conditions for Start are met here, so the two read flags alone can hold it back.
      // A run on both boards has Start usable for {true, true} and for none of the other three
      // pairs; the other runs have it usable for all four.
      TControlFacts f;
      f.Function = r.function;
      f.Profi = r.edition.Profi;
      f.DeviceSelected = true;
      f.FileTextEmpty = false;
      f.FpgaActionTicked = true;
      f.EspModified = true;
      // The fact comes from NeedsBothSides while the expected result comes from the table, so the
      // two functions are tested as they work together: a wrong answer from the first shows in the
      // state of Start as well.
      f.BothRun = NeedsBothSides(r.edition, r.function, r.connection);
      f.UsbRead = read.usb_read;
      f.LanRead = read.lan_read;
      EXPECT_EQ(DecideControls(f).BtnStart, !r.both || (read.usb_read && read.lan_read))
          << r.edition_name << " " << GetFunctionName(r.function) << " "
          << GetConnectionName(r.connection) << " USB read " << read.usb_read << " LAN read "
          << read.lan_read;
    }
  }
}

// The text is empty when both boards were read, so a caller can take an empty text as "nothing to
// report". One unread board is named in the singular, two are joined as "USB and LAN boards", and
// the function has the name GetFunctionName gives it.
TEST(RunControl, TheMessageOfARunOnBothBoardsNamesTheSidesItLacks) {
  const struct {
    TUpFunction function;
    bool usb_read, lan_read;
    const char* text;
  } cases[] = {
      {ft_firmware, true, true, ""},
      {ft_firmware, true, false, "LAN board not read: Update Firmware needs both boards"},
      {ft_firmware, false, true, "USB board not read: Update Firmware needs both boards"},
      {ft_firmware, false, false, "USB and LAN boards not read: Update Firmware needs both boards"},
      {ft_factory, true, false, "LAN board not read: Reset to factory partition needs both boards"},
      {ft_factory, false, true, "USB board not read: Reset to factory partition needs both boards"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MissingSidesText(c.function, c.usb_read, c.lan_read), c.text);
  }
}

// Each side that did its work says so, whatever the other side did.
TEST(RunControl, EverySideThatReturnedNothingButZeroSaysItIsDone) {
  // An empty optional is a side that gave no result. It has to be kept apart from upr_NoError:
  // taken for a zero, it would report a board as done that did no work.
  const std::optional<int32_t> none, ok = upr_NoError, failed = upr_InvalidParameter,
                                     cancelled = upr_Canceled;
  const std::string done = "Firmware update done";
  const std::string usb = "USB: " + done, lan = "LAN: " + done;
  const struct {
    // The pair is given as USB, then LAN, and the lines come out in the same order. A failed or
    // cancelled side adds no line of its own and does not suppress the other's: {ok, failed} gives
    // just the USB line.
    std::optional<int32_t> usb, lan;
    std::vector<std::string> lines;
  } cases[] = {
      {ok, ok, {usb, lan}},   {ok, failed, {usb}},        {failed, ok, {lan}},
      {ok, cancelled, {usb}}, {cancelled, ok, {lan}},     {failed, failed, {}},
      {ok, none, {usb}},      {none, ok, {lan}},          {none, none, {}},
      {failed, none, {}},     {cancelled, cancelled, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunDoneLines({c.usb, c.lan}, done), c.lines)
        << "USB " << c.usb.value_or(99) << " LAN " << c.lan.value_or(99);
  }
}

// A run on a manual clock: the engine's answers are scripted per tick.
class RunTicks : public ::testing::Test {
 protected:
  // Builds one tick from the fixture's fields, which a test sets beforehand, and passes it to the
  // controller. The controller keeps its state between calls, so the order of the calls is part of
  // each test.
  TRunActions Tick() {
    TRunTick t;
    t.Progress = progress;
    t.UsbActive = usb_active;
    t.LanActive = lan_active;
    t.ModalOpen = modal;
    t.NowMs = now;
    // Counts the question and answers "running" as long as running_polls is above zero. With 2 the
    // answers are true, true, false; the count then goes below zero and the answer stays false.
    t.ThreadRunning = [this] {
      ++polls;
      return running_polls-- > 0;
    };
    t.TokenHeld = [this] { return token_held; };
    // Moved on after NowMs was taken: the first tick runs at 1000 and the second at 1050. Between
    // calls the field therefore holds the time of the next tick, which the tests on time limits
    // rely on.
    now += 50;
    return run.Tick(t);
  }
  // Puts level and text into one string, "W " in front of a warning, so that one comparison covers
  // the wording, the level and the order of the lines.
  static std::vector<std::string> Texts(const TRunActions& a) {
    std::vector<std::string> out;
    for (const TRunLogLine& l : a.Log) out.push_back((l.Warning ? "W " : "") + l.Text);
    return out;
  }

  TRunController run;
  TUp_ProgressArray progress{};
  bool usb_active = false;
  bool lan_active = false;
  bool modal = false;
  // True by default, so the tests that compare whole logs do not get the extra line about the
  // password.
  bool token_held = true;
  uint64_t now = 1000;
  // At 0 the first poll already finds the workers ended. A test that just calls Tick() once after
  // SetRunState is thereby in the LastRun phase.
  int running_polls = 0;
  int polls = 0;
};

TEST_F(RunTicks, TwoWorkersThatEndAtTheThirdPollEndTheRunOnTheTickAfter) {
  run.SetRunState(rs_Firmware);
  running_polls = 2;
  EXPECT_TRUE(Tick().Log.empty());
  EXPECT_TRUE(Tick().Log.empty());
  // The third poll is the first to answer false. This tick sets LastRun and no more: the timer
  // runs on and the state stays, so the end takes one further tick.
  TRunActions third = Tick();
  EXPECT_EQ(Texts(third),
            std::vector<std::string>{
                "TMainForm.ProgressTimerTimer not FUpdater.ThreadRunning -> LastRun"});
  EXPECT_TRUE(run.LastRun());
  EXPECT_EQ(run.RunState(), rs_Firmware);
  EXPECT_FALSE(third.StopTimer);
  // With no device active and no box open, the tick after LastRun stops the timer, hands out the
  // state that ended and goes back to rs_Idle.
  TRunActions fourth = Tick();
  EXPECT_EQ(Texts(fourth), std::vector<std::string>{
                               "TMainForm.ProgressTimerTimer LastRun -> disable ProgressTimer"});
  EXPECT_TRUE(fourth.StopTimer);
  ASSERT_TRUE(fourth.Ended);
  EXPECT_EQ(*fourth.Ended, rs_Firmware);
  EXPECT_EQ(run.RunState(), rs_Idle);
  EXPECT_TRUE(run.LastRun()) << "stays set";
  EXPECT_EQ(polls, 3) << "once the workers ended the engine is not asked again";
}

TEST_F(RunTicks, EachRunEndsWithItsOwnStateForItsCheck) {
  for (TUpRunState state : {rs_Firmware, rs_Factory, rs_Config, rs_Fpga}) {
    // A new controller for each state, because the end of a run sets the state back to rs_Idle and
    // leaves LastRun set.
    TRunController r;
    r.SetRunState(state);
    r.SetLastRun(true);
    // No ThreadRunning is given. LastRun is already set, so the tick has to reach the end without
    // asking for it.
    TRunTick t;
    const TRunActions a = r.Tick(t);
    ASSERT_TRUE(a.Ended) << int(state);
    EXPECT_EQ(*a.Ended, state);
  }
  // A device read (states 1 and 2) only switches the timer off: it is no run.
  for (TUpRunState state : {rs_Idle, rs_ReadDevice, rs_ReadVersion}) {
    TRunController r;
    r.SetRunState(state);
    r.SetLastRun(true);
    const TRunActions a = r.Tick(TRunTick{});
    EXPECT_TRUE(a.StopTimer) << int(state);
    EXPECT_FALSE(a.Ended) << int(state);
    // The end of a run goes back to rs_Idle, but here the state stays as it was, so a device read
    // is not cut short by the timer being switched off.
    EXPECT_EQ(r.RunState(), state);
  }
  // Without LastRun and outside a run the engine is never polled.
  TRunController idle;
  TRunTick t;
  bool asked = false;
  // The assignment both notes the call and yields true as the answer.
  t.ThreadRunning = [&] { return asked = true; };
  EXPECT_TRUE(idle.Tick(t).Log.empty());
  EXPECT_FALSE(asked);
}

TEST_F(RunTicks, AnActiveDeviceHoldsTheEndAndIsLoggedEachTick) {
  run.SetRunState(rs_Config);
  Tick();  // the workers ended
  usb_active = true;
  lan_active = true;
  TRunActions first = Tick();
  // The panel fields are filled when the activity changed and are empty otherwise. Both devices
  // have just become active, so both are filled on this tick.
  EXPECT_EQ(first.UsbPanelActive, std::optional<bool>(true));
  EXPECT_EQ(first.LanPanelActive, std::optional<bool>(true));
  for (int i = 0; i < 3; ++i) {
    // The first round checks the tick already taken above, so the loop covers three ticks in all.
    // With both devices active the log names the USB device alone; the LAN device gets its line
    // once USB is no longer active.
    TRunActions a = i == 0 ? first : Tick();
    EXPECT_EQ(Texts(a), std::vector<std::string>{"TMainForm.ProgressTimerTimer LastRun, but "
                                                 "UsbDevice still connected"});
    EXPECT_FALSE(a.StopTimer);
  }
  usb_active = false;
  TRunActions lan = Tick();
  EXPECT_EQ(lan.UsbPanelActive, std::optional<bool>(false));
  EXPECT_FALSE(lan.LanPanelActive) << "unchanged: not set again";
  EXPECT_EQ(Texts(lan), std::vector<std::string>{"TMainForm.ProgressTimerTimer LastRun, but "
                                                 "NetDevice still connected"});
  lan_active = false;
  TRunActions end = Tick();
  EXPECT_TRUE(end.StopTimer);
  EXPECT_EQ(end.Ended, std::optional<TUpRunState>(rs_Config));
  // Both devices went inactive by themselves within the limit, so there is nothing to close.
  EXPECT_TRUE(end.Close.empty());
}

TEST_F(RunTicks, ADeviceStillActiveTenSecondsAfterTheWorkersIsClosedAndTheRunEnds) {
  run.SetRunState(rs_Firmware);
  Tick();  // the workers ended
  lan_active = true;
  // now already holds the time of the next tick, which is the first to see the LAN device active.
  // The span is measured from here and not from the tick on which the workers ended.
  const uint64_t first = now;
  // At 50 ms a tick, the ticks at 0 to 9950 ms, 200 of them, must neither close the device nor
  // stop the timer.
  while (now - first < TRunController::kStillActiveLimitMs) {
    const TRunActions a = Tick();
    ASSERT_FALSE(a.StopTimer) << "at " << now - first;
    ASSERT_TRUE(a.Close.empty());
  }
  // This tick falls exactly on the limit, which counts as reached. Close, the warning and the end
  // of the run come together in it, and the panel goes inactive although lan_active is still true.
  const TRunActions a = Tick();
  EXPECT_EQ(a.Close, std::vector<TUp_ProcessorType>{upp_LAN});
  EXPECT_EQ(Texts(a),
            (std::vector<std::string>{
                "W TMainForm.ProgressTimerTimer LastRun, NetDevice still active after 10 s -> "
                "CloseDevice",
                "TMainForm.ProgressTimerTimer LastRun -> disable ProgressTimer"}));
  EXPECT_EQ(a.LanPanelActive, std::optional<bool>(false));
  EXPECT_EQ(a.Ended, std::optional<TUpRunState>(rs_Firmware));
}

TEST_F(RunTicks, TheTenSecondsCountOnlyWhileADeviceStaysActive) {
  run.SetRunState(rs_Firmware);
  Tick();
  usb_active = true;
  now += 9000;
  // With ticks of 50 ms this is 10050. The second span begins at 19150, and the tick tried first
  // after it runs at 29000: 18950 ms after the first start, but 9850 ms after the second.
  const uint64_t first = now;
  Tick();  // active from here
  now += 9000;
  usb_active = false;
  // Without the open box this tick would end the run, and there would be no second span to
  // measure.
  modal = true;  // the end waits; the device is no longer active
  Tick();
  usb_active = true;
  const uint64_t second = now;
  Tick();  // a new span begins
  now += 9800;
  // These two checks guard the test itself: the time must lie past the limit for the first span
  // and short of it for the second, or the next check would prove nothing.
  ASSERT_GE(now - first, TRunController::kStillActiveLimitMs);
  ASSERT_LT(now - second, TRunController::kStillActiveLimitMs);
  EXPECT_TRUE(Tick().Close.empty()) << "the first span counts no more";
  // The clock is set to the exact end of the second span. The box is still open, and the device is
  // closed all the same: a box holds back the end of the run but not Close.
  now = second + TRunController::kStillActiveLimitMs;
  EXPECT_EQ(Tick().Close, std::vector<TUp_ProcessorType>{upp_USB}) << "the new span's end";
}

// LastRun is set by the first tick. While the box is open, the ticks after it change nothing and
// log nothing, so the run keeps its state; the first tick without the box ends it.
TEST_F(RunTicks, AModalBoxDefersTheEnd) {
  run.SetRunState(rs_Factory);
  Tick();
  modal = true;
  for (int i = 0; i < 3; ++i) {
    const TRunActions a = Tick();
    EXPECT_FALSE(a.StopTimer);
    EXPECT_FALSE(a.Ended);
    EXPECT_TRUE(a.Log.empty());
  }
  EXPECT_EQ(run.RunState(), rs_Factory);
  modal = false;
  EXPECT_EQ(Tick().Ended, std::optional<TUpRunState>(rs_Factory));
}

TEST_F(RunTicks, ATokenTheEngineDroppedIsReset) {
  for (bool held : {true, false}) {
    TRunController r;
    r.SetRunState(rs_Firmware);
    TRunTick t;
    t.ThreadRunning = [] { return false; };
    t.TokenHeld = [held] { return held; };
    const TRunActions a = r.Tick(t);
    EXPECT_EQ(a.ResetToken, !held);
    // The LastRun line comes in both rounds. A dropped token adds a second line after it, which is
    // why the text is looked up at index 1.
    EXPECT_EQ(a.Log.size(), held ? 1u : 2u);
    if (!held) {
      EXPECT_EQ(a.Log[1].Text, "TMainForm.ProgressTimerTimer reset password");
    }
  }
}

// The controller compares the records with those of the tick before. A started record asks for one
// update of the grid; the next tick finds it unchanged and asks for none.
TEST_F(RunTicks, TheGridFollowsOnlyChangedRecords) {
  EXPECT_FALSE(Tick().UpdateGrid);
  progress[ProgressSlot(upp_LAN, ustep_TransmitCode)].Start(10);
  EXPECT_TRUE(Tick().UpdateGrid);
  EXPECT_EQ(run.Progress()[ProgressSlot(upp_LAN, ustep_TransmitCode)].Total, 10);
  EXPECT_FALSE(Tick().UpdateGrid);
  // This record changes as well, but it lies in a slot the grid does not show, so the change must
  // not cause an update.
  progress[SavedReadConfigSlot(upp_USB)].Start(5);
  EXPECT_FALSE(Tick().UpdateGrid) << "the saved copies do not show";
}

}  // namespace
}  // namespace qv
