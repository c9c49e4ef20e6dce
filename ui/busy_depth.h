// How deep the main window is in work that pumps events (a device read, a run's start, a
// question box). Reads and boxes process pending events while they wait, so Start and the
// configuration windows' write button stay live unless the controls are switched off first:
// the outermost enter tells the window before anything pumps, the outermost leave once the last
// scope has ended. Nested scopes change nothing. GUI thread only; no Qt.
#pragma once

#include <functional>
#include <utility>

namespace qv {

class TBusyDepth {
 public:
  // busy: true at the outermost enter, false at the outermost leave.
  using TChange = std::function<void(bool busy)>;

  explicit TBusyDepth(TChange on_change = nullptr) : FOnChange(std::move(on_change)) {}
  TBusyDepth(const TBusyDepth&) = delete;
  TBusyDepth& operator=(const TBusyDepth&) = delete;

  bool Busy() const { return FDepth > 0; }
  int Depth() const { return FDepth; }

  // Holds the depth for its lifetime, also when the work throws.
  class TScope {
   public:
    explicit TScope(TBusyDepth& depth) : FDepth(depth) { FDepth.Enter(); }
    ~TScope() { FDepth.Leave(); }
    TScope(const TScope&) = delete;
    TScope& operator=(const TScope&) = delete;

   private:
    TBusyDepth& FDepth;
  };

 private:
  void Enter() {
    if (FDepth++ == 0 && FOnChange) FOnChange(true);
  }
  void Leave() {
    if (--FDepth == 0 && FOnChange) FOnChange(false);
  }

  TChange FOnChange;
  int FDepth = 0;
};

}  // namespace qv
