// Silence on the data connection, recovery, and the device's one-shot threads.
//
// Recovery runs on the owner's thread, one step per read that finds a silence; the TRYBABY
// request and the hardware-feature read run on one-shot threads with clients of their own.
// A one-shot publishes its outcome through FTryState last (release); the owner reads
// FTryState first (acquire), then the outcome.
#include <fmt/format.h>

#include "devicelib/device_commands.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "lan/network_device.h"
#include "lan/tcp_thread.h"

namespace qv {
namespace {

// Notices when the data connection has been silent too long and brings it back in small steps. The
// first silence starts a TRYBABY request on a one-shot thread; later steps judge its outcome and
// either go on waiting or close the port and open it again. FErrorFlags and FInterruptCount carry
// what earlier steps found into the next one. One-shots borrow their clients from slots guarded by
// FThreadLock, which lets StopOneShots shut a waiting request down before it joins the threads.
constexpr uint8_t kTryNone = 0;
constexpr uint8_t kTryRunning = 1;
constexpr uint8_t kTryFinished = 2;

constexpr uint8_t kErrorFlagRecovering = 0x02;
// Set when TRYBABY succeeded. If it is still set at the next success, EvaluateTryRequest closes
// the port instead of waiting again.
constexpr uint8_t kErrorFlagTryOkWithoutData = 0x04;

// Counts all openings in one recovery, the first included. Only QV_Err_RepeatRequest leads to
// another one.
constexpr int kReopenAttempts = 4;
// A start of a one-shot finishes in microseconds; the stop waits for it at most this long.
constexpr uint64_t kOneShotStartWaitMs = 5000;

// The board is unreachable or busy: wait and ask again.
bool TryFailureMeansWait(QV_Result result) {
  // Results not listed, such as QV_Err_RequestDenied, mean that the board did answer but refused,
  // so waiting longer would not help and the connection is given up.
  return result == QV_Err_ConnectFailed || result == QV_Err_RequestTimeout ||
         result == QV_Err_RequestFailed || result == QV_Err_RepeatRequest ||
         result == QV_Err_PingFailed;
}

}  // namespace

// ---- Silence ---------------------------------------------------------------------------------

bool TQV_NetworkDevice::ReceiveTimeExceeded() {
  const uint64_t last = FLastReceiveTime.load();
  // Zero means that no receive time has been noted yet, so there is no silence to measure.
  if (last == 0) return false;
  // FReceiveTimeForced skips the time check. Without it, a silence of exactly ReceiveSilenceMs is
  // still accepted.
  if (!FReceiveTimeForced.load() && TicksSince(last) <= Timings().ReceiveSilenceMs) return false;
  // Bytes that wait to be processed show that the board did send something. They overrule even a
  // forced time-out.
  if (const int32_t unprocessed = FUnprocessedBytes.load(); unprocessed > 0) {
    LogError(LoggerID(), fmt::format("NetworkDevice: ReceiveTimeExceeded BUT unprocessedBytes={}",
                                     unprocessed));
    return false;
  }
  LogError(LoggerID(), "NetworkDevice: ReceiveTimeExceeded");
  return true;
}

// ---- Recovery --------------------------------------------------------------------------------

bool TQV_NetworkDevice::RecoverFromTCPError() {
  // The result is false only when RecoverReopen failed. True covers everything else: nothing to
  // do, a request still under way, further waiting or a successful reopening.
  if (ToolsMode()) return true;
  // After a reset command the silence has a known cause, so no TRYBABY is sent and recovery goes
  // straight towards reopening.
  if (ResetCmdSet()) {
    SetLastError(QV_Err_DeviceResetted, "Device Resetted");
    if (FErrorFlags.load() == 0) {
      // The first step only marks the reset; the next one reopens.
      FErrorFlags.fetch_or(kErrorFlagRecovering);
      LogLine(".RecoverFromTCPError device resetted");
      return true;
    }
    return RecoverReopen();
  }
  FErrorFlags.fetch_or(kErrorFlagRecovering);
  LogLine(fmt::format(".RecoverFromTCPError FErrorFlags={:02X} #####", FErrorFlags.load()));
  // Without a data connection there is nothing left that TRYBABY could confirm.
  if (!DataConnection()) {
    LogLine(".RecoverFromTCPError connection for measurement data already closed");
    return RecoverReopen();
  }
  switch (FTryState.load(std::memory_order_acquire)) {
    case kTryNone:
      StartTryRequest();
      return true;
    case kTryRunning:
      // The running request is left to finish; a later step finds kTryFinished and judges it.
      MarkReceivedNow();
      Log(LoggerID(), "##### RecoverFromTCPError END, TryIsRunning #####");
      return true;
    default:
      if (!EvaluateTryRequest()) return RecoverReopen();
      // The outcome has been used up. Back at kTryNone, the next silence starts a fresh request
      // instead of judging this one twice.
      FTryState.store(kTryNone, std::memory_order_release);
      return true;
  }
}

// Announces the interruption only while FInterruptCount is 0, so that the counted message from
// EvaluateTryRequest is not overwritten in later rounds. TestDataConnected then does the asking on
// a thread of its own.
void TQV_NetworkDevice::StartTryRequest() {
  if (FInterruptCount.load() == 0) {
    SetLastError(QV_Err_DataTransferInterrupted,
                 "Network device: Data transfer interrupted. Please wait...");
    LogLine(
        ".RecoverFromTCPError Peer antwortet nicht (QV_Err_DataTransferInterrupted) -> 1. "
        "TRY-Request ausführen");
  }
  // Running before the thread exists: the next step must not start a second request.
  FTryState.store(kTryRunning, std::memory_order_release);
  // A refused start, after StopOneShots or when the thread could not be created, must take the
  // state back; otherwise each later step would wait for a request that does not exist. After a
  // successful start the state belongs to the thread, which may already have finished.
  if (!StartOneShot([this] { return TestDataConnected(); }, "")) {
    FTryState.store(kTryNone, std::memory_order_release);
  }
  MarkReceivedNow();
  LogLine(".RecoverFromTCPError END #####");
}

// True means keep the connection and wait on; false makes RecoverFromTCPError call RecoverReopen.
bool TQV_NetworkDevice::EvaluateTryRequest() {
  const bool ok = FTryOk.load();
  const QV_Result result = FTryError.load();
  const uint8_t flags = FErrorFlags.load();
  // Two successes in a row without a failure between them end the waiting. With flags 0x02 the
  // first success makes them 0x06 and waits; the next success finds 0x04 set and closes the port.
  if (ok && (flags & kErrorFlagTryOkWithoutData) != 0) {
    LogLine(
        fmt::format(".RecoverFromTCPError FErrorFlags={:02X} TRY-Request antwortet ok, aber "
                    "kein Empfang -> ClosePort",
                    flags));
    // FDataLock covers only the look at FServer; StoreForcedClose and ClosePort run after it is
    // released.
    bool server_gone = false;
    {
      std::lock_guard lock(FDataLock);
      server_gone = !FServer;
    }
    if (server_gone) {
      LogLine(".RecoverFromTCPError Server=nil -> force close");
      StoreForcedClose(true);
    }
    ClosePort();
    return false;
  }
  if (ok) {
    // The board still knows this program; its data may only be late.
    FErrorFlags.fetch_or(kErrorFlagTryOkWithoutData);
    FInterruptCount.store(0);
    MarkReceivedNow();
    ClearLastError();
    Log(LoggerID(), "##### RecoverFromTCPError END, Verbindung besteht noch #####");
    return true;
  }
  // A failure breaks the run of successes: flags 0x06 fall back to 0x02, and the next success
  // counts as a first one again.
  FErrorFlags.fetch_and(static_cast<uint8_t>(~kErrorFlagTryOkWithoutData));
  if (!TryFailureMeansWait(result)) {
    Log(LoggerID(), "##### RecoverFromTCPError TRY-Request failed -> CF lost connection");
    FTryState.store(kTryNone, std::memory_order_release);
    return false;
  }
  // Data may have arrived while the request was running, so the silence is measured again before
  // an interruption is reported.
  if (ReceiveTimeExceeded()) {
    // fetch_add returns the old value, hence the + 1. Rounds 1 to 3 ask the user to wait; from
    // round 4 on the text asks for a check of device and network.
    const int32_t count = FInterruptCount.fetch_add(1) + 1;
    const std::string text =
        fmt::format("Network device: Data transfer interrupted ({}). ", count) +
        (count > 3 ? "Please check device and network." : "Please wait...");
    SetLastError(result, text);
    Log(LoggerID(), fmt::format("### Peer antwortet nicht ({}) -> weiter warten, ErrorCode={} ###",
                                count, ResultToText(result)));
    MarkReceivedNow();
    LogError(LoggerID(), "(" + ResultToText(result) + ") " + text);
    Log(LoggerID(), "##### RecoverFromTCPError END #####");
  } else {
    FInterruptCount.store(0);
    ClearLastError();
    Log(LoggerID(), "##### RecoverFromTCPError END, Messdaten empfangen #####");
  }
  return true;
}

// Tears down what is left of both connections, closes the port and opens it again. The result
// tells whether the port is open afterwards.
bool TQV_NetworkDevice::RecoverReopen() {
  LogErrorLine(".RecoverFromTCPError connection lost");
  // An outcome obtained for the old connection must not be judged against the new one.
  FTryState.store(kTryNone, std::memory_order_release);
  if (const auto c = DataConnection(); c && c->Connected()) {
    LogLine(".RecoverFromTCPError: Disconnect DeviceDataConnection ####");
    // Set before the shutdown, so that the end of the connection is already marked as wanted when
    // it takes effect.
    FDisconnectRequested.store(true);
    c->Shutdown();
    if (c->Connected()) {
      LogErrorLine(".RecoverFromTCPError.DeviceDataConnection NOT disconnected");
    } else {
      LogLine(".RecoverFromTCPError.DeviceDataConnection disconnected");
    }
  }
  if (DeviceManagementConnection && DeviceManagementConnection->Connected()) {
    LogLine(".RecoverFromTCPError: Disconnect DeviceManagementConnection ####");
    DeviceManagementConnection->Disconnect();
    DeviceManagementConnection.reset();
  }
  LogLine(".RecoverFromTCPError: Close Device ");
  ClosePort();
  // The board needs time to come back after a reset, and the wait depends on the peer type.
  // Clearing the mark before the reopening lets a later silence take the normal TRYBABY path.
  if (ResetCmdSet()) {
    LogLine(".RecoverFromTCPError after reset wait before re-Open");
    const TQV_LanTimings t = Timings();
    WaitSleep(PeerType() == QV_Peer_ESP ? t.ResetReopenDelayEspMs : t.ResetReopenDelayOtherMs);
    LogLine(".RecoverFromTCPError clear ResetCmdSent");
    StoreResetCmdSet(false);
  }
  FInterruptCount.store(0);
  // The board gives the same user slot back.
  FConnectUserID.store(GetCFUserID());

  bool ok = false;
  std::string error_text;
  for (int attempt = 1; attempt <= kReopenAttempts; ++attempt) {
    LogLine(".RecoverFromTCPError -> OpenPort");
    ok = OpenPort(error_text);
    // Only a repeat answer is worth another opening; any other error ends the loop at once.
    if (ok || LastError() != QV_Err_RepeatRequest || attempt == kReopenAttempts) break;
    Log(LoggerID(), "#### RecoverFromTCPError: retry reopen");
  }
  if (ok) {
    Log(LoggerID(), "##### RecoverFromTCPError: reopened  #####################");
    Log(LoggerID(), "### Open Device ");
    ClearLastError();
    // The Coldfire parser checks whether the first block continues the stream.
    FReconnected.store(true);
  } else if (LastError() != QV_Err_RepeatRequest) {
    // Keeps the error code of the failed opening and replaces only its text. After
    // QV_Err_RepeatRequest the original text stays.
    SetLastError(LastError(), "Network device lost, connection closed!");
  }
  const TQV_LastError e = GetLastError();
  Log(LoggerID(), "(" + ResultToText(e.Result) + ") " + e.Text);
  LogLine(".RecoverFromTCPError END #####");
  return ok;
}

// ---- One-shot requests -----------------------------------------------------------------------

std::shared_ptr<TTcpClient> TQV_NetworkDevice::OneShotClient(std::shared_ptr<TTcpClient>& slot) {
  // The slot is filled under the same lock that StopOneShots takes, so a client handed out here
  // can be found and shut down there. The shared pointer keeps it alive for the thread even after
  // the slot is emptied. Null means that the device is stopping.
  std::lock_guard lock(FThreadLock);
  if (FOneShotsStopped) return nullptr;
  if (!slot) slot = NewClient();
  return slot;
}

// To be called right after a one-shot's successful Connect. Because both sides hold FThreadLock,
// either StopOneShots shuts down the connected client or this call finds FOneShotsStopped set.
void TQV_NetworkDevice::ShutDownIfStopped(TTcpClient& client) {
  std::lock_guard lock(FThreadLock);
  // A stop that shut the client down before it connected did not reach this connection.
  if (FOneShotsStopped) client.Shutdown();
}

// Empties the slot only if it still holds this very client, so a newer one is not thrown away. The
// next one-shot then gets a new client.
void TQV_NetworkDevice::FreeOneShotClient(std::shared_ptr<TTcpClient>& slot,
                                          const std::shared_ptr<TTcpClient>& client) {
  std::lock_guard lock(FThreadLock);
  if (slot == client) slot.reset();
}

// Runs on the one-shot thread: ping, connect, TRYBABY. There is no early return, because each
// branch has to reach the block at the end that publishes the outcome and sets kTryFinished.
bool TQV_NetworkDevice::TestDataConnected() {
  FTryState.store(kTryRunning, std::memory_order_release);
  std::string text;
  // Stands if no client was handed out. TryFailureMeansWait counts it among the failures that only
  // mean waiting.
  QV_Result result = QV_Err_RequestFailed;
  bool ok = false;
  const std::shared_ptr<TTcpClient> client = OneShotClient(FTryClient);
  if (!client) {
    text = "Test Data Connected failed: device closing";
  } else {
    LogLine(fmt::format(".TestDataConnected: Peer={}:{}", client->Host(), client->Port()));
    LogLine(".TestDataConnected check IP via ping");
  }
  if (!client) {
    // Nothing to ask: the device goes.
  } else if (!CheckIP(FIPAddress, &FOneShotCancel)) {
    LogErrorLine(".TestDataConnected ping " + FDeviceAddress + " failed -> do not send request");
    text = "No connection to " + FDeviceAddress;
    result = QV_Err_PingFailed;
  } else if (TIoResult c = client->Connect(); !c.ok()) {
    text = ConnectErrorText(c);
    result = QV_Err_ConnectFailed;
    LogErrorLine(".TestDataConnected.Connect failed: " + text);
    FreeOneShotClient(FTryClient, client);
  } else {
    ShutDownIfStopped(*client);
    // The request names the address to which the board replies, so it must be known before
    // BuildRequest; ReplyEndpoint returns nothing without it.
    if (ServerIPText().empty()) ServerIP(client->LocalAddress().Ip);
    TLanRequest request(".TestDataConnected");
    BuildRequest("TRYBABY", request.Frame, request.Display);
    const TLanAnswer a = RequestRoundTrip(*client, request, [&](const std::string& answer) {
      result = LanAnswerResult(TLanRequestKind::Try, answer);
      if (result == QV_No_Err) {
        ok = true;
        LogLine(".TestDataConnected successful");
        return;
      }
      // LanAnswerResult turns this into QV_Err_RepeatRequest, so recovery waits and asks again,
      // while another refusal gives the connection up.
      if (answer.starts_with("fe")) {
        text = "repeat TRYBABY-Request(" + answer + ")";
      } else if (answer.empty()) {
        text = "Request " + request.Display + " timed out";
      } else {
        text = "Request " + request.Display + " failed: " + answer;
        // The board holds nothing of this program any more.
        DeviceDisconnectNeccessary.store(false);
      }
      LogErrorLine(".TestDataConnected " + text);
    });
    if (!a.Came()) {
      text = a.End == TAnswerEnd::Closed ? "Test Data Connected failed: TCP connection closed"
                                         : ReplaceCRLF(a.Message, ' ');
      result = QV_Err_RequestFailed;
      LogErrorLine(".TestDataConnected failed: " + text);
    }
    LogLine(
        fmt::format(".TestDataConnected disconnect, local port={}", client->LocalAddress().Port));
    client->Disconnect();
    // A client that stays connected is unusable for the next request and is dropped from its slot.
    if (client->Connected()) {
      LogErrorLine(".TestDataConnected NOT disconnected -> free client");
      FreeOneShotClient(FTryClient, client);
    } else {
      LogLine(".TestDataConnected disconnected");
    }
  }
  {
    std::lock_guard lock(FStringLock);
    FTryErrorText = ok ? std::string() : text;
  }
  FTryError.store(ok ? QV_No_Err : result);
  FTryOk.store(ok);
  FTryState.store(kTryFinished, std::memory_order_release);
  return ok;
}

// Sends one fixed command over a client of its own. True means only that the board accepted it
// with "ok"; what it reads is awaited separately as crt_readNVS.
bool TQV_NetworkDevice::ReadHardFeature() {
  const std::string command(kCmdReadHardFeature);
  const std::shared_ptr<TTcpClient> client = OneShotClient(FHardFeatureClient);
  if (!client) return false;
  // The awaited kind is switched before the request goes out, so that a quick reply is already
  // expected. The old kind is put back on each failure.
  const TCmdResponseType noted = CmdResponse();
  SetCmdResponse(crt_readNVS);
  LogLine(fmt::format(".ReadHardFeature: Peer={}:{}", client->Host(), client->Port()));
  bool ok = false;
  if (TIoResult c = client->Connect(); !c.ok()) {
    const std::string text = ConnectErrorText(c);
    LogErrorLine(".ReadHardFeature.Connect failed: " + text);
    FreeOneShotClient(FHardFeatureClient, client);
    // No answer will come.
    SetCmdResponse(noted);
    return false;
  }
  ShutDownIfStopped(*client);
  TLanRequest request(".ReadHardFeature");
  BuildCmdRequest(command, request.Frame, request.Display);
  const TLanAnswer a = RequestRoundTrip(*client, request, [&](const std::string& answer) {
    LogStream("{" + CmdToLogText(command) + "} -> " + answer);
    if (answer == "ok") {
      ok = true;
      LogLine(".ReadHardFeature successful");
      SetLastCommand(command);
      return;
    }
    std::string text;
    if (answer.empty()) {
      text = "Request " + request.Display + " timed out";
    } else if (answer.starts_with("fe")) {
      text = "repeat CMD-Request(" + answer + ")";
    } else {
      text = "Request " + request.Display + " failed: " + answer;
    }
    LogErrorLine(".ReadHardFeature " + text);
  });
  if (!a.Came()) {
    const std::string text = a.End == TAnswerEnd::Closed
                                 ? "ReadHardFeature Connected failed: TCP connection closed"
                                 : ReplaceCRLF(a.Message, ' ');
    LogErrorLine(".ReadHardFeature failed: " + text);
  }
  if (!ok) SetCmdResponse(noted);
  client->Disconnect();
  if (client->Connected()) FreeOneShotClient(FHardFeatureClient, client);
  return ok;
}

// ---- One-shot threads ------------------------------------------------------------------------

bool TQV_NetworkDevice::StartOneShot(std::function<bool()> function, std::string_view name_suffix) {
  // Finished threads are moved here so that their joins run after FThreadLock is released; the
  // one-shots take that lock themselves.
  std::vector<std::shared_ptr<TTCPThread>> finished;
  {
    std::lock_guard lock(FThreadLock);
    if (FOneShotsStopped) return false;
    // Marks a thread that is being created but is not yet in FOneShots. Without the counter,
    // StopOneShots could miss it and return while it runs.
    ++FOneShotsStarting;
    std::erase_if(FOneShots, [&](const std::shared_ptr<TTCPThread>& t) {
      if (!t->Terminated()) return false;
      finished.push_back(t);
      return true;
    });
  }
  finished.clear();  // joins them; they have returned already
  std::shared_ptr<TTCPThread> thread;
  try {
    thread = std::make_shared<TTCPThread>(LoggerID(), std::move(function), name_suffix);
  } catch (const std::exception& e) {
    LogException(LoggerID(), FLogName + ".StartOneShot failed", e);
  }
  {
    // This block runs after a failed creation too: the counter must fall in both cases, or
    // StopOneShots would wait its full 5000 ms.
    std::lock_guard lock(FThreadLock);
    if (thread) FOneShots.push_back(thread);
    --FOneShotsStarting;
  }
  FOneShotsChanged.notify_all();
  return thread != nullptr;
}

// The order matters: first forbid new one-shots, then wait for those being started, then shut down
// the clients and cancel a ping, and only then join. A join before the shutdown could last as long
// as the request's own time-outs.
void TQV_NetworkDevice::StopOneShots() {
  std::vector<std::shared_ptr<TTCPThread>> running;
  {
    std::unique_lock lock(FThreadLock);
    FOneShotsStopped = true;
    // StartOneShot needs FThreadLock to lower the counter, so this wait has to give the lock up in
    // the meantime.
    TickSource().WaitFor(FOneShotsChanged, lock, kOneShotStartWaitMs,
                         [&] { return FOneShotsStarting == 0; });
    // A request waiting for the board ends at once.
    if (FTryClient) FTryClient->Shutdown();
    if (FHardFeatureClient) FHardFeatureClient->Shutdown();
    // The list is taken out so that the joins run without the lock. The threads still need it in
    // ShutDownIfStopped and FreeOneShotClient; joining them while holding it would block both
    // sides for good.
    running.swap(FOneShots);
  }
  FOneShotCancel.Cancel();
  for (const auto& t : running) t->Join();
}

}  // namespace qv
