// The abstract device: one connection to one board. A transport (USB, LAN, file) derives from
// it and supplies the connection (open, close, write, thread checks); this class holds what does
// not depend on the transport: the receive and tools buffers, the last error, command pacing,
// what is known about the board, and the flash and FHR reads run over the command channel.
//
// What a caller (the upload engine) uses, in this order:
//   1. Settings while the port is closed: SetLowLevelLog, SetOpt7019, SetAutoRecover,
//      SetBlockingIO (ignored while the port is open) and ContextTool, the tools mode (on an
//      open port it closes and reopens, so that the transport opens in the mode set).
//   2. OpenPort; false leaves the reason in its error text and in the last error.
//   3. Commands, through the device's report reader (TQV_ReportDevice::SendCommand), which
//      keeps the pacing (GetDelayNextCmdMs, the awaited answer CmdResponse) and the order.
//      DeviceWrite hands one command to the transport at once; true need not mean sent: the
//      USB device queues it with its reader thread, and GetPendingCmdsCount counts what a
//      transport still holds (always 0 for one that writes at once); DeleteCommands drops
//      that.
//   4. Reads. The receive buffer holds the board's report stream (DeviceRead, PeekData,
//      PeekChar, SkipReceived; the report reader reads it), the tools buffer the answers to
//      tools commands (ToolsRead, ToolsReadAll). DeviceRead and ToolsRead hand out exactly
//      count bytes or nothing, and count is at most kMaxReadCount (255): a larger count
//      delivers nothing. ToolsReadAll takes the whole tools buffer in such pieces; PeekData
//      and SkipReceived take any count. Only the receive reads wait, with BlockingIO once for
//      ReadTimeoutMs, and never while a last error is set. When the receive buffer dropped
//      data its reads deliver nothing until TakeBufferCleared has taken that state.
//   5. Errors: a failing operation leaves the last error (result, sub-code, text) until it is
//      taken (TakeLastError, the report reader's CheckDeviceError) or cleared.
//   6. ClosePort; a closed device can be opened again.
//
// What the transports' readers learn from the board (report header, last command, hardware
// feature word, users table, received bytes, start state) only they set: those setters are
// protected. The error setters stay public: the USB device's HID report access, which is no
// device itself, sets them too.
//
// Threads: a transport's reader thread writes the buffers and calls the setters while the
// report reader and the upload engine read. Numbers and flags are atomic; the strings and the
// last error (result, sub-code, text) are kept under one lock of the device. No lock of this
// class is held while it logs or calls a virtual operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "devicelib/device_info.h"
#include "devicelib/event.h"
#include "devicelib/format_settings.h"
#include "devicelib/nvs_reads.h"
#include "devicelib/ring_buffer.h"
#include "devicelib/statistics.h"
#include "devicelib/types.h"
#include "devicelib/value_records.h"

namespace qv {

std::string StartStateToText(uint8_t state);

// What the FHR read needs of the report reader: a command sent now or queued behind the
// others. On failure the command is replaced by the error text.
class TQV_CommandSender {
 public:
  virtual ~TQV_CommandSender() = default;
  virtual QV_Result SendCommand(std::string& command) = 0;
};

// The last error of a device, read and written as one.
struct TQV_LastError {
  QV_Result Result = QV_No_Err;
  uint32_t Code = 0;  // operating-system or library error number
  std::string Text;
};

class TQV_BaseDevice {
 public:
  static constexpr uint32_t kReceiveBufferSize = 0x100000;
  static constexpr uint32_t kRemoteReceiveBufferSize = 0x200000;
  static constexpr uint32_t kToolsBufferSize = 4096;
  static constexpr uint32_t kDefaultReadTimeoutMs = 200;
  // Largest count of one DeviceRead or ToolsRead; a larger count delivers nothing.
  static constexpr uint32_t kMaxReadCount = 255;
  static constexpr uint8_t kFlashReadAmount = 76;
  static constexpr uint32_t kFlashAddress = 0x7F000;
  static constexpr uint64_t kFlashWaitTimeoutMs = 999;

  // The device type fixes the receive buffer's size. receive_event may be nullptr: the device
  // then creates its own. Opens nothing.
  TQV_BaseDevice(TQV_DeviceType device_type, int32_t logger_id, int32_t device_index,
                 TQV_Event* receive_event, bool reset_event_on_empty);
  virtual ~TQV_BaseDevice();
  TQV_BaseDevice(const TQV_BaseDevice&) = delete;
  TQV_BaseDevice& operator=(const TQV_BaseDevice&) = delete;

  // ---- Virtual operations -------------------------------------------------------------------
  // "TQV_BaseDevice" unless the transport says more.
  virtual std::string ToString() const;
  virtual std::string GetHostName();
  virtual std::string GetIPAddress();
  virtual void SetAutoRecover(bool on);
  virtual void SetReferenceClockError(bool on);
  virtual int32_t GetSerialNumberValue();
  virtual void SetLowLevelLog(bool on);
  // Called when a read finds nothing, before it waits. True = the connection is lost; the
  // transport then sets the last error.
  virtual bool CheckThreadEnd() = 0;
  virtual int32_t GetPendingCmdsCount();
  // Ignored while the port is open.
  virtual void SetBlockingIO(bool on);
  virtual void SetReadTimeoutMs(uint32_t ms);
  // Milliseconds to hold the next command back: what is left of the delay (a started
  // millisecond counts whole, so the delay is never cut short), then 1 on a Coldfire board (the
  // answer that ends the delay is still missing) until it is cleared.
  virtual int32_t GetDelayNextCmdMs();
  // 0 clears the delay.
  virtual void SetDelayNextCmdMs(int32_t ms);
  virtual void DeleteCommands();
  virtual void StreamFormatDetected();
  virtual void SetDeviceBufferAmount(uint32_t amount);
  // Asks the board for the next FHR slice through the report reader; false when the read
  // state is invalid or the command was not sent.
  virtual bool ReadFHRData(TQV_CommandSender* report_device);
  virtual bool ClosePort() = 0;
  virtual bool OpenPort(std::string& error_text) = 0;
  // Exactly count bytes of the receive buffer, or nothing; with BlockingIO at most one wait
  // of ReadTimeoutMs for the receive event, never after an error.
  virtual void DeviceRead(std::string& out, uint32_t count);
  // Sends one device command.
  virtual bool DeviceWrite(const std::string& command) = 0;
  // Exactly count bytes of the tools buffer, or nothing; never waits.
  virtual void ToolsRead(std::string& out, uint32_t count);
  virtual void ToolsReadAnsiString(std::string& out, uint32_t count);
  // Nothing is dropped (and false) when fewer than count bytes are held.
  virtual bool SkipReceived(uint32_t count);
  virtual void PeekData(std::string& out, uint32_t count);
  virtual bool PeekChar(uint8_t& out);
  virtual bool IsSameDevice(const TQV_BaseDevice* other) const;
  // QV_DLL_internalError: not supported here.
  virtual QV_Result SimulateDataLoss();
  // An answer of an earlier read of the NVS item this read command asks for may still come:
  // the board could not tell it from this read's answer, so the read waits.
  bool NVSAnswerMayCome(std::string_view command);

  // ---- Setters that log ---------------------------------------------------------------------
  void SetCmdResponse(TCmdResponseType kind);
  // Changes the tools mode only through a close and, when the port was open, a reopen.
  void ContextTool(bool on);
  // Stores only for the file device types (QV_BinFile, QV_TxtFile).
  void SetPeerType(TQV_PeerType peer);
  void SetESPFirmwareVersion(int32_t major, int32_t minor);
  void SetFirmwareVersionNumber(int32_t number);
  void SetCFUserID(uint8_t id);
  void SetHardFeature(uint16_t word);
  void SetIsHRX();
  void SetSerialNumberValue(int32_t value);
  void UpdateRunningSince(int64_t ms);
  void AddTransmitBufferOverflow();
  void SetFFPGAVersion(const std::string& text);

  // Plain setters of the flags the outer subsystems set.
  void SetHideCmdParams(bool on) { hide_cmd_params_.store(on); }
  void SetOpt7019(bool on) { opt7019_.store(on); }

  // ---- Last error ---------------------------------------------------------------------------
  void ClearLastError();
  // The last error, cleared in the same step, so that an error set meanwhile is either taken
  // here or stays for the next call. Nothing is cleared when there is no error.
  TQV_LastError TakeLastError();
  // Result QV_System_Err; text + ": (" + code + ")=" + detail.
  void SetSystemError(uint32_t code, std::string_view text, std::string_view detail);
  // SetSystemError with the operating system's message for code as detail.
  void SetOSError(uint32_t code, std::string_view text);
  void SetLastError(QV_Result result, uint32_t code, std::string text);
  // Result and text; the sub-code stays.
  void SetLastError(QV_Result result, std::string text);
  // Only the result; sub-code and text stay.
  void SetLastErrorResult(QV_Result result);
  TQV_LastError GetLastError() const;
  QV_Result LastError() const;
  uint32_t LastErrorCode() const;
  std::string LastErrorText() const;

  // ---- Other operations ---------------------------------------------------------------------
  uint32_t ReceiveCount() const;
  bool IsActive() const;
  bool TakeBufferCleared();
  uint8_t GetCFUserID() const { return cf_user_id_.load(); }
  uint32_t GetDeviceBufferAmount() const;
  bool IsUSB() const { return device_type_ == QV_HID || device_type_ == QV_CDC; }
  // True when the receive event was signalled within ReadTimeoutMs.
  bool WaitReceiveEvent();
  // Sleeps at least ms of real time on the tick source, in short steps; processes nothing
  // meanwhile.
  void WaitSleep(uint32_t ms);
  // Sleeps until the delay before the next command has passed since it was set: at least its
  // milliseconds of real time, without rounding the rest up. At once when none is left.
  void WaitDelayNextCmd();
  void ToolsReadAll(std::string& out);
  // The recording stream: nothing in this system opens one, so these do nothing.
  void SaveBinaryData(std::string_view bytes);
  bool StopSaveBinaryData();
  // The device's entry of the program-wide device list after writing what this device knows
  // into it (created when missing); nothing while the serial number is not known.
  std::optional<TQV_DeviceInfo> GetDeviceInfo();
  // The command as log text: the one place that decides which parameters a log line shows.
  std::string CmdToLogText(std::string_view command) const;
  // One step of the Coldfire flash read of the serial number; call again until
  // ReadFlashStatus is 3. A call while another thread runs a step returns at once.
  void ReadFlash();
  // Handles one FHR answer. result is "7902; " + the FHR text when the read ended with data,
  // "7902;" + hex groups for a plain answer, empty while slices are still coming.
  void Check7902Report(std::string& result, std::string_view payload);
  // Ends a running FHR read that sends through report_device (a report reader going away).
  void DetachFHRReportDevice(const TQV_CommandSender* report_device);

  // ---- Fields -------------------------------------------------------------------------------
  int32_t LoggerID() const { return logger_id_; }
  // 0: no divisor given (the decoders take it as 1, unscaled).
  int32_t ScaleDivisor() const { return scale_divisor_.load(); }
  TCmdResponseType CmdResponse() const { return cmd_response_.load(); }
  bool HideCmdParams() const { return hide_cmd_params_.load(); }
  uint16_t ZRVReportHeader() const { return zrv_report_header_.load(); }
  std::string LastCommand() const;
  uint64_t LastCommandTick() const { return last_command_tick_.load(); }
  uint8_t LastFHRSlice() const { return last_fhr_slice_.load(); }
  bool ToolsMode() const { return tools_mode_.load(); }
  TDeviceStartState DeviceStartState() const { return device_start_state_.load(); }
  bool ReferenceClockError() const { return reference_clock_error_.load(); }
  uint8_t UserID() const { return user_id_.load(); }
  int32_t ESPFirmwareMajor() const;
  int32_t ESPFirmwareMinor() const;
  int32_t FirmwareVersionNumber() const { return firmware_version_number_.load(); }
  uint8_t IsNewESPFirmware() const { return is_new_esp_firmware_.load(); }
  int32_t DeviceIndex() const { return device_index_; }
  uint16_t HardFeature() const { return hard_feature_.load(); }
  uint32_t HardFeature32() const { return hard_feature32_.load(); }
  bool Opt7019() const { return opt7019_.load(); }
  bool IsHRX() const { return is_hrx_.load(); }
  std::string UsersText() const;
  bool DemoData() const { return demo_data_.load(); }
  bool LowLevelLog() const { return low_level_log_.load(); }
  int32_t FHRReadCount() const;
  int32_t LastFHRReadCount() const;
  TFHRSettings FHRSettings() const;
  uint8_t ReadFlashAmount() const { return read_flash_amount_.load(); }
  int32_t ReadFlashStatus() const { return read_flash_status_.load(); }
  uint64_t ReadFlashTick() const { return read_flash_tick_.load(); }
  const TFormatSettings& FormatSettings() const { return format_settings_; }
  TFPGAType FPGAType() const { return fpga_type_.load(); }
  std::string FPGAVersion() const;
  bool ResetEventOnEmpty() const { return reset_event_on_empty_; }
  bool OwnsReceiveEvent() const { return owned_event_ != nullptr; }
  TQV_Event* ReceiveEvent() const { return receive_event_; }
  bool AutoRecover() const { return auto_recover_.load(); }
  TCircularBuffer& ReceiveBuffer() { return *receive_buffer_; }
  bool SerialNumberKnown() const { return serial_number_known_.load(); }
  TCircularBuffer& ToolsBuffer() { return *tools_buffer_; }
  std::string DevicePath() const;
  TQV_DeviceType DeviceType() const { return device_type_; }
  uint32_t ReadPosition() const { return read_position_.load(); }
  TQV_PeerType PeerType() const { return peer_type_.load(); }
  bool ResetCmdSet() const { return reset_cmd_set_.load(); }
  int32_t SerialNumberValue() const { return serial_number_value_.load(); }
  bool PortOpen() const { return port_open_.load(); }
  // How often the port went from closed to open; tells a user of the device a new connection.
  uint32_t OpenCount() const { return open_count_.load(); }
  bool ForcedClose() const { return forced_close_.load(); }
  bool BlockingIO() const { return blocking_io_.load(); }
  bool SendAtOnce() const { return send_at_once_.load(); }
  uint32_t ReadTimeoutMs() const { return read_timeout_ms_.load(); }
  TQV_Statistics Statistics() const;

 protected:
  // ---- Setters only the transports call: what their reader learns from the board ------------
  // (The USB reader thread reaches them through the USB device's thread view.)
  virtual void SetDeviceStartState(TDeviceStartState state);
  void SetZRVReportHeader(uint16_t word);
  void SetLastCommand(const std::string& command);
  void SetHardFeature32(uint32_t word);
  // A table of four 4-byte slots (big-endian): free, USB, CAN, serial or a LAN user's IPv4.
  void SetUserConnected(std::string_view table);
  void AddReceivedBytes(int64_t count);
  // The start state from the first time stamp in the received bytes, while it is unknown.
  void CheckTimeStampBytes(std::string_view received);

  // Stores for the transports; they log nothing.
  // Every change from closed to open counts as one open (OpenCount).
  void StorePortOpen(bool on) {
    if (!port_open_.exchange(on) && on) open_count_.fetch_add(1);
  }
  void StorePeerType(TQV_PeerType peer) { peer_type_.store(peer); }
  void StoreDevicePath(std::string path);
  void StoreResetCmdSet(bool on) { reset_cmd_set_.store(on); }
  void StoreForcedClose(bool on) { forced_close_.store(on); }
  void StoreSendAtOnce(bool on) { send_at_once_.store(on); }
  void StoreReadPosition(uint32_t position) { read_position_.store(position); }
  void StoreUserID(uint8_t id) { user_id_.store(id); }
  void StoreIsHRX(bool on) { is_hrx_.store(on); }
  void StoreReadTimeoutMs(uint32_t ms) { read_timeout_ms_.store(ms); }
  // For the device kinds that deliver the demo stream format.
  void StoreDemoData(bool on) { demo_data_.store(on); }
  void ClearStatistics();
  void ClearDeviceBufferAmount();
  // Called after the last error was cleared (ClearLastError, or TakeLastError that took one),
  // for transports that keep state tied to it.
  virtual void LastErrorCleared() {}
  // The NVS reads the transport sent and the answers it takes for them.
  TNVSReads& NVSReads() { return nvs_reads_; }
  // How long an NVS read's answer may take from its request on.
  virtual uint64_t NVSAnswerWaitMs() const { return kNVSAnswerWaitMs; }
  static constexpr uint64_t kNVSAnswerWaitMs = 5000;

 private:
  // Ends a running FHR read; fhr_mutex_ held.
  void EndFHRReadLocked();
  void ReadFlashStep();

  const int32_t logger_id_;
  const int32_t device_index_;
  const TQV_DeviceType device_type_;
  const bool reset_event_on_empty_;
  const TFormatSettings format_settings_;

  std::atomic<int32_t> scale_divisor_{0};
  std::atomic<TCmdResponseType> cmd_response_{crt_none};
  TNVSReads nvs_reads_;
  std::atomic<bool> hide_cmd_params_{false};
  std::atomic<uint16_t> zrv_report_header_{0xFFFF};
  std::atomic<uint64_t> last_command_tick_{0};
  std::atomic<uint8_t> last_fhr_slice_{0};
  std::atomic<bool> tools_mode_{false};
  std::atomic<TDeviceStartState> device_start_state_{dss_Unknown};
  std::atomic<bool> reference_clock_error_{false};
  std::atomic<uint8_t> user_id_{255};
  std::atomic<int32_t> firmware_version_number_{0};
  std::atomic<uint8_t> is_new_esp_firmware_{255};
  std::atomic<uint16_t> hard_feature_{0};
  std::atomic<uint32_t> hard_feature32_{0};
  std::atomic<bool> opt7019_{false};
  std::atomic<bool> is_hrx_{false};
  std::atomic<bool> demo_data_{false};
  std::atomic<bool> low_level_log_{false};
  std::atomic<uint8_t> read_flash_amount_{0};
  std::atomic<int32_t> read_flash_status_{0};
  std::atomic<uint64_t> read_flash_tick_{0};
  std::atomic<bool> read_flash_busy_{false};
  std::atomic<TFPGAType> fpga_type_{QV_FPGA_unknown};
  std::atomic<bool> auto_recover_{false};
  std::atomic<bool> serial_number_known_{false};
  std::atomic<uint8_t> cf_user_id_{255};
  std::atomic<uint32_t> read_position_{0};
  std::atomic<TQV_PeerType> peer_type_{QV_Peer_unknown};
  std::atomic<bool> reset_cmd_set_{false};
  std::atomic<int32_t> serial_number_value_{-1};
  std::atomic<bool> port_open_{false};
  std::atomic<uint32_t> open_count_{0};
  std::atomic<bool> forced_close_{false};
  std::atomic<bool> blocking_io_{false};
  std::atomic<bool> send_at_once_{false};
  std::atomic<uint32_t> read_timeout_ms_{kDefaultReadTimeoutMs};

  // The device's string lock: strings, the last error and the ESP version pair.
  mutable std::mutex string_mutex_;
  std::string last_command_;
  std::string users_text_;
  std::string fpga_version_;
  std::string device_path_;
  TQV_LastError last_error_;
  int32_t esp_firmware_major_ = -1;
  int32_t esp_firmware_minor_ = -1;

  // Delay and its start tick change together.
  mutable std::mutex pacing_mutex_;
  int32_t delay_next_cmd_ms_ = 0;
  uint64_t delay_start_us_ = 0;

  // The FHR read: sender, slice counters and the table being filled.
  mutable std::mutex fhr_mutex_;
  TQV_CommandSender* fhr_report_device_ = nullptr;
  int32_t fhr_read_count_ = 0;
  int32_t last_fhr_read_count_ = -1;
  TFHRSettings fhr_settings_;

  mutable std::mutex statistics_mutex_;
  TQV_Statistics statistics_;

  std::unique_ptr<TQV_Event> owned_event_;
  TQV_Event* const receive_event_;
  const std::unique_ptr<TCircularBuffer> receive_buffer_;
  const std::unique_ptr<TCircularBuffer> tools_buffer_;
};

}  // namespace qv
