// The configuration window of an ESP board ("ZRV2 Configuration"): every NVS item of the shown
// configuration in a control, each change in red, the checks before a write, the record and
// write mask a configuration run sends, and the export and import of a configuration as a
// name=value file.
//
// The board's password is held in PasswordEdit, masked except while the user types it: changing
// it is this window's job. It never goes into a log line or a message.
//
// The main window uses it as config_form_base.h says, and besides: SetProfi at LosGehts;
// SetFirmwareVersion after each version read and SetPartnerConfig with each read
// configuration; for a configuration run CheckInvalidInputs, then GetConfig.
#pragma once

#include <QSize>
#include <functional>
#include <optional>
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
  // The CAN identifiers' extended-format flag and the hardware bits the window looks at.
  static constexpr uint32_t kExtendedFormat = 0x80000000;
  static constexpr uint16_t kSerialBit = 0x08;
  static constexpr uint16_t kCanBit = 0x20;
  static constexpr uint16_t kStaticIPBit = 0x40;

  // One function a group, called in the order of the controls' creation (the edits'
  // order is the order findChildren gives).
  void BuildControls();
  void BuildIPGroup();
  void BuildCANGroup();
  void BuildSerialNumberGroup();
  void BuildPasswordGroup();
  void BuildHardwareGroup();
  void BuildRefClockGroup();
  void BuildStartConditionGroup();
  void BuildSerialGroup();
  void BuildPPIGroup();
  void BuildNickNameGroup();
  void BuildCustomerGroups();
  void BuildCommandGroup();
  void BuildColumns();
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
  // GetConfig's record under construction: the shown configuration it is judged against, the
  // record and its write mask.
  struct TConfigDraft {
    explicit TConfigDraft(const TQV_FlashVariables& shown) : Shown(shown) {}
    const TQV_FlashVariables& Shown;
    TQV_FlashVariables Record;
    uint32_t Mask = 0;
  };
  // GetConfig's phases: each reads its controls into the draft; the check's text for a text
  // that does not convert.
  std::optional<std::string> GetSerialAndPassword(TConfigDraft& draft);
  std::optional<std::string> GetNetwork(TConfigDraft& draft);
  std::optional<std::string> GetCAN(TConfigDraft& draft);
  std::optional<std::string> GetHardFeatures(TConfigDraft& draft);
  std::optional<std::string> GetCustomerAndReserved(TConfigDraft& draft);
  std::optional<std::string> GetPPI(TConfigDraft& draft);
  // The serial number, the caption's and the password edit's (empty where it is not read).
  void ShowSerialAndPassword(const TQV_FlashVariables& config);
  // The addresses and the CAN identifiers (their extended-format flag in the box).
  void ShowAddresses(const std::string& ip, const std::string& subnetmask,
                     const std::string& gateway, uint32_t can_rx, uint32_t can_tx);
  void ShowStartCondition(uint8_t start);
  void ShowPPI(uint32_t ppi);
  QCheckBox* HardBox(uint16_t bit) const;
  // The value edits' key rule: Escape restores the shown value (shown gives its text), a
  // control key or an allowed character passes and marks the edit red, anything else beeps.
  // True drops the key.
  bool ValueKey(QLineEdit* edit, QChar key, bool allowed, const std::function<QString()>& shown);
  // The value controls that turn red when changed.
  std::vector<QWidget*> ValueControls() const;
  // The export and import (config_form_esp_ini.cpp).
  void WriteIni(const QString& file_name);
  void ReadIni(const QString& file_name);

  IFileChooser& FFiles;
  TQV_FlashVariables FPartner;
  bool FClearAll = false;
  // What the user set since the configuration was last shown, which an import after "Clear
  // configuration" keeps.
  struct TSetByUser {
    bool Serial = false;
    bool Password = false;
    bool NickName = false;
  } FSetByUser;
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
