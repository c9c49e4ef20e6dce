// The pieces every window shares: work handed to the GUI thread, guarded slots, modal results.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/ui/recording_prompter.h"
#include "tests/support/ui/window_aids.h"
#include "ui/gui_queue.h"
#include "ui/modal_dialog.h"
#include "ui/slot_guard.h"

namespace qv {
namespace {

using test::ProcessUntil;

// Joins a slot guard to a log capture and a recording prompter, so that a test can read both
// traces of a caught exception: the message for the user and the log lines.
class HarnessTest : public ::testing::Test {
 protected:
  test::LogCapture log_;
  test::RecordingPrompter prompter_;
  // Built from prompter_ and log_, so it must stay declared after them: members are constructed in
  // the order of their declaration.
  TSlotGuard guard_{"TTestWindow", prompter_, log_.Id()};
};

TEST_F(HarnessTest, WorkFromOtherThreadsArrivesOnTheGuiThreadInOrder) {
  TGuiQueue queue(guard_);
  const auto gui = std::this_thread::get_id();
  std::vector<int> seen;  // touched on the GUI thread only
  bool off_gui = false;
  std::thread a([&] {
    for (int i = 0; i < 100; ++i) {
      // i goes in by value because the loop has moved on by the time the function runs: the GUI
      // thread sits in join() and handles no events until both threads have queued everything.
      queue.RunOnGui([&, i] {
        off_gui |= std::this_thread::get_id() != gui;
        seen.push_back(i);
      });
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 100; ++i) queue.RunOnGui([&, i] { seen.push_back(1000 + i); });
  });
  a.join();
  b.join();
  ASSERT_TRUE(ProcessUntil([&] { return seen.size() == 200; })) << seen.size();
  EXPECT_FALSE(off_gui);
  // How the two threads interleave is left open; the order within each one counts. 1007 in seen is
  // thread b's item 7 and lands in from_b as 7.
  std::vector<int> from_a, from_b;
  for (int v : seen) (v < 1000 ? from_a : from_b).push_back(v % 1000);
  std::vector<int> in_order(100);
  for (int i = 0; i < 100; ++i) in_order[static_cast<size_t>(i)] = i;
  EXPECT_EQ(from_a, in_order);
  EXPECT_EQ(from_b, in_order);
}

TEST_F(HarnessTest, AFunctionThatThrowsIsReportedAndTheNextOnesStillRun) {
  TGuiQueue queue(guard_);
  std::vector<int> seen;
  queue.RunOnGui([&] { seen.push_back(1); });
  queue.RunOnGui([] { throw std::runtime_error("lost board"); });
  queue.RunOnGui([&] { seen.push_back(3); });
  // A modal box opened by one function lets the following ones run in its event loop.
  queue.RunOnGui([&] {
    // seen holds 1 and 3 when the outer function starts. It queues the push of 5 and handles
    // events until the size is 3, so 5 arrives before its own 4.
    queue.RunOnGui([&] { seen.push_back(5); });
    ProcessUntil([&] { return seen.size() == 3; });
    seen.push_back(4);
  });
  ASSERT_TRUE(ProcessUntil([&] { return seen.size() == 4; }));
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 5, 4}));
  ASSERT_EQ(prompter_.Errors().size(), 1u);
  EXPECT_EQ(prompter_.Errors()[0], "TTestWindow.RunOnGui: std::runtime_error: lost board");
  EXPECT_EQ(log_.Errors("TTestWindow.RunOnGui"), 1) << log_.Dump();
  EXPECT_EQ(log_.Plain("EXCEP: std::runtime_error lost board"), 1) << log_.Dump();
}

TEST_F(HarnessTest, AThrowingSlotIsLoggedAndShownAndTheProgramGoesOn) {
  QPushButton button("Start");
  int clicks = 0;
  QObject::connect(&button, &QPushButton::clicked, &button,
                   guard_.guarded("BtnStartClick", [&](bool) {
                     if (++clicks == 1) throw std::logic_error("no device");
                   }));
  // A second slot on the same button throws an int, which carries no text to report. It throws on
  // both clicks, BtnStartClick on the first alone: 2 + 1 = 3 errors, in the order the slots were
  // connected.
  QObject::connect(&button, &QPushButton::clicked, &button,
                   guard_.guarded("Unknown", [] { throw 42; }));
  QTest::mouseClick(&button, Qt::LeftButton);
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(clicks, 2);
  ASSERT_EQ(prompter_.Errors().size(), 3u);
  EXPECT_EQ(prompter_.Errors()[0], "TTestWindow.BtnStartClick: std::logic_error: no device");
  EXPECT_EQ(prompter_.Errors()[1], "TTestWindow.Unknown: unknown exception");
  EXPECT_EQ(log_.Plain("EXCEP: std::logic_error no device"), 1) << log_.Dump();
  EXPECT_EQ(log_.Errors("TTestWindow.Unknown"), 2) << log_.Dump();
}

// Escape and the title bar's close end a dialog with Cancel (2), never Qt's 0.
TEST_F(HarnessTest, ModalResultsAreOkOrCancel) {
  TModalDialog dialog("FormTest", "TFormTest", prompter_);
  QLineEdit edit(&dialog);
  // The answer is set up before ShowModal, which returns only once the dialog has closed.
  test::AnswerModal([](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }, "FormTest");
  EXPECT_EQ(dialog.ShowModal(), mrCancel);
  test::AnswerModal([](QWidget* w) { w->close(); }, "FormTest");
  EXPECT_EQ(dialog.ShowModal(), mrCancel);
  test::AnswerModal([&](QWidget*) { dialog.done(mrOk); }, "FormTest");
  EXPECT_EQ(dialog.ShowModal(), mrOk);
}

}  // namespace
}  // namespace qv
