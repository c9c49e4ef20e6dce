// Lost connections: what a stopped reader thread means for the device, and the recovery that
// closes, reopens and resumes the stream where it stopped.
#include <fmt/format.h>

#include <exception>
#include <string>

#include "devicelib/device_commands.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "usb/usb_device.h"

namespace qv {
namespace {

constexpr std::string_view kHardwareFaultText =
    "UsbDevice does not send measurement data: Please check measurement hardware!";
constexpr std::string_view kInterruptedText =
    "UsbDevice: Data transfer interrupted. Please wait...";
constexpr std::string_view kResettedText = "Device resetted!";
constexpr std::string_view kRestartedText = "Data lost! Data transfer restarted";

// Ends a recovery however its steps end.
class RecoverEnd {
 public:
  // Keeps a reference to the flag and does not set it: the caller stores true first, and the flag
  // must outlive this object.
  RecoverEnd(std::atomic<bool>& running, int32_t logger_id)
      : running_(running), logger_id_(logger_id) {}
  // Runs on every way out of RecoverFromUSBError, early returns included. If the flag stayed true,
  // each later recovery would cancel itself.
  ~RecoverEnd() {
    running_.store(false);
    Log(logger_id_, "##### TQV_UsbDevice.RecoverFromUSBError END ###############");
  }
  RecoverEnd(const RecoverEnd&) = delete;
  RecoverEnd& operator=(const RecoverEnd&) = delete;

 private:
  std::atomic<bool>& running_;
  int32_t logger_id_;
};

}  // namespace

// For HID, false means that there is nothing to report: no thread, a thread still running, or a
// recovery that did not end in QV_DeviceNotConnected. CDC devices follow their own rules in
// CDCCheckThreadEnd.
bool TQV_UsbDevice::CheckThreadEnd() {
  if (DeviceType() == QV_CDC) return CDCCheckThreadEnd();
  if (!hid_->HasThread() || !hid_->ThreadSuspended()) return false;
  if (AutoRecover()) {
    RecoverFromUSBError();
    return LastError() == QV_DeviceNotConnected;
  }
  SetLastError(QV_HardwareFault, std::string(kHardwareFaultText));
  LogError(LoggerID(), std::string(kHardwareFaultText) + " -> no recover");
  return true;
}

// Handles three states: no thread, a terminated thread, and a live one whose reconnect may have
// timed out. True means that the connection was found ended, even when the recovery started here
// has already reopened it.
bool TQV_UsbDevice::CDCCheckThreadEnd() {
  bool result = false;
  std::shared_ptr<TQV_UsbThread> thread = Thread();
  if (!thread) {
    Log(LoggerID(), "TQV_UsbDevice.CDCCheckThreadEnd: Thread=nil");
    result = true;
    // A recovery that could not reopen the device leaves this flag set, so repeated calls without
    // a thread keep trying.
    if (recover_needed_.load()) RecoverFromUSBError();
  } else if (thread->Terminated()) {
    Log(LoggerID(), "TQV_UsbDevice.CDCCheckThreadEnd: Thread terminated");
    const bool timed_out = thread->GetLastErrorCode() == kThreadTimeoutCode;
    bool no_recover = false;
    if (timed_out) {
      SetLastError(QV_WriteError, "Writing to USB device failed: timeout");
    } else if (!ToolsMode() && !ResetCmdSet() && !IsHRX()) {
      no_recover = !AutoRecover();
    }
    if (timed_out && !closing_.load()) {
      if (reconnected_.load() && PeerType() == QV_Peer_ESP) {
        LogError(LoggerID(),
                 "TQV_UsbDevice.CDCCheckThreadEnd: after timeout ESP reconnect failed -> reset "
                 "device");
        DeviceWrite(std::string(kCmdReset));
        thread->SetDeviceResetted();
      } else {
        Log(LoggerID(), "TQV_UsbDevice.CDCCheckThreadEnd: after timeout -> send stop cmd");
        thread->DeleteCommands(this);
        if (!SendStopCmd()) {
          LogError(LoggerID(),
                   "TQV_UsbDevice.CDCCheckThreadEnd: SendStopCmd failed " + LastErrorText());
        }
      }
    }
    // Only the owner closes the port and frees the thread. shared_user_ records which side this
    // device was on, and RecoverFromUSBError chooses its close and reopen steps by it.
    if (thread->GetOwner() == this) {
      try {
        thread->CloseUSB();
      } catch (const std::exception& e) {
        LogException(LoggerID(), "TQV_UsbDevice.CDCCheckThreadEnd CloseUSB failed", e);
        // The exception becomes an OS error and goes no further, so the ended thread is still
        // freed below.
        SetOSError(kCloseExceptionCode, e.what());
      }
      Log(LoggerID(), "TQV_UsbDevice.CDCCheckThreadEnd Free CDC Thread");
      FreeThread(thread, false);
      shared_user_.store(false);
    } else {
      Log(LoggerID(), "TQV_UsbDevice.CDCCheckThreadEnd: SLAVE no close");
      // Left, so that the master's later use of the ended thread never reaches this device.
      LeaveThread(thread, thread->RemoveDevice(this));
      shared_user_.store(true);
    }
    // Gives up this function's reference before recovery opens a new connection; otherwise the old
    // thread object would live on until the function returns.
    thread.reset();

    result = true;
    if (too_many_users_.load()) {
      Log(LoggerID(),
          "TQV_UsbDevice.CDCCheckThreadEnd: UsbDevice reports too many users -> no recover");
    } else if (no_recover) {
      SetLastError(QV_HardwareFault, std::string(kHardwareFaultText));
      LogError(LoggerID(), "TQV_UsbDevice.CDCCheckThreadEnd: " + std::string(kHardwareFaultText) +
                               " -> no recover");
    } else if (LastError() != QV_WriteError && !closing_.load()) {
      const uint64_t last = last_interruption_tick_.load();
      // Data arrived since the last interruption: a new burst.
      if (last != 0 && last < ReceiveBuffer().LastWriteTick()) interruption_count_.store(0);
      // Only the first interruption of a burst sets the error; repeats leave the last error as it
      // is and just raise the count.
      if (interruption_count_.load() == 0) {
        if (ResetCmdSet()) {
          SetLastError(QV_Err_DeviceResetted, std::string(kResettedText));
        } else {
          SetLastError(QV_Err_DataTransferInterrupted, std::string(kInterruptedText));
        }
      }
      last_interruption_tick_.store(GetTickMs());
      const int32_t count = interruption_count_.fetch_add(1) + 1;
      LogError(LoggerID(), fmt::format("TQV_UsbDevice.CDCCheckThreadEnd: {} ({}) ErrorCode={}",
                                       LastErrorText(), count, ResultToText(LastError())));
      StorePortOpen(false);
      RecoverFromUSBError();
    }
  } else {
    bool reconnecting = reconnected_.load();
    if (!reconnecting) {
      // The lock covers both fetching the owner and calling through its pointer. A shared user has
      // to ask, because the reconnect may be recorded on the owner only.
      const auto lock = thread->HoldLock();
      IUsbThreadUser* owner = thread->GetOwner();
      reconnecting = owner != nullptr && owner != this && owner->Reconnected();
    }
    if (reconnecting) {
      Log(LoggerID(), "TQV_UsbDevice.CDCCheckThreadEnd isReconnected " + LastErrorText());
      reconnect_timeout_ms_.store(kReconnectTimeoutMs);
      const uint64_t tick = reconnect_tick_.load();
      // A tick of 0 means that no reconnect time was stored, so nothing can time out. The tick is
      // this device's own, even when the owner is the one reconnecting.
      if (tick != 0 && TicksSince(tick) > reconnect_timeout_ms_.load()) {
        LogError(LoggerID(),
                 fmt::format("TQV_UsbDevice.CDCCheckThreadEnd isReconnected timed out ({}) -> "
                             "recover",
                             reconnect_timeout_ms_.load()));
        result = true;
        thread.reset();
        RecoverFromUSBError();
      }
    }
  }

  // The exchange reads and clears the flag in one step, so an overflow is reported once. Coming
  // last, its error replaces one set above.
  if (buffer_overflow_.exchange(false)) {
    const std::string text = "UsbDevice: Receive buffer overflow, buffer cleared";
    SetLastError(QV_Err_ReceiveBufferOverflow, text);
    LogError(LoggerID(), "TQV_UsbDevice.CDCCheckThreadEnd " + text);
  }
  return result;
}

// Chooses the first command that fits, so the order of the tests matters: failed reconnect, reset,
// resume at a position, auto recovery, tools mode, plain registration. An empty result tells the
// caller to send nothing.
std::string TQV_UsbDevice::ResumeCommand() {
  const uint8_t cf = GetCFUserID();
  const bool esp = PeerType() == QV_Peer_ESP;
  if (reconnected_.load()) {
    const std::string text(kRestartedText);
    SetLastError(QV_Err_Reconnected, text);
    LogError(LoggerID(), "TQV_UsbDevice.RecoverFromUSBError after reconnect: " + text);
    // The old stream is given up here, so its buffered data and position go together; a position
    // left over would make a later recovery try to resume it.
    ReceiveBuffer().Clear();
    StoreReadPosition(0);
    return RegistrationCmd(cf);
  }
  if (ResetCmdSet()) return RegistrationCmd(cf);
  if (const uint32_t position = ReadPosition(); position != 0) {
    if (esp) {
      if (shared_user_.load()) {
        // The master resumes the board's one stream.
        Log(LoggerID(), "TQV_UsbDevice.RecoverFromUSBError ESP-RecoverSlave: no cmd");
        return {};
      }
      return EspResumeCmd(position);
    }
    if (FirmwareVersionNumber() < 64) return ColdfireResumeCmd(kLetterResume, position);
    // Example: user 2 gives kLetterResume + 2, while 0 or 5 gives kLetterResumeUserFirst. Firmware
    // below 64 has already been given the plain letter.
    const uint8_t letter =
        cf >= 1 && cf <= 4 ? static_cast<uint8_t>(kLetterResume + cf) : kLetterResumeUserFirst;
    return ColdfireResumeCmd(letter, position);
  }
  if (AutoRecover() && !esp) {
    // The flag's value is 1: its low byte.
    return AutoRecoverCmd(1);
  }
  if (ToolsMode()) return std::string(kCmdToolsOn);
  if (cf >= 1 && cf <= 4) return RegistrationCmd(cf);
  if (UserID() == 255) return std::string(kCmdRegister);
  return RegistrationCmd(UserID());
}

// Leaves the old connection, waits, reopens and sends the command from ResumeCommand. It returns
// nothing: the outcome shows in the last error and in flags such as recover_needed_ and
// reconnected_, which CDCCheckThreadEnd reads on its next call.
void TQV_UsbDevice::RecoverFromUSBError() {
  if (recover_running_.load()) {
    LogError(LoggerID(), "TQV_UsbDevice.RecoverFromUSBError cancel: RecoverIsRunning");
    return;
  }
  Log(LoggerID(), "##### TQV_UsbDevice.RecoverFromUSBError     ###############");
  recover_running_.store(true);
  recover_needed_.store(false);
  // Must come after the check above: a cancelled call that built this guard would clear the flag
  // of the recovery still running.
  const RecoverEnd end(recover_running_, LoggerID());

  // Leaving the old connection.
  if (reconnected_.load()) {
    // The last reopen's stream never resumed: register afresh.
    Log(LoggerID(), "TQV_UsbDevice.RecoverFromUSBError reconnect failed -> StopCmd");
    if (!SendStopCmd()) {
      LogError(LoggerID(), "TQV_UsbDevice.RecoverFromUSBError reconnect failed, StopCmd failed");
    }
    if (const std::shared_ptr<TQV_UsbThread> thread = Thread()) {
      Log(LoggerID(), "TQV_UsbDevice.RecoverFromUSBError reconnect failed -> RemoveDevice");
      LeaveThread(thread, thread->RemoveDevice(this));
    }
  } else if (!shared_user_.load()) {
    if (!closed_by_recovery_.load()) Log(LoggerID(), "### Close Device ");
    if (const std::shared_ptr<TQV_UsbThread> thread = Thread()) {
      if (thread->LibDeviceCDC()) {
        // Nothing may read the board while it resets.
        thread->TerminateAndJoin();
        // Asked again after the join, since the earlier answer dates from before the thread ended.
        // A failed reset is only logged, and closing goes on.
        if (const std::shared_ptr<ICdcPort> port = thread->LibDeviceCDC()) {
          try {
            port->Reset();
            Log(LoggerID(), "LibUsb QV_CDC device reset");
          } catch (const std::exception& e) {
            LogException(LoggerID(), "LibUsb QV_CDC device reset", e);
          }
        }
      }
    }
    const bool closed = DeviceType() == QV_CDC ? CDCClose(false) : hid_->HIDClose();
    // Stays set until a reopen succeeds, so repeated attempts during one outage log "### Close
    // Device" only once.
    closed_by_recovery_.store(true);
    if (!closed) return;
  }

  WaitSleep(kWaitStepMs);
  // Saved now because later steps can overwrite the last error, as ResumeCommand does with
  // QV_Err_Reconnected.
  const bool was_interrupted = LastError() == QV_Err_DataTransferInterrupted;
  const std::string interrupted_text = LastErrorText();

  // Reopening.
  bool reopened = false;
  if (shared_user_.load()) {
    Log(LoggerID(), "TQV_UsbDevice.RecoverFromUSBError SLAVE -> CheckThread");
    if (TQV_UsbThreadList::Instance().CheckThread(this)) reopened = CDCOpen(false);
  } else {
    reopened = DeviceType() == QV_CDC ? CDCOpen(false) : hid_->HIDOpen();
  }

  if (!reopened) {
    const uint32_t code = LastErrorCode();
    if (!shared_user_.load()) {
      LogError(LoggerID(),
               fmt::format("TQV_UsbDevice.RecoverFromUSBError: failed to reopen USB:{}, "
                           "SystemLastError={}",
                           DevicePath(), code));
    }
    // Codes 2 and 433 count as a lost device even if it is still listed. A present device with
    // code 5, say, takes the first branch and keeps its last error.
    if (IsDevicePresent() && code != 2 && code != 433) {
      // Still attached: a shared user waits for its master, any other device stops reading.
      if (shared_user_.load()) {
        Log(LoggerID(), "TQV_UsbDevice.RecoverFromUSBError SLAVE: RecoverNeeded = True");
        recover_needed_.store(true);
      }
    } else {
      // A pending reset explains the absence, so it is reported as a reset and not as a missing
      // device.
      if (ResetCmdSet()) {
        SetLastError(QV_Err_DeviceResetted, std::string(kResettedText));
      } else {
        SetDeviceNotConnected();
      }
      WaitSleep(kWaitStepMs);
      recover_needed_.store(true);
      Log(LoggerID(), "TQV_UsbDevice.RecoverFromUSBError: RecoverNeeded = True, ErrorCode=" +
                          ResultToText(LastError()));
    }
    return;
  }

  closed_by_recovery_.store(false);
  Log(LoggerID(),
      "TQV_UsbDevice.RecoverFromUSBError: reopened USB:" + DevicePath() + " #####################");
  StorePortOpen(true);
  Log(LoggerID(), "### Open Device ");
  const std::string command = ResumeCommand();
  // A failed write ends the recovery here, with the reset flag kept and no new reconnect recorded.
  if (!command.empty() && !DeviceWrite(command)) return;
  if (was_interrupted) {
    if (data_loss_.load()) {
      Log(LoggerID(), "TQV_UsbDevice.RecoverFromUSBError: DataLoss -> isInterrupted ignorieren");
      SetDataLoss(false);
    } else {
      Log(LoggerID(),
          "TQV_UsbDevice.RecoverFromUSBError: QV_Err_DataTransferInterrupted reassigned");
      SetLastError(QV_Err_DataTransferInterrupted, interrupted_text);
    }
  }
  if (ResetCmdSet()) {
    Log(LoggerID(), "TQV_UsbDevice.RecoverFromUSBError re-Open ok after reset -> clear flag");
    // Cleared only after the write, because ResumeCommand needs the flag to choose registration.
    // The position returns to 0, so a later recovery does not resume the stream from before the
    // reset.
    StoreResetCmdSet(false);
    StoreReadPosition(0);
  } else {
    // At position 0 there is no stream to continue, so leftovers are dropped. Otherwise the buffer
    // is kept, as the resumed data follows on from it.
    if (ReadPosition() == 0) {
      Log(LoggerID(), "TQV_UsbDevice.RecoverFromUSBError: clear receive buffer");
      ReceiveBuffer().Clear();
    }
    if (PeerType() != QV_Peer_ESP || GetMasterDevice() == this) {
      Log(LoggerID(), "TQV_UsbDevice.RecoverFromUSBError: is reconnected");
      // Starts the timeout watched by CDCCheckThreadEnd. If it expires with this flag still set,
      // the next recovery takes the stop command route at the top.
      reconnected_.store(true);
      reconnect_tick_.store(GetTickMs());
    } else {
      Log(LoggerID(), "TQV_UsbDevice.RecoverFromUSBError: ignore reconnect, no Owner");
    }
  }
  // Done last, so that this error replaces an interruption reassigned above.
  if (device_resetted_.exchange(false)) {
    SetLastError(QV_Err_Reconnected, std::string(kRestartedText));
    LogError(LoggerID(),
             "TQV_UsbDevice.RecoverFromUSBError after device resetted: " + LastErrorText());
  }
}

}  // namespace qv
