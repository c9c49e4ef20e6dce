/*
 * Asks for a serial number and a password in hex and can derive the second from the first. Key
 * presses and Inc only set a changed flag; a timer that runs while the dialog is shown picks the
 * flag up and refills the password if the default is on. OK runs that same step once more, then
 * checks both inputs and stores the numbers only when both can be read.
 */
#include "ui/serial_number_form.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/device_constants.h"
#include "ui/hex_input.h"
#include "ui/key_input.h"
#include "ui/prompter.h"

namespace qv {

TFormSerialNumber::TFormSerialNumber(IPrompter& prompter, QWidget* parent)
    : TModalDialog("FormSerialNumber", "TFormSerialNumber", prompter, parent) {
  setWindowTitle("Unique Serial Number");
  LabelSerial = Control<QLabel>(
      "LabelSerial",
      "Please enter unique serial number for your Quiv device\n(up to 8 hex digits):");
  NumberInput = Control<QLineEdit>("NumberInput");
  SetHexValidator(NumberInput);
  IncBtn = Control<QPushButton>("IncBtn", "Inc");
  // Otherwise Enter in an edit could press Inc instead of OK, since a dialog's push buttons are
  // auto-default unless told not to be.
  IncBtn->setAutoDefault(false);
  LabelPassword = Control<QLabel>(
      "LabelPassword", "Please enter unique password for your Quiv device\n(8 hex digits):");
  cbDefault = Control<QCheckBox>("cbDefault", "Default");
  cbDefault->setToolTip("Calculate password out of serial number");
  // A starting state only: FormCreate, at the end of this constructor, unticks the box because no
  // rule is set yet.
  cbDefault->setChecked(true);
  // The board's password, a secret as in the configuration window: in clear only while the
  // user types it.
  PasswordInput = Control<QLineEdit>("PasswordInput");
  PasswordInput->setEchoMode(QLineEdit::PasswordEchoOnEdit);
  SetHexValidator(PasswordInput);
  OkBtn = Control<QPushButton>("OkBtn", "Ok");
  CancelBtn = Control<QPushButton>("CancelBtn", "Cancel");
  PasswordTimer = new QTimer(this);
  PasswordTimer->setObjectName("PasswordTimer");
  // In milliseconds. FormShow starts the timer and hideEvent stops it.
  PasswordTimer->setInterval(100);

  auto* serial_row = new QHBoxLayout;
  serial_row->addWidget(NumberInput, 1);
  serial_row->addWidget(IncBtn);
  auto* password_row = new QHBoxLayout;
  password_row->addWidget(cbDefault);
  password_row->addWidget(PasswordInput, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(LabelSerial);
  layout->addLayout(serial_row);
  layout->addWidget(LabelPassword);
  layout->addLayout(password_row);
  layout->addLayout(ButtonRow(OkBtn, CancelBtn));

  for (QLineEdit* edit : {NumberInput, PasswordInput}) {
    // Both edits share one handler; the captured edit tells it where the key went, as only the
    // serial number's edit marks a change.
    new TKeyFilter(edit, FGuard, "NumberInputKeyPress",
                   [this, edit](QChar key) { return NumberInputKeyPress(edit, key); });
  }
  connect(PasswordTimer, &QTimer::timeout, this,
          FGuard.guarded("PasswordTimerTimer", [this] { PasswordTimerTimer(); }));
  connect(cbDefault, &QCheckBox::toggled, this,
          FGuard.guarded("cbDefaultClick", [this] { cbDefaultClick(); }));
  connect(IncBtn, &QPushButton::clicked, this,
          FGuard.guarded("IncBtnClick", [this] { IncBtnClick(); }));
  connect(OkBtn, &QPushButton::clicked, this,
          FGuard.guarded("OkBtnClick", [this] { OkBtnClick(); }));
  connect(CancelBtn, &QPushButton::clicked, this,
          FGuard.guarded("CancelBtnClick", [this] { reject(); }));
  FormCreate();
}

void TFormSerialNumber::FormCreate() {
  SetSerialPasswordXor(std::nullopt);
}

// Ticks and enables the box with a rule, unticks and disables it without one, whatever the user
// had chosen before. The password text stays as it is.
void TFormSerialNumber::SetSerialPasswordXor(std::optional<uint32_t> serial_password_xor) {
  FSerialPasswordXor = serial_password_xor;
  // Without the blocker, ticking the box would run cbDefaultClick and overwrite the password.
  // FDefault is therefore brought in line by hand below.
  const QSignalBlocker quiet(cbDefault);
  cbDefault->setChecked(serial_password_xor.has_value());
  cbDefault->setEnabled(serial_password_xor.has_value());
  FDefault = cbDefault->isChecked();
}

void TFormSerialNumber::showEvent(QShowEvent* event) {
  TModalDialog::showEvent(event);
  FormShow();
}

void TFormSerialNumber::hideEvent(QHideEvent* event) {
  PasswordTimer->stop();
  TModalDialog::hideEvent(event);
}

// Runs at each show; the selected text lets the first digit typed replace the old number.
void TFormSerialNumber::FormShow() {
  NumberInput->setFocus();
  NumberInput->selectAll();
  PasswordTimer->start();
}

// Returns true to swallow the key and false to let the edit have it. The edit's text has not
// changed yet at this point, so the change is only flagged here and the text is read at the next
// tick.
bool TFormSerialNumber::NumberInputKeyPress(QLineEdit* edit, QChar key) {
  // Enter and Escape reach the default and cancel buttons.
  if (key.unicode() == kKeyEnter || key.unicode() == kKeyEscape) return false;
  // A paste passes: the edit's validator takes only hex digits.
  if (key.unicode() != kKeyBackspace && key.unicode() != kKeyPaste && !IsHexDigitChar(key)) {
    Prompter().Beep();
    return true;
  }
  if (edit == NumberInput) FSerialChanged = true;
  return false;
}

void TFormSerialNumber::PasswordTimerTimer() {
  if (!FSerialChanged) return;
  // Cleared even when the default is off: ticking the box later fills the password through
  // cbDefaultClick, without this flag.
  FSerialChanged = false;
  if (FDefault) FillPassword();
}

// Fills only on the step from unticked to ticked, with FDefault holding the last state seen.
// Unticking leaves the password in place for editing.
void TFormSerialNumber::cbDefaultClick() {
  const bool ticked = cbDefault->isChecked();
  if (ticked && !FDefault) FillPassword();
  FDefault = ticked;
}

void TFormSerialNumber::IncBtnClick() {
  const auto serial = ReadHex32(NumberInput->text());
  if (!serial) return;
  NumberInput->setText(Hex8(*serial + 1));  // wraps at 2^32
  // setText sends no key press, so the change has to be flagged here for the next tick to see it.
  FSerialChanged = true;
}

void TFormSerialNumber::FillPassword() {
  const auto serial = ReadHex32(NumberInput->text());
  // Without a readable serial number or without the rule, the password stays as it was.
  if (!serial || !FSerialPasswordXor) return;
  PasswordInput->setText(Hex8(DefaultPasswordFromSerial(*serial, *FSerialPasswordXor)));
}

// Needed after SetSerialText, which clears the changed flag, so that no tick would fill the
// password by itself.
void TFormSerialNumber::FillDefaultPassword() {
  if (cbDefault->isChecked()) FillPassword();
}

// What the caller gives is the board's: a digit typed before the last close, which no tick
// saw, must not replace the password given with it.
void TFormSerialNumber::SetSerialText(const QString& text) {
  NumberInput->setText(text);
  FSerialChanged = false;
}

void TFormSerialNumber::SetPasswordText(const QString& text) {
  PasswordInput->setText(text);
  FSerialChanged = false;
}

// The first failing check decides the message: both inputs are tested for being empty before
// either is tested for being a number.
void TFormSerialNumber::OkBtnClick() {
  // A digit typed just before OK has had no tick yet: the password follows it first.
  PasswordTimerTimer();
  QLineEdit* failed = nullptr;
  QString error;
  // Both are assigned inside the conditions below. When no branch has failed both hold a value,
  // which the dereferences at the end rely on.
  std::optional<uint32_t> serial;
  std::optional<uint32_t> password;
  if (NumberInput->text().isEmpty()) {
    failed = NumberInput;
    error = "unique serial number input missing";
  } else if (PasswordInput->text().isEmpty()) {
    failed = PasswordInput;
    error = "unique password input missing";
  } else if (!(serial = ReadHex32(NumberInput->text()))) {
    failed = NumberInput;
    error = "unique serial number input invalid";
  } else if (!(password = ReadHex32(PasswordInput->text()))) {
    failed = PasswordInput;
    error = "unique password input invalid";
  }
  if (failed) {
    failed->setFocus();
    Prompter().ShowError(this, error);
    return;
  }
  // Written only on success, so Cancel or a failed check leaves the earlier numbers.
  FSerialNumber = *serial;
  FPassword = *password;
  NumberInput->setFocus();
  done(mrOk);
}

}  // namespace qv
