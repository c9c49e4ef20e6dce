// Base of the program's modal dialogs: ShowModal gives OK = 1 or Cancel = 2, never Qt's 0, so
// Escape and the title bar's close count as Cancel. A dialog's OK button runs its check and
// closes with ModalOk only when the check passes.
#pragma once

#include <QDialog>
#include <QLabel>
#include <string>
#include <type_traits>
#include <utility>

#include "ui/slot_guard.h"

class QHBoxLayout;
class QPushButton;

namespace qv {

inline constexpr int mrOk = 1;
inline constexpr int mrCancel = 2;
// What a window manager's title bar takes besides the title: its icon and three buttons, and
// the space between them.
inline constexpr int kTitleBarButtonsWidth = 120;

class TModalDialog : public QDialog {
  Q_OBJECT

 public:
  // name: the window's instance name (objectName); class_name starts its log lines.
  TModalDialog(const char* name, const char* class_name, IPrompter& prompter,
               QWidget* parent = nullptr);

  int ShowModal();
  void reject() override;  // Escape, Cancel, the title bar's close: ends with mrCancel
  // The window the dialog opens over, centred on it and on its screen (each time it shows);
  // without one Qt centres it on a screen. owner outlives the dialog or is unset before it goes.
  void SetOwner(QWidget* owner) { FOwner = owner; }

  void SetLogId(int log_id);
  int LogId() const { return FLogId; }

 protected:
  IPrompter& Prompter() const { return FGuard.Prompter(); }

  // A control of this dialog named name (its objectName); args come before the parent. A label
  // shows its text as written: it may hold a board's or the user's text, never markup.
  template <typename T, typename... Args>
  T* Control(const char* name, Args&&... args) {
    auto* control = new T(std::forward<Args>(args)..., this);  // owned by the dialog
    control->setObjectName(name);
    if constexpr (std::is_base_of_v<QLabel, T>) control->setTextFormat(Qt::PlainText);
    return control;
  }
  // The OK and Cancel buttons at the right; OK is the default button.
  QHBoxLayout* ButtonRow(QPushButton* ok, QPushButton* cancel);
  // At least as wide as a window manager's title bar needs to show the title whole beside its
  // icon and buttons (it cuts a longer title, "Conne… evice").
  void FitTitle();
  void showEvent(QShowEvent* event) override;

  int FLogId = -1;
  TSlotGuard FGuard;

 private:
  QWidget* FOwner = nullptr;
};

// The width a window manager's title bar needs to show the window's title whole beside its
// icon and buttons (it cuts a longer title, "Conne… evice").
int TitleBarWidth(const QWidget& window);

}  // namespace qv
