// A signal to end the program (SIGTERM, SIGINT, SIGHUP) closes the main window as a user's
// close answered Yes, at every moment it may come: idle, during a run (cancelled, waited for,
// then closed), while the close question is open, while a dialog is open, and again while the
// close waits. Each signal is raised in this process, through the program's own handler and the
// pipe its notifier reads on the GUI thread.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QRadioButton>
#include <QTimer>
#include <csignal>
#include <filesystem>

#include "tests/ui/main_form_aids.h"
#include "tests/ui/test_constants.h"
#include "ui/quit_signals.h"

namespace qv {
namespace {

using test::kLogOn;
using test::kProfiTitle;

class MainCloseSignal : public test::MainFormTest {
 protected:
  TMainForm& StartWithSignals() {
    WriteSettings(kLogOn);
    Start(kProfiTitle);
    signals_ = std::make_unique<TQuitSignals>(
        [this](int signal) { Main().CloseOnSignal(TQuitSignals::Name(signal)); });
    EXPECT_TRUE(signals_->Installed()) << signals_->Error();
    signals_->Listen();
    return Main();
  }
  ~MainCloseSignal() override { signals_.reset(); }

  void Choose(const char* function, const char* connection) {
    Ctl<QRadioButton>(function)->setChecked(true);
    Ctl<QRadioButton>(connection)->setChecked(true);
  }
  void StartRun(int polls) {
    fake_->has_device[upp_USB] = true;
    fake_->has_device[upp_LAN] = false;
    fake_->start_polls = polls;
    Main().BtnStartClick();
    ASSERT_TRUE(IsRunState(Main().RunState())) << LogDump();
    Main().findChild<QTimer*>("ProgressTimer")->stop();  // the test ticks
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) Main().ProgressTimerTimer();
  }
  // The signal raised, then the loop run until the window has heard of it.
  void Signal(int signal) {
    const int heard = LogCount("TMainForm.CloseOnSignal " + TQuitSignals::Name(signal));
    ASSERT_EQ(std::raise(signal), 0);
    ASSERT_TRUE(test::ProcessUntil([&] {
      return LogCount("TMainForm.CloseOnSignal " + TQuitSignals::Name(signal)) > heard;
    })) << LogDump();
  }
  // The program's end, and a fresh log for the next round.
  void EndRound() {
    signals_.reset();
    windows_.reset();
    prompter_.Clear();
    std::filesystem::remove_all(dir_.File("Debug"));
  }
  size_t Cancels() { return fake_->Calls("SetCancelUpdate").size(); }
  bool Saved() { return LogCount("TMainForm.SaveSettings") > 0; }

  std::unique_ptr<TQuitSignals> signals_;
};

TEST_F(MainCloseSignal, IdleEachSignalClosesTheWindowAndSavesTheSettings) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(TQuitSignals::Name(signal));
    StartWithSignals();
    Choose("RbFactory", "RbUSB");
    Signal(signal);
    EXPECT_TRUE(test::ProcessUntil([&] { return !Main().isVisible(); }));
    EXPECT_TRUE(Saved()) << LogDump();
    EXPECT_NE(SettingsText().find("Function=3"), std::string::npos) << SettingsText();
    EXPECT_TRUE(prompter_.boxes.empty()) << "no question";
    EndRound();
  }
}

TEST_F(MainCloseSignal, DuringARunTheRunIsCancelledWaitedForAndTheWindowThenClosed) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(TQuitSignals::Name(signal));
    StartWithSignals();
    Choose("RbFactory", "RbUSB");
    StartRun(3);
    Signal(signal);
    EXPECT_TRUE(prompter_.boxes.empty()) << "a signal is a close answered Yes";
    EXPECT_EQ(Cancels(), 1u);
    EXPECT_TRUE(Main().ClosePending());
    EXPECT_TRUE(Main().isVisible()) << "the workers still run";
    EXPECT_FALSE(Saved()) << "not before the run's end";
    // A second signal, of either kind, while the close waits: nothing changes.
    Signal(signal == SIGTERM ? SIGINT : SIGTERM);
    EXPECT_EQ(Cancels(), 1u);
    EXPECT_TRUE(prompter_.boxes.empty());
    EXPECT_TRUE(Main().isVisible());
    Ticks(5);  // three polls with the workers running, the last run, its end
    EXPECT_TRUE(test::ProcessUntil([&] { return !Main().isVisible(); }));
    EXPECT_TRUE(Saved());
    EXPECT_FALSE(fake_->GetThreadRunning());
    EXPECT_EQ(LogCount("TMainForm.CheckFirmwareVersion "), 0) << "no check after the run";
    EndRound();
  }
}

// The user's close asked the question, and the signal came before the answer: the close goes
// on as a Yes whatever the answer.
TEST_F(MainCloseSignal, ASignalWhileTheCloseQuestionIsOpenCountsAsYes) {
  StartWithSignals();
  Choose("RbFactory", "RbUSB");
  StartRun(3);
  prompter_.AnswerNext(false);
  prompter_.on_box = [&](const test::RecordingPrompter::Box&) { Signal(SIGTERM); };
  Main().close();
  prompter_.on_box = nullptr;
  EXPECT_EQ(prompter_.Texts(test::RecordingPrompter::Kind::Question).size(), 1u);
  EXPECT_EQ(Cancels(), 1u);
  EXPECT_TRUE(Main().ClosePending());
  Ticks(5);
  EXPECT_TRUE(test::ProcessUntil([&] { return !Main().isVisible(); }));
  EXPECT_TRUE(Saved());
}

// A dialog waiting for its user would hold the close: it is cancelled, then the window closes.
TEST_F(MainCloseSignal, AnOpenDialogIsCancelledAndTheWindowCloses) {
  StartWithSignals();
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(Windows().FormAbout.isVisible());
    std::raise(SIGTERM);
  });
  Main().MenuClick(Main().findChild<QAction*>("cmdAbout"));  // returns once the dialog is gone
  EXPECT_FALSE(Windows().FormAbout.isVisible());
  EXPECT_EQ(LogCount("TMainForm.CloseOnSignal cancel FormAbout"), 1) << LogDump();
  EXPECT_TRUE(test::ProcessUntil([&] { return !Main().isVisible(); }));
  EXPECT_TRUE(Saved());
}

// Before the start-up's end a signal waits in the pipe; the window closes once it is heard.
TEST_F(MainCloseSignal, ASignalBeforeListeningWaitsForIt) {
  WriteSettings(kLogOn);
  Start(kProfiTitle);
  signals_ = std::make_unique<TQuitSignals>(
      [this](int signal) { Main().CloseOnSignal(TQuitSignals::Name(signal)); });
  ASSERT_EQ(std::raise(SIGHUP), 0);
  QCoreApplication::processEvents();
  EXPECT_TRUE(Main().isVisible());
  EXPECT_EQ(LogCount("TMainForm.CloseOnSignal"), 0);
  signals_->Listen();
  EXPECT_TRUE(test::ProcessUntil([&] { return !Main().isVisible(); })) << LogDump();
  EXPECT_EQ(LogCount("TMainForm.CloseOnSignal SIGHUP"), 1);
}

}  // namespace
}  // namespace qv
