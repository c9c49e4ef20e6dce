// What the reader fuzz tests share: seeded draws for their stream makers, a device emptied
// between streams, and the bound on how long reading one stream may take to come to rest.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "tests/support/fake_device.h"

namespace qv::test {

class RandomDraws {
 public:
  explicit RandomDraws(uint32_t seed) : rng_(seed) {}

  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }

 protected:
  std::mt19937 rng_;
};

// Nothing of the last stream is left: no bytes, no cleared flag, no error.
inline void ClearForNextStream(FakeDevice& dev) {
  dev.ReceiveBuffer().Clear();
  dev.TakeBufferCleared();
  dev.ClearLastError();
}

// Calls `read_at_rest` (given the call's number) until it says the reader is at rest, at most
// 64 calls more than the stream has bytes; false when it never came to rest, which a reader
// that neither takes bytes nor rests would otherwise turn into a hang.
inline bool ComesToRest(const std::string& bytes, const std::function<bool(int)>& read_at_rest) {
  const int limit = static_cast<int>(bytes.size()) + 64;
  for (int call = 0; call < limit; ++call) {
    if (read_at_rest(call)) return true;
  }
  return false;
}

}  // namespace qv::test
