// The device classes that put one USB board of the family behind a byte-oriented interface:
// TQV_LibUsbBase (logger, last libusb result, time-outs), TQV_LibUsbDevice (finds and opens
// exactly one board), TQV_LibUsbDeviceCDC (bulk reads and writes on the CDC data interface)
// and TQV_LibUsbDeviceHID (interrupt IN reports, output reports by SET_REPORT).
//
// An object exists exactly as long as its board is open: construction finds, opens and
// claims, and throws UsbError when any of that fails; destruction releases and closes and
// never throws. Each object is used by one thread at a time; only the completions (HID, and
// the CDC read's waited transfer) may run on another thread (the one handling USB events), and
// the CDC read's wake comes from the threads that queue commands, which is why that state is
// atomic or locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "usb/usb_backend.h"
#include "usb/usb_layer.h"

namespace qv {

inline constexpr uint8_t kCdcDataInterface = 1;
inline constexpr uint8_t kCdcBulkInEndpoint = 0x82;
inline constexpr uint8_t kEspBulkOutEndpoint = 0x02;
inline constexpr uint8_t kColdfireBulkOutEndpoint = 0x03;
inline constexpr uint8_t kHidInterface = 0;
inline constexpr uint8_t kHidInterruptInEndpoint = 0x81;
inline constexpr int kHidTransferLength = 64;
inline constexpr unsigned kHidTransferTimeoutMs = 1000;
inline constexpr uint32_t kHidReportLength = 129;  // report number included

// Bulk OUT endpoint of a CDC board: 0x02 for the ESP board's product IDs (the maker's and
// Espressif's 0x4001) whatever the vendor ID, else 0x03.
uint8_t CdcBulkOutEndpoint(uint16_t pid);

// Microseconds of the system's time of day.
uint64_t MicrosecondClock();

class TQV_LibUsbBase {
 public:
  explicit TQV_LibUsbBase(int logger_id) : logger_id_(logger_id) {}
  virtual ~TQV_LibUsbBase() = default;
  TQV_LibUsbBase(const TQV_LibUsbBase&) = delete;
  TQV_LibUsbBase& operator=(const TQV_LibUsbBase&) = delete;

  // -FLastError, so 4 means no device, 1 an I/O error, 7 a time-out; 0 after a success.
  int32_t GetLastErrorCode() const;
  int32_t LastResult() const { return FLastError.load(); }
  std::string LastErrorText() const;
  // Keeps the result; a negative one also becomes the error text and the error line
  // "<prefix><error name>".
  void SetLibUsbResult(int32_t code, std::string_view prefix);

  TUsbTimeouts Timeouts() const;
  void SetTimeouts(const TUsbTimeouts& timeouts);
  uint32_t ReadTimeoutFor(uint32_t n) const;
  uint32_t WriteTimeoutFor(uint32_t n) const;

  int LoggerId() const { return logger_id_; }
  uint16_t VID() const { return vid_; }
  uint16_t PID() const { return pid_; }
  const std::string& SerialNumber() const { return serial_; }

 protected:
  // A time-out keeps its code but is no error worth a line.
  void SetTimeoutResult();
  std::string Identity() const;  // "VID=<VID>, PID=<PID>, Serialnumber=<serial>"

  const int logger_id_;
  uint16_t vid_ = 0;
  uint16_t pid_ = 0;
  std::string serial_;

 private:
  std::atomic<int32_t> FLastError{0};
  mutable std::mutex text_mutex_;
  std::string last_error_text_;
  // The owner may change them while the board is being read.
  std::atomic<uint32_t> read_multiplier_{0};
  std::atomic<uint32_t> read_constant_{1};
  std::atomic<uint32_t> write_multiplier_{20};
  std::atomic<uint32_t> write_constant_{0};
};

class TQV_LibUsbDevice : public TQV_LibUsbBase {
 public:
  // Finds exactly one board with this vendor ID, product ID and serial number and opens it.
  TQV_LibUsbDevice(int logger_id, uint16_t vid, uint16_t pid, const std::string& serial)
      : TQV_LibUsbDevice(logger_id, vid, pid, serial, {}) {}
  ~TQV_LibUsbDevice() override;

 protected:
  // announce: a line of the derived class, logged before the search.
  TQV_LibUsbDevice(int logger_id, uint16_t vid, uint16_t pid, const std::string& serial,
                   std::string_view announce);
  UsbDeviceHandle& Handle() { return *device_; }

 private:
  std::unique_ptr<UsbDeviceHandle> device_;
};

class TQV_LibUsbDeviceCDC : public TQV_LibUsbDevice, public ICdcPort {
 public:
  TQV_LibUsbDeviceCDC(int logger_id, uint16_t vid, uint16_t pid, const std::string& serial);
  // Resets the board, releases interface 1 and closes; failures are logged.
  ~TQV_LibUsbDeviceCDC() override;

  bool Read(std::span<uint8_t> buffer, uint32_t& transferred) override;
  bool WaitRead(std::span<uint8_t> buffer, uint32_t timeout_ms, uint32_t& transferred,
                bool& woken) override;
  void WakeRead() override { wait_in_->Wake(); }
  bool Write(std::string_view data, uint32_t& transferred) override;
  int32_t GetLastErrorCode() const override { return TQV_LibUsbBase::GetLastErrorCode(); }
  std::string GetLastErrorText() const override { return LastErrorText(); }
  TUsbTimeouts GetTimeouts() const override { return Timeouts(); }
  void SetTimeouts(const TUsbTimeouts& timeouts) override { TQV_LibUsbBase::SetTimeouts(timeouts); }
  void Reset() override;

  uint8_t BulkOutEndpoint() const { return bulk_out_.address; }

 private:
  // Ends a waited transfer in flight unless its length is keep_length (0: whatever its
  // length), keeping its bytes; false (the failure set) when it failed.
  bool EndWaitedTransfer(size_t keep_length);
  // Hands out held bytes: true when there were any.
  bool TakeHeld(std::span<uint8_t> buffer, uint32_t& transferred);

  std::unique_ptr<UsbInterface> interface_;
  UsbEndpoint bulk_in_;
  UsbEndpoint bulk_out_;
  // The transfer WaitRead keeps in flight across its waits, and bytes it brought that the
  // read asking for them had no room for.
  std::unique_ptr<UsbBulkInTransfer> wait_in_;
  std::string held_;
};

class TQV_LibUsbDeviceHID : public TQV_LibUsbDevice, public IHidPort {
 public:
  // The transfer's time-out bounds every wait for a report.
  TQV_LibUsbDeviceHID(int logger_id, uint16_t vid, uint16_t pid, const std::string& serial,
                      unsigned transfer_timeout_ms = kHidTransferTimeoutMs);
  // Ends the transfer (a transfer in flight is cancelled and waited for), releases
  // interface 0 and closes. No reset.
  ~TQV_LibUsbDeviceHID() override;

  // Completion of the interrupt transfer; runs inside libusb's event handling.
  void read_callback(UsbTransferStatus status, std::string_view data);
  // Hands out up to count received bytes, waiting for one transfer when fewer are held. The
  // count handed out, or a negative libusb code.
  int32_t hid_read(std::string& data, uint32_t count);

  bool Read(std::string& data, uint32_t count, uint32_t& got) override;
  bool ControlTransfer(std::string_view data, uint32_t& written) override;
  int32_t GetLastErrorCode() const override { return TQV_LibUsbBase::GetLastErrorCode(); }
  std::string GetLastErrorText() const override { return LastErrorText(); }
  uint32_t InputReportLength() const override { return kHidReportLength; }
  uint32_t OutputReportLength() const override { return kHidReportLength; }
  void Reset() override { Handle().Reset(); }

 private:
  void Append(std::string_view data);

  std::unique_ptr<UsbInterface> interface_;
  UsbEndpoint interrupt_in_;
  std::unique_ptr<UsbInterruptTransfer> transfer_;
  std::mutex received_mutex_;
  std::string received_;
  std::atomic<bool> error_done_{false};
  std::atomic<bool> data_done_{false};
};

}  // namespace qv
