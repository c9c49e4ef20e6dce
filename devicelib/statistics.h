// Transfer statistics of one device. A plain record: the device that owns it guards it.
#pragma once

#include <cstdint>

#include "devicelib/amount_statistic.h"
#include "devicelib/date_time.h"

namespace qv {

struct TQV_Statistics {
  int64_t ReceivedBytes = 0;
  TAmountStatistic DeviceBufferAmount;  // fill of the device's own transmit buffer
  TDateTime ClearTime = 0;
  // The device's millisecond counter when it was first seen; -1 until then.
  int64_t FirstDeviceCounter = -1;

  void Clear();
  void AddReceived(int64_t bytes) { ReceivedBytes += bytes; }
  // Only the first counter after a clear is kept.
  void SetFirstCounter(int64_t device_ms);
};

}  // namespace qv
