#include "devicelib/event.h"

#include "devicelib/tick.h"

namespace qv {

TQV_Event::TQV_Event(std::string_view /*name*/) {}

void TQV_Event::SetEvent() {
  // Writers set the event on every write; when it is still set there is nobody to wake.
  if (signalled_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(mutex_);
    signalled_.store(true, std::memory_order_release);
  }
  cv_.notify_one();
}

void TQV_Event::ResetEvent() {
  // Clearing never wakes anybody, so it needs no lock.
  signalled_.store(false, std::memory_order_release);
}

int TQV_Event::WaitFor(uint64_t timeout_ms) {
  std::unique_lock lock(mutex_);
  const bool signalled = TickSource().WaitFor(
      cv_, lock, timeout_ms, [this] { return signalled_.load(std::memory_order_acquire); });
  // Tested and cleared under one hold of the lock: a set cannot fall between the two.
  signalled_.store(false, std::memory_order_release);
  return signalled ? 0 : 1;
}

}  // namespace qv
