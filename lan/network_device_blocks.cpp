// Block transfer: one block request, the raw bytes in paced chunks, the board's answer.
#include <fmt/format.h>

#include <cerrno>

#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "lan/network_device.h"

namespace qv {
// Hands one large block to the board over DeviceManagementConnection: a start request the board
// must accept, then raw chunks, then one final answer line. FBlockOpen ties the phases together:
// it turns true only when the start was answered with "ok", the chunk and stop steps depend on it,
// and both endings clear it. The order is BlockTransferStart, BlockTransferContinue for each
// chunk, then BlockTransferStop for the board's verdict or BlockTransferCanceled to give up. A
// failed step returns false and leaves its reason in the last error.
bool TQV_NetworkDevice::BlockTransferStart(uint32_t length, uint32_t address, bool encrypted) {
  FinishPendingServerStop();
  const TQV_LanTimings t = Timings();
  LogLine(fmt::format(".BlockTransferStart len={}, addr={}, crypted={}", length, address,
                      BoolText(encrypted)));
  FBlockTotal.store(0);
  FBlockOpen = false;
  // The limit is checked before any delay or connection, so an oversized block costs no traffic. A
  // length equal to kMaxBlockLength still passes.
  if (length > kMaxBlockLength) {
    const std::string text = "BLOCK too large (" + UInt64ToStrGrouped(length, '.') + ")";
    SetLastError(QV_Err_BadFormat, text);
    LogErrorLine(".BlockTransferStart failed: " + text);
    return false;
  }
  WaitCommandDelay(".BlockTransferStart", true);

  if (!DeviceManagementConnection) DeviceManagementConnection = NewClient();
  TTcpClient& client = *DeviceManagementConnection;
  LogLine(fmt::format(".BlockTransferStart: Peer={}:{}", client.Host(), client.Port()));
  TIoResult r = client.Connect();
  if (!r.ok()) {
    const std::string text = fmt::format("BlockTransferStart ({} {}) failed: {}", length, address,
                                         ReplaceCRLF(r.Message, ' '));
    SetLastError(QV_Err_ConnectFailed, static_cast<uint32_t>(r.Errno), text);
    LogErrorLine(
        fmt::format(".BlockTransferStart.Connect ({} {}) failed: {}", length, address, text));
    DeviceManagementConnection.reset();
    return false;
  }

  TLanRequest request(".BlockTransferStart", true);
  BuildBlockRequest(length, address, encrypted, request.Frame, request.Display);
  LogStream("{" + request.Display + "}");
  bool ok = false;
  // The callback runs for an answer line and for a time-out, which reaches it as an empty string.
  // A closed or failed connection skips it and is reported by the branch below.
  const TLanAnswer a = RequestRoundTrip(client, request, [&](const std::string& answer) {
    const QV_Result result = LanAnswerResult(TLanRequestKind::BlockStart, answer);
    std::string text;
    switch (result) {
      case QV_No_Err:
        ClearLastError();
        LogLine(".BlockTransferStart ok");
        ok = true;
        return;
      case QV_Err_RequestTimeout:
        text = "Request " + request.Display + " timed out";
        break;
      // LanAnswerResult gives this for "bu" and for answers beginning with "fe"; the caller may
      // send the same start again later.
      case QV_Err_RepeatRequest:
        text = "Block execution denied (busy), please repeat BLOCK";
        break;
      default:
        text = "Request " + request.Display + " failed: " + answer;
        break;
    }
    SetLastError(result, text);
    LogErrorLine(".BlockTransferStart " + text);
  });
  if (!a.Came()) {
    const std::string text =
        fmt::format("BlockTransferStart ({} {}) failed: {}", length, address,
                    a.End == TAnswerEnd::Closed ? std::string("TCP connection closed")
                                                : ReplaceCRLF(a.Message, ' '));
    SetLastError(QV_Err_RequestFailed, static_cast<uint32_t>(a.Errno), text);
    LogErrorLine(".BlockTransferStart failed: " + text);
  }

  // A refused start must not leave a connected client behind, because SendServerCmd takes a
  // connected management client for a running request and refuses to send.
  if (!ok) {
    LogLine(".BlockTransferStart failed -> disconnec");
    DeviceManagementConnection.reset();
    return false;
  }
  // The connection stays open for the chunks and the answer.
  FBlockOpen = true;
  // The first chunk keeps the same distance from the accepted start as later chunks keep from each
  // other.
  SetDelayNextCmdMs(t.BlockChunkDelayMs);
  return true;
}

bool TQV_NetworkDevice::BlockTransferContinue(std::string_view bytes) {
  LogLine(fmt::format(".BlockTransferContinue len={} total={}", bytes.size(), FBlockTotal.load()));
  // Every chunk sets the delay for the next one, so chunks leave at least that far apart.
  WaitCommandDelay(".BlockTransferContinue", false);
  if (!FBlockOpen || !DeviceManagementConnection) {
    const std::string text = "Can not continue block transfer: not connected to device";
    SetLastError(QV_Err_BadFormat, text);
    LogErrorLine(".BlockTransferContinue failed: " + text);
    return false;
  }
  // A board that stops taking bytes fails the chunk at the send time-out.
  const TIoResult r = DeviceManagementConnection->WriteAll(bytes);
  if (r.ok()) {
    LogStream(fmt::format("{{continue len={}}}", bytes.size()));
    // Only chunks written without error count towards the total.
    FBlockTotal.fetch_add(static_cast<int64_t>(bytes.size()));
    SetDelayNextCmdMs(Timings().BlockChunkDelayMs);
    return true;
  }
  std::string text;
  // A reset by the peer gets a text of its own; other failures carry the socket's message. Neither
  // clears FBlockOpen nor drops the client here: BlockTransferStop or BlockTransferCanceled does
  // that.
  if (r.Status == TIoStatus::Failed && r.Errno == ECONNRESET) {
    LogErrorLine(".BlockTransferContinue failed: Peer closed connection");
    text = "BlockTransferContinue failed: Peer closed TCP connection";
  } else {
    text = "BlockTransferContinue failed: " + ReplaceCRLF(r.Message, ' ');
  }
  SetLastError(QV_Err_RequestFailed, static_cast<uint32_t>(r.Errno), text);
  LogErrorLine(".BlockTransferContinue " + text);
  return false;
}

// Sends nothing: it reads the one line with which the board judges the whole block. The result is
// true only for "ok".
bool TQV_NetworkDevice::BlockTransferStop() {
  const TQV_LanTimings t = Timings();
  LogLine(".BlockTransferStop");
  LogLine(".BlockTransferStop -> no delay next command");
  SetDelayNextCmdMs(0);
  bool ok = false;
  // The preset Closed stands when no block is open and the read is skipped, which leads to the
  // closed-connection branch below.
  TIoResult r{TIoStatus::Closed, 0, {}};
  std::string answer;
  if (FBlockOpen && DeviceManagementConnection) {
    r = DeviceManagementConnection->ReadLine(answer, t.AnswerTimeoutMs);
  }
  // Both outcomes can only come from the read above, so DeviceManagementConnection is not null
  // inside this branch.
  if (r.ok() || r.Status == TIoStatus::TimedOut) {
    if (!r.ok()) answer.clear();
    // At this stage there is nothing to repeat: "bu" or "fe" counts as denied here, while the same
    // answers to the start request mean busy.
    const QV_Result result = answer.empty() ? QV_Err_RequestTimeout
                                            : LanAnswerResult(TLanRequestKind::BlockStop, answer);
    std::string text;
    switch (result) {
      case QV_No_Err:
        LogStream("{stop = ok}");
        ok = true;
        break;
      case QV_Err_RequestTimeout:
        text = "Blocktransfer timed out";
        LogStream("{stop = timeout}");
        break;
      default:
        text = "Blocktransfer denied: " + answer;
        LogStream("{stop = " + answer + "}");
        break;
    }
    if (!ok) {
      SetLastError(result, text);
      LogErrorLine(".BlockTransferStop " + text);
    }
    LogLine(".BlockTransferStop disconnect client");
    DeviceManagementConnection->Disconnect();
  } else {
    // Closed, reset or never opened: the board did not finish the transfer.
    const std::string text = "Blocktransfer unexpected closed connection";
    SetLastError(QV_Err_RequestFailed, static_cast<uint32_t>(r.Errno), text);
    LogErrorLine(".BlockTransferStop connection closed");
    LogStream("{no stop, connection closed}");
    if (DeviceManagementConnection) DeviceManagementConnection->Disconnect();
  }
  FBlockOpen = false;
  return ok;
}

// The board gets no cancel request; it only sees the connection end. The last error stays as it
// was, and the client object is kept for the next request.
void TQV_NetworkDevice::BlockTransferCanceled() {
  if (FBlockOpen && DeviceManagementConnection && DeviceManagementConnection->Connected()) {
    LogLine(".BlockTransferCanceled disconnect client");
  } else {
    LogErrorLine(".BlockTransferCanceled connection is already closed");
  }
  if (DeviceManagementConnection) DeviceManagementConnection->Disconnect();
  FBlockOpen = false;
  LogStream("{canceled}");
}

}  // namespace qv
