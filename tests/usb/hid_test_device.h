// A HID device as far as its HID side sees it: a scripted base device with an identity, the
// not-connected setter and the once-only open error line.
#pragma once

#include <atomic>
#include <string>

#include "tests/support/fake_device.h"
#include "usb/hid_reports.h"
#include "usb/usb_ids.h"

namespace qv::test {

class HidTestDevice final : public FakeDevice, public IHidReportUser {
 public:
  explicit HidTestDevice(int logger_id, std::string serial = "1234_Bench")
      : FakeDevice(QV_HID, logger_id), serial_(std::move(serial)), hid(*this, *this) {}
  std::string GetDisplayName() const override { return "Bench"; }
  uint16_t VID() const override { return kMakerVendorId; }
  uint16_t PID() const override { return kHidProductId; }
  std::string SerialNumber() const override { return serial_; }
  void SetDeviceNotConnected() override {
    not_connected.fetch_add(1);
    SetLastErrorResult(QV_DeviceNotConnected);
  }
  bool HidOpenErrorLogged() const override { return open_error_logged_.load(); }
  void SetHidOpenErrorLogged() override { open_error_logged_.store(true); }

 private:
  const std::string serial_;
  std::atomic<bool> open_error_logged_{false};

 public:
  std::atomic<int> not_connected{0};
  // Last: it ends its thread before the rest goes.
  THIDReportAccess hid;

 protected:
  void LastErrorCleared() override { open_error_logged_.store(false); }
};

}  // namespace qv::test
