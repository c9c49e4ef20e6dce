// A TCP server that runs one thread per accepted connection.
//
// The accept thread asks a filter about each new connection before any thread is started or
// any byte is read; a refused connection is closed at once. An accepted one runs the handler
// on its own thread; when the handler returns, the connection is closed and the thread ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devicelib/owned_fd.h"
#include "devicelib/sys_thread.h"
#include "lan/tcp_socket.h"

namespace qv {

class TTcpServer {
 public:
  // Runs on the accept thread; false closes the connection before anything else happens.
  using TAcceptFilter = std::function<bool(const TTcpConnection& connection)>;
  // Runs on the connection's own thread. The connection stays valid while anyone holds it;
  // its socket is closed when the handler returns.
  using THandler = std::function<void(const std::shared_ptr<TTcpConnection>& connection)>;

  // log_id: logger for exceptions that escape a handler (they end only that connection).
  explicit TTcpServer(THandler handler, TAcceptFilter filter = {}, int log_id = -1);
  // Stops and joins; destroy the server on its owner thread, never from a handler.
  ~TTcpServer();
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  // Listens on address:port (port 0: the system chooses; Port() tells which) and starts the
  // accept thread. Joins what an earlier stop left behind first. Fails with EALREADY while
  // active.
  TIoResult Start(uint16_t port, const std::string& address = "0.0.0.0");
  bool Active() const { return active_.load(); }
  // The bound port; kept after a stop, so a restart can ask for it again.
  uint16_t Port() const { return port_.load(); }

  // Connections whose handler has not returned yet.
  size_t ConnectionCount() const;
  std::vector<std::shared_ptr<TTcpConnection>> Connections() const;

  // Any thread, a handler included; never blocks: the server stops accepting (the port is
  // released as the accept thread ends) and every connection is shut down. Stop() or the
  // next Start() joins the threads.
  void RequestStop();
  // RequestStop, then joins the accept thread and every connection thread. Called from one of
  // the server's own threads it is RequestStop only; the owner's next Stop() or Start() joins.
  void Stop();

 private:
  struct TSlot {
    std::shared_ptr<TTcpConnection> connection;
    TSysThread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop(TTcpListener listener, TOwnedFd wake);
  void RunConnection(TSlot* slot);
  void StartConnection(TOwnedFd socket);
  void JoinFinished(bool all);

  THandler handler_;
  TAcceptFilter filter_;
  int log_id_;

  std::atomic<bool> active_{false};
  std::atomic<uint16_t> port_{0};

  mutable std::mutex lock_;
  bool stopping_ = false;  // under lock_: no new connection starts
  int wake_fd_ = -1;       // under lock_: eventfd that wakes the accept thread
  TSysThread accept_thread_;
  std::list<std::unique_ptr<TSlot>> slots_;
};

}  // namespace qv
