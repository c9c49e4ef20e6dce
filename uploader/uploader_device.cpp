// The device operations every run rests on: opening and closing a side, the command path with
// its one repeat, the wait for sent commands and the status read.
#include <fmt/format.h>

#include <algorithm>

#include "devicelib/base_device.h"
#include "devicelib/device_commands.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "lan/network_device.h"
#include "uploader/display_name.h"
#include "uploader/uploader.h"
#include "usb/usb_device.h"

namespace qv {
namespace {

// OpenDevice compares this with the error text of OpenPort character for character. If the wording
// changed in one place only, a rejected password would stay stored.
constexpr std::string_view kInvalidPasswordText = "Login failed: invalid password";

// Time allowed for pending commands to go out, with a lower bound. If the time per command were
// 100 ms and the minimum 500 ms, 3 commands would get 500 ms and 8 would get 800 ms. A negative
// count is treated as zero.
uint64_t PendingWaitMs(const Timing& t, int32_t pending) {
  return std::max<uint64_t>(static_cast<uint64_t>(std::max(pending, 0)) * t.CmdSendPerCmdMs,
                            t.CmdSendMinMs);
}

}  // namespace

// Compares pointers, so it finds only the devices the uploader holds at this moment. The result -1
// means neither side and must be tested before it is used as a side.
int TQV_Uploader::SideOf(const TQV_BaseDevice* device) const {
  if (device != nullptr && device == FUsbDevice) return upp_USB;
  if (device != nullptr && device == FNetDevice.get()) return upp_LAN;
  return -1;
}

// Shows the cancel message and returns the code, so a caller can return it directly. Code that
// receives upr_Canceled should not show a message of its own.
int32_t TQV_Uploader::Canceled() {
  DoMessage(kCanceledText, 0);
  UpdateCancel();
  return upr_Canceled;
}

std::string TQV_Uploader::NetAddressText(TQV_BaseDevice& device) const {
  if (const auto* lan = dynamic_cast<const TQV_NetworkDevice*>(&device)) {
    return lan->DeviceAddress();
  }
  return device.GetIPAddress() + ":" + std::to_string(TQV_NetworkDevice::kCommandPort);
}

// ---- Opening and closing ---------------------------------------------------------------------

int32_t TQV_Uploader::OpenDevice(TUp_ProcessorType side, bool tools_mode, bool report_errors) {
  // The result is both returned and kept in FLastResult, and FOpenError is set on each path, so a
  // later caller can still learn why the opening failed.
  const std::string target = TargetText(side);
  LogLine(".OpenDevice " + target + " ToolsMode=" + BoolText(tools_mode));
  LogLine(kAsteriskLine);
  TQV_BaseDevice* device = GetDevice(side);
  if (device == nullptr) {
    {
      // The inner block releases the lock before the message is shown or logged.
      std::lock_guard lock(FStateLock);
      FOpenError = kDeviceMissingText;
    }
    if (report_errors) {
      DoMessage(kDeviceMissingText, 3);
    } else {
      LogErrorLine(kDeviceMissingText);
    }
    FLastResult.store(upr_DeviceMissing);
    LogLine(kAsteriskLine);
    return upr_DeviceMissing;
  }

  // These settings are made before OpenPort so that they already apply while the connection is
  // being set up.
  device->SetLowLevelLog(FLowLevelLog.load());
  device->ContextTool(tools_mode);
  device->SetOpt7019(true);
  auto* lan = side == upp_LAN ? dynamic_cast<TQV_NetworkDevice*>(device) : nullptr;
  if (side == upp_LAN) {
    if (lan != nullptr) lan->SetServerPort(FServerPort.load());
    ShowSplash("Connecting to " + NetAddressText(*device) + ". Please wait...", FLog.LogId);
  }

  std::string open_error;
  const bool opened = device->OpenPort(open_error);
  int32_t result = upr_NoError;
  if (opened) {
    LogLine("Connected to " + DeviceDisplayName(device));
    if (side == upp_LAN) {
      // Takes the port back from the device after connecting, so the next opening starts with the
      // port that was in use here.
      if (lan != nullptr) FServerPort.store(lan->ServerPort());
    } else {
      std::string usb_name;
      if (auto* usb = dynamic_cast<TQV_UsbDevice*>(device)) {
        usb->SetReportReadTries(1);
        usb_name = UsbNameText(usb->VID(), usb->PID(), usb->SerialNumber());
      }
      {
        // Both names change under one lock. If the device is not a TQV_UsbDevice, FUsbName becomes
        // empty while FDeviceName still gets the device path.
        std::lock_guard lock(FStateLock);
        FUsbName = usb_name;
        FDeviceName = device->DevicePath();
      }
      FWaitState.store(waitNotSet);
      LogLine(".OpenDevice.WaitState=waitNotSet");
    }
  } else {
    if (report_errors) {
      DoMessage(open_error, 3);
    } else {
      // A text of several lines (ping's output) stays one line of the log.
      LogErrorLine(ReplaceCRLF(open_error, ' '));
    }
    // Forgets the rejected password so that it is not used again for the next login.
    if (open_error == kInvalidPasswordText) {
      LogLine(".OpenDevice " + target + " reset password");
      std::lock_guard lock(FStateLock);
      FPassword.clear();
    }
    // No USB device is open now, so its names must not remain. A failed LAN opening leaves them
    // alone.
    if (side == upp_USB) {
      std::lock_guard lock(FStateLock);
      FUsbName.clear();
      FDeviceName.clear();
    }
    result = upr_OpenError;
  }
  {
    std::lock_guard lock(FStateLock);
    FOpenError = open_error;
  }
  HideSplash();
  FLastResult.store(result);
  LogLine(kAsteriskLine);
  return result;
}

// The name is taken before the port closes because it is logged again afterwards. The reader is
// dropped at the end, so a pointer obtained from GetReportDevice must be fetched again after this
// call.
void TQV_Uploader::CloseDevice(TUp_ProcessorType side, bool show_wait) {
  TQV_BaseDevice* device = GetDevice(side);
  if (device == nullptr) return;
  const std::string name = DeviceDisplayName(device);
  LogLine(".CloseDevice " + TargetText(side) + " " + name);
  if (side == upp_LAN && show_wait) {
    ShowSplash("Disconnecting from remote device. Please wait...", FLog.LogId);
  }
  device->ClosePort();
  HideSplash();
  ClearDeviceOpen(side);
  LogLine(".CloseDevice Disconnected from " + name);
  // The next use reads with a new reader.
  ReportSlot(side).reset();
}

void TQV_Uploader::ClearDeviceOpen(TUp_ProcessorType side) {
  TQV_BaseDevice* device = GetDevice(side);
  if (device == nullptr || !device->IsActive()) return;
  LogLine(".ClearDeviceOpen -> clear buffer");
  device->ReceiveBuffer().Clear();
  device->ReceiveBuffer().TakeBufferCleared();
}

// ---- Commands --------------------------------------------------------------------------------

int32_t TQV_Uploader::WriteDevice(TQV_BaseDevice& device, std::string_view command) {
  // A command goes through the side's reader if there is one, otherwise straight to the device.
  // With a reader, upr_NoError can mean that the command is queued and not yet sent;
  // WriteDeviceNow and WaitCmdsSend exist for callers that need it gone.
  if (CancelRequested(&device)) {
    LogErrorLine(".WriteDevice CancelUser");
    FLastResult.store(Canceled());
    return upr_Canceled;
  }
  const bool reset_cmd = command == kCmdReset;
  const int side = SideOf(&device);
  TQV_ReportDevice* reader =
      side >= 0 ? GetReportDevice(static_cast<uint8_t>(side), false) : nullptr;

  // A direct write that fails without leaving an error is a write error all the same.
  const auto write_directly = [&device](std::string_view bytes) {
    const bool ok = device.DeviceWrite(std::string(bytes));
    const QV_Result error = device.LastError();
    return ok ? QV_No_Err : (error == QV_No_Err ? QV_WriteError : error);
  };

  QV_Result result = QV_No_Err;
  if (reader != nullptr) {
    // SendCommand gets a copy, so the command itself stays intact for the repeat below.
    std::string sent(command);  // a failed send puts its error text in here
    result = reader->SendCommand(sent);
  } else {
    result = write_directly(command);
  }

  // Only a timeout is repeated, and only once: the result of the second attempt is final, even if
  // it is another timeout.
  if (result == QV_Err_RequestTimeout) {
    if (device.DeviceType() == QV_Remote && reset_cmd) {
      // The board may be restarting already: a second reset must not follow.
      LogLine(".WriteDevice.Timeout: DO NOT repeat reset cmd");
    } else {
      LogLine(".WriteDevice.Timeout: Repeat once");
      // The direct write reads LastError when it fails, so the old timeout must be gone or it
      // could be taken for the error of the repeat.
      device.ClearLastError();
      DoMessage("Sending command timed out, repeat it once", 0);
      LogLine("{" + device.CmdToLogText(command) + "}");
      PumpEvents();
      // The repeat goes past the reader and its queue, directly to the device.
      result = write_directly(command);
    }
  }

  int32_t code = upr_NoError;
  switch (result) {
    case QV_No_Err:
      code = upr_NoError;
      break;
    case QV_Err_ConnectFailed:
      code = upr_NoConnection;
      break;
    case QV_Err_RequestTimeout:
      code = upr_Timeout;
      break;
    case QV_Err_RequestDenied:
      code = upr_CommandDenied;
      break;
    default:
      // For a reset, an error without a case of its own is returned as upr_Timeout, so callers
      // cannot tell it from a real timeout by the code.
      if (reset_cmd) {
        LogLine(".WriteDevice failed after reset cmd");
        code = upr_Timeout;
      } else {
        code = upr_WriteError;
      }
      break;
  }
  FLastResult.store(code);
  return code;
}

// For callers that close the device next. It drives the reader itself until the queue is empty, so
// commands queued earlier go out as well.
int32_t TQV_Uploader::WriteDeviceNow(TQV_BaseDevice& device, std::string_view command) {
  const int32_t result = WriteDevice(device, command);
  const int side = SideOf(&device);
  TQV_ReportDevice* reader =
      side >= 0 ? GetReportDevice(static_cast<uint8_t>(side), false) : nullptr;
  if (result != upr_NoError || reader == nullptr || reader->CmdCount() == 0) return result;

  // The reader queued it behind the pacing delay of the command before; a close now would
  // drop it unsent.
  const uint64_t timeout = PendingWaitMs(FTiming, static_cast<int32_t>(reader->CmdCount()));
  const uint64_t start = GetTickMs();
  int32_t code = upr_NoError;
  while (reader->CmdCount() > 0) {
    if (CancelRequested(&device)) {
      LogErrorLine(".WriteDevice CancelUser");
      code = Canceled();
      break;
    }
    if (TicksSince(start) >= timeout) {
      LogErrorLine(fmt::format(".WriteDevice: queued command not sent within {}ms", timeout));
      code = upr_Timeout;
      break;
    }
    std::string text;
    if (reader->ProcessCommand(text) != QV_No_Err) {
      LogErrorLine(".WriteDevice: queued command failed: " + text);
      code = upr_WriteError;
      break;
    }
    // No pause after the last command, so the caller goes on at once.
    if (reader->CmdCount() > 0) SleepMs(FTiming.CmdSendPollMs);
  }
  // What is still queued after a failure is dropped, or it would go out with some later, unrelated
  // command.
  if (code != upr_NoError) reader->DeleteCommands();
  FLastResult.store(code);
  return code;
}

// Unlike WriteDeviceNow, this sends nothing itself; it watches the device's pending count fall.
int32_t TQV_Uploader::WaitCmdsSend(TQV_BaseDevice& device) {
  const int32_t pending = device.GetPendingCmdsCount();
  if (pending <= 0) {
    LogLine("WaitCmdsSend: no commands");
    return upr_NoError;
  }
  const uint64_t timeout = PendingWaitMs(FTiming, pending);
  const uint64_t start = GetTickMs();
  int32_t left = pending;
  // The count is taken first in the condition, and its last value decides the result: if the last
  // command went out just as the user canceled, left is 0 and the wait counts as successful.
  while ((left = device.GetPendingCmdsCount()) > 0 && !CancelRequested(&device) &&
         TicksSince(start) < timeout) {
    SleepMs(FTiming.CmdSendPollMs);
  }
  LogLine(fmt::format("WaitCmdsSend: max timeout={}ms, elapsed={}", timeout, TicksSince(start)));
  if (left > 0) {
    int32_t result = upr_Timeout;
    // A device error goes before a cancel, and a cancel before a plain timeout, when the reason
    // for the unsent commands is chosen.
    const QV_Result error = device.LastError();
    if (error != QV_No_Err) {
      LogLine(fmt::format("WaitCmdsSend failed Device error={} commands left={}",
                          ResultToText(error), left));
      result = upr_WriteError;
    } else if (CancelRequested(&device)) {
      LogLine(".WaitCmdsSend CancelUser");
      result = Canceled();
    } else {
      LogLine(fmt::format("WaitCmdsSend: Timeout commands left={}", left));
    }
    LogLine(fmt::format("WaitCmdsSend: delete commands {}", left));
    device.DeleteCommands();
    return result;
  }
  // Waits out the pause the device wants before its next command, so the caller can send at once.
  // A delay below 2 ms is ignored.
  const int32_t delay = device.GetDelayNextCmdMs();
  if (delay >= 2) {
    LogLine(fmt::format("WaitCmdsSend: command delay={}", delay));
    SleepMs(static_cast<uint64_t>(delay));
  }
  return upr_NoError;
}

// Returns whatever arrived first, which may be empty or shorter than expected; FLastResult then
// holds the reason. Callers should check the length before they use the bytes.
std::string TQV_Uploader::ReadStatus(TQV_BaseDevice& device, bool partner, std::string_view data,
                                     uint32_t expected_length) {
  // Taken before the write as the level to return to: with 0 pending here, the write may raise the
  // count to 1, and the wait ends when it is 0 again.
  const int32_t before = device.GetPendingCmdsCount();
  if (WriteDevice(device, StatusCmd(partner, data)) != upr_NoError) return {};

  // The command must go out first; a board that never takes it does not hold the caller.
  const uint64_t bound = PendingWaitMs(FTiming, device.GetPendingCmdsCount());
  const uint64_t start = GetTickMs();
  while (device.GetPendingCmdsCount() > before) {
    if (TicksSince(start) >= bound) {
      LogErrorLine(fmt::format(".ReadStatus: command not sent within {}ms", bound));
      FLastResult.store(upr_Timeout);
      return {};
    }
    SleepMs(FTiming.StatusPauseMs);
  }

  std::string answer;
  const uint64_t read_start = GetTickMs();
  for (;;) {
    // The first bytes to arrive end the wait; a short answer is not joined with later bytes. The
    // read comes before the time check, so it is tried at least once.
    device.ToolsRead(answer, expected_length);
    if (!answer.empty()) {
      LogLine(".ReadStatus " + BytesToHex(answer));
      break;
    }
    if (TicksSince(read_start) >= FTiming.StatusReadWindowMs) break;
    SleepMs(FTiming.StatusPauseMs);
  }
  // Marks a missing or short answer as a read error, but keeps a more specific code if one is
  // already stored.
  if (answer.size() != expected_length && FLastResult.load() == upr_NoError) {
    FLastResult.store(upr_ReadError);
  }
  return answer;
}

}  // namespace qv
