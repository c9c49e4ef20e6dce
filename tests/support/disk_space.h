// The logger's free-disk check answered as "plenty" while the object lives, so that a test's
// log files open whatever the test machine's disk holds; the real check returns afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "devicelib/logger.h"

namespace qv::test {

class PlentyOfDiskSpace {
 public:
  PlentyOfDiskSpace() {
    SetDiskSpaceQuery([](TDiskSpace& space, const std::string&) {
      space.Total = int64_t{1} << 40;
      space.Free = int64_t{1} << 39;
      space.Error.clear();
    });
  }
  ~PlentyOfDiskSpace() { SetDiskSpaceQuery(nullptr); }
  PlentyOfDiskSpace(const PlentyOfDiskSpace&) = delete;
  PlentyOfDiskSpace& operator=(const PlentyOfDiskSpace&) = delete;
};

}  // namespace qv::test
