// Run control of the main window: the choice of function and connection, which controls are
// usable, Start and the progress timer that sees a run to its end. The decisions are
// run_control.h's; this file gathers their facts and carries them out.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "devicelib/logger.h"
#include "devicelib/tick.h"
#include "ui/config_form_diff.h"
#include "ui/config_form_esp.h"
#include "ui/config_form_hrx.h"
#include "ui/i_uploader.h"
#include "ui/main_form.h"
#include "ui/message_list.h"
#include "uploader/uploader.h"

namespace qv {
namespace {

// The FPGA edition erases nothing: it programs and verifies its built-in image.
constexpr bool kStreamErase = false;
constexpr bool kStreamProgram = true;
constexpr bool kStreamVerify = true;

QColor Rgb(uint32_t rgb) {
  return QColor::fromRgb(rgb);
}

// The message kind of a side's status line.
uint8_t StatusKind(TUp_ProcessorType side) {
  return side == upp_USB ? 7 : 8;
}

// Sets a flag for its lifetime (cleared also when an exception passes).
class TFlagScope {
 public:
  explicit TFlagScope(bool& flag) : FFlag(flag) { FFlag = true; }
  ~TFlagScope() { FFlag = false; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& FFlag;
};

// The font colour of a device panel: window text while enabled, silver when not.
void SetPanelTextColor(QWidget* panel, bool enabled) {
  const QColor color =
      enabled ? QApplication::palette().color(QPalette::WindowText) : Rgb(kColorSilver);
  if (panel->palette().color(QPalette::WindowText) == color) return;
  QPalette p = panel->palette();
  p.setColor(QPalette::WindowText, color);
  panel->setPalette(p);
}

}  // namespace

// ---- Function and connection ----------------------------------------------------------------

void TMainForm::FunctionClick(QObject* sender) {
  // The function of the radio button.
  TUpFunction function;
  if (sender == RbFirmware) {
    function = ft_firmware;
  } else if (sender == RbConfig) {
    function = ft_config;
  } else if (sender == RbFpga) {
    function = ft_fpga;
  } else if (sender == RbFactory) {
    function = ft_factory;
  } else {
    return;
  }
  TBusyScope busy(*this);
  FFunction = function;
  // The step names; the events run here: the busy scope keeps Start and the groups off meanwhile.
  Log(FLogId, "TMainForm.FunctionClick " + GetFunctionName(FFunction));
  SetProgressStepNames();
  QCoreApplication::processEvents();
  // The devices, the configuration windows and the messages of the old function go.
  const bool had_device = FUpdater->HasDevice(upp_USB) || FUpdater->HasDevice(upp_LAN);
  FUpdater->DropDevice(upp_USB);
  FUpdater->DropDevice(upp_LAN);
  if (FWindows.ConfigFormDiff) FWindows.ConfigFormDiff->close();
  if (FWindows.ConfigFormESP) FWindows.ConfigFormESP->close();
  if (FWindows.ConfigFormHRX) FWindows.ConfigFormHRX->close();
  ListBox->clear();
  // The connection the function allows.
  if (!FProfi && FFunction == ft_firmware) {
    RbBoth->setChecked(true);
  } else if ((FFunction == ft_config || FFunction == ft_fpga) && FSubFunction == con_Both) {
    (ComboUsb->count() > 0 ? RbUSB : RbLAN)->setChecked(true);
  }
  // The configuration timer and menu item for the configuration only.
  const bool config = FFunction == ft_config;
  if (config) {
    ConfigTimer->start();
  } else {
    ConfigTimer->stop();
  }
  cmdShowConfig->setEnabled(config);
  // The recent files and the filter of a function with a file.
  const bool with_file = FFunction == ft_firmware || FFunction == ft_fpga;
  if (with_file) {
    UpdateComboFile();
    UpdateFileFilter();
    CheckFilename(false);
  }
  // The groups and the Start button's caption for the function.
  GbFpga->setVisible(FFunction == ft_fpga);
  GbFile->setVisible(FProfi && with_file);
  PnlFileFpga->setVisible(FFunction == ft_fpga);
  BtnStart->setText(QString::fromStdString(GetFunctionName(FFunction)));
  PlaceStartButton();
  UpdateFileGroupHeight();
  UpdateControls();
  // The devices the user had are read again for the new function.
  if (!had_device) return;
  if (FSubFunction == con_Both) {
    SelectUsb();
    SelectLAN();
  } else if (FSubFunction == con_LAN) {
    SelectLAN();
  } else {
    SelectUsb();
  }
}

void TMainForm::SelectDeviceClick(QObject* sender) {
  // The messages go, unless a handler changes the connection itself. What the status lines said
  // is kept for the boards that stay read.
  const TUpConnection prev = FSubFunction;
  QString said[2];
  for (TUp_ProcessorType side : {upp_USB, upp_LAN}) {
    const int row = side == upp_USB ? 0 : 1;
    if (row < ListBox->count() && ListBox->Kind(row) == StatusKind(side)) {
      said[side] = ListBox->item(row)->text();
    }
  }
  if (!FBusy) ListBox->clear();
  // The connection of the radio button; a side no longer used drops its device and status.
  if (sender == RbBoth) {
    FSubFunction = con_Both;
    if (prev == con_LAN) AddMessage("-", 7);
    if (prev == con_USB) AddMessage("-", 8);
  } else if (sender == RbUSB) {
    FSubFunction = con_USB;
    FUpdater->DropDevice(upp_LAN);
    AddMessage("-", 8);
  } else if (sender == RbLAN) {
    FSubFunction = con_LAN;
    FUpdater->DropDevice(upp_USB);
    AddMessage("-", 7);
  } else {
    return;
  }
  // A change made by a handler itself stops here.
  Log(FLogId, "TMainForm.SelectDeviceClick SubFunction=" + GetConnectionName(FSubFunction));
  if (FBusy) return;
  TBusyScope busy(*this);
  // Only the used sides' lists are enabled.
  const bool usb_on = FSubFunction == con_Both || FSubFunction == con_USB;
  const bool lan_on = FSubFunction == con_Both || FSubFunction == con_LAN;
  for (QWidget* w : std::initializer_list<QWidget*>{PnlUsb, ComboUsb, BtnRefreshUsb}) {
    w->setEnabled(usb_on);
  }
  PnlLan->setEnabled(lan_on);
  ComboNet->setEnabled(lan_on);
  SetPanelTextColor(PnlUsb, usb_on);
  SetPanelTextColor(PnlLan, lan_on);
  // The USB side: its list (enumerated when empty) and its device read.
  if (usb_on) {
    Log(FLogId, "TMainForm.SelectDeviceClick -> USB");
    ClearProgress(upp_USB);
    if (ComboUsb->count() == 0 && EnumUSB(false) >= 1) SetComboUsbIndex(0);
    if (ComboUsb->currentIndex() < 0) {
      FUpdater->DropDevice(upp_USB);
    } else {
      SelectUsb();
    }
    if (!FUpdater->HasDevice(upp_USB)) ClearProgress(upp_USB);
  }
  // An HRX board has no LAN side: Both becomes USB.
  if (FSubFunction == con_Both && FUpdater->HasDevice(upp_USB) && FUpdater->IsHRXDevice()) {
    TFlagScope quiet(FBusy);
    Log(FLogId, "TMainForm.SelectDeviceClick SubFunction Both umbiegen auf USB wegen HRX");
    RbUSB->setChecked(true);
  } else if (lan_on) {
    // The LAN side: the chosen entry's device read (no entry or "new": no device).
    Log(FLogId, "TMainForm.SelectDeviceClick -> LAN");
    ClearProgress(upp_LAN);
    if (ComboNet->currentIndex() < 1) {
      FUpdater->DropDevice(upp_LAN);
    } else {
      SelectLAN();
    }
    if (!FUpdater->HasDevice(upp_LAN)) ClearProgress(upp_LAN);
  }
  // A board still read that was not read again says again what it said; a new read said it.
  for (TUp_ProcessorType side : {upp_USB, upp_LAN}) {
    const int row = side == upp_USB ? 0 : 1;
    const QString prefix = QString::fromStdString(TargetText(side) + ": ");
    const QString cleared = prefix + "-";
    if (!SideRead(side) || !said[side].startsWith(prefix) || said[side] == cleared) continue;
    const bool shown = row < ListBox->count() && ListBox->Kind(row) == StatusKind(side);
    if (!shown || ListBox->item(row)->text() == cleared) {
      AddMessage(said[side].mid(prefix.size()).toStdString(), StatusKind(side));
    }
  }
  // The file choice for the new connection.
  if (FFunction == ft_firmware || FFunction == ft_fpga) {
    UpdateComboFile();
    UpdateFileFilter();
    CheckFilename(true);
  }
  UpdateControls();
}

void TMainForm::SelectFpgaActionClick() {
  UpdateControls();
}

void TMainForm::ConfigTimerTimer() {
  UpdateControls();
}

// ---- Which controls are usable --------------------------------------------------------------

bool TMainForm::IsDeviceSelected() const {
  switch (FSubFunction) {
    case con_Both:
      return FUpdater->HasDevice(upp_USB) && FUpdater->HasDevice(upp_LAN);
    case con_LAN:
      return FUpdater->HasDevice(upp_LAN);
    case con_USB:
      return FUpdater->HasDevice(upp_USB);
  }
  return false;
}

TControlFacts TMainForm::ControlFacts() const {
  TControlFacts f;
  f.Idle = FRun.RunState() == rs_Idle && !FBusyDepth.Busy();
  f.Function = FFunction;
  f.Profi = FProfi;
  f.HrxReported = FUpdater->IsHRXDevice();
  f.HrxDevice = FUpdater->HasDevice(upp_USB) && f.HrxReported;
  f.RbBothSelected = RbBoth->isChecked();
  f.UsbEntries = ComboUsb->count();
  f.DeviceSelected = IsDeviceSelected();
  f.BothRun = NeedsBothSides(FEdition, FFunction, FSubFunction);
  f.UsbRead = SideRead(upp_USB);
  f.LanRead = SideRead(upp_LAN);
  f.FileTextEmpty = ComboFileText().isEmpty();
  f.EspModified = FWindows.ConfigFormESP != nullptr && FWindows.ConfigFormESP->IsModified();
  f.HrxModified = FWindows.ConfigFormHRX != nullptr && FWindows.ConfigFormHRX->IsModified();
  f.FpgaActionTicked =
      CbFpgaErase->isChecked() || CbFpgaProgram->isChecked() || CbFpgaVerify->isChecked();
  return f;
}

void TMainForm::UpdateControls() {
  ApplyControls(true);
}

void TMainForm::UpdateEnabledStates() {
  ApplyControls(false);
}

// full: also the selections the rules change (the forced connection runs SelectDeviceClick).
void TMainForm::ApplyControls(bool full) {
  const TControlStates s = DecideControls(ControlFacts());
  GbFunction->setEnabled(s.GbFunction);
  // RbBoth's own flag: in the standard edition its whole group is disabled as well.
  RbBoth->setEnabled(s.RbBoth);
  if (full && s.ClearComboNet) SetComboNetIndex(-1);
  if (full && s.Force != fc_None) (s.Force == fc_USB ? RbUSB : RbLAN)->setChecked(true);
  GbDevice->setEnabled(s.GbDevice);
  GbFile->setEnabled(s.FileControls);
  ComboFile->setEnabled(s.FileControls);
  BtnBrowse->setEnabled(s.FileControls);
  BtnFileInfo->setEnabled(s.BtnFileInfo);
  BtnStart->setEnabled(s.BtnStart);
  const QColor action = s.BtnStart ? Rgb(kColorCream) : palette().color(QPalette::Button);
  if (PnlAction->palette().color(QPalette::Window) != action) {
    QPalette p = PnlAction->palette();
    p.setColor(QPalette::Window, action);
    PnlAction->setPalette(p);
  }
}

// ---- Start -----------------------------------------------------------------------------------

void TMainForm::BtnStartClick() {
  // The reads and the boxes let events run while the write buttons of the configuration windows
  // stay live: a second start would run over the first.
  if (FBusyDepth.Busy() || FRun.RunState() != rs_Idle) {
    Log(FLogId, "TMainForm.BtnStartClick ignored: busy");
    return;
  }
  TBusyScope busy(*this);
  // A fresh message list for the run.
  Log(FLogId, std::string(kAsteriskLine));
  Log(FLogId, "TMainForm.BtnStartClick Function=" + GetFunctionName(FFunction));
  ClearMessages();
  // The configuration to write comes from the board's window.
  if (FFunction == ft_config) {
    const bool hrx = FUpdater->IsHRXDevice();
    TConfigFormBase* form = hrx ? static_cast<TConfigFormBase*>(FWindows.ConfigFormHRX)
                                : static_cast<TConfigFormBase*>(FWindows.ConfigFormESP);
    if (form == nullptr) return;
    std::string message = hrx ? FWindows.ConfigFormHRX->CheckInvalidInputs()
                              : FWindows.ConfigFormESP->CheckInvalidInputs();
    TQV_FlashVariables config;
    if (message.empty()) {
      const bool ok = hrx ? FWindows.ConfigFormHRX->GetConfig(config, message)
                          : FWindows.ConfigFormESP->GetConfig(config, message);
      if (ok) message.clear();
    }
    if (!message.empty()) {
      AddMessage(message, 3);
      form->show();
      form->raise();
      return;
    }
    FConfig = config;
    if (FConfig.WriteMask == 0) {
      AddMessage("Firmware configuration already set; remain unchanged", 1);
      return;
    }
  }
  // The controls are off from here on.
  UpdateControls();
  int32_t r = 0;
  // Whatever ends the start, a run that did not begin leaves the window idle, and the
  // configuration windows it locked usable again (no run's end would unlock them).
  struct TStartEnd {
    TMainForm& form;
    const int32_t& r;
    bool ui_disabled = false;
    ~TStartEnd() {
      if (r != upr_ThreadRunning) {
        form.SetRunState(rs_Idle);
        if (ui_disabled) {
          if (form.FWindows.ConfigFormESP) form.FWindows.ConfigFormESP->EnableUI();
          if (form.FWindows.ConfigFormHRX) form.FWindows.ConfigFormHRX->EnableUI();
        }
      }
      form.UpdateControls();
    }
  } start_end{*this, r};
  // The LAN board's login, where it needs one.
  if (CheckLogin() != 0) return;
  // Other users of the boards: the engine asks whether to go on.
  Log(FLogId, std::string(kAsteriskLine));
  Log(FLogId, "TMainForm.BtnStartClick CheckConnectedUser");
  if (FUpdater->CheckConnectedUser() != 0) return;
  // The run for the edition, function and connection, started.
  const TStartPlan plan = PlanStart(FEdition, FFunction, FSubFunction);
  if (!plan.FunctionLine.empty()) {
    Log(FLogId, std::string(kAsteriskLine));
    Log(FLogId, plan.FunctionLine);
  }
  SetRunState(plan.State);
  if (plan.Operation == so_Config) {
    if (FWindows.ConfigFormESP) FWindows.ConfigFormESP->DisableUI();
    if (FWindows.ConfigFormHRX) FWindows.ConfigFormHRX->DisableUI();
    start_end.ui_disabled = true;
  }
  Log(FLogId, plan.OperationLine);
  const bool stream = plan.Operation == so_FpgaStream;
  FRunDone = RunDoneText(FFunction, stream ? kStreamErase : CbFpgaErase->isChecked(),
                         stream ? kStreamProgram : CbFpgaProgram->isChecked(),
                         stream ? kStreamVerify : CbFpgaVerify->isChecked());
  r = StartOperation(plan);
  if (plan.Operation == so_Config) FConfig.Init();
  ProgressTimer->start();
  FRun.SetLastRun(false);
}

int32_t TMainForm::StartOperation(const TStartPlan& plan) {
  switch (plan.Operation) {
    case so_UpdateStream:
      return FUpdater->DoUpdateStream();
    case so_Update:
      return FUpdater->DoUpdate(plan.Side);
    case so_UpdateBoth:
      return FUpdater->DoUpdateBoth();
    case so_Config:
      return FUpdater->DoConfig(plan.Side, FConfig);
    case so_FpgaStream:
      return FUpdater->DoFpgaStream(plan.Side, ufk_MicroSemi, kStreamErase, kStreamProgram,
                                    kStreamVerify);
    case so_Fpga:
      return FUpdater->DoFpga(plan.Side, ComboFileText().toStdString(), CbFpgaErase->isChecked(),
                              CbFpgaProgram->isChecked(), CbFpgaVerify->isChecked());
    case so_FactoryPartition:
      return FUpdater->DoFactoryPartition(plan.Side);
    case so_FactoryBoth:
      return FUpdater->DoFactoryBoth();
  }
  return upr_InvalidParameter;
}

// ---- The progress timer ----------------------------------------------------------------------

bool TMainForm::ProgressTimerActive() const {
  return ProgressTimer->isActive();
}

void TMainForm::SetPanelColor(QWidget* panel, bool active) {
  QPalette p = panel->palette();
  p.setColor(QPalette::Window,
             active ? Rgb(kColorLightGreen) : QApplication::palette().color(QPalette::Button));
  panel->setPalette(p);
  panel->setAutoFillBackground(true);
}

void TMainForm::ProgressTimerTimer() {
  TRunTick tick;
  tick.Progress = FUpdater->GetProgressSnapshot();
  tick.UsbActive = FUpdater->IsDeviceActive(upp_USB);
  tick.LanActive = FUpdater->IsDeviceActive(upp_LAN);
  tick.ModalOpen = QApplication::activeModalWidget() != nullptr;
  tick.NowMs = TickSource().NowMs();
  tick.ThreadRunning = [this] { return FUpdater->GetThreadRunning(); };
  tick.TokenHeld = [this] { return FUpdater->HoldsPassword(FLoginToken); };
  const TRunActions a = FRun.Tick(tick);
  if (a.UpdateGrid) UpdateProgressGrid(FRun.Progress());
  if (a.UsbPanelActive) SetPanelColor(PnlUsb, *a.UsbPanelActive);
  if (a.LanPanelActive) SetPanelColor(PnlLan, *a.LanPanelActive);
  for (const TRunLogLine& line : a.Log) {
    if (line.Warning) {
      LogWarn(FLogId, line.Text);
    } else {
      Log(FLogId, line.Text);
    }
  }
  for (TUp_ProcessorType side : a.Close) FUpdater->CloseDevice(side);
  if (a.ResetToken) ClearLoginToken();
  if (a.StopTimer) ProgressTimer->stop();
  if (a.Ended) EndRun(*a.Ended);
}

// The check is posted: a timer does not fire while its own slot runs, and the check needs the
// progress timer for its grid rows. The window stays busy until the check has run.
void TMainForm::EndRun(TUpRunState state) {
  if (SetRunState(rs_Idle)) return;  // a pending close takes the check's place
  FPostRunBusy = std::make_unique<TBusyScope>(*this);
  UpdateControls();
  // The check starts the steps afresh: what the run did is said before (a failure said so).
  for (const std::string& line : RunDoneLines(FUpdater->GetRunResults(), FRunDone)) {
    AddMessage(line, 0);
  }
  QTimer::singleShot(0, this, [this, state] {
    FGuard.Run("ProgressTimerTimer", [this, state] {
      const std::unique_ptr<TBusyScope> held = std::move(FPostRunBusy);
      if (!FClosePending) PostRunCheck(state);
    });
  });
}

void TMainForm::PostRunCheck(TUpRunState state) {
  if (state == rs_Config) {
    CheckNewConfig();
  } else if (state == rs_Fpga) {
    RecheckDevices();
  } else {
    RecheckFirmwareVersions();
  }
}

}  // namespace qv
