// The device object of one USB board of the family (Coldfire and ESP boards over CDC, older
// boards and the bootloader over HID), the transport behind TQV_BaseDevice.
//
// A CDC board is served by one TQV_UsbThread per physical board. Several device objects that
// stand for the same ESP board share that thread: the one that created it is its master
// (FOwner), the others are users the thread registers by their board-side IDs. The device
// opens and closes its share of the connection, installs its read and write functions, sends
// the first commands, decides when a stopped thread means a lost board and recovers from USB
// errors by closing, reopening and resuming the stream where it stopped. TQV_UsbThreadList
// lets a second device object find the thread of its board.
//
// Threads: one caller thread drives a device at a time (the uploader's worker or the GUI
// thread); the reader thread calls the IUsbThreadUser setters meanwhile. Flags and numbers are
// atomic; the last error lives under the base device's lock; the thread reference under a lock
// of its own that is never held while calling into the thread. A thread leaves the thread list
// only after it has been joined, so the reader thread never holds the last reference to itself.
//
// HID boards are reached through IUsbHidSide (report access and the HID thread).
//
// What a caller (the upload engine, through the base device and its report reader) uses:
//   1. The enumerations create the device, one per board found; the settings of the base
//      device come before the open.
//   2. OpenPort: a CDC device joins the reader thread of its board or starts one, then sends
//      its first command: the registration (0xBE, with the user byte when it has a user ID),
//      or 0x85 0x10 for a Coldfire board in tools mode. An ESP board outside tools mode then
//      awaits its login answer (CmdResponse crt_login): commands queue until the board has
//      confirmed the registration (LoginState registered). The first version request after
//      creation is reported written but not sent to an ESP board (the registration's answer
//      brings the version). After the open the engine sets SetReportReadTries(1).
//   3. DeviceWrite only queues: the command goes to the reader thread, which sends it when the
//      pacing delay has passed and no answer is awaited, switching the board to this user
//      first when several share it. true means queued; GetPendingCmdsCount counts this
//      board's commands still queued, DeleteCommands drops this device's. A command of 256
//      bytes or more is refused (the frame's length byte).
//   4. Reads come from the buffers the reader thread fills (at most 255 bytes a read, as the
//      base device says). A read that finds nothing checks the thread (CheckThreadEnd): a
//      board whose thread ended is closed and, unless recovery is off for it, reopened and
//      its stream resumed where it stopped; the last error tells the reader what happened
//      (interrupted or reset, then "Data transmission recovered", or data lost).
//   5. ClosePort sends the stop command (in tools mode 0x85 0x11 first) and leaves the thread;
//      the last user waits, bounded, for the thread's end.
// In tools mode the thread never runs by itself: a write sends at once on the caller's thread,
// and a read that finds nothing runs one read cycle of the thread there. A HID board is served
// by its HID thread outside tools mode and written directly in it.
//
// The setters the reader thread calls are protected: the thread reaches them through its view
// of the user (IUsbThreadUser), a caller of the device cannot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "usb/base_device_user.h"
#include "usb/usb_enum.h"
#include "usb/usb_thread.h"
#include "usb/usb_thread_list.h"

namespace qv {

// "waitBufferCleared", "waitVersion", "registered", else "unknown <n>".
std::string LoginStateText(uint8_t state);

class TQV_UsbDevice;

// What the USB device needs of a HID board: the HID device object with its report access, used
// directly in tools mode, and the HID thread that serves the board outside tools mode.
class IUsbHidSide {
 public:
  virtual ~IUsbHidSide() = default;
  // The HID device object: created (and reset) on open, present while open.
  virtual bool HIDOpen() = 0;
  virtual bool HIDClose() = 0;
  virtual bool IsOpen() const = 0;
  // Report access: one input report, the same with the repeated-report check, one unpacked
  // report (the HID thread's read function), one output report (its write function), and the
  // payload size of an output report.
  virtual bool HIDReadOneReport(uint32_t& count) = 0;
  virtual bool HIDReadReportChecked(uint32_t& count) = 0;
  virtual bool HIDReadReport(std::string& data) = 0;
  virtual bool HIDWriteReport(const std::string& data) = 0;
  virtual uint32_t GetHIDReportSize() const = 0;
  // Tools mode: the device's read and write functions.
  virtual void HIDRead(std::string& out, uint32_t count) = 0;
  virtual bool HIDWrite(const std::string& command) = 0;
  // The HID thread.
  virtual void HIDOpenThread() = 0;
  virtual void HIDCloseThread() = 0;
  virtual bool HasThread() const = 0;
  // The thread parked itself after a failed report read.
  virtual bool ThreadSuspended() const = 0;
  virtual int32_t ThreadPendingCmds() const = 0;
  virtual void ThreadDeleteCommands() = 0;
  // Outside tools mode: the device's write function.
  virtual bool ThreadWriteCommand(const std::string& command) = 0;
};

// The HID side of a device.
std::unique_ptr<IUsbHidSide> MakeUsbHidSide(TQV_UsbDevice& device);

class TQV_UsbDevice : public TQV_BaseDeviceUsbUser {
 public:
  static constexpr uint32_t kEspReadTimeoutMs = 100;
  static constexpr uint32_t kReconnectTimeoutMs = 7000;
  // Waits of opening and closing.
  static constexpr uint32_t kStopCmdDelayMs = 10;
  static constexpr uint32_t kPendingPollMs = 5;
  static constexpr uint32_t kWaitStepMs = 100;
  static constexpr uint32_t kEspOpenDelayMs = 100;
  // Longest wait for pending commands after the tools-mode stop: per pending command, and at
  // least this.
  static constexpr uint64_t kStopDrainPerCmdMs = 200;
  static constexpr uint64_t kStopDrainMinMs = 1000;
  static constexpr uint32_t kThreadTimeoutCode = kUsbThreadTimeoutError;
  static constexpr uint32_t kCloseExceptionCode = 574;

  // Which operation DeviceRead and DeviceWrite call; installed on open.
  enum class TQV_DeviceReadFunc : uint8_t { None, CDCRead, HIDRead, BaseRead };
  enum class TQV_DeviceWriteFunc : uint8_t { None, CDCWrite, HIDWrite, HIDThreadWrite };

  // flag: the base device's reset-event-on-empty flag.
  TQV_UsbDevice(int32_t logger_id, int32_t device_index, TQV_Event* receive_event, bool flag,
                const TQV_UsbDeviceDescription& description);
  static std::unique_ptr<TQV_UsbDevice> Create(int32_t logger_id, int32_t device_index,
                                               TQV_Event* receive_event, bool flag,
                                               const TQV_UsbDeviceDescription& description);
  // Closes the port and leaves the thread.
  ~TQV_UsbDevice() override;

  // ---- Identity -----------------------------------------------------------------------------
  std::string GetDisplayName() const override;
  // The serial number up to its first "_" (the whole one when it has none or starts with it).
  std::string GetSerialNumberString() const;
  int32_t GetSerialNumberValue() override;
  bool HasSerialNumber() const { return !serial_.empty(); }
  bool IsBootloader() const;
  bool IsSameDevice(const TQV_BaseDevice* other) const override;
  bool IsClosed() const;
  // Whether an enumeration of the device's kind finds a board with its vendor ID, product ID
  // and serial number.
  bool IsDevicePresent();
  // The thread's master; nullptr without a thread.
  IUsbThreadUser* GetMasterDevice() const;
  std::string ToString() const override;
  std::string GetStatusText() const override;
  const std::string& FriendlyName() const { return friendly_name_; }
  const std::string& Product() const { return product_; }
  const std::string& Manufacturer() const { return manufacturer_; }
  uint16_t VID() const override { return vid_; }
  uint16_t PID() const override { return pid_; }
  std::string SerialNumber() const override { return serial_; }

  // ---- Base device operations ---------------------------------------------------------------
  bool CheckThreadEnd() override;
  int32_t GetPendingCmdsCount() override;
  void SetReadTimeoutMs(uint32_t ms) override;
  // A shared user answers with its master's values.
  int32_t GetDelayNextCmdMs() override;
  void SetDelayNextCmdMs(int32_t ms) override;
  void DeleteCommands() override;
  // Also proves that a resumed stream arrived.
  void SetDeviceBufferAmount(uint32_t amount) override;
  bool ClosePort() override;
  bool OpenPort(std::string& error_text) override;
  void DeviceRead(std::string& out, uint32_t count) override;
  bool DeviceWrite(const std::string& command) override;
  void ToolsRead(std::string& out, uint32_t count) override;
  void PeekData(std::string& out, uint32_t count) override;
  bool PeekChar(uint8_t& out) override;
  QV_Result SimulateDataLoss() override;

  // ---- The CDC connection -------------------------------------------------------------------
  bool CDCOpen(bool clear_buffer);
  bool CDCClose(bool send_stop);
  void CDCRead(std::string& out, uint32_t count);
  bool CDCWrite(const std::string& command);
  bool SendStopCmd();
  // True = the device has no running reader thread.
  bool CDCCheckThreadEnd();
  void RecoverFromUSBError();

  // ---- Called by others ---------------------------------------------------------------------
  void SetReportReadTries(int32_t n);
  bool SetTimeouts(ICdcPort* port) override;
  void ResetErrorDataTransferInterrupted();
  void SetDeviceNotConnected();

  // ---- State the reader thread sets (its setters are protected below) -----------------------
  bool MultiUSB() const override { return multi_usb_.load(); }
  TLoginState LoginState() const override { return login_state_.load(); }
  bool TooManyUsers() const override { return too_many_users_.load(); }
  bool Reconnected() const override { return reconnected_.load(); }
  // While this device opens the board, the open's failure becomes "Error open Quiv device
  // "<display name>": <message>" with sub-code 6.
  void SetSystemError(uint32_t code, std::string_view text, std::string_view detail) override;

  // ---- State --------------------------------------------------------------------------------
  std::shared_ptr<TQV_UsbThread> Thread() const;
  TQV_DeviceReadFunc ReadFunc() const { return read_func_.load(); }
  TQV_DeviceWriteFunc WriteFunc() const { return write_func_.load(); }
  bool StopSent() const { return stop_sent_.load(); }
  bool BufferOverflow() const { return buffer_overflow_.load(); }
  bool RecoverNeeded() const { return recover_needed_.load(); }
  bool SharedUser() const { return shared_user_.load(); }
  bool DataLoss() const { return data_loss_.load(); }
  bool DeviceResettedFlag() const { return device_resetted_.load(); }
  bool ClosedByRecovery() const { return closed_by_recovery_.load(); }
  bool RecoverRunning() const { return recover_running_.load(); }
  bool Closing() const { return closing_.load(); }
  bool FirstVersionCmd() const { return first_version_cmd_.load(); }
  int32_t InterruptionCount() const { return interruption_count_.load(); }
  uint64_t LastInterruptionTick() const { return last_interruption_tick_.load(); }
  uint32_t ReconnectTimeoutMs() const { return reconnect_timeout_ms_.load(); }
  uint64_t ReconnectTick() const { return reconnect_tick_.load(); }
  IUsbHidSide& HidSide() { return *hid_; }

  // The HID open's error line appears once until the last error is cleared (the HID side
  // keeps it).
  bool HidOpenErrorLogged() const { return hid_open_error_logged_.load(); }
  void SetHidOpenErrorLogged() { hid_open_error_logged_.store(true); }

 protected:
  // ---- Called by the reader thread only, through its view of the user (IUsbThreadUser) -----
  void SetMultiUSB() override;
  void SetLoginState(TLoginState state) override;
  void SetTooManyUsers() override;
  void SetDeviceResetted() override;
  void SetStopSent() override { stop_sent_.store(true); }
  void SetResetCmdSet() override;
  void SetBufferOverflow() override;
  void SetReconnectFailed(bool device_restarted, bool buffer_cleared) override;
  void SetDataLoss(bool lost) override;

  // Stores of the device's own state; they log nothing.
  void StoreRecoverNeeded(bool on) { recover_needed_.store(on); }
  void StoreSharedUser(bool on) { shared_user_.store(on); }
  void StoreReconnected(bool on) { reconnected_.store(on); }
  void StoreReconnectTick(uint64_t tick) { reconnect_tick_.store(tick); }
  void StoreDataLoss(bool on) { data_loss_.store(on); }
  void StoreClosing(bool on) { closing_.store(on); }
  void StoreRecoverRunning(bool on) { recover_running_.store(on); }

  void LastErrorCleared() override;

  // What destruction does first: closes the port and leaves the reader thread, so that the
  // thread never calls into a half-destroyed device. A derived class calls it in its own
  // destructor; it runs once.
  void ShutDownDevice();

 private:
  // "Error open Quiv device "<display name>": USB device is already in use".
  std::string InUseText() const;
  // How many 100 ms steps the close waits: (read time-out div 100) × 2, times 5 on ESP.
  int32_t CloseWaitSteps() const;
  void SetThread(std::shared_ptr<TQV_UsbThread> thread);
  std::shared_ptr<TQV_UsbThread> TakeThread();
  // Ends and joins a thread of which this device is the master (closing its board when asked),
  // removes it from the list and drops the reference.
  void FreeThread(const std::shared_ptr<TQV_UsbThread>& thread, bool close_port);
  // After RemoveDevice: users remain, so the reference goes; or this was the last one, and the
  // thread is waited for (bounded), ended, joined and removed.
  void LeaveThread(const std::shared_ptr<TQV_UsbThread>& thread, int32_t remaining);
  // The closing step of CDCClose: wait for the thread's end, then end a thread that outlives
  // the wait.
  void WaitForThreadEnd(const std::shared_ptr<TQV_UsbThread>& thread);
  // The resume command after a reopen; empty for none.
  std::string ResumeCommand();

  const std::string friendly_name_;
  const std::string serial_;
  const std::string product_;
  const std::string manufacturer_;
  const uint16_t vid_;
  const uint16_t pid_;

  std::atomic<TLoginState> login_state_{TLoginState::waitBufferCleared};
  std::atomic<bool> buffer_overflow_{false};
  std::atomic<bool> too_many_users_{false};
  std::atomic<int32_t> interruption_count_{0};
  std::atomic<uint64_t> last_interruption_tick_{0};
  std::atomic<bool> multi_usb_{false};
  std::atomic<bool> stop_sent_{false};
  bool shut_down_ = false;  // owner thread: ShutDownDevice ran
  std::atomic<bool> recover_needed_{false};
  std::atomic<bool> shared_user_{false};
  std::atomic<bool> data_loss_{false};
  std::atomic<bool> device_resetted_{false};
  std::atomic<bool> not_connected_logged_{false};
  std::atomic<bool> hid_open_error_logged_{false};
  std::atomic<bool> closed_by_recovery_{false};
  std::atomic<bool> recover_running_{false};
  std::atomic<bool> reconnected_{false};
  std::atomic<uint32_t> reconnect_timeout_ms_{kReconnectTimeoutMs};
  std::atomic<uint64_t> reconnect_tick_{0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> first_version_cmd_{false};
  std::atomic<bool> opening_{false};
  std::atomic<TQV_DeviceReadFunc> read_func_{TQV_DeviceReadFunc::None};
  std::atomic<TQV_DeviceWriteFunc> write_func_{TQV_DeviceWriteFunc::None};

  mutable std::mutex thread_mutex_;
  std::shared_ptr<TQV_UsbThread> thread_;

  const std::unique_ptr<IUsbHidSide> hid_;
};

}  // namespace qv
