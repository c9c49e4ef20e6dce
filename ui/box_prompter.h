// The prompter the program's windows share: it hands every box to the prompter it wraps, and
// first takes the wait window off the screen, so that no box the program shows lies behind its
// own wait window (which stays on top). A wait window hidden for a box stays hidden until the
// next wait begins.
#pragma once

#include "ui/prompter.h"

namespace qv {

class TWaitWindow;

class TBoxPrompter : public IPrompter {
 public:
  // inner outlives this prompter.
  explicit TBoxPrompter(IPrompter& inner) : FInner(inner) {}
  // The wait window to take away before a box; nullptr: none.
  void SetWaitWindow(TWaitWindow* wait) { FWait = wait; }

  void ShowError(QWidget* parent, const QString& text) override;
  void ShowMessage(QWidget* parent, const QString& text) override;
  bool AskYesNo(QWidget* parent, const QString& text, const QString& caption) override;
  void Beep() override { FInner.Beep(); }

 private:
  void ClearWay();

  IPrompter& FInner;
  TWaitWindow* FWait = nullptr;
};

}  // namespace qv
