// The configuration window of an ESP board ("ZRV2 Configuration"): every NVS item of the shown
// configuration in a control, each change in red, the checks before a write, the record and
// write mask a configuration run sends, and the export and import of a configuration as a
// name=value file.
//
// The board's password shows in PasswordEdit: showing and changing it is this window's job. It
// never goes into a log line or a message.
#pragma once

#include <QSize>
#include <string>
#include <vector>

#include "ui/config_form_base.h"

class QCheckBox;
class QComboBox;
class QRadioButton;

namespace qv {

class IFileChooser;

class TConfigFormESP : public TConfigFormBase {
  Q_OBJECT

 public:
  TConfigFormESP(IPrompter& prompter, IFileChooser& files, TFormSerialNumber& serial_form,
                 QWidget* parent = nullptr);

  void ShowConfig(const TQV_FlashVariables& config) override;
  // The record to write, its write mask set where a value differs from the shown one. False,
  // with the check's text in message, for a text that does not convert; config is then unusable.
  bool GetConfig(TQV_FlashVariables& config, std::string& message);
  // Every problem of the input, joined by ", "; empty when the input may be written. The first
  // control with a problem gets the focus.
  std::string CheckInvalidInputs();

  // Kept for the main window; nothing of it shows.
  void SetPartnerConfig(const TQV_FlashVariables& config) { FPartner = config; }
  const TQV_FlashVariables& PartnerConfig() const { return FPartner; }
  bool ClearAllRequested() const { return FClearAll; }

  void SetProfi(bool profi);
  void SetFirmwareVersion(int32_t version);
  void ClearDisplay() override;
  void ClearConfig();

  // Handlers.
  void ClearBtnClick() { ClearConfig(); }
  void ForceBtnClick();
  void ClearHWBtnClick();
  void ReadIniBtnClick();
  void WriteIniBtnClick();
  void SetSerialBtnClick();
  void CheckBoxClick(QCheckBox* box);
  void RbIPClick();
  void RbHardClick();
  void ComboChange(QComboBox* list);
  void EditChange(QLineEdit* edit);
  // Key filters: true drops the key.
  bool HEXEditKeyPress(QLineEdit* edit, QChar key);
  bool IPEditKeyPress(QLineEdit* edit, QChar key);
  bool HostNickNameEditKeyPress(QLineEdit* edit, QChar key);
  bool NumberEditKeyPress(QLineEdit* edit, QChar key);

 protected:
  void SetChangedColor(bool normal) override;
  void SideChanged() override;
  void SetGroupsEnabled(bool enabled) override;
  std::vector<QLineEdit*> NickNameEdits() const override { return {HostNameEdit, NickNameEdit}; }
  QLineEdit* ShownNickNameEdit() const override;
  // The serial group and the baud rate.
  void ConfigShown() override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void BuildControls();
  void ConnectHandlers();
  void FormCreate();
  void FormResize();
  // Cb_0x40, the radio pair and the IP edits in step.
  void ShowIPMode(bool static_ip);
  void ColourIPRadios();
  // The hardware boxes' bits 0 to 7.
  uint16_t GetHardFeatureBits() const;
  uint32_t GetHardFeature32() const;
  void SetHardFeatureBoxes(uint32_t bits);
  void ShowStartCondition(uint8_t start);
  void ShowPPI(uint32_t ppi);
  QCheckBox* HardBox(uint16_t bit) const;
  // The value controls that turn red when changed.
  std::vector<QWidget*> ValueControls() const;
  void WriteIni(const QString& file_name);
  void ReadIni(const QString& file_name);

  IFileChooser& FFiles;
  TQV_FlashVariables FPartner;
  bool FClearAll = false;
  QSize FDesignedSize;
  // The fourteen boxes and radio buttons the change marking covers, in their order.
  std::vector<QWidget*> FMarkedControls;

  // The controls, by their instance names.
  QWidget* LeftColumn;
  QWidget* RightColumn;
  QGroupBox* gbIP;
  QRadioButton* RbDynamicIP;
  QRadioButton* RbStaticIP;
  QLabel* LabelHostName;
  QLineEdit* HostNameEdit;
  QLabel* LabelIpAddress;
  QLineEdit* IpAddressEdit;
  QLabel* LabelSubnetmask;
  QLineEdit* SubnetmaskEdit;
  QLabel* LabelGateway;
  QLineEdit* GatewayEdit;
  QLabel* LabelNicknameHint;
  QGroupBox* gbCAN;
  QLineEdit* CANRxIDEdit;
  QCheckBox* cbCANRxExtended;
  QLineEdit* CANTxIDEdit;
  QCheckBox* cbCANTxExtended;
  QGroupBox* gbPassword;
  QLineEdit* PasswordEdit;
  QLabel* LabelPasswordHint;
  QGroupBox* GbHardFeatureProfi;
  QGroupBox* GbHard0_7;
  std::vector<QCheckBox*> HardBoxes;  // Cb_0x01 ... Cb_0x80
  QGroupBox* GbHardFeature_8_23;
  QLineEdit* HardFeature8_23Edit;
  QGroupBox* GbHardFeature_24_31;
  QLineEdit* HardFeature24_31Edit;
  QLabel* LabelWarningHard24_31;
  QPushButton* ClearHWBtn;
  QGroupBox* GbRefClock;
  QComboBox* ComboHard;
  QGroupBox* GbHard24_31;
  QRadioButton* RbHardDefault;
  QRadioButton* RbHardUser;
  QComboBox* ComboHardMode;
  QComboBox* ComboHardIntervall;
  QGroupBox* gbSerial;
  QLineEdit* BaudRateEdit;
  QGroupBox* GbPPI;
  QCheckBox* CbPPIuser;
  QComboBox* comboPPIInterval;
  QLineEdit* PPIoffsetEdit;
  QGroupBox* gbCustomerProfi;
  QLineEdit* CustomerEdit;
  QGroupBox* gbReservedProfi;
  QLineEdit* NVSInt9Edit;
  QLineEdit* NVSString1Edit;
  std::vector<QLabel*> NVSIntLabels;  // NVSInt11Lbl ... NVSInt15Lbl
  std::vector<QLabel*> NVSIntCaptions;
  QPushButton* ClearBtn;
  QPushButton* WriteIniBtn;
  QPushButton* ReadIniBtn;
  QPushButton* ForceBtn;
};

}  // namespace qv
