/*
 * Checks millisecond tick arithmetic and the clock behind it. Tick differences are tested on plain
 * numbers, then the real clock is read, and at last a manual clock stands in for it, so that
 * sleeping and waiting move a counter and take no real time.
 */
#include "devicelib/tick.h"

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"

namespace qv {
namespace {

TEST(TickDiff, CountsForwardAndAcrossTheThirtyTwoBitWrap) {
  struct Case {
    uint64_t start, end, expected;
  } cases[] = {
      {10, 10, 0},
      {10, 25, 15},
      {4294967290ull, 5, 11},  // 32-bit counter wrapped
      {0xFFFFFFFFull, 0, 1},
      {0x100000005ull, 3, 0},  // no 32-bit wrap explains this: no elapsed time
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TickDiff(c.start, c.end), c.expected) << c.start << " -> " << c.end;
  }
}

TEST(TickSource, SystemClockIsMonotonic) {
  const uint64_t a = GetTickMs();
  const uint64_t b = GetTickMs();
  EXPECT_LE(a, b);
  EXPECT_GT(a, 0u);
}

TEST(TickSource, ManualClockSleepsAndTimesOutWithoutRealTime) {
  test::ScopedManualClock clock(5000);
  EXPECT_EQ(GetTickMs(), 5000u);
  SleepMs(60000);
  EXPECT_EQ(GetTickMs(), 65000u);
  EXPECT_EQ(TicksSince(5000), 60000u);

  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  // A predicate that stays false uses up the whole 10000, from 65000 to 75000; one that is true
  // returns at once and leaves the clock alone.
  EXPECT_FALSE(TickSource().WaitFor(cv, lock, 10000, [] { return false; }));
  EXPECT_EQ(GetTickMs(), 75000u);
  EXPECT_TRUE(TickSource().WaitFor(cv, lock, 10000, [] { return true; }));
  EXPECT_EQ(GetTickMs(), 75000u);
}

}  // namespace
}  // namespace qv
