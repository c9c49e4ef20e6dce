// A clock that moves only when told to, or when something sleeps or times out on it.
#pragma once

#include <atomic>
#include <cstdint>

#include "devicelib/tick.h"

namespace qv::test {

class ManualClock final : public TTickSource {
 public:
  explicit ManualClock(uint64_t start_ms = 1000000) : now_us_(start_ms * 1000) {}
  ~ManualClock() override;

  uint64_t NowMs() override { return now_us_.load() / 1000; }
  uint64_t NowUs() override { return now_us_.load(); }
  void SleepMs(uint64_t ms) override;
  void SleepUs(uint64_t us) override;
  // Waits for a signal for at most a short real slice; unsatisfied, it advances the clock by
  // the whole time-out, as if the time had passed.
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t timeout_ms,
               const std::function<bool()>& pred) override;

  void Advance(uint64_t ms) { now_us_.fetch_add(ms * 1000); }
  void AdvanceUs(uint64_t us) { now_us_.fetch_add(us); }
  void Set(uint64_t ms) { now_us_.store(ms * 1000); }
  // Real time a timed wait blocks before it counts as timed out (milliseconds).
  void SetRealSliceMs(uint64_t ms) { real_slice_ms_.store(ms); }

 private:
  std::atomic<uint64_t> now_us_;
  std::atomic<uint64_t> real_slice_ms_{2};
};

// Installs a manual clock for the lifetime of the object.
class ScopedManualClock {
 public:
  explicit ScopedManualClock(uint64_t start_ms = 1000000) : clock_(start_ms) {
    SetTickSource(&clock_);
  }
  ~ScopedManualClock() { SetTickSource(nullptr); }
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;
  ManualClock& operator*() { return clock_; }
  ManualClock* operator->() { return &clock_; }

 private:
  ManualClock clock_;
};

}  // namespace qv::test
