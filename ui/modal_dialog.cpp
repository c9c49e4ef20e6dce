#include "ui/modal_dialog.h"

#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPushButton>
#include <algorithm>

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

QHBoxLayout* TModalDialog::ButtonRow(QPushButton* ok, QPushButton* cancel) {
  ok->setDefault(true);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(ok);
  if (cancel) {
    cancel->setAutoDefault(false);
    row->addWidget(cancel);
  }
  return row;
}

void TModalDialog::FitTitle() {
  // Title bars show their text in bold.
  QFont title_font = font();
  title_font.setBold(true);
  const int title = QFontMetrics(title_font).horizontalAdvance(windowTitle());
  setMinimumWidth(std::max(minimumWidth(), title + kTitleBarButtonsWidth));
}

void TModalDialog::SetLogId(int log_id) {
  FLogId = log_id;
  FGuard.SetLogId(log_id);
}

}  // namespace qv
