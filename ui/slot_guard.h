// Qt's event loop must never see an exception. Every slot a window connects runs through
// guarded(): an exception is logged ("EXCEP: ") and shown in an error box, and the program goes
// on with the next event.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace qv {

class IPrompter;

class TSlotGuard {
 public:
  // owner: the window's name in the log line ("TFormLogin"); prompter shows the box and must
  // outlive every slot made here.
  TSlotGuard(std::string owner, IPrompter& prompter, int log_id = -1)
      : state_(std::make_shared<State>(State{std::move(owner), &prompter, log_id})) {}

  void SetLogId(int log_id) { state_->LogId = log_id; }
  int LogId() const { return state_->LogId; }
  IPrompter& Prompter() const { return *state_->Prompter; }

  // Runs fn; an exception is logged as "<owner>.<name>" and shown.
  void Run(const char* name, const std::function<void()>& fn) const { Run(*state_, name, fn); }

  // A slot for connect(): calls fn with the signal's arguments when it takes them, else
  // without. The slot shares the guard's state, so it stays sound while the window's children
  // are torn down after the guard member itself.
  template <typename Fn>
  auto guarded(const char* name, Fn fn) const {
    return [state = state_, name, fn = std::move(fn)](auto&&... args) {
      Run(*state, name, [&] {
        if constexpr (std::is_invocable_v<const Fn&, decltype(args)...>) {
          fn(std::forward<decltype(args)>(args)...);
        } else {
          fn();
        }
      });
    };
  }

 private:
  struct State {
    std::string Owner;
    IPrompter* Prompter;
    int LogId;
  };
  static void Run(const State& state, const char* name, const std::function<void()>& fn);

  std::shared_ptr<State> state_;
};

}  // namespace qv
