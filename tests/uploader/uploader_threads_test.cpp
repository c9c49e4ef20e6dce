// The uploader's workers, cancel flags and USB hotplug wait over scripted devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

#include "tests/support/byte_strings.h"
#include "tests/support/thread_stack.h"
#include "tests/uploader/uploader_fixture.h"
#include "usb/usb_ids.h"

namespace qv::test {
namespace {

using Kind = RecordingHost::CallKind;

// A body that blocks until released (for at most a few seconds).
class Latch {
 public:
  // The returned body keeps a pointer to the latch, so the latch must outlive the workers that run
  // it. The result is copied into the body.
  TUp_ThreadMethod Body(int32_t result = 0) {
    return [this, result](TUp_ProcessorType, bool) {
      // The outcome of the wait is not looked at: the body returns the same result whether it was
      // released or ran into the five seconds. The limit keeps a failed test from hanging.
      released_.wait_for(std::chrono::seconds(5));
      return result;
    };
  }
  void Release() {
    // A promise takes its value only once and throws the second time. The tests release by hand
    // and the destructor releases again, so the flag is needed.
    if (!done_) promise_.set_value();
    done_ = true;
  }
  // Lets the body go even when a failed ASSERT leaves the test before its own Release.
  ~Latch() { Release(); }

 private:
  std::promise<void> promise_;
  // Shared, because one latch may hold the workers of both sides, and once released it stays open
  // for later bodies. It is made from promise_, which therefore has to be declared first.
  std::shared_future<void> released_ = promise_.get_future().share();
  // A plain bool is enough: only the test's thread calls Release, the workers just wait on the
  // future.
  bool done_ = false;
};

// ---- Workers -----------------------------------------------------------------------------------

class WorkerTest : public UploaderUnitTest {};

// Two ended workers take three polls: the first frees the LAN one, the second the USB one, and
// only the third reports the end of the run. A caller must therefore go on polling until it gets
// false.
TEST_F(WorkerTest, EndedWorkersAreFreedOneAPollAndTheRunEndsOnThePollAfter) {
  ASSERT_EQ(uploader_->StartWorker(upp_USB, false, [](TUp_ProcessorType, bool) { return 0; }), 3);
  ASSERT_EQ(uploader_->StartWorker(upp_LAN, true, [](TUp_ProcessorType, bool) { return -3; }), 3);
  // Both bodies must have ended before the first poll, or the order in which the workers are freed
  // would depend on chance.
  ASSERT_TRUE(EventuallyTrue([&] { return log_.Plain("TUp_Thread.Execute END ") == 2; }));

  EXPECT_TRUE(uploader_->GetThreadRunning());
  EXPECT_EQ(log_.Plain("TQV_Uploader.GetThreadRunning: Free NetThread"), 1);
  // ThreadRunning does the work of a poll as well: it is this call that frees the USB worker.
  EXPECT_TRUE(uploader_->ThreadRunning());
  EXPECT_EQ(log_.Plain("TQV_Uploader.GetThreadRunning: Free UsbThread"), 1);
  EXPECT_FALSE(uploader_->GetThreadRunning());
  EXPECT_EQ(log_.Plain("TQV_Uploader.GetThreadRunning: no threads -> False"), 1);
  // The USB result comes first, then the LAN one; both remain readable after their workers are
  // gone.
  EXPECT_EQ(uploader_->GetRunResults(), (TUp_RunResults{0, -3}));

  for (const char* line :
       {"TUp_Thread.Create: upp=USB, blowed=False", "TUp_Thread.Execute START USB",
        "TUp_Thread.Execute USB, Result=No error", "TUp_Thread.Execute END USB",
        "TUp_Thread.Destroy: upp=USB, blowed=False", "TUp_Thread.Create: upp=LAN, blowed=True",
        "TUp_Thread.Execute LAN, Result=Write error", "TUp_Thread.Destroy: upp=LAN, blowed=True"}) {
    EXPECT_EQ(log_.Plain(line), 1) << line << "\n" << log_.Dump();
  }
}

TEST_F(WorkerTest, AWorkerHasFourMiBOfStackWhateverTheDefaultStackIs) {
  // Lowers the default to 1 MiB, so a worker started without a size of its own would show up with
  // the smaller stack.
  ScopedDefaultStackSize smaller(1024 * 1024);
  ASSERT_TRUE(smaller.Ok());
  std::atomic<size_t> stack{0};
  ASSERT_EQ(uploader_->StartWorker(upp_USB, false,
                                   [&](TUp_ProcessorType, bool) {
                                     // Measured inside the body, since only the worker's own
                                     // thread can tell its stack.
                                     stack = OwnStackSize();
                                     return 0;
                                   }),
            3);
  ASSERT_TRUE(EventuallyTrue([&] { return !uploader_->GetThreadRunning(); }));
  EXPECT_EQ(stack.load(), kThreadStackSize);
}

// The latch holds the body, so the polls meet a worker that cannot have ended. They must return
// true at once and leave it in place, however often they are made.
TEST_F(WorkerTest, APollRightAfterTheStartSeesTheRunWithoutWaitingForIt) {
  Latch latch;
  ASSERT_EQ(uploader_->StartWorker(upp_USB, false, latch.Body()), 3);
  EXPECT_TRUE(uploader_->GetThreadRunning());
  EXPECT_TRUE(uploader_->GetThreadRunning());
  EXPECT_EQ(log_.Plain("Free UsbThread"), 0);
  latch.Release();
  EXPECT_TRUE(EventuallyTrue([&] { return !uploader_->GetThreadRunning(); }));
}

// The exception must not leave the worker's thread, where it would end the whole process. The run
// counts as ended, so polling still comes to false.
TEST_F(WorkerTest, ABodyThatThrowsEndsItsRunAndIsLogged) {
  ASSERT_EQ(uploader_->StartWorker(upp_LAN, false,
                                   [](TUp_ProcessorType, bool) -> int32_t {
                                     throw std::runtime_error("body failed");
                                   }),
            3);
  ASSERT_TRUE(EventuallyTrue([&] { return !uploader_->GetThreadRunning(); }));
  const std::string all = log_.Dump();
  EXPECT_NE(all.find("EXCEP: "), std::string::npos) << all;
  EXPECT_NE(all.find("body failed"), std::string::npos) << all;
  // There is no result line because the body never returned one, yet the END line is written all
  // the same.
  EXPECT_EQ(log_.Plain("TUp_Thread.Execute LAN, Result="), 0);
  EXPECT_EQ(log_.Plain("TUp_Thread.Execute END LAN"), 1);
  // A run cut short by an exception did not do its work.
  EXPECT_EQ(uploader_->GetRunResults(), (TUp_RunResults{std::nullopt, upr_WriteError}));
}

// The window reads the results once the run ended; each run's own, a side it left out none.
TEST_F(WorkerTest, EachRunKeepsItsWorkersResultsOnceTheyAreFreed) {
  // Without a run both sides hold no value, which differs from a result of 0.
  EXPECT_EQ(uploader_->GetRunResults(), TUp_RunResults{}) << "no run yet";
  ASSERT_EQ(uploader_->StartWorker(upp_USB, false, [](TUp_ProcessorType, bool) { return 1; }), 3);
  ASSERT_EQ(uploader_->StartWorker(upp_LAN, false, [](TUp_ProcessorType, bool) { return 0; }), 3);
  ASSERT_TRUE(EventuallyTrue([&] { return !uploader_->GetThreadRunning(); }));
  EXPECT_EQ(uploader_->GetRunResults(), (TUp_RunResults{upr_Canceled, 0}));

  // The next run, on the USB side alone: the LAN side's result of the run before goes.
  Latch latch;
  // Starting a run clears the results of both sides, not just of the side that starts.
  ASSERT_EQ(uploader_->StartWorker(upp_USB, false, latch.Body(-6)), 3);
  EXPECT_EQ(uploader_->GetRunResults(), TUp_RunResults{}) << "nothing while it runs";
  latch.Release();
  ASSERT_TRUE(EventuallyTrue([&] { return !uploader_->GetThreadRunning(); }));
  // The -6 of the latch body comes back as the USB result; the LAN side has no value, although it
  // had 0 in the run before.
  EXPECT_EQ(uploader_->GetRunResults(), (TUp_RunResults{upr_ProgrammingFailed, std::nullopt}));
}

// What counts is that a worker exists, not which side it is on: with only the USB side busy,
// changes and runs of the LAN side are refused too. The calls without a result leave just a log
// line.
TEST_F(WorkerTest, DeviceChangesAndRunsAreRefusedWhileAWorkerExists) {
  Latch latch;
  ASSERT_EQ(uploader_->StartWorker(upp_USB, false, latch.Body()), 3);
  FakeDevice other;
  uploader_->SetUsbDevice(&other);
  // Removing the device is refused like replacing it, hence the two refusals counted below.
  uploader_->SetUsbDevice(nullptr);
  uploader_->SetNetDevice(std::make_unique<FakeDevice>(QV_Remote));
  EXPECT_EQ(uploader_->EnumUsbDevices(true), 0);
  EXPECT_EQ(uploader_->DoFactoryBoth(), -8);
  EXPECT_EQ(uploader_->DoFactoryPartition(upp_LAN), -8);
  EXPECT_EQ(uploader_->StartWorker(upp_USB, false, latch.Body()), -8);
  EXPECT_EQ(uploader_->GetDevice(upp_USB), &usb_);
  EXPECT_EQ(uploader_->GetDevice(upp_LAN), lan_);
  EXPECT_EQ(log_.Errors("SetUsbDevice refused: busy"), 2);
  EXPECT_EQ(log_.Errors("SetNetDevice refused: busy"), 1);
  EXPECT_EQ(log_.Errors("EnumUsbDevices refused: busy"), 1);
  EXPECT_EQ(log_.Errors("DoFactoryBoth refused: busy"), 1);
  EXPECT_EQ(log_.Errors("DoFactoryPartition refused: busy"), 1);
  // Refusals go to the log only; the host gets no message.
  EXPECT_TRUE(host_.Messages().empty());

  latch.Release();
  ASSERT_TRUE(EventuallyTrue([&] { return !uploader_->GetThreadRunning(); }));
  // The same call succeeds once the worker is freed, not merely ended.
  uploader_->SetUsbDevice(&other);
  EXPECT_EQ(uploader_->GetDevice(upp_USB), &other);
  // The local device goes out of scope before the fixture destroys the uploader, so the uploader
  // must not keep a pointer to it.
  uploader_->SetUsbDevice(&usb_);
}

// One cancel is not enough here: the body clears its flag and then waits for another. The
// destructor must therefore go on setting the cancel until the worker ends.
TEST_F(WorkerTest, DestroyEndsALeftWorkerThatClearsItsCancelOnce) {
  std::atomic<int> cancels_seen{0};
  TQV_Uploader* const up = uploader_.get();  // uploader_ is empty while it is destroyed
  ASSERT_EQ(
      uploader_->StartWorker(upp_USB, false,
                             [&, up](TUp_ProcessorType side, bool) {
                               // Like a run that goes on to its reset after a cancel.
                               for (int round = 0; round < 2; ++round) {
                                 // Seen through the raw pointer. If no cancel comes within the
                                 // polling limit, -100 ends the body and the count below falls
                                 // short of 2.
                                 if (!EventuallyTrue([&] { return up->CancelRequested(side); })) {
                                   return -100;
                                 }
                                 ++cancels_seen;
                                 up->ClearSideCancel(side);
                               }
                               return 1;
                             }),
      3);
  // Returns only after the worker is done, so the count and the log can be checked right after it.
  uploader_.reset();
  EXPECT_EQ(cancels_seen.load(), 2);
  EXPECT_EQ(log_.Plain("TQV_Uploader.Destroy: cancel the running workers"), 1);
  EXPECT_EQ(log_.Plain("TUp_Thread.Execute USB, Result=Canceled by user"), 1) << log_.Dump();
}

// ---- Cancel ------------------------------------------------------------------------------------

class CancelTest : public UploaderUnitTest {};

// There is one flag for each side and a common one, asked for with nullptr. The common flag holds
// as long as either side has its own, so clearing one side must not take the cancel from the
// other.
TEST_F(CancelTest, EachSideKeepsItsOwnCancelUntilItsRunClearsIt) {
  Latch latch;
  // Both bodies block on the same latch, so no worker ends and no flag changes except by the calls
  // below.
  ASSERT_EQ(uploader_->StartWorker(upp_USB, false, latch.Body()), 3);
  ASSERT_EQ(uploader_->StartWorker(upp_LAN, false, latch.Body()), 3);
  uploader_->SetCancelUpdate();
  EXPECT_EQ(log_.Plain("TQV_Uploader.SetCancelUpdate"), 1);
  // The USB run goes on to its reset: the LAN side's cancel stays, and the common one with it.
  uploader_->ClearSideCancel(upp_USB);
  EXPECT_FALSE(uploader_->CancelRequested(upp_USB));
  EXPECT_TRUE(uploader_->CancelRequested(upp_LAN));
  EXPECT_TRUE(uploader_->CancelRequested(nullptr));
  // Brings the flags in line with the workers. The LAN worker still exists, so its cancel
  // survives.
  uploader_->UpdateCancel();
  EXPECT_TRUE(uploader_->CancelRequested(upp_LAN));
  uploader_->ClearSideCancel(upp_LAN);
  // The last side's flag is gone, and the common one goes with it.
  EXPECT_FALSE(uploader_->CancelRequested(nullptr));

  // A side without a worker loses its cancel; the common flag stays while the other's does.
  latch.Release();
  // The bodies may have ended by now, but their workers exist until a poll frees them, so the
  // cancel is still accepted.
  uploader_->SetCancelUpdate();
  ASSERT_TRUE(EventuallyTrue([&] { return log_.Plain("TUp_Thread.Execute END ") == 2; }));
  EXPECT_TRUE(uploader_->GetThreadRunning());  // frees the LAN worker, then UpdateCancel
  EXPECT_FALSE(uploader_->CancelRequested(upp_LAN));
  EXPECT_TRUE(uploader_->CancelRequested(upp_USB));
  EXPECT_TRUE(uploader_->CancelRequested(nullptr));
  // This poll frees the USB worker. With no side left that holds a cancel, the common flag drops
  // as well.
  EXPECT_TRUE(uploader_->GetThreadRunning());
  EXPECT_FALSE(uploader_->CancelRequested(upp_USB));
  EXPECT_FALSE(uploader_->CancelRequested(nullptr));
  EXPECT_FALSE(uploader_->GetThreadRunning());
}

// The mark of one side blocks the cancel for both. In the loop no worker runs at all, and the
// answer is still the refusal: the mark is looked at before the question whether anything runs.
TEST_F(CancelTest, IsRefusedWhileEitherSideMustNotBeInterrupted) {
  for (TUp_ProcessorType side : {upp_USB, upp_LAN}) {
    SCOPED_TRACE(TargetText(side));
    host_.Clear();
    uploader_->SetNoInterrupt(side, true);
    uploader_->SetCancelUpdate();
    EXPECT_TRUE(host_.HasMessage("Running operation cannot be interrupted", 6));
    EXPECT_FALSE(uploader_->CancelRequested(upp_USB));
    EXPECT_FALSE(uploader_->CancelRequested(upp_LAN));
    // Taken back before the next round, so that each round tests the mark of one side alone.
    uploader_->SetNoInterrupt(side, false);
  }
  EXPECT_EQ(log_.Plain("TQV_Uploader.SetCancelUpdate -> ignore"), 2);
  Latch latch;
  ASSERT_EQ(uploader_->StartWorker(upp_LAN, false, latch.Body()), 3);
  uploader_->SetCancelUpdate();
  EXPECT_TRUE(uploader_->CancelRequested(upp_LAN));
  // Drops the side flags and the common one in one call, while the worker goes on.
  uploader_->ClearCancel();
  EXPECT_FALSE(uploader_->CancelRequested(nullptr));
  latch.Release();
  ASSERT_TRUE(EventuallyTrue([&] { return !uploader_->GetThreadRunning(); }));
}

TEST_F(CancelTest, WithNothingRunningItIsOnlyLogged) {
  uploader_->SetCancelUpdate();
  EXPECT_EQ(log_.Plain("TQV_Uploader.SetCancelUpdate -> nothing running"), 1) << log_.Dump();
  // The longer line above contains this text as well, so a count of 1 means that no separate line
  // of a real cancel was written.
  EXPECT_EQ(log_.Plain("TQV_Uploader.SetCancelUpdate"), 1);
  EXPECT_FALSE(uploader_->CancelRequested(upp_USB));
  EXPECT_FALSE(uploader_->CancelRequested(upp_LAN));
  EXPECT_FALSE(uploader_->CancelRequested(nullptr));
  EXPECT_TRUE(host_.Messages().empty());
}

// ---- USB hotplug wait --------------------------------------------------------------------------

class HotplugWaitTest : public UploaderUnitTest {
 protected:
  // Brings the wait into a state the way a run does.
  void Reach(TUp_WaitState state) {
    // Opening the port puts the wait back to waitNotSet, so Reach can be called again from any
    // state a case left behind.
    ASSERT_EQ(uploader_->OpenDevice(upp_USB, true, false), 0);  // waitNotSet
    uploader_->CloseDevice(upp_USB, false);
    // The steps build on each other and rely on the order of the enum values. For waitAttached all
    // three run: arm, detach, attach; for waitDetachAttach only the arming.
    if (state >= waitDetachAttach) uploader_->ArmUsbRestartWait();
    if (state >= waitDetachedAttach)
      uploader_->USBDetached(kEspressifVendorId, kEspressifProductId);
    if (state >= waitAttached) uploader_->USBAttached(kEspressifVendorId, kEspressifProductId);
    // An ASSERT in a helper ends only the helper, not the test that called it.
    ASSERT_EQ(uploader_->WaitState(), state);
  }
  TUp_ProgressState ResetSlot() const {
    return uploader_->GetProgressSnapshot()[ProgressSlot(upp_USB, ustep_Reset)].State;
  }
};

// The way through is armed, detached, attached, with one matching event for each step. An event
// out of turn leaves state and progress alone and is logged as an error, except in waitNotSet,
// where no restart is awaited. Both vendor and product count: the maker's id is taken with the
// board's product, but not with the Coldfire one.
TEST_F(HotplugWaitTest, AnEventMovesTheWaitOnlyFromItsStateAndOnlyForAnEspBoard) {
  enum Event { Attach, Detach };
  constexpr uint16_t kEspVid = kEspressifVendorId;
  constexpr uint16_t kEspPid = kEspressifProductId;
  struct Case {
    TUp_WaitState from;
    Event event;
    uint16_t vid;
    uint16_t pid;
    TUp_WaitState to;
    TUp_ProgressState slot;  // ups_None: unchanged
    const char* line;        // "" for no line at all
    bool error;
  } cases[] = {
      {waitNotSet, Attach, kEspVid, kEspPid, waitNotSet, ups_None,
       ".USBAttached FUsbNameNeu=", false},
      {waitNotSet, Detach, kEspVid, kEspPid, waitNotSet, ups_None, ".USBDetached", false},
      {waitDetachAttach, Detach, kEspVid, kEspPid, waitDetachedAttach, ups_Detached,
       ".USBDetached -> state waitDetachedAttach", false},
      {waitDetachAttach, Detach, kMakerVendorId, kEspBoardProductId, waitDetachedAttach,
       ups_Detached, ".USBDetached -> state waitDetachedAttach", false},
      {waitDetachAttach, Attach, kEspVid, kEspPid, waitDetachAttach, ups_None,
       ".USBAttached: unexpected waitState: 1", true},
      {waitDetachedAttach, Attach, kEspVid, kEspPid, waitAttached, ups_Attached,
       ".USBAttached signal waitEvent", false},
      {waitDetachedAttach, Attach, kMakerVendorId, kEspBoardProductId, waitAttached, ups_Attached,
       ".USBAttached -> state waitAttached", false},
      {waitDetachedAttach, Detach, kEspVid, kEspPid, waitDetachedAttach, ups_None,
       ".USBDetached: unexpected detach of actual usb device, state=2", true},
      {waitAttached, Attach, kEspVid, kEspPid, waitAttached, ups_None,
       ".USBAttached: unexpected waitState: 3", true},
      {waitAttached, Detach, kEspVid, kEspPid, waitAttached, ups_None,
       ".USBDetached: unexpected detach of actual usb device, state=3", true},
      {waitDetachAttach, Detach, kMakerVendorId, kColdfireProductId, waitDetachAttach, ups_None, "",
       false},
      {waitDetachedAttach, Attach, 0x1234, 0x5678, waitDetachedAttach, ups_None, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.from) << (c.event == Attach ? " attach " : " detach ")
                 << std::hex << c.vid << ":" << c.pid);
    Reach(c.from);
    // Read after Reach, which moves the reset record itself. The mark below comes after it for the
    // same reason: Reach writes lines of its own.
    const TUp_ProgressState before = ResetSlot();
    log_.Mark();
    if (c.event == Attach) {
      uploader_->USBAttached(c.vid, c.pid);
    } else {
      uploader_->USBDetached(c.vid, c.pid);
    }
    EXPECT_EQ(uploader_->WaitState(), c.to);
    EXPECT_EQ(ResetSlot(), c.slot == ups_None ? before : c.slot);
    // A device that is not an ESP board must pass without a trace, so no line of any kind is
    // allowed.
    if (*c.line == '\0') {
      EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();
    } else {
      EXPECT_EQ(c.error ? log_.Errors(c.line) : log_.Plain(c.line), 1) << log_.Dump();
    }
  }
}

// A board can leave the bus before the write call returns. If the wait were armed only after the
// write, both events would meet waitNotSet and be lost, and the run would wait for a detach that
// had already happened.
TEST_F(HotplugWaitTest, IsArmedBeforeTheRestartCommandAndDisarmedWhenItDoesNotGoOut) {
  using Run = std::function<int32_t(TQV_Uploader&)>;
  const Run reset = [](TQV_Uploader& u) { return u.DoReset(upp_USB); };
  const Run factory = [](TQV_Uploader& u) { return u.DoFactoryThread(upp_USB, false); };
  struct Case {
    const char* what;
    Run run;
    bool leaves_at_command;  // off the bus and back while its command is still being written
    bool write_fails;
    int32_t result;
    TUp_WaitState after;
  } cases[] = {
      {"reset, the board leaves as it takes it", reset, true, false, 0, waitAttached},
      {"factory, the board leaves as it takes it", factory, true, false, 0, waitAttached},
      {"reset not sent", reset, false, true, -10, waitNotSet},
      {"factory not sent", factory, false, true, -3, waitNotSet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes off the hook of the case before; the cases whose write fails must not see the board
    // leave.
    usb_.SetOnWrite(nullptr);
    if (c.leaves_at_command) {
      // Called from within the write, so detach and attach are both over before the uploader gets
      // back its result.
      usb_.SetOnWrite([this](FakeDevice&, const std::string& command) {
        // Only the two restart commands trigger it. The second is written with \x31 because a
        // plain digit 1 after \x85 would be read as part of the same escape.
        if (command == "\x85P" || command == "\x85\x31") {
          uploader_->USBDetached(kEspressifVendorId, kEspressifProductId);
          uploader_->USBAttached(kEspressifVendorId, kEspressifProductId);
        }
      });
    }
    // The command does not go out, so no restart will come and the wait has to be disarmed again.
    if (c.write_fails) usb_.FailNextWrites(1, true);
    EXPECT_EQ(RunOnWorker(upp_USB, [&] { return c.run(*uploader_); }), c.result) << log_.Dump();
    EXPECT_EQ(uploader_->WaitState(), c.after);
    // A later detach is not taken for this restart.
    uploader_->USBDetached(kEspressifVendorId, kEspressifProductId);
    // After a full restart the state stays at waitAttached, after a failed command at waitNotSet;
    // neither takes the new detach.
    EXPECT_EQ(uploader_->WaitState(), c.after);
  }
  usb_.SetOnWrite(nullptr);
}

// The wait goes in steps of 100 ms, and its argument is the number of steps, which is also the
// total of the progress record.
TEST_F(HotplugWaitTest, WaitEventEndsSignalledOrTimedOutAndMovesTheResetRecord) {
  Reach(waitAttached);  // the attach signalled the event
  // The event is already signalled, so the first step ends the wait: position 1 of 600.
  EXPECT_TRUE(uploader_->WaitEvent(600));
  EXPECT_EQ(log_.Plain("WaitEvent: signaled, ms=100"), 1) << log_.Dump();
  TUp_Progress slot = uploader_->GetProgressSnapshot()[ProgressSlot(upp_USB, ustep_Reset)];
  EXPECT_EQ(slot.State, ups_Done);
  EXPECT_EQ(slot.Position, 1);
  EXPECT_EQ(slot.Total, 600);

  // Arms the wait anew. The signal of the first attach must be gone by then, or the next wait
  // would end at once instead of timing out.
  Reach(waitDetachAttach);
  const uint64_t start = clock_->NowMs();
  EXPECT_FALSE(uploader_->WaitEvent(5));
  // Five steps of 100 ms, all waited out, which also gives the position 5 below.
  EXPECT_EQ(clock_->NowMs() - start, 500u);
  EXPECT_EQ(log_.Plain("WaitEvent: Timeout"), 1);
  slot = uploader_->GetProgressSnapshot()[ProgressSlot(upp_USB, ustep_Reset)];
  EXPECT_EQ(slot.State, ups_Failed);
  EXPECT_EQ(slot.Position, 5);
}

TEST_F(HotplugWaitTest, ACancelEndsTheWaitAtOnce) {
  Reach(waitDetachAttach);
  // With a step this long in real time, a cancel that only set a flag would go unseen until long
  // after the five seconds of polling. It has to signal the event itself.
  clock_->SetRealSliceMs(60000);  // a step ends only by the event
  // Starts as true, so that the false at the end must come from the wait.
  std::atomic<bool> result{true};
  ASSERT_EQ(uploader_->StartWorker(upp_USB, false,
                                   [&](TUp_ProcessorType, bool) {
                                     result = uploader_->WaitEvent(600);
                                     return 0;
                                   }),
            3);
  // The reset record turns to running once the wait has begun; a cancel before that would test
  // something else.
  ASSERT_TRUE(EventuallyTrue([&] { return ResetSlot() == ups_Running; }));
  uploader_->SetCancelUpdate();
  ASSERT_TRUE(EventuallyTrue([&] { return !uploader_->GetThreadRunning(); }));
  // The event was signalled here too, but by the cancel, and that must not pass for an attached
  // board.
  EXPECT_FALSE(result.load());
  const TUp_Progress slot = uploader_->GetProgressSnapshot()[ProgressSlot(upp_USB, ustep_Reset)];
  EXPECT_EQ(slot.State, ups_Failed);
  EXPECT_LE(slot.Position, 1);
}

// ---- Factory partition -------------------------------------------------------------------------

class FactoryUnitTest : public UploaderUnitTest {};

// Failure and cancel differ in the message: a failure sends kind 3 with the side and the reason, a
// cancel only its own text of kind 0. In both the port is closed and no reset command follows.
TEST_F(FactoryUnitTest, AFailedSwitchIsReportedACancelledOneNotAndBothCloseTheSide) {
  struct Case {
    TUp_ProcessorType side;
    QV_Result failure;
    bool cancel;
    int32_t result;
    const char* message;  // kind 3, or kind 0 for the cancel
  } cases[] = {
      {upp_USB, QV_WriteError, false, -3,
       "USB: Switch back to Factory Partition failed: Write error"},
      {upp_LAN, QV_Err_ConnectFailed, false, -11,
       "LAN: Switch back to Factory Partition failed: No connection"},
      {upp_LAN, QV_No_Err, true, 1, "Canceled by user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    host_.Clear();
    log_.Mark();
    FakeDevice& device = Device(c.side);
    device.ClearWritten();
    // For the cancel no write is set to fail, so the result 1 can come only from the flag set in
    // the body.
    device.FailNextWritesWith(c.cancel ? 0 : 1, c.failure);
    EXPECT_EQ(RunOnWorker(c.side,
                          [&] {
                            // The user's cancel while the run goes.
                            if (c.cancel) uploader_->SetCancelUpdate();
                            return uploader_->DoFactoryThread(c.side, false);
                          }),
              c.result);
    EXPECT_TRUE(host_.HasMessage(c.message, c.cancel ? 0 : 3));
    if (c.cancel) {
      // The user's own cancel is no failure.
      for (const auto& m : host_.Messages()) EXPECT_NE(m.Kind, 3) << m.Text;
    }
    EXPECT_FALSE(device.PortOpen());
    EXPECT_EQ(log_.Plain(".DoFactoryThread " + TargetText(c.side) + " -> close connection"), 1);
    // The failed write does not count as written, so even the first two cases leave this list
    // empty. A reset sent after the failure would show up here.
    EXPECT_EQ(device.Written(), std::vector<std::string>{}) << "no reset follows";
  }
}

}  // namespace
}  // namespace qv::test
