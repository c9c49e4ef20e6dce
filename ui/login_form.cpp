/*
 * Asks for the remote-login password and builds login tokens from it. The password gets into
 * FPassword either through okBtnClick, from the user's input, or through SetPassword, from the
 * caller's text; both read it with ReadHex32. GetLoginToken then combines it with the token
 * constants, so SetTokenConstants and one of the two must have succeeded before a token is of use.
 */
#include "ui/login_form.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/hex_input.h"
#include "ui/key_input.h"
#include "ui/prompter.h"

namespace qv {
namespace {

std::mt19937 SeededOnce() {
  // Eight random words go through seed_seq, which spreads them over the generator's whole state; a
  // single 32-bit seed would allow at most 2^32 different sequences.
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(),
                     device(), device(), device(), device()};
  return std::mt19937(seed);
}

}  // namespace

TFormLogin::TFormLogin(IPrompter& prompter, QWidget* parent)
    : TModalDialog("FormLogin", "TFormLogin", prompter, parent), FRandom(SeededOnce()) {
  setWindowTitle("Remote login");
  LabelPrompt = Control<QLabel>(
      "LabelPrompt", "Please enter password for remote login\nat your Quiv device (8 hex digits):");
  NumberInput = Control<QLineEdit>("NumberInput");
  // A remote-login secret: not shown while typed.
  NumberInput->setEchoMode(QLineEdit::Password);
  SetHexValidator(NumberInput);
  okBtn = Control<QPushButton>("okBtn", "Ok");
  cancelBtn = Control<QPushButton>("cancelBtn", "Cancel");

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(LabelPrompt);
  layout->addWidget(NumberInput);
  layout->addLayout(ButtonRow(okBtn, cancelBtn));

  new TKeyFilter(NumberInput, FGuard, "NumberInputKeyPress",
                 [this](QChar key) { return NumberInputKeyPress(key); });
  connect(okBtn, &QPushButton::clicked, this,
          FGuard.guarded("okBtnClick", [this] { okBtnClick(); }));
  connect(cancelBtn, &QPushButton::clicked, this,
          FGuard.guarded("cancelBtnClick", [this] { reject(); }));
}

void TFormLogin::SetTokenConstants(const std::optional<TLoginTokenConstants>& constants) {
  FToken = constants;
}

void TFormLogin::showEvent(QShowEvent* event) {
  TModalDialog::showEvent(event);
  // The dialog is shown again for later logins, and the focus could still be on the button used
  // last.
  NumberInput->setFocus();
}

bool TFormLogin::NumberInputKeyPress(QChar key) {
  // Enter and Escape reach the default and cancel buttons.
  if (key.unicode() == kKeyEnter || key.unicode() == kKeyEscape) return false;
  // A paste passes: the edit's validator takes only hex digits.
  if (key.unicode() == kKeyBackspace || key.unicode() == kKeyPaste || IsHexDigitChar(key)) {
    return false;
  }
  Prompter().Beep();
  return true;
}

void TFormLogin::okBtnClick() {
  QString error;
  const QString text = NumberInput->text();
  // The missing constants are reported before the input is looked at, since no password could help
  // then. FPassword changes only in the branch that leaves error empty.
  if (!FToken) {
    error = "Remote login not configured";
  } else if (text.isEmpty()) {
    error = "Password input missing";
  } else if (const auto value = ReadHex32(text)) {
    FPassword = *value;
  } else {
    error = "Password input invalid";  // never the input itself: it is a secret
  }
  if (!error.isEmpty()) {
    Prompter().ShowError(this, error);
    NumberInput->setFocus();
    return;
  }
  done(mrOk);
}

bool TFormLogin::SetPassword(const std::string& text) {
  const auto value = ReadHex32(QString::fromStdString(text));
  if (!value) return false;
  NumberInput->setText(QString::fromStdString(text));
  FPassword = *value;
  return true;
}

// Each call draws a new random number, so a token should be fetched once per login and not
// compared with an earlier one. Before a password is accepted FPassword is 0, and a token would be
// built from that.
TByteArray TFormLogin::GetLoginToken() {
  if (!FToken) return {};
  std::uniform_int_distribution<uint32_t> random(0, 0x7FFFFFFE);
  const auto token = BuildLoginToken(*FToken, FPassword, random(FRandom));
  return TByteArray(token.begin(), token.end());
}

}  // namespace qv
