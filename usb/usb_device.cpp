// The USB device's identity and texts, the operations that only forward to its thread, and the
// setters its reader thread calls.
#include "usb/usb_device.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <utility>

#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "usb/usb_ids.h"

namespace qv {
namespace {

// The part after the first "_", when that "_" is not the first character.
std::string FriendlyNameOf(const std::string& serial) {
  // Only the first underscore splits, so "1A2B_Lab_2" gives "Lab_2". "_Lab", "1A2B" and "1A2B_"
  // all give an empty name, which makes GetDisplayName fall back to the serial number.
  const size_t underscore = serial.find('_');
  if (underscore == std::string::npos || underscore == 0) return {};
  return serial.substr(underscore + 1);
}

}  // namespace

// Takes the raw number rather than TLoginState, so a value outside the three known states still
// prints: 7 gives "unknown 7".
std::string LoginStateText(uint8_t state) {
  switch (state) {
    case 0:
      return "waitBufferCleared";
    case 1:
      return "waitVersion";
    case 2:
      return "registered";
    default:
      return "unknown " + std::to_string(state);
  }
}

// ---- Creation --------------------------------------------------------------------------------

TQV_UsbDevice::TQV_UsbDevice(int32_t logger_id, int32_t device_index, TQV_Event* receive_event,
                             bool flag, const TQV_UsbDeviceDescription& description)
    : TQV_BaseDeviceUsbUser(description.DeviceType, logger_id, device_index, receive_event, flag),
      friendly_name_(FriendlyNameOf(description.SerialNumber)),
      serial_(description.SerialNumber),
      product_(description.Product),
      manufacturer_(description.Manufacturer),
      vid_(description.VID),
      pid_(description.PID),
      hid_(MakeUsbHidSide(*this)) {
  StoreDevicePath(description.DevicePath);
  if (IsEspUsbDevice(vid_, pid_)) {
    StorePeerType(QV_Peer_ESP);
    multi_usb_.store(true);
    // Stored directly, not through SetReadTimeoutMs: there is no thread or port yet that would
    // need the new value.
    StoreReadTimeoutMs(kEspReadTimeoutMs);
  } else {
    StorePeerType(QV_Peer_Coldfire);
  }
  // Reads back the peer type, so it has to stay below the branch that stores it.
  first_version_cmd_.store(PeerType() == QV_Peer_ESP);
}

std::unique_ptr<TQV_UsbDevice> TQV_UsbDevice::Create(int32_t logger_id, int32_t device_index,
                                                     TQV_Event* receive_event, bool flag,
                                                     const TQV_UsbDeviceDescription& description) {
  return std::make_unique<TQV_UsbDevice>(logger_id, device_index, receive_event, flag, description);
}

TQV_UsbDevice::~TQV_UsbDevice() {
  ShutDownDevice();
}

// Runs at most once per object, so an explicit call before destruction leaves the destructor
// nothing to do. The qualified ClosePort binds to this class's version and never dispatches to an
// override.
void TQV_UsbDevice::ShutDownDevice() {
  if (shut_down_) return;
  shut_down_ = true;
  TQV_UsbDevice::ClosePort();
  // A device that still refers to a thread (its port already counted as closed) leaves it, so
  // that the thread never reaches a destroyed user.
  if (std::shared_ptr<TQV_UsbThread> thread = Thread()) {
    // The argument is evaluated first, so the device is off the thread's list before LeaveThread
    // starts. The local shared_ptr keeps the thread object alive through both calls.
    LeaveThread(thread, thread->RemoveDevice(this));
  }
}

// ---- Identity --------------------------------------------------------------------------------

std::string TQV_UsbDevice::GetDisplayName() const {
  // The friendly name wins, then the whole serial number, then the device path. A board with
  // neither name nor serial nor path shows as "USB: ".
  std::string name;
  if (!friendly_name_.empty()) {
    name = friendly_name_;
  } else if (!serial_.empty()) {
    name = "USB: " + serial_;
  } else {
    std::string path = DevicePath();
    if (path.starts_with("\\\\.\\")) path.erase(0, 4);
    name = "USB: " + path;
  }
  if (IsBootloader()) name += " (" + product_ + ")";
  return name;
}

// The counterpart of FriendlyNameOf: "1A2B_Lab" gives "1A2B". Without an underscore, or with one
// in first place, the serial number comes back whole.
std::string TQV_UsbDevice::GetSerialNumberString() const {
  const size_t underscore = serial_.find('_');
  if (underscore == std::string::npos || underscore == 0) return serial_;
  return serial_.substr(0, underscore);
}

// Reads the part before the underscore as hexadecimal: "1A2B_Lab" gives 0x1A2B, which is 6699.
// Anything that is no number gives -1. Values from 80000000 upwards come out negative because the
// result is signed.
int32_t TQV_UsbDevice::GetSerialNumberValue() {
  const std::string text = GetSerialNumberString();
  int32_t value = -1;
  // These serial numbers are known not to be numbers, so they keep -1 without an error line.
  if (text != "V1.0" && text.find("ZRV2") == std::string::npos) {
    uint32_t parsed = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, parsed, 16);
    // The whole text must be consumed: "12G4" stops at the G and is refused, and so is "0x1F",
    // since from_chars takes no prefix. More than 32 bits is reported through ec.
    if (!text.empty() && ec == std::errc() && ptr == end) {
      value = static_cast<int32_t>(parsed);
    } else {
      LogError(LoggerID(), "UsbDevice.GetSerialNumberValue: not a LongWord: " + text);
    }
  }
  // Stored on failure too, so an earlier value never outlives a failed conversion.
  SetSerialNumberValue(value);
  return value;
}

// The old bootloader has a product ID of its own. kHidProductId alone does not decide; there the
// product text must also contain "Bootloader", in exactly this case.
bool TQV_UsbDevice::IsBootloader() const {
  if (pid_ == kOldBootloaderProductId) return true;
  return pid_ == kHidProductId && product_.find("Bootloader") != std::string::npos;
}

bool TQV_UsbDevice::IsSameDevice(const TQV_BaseDevice* other) const {
  if (other == this) return true;
  // The device path is empty on this platform: the identity and the whole serial number tell
  // one board from another, as the reader threads do.
  const auto* usb = dynamic_cast<const TQV_UsbDevice*>(other);
  // The cast gives null for a null argument as well as for a device of another class, so both
  // compare as different.
  return usb != nullptr && usb->vid_ == vid_ && usb->pid_ == pid_ && usb->serial_ == serial_;
}

// Asks whoever holds the open port instead of a flag kept here: for CDC that is the thread, so a
// device without a thread, or whose thread has no port, counts as closed. Other device types are
// closed by definition.
bool TQV_UsbDevice::IsClosed() const {
  switch (DeviceType()) {
    case QV_CDC: {
      const std::shared_ptr<TQV_UsbThread> thread = Thread();
      return !thread || !thread->LibDeviceCDC();
    }
    case QV_HID:
      return !hid_->IsOpen();
    default:
      return true;
  }
}

bool TQV_UsbDevice::IsDevicePresent() {
  if (DeviceType() != QV_CDC && DeviceType() != QV_HID) return false;
  std::string error_text;
  // Enumerates the boards anew on each call, so the answer reflects the moment of asking and costs
  // a bus search.
  const std::unique_ptr<TQV_LocalDeviceList> list = DeviceType() == QV_HID
                                                        ? QV_EnumHIDDevices(LoggerID(), error_text)
                                                        : QV_EnumCDCDevices(LoggerID(), error_text);
  // Friendly names and device paths can be equal for different boards: the identity counts.
  for (size_t i = 0; i < list->Count(); ++i) {
    const TQV_UsbDevice* item = list->GetItem(i);
    if (item->VID() == vid_ && item->PID() == pid_ && item->SerialNumber() == serial_) {
      return true;
    }
  }
  return false;
}

IUsbThreadUser* TQV_UsbDevice::GetMasterDevice() const {
  const std::shared_ptr<TQV_UsbThread> thread = Thread();
  return thread ? thread->GetOwner() : nullptr;
}

std::string TQV_UsbDevice::ToString() const {
  std::string text =
      fmt::format("{}: User/CF={}/{}", DeviceTypeToText(DeviceType()), UserID(), GetCFUserID());
  const std::string path = DevicePath();
  // With a friendly name the identity, serial number and peer type are left out of the text; the
  // path follows in both cases.
  if (!friendly_name_.empty()) {
    text += ", Friendly=" + friendly_name_;
  } else {
    text += fmt::format(", VID={:04X}, PID={:04X}, Serialnumber={}, Path={}, PeerType={}", vid_,
                        pid_, serial_, path, PeerTypeToText(PeerType()));
  }
  text += ", DevicePath=" + path;
  if (PortOpen()) text += ", PortIsOpened";
  return text;
}

std::string TQV_UsbDevice::GetStatusText() const {
  return fmt::format("{}: User/CF={}/{}, MultiUSB={}, TooManyUsers={}", GetDisplayName(), UserID(),
                     GetCFUserID(), BoolText(MultiUSB()), BoolText(TooManyUsers()));
}

std::string TQV_UsbDevice::InUseText() const {
  return "Error open Quiv device \"" + GetDisplayName() + "\": USB device is already in use";
}

// ---- The thread reference --------------------------------------------------------------------

std::shared_ptr<TQV_UsbThread> TQV_UsbDevice::Thread() const {
  // Returns a copy made under the lock. Callers keep that copy in a local and test it once; the
  // thread object then stays alive even if SetThread or TakeThread drops the device's own
  // reference meanwhile.
  std::lock_guard lock(thread_mutex_);
  return thread_;
}

void TQV_UsbDevice::SetThread(std::shared_ptr<TQV_UsbThread> thread) {
  // Declared ahead of the inner block so that it is destroyed after the lock_guard. Joining under
  // thread_mutex_ would deadlock if the ending thread were waiting in Thread() for this device.
  std::shared_ptr<TQV_UsbThread> old;
  {
    std::lock_guard lock(thread_mutex_);
    old = std::exchange(thread_, std::move(thread));
  }
  // Dropped outside the lock: a last reference ends and joins its thread.
}

// Hands the reference over, so the caller decides when it is dropped. A second call gets null.
std::shared_ptr<TQV_UsbThread> TQV_UsbDevice::TakeThread() {
  std::lock_guard lock(thread_mutex_);
  return std::exchange(thread_, nullptr);
}

// ---- Operations that go to the thread --------------------------------------------------------

int32_t TQV_UsbDevice::GetPendingCmdsCount() {
  int32_t n = 0;
  // The USB thread takes precedence; the HID side's thread is asked only when there is none and
  // tools mode is off. With neither, the count is 0.
  if (const std::shared_ptr<TQV_UsbThread> thread = Thread()) {
    n = thread->GetPendingCmdsCount();
  } else if (!ToolsMode() && hid_->HasThread()) {
    n = hid_->ThreadPendingCmds();
  }
  if (n != 0) Log(LoggerID(), fmt::format("UsbDevice.GetPendingCmdsCount: {}", n));
  return n;
}

void TQV_UsbDevice::SetReadTimeoutMs(uint32_t ms) {
  if (ms == ReadTimeoutMs()) return;
  Log(LoggerID(), fmt::format("TQV_UsbDevice.SetReadTimeoutMs: {}", ms));
  // Must come before SetTimeouts, which derives the port's time-outs from the stored value and not
  // from an argument.
  StoreReadTimeoutMs(ms);
  if (DeviceType() != QV_CDC) return;
  if (const std::shared_ptr<TQV_UsbThread> thread = Thread()) {
    if (const std::shared_ptr<ICdcPort> port = thread->LibDeviceCDC()) SetTimeouts(port.get());
  }
}

int32_t TQV_UsbDevice::GetDelayNextCmdMs() {
  if (const std::shared_ptr<TQV_UsbThread> thread = Thread()) {
    // Under the thread's lock the master cannot leave meanwhile.
    const auto lock = thread->HoldLock();
    IUsbThreadUser* owner = thread->GetOwner();
    // A thread shared by several devices has one delay, the owner's. Excluding this device stops
    // the owner from calling itself without end. An owner of this class on the same thread takes
    // HoldLock again inside the call, so that lock has to allow nesting.
    if (owner != nullptr && owner != this) return owner->GetDelayNextCmdMs();
  }
  return TQV_BaseDevice::GetDelayNextCmdMs();
}

void TQV_UsbDevice::SetDelayNextCmdMs(int32_t ms) {
  if (const std::shared_ptr<TQV_UsbThread> thread = Thread()) {
    const auto lock = thread->HoldLock();
    IUsbThreadUser* owner = thread->GetOwner();
    if (owner != nullptr && owner != this) {
      // The delay goes to the owner alone; this device's own stored value stays as it was.
      owner->SetDelayNextCmdMs(ms);
      return;
    }
  }
  TQV_BaseDevice::SetDelayNextCmdMs(ms);
}

void TQV_UsbDevice::DeleteCommands() {
  if (const std::shared_ptr<TQV_UsbThread> thread = Thread()) {
    // Passes this device along, so the request names whose commands are meant.
    thread->DeleteCommands(this);
  } else if (!ToolsMode() && hid_->HasThread()) {
    hid_->ThreadDeleteCommands();
  }
}

QV_Result TQV_UsbDevice::SimulateDataLoss() {
  const std::shared_ptr<TQV_UsbThread> thread = Thread();
  if (PeerType() != QV_Peer_ESP || !thread) return QV_DLL_internalError;
  thread->SimulateDataLoss();
  return QV_No_Err;
}

void TQV_UsbDevice::SetReportReadTries(int32_t n) {
  // Without a thread the number is dropped, not kept for a later one.
  if (const std::shared_ptr<TQV_UsbThread> thread = Thread()) thread->SetReportReadTries(n);
}

bool TQV_UsbDevice::SetTimeouts(ICdcPort* port) {
  // A null port is skipped and still reported as true.
  if (port != nullptr) {
    const TUsbTimeouts t = CdcUserTimeouts(ReadTimeoutMs());
    port->SetTimeouts(t);
    Log(LoggerID(), fmt::format("TQV_UsbDevice Read Timeouts: ReadTimeoutMultiplier={}, "
                                "ReadTimeoutConstant={}",
                                t.ReadTimeoutMultiplier, t.ReadTimeoutConstant));
    Log(LoggerID(), fmt::format("TQV_UsbDevice Write Timeouts: WriteTimeoutMultiplier={}, "
                                "WriteTimeoutConstant={}",
                                t.WriteTimeoutMultiplier, t.WriteTimeoutConstant));
  }
  return true;
}

// ---- Errors ----------------------------------------------------------------------------------

void TQV_UsbDevice::SetSystemError(uint32_t code, std::string_view text, std::string_view detail) {
  // Only while opening, and only for code 6 with this opening text, is the message rebuilt around
  // the display name. Everything else goes to the base class unchanged.
  if (opening_.load() && code == 6 && text.starts_with("Error open Quiv device")) {
    SetLastError(QV_System_Err, code,
                 "Error open Quiv device \"" + GetDisplayName() + "\": " + std::string(detail));
    return;
  }
  TQV_BaseDevice::SetSystemError(code, text, detail);
}

void TQV_UsbDevice::LastErrorCleared() {
  // Rearms the log lines that are written once per error, such as the one in
  // SetDeviceNotConnected.
  not_connected_logged_.store(false);
  hid_open_error_logged_.store(false);
}

void TQV_UsbDevice::ResetErrorDataTransferInterrupted() {
  Log(LoggerID(), "TQV_UsbDevice.ResetErrorDataTransferInterrupted");
  SetLastError(QV_No_Err_Recovered, "Data transmission recovered");
}

void TQV_UsbDevice::SetDeviceNotConnected() {
  SetOSError(6, GetDisplayName());
  // Set after SetOSError, so that QV_DeviceNotConnected is the last result stored.
  SetLastErrorResult(QV_DeviceNotConnected);
  // The exchange lets one caller through: repeated calls renew the error but write no further line
  // until LastErrorCleared resets the flag.
  if (!not_connected_logged_.exchange(true)) {
    LogError(LoggerID(), "### " + LastErrorText() + " ###");
  }
}

// ---- Setters of the reader thread ------------------------------------------------------------

void TQV_UsbDevice::SetLoginState(TLoginState state) {
  // Storing and comparing in one atomic step means a repeated state writes no log line.
  if (login_state_.exchange(state) == state) return;
  Log(LoggerID(), "TQV_UsbDevice.SetLoginState " + LoginStateText(static_cast<uint8_t>(state)));
}

void TQV_UsbDevice::SetDataLoss(bool lost) {
  Log(LoggerID(), std::string("TQV_UsbDevice.SetDataLoss ") + BoolText(lost));
  data_loss_.store(lost);
}

void TQV_UsbDevice::SetDeviceResetted() {
  Log(LoggerID(), "TQV_UsbDevice.SetDeviceResetted: " + ToString());
  StoreReadPosition(0);
  // Clearing this keeps the next SetDeviceBufferAmount from reporting a recovered transmission
  // after a reset.
  reconnected_.store(false);
  device_resetted_.store(true);
}

void TQV_UsbDevice::SetReconnectFailed(bool device_restarted, bool buffer_cleared) {
  LogError(LoggerID(), fmt::format("TQV_UsbDevice.SetReconnectFailed deviceRestarted={}, "
                                   "bufferCleared={}",
                                   BoolText(device_restarted), BoolText(buffer_cleared)));
  SetLastError(QV_Err_Reconnected, device_restarted ? "Data lost! Device restarted"
                                                    : "Data lost! Data transfer restarted");
  LogError(LoggerID(), "TQV_UsbDevice.SetReconnectFailed: QV_Err_Reconnected=" + LastErrorText());
  // When the caller has not cleared the buffer yet, what it holds from before the loss is
  // discarded here, and the buffer is told that received data was ignored.
  if (!buffer_cleared) {
    ReceiveBuffer().Clear();
    ReceiveBuffer().SetReceivedDataIgnored();
  }
}

void TQV_UsbDevice::SetResetCmdSet() {
  if (!ResetCmdSet()) Log(LoggerID(), "TQV_UsbDevice.SetResetCmdSet");
  StoreResetCmdSet(true);
}

void TQV_UsbDevice::SetBufferOverflow() {
  buffer_overflow_.store(true);
  LogError(LoggerID(), "TQV_UsbDevice.SetBufferOverflow");
}

void TQV_UsbDevice::SetTooManyUsers() {
  too_many_users_.store(true);
  LogError(LoggerID(), "TQV_UsbDevice.SetTooManyUsers");
}

void TQV_UsbDevice::SetMultiUSB() {
  // Boards recognised as ESP start with the flag set, so for them this returns here without a log
  // line.
  if (multi_usb_.exchange(true)) return;
  Log(LoggerID(), "TQV_UsbDevice.SetMultiUSB");
}

void TQV_UsbDevice::SetDeviceBufferAmount(uint32_t amount) {
  TQV_BaseDevice::SetDeviceBufferAmount(amount);
  // The first amount to arrive after a reconnect marks the transfer as recovered: the flag and
  // tick are reset and the error becomes QV_No_Err_Recovered. Later amounts stop here until
  // reconnected_ is set again.
  if (!reconnected_.load()) return;
  Log(LoggerID(), "TQV_UsbDevice.SetDeviceBufferAmount: clear flag reconnected");
  reconnected_.store(false);
  reconnect_tick_.store(0);
  ResetErrorDataTransferInterrupted();
}

}  // namespace qv
