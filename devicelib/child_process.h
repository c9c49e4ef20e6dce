// Runs a program as a child process and captures its standard output.
//
// The program is found on PATH and started from an argument vector, never through a shell,
// so no argument is ever split or interpreted. The child gets /dev/null as its standard input,
// a pipe as its standard output, the parent's standard error, and no other descriptor of the
// parent. Safe to call from several threads at once (the environment is read at each start,
// so nothing may change it meanwhile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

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
};

struct TChildResult {
  bool Started = false;   // the program was found and started
  int ExitStatus = -1;    // its exit code when it ended by itself, else -1
  bool TimedOut = false;  // killed at the deadline
  std::string Output;     // standard output, at most OutputCap bytes
  std::string Error;      // why it did not start or did not end by itself; empty otherwise
  int ErrorCode = 0;      // errno of a failed start
};

// argv[0] is the program name looked up on PATH (or a path) and the child's argv[0].
TChildResult RunChildProcess(const std::vector<std::string>& argv,
                             const TChildOptions& options = {});

}  // namespace qv
