// What a thread sees of its own stack, and a smaller default stack for the threads started
// without an explicit size, standing in for a shell's lower `ulimit -s` (glibc takes the
// default from it once, at the process's start).
#pragma once

#include <pthread.h>

#include <cstddef>

namespace qv::test {

// The stack size of the calling thread; 0 when it cannot be read.
inline size_t OwnStackSize() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  size_t size = 0;
  if (pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
  pthread_attr_destroy(&attr);
  return size;
}

// While it lives, a thread started without a stack size gets `size` bytes.
class ScopedDefaultStackSize {
 public:
  explicit ScopedDefaultStackSize(size_t size) {
    saved_ok_ = pthread_getattr_default_np(&saved_) == 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size);
    set_ok_ = pthread_setattr_default_np(&attr) == 0;
    pthread_attr_destroy(&attr);
  }
  ~ScopedDefaultStackSize() {
    if (saved_ok_) {
      pthread_setattr_default_np(&saved_);
      pthread_attr_destroy(&saved_);
    }
  }
  ScopedDefaultStackSize(const ScopedDefaultStackSize&) = delete;
  ScopedDefaultStackSize& operator=(const ScopedDefaultStackSize&) = delete;
  bool Ok() const { return saved_ok_ && set_ok_; }

 private:
  pthread_attr_t saved_{};
  bool saved_ok_ = false;
  bool set_ok_ = false;
};

}  // namespace qv::test
