// Device selection and the device reads of the main window: the USB and LAN lists, choosing a
// device, reading it once (version, configuration, FPGA identifiers) into the information
// labels and the configuration windows, the re-reads after a run, and the login before one.
//
// The reads run on the GUI thread and let it handle its events while they wait; each holds the
// busy depth, so Start and the groups are off before anything pumps.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <functional>

#include "devicelib/device_info.h"
#include "devicelib/ipv4.h"
#include "devicelib/logger.h"
#include "devicelib/secret_bytes.h"
#include "devicelib/text_utils.h"
#include "ui/app_settings.h"
#include "ui/config_form_diff.h"
#include "ui/config_form_esp.h"
#include "ui/config_form_hrx.h"
#include "ui/i_uploader.h"
#include "ui/ip_input_form.h"
#include "ui/login_form.h"
#include "ui/main_form.h"
#include "ui/prompter.h"
#include "uploader/uploader.h"

namespace qv {
namespace {

constexpr const char kHostPrefix[] = "Host: ";
constexpr const char kIPPrefix[] = "IP: ";
constexpr const char kNewEntry[] = "new";
constexpr const char kUsbMismatch[] =
    "Selected USB device may not match the network connection\r\nDo you want to continue?";
constexpr const char kLanMismatch[] =
    "Selected network connection may not match the USB device\r\nDo you want to continue?";
// The header cells of the name columns in the progress grid.
constexpr int kUsbNameColumn = 2;
constexpr int kLanNameColumn = 5;
// The FPGA edition reads the FPGA identifiers from this firmware on.
constexpr int32_t kFpgaAccessVersion = 132;

// Runs its work when the scope ends, also when an exception passes.
class TAtExit {
 public:
  explicit TAtExit(std::function<void()> work) : FWork(std::move(work)) {}
  ~TAtExit() {
    if (FWork) FWork();
  }
  TAtExit(const TAtExit&) = delete;
  TAtExit& operator=(const TAtExit&) = delete;
  void Dismiss() { FWork = nullptr; }

 private:
  std::function<void()> FWork;
};

std::string Dash(const std::string& text) {
  return text.empty() ? std::string("-") : text;
}

std::string SerialText(int32_t serial) {
  return QString::number(static_cast<uint32_t>(serial), 16)
      .toUpper()
      .rightJustified(8, '0')
      .toStdString();
}

void RemoveFrom(std::vector<std::string>& list, const std::string& item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void SetText(QLabel* label, const std::string& text) {
  label->setText(QString::fromStdString(text));
}

}  // namespace

// ---- The lists -------------------------------------------------------------------------------

void TMainForm::SetComboUsbIndex(int index) {
  ComboUsb->setCurrentIndex(index);
  FComboUsbIndex = ComboUsb->currentIndex();
}

void TMainForm::SetComboNetIndex(int index) {
  ComboNet->setCurrentIndex(index);
  FComboNetIndex = ComboNet->currentIndex();
}

std::string TMainForm::ComboUsbText() const {
  return ComboUsb->currentText().toStdString();
}

std::string TMainForm::ComboNetText() const {
  return ComboNet->currentText().toStdString();
}

void TMainForm::ListChosen(const QComboBox* list, int index, int& last_index,
                           void (TMainForm::*change)()) {
  const bool changed = index != last_index;
  last_index = index;
  if (changed || list->count() == 1) (this->*change)();
}

void TMainForm::ComboUsbChange() {
  SelectUsb();
}

void TMainForm::ComboNetChange() {
  SelectLAN();
}

void TMainForm::ComboUsbClick() {
  ListChosen(ComboUsb, FComboUsbIndex, FComboUsbIndex, &TMainForm::ComboUsbChange);
}

void TMainForm::ComboNetClick() {
  ListChosen(ComboNet, FComboNetIndex, FComboNetIndex, &TMainForm::ComboNetChange);
}

void TMainForm::BtnRefreshUsbClick() {
  EnumUSB(true);
}

int TMainForm::EnumUSB(bool show_messages) {
  TBusyScope busy(*this);
  // The heading, as a message or only in the log.
  Log(FLogId, std::string(kAsteriskLine));
  const std::string heading = "Enumerate ZRV2 USB devices";
  if (show_messages) {
    AddMessage(heading, 0);
  } else {
    Log(FLogId, "TMainForm.EnumUSB: " + heading);
  }

  // The USB device and the list go.
  FUpdater->DropDevice(upp_USB);
  std::string errors;
  int invalid = 0;
  ComboUsb->clear();
  FComboUsbIndex = -1;

  // An entry for each device with a serial number; the others are reported.
  const int32_t n = FUpdater->EnumUsbDevices(show_messages);
  for (int32_t i = 0; i < n; ++i) {
    const std::optional<TUsbDeviceEntry> entry = FUpdater->GetUsbDeviceEntry(i);
    if (!entry) continue;
    if (entry->HasSerialNumber) {
      ComboUsb->addItem(QString::fromStdString(entry->DisplayName), i);
      Log(FLogId, "TMainForm.EnumUSB: add " + entry->DisplayName);
    } else {
      // The board's name stays within its line of the box.
      const std::string msg =
          "USB state of Quiv Device " + ReplaceCRLF(entry->DisplayName, ' ') + " is invalid.";
      LogError(FLogId, "TMainForm.EnumUSB " + msg);
      errors += msg + "\r\n";
      ++invalid;
    }
  }
  // Qt makes the first entry added current; a choice is the user's or the caller's.
  SetComboUsbIndex(-1);

  // What was found, as a message or only in the log.
  const int count = ComboUsb->count();
  if (count >= 1) {
    Log(FLogId,
        "TMainForm.EnumUSB: " + (count == 1 ? std::string("ZRV2 USB device found")
                                            : std::to_string(count) + " ZRV2 USB devices found"));
  } else if (invalid > 0) {
    const std::string text =
        errors + (invalid == 1 ? "Please re-power Quiv Device and click Refresh button"
                               : "Please re-power Quiv Devices and click Refresh button");
    if (show_messages) {
      AddMessage(text, 3);
    } else {
      LogError(FLogId, "TMainForm.EnumUSB: " + text);
    }
  } else {
    const std::string text = "no ZRV2 USB devices found";
    if (show_messages) {
      AddMessage(text, 6);
    } else {
      LogWarn(FLogId, "TMainForm.EnumUSB: " + text);
    }
  }

  // The controls for what was found.
  UpdateControls();
  return count;
}

void TMainForm::SelectUsb() {
  if (ComboUsb->currentIndex() < 0) return;
  TBusyScope busy(*this);
  // The entry's engine index.
  Log(FLogId, std::string(kAsteriskLine));
  Log(FLogId, "TMainForm.SelectUsb");
  const int32_t index = ComboUsb->currentData().toInt();

  // The same device again changes nothing, unless its read failed: then it is read again. The
  // device's command logs hide passwords outside the professional edition.
  if (index == FUpdater->GetUsbDeviceIndex()) {
    if (SideRead(upp_USB)) return;
    Log(FLogId, "TMainForm.SelectUsb not read yet: " + FUpdater->GetDeviceDisplayName(upp_USB));
  } else {
    const std::optional<TUsbDeviceEntry> entry = FUpdater->GetUsbDeviceEntry(index);
    Log(FLogId, "TMainForm.SelectUsb old=" + FUpdater->GetDeviceDisplayName(upp_USB) +
                    ", new=" + (entry ? entry->DisplayName : std::string()));
    FSideRead[upp_USB] = false;
    FUpdater->SetUsbDevice(index, !FProfi);
  }

  // Read only a device the user keeps.
  if (KeepDevicePair(upp_USB, false)) CheckNewDevice(upp_USB);
}

void TMainForm::EnumLAN() {
  ComboNet->clear();
  ComboNet->addItem(kNewEntry);
  auto add = [this](const std::string& entry) {
    ComboNet->addItem(QString::fromStdString(entry));
    Log(FLogId, "TMainForm.EnumLAN add " + entry);
  };
  for (const std::string& h : FHosts) add(kHostPrefix + h);
  for (const std::string& a : FIPs) add(kIPPrefix + a);
  SetComboNetIndex(CurrentNetEntry());
}

int TMainForm::CurrentNetEntry() const {
  int index = FIP.empty() ? -1 : ComboNet->findText(QString::fromStdString(kIPPrefix + FIP));
  if (index < 0 && !FHost.empty()) {
    index = ComboNet->findText(QString::fromStdString(kHostPrefix + FHost));
  }
  return index;
}

void TMainForm::SelectLAN() {
  TBusyScope busy(*this);
  // The entry chosen.
  Log(FLogId, std::string(kAsteriskLine));
  Log(FLogId, "TMainForm.SelectLAN");
  const std::string t = ComboNetText();

  // A host: its stored address; an address: no host.
  if (t.rfind(kHostPrefix, 0) == 0) {
    FHost = t.substr(6);
    Log(FLogId, "TMainForm.SelectDevice selected host=" + FHost + " old IP=" + FIP);
    FIP = CanonicalIPv4(TrimBlanks(FSettings->ReadString(FHost, "")));
    Log(FLogId, "TMainForm.SelectDevice selected new IP=" + FIP);
  } else if (t.rfind(kIPPrefix, 0) == 0) {
    FHost.clear();
    FIP = t.substr(4);
  } else if (t == kNewEntry) {
    // "new": the address or host name asked for, and added to the lists.
    TFormIpInput* input = FWindows.FormIpInput;
    if (input == nullptr) return;
    input->SetIpInput(FHost.empty() ? FIP : FHost);
    if (input->ShowModal() != mrOk) {
      // The list shows the current choice again, so that "new" can be chosen once more.
      SetComboNetIndex(CurrentNetEntry());
      return;
    }
    FHost = input->DeviceHost();
    FIP = input->DeviceIP();
    if (!FHost.empty() && !Contains(FHosts, FHost)) {
      FHosts.push_back(FHost);
      ComboNet->addItem(QString::fromStdString(kHostPrefix + FHost));
      Log(FLogId, "TMainForm.SelectNet add Host=" + FHost);
    }
    if (!FHost.empty()) FSettings->WriteString(FHost, FIP);
    if (!Contains(FIPs, FIP)) {
      FIPs.push_back(FIP);
      ComboNet->addItem(QString::fromStdString(kIPPrefix + FIP));
      Log(FLogId, "TMainForm.SelectMet add IP=" + FIP);
    }
    SetComboNetIndex(ComboNet->findText(QString::fromStdString(kIPPrefix + FIP)));
    Log(FLogId, "TMainForm.SelectNet index=" + std::to_string(ComboNet->currentIndex()) + " -> " +
                    ComboNetText());
  } else {
    return;
  }

  // The device at the address, unless the engine has it already and read it.
  if (FIP.empty()) return;
  const std::string wanted = FHost.empty() ? FIP : FHost;
  if (FUpdater->GetDeviceDisplayName(upp_LAN) == wanted && SideRead(upp_LAN)) return;
  if (!FProfi) ClearLoginToken();
  FSideRead[upp_LAN] = false;
  FUpdater->SetNetDevice(FIP, FHost, !FProfi);
  if (KeepDevicePair(upp_LAN, true)) CheckNewDevice(upp_LAN);
}

// ---- The reads -------------------------------------------------------------------------------

void TMainForm::CheckNewDevice(TUp_ProcessorType side) {
  TBusyScope busy(*this);
  FSideRead[side] = false;
  const bool read = ReadNewDevice(side);
  FSideRead[side] = read && FUpdater->HasDevice(side);
  if (!read) ReadFailed(side);
}

bool TMainForm::ReadNewDevice(TUp_ProcessorType side) {
  TBusyScope busy(*this);
  const std::string side_text = TargetText(side);
  // The read's state and the controls for it.
  Log(FLogId, "CheckNewDevice " + side_text);
  SetRunState(rs_ReadDevice);
  UpdateControls();
  // Back at idle however the read ends.
  TAtExit idle([this] {
    SetRunState(rs_Idle);
    UpdateControls();
  });
  ClearProgress(side);

  // The old device's labels and configuration go; the windows' captions name the new one.
  Log(FLogId, std::string(kAsteriskLine));
  const std::string name = side == upp_LAN ? ComboNetText() : ComboUsbText();
  ClearDeviceInfo(side);
  ClearConfigForms();
  for (TConfigFormBase* form : {static_cast<TConfigFormBase*>(FWindows.ConfigFormESP),
                                static_cast<TConfigFormBase*>(FWindows.ConfigFormHRX)}) {
    if (form) form->UpdateCaption(QString::fromStdString(name), side);
  }

  // The device opened for the read.
  if (FUpdater->OpenDevice(side, false, true) != 0) {
    Log(FLogId, "TMainForm.CheckNewDevice open failed");
    return false;
  }

  // Closed however the read ends; a LAN device dropped meanwhile is gone already.
  TAtExit close([this, side] {
    FRun.SetLastRun(true);
    if (side == upp_USB || FUpdater->HasDevice(upp_LAN)) FUpdater->CloseDevice(side, true);
  });

  // The version; "Invalid parameter" drops the current address from the LAN list.
  ProgressTimer->start();
  FRun.SetLastRun(false);
  Log(FLogId, "TMainForm.CheckNewDevice Version einlesen von " + name);
  const int32_t r = FUpdater->GetDeviceFirmwareVersion(side);
  if (r != 0) {
    LogError(FLogId, "TMainForm.CheckNewDevice read version failed: " + ResultCodeText(r));
    if (r == upr_InvalidParameter) {
      RemoveFrom(FIPs, FIP);
      FIP.clear();
      EnumLAN();
    }
    return false;
  }

  // The labels, then the configuration: the one the partner read already, else the board's.
  DisplayUpdateDeviceInfo(side);
  if (FUpdater->RestoreReadConfigProgress(side)) {
    Log(FLogId, "TMainForm.CheckNewDevice(" + side_text + ") Configuration already read in");
    DisplayUpdateDeviceConfig(side, true);
  } else if (!FFpga) {
    Log(FLogId, "TMainForm.CheckNewDevice Flash einlesen von " + name);
    if (FUpdater->GetDeviceFlash(side) != 0) {
      LogError(FLogId, "TMainForm.CheckNewDevice GetDeviceFlash failed");
      return false;
    }
    DisplayUpdateDeviceConfig(side, false);
  }

  // For the FPGA function, the board's FPGA identifiers where it gives them.
  if (FFunction == ft_fpga) {
    if (side == upp_LAN && !FUpdater->IsJ1Board()) {
      // USB first: its choice clears the message list, which would take the message along.
      RbUSB->setChecked(true);
      AddMessage("ZRV2-J2: No FPGA access", 4);
      return true;
    }
    if (FFpga && FUpdater->GetFirmwareVersionNumber(side) < kFpgaAccessVersion) {
      AddMessage("Firmware version 1.32 needed for FPGA access", 4);
      return true;
    }
    Log(FLogId, "TMainForm.CheckNewDevice FPGA-IDs einlesen von " + name);
    std::string device_id, user_code, fpga_type;
    if (FUpdater->GetFpgaIDs(side, device_id, user_code, fpga_type) == 0) {
      SetText(LblFpgaDeviceID, device_id);
      SetText(side == upp_LAN ? LblNetFPGA : LblUsbFPGA, user_code);
      SetText(LblFPGA, user_code);
      SetText(LblFPGAtype, fpga_type);
      SetText(LblFpgaUserCode, user_code);
    }
  }

  // The file choice for the device, and whether both sides are one board.
  UpdateComboFile();
  UpdateFileFilter();
  CheckFilename(true);
  KeepDevicePair(side, false);
  return true;
}

bool TMainForm::KeepDevicePair(TUp_ProcessorType side, bool log_question) {
  if (FUpdater->CheckSameDevice()) return true;
  const char* question = side == upp_LAN ? kLanMismatch : kUsbMismatch;
  if (log_question) LogWarn(FLogId, "TMainForm.SelectDevice " + std::string(question));
  if (FPrompter.AskYesNo(this, question, FTitle)) return true;
  if (side == upp_LAN) {
    SetComboNetIndex(-1);
  } else {
    SetComboUsbIndex(-1);
  }
  FUpdater->DropDevice(side);
  return false;
}

void TMainForm::CheckFirmwareVersion(TUp_ProcessorType side) {
  TBusyScope busy(*this);
  FSideRead[side] = false;
  const bool read = ReadFirmwareVersion(side);
  FSideRead[side] = read && FUpdater->HasDevice(side);
  if (!read) ReadFailed(side);
}

bool TMainForm::ReadFirmwareVersion(TUp_ProcessorType side) {
  TBusyScope busy(*this);
  const std::string side_text = TargetText(side);
  // The read's state and the controls for it.
  SetRunState(rs_ReadVersion);
  UpdateControls();
  // Back at idle however the read ends.
  TAtExit idle([this] {
    SetRunState(rs_Idle);
    UpdateControls();
  });
  Log(FLogId, std::string(kAsteriskLine));
  Log(FLogId, "TMainForm.CheckFirmwareVersion " + side_text);

  // The device's name in the grid's header; its labels cleared.
  const std::string name = side == upp_LAN ? ComboNetText() : ComboUsbText();
  if (QTableWidgetItem* header =
          GridProgress->item(0, side == upp_LAN ? kLanNameColumn : kUsbNameColumn)) {
    header->setText(QString::fromStdString(name));
  }
  ClearDeviceInfo(side);

  // The device opened for the read.
  if (FUpdater->OpenDevice(side, false, true) != 0) {
    Log(FLogId, "TMainForm.CheckFirmwareVersion open failed");
    return false;
  }
  // Closed however the read ends.
  TAtExit close([this, side] {
    FRun.SetLastRun(true);
    FUpdater->CloseDevice(side, true);
  });

  // The version read into the labels.
  ProgressTimer->start();
  FRun.SetLastRun(false);
  Log(FLogId, "TMainForm.CheckFirmwareVersion Version einlesen von " + name);
  const int32_t r = FUpdater->GetDeviceFirmwareVersion(side);
  if (r != 0) {
    LogError(FLogId, "TMainForm.CheckFirmwareVersion read version failed: " + ResultCodeText(r));
    return false;
  }
  DisplayUpdateDeviceInfo(side);
  return true;
}

bool TMainForm::SideRead(TUp_ProcessorType side) const {
  return FSideRead[side] && FUpdater->HasDevice(side);
}

void TMainForm::ReadFailed(TUp_ProcessorType side) {
  // The status line and the labels no longer show the board read before.
  AddMessage("-", side == upp_USB ? 7 : 8);
  if (FProfi) {
    SetText(side == upp_LAN ? LblNetPartnerName : LblUsbPartnerName, "-");
  } else {
    // The shared firmware label keeps only the other side's version, where it shows it.
    const TUp_ProcessorType other = PartnerProcessor(side);
    const QString kept = SideRead(other)
                             ? QString::fromStdString(FUpdater->GetVersionInfo(other).FirmwareText)
                             : QString();
    const bool shown = !kept.isEmpty() && LblFirmwareVersion->text().contains(kept);
    LblFirmwareVersion->setText(shown ? kept : QString("-"));
  }
  // A run on both boards cannot start without this one: the user reads which are missing.
  if (!NeedsBothSides(FEdition, FFunction, FSubFunction)) return;
  const auto missing = [this, side](TUp_ProcessorType s) {
    return s == side || (FUpdater->HasDevice(s) && !FSideRead[s]);
  };
  AddMessage(MissingSidesText(FFunction, !missing(upp_USB), !missing(upp_LAN)), 3);
}

void TMainForm::RecheckFirmwareVersions() {
  LblFirmwareVersion->setText("-");
  if (FSubFunction == con_Both || FSubFunction == con_USB) CheckFirmwareVersion(upp_USB);
  if (FSubFunction == con_Both || FSubFunction == con_LAN) CheckFirmwareVersion(upp_LAN);
}

void TMainForm::RecheckDevices() {
  LblFirmwareVersion->setText("-");
  if (FSubFunction == con_Both || FSubFunction == con_USB) CheckNewDevice(upp_USB);
  if (FSubFunction == con_Both || FSubFunction == con_LAN) CheckNewDevice(upp_LAN);
}

void TMainForm::CheckNewConfig() {
  // The boards' new names and addresses, as the run wrote them.
  const std::vector<std::string> list = FUpdater->GetConfigAddresses();
  auto entry = [&list](size_t i) { return i < list.size() ? Dash(list[i]) : std::string("-"); };

  // The USB board's name: with USB only, the board is chosen again under its new name.
  const std::string usb_name = entry(0);
  Log(FLogId, "TMainForm.CheckNewConfig USB=" + usb_name);
  SetText(LblNetPartnerName, usb_name);
  if (usb_name != "-" && FSubFunction == con_USB &&
      FUpdater->GetDeviceDisplayName(upp_USB) != usb_name) {
    EnumUSB(false);
    SetComboUsbIndex(ComboUsb->findText(QString::fromStdString(usb_name)));
    SelectUsb();
  }

  // The LAN board's address: with LAN only, the board is chosen again at its new address.
  const std::string lan_addr = entry(1);
  Log(FLogId, "TMainForm.CheckNewConfig LAN=" + lan_addr);
  SetText(LblUsbPartnerName, lan_addr);
  SetText(LblIP, lan_addr);
  if (lan_addr != "-" && FSubFunction == con_LAN && FUpdater->GetNetDeviceIP() != lan_addr) {
    RemoveFrom(FIPs, lan_addr);
    Log(FLogId, "TMainForm.CheckNewConfig insert IP=" + lan_addr);
    FIPs.insert(FIPs.begin(), lan_addr);
    FIP = lan_addr;
    EnumLAN();
    SelectLAN();
    return;
  }

  // Otherwise the connection's devices are read again.
  RecheckDevices();
}

int32_t TMainForm::CheckLogin() {
  // A board that needs a login gets the token, asked for once when none is held.
  if (FUpdater->GetLoginNeeded()) {
    Log(FLogId, "TMainForm.CheckLogin: LoginNeeded");
    if (FLoginToken.empty() && FWindows.FormLogin != nullptr) {
      TBusyScope busy(*this);
      if (FWindows.FormLogin->ShowModal() == mrOk) {
        TByteArray token = FWindows.FormLogin->GetLoginToken();
        FLoginToken.assign(token.begin(), token.end());
        std::fill(token.begin(), token.end(), 0);
      }
    }
    if (FLoginToken.empty()) {
      AddMessage("Password missing", 3);
      Log(FLogId, std::string(kAsteriskLine50));
      return upr_InvalidParameter;
    }
  } else {
    // A board without a login needs no token.
    ClearLoginToken();
  }
  // The engine gets the token (empty without a login).
  FUpdater->SetPassword(FLoginToken);
  return 0;
}

void TMainForm::ClearLoginToken() {
  WipeBytes(FLoginToken);
}

// ---- What the labels and the configuration windows show ---------------------------------------

void TMainForm::DisplayUpdateDeviceInfo(TUp_ProcessorType side) {
  // The version record; the LAN side's address is the one connected to.
  TUp_VersionInfo vi = FUpdater->GetVersionInfo(side);
  if (side == upp_LAN) {
    const std::string ip = FUpdater->GetNetDeviceIP();
    if (ip != vi.IPText) {
      LogWarn(FLogId, "TMainForm.DisplayUpdateDeviceInfo(LAN) invalid version IP=" + vi.IPText +
                          " -> " + ip);
      vi.IPText = ip;
    }
  }

  // The board's MAC address from the device list, by its serial number.
  const std::optional<TQV_DeviceInfo> info =
      GlobalDeviceInfoList().FindBySerialNumber(vi.SerialNumber);
  const std::string mac = info ? Dash(info->MACText()) : std::string("-");
  const std::string serial = SerialText(vi.SerialNumber);

  if (FProfi) {
    // The professional edition: the side's own labels.
    if (side == upp_LAN) {
      SetText(LblNetSerialNumber, serial);
      SetText(LblNetFirmwareVersion, vi.FirmwareText);
      SetText(LblNetHW, vi.VariantText);
      SetText(LblNetFPGA, vi.HardwareText);
      SetText(LblNetMAC, mac);
    } else {
      SetText(LblUsbSerialNumber, serial);
      SetText(LblUsbFirmwareVersion, vi.FirmwareText);
      SetText(LblUsbHW, vi.VariantText);
      SetText(LblUsbFPGA, vi.HardwareText);
      SetText(LblUsbMAC, mac);
      SetText(LblUsbPartnerName, vi.IPText);
    }
  } else {
    // The standard edition: the shared labels. After both sides the firmware label shows both
    // versions.
    SetText(LblSerialNumber, serial);
    SetText(LblHW, vi.VariantText);
    SetText(LblIP, vi.IPText);
    const QString shown = LblFirmwareVersion->text();
    LblFirmwareVersion->setText(shown != "-"
                                    ? shown + " - " + QString::fromStdString(vi.FirmwareText)
                                    : QString::fromStdString(vi.FirmwareText));
    SetText(LblFPGA, vi.HardwareText);
    SetText(LblMAC, mac);
    SetText(LblFpgaHW, vi.VariantText);
    SetText(LblFpgaSerialNumber, serial);
    SetText(LblFpgaFirmwareVersion, vi.FirmwareText);
    SetText(LblFpgaUserCode, vi.HardwareText);
  }

  // The ESP window shows the items the firmware version has.
  if (FWindows.ConfigFormESP) FWindows.ConfigFormESP->SetFirmwareVersion(vi.VersionNumber());
}

void TMainForm::DisplayUpdateDeviceConfig(TUp_ProcessorType side, bool via_partner) {
  // The side and whether the configuration was read through the partner.
  Log(FLogId, "TMainForm.DisplayUpdateDeviceConfig(" + TargetText(side) +
                  ") viaPartner=" + (via_partner ? "True" : "False"));

  // The partner's name; on USB the partner's address becomes the current one.
  std::string p = FUpdater->GetPartnerName(side);
  if (side == upp_LAN) {
    SetText(LblNetPartnerName, Dash(p));
  } else {
    p = Dash(p);
    SetText(LblUsbPartnerName, p);
    SetText(LblIP, p);
    if (p != "-") {
      RemoveFrom(FIPs, p);
      Log(FLogId, "TMainForm.DisplayUpdateDeviceConfig(upp_Usb) insert IP=" + p);
      FIPs.insert(FIPs.begin(), p);
      FIP = p;
      EnumLAN();
    } else if (const std::string ip = FUpdater->GetUsbDeviceIP(); !ip.empty()) {
      LogError(FLogId, "TMainForm.DisplayUpdateDeviceConfig(upp_Usb) invalidIP=" + ip);
      if (FSubFunction != con_USB && ComboNetText().find(ip) != std::string::npos) {
        AddMessage("Selected LAN IP " + ip + " is invalid", 4);
        SetComboNetIndex(-1);
        FUpdater->DropDevice(upp_LAN);
      }
    }
  }

  // This side's configuration and its partner's.
  const TUp_ProcessorType own_side = via_partner ? PartnerProcessor(side) : side;
  TQV_FlashVariables own = FUpdater->GetFlashVariables(own_side);
  const TQV_FlashVariables partner = FUpdater->GetPartnerFlashVariables(own_side);

  // The differences, in the difference window and the write mask.
  if (TConfigFormDiff* diff = FWindows.ConfigFormDiff) {
    if (own.Differs(partner)) {
      diff->ListDifferences(own, partner);
      own.WriteMask |= diff->DiffMask();
    } else {
      diff->ClearDiff();
    }
  }

  // The configuration windows show it.
  if (FWindows.ConfigFormESP) {
    FWindows.ConfigFormESP->SetConfig(own);
    FWindows.ConfigFormESP->SetPartnerConfig(partner);
  }
  if (FWindows.ConfigFormHRX) FWindows.ConfigFormHRX->SetConfig(own);
  if (FFunction == ft_config) ShowConfigForm();
}

void TMainForm::ClearDeviceInfo(TUp_ProcessorType side) {
  if (!FProfi) {
    // Both sides share these; the firmware label is cleared by the re-reads.
    for (QLabel* label : {LblSerialNumber, LblHW, LblIP, LblFPGA, LblMAC, LblFpgaHW,
                          LblFpgaSerialNumber, LblFpgaFirmwareVersion, LblFpgaUserCode}) {
      label->setText("-");
    }
  } else if (side == upp_LAN) {
    for (QLabel* label :
         {LblNetSerialNumber, LblNetFirmwareVersion, LblNetHW, LblNetFPGA, LblNetMAC}) {
      label->setText("-");
    }
  } else {
    for (QLabel* label :
         {LblUsbSerialNumber, LblUsbFirmwareVersion, LblUsbHW, LblUsbFPGA, LblUsbMAC}) {
      label->setText("-");
    }
  }
}

void TMainForm::ClearConfigForms() {
  TQV_FlashVariables empty;
  empty.Clear();
  if (FWindows.ConfigFormESP) FWindows.ConfigFormESP->SetConfig(empty);
  if (FWindows.ConfigFormHRX) FWindows.ConfigFormHRX->SetConfig(empty);
}

}  // namespace qv
