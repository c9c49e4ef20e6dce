// Opening and closing a USB device, its share of the reader thread, and its reads and writes.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "devicelib/device_commands.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "usb/usb_device.h"
#include "usb/usb_error.h"

namespace qv {
namespace {

// Connects a device to its board, routes its reads and writes, and takes the connection down
// again. OpenPort closes what was open, opens the CDC or HID side, installs the read and write
// functions and only then sends the first command through DeviceWrite, which refuses everything
// until a write function is installed. In tools mode the caller's own reads and writes drive the
// reader thread, one cycle at a time. Closing sends the stop command while the connection still
// stands, then leaves the thread; the last user waits a bounded time before FreeThread ends it.
// The thread reference is shared state, so methods work on a local copy of it.
const std::string kToolsOn(kCmdToolsOn);
const std::string kToolsOff(kCmdToolsOff);
const std::string kStop(kCmdStop);

}  // namespace

// ---- Opening ---------------------------------------------------------------------------------

bool TQV_UsbDevice::OpenPort(std::string& error_text) {
  // Returns at once when the port is closed and no recovery is pending. The lines below then reset
  // what the last connection left in the base device.
  ClosePort();
  Log(LoggerID(), "TQV_UsbDevice.OpenPort " + ToString() + (BlockingIO() ? " (BlockingIO)" : ""));
  error_text.clear();
  SetCFUserID(255);
  ClearDeviceBufferAmount();
  SetZRVReportHeader(0xFFFF);
  SetCmdResponse(crt_none);
  // No answer of an earlier connection's reads is awaited on this one.
  NVSReads().Forget();

  std::string first;
  if (DeviceType() == QV_CDC) {
    StorePortOpen(CDCOpen(true));
    if (PortOpen()) {
      // Must be installed before the first command is written below, because DeviceWrite returns
      // false while the write function is None.
      read_func_.store(TQV_DeviceReadFunc::CDCRead);
      write_func_.store(TQV_DeviceWriteFunc::CDCWrite);
      StoreSendAtOnce(true);
      // An ESP board in tools mode does not match here: it gets the registration first and
      // kToolsOn after a pause further down. With user ID 255 the plain registration goes out,
      // with user ID 3 the result of RegistrationCmd(3).
      if (ToolsMode() && PeerType() == QV_Peer_Coldfire) {
        first = kToolsOn;
      } else if (UserID() == 255) {
        first = kCmdRegister;
      } else {
        first = RegistrationCmd(UserID());
      }
    }
  } else if (DeviceType() == QV_HID) {
    StorePortOpen(hid_->HIDOpen());
    if (PortOpen()) {
      if (ToolsMode()) {
        StoreSendAtOnce(false);
        read_func_.store(TQV_DeviceReadFunc::HIDRead);
        write_func_.store(TQV_DeviceWriteFunc::HIDWrite);
        first = kToolsOn;
      } else {
        StoreSendAtOnce(true);
        hid_->HIDOpenThread();
        read_func_.store(TQV_DeviceReadFunc::BaseRead);
        write_func_.store(TQV_DeviceWriteFunc::HIDThreadWrite);
        // For a bootloader first stays empty, so the open succeeds without writing anything.
        if (!IsBootloader()) first = kCmdVersionRequest;
      }
    }
  }

  if (PortOpen()) {
    ClearStatistics();
    const bool esp = PeerType() == QV_Peer_ESP;
    // Awaited before the registration can be answered, so that the answer finds it.
    const bool login = esp && !ToolsMode() && !first.empty();
    if (login) SetCmdResponse(crt_login);
    if (!first.empty() && !DeviceWrite(first)) {
      // The registration never went out, so its answer must not stay awaited.
      if (login) SetCmdResponse(crt_none);
      // Leave the connection again, as a close does, so that no thread of a failed open (or of
      // the recovery its failure started) is left behind.
      closing_.store(true);
      if (DeviceType() == QV_CDC) {
        // No stop command here, since a write has just failed.
        CDCClose(false);
      } else {
        hid_->HIDCloseThread();
        hid_->HIDClose();
      }
      closing_.store(false);
      StorePortOpen(false);
      error_text = "Can not write to device";
      return false;
    }
    if (!first.empty() && esp) {
      if (ToolsMode()) {
        WaitSleep(kEspOpenDelayMs);
        Log(LoggerID(), "TQV_UsbDevice.OpenPort ESP ContextTool");
        DeviceWrite(kToolsOn);
      } else if (GetMasterDevice() == this) {
        const uint32_t feature = HardFeature32();
        if (feature != 0) {
          Log(LoggerID(), fmt::format("TQV_UsbDevice.OpenPort ESP HardFeature=0x{:08X}", feature));
        } else {
          Log(LoggerID(), "TQV_UsbDevice.OpenPort ESP -> read HardFeature");
          WaitSleep(kEspOpenDelayMs);
          if (const std::shared_ptr<TQV_UsbThread> thread = Thread()) thread->RequestHardFeature();
        }
      }
    }
    Log(LoggerID(), "### Device opened " + ToString() + " ###");
    if (ToolsMode()) {
      Log(LoggerID(), "TQV_UsbDevice.OpenPort ContextTool without login");
      // No login answer is awaited in tools mode, so the state is set here directly.
      SetLoginState(TLoginState::registered);
    }
    return true;
  }

  // Only a refused or busy board is "in use"; any other failure keeps the open's own text.
  const TQV_LastError error = GetLastError();
  // Code 6 is the sub-code SetSystemError gives a failure during the open. Only the text is
  // replaced; the result code is kept.
  if (error.Code == 6 &&
      (error.Result == QV_TooManyUser || error.Text.ends_with(UsbErrorName(kUsbErrorBusy)))) {
    SetLastError(error.Result, InUseText());
  }
  error_text = LastErrorText();
  return false;
}

bool TQV_UsbDevice::CDCOpen(bool clear_buffer) {
  Log(LoggerID(), fmt::format("TQV_UsbDevice.CDCOpen clearBuffer={}, ContextTool={}",
                              BoolText(clear_buffer), BoolText(ToolsMode())));
  if (clear_buffer) ReceiveBuffer().Clear();
  TQV_UsbThreadList& list = TQV_UsbThreadList::Instance();
  // Tools mode needs the board connection to itself: a single thread in the list, whoever uses it,
  // refuses the open.
  if (ToolsMode() && list.Count() > 0) {
    SetLastError(QV_DLL_internalError, "No other USB connection allowed");
    return false;
  }
  // A read position other than 0 means part of a stream was already read, so this open continues
  // an earlier connection. A shared user never counts as reconnected.
  const bool isReconnected = !shared_user_.load() && ReadPosition() != 0;
  bool joined = false;
  // While this is set, SetSystemError words a failure as an open error with the display name, so
  // it must enclose just the GetThread call.
  opening_.store(true);
  std::shared_ptr<TQV_UsbThread> thread = list.GetThread(this, isReconnected, ToolsMode(), &joined);
  opening_.store(false);
  // Stored even when null, so a failed open leaves no older reference behind.
  SetThread(thread);
  if (!thread) {
    LogError(LoggerID(), "TQV_UsbDevice.CDCOpen Thread=nil -> TooManyUser");
    SetLastError(QV_TooManyUser, InUseText());
    return false;
  }
  // The thread ended before this device could use it. Its master frees it, another user only
  // leaves it. No new error is set, so OpenPort reports the one already stored.
  if (thread->Terminated()) {
    LogError(LoggerID(), "TQV_UsbDevice.CDCOpen Thread.Terminated");
    if (thread->GetOwner() == this) {
      Log(LoggerID(), "Free CDC Thread");
      FreeThread(thread, false);
    } else {
      LeaveThread(thread, thread->RemoveDevice(this));
    }
    return false;
  }
  // A device that joins starts without an old error, as one whose open succeeded does.
  if (joined) ClearLastError();
  // For the device that created the thread, the stored error decides: one set during the open
  // makes it fail although a thread exists.
  return LastError() == QV_No_Err;
}

// ---- Closing ---------------------------------------------------------------------------------

bool TQV_UsbDevice::ClosePort() {
  bool send_stop = false;
  if (PortOpen()) {
    send_stop = true;
  } else if (!recover_needed_.load()) {
    return true;
  }
  Log(LoggerID(), "### Close Device " + ToString() + " ###");
  closing_.store(true);
  bool result = true;
  if (DeviceType() == QV_CDC) {
    result = CDCClose(send_stop);
  } else if (DeviceType() == QV_HID) {
    if (!IsBootloader()) SendStopCmd();
    hid_->HIDCloseThread();
    result = hid_->HIDClose();
  }
  closing_.store(false);
  StorePortOpen(false);
  // The next connection has to go through the registration again.
  SetLoginState(TLoginState::waitBufferCleared);
  Log(LoggerID(), fmt::format("### Device Closed {}, Self={} ###", ToString(),
                              reinterpret_cast<uintptr_t>(this)));
  return result;
}

int32_t TQV_UsbDevice::CloseWaitSteps() const {
  // The integer division comes first: a time-out of 250 ms gives 2 × 2 = 4 steps, or 20 on an ESP
  // board, and anything below 100 ms gives 0. The waiting loops run while n >= 0, so they sleep up
  // to one step more than this number.
  int32_t n = static_cast<int32_t>(ReadTimeoutMs() / 100) * 2;
  if (PeerType() == QV_Peer_ESP) n *= 5;
  return n;
}

// The result tells only whether the stop command was accepted, not how the thread ended.
bool TQV_UsbDevice::CDCClose(bool send_stop) {
  if (IsClosed() && !recover_needed_.load()) return true;
  bool result = true;
  if (send_stop) {
    WaitSleep(kStopCmdDelayMs);
    result = SendStopCmd();
  }

  if (MultiUSB()) {
    if (send_stop) {
      int32_t n = CloseWaitSteps();
      // The stop was only queued, and the reader thread sets the flag through SetStopSent. Leaving
      // earlier could take this device off the thread before its stop went out.
      while (!stop_sent_.load() && n >= 0) {
        if (!Thread()) {
          Log(LoggerID(), "TQV_UsbDevice.CDCClose MultiUSB wait StopSent -> Thread=nil");
          // Without a thread nobody would set the flag any more, so it is set here to end the
          // loop.
          stop_sent_.store(true);
        } else {
          Log(LoggerID(),
              fmt::format("TQV_UsbDevice.CDCClose MultiUSB wait StopSent, retry({})", n));
          --n;
          WaitSleep(kWaitStepMs);
        }
      }
      Log(LoggerID(), "TQV_UsbDevice.CDCClose MultiUSB end procedure");
    }
    // Cleared for the next close, which has to wait for its own stop.
    stop_sent_.store(false);
    if (const std::shared_ptr<TQV_UsbThread> thread = Thread()) {
      // RemoveDevice returns how many users remain. The 1 passed to LeaveThread only stands for
      // "not the last" and makes it drop the reference without waiting.
      if (thread->RemoveDevice(this) != 0) {
        // The thread goes on for the others; this device is none of its users any more.
        LeaveThread(thread, 1);
      } else {
        Log(LoggerID(), "TQV_UsbDevice.CDCClose MultiUSB last device -> wait CDC Thread End");
        // In tools mode the thread does not run by itself and would not notice a request to close,
        // so it is ended directly.
        if (ToolsMode()) {
          Log(LoggerID(),
              "TQV_UsbDevice.CDCClose ContextTool -> force thread.CloseUSB and terminate");
          thread->CloseUSB();
          thread->Terminate();
        }
        WaitForThreadEnd(thread);
      }
    }
  } else {
    Log(LoggerID(), "CDCClose: Close Handle after Thread End");
    const std::shared_ptr<TQV_UsbThread> thread = Thread();
    if (ToolsMode() && thread) {
      Log(LoggerID(), "TQV_UsbDevice.CDCClose ContextTool -> force thread.CloseUSB and terminate");
      thread->CloseUSB();
      thread->Terminate();
    }
    // The thread can be null here, and WaitForThreadEnd accepts that too.
    if (thread) thread->Close();
    WaitForThreadEnd(thread);
  }
  return result;
}

void TQV_UsbDevice::WaitForThreadEnd(const std::shared_ptr<TQV_UsbThread>& thread) {
  // The thread's end is wanted from here on, so a pending recovery is called off before the first
  // check.
  recover_needed_.store(false);
  int32_t n = CloseWaitSteps();
  // With 10 steps this sleeps at most 11 times, about 1100 ms.
  while (!CDCCheckThreadEnd() && n >= 0) {
    Log(LoggerID(), fmt::format("Thread still running, retry({}) wait...", n));
    WaitSleep(kWaitStepMs);
    --n;
  }
  if (!thread) return;
  // A thread that outlived the wait, or one this device forgot as a shared user, does not stay.
  if (Thread() == thread) {
    LogError(LoggerID(), "TQV_UsbDevice.CDCClose: thread <> nil -> terminate");
    FreeThread(thread, true);
  } else if (TQV_UsbThreadList::Instance().Contains(thread.get())) {
    FreeThread(thread, true);
  }
}

void TQV_UsbDevice::FreeThread(const std::shared_ptr<TQV_UsbThread>& thread, bool close_port) {
  // Joining first means the reader thread no longer uses the port when CloseUSB runs. For the same
  // reason this must not be called on the reader thread itself, and the caller must pass its own
  // copy of the reference, not thread_.
  thread->TerminateAndJoin();
  if (close_port) thread->CloseUSB();
  // Removed only once joined: the list's reference outlives the reader thread.
  TQV_UsbThreadList::Instance().RemoveThread(thread.get());
  // Declared outside the locked block, so the reference is released after the mutex is. The
  // comparison keeps a different thread that may be stored by then.
  std::shared_ptr<TQV_UsbThread> own;
  {
    std::lock_guard lock(thread_mutex_);
    if (thread_ == thread) own = std::exchange(thread_, nullptr);
  }
}

void TQV_UsbDevice::LeaveThread(const std::shared_ptr<TQV_UsbThread>& thread, int32_t remaining) {
  if (remaining != 0) {
    std::lock_guard lock(thread_mutex_);
    if (thread_ == thread) thread_.reset();
    return;
  }
  // The last user: the thread was asked to close and ends at its next empty read.
  thread->WaitForEnd(static_cast<uint32_t>(CloseWaitSteps() + 1) * kWaitStepMs);
  FreeThread(thread, true);
}

// ---- Reading ---------------------------------------------------------------------------------

void TQV_UsbDevice::DeviceRead(std::string& out, uint32_t count) {
  switch (read_func_.load()) {
    case TQV_DeviceReadFunc::CDCRead:
      CDCRead(out, count);
      return;
    case TQV_DeviceReadFunc::HIDRead:
      hid_->HIDRead(out, count);
      return;
    case TQV_DeviceReadFunc::BaseRead:
      TQV_BaseDevice::DeviceRead(out, count);
      return;
    case TQV_DeviceReadFunc::None:
      break;
  }
  // Without a read function the caller gets an empty result, not the old content of its string.
  out.clear();
}

void TQV_UsbDevice::CDCRead(std::string& out, uint32_t count) {
  TQV_BaseDevice::DeviceRead(out, count);
  // Buffered bytes are delivered without touching the board. A count of 0 or above the limit does
  // not start a read cycle either.
  if (!out.empty() || !ToolsMode() || count == 0 || count > kMaxReadCount) return;
  // In tools mode the thread never runs by itself: the device's reads drive it.
  const std::shared_ptr<TQV_UsbThread> thread = Thread();
  if (thread && thread->Read()) TQV_BaseDevice::DeviceRead(out, count);
}

void TQV_UsbDevice::ToolsRead(std::string& out, uint32_t count) {
  if (DeviceType() != QV_CDC) {
    DeviceRead(out, count);
    return;
  }
  const int32_t flash = ReadFlashStatus();
  if (flash == 1 || flash == 2) {
    Log(LoggerID(), "UsbDevice.ToolsRead -> ReadFlash");
    TQV_BaseDevice::ReadFlash();
  }
  TQV_BaseDevice::ToolsRead(out, count);
  if (!out.empty() || !ToolsMode()) return;
  if (const std::shared_ptr<TQV_UsbThread> thread = Thread()) {
    // Unlike in CDCRead, the result is not looked at: the buffers are read once more in any case.
    thread->Read();
    TQV_BaseDevice::ToolsRead(out, count);
  }
}

void TQV_UsbDevice::PeekData(std::string& out, uint32_t count) {
  TQV_BaseDevice::PeekData(out, count);
  if (!out.empty() || !ToolsMode() || count == 0) return;
  const std::shared_ptr<TQV_UsbThread> thread = Thread();
  // One cycle at most, so a peek on a silent board returns empty and does not loop.
  if (thread && thread->Read()) TQV_BaseDevice::PeekData(out, count);
}

bool TQV_UsbDevice::PeekChar(uint8_t& out) {
  if (TQV_BaseDevice::PeekChar(out)) return true;
  if (!ToolsMode()) return false;
  const std::shared_ptr<TQV_UsbThread> thread = Thread();
  // The order matters: out is asked for again only after a cycle that reported success.
  return thread && thread->Read() && TQV_BaseDevice::PeekChar(out);
}

// ---- Writing ---------------------------------------------------------------------------------

bool TQV_UsbDevice::DeviceWrite(const std::string& command) {
  switch (write_func_.load()) {
    case TQV_DeviceWriteFunc::CDCWrite:
      return CDCWrite(command);
    case TQV_DeviceWriteFunc::HIDWrite:
      return hid_->HIDWrite(command);
    case TQV_DeviceWriteFunc::HIDThreadWrite:
      return hid_->ThreadWriteCommand(command);
    case TQV_DeviceWriteFunc::None:
      break;
  }
  return false;
}

bool TQV_UsbDevice::CDCWrite(const std::string& command) {
  std::shared_ptr<TQV_UsbThread> thread = Thread();
  if (!thread) return false;
  if (first_version_cmd_.load() && PeerType() == QV_Peer_ESP && StartsAsVersionRequest(command)) {
    // The registration's answer brings the version already.
    Log(LoggerID(),
        "TQV_UsbDevice.CDCWrite(" + CmdToLogText(command) + "): ignore first version command");
    // Cleared so that only one request is swallowed; the next one is sent.
    first_version_cmd_.store(false);
    return true;
  }
  std::string frame;
  if (!MakeUsbCommandFrame(command, frame)) {
    LogError(LoggerID(), fmt::format("TQV_UsbDevice.CDCWrite: a command of {} bytes cannot be sent",
                                     command.size()));
    return false;
  }
  // The reader asks again for an NVS item whose answer is late; the thread holds the repeat
  // back until that answer has come, and then it awaits no answer of its own.
  const bool repeat = PeerType() == QV_Peer_ESP && IsReadNVSCmd(command) &&
                      CmdResponse() == crt_readNVS && LastCommand() == command;
  const uint16_t item = NVSCommandItem(command);
  // Counted before AddCommand, because the reader thread may take the command as soon as it is
  // queued. Every failure after this point must therefore return through failed(), which takes the
  // count back.
  if (repeat) NVSReads().QueuedRepeat(item);
  const auto failed = [&] {
    if (repeat) NVSReads().UnqueuedRepeat(item);
    return false;
  };
  if (!thread->AddCommand(frame, this)) return failed();
  if (thread->Terminated()) {
    // Sent on this thread, through the connection the ended thread still holds. Whether it went
    // out decides, not an error left from before (the one that ended the thread).
    bool sent = false;
    thread->SendNext(&sent);
    if (!sent) {
      LogError(LoggerID(), "TQV_UsbDevice.CDCWrite after Thread terminated: " + LastErrorText());
      return failed();
    }
    return true;
  }
  // Nothing else would send the queue in tools mode. On failure the thread's error is copied to
  // the device first, then the local reference is dropped, so that it does not keep the thread
  // alive through the check.
  if (ToolsMode() && !thread->SendNext()) {
    SetLastError(QV_System_Err, thread->GetLastErrorCode(), thread->GetLastErrorText());
    thread.reset();
    CDCCheckThreadEnd();
    return failed();
  }
  return true;
}

bool TQV_UsbDevice::SendStopCmd() {
  // The thread sends nothing while an answer is awaited, so an answer that never comes would hold
  // back the stop command.
  const auto clear_response = [this] {
    const TCmdResponseType awaited = CmdResponse();
    if (awaited == crt_none) return;
    Log(LoggerID(), "TQV_UsbDevice.SendStopCmd: clear CmdResponse=" + CmdTypeToText(awaited));
    SetCmdResponse(crt_none);
  };
  clear_response();
  bool result = true;
  if (ToolsMode() && !IsBootloader()) {
    result = DeviceWrite(kToolsOff);
    if (result) {
      const int32_t pending = GetPendingCmdsCount();
      // A queue that never drains must not hold the close forever.
      const uint64_t limit = std::max<uint64_t>(
          static_cast<uint64_t>(std::max(pending, 0)) * kStopDrainPerCmdMs, kStopDrainMinMs);
      const uint64_t start = GetTickMs();
      while (GetPendingCmdsCount() > 0) {
        if (TicksSince(start) >= limit) {
          LogError(
              LoggerID(),
              fmt::format("TQV_UsbDevice.SendStopCmd: commands still pending after {} ms", limit));
          // Only the waiting ends here; the stop command below is still written.
          break;
        }
        WaitSleep(kPendingPollMs);
        // A command sent from the queue meanwhile may have started a new wait for an answer, which
        // would block the rest.
        clear_response();
      }
    }
  }
  // Skipped when kToolsOff could not be written; in that case the close reports failure.
  if (result) result = DeviceWrite(kStop);
  return result;
}

}  // namespace qv
