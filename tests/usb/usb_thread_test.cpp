// The USB thread's command side on the seam: frames and pacing as the board sees them, the
// delays after each command, the time-out limits, users joining and leaving, opening and
// write failures, and what reaches the logs of a login command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/usb/log_texts.h"
#include "tests/usb/usb_thread_fixture.h"

namespace qv::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Hex makes a mismatch readable and shows the length byte in front: the command 85 11 travels as
// 02 85 11 and reads "028511". Order and number of the frames are kept, so the result can be
// compared with a list element by element.
std::vector<std::string> Hex(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const std::string& f : frames) out.push_back(BytesToHex(f));
  return out;
}

// Lets the thread send until its queue is empty, as its loop does with 1 ms reads between.
void Drain(UsbThreadRig& rig, int max_steps = 300) {
  // The step limit is needed because a held command stays in the queue, and then the count alone
  // would not end the loop. Each step moves the clock by 1 ms, so the default 300 steps cover 300
  // ms, well past the longest delay expected here, 50 ms.
  for (int i = 0; i < max_steps && rig.thread->GetPendingCmdsCount() > 0; ++i) {
    rig.thread->SendNextCommand();
    rig.Clock().Advance(1);
  }
}

// Registers the user with the board in the given slot, the way the device's open does.
void Register(UsbThreadRig& rig, FakeUsbUser& user, int slot) {
  // The second byte is the slot less one, so slot 3 is asked for with BE 02. Sending comes first,
  // then one read takes in the board's answer, which puts the user into its slot. A failed
  // assertion here leaves only this helper; the calling test goes on.
  ASSERT_TRUE(user.DeviceWrite(Bytes({0xBE, slot - 1})));
  Drain(rig);
  rig.thread->ReadESP();
  ASSERT_EQ(rig.thread->DeviceAt(slot), &user);
}

// One row of the pacing test. The setup runs after both users are on the thread and before their
// commands are queued. An empty frame list is a real expectation: nothing may reach the board.
struct FrameCase {
  const char* what;
  sim::BoardKind kind;
  std::function<void(FakeUsbUser& a, FakeUsbUser& b)> setup;
  std::vector<std::pair<int, std::string>> commands;  // user 0 (owner) or 1
  std::vector<std::string> frames;                    // hex, as the board received them
  // Index pairs (i, j) with the least ticks between frames i and j.
  std::vector<std::tuple<size_t, size_t, uint64_t>> min_gaps;
  // The same index pairs with the most ticks allowed between the two frames. With a least gap of
  // 49 and a greatest of 50 for the pair (0, 1), the second frame may come 49 or 50 ms after the
  // first.
  std::vector<std::tuple<size_t, size_t, uint64_t>> max_gaps;
};

// Each case gets its own rig, so no delay, switch or queued command carries over. The commands are
// all queued first and then drained, so the gaps measured come from the thread's pacing and not
// from when the test wrote.
TEST(UsbThreadFrames, FramesAndPacingAsTheBoardSeesThem) {
  // The switch frame depends on these ids: before a command of user 0 (id 1) the board gets 85 28,
  // before one of user 1 (id 2) it gets 85 29. The first 85 11 of user 0 goes out without a
  // switch; a stop gets one even then.
  const auto ids = [](FakeUsbUser& a, FakeUsbUser& b) {
    a.SetCFUserID(1);
    b.SetCFUserID(2);
  };
  const std::vector<FrameCase> cases = {
      {"two users alternating: a switch before each change, 5 ms around it",
       sim::BoardKind::Esp,
       ids,
       {{0, "\x85\x11"}, {1, "\x85\x11"}, {0, "\x85\x11"}},
       {"028511", "028529", "028511", "028528", "028511"},
       {{0, 1, 5}, {1, 2, 5}, {2, 3, 5}, {3, 4, 5}},
       {}},
      {"one user twice: one switch",
       sim::BoardKind::Esp,
       ids,
       {{0, "\x85\x11"}, {1, "\x85\x11"}, {1, "\x85\x11"}},
       {"028511", "028529", "028511", "028511"},
       {{1, 2, 5}},
       {}},
      {"a stop always switches",
       sim::BoardKind::Esp,
       ids,
       {{0, "\x85\x60"}},
       {"028528", "028560"},
       {{0, 1, 5}},
       {}},
      {"tools data 85 3A sets no delay",
       sim::BoardKind::Esp,
       ids,
       {{0, "\x85\x3A"}, {0, "\x85\x11"}},
       {"02853A", "028511"},
       {},
       {{0, 1, 2}}},
      // On an ESP board the last millisecond of a delay counts as elapsed.
      {"switch partition 85 32 holds the next command 50 ms",
       sim::BoardKind::Esp,
       ids,
       {{0, "\x85\x32"}, {0, "\x85\x11"}},
       {"028532", "028511"},
       {{0, 1, 49}},
       {{0, 1, 50}}},
      {"an ESP delay of 1 ms counts as elapsed",
       sim::BoardKind::Esp,
       [&](FakeUsbUser& a, FakeUsbUser& b) {
         // The ids are set here too, so that the delay is the only difference from the ordinary
         // ESP case. The Coldfire case below sets the same 1 ms and expects no frame, though Drain
         // lets 300 ms pass: there the delay does not simply run out with the clock.
         ids(a, b);
         a.SetDelayNextCmdMs(1);
       },
       {{0, "\x85\x11"}},
       {"028511"},
       {},
       {}},
      {"a Coldfire delay of 1 ms holds commands (its answer is missing)",
       sim::BoardKind::Coldfire,
       [](FakeUsbUser& a, FakeUsbUser&) { a.SetDelayNextCmdMs(1); },
       {{0, "\x85\x11"}},
       {},
       {},
       {}},
      {"a user waiting for its login sends only the registration",
       sim::BoardKind::Esp,
       [&](FakeUsbUser& a, FakeUsbUser& b) {
         // The awaited login holds back 85 11 for all of Drain's steps, while BE gets through. The
         // registration has to pass, or a user waiting for its login could not bring about the
         // answer it waits for.
         ids(a, b);
         a.SetCmdResponse(crt_login);
       },
       {{0, "\xBE"}, {0, "\x85\x11"}},
       {"01BE"},
       {},
       {}},
      {"a user with too many users sends only the registration and the stop",
       sim::BoardKind::Esp,
       [](FakeUsbUser&, FakeUsbUser& b) { b.SetTooManyUsersFlag(true); },
       {{1, "\xBE"}, {1, "\x85\x11"}, {1, "\x85\x60"}},
       {"01BE", "028560"},
       {},
       {}},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.what);
    UsbThreadRig rig(c.kind);
    FakeUsbUser& a = rig.AddUser(rig.Setup());
    FakeUserSetup second = rig.Setup();
    FakeUsbUser& b = rig.AddUser(second);
    rig.Open(a);
    rig.Join(b);
    c.setup(a, b);
    for (const auto& [who, command] : c.commands) {
      ASSERT_TRUE((who == 0 ? a : b).DeviceWrite(command));
    }
    Drain(rig);
    // Taken from the simulated board and not from the rig's plain list, because these entries also
    // carry the tick at which each frame arrived, which the gap checks below need.
    const std::vector<sim::ReceivedFrame> frames = rig.core->Frames();
    std::vector<std::string> got;
    for (const auto& f : frames) got.push_back(BytesToHex(f.bytes));
    EXPECT_THAT(got, ElementsAreArray(c.frames));
    for (const auto& [i, j, gap] : c.min_gaps) {
      // The comparison of the frames above does not end the test when it fails, so a short list
      // can get this far. In each listed pair j is the larger index, so checking j covers i as
      // well.
      ASSERT_LT(j, frames.size());
      EXPECT_GE(frames[j].tick_ms - frames[i].tick_ms, gap) << "frames " << i << " and " << j;
    }
    for (const auto& [i, j, gap] : c.max_gaps) {
      ASSERT_LT(j, frames.size());
      EXPECT_LE(frames[j].tick_ms - frames[i].tick_ms, gap) << "frames " << i << " and " << j;
    }
    EXPECT_THAT(rig.core->Violations(), IsEmpty());
  }
}

// Holding must be neither dropping nor sending. The same command is followed through both states:
// it stays queued while the login answer is awaited, and goes out unchanged once that wait is
// cleared, without being written again.
TEST(UsbThreadFrames, HeldCommandsStayQueuedWithTheirReason) {
  LoggerPair logs;
  UsbThreadRig rig;
  FakeUsbUser& a = rig.AddUser(rig.Setup(&logs));
  rig.Open(a);
  a.SetCmdResponse(crt_login);
  ASSERT_TRUE(a.DeviceWrite("\x85\x11"));
  // Five tries are enough to show that the command is held. The queue cannot empty here, so the
  // default limit would only add more of the same steps.
  Drain(rig, 5);
  EXPECT_THAT(rig.Frames(), IsEmpty());
  EXPECT_EQ(rig.thread->GetPendingCmdsCount(), 1);
  // A lower bound, because the thread meets the held command on several steps and the test does
  // not fix how many of them write this line.
  EXPECT_GE(logs.main.Plain("TQV_UsbThread.SendNextCommand: wait CmdResponse " +
                            CmdTypeToText(crt_login)),
            1);
  // The answer came: the command goes.
  a.SetCmdResponse(crt_none);
  Drain(rig);
  EXPECT_THAT(Hex(rig.Frames()), ElementsAreArray({"028511"}));
}

// One command sent to a fresh board of the given kind, with the delay it must leave behind for its
// user and whether the thread then expects the stream to end.
struct DelayCase {
  sim::BoardKind kind;
  std::string command;
  int32_t delay;  // -1: none set
  // This depends on the board as well as on the command: 85 30 sets it on a Coldfire board but not
  // on an ESP board, and 85 32 the other way round.
  bool stop_expected;
};

TEST(UsbThreadFrames, DelayAfterEachCommandAndExpectedStreamEnd) {
  const std::vector<DelayCase> cases = {
      {sim::BoardKind::Coldfire, "\x85\x23\x00", 20, false},  // FRAM
      {sim::BoardKind::Coldfire, "\x85\x43\x00", 20, false},
      {sim::BoardKind::Coldfire, Bytes({0x02, 0x10}), 20, false},
      {sim::BoardKind::Coldfire, Bytes({0x03, 0x10}), 20, false},
      {sim::BoardKind::Coldfire, "\x85\x25\x01", 30, false},  // NVS
      {sim::BoardKind::Coldfire, "\x85\x32", -1, false},
      {sim::BoardKind::Coldfire, "\x85\x30", -1, true},  // any 85 '0' ends a Coldfire stream
      {sim::BoardKind::Coldfire, "\x85\x11", -1, false},
      {sim::BoardKind::Esp, "\x85\x25\x01", 30, false},
      {sim::BoardKind::Esp, "\x85\x32", 50, true},  // switch partition
      {sim::BoardKind::Esp, "\x85\x30", 5, false},
      {sim::BoardKind::Esp, "\x85\x37", 5, false},
      {sim::BoardKind::Esp, "\x85\x38", -1, false},
      {sim::BoardKind::Esp, "\x85\x3A", -1, false},
      {sim::BoardKind::Esp, "\x85\x3F", -1, false},
      {sim::BoardKind::Esp, "\x85\x40", 5, false},
      {sim::BoardKind::Esp, "\x85\x23", 5, false},
      {sim::BoardKind::Esp, "\xBE", 5, false},
      {sim::BoardKind::Esp, "\x85\x60", 5, true},  // the owner's stop
      {sim::BoardKind::Esp, "\x85\x50", 5, true},  // reset
  };
  for (const DelayCase& c : cases) {
    SCOPED_TRACE(BytesToHex(c.command) +
                 (c.kind == sim::BoardKind::Esp ? " to an ESP board" : " to a Coldfire board"));
    UsbThreadRig rig(c.kind);
    FakeUsbUser& a = rig.AddUser(rig.Setup());
    rig.Open(a);
    // The counter is read after the open, so delays set while opening do not count. Comparing
    // counters also tells "no delay set" from a delay that happens to have the same value as an
    // earlier one.
    const int before = a.DelaysSet();
    ASSERT_TRUE(a.DeviceWrite(c.command));
    // A single step and not Drain: the clock stands still, and what is checked below is the state
    // right after this one command.
    rig.thread->SendNextCommand();
    ASSERT_EQ(rig.Frames().size(), 1u);
    if (c.delay < 0) {
      EXPECT_EQ(a.DelaysSet(), before);
    } else {
      EXPECT_EQ(a.DelaysSet(), before + 1);
      EXPECT_EQ(a.LastDelaySet(), c.delay);
    }
    EXPECT_EQ(rig.thread->StopExpected(), c.stop_expected);
  }
}

// Sending a command also changes the state of its user and of the reading side. The steps share
// one rig and build on each other, so the order matters: the id set first is the one the first
// check asks about.
TEST(UsbThreadFrames, CommandsThatNeedSomethingOfTheReaders) {
  UsbThreadRig rig;
  FakeUsbUser& a = rig.AddUser(rig.Setup());
  rig.Open(a);
  a.SetCFUserID(1);

  // A command with bit 7 set makes the board drop the user's data until its stream restarts.
  a.ReceiveBuffer().Write("old");
  // 0x81 is 1000 0001 in binary, so bit 7 is set. Sending it must also empty the receive buffer,
  // which is why the three bytes of "old" were put there first.
  ASSERT_TRUE(a.DeviceWrite("\x81"));
  rig.thread->SendNextCommand();
  // The argument is the id given to the user above; with another id the question would be about
  // another user's data.
  EXPECT_TRUE(rig.thread->IgnoreDataUntilStreamInterrupted(1));
  EXPECT_EQ(a.ReceiveBuffer().Count(), 0u);

  // The reset marks the owner; the resume starts the reconnect clock; responses are awaited.
  rig.Clock().Advance(10);
  // P is 0x50, so this is the reset 85 50. P is no hex digit, which lets it follow the escape
  // directly in the literal.
  ASSERT_TRUE(a.DeviceWrite("\x85P"));
  Drain(rig);
  EXPECT_TRUE(a.ResetCmdSet());
  EXPECT_EQ(a.StopSentCount(), 1);

  // The last command is split in two literals because E is a hex digit: written in one piece, the
  // escape would take it in as \x85E. Joined, the bytes are 85 45 01.
  const struct {
    std::string command;
    TCmdResponseType awaited;
  } waits[] = {{"\x2A", crt_interval},
               {"\x45", crt_mode},
               {"\x0A", crt_PhaseReset},
               {"\x50", crt_scrambler},
               {"\x31", crt_channel},
               {"\x85"
                "E\x01",
                crt_readNVS}};
  for (const auto& w : waits) {
    // Without this the response awaited for the previous command would hold the next one in the
    // queue, and Drain would give up with nothing sent.
    a.SetCmdResponse(crt_none);
    ASSERT_TRUE(a.DeviceWrite(w.command));
    Drain(rig);
    EXPECT_EQ(a.CmdResponse(), w.awaited) << BytesToHex(w.command);
    EXPECT_EQ(a.LastCommand(), w.command);
  }
  // A scrambler command against a header with both scrambler bits set awaits nothing.
  a.SetCmdResponse(crt_none);
  // The table above sent the same 0x50 and got crt_scrambler as the awaited response, so the
  // header set here is what makes the difference.
  a.SetZRVReportHeader(0x0630);
  ASSERT_TRUE(a.DeviceWrite("\x50"));
  Drain(rig);
  EXPECT_EQ(a.CmdResponse(), crt_none);
}

// The limit is given as the number of the empty read that ends the thread, one more than the count
// that is tolerated: the ESP limit of 30 gives 31.
struct LimitCase {
  const char* what;
  sim::BoardKind kind;
  bool tools;
  int empty_reads;  // the read that ends the thread
  // A queued command held back for this response of its user; dropped at the end.
  TCmdResponseType held = crt_none;
};

// Outside tools mode the thread's own loop does the reading; in tools mode the test stands in for
// the caller and reads until Read returns false. The cases with a held command have the same
// limits as those without: waiting for an answer must not keep a thread alive on a silent board.
TEST(UsbThreadLimits, SilentBoardEndsTheThreadAfterItsLimit) {
  const LimitCase cases[] = {
      {"ESP", sim::BoardKind::Esp, false, 31},
      {"Coldfire", sim::BoardKind::Coldfire, false, 6},
      {"ESP in tools mode", sim::BoardKind::Esp, true, 901},
      {"Coldfire in tools mode", sim::BoardKind::Coldfire, true, 151},
      // The board falls silent while a command waits for the answer to the one before.
      {"ESP with a command held for its answer", sim::BoardKind::Esp, false, 31, crt_mode},
      {"Coldfire with a command held for its answer", sim::BoardKind::Coldfire, false, 6,
       crt_readNVS},
      {"ESP in tools mode with a command held for its answer", sim::BoardKind::Esp, true, 901,
       crt_interval},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.what);
    UsbThreadRig rig(c.kind);
    FakeUserSetup setup = rig.Setup();
    setup.tools_mode = c.tools;
    FakeUsbUser& a = rig.AddUser(setup);
    rig.Open(a);
    // The response is set before the write, so the command is held from the start and cannot slip
    // out on the first step.
    if (c.held != crt_none) {
      a.SetCmdResponse(c.held);
      ASSERT_TRUE(a.DeviceWrite("\x85\x44"));
    }
    const uint64_t start = rig.Clock().NowMs();
    int reads_before_main = 0;
    if (c.tools) {
      // The bound of 2000 lies above the largest limit, 901. If the limit did not work, the loop
      // would still end and the Terminated check below would fail instead of the test hanging.
      for (int i = 0; i < 2000 && rig.thread->Read(); ++i) {
      }
    } else {
      reads_before_main = 1;  // the start phase reads once
      rig.thread->Execute();
    }
    EXPECT_TRUE(rig.thread->Terminated());
    // For the plain ESP case this is 31 + 1 = 32 reads, for Coldfire 6 + 1 = 7. In tools mode
    // there is no start phase and the limit stands alone.
    EXPECT_EQ(rig.Port()->empty_reads.load(), c.empty_reads + reads_before_main);
    EXPECT_EQ(rig.thread->GetLastErrorCode(), 110u);
    // Empty reads have to take their time-out on the clock, or the limit would say nothing about
    // how long the board was silent. The bound leaves one read out: 30 time-outs for the 31 reads
    // of an ESP board.
    EXPECT_GE(rig.Clock().NowMs() - start, uint64_t{a.ReadTimeoutMs()} * (c.empty_reads - 1));
    EXPECT_EQ(rig.thread->GetPendingCmdsCount(), 0);
    EXPECT_THAT(rig.Frames(), IsEmpty()) << "the held command never went out";
  }
}

// Three ways for the thread to end are told apart by their texts: the count of empty reads, the
// wait for a login, and a close request. Each block has its own rig, so the first error is the
// only one.
TEST(UsbThreadLimits, TimeOutTextsAndWhatStopsTheCount) {
  {
    UsbThreadRig rig;
    FakeUsbUser& a = rig.AddUser(rig.Setup());
    rig.Open(a);
    rig.thread->Execute();
    EXPECT_EQ(rig.thread->GetLastErrorText(),
              "TQV_UsbThread.ReadESPNoReceive timeout count (30) expired: terminate Thread");
  }
  {
    // Outside tools mode a login that never comes ends the thread after 5 s of waiting.
    UsbThreadRig rig;
    FakeUsbUser& a = rig.AddUser(rig.Setup());
    rig.Open(a);
    a.SetCmdResponse(crt_login);
    // This command cannot go out while the login is awaited. It stays queued until the thread
    // gives up.
    ASSERT_TRUE(a.DeviceWrite("\x85\x11"));
    const uint64_t start = rig.Clock().NowMs();
    rig.thread->Execute();
    EXPECT_EQ(rig.thread->GetLastErrorText(),
              "TQV_UsbThread.ReadESPNoReceive wait login expired: terminate Thread");
    EXPECT_GT(rig.Clock().NowMs() - start, 5000u);
    // The upper bound shows that the thread ends soon after the 5 s and does not go on to some
    // longer limit. Both bounds are on the rig's manual clock, so the load of the machine does not
    // matter.
    EXPECT_LT(rig.Clock().NowMs() - start, 5400u);
  }
  {
    // A close request ends the thread at its next empty read.
    UsbThreadRig rig(sim::BoardKind::Coldfire);
    FakeUsbUser& a = rig.AddUser(rig.Setup());
    rig.Open(a);
    EXPECT_EQ(rig.thread->RemoveDevice(&a), 0);
    EXPECT_TRUE(rig.thread->CloseRequested());
    rig.thread->Execute();
    EXPECT_EQ(rig.thread->GetLastErrorText(), "ReadCDCBlock: nothing received, terminate Thread");
    // One empty read belongs to the start phase and the next one ends the thread. Without the
    // close request a silent Coldfire board would have had 7 reads, as in the limit test.
    EXPECT_EQ(rig.Port()->empty_reads.load(), 2);
  }
}

// The successor depends on whether the leaving master was registered. From slots 1, 3, 2 the
// master in slot 1 hands over to slot 2, which is user 2. From 0, 2, 3 the new master hands over
// to slot 3, again user 2. If the others are all new, the one that joined last takes over. If
// another user leaves, the master stays.
TEST(UsbThreadUsers, TheMasterRoleGoesToARemainingUser) {
  struct Case {
    const char* what;
    std::vector<int> slots;  // board slot of users 0..n-1; 0 = still new
    int leaving;
    int new_owner;
    // The read position goes over to the successor only if the master that leaves was registered.
    // The closed bit follows the same pattern: leaving slot 1 as master sets 0x01, while the user
    // leaving slot 2 in the last case sets nothing.
    bool position_taken;
    uint8_t closed_bits;
  } cases[] = {
      {"registered master: the first other slot", {1, 3, 2}, 0, 2, true, 0x01},
      {"new master: the highest occupied slot", {0, 2, 3}, 0, 2, false, 0x00},
      {"every other user still new: the most recent one", {1, 0, 0}, 0, 2, true, 0x01},
      {"a user that is not the master leaves", {1, 2}, 1, 0, false, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UsbThreadRig rig;
    std::vector<FakeUsbUser*> users;
    for (size_t i = 0; i < c.slots.size(); ++i) {
      // A user that registers asks the board for its own slot.
      FakeUserSetup setup = rig.Setup();
      // A user that stays new keeps 255, which is none of the slots used here. The others carry
      // the slot they will register for, so the board's answer matches what Register expects.
      setup.user_id = c.slots[i] != 0 ? static_cast<uint8_t>(c.slots[i]) : 255;
      users.push_back(&rig.AddUser(setup));
    }
    rig.Open(*users[0]);
    for (size_t i = 1; i < users.size(); ++i) rig.Join(*users[i]);
    for (size_t i = 0; i < users.size(); ++i) {
      if (c.slots[i] != 0) Register(rig, *users[i], c.slots[i]);
    }
    // Stored before the master leaves, as a value the successor would not have by itself; finding
    // it there later shows that it was handed over.
    users[0]->StoreReadPosition(0x1234);
    const int remaining = rig.thread->RemoveDevice(users[c.leaving]);
    EXPECT_EQ(remaining, static_cast<int>(users.size()) - 1);
    EXPECT_EQ(rig.thread->GetOwner(), users[c.new_owner]);
    if (c.leaving == 0) {
      // Comparing two booleans checks both directions: the position must arrive where it is
      // expected and must not arrive where it is not.
      EXPECT_EQ(users[c.new_owner]->ReadPosition() == 0x1234, c.position_taken);
    }
    EXPECT_EQ(rig.thread->ClosedDevices(), c.closed_bits);
    EXPECT_FALSE(rig.thread->CloseRequested());
    rig.Destroy(*users[c.leaving]);
  }
}

// Both users are destroyed before the thread's body runs, so a pointer the thread still kept would
// be used after its user is gone. RemoveDevice has to come before Destroy for each of them.
TEST(UsbThreadUsers, TheLastUserLeavingClosesAndIsNeverTouchedAgain) {
  LoggerPair logs;
  UsbThreadRig rig;
  FakeUsbUser& a = rig.AddUser(rig.Setup(&logs));
  FakeUsbUser& b = rig.AddUser(rig.Setup());
  rig.Open(a);
  rig.Join(b);
  EXPECT_EQ(rig.thread->DeviceCount(), 2);
  // Each user has one command in the queue, and the one of the user that leaves first is in front.
  // A removal that simply dropped the last entry would take the wrong one.
  ASSERT_TRUE(b.DeviceWrite("\x85\x11"));
  ASSERT_TRUE(a.DeviceWrite("\x85\x12"));
  EXPECT_EQ(rig.thread->RemoveDevice(&b), 1);
  // The queued command of the user that left is gone with it.
  EXPECT_EQ(rig.thread->GetPendingCmdsCount(), 1);
  rig.Destroy(b);
  EXPECT_EQ(rig.thread->RemoveDevice(&a), 0);
  EXPECT_TRUE(rig.thread->CloseRequested());
  EXPECT_EQ(rig.thread->GetPendingCmdsCount(), 0);
  EXPECT_EQ(logs.main.Plain("TQV_UsbThread.RemoveDevice: last device -> Close"), 1);
  rig.Destroy(a);

  // The board keeps streaming for the users that left: nothing reaches them, the thread asks
  // the board to disconnect them and ends at its next empty read.
  rig.QueueEsp(sim::EspMeasurementReport(0x06, std::vector<double>{1.0}, 1));
  rig.thread->Execute();
  EXPECT_TRUE(rig.thread->Terminated());
  EXPECT_EQ(rig.thread->GetLastErrorCode(), 110u);
  FakeUsbUser& c = rig.AddUser(rig.Setup());
  // This user has the same board identity as the two that left, which would be enough for a match
  // while one of them was still there. With no users left there is nothing to match.
  EXPECT_FALSE(rig.thread->HasDevice(&c));
}

// A match goes by the board's serial and not by the display name: b has another name but the same
// serial, c the same name but another serial.
TEST(UsbThreadUsers, SharedUsersAreFoundByTheirBoardsIdentityAndMarked) {
  UsbThreadRig rig;
  FakeUsbUser& a = rig.AddUser(rig.Setup());
  FakeUserSetup same = rig.Setup();
  same.name = "Another name";
  same.multi_usb = false;
  FakeUsbUser& b = rig.AddUser(same);
  // Equal display names, another board.
  FakeUserSetup other = rig.Setup();
  other.serial = "5678_Bench";
  other.multi_usb = false;
  FakeUsbUser& c = rig.AddUser(other);
  rig.Open(a);
  // b has not been added yet. The lookup itself finds that it shares the board with a and marks
  // it, which is why the flag was set to false in its setup.
  EXPECT_TRUE(rig.thread->HasDevice(&b));
  EXPECT_TRUE(b.MultiUSB());
  EXPECT_FALSE(rig.thread->HasDevice(&c));
  EXPECT_FALSE(c.MultiUSB());

  rig.thread->AddDevice(&b);
  // The notice must reach each user of the board and not just the owner, so both counters go up by
  // one.
  rig.thread->SetDeviceResetted();
  EXPECT_EQ(a.DeviceResettedCount(), 1);
  EXPECT_EQ(b.DeviceResettedCount(), 1);
}

// The queue holds a, b, a, b at the indexes 0 to 3. After the delete the two commands of b remain,
// in their old order and with a single switch to b in front of them.
TEST(UsbThreadQueue, DeleteCommandsTakesOnlyThatUsersEntries) {
  LoggerPair logs;
  UsbThreadRig rig;
  FakeUsbUser& a = rig.AddUser(rig.Setup(&logs));
  FakeUsbUser& b = rig.AddUser(rig.Setup());
  rig.Open(a);
  rig.Join(b);
  a.SetCFUserID(1);
  b.SetCFUserID(2);
  ASSERT_TRUE(a.DeviceWrite("\x85\x01"));
  ASSERT_TRUE(b.DeviceWrite("\x85\x02"));
  ASSERT_TRUE(a.DeviceWrite("\x85\x03"));
  ASSERT_TRUE(b.DeviceWrite("\x85\x04"));
  rig.thread->DeleteCommands(&a);
  EXPECT_EQ(rig.thread->GetPendingCmdsCount(), 2);
  // Index 2 shows that the queue is walked from the back. Had entry 0 gone first, this command
  // would have moved up and been logged as index 1.
  EXPECT_EQ(logs.main.Plain("Delete cmd[2] 028503"), 1);
  EXPECT_EQ(logs.main.Plain("Delete cmd[0] 028501"), 1);
  Drain(rig);
  EXPECT_THAT(Hex(rig.Frames()), ElementsAreArray({"028529", "028502", "028504"}));
}

TEST(UsbThreadQueue, CommandsTooLongForTheLengthByteAreRefused) {
  LoggerPair logs;
  UsbThreadRig rig;
  FakeUsbUser& a = rig.AddUser(rig.Setup(&logs));
  rig.Open(a);
  std::string frame;
  // 255 is the largest length one byte can hold, so this is the last size accepted. At 256 the
  // function fails and leaves the output empty, so the earlier frame is not taken for the new one.
  EXPECT_TRUE(MakeUsbCommandFrame(std::string(255, '\x01'), frame));
  EXPECT_EQ(ByteAt(frame, 0), 255);
  EXPECT_FALSE(MakeUsbCommandFrame(std::string(256, '\x01'), frame));
  EXPECT_TRUE(frame.empty());
  EXPECT_FALSE(MakeUsbCommandFrame("", frame));

  // A frame whose length byte wrapped never reaches the queue.
  const std::string wrapped = std::string(1, '\0') + std::string(256, '\x01');
  // The length byte is 256 modulo 256 = 0 with 256 bytes behind it. AddCommand refuses it by its
  // real size, and the logged number leaves the length byte out.
  EXPECT_FALSE(rig.thread->AddCommand(wrapped, &a));
  EXPECT_EQ(rig.thread->GetPendingCmdsCount(), 0);
  EXPECT_EQ(logs.main.Errors("TQV_UsbThread.AddCommand: command too long (256 bytes)"), 1);
}

// Each case fails at a later stage: no board, the reset after the open, then setting the
// time-outs. The result for the thread is the same each time: terminated, not opened, no users on
// either list.
TEST(UsbThreadOpen, OpenFailuresLeaveTheErrorInTheOwnerAndATerminatedThread) {
  struct Case {
    const char* what;
    std::function<void(UsbThreadRig&, FakeUsbUser&)> arrange;
    std::string owner_error;  // empty: the open worked but the thread is still refused
    bool port_closed;
  } cases[] = {
      {"no such board",
       [](UsbThreadRig& rig, FakeUsbUser&) { rig.core->SetFaults({.unplugged = true}); },
       "Error open Quiv device \"Bench\": : (6)=LibUsb: QV_USB device not found.", false},
      {"the reset after the open fails",
       [](UsbThreadRig& rig, FakeUsbUser&) { rig.backend.SetResetFails(true); },
       "Error open Quiv device \"Bench\": : (6)=ResetDevice: LIBUSB_ERROR_OTHER", true},
      {"the time-outs cannot be set", [](UsbThreadRig&, FakeUsbUser& a) { a.SetTimeoutsOk(false); },
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoggerPair logs;
    UsbThreadRig rig;
    FakeUsbUser& a = rig.AddUser(rig.Setup(&logs));
    // The fault has to be in place before the open, which is the step under test.
    c.arrange(rig, a);
    rig.Open(a, /*start=*/true);
    EXPECT_TRUE(rig.thread->Terminated());
    rig.thread->TerminateAndJoin();  // the body ran and found nothing to do
    EXPECT_FALSE(rig.thread->GetUSBOpened());
    EXPECT_EQ(rig.thread->DeviceCount(), 0);
    EXPECT_THAT(rig.thread->NewDevices(), IsEmpty());
    EXPECT_EQ(logs.main.Errors("TQV_UsbThread.Create open failed -> terminate"), 1);
    if (!c.owner_error.empty()) {
      EXPECT_EQ(a.LastErrorText(), c.owner_error);
      EXPECT_EQ(a.LastErrorCode(), 6u);
      EXPECT_EQ(logs.main.Errors("### " + c.owner_error + " ###"), 1);
    }
    // The port is checked only if the open got as far as having one. A port that was opened before
    // the failure must be closed again.
    if (auto port = rig.Port()) {
      EXPECT_EQ(port->closed.load(), c.port_closed);
    }
  }
}

TEST(UsbThreadOpen, OpenResetsTheBoardAndAppliesTheReadTimeOut) {
  UsbThreadRig rig;
  FakeUserSetup setup = rig.Setup();
  setup.read_timeout_ms = 37;
  FakeUsbUser& a = rig.AddUser(setup);
  // An old error is planted so that the check for QV_No_Err below proves something: a successful
  // open has to clear it.
  a.SetSystemError(5, "stale", "error");
  rig.Open(a);
  EXPECT_FALSE(rig.thread->Terminated());
  EXPECT_TRUE(rig.thread->GetUSBOpened());
  EXPECT_EQ(rig.Port()->resets.load(), 1);
  EXPECT_EQ(rig.Port()->read_timeout_ms.load(), 37u);
  EXPECT_EQ(a.LastError(), QV_No_Err);
  rig.thread->CloseUSB();
  EXPECT_FALSE(rig.thread->GetUSBOpened());
  EXPECT_TRUE(rig.Port()->closed.load());
}

// I/O errors keep their own code, while an incomplete write and one that times out both end with
// 110. The request is 3 bytes, the length byte and 85 11; the short write got 2 of them out.
TEST(UsbThreadWrite, FailedAndIncompleteWritesEndTheThread) {
  struct Case {
    const char* what;
    sim::FaultPlan faults;
    uint32_t thread_code;
    std::string thread_text;
    // Empty where the test makes no statement about the user's own error text; the thread's text
    // is checked in each case.
    std::string user_text;
  } cases[] = {
      {"I/O error",
       {.out_error = true},
       1u,
       "Sending command(028511)  failed: (1)=LIBUSB_ERROR_IO",
       "Sending command(028511)  failed: (1)=LIBUSB_ERROR_IO"},
      {"board gone",
       {.unplugged = true},
       4u,
       "Sending command(028511)  failed: (4)=LIBUSB_ERROR_NO_DEVICE",
       "Sending command(028511)  failed: (4)=LIBUSB_ERROR_NO_DEVICE"},
      {"short write",
       {.short_write = true},
       110u,
       "Sending command Timeout, requested=3, written=2, data=028511",
       ""},
      {"write time-out",
       {.out_stall = true},
       110u,
       "Sending command Timeout, requested=3, written=0, data=028511",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoggerPair logs;
    UsbThreadRig rig;
    FakeUsbUser& a = rig.AddUser(rig.Setup(&logs));
    rig.Open(a);
    // Set after the open, so that the open succeeds and the write is the first thing to fail.
    rig.core->SetFaults(c.faults);
    ASSERT_TRUE(a.DeviceWrite("\x85\x11"));
    rig.thread->SendNextCommand();
    EXPECT_TRUE(rig.thread->Terminated());
    // The failed command is not kept for another try, since the thread has ended and nothing would
    // send it.
    EXPECT_EQ(rig.thread->GetPendingCmdsCount(), 0);
    EXPECT_EQ(rig.thread->GetLastErrorCode(), c.thread_code);
    EXPECT_EQ(rig.thread->GetLastErrorText(), c.thread_text);
    if (!c.user_text.empty()) {
      EXPECT_EQ(a.LastErrorText(), c.user_text);
    }
    EXPECT_EQ(logs.main.Errors("TQV_UsbThread: " + c.thread_text), 1);
    EXPECT_EQ(logs.stream.Errors("TERMINATED"), 1);
    EXPECT_FALSE(rig.thread->SendNext());
  }
}

// An exception below the thread (the port, a library, an allocation) never escapes it: it is
// logged with its class and message, and the thread ends with 574 and the message, which its
// users pick up as they pick up any end.
TEST(UsbThreadExceptions, AnExceptionEndsTheThreadWithItsMessageAsTheResult) {
  enum class Run { Body, Started, ToolsRead, ToolsSend };
  struct Case {
    const char* what;
    sim::BoardKind kind;
    Run run;
    bool read_throws;                 // else the write throws
    std::vector<std::string> failed;  // the error lines before each "EXCEP: " line, in order
  };
  const Case cases[] = {
      {"the ESP reader in the body",
       sim::BoardKind::Esp,
       Run::Body,
       true,
       {"TQV_UsbThread.Execute failed"}},
      {"the Coldfire reader in the body",
       sim::BoardKind::Coldfire,
       Run::Body,
       true,
       {"TQV_UsbThread.ReadCDCBlock failed", "TQV_UsbThread.Execute failed"}},
      {"a command's write in the body",
       sim::BoardKind::Esp,
       Run::Body,
       false,
       {"TQV_UsbThread.SendNextCommand failed", "TQV_UsbThread.Execute failed"}},
      {"the body on its own thread",
       sim::BoardKind::Coldfire,
       Run::Started,
       true,
       {"TQV_UsbThread.ReadCDCBlock failed", "TQV_UsbThread.Execute failed"}},
      {"a tools-mode read",
       sim::BoardKind::Esp,
       Run::ToolsRead,
       true,
       {"TQV_UsbThread.Read failed"}},
      {"a tools-mode send",
       sim::BoardKind::Coldfire,
       Run::ToolsSend,
       false,
       {"TQV_UsbThread.SendNextCommand failed", "TQV_UsbThread.SendNext failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoggerPair logs;
    UsbThreadRig rig(c.kind);
    FakeUserSetup setup = rig.Setup(&logs);
    setup.tools_mode = c.run == Run::ToolsRead || c.run == Run::ToolsSend;
    FakeUsbUser& a = rig.AddUser(setup);
    const std::string fault = c.read_throws ? sim::kFakeReadFault : sim::kFakeWriteFault;
    // Here the fault goes into the backend before the open, because the thread starts reading at
    // once; setting it on the port afterwards would race with the first read. In the other cases
    // nothing runs yet after the open, so the port can be changed then.
    if (c.run == Run::Started) {
      // Its first read throws.
      rig.backend.SetReadsThrow(true);
      rig.Open(a, true);
    } else {
      rig.Open(a, false);
      const auto port = rig.Port();
      ASSERT_NE(port, nullptr);
      // A write fault shows only when there is something to write, so a command is queued first.
      if (!c.read_throws) {
        ASSERT_TRUE(a.DeviceWrite("\x85\x11"));
      }
      (c.read_throws ? port->throw_on_read : port->throw_on_write).store(true);
    }
    switch (c.run) {
      case Run::Body:
        rig.thread->Execute();
        break;
      case Run::Started:
        // Real time: the manual clock's timed wait gives up after a short real slice.
        for (int i = 0; i < 10000 && !rig.thread->WaitForEnd(0); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(rig.thread->WaitForEnd(0)) << "the body ended";
        break;
      case Run::ToolsRead:
        EXPECT_FALSE(rig.thread->Read());
        break;
      case Run::ToolsSend:
        EXPECT_FALSE(rig.thread->SendNext());
        break;
    }
    EXPECT_TRUE(rig.thread->Terminated());
    EXPECT_EQ(rig.thread->GetLastErrorCode(), kUsbThreadExceptionError);
    EXPECT_EQ(rig.thread->GetLastErrorText(), fault);
    EXPECT_EQ(rig.thread->GetPendingCmdsCount(), 0) << "a command whose write threw is gone";
    std::vector<std::string> failed;
    std::vector<std::string> excep;
    for (const std::string& t : Texts(logs.main)) {
      if (t.starts_with("ERROR: ") && t.find(" failed") != std::string::npos) {
        // The 7 characters cut off are the prefix "ERROR: ", which leaves the text as the table
        // has it.
        failed.push_back(t.substr(7));
      }
      if (t.starts_with("EXCEP: ")) excep.push_back(t);
    }
    EXPECT_THAT(failed, ElementsAreArray(c.failed)) << logs.main.Dump();
    ASSERT_EQ(excep.size(), c.failed.size());
    for (const std::string& t : excep) EXPECT_THAT(t, HasSubstr(fault));
    // Once, even if the exception went through two handlers: the end of the thread is reported a
    // single time.
    EXPECT_EQ(logs.stream.Errors("TERMINATED"), 1);
  }
}

// Each path is a different way for a login command to leave the queue or to stay in it, and each
// may log the command. The opcode 85 12 may show up in a log, the bytes after it may not.
TEST(UsbThreadSecrets, ALoginLeavesNoParameterByteInAnyLogOrErrorText) {
  const std::string password = "\x53\x33\x63\x72\x65\x74";  // "S3cret"
  const std::string login = std::string("\x85\x12", 2) + password;
  const std::string secret_hex = BytesToHex(password);
  struct Path {
    const char* what;
    bool tools;
    std::function<void(UsbThreadRig&, FakeUsbUser&, FakeUsbUser&)> run;
  } paths[] = {
      {"sent", false,
       [&](UsbThreadRig& rig, FakeUsbUser& a, FakeUsbUser&) {
         a.DeviceWrite(login);
         Drain(rig);
       }},
      {"sent in tools mode", true,
       [&](UsbThreadRig& rig, FakeUsbUser& a, FakeUsbUser&) {
         a.DeviceWrite(login);
         rig.thread->SendNext();
       }},
      {"sent after a user switch", false,
       [&](UsbThreadRig& rig, FakeUsbUser& a, FakeUsbUser& b) {
         a.SetCFUserID(1);
         b.SetCFUserID(2);
         b.DeviceWrite(login);
         Drain(rig);
       }},
      {"deleted", false,
       [&](UsbThreadRig& rig, FakeUsbUser& a, FakeUsbUser&) {
         a.DeviceWrite(login);
         rig.thread->DeleteCommands(&a);
       }},
      {"dropped with its user", false,
       [&](UsbThreadRig& rig, FakeUsbUser&, FakeUsbUser& b) {
         b.DeviceWrite(login);
         rig.thread->RemoveDevice(&b);
       }},
      {"refused for too many users", false,
       [&](UsbThreadRig& rig, FakeUsbUser& a, FakeUsbUser&) {
         a.SetTooManyUsersFlag(true);
         a.DeviceWrite(login);
         Drain(rig);
       }},
      {"held for a response", false,
       [&](UsbThreadRig& rig, FakeUsbUser& a, FakeUsbUser&) {
         a.SetCmdResponse(crt_channel);
         a.DeviceWrite(login);
         // The awaited response does not come, so the login stays in the queue. Three steps are
         // enough for the lines about holding it to be written.
         Drain(rig, 3);
       }},
      {"failed write", false,
       [&](UsbThreadRig& rig, FakeUsbUser& a, FakeUsbUser&) {
         rig.core->SetFaults({.out_error = true});
         a.DeviceWrite(login);
         Drain(rig);
       }},
      {"incomplete write", false,
       [&](UsbThreadRig& rig, FakeUsbUser& a, FakeUsbUser&) {
         rig.core->SetFaults({.short_write = true});
         a.DeviceWrite(login);
         Drain(rig);
       }},
      {"no board", false,
       [&](UsbThreadRig& rig, FakeUsbUser& a, FakeUsbUser&) {
         rig.thread->CloseUSB();
         // Called directly, past the queue, with the port already closed. It takes a finished
         // frame, so Frame puts the length byte in front first.
         rig.thread->SendCommandIntern(&a, Frame(login));
       }},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.what);
    LoggerPair logs_a;
    LoggerPair logs_b;
    UsbThreadRig rig;
    FakeUserSetup sa = rig.Setup(&logs_a);
    sa.tools_mode = p.tools;
    FakeUsbUser& a = rig.AddUser(sa);
    FakeUsbUser& b = rig.AddUser(rig.Setup(&logs_b));
    a.SetLowLevelLog(true);
    rig.Open(a);
    if (!p.tools) rig.Join(b);
    p.run(rig, a, b);
    const std::string all = logs_a.All() + logs_b.All() + a.LastErrorText();
    // The opcode has to be found, or the check below would also pass with logs that hold nothing
    // about the command at all.
    EXPECT_THAT(all, HasSubstr("8512"));
    EXPECT_THAT(all, Not(HasSubstr(secret_hex)));
    // The thread's error text is checked on its own because it is not part of the joined logs, and
    // the failed writes put the command's hex into it.
    EXPECT_THAT(rig.thread->GetLastErrorText(), Not(HasSubstr(secret_hex)));
    EXPECT_THAT(a.LastErrorText(), Not(HasSubstr(secret_hex)));
  }
}

}  // namespace
}  // namespace qv::test
