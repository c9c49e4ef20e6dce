// The wait window the upload engine shows while it opens or closes a device on the GUI thread:
// no border, sky-blue, one line of text, centred on the main window and painted at once.
// TWaitWindow is the program's FormSplash: it makes the window when there is none and frees
// it again when hidden, logging each step to the logger of the last show.
#pragma once

#include <QWidget>
#include <memory>
#include <string>

class QLabel;

namespace qv {

class TFormSplash : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMargin = 24;  // the label's place, repeated right and below

  TFormSplash();
  // The label shows text; the client area fits it with the margins around; centred on owner.
  void ShowText(const QString& text, QWidget* owner);

 private:
  QLabel* TextLabel;
};

class TWaitWindow {
 public:
  // The program makes the window with the others; tests may start without one.
  explicit TWaitWindow(bool create_now = true);
  ~TWaitWindow();

  void ShowSplash(const std::string& text, int32_t log_id, QWidget* owner);
  void HideSplash();
  // A box is about to show: a wait window on the screen leaves it (it would cover the box);
  // HideSplash still frees it.
  void HideForBox();

  TFormSplash* Form() const { return FForm.get(); }

 private:
  std::unique_ptr<TFormSplash> FForm;
  int32_t FLogId = -1;
};

}  // namespace qv
