// Enumeration of the family's USB boards by their identities.
//
// Each enumeration searches its identities in a fixed order, reads the serial number, product
// and manufacturer string of every device found (each with an open and close of its own), and
// hands each description to a factory callback that makes the device object. It never throws:
// failures become log lines and, where the texts say so, parts of the error text, joined by
// "; ". A device whose strings cannot be read, or whose creation throws, is left out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "devicelib/types.h"

namespace qv {

// What an enumeration learned of one device.
struct TQV_UsbDeviceDescription {
  TQV_DeviceType DeviceType = QV_CDC;
  std::string DevicePath;  // always empty on this platform
  uint16_t VID = 0;
  uint16_t PID = 0;
  std::string SerialNumber;
  std::string Product;
  std::string Manufacturer;
};

enum class TUsbEnumeration : uint8_t { CDC, ESP, HID };

struct TUsbIdentity {
  uint16_t VID;
  uint16_t PID;
  const char* Name;  // in the line of an empty CDC or ESP search
};

// The identities of an enumeration, in search order.
std::span<const TUsbIdentity> UsbIdentities(TUsbEnumeration which);

// Makes the device object of one description; may throw, which drops the device.
using TUsbDeviceCreate = std::function<void(const TQV_UsbDeviceDescription&)>;

// The enumerations (CDC: Coldfire and ESP boards; ESP only; HID: older boards and the
// bootloader). error_text is emptied first. The first enumeration of the process logs the
// libusb version.
void QV_EnumCDCDevices_Linux(int logger_id, std::string& error_text,
                             const TUsbDeviceCreate& create);
void QV_EnumEspDevices_Linux(int logger_id, std::string& error_text,
                             const TUsbDeviceCreate& create);
void QV_EnumHIDDevices_Linux(int logger_id, std::string& error_text,
                             const TUsbDeviceCreate& create);
// The per-identity step of the HID enumeration.
void EnumHIDDevicesForID(int logger_id, uint16_t vid, uint16_t pid, const TUsbDeviceCreate& create,
                         std::string& error_text);

// libusb supports hotplug notification.
bool LibUsbHasHotplug();

class TQV_BaseDevice;
class TQV_UsbDevice;

// The device objects an enumeration made, in the order found; the list owns them, so deleting
// an item or the list closes and frees the devices.
class TQV_LocalDeviceList {
 public:
  explicit TQV_LocalDeviceList(int32_t logger_id);
  ~TQV_LocalDeviceList();
  TQV_LocalDeviceList(const TQV_LocalDeviceList&) = delete;
  TQV_LocalDeviceList& operator=(const TQV_LocalDeviceList&) = delete;
  static std::unique_ptr<TQV_LocalDeviceList> Create(int32_t logger_id);

  int32_t LoggerID() const { return logger_id_; }
  size_t Count() const { return items_.size(); }
  // nullptr outside the list.
  TQV_UsbDevice* GetItem(size_t index) const;
  // The first item whose IsSameDevice accepts the device; -1 when none does.
  int32_t IndexOf(const TQV_BaseDevice* device) const;
  void Add(std::unique_ptr<TQV_UsbDevice> device);
  void Delete(size_t index);

 private:
  const int32_t logger_id_;
  std::vector<std::unique_ptr<TQV_UsbDevice>> items_;
};

// The enumerations as lists of closed device objects (device index -1, no receive event): the
// error text is emptied, then the *_Linux enumeration above makes one object per description.
std::unique_ptr<TQV_LocalDeviceList> QV_EnumCDCDevices(int logger_id, std::string& error_text);
std::unique_ptr<TQV_LocalDeviceList> QV_EnumEspDevices(int logger_id, std::string& error_text);
std::unique_ptr<TQV_LocalDeviceList> QV_EnumHIDDevices(int logger_id, std::string& error_text);
void EnumHIDDevicesForID(int logger_id, uint16_t vid, uint16_t pid, TQV_LocalDeviceList& list,
                         std::string& error_text);

}  // namespace qv
