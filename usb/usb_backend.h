// The seam between the USB transport and the machine's USB: the CDC and HID ports the USB
// thread and the USB device work through, the enumerator, the hotplug source, and the backend
// that makes them. The program runs on the libusb backend; tests install a fake with
// SetUsbBackend, the way they install a manual clock.
//
// Failures of creation (open, claim, reset) arrive as UsbError, whose class name and message
// the callers put into their texts; transfers report through their results and last error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "usb/usb_error.h"

namespace qv {

// Time-out of a transfer of n bytes: n × multiplier + constant, in milliseconds.
struct TUsbTimeouts {
  uint32_t ReadTimeoutMultiplier = 0;
  uint32_t ReadTimeoutConstant = 1;
  uint32_t WriteTimeoutMultiplier = 20;
  uint32_t WriteTimeoutConstant = 0;
  bool operator==(const TUsbTimeouts&) const = default;
};

// What a user sets on its CDC board: a read waits read_timeout_ms in all, a write 20 ms per
// byte.
inline TUsbTimeouts CdcUserTimeouts(uint32_t read_timeout_ms) {
  TUsbTimeouts t;
  t.ReadTimeoutMultiplier = 0;
  t.ReadTimeoutConstant = read_timeout_ms;
  t.WriteTimeoutMultiplier = 20;
  t.WriteTimeoutConstant = 0;
  return t;
}

// One open CDC board: the data interface claimed, bulk IN 0x82 and the bulk OUT endpoint.
// Destroying it resets the board, releases the interface and closes the handle.
class ICdcPort {
 public:
  virtual ~ICdcPort() = default;
  // One bulk IN transfer of up to buffer.size() bytes. A time-out is success: true with the
  // bytes that arrived (often 0) and no log line. False on any other failure.
  virtual bool Read(std::span<uint8_t> buffer, uint32_t& transferred) = 0;
  // A read that waits at most timeout_ms (not the read time-out) and that WakeRead from
  // another thread ends at once (woken then true). A transfer the wait leaves unfinished goes
  // on, and what it brings is the next read's, so nothing the board sends is lost between two
  // waits. Otherwise as Read.
  virtual bool WaitRead(std::span<uint8_t> buffer, uint32_t timeout_ms, uint32_t& transferred,
                        bool& woken) = 0;
  // Ends the WaitRead in progress, or else the next one, at once. Any thread.
  virtual void WakeRead() = 0;
  // One bulk OUT transfer. True on success or time-out (logged as an error) with the bytes
  // sent; the caller compares transferred with the frame's length.
  virtual bool Write(std::string_view data, uint32_t& transferred) = 0;
  // The last libusb result as a positive number (4 no device, 1 I/O error, 7 time-out), 0
  // after a success; and libusb's name of it, empty after a success.
  virtual int32_t GetLastErrorCode() const = 0;
  virtual std::string GetLastErrorText() const = 0;
  virtual TUsbTimeouts GetTimeouts() const = 0;
  virtual void SetTimeouts(const TUsbTimeouts& timeouts) = 0;
  // USB reset of the board. Throws UsbError.
  virtual void Reset() = 0;
};

// One open HID board: interface 0 claimed, interrupt IN 0x81, output reports by SET_REPORT.
class IHidPort {
 public:
  virtual ~IHidPort() = default;
  // One input report of count bytes including a leading report number 0. A time-out with
  // nothing received gives true, empty data and got 0; false on any other failure.
  virtual bool Read(std::string& data, uint32_t count, uint32_t& got) = 0;
  // One output report; data's first byte is the report number. written counts that byte.
  virtual bool ControlTransfer(std::string_view data, uint32_t& written) = 0;
  virtual int32_t GetLastErrorCode() const = 0;
  virtual std::string GetLastErrorText() const = 0;
  // Report lengths including the report number byte.
  virtual uint32_t InputReportLength() const = 0;
  virtual uint32_t OutputReportLength() const = 0;
  // USB reset of the board. Throws UsbError.
  virtual void Reset() = 0;
};

enum class UsbStringKind : uint8_t { SerialNumber, Product, Manufacturer };

struct TUsbVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t micro = 0;
  uint16_t nano = 0;
};

// A device an enumeration found; valid while the enumeration runs.
class IUsbCandidate {
 public:
  virtual ~IUsbCandidate() = default;
  // One string descriptor, read with an open and close of its own; empty without opening the
  // device when its descriptor names no such string. Throws UsbError ("Open: ...",
  // "GetString: ...").
  virtual std::string ReadString(UsbStringKind which) = 0;
};

class IUsbEnumerator {
 public:
  virtual ~IUsbEnumerator() = default;
  virtual TUsbVersion GetVersion() = 0;
  virtual bool HasHotplug() = 0;
  // One pass over the attached devices: those with this vendor and product ID, in the
  // system's order. Throws UsbError.
  virtual std::vector<std::unique_ptr<IUsbCandidate>> FindDevices(uint16_t vid, uint16_t pid) = 0;
};

// Vendor and product ID of a device that arrived or left.
using THotplugEvent = std::function<void(uint16_t vid, uint16_t pid)>;

// Handlers run on whatever thread handles USB events (the hotplug thread, or a thread waiting
// for a HID report). They must return quickly, must not block, and must not call into the USB
// layer; work for the windows is handed to the GUI thread.
class IHotplugSource {
 public:
  virtual ~IHotplugSource() = default;
  // True when notification runs; devices already attached are not reported.
  virtual bool Register(THotplugEvent arrived, THotplugEvent left) = 0;
  // Returns once no handler runs any more and none will be called again.
  virtual void Unregister() = 0;
};

class IUsbBackend {
 public:
  virtual ~IUsbBackend() = default;
  // Find exactly one board by vendor ID, product ID and serial number, open and claim it.
  // Throw UsbError ("LibUsb: QV_USB device not found.", "LibUsb: More than one QV_USB device
  // found.", or the failing libusb step).
  virtual std::unique_ptr<ICdcPort> OpenCdc(int logger_id, uint16_t vid, uint16_t pid,
                                            const std::string& serial) = 0;
  virtual std::unique_ptr<IHidPort> OpenHid(int logger_id, uint16_t vid, uint16_t pid,
                                            const std::string& serial) = 0;
  virtual IUsbEnumerator& Enumerator() = 0;
  virtual IHotplugSource& Hotplug() = 0;
};

// The backend in use: libusb unless a test installed another.
IUsbBackend& UsbBackend();
// Installs a backend (nullptr restores libusb). Not owned; the caller keeps it alive until it
// is replaced. Install before any thread uses USB.
void SetUsbBackend(IUsbBackend* backend);

// Ends the libusb backend: unregisters its hotplug notification, then shuts libusb down. Call
// at the end of main (or of a test) after every port is closed; never from a static
// destructor. USB may be used again afterwards and starts afresh.
void UsbShutdown();

}  // namespace qv
