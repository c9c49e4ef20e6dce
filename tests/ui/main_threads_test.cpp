// What reaches the main window from other threads: a worker's messages, its confirmation box,
// and the hotplug callbacks.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <atomic>
#include <thread>

#include "tests/ui/main_form_aids.h"
#include "ui/message_list.h"

namespace qv {
namespace {

using test::ProcessUntil;

// The windows are made but not shown: painting would start Qt's own pooled threads, whose
// uninstrumented locks the thread sanitizer cannot see.
class MainFormThreads : public test::MainFormTest {};

TEST_F(MainFormThreads, AWorkersMessagesArriveInOrderWithoutItWaiting) {
  Create();
  auto* list = Ctl<TMessageListWidget>("ListBox");
  std::thread worker([this] {
    for (int i = 0; i < 100; ++i) Main().OnMessage("step " + std::to_string(i), 0);
  });
  worker.join();  // it never waited for the GUI thread
  EXPECT_EQ(list->count(), 2);
  ASSERT_TRUE(ProcessUntil([&] { return list->count() == 102; })) << list->count();
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(list->item(2 + i)->text().toStdString(), "step " + std::to_string(i));
}

TEST_F(MainFormThreads, AWorkersConfirmationWaitsForTheBoxOnTheGuiThread) {
  Create();
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    Main().ConfirmBlocking("Please re-power the device");
    returned = true;
  });
  ASSERT_TRUE(ProcessUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_EQ(prompter_.Texts(test::RecordingPrompter::Kind::Message),
            std::vector<QString>{"Please re-power the device"});
}

TEST_F(MainFormThreads, OnceTheCloseBeganAConfirmationReturnsAtOnce) {
  Create();
  Main().close();
  std::thread worker([this] { Main().ConfirmBlocking("Please re-power the device"); });
  worker.join();  // no box, no GUI thread needed
  QCoreApplication::processEvents();
  EXPECT_TRUE(prompter_.Texts(test::RecordingPrompter::Kind::Message).empty());
}

TEST_F(MainFormThreads, HotplugCallbacksFromAnotherThreadReachTheEngine) {
  Create();
  std::thread hotplug([this] {
    for (int i = 0; i < 50; ++i) {
      usb_.Leave(0x303A, 0x4001);
      usb_.Arrive(0x303A, 0x4001);
    }
  });
  hotplug.join();
  EXPECT_EQ(fake_->Calls("USBAttached").size(), 50u);
  EXPECT_EQ(fake_->Calls("USBDetached").size(), 50u);
}

}  // namespace
}  // namespace qv
