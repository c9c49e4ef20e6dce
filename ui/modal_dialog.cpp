#include "ui/modal_dialog.h"

#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QWindow>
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

int TitleBarWidth(const QWidget& window) {
  // Title bars show their text in bold.
  QFont title_font = window.font();
  title_font.setBold(true);
  return QFontMetrics(title_font).horizontalAdvance(window.windowTitle()) + kTitleBarButtonsWidth;
}

void TModalDialog::FitTitle() {
  setMinimumWidth(std::max(minimumWidth(), TitleBarWidth(*this)));
}

// Qt centres a dialog without a parent on a screen, which may not be the one its owner is on.
// The owner becomes its transient parent as well: a window manager keeps it above the owner.
void TModalDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (FOwner == nullptr || event->spontaneous()) return;
  QWidget* owner = FOwner->window();
  if (!owner->isVisible()) return;
  if (QWindow* handle = windowHandle()) handle->setTransientParent(owner->windowHandle());
  const QRect over = owner->frameGeometry();
  QRect placed(QPoint(), size());
  placed.moveCenter(over.center());
  if (const QScreen* where = owner->screen()) {
    const QRect area = where->availableGeometry();
    placed.moveLeft(std::clamp(placed.left(), area.left(),
                               std::max(area.left(), area.right() + 1 - placed.width())));
    placed.moveTop(std::clamp(placed.top(), area.top(),
                              std::max(area.top(), area.bottom() + 1 - placed.height())));
  }
  move(placed.topLeft());
  setAttribute(Qt::WA_Moved, false);  // placed anew at the next show
}

void TModalDialog::SetLogId(int log_id) {
  FLogId = log_id;
  FGuard.SetLogId(log_id);
}

}  // namespace qv
