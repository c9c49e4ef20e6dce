#include "ui/about_form.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

TFormAbout::TFormAbout(IPrompter& prompter, QWidget* parent)
    : TModalDialog("FormAbout", "TFormAbout", prompter, parent) {
  setWindowTitle("About");
  LabelTitel = Control<QLabel>("LabelTitel");
  // font() hands back a copy, so the bold version must be set again.
  QFont title_font = LabelTitel->font();
  title_font.setBold(true);
  LabelTitel->setFont(title_font);
  LabelVersion = Control<QLabel>("LabelVersion");
  LabelCopyright = Control<QLabel>("LabelCopyright");
  okBtn = Control<QPushButton>("okBtn", "Ok");

  auto* layout = new QVBoxLayout(this);
  for (QLabel* label : {LabelTitel, LabelVersion, LabelCopyright}) {
    label->setAlignment(Qt::AlignHCenter);
    layout->addWidget(label);
  }
  layout->addLayout(ButtonRow(okBtn, nullptr));
  connect(okBtn, &QPushButton::clicked, this, FGuard.guarded("okBtnClick", [this] { done(mrOk); }));
  // Must follow the creation of LabelCopyright, which SetFirma writes to through UpdateCopyright.
  FormCreate();
}

void TFormAbout::FormCreate() {
  SetFirma("Quiv");
}

void TFormAbout::SetTitel(const QString& title) {
  LabelTitel->setText(title);
  setWindowTitle("About " + title);
  FitTitle();
}

QString TFormAbout::Titel() const {
  return LabelTitel->text();
}

void TFormAbout::SetVersion(const QString& text) {
  LabelVersion->setText("Version " + text);
}

void TFormAbout::SetCopyrightDatum(const QString& text) {
  FCopyrightDatum = text;
  UpdateCopyright();
}

void TFormAbout::SetFirma(const QString& name) {
  FFirma = name;
  UpdateCopyright();
}

void TFormAbout::UpdateCopyright() {
  LabelCopyright->setText(QString::fromUtf8("Copyright \u00A9 ") + FCopyrightDatum + " " + FFirma);
}

}  // namespace qv
