// A process-wide object that is built on first use and never destroyed, so that code running
// in static destructors of other files (which may still log) never meets a destroyed one.
#pragma once

#include <new>

namespace qv {

template <class T>
T& NeverDestroyed() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* object = new (storage) T();
  return *object;
}

}  // namespace qv
