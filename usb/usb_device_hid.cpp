// The HID side of a USB device until HID boards are served: nothing opens, so a HID board's
// open fails with a clear error and every other operation finds no HID device and no thread.
#include "devicelib/logger.h"
#include "usb/usb_device.h"

namespace qv {
namespace {

class TQV_UsbHidUnavailable final : public IUsbHidSide {
 public:
  explicit TQV_UsbHidUnavailable(TQV_UsbDevice& device) : device_(device) {}

  bool HIDOpen() override {
    device_.SetLastError(QV_DLL_internalError, "HID boards are not supported");
    return false;
  }
  bool HIDClose() override { return true; }
  bool IsOpen() const override { return false; }
  void HIDRead(std::string& out, uint32_t /*count*/) override { out.clear(); }
  bool HIDWrite(const std::string& /*command*/) override { return false; }
  void HIDOpenThread() override {}
  void HIDCloseThread() override {}
  bool HasThread() const override { return false; }
  bool ThreadSuspended() const override { return false; }
  int32_t ThreadPendingCmds() const override { return 0; }
  void ThreadDeleteCommands() override {}
  bool ThreadWriteCommand(const std::string& /*command*/) override { return false; }

 private:
  TQV_UsbDevice& device_;
};

}  // namespace

std::unique_ptr<IUsbHidSide> MakeUsbHidSide(TQV_UsbDevice& device) {
  return std::make_unique<TQV_UsbHidUnavailable>(device);
}

}  // namespace qv
