/*
 * Moves a simulated microsecond counter in place of real sleeping; a timed wait blocks only
 * briefly in real time before the counter jumps.
 */
#include "tests/support/manual_clock.h"

#include <chrono>
#include <thread>

namespace qv::test {

ManualClock::~ManualClock() = default;

void ManualClock::SleepMs(uint64_t ms) {
  now_us_.fetch_add(ms * 1000);
  // Let other threads run, as a real sleep would.
  std::this_thread::yield();
}

void ManualClock::SleepUs(uint64_t us) {
  now_us_.fetch_add(us);
  std::this_thread::yield();
}

bool ManualClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          uint64_t timeout_ms, const std::function<bool()>& pred) {
  if (pred()) return true;
  if (timeout_ms == 0) return false;
  const auto slice = std::chrono::milliseconds(real_slice_ms_.load());
  if (cv.wait_for(lock, slice, pred)) return true;
  // Reached with the lock held again. A 50 ms time-out adds 50000 us, and the predicate then sees
  // the later time.
  now_us_.fetch_add(timeout_ms * 1000);
  return pred();
}

}  // namespace qv::test
