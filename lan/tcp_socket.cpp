/*
 * Gives non-blocking sockets calls that wait: a timed call turns its time-out into one
 * steady-clock deadline and polls for whatever is left of it. Reads go through ReceiveMore into
 * pending_, from which ReadLine, ReceiveSome and ReceiveWithin cut their results, so bytes left by
 * one read serve the next. Other threads reach a connection through fd_lock_ and the atomic flags,
 * which EndResult later turns into the reason for the end. TTcpClient and TTcpListener prepare a
 * socket in a local variable and adopt it afterwards, so an early return closes it.
 */
#include "lan/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>

namespace qv {
namespace {

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The cap keeps both the cast and the sum from overflowing, so even UINT64_MAX is a valid time-out
// and means practically forever.
int64_t DeadlineAfter(uint64_t ms) {
  return SteadyNowMs() + static_cast<int64_t>(std::min<uint64_t>(ms, INT64_MAX / 4));
}

TIoResult Failure(int error) {
  return TIoResult{TIoStatus::Failed, error, std::system_category().message(error)};
}

TIoResult TimedOut(const char* what) {
  return TIoResult{TIoStatus::TimedOut, 0, what};
}

bool ParseIPv4(const std::string& text, in_addr& out) {
  return inet_pton(AF_INET, text.c_str(), &out) == 1;
}

TSockAddr ToSockAddr(const sockaddr_in& sa) {
  char text[INET_ADDRSTRLEN] = {};
  TSockAddr out;
  if (inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text) != nullptr) out.Ip = text;
  out.Port = ntohs(sa.sin_port);
  return out;
}

sockaddr_in MakeSockAddr(in_addr address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = address;
  sa.sin_port = htons(port);
  return sa;
}

// Both flags are set as the socket is created, so a process started by another thread in between
// cannot inherit it.
TOwnedFd NewStreamSocket() {
  return TOwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

}  // namespace

// ---- TTcpConnection ----

TTcpConnection::TTcpConnection(TOwnedFd socket) {
  Attach(std::move(socket));
  LearnAddresses();
}

TTcpConnection::~TTcpConnection() = default;

// Resets everything tied to the previous socket, so a reconnecting client inherits no shutdown
// flag, stored error or leftover bytes. The addresses are cleared too, which is why LearnAddresses
// has to come after it.
void TTcpConnection::Attach(TOwnedFd socket) {
  std::lock_guard<std::mutex> lock(fd_lock_);
  fd_ = std::move(socket);
  shut_down_.store(false);
  peer_closed_.store(false);
  peeked_error_.store(0);
  pending_.clear();
  local_ = {};
  peer_ = {};
}

void TTcpConnection::LearnAddresses() {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) local_ = ToSockAddr(sa);
  sa = {};
  len = sizeof sa;
  if (getpeername(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) peer_ = ToSockAddr(sa);
}

bool TTcpConnection::Connected() const {
  std::lock_guard<std::mutex> lock(fd_lock_);
  if (!fd_.Valid() || shut_down_.load() || peer_closed_.load()) return false;
  char c;
  // MSG_PEEK leaves the byte in the kernel's queue, so the owner's reads lose nothing. Unread data
  // counts as connected even when the peer has already ended its side behind it; only 0 shows that
  // end.
  const ssize_t n = recv(fd_.Get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  // recv hands a pending socket error out only once; keep it for the owner's next read.
  if (n < 0) peeked_error_.store(errno);
  // Stored after peeked_error_, as a reader that sees this flag goes straight to EndResult, which
  // must find the error there.
  peer_closed_.store(true);
  return false;
}

void TTcpConnection::Shutdown() {
  std::lock_guard<std::mutex> lock(fd_lock_);
  // Set before the shutdown, so a read or write that it wakes finds the reason. The descriptor
  // stays open because the owner may be polling it, and a closed number could be reused.
  shut_down_.store(true);
  if (fd_.Valid()) ::shutdown(fd_.Get(), SHUT_RDWR);
}

// The flags and addresses stay until the next Attach, so PeerAddress still answers after a close.
void TTcpConnection::Close() {
  std::lock_guard<std::mutex> lock(fd_lock_);
  fd_.Close();
  pending_.clear();
}

void TTcpConnection::Abort() {
  std::lock_guard<std::mutex> lock(fd_lock_);
  if (fd_.Valid()) {
    // Linger switched on with 0 seconds makes the close below discard unsent data and send RST.
    const linger reset{1, 0};
    setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  fd_.Close();
  pending_.clear();
}

TTcpConnection::TWait TTcpConnection::WaitFor(short events, int64_t deadline_ms, int& error) const {
  for (;;) {
    const int64_t left = deadline_ms - SteadyNowMs();
    // A deadline already reached ends the wait without a poll, so a read with time-out 0 is served
    // from pending_ alone.
    if (left <= 0) return TWait::TimedOut;
    pollfd p{fd_.Get(), events, 0};
    // poll takes an int, about 24.8 days at most; a longer wait goes on in further passes.
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    // poll also returns above 0 for an error or hang-up. The caller's next recv, send or SO_ERROR
    // query then reports it.
    if (n > 0) return TWait::Ready;
    if (n == 0) continue;  // the deadline check above ends it
    if (errno == EINTR) continue;
    error = errno;
    return TWait::Failed;
  }
}

// Ok has three meanings here: bytes were added, the peer's end was noted, or nothing was there
// after all. The callers loop, so bytes received before an end are looked at first and the next
// ReceiveMore reports Closed.
TIoResult TTcpConnection::ReceiveChunk() {
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd_.Get(), buf, sizeof buf, 0);
    if (n > 0) {
      pending_.append(buf, static_cast<size_t>(n));
      return {};
    }
    if (n == 0) {
      peer_closed_.store(true);
      return {};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return Failure(errno);
  }
}

TIoResult TTcpConnection::ReceiveMore(int64_t deadline_ms) {
  if (peer_closed_.load()) return EndResult();
  int error = 0;
  const TWait w = WaitFor(POLLIN, deadline_ms, error);
  if (w == TWait::TimedOut) return TimedOut("Read timed out");
  if (w == TWait::Failed) return Failure(error);
  return ReceiveChunk();
}

TIoResult TTcpConnection::EndResult() const {
  // A socket error ranks first. A local Shutdown makes recv return 0 as well and so sets
  // peer_closed_, hence shut_down_ is tested before the peer is named.
  if (const int e = peeked_error_.load(); e != 0) return Failure(e);
  if (shut_down_.load()) return TIoResult{TIoStatus::Closed, 0, "Connection shut down"};
  return TIoResult{TIoStatus::Closed, 0, "Connection closed by peer"};
}

TIoResult TTcpConnection::WriteAll(std::string_view bytes) {
  if (!fd_.Valid()) return Failure(ENOTCONN);
  // One deadline covers the whole block, not each piece. After a time-out the first done bytes are
  // already sent and the result does not say how many, so sending the block again would repeat
  // them.
  const int64_t deadline = DeadlineAfter(send_timeout_ms_.load());
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to an ended connection into EPIPE; otherwise SIGPIPE could end
    // the process.
    const ssize_t n =
        send(fd_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // After a local Shutdown the send error is only its consequence, so the result comes from
      // EndResult.
      if (shut_down_.load()) return EndResult();
      return Failure(errno);
    }
    int error = 0;
    const TWait w = WaitFor(POLLOUT, deadline, error);
    if (w == TWait::TimedOut) return TimedOut("Send timed out");
    if (w == TWait::Failed) return Failure(error);
  }
  return {};
}

TIoResult TTcpConnection::ReadLine(std::string& line, uint64_t timeout_ms) {
  line.clear();
  if (!fd_.Valid()) return Failure(ENOTCONN);
  const int64_t deadline = DeadlineAfter(timeout_ms);
  for (;;) {
    const size_t lf = pending_.find('\n');
    // An LF at index 4096 still ends a line of exactly kMaxLineBytes bytes.
    if (lf != std::string::npos && lf <= kMaxLineBytes) {
      line.assign(pending_, 0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending_.erase(0, lf + 1);
      return {};
    }
    // 5000 bytes without an LF yield 4096 and leave 904 for the next call. Exactly 4096 wait for
    // one more byte, as that may be the LF.
    if (pending_.size() > kMaxLineBytes) {
      line.assign(pending_, 0, kMaxLineBytes);
      pending_.erase(0, kMaxLineBytes);
      return {};
    }
    if (TIoResult r = ReceiveMore(deadline); !r.ok()) return r;
  }
}

TIoResult TTcpConnection::ReceiveSome(std::string& bytes, size_t max_bytes, uint64_t timeout_ms) {
  bytes.clear();
  if (!fd_.Valid()) return Failure(ENOTCONN);
  const int64_t deadline = DeadlineAfter(timeout_ms);
  for (;;) {
    if (!pending_.empty()) {
      const size_t n = std::min(max_bytes, pending_.size());
      bytes.assign(pending_, 0, n);
      pending_.erase(0, n);
      return {};
    }
    if (TIoResult r = ReceiveMore(deadline); !r.ok()) return r;
  }
}

TIoResult TTcpConnection::ReceiveWithin(std::string& bytes, uint64_t window_ms, size_t max_bytes) {
  bytes.clear();
  if (!fd_.Valid()) return Failure(ENOTCONN);
  const int64_t deadline = DeadlineAfter(window_ms);
  for (;;) {
    if (bytes.size() < max_bytes) bytes.append(pending_, 0, max_bytes - bytes.size());
    // Cleared even when bytes is full: with max_bytes 100 and 250 pending, 100 are kept and 150
    // dropped, and reading goes on until the window ends.
    pending_.clear();
    if (TIoResult r = ReceiveMore(deadline); !r.ok()) {
      // The window's end is the normal end here.
      if (r.Status == TIoStatus::TimedOut) return {};
      return r;
    }
  }
}

// ---- TTcpClient ----

TTcpClient::TTcpClient(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

TIoResult TTcpClient::Connect() {
  Close();
  in_addr address{};
  if (!ParseIPv4(host_, address)) {
    return TIoResult{TIoStatus::Failed, EINVAL, "Invalid IPv4 address: " + host_};
  }
  TOwnedFd socket = NewStreamSocket();
  if (!socket.Valid()) return Failure(errno);
  const int one = 1;
  setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!local_ip_.empty()) {
    in_addr local{};
    if (!ParseIPv4(local_ip_, local)) {
      return TIoResult{TIoStatus::Failed, EINVAL, "Invalid IPv4 address: " + local_ip_};
    }
    const sockaddr_in sa = MakeSockAddr(local, 0);
    if (bind(socket.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      return Failure(errno);
    }
  }
  // Attached before connecting, so a Shutdown from another thread also ends the wait below.
  Attach(std::move(socket));

  const sockaddr_in sa = MakeSockAddr(address, port_);
  // A non-blocking connect normally reports EINPROGRESS, and after EINTR the attempt also
  // continues, so both go on to wait for the outcome.
  if (::connect(Fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      const int error = errno;
      Close();
      return Failure(error);
    }
    int error = 0;
    const TWait w = WaitFor(POLLOUT, DeadlineAfter(connect_timeout_ms_), error);
    if (w == TWait::TimedOut) {
      Close();
      return TIoResult{TIoStatus::TimedOut, ETIMEDOUT, std::system_category().message(ETIMEDOUT)};
    }
    // Writable means that the attempt is over, not that it succeeded; SO_ERROR holds the outcome,
    // such as 111 for a refusal.
    if (w == TWait::Ready) {
      socklen_t len = sizeof error;
      if (getsockopt(Fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    }
    // Tested before error, so a Shutdown during the wait is reported as Closed whatever the socket
    // itself says.
    if (WasShutDown()) {
      Close();
      return TIoResult{TIoStatus::Closed, 0, "Connection shut down"};
    }
    if (error != 0) {
      Close();
      return Failure(error);
    }
  }
  LearnAddresses();
  return {};
}

// ---- TTcpListener ----

TIoResult TTcpListener::Listen(uint16_t port, const std::string& address) {
  Close();
  in_addr addr{};
  if (!ParseIPv4(address, addr)) {
    return TIoResult{TIoStatus::Failed, EINVAL, "Invalid IPv4 address: " + address};
  }
  TOwnedFd socket = NewStreamSocket();
  if (!socket.Valid()) return Failure(errno);
  const int one = 1;
  if (setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Failure(errno);
  }
  const sockaddr_in sa = MakeSockAddr(addr, port);
  if (bind(socket.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return Failure(errno);
  }
  if (listen(socket.Get(), SOMAXCONN) != 0) return Failure(errno);
  // Read back from the socket, because with port 0 the system picks the number in bind.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return Failure(errno);
  }
  port_ = ntohs(bound.sin_port);
  // Adopted only after every step has worked; a failure leaves the listener closed with port 0.
  fd_ = std::move(socket);
  return {};
}

TIoResult TTcpListener::Accept(TOwnedFd& socket, uint64_t timeout_ms) {
  socket.Close();
  if (!fd_.Valid()) return Failure(EBADF);
  const int64_t deadline = DeadlineAfter(timeout_ms);
  for (;;) {
    // Tried before any wait, so time-out 0 still takes a connection that is already queued. On
    // Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags are
    // given again.
    const int fd = accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      socket.Reset(fd);
      return {};
    }
    // A connection that was reset while it waited in the queue is not an error of ours.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure(errno);
    const int64_t left = deadline - SteadyNowMs();
    if (left <= 0) return TimedOut("Accept timed out");
    pollfd p{fd_.Get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX))) < 0 && errno != EINTR) {
      return Failure(errno);
    }
  }
}

}  // namespace qv
