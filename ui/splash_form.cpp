/*
 * Shows a borderless wait window and manages its lifetime. ShowSplash makes the window if there is
 * none, HideForBox only hides it, and HideSplash frees it, so the next ShowSplash builds a new
 * one.
 */
#include "ui/splash_form.h"

#include <QLabel>

#include "devicelib/logger.h"

namespace qv {

TFormSplash::TFormSplash()
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName("FormSplash");
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(0x87, 0xCE, 0xEB));  // sky blue
  setPalette(p);
  setAutoFillBackground(true);
  TextLabel = new QLabel(this);
  TextLabel->setObjectName("TextLabel");
  TextLabel->setTextFormat(Qt::PlainText);  // the engine's text names boards and hosts
  TextLabel->move(kMargin, kMargin);
}

void TFormSplash::ShowText(const QString& text, QWidget* owner) {
  TextLabel->setText(text);
  TextLabel->adjustSize();
  // A label of 200 x 16 gives a window of 248 x 64. The size must be set before the move below,
  // which uses it for centring.
  resize(TextLabel->width() + 2 * kMargin, TextLabel->height() + 2 * kMargin);
  if (owner != nullptr) {
    const QPoint centre = owner->pos() + QPoint(owner->width() / 2, owner->height() / 2);
    move(centre.x() - width() / 2, centre.y() - height() / 2);
  }
  show();
  raise();
  // Paints right away instead of waiting for the event loop, which does not run while the GUI
  // thread is busy.
  repaint();
  if (owner != nullptr) owner->repaint();
}

TWaitWindow::TWaitWindow(bool create_now) {
  if (create_now) FForm = std::make_unique<TFormSplash>();
}

TWaitWindow::~TWaitWindow() = default;

void TWaitWindow::ShowSplash(const std::string& text, int32_t log_id, QWidget* owner) {
  // Kept so that the later hide calls log to the same place.
  FLogId = log_id;
  if (!FForm) {
    Log(FLogId, "ShowSplashIntern: create FormSplash");
    FForm = std::make_unique<TFormSplash>();
  }
  Log(FLogId, "ShowSplashIntern: show FormSplash");
  FForm->ShowText(QString::fromStdString(text), owner);
}

void TWaitWindow::HideForBox() {
  if (!FForm || !FForm->isVisible()) return;
  FForm->hide();
  Log(FLogId, "HideSplashIntern: FormSplash hidden for a box");
}

void TWaitWindow::HideSplash() {
  // A second call finds no window and does nothing.
  if (!FForm) return;
  Log(FLogId, "HideSplashIntern: FormSplash.Hide");
  FForm->hide();
  Log(FLogId, "HideSplashIntern: FormSplash.Close");
  FForm->close();
  Log(FLogId, "HideSplashIntern: FormSplash.Free");
  FForm.reset();
  Log(FLogId, "HideSplashIntern: END");
}

}  // namespace qv
