/*
 * Runs one body on a thread of its own and turns whatever it throws into a result code. The
 * constructor starts the thread, Execute stores the result and then clears FRunning, and the
 * destructor joins.
 */
#include "uploader/up_thread.h"

#include <exception>
#include <utility>

#include "devicelib/logger.h"
#include "devicelib/text_utils.h"

namespace qv {

TUp_Thread::TUp_Thread(int32_t log_id, TUp_ProcessorType side, bool blowed, TUp_ThreadMethod method)
    : FBlowed(blowed), FMethod(std::move(method)), FLogId(log_id), FSide(side) {
  LogLine(".Create: upp=" + TargetText(FSide) + ", blowed=" + BoolText(FBlowed));
  // Started last, once every member that Execute reads is initialised.
  FThread = TSysThread(&TUp_Thread::Execute, this);
}

TUp_Thread::~TUp_Thread() {
  LogLine(".Destroy: upp=" + TargetText(FSide) + ", blowed=" + BoolText(FBlowed));
  if (FThread.Joinable()) FThread.Join();
}

void TUp_Thread::LogLine(const std::string& text) const {
  Log(FLogId, FName + text);
}

void TUp_Thread::Execute() {
  const std::string side = TargetText(FSide);
  LogLine(".Execute START " + side);
  try {
    FResult.store(FMethod(FSide, FBlowed));
    LogLine(".Execute " + side + ", Result=" + ResultCodeText(FResult.load()));
  } catch (const std::exception& e) {
    FResult.store(upr_WriteError);  // the run did not end its work
    LogException(FLogId, FName + ".Execute " + side, e);
  } catch (...) {
    FResult.store(upr_WriteError);
    LogError(FLogId, "EXCEP: " + FName + ".Execute " + side + ": unknown exception");
  }
  // Cleared after the result is stored, so a poller that sees false reads the final result. The
  // log line below still uses the object, which the destructor's join keeps alive.
  FRunning.store(false);
  LogLine(".Execute END " + side);
}

}  // namespace qv
