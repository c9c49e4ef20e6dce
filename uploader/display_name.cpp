/*
 * Chooses the text by which a device is shown, testing the remote type before trying the USB cast;
 * a null device gives an empty string.
 */
#include "uploader/display_name.h"

#include "devicelib/base_device.h"
#include "usb/usb_device.h"

namespace qv {

std::string DeviceDisplayName(TQV_BaseDevice* device) {
  if (device == nullptr) return {};
  if (device->DeviceType() == QV_Remote) {
    std::string name = device->GetHostName();
    return name.empty() ? device->GetIPAddress() : name;
  }
  if (const auto* usb = dynamic_cast<const TQV_UsbDevice*>(device)) return usb->GetDisplayName();
  return device->ToString();
}

}  // namespace qv
