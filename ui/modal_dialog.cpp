#include "ui/modal_dialog.h"

namespace qv {

TModalDialog::TModalDialog(const char* name, const char* class_name, IPrompter& prompter,
                           QWidget* parent)
    : QDialog(parent), FGuard(class_name, prompter) {
  setObjectName(name);
  setModal(true);
}

int TModalDialog::ShowModal() {
  const int result = exec();
  return result == mrOk ? mrOk : mrCancel;
}

void TModalDialog::reject() {
  done(mrCancel);
}

void TModalDialog::SetLogId(int log_id) {
  FLogId = log_id;
  FGuard.SetLogId(log_id);
}

}  // namespace qv
