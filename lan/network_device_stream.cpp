// The data connection's read loop and the two stream parsers: Coldfire blocks and ESP transmit
// reports, cut out of the board's stream and handed to the receive and tools buffers.
//
// Everything here runs on a data server thread. The parse state (FRemainingData,
// FLastBlockHeader) belongs to whichever thread holds FParseLock; the lock also makes the
// check "is this still the data connection?" one step with the parse, so a connection that was
// replaced never writes into the buffers.
#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "devicelib/byte_order.h"
#include "devicelib/cdc_header.h"
#include "devicelib/device_commands.h"
#include "devicelib/logger.h"
#include "devicelib/nvs_reads.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "devicelib/transmit_report.h"
#include "lan/network_device.h"
#include "lan/stream_scan.h"

namespace qv {
namespace {

// Upper bound for one ReceiveSome call. A read may end in the middle of a block or report; the
// parsers hand such a tail to KeepRemainingData, so this size sets no limit on a block.
constexpr size_t kReadChunkBytes = 65536;
// The unparsed rest of a read never outgrows the receive buffer: a block that large could
// never be held.
constexpr size_t kMaxRemainingData = TQV_BaseDevice::kRemoteReceiveBufferSize;
constexpr size_t kPeerLogBytes = 32;
// Set in FErrorFlags when a Coldfire block is repeated. It stays until the next new block with a
// payload, or the next processed ESP report, stores 0 there.
constexpr uint8_t kErrorFlagDuplicate = 0x01;

constexpr const char* kColdfireHeading =
    "Magic     Size      ByteCount Offset    Flags     WritePtr  ReadPtr   Reserved";
constexpr const char* kEspHeading = "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values";
constexpr std::string_view kFormatErrorText = "Read error on Network. Data lost!";
// The tools line of the password answer shows this in place of its payload.
constexpr std::string_view kHiddenPayload = "********";

// Built once on first use and returned by reference. The language makes that first initialisation
// thread-safe, so several server threads may ask for the line.
const std::string& BufferClearedLine() {
  static const std::string line = std::string(28, '#') + " BUFFER CLEARED " + std::string(28, '#');
  return line;
}

// Bytes as they would read as text; others as '.', so a log line stays one line.
std::string Printable(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t b = ByteAt(bytes, i);
    out.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
  }
  return out;
}

// Message codes from 0x7F00 up count as errors: 0x7EFF is logged normally, 0x7F00 as an error. The
// result picks the log level in ProcessEspReport and has no influence on where the report goes.
bool IsErrorMessage(const TTransmitReport& report) {
  return TransmitReportIsMessage(report) && TransmitReportMessageCode(report) >= 0x7F00;
}

}  // namespace

// ---- The read loop ---------------------------------------------------------------------------

void TQV_NetworkDevice::ServerExecute(const std::shared_ptr<TTcpConnection>& connection) {
  // One pass of the loop in ServeConnection: a single read, then the parse of what it brought.
  // Each return hands control back to that loop, which tests the stop flag and the connection
  // again before the next pass.
  if (FServerStopPending.load()) {
    LogErrorLine(".ServerExecute: FServer schon freigegeben");
    connection->Shutdown();
    return;
  }
  // Counts from the first data on.
  if (FFirstReceive.load()) ClearStatistics();

  std::string bytes;
  // The read waits before FParseLock is taken. Under the lock, one silent connection would hold up
  // the parse of another for the whole timeout.
  const TIoResult r =
      connection->ReceiveSome(bytes, kReadChunkBytes, Timings().ServerReadTimeoutMs);
  // A close or a reset is an ordinary end of the stream and sets no error here. Whether the end
  // was expected is decided in ServerDisconnect, from FTestCloseDataConnection and
  // FDisconnectRequested.
  if (r.Status == TIoStatus::Closed || (r.Status == TIoStatus::Failed && r.Errno == ECONNRESET)) {
    LogLine(".ServerExecute ignore Exception in ReadBytes: " + r.Message);
    return;
  }
  if (r.Status == TIoStatus::Failed) {
    const std::string text = FLogName + ".ServerExecute read failed: " + r.Message;
    // The present error code is passed back in, so a failed read changes the system error number
    // and the text but does not replace the code.
    SetLastError(LastError(), static_cast<uint32_t>(r.Errno), text);
    LogError(LoggerID(), text);
    return;
  }

  // Held until the function returns, so delivery into the buffers happens under it too.
  // IsDataConnection takes FDataLock inside it; ServerConnect therefore gives FDataLock back
  // before ResetStreamForNewConnection takes this lock. Taking the two in the opposite order could
  // deadlock.
  std::lock_guard lock(FParseLock);
  if (!IsDataConnection(connection.get())) {
    if (!bytes.empty()) {
      LogLine(fmt::format(".ServerExecute: {} bytes of another connection dropped", bytes.size()));
    }
    return;
  }
  const auto n = static_cast<int32_t>(bytes.size());
  // Counts the bytes still to be worked on. With 100 bytes kept from before and 300 read now, it
  // holds 300 here and 400 after the prepend below; the received statistics count just the 300 new
  // ones.
  FUnprocessedBytes.store(n);
  AddReceivedBytes(n);
  if (LowLevelLog()) LogLine(fmt::format(".ServerExecute: received len={}", n));
  LogStream(fmt::format("received len={}", n));

  // ResetCmdSet is asked only when the read brought nothing: data that still arrives is parsed
  // first, and the restart is noted in a later, empty pass.
  if (bytes.empty() && ResetCmdSet()) {
    // The board is restarting: the next silence check reports the interruption at once. The
    // line follows the state, so that whoever waits for it finds the state set.
    FReceiveTimeForced.store(true);
    FLastReceiveTime.store(std::max<uint64_t>(GetTickMs(), 1));
    LogErrorLine(".ServerExecute: device resetted");
  }
  // The kept tail goes in front of the new bytes, so the parsers see one continuous stream. This
  // also happens after an empty read: an incomplete block is then parsed again, found short again
  // and kept again.
  if (!FRemainingData.empty()) {
    bytes.insert(0, FRemainingData);
    FRemainingData.clear();
    FUnprocessedBytes.store(static_cast<int32_t>(bytes.size()));
    if (LowLevelLog()) {
      LogLine(fmt::format(".ServerExecute: prepend remaining data, total length={}", bytes.size()));
    }
  }
  if (bytes.empty()) {
    FUnprocessedBytes.store(0);
    return;
  }

  try {
    // A view into the local string. KeepRemainingData copies what it keeps, so nothing refers to
    // this string after the return.
    std::string_view rest = bytes;
    // The kind is looked for until one is stored; later reads go straight to the matching parser.
    // If the stream does not begin with a header, the bytes in front of the first one are dropped
    // and the check is repeated on the rest.
    if (PeerType() == QV_Peer_unknown) {
      CheckPeer(rest);
      if (PeerType() == QV_Peer_unknown) {
        TQV_PeerType found = QV_Peer_unknown;
        const size_t dropped = BytesBeforeFirstHeader(rest, found);
        LogErrorLine(
            fmt::format(".ServerExecute: {} bytes before the first header dropped", dropped));
        rest.remove_prefix(dropped);
        if (!rest.empty()) CheckPeer(rest);
      }
    }
    switch (PeerType()) {
      case QV_Peer_Coldfire:
        ServerExecute_Coldfire(rest);
        break;
      case QV_Peer_ESP:
        ServerExecute_ESP(rest);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    // The exception ends the parse of this read but not the connection: ServeConnection goes on
    // with the next read. The error is set before it is logged.
    std::string text = ReplaceCRLF(
        "NetworkDevice.ServerExecute.Exception(" + ExceptionClassName(e) + "): " + e.what(), ' ');
    if (connection->Connected()) text += ", Socket=" + GetBindingText(connection.get());
    SetLastError(QV_Err_ReceiveServerFailed, text);
    LogException(LoggerID(), text, e);
  }
  // Bytes kept for the next read are no work in progress: a board that stops in the middle
  // of a report is silent.
  FUnprocessedBytes.store(0);
}

// ServerConnect calls this after it has made the new connection the data connection, and the order
// matters. A parse of the old connection that is still running ends before the lock is given, and
// its tail is cleared here; a later pass of the old thread fails the IsDataConnection check and
// can store no new tail.
void TQV_NetworkDevice::ResetStreamForNewConnection() {
  std::lock_guard lock(FParseLock);
  FRemainingData.clear();
  FUnprocessedBytes.store(0);
}

// Stores the whole unparsed tail and replaces what was there; nothing is appended, because
// ServerExecute has already moved the earlier tail into the bytes being parsed. A tail above the
// limit is dropped whole, and the next read then starts without one.
void TQV_NetworkDevice::KeepRemainingData(std::string_view bytes) {
  // What waits for the next read is no work in progress: a board that stops in the middle of a
  // report is silent. Set before any line about it, which tests wait for.
  FUnprocessedBytes.store(0);
  if (bytes.size() > kMaxRemainingData) {
    LogErrorLine(fmt::format(".ServerExecute: {} unparsed bytes dropped", bytes.size()));
    return;
  }
  FRemainingData.assign(bytes.data(), bytes.size());
}

// Called for a delivered Coldfire payload or a processed ESP report, not for raw bytes, so half a
// report does not count as a sign of life. It also takes back the forced silence that
// ServerExecute sets on a device reset. The stored time is at least 1, even at tick 0.
void TQV_NetworkDevice::MarkReceivedNow() {
  FReceiveTimeForced.store(false);
  FLastReceiveTime.store(std::max<uint64_t>(GetTickMs(), 1));
}

// ---- Board kind ------------------------------------------------------------------------------

void TQV_NetworkDevice::CheckPeer(std::string_view bytes) {
  // Stores the kind of board once a header shows it and starts what that kind needs. The device
  // information is requested for a known kind only; for unknown bytes the kind stays as it was,
  // and ServerExecute looks for a header further on.
  const TQV_PeerType peer = PeerTypeOfHeader(bytes);
  if (peer == QV_Peer_Coldfire) {
    StorePeerType(QV_Peer_Coldfire);
    if (LowLevelLog()) LogLine(".CheckPeer: Coldfire");
    LogStream(kColdfireHeading);
  } else if (peer == QV_Peer_ESP) {
    StorePeerType(QV_Peer_ESP);
    if (LowLevelLog()) LogLine(".CheckPeer: ESP");
    LogStream(kEspHeading);
    FIgnoreFirstVersionCmd.store(true);
    ReceiveBuffer().SetNoEOL();
    // Set before the request is started. While it is set, RouteEspReport lets NVS answers pass as
    // data, so that DeliverEspData can pick out the hard feature; whichever of the two takes the
    // answer clears it.
    FHardFeaturePending.store(true);
    StartOneShot([this] { return ReadHardFeature(); }, "(ReadHardFeature)");
  } else {
    if (LowLevelLog()) {
      LogLine(".CheckPeer: unknown=" + TransmitReportSafeHex(bytes.substr(0, kPeerLogBytes)));
    }
    FIgnoreFirstVersionCmd.store(false);
    return;
  }
  GetDeviceInfo();
}

// ---- Shared pieces ---------------------------------------------------------------------------

void TQV_NetworkDevice::LogFrames(int32_t logger_id, std::string_view bytes) const {
  for (const std::string_view frame : SplitDeviceFrames(bytes)) Log(logger_id, BytesToHex(frame));
}

void TQV_NetworkDevice::HandleReceiveOverflow(bool cleared_line) {
  // The fill level is logged before Reset, which would otherwise make the figure meaningless. The
  // Coldfire path passes true and gets the cleared line in the stream log; the ESP path passes
  // false.
  LogError(LoggerID(),
           "NetworkDevice BufferAmount=" + UInt64ToStrGrouped(ReceiveBuffer().Count(), '.'));
  const std::string text = "NetworkDevice: Receive buffer overflow, buffer cleared";
  SetLastError(QV_Err_ReceiveBufferOverflow, text);
  LogError(LoggerID(), text);
  ReceiveBuffer().Reset();
  if (cleared_line) LogStream(BufferClearedLine());
}

// On overflow the unread content is given up in favour of the new bytes, and the write is tried
// once more. If the second try fails too, the bytes are too large even for the buffer just reset
// and are dropped with a log line. Empty input returns at once, so it can cause no overflow.
void TQV_NetworkDevice::WriteReceived(std::string_view bytes, bool cleared_line) {
  if (bytes.empty() || ReceiveBuffer().Write(bytes)) return;
  HandleReceiveOverflow(cleared_line);
  if (!ReceiveBuffer().Write(bytes)) {
    LogError(LoggerID(),
             fmt::format("NetworkDevice: {} bytes do not fit the receive buffer", bytes.size()));
  }
}

// The same give-up-and-retry as in WriteReceived, for a frame built here from header values
// instead of cut from the stream.
void TQV_NetworkDevice::InsertReceived(std::string_view frame, bool cleared_line) {
  if (frame.empty() || ReceiveBuffer().InsertAnsiString(frame)) return;
  HandleReceiveOverflow(cleared_line);
  ReceiveBuffer().InsertAnsiString(frame);
}

void TQV_NetworkDevice::EndIgnoringDataLogged(const char* heading, bool cleared_line) {
  // Read before EndIgnoringData, because the log line below reports the state that held until
  // then.
  const bool was_ignoring = IgnoreDataUntilStreamInterrupted.load();
  EndIgnoringData();
  Log(LoggerID(), heading);
  if (cleared_line) LogStream(BufferClearedLine());
  if (was_ignoring) Log(LoggerID(), "### NetworkDevice Reset IgnoreDataUntilStreamInterrupted");
  ReceiveBuffer().SetReceivedDataIgnored();
}

// ---- Coldfire blocks -------------------------------------------------------------------------

// Block by block: the header (a bad one is skipped to the next magic), the wait for the whole
// block, the check after a reopen, the header's flags, the drop of a repeated block, then the
// payload's delivery.
void TQV_NetworkDevice::ServerExecute_Coldfire(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    const std::string_view rest = bytes.substr(pos);
    TCDCHeaderBlock header;
    const int parsed = ParseCDCHeader(rest, header);
    // Result 1 means that fewer bytes are left than a header needs. That is no format error: the
    // tail waits for the next read.
    if (parsed == 1) {
      KeepRemainingData(rest);
      Log(LoggerID(), fmt::format("### NetworkDevice: CDC-Header-Block too small, Length={} -> "
                                  "remaining data ###",
                                  rest.size()));
      return;
    }
    // Computed in 64 bits, so a Size near the 32-bit limit cannot wrap to a small sum and pass the
    // check. A block above kMaxRemainingData is treated like a bad header, since KeepRemainingData
    // would refuse its tail and the block could never become whole.
    const uint64_t block_bytes = uint64_t{header.Size} + kCdcHeaderSize;
    if (parsed != 0 || block_bytes > kMaxRemainingData) {
      pos += SkipBadCdcHeader(rest, header);
      continue;
    }

    // Runs before the block is known to be complete, so the user ID and buffer amount of a partial
    // block are taken at once. When the rest arrives, the same header is parsed and noted a second
    // time; whatever is added there must bear the repetition.
    const std::string header_hex = NoteCdcHeader(header);
    if (rest.size() < block_bytes) {
      // The first-block check after a reopen waits for the whole block: a repeated block can
      // only be dropped whole.
      std::string line = fmt::format(
          "### NetworkDevice: too less data received, Length={} -> remaining data", rest.size());
      if (LowLevelLog()) line += ": " + BytesToHex(rest);
      KeepRemainingData(rest);
      LogError(LoggerID(), line);
      return;
    }
    // The payload is the part of the block marked by offset and ByteCount, while the step to the
    // next block uses Size. With Size 64, an offset of 8 and ByteCount 40, the payload starts 8
    // bytes after the header, and the 16 bytes behind it are skipped.
    const std::string_view payload =
        rest.substr(kCdcHeaderSize + CDCHeaderOffset(header), header.ByteCount);
    // Moved on before the checks below, so that their continue statements step over a dropped
    // block instead of meeting it again.
    pos += block_bytes;
    if (!CdcBlockFitsAfterReopen(header, payload)) continue;
    // Must follow the reopen check, which compares this block with the position stored for the one
    // before. A block dropped there leaves the position unchanged.
    StoreReadPosition(CDCHeaderReadAddress(header));
    ApplyCdcHeaderFlags(header);
    FUnprocessedBytes.fetch_sub(static_cast<int32_t>(payload.size()));

    // A block counts as repeated when its complete header equals the last accepted one; the
    // payload is not compared. The remembered header survives a new connection, since
    // ResetStreamForNewConnection leaves it alone. The position and the header's flags have
    // already been applied at this point, for a repeated block too.
    if (header_hex == FLastBlockHeader) {
      LogError(LoggerID(), "### NetworkDevice: received same block -> ignore it");
      if (!LowLevelLog()) LogError(LoggerID(), "### NetworkDevice: blockData=" + FLastBlockHeader);
      LogError(LoggerID(), "### NetworkDevice: Data=" + BytesToHex(payload));
      LogFrames(StreamLoggerId(LoggerID()), payload);
      FErrorFlags.fetch_or(kErrorFlagDuplicate);
      continue;
    }
    FLastBlockHeader = header_hex;
    // A block without payload brings header state only. It becomes the last header, but it neither
    // renews the receive time nor clears the error flags.
    if (!payload.empty()) DeliverCdcPayload(header, payload);
  }
}

// Drops the bytes up to the next magic and returns their number. The caller adds it to its
// position, so the result must be above 0 or the block loop would not advance.
size_t TQV_NetworkDevice::SkipBadCdcHeader(std::string_view rest, const TCDCHeaderBlock& header) {
  const size_t skip = NextCdcMagic(rest);
  const std::string_view dropped = rest.substr(0, skip);
  LogError(LoggerID(), "### NetworkDevice CDC-Header-Block has bad format: ignore=" +
                           BytesToHex(dropped) + " bad header=" + CDCHeaderToHex(header));
  LogError(StreamLoggerId(LoggerID()), "bad CDC block=" + BytesToHex(dropped));
  FUnprocessedBytes.fetch_sub(static_cast<int32_t>(skip));
  return skip;
}

std::string TQV_NetworkDevice::NoteCdcHeader(const TCDCHeaderBlock& header) {
  const std::string header_hex = CDCHeaderToHex(header);
  if (LowLevelLog()) {
    Log(LoggerID(), "### CDC-Header-Block: " + header_hex + " ###");
    Log(LoggerID(), CDCHeaderToText(header));
  }
  LogStream(header_hex);
  // Remembered because AddMissingDisconnect later names this user's slot when the board drops the
  // connection by itself. Stored and logged on a change only.
  if (const uint8_t user = CDCHeaderUserID(header); user != GetCFUserID()) {
    SetCFUserID(user);
    Log(LoggerID(), fmt::format("### NetworkDevice: CF-UserID={}", user));
  }
  SetDeviceBufferAmount(CDCHeaderUserBufferAmount(header));
  return header_hex;
}

bool TQV_NetworkDevice::CdcBlockFitsAfterReopen(const TCDCHeaderBlock& header,
                                                std::string_view payload) {
  // Each flag is taken by one whole block; an incomplete one does not get this far and leaves the
  // flag set. If both are set, this block takes the requested reconnect, and FReconnected still
  // makes the next block go through the check.
  if (FReconnectRequested.exchange(false)) {
    Log(LoggerID(), "### CDC-Header-Block after requested reconnect ");
  } else if (FReconnected.exchange(false)) {
    Log(LoggerID(), "### CDC-Header-Block after reconnect ");
  } else {
    return true;
  }
  switch (CheckBlockAfterReopen(ReadPosition(), header.ByteCount, CDCHeaderReadAddress(header))) {
    case TReopenBlock::Fits:
      Log(LoggerID(), "### CDC-Header-Block fits");
      break;
    case TReopenBlock::Repeated: {
      FUnprocessedBytes.fetch_sub(static_cast<int32_t>(payload.size()));
      std::string line = "### CDC-Header-Block repeated -> ignore";
      if (LowLevelLog()) line += " " + BytesToHex(payload);
      Log(LoggerID(), line);
      LogFrames(StreamLoggerId(LoggerID()), payload);
      // False makes the caller skip the block altogether: no new read position, no header flags,
      // no delivery.
      return false;
    }
    case TReopenBlock::Lost: {
      const std::string text = CDCHeaderDeviceRestarted(header)
                                   ? "Data lost! Device restarted"
                                   : "Data lost! Data transfer restarted";
      SetLastError(QV_Err_Reconnected, text);
      LogError(LoggerID(), "### NetworkDevice after reconnect: " + text);
      // The unread data ends before the gap and must not run into what follows it, so it is
      // cleared. The block itself is good: the function returns true and its payload becomes the
      // first new data.
      ReceiveBuffer().Clear();
      LogStream(BufferClearedLine());
      // If the header carries the buffer-cleared flag, ApplyCdcHeaderFlags marks the ignored data
      // a moment later, so it is left out here.
      if (!CDCHeaderBufferCleared(header)) ReceiveBuffer().SetReceivedDataIgnored();
      break;
    }
  }
  return true;
}

// Runs before the payload of the same block is delivered: a buffer-cleared flag has to end the
// ignoring first, or DeliverCdcPayload would still discard the data that follows the clearing.
void TQV_NetworkDevice::ApplyCdcHeaderFlags(const TCDCHeaderBlock& header) {
  if (CDCHeaderBufferCleared(header)) {
    EndIgnoringDataLogged("### NetworkDevice Buffer cleared ###", true);
  }
  if (uint32_t amount = 0; CDCHeaderBufferAmount(header, amount)) {
    const std::string frame = MakeBufferAmountFrame(amount);
    InsertReceived(frame, true);
    SaveBinaryData(frame);
    Log(LoggerID(), "### NetworkDevice ChannelSelectionData added: " + BytesToHex(frame));
  }
}

// Reached only with a payload that is neither empty nor repeated. Tools data goes to the tools
// buffer, other data to the receive buffer unless it is being ignored.
void TQV_NetworkDevice::DeliverCdcPayload(const TCDCHeaderBlock& header, std::string_view payload) {
  FErrorFlags.store(0);
  FFirstReceive.store(false);
  MarkReceivedNow();
  const bool tools = CDCHeaderToolsData(header);
  if (!tools && DeviceStartState() == dss_Unknown) CheckTimeStampBytes(payload);

  if (tools) {
    if (LowLevelLog()) {
      Log(LoggerID(), fmt::format("NetworkDevice ToolsData Received({}): {}", payload.size(),
                                  BytesToHex(payload)));
    }
    LogStream("Tools  " + BytesToHex(payload));
    // Unlike the receive buffer, a full tools buffer is not cleared to make room: the new bytes
    // are dropped and the old ones stay.
    if (!ToolsBuffer().Write(payload)) {
      LogError(LoggerID(),
               fmt::format("NetworkDevice: tools buffer full, {} bytes dropped", payload.size()));
    }
    // The size is tested first, so that a tools answer of another length does not use up the
    // request flag. The table goes to the receive buffer as well, wrapped in a device frame.
    if (payload.size() == 16 && FReadConnectedUsers.exchange(false)) {
      Log(LoggerID(), "NetworkDevice ConnectedUsers Received 0x" + BytesToHex(payload));
      WriteReceived(MakeDeviceFrame("p0" + std::string(payload)), true);
    }
  } else if (IgnoreDataUntilStreamInterrupted.load()) {
    Log(LoggerID(), fmt::format("NetworkDevice: IgnoreDataUntilStreamInterrupted ({}): {}",
                                payload.size(), BytesToHex(payload)));
    // Ignored data still appears in the stream log but reaches neither the receive buffer nor the
    // saved binary data.
    ReceiveBuffer().SetReceivedDataIgnored();
    LogFrames(StreamLoggerId(LoggerID()), payload);
  } else {
    WriteReceived(payload, true);
    LogFrames(StreamLoggerId(LoggerID()), payload);
    SaveBinaryData(payload);
    if (LowLevelLog()) {
      Log(LoggerID(),
          fmt::format("NetworkDevice Received({}): {}", payload.size(), BytesToHex(payload)));
    }
  }
}

// ---- ESP transmit reports --------------------------------------------------------------------

// One pass over the bytes of a read, report by report: find the magic, wait for a whole
// report, drop a report the board's ring cut short, then process it.
void TQV_NetworkDevice::ServerExecute_ESP(std::string_view bytes) {
  size_t u = 0;
  while (u < bytes.size()) {
    // Stops at a magic or where fewer bytes are left than a magic has; WholeEspReportAt handles
    // both. When that returns false it has already dealt with the tail, so the pass simply ends.
    u = SkipToEspMagic(bytes, u);
    size_t size = 0;
    if (!WholeEspReportAt(bytes, u, size)) return;
    const std::string_view report_bytes = bytes.substr(u, size);
    TTransmitReport report;
    TransmitReportFromString(report, report_bytes, false);
    const bool scrambler_in_flags = IsNewESPFirmware() == 1;

    // Cleared by the first whole report, even one dropped below as cut short. From here on
    // SkipToEspMagic treats a missing magic as lost data instead of the usual noise at the start.
    FFirstReceive.store(false);
    // The error report is written once the stream is readable again and ahead of the good report,
    // so the reader meets it at the place of the gap. The exchange makes it one report per gap,
    // however many windows were skipped.
    if (FFormatErrorPending.exchange(false)) {
      TTransmitReport error_report;
      MakeErrorTextReport(error_report, kFormatErrorText);
      LogError(
          LoggerID(),
          "NetworkDevice TransmitReport Lesen jetzt ok -> Fehlermeldung Formaterror nachholen: " +
              TransmitReportDump(error_report, scrambler_in_flags));
      WriteReceived(TransmitReportToString(error_report), false);
    }
    // Only the bytes in front of the second magic are given up. If it lies 40 bytes into a report
    // of 80, u moves on by 40 and the next pass parses a report from there; skipping all 80 would
    // lose that one too.
    if (const size_t second = SecondMagicOnBufferLimit(bytes, u, report, report_bytes);
        second != std::string_view::npos) {
      FUnprocessedBytes.fetch_sub(static_cast<int32_t>(second));
      u += second;
      continue;
    }
    ProcessEspReport(report, report_bytes, scrambler_in_flags);
    // Counted down after the report has been processed, so the counter still shows work while the
    // last report is being delivered.
    FUnprocessedBytes.fetch_sub(static_cast<int32_t>(size));
    u += size;
  }
}

// Advances u window by window until a magic is found or the rest is too short to hold one. u never
// lies beyond the end, which the unsigned n - u relies on, and each search has to skip at least
// one byte for the loop to end.
size_t TQV_NetworkDevice::SkipToEspMagic(std::string_view bytes, size_t u) {
  const size_t n = bytes.size();
  while (n - u >= kTransmitReportMagic.size() && !EspMagicAt(bytes, u)) {
    // An empty text doubles as the sign that a report has already been received; the tests of
    // first below choose the log level and the later error report by it.
    const std::string first = FFirstReceive.load() ? "first receive " : "";
    // A password answer whose header lies in front of u is still recognised.
    const std::string_view before = bytes.substr(0, u);
    const std::string_view found = bytes.substr(u, kTransmitReportMagic.size());
    LogError(LoggerID(), "### NetworkDevice: TransmitReport " + first + "Magic missing found=" +
                             Printable(TransmitReportHideSecrets(found, before)) + "=0x" +
                             TransmitReportSafeHex(found, before) +
                             " expected=" + std::string(kTransmitReportMagic));
    const TEspMagicSearch s = FindEspMagicInWindow(bytes, u);
    LogError(LoggerID(), "### NetworkDevice: " + first +
                             "ansi=" + TransmitReportSafeHex(bytes.substr(u, s.Window), before));
    const std::string skipped = TransmitReportSafeHex(bytes.substr(u, s.Skip), before);
    if (s.Found) {
      // The logged position counts from 1: with 3 bytes skipped it reads pos=4.
      Log(LoggerID(),
          fmt::format("### NetworkDevice: TransmitReport {}Magic on pos={}", first, s.Skip + 1));
      if (first.empty()) {
        LogError(StreamLoggerId(LoggerID()), skipped);
      } else {
        Log(StreamLoggerId(LoggerID()), skipped);
      }
    } else {
      LogError(LoggerID(), "### NetworkDevice: TransmitReport " + first + "no Magic found");
      LogStream(skipped);
    }
    // A lost sync after the first report is reported in the stream.
    if (first.empty()) FFormatErrorPending.store(true);
    FUnprocessedBytes.fetch_sub(static_cast<int32_t>(s.Skip));
    u += s.Skip;
  }
  return u;
}

bool TQV_NetworkDevice::WholeEspReportAt(std::string_view bytes, size_t u, size_t& size) {
  const size_t left = bytes.size() - u;
  // The few bytes left may be the beginning of a magic that the next read completes. If nothing is
  // left, an empty tail is kept.
  if (left < kTransmitReportMagic.size()) {
    const std::string_view rest = bytes.substr(u);
    KeepRemainingData(rest);
    LogError(LoggerID(), "### NetworkDevice: TransmitReport Magic Rest=" +
                             TransmitReportSafeHex(rest, bytes.substr(0, u)));
    return false;
  }
  // The byte at offset 5 gives the number of 8-byte values after the header: 3 values make the
  // header plus 24 bytes, and 255, the most it can say, the header plus 2040. Until a whole header
  // is there, that byte may be missing and is not read; the header size alone is then asked for.
  size = left < static_cast<size_t>(kTransmitReportHeaderSize)
             ? kTransmitReportHeaderSize
             : kTransmitReportHeaderSize + 8u * ByteAt(bytes, u + 5);
  if (left < size) {
    const std::string_view rest = bytes.substr(u);
    std::string line = fmt::format(
        "### NetworkDevice: TransmitReport too small, Length={} needed={} -> remaining data ###",
        left, size);
    if (LowLevelLog()) line += ": " + TransmitReportSafeHex(rest);
    KeepRemainingData(rest);
    Log(LoggerID(), line);
    return false;
  }
  return true;
}

// Returns the offset of a second magic inside the report, or npos if the report is to be taken as
// it is.
size_t TQV_NetworkDevice::SecondMagicOnBufferLimit(std::string_view bytes, size_t u,
                                                   const TTransmitReport& report,
                                                   std::string_view report_bytes) {
  // The board's ring wrapped inside this report: the next report may start in it.
  if (TransmitReportNextBufferPtr17(report) >= TransmitReportBufferPtr17(report)) {
    return std::string_view::npos;
  }
  // Starts behind the report's own magic. The comparison uses the whole read, not just the report,
  // so a magic that begins in the last bytes of the report and continues behind it can be matched
  // too.
  for (size_t i = kTransmitReportMagic.size(); i < report_bytes.size(); ++i) {
    if (!EspMagicAt(bytes, u + i)) continue;
    const std::string_view start = report_bytes.substr(0, i);
    LogError(LoggerID(), fmt::format("NetworkDevice TransmitReport on buffer limit contains "
                                     "second magic at position {}",
                                     i + 1));
    LogError(LoggerID(), "Start of report=" + TransmitReportSafeHex(start) +
                             " remainder=" + TransmitReportSafeHex(report_bytes.substr(i), start));
    LogError(StreamLoggerId(LoggerID()), TransmitReportSafeHex(start));
    return i;
  }
  return std::string_view::npos;
}

// Routes the report first, then logs it, renews the receive time, settles the awaited answer and
// delivers it. A report with route Kept is finished after routing, yet it still counts as
// received.
void TQV_NetworkDevice::ProcessEspReport(const TTransmitReport& report,
                                         std::string_view report_bytes, bool scrambler_in_flags) {
  const bool error_message = IsErrorMessage(report);
  if (LowLevelLog()) {
    const std::string line = fmt::format("NetworkDevice Received({}): {}", report_bytes.size(),
                                         TransmitReportSafeDump(report, scrambler_in_flags));
    error_message ? LogError(LoggerID(), line) : Log(LoggerID(), line);
  }
  const TEspReportRoute route = RouteEspReport(report, scrambler_in_flags);

  const std::string text_line = TransmitReportSafeText(report);
  error_message ? LogError(StreamLoggerId(LoggerID()), text_line) : LogStream(text_line);
  FErrorFlags.store(0);
  MarkReceivedNow();

  if (TransmitReportIs7020(report)) {
    LogLine(".ServerExecute_ESP TransmitReport Is7020 old: CmdResponse=" +
            CmdTypeToText(CmdResponse()));
    // A status record between an NVS read and its answer ends no wait for it.
    if (CmdResponse() != crt_channel && CmdResponse() != crt_readNVS) SetCmdResponse(crt_none);
    LogLine(".ServerExecute_ESP TransmitReport Is7020 new: CmdResponse=" +
            CmdTypeToText(CmdResponse()));
  }
  // The awaited NVS answer ends its wait only once its data is delivered: a reader that sees
  // no answer awaited takes what it holds as complete. A dropped answer ends none.
  const bool nvs_answer =
      TransmitReportIsNVS(report) && route != TEspReportRoute::Kept && CmdResponse() == crt_readNVS;

  if (route == TEspReportRoute::Tools) {
    DeliverEspTools(report, scrambler_in_flags);
  } else if (route == TEspReportRoute::Data) {
    DeliverEspData(report, report_bytes, scrambler_in_flags);
  }
  // Read again, since the awaited response may have changed during the delivery; another wait that
  // has begun meanwhile must not be ended here.
  if (nvs_answer && CmdResponse() == crt_readNVS) {
    SetCmdResponse(crt_none);
    LogLine(".ServerExecute_ESP TransmitReport IsNVS -> CmdResponse=" +
            CmdTypeToText(CmdResponse()));
  }
}

// Decides where a report goes and already applies what needs no delivery, such as the hard feature
// word or the user ID. Kept means nothing is left to deliver. The order of the tests matters: a
// report that matches an earlier one does not reach the later ones.
TQV_NetworkDevice::TEspReportRoute TQV_NetworkDevice::RouteEspReport(const TTransmitReport& report,
                                                                     bool scrambler_in_flags) {
  if (TransmitReportIsToolsData(report)) {
    bool tools = true;
    // With firmware numbers below 109, a type 71 report can be the answer to the hard feature
    // request or to a read command with the kCmdFHRReadPrefix prefix, so what was asked last
    // decides. From 109 on, such a report stays tools data.
    if (TransmitReportIsType71(report) && FirmwareVersionNumber() < 109) {
      if (FHardFeaturePending.load()) {
        const uint32_t word = LeadingLE32(TransmitReportGetText(report));
        Log(LoggerID(), fmt::format("NetworkDevice HardFeature Received 0x{:08X}", word));
        SetHardFeature32(word);
        FHardFeaturePending.store(false);
        if (Opt7019()) {
          tools = false;
          Log(LoggerID(), "response to readHardFeature -> toolsData=False");
        }
      } else if (LastCommand().starts_with(kCmdFHRReadPrefix)) {
        tools = false;
        Log(LoggerID(), "response is blob -> toolsData=False");
      }
      if (LowLevelLog() && tools) {
        Log(LoggerID(), "Tools: tReport=" + TransmitReportSafeDump(report, scrambler_in_flags));
      }
      if (CmdResponse() == crt_readNVS) SetCmdResponse(crt_none);
    }
    return tools ? TEspReportRoute::Tools : TEspReportRoute::Data;
  }
  // While the hard feature is still awaited, NVS answers are not sent to the tools buffer and are
  // not checked against the noted reads. They pass on as data, as those with key B do at any time.
  if (TransmitReportIsNVS(report) && !TransmitReportIsNVSKeyB(report) &&
      !FHardFeaturePending.load()) {
    if (DropNVSAnswer(report)) return TEspReportRoute::Kept;
    if (LowLevelLog()) {
      Log(LoggerID(), "Tools: tReport=" + TransmitReportSafeDump(report, scrambler_in_flags));
    }
    return TEspReportRoute::Tools;
  }
  if (TransmitReportIsDebug(report)) {
    Log(DebugLoggerId(LoggerID()), TransmitReportDump(report, scrambler_in_flags));
    if (LowLevelLog()) Log(LoggerID(), "Debug " + TransmitReportValuesToText(report));
    return TEspReportRoute::Kept;
  }
  if (TransmitReportIsBufferCleared(report)) {
    EndIgnoringDataLogged("### NetworkDevice TransmitReport BufferCleared ###", false);
    return TEspReportRoute::Kept;
  }
  // User IDs 0 to 4 are valid. A higher one is logged and not stored, so it cannot replace the ID
  // that AddMissingDisconnect relies on; the report itself is still delivered as data.
  if (const int user = TransmitReportUserID(report); user < 5) {
    if (user != GetCFUserID()) {
      SetCFUserID(static_cast<uint8_t>(user));
      Log(LoggerID(), fmt::format("### NetworkDevice: CF-UserID={}", user));
    }
  } else {
    LogError(LoggerID(),
             fmt::format("### NetworkDevice: TransmitReport invalid userId=0x{:02X}", user));
  }
  return TEspReportRoute::Data;
}

// The reader asks again for an NVS item whose answer is late; both requests may answer, and
// the next read of the item (an own read's partner read) would be answered alike.
bool TQV_NetworkDevice::NoteNVSRead(const std::string& command, bool awaiting) {
  // Sent stands in front of the && so that each read is noted, even when no answer is awaited; the
  // other way round the note would be left out in that case.
  const bool repeat =
      NVSReads().Sent(NVSCommandItem(command), GetTickMs(), Timings().NvsAnswerWaitMs) && awaiting;
  FNVSRepeatNoted.store(repeat);
  return true;
}

// Takes back the note of the latest NoteNVSRead. FNVSRepeatNoted holds the result of that one
// call, so this must run before another read is noted.
void TQV_NetworkDevice::UnnoteNVSRepeat(const std::string& command) {
  NVSReads().Unsent(NVSCommandItem(command), FNVSRepeatNoted.load());
}

// Returns true if the answer is to be dropped, either as the second answer to a repeated request
// or because nobody awaits it.
bool TQV_NetworkDevice::DropNVSAnswer(const TTransmitReport& report) {
  // The shift binds tighter than the OR: the key is the low byte and the index lies above it, so
  // key 'I' (0x49) with index 5 gives 0x0549. NVSCommandItem has to yield the same form, or an
  // answer would not match its noted read.
  const auto item =
      static_cast<uint16_t>(TransmitReportNVSKey(report) | TransmitReportNVSIndex(report) << 8);
  const TNVSReads::TFate fate = NVSReads().Arrived(item, CmdResponse() == crt_readNVS, GetTickMs(),
                                                   Timings().NvsAnswerWaitMs);
  if (fate == TNVSReads::TFate::Taken) return false;
  const std::string name = fmt::format("{}{}", static_cast<char>(TransmitReportNVSKey(report)),
                                       TransmitReportNVSIndex(report));
  LogLine(fate == TNVSReads::TFate::Surplus
              ? ".ServerExecute_ESP NVS answer " + name + " asked twice -> second answer dropped"
              : ".ServerExecute_ESP NVS answer " + name + " not awaited -> dropped");
  return true;
}

void TQV_NetworkDevice::ForgetNVSReads() {
  NVSReads().Forget();
}

// The tools buffer gets the text taken out of the report, not the raw report bytes that
// DeliverEspData writes.
void TQV_NetworkDevice::DeliverEspTools(const TTransmitReport& report, bool scrambler_in_flags) {
  const std::string text = TransmitReportGetText(report);
  if (LowLevelLog()) {
    Log(LoggerID(), fmt::format("NetworkDevice ToolsData Received({}->{}): {}",
                                TransmitReportValuesSize(report), text.size(),
                                TransmitReportIsPasswordAnswer(report) ? std::string(kHiddenPayload)
                                                                       : BytesToHex(text)));
  }
  if (!text.empty() && !ToolsBuffer().Write(text)) {
    LogError(LoggerID(),
             fmt::format("NetworkDevice: tools buffer full, {} bytes dropped", text.size()));
  }
  // As for Coldfire, the size is tested before the request flag is taken. The table is rebuilt as
  // a transmit report, because the receive buffer of this board kind holds whole reports.
  if (text.size() == kConnectedUsersTableSize && FReadConnectedUsers.exchange(false)) {
    Log(LoggerID(), "NetworkDevice ConnectedUsers Received 0x" + BytesToHex(text));
    TTransmitReport users;
    MakeConnectedUsersReport(users, text);
    Log(LoggerID(),
        "NetworkDevice ConnectedUsers tReport=" + TransmitReportDump(users, scrambler_in_flags));
    WriteReceived(TransmitReportToString(users), false);
  }
}

void TQV_NetworkDevice::DeliverEspData(const TTransmitReport& report, std::string_view report_bytes,
                                       bool scrambler_in_flags) {
  if (TransmitReportIsNVSKeyI5(report)) {
    if (!LowLevelLog()) {
      Log(LoggerID(), fmt::format("NetworkDevice Received({}): {}", report_bytes.size(),
                                  BytesToHex(report_bytes)));
    }
    const uint32_t word = LeadingLE32(TransmitReportGetText(report));
    Log(LoggerID(), fmt::format("NetworkDevice HardFeature Received 0x{:08X}", word));
    SetHardFeature32(word);
    FHardFeaturePending.store(false);
    // Without this option the hard feature answer ends here: its word is stored, but the reader
    // does not get the report.
    if (!Opt7019()) return;
  }
  WriteReceived(report_bytes, false);
  SaveBinaryData(report_bytes);
  // The rest follows a measurement command whose response is still awaited; other data is complete
  // once written and saved.
  if (!TransmitReportIsMeasurement(report) || CmdResponse() == crt_none) return;
  // Fetched before the new header is stored, because the check below compares the two.
  const uint16_t old_header = ZRVReportHeader();
  const uint16_t new_header = TransmitReportMeasHeader(report, scrambler_in_flags);
  SetZRVReportHeader(new_header);
  const std::string last = LastCommand();
  // 0xFF stands in when no command has been sent, so the first byte of an empty string is never
  // read.
  const uint8_t c = last.empty() ? 0xFF : ByteAt(last, 0);
  const TMeasurementCheck m = CheckMeasurementResponse(CmdResponse(), old_header, new_header, c);
  if (!m.Line.empty()) LogLine(".ServerExecute_ESP ZRVMeasurement" + m.Line);
  if (m.Next != CmdResponse()) SetCmdResponse(m.Next);
  LogLine(".ServerExecute_ESP ZRVMeasurement CmdResponse=" + CmdTypeToText(CmdResponse()));
}

}  // namespace qv
