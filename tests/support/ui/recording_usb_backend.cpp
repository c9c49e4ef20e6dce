/*
 * Lets a test play the USB side by hand: opening a port throws, and Arrive or Leave run the
 * handlers last accepted by Register, on the calling thread. One mutex guards the event log and
 * both handlers.
 */
#include "tests/support/ui/recording_usb_backend.h"

#include "usb/usb_error.h"

namespace qv::test {

RecordingUsbBackend::RecordingUsbBackend() {
  SetUsbBackend(this);
}

// Sets null rather than an earlier backend, so lifetimes of two instances must not overlap.
RecordingUsbBackend::~RecordingUsbBackend() {
  SetUsbBackend(nullptr);
}

std::unique_ptr<ICdcPort> RecordingUsbBackend::OpenCdc(int, uint16_t, uint16_t,
                                                       const std::string&) {
  throw UsbError("LibUsb: QV_USB device not found.");
}

std::unique_ptr<IHidPort> RecordingUsbBackend::OpenHid(int, uint16_t, uint16_t,
                                                       const std::string&) {
  throw UsbError("LibUsb: QV_USB device not found.");
}

bool RecordingUsbBackend::Register(THotplugEvent arrived, THotplugEvent left) {
  std::lock_guard lock(mutex_);
  events_.push_back("Register");
  // A refused registration is still logged, but handlers accepted earlier stay in place.
  if (!register_result) return false;
  arrived_ = std::move(arrived);
  left_ = std::move(left);
  return true;
}

void RecordingUsbBackend::Unregister() {
  std::lock_guard lock(mutex_);
  events_.push_back("Unregister");
  arrived_ = nullptr;
  left_ = nullptr;
}

void RecordingUsbBackend::Arrive(uint16_t vid, uint16_t pid) {
  // Copied under the lock and called after its release: a handler that calls Note or Unregister
  // would otherwise lock mutex_ twice.
  THotplugEvent handler;
  {
    std::lock_guard lock(mutex_);
    handler = arrived_;
  }
  if (handler) handler(vid, pid);
}

void RecordingUsbBackend::Leave(uint16_t vid, uint16_t pid) {
  THotplugEvent handler;
  {
    std::lock_guard lock(mutex_);
    handler = left_;
  }
  if (handler) handler(vid, pid);
}

void RecordingUsbBackend::Note(const std::string& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<std::string> RecordingUsbBackend::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace qv::test
