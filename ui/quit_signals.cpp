/*
 * Brings process signals onto the event loop through a pipe. The constructor makes the pipe,
 * claims the global write end and creates a disabled notifier before it installs the handlers, so
 * an early signal already has somewhere to go. OnQuitSignal writes one byte for a signal; Drain
 * reads the bytes in order and passes them to FOnSignal. Restore puts back the saved actions first
 * and then gives up the write end.
 */
#include "ui/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace qv {
namespace {

constexpr std::array<int, 3> kQuitSignals = {SIGTERM, SIGINT, SIGHUP};

// Lock-free, so that the handler may read it.
std::atomic<int> g_write_end{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnQuitSignal(int signal) {
  // The handler may interrupt code that is about to check errno, and write can change it.
  const int saved_errno = errno;
  const int fd = g_write_end.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal);
    // A full pipe drops the byte: the signals before it are still to be read.
    [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

struct TQuitSignals::TSaved {
  std::array<struct sigaction, kQuitSignals.size()> Actions{};
  size_t Count = 0;  // the first Count signals have a handler of ours
};

TQuitSignals::TQuitSignals(TOnSignal on_signal, QObject* parent)
    : QObject(parent), FOnSignal(std::move(on_signal)), FSaved(std::make_unique<TSaved>()) {
  int fds[2];
  // O_NONBLOCK keeps the handler from hanging on a full pipe and lets Drain's read end once the
  // pipe is empty.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    FError = std::string("pipe2: ") + std::strerror(errno);
    return;
  }
  FRead = fds[0];
  FWrite = fds[1];
  int expected = -1;
  // Succeeds only from -1, so a second object reports an error and leaves the first one's
  // descriptor in place.
  if (!g_write_end.compare_exchange_strong(expected, FWrite)) {
    FError = "the signals are taken already";
    return;
  }
  FNotifier = std::make_unique<QSocketNotifier>(FRead, QSocketNotifier::Read);
  FNotifier->setEnabled(false);
  connect(FNotifier.get(), &QSocketNotifier::activated, this, [this] { Drain(); });

  struct sigaction action {};
  action.sa_handler = OnQuitSignal;
  sigfillset(&action.sa_mask);
  // Calls the signal interrupts go on: the program's blocking calls need not expect EINTR.
  action.sa_flags = SA_RESTART;
  for (const int signal : kQuitSignals) {
    // Count is also the slot for the old action and grows after success: if the second signal
    // fails, Restore undoes just the first.
    if (sigaction(signal, &action, &FSaved->Actions[FSaved->Count]) != 0) {
      FError = std::string("sigaction: ") + std::strerror(errno);
      Restore();
      return;
    }
    ++FSaved->Count;
  }
  FInstalled = true;
}

TQuitSignals::~TQuitSignals() {
  Restore();
  // The notifier watches FRead, so it goes before the descriptor is closed.
  FNotifier.reset();
  if (FRead >= 0) close(FRead);
  if (FWrite >= 0) close(FWrite);
}

void TQuitSignals::Listen() {
  if (FNotifier) FNotifier->setEnabled(true);
}

void TQuitSignals::IgnoreFromNow() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int signal : kQuitSignals) sigaction(signal, &ignore, nullptr);
  FSaved->Count = 0;  // nothing to restore
  if (FNotifier) FNotifier->setEnabled(false);
}

void TQuitSignals::Restore() {
  for (size_t i = 0; i < FSaved->Count; ++i) {
    sigaction(kQuitSignals[i], &FSaved->Actions[i], nullptr);
  }
  FSaved->Count = 0;
  FInstalled = false;
  // An object whose claim failed holds another number, so it cannot clear the owner's.
  int ours = FWrite;
  g_write_end.compare_exchange_strong(ours, -1);
}

void TQuitSignals::Drain() {
  std::array<unsigned char, 64> bytes{};
  for (;;) {
    const ssize_t n = read(FRead, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (FOnSignal) FOnSignal(bytes[static_cast<size_t>(i)]);
    }
  }
}

std::string TQuitSignals::Name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return std::to_string(signal);
  }
}

}  // namespace qv
