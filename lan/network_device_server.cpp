// The local data server that the board connects back to, and its connect and disconnect
// handlers.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "devicelib/ipv4.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "lan/network_device.h"

namespace qv {
namespace {

// The device whose server thread runs here; such a thread never joins its own server and
// never uses the owner's command client.
thread_local const TQV_NetworkDevice* t_server_device = nullptr;

}  // namespace

std::string TQV_NetworkDevice::GetServerAddress() const {
  const std::string ip = ServerIPText();
  return (ip.empty() ? std::string("0.0.0.0") : ip) + ":" + std::to_string(FServerPort.load());
}

void TQV_NetworkDevice::SetServerPort(uint16_t port) {
  uint16_t current = 0;
  LogLine(fmt::format(".SetServerPort: old={}, new={}", FServerPort.load(), port));
  if (FServerPort.compare_exchange_strong(current, port)) return;
  if (current != port) LogErrorLine(".SetServerPort failed, already running");
}

void TQV_NetworkDevice::ServerIP(const std::string& text) {
  const std::string bytes = IsValidIPv4(text) ? IPStrToBytes(text) : std::string();
  {
    std::lock_guard lock(FStringLock);
    FServerIP = text;
    FServerIPBytes = bytes;
  }
  LogLine(".ServerIP: " + text + " = 0x" + BytesToHex(bytes));
}

bool TQV_NetworkDevice::GetServerActive() {
  FinishPendingServerStop();
  std::lock_guard lock(FDataLock);
  return FServer && FServer->Active();
}

std::string TQV_NetworkDevice::GetBindingText(const TTcpConnection* connection) {
  if (connection == nullptr) return {};
  const TSockAddr peer = connection->PeerAddress();
  const TSockAddr local = connection->LocalAddress();
  return fmt::format("Peer={}:{}, IP={}:{}", peer.Ip, peer.Port, local.Ip, local.Port);
}

std::string TQV_NetworkDevice::DataConnectionBindingText() const {
  const auto c = DataConnection();
  return GetBindingText(c.get());
}

std::shared_ptr<TTcpConnection> TQV_NetworkDevice::DataConnection() const {
  std::lock_guard lock(FDataLock);
  return DeviceDataConnection;
}

bool TQV_NetworkDevice::IsDataConnection(const TTcpConnection* connection) const {
  std::lock_guard lock(FDataLock);
  return DeviceDataConnection.get() == connection;
}

bool TQV_NetworkDevice::DataConnectionConnected() const {
  const auto c = DataConnection();
  return c && c->Connected();
}

bool TQV_NetworkDevice::DisconnectDataConnection() {
  const auto c = DataConnection();
  if (!c) return false;
  c->Shutdown();
  return true;
}

// ---- Start and stop --------------------------------------------------------------------------

bool TQV_NetworkDevice::StartServer() {
  FinishPendingServerStop();
  {
    std::lock_guard lock(FDataLock);
    if (FServer && FServer->Active()) return true;
  }
  LogLine(".StartServer");
  // Only the owner creates or frees the server; its threads read the pointer under the lock.
  if (!FServer) {
    try {
      auto server = std::make_unique<TTcpServer>(
          [this](const std::shared_ptr<TTcpConnection>& c) { ServeConnection(c); },
          [this](const TTcpConnection& c) { return AcceptPeer(c); }, LoggerID());
      std::lock_guard lock(FDataLock);
      FServer = std::move(server);
    } catch (const std::exception& e) {
      const std::string text = ReplaceCRLF(e.what(), ' ');
      SetLastError(QV_Err_CreateServerFailed, text);
      LogException(LoggerID(), FLogName + ".StartServer.create failed: " + text, e);
      return false;
    }
  }
  LogLine(".StartServer.activate");
  // Listens on every local address: the board reaches the program from its own network.
  const TIoResult r = FServer->Start(FServerPort.load(), "0.0.0.0");
  if (!r.ok()) {
    const std::string text = ReplaceCRLF(r.Message, ' ');
    SetLastError(QV_Err_StartServerFailed, static_cast<uint32_t>(r.Errno), text);
    LogErrorLine(".StartServer.activate failed: " + text);
    std::unique_ptr<TTcpServer> failed;
    {
      std::lock_guard lock(FDataLock);
      failed = std::move(FServer);
    }
    return false;
  }
  uint16_t expected = 0;
  FServerPort.compare_exchange_strong(expected, FServer->Port());
  const uint16_t port = FServer->Port();
  LogLine(fmt::format(".StartServer Server started on port: {} = 0x{:04X}", port, port));
  return true;
}

bool TQV_NetworkDevice::StopServer(bool send_disconnect) {
  FinishPendingServerStop();
  TTcpServer* server = nullptr;
  {
    std::lock_guard lock(FDataLock);
    if (!FServer || !FServer->Active()) return true;
    server = FServer.get();
  }
  const TQV_LanTimings t = Timings();
  LogLine(".StopServer");
  const bool due =
      send_disconnect && (DeviceDisconnectNeccessary.load() || DataConnectionConnected());
  if (send_disconnect) StopData();
  if (due) {
    for (int n = 1; n <= kCloseWaitSteps && server->ConnectionCount() > 0; ++n) {
      LogLine(fmt::format(".StopServer: {}. Sleep 10 ms", n));
      WaitSleep(t.CloseWaitStepMs);
    }
  }
  if (const size_t left = server->ConnectionCount(); left > 0) {
    LogErrorLine(fmt::format(".StopServer: Server has still connections({}) -> clear it", left));
  }
  // The program ends whatever is left; its end is no surprise.
  FDisconnectRequested.store(true);
  server->Stop();
  std::unique_ptr<TTcpServer> stopped;
  {
    std::lock_guard lock(FDataLock);
    stopped = std::move(FServer);
    DeviceDataConnection.reset();
    FBoardConnections.clear();
  }
  FDisconnectRequested.store(false);
  LogLine(".StopServer: Server stopped: " + GetServerAddress());
  return true;
}

void TQV_NetworkDevice::RequestServerStopFromServer() {
  {
    std::lock_guard lock(FDataLock);
    // Closes the listener and shuts every connection down; nothing is joined here.
    if (FServer) FServer->RequestStop();
  }
  FServerStopPending.store(true);
  LogLine(".StopServer: Server stopped: " + GetServerAddress());
}

bool TQV_NetworkDevice::OnServerThread() const {
  return t_server_device == this;
}

void TQV_NetworkDevice::FinishPendingServerStop() {
  if (OnServerThread() || !FServerStopPending.exchange(false)) return;
  std::unique_ptr<TTcpServer> stopped;
  {
    std::lock_guard lock(FDataLock);
    stopped = std::move(FServer);
    DeviceDataConnection.reset();
    FBoardConnections.clear();
  }
  if (stopped) stopped->Stop();
}

void TQV_NetworkDevice::StopServerThreads() {
  FinishPendingServerStop();
  std::unique_ptr<TTcpServer> server;
  {
    std::lock_guard lock(FDataLock);
    if (!FServer) return;
  }
  FDisconnectRequested.store(true);
  FServer->Stop();
  {
    std::lock_guard lock(FDataLock);
    server = std::move(FServer);
    DeviceDataConnection.reset();
    FBoardConnections.clear();
  }
}

// ---- Handlers --------------------------------------------------------------------------------

bool TQV_NetworkDevice::AcceptPeer(const TTcpConnection& connection) {
  // Checked before any thread starts or any byte is read: only the board may send data.
  const TSockAddr peer = connection.PeerAddress();
  if (peer.Ip == FIPAddress) return true;
  LogErrorLine(fmt::format(".ServerConnect: Peer={}:{} is not the device {} -> closed", peer.Ip,
                           peer.Port, FIPAddress));
  return false;
}

void TQV_NetworkDevice::ServeConnection(const std::shared_ptr<TTcpConnection>& connection) {
  t_server_device = this;
  ServerConnect(connection);
  while (!FServerStopPending.load() && connection->Connected()) ServerExecute(connection);
  ServerDisconnect(connection);
  t_server_device = nullptr;
}

void TQV_NetworkDevice::ServerConnect(const std::shared_ptr<TTcpConnection>& connection) {
  size_t contexts = 0;
  bool gone = false;
  {
    std::lock_guard lock(FDataLock);
    gone = !FServer || FServerStopPending.load();
    if (!gone) contexts = FServer->ConnectionCount();
  }
  if (gone) {
    LogErrorLine(".ServerConnect: FServer schon freigegeben");
    connection->Shutdown();
    return;
  }
  const TSockAddr peer = connection->PeerAddress();
  const TSockAddr local = connection->LocalAddress();
  LogLine(fmt::format(".ServerConnect: connections={}", contexts));
  LogLine(fmt::format(".ServerConnect: Peer={}:{}, Me={}:{}", peer.Ip, peer.Port, local.Ip,
                      local.Port));

  bool another = false;
  std::vector<std::shared_ptr<TTcpConnection>> oldest;
  {
    std::lock_guard lock(FDataLock);
    another = DeviceDataConnection && DeviceDataConnection != connection;
    // The newest connection of the board always becomes the data connection.
    DeviceDataConnection = connection;
    // A connection already shut down or ended by the board is on its way out: it no longer
    // counts, or a live one would stay beyond the limit in its place.
    std::erase_if(FBoardConnections, [](const auto& w) {
      const auto c = w.lock();
      return !c || !c->Connected();
    });
    FBoardConnections.push_back(connection);
    // A connection closed here leaves the list at once: its thread may still be ending, and
    // counting it would spare a live one the next time.
    while (FBoardConnections.size() > kMaxBoardConnections) {
      if (auto c = FBoardConnections.front().lock()) oldest.push_back(std::move(c));
      FBoardConnections.erase(FBoardConnections.begin());
    }
  }
  // Nothing the previous connection left unparsed belongs to this stream.
  ResetStreamForNewConnection();
  if (another) LogErrorLine(".ServerConnect: another DeviceDataConnection");
  for (const auto& c : oldest) {
    // A board that keeps connecting must not pile up connections and threads.
    LogErrorLine(".ServerConnect: too many connections of the device -> close the oldest " +
                 GetBindingText(c.get()));
    c->Shutdown();
  }
  LogLine(".ServerConnect: set ReadTimeout 1000ms");
}

void TQV_NetworkDevice::ServerDisconnect(const std::shared_ptr<TTcpConnection>& connection) {
  size_t contexts = 0;
  bool gone = false;
  bool is_data = false;
  {
    std::lock_guard lock(FDataLock);
    std::erase_if(FBoardConnections, [&](const auto& w) {
      const auto c = w.lock();
      return !c || c == connection;
    });
    gone = !FServer;
    if (!gone) contexts = FServer->ConnectionCount();
    is_data = DeviceDataConnection == connection;
  }
  if (gone) {
    LogErrorLine(".ServerDisconnect: FServer schon freigegeben");
    return;
  }
  if (contexts > 1) LogErrorLine(fmt::format(".ServerDisconnect: connections={}", contexts));
  LogLine(".ServerDisconnect: " + GetBindingText(connection.get()));
  if (!is_data) {
    LogErrorLine(".ServerDisconnect: not DeviceDataConnection!");
    return;
  }
  LogLine(".ServerDisconnect: DeviceDataConnection");
  if (FTestCloseDataConnection.load()) {
    LogLine(".ServerDisconnect after FTestCloseDataConnection");
    RequestServerStopFromServer();
    // The closed port comes last: whoever sees it closed finds the error set.
    SetLastErrorResult(QV_Err_Disconnected);
    StorePortOpen(false);
    LogLine(".ServerDisconnect -> QV_Err_Disconnected");
  } else if (!FDisconnectRequested.load()) {
    // The board dropped the connection by itself: free its user slot and stop.
    LogLine(".ServerDisconnect: unexpected -> StopData");
    DeviceDisconnectNeccessary.store(true);
    StopDataWith(TStopDataClient::Temporary);
    DeviceDisconnectNeccessary.store(false);
    LogLine(".ServerDisconnect: unexpected -> StopServer");
    RequestServerStopFromServer();
    // The closed port and its error come last: whoever sees either finds the slot recorded.
    AddMissingDisconnect(".ServerDisconnect");
    SetLastErrorResult(QV_Err_Disconnected);
    StorePortOpen(false);
  }
  {
    std::lock_guard lock(FDataLock);
    if (DeviceDataConnection == connection) DeviceDataConnection.reset();
  }
  FDisconnectRequested.store(false);
}

void TQV_NetworkDevice::AddMissingDisconnect(const char* op) {
  const uint8_t user = GetCFUserID();
  if (user == 255) {
    // No user slot was ever learnt for this connection: there is nothing to free later.
    LogLine(std::string(op) + " no missing disconnect without a user ID");
    return;
  }
  const std::string entry = MissingDisconnectEntry(user, FServerPort.load());
  NetMissingDisconnects().Add(entry);
  LogLine(std::string(op) + " added missing disconnect " + entry);
}

}  // namespace qv
