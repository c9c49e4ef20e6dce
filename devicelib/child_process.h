// Runs a program as a child process and captures its standard output.
//
// The program is found on PATH and started from an argument vector, never through a shell,
// so no argument is ever split or interpreted. The child gets /dev/null as its standard input,
// a pipe as its standard output, the parent's standard error, and no other descriptor of the
// parent. Safe to call from several threads at once (the environment is read at each start,
// so nothing may change it meanwhile).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devicelib/owned_fd.h"

namespace qv {

// Ends runs of RunChildProcess from another thread: an object that is going away must not
// wait for a child that hangs. Once cancelled it stays so; a run given a cancelled token starts
// nothing.
class TChildCancel {
 public:
  TChildCancel();
  TChildCancel(const TChildCancel&) = delete;
  TChildCancel& operator=(const TChildCancel&) = delete;

  // Any thread: a running child is killed and reaped at once.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Readable once cancelled; -1 when the descriptor could not be made (runs then look at the
  // flag in short steps).
  int Fd() const { return fd_.Get(); }

 private:
  std::atomic<bool> cancelled_{false};
  TOwnedFd fd_;
};

struct TChildOptions {
  // "NAME=value" entries added to the inherited environment; an inherited entry of the same
  // name is replaced. PATH given here reaches the child but does not change where the
  // program itself is looked up (that is the parent's PATH).
  std::vector<std::string> ExtraEnv;
  // Real time after which the child is killed (SIGKILL) and reaped. The child runs in real
  // time whatever clock the process's own waits read, so this is not on the tick source.
  uint64_t DeadlineMs = 10000;
  // Output beyond this many bytes is read and dropped, so the child never blocks on a full pipe.
  size_t OutputCap = 64 * 1024;
  // Not owned; must outlive the run.
  const TChildCancel* Cancel = nullptr;
};

struct TChildResult {
  bool Started = false;    // the program was found and started
  int ExitStatus = -1;     // its exit code when it ended by itself, else -1
  bool TimedOut = false;   // killed at the deadline
  bool Cancelled = false;  // killed (or never started) because the run was cancelled
  std::string Output;      // standard output, at most OutputCap bytes
  std::string Error;       // why it did not start or did not end by itself; empty otherwise
  int ErrorCode = 0;       // errno of a failed start
};

// argv[0] is the program name looked up on PATH (or a path) and the child's argv[0].
TChildResult RunChildProcess(const std::vector<std::string>& argv,
                             const TChildOptions& options = {});

}  // namespace qv
