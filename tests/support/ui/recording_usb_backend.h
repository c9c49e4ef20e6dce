// A USB backend for window tests: no boards, and a hotplug source that records its
// registrations (and can refuse them), so no libusb context or hotplug thread starts. It is
// installed while it lives.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usb/usb_backend.h"

namespace qv::test {

class RecordingUsbBackend final : public IUsbBackend, public IUsbEnumerator, public IHotplugSource {
 public:
  RecordingUsbBackend();
  ~RecordingUsbBackend() override;

  std::unique_ptr<ICdcPort> OpenCdc(int, uint16_t, uint16_t, const std::string&) override;
  std::unique_ptr<IHidPort> OpenHid(int, uint16_t, uint16_t, const std::string&) override;
  IUsbEnumerator& Enumerator() override { return *this; }
  IHotplugSource& Hotplug() override { return *this; }

  TUsbVersion GetVersion() override { return {1, 0, 26, 0}; }
  bool HasHotplug() override { return register_result; }
  std::vector<std::unique_ptr<IUsbCandidate>> FindDevices(uint16_t, uint16_t) override {
    return {};
  }

  bool Register(THotplugEvent arrived, THotplugEvent left) override;
  void Unregister() override;

  // Calls the registered handlers as the hotplug thread would.
  void Arrive(uint16_t vid, uint16_t pid);
  void Leave(uint16_t vid, uint16_t pid);

  // "Register", "Unregister" and whatever the test adds, in order.
  void Note(const std::string& event);
  std::vector<std::string> Events() const;

  bool register_result = true;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  THotplugEvent arrived_;
  THotplugEvent left_;
};

}  // namespace qv::test
