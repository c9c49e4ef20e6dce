/*
 * Routes tick reads and sleeps through one process-wide clock pointer, which starts out at the
 * system clock. The free functions load that pointer on each call, so a clock installed with
 * SetTickSource counts from the next call on. Elapsed times pass through TickDiff, which absorbs
 * the wrap of a 32-bit counter.
 */
#include "devicelib/tick.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include <sys/time.h>

namespace qv {
namespace {

class TSystemTickSource final : public TTickSource {
 public:
  uint64_t NowMs() override {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
      return static_cast<uint64_t>(ts.tv_sec) * 1000u +
             static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    }
    // Wall-clock fallback: it has another origin than the monotonic clock and can be set back.
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
  }

  void SleepMs(uint64_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  uint64_t NowUs() override {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
      return static_cast<uint64_t>(ts.tv_sec) * 1000000u +
             static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    }
    return NowMs() * 1000u;
  }

  void SleepUs(uint64_t us) override { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t timeout_ms,
               const std::function<bool()>& pred) override {
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
  }
};

TSystemTickSource g_system_source;
std::atomic<TTickSource*> g_source{&g_system_source};

}  // namespace

TTickSource& TickSource() {
  return *g_source.load(std::memory_order_acquire);
}

void SetTickSource(TTickSource* source) {
  // The release store pairs with the acquire load in TickSource, so a thread that sees the new
  // pointer also sees the clock object's finished construction.
  g_source.store(source ? source : &g_system_source, std::memory_order_release);
}

uint64_t GetTickMs() {
  return TickSource().NowMs();
}

uint64_t TickDiff(uint64_t start, uint64_t end) {
  if (start <= end) return end - start;
  // Only a 32-bit counter can wrap; any other backwards step is no elapsed time.
  if (start > 0xFFFFFFFFull) return 0;
  // Start 0xFFFFFFF0 and end 0x10 give 0x20, so 32 ticks.
  return 0x100000000ull - start + end;
}

uint64_t TicksSince(uint64_t start) {
  return TickDiff(start, GetTickMs());
}

void SleepMs(uint64_t ms) {
  TickSource().SleepMs(ms);
}

uint64_t GetTickUs() {
  return TickSource().NowUs();
}

uint64_t MicrosSince(uint64_t start_us) {
  const uint64_t now = GetTickUs();
  if (now >= start_us) return now - start_us;
  // The wrap rule is about milliseconds, so both ends are scaled down first and the result back
  // up.
  return TickDiff(start_us / 1000, now / 1000) * 1000;
}

void SleepUs(uint64_t us) {
  TickSource().SleepUs(us);
}

void SleepUntilElapsed(uint64_t start_us, uint64_t ms, uint64_t step_ms) {
  const uint64_t want = ms * 1000;
  for (uint64_t elapsed = MicrosSince(start_us); elapsed < want; elapsed = MicrosSince(start_us)) {
    // The last sleep is cut to what is left; step_ms must be above 0, or each pass asks for a
    // zero-length sleep.
    SleepUs(std::min(want - elapsed, step_ms * 1000));
  }
}

}  // namespace qv
