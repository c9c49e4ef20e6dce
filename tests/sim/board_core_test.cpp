// The board core's framing checks, its frame log and its output queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board_core.h"
#include "tests/support/manual_clock.h"

namespace qv::sim {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

TEST(BoardCore, LogsEachFrameWithItsTickAndLink) {
  test::ScopedManualClock clock(5000);
  BoardCore core;
  const LinkId a = core.OpenLink();
  const LinkId b = core.OpenLink();
  // A frame is one length byte and then that many command bytes: 02 covers 85 60, and 01 covers BE
  // in the frame below. The log keeps the length byte.
  core.ReceiveFrame(a, "\x02\x85\x60");
  clock->Advance(7);
  core.ReceiveFrame(b, "\x01\xBE");

  const std::vector<ReceivedFrame> frames = core.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].tick_ms, 5000u);
  EXPECT_EQ(frames[0].link, a);
  EXPECT_EQ(frames[0].bytes, "\x02\x85\x60");
  EXPECT_EQ(frames[1].tick_ms, 5007u);
  EXPECT_EQ(frames[1].link, b);
  EXPECT_THAT(core.Violations(), IsEmpty());
}

// The length byte must equal the number of command bytes that follow. 01 is followed by two, 05 by
// one, and a length of zero is refused even when nothing follows. 256 command bytes do not fit one
// byte: the count would wrap to 0, which is what the last case sends.
TEST(BoardCore, RecordsFramingViolations) {
  struct Case {
    const char* what;
    std::string transfer;
  } cases[] = {
      {"empty transfer", ""},
      {"length byte too small", std::string("\x01\x85\x60", 3)},
      {"length byte too large", std::string("\x05\x85", 2)},
      {"no command bytes", std::string("\x00", 1)},
      {"256 command bytes", std::string(1, '\0') + std::string(256, '\x85')},
  };
  for (const Case& c : cases) {
    // A fresh core for each case, so the single violation must come from that case.
    BoardCore core;
    core.ReceiveFrame(core.OpenLink(), c.transfer);
    EXPECT_THAT(core.Violations(), SizeIs(1)) << c.what;
  }
  BoardCore core;
  // The frame itself is well formed, so the violation can only come from link 99, which was never
  // opened.
  core.ReceiveFrame(99, "\x01\x01");
  EXPECT_THAT(core.Violations(), SizeIs(1)) << "unknown link";
}

TEST(BoardCore, SplitsHidReportsIntoFramesAcrossReports) {
  BoardCore core;
  const LinkId link = core.OpenLink();
  // Two frames in one report, then a frame of 10 command bytes over two 8-byte reports.
  core.ReceiveHidReport(link, std::string("\x02\x85\x11\x01\x01\x00\x00\x00", 8));
  // 0A announces 10 command bytes, but only seven fit after it in this report. The frame stays
  // open and the count remains 2 until the next report brings 02 03 04; the zeros after them are
  // padding.
  core.ReceiveHidReport(link, std::string("\x0A\x85\x26\x00\x00\x00\x00\x01", 8));
  EXPECT_THAT(core.FrameBytes(), SizeIs(2));
  core.ReceiveHidReport(link, std::string("\x02\x03\x04\x00\x00\x00\x00\x00", 8));
  const std::vector<std::string> frames = core.FrameBytes();
  ASSERT_THAT(frames, SizeIs(3));
  EXPECT_EQ(frames[0], "\x02\x85\x11");
  EXPECT_EQ(frames[1], "\x01\x01");
  // The explicit length of 11, one length byte and 10 command bytes, is needed because the frame
  // contains zeros that would end a C string.
  EXPECT_EQ(frames[2], std::string("\x0A\x85\x26\x00\x00\x00\x00\x01\x02\x03\x04", 11));
  EXPECT_THAT(core.Violations(), IsEmpty());

  // After the frame 01 01, a zero in the place of a length byte starts the padding, which must be
  // zero to the end of the report. The 07 breaks that rule.
  core.ReceiveHidReport(link, std::string("\x01\x01\x00\x07", 4));
  EXPECT_THAT(core.Violations(), SizeIs(1)) << "non-zero padding";
}

TEST(BoardCore, HandsOutQueuedChunksInOrderAndSplitsLargeOnes) {
  BoardCore core;
  const LinkId link = core.OpenLink();
  const LinkId other = core.OpenLink();
  EXPECT_FALSE(core.TakeOutput(link, 64).has_value());
  core.QueueOutput(link, "abcdef");
  core.QueueOutput(link, "gh");
  core.QueueOutput(other, "zz");
  EXPECT_EQ(core.TakeOutput(link, 4), "abcd");
  // The rest of a split chunk stays at the front of the queue and is not joined with the next one,
  // although 64 bytes would hold both "ef" and "gh".
  EXPECT_EQ(core.TakeOutput(link, 64), "ef");
  EXPECT_EQ(core.TakeOutput(link, 64), "gh");
  EXPECT_FALSE(core.TakeOutput(link, 64).has_value());
  // The count is in chunks, not bytes: "zz" is one.
  EXPECT_EQ(core.PendingOutput(other), 1u);
  core.CloseLink(other);
  EXPECT_FALSE(core.TakeOutput(other, 64).has_value());
}

// ---- Restarts ----

TEST(BoardCoreRestart, TakesTheRestartCommandsOnly) {
  // A restart command is matched as a whole, not by its prefix: 85 31 restarts the board, while 85
  // 31 with one more byte does not.
  struct Case {
    std::string frame;
    bool restarts;
  } cases[] = {
      {"\x02\x85\x31", true},  // start the factory partition
      {"\x02\x85\x50", true},  // reset
      {"\x02\x85\x51", true},  // reset of newer boards
      {"\x02\x85\x30", false}, {"\x02\x85\x60", false}, {std::string("\x03\x85\x31\x00", 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    BoardCore core;
    core.ReceiveFrame(core.OpenLink(), c.frame);
    EXPECT_EQ(core.RestartCommands(), c.restarts ? 1 : 0);
    core.HostClosed();
    EXPECT_EQ(core.RestartLeaveDue(), c.restarts);
  }
}

TEST(BoardCoreRestart, LeavesAfterTheHostClosedAndStartsAfresh) {
  BoardCore core;
  const LinkId link = core.OpenLink();
  core.HostClosed();  // a close before the command does not count
  core.ReceiveFrame(link, "\x02\x85\x10");
  core.ReceiveFrame(link, "\x01\xBE");
  // Makes sure there is a registered user to lose; otherwise the check after the restart would
  // prove nothing.
  ASSERT_TRUE(core.UserRegistered(1));
  core.ReceiveFrame(link, "\x02\x85\x50");
  EXPECT_FALSE(core.RestartLeaveDue());
  core.HostClosed();
  EXPECT_TRUE(core.RestartLeaveDue());
  EXPECT_FALSE(core.RestartReturnDue());

  core.QueueOutput(link, "left over");
  // The caller drives a restart in steps: wait for RestartLeaveDue, call RestartLeft, wait for
  // RestartReturnDue, call RestartReturned. Leaving already clears the users, tools mode and
  // queued output; the restart is checked as counted once the board is back.
  core.RestartLeft();
  EXPECT_TRUE(core.Down());
  EXPECT_FALSE(core.RestartLeaveDue());
  EXPECT_FALSE(core.UserRegistered(1));
  EXPECT_FALSE(core.ToolsMode());
  EXPECT_EQ(core.PendingOutput(link), 0u);
  EXPECT_TRUE(core.RestartReturnDue());
  core.RestartReturned();
  EXPECT_FALSE(core.Down());
  EXPECT_FALSE(core.RestartReturnDue());
  EXPECT_EQ(core.Restarts(), 1);

  // The next command restarts the board again.
  core.ReceiveFrame(link, "\x02\x85\x31");
  core.HostClosed();
  EXPECT_TRUE(core.RestartLeaveDue());
  EXPECT_EQ(core.RestartCommands(), 2);
}

TEST(BoardCoreRestart, FollowsItsPlan) {
  using Leave = RestartPlan::Leave;
  // No manual clock is installed here, so an hour is a delay that cannot pass while the test runs,
  // and a delay of 0 is due at once.
  constexpr uint64_t kHour = 3600 * 1000;
  struct Case {
    const char* what;
    // The plan's values are, in order, when to leave, the delay before leaving, whether to return
    // at all and the delay before returning.
    RestartPlan plan;
    bool host_closes;
    bool leaves;
    bool returns;
  } cases[] = {
      {"after the close", {Leave::AfterClose, 0, true, 0}, true, true, true},
      {"no close yet", {Leave::AfterClose, 0, true, 0}, false, false, false},
      {"after a delay, without a close", {Leave::AfterDelay, 0, true, 0}, false, true, true},
      {"the delay has not passed", {Leave::AfterDelay, kHour, true, 0}, true, false, false},
      {"never leaves", {Leave::Never, 0, true, 0}, true, false, false},
      {"at the command", {Leave::AtCommand, 0, true, 0}, false, true, true},
      {"never returns", {Leave::AfterClose, 0, false, 0}, true, true, false},
      {"returns later", {Leave::AfterClose, 0, true, kHour}, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardCore core;
    core.SetRestartPlan(c.plan);
    core.ReceiveFrame(core.OpenLink(), "\x02\x85\x51");
    if (c.host_closes) core.HostClosed();
    EXPECT_EQ(core.RestartLeaveDue(), c.leaves);
    // RestartLeft belongs after a leave that is due, so cases that stay have no return to check.
    if (!c.leaves) continue;
    core.RestartLeft();
    EXPECT_EQ(core.RestartReturnDue(), c.returns);
  }
}

}  // namespace
}  // namespace qv::sim
