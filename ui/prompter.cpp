#include "ui/prompter.h"

#include <QApplication>
#include <QMessageBox>

namespace qv {

void TQtPrompter::ShowError(QWidget* parent, const QString& text) {
  QMessageBox::critical(parent, caption_, text, QMessageBox::Ok);
}

void TQtPrompter::ShowMessage(QWidget* parent, const QString& text) {
  QMessageBox::information(parent, caption_, text, QMessageBox::Ok);
}

bool TQtPrompter::AskYesNo(QWidget* parent, const QString& text, const QString& caption) {
  return QMessageBox::question(parent, caption, text, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

void TQtPrompter::Beep() {
  QApplication::beep();
}

}  // namespace qv
