// TCP over POSIX sockets, IPv4 only: a connected stream, a client that connects it, and a
// listener.
//
// Every socket is close-on-exec and non-blocking underneath; each call waits with poll() for
// at most its own time-out (real time). Failures come back as results carrying the raw errno
// (101 network unreachable, 104 reset by peer, 111 refused, 113 host unreachable, ...).
// Nothing resolves host names: addresses are dotted IPv4 text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "devicelib/owned_fd.h"

namespace qv {

constexpr uint64_t kDefaultConnectTimeoutMs = 5000;
constexpr uint64_t kDefaultSendTimeoutMs = 10000;
// A longer line is cut at this many bytes; the rest stays for the next read.
constexpr size_t kMaxLineBytes = 4096;

struct TSockAddr {
  std::string Ip;  // dotted IPv4; empty when unknown
  uint16_t Port = 0;
};

enum class TIoStatus : uint8_t {
  Ok,
  TimedOut,  // nothing (or not all) within the time-out; the connection is still usable
  Closed,    // the peer ended the connection, or it was shut down here
  Failed,    // a socket error; Errno holds it as the system gave it
};

struct TIoResult {
  TIoStatus Status = TIoStatus::Ok;
  int Errno = 0;
  std::string Message;
  bool ok() const { return Status == TIoStatus::Ok; }
};

// A connected TCP stream. Reads, writes, Close and (for a client) Connect belong to one owner
// thread at a time; Shutdown and Connected may be called from any thread.
class TTcpConnection {
 public:
  TTcpConnection() = default;
  // Takes a connected socket, e.g. one accepted by TTcpListener.
  explicit TTcpConnection(TOwnedFd socket);
  virtual ~TTcpConnection();
  TTcpConnection(const TTcpConnection&) = delete;
  TTcpConnection& operator=(const TTcpConnection&) = delete;

  // Has a socket, was not shut down here, and the peer has not ended the connection.
  bool Connected() const;

  // Sends every byte, or fails once SendTimeoutMs passes without the peer taking them all.
  TIoResult WriteAll(std::string_view bytes);
  // One line ending in LF, without the LF and a CR just before it. An empty line is Ok with
  // an empty text; TimedOut means no complete line came (what did arrive is kept).
  TIoResult ReadLine(std::string& line, uint64_t timeout_ms);
  // What is there, or arrives first within timeout_ms, up to max_bytes.
  TIoResult ReceiveSome(std::string& bytes, size_t max_bytes, uint64_t timeout_ms);
  // Everything that arrives until window_ms pass (Ok) or the peer ends the connection
  // (Closed, with what came before). Bytes past max_bytes are read and dropped.
  TIoResult ReceiveWithin(std::string& bytes, uint64_t window_ms, size_t max_bytes);

  // Ends the connection both ways; a read or write blocked in another thread returns.
  void Shutdown();
  void Close();
  // Closes with a reset (RST) instead of an orderly end, as a board that restarts does.
  void Abort();

  TSockAddr LocalAddress() const { return local_; }
  TSockAddr PeerAddress() const { return peer_; }

  void SetSendTimeoutMs(uint64_t ms) { send_timeout_ms_.store(ms); }
  uint64_t SendTimeoutMs() const { return send_timeout_ms_.load(); }

 protected:
  // Replaces the socket (closing the old one); from here on Shutdown reaches it.
  void Attach(TOwnedFd socket);
  void LearnAddresses();
  int Fd() const { return fd_.Get(); }
  bool WasShutDown() const { return shut_down_.load(); }
  enum class TWait : uint8_t { Ready, TimedOut, Failed };
  // Waits until the socket is ready for events or the steady-clock deadline passes.
  TWait WaitFor(short events, int64_t deadline_ms, int& error) const;

 private:
  TIoResult ReceiveChunk();
  // The end once the peer has ended; else waits until readable or the deadline ("Read timed
  // out") and receives one chunk into pending_.
  TIoResult ReceiveMore(int64_t deadline_ms);
  TIoResult EndResult() const;

  // Guards fd_ against Shutdown and Connected from other threads; the owner's own reads of
  // fd_ need no lock because only the owner replaces it.
  mutable std::mutex fd_lock_;
  TOwnedFd fd_;
  std::atomic<bool> shut_down_{false};
  mutable std::atomic<bool> peer_closed_{false};
  // An error that Connected() took from the socket; the next read reports it.
  mutable std::atomic<int> peeked_error_{0};
  std::string pending_;  // received bytes not yet handed out
  TSockAddr local_;
  TSockAddr peer_;
  std::atomic<uint64_t> send_timeout_ms_{kDefaultSendTimeoutMs};
};

// A client for one host and port; it may connect, disconnect and connect again. The socket has
// TCP_NODELAY, so small writes leave at once.
class TTcpClient : public TTcpConnection {
 public:
  TTcpClient(std::string host, uint16_t port);

  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  // Connects from this local address (dotted IPv4, port chosen by the system); empty = any.
  void SetLocalAddress(std::string ip) { local_ip_ = std::move(ip); }
  void SetConnectTimeoutMs(uint64_t ms) { connect_timeout_ms_ = ms; }
  uint64_t ConnectTimeoutMs() const { return connect_timeout_ms_; }

  // Closes any previous connection first. TimedOut carries ETIMEDOUT.
  TIoResult Connect();
  void Disconnect() { Close(); }

 private:
  std::string host_;
  uint16_t port_;
  std::string local_ip_;
  uint64_t connect_timeout_ms_ = kDefaultConnectTimeoutMs;
};

// A listening socket with SO_REUSEADDR, so a port can be bound again right after a close.
class TTcpListener {
 public:
  // Port 0 lets the system choose; Port() then tells which.
  TIoResult Listen(uint16_t port, const std::string& address = "0.0.0.0");
  uint16_t Port() const { return port_; }
  bool IsOpen() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  // Waits up to timeout_ms for a connection; the accepted socket is close-on-exec.
  TIoResult Accept(TOwnedFd& socket, uint64_t timeout_ms);
  void Close() {
    fd_.Close();
    port_ = 0;
  }

 private:
  TOwnedFd fd_;
  uint16_t port_ = 0;
};

}  // namespace qv
