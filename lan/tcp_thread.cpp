/*
 * Runs one function on a thread of its own and turns its outcome, exceptions included, into log
 * lines. The constructor starts Execute, and Join, which the destructor calls, waits for it.
 */
#include "lan/tcp_thread.h"

#include <exception>

#include "devicelib/logger.h"

namespace qv {

TTCPThread::TTCPThread(int32_t logger_id, TFunction function, std::string_view name_suffix)
    : logger_id_(logger_id),
      name_("TTCPThread" + std::string(name_suffix)),
      function_(std::move(function)) {
  Log(logger_id_, name_ + ".Created");
  thread_ = TSysThread(&TTCPThread::Execute, this);
}

TTCPThread::~TTCPThread() {
  Join();
}

void TTCPThread::Join() {
  // Harmless when repeated, and skipped on the thread itself, which would otherwise wait for its
  // own end.
  if (thread_.Joinable() && !thread_.IsCurrent()) thread_.Join();
}

void TTCPThread::Execute() {
  Log(logger_id_, name_ + ".Execute");
  bool ok = false;
  try {
    // An empty function counts as failed instead of throwing.
    ok = function_ && function_();
  } catch (const std::exception& e) {
    // A side request must never end the program; its failure is its result.
    LogException(logger_id_, name_ + ".Execute exception", e);
  } catch (...) {
    LogError(logger_id_, name_ + ".Execute unknown exception");
  }
  if (ok) {
    Log(logger_id_, name_ + ".Execute -> ok");
  } else {
    LogError(logger_id_, name_ + ".Execute failed");
  }
  // Pairs with the acquire in Terminated.
  terminated_.store(true, std::memory_order_release);
  Log(logger_id_, name_ + ".Execute END");
}

}  // namespace qv
