/*
 * Connects the USB interfaces to their libusb implementations and decides which backend the
 * program gets. UsbBackend returns the installed backend or else the libusb one, which is built on
 * first use and whose ports, enumerator and hotplug source wrap the libusb classes.
 */
#include "usb/usb_backend.h"

#include <atomic>
#include <new>

#include "usb/usb_classes.h"
#include "usb/usb_hotplug.h"
#include "usb/usb_layer.h"

namespace qv {
namespace {

class LibUsbCandidate final : public IUsbCandidate {
 public:
  explicit LibUsbCandidate(UsbDeviceRef device) : device_(std::move(device)) {}
  std::string ReadString(UsbStringKind which) override {
    return ReadStringDescriptor(device_, which);
  }

 private:
  UsbDeviceRef device_;
};

class LibUsbEnumerator final : public IUsbEnumerator {
 public:
  TUsbVersion GetVersion() override { return UsbContext::Version(); }
  bool HasHotplug() override { return UsbContext::HasHotplug(); }
  std::vector<std::unique_ptr<IUsbCandidate>> FindDevices(uint16_t vid, uint16_t pid) override {
    std::vector<std::unique_ptr<IUsbCandidate>> found;
    // The qv:: is needed: unqualified, the name would find this method instead of the free
    // function. Each reference is moved into its candidate.
    for (UsbDeviceRef& device : qv::FindDevices(vid, pid)) {
      found.push_back(std::make_unique<LibUsbCandidate>(std::move(device)));
    }
    return found;
  }
};

class LibUsbBackend final : public IUsbBackend {
 public:
  std::unique_ptr<ICdcPort> OpenCdc(int logger_id, uint16_t vid, uint16_t pid,
                                    const std::string& serial) override {
    return std::make_unique<TQV_LibUsbDeviceCDC>(logger_id, vid, pid, serial);
  }
  std::unique_ptr<IHidPort> OpenHid(int logger_id, uint16_t vid, uint16_t pid,
                                    const std::string& serial) override {
    return std::make_unique<TQV_LibUsbDeviceHID>(logger_id, vid, pid, serial);
  }
  IUsbEnumerator& Enumerator() override { return enumerator_; }
  IHotplugSource& Hotplug() override { return hotplug_; }
  LibUsbHotplugSource& LibUsbHotplug() { return hotplug_; }

 private:
  LibUsbEnumerator enumerator_;
  LibUsbHotplugSource hotplug_;
};

// Never destroyed: a hotplug thread or libusb call must not run at static destruction.
LibUsbBackend& DefaultBackend() {
  // Placement new into static storage registers no destructor, and the static pointer makes the
  // first call construct the object exactly once, even with several threads calling.
  alignas(LibUsbBackend) static unsigned char storage[sizeof(LibUsbBackend)];
  static LibUsbBackend* backend = ::new (storage) LibUsbBackend();
  return *backend;
}

std::atomic<IUsbBackend*> g_backend{nullptr};

}  // namespace

IUsbBackend& UsbBackend() {
  IUsbBackend* backend = g_backend.load();
  return backend != nullptr ? *backend : DefaultBackend();
}

void SetUsbBackend(IUsbBackend* backend) {
  g_backend.store(backend);
}

void UsbShutdown() {
  // Handlers must have stopped before libusb goes down beneath them. This addresses the libusb
  // backend even while another one is installed.
  DefaultBackend().LibUsbHotplug().Unregister();
  UsbContext::Shutdown();
}

}  // namespace qv
