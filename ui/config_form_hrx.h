// The configuration window of the HRX variant ("HRX Configuration"): the board has only a
// serial number and a nick name to configure.
//
// The main window uses it as config_form_base.h says, and besides: SetProfi at LosGehts; it
// shows in place of the ESP window for an HRX board; for a configuration run
// CheckInvalidInputs, then GetConfig.
#pragma once

#include <QSize>
#include <string>

#include "ui/config_form_base.h"

namespace qv {

class TConfigFormHRX : public TConfigFormBase {
  Q_OBJECT

 public:
  TConfigFormHRX(IPrompter& prompter, TFormSerialNumber& serial_form, QWidget* parent = nullptr);

  // The record to write: the serial number (bit 0) and the nick name (bit 8) where they differ
  // from the shown ones. False, with the check's text, for a serial number that is no number.
  bool GetConfig(TQV_FlashVariables& config, std::string& message);
  std::string CheckInvalidInputs();
  void SetProfi(bool profi);
  void ClearDisplay() override;

  // Handlers.
  void SetSerialBtnClick();
  bool NickNameEditKeyPress(QLineEdit* edit, QChar key);

 protected:
  void SetChangedColor(bool normal) override;
  void ShowConfig(const TQV_FlashVariables& config) override;
  std::vector<QLineEdit*> NickNameEdits() const override { return {NickNameEdit}; }
  QLineEdit* ShownNickNameEdit() const override { return NickNameEdit; }

 private:
  void FormCreate();

  QSize FDesignedSize;
};

}  // namespace qv
