// The entry of a device's unique serial number and its password. With the devices' serial
// password rule configured, "Default" fills the password derived from the serial number.
#pragma once

#include <cstdint>
#include <optional>

#include "ui/modal_dialog.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace qv {

class TFormSerialNumber : public TModalDialog {
  Q_OBJECT

 public:
  explicit TFormSerialNumber(IPrompter& prompter, QWidget* parent = nullptr);

  // Without the rule "Default" is unticked and disabled.
  void SetSerialPasswordXor(std::optional<uint32_t> serial_password_xor);

  // What the configuration dialog's "Change" uses; the texts given count as unchanged.
  void SetSerialText(const QString& text);
  // Fills the default password, only while "Default" is ticked.
  void FillDefaultPassword();
  void SetPasswordText(const QString& text);
  // Valid after OK.
  uint32_t SerialNumber() const { return FSerialNumber; }
  uint32_t Password() const { return FPassword; }

  // Handlers.
  bool NumberInputKeyPress(QLineEdit* edit, QChar key);
  void PasswordTimerTimer();
  void cbDefaultClick();
  void IncBtnClick();
  void OkBtnClick();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void FormCreate();
  void FormShow();
  // PasswordInput := the default password of the serial number, when that is a number.
  void FillPassword();

  std::optional<uint32_t> FSerialPasswordXor;
  uint32_t FSerialNumber = 0;
  bool FDefault = false;
  uint32_t FPassword = 0;
  bool FSerialChanged = false;
  QLabel* LabelSerial;
  QLineEdit* NumberInput;
  QPushButton* IncBtn;
  QLabel* LabelPassword;
  QCheckBox* cbDefault;
  QLineEdit* PasswordInput;
  QPushButton* OkBtn;
  QPushButton* CancelBtn;
  QTimer* PasswordTimer;
};

}  // namespace qv
