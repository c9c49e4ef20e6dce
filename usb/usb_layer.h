// Our small RAII layer over libusb-1.0: the process-wide context, device references and
// handles, interface claims, endpoint lookup, synchronous transfers, one reusable interrupt
// transfer and the bulk IN transfer a reader waits for in steps. Together with the hotplug
// registration it is the only code that calls libusb. Failures of set-up steps throw UsbError
// "<operation>: <libusb error name>"; transfers return libusb's result code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "usb/usb_backend.h"
#include "usb/usb_error.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;

namespace qv {

// Names of the libusb calls whose results the device classes put into their texts.
inline constexpr std::string_view kUsbCallSubmitTransfer = "libusb_submit_transfer";
inline constexpr std::string_view kUsbCallHandleEvents = "libusb_handle_events";
inline constexpr std::string_view kUsbCallControlTransfer = "libusb_control_transfer";

// Status of an asynchronous transfer (libusb's values).
enum class UsbTransferStatus : int {
  Completed = 0,
  Error = 1,
  TimedOut = 2,
  Cancelled = 3,
  Stall = 4,
  NoDevice = 5,
  Overflow = 6,
};

// The process-wide context. Created on first use; shut down only explicitly, after hotplug
// notification is unregistered and every device reference and handle is gone.
class UsbContext {
 public:
  // Throws UsbError "Init: ..." when libusb cannot start.
  static libusb_context* Get();
  static void Shutdown();
  static TUsbVersion Version();
  static bool HasHotplug();
};

// A counted reference to one attached device.
class UsbDeviceRef {
 public:
  UsbDeviceRef() = default;
  // Takes a reference of its own.
  explicit UsbDeviceRef(libusb_device* device);
  UsbDeviceRef(const UsbDeviceRef& other);
  UsbDeviceRef& operator=(const UsbDeviceRef& other);
  UsbDeviceRef(UsbDeviceRef&& other) noexcept;
  UsbDeviceRef& operator=(UsbDeviceRef&& other) noexcept;
  ~UsbDeviceRef();

  libusb_device* get() const { return device_; }

  struct Descriptor {
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint8_t manufacturer_index = 0;
    uint8_t product_index = 0;
    uint8_t serial_index = 0;
  };
  // Throws UsbError "GetDeviceDescriptor: ...".
  Descriptor GetDescriptor() const;

 private:
  libusb_device* device_ = nullptr;
};

// One pass over libusb's device list: the devices with this vendor and product ID, in the
// list's order. Throws UsbError "GetDeviceList: ..." or "GetDeviceDescriptor: ...".
std::vector<UsbDeviceRef> FindDevices(uint16_t vid, uint16_t pid);

// One string descriptor as ASCII, read with an open and a close of its own (the close also
// after a failure). Empty, without opening, when the descriptor names no such string.
// Throws UsbError "Open: ..." or "GetString: ...".
std::string ReadStringDescriptor(const UsbDeviceRef& device, UsbStringKind which);

struct UsbEndpoint {
  uint8_t address = 0;
  uint8_t attributes = 0;  // bits 0-1: transfer type
  uint16_t max_packet = 0;
};

// A claimed interface; it must not outlive the handle that claimed it.
class UsbInterface {
 public:
  UsbInterface(const UsbInterface&) = delete;
  UsbInterface& operator=(const UsbInterface&) = delete;
  // Releases the interface when still claimed, ignoring failures.
  ~UsbInterface();

  int Number() const { return number_; }
  // Throws UsbError (generic) when the interface has no such endpoint.
  UsbEndpoint FindEndpoint(uint8_t address) const;
  // Releases the interface; an interface libusb no longer counts as claimed ("not found") is
  // no failure. Throws UsbError "ReleaseInterface: ...".
  void Release();

 private:
  friend class UsbDeviceHandle;
  UsbInterface(libusb_device_handle* handle, int number, std::vector<UsbEndpoint> endpoints);
  libusb_device_handle* handle_;
  int number_;
  std::vector<UsbEndpoint> endpoints_;
  bool claimed_ = true;
};

// An open device; closing it is its destruction.
class UsbDeviceHandle {
 public:
  // Throws UsbError "Open: ...".
  explicit UsbDeviceHandle(const UsbDeviceRef& device);
  UsbDeviceHandle(const UsbDeviceHandle&) = delete;
  UsbDeviceHandle& operator=(const UsbDeviceHandle&) = delete;
  ~UsbDeviceHandle();

  libusb_device_handle* get() const { return handle_; }

  // Throw UsbError "GetConfiguration: ..." and "SetConfiguration: ...".
  int GetConfiguration() const;
  void SetConfiguration(int configuration);
  // Looks the interface up in the active configuration and claims it. When the claim is
  // refused as busy and a kernel driver holds the interface, the driver is detached and the
  // claim repeated. Throws UsbError.
  std::unique_ptr<UsbInterface> ClaimInterface(int number, int alt_setting);
  // libusb's reset; it re-claims the interfaces that were claimed. Throws UsbError
  // "ResetDevice: ...".
  void Reset();

  // libusb's result; transferred is what moved, also on a time-out, else 0. A time-out of 0
  // would mean "no limit" to libusb and is taken as 1 ms.
  int BulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred,
                   unsigned timeout_ms);
  // libusb's result: the bytes moved, or a negative code.
  int ControlTransfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                      uint8_t* data, uint16_t length, unsigned timeout_ms);

 private:
  libusb_device_handle* handle_ = nullptr;
};

using TUsbTransferCallback = void (*)(libusb_transfer* transfer);

// Writes the values into the transfer record and makes it an interrupt transfer (type 3), as
// libusb's own inline fill routine does.
void FillInterruptTransfer(libusb_transfer* transfer, libusb_device_handle* handle,
                           uint8_t endpoint, uint8_t* buffer, int length,
                           TUsbTransferCallback callback, void* user_data, unsigned timeout_ms);

// One interrupt IN transfer, allocated once and submitted again for every wait. Its
// completion runs inside libusb's event handling, on whichever thread handles events, so a
// transfer in flight is never submitted again or freed: the destructor cancels it and waits
// for its completion.
class UsbInterruptTransfer {
 public:
  using Completion = std::function<void(UsbTransferStatus status, std::string_view data)>;
  // Throws UsbError "AllocTransfer: ...". An exception of the completion stops at the layer
  // (it must not cross libusb's C frames) and is logged to logger_id.
  UsbInterruptTransfer(UsbDeviceHandle& handle, uint8_t endpoint, int length, unsigned timeout_ms,
                       Completion completion, int logger_id);
  UsbInterruptTransfer(const UsbInterruptTransfer&) = delete;
  UsbInterruptTransfer& operator=(const UsbInterruptTransfer&) = delete;
  ~UsbInterruptTransfer();

  // libusb's result; LIBUSB_ERROR_BUSY while the transfer is still in flight.
  int Submit();
  bool InFlight() const;
  // Handles events until the transfer completes or one pass ends after at most the transfer's
  // time-out and a margin; libusb's result.
  int HandleEvents();

 private:
  struct State;
  static void OnDone(libusb_transfer* transfer);
  std::unique_ptr<State> state_;  // left behind on purpose only if libusb never gives it back
};

// The bulk IN transfer of a reader that waits for the board in steps. A step ends when the
// transfer completes, when its time is up, or when another thread calls Wake; a transfer a step
// leaves unfinished stays submitted (no cancel, so nothing the board sends falls between two
// transfers), and what it brings is the next step's. The completion runs inside libusb's event
// handling on whichever thread handles events; a transfer in flight is never submitted again
// or freed: Cancel and the destructor cancel it and wait for it.
class UsbBulkInTransfer {
 public:
  // Throws UsbError "AllocTransfer: ...".
  UsbBulkInTransfer(UsbDeviceHandle& handle, uint8_t endpoint);
  UsbBulkInTransfer(const UsbBulkInTransfer&) = delete;
  UsbBulkInTransfer& operator=(const UsbBulkInTransfer&) = delete;
  ~UsbBulkInTransfer();

  // Waits at most timeout_ms for the transfer in flight, first submitting one of length bytes
  // when none is. Once it completed, its bytes are appended to data. libusb's result: 0 also
  // when the wait ended first, with woken telling whether Wake ended it.
  int Wait(int length, unsigned timeout_ms, std::string& data, bool& woken);
  // Ends the Wait in progress, or else the next one, at once. Any thread.
  void Wake();
  // A transfer is in flight, or it completed and no Wait took its result yet.
  bool Busy() const;
  // The length of the last transfer submitted.
  int Length() const;
  // Cancels a transfer in flight and waits for it; the bytes it (or one that completed
  // untaken) brought are appended to data. libusb's result (0 once none is busy).
  int Cancel(std::string& data);

 private:
  struct State;
  static void OnDone(libusb_transfer* transfer);
  // The result of the completed transfer (its bytes appended to data).
  int TakeResult(std::string& data);
  std::unique_ptr<State> state_;  // left behind on purpose only if libusb never gives it back
};

}  // namespace qv
