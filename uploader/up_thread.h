// The worker thread of one run on one side: it runs the run's body (a TUp_ThreadMethod, most
// often a method of the uploader) once and keeps its result (a write error for a body that
// threw).
//
// Running is set before the thread starts, so that a poll right after the start never takes a
// run for ended; it is cleared when the body returns or throws (an exception is logged and
// ends only the body). The destructor joins: the owner frees the object on its own thread
// once Running is false.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "devicelib/sys_thread.h"
#include "uploader/common_types.h"

namespace qv {

// A run's body: the side and the blowed flag in, an uploader result code out.
using TUp_ThreadMethod = std::function<int32_t(TUp_ProcessorType side, bool blowed)>;

class TUp_Thread {
 public:
  // Logs "<FName>.Create: upp=<side>, blowed=<flag>" and starts the thread.
  TUp_Thread(int32_t log_id, TUp_ProcessorType side, bool blowed, TUp_ThreadMethod method);
  // Logs ".Destroy: upp=..., blowed=..." and joins.
  ~TUp_Thread();
  TUp_Thread(const TUp_Thread&) = delete;
  TUp_Thread& operator=(const TUp_Thread&) = delete;

  bool Running() const { return FRunning.load(); }
  int32_t Result() const { return FResult.load(); }
  TUp_ProcessorType Side() const { return FSide; }
  bool Blowed() const { return FBlowed; }

 private:
  void Execute();
  void LogLine(const std::string& text) const;

  const bool FBlowed;
  const std::string FName = "TUp_Thread";
  const TUp_ThreadMethod FMethod;
  const int32_t FLogId;
  std::atomic<int32_t> FResult{0};
  std::atomic<bool> FRunning{true};
  const TUp_ProcessorType FSide;
  TSysThread FThread;
};

}  // namespace qv
