/*
 * Finds, opens and drives one USB board, either through bulk transfers (CDC) or through interrupt
 * input and control output (HID). The base classes keep the last result and the time-outs and pick
 * the single device with the wanted serial number; the derived constructors then claim an
 * interface on its handle. CDC bytes that a wait brought in collect in held_ and are handed out
 * before anything new is read. HID bytes travel from the transfer's callback into received_, from
 * which hid_read takes pieces until Read has a whole report.
 */
#include "usb/usb_classes.h"

#include <fmt/format.h>
#include <sys/time.h>

#include <algorithm>
#include <vector>

#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "usb/usb_ids.h"

namespace qv {

// Any product ID other than the two named gets the Coldfire endpoint, so a board with a different
// OUT endpoint needs its own case here.
uint8_t CdcBulkOutEndpoint(uint16_t pid) {
  return pid == kEspBoardProductId || pid == kEspressifProductId ? kEspBulkOutEndpoint
                                                                 : kColdfireBulkOutEndpoint;
}

// Wall-clock time, which steps when the system time is set, so the difference of two readings need
// not be the time elapsed. 2 s and 5 µs give 2000005.
uint64_t MicrosecondClock() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// ---- TQV_LibUsbBase

int32_t TQV_LibUsbBase::GetLastErrorCode() const {
  // One load serves both the test and the negation, since another thread may store a new result in
  // between. A stored -4 comes out as 4.
  const int32_t e = FLastError.load();
  return e != 0 ? -e : 0;
}

std::string TQV_LibUsbBase::LastErrorText() const {
  std::lock_guard lock(text_mutex_);
  return last_error_text_;
}

void TQV_LibUsbBase::SetLibUsbResult(int32_t code, std::string_view prefix) {
  // Just negative codes are logged and given a name; 0 and above clear the text silently, which is
  // why callers pass an empty prefix for a success. The text is stored before the code, and its
  // lock is released before logging.
  if (code < 0) {
    const std::string name = UsbErrorName(code);
    {
      std::lock_guard lock(text_mutex_);
      last_error_text_ = name;
    }
    FLastError.store(code);
    LogError(logger_id_, fmt::format("{}{}", prefix, name));
  } else {
    {
      std::lock_guard lock(text_mutex_);
      last_error_text_.clear();
    }
    FLastError.store(code);
  }
}

// Records a read that merely ran out of time: GetLastErrorCode then gives 7, but the text stays
// empty and nothing is logged.
void TQV_LibUsbBase::SetTimeoutResult() {
  {
    std::lock_guard lock(text_mutex_);
    last_error_text_.clear();
  }
  FLastError.store(kUsbErrorTimeout);
}

// The fields are atomic one by one, not as a set of four.
TUsbTimeouts TQV_LibUsbBase::Timeouts() const {
  return TUsbTimeouts{read_multiplier_.load(), read_constant_.load(), write_multiplier_.load(),
                      write_constant_.load()};
}

void TQV_LibUsbBase::SetTimeouts(const TUsbTimeouts& t) {
  read_multiplier_.store(t.ReadTimeoutMultiplier);
  read_constant_.store(t.ReadTimeoutConstant);
  write_multiplier_.store(t.WriteTimeoutMultiplier);
  write_constant_.store(t.WriteTimeoutConstant);
}

uint32_t TQV_LibUsbBase::ReadTimeoutFor(uint32_t n) const {
  return n * read_multiplier_.load() + read_constant_.load();
}

// With the default multiplier 20 and constant 0, 64 bytes get 64 × 20 + 0 = 1280 ms. A result of 0
// is libusb's value for no time limit.
uint32_t TQV_LibUsbBase::WriteTimeoutFor(uint32_t n) const {
  return n * write_multiplier_.load() + write_constant_.load();
}

std::string TQV_LibUsbBase::Identity() const {
  return fmt::format("VID={:04X}, PID={:04X}, Serialnumber={}", vid_, pid_, serial_);
}

// ---- TQV_LibUsbDevice

TQV_LibUsbDevice::TQV_LibUsbDevice(int logger_id, uint16_t vid, uint16_t pid,
                                   const std::string& serial, std::string_view announce)
    : TQV_LibUsbBase(logger_id) {
  vid_ = vid;
  pid_ = pid;
  serial_ = serial;
  if (!announce.empty()) Log(logger_id_, announce);
  Log(logger_id_, "TQV_LibUsbDevice.Create: " + Identity());

  std::vector<UsbDeviceRef> found;
  for (UsbDeviceRef& candidate : FindDevices(vid, pid)) {
    // A candidate whose serial number cannot be read is not the board asked for; it must not
    // fail the search for the others.
    try {
      if (ReadStringDescriptor(candidate, UsbStringKind::SerialNumber) == serial) {
        found.push_back(std::move(candidate));
      }
    } catch (const UsbError& e) {
      LogError(logger_id_,
               fmt::format("TQV_LibUsbDevice.Create: serial number not readable: {}", e.what()));
    }
  }
  const std::string wanted = fmt::format("({:04X}, {:04X}, {})", vid, pid, serial);
  if (found.empty()) {
    LogError(logger_id_, fmt::format("TQV_LibUsbDevice.Create {} device not found", wanted));
    // The exception below ends this half-built object, so what lasts of this call is its log line;
    // the caller gets the code from the exception.
    SetLibUsbResult(kUsbErrorNoDevice, "TQV_LibUsbDevice.Create: ");
    // The plain text reaches the user inside a longer message.
    throw UsbError::WithText(kUsbErrorNoDevice, "LibUsb: QV_USB device not found.");
  }
  // Boards that share IDs and serial number cannot be told apart, so none is opened.
  if (found.size() > 1) {
    LogError(logger_id_, fmt::format("TQV_LibUsbDevice.Create {} more than one device found: {}",
                                     wanted, found.size()));
    throw UsbError("LibUsb: More than one QV_USB device found.");
  }
  device_ = std::make_unique<UsbDeviceHandle>(found.front());
  // Starts from the defaults: 1 ms for a read of any length, 20 ms per byte for a write.
  SetTimeouts(TUsbTimeouts{});
}

// The derived destructors have run by now; they need the handle in device_ for their reset and
// release, so it must not be closed earlier.
TQV_LibUsbDevice::~TQV_LibUsbDevice() {
  Log(logger_id_, "TQV_LibUsbDevice.Destroy: " + Identity());
}

// ---- TQV_LibUsbDeviceCDC

TQV_LibUsbDeviceCDC::TQV_LibUsbDeviceCDC(int logger_id, uint16_t vid, uint16_t pid,
                                         const std::string& serial)
    : TQV_LibUsbDevice(logger_id, vid, pid, serial,
                       fmt::format("TQV_LibUsbDeviceCDC.Create: VID={:04X}, PID={:04X}, "
                                   "Serialnumber={}",
                                   vid, pid, serial)) {
  // Selecting the configuration that is already active makes the system reset the device lightly,
  // hence the test. The choice has to come before the claim, because a configuration cannot be
  // changed while an interface is claimed.
  if (Handle().GetConfiguration() != 1) Handle().SetConfiguration(1);
  interface_ = Handle().ClaimInterface(kCdcDataInterface, 0);
  bulk_in_ = interface_->FindEndpoint(kCdcBulkInEndpoint);
  bulk_out_ = interface_->FindEndpoint(CdcBulkOutEndpoint(pid));
  // WaitRead uses this transfer and Read a synchronous one on the same IN endpoint, so Read has to
  // end a waiting transfer first.
  wait_in_ = std::make_unique<UsbBulkInTransfer>(Handle(), bulk_in_.address);
  SetTimeouts(TUsbTimeouts{});
  Log(logger_id_, "LTQV_LibUsbDeviceCDC.Created: Serialnumber=" + serial_);
}

// Reset and release have a try of their own: an exception leaving a destructor would end the
// program, and a failed reset must not keep the release from running.
TQV_LibUsbDeviceCDC::~TQV_LibUsbDeviceCDC() {
  Log(logger_id_, "TQV_LibUsbDeviceCDC.Destroy QV_CDC " + Identity());
  Log(logger_id_, "LibUsb Destroy -> reset");
  // No transfer may be in flight across the reset and the close.
  wait_in_.reset();
  bool left_bus = false;
  try {
    Handle().Reset();
  } catch (const UsbError& e) {
    // A board that restarts after a command has left the bus by the time its handle closes:
    // its reset fails as expected, and an exception's trace would hide the unexpected ones.
    left_bus = e.Code() == kUsbErrorNotFound || e.Code() == kUsbErrorNoDevice;
    if (left_bus) {
      LogError(logger_id_, std::string("TQV_LibUsbDeviceCDC.Destroy reset failed: ") + e.what());
    } else {
      LogException(logger_id_, "TQV_LibUsbDeviceCDC.Destroy reset failed", e);
    }
  } catch (const std::exception& e) {
    LogException(logger_id_, "TQV_LibUsbDeviceCDC.Destroy reset failed", e);
  }
  try {
    if (interface_) interface_->Release();
  } catch (const std::exception& e) {
    // The failed reset of a board gone from the bus has let go of the interface already.
    if (left_bus) {
      LogError(logger_id_, std::string("TQV_LibUsbDeviceCDC.Destroy release failed: ") + e.what());
    } else {
      LogError(logger_id_, fmt::format("TQV_LibUsbDeviceCDC.Destroy QV_CDC Exception ({}): {}",
                                       ExceptionClassName(e), e.what()));
    }
  }
}

void TQV_LibUsbDeviceCDC::Reset() {
  // What the board sent before its reset belongs to no read after it.
  EndWaitedTransfer(0);
  // Cleared after the cancel, which is given held_ and may add late bytes to it.
  held_.clear();
  Handle().Reset();
}

// Hands out held bytes oldest first and keeps what does not fit: 100 held bytes and a 64-byte
// buffer give 64 now and 36 at the next call. Counts as a successful read, so it clears the last
// error.
bool TQV_LibUsbDeviceCDC::TakeHeld(std::span<uint8_t> buffer, uint32_t& transferred) {
  if (held_.empty()) return false;
  const size_t n = std::min(held_.size(), buffer.size());
  std::copy_n(held_.begin(), n, buffer.begin());
  held_.erase(0, n);
  transferred = static_cast<uint32_t>(n);
  SetLibUsbResult(kUsbSuccess, {});
  return true;
}

// Leaves a running transfer alone when its length is the one the caller wants: a 64-byte transfer
// goes on for another 64-byte WaitRead, but is cancelled for a 128-byte one or for keep_length 0.
// True also when there was nothing to end.
bool TQV_LibUsbDeviceCDC::EndWaitedTransfer(size_t keep_length) {
  if (!wait_in_ || !wait_in_->Busy() || static_cast<size_t>(wait_in_->Length()) == keep_length) {
    return true;
  }
  const int r = wait_in_->Cancel(held_);
  if (r == kUsbSuccess) return true;
  SetLibUsbResult(r, "LibUsbDeviceCDC.READ: ");
  return false;
}

bool TQV_LibUsbDeviceCDC::WaitRead(std::span<uint8_t> buffer, uint32_t timeout_ms,
                                   uint32_t& transferred, bool& woken) {
  transferred = 0;
  woken = false;
  if (!EndWaitedTransfer(buffer.size())) return false;
  // Held bytes are older than anything a new wait could bring, so they go out first, even if they
  // do not fill the buffer.
  if (TakeHeld(buffer, transferred)) return true;
  const int r = wait_in_->Wait(static_cast<int>(buffer.size()), timeout_ms, held_, woken);
  if (r != kUsbSuccess) {
    held_.clear();
    SetLibUsbResult(r, "LibUsbDeviceCDC.READ: ");
    return false;
  }
  // Reached without bytes after a wake as well as after the time ran out; both record a time-out,
  // and woken tells them apart.
  if (!TakeHeld(buffer, transferred)) SetTimeoutResult();
  return true;
}

bool TQV_LibUsbDeviceCDC::Read(std::span<uint8_t> buffer, uint32_t& transferred) {
  transferred = 0;
  // A transfer a wait left in flight would take the board's next bytes before this one.
  if (!EndWaitedTransfer(0)) return false;
  if (TakeHeld(buffer, transferred)) return true;
  const auto count = static_cast<uint32_t>(buffer.size());
  int actual = 0;
  const int r = Handle().BulkTransfer(bulk_in_.address, buffer.data(), static_cast<int>(count),
                                      actual, ReadTimeoutFor(count));
  // A transfer that times out may still have brought bytes: if 10 of 64 arrived in time, the
  // caller gets true and transferred 10.
  if (r == kUsbSuccess || r == kUsbErrorTimeout) {
    if (r == kUsbSuccess) {
      SetLibUsbResult(r, {});
    } else {
      SetTimeoutResult();
    }
    transferred = static_cast<uint32_t>(actual);
    return true;
  }
  SetLibUsbResult(r, "LibUsbDeviceCDC.READ: ");
  transferred = 0;
  return false;
}

bool TQV_LibUsbDeviceCDC::Write(std::string_view data, uint32_t& transferred) {
  // Copied because the bulk call takes a writable buffer for both directions.
  std::vector<uint8_t> bytes(data.begin(), data.end());
  const auto count = static_cast<uint32_t>(bytes.size());
  int actual = 0;
  const int r = Handle().BulkTransfer(bulk_out_.address, bytes.data(), static_cast<int>(count),
                                      actual, WriteTimeoutFor(count));
  // Unlike in Read, a time-out passes through SetLibUsbResult and is therefore logged, though the
  // method still returns true for it.
  SetLibUsbResult(r, "LibUsbDeviceCDC.WRITE: ");
  if (r == kUsbSuccess || r == kUsbErrorTimeout) {
    transferred = static_cast<uint32_t>(actual);
    return true;
  }
  transferred = 0;
  return false;
}

// ---- TQV_LibUsbDeviceHID

TQV_LibUsbDeviceHID::TQV_LibUsbDeviceHID(int logger_id, uint16_t vid, uint16_t pid,
                                         const std::string& serial, unsigned transfer_timeout_ms)
    : TQV_LibUsbDevice(logger_id, vid, pid, serial) {
  interface_ = Handle().ClaimInterface(kHidInterface, 0);
  interrupt_in_ = interface_->FindEndpoint(kHidInterruptInEndpoint);
  // The callback holds a bare this, so the transfer must not outlive the object.
  transfer_ = std::make_unique<UsbInterruptTransfer>(
      Handle(), interrupt_in_.address, kHidTransferLength, transfer_timeout_ms,
      [this](UsbTransferStatus status, std::string_view data) { read_callback(status, data); },
      logger_id_);
}

TQV_LibUsbDeviceHID::~TQV_LibUsbDeviceHID() {
  Log(logger_id_, "LibUsb Destroy QV_HID " + Identity());
  try {
    // The transfer goes before the interface it runs on and while the members its callback uses
    // still exist.
    transfer_.reset();
    if (interface_) interface_->Release();
  } catch (const std::exception& e) {
    LogError(logger_id_, fmt::format("LibUsb Destroy QV_HID Exception ({}): {}",
                                     ExceptionClassName(e), e.what()));
  }
}

void TQV_LibUsbDeviceHID::Append(std::string_view data) {
  std::lock_guard lock(received_mutex_);
  received_.append(data);
}

// Runs on whichever thread is handling libusb's events, not necessarily the one waiting in
// hid_read; hence the lock around received_ and the atomic flags. Each call sets exactly one of
// the two flags, and that ends the wait.
void TQV_LibUsbDeviceHID::read_callback(UsbTransferStatus status, std::string_view data) {
  // The result is kept before the flag is set: the waiting thread reads it after the flag.
  switch (status) {
    case UsbTransferStatus::Completed:
      Append(data);
      data_done_.store(true);
      return;
    // Bytes that arrived despite the overflow are kept, and the wait then ends as if completed;
    // without any it ends as an error.
    case UsbTransferStatus::Overflow: {
      Append(data);
      LogError(logger_id_, fmt::format("read_callback TRANSFER_OVERFLOW received({})={}",
                                       data.size(), BytesToHex(data)));
      SetLibUsbResult(kUsbErrorOverflow, "read_callback(LIBUSB_TRANSFER_OVERFLOW): ");
      (data.empty() ? error_done_ : data_done_).store(true);
      return;
    }
    case UsbTransferStatus::Error:
      SetLibUsbResult(kUsbErrorIo, "read_callback(LIBUSB_TRANSFER_ERROR): ");
      break;
    // The one status here whose code Read turns back into a success.
    case UsbTransferStatus::TimedOut:
      SetLibUsbResult(kUsbErrorTimeout, "read_callback(LIBUSB_TRANSFER_TIMED_OUT): ");
      break;
    case UsbTransferStatus::Cancelled:
      SetLibUsbResult(kUsbErrorIo, "read_callback(LIBUSB_TRANSFER_CANCELLED): ");
      break;
    case UsbTransferStatus::NoDevice:
      SetLibUsbResult(kUsbErrorNoDevice, "read_callback(LIBUSB_TRANSFER_NO_DEVICE): ");
      break;
    default:
      SetLibUsbResult(kUsbErrorIo, fmt::format("read_callback(unknown transfer code: {}): ",
                                               static_cast<int>(status)));
      break;
  }
  error_done_.store(true);
}

// Returns the number of bytes put into data, or a negative libusb code. Bytes left over from an
// earlier transfer are served first, without touching the bus, if they cover count; a count of 0
// therefore returns 0 at once.
int32_t TQV_LibUsbDeviceHID::hid_read(std::string& data, uint32_t count) {
  data.clear();
  {
    std::lock_guard lock(received_mutex_);
    if (received_.size() >= count) {
      data = received_.substr(0, count);
      received_.erase(0, count);
      return static_cast<int32_t>(count);
    }
  }
  // Lowered before the submit: done afterwards, this could wipe out a completion already
  // signalled, and the loop below would wait for a second one.
  error_done_.store(false);
  data_done_.store(false);
  // A transfer still in flight from an abandoned wait is waited for, never submitted again.
  if (!transfer_->InFlight()) {
    const int r = transfer_->Submit();
    SetLibUsbResult(r, std::string(kUsbCallSubmitTransfer) + ": ");
    if (r < 0) return r;
  }
  while (!error_done_.load() && !data_done_.load()) {
    // Handling events here lets the callback run on this very thread, so the wait needs no other
    // thread to make progress.
    const int r = transfer_->HandleEvents();
    if (r == 0) continue;
    SetLibUsbResult(r, std::string(kUsbCallHandleEvents) + ": ");
    // These three concern the event handling and not the transfer, so the wait goes on and the
    // recorded error is taken back.
    if (r == kUsbErrorInterrupted || r == kUsbErrorOverflow || r == kUsbErrorBusy) {
      Log(logger_id_, fmt::format("{}: ignore error={}", kUsbCallHandleEvents, r));
      SetLibUsbResult(0, {});
    } else {
      // Ends the wait although the transfer may still be in flight; the InFlight check above lets
      // the next call pick it up.
      error_done_.store(true);
      LogError(logger_id_, fmt::format("{}: FLastError={}", kUsbCallHandleEvents, LastResult()));
    }
  }
  if (error_done_.load()) {
    LogError(logger_id_, fmt::format("hid_read.TransferCanceled: FLastError={}", LastResult()));
    return LastResult();
  }
  std::lock_guard lock(received_mutex_);
  // Takes no more than count; any surplus stays in received_ for the next call.
  const size_t n = std::min<size_t>(count, received_.size());
  data = received_.substr(0, n);
  received_.erase(0, n);
  return static_cast<int32_t>(n);
}

bool TQV_LibUsbDeviceHID::Read(std::string& data, uint32_t count, uint32_t& got) {
  Log(logger_id_, fmt::format("LibUsbDeviceHID.Read BytesToRead={}", count));
  data.assign(1, '\0');  // report number 0
  got = 1;
  // A count of 0 or 1 leaves nothing to fetch, and Read then returns true with empty data and got
  // 0.
  uint32_t remaining = count > 0 ? count - 1 : 0;
  std::string chunk;
  int32_t r = hid_read(chunk, remaining);
  Log(logger_id_, fmt::format("LibUsbDeviceHID.Read hid_read liefert anz={}", r));
  bool result = true;
  for (;;) {
    if (r < 0) {
      SetLibUsbResult(r, "LibUsbDeviceHID.READ: ");
      // got still being 1 means that only the report number put in above is there, so the result
      // is made empty.
      if (got == 1) {
        data.clear();
        got = 0;
      }
      // A time-out after some pieces gives true with the shorter report; another error gives
      // false, with the pieces received so far left in data.
      result = LastResult() == kUsbErrorTimeout;
      break;
    }
    // A completion without bytes ends the report; asking again might never finish.
    if (r == 0) {
      if (got == 1) {
        data.clear();
        got = 0;
      }
      break;
    }
    got += static_cast<uint32_t>(r);
    data += chunk;
    if (got >= count) {
      SetLibUsbResult(0, {});
      break;
    }
    // got + remaining stays equal to count. For count 129 and 64-byte pieces, got goes 1, 65, 129
    // while remaining goes 128, 64, and the second piece ends the loop.
    remaining -= static_cast<uint32_t>(r);
    r = hid_read(chunk, remaining);
    Log(logger_id_, fmt::format("LibUsbDeviceHID.Read hid_read liefert anz={}", r));
  }
  Log(logger_id_, "LibUsbDeviceHID.Read liefert: " + BytesToHex(data));
  return result;
}

bool TQV_LibUsbDeviceHID::ControlTransfer(std::string_view data, uint32_t& written) {
  written = 0;
  if (data.empty()) {
    SetLibUsbResult(kUsbErrorInvalidParam, std::string(kUsbCallControlTransfer) + ": ");
    return false;
  }
  // Report number 0 is not sent: the transfer starts at the second byte.
  const uint8_t report = ByteAt(data, 0);
  std::vector<uint8_t> payload(report == 0 ? data.begin() + 1 : data.begin(), data.end());
  // 0x21 addresses a class request to an interface and 9 is SET_REPORT; the value holds the report
  // type, 2 for output, in its high byte and the report number in its low byte.
  const int r =
      Handle().ControlTransfer(0x21, 9, static_cast<uint16_t>(0x0200 + report), 0, payload.data(),
                               static_cast<uint16_t>(payload.size()), kHidTransferTimeoutMs);
  // Sending no bytes counts as a failure too, so data made up of the report number 0 alone returns
  // false.
  if (r < 1) {
    SetLibUsbResult(r, std::string(kUsbCallControlTransfer) + ": ");
    return false;
  }
  // Adds back the report number that was not sent: 129 bytes starting with 0 put 128 on the bus
  // and give written 129, equal to the caller's length.
  written = static_cast<uint32_t>(r) + (report == 0 ? 1 : 0);
  SetLibUsbResult(0, {});
  return true;
}

}  // namespace qv
