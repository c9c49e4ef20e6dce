// The configuration window's export and import: the shown configuration as a name=value file
// and back into the controls, marked as changed.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "ui/app_settings.h"
#include "ui/config_common.h"
#include "ui/config_form_esp.h"
#include "ui/file_chooser.h"
#include "ui/hex_input.h"
#include "ui/prompter.h"
#include "ui/settings_keys.h"

namespace qv {
namespace {

constexpr char kIniFilter[] =
    "QV_FW-Uploader ini files (QV_FW-Uploader*.ini);;all ini files (*.ini)";

QString Text(const std::string& s) {
  return QString::fromStdString(s);
}

std::string Std(const QString& s) {
  return s.toStdString();
}

// The export files' choice; the save dialog proposes the standard name.
TFileDialogRequest IniFileRequest(const char* caption) {
  TFileDialogRequest request;
  request.Caption = caption;
  request.FileName = QString::fromUtf8(keys::kDefaultExportFileName.data(),
                                       static_cast<qsizetype>(keys::kDefaultExportFileName.size()));
  request.Filter = kIniFilter;
  return request;
}

}  // namespace

void TConfigFormESP::WriteIniBtnClick() {
  const auto file = FFiles.SaveFile(this, IniFileRequest("Write INI..."));
  if (file) WriteIni(*file);
}

void TConfigFormESP::WriteIni(const QString& file_name) {
  LogLine("WriteIniBtnClick " + Std(file_name));
  TQV_FlashVariables config;
  std::string message;
  if (!GetConfig(config, message)) {
    Prompter().ShowError(this, Text(message));
    return;
  }
  TAppSettings list(FLogId);
  // A text holding a line break is refused: it would forge lines of the file.
  bool written = list.WriteString(keys::IpAddress, config.IPAddress) &&
                 list.WriteString(keys::Subnetmask, config.Subnetmask) &&
                 list.WriteString(keys::Gateway, config.Gateway) &&
                 list.WriteDWord(keys::CANrx, config.CANRxID) &&
                 list.WriteDWord(keys::CANtx, config.CANTxID) &&
                 list.WriteString(keys::NickName, config.NickName) &&
                 list.WriteInteger(keys::HardFeature, config.HardFeature) &&
                 list.WriteDWord(keys::HardFeature32, config.HardFeature32) &&
                 list.WriteDWord(keys::Customer, config.Customer) &&
                 list.WriteDWord(keys::Reserved, config.ReservedInt9) &&
                 list.WriteString(keys::ReservedString, config.ReservedString1) &&
                 list.WriteDWord(keys::PPI, config.PPI);
  written = written && list.SaveAs(Std(file_name));
  if (!written) {
    LogError(FLogId, ClassName() + ".WriteIniBtnClick: cannot write " + Std(file_name));
    Prompter().ShowError(this, "Cannot write " + file_name);
  }
}

void TConfigFormESP::ReadIniBtnClick() {
  const auto file = FFiles.OpenFile(this, IniFileRequest("Read INI..."));
  if (file) ReadIni(*file);
}

void TConfigFormESP::ReadIni(const QString& file_name) {
  LogLine("ReadIniBtnClick " + Std(file_name));
  TAppSettings list(FLogId);
  if (!list.LoadFromFile(Std(file_name), false)) {
    LogError(FLogId, ClassName() + ".ReadIniBtnClick: cannot read " + Std(file_name));
    Prompter().ShowError(this, "Cannot read " + file_name);
    return;
  }
  // A file that holds none of the values (another kind of file, garbage) would reset every
  // field to its default.
  if (std::none_of(keys::kExportFileKeys.begin(), keys::kExportFileKeys.end(),
                   [&list](std::string_view key) { return list.FindValue(key).has_value(); })) {
    const std::string text = "No configuration values in " + Std(file_name);
    LogError(FLogId, ClassName() + ".ReadIniBtnClick: " + text);
    Prompter().ShowError(this, Text(text));
    return;
  }
  // Every value is read before a control changes, so a bad number changes nothing.
  std::optional<std::string_view> invalid;
  auto dword = [&](std::string_view key, uint32_t default_value) {
    uint32_t value = default_value;
    if (!list.TryReadDWord(key, default_value, value) && !invalid) invalid = key;
    return value;
  };
  // An address as the edits show it, without the blanks an editor may leave around it.
  auto address = [&list](std::string_view key) {
    return std::string(TrimBlanks(list.ReadString(key, "")));
  };
  const std::string ip = address(keys::IpAddress);
  const std::string subnetmask = address(keys::Subnetmask);
  const std::string gateway = address(keys::Gateway);
  const uint32_t can_rx = dword(keys::CANrx, 0xFFFFFFFF);
  const uint32_t can_tx = dword(keys::CANtx, 0xFFFFFFFF);
  const std::string nick = list.ReadString(keys::NickName, "");
  // A nick no board should get is left out; the file's other values still count.
  const bool nick_taken = FitsNickName(Text(nick));
  int32_t hard_feature = 0;
  if (!list.TryReadInteger(keys::HardFeature, 0, hard_feature) && !invalid) {
    invalid = keys::HardFeature;
  }
  const uint32_t hard_feature32 = dword(keys::HardFeature32, 0);
  const uint32_t customer = dword(keys::Customer, 0);
  const uint32_t reserved = dword(keys::Reserved, 0);
  const std::string reserved_string = list.ReadString(keys::ReservedString, "");
  TQV_FlashVariables ppi;
  ppi.PPI = dword(keys::PPI, 0x90000);
  // The interval list has no item for the indexes 14 and 15.
  if (ppi.GetPPIMode() >= static_cast<uint32_t>(comboPPIInterval->count()) && !invalid) {
    invalid = keys::PPI;
  }
  auto report_invalid = [&](std::string_view key) {
    const std::string text = "Invalid value " + std::string(key) + " in " + Std(file_name);
    LogError(FLogId, ClassName() + ".ReadIniBtnClick: " + text);
    Prompter().ShowError(this, Text(text));
  };
  if (invalid) {
    report_invalid(*invalid);
    return;
  }

  const bool after_clear = FClearAll;
  ShowAddresses(ip, subnetmask, gateway, can_rx, can_tx);
  if (nick_taken) {
    HostNameEdit->setText(Text(nick));
    NickNameEdit->setText(Text(nick));
  }
  SetHardFeatureBoxes(static_cast<uint32_t>(hard_feature) & 0xFF);
  const QString hard32 = HexText(hard_feature32, 8);
  HardFeature8_23Edit->setText(hard32.mid(2, 4));
  HardFeature24_31Edit->setText(hard32.left(2));
  CustomerEdit->setText(HexText(customer, 8));
  NVSInt9Edit->setText(HexText(reserved, 8));
  NVSString1Edit->setText(Text(reserved_string));
  if ((hard_feature & kSerialBit) != 0) {
    TQV_FlashVariables baud;
    baud.ReservedInt9 = reserved;
    BaudRateEdit->setText(QString::number(baud.GetBaudRate()));
  }
  ShowPPI(ppi.PPI);
  SetChangedColor(false);
  // The imported values are what the next run writes, not an erase. What the import leaves
  // alone showed the cleared zeros; it shows the board's values again, so it is not written.
  // What the user set since the clear (with "Change", or typed) stays, and is written.
  if (after_clear) {
    if (!FSetByUser.Serial) {
      ShowSerialNumber(FShown.SerialNumber);
      Mark(LabelSerialNumber, false);
    }
    if (!FSetByUser.Password) {
      PasswordEdit->setText(FShown.WritePassword ? HexText(FShown.Password, 8) : QString());
      Mark(PasswordEdit, false);
    }
    if (!nick_taken && !FSetByUser.NickName) {
      for (QLineEdit* edit : NickNameEdits()) {
        edit->setText(Text(FShown.NickName));
        Mark(edit, false);
      }
    }
  }
  FClearAll = false;
  if (!nick_taken) report_invalid(keys::NickName);
}

}  // namespace qv
