// Key filters of the dialogs judge characters, as typed, the way the device maker's windows
// did: a key that gives no character (arrows, Home, End, Delete, Tab, function keys) and the
// edit's own editing shortcuts (select all, cut, copy, undo, redo) pass unjudged; Backspace,
// Escape, Enter, the paste shortcut and the other control keys count as their control
// characters. The shortcuts are recognised by their key sequences before the text is read,
// because QTest sends them as letters with Ctrl while X11 sends control characters.
#pragma once

#include <QChar>
#include <QObject>
#include <functional>
#include <optional>

#include "ui/slot_guard.h"

class QKeyEvent;
class QWidget;

namespace qv {

inline constexpr char16_t kKeyBackspace = 8;
inline constexpr char16_t kKeyEnter = 13;
inline constexpr char16_t kKeyEscape = 27;
inline constexpr char16_t kKeyCopy = 3;    // Ctrl+C
inline constexpr char16_t kKeyPaste = 22;  // Ctrl+V

// The character a key press types, or nothing for a key that gives none.
std::optional<QChar> TypedCharacter(const QKeyEvent& event);

// Calls judge for every key press on target that gives a character; judge returns true to
// drop the key. Runs under the guard (a failing judge drops the key). Owned by target.
class TKeyFilter : public QObject {
 public:
  using TJudge = std::function<bool(QChar)>;
  TKeyFilter(QWidget* target, const TSlotGuard& guard, const char* name, TJudge judge);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TSlotGuard guard_;
  const char* name_;
  TJudge judge_;
};

}  // namespace qv
