// A one-shot thread of the LAN device: runs one side request (the TRYBABY check, the read of
// the hardware-feature word) beside the owner's work, on connections of its own, and ends.
//
// The thread is joinable and its owner joins it (the destructor does, at the latest), so
// nothing the function uses may go away while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "devicelib/sys_thread.h"

namespace qv {

class TTCPThread {
 public:
  using TFunction = std::function<bool()>;

  // Logs "<name>.Created" and starts the function at once; the name is "TTCPThread" followed
  // by name_suffix. Throws std::system_error when no thread can be started.
  TTCPThread(int32_t logger_id, TFunction function, std::string_view name_suffix);
  ~TTCPThread();
  TTCPThread(const TTCPThread&) = delete;
  TTCPThread& operator=(const TTCPThread&) = delete;

  const std::string& Name() const { return name_; }
  // The function has returned; joining now does not wait.
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // Waits until the function has returned. Not from the thread itself.
  void Join();

 private:
  void Execute();

  const int32_t logger_id_;
  const std::string name_;
  const TFunction function_;
  std::atomic<bool> terminated_{false};
  TSysThread thread_;  // last: starts once everything above is in place
};

}  // namespace qv
