// USB arrival and removal notification.
//
// Contract for the handlers (see IHotplugSource): they run on whatever thread handles libusb
// events, normally the hotplug thread; they must return quickly, must not block, and must not
// call into the USB layer. Anything for the windows is handed to the GUI thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include "devicelib/sys_thread.h"
#include "usb/usb_backend.h"

struct libusb_context;

namespace qv {

// Registers the two handlers with the backend's hotplug source and starts notification.
// True when it runs; false (no handler kept, no thread) when libusb has no hotplug support or
// the registration fails. Devices already attached are not reported.
bool RegisterHotplugCallback(THotplugEvent arrived, THotplugEvent left);
// Clears the handlers, deregisters and ends the hotplug thread; on return no handler runs and
// none will be called again.
void UnregisterHotplugCallback();

// Name of the hotplug thread, as the system shows it.
inline constexpr const char* kHotplugThreadName = "usb-hotplug";

// Hotplug through libusb: one registration for arrivals and removals of any device, and a
// thread (THotplugThread) that handles libusb events every 100 ms until unregistered.
class LibUsbHotplugSource final : public IHotplugSource {
 public:
  LibUsbHotplugSource() = default;
  ~LibUsbHotplugSource() override { Unregister(); }
  LibUsbHotplugSource(const LibUsbHotplugSource&) = delete;
  LibUsbHotplugSource& operator=(const LibUsbHotplugSource&) = delete;

  bool Register(THotplugEvent arrived, THotplugEvent left) override;
  void Unregister() override;

  // Called by libusb's callback with the device's identity.
  void Deliver(bool arrived, uint16_t vid, uint16_t pid);

 private:
  void UnregisterLocked();  // registration_mutex_ held
  void ClearHandlers();     // waits until no handler runs

  std::mutex registration_mutex_;  // Register and Unregister one at a time
  libusb_context* context_ = nullptr;
  int callback_handle_ = 0;
  bool registered_ = false;
  TSysThread thread_;
  std::atomic<bool> stop_{false};

  std::mutex handlers_mutex_;
  std::condition_variable idle_;
  THotplugEvent arrived_;
  THotplugEvent left_;
  int calls_running_ = 0;
};

}  // namespace qv
