// The LAN device object: creation and destruction, opening and closing, the reads with their
// silence rule, reachability, the daily reconnect and the missing-disconnect list.
#include "lan/network_device.h"

#include <fmt/format.h>

#include <charconv>
#include <exception>

#include "devicelib/device_commands.h"
#include "devicelib/ipv4.h"
#include "devicelib/logger.h"
#include "devicelib/ping.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"

namespace qv {

// ---- Missing disconnects ---------------------------------------------------------------------

void TNetMissingDisconnectList::Add(std::string entry) {
  std::lock_guard lock(lock_);
  entries_.push_back(std::move(entry));
}

// Returns a copy, so the caller can walk through it without holding the lock while other threads
// add entries.
std::vector<std::string> TNetMissingDisconnectList::Entries() const {
  std::lock_guard lock(lock_);
  return entries_;
}

bool TNetMissingDisconnectList::Empty() const {
  std::lock_guard lock(lock_);
  return entries_.empty();
}

void TNetMissingDisconnectList::Clear() {
  std::lock_guard lock(lock_);
  entries_.clear();
}

// Splits the list under one lock, so no entry added meanwhile can be lost. Remaining carries each
// entry's position before the removal: with users 1, 2, 1, taking user 1 yields two taken entries
// and one remaining with index 1, though it now sits at index 0.
TNetMissingDisconnectList::TTaken TNetMissingDisconnectList::TakeUser(uint8_t user_id) {
  // Including "Port=" in the key makes the whole number match; "UserID=1" alone would also fit
  // "UserID=12".
  const std::string key = fmt::format("UserID={}Port=", user_id);
  TTaken out;
  std::lock_guard lock(lock_);
  std::vector<std::string> kept;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].compare(0, key.size(), key) == 0) {
      out.Taken.push_back(entries_[i]);
    } else {
      out.Remaining.emplace_back(i, entries_[i]);
      kept.push_back(entries_[i]);
    }
  }
  entries_ = std::move(kept);
  return out;
}

TNetMissingDisconnectList& NetMissingDisconnects() {
  // Built on the first call and shared by all devices; the language makes this first construction
  // thread-safe.
  static TNetMissingDisconnectList list;
  return list;
}

// The port is written as at least four hex digits: user 2 and port 8080 give "UserID=2Port=1F90".
// TakeUser and MissingDisconnectUser depend on this layout, so the three must change together.
std::string MissingDisconnectEntry(uint8_t user_id, uint16_t port) {
  return fmt::format("UserID={}Port={:04X}", user_id, port);
}

// Reads the user back out of an entry. Only 1 to 4 are accepted; everything else, including a
// malformed entry, gives 255.
uint8_t MissingDisconnectUser(std::string_view entry) {
  constexpr std::string_view kUser = "UserID=";
  if (entry.substr(0, kUser.size()) != kUser) return 255;
  entry.remove_prefix(kUser.size());
  const size_t port = entry.find("Port=");
  if (port == std::string_view::npos) return 255;
  uint32_t user = 0;
  const auto [end, ec] = std::from_chars(entry.data(), entry.data() + port, user);
  // The number must fill the whole gap before "Port=", so "UserID=2xPort=" is refused although its
  // first digit parses.
  if (ec != std::errc() || end != entry.data() + port || user < 1 || user > 4) return 255;
  return static_cast<uint8_t>(user);
}

// ---- Object ----------------------------------------------------------------------------------

TQV_NetworkDevice::TQV_NetworkDevice(int32_t logger_id, int32_t device_index,
                                     TQV_Event* receive_event, bool reset_event_on_empty,
                                     std::string ip, std::string host_name)
    : TQV_BaseDevice(QV_Remote, logger_id, device_index, receive_event, reset_event_on_empty),
      FHostName(std::move(host_name)),
      // Ping, the connection and the messages all take the board at one address.
      FIPAddress(CanonicalIPv4(ip)),
      FDeviceAddress(FIPAddress + ":" + std::to_string(kCommandPort)) {
  // Creates the list before this constructor ends. Statics are destroyed in reverse order of
  // construction, so even a static device can still record an entry in its destructor.
  NetMissingDisconnects();
  // The report reader may write commands at once.
  StoreSendAtOnce(true);
  LogLine(".Created: " + ToString());
}

TQV_NetworkDevice::~TQV_NetworkDevice() {
  ShutDownDevice();
  LogLine(" Destroyed");
}

// Takes effect once; the destructor's call does nothing if the shutdown already ran. The port is
// closed first, while the server and clients it needs still exist, and only then are the threads
// stopped and the clients freed.
void TQV_NetworkDevice::ShutDownDevice() {
  if (FShutDown) return;
  FShutDown = true;
  LogLine(".Destroy: " + ToString());
  // Destruction must go on whatever the close meets.
  try {
    ClosePort();
  } catch (const std::exception& e) {
    LogException(LoggerID(), FLogName + ".Destroy: ClosePort failed", e);
  }
  // A close while the board does not answer ping leaves the server running.
  StopServerThreads();
  StopOneShots();
  DeviceManagementConnection.reset();
  std::lock_guard lock(FThreadLock);
  FTryClient.reset();
  FHardFeatureClient.reset();
}

void TQV_NetworkDevice::SetTimings(const TQV_LanTimings& timings) {
  std::lock_guard lock(FStringLock);
  FTimings = timings;
}

// Returns a copy, so an operation that keeps it works with one consistent set even if SetTimings
// is called meanwhile.
TQV_LanTimings TQV_NetworkDevice::Timings() const {
  std::lock_guard lock(FStringLock);
  return FTimings;
}

std::string TQV_NetworkDevice::ToString() const {
  std::string text = "QV_Network: Device=" + FDeviceAddress;
  bool has_server = false;
  bool active = false;
  {
    // The lock covers only the look at FServer; GetServerAddress is called after it has been
    // released.
    std::lock_guard lock(FDataLock);
    if (FServer) {
      has_server = true;
      active = FServer->Active();
    }
  }
  if (has_server) {
    text += ", Server=" + GetServerAddress() + ", active=" + BoolText(active);
  }
  const TQV_PeerType peer = PeerType();
  text += ", PeerType=";
  text += peer == QV_Peer_Coldfire ? "Coldfire" : peer == QV_Peer_ESP ? "ESP" : "unknown";
  if (peer == QV_Peer_ESP && !FHostName.empty()) text += ", Host=" + FHostName;
  return text;
}

void TQV_NetworkDevice::SetCryptPassword(std::string_view password) {
  bool changed = false;
  {
    std::lock_guard lock(FStringLock);
    changed = FCryptPassword.Bytes() != password;
    if (changed) FCryptPassword.Assign(password);
  }
  // Logged after the lock is released, and without the password itself.
  if (changed) LogLine(".SetCryptPassword");
}

std::string TQV_NetworkDevice::PingErrorText() const {
  std::lock_guard lock(FStringLock);
  return FPingError;
}

std::string TQV_NetworkDevice::ServerIPText() const {
  std::lock_guard lock(FStringLock);
  return FServerIP;
}

// The ping runs without FStringLock, so PingErrorText can be called from other threads while it
// lasts. Its output is stored on success too, which means a non-empty text alone does not signal a
// failure.
bool TQV_NetworkDevice::CheckIP(const std::string& ip, const TChildCancel* cancel) {
  {
    std::lock_guard lock(FStringLock);
    FPingError.clear();
  }
  const uint64_t start = GetTickMs();
  std::string output;
  const bool ok = PingHost(ip, Timings().PingTimeoutMs, output, cancel, LoggerID());
  {
    std::lock_guard lock(FStringLock);
    FPingError = output;
  }
  if (!ok) {
    // ping's lines as one line of the log; the error text keeps them for the message.
    LogErrorLine(fmt::format(".CheckIP({}): Ping failed ({}) after ticks={}", ip,
                             ReplaceCRLF(output, ' '), TicksSince(start)));
  }
  return ok;
}

// Codes 101 and 113 get fixed texts and drop the message passed in; the log line keeps the number
// in every case.
std::string TQV_NetworkDevice::SocketError(int code, const std::string& message) {
  std::string text;
  if (code == 101) {
    text = "No connection to network";
  } else if (code == 113) {
    text = "No connection to network device";
  } else {
    text = fmt::format("NetworkDevice.SocketError({}): {}", code, message);
  }
  LogError(LoggerID(), fmt::format("NetworkDevice.SocketError={} -> {}", code, text));
  return text;
}

// ---- Open ------------------------------------------------------------------------------------

bool TQV_NetworkDevice::OpenPort(std::string& error_text) {
  // Opening goes through ping, clearing of old state, server start, CONNECT attempts and, in tools
  // mode, the login. A port that is already open returns true at once. Failure after the server
  // start stops the server again, so a failed open leaves the port marked closed.
  FinishPendingServerStop();
  error_text.clear();
  if (PortOpen()) return true;
  // No answer of an earlier connection's reads is awaited on this one.
  ForgetNVSReads();
  // Zero switches CheckReconnect off until this open has succeeded.
  FConnectTick.store(0);
  LogLine(".OpenPort " + FDeviceAddress + (BlockingIO() ? " (BlockingIO)" : ""));

  if (!CheckIP(FIPAddress)) {
    std::string text = "No connection to network device " + FIPAddress;
    if (const std::string ping = PingErrorText(); !ping.empty()) text += ": " + ping;
    SetLastError(QV_Err_ConnectFailed, text);
    LogErrorLine(".OpenPort failed " + FDeviceAddress);
    error_text = text;
    return false;
  }
  // After TestCloseDataConnection the user ID survives the reopen; otherwise it goes back to 255,
  // the value MissingDisconnectUser also uses for no valid user.
  if (!FTestCloseDataConnection.load()) SetCFUserID(255);
  ClearDeviceBufferAmount();
  FLastReceiveTime.store(0);
  FReceiveTimeForced.store(false);
  // A reset sent over an earlier connection was carried out before this open: left set, every
  // read of the new connection that finds nothing would count as that reset.
  if (ResetCmdSet()) {
    LogLine(".OpenPort clear ResetCmdSent");
    StoreResetCmdSet(false);
  }

  // The server has to run before CONNECT is sent, because the board answers an accepted CONNECT by
  // connecting back to it.
  const bool server_started = StartServer();
  bool ok = server_started && OpenPortSteps();
  if (ok && ToolsMode()) ok = ToolsModeLogin();
  if (!ok && server_started) StopServer();
  StorePortOpen(ok);

  if (ok) {
    ClearLastError();
    LogLine(".OpenPort ok " + FDeviceAddress);
    FConnectTick.store(GetTickMs());
    return true;
  }
  LogErrorLine(".OpenPort failed " + FDeviceAddress);
  // The code stays the same and only the text is replaced, so the caller gets a readable reason
  // through LastErrorText below.
  if (LastError() == QV_Err_RepeatRequest) {
    SetLastError(QV_Err_RepeatRequest,
                 "Connect to " + FDeviceAddress + " failed - command execution denied");
  }
  error_text = LastErrorText();
  return false;
}

// Another attempt is made only while the last error is QV_Err_RepeatRequest; any other error ends
// the loop. An attempt counts as successful only when the data connection has come up, not when
// CONNECT was accepted.
bool TQV_NetworkDevice::OpenPortSteps() {
  const TQV_LanTimings t = Timings();
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    if (attempt > 1) WaitSleep(t.ConnectRetryDelayMs);
    if (StartData()) {
      // Set before the wait, so the flag is already in place when the board's data connection
      // arrives.
      FIgnoreFirstVersionCmd.store(PeerType() != QV_Peer_Coldfire);
      if (WaitForDataConnection()) return true;
      const std::string text =
          "No Data connection to " + FIPAddress + ". Please check firewall settings";
      SetLastError(QV_Err_RequestFailed, text);
      LogErrorLine(".OpenPort: " + text);
      // The board accepted the CONNECT and so holds a user slot; the flag makes the block below
      // send the DISCONN that releases it.
      DeviceDisconnectNeccessary.store(true);
      LogLine(".OpenPort -> Abmeldung senden");
    }
    if (DeviceDisconnectNeccessary.load()) {
      if (LastError() == QV_TooManyUser) LogLine(".OpenPort fehlende Abmeldung wiederholen");
      WaitSleep(t.DisconnectBeforeRetryMs);
      StopData();
      const QV_Result result = LastError();
      // These two errors become QV_Err_RepeatRequest so that the check at the loop's end allows
      // another CONNECT. On the last attempt the original code is kept, and OpenPort reports the
      // actual cause.
      if ((result == QV_TooManyUser || result == QV_Err_AlreadyConnected) &&
          attempt < kConnectAttempts) {
        LogLine(".OpenPort Too many user/ Already connected -> retry StopData");
        SetLastErrorResult(QV_Err_RepeatRequest);
      }
      if (ToolsMode()) return false;
    }
    if (LastError() != QV_Err_RepeatRequest) return false;
  }
  return false;
}

bool TQV_NetworkDevice::WaitForDataConnection() {
  const TQV_LanTimings t = Timings();
  const uint32_t poll = t.DataConnectionPollMs == 0 ? 1 : t.DataConnectionPollMs;
  // The defaults give 5000 / 100 = 50 tests. A poll step of 0 is raised to 1 to avoid dividing by
  // zero, and a wait shorter than one step still tests once.
  const uint32_t tests = std::max<uint32_t>(1, t.DataConnectionWaitMs / poll);
  for (uint32_t i = 0; i < tests; ++i) {
    if (DataConnectionConnected()) {
      LogLine(".OpenPort DataConnection connected");
      return true;
    }
    WaitSleep(poll);
  }
  return false;
}

// Runs after the data connection is up. The order is clear buffer (Coldfire only), login if a
// password is set, then tools on; the first failed write ends it, and OpenPort then stops the
// server.
bool TQV_NetworkDevice::ToolsModeLogin() {
  if (PeerType() == QV_Peer_Coldfire) {
    LogLine(".OpenPort ToolsMode -> send ClearBuffer cmd");
    if (!DeviceWrite(std::string(kCmdClearBuffer))) return false;
  }
  std::string password;
  {
    std::lock_guard lock(FStringLock);
    password = FCryptPassword.Bytes();
  }
  if (!password.empty()) {
    LogLine(".OpenPort DoLogin");
    std::string login = LoginCmd(password);
    // Both temporary copies are overwritten as soon as they are no longer needed, the login
    // command before its result is looked at, so the failure path wipes it as well. FCryptPassword
    // stays for the next open.
    WipeBytes(password);
    const bool ok = DeviceWrite(login);
    WipeBytes(login);
    if (!ok) {
      // Keeps the error code of the failed write and replaces only its text.
      SetLastError(LastError(), "Login failed: invalid password");
      return false;
    }
    LogLine(".OpenPort Login successful");
  }
  return DeviceWrite(std::string(kCmdToolsOn));
}

// ---- Close -----------------------------------------------------------------------------------

bool TQV_NetworkDevice::ClosePort() {
  // A closed port counts as success. Otherwise the ping decides between an orderly sign-off and a
  // purely local close. Both ways leave the port marked closed, so false means that the sign-off
  // or the server stop failed, not that the port is still open.
  FinishPendingServerStop();
  if (!PortOpen()) return true;
  ForgetNVSReads();
  const TQV_LanTimings t = Timings();
  Log(LoggerID(), "### Close NetworkDevice " + FDeviceAddress + " ###");

  if (CheckIP(FIPAddress)) {
    if (CmdResponse() != crt_none) {
      Log(LoggerID(),
          "TQV_NetworkDevice.ClosePort: clear CmdResponse=" + CmdTypeToText(CmdResponse()));
      SetCmdResponse(crt_none);
    }
    // Has to go out before StopData ends the session; its result does not affect the close.
    if (ToolsMode()) DeviceWrite(std::string(kCmdToolsOff));
    if (ForcedClose()) {
      LogError(LoggerID(), "TQV_NetworkDevice.ClosePort ForcedClose -> DeviceDisconnectNeccessary");
      DeviceDisconnectNeccessary.store(true);
    }
    StoreForcedClose(false);
    bool stopped = false;
    // Only QV_Err_RepeatRequest is worth another DISCONN; success or any other error leaves the
    // loop.
    for (int i = 0; i < kDisconnectAttempts; ++i) {
      stopped = StopData();
      if (stopped || LastError() != QV_Err_RepeatRequest) break;
    }
    if (!stopped) {
      // The board keeps this program's user slot: a later CONNECT frees it. The server stops
      // without another DISCONN.
      if (!ResetCmdSet()) AddMissingDisconnect(".ClosePort");
    } else {
      // Gives the board time to end the data connection itself before it is shut down from this
      // side. The loop ends early once the connection object is gone.
      for (int n = 1; n <= kCloseWaitSteps && DataConnection(); ++n) {
        Log(LoggerID(), fmt::format("### NetworkDevice.ClosePort: {}. Sleep 10 ms", n));
        WaitSleep(t.CloseWaitStepMs);
      }
      if (const auto c = DataConnection()) {
        if (c->Connected()) {
          LogError(LoggerID(),
                   "### NetworkDevice.ClosePort: DeviceDataConnection NOT closed -> force");
          c->Shutdown();
        } else {
          Log(LoggerID(),
              "### NetworkDevice.ClosePort: DeviceDataConnection disconnected but not nil");
        }
      }
    }
    const bool result = StopServer(stopped);
    StorePortOpen(false);
    return stopped && result;
  }

  LogError(LoggerID(), "TQV_NetworkDevice.ClosePort " + FDeviceAddress +
                           ": no connection -> do not send DISCONNECT");
  // A board that was told to reset frees its user slots itself.
  if (!ResetCmdSet()) AddMissingDisconnect(".ClosePort");
  StorePortOpen(false);
  if (const auto c = DataConnection()) {
    // Set before the shutdown, so it already holds when the connection ends.
    FDisconnectRequested.store(true);
    Log(LoggerID(), "TQV_NetworkDevice.ClosePort disconnect DeviceDataConnection");
    c->Shutdown();
  } else {
    Log(LoggerID(), "TQV_NetworkDevice.ClosePort DeviceDataConnection already disconnected");
  }
  Log(LoggerID(), "TQV_NetworkDevice.ClosePort END");
  return false;
}

// ---- Reads -----------------------------------------------------------------------------------

bool TQV_NetworkDevice::ReadsGiveUp() {
  // True means the silence limit was exceeded and has been dealt with, by recovery or by a
  // hardware error. The readers then skip their wait for the receive event.
  if (!ReceiveTimeExceeded()) return false;
  if (AutoRecover()) {
    RecoverFromTCPError();
  } else {
    const std::string text =
        "NetworkDevice does not send measurement data: Please check measurement hardware!";
    SetLastError(QV_HardwareFault, text);
    LogError(LoggerID(), text + " -> no recover");
  }
  return true;
}

void TQV_NetworkDevice::ResetInterruption() {
  // Called once data has been taken again after an interruption; it also clears the last error, so
  // no stale fault outlives the recovered stream.
  Log(LoggerID(), "### NetworkDevice: Fehler Empfangsunterbrechung zurücksetzen ###");
  FInterruptCount.store(0);
  ClearLastError();
}

// An empty first read is repeated at most once, in blocking mode after the receive event. Outside
// tools mode a read can also trigger recovery or the daily reconnect, so it may take far longer
// than fetching bytes.
void TQV_NetworkDevice::DeviceRead(std::string& out, uint32_t count) {
  FinishPendingServerStop();
  TQV_BaseDevice::DeviceRead(out, count);
  if (out.empty()) {
    if (ToolsMode()) {
      Log(LoggerID(), "NetworkDevice.DeviceRead: ToolsModus nichts gelesen");
      return;
    }
    if (!ReadsGiveUp() && BlockingIO() && WaitReceiveEvent()) {
      TQV_BaseDevice::DeviceRead(out, count);
    }
  }
  if (!out.empty() && FInterruptCount.load() != 0) ResetInterruption();
  // Comes last, so the bytes already read are in out before a reconnect closes the port.
  CheckReconnect();
}

// Waits like DeviceRead, but neither resets the interruption nor checks for the reconnect, since
// nothing is taken from the buffer.
void TQV_NetworkDevice::PeekData(std::string& out, uint32_t count) {
  FinishPendingServerStop();
  TQV_BaseDevice::PeekData(out, count);
  if (!out.empty() || ToolsMode()) return;
  if (!ReadsGiveUp() && BlockingIO() && WaitReceiveEvent()) TQV_BaseDevice::PeekData(out, count);
}

bool TQV_NetworkDevice::PeekChar(uint8_t& out) {
  FinishPendingServerStop();
  if (TQV_BaseDevice::PeekChar(out)) return true;
  if (ToolsMode()) return false;
  if (!ReadsGiveUp() && BlockingIO() && WaitReceiveEvent()) return TQV_BaseDevice::PeekChar(out);
  return false;
}

bool TQV_NetworkDevice::SkipReceived(uint32_t count) {
  const bool ok = TQV_BaseDevice::SkipReceived(count);
  // Skipped bytes prove that data arrives just as read ones do, so they end an interruption too.
  if (ok && FInterruptCount.load() != 0) ResetInterruption();
  return ok;
}

void TQV_NetworkDevice::ToolsRead(std::string& out, uint32_t count) {
  const int32_t status = ReadFlashStatus();
  if (status == 1 || status == 2) {
    Log(LoggerID(), "NetworkDevice.ToolsRead -> ReadFlash");
    ReadFlash();
  }
  TQV_BaseDevice::ToolsRead(out, count);
}

int32_t TQV_NetworkDevice::GetSerialNumberValue() {
  // -1 stands for a number not yet read. Only a Coldfire board is asked through its flash; for
  // other boards -1 can be returned.
  if (SerialNumberKnown() || SerialNumberValue() != -1) return SerialNumberValue();
  if (PeerType() == QV_Peer_Coldfire) {
    Log(LoggerID(), "NetworkDevice.GetSerialNumberValue -> ReadFlash");
    ReadFlash();
  }
  return SerialNumberValue();
}

// ---- Daily reconnect and the close command -----------------------------------------------------

void TQV_NetworkDevice::CheckReconnect() {
  const uint64_t since = FConnectTick.load();
  // Zero means no successful open to count from, and ESP boards are exempt. With the default of
  // 86400000 ms the reconnect comes after 24 hours.
  if (since == 0 || PeerType() == QV_Peer_ESP) return;
  if (TicksSince(since) <= Timings().ReconnectAfterMs) return;
  Log(LoggerID(), "CheckReconnect: more than one day elapsed");
  if (!ClosePort()) {
    Log(LoggerID(), "CheckReconnect: close failed");
    return;
  }
  // Set between close and open so that it holds during the whole reopen. It is withdrawn here only
  // on failure; after success it stays set.
  FReconnectRequested.store(true);
  std::string error_text;
  if (!OpenPort(error_text)) {
    Log(LoggerID(), "CheckReconnect: open failed " + error_text);
    FReconnectRequested.store(false);
  }
}

void TQV_NetworkDevice::TestCloseDataConnection() {
  const auto c = DataConnection();
  if (!c) {
    LogErrorLine(".TestCloseDataConnection: no data connection");
  } else if (c->Connected()) {
    LogLine(".TestCloseDataConnection: disconnect data connection");
    // Set before the shutdown, so that an OpenPort following the lost connection already finds it
    // and keeps the user ID.
    FTestCloseDataConnection.store(true);
    c->Shutdown();
  } else {
    LogLine(".TestCloseDataConnection: data connection NOT connected");
  }
}

}  // namespace qv
