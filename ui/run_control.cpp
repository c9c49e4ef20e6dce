/*
 * Holds the main window's decisions as plain functions plus one small state machine.
 * DecideControls turns gathered facts into control states, PlanStart maps edition, function and
 * connection to an operation, and NeedsBothSides asks PlanStart rather than repeating its rules.
 * TRunController follows a run across ticks: while a run state is set it waits for the workers to
 * stop, sets FLastRun, and on later ticks waits for the devices before it reports the end. Tick
 * touches no window; it returns what is to be done as TRunActions.
 */
#include "ui/run_control.h"

namespace qv {

std::string GetFunctionName(uint8_t function) {
  switch (function) {
    case ft_firmware:
      return "Update Firmware";
    case ft_config:
      return "Write Configration";
    case ft_fpga:
      return "Update FPGA";
    case ft_factory:
      return "Reset to factory partition";
    default:
      return {};
  }
}

std::string GetConnectionName(uint8_t connection) {
  switch (connection) {
    case con_Both:
      return "Both";
    case con_LAN:
      return "LAN";
    case con_USB:
      return "USB";
    default:
      return {};
  }
}

// The lists are static, so the returned reference stays valid after the call; a value outside the
// four functions gets the empty list, which leaves its rows without steps.
const std::vector<TUp_ProgressStep>& FunctionSteps(TUpFunction function) {
  static const std::vector<TUp_ProgressStep> kFirmware = {
      ustep_ReadVersion, ustep_ReadConfig, ustep_TransmitCode, ustep_Program, ustep_Reset};
  static const std::vector<TUp_ProgressStep> kConfig = {ustep_ReadVersion, ustep_ReadConfig,
                                                        ustep_WriteConfig, ustep_Reset};
  static const std::vector<TUp_ProgressStep> kFpga = {ustep_ReadVersion, ustep_ReadConfig,
                                                      ustep_ReadIDs,     ustep_TransmitCode,
                                                      ustep_Program,     ustep_Reset};
  static const std::vector<TUp_ProgressStep> kFactory = {ustep_ReadVersion, ustep_ReadConfig,
                                                         ustep_Reset};
  static const std::vector<TUp_ProgressStep> kNone;
  switch (function) {
    case ft_firmware:
      return kFirmware;
    case ft_config:
      return kConfig;
    case ft_fpga:
      return kFpga;
    case ft_factory:
      return kFactory;
  }
  return kNone;
}

std::optional<TUp_ProgressStep> StepOfRow(TUpFunction function, int row) {
  const std::vector<TUp_ProgressStep>& steps = FunctionSteps(function);
  // Row 0 is the header, so row n shows steps[n - 1]: ft_config has four steps, row 4 gives
  // ustep_Reset and row 5 nothing.
  if (row < 1 || row > static_cast<int>(steps.size())) return std::nullopt;
  return steps[row - 1];
}

int64_t GridPercent(const TUp_Progress& record) {
  if (record.State == ups_Done) return 100;
  return ProgressPercent(record);
}

std::string RowCaption(TUpFunction function, int row) {
  const std::optional<TUp_ProgressStep> step = StepOfRow(function, row);
  if (!step) return "-";
  switch (*step) {
    case ustep_ReadVersion:
      return "Read version";
    case ustep_ReadConfig:
      return "Read config";
    case ustep_ReadIDs:
      return "Read IDs";
    case ustep_WriteConfig:
      return "Write config";
    case ustep_TransmitCode:
      return "Transmit code";
    case ustep_Program:
      return function == ft_fpga ? "FPGA action" : "Program";
    case ustep_Reset:
      return "Reset";
  }
  return "-";
}

TControlStates DecideControls(const TControlFacts& f) {
  TControlStates s;
  const bool firmware_or_factory = f.Function == ft_firmware || f.Function == ft_factory;
  const bool firmware_or_fpga = f.Function == ft_firmware || f.Function == ft_fpga;
  s.GbFunction = f.Idle;
  if (f.HrxDevice) {
    s.RbBoth = false;
    s.ClearComboNet = true;
  } else {
    s.RbBoth = firmware_or_factory;
  }
  // Both is usable for firmware and factory without an HRX device. If it is ticked when the
  // function becomes ft_config, one entry in ComboUsb forces USB and none forces LAN; an HRX
  // device forces USB whatever the count.
  if (f.RbBothSelected && !s.RbBoth) {
    s.Force = f.HrxDevice || f.UsbEntries >= 1 ? fc_USB : fc_LAN;
  }
  s.GbDevice = f.Idle;
  s.FileControls = f.Idle && firmware_or_fpga;
  s.BtnFileInfo = f.Idle && f.Function == ft_fpga && !f.FileTextEmpty;
  bool start = f.Idle && f.DeviceSelected;
  // Without Profi an empty file text does not hold Start back.
  if (f.Profi && firmware_or_fpga) start = start && !f.FileTextEmpty;
  if (f.Function == ft_config) {
    // Once HRX is reported, changes on the ESP side alone are not enough: both flags must be set.
    start = start && f.EspModified && (!f.HrxReported || f.HrxModified);
  }
  if (f.Function == ft_fpga) start = start && f.FpgaActionTicked;
  if (f.BothRun) start = start && f.UsbRead && f.LanRead;
  s.BtnStart = start;
  return s;
}

std::string RunDoneText(TUpFunction function, bool erase, bool program, bool verify) {
  switch (function) {
    case ft_firmware:
      return "Firmware update done";
    case ft_config:
      return "Configuration written";
    case ft_factory:
      return "Factory partition started";
    case ft_fpga:
      break;
  }
  std::vector<std::string> actions;
  if (erase) actions.emplace_back("erased");
  if (program) actions.emplace_back("programmed");
  if (verify) actions.emplace_back("verified");
  std::string text = "FPGA";
  for (size_t i = 0; i < actions.size(); ++i) {
    // The separator depends on the place: three actions give "FPGA erased, programmed and
    // verified", two are joined by "and" alone, and none leaves "FPGA".
    text += i == 0 ? " " : i + 1 == actions.size() ? " and " : ", ";
    text += actions[i];
  }
  return text;
}

std::vector<std::string> RunDoneLines(const TUp_RunResults& results, const std::string& done) {
  std::vector<std::string> lines;
  for (const TUp_ProcessorType side : {upp_USB, upp_LAN}) {
    const std::optional<int32_t>& result = results[side];
    // A side without a result is skipped, not taken as a success.
    if (!result || *result != upr_NoError) continue;
    lines.push_back(TargetText(side) + ": " + done);
  }
  return lines;
}

TStartPlan PlanStart(const TEditionFlags& edition, TUpFunction function, TUpConnection connection) {
  TStartPlan p;
  const bool is_net = connection != con_USB;
  p.Side = is_net ? upp_LAN : upp_USB;
  const std::string prefix = "TMainForm.BtnStartClick ";
  const std::string side_text = is_net ? "(Net)" : "(USB)";
  switch (function) {
    case ft_firmware:
      p.State = rs_Firmware;
      p.FunctionLine = prefix + "ft_firmware";
      // Profi is tested before the connection, so con_Both without it still plans so_UpdateStream.
      if (!edition.Profi) {
        p.Operation = so_UpdateStream;
        p.OperationLine = prefix + "DoUpdateStream";
      } else if (connection == con_Both) {
        p.Operation = so_UpdateBoth;
        p.OperationLine = prefix + "DoUpdateBoth";
      } else {
        p.Operation = so_Update;
        p.OperationLine = prefix + "DoUpdate" + side_text;
      }
      break;
    case ft_config:
      p.State = rs_Config;
      p.FunctionLine = prefix + "ft_config";
      p.Operation = so_Config;
      p.OperationLine = prefix + "DoConfig" + side_text;
      break;
    case ft_fpga:
      p.State = rs_Fpga;
      p.FunctionLine = prefix + "ft_fpga";
      if (edition.Fpga) {
        p.Operation = so_FpgaStream;
        // Overrides the side taken from the connection: this operation is planned for USB even
        // when LAN is chosen.
        p.Side = upp_USB;
        p.OperationLine = prefix + "DoFpgaStream(USB, ft_MicroSemi)";
      } else {
        p.Operation = so_Fpga;
        p.OperationLine = prefix + "DoFpga" + side_text;
      }
      break;
    case ft_factory:
      p.State = rs_Factory;
      if (connection == con_Both) {
        p.Operation = so_FactoryBoth;
        p.OperationLine = prefix + "DoFactoryBoth";
      } else {
        p.Operation = so_FactoryPartition;
        p.OperationLine = prefix + "DoFactory" + side_text;
      }
      break;
  }
  return p;
}

bool NeedsBothSides(const TEditionFlags& edition, TUpFunction function, TUpConnection connection) {
  if (connection != con_Both) return false;
  // ft_config with con_Both plans so_Config, which has one side (LAN), so the answer is false.
  switch (PlanStart(edition, function, connection).Operation) {
    case so_UpdateStream:  // the built-in images go to both boards
    case so_UpdateBoth:
    case so_FactoryBoth:
      return true;
    default:
      return false;
  }
}

std::string MissingSidesText(TUpFunction function, bool usb_read, bool lan_read) {
  if (usb_read && lan_read) return {};
  // With USB read and LAN not, ft_firmware gives "LAN board not read: Update Firmware needs both
  // boards".
  const std::string sides = !usb_read && !lan_read ? "USB and LAN boards"
                            : !usb_read            ? "USB board"
                                                   : "LAN board";
  return sides + " not read: " + GetFunctionName(function) + " needs both boards";
}

void TRunController::SetLastRun(bool on) {
  FLastRun = on;
  // Each call starts the wait for the devices afresh; an old start time would make the limit pass
  // too early.
  FActiveSince.reset();
}

void TRunController::SetProgress(const TUp_ProgressArray& progress) {
  for (int i = 0; i < kProgressSideSlots; ++i) FProgress[i] = progress[i];
}

TRunActions TRunController::Tick(const TRunTick& tick) {
  TRunActions a;
  const std::string prefix = "TMainForm.ProgressTimerTimer ";
  // The records, when they changed.
  for (int i = 0; i < kProgressSideSlots; ++i) {
    if (!FProgress[i].Equals(tick.Progress[i])) {
      SetProgress(tick.Progress);
      a.UpdateGrid = true;
      // One difference is enough, as SetProgress copies the slots together.
      break;
    }
  }
  // The panels follow their devices.
  if (tick.UsbActive != FUsbPanel) a.UsbPanelActive = FUsbPanel = tick.UsbActive;
  if (tick.LanActive != FLanPanel) a.LanPanelActive = FLanPanel = tick.LanActive;

  // After the workers: the end once no device is active any more.
  if (FLastRun) {
    if (FUsbPanel || FLanPanel) {
      if (!FActiveSince) FActiveSince = tick.NowMs;
      // With a device first seen active at 5000 ms, a tick at 14999 logs and returns, one at 15000
      // goes on to close it. The return leaves the run state set, so the end is not reported yet.
      if (tick.NowMs - *FActiveSince < kStillActiveLimitMs) {
        a.Log.push_back({false, prefix + (FUsbPanel ? "LastRun, but UsbDevice still connected"
                                                    : "LastRun, but NetDevice still connected")});
        return a;
      }
      // A device that never stops being active would keep the run, and so the window, alive.
      for (TUp_ProcessorType side : {upp_USB, upp_LAN}) {
        if (!(side == upp_USB ? FUsbPanel : FLanPanel)) continue;
        a.Close.push_back(side);
        a.Log.push_back({true, prefix + "LastRun, " +
                                   (side == upp_USB ? "UsbDevice" : "NetDevice") +
                                   " still active after 10 s -> CloseDevice"});
      }
      // The flags are cleared without waiting for the device. If a modal box holds the end back
      // and a later tick still finds the device active, its flag comes back and the ten seconds
      // start again.
      if (FUsbPanel) a.UsbPanelActive = FUsbPanel = false;
      if (FLanPanel) a.LanPanelActive = FLanPanel = false;
    }
    FActiveSince.reset();
    // Returns before StopTimer and Ended are set; FLastRun stays true, so a later tick gets here
    // again.
    if (tick.ModalOpen) return a;
    a.Log.push_back({false, prefix + "LastRun -> disable ProgressTimer"});
    a.StopTimer = true;
    // Ended takes the state before it turns idle; without a run state the timer stops and no end
    // is reported.
    if (IsRunState(FRunState)) {
      a.Ended = FRunState;
      FRunState = rs_Idle;
    }
    return a;
  }

  // The workers' end.
  if (IsRunState(FRunState) && tick.ThreadRunning && !tick.ThreadRunning()) {
    a.Log.push_back({false, prefix + "not FUpdater.ThreadRunning -> LastRun"});
    SetLastRun(true);
    if (tick.TokenHeld && !tick.TokenHeld()) {
      a.Log.push_back({false, prefix + "reset password"});
      a.ResetToken = true;
    }
  }
  return a;
}

}  // namespace qv
