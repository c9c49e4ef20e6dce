// What the windows ask of the user besides their own controls: message boxes, Yes/No questions
// and the beep. Windows get one through their constructor; the program passes the Qt form,
// window tests a recording one that answers from a script (tests/support/ui).
#pragma once

#include <QString>

class QWidget;

namespace qv {

class IPrompter {
 public:
  virtual ~IPrompter() = default;
  // An error box with the text and an OK button; returns when the user closed it.
  virtual void ShowError(QWidget* parent, const QString& text) = 0;
  // An information box with the text and an OK button.
  virtual void ShowMessage(QWidget* parent, const QString& text) = 0;
  // A question box with Yes and No; true for Yes.
  virtual bool AskYesNo(QWidget* parent, const QString& text, const QString& caption) = 0;
  virtual void Beep() = 0;
};

// Qt's message boxes. Each shows its text as plain text, shaped by ShownText (its CR LF line
// breaks kept, every other control character shown as a blank or "\xHH"), wrapped, and a text
// longer than 1,000 characters cut with "…" (whoever logs it logs it whole).
class TQtPrompter : public IPrompter {
 public:
  // caption: the title of error and information boxes (the application title).
  explicit TQtPrompter(QString caption) : caption_(std::move(caption)) {}
  void ShowError(QWidget* parent, const QString& text) override;
  void ShowMessage(QWidget* parent, const QString& text) override;
  bool AskYesNo(QWidget* parent, const QString& text, const QString& caption) override;
  void Beep() override;

 private:
  QString caption_;
};

}  // namespace qv
