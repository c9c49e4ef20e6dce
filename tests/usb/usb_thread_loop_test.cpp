// The running thread's loop between its reads and the queued commands: a command queued while
// the thread waits in its read goes out at its pacing time, neither earlier nor at the end of
// the read, and a read that made way for it counts no time-out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/usb/usb_thread_fixture.h"

namespace qv::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A manual clock on which a wait as long as a read time-out blocks until it is signalled (at
// most ten seconds of real time, then it times out), while shorter waits and every sleep pass
// at once: the running thread's read waits there until something ends it, and its pacing
// waits cost no real time.
class GatedClock final : public TTickSource {
 public:
  GatedClock() { SetTickSource(this); }
  ~GatedClock() override { SetTickSource(nullptr); }
  GatedClock(const GatedClock&) = delete;
  GatedClock& operator=(const GatedClock&) = delete;

  uint64_t NowMs() override { return clock_.NowMs(); }
  uint64_t NowUs() override { return clock_.NowUs(); }
  void SleepMs(uint64_t ms) override { clock_.SleepMs(ms); }
  void SleepUs(uint64_t us) override { clock_.SleepUs(us); }
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t timeout_ms,
               const std::function<bool()>& pred) override {
    if (pred()) return true;
    if (timeout_ms < kGateMs) {
      clock_.Advance(timeout_ms);
      return pred();
    }
    held_.fetch_add(1);
    bool signalled = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!signalled && std::chrono::steady_clock::now() < limit && !TakeRelease()) {
      signalled = cv.wait_for(lock, std::chrono::milliseconds(1), pred);
    }
    held_.fetch_sub(1);
    if (!signalled) clock_.Advance(timeout_ms);
    return pred();
  }
  // Waits that block now.
  int Held() const { return held_.load(); }
  // The next blocked wait times out.
  void Release() { releases_.fetch_add(1); }

  static constexpr uint64_t kGateMs = 100;

 private:
  bool TakeRelease() {
    int n = releases_.load();
    while (n > 0 && !releases_.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
  }

  ManualClock clock_;
  std::atomic<int> held_{0};
  std::atomic<int> releases_{0};
};

bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 5000 && !condition(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

struct LoopCase {
  const char* what;
  sim::BoardKind kind;
  std::string before;               // sent first and taken by the board; empty: none
  std::vector<std::string> queued;  // queued together while the thread waits in its read
  // Each queued frame's tick after the reference: the frame before, or the queueing.
  std::vector<uint64_t> ticks;
};

TEST(UsbThreadLoop, ACommandQueuedDuringTheReadGoesOutAtItsPacingTime) {
  const std::vector<LoopCase> cases = {
      {"ESP board, idle: at once", sim::BoardKind::Esp, "", {"\x85\x11"}, {0}},
      {"ESP board, within the 5 ms after a command",
       sim::BoardKind::Esp,
       "\x85\x30",
       {"\x85\x11"},
       {5}},
      {"ESP board, within the 30 ms after an NVS access",
       sim::BoardKind::Esp,
       "\x85\x25\x01",
       {"\x85\x11"},
       {30}},
      {"ESP board, within the 50 ms after a partition switch",
       sim::BoardKind::Esp,
       "\x85\x32",
       {"\x85\x11"},
       {50}},
      {"ESP board, after a command that sets no delay",
       sim::BoardKind::Esp,
       "\x85\x3A",
       {"\x85\x11"},
       {0}},
      {"ESP board, two at once: the second 5 ms after the first",
       sim::BoardKind::Esp,
       "",
       {"\x85\x30", "\x85\x11"},
       {0, 5}},
      {"ESP board, three at once behind a command",
       sim::BoardKind::Esp,
       "\x85\x30",
       {"\x85\x30", "\x85\x25\x01", "\x85\x11"},
       {5, 10, 40}},
      {"Coldfire board, idle: at once", sim::BoardKind::Coldfire, "", {"\x85\x11"}, {0}},
      {"Coldfire board, two at once, no delay between",
       sim::BoardKind::Coldfire,
       "\x85\x11",
       {"\x85\x11", "\x85\x32"},
       {0, 0}},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.what);
    GatedClock clock;
    UsbThreadRig rig(c.kind, /*manual_clock=*/false);
    FakeUsbUser& a = rig.AddUser(rig.Setup());
    rig.Open(a, /*start=*/true);
    ASSERT_TRUE(Eventually([&] { return clock.Held() == 1; })) << "the thread waits in its read";
    uint64_t reference = clock.NowMs();
    if (!c.before.empty()) {
      ASSERT_TRUE(a.DeviceWrite(c.before));
      ASSERT_TRUE(Eventually([&] { return rig.Frames().size() == 1 && clock.Held() == 1; }));
      reference = rig.core->Frames().back().tick_ms;
    }
    for (const std::string& command : c.queued) ASSERT_TRUE(a.DeviceWrite(command));

    const size_t want = c.ticks.size() + (c.before.empty() ? 0 : 1);
    EXPECT_TRUE(Eventually([&] { return rig.Frames().size() == want; }));
    std::vector<uint64_t> ticks;
    const std::vector<sim::ReceivedFrame> frames = rig.core->Frames();
    for (size_t i = c.before.empty() ? 0 : 1; i < frames.size(); ++i) {
      ticks.push_back(frames[i].tick_ms - reference);
    }
    EXPECT_THAT(ticks, ElementsAreArray(c.ticks));
    // The reads that made way for the commands were no empty reads.
    EXPECT_EQ(rig.thread->TimeoutCount(), 0);
    EXPECT_FALSE(rig.thread->Terminated());

    rig.thread->Terminate();
    rig.thread->LibDeviceCDC()->WakeRead();
  }
}

TEST(UsbThreadLoop, ACommandHeldForItsUsersAnswerLetsTheReadWaitOn) {
  GatedClock clock;
  UsbThreadRig rig(sim::BoardKind::Esp, /*manual_clock=*/false);
  FakeUsbUser& a = rig.AddUser(rig.Setup());
  rig.Open(a, /*start=*/true);
  ASSERT_TRUE(Eventually([&] { return clock.Held() == 1; }));
  const uint64_t start = clock.NowMs();
  const int empty_before = rig.Port()->empty_reads.load();
  a.SetCmdResponse(crt_mode);
  ASSERT_TRUE(a.DeviceWrite("\x85\x11"));
  // Woken by the command, the read looks at it and waits on for the rest of its time.
  ASSERT_TRUE(Eventually([&] { return rig.Port()->woken_reads.load() == 1 && clock.Held() == 1; }));
  EXPECT_THAT(rig.Frames(), IsEmpty());
  EXPECT_EQ(clock.NowMs(), start);
  EXPECT_EQ(rig.thread->TimeoutCount(), 0);

  // Once its time has passed it is an empty read, and the board's silence counts.
  clock.Release();
  ASSERT_TRUE(Eventually([&] { return rig.thread->TimeoutCount() == 1 && clock.Held() == 1; }));
  EXPECT_EQ(clock.NowMs(), start + 100);
  EXPECT_EQ(rig.Port()->empty_reads.load(), empty_before + 1);
  EXPECT_THAT(rig.Frames(), IsEmpty());
  rig.thread->Terminate();
  rig.thread->LibDeviceCDC()->WakeRead();
}

}  // namespace
}  // namespace qv::test
