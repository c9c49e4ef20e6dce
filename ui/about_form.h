// The about box: the program's title, version and copyright line.
#pragma once

#include <QString>

#include "ui/modal_dialog.h"

class QLabel;
class QPushButton;

namespace qv {

class TFormAbout : public TModalDialog {
  Q_OBJECT

 public:
  explicit TFormAbout(IPrompter& prompter, QWidget* parent = nullptr);

  // The caption becomes "About " + title.
  void SetTitel(const QString& title);
  QString Titel() const;
  // LabelVersion := "Version " + text.
  void SetVersion(const QString& text);
  // Year text of the copyright line.
  void SetCopyrightDatum(const QString& text);
  void SetFirma(const QString& name);
  QString Firma() const { return FFirma; }

 private:
  void FormCreate();
  void UpdateCopyright();

  QString FFirma;
  QString FCopyrightDatum;
  QLabel* LabelTitel;
  QLabel* LabelVersion;
  QLabel* LabelCopyright;
  QPushButton* okBtn;
};

}  // namespace qv
