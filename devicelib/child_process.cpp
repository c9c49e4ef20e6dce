#include "devicelib/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string_view>
#include <system_error>

#include "devicelib/owned_fd.h"

extern char** environ;

namespace qv {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string ErrnoText(int error) {
  return std::system_category().message(error);
}

class TSpawnFileActions {
 public:
  TSpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~TSpawnFileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  TSpawnFileActions(const TSpawnFileActions&) = delete;
  TSpawnFileActions& operator=(const TSpawnFileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class TSpawnAttr {
 public:
  TSpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~TSpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  TSpawnAttr(const TSpawnAttr&) = delete;
  TSpawnAttr& operator=(const TSpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

std::string_view EnvName(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

std::vector<std::string> BuildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return EnvName(x) == EnvName(entry);
    });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Through syscall(): the glibc 2.36 header declares pidfd_open without C linkage for C++.
int PidFdOpen(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

pid_t WaitPidRetry(pid_t pid, int* status, int flags) {
  for (;;) {
    const pid_t r = waitpid(pid, status, flags);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Reads what the pipe holds now. Returns false once the pipe is at its end or failed.
bool DrainPipe(int fd, std::string& out, size_t cap) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      if (out.size() < cap) out.append(buf, std::min(static_cast<size_t>(n), cap - out.size()));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Kills and reaps a child that is left behind, e.g. when an allocation throws mid-run.
class TChildGuard {
 public:
  explicit TChildGuard(pid_t pid) : pid_(pid) {}
  ~TChildGuard() {
    if (reaped_) return;
    int status = 0;
    kill(pid_, SIGKILL);
    WaitPidRetry(pid_, &status, 0);
  }
  TChildGuard(const TChildGuard&) = delete;
  TChildGuard& operator=(const TChildGuard&) = delete;
  void SetReaped() { reaped_ = true; }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Longer than any child of this program may run; keeps the clock arithmetic in range.
constexpr uint64_t kMaxDeadlineMs = 24ull * 3600 * 1000;

bool FailStart(TChildResult& result, const std::string& program, int error, const char* what) {
  result.ErrorCode = error;
  result.Error = "Cannot start " + program + ": " + what + ": " + ErrnoText(error);
  return false;
}

// Starts the child with its standard output on a pipe whose non-blocking read end comes back
// in output; standard input is /dev/null, every other descriptor closed, the signals at
// their defaults. False with the result's error when it could not start.
bool SpawnChild(const std::vector<std::string>& argv, const TChildOptions& options, pid_t& pid,
                TOwnedFd& output, TChildResult& result) {
  const std::string& program = argv[0];
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return FailStart(result, program, errno, "pipe");
  TOwnedFd read_end(fds[0]);
  TOwnedFd write_end(fds[1]);
  // Only our end is non-blocking; the child writes to a blocking pipe as usual.
  if (fcntl(read_end.Get(), F_SETFL, O_NONBLOCK) != 0) {
    return FailStart(result, program, errno, "fcntl");
  }

  TSpawnFileActions actions;
  if (!actions.ok()) return FailStart(result, program, ENOMEM, "file actions");
  int rc = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), write_end.Get(), STDOUT_FILENO);
  // Every descriptor above the three standard ones is closed in the child, whether or not it
  // was opened close-on-exec (a library or another thread may have forgotten the flag).
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (rc != 0) return FailStart(result, program, rc, "file actions");

  // Signal dispositions and the mask of the parent (an ignored SIGPIPE, say) would survive
  // the exec; the child starts with the defaults instead.
  TSpawnAttr attr;
  if (!attr.ok()) return FailStart(result, program, ENOMEM, "attributes");
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc != 0) return FailStart(result, program, rc, "attributes");

  std::vector<std::string> args = argv;
  std::vector<std::string> env = BuildEnvironment(options.ExtraEnv);
  std::vector<char*> c_args = CStrings(args);
  std::vector<char*> c_env = CStrings(env);
  rc = posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), c_args.data(), c_env.data());
  if (rc != 0) {
    result.ErrorCode = rc;
    result.Error = "Cannot start " + program + ": " + ErrnoText(rc);
    return false;
  }
  result.Started = true;
  output = std::move(read_end);
  return true;
}

// How the wait for a running child ended.
struct TChildWait {
  bool Reaped = false;
  int Status = 0;  // waitpid's status once reaped
};

// Collects the child's output until it ends, the deadline passes (TimedOut), the run is
// cancelled (Cancelled) or the wait fails (Error); the child is reaped only when it ended.
TChildWait WatchChild(pid_t pid, int output, const TChildOptions& options,
                      const std::string& program, TChildResult& result) {
  TChildWait wait;
  const TChildCancel* const cancel = options.Cancel;
  // The pidfd tells when the child ends even while something it started keeps the pipe open.
  // Without one (old kernel, descriptor limit) the loop looks in short steps instead.
  TOwnedFd pidfd(PidFdOpen(pid));
  const auto deadline =
      SteadyClock::now() + std::chrono::milliseconds(std::min(options.DeadlineMs, kMaxDeadlineMs));
  bool pipe_open = true;
  const bool cancel_fd = cancel != nullptr && cancel->Fd() >= 0;
  for (;;) {
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      result.TimedOut = true;
      return wait;
    }
    if (cancel != nullptr && cancel->Cancelled()) {
      result.Cancelled = true;
      if (pipe_open) DrainPipe(output, result.Output, options.OutputCap);
      return wait;
    }
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (!pidfd.Valid() || (cancel != nullptr && !cancel_fd)) {
      wait_ms = std::min<decltype(wait_ms)>(wait_ms, 10);
    }
    wait_ms = std::min<decltype(wait_ms)>(wait_ms, INT_MAX);

    pollfd pfds[3];
    nfds_t count = 0;
    int pipe_index = -1;
    int pid_index = -1;
    if (cancel_fd) pfds[count++] = pollfd{cancel->Fd(), POLLIN, 0};
    if (pipe_open) {
      pipe_index = static_cast<int>(count);
      pfds[count++] = pollfd{output, POLLIN, 0};
    }
    if (pidfd.Valid()) {
      pid_index = static_cast<int>(count);
      pfds[count++] = pollfd{pidfd.Get(), POLLIN, 0};
    }
    const int n = poll(count > 0 ? pfds : nullptr, count, static_cast<int>(wait_ms));
    if (n < 0) {
      if (errno == EINTR) continue;
      result.Error = program + ": waiting failed: " + ErrnoText(errno);
      return wait;
    }
    if (pipe_index >= 0 && pfds[pipe_index].revents != 0) {
      pipe_open = DrainPipe(output, result.Output, options.OutputCap);
    }
    bool ended = false;
    if (pid_index >= 0) {
      ended = (pfds[pid_index].revents & POLLIN) != 0;
      if (ended && WaitPidRetry(pid, &wait.Status, 0) == pid) wait.Reaped = true;
    } else if (WaitPidRetry(pid, &wait.Status, WNOHANG) == pid) {
      ended = true;
      wait.Reaped = true;
    }
    if (ended) {
      // What the child wrote before it ended is in the pipe already.
      if (pipe_open) DrainPipe(output, result.Output, options.OutputCap);
      return wait;
    }
  }
}

// Kills a child the run gave up on, reaps it, and sets the result's exit status or the text
// of how it ended.
void FinishChild(pid_t pid, TChildWait wait, const TChildOptions& options,
                 const std::string& program, TChildResult& result) {
  if (!wait.Reaped) {
    // Not reaped yet, so the pid still names our child.
    if (result.TimedOut || result.Cancelled || !result.Error.empty()) kill(pid, SIGKILL);
    wait.Reaped = WaitPidRetry(pid, &wait.Status, 0) == pid;
  }
  if (result.TimedOut) {
    result.Error = program + " did not end within " + std::to_string(options.DeadlineMs) +
                   " ms and was killed";
  } else if (result.Cancelled) {
    result.Error = program + " was killed: cancelled";
  } else if (result.Error.empty()) {
    if (!wait.Reaped) {
      result.Error = program + ": exit status lost: " + ErrnoText(errno);
    } else if (WIFEXITED(wait.Status)) {
      result.ExitStatus = WEXITSTATUS(wait.Status);
    } else if (WIFSIGNALED(wait.Status)) {
      result.Error = program + " ended by signal " + std::to_string(WTERMSIG(wait.Status));
    }
  }
}

}  // namespace

TChildCancel::TChildCancel() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void TChildCancel::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  if (fd_.Valid()) {
    const uint64_t one = 1;
    // Only fails when the counter is full, and then it is readable already.
    [[maybe_unused]] const ssize_t n = write(fd_.Get(), &one, sizeof one);
  }
}

// A run in three steps: start the child, watch it, finish it.
TChildResult RunChildProcess(const std::vector<std::string>& argv, const TChildOptions& options) {
  TChildResult result;
  if (argv.empty() || argv[0].empty()) {
    result.ErrorCode = EINVAL;
    result.Error = "No program given";
    return result;
  }
  const std::string& program = argv[0];
  if (options.Cancel != nullptr && options.Cancel->Cancelled()) {
    result.Cancelled = true;
    result.Error = program + " not started: cancelled";
    return result;
  }
  pid_t pid = -1;
  TOwnedFd output;
  if (!SpawnChild(argv, options, pid, output, result)) return result;
  TChildGuard guard(pid);
  const TChildWait wait = WatchChild(pid, output.Get(), options, program, result);
  FinishChild(pid, wait, options, program, result);
  guard.SetReaped();  // reaped, or beyond reaping (ECHILD)
  return result;
}

}  // namespace qv
