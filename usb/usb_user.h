// What the USB reader/writer thread sees of each device object that uses it: the device's
// identity and texts, the settings of the owner that rule the thread, the board-side state the
// readers advance, the setters through which they report events, and the buffers they fill.
//
// The USB device implements it; its setters are called by the reader thread while the
// device's own thread reads. Lock order: the thread's lock is taken before the device's string
// lock, the ring buffer locks and the logger. The thread calls every member with its lock
// held, so no member may wait for the thread's lock on another thread, and the device must
// never hold a lock of its own while it calls into the thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "devicelib/ring_buffer.h"
#include "devicelib/types.h"

namespace qv {

class ICdcPort;

// Login of an ESP user: the board confirms it with a buffer-cleared status, then the version
// message.
enum class TLoginState : uint8_t {
  waitBufferCleared = 0,
  waitVersion = 1,
  registered = 2,
};

class IUsbThreadUser {
 public:
  virtual ~IUsbThreadUser() = default;

  // ---- Identity and texts ------------------------------------------------------------------
  // Display name and user IDs, used in the thread's log lines.
  virtual std::string GetStatusText() const = 0;
  // The name users and log lines show; boards are told apart by VID, PID and serial number.
  virtual std::string GetDisplayName() const = 0;
  virtual std::string ToString() const = 0;
  // The device's logger; its stream logger has the next ID.
  virtual int32_t LoggerID() const = 0;
  virtual uint16_t VID() const = 0;
  virtual uint16_t PID() const = 0;
  virtual std::string SerialNumber() const = 0;
  // The only way a command's bytes reach a log line or an error text.
  virtual std::string CmdToLogText(std::string_view command) const = 0;

  // ---- Settings (the owner's rule the thread) -----------------------------------------------
  virtual TQV_PeerType PeerType() const = 0;
  virtual bool ToolsMode() const = 0;
  virtual uint32_t ReadTimeoutMs() const = 0;
  virtual bool ReferenceClockError() const = 0;
  virtual bool LowLevelLog() const = 0;
  virtual bool Opt7019() const = 0;
  virtual int32_t FirmwareVersionNumber() const = 0;
  // 1 when the board's records carry the scrambler in their flags, 0 when not, 255 unknown.
  virtual uint8_t IsNewESPFirmware() const = 0;
  // The device may share its board with other users.
  virtual bool MultiUSB() const = 0;
  virtual void SetMultiUSB() = 0;

  // ---- Command pacing -----------------------------------------------------------------------
  // Milliseconds to hold the next command back; a shared user answers with its owner's value.
  virtual int32_t GetDelayNextCmdMs() = 0;
  virtual void SetDelayNextCmdMs(int32_t ms) = 0;
  // Sleeps on the tick source.
  virtual void WaitSleep(uint32_t ms) = 0;

  // ---- Board-side identity and state --------------------------------------------------------
  // The user ID asked for at registration and the one the board confirmed; 255 = none.
  virtual uint8_t UserID() const = 0;
  virtual uint8_t GetCFUserID() const = 0;
  virtual void SetCFUserID(uint8_t id) = 0;
  virtual TLoginState LoginState() const = 0;
  virtual void SetLoginState(TLoginState state) = 0;
  virtual bool TooManyUsers() const = 0;
  virtual void SetTooManyUsers() = 0;
  // The owner's read position is the position of the board's stream.
  virtual uint32_t ReadPosition() const = 0;
  virtual void SetReadPosition(uint32_t position) = 0;
  // Reopened by a recovery and waiting for the stream to resume.
  virtual bool Reconnected() const = 0;
  virtual void SetDeviceResetted() = 0;
  virtual void SetStopSent() = 0;
  virtual void SetResetCmdSet() = 0;
  virtual TCmdResponseType CmdResponse() const = 0;
  virtual void SetCmdResponse(TCmdResponseType kind) = 0;
  virtual std::string LastCommand() const = 0;
  virtual void SetLastCommand(const std::string& command) = 0;
  // NVS reads: a read command goes out (false: it awaits no answer, being a repeat held back
  // until its read's answer came), and whether an answer of the item (key | index << 8) is the
  // one the open read takes; any other is dropped.
  virtual bool NVSReadSent(std::string_view command) = 0;
  virtual bool TakeNVSAnswer(uint16_t item, bool awaiting) = 0;
  // Header word of the last measurement record; 0xFFFF = none.
  virtual uint16_t ZRVReportHeader() const = 0;
  virtual void SetZRVReportHeader(uint16_t word) = 0;
  virtual uint32_t HardFeature32() const = 0;
  virtual void SetHardFeature32(uint32_t word) = 0;
  virtual TDeviceStartState DeviceStartState() const = 0;
  virtual void CheckTimeStampBytes(std::string_view received) = 0;
  // Coldfire flash read: 1 or 2 while it runs; ReadFlash runs one step, which may queue a
  // command with the thread (its lock is reentrant for that).
  virtual int32_t ReadFlashStatus() const = 0;
  virtual void ReadFlash() = 0;

  // ---- Events -------------------------------------------------------------------------------
  virtual void SetBufferOverflow() = 0;
  virtual void SetReconnectFailed(bool device_restarted, bool buffer_cleared) = 0;
  virtual void SetDataLoss(bool lost) = 0;
  virtual void SetDeviceBufferAmount(uint32_t amount) = 0;
  // The 16-byte connected-users table.
  virtual void SetUserConnected(std::string_view table) = 0;
  // Last error QV_System_Err with the sub-code; text + ": (" + code + ")=" + detail.
  virtual void SetSystemError(uint32_t code, std::string_view text, std::string_view detail) = 0;
  virtual void ClearLastError() = 0;
  virtual std::string LastErrorText() const = 0;
  virtual void AddReceivedBytes(int64_t count) = 0;

  // ---- Buffers ------------------------------------------------------------------------------
  virtual TCircularBuffer& ReceiveBuffer() = 0;
  virtual TCircularBuffer& ToolsBuffer() = 0;
  // The recording stream.
  virtual void SaveBinaryData(std::string_view bytes) = 0;

  // Applies the device's read time-out to a port the thread just opened.
  virtual bool SetTimeouts(ICdcPort* port) = 0;
};

}  // namespace qv
