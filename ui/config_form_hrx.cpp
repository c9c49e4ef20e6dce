/*
 * Lays out the base class's widgets for the two settings and turns what they show into a record to
 * write. The constructor arranges the groups, hooks up the guarded handlers and then calls
 * FormCreate, which measures the finished layout. ShowConfig fills the fields; GetConfig reads
 * them back and compares them with FShown to find which parts changed. CheckInvalidInputs tests
 * the same fields beforehand and reports problems as text. SetProfi resizes the window from the
 * size FormCreate stored.
 */
#include "ui/config_form_hrx.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "ui/config_common.h"
#include "ui/hex_input.h"
#include "ui/key_input.h"

namespace qv {

TConfigFormHRX::TConfigFormHRX(IPrompter& prompter, TFormSerialNumber& serial_form, QWidget* parent)
    : TConfigFormBase("ConfigFormHRX", "TConfigFormHRX", "HRX Configuration", "ConfigHRX", false,
                      prompter, serial_form, parent) {
  auto* nick = new QVBoxLayout(GbNickName);
  nick->addWidget(NickNameEdit);
  nick->addWidget(LabelNickNameHint);
  auto* serial = new QHBoxLayout(gbSerialNumberProfi);
  serial->addWidget(LabelSerialNumber, 1);
  serial->addWidget(SetSerialBtn);
  auto* commands = new QHBoxLayout(gbConfig);
  commands->addWidget(UndoConfigBtn);
  commands->addWidget(WriteConfigBtn);
  auto* layout = new QVBoxLayout(this);
  layout->setSizeConstraint(QLayout::SetNoConstraint);  // the window's size is fixed by hand
  layout->addWidget(GbNickName);
  layout->addWidget(gbSerialNumberProfi);
  layout->addWidget(gbConfig);

  new TKeyFilter(NickNameEdit, FGuard, "NickNameEditKeyPress",
                 [this](QChar key) { return NickNameEditKeyPress(NickNameEdit, key); });
  // textEdited fires for typing but not for setText, so filling the field in ShowConfig doesn't
  // mark it as changed.
  connect(NickNameEdit, &QLineEdit::textEdited, this,
          FGuard.guarded("EditChange", [this] { Mark(NickNameEdit, true); }));
  connect(UndoConfigBtn, &QPushButton::clicked, this,
          FGuard.guarded("UndoConfigBtnClick", [this] { UndoConfigBtnClick(); }));
  connect(SetSerialBtn, &QPushButton::clicked, this,
          FGuard.guarded("SetSerialBtnClick", [this] { SetSerialBtnClick(); }));
  // Comes last because sizeHint is right only once the layout holds its widgets.
  FormCreate();
}

void TConfigFormHRX::FormCreate() {
  FShown.Clear();
  UndoConfigBtn->setEnabled(false);
  WriteConfigBtn->setEnabled(false);
  FDesignedSize = sizeHint();
  setFixedSize(FDesignedSize);
}

void TConfigFormHRX::ShowConfig(const TQV_FlashVariables& config) {
  ShowSerialNumber(config.SerialNumber);
  NickNameEdit->setText(QString::fromStdString(config.NickName));
  // An invalid record still shows its texts, but neither resets the marks nor enables the UI here.
  if (config.Valid) {
    SetChangedColor(true);
    EnableUI();
  }
}

// config is assigned only after the serial number has parsed, so a false return leaves it
// untouched. The nick name isn't checked here, which is why CheckInvalidInputs has to run first.
bool TConfigFormHRX::GetConfig(TQV_FlashVariables& config, std::string& message) {
  LogLine("GetConfig");
  TQV_FlashVariables r;
  r.Init();
  r.Valid = FShown.Valid;
  const auto serial = ReadHex32(LabelSerialNumber->text());
  if (!serial) {
    message = "Invalid input Serial number: " + LabelSerialNumber->text().toStdString();
    LogError(FLogId, "TConfigFormHRX.GetConfig " + message);
    return false;
  }
  uint32_t mask = 0;
  // The record holds the number signed, so FFFFFFFF becomes -1; the comparison with FShown is made
  // on that form.
  r.SerialNumber = static_cast<int32_t>(*serial);
  if (r.SerialNumber != FShown.SerialNumber) mask |= fwb_SerialNumber;
  r.WritePassword = false;
  r.NickName = NickNameEdit->text().toStdString();
  if (r.NickName != FShown.NickName) mask |= fwb_NickName;
  LogLine("GetConfig SerialNumber=0x" + IntToHexText(*serial, 8));
  LogLine("GetConfig NickName=" + r.NickName);
  FinishConfig(r, mask);
  config = r;
  return true;
}

// An empty result means both fields are fine; two problems come back as one text, joined by a
// comma.
std::string TConfigFormHRX::CheckInvalidInputs() {
  LogLine("CheckInvalidInputs");
  std::string message;
  if (!ReadHex32(LabelSerialNumber->text())) {
    message = "Invalid input Serial number: " + LabelSerialNumber->text().toStdString();
  }
  // A board's own nick outside the rule is shown and kept; one the run would write must fit it.
  if (NickNameEdit->text().toStdString() != FShown.NickName &&
      !FitsNickName(NickNameEdit->text())) {
    if (!message.empty()) message += ", ";
    message += "Invalid value NickName";
  }
  LogLine("CheckInvalidInputs=" + message);
  return message;
}

void TConfigFormHRX::SetChangedColor(bool normal) {
  SetTextMarked(LabelSerialNumber, !normal);
  SetTextMarked(NickNameEdit, !normal);
  if (!normal) SetModified();
}

void TConfigFormHRX::SetProfi(bool profi) {
  FProfi = profi;
  gbSerialNumberProfi->setVisible(profi);
  if (profi) {
    setFixedSize(FDesignedSize);
    return;
  }
  // A hidden group gives up its own height and one layout gap: with 300 designed, 60 for the group
  // and 6 for the spacing, the height becomes 234.
  const int spacing = layout()->spacing();
  setFixedSize(FDesignedSize.width(),
               FDesignedSize.height() - gbSerialNumberProfi->sizeHint().height() - spacing);
}

void TConfigFormHRX::ClearDisplay() {
  LogLine("ClearDisplay");
  LabelSerialNumber->clear();
  NickNameEdit->clear();
  DisableUI();
}

void TConfigFormHRX::SetSerialBtnClick() {
  RunSerialDialog(nullptr);
}

bool TConfigFormHRX::NickNameEditKeyPress(QLineEdit* edit, QChar key) {
  return NickNameKey(edit, key);
}

}  // namespace qv
