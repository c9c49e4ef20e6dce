// The enumerations that return device objects.
#include "usb/usb_device.h"
#include "usb/usb_enum.h"

namespace qv {
namespace {

// The callback keeps a reference to the list, so the list must outlive it; the functions below use
// it only during one enumeration call. If Create throws, nothing is added.
TUsbDeviceCreate AddTo(TQV_LocalDeviceList& list) {
  return [&list](const TQV_UsbDeviceDescription& description) {
    list.Add(TQV_UsbDevice::Create(list.LoggerID(), -1, nullptr, false, description));
  };
}

}  // namespace

TQV_LocalDeviceList::TQV_LocalDeviceList(int32_t logger_id) : logger_id_(logger_id) {}

// Defined here because the header only forward-declares TQV_UsbDevice, and unique_ptr needs the
// complete type to delete it.
TQV_LocalDeviceList::~TQV_LocalDeviceList() = default;

std::unique_ptr<TQV_LocalDeviceList> TQV_LocalDeviceList::Create(int32_t logger_id) {
  return std::make_unique<TQV_LocalDeviceList>(logger_id);
}

TQV_UsbDevice* TQV_LocalDeviceList::GetItem(size_t index) const {
  // The list keeps ownership: the pointer is valid until that item or the list is deleted, and
  // adding items does not move the device.
  return index < items_.size() ? items_[index].get() : nullptr;
}

int32_t TQV_LocalDeviceList::IndexOf(const TQV_BaseDevice* device) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->IsSameDevice(device)) return static_cast<int32_t>(i);
  }
  return -1;
}

void TQV_LocalDeviceList::Add(std::unique_ptr<TQV_UsbDevice> device) {
  items_.push_back(std::move(device));
}

void TQV_LocalDeviceList::Delete(size_t index) {
  // An index outside the list is ignored. Later items move down: after deleting item 1 of three,
  // the former item 2 is item 1.
  if (index < items_.size()) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

void EnumHIDDevicesForID(int logger_id, uint16_t vid, uint16_t pid, TQV_LocalDeviceList& list,
                         std::string& error_text) {
  // AddTo yields a TUsbDeviceCreate, which selects the callback overload, so this does not call
  // itself.
  EnumHIDDevicesForID(logger_id, vid, pid, AddTo(list), error_text);
}

std::unique_ptr<TQV_LocalDeviceList> QV_EnumCDCDevices(int logger_id, std::string& error_text) {
  error_text.clear();
  auto list = TQV_LocalDeviceList::Create(logger_id);
  QV_EnumCDCDevices_Linux(logger_id, error_text, AddTo(*list));
  // Returned even after failures, holding whatever devices could be made; error_text tells of the
  // failures reported.
  return list;
}

std::unique_ptr<TQV_LocalDeviceList> QV_EnumEspDevices(int logger_id, std::string& error_text) {
  error_text.clear();
  auto list = TQV_LocalDeviceList::Create(logger_id);
  QV_EnumEspDevices_Linux(logger_id, error_text, AddTo(*list));
  return list;
}

std::unique_ptr<TQV_LocalDeviceList> QV_EnumHIDDevices(int logger_id, std::string& error_text) {
  error_text.clear();
  auto list = TQV_LocalDeviceList::Create(logger_id);
  QV_EnumHIDDevices_Linux(logger_id, error_text, AddTo(*list));
  return list;
}

}  // namespace qv
