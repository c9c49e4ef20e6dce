/*
 * Zeroes the transfer statistics, stamps the time and re-arms the latch for the first device
 * counter.
 */
#include "devicelib/statistics.h"

namespace qv {

void TQV_Statistics::Clear() {
  ReceivedBytes = 0;
  DeviceBufferAmount.Clear();
  ClearTime = Now();
  FirstDeviceCounter = -1;
}

void TQV_Statistics::SetFirstCounter(int64_t device_ms) {
  if (FirstDeviceCounter == -1) FirstDeviceCounter = device_ms;
}

}  // namespace qv
