// Silence on the data connection, recovery, and the device's one-shot threads.
#include <fmt/format.h>

#include "devicelib/logger.h"
#include "devicelib/tick.h"
#include "lan/network_device.h"

namespace qv {

bool TQV_NetworkDevice::ReceiveTimeExceeded() {
  const uint64_t last = FLastReceiveTime.load();
  if (last == 0) return false;
  if (!FReceiveTimeForced.load() && TicksSince(last) <= Timings().ReceiveSilenceMs) return false;
  if (const int32_t unprocessed = FUnprocessedBytes.load(); unprocessed > 0) {
    LogError(LoggerID(), fmt::format("NetworkDevice: ReceiveTimeExceeded BUT unprocessedBytes={}",
                                     unprocessed));
    return false;
  }
  LogError(LoggerID(), "NetworkDevice: ReceiveTimeExceeded");
  return true;
}

bool TQV_NetworkDevice::RecoverFromTCPError() {
  if (ToolsMode()) return true;
  LogErrorLine(".RecoverFromTCPError: keep waiting");
  return true;
}

void TQV_NetworkDevice::StopOneShots() {
  std::vector<std::shared_ptr<TTCPThread>> running;
  {
    std::lock_guard lock(FThreadLock);
    running.swap(FOneShots);
  }
}

}  // namespace qv
