#include "ui/prompter.h"

#include <QApplication>
#include <QLayout>
#include <QMessageBox>
#include <QScreen>
#include <algorithm>

#include "ui/modal_dialog.h"
#include "ui/shown_text.h"

namespace qv {
namespace {

// A board's answer may run to kilobytes: the box shows its start, the log has it whole.
constexpr qsizetype kBoxTextLimit = 1000;

// A box wraps a plain text only between words: a run without blanks (a hex dump) longer than
// this gets a zero-width space after each such piece, where the line may break.
constexpr qsizetype kUnbrokenRun = 80;
constexpr QChar kZeroWidthSpace(0x200B);

QString BoxText(const QString& text) {
  QString shown = ShownText(text);
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  if (shown.size() > kBoxTextLimit) {
    qsizetype cut = kBoxTextLimit;
    if (shown.at(cut - 1).isHighSurrogate()) --cut;  // never half a character
    shown = shown.left(cut) + QChar(0x2026);
  }
  QString breakable;
  breakable.reserve(shown.size() + shown.size() / kUnbrokenRun);
  qsizetype run = 0;
  for (qsizetype i = 0; i < shown.size(); ++i) {
    const QChar c = shown.at(i);
    breakable.append(c);
    run = c.isSpace() ? 0 : run + 1;
    if (run >= kUnbrokenRun && !c.isHighSurrogate() && i + 1 < shown.size()) {
      breakable.append(kZeroWidthSpace);
      run = 0;
    }
  }
  return breakable;
}

// Qt wraps a long text at the width it allows a box, but on a screen up to 1024 pixels wide
// that is the screen's whole width for the box without its frame, and it centres the box on
// its parent wherever that is: the box is fitted into the screen's free area each time Qt has
// sized it (when shown and on a layout request).
class TScreenBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  bool event(QEvent* event) override {
    const bool done = QMessageBox::event(event);
    if (event->type() == QEvent::Show || event->type() == QEvent::LayoutRequest) FitIntoScreen();
    return done;
  }

 private:
  void FitIntoScreen() {
    const QScreen* where = screen();
    if (where == nullptr) return;
    const QRect area = where->availableGeometry();
    const QSize frame = frameGeometry().size() - size();
    const int widest = area.width() - frame.width();
    // As wide as the title bar needs for the whole title (Qt's own allowance cuts it).
    int fitted = std::max(width(), TitleBarWidth(*this));
    if (fitted > widest && widest > 0) fitted = widest;
    if (fitted != width()) {
      layout()->activate();
      const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(fitted)
                                                       : layout()->totalMinimumSize().height();
      setFixedSize(fitted, height);
      // Qt would size the box anew for the request this posts.
      QCoreApplication::removePostedEvents(this, QEvent::LayoutRequest);
    }
    const QRect now = frameGeometry();
    const int x =
        std::clamp(now.x(), area.left(), std::max(area.left(), area.right() + 1 - now.width()));
    const int y =
        std::clamp(now.y(), area.top(), std::max(area.top(), area.bottom() + 1 - now.height()));
    if (x != now.x() || y != now.y()) move(x, y);
  }
};

// The text comes from boards, files and the user: it shows as written, never as markup (Qt
// would guess), and its control characters as ShownText shows them. A plain text wraps once it
// is wider than the box may grow.
QMessageBox::StandardButton ShowBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                    const QString& text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button) {
  TScreenBox box(icon, caption, BoxText(text), buttons, parent);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(default_button);
  if (box.exec() == -1) return QMessageBox::Cancel;
  return box.standardButton(box.clickedButton());
}

}  // namespace

void TQtPrompter::ShowError(QWidget* parent, const QString& text) {
  ShowBox(parent, QMessageBox::Critical, caption_, text, QMessageBox::Ok, QMessageBox::Ok);
}

void TQtPrompter::ShowMessage(QWidget* parent, const QString& text) {
  ShowBox(parent, QMessageBox::Information, caption_, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool TQtPrompter::AskYesNo(QWidget* parent, const QString& text, const QString& caption) {
  return ShowBox(parent, QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No,
                 QMessageBox::No) == QMessageBox::Yes;
}

void TQtPrompter::Beep() {
  QApplication::beep();
}

}  // namespace qv
