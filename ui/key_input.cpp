/*
 * Reduces a Qt key press to one character and lets a dialog's judge decide whether the edit may
 * see it. TKeyFilter::eventFilter asks TypedCharacter first; a key without a character goes on to
 * the edit unjudged. Otherwise the judge's answer becomes the filter's result, where true stops
 * the event.
 */
#include "ui/key_input.h"

#include <QKeyEvent>
#include <QWidget>

namespace qv {

std::optional<QChar> TypedCharacter(const QKeyEvent& event) {
  switch (event.key()) {
    case Qt::Key_Backspace:
      return QChar(kKeyBackspace);
    case Qt::Key_Escape:
      return QChar(kKeyEscape);
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return QChar(kKeyEnter);
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return std::nullopt;  // focus moves
    default:
      break;
  }
  // The edit's own editing shortcuts type nothing; a paste is judged (its text is filtered).
  for (const QKeySequence::StandardKey editing :
       {QKeySequence::SelectAll, QKeySequence::Cut, QKeySequence::Copy, QKeySequence::Undo,
        QKeySequence::Redo}) {
    if (event.matches(editing)) return std::nullopt;
  }
  if (event.matches(QKeySequence::Paste)) return QChar(kKeyPaste);
  const bool ctrl = event.modifiers().testFlag(Qt::ControlModifier);
  if (ctrl && event.key() >= Qt::Key_A && event.key() <= Qt::Key_Z) {
    // Ctrl+A gives 1 and Ctrl+Z 26. Ctrl+H therefore gives 8 and is judged as Backspace.
    return QChar(static_cast<char16_t>(event.key() - Qt::Key_A + 1));
  }
  const QString text = event.text();
  if (text.isEmpty()) return std::nullopt;
  const QChar c = text.at(0);
  if (c.unicode() < 0x20 || c.unicode() == 0x7F) return std::nullopt;
  return c;
}

TKeyFilter::TKeyFilter(QWidget* target, const TSlotGuard& guard, const char* name, TJudge judge)
    : QObject(target), guard_(guard), name_(name), judge_(std::move(judge)) {
  target->installEventFilter(this);
}

bool TKeyFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
  const std::optional<QChar> c = TypedCharacter(*static_cast<QKeyEvent*>(event));
  if (!c) return false;
  // Set before the guarded call, so a judge that fails before answering leaves it true.
  bool drop = true;
  guard_.Run(name_, [&] { drop = judge_(*c); });
  return drop;
}

}  // namespace qv
