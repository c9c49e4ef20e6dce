/*
 * Accepts TCP connections on one thread and serves each accepted one on a thread of its own. Start
 * moves the listener and a wake-up eventfd into AcceptLoop, which passes sockets to
 * StartConnection; RunConnection marks its slot done when the handler returns, and JoinFinished
 * reaps such slots on a later pass of the loop. lock_ guards the stop flag, the eventfd number,
 * the accept thread's handle and the slot list, and it is not held while a thread is joined.
 */
#include "lan/tcp_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "devicelib/logger.h"

namespace qv {
namespace {

// The accept thread wakes at least this often; the eventfd wakes it at once on a stop.
constexpr int kAcceptPollMs = 500;

}  // namespace

TTcpServer::TTcpServer(THandler handler, TAcceptFilter filter, int log_id)
    : handler_(std::move(handler)), filter_(std::move(filter)), log_id_(log_id) {}

TTcpServer::~TTcpServer() {
  Stop();
}

TIoResult TTcpServer::Start(uint16_t port, const std::string& address) {
  if (active_.load()) {
    return TIoResult{TIoStatus::Failed, EALREADY, std::system_category().message(EALREADY)};
  }
  Stop();  // joins what an earlier RequestStop left behind

  TTcpListener listener;
  if (TIoResult r = listener.Listen(port, address); !r.ok()) return r;
  // Non-blocking, so the write that RequestStop makes while holding lock_ cannot stall there.
  TOwnedFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    const int error = errno;
    return TIoResult{TIoStatus::Failed, error, std::system_category().message(error)};
  }
  port_.store(listener.Port());

  std::lock_guard<std::mutex> lock(lock_);
  if (accept_thread_.Joinable()) {
    // Started from one of its own threads after a stop: the old threads cannot be joined here.
    return TIoResult{TIoStatus::Failed, EBUSY, std::system_category().message(EBUSY)};
  }
  stopping_ = false;
  wake_fd_ = wake.Get();
  active_.store(true);
  // lock_ is still held, and AcceptLoop begins by taking it, so the loop cannot run ahead of this
  // assignment. Ownership of the eventfd moves to the thread; wake_fd_ only keeps its number.
  accept_thread_ = TSysThread(&TTcpServer::AcceptLoop, this, std::move(listener), std::move(wake));
  return {};
}

void TTcpServer::AcceptLoop(TTcpListener listener, TOwnedFd wake) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (stopping_) break;
    }
    JoinFinished(false);
    pollfd p[2] = {{listener.Fd(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    const int n = poll(p, 2, kAcceptPollMs);
    if (n < 0 && errno != EINTR) {
      LogError(log_id_, "TTcpServer: poll failed: " + std::system_category().message(errno));
      break;
    }
    // A time-out, an interrupted poll and a wake-up all lead back to the top, where stopping_ is
    // tested. The eventfd is not read, because a stop is final for this loop.
    if (n <= 0 || (p[0].revents & POLLIN) == 0) continue;
    TOwnedFd socket;
    // Time-out 0, as poll has already reported a connection; if it vanished meanwhile, the result
    // is TimedOut without a socket and the loop goes on.
    const TIoResult r = listener.Accept(socket, 0);
    if (r.Status == TIoStatus::Failed) {
      // Out of descriptors or memory: wait for the wake-up or a short while, then try again.
      LogError(log_id_, "TTcpServer: accept failed: " + r.Message);
      pollfd w{wake.Get(), POLLIN, 0};
      poll(&w, 1, 10);
      continue;
    }
    if (socket.Valid()) StartConnection(std::move(socket));
  }
  {
    // Under lock_, RequestStop either writes to an eventfd that is still open or sees -1; after
    // the close the number could belong to another file.
    std::lock_guard<std::mutex> lock(lock_);
    wake_fd_ = -1;
    active_.store(false);
  }
  // The listener and the eventfd close here, on the thread that used them.
}

void TTcpServer::StartConnection(TOwnedFd socket) {
  auto connection = std::make_shared<TTcpConnection>(std::move(socket));
  try {
    // Called without lock_, so a slow filter delays further accepts but not a RequestStop.
    if (filter_ && !filter_(*connection)) return;  // closed as it goes
  } catch (const std::exception& e) {
    LogException(log_id_, "TTcpServer: accept filter failed", e);
    return;
  }
  std::lock_guard<std::mutex> lock(lock_);
  // A stop may have come while the filter ran. RequestStop sets the flag and copies the slots
  // under one lock, so a connection is either in that copy and shut down, or dropped here.
  if (stopping_) return;
  auto slot = std::make_unique<TSlot>();
  slot->connection = std::move(connection);
  TSlot* raw = slot.get();
  slots_.push_back(std::move(slot));
  try {
    // Assigned under lock_, so JoinFinished cannot see the slot with its thread half set, even if
    // the handler returns at once.
    raw->thread = TSysThread(&TTcpServer::RunConnection, this, raw);
  } catch (const std::system_error& e) {
    slots_.pop_back();
    LogException(log_id_, "TTcpServer: no thread for a connection", e);
  }
}

void TTcpServer::RunConnection(TSlot* slot) {
  try {
    handler_(slot->connection);
  } catch (const std::exception& e) {
    LogException(log_id_, "TTcpServer: connection handler failed", e);
  } catch (...) {
    LogError(log_id_, "TTcpServer: connection handler failed");
  }
  slot->connection->Close();
  // Set last, so that the join in JoinFinished does not have to wait for the handler or the close.
  slot->done.store(true);
}

void TTcpServer::JoinFinished(bool all) {
  std::list<std::unique_ptr<TSlot>> finished;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (all || (*it)->done.load()) {
        // it++ steps on before splice moves the node, since the old iterator then belongs to the
        // other list.
        finished.splice(finished.end(), slots_, it++);
      } else {
        ++it;
      }
    }
  }
  // Joined without lock_, because a running handler may need it for Connections or RequestStop
  // before it can return.
  for (auto& s : finished) {
    if (s->thread.Joinable()) s->thread.Join();
  }
}

size_t TTcpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  size_t n = 0;
  for (const auto& s : slots_) {
    if (!s->done.load()) ++n;
  }
  return n;
}

std::vector<std::shared_ptr<TTcpConnection>> TTcpServer::Connections() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<std::shared_ptr<TTcpConnection>> out;
  for (const auto& s : slots_) {
    if (!s->done.load()) out.push_back(s->connection);
  }
  return out;
}

void TTcpServer::RequestStop() {
  std::vector<std::shared_ptr<TTcpConnection>> open;
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    active_.store(false);
    if (wake_fd_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
    }
    for (const auto& s : slots_) open.push_back(s->connection);
  }
  for (const auto& c : open) c->Shutdown();
}

void TTcpServer::Stop() {
  RequestStop();
  TSysThread accept;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // From one of the server's own threads nothing is joined: two handlers stopping at once
    // would wait for each other.
    if (accept_thread_.IsCurrent()) return;
    for (const auto& s : slots_) {
      if (s->thread.IsCurrent()) return;
    }
    accept = std::move(accept_thread_);
  }
  // The accept thread goes first: once it has ended no slot can be added, so JoinFinished(true)
  // gets them all.
  if (accept.Joinable()) accept.Join();
  JoinFinished(true);
}

}  // namespace qv
