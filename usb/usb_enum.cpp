/*
 * Searches the USB bus through UsbBackend() for fixed pairs of vendor and product id and passes a
 * description of each readable device to the caller's callback. CDC and ESP searches share one
 * loop, while the HID search repeats a per-identity step that can also be called alone. Both
 * routes end in ReadDevice, which catches the failures of a single device, so that the remaining
 * ones are still read. The only state kept between calls is the flag that limits the version line
 * to one per process.
 */
#include "usb/usb_enum.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <memory>
#include <vector>

#include "devicelib/logger.h"
#include "usb/usb_backend.h"
#include "usb/usb_ids.h"

namespace qv {
namespace {

constexpr TUsbIdentity kCdcIdentities[] = {
    {kMakerVendorId, kColdfireProductId, "Coldfire"},
    {kMakerVendorId, kEspBoardProductId, "ESP"},
    {kEspressifVendorId, kEspressifProductId, "Espressif"},
};
// Holds the same two ESP identities as the CDC table but in reverse order, and the order of a
// table is the order in which its devices reach the callback.
constexpr TUsbIdentity kEspIdentities[] = {
    {kEspressifVendorId, kEspressifProductId, "Espressif"},
    {kMakerVendorId, kEspBoardProductId, "ESP"},
};
constexpr TUsbIdentity kHidIdentities[] = {
    {kMakerOldVendorId, kOldHidProductId, "HID"},
    {kMakerOldVendorId, kOldBootloaderProductId, "Bootloader"},
    {kMakerVendorId, kHidProductId, "HID"},
};

constexpr const char* kHidFunction = "QV_EnumHIDDevices_Linux";

// Set by the first enumeration of the process, which logs the libusb version.
std::atomic<bool> g_first_enumeration_done{false};

const char* FunctionName(TUsbEnumeration which) {
  switch (which) {
    case TUsbEnumeration::CDC:
      return "QV_EnumCDCDevices_Linux";
    case TUsbEnumeration::ESP:
      return "QV_EnumEspDevices_Linux";
    case TUsbEnumeration::HID:
      break;
  }
  return kHidFunction;
}

// Example: "a" followed by "b" gives "a; b"; the first text gets no separator.
void Append(std::string& error_text, const std::string& text) {
  if (!error_text.empty()) error_text += "; ";
  error_text += text;
}

void LogVersionOnce(int logger_id, const char* function) {
  // The exchange lets only one caller see false, even when several threads enumerate at once.
  if (g_first_enumeration_done.exchange(true)) return;
  const TUsbVersion v = UsbBackend().Enumerator().GetVersion();
  Log(logger_id,
      fmt::format("{} LibUsb version: {}.{}.{}.{}", function, v.major, v.minor, v.micro, v.nano));
}

// Reads one found device and creates its object; every failure drops the device.
void ReadDevice(TUsbEnumeration which, int logger_id, const TUsbIdentity& identity,
                IUsbCandidate& candidate, const TUsbDeviceCreate& create, std::string& error_text) {
  const char* function = FunctionName(which);
  std::string text;
  try {
    TQV_UsbDeviceDescription d;
    d.DeviceType = which == TUsbEnumeration::HID ? QV_HID : QV_CDC;
    // The ids are those searched for; only the three strings are read from the device.
    d.VID = identity.VID;
    d.PID = identity.PID;
    d.SerialNumber = candidate.ReadString(UsbStringKind::SerialNumber);
    d.Product = candidate.ReadString(UsbStringKind::Product);
    d.Manufacturer = candidate.ReadString(UsbStringKind::Manufacturer);
    // Called inside the try block, so an exception from the callback is handled like a failed read
    // and the loop goes on.
    create(d);
    return;
  } catch (const UsbError& e) {
    const std::string message = e.what();
    // A failed string read with a code is only logged and leaves error_text alone. This test
    // precedes the one for denied access, so it also takes access errors whose message names
    // GetString. An error with code 0 falls through to the general text.
    if (e.Code() != 0 && message.find("GetString") != std::string::npos) {
      LogError(logger_id, fmt::format("{} ignore ELibUsb: {}", function, message));
      return;
    }
    if (e.Code() == kUsbErrorAccess && which != TUsbEnumeration::HID) {
      text = "Access to USB device denied. Please check membership in group root";
    } else {
      text = fmt::format("{} Exception({}) {}", function, e.ClassName(), message);
    }
  } catch (const std::exception& e) {
    text = fmt::format("{} Exception({}) {}", function, ExceptionClassName(e), e.what());
  } catch (...) {
    text = fmt::format("{} Exception(unknown) ", function);
  }
  LogError(logger_id, text);
  Append(error_text, text);
}

void Enumerate(TUsbEnumeration which, int logger_id, std::string& error_text,
               const TUsbDeviceCreate& create) {
  error_text.clear();
  const char* function = FunctionName(which);
  LogVersionOnce(logger_id, function);
  for (const TUsbIdentity& identity : UsbIdentities(which)) {
    std::vector<std::unique_ptr<IUsbCandidate>> found;
    try {
      found = UsbBackend().Enumerator().FindDevices(identity.VID, identity.PID);
    } catch (const std::exception& e) {
      // A failed search costs only this identity; the loop goes on with the next one.
      Append(error_text, fmt::format("{} FindDevices failed", function));
      LogException(logger_id, error_text, e);
      continue;
    }
    // Finding nothing is no error: it is logged, and error_text stays unchanged.
    if (found.empty()) {
      Log(logger_id, fmt::format("{}: no {} {} devices found", function, identity.Name,
                                 which == TUsbEnumeration::CDC ? "CDC" : "Esp"));
      continue;
    }
    for (const auto& candidate : found) {
      ReadDevice(which, logger_id, identity, *candidate, create, error_text);
    }
  }
}

}  // namespace

// The spans view constants with static lifetime, so callers may keep them.
std::span<const TUsbIdentity> UsbIdentities(TUsbEnumeration which) {
  switch (which) {
    case TUsbEnumeration::CDC:
      return kCdcIdentities;
    case TUsbEnumeration::ESP:
      return kEspIdentities;
    case TUsbEnumeration::HID:
      break;
  }
  return kHidIdentities;
}

void QV_EnumCDCDevices_Linux(int logger_id, std::string& error_text,
                             const TUsbDeviceCreate& create) {
  Enumerate(TUsbEnumeration::CDC, logger_id, error_text, create);
}

void QV_EnumEspDevices_Linux(int logger_id, std::string& error_text,
                             const TUsbDeviceCreate& create) {
  Enumerate(TUsbEnumeration::ESP, logger_id, error_text, create);
}

void QV_EnumHIDDevices_Linux(int logger_id, std::string& error_text,
                             const TUsbDeviceCreate& create) {
  // Emptied once here, because the per-identity step leaves that to its caller.
  error_text.clear();
  LogVersionOnce(logger_id, kHidFunction);
  for (const TUsbIdentity& identity : kHidIdentities) {
    EnumHIDDevicesForID(logger_id, identity.VID, identity.PID, create, error_text);
  }
}

void EnumHIDDevicesForID(int logger_id, uint16_t vid, uint16_t pid, const TUsbDeviceCreate& create,
                         std::string& error_text) {
  std::vector<std::unique_ptr<IUsbCandidate>> found;
  try {
    found = UsbBackend().Enumerator().FindDevices(vid, pid);
  } catch (const std::exception& e) {
    error_text = fmt::format("{} FindDevices failed", kHidFunction);
    LogException(logger_id, error_text, e);
    return;
  }
  // ReadDevice uses only the two ids; the name just completes the struct. When nothing was found,
  // the loop does not run and, unlike in Enumerate, no line is logged.
  const TUsbIdentity identity{vid, pid, "HID"};
  for (const auto& candidate : found) {
    ReadDevice(TUsbEnumeration::HID, logger_id, identity, *candidate, create, error_text);
  }
}

bool LibUsbHasHotplug() {
  return UsbBackend().Enumerator().HasHotplug();
}

}  // namespace qv
