// The HID side of a USB device: the HID board with its report access and the HID thread that
// serves it outside tools mode (usb/hid_reports.h, usb/hid_thread.h).
#include "usb/hid_reports.h"
#include "usb/usb_device.h"

namespace qv {
namespace {

// Ties a USB device and its HID report access together in both directions. The device calls in
// through IUsbHidSide and reports_ does the work, while reports_ calls back through the privately
// inherited IHidReportUser for the device's identity and error state. The calls that need the HID
// thread look it up each time and give a neutral answer when there is none.
class TQV_UsbHidSide final : public IUsbHidSide, private IHidReportUser {
 public:
  // The device holds this object in a const member, so this runs while the device is still being
  // constructed. That member is declared last there, so the device's names and flags are already
  // initialised.
  explicit TQV_UsbHidSide(TQV_UsbDevice& device) : device_(device), reports_(device, *this) {}

  bool HIDOpen() override { return reports_.HIDOpen(); }
  bool HIDClose() override { return reports_.HIDClose(); }
  bool IsOpen() const override { return reports_.IsOpen(); }
  bool HIDReadOneReport(uint32_t& count) override { return reports_.HIDReadOneReport(count); }
  bool HIDReadReportChecked(uint32_t& count) override {
    return reports_.HIDReadReportChecked(count);
  }
  bool HIDReadReport(std::string& data) override { return reports_.HIDReadReport(data); }
  bool HIDWriteReport(const std::string& data) override { return reports_.HIDWriteReport(data); }
  uint32_t GetHIDReportSize() const override { return reports_.GetHIDReportSize(); }
  void HIDRead(std::string& out, uint32_t count) override { reports_.HIDRead(out, count); }
  bool HIDWrite(const std::string& command) override { return reports_.HIDWrite(command); }

  void HIDOpenThread() override { reports_.HIDOpenThread(); }
  void HIDCloseThread() override { reports_.HIDCloseThread(); }
  bool HasThread() const override { return reports_.HidThread() != nullptr; }
  // False also when there is no thread, so a caller that must tell the two cases apart asks
  // HasThread.
  bool ThreadSuspended() const override {
    const THIDThread* thread = reports_.HidThread();
    return thread != nullptr && thread->SuspendedItself();
  }
  int32_t ThreadPendingCmds() const override {
    const THIDThread* thread = reports_.HidThread();
    return thread != nullptr ? thread->GetPendingCmdsCount() : 0;
  }
  void ThreadDeleteCommands() override {
    if (THIDThread* thread = reports_.HidThread()) thread->DeleteCommands();
  }
  // False without a thread, which OpenPort reports as a failed write when it sends the first
  // command.
  bool ThreadWriteCommand(const std::string& command) override {
    THIDThread* thread = reports_.HidThread();
    return thread != nullptr && thread->WriteCommand(command);
  }

 private:
  // IHidReportUser: the device's identity and error state.
  std::string GetDisplayName() const override { return device_.GetDisplayName(); }
  uint16_t VID() const override { return device_.VID(); }
  uint16_t PID() const override { return device_.PID(); }
  std::string SerialNumber() const override { return device_.SerialNumber(); }
  void SetDeviceNotConnected() override { device_.SetDeviceNotConnected(); }
  bool HidOpenErrorLogged() const override { return device_.HidOpenErrorLogged(); }
  void SetHidOpenErrorLogged() override { device_.SetHidOpenErrorLogged(); }

  // Not owned: the device owns this object and so outlives it.
  TQV_UsbDevice& device_;
  THIDReportAccess reports_;
};

}  // namespace

std::unique_ptr<IUsbHidSide> MakeUsbHidSide(TQV_UsbDevice& device) {
  return std::make_unique<TQV_UsbHidSide>(device);
}

}  // namespace qv
