// Millisecond ticks and the one process-wide clock every time-out, delay and sleep reads.
//
// Tests replace the clock with a manual one (tests/support/manual_clock.h): there a sleep
// advances the clock instead of sleeping, and a timed wait that is not satisfied within a
// short real slice advances the clock by its whole time-out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qv {

class TTickSource {
 public:
  virtual ~TTickSource() = default;
  virtual uint64_t NowMs() = 0;
  virtual void SleepMs(uint64_t ms) = 0;
  // The same clock in microseconds, for waits that promise at least n ms: whole-millisecond
  // ticks can show n ms passed after little more than n - 1. A clock without a finer count
  // gives its milliseconds and sleeps whole ones.
  virtual uint64_t NowUs() { return NowMs() * 1000; }
  virtual void SleepUs(uint64_t us) { SleepMs((us + 999) / 1000); }
  // Waits on cv (lock held by the caller) until pred() holds or timeout_ms pass on this clock.
  // Returns pred() at the end.
  virtual bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       uint64_t timeout_ms, const std::function<bool()>& pred) = 0;
};

// The clock in use; the system's monotonic clock unless a test installed another.
TTickSource& TickSource();
// Installs a clock (nullptr restores the system clock). Not owned; the caller keeps it alive
// until it is replaced. Install before any thread reads the clock.
void SetTickSource(TTickSource* source);

uint64_t GetTickMs();
// end - start; a start above the end is taken as a wrap of a 32-bit counter.
uint64_t TickDiff(uint64_t start, uint64_t end);
uint64_t TicksSince(uint64_t start);
// Sleeps on the installed clock.
void SleepMs(uint64_t ms);

uint64_t GetTickUs();
// Microseconds from start to now; a clock that went back counts as TickDiff does.
uint64_t MicrosSince(uint64_t start_us);
void SleepUs(uint64_t us);
// Sleeps until at least ms milliseconds have passed since start_us on the microsecond clock,
// in steps of at most step_ms.
void SleepUntilElapsed(uint64_t start_us, uint64_t ms, uint64_t step_ms);

}  // namespace qv
