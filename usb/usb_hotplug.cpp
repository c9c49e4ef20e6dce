/*
 * Connects libusb's hotplug events to two handlers, one for arrivals and one for removals.
 * Register stores the handlers, registers HotplugCallback with the shared context and starts a
 * thread that handles events; an event goes through HotplugCallback to Deliver, which calls a copy
 * of the matching handler. registration_mutex_ orders Register and Unregister, while
 * handlers_mutex_ guards the handlers and the count of running calls that unregistering waits on.
 */
#include "usb/usb_hotplug.h"

#include <libusb.h>
#include <sys/time.h>

#include <utility>

#include "devicelib/logger.h"
#include "devicelib/tick.h"
#include "usb/usb_layer.h"

namespace qv {
namespace {

// The function libusb calls; no C++ exception may leave it. Always 0: stay registered.
int LIBUSB_CALL HotplugCallback(libusb_context* /*context*/, libusb_device* device,
                                libusb_hotplug_event event, void* user_data) noexcept {
  try {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(device, &d) != 0) return 0;  // not passed on
    static_cast<LibUsbHotplugSource*>(user_data)->Deliver(
        event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, d.idVendor, d.idProduct);
  } catch (const std::exception& e) {
    // Logging can throw as well, and this function is noexcept.
    try {
      LogException(0, "HotplugCallback failed", e);
    } catch (...) {
    }
  } catch (...) {
  }
  return 0;
}

}  // namespace

bool RegisterHotplugCallback(THotplugEvent arrived, THotplugEvent left) {
  return UsbBackend().Hotplug().Register(std::move(arrived), std::move(left));
}

void UnregisterHotplugCallback() {
  UsbBackend().Hotplug().Unregister();
}

bool LibUsbHotplugSource::Register(THotplugEvent arrived, THotplugEvent left) {
  std::lock_guard registration(registration_mutex_);
  // A second Register replaces the first: its callback and thread are gone before new ones are
  // made.
  UnregisterLocked();
  if (!UsbContext::HasHotplug()) return false;
  libusb_context* context = nullptr;
  try {
    context = UsbContext::Get();
  } catch (const UsbError& e) {
    LogException(0, "RegisterHotplugCallback failed", e);
    return false;
  }
  {
    // Kept before registering, so that an event right after it is not lost.
    std::lock_guard lock(handlers_mutex_);
    arrived_ = std::move(arrived);
    left_ = std::move(left);
  }
  libusb_hotplug_callback_handle handle = 0;
  const int r = libusb_hotplug_register_callback(
      context,
      static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                        LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
      static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
      LIBUSB_HOTPLUG_MATCH_ANY, HotplugCallback, this, &handle);
  if (r != 0) {
    ClearHandlers();
    return false;
  }
  context_ = context;
  callback_handle_ = handle;
  registered_ = true;
  // Reset before the thread starts; the true left by an earlier Unregister would end its loop at
  // once.
  stop_.store(false);
  // THotplugThread: handles the context's events until told to stop.
  thread_ = TSysThread([this, context] {
    while (!stop_.load()) {
      timeval tv{0, 100000};
      libusb_handle_events_timeout_completed(context, &tv, nullptr);
    }
  });
  thread_.SetName(kHotplugThreadName);
  return true;
}

void LibUsbHotplugSource::Unregister() {
  std::lock_guard registration(registration_mutex_);
  UnregisterLocked();
}

// Must not run inside a handler: ClearHandlers would wait for that very call, and on the hotplug
// thread Join would wait for itself.
void LibUsbHotplugSource::UnregisterLocked() {
  ClearHandlers();
  if (registered_) {
    libusb_hotplug_deregister_callback(context_, callback_handle_);
    registered_ = false;
    callback_handle_ = 0;
  }
  if (thread_.Joinable()) {
    stop_.store(true);
    thread_.Join();  // the thread's wait ends within 100 ms
  }
  context_ = nullptr;
}

void LibUsbHotplugSource::ClearHandlers() {
  std::unique_lock lock(handlers_mutex_);
  arrived_ = nullptr;
  left_ = nullptr;
  // A handler already running on another thread finishes before Unregister returns.
  if (!TickSource().WaitFor(idle_, lock, 2000, [this] { return calls_running_ == 0; })) {
    LogError(0, "UnregisterHotplugCallback: a hotplug handler does not return");
  }
}

void LibUsbHotplugSource::Deliver(bool arrived, uint16_t vid, uint16_t pid) {
  THotplugEvent handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = arrived ? arrived_ : left_;
    if (!handler) return;
    // Counted under the lock that covered the copy, so ClearHandlers either sees this call or has
    // already emptied the handler. The handler itself runs unlocked.
    ++calls_running_;
  }
  try {
    handler(vid, pid);
  } catch (...) {
    std::lock_guard lock(handlers_mutex_);
    --calls_running_;
    idle_.notify_all();
    // The count is back down before HotplugCallback logs the exception; otherwise ClearHandlers
    // would wait its full 2000 ms.
    throw;
  }
  std::lock_guard lock(handlers_mutex_);
  --calls_running_;
  idle_.notify_all();
}

}  // namespace qv
