// The remote-login password entry. The password (8 hex digits) becomes the login token the LAN
// board expects: 8 bytes mixing the password with the devices' token constant and a random
// number, in the devices' byte order. The token is bytes, never text, and never logged. The
// devices send it XOR-ed in clear over TCP: that is their protocol, not a secure channel.
//
// How the main window uses it, in its order: SetTokenConstants from the maker's constants at
// the start; at LosGehts, in the professional edition with a configured password, SetPassword
// and GetLoginToken; before a run on a LAN board that needs a login and with no token held,
// ShowModal and, on OK, GetLoginToken.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "devicelib/text_utils.h"
#include "ui/device_constants.h"
#include "ui/modal_dialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace qv {

class TFormLogin : public TModalDialog {
  Q_OBJECT

 public:
  explicit TFormLogin(IPrompter& prompter, QWidget* parent = nullptr);

  // Without them OK says "Remote login not configured" and the token is empty.
  void SetTokenConstants(const std::optional<TLoginTokenConstants>& constants);

  // text read as hex (1-8 digits): the edit := text and the password := its value, true;
  // otherwise nothing changes, false.
  bool SetPassword(const std::string& text);
  uint32_t Password() const { return FPassword; }
  // 8 bytes; empty without the token constants.
  TByteArray GetLoginToken();

  bool NumberInputKeyPress(QChar key);
  void okBtnClick();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::optional<TLoginTokenConstants> FToken;
  uint32_t FPassword = 0;
  // Seeded once: seeding from the clock before each token would repeat within one tick and be
  // guessable.
  std::mt19937 FRandom;
  QLabel* LabelPrompt;
  QLineEdit* NumberInput;
  QPushButton* okBtn;
  QPushButton* cancelBtn;
};

}  // namespace qv
