// The data connection's read loop. The bytes of the data connection are kept in
// FRemainingData, where the stream parsers take them.
#include <fmt/format.h>

#include "devicelib/logger.h"
#include "lan/network_device.h"

namespace qv {
namespace {

constexpr size_t kReadChunkBytes = 65536;

}  // namespace

void TQV_NetworkDevice::ServerExecute(const std::shared_ptr<TTcpConnection>& connection) {
  if (FServerStopPending.load()) {
    LogErrorLine(".ServerExecute: FServer schon freigegeben");
    connection->Shutdown();
    return;
  }
  std::string bytes;
  const TIoResult r =
      connection->ReceiveSome(bytes, kReadChunkBytes, Timings().ServerReadTimeoutMs);
  if (r.Status == TIoStatus::TimedOut) return;
  if (r.Status == TIoStatus::Closed || (r.Status == TIoStatus::Failed && r.Errno == ECONNRESET)) {
    LogLine(".ServerExecute ignore Exception in ReadBytes: " + r.Message);
    return;
  }
  if (r.Status == TIoStatus::Failed) {
    const std::string text = FLogName + ".ServerExecute read failed: " + r.Message;
    SetLastError(LastError(), static_cast<uint32_t>(r.Errno), text);
    LogError(LoggerID(), text);
    return;
  }
  if (!IsDataConnection(connection.get())) {
    // Only the current data connection feeds the buffers.
    LogLine(fmt::format(".ServerExecute: {} bytes of an older connection dropped", bytes.size()));
    return;
  }
  const int32_t n = static_cast<int32_t>(bytes.size());
  FUnprocessedBytes.store(n);
  AddReceivedBytes(n);
  if (LowLevelLog()) LogLine(fmt::format(".ServerExecute: received len={}", n));
  LogStream(fmt::format("received len={}", n));
  {
    std::lock_guard lock(FParseLock);
    if (FRemainingData.size() + bytes.size() <= kRemoteReceiveBufferSize) FRemainingData += bytes;
  }
  FUnprocessedBytes.store(0);
}

void TQV_NetworkDevice::ServerExecute_Coldfire(std::string_view /*bytes*/) {}

void TQV_NetworkDevice::ServerExecute_ESP(std::string_view /*bytes*/) {}

}  // namespace qv
