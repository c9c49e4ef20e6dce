// Auto-reset event: the signal from a buffer's writer to its one reading thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace qv {

class TQV_Event {
 public:
  // The name only labels the event at its creation site; it is not kept.
  explicit TQV_Event(std::string_view name = {});
  TQV_Event(const TQV_Event&) = delete;
  TQV_Event& operator=(const TQV_Event&) = delete;

  // A set with no waiter stays until the next wait, which then returns at once.
  void SetEvent();
  void ResetEvent();
  // 0 when signalled, 1 when timeout_ms passed on the tick source without a signal. Either
  // way the event is cleared when it returns.
  int WaitFor(uint64_t timeout_ms);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Atomic so that SetEvent of an already signalled event and ResetEvent need no lock; it only
  // becomes true under mutex_, so a waiter cannot miss it.
  std::atomic<bool> signalled_{false};
};

}  // namespace qv
