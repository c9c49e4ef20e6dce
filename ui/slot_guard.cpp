#include "ui/slot_guard.h"

#include <QString>
#include <exception>
#include <stdexcept>

#include "devicelib/logger.h"
#include "ui/prompter.h"

namespace qv {

void TSlotGuard::Run(const State& state, const char* name, const std::function<void()>& fn) {
  const std::string where = state.Owner + "." + name;
  std::string what;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    LogException(state.LogId, where, e);
    what = ExceptionClassName(e) + ": " + e.what();
  } catch (...) {
    const std::runtime_error unknown("unknown exception");
    LogException(state.LogId, where, unknown);
    what = "unknown exception";
  }
  // The box is shown outside the handler: it runs an event loop of its own.
  try {
    state.Prompter->ShowError(nullptr, QString::fromStdString(where + ": " + what));
  } catch (...) {
    LogError(state.LogId, where + ": the error box failed");
  }
}

}  // namespace qv
