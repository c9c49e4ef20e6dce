/*
 * Each box method runs ClearWay before forwarding to FInner, since hiding the wait window only
 * after the box returned would be too late; without one, nothing is hidden.
 */
#include "ui/box_prompter.h"

#include "ui/splash_form.h"

namespace qv {

void TBoxPrompter::ClearWay() {
  if (FWait != nullptr) FWait->HideForBox();
}

void TBoxPrompter::ShowError(QWidget* parent, const QString& text) {
  ClearWay();
  FInner.ShowError(parent, text);
}

void TBoxPrompter::ShowMessage(QWidget* parent, const QString& text) {
  ClearWay();
  FInner.ShowMessage(parent, text);
}

bool TBoxPrompter::AskYesNo(QWidget* parent, const QString& text, const QString& caption) {
  ClearWay();
  return FInner.AskYesNo(parent, text, caption);
}

}  // namespace qv
