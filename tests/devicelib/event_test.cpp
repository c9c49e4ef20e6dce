#include "devicelib/event.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "devicelib/tick.h"
#include "tests/support/manual_clock.h"

namespace qv {
namespace {

TEST(TQV_Event, AutoResetSequences) {
  // S = SetEvent, R = ResetEvent, 0/1 = a wait of 200 ms that must return that value.
  struct Case {
    const char* script;
    const char* why;
  } cases[] = {
      {"1", "a new event is not signalled"},
      {"S01", "a set with no waiter stays for the next wait, which clears it"},
      {"SS01", "two sets before a wait are one signal"},
      {"SR1", "a reset takes back a pending set"},
      {"S0S01", "signalled again after a wait"},
      {"1S0", "a time-out leaves no trace"},
  };
  for (const auto& c : cases) {
    test::ScopedManualClock clock;
    TQV_Event event("test");
    for (const char* op = c.script; *op; ++op) {
      const uint64_t before = GetTickMs();
      switch (*op) {
        case 'S':
          event.SetEvent();
          break;
        case 'R':
          event.ResetEvent();
          break;
        default: {
          const int expected = *op - '0';
          EXPECT_EQ(event.WaitFor(200), expected) << c.script << ": " << c.why;
          // A signalled wait returns at once; a time-out lasts the whole 200 ms.
          EXPECT_EQ(GetTickMs() - before, expected == 0 ? 0u : 200u) << c.script;
        }
      }
    }
  }
}

TEST(TQV_Event, WakesAWaiterOnAnotherThread) {
  // Strict ping-pong: every set must reach the other side; a lost one shows as a time-out.
  TQV_Event ping, pong;
  constexpr int kRounds = 20000;
  int ping_timeouts = 0;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      ping_timeouts += ping.WaitFor(10000);
      pong.SetEvent();
    }
  });
  int pong_timeouts = 0;
  for (int i = 0; i < kRounds; ++i) {
    ping.SetEvent();
    pong_timeouts += pong.WaitFor(10000);
  }
  other.join();
  EXPECT_EQ(ping_timeouts, 0);
  EXPECT_EQ(pong_timeouts, 0);
}

}  // namespace
}  // namespace qv
