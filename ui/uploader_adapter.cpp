/*
 * Forwards calls to one upload engine, which the adapter creates and owns. Most methods pass
 * arguments and results straight through. The others turn the engine's device pointers into plain
 * values such as flags, names and list indexes, or prepare a device before the engine gets it. USB
 * devices are chosen by their index in the engine's list, while a network device is built here and
 * handed over.
 */
#include "ui/uploader_adapter.h"

#include "devicelib/base_device.h"
#include "lan/network_device.h"
#include "uploader/display_name.h"
#include "uploader/uploader.h"
#include "usb/usb_device.h"

namespace qv {

// The log id goes to the engine and is also kept here, because SetNetDevice needs it for each
// device it builds. The LAN timings are optional and are likewise applied there.
TUploaderAdapter::TUploaderAdapter(int32_t log_id, UploaderHost& host, const Timing& timing,
                                   std::optional<TQV_LanTimings> lan_timings)
    : FEngine(std::make_unique<TQV_Uploader>(log_id, host, timing)),
      FLogId(log_id),
      FLanTimings(std::move(lan_timings)) {}

// Defined here, where TQV_Uploader is a complete type, as the unique_ptr needs that to delete the
// engine.
TUploaderAdapter::~TUploaderAdapter() = default;

void TUploaderAdapter::SetProfessional(bool on) {
  FEngine->SetProfessional(on);
}

void TUploaderAdapter::SetLowLevelLog(bool on) {
  FEngine->SetLowLevelLog(on);
}

// The text is passed on unchecked, as are the address and the path in the two setters below; a
// wrong value is not noticed here.
void TUploaderAdapter::SetImageKey(const std::string& hex) {
  FEngine->SetImageKey(hex);
}

void TUploaderAdapter::SetErasedBoardAddress(const std::string& address) {
  FEngine->SetErasedBoardAddress(address);
}

void TUploaderAdapter::SetBlowTableFile(const std::string& path) {
  FEngine->SetBlowTableFile(path);
}

std::string TUploaderAdapter::GetFirmwareResourceText() {
  return FEngine->GetFirmwareResourceText();
}

std::string TUploaderAdapter::GetFpgaResourceText() {
  return FEngine->GetFpgaResourceText();
}

void TUploaderAdapter::USBAttached(uint16_t vid, uint16_t pid) {
  FEngine->USBAttached(vid, pid);
}

void TUploaderAdapter::USBDetached(uint16_t vid, uint16_t pid) {
  FEngine->USBDetached(vid, pid);
}

bool TUploaderAdapter::GetThreadRunning() {
  return FEngine->GetThreadRunning();
}

void TUploaderAdapter::SetCancelUpdate() {
  FEngine->SetCancelUpdate();
}

int32_t TUploaderAdapter::CheckConnectedUser() {
  return FEngine->CheckConnectedUser();
}

// The comparison happens in the engine, so the caller gets a yes or no and not the password.
bool TUploaderAdapter::HoldsPassword(const std::string& password) const {
  return FEngine->PasswordIs(password);
}

TUp_ProgressArray TUploaderAdapter::GetProgressSnapshot() const {
  return FEngine->GetProgressSnapshot();
}

TUp_RunResults TUploaderAdapter::GetRunResults() const {
  return FEngine->GetRunResults();
}

int32_t TUploaderAdapter::DoUpdateStream() {
  return FEngine->DoUpdateStream();
}

// The result of this and the other Do methods is the engine's own code, neither translated nor
// logged here.
int32_t TUploaderAdapter::DoUpdate(TUp_ProcessorType side) {
  return FEngine->DoUpdate(side);
}

int32_t TUploaderAdapter::DoUpdateBoth() {
  return FEngine->DoUpdateBoth();
}

int32_t TUploaderAdapter::DoConfig(TUp_ProcessorType side, const TQV_FlashVariables& record) {
  return FEngine->DoConfig(side, record);
}

// The three flags select the steps and are not checked here; even a call with all of them false
// reaches the engine.
int32_t TUploaderAdapter::DoFpga(TUp_ProcessorType side, const std::string& file_name, bool erase,
                                 bool program, bool verify) {
  return FEngine->DoFpga(side, file_name, erase, program, verify);
}

// The counterpart of DoFpga that names its data by a kind instead of a file; the flags are passed
// on the same way.
int32_t TUploaderAdapter::DoFpgaStream(TUp_ProcessorType side, uint8_t file_kind, bool erase,
                                       bool program, bool verify) {
  return FEngine->DoFpgaStream(side, file_kind, erase, program, verify);
}

int32_t TUploaderAdapter::DoFactoryPartition(TUp_ProcessorType side) {
  return FEngine->DoFactoryPartition(side);
}

int32_t TUploaderAdapter::DoFactoryBoth() {
  return FEngine->DoFactoryBoth();
}

// Tells only that a device is set for the side; IsDeviceActive also asks the device about its
// state.
bool TUploaderAdapter::HasDevice(TUp_ProcessorType side) const {
  return FEngine->GetDevice(side) != nullptr;
}

bool TUploaderAdapter::IsHRXDevice() const {
  return FEngine->IsHRXDevice();
}

bool TUploaderAdapter::IsJ1Board() const {
  return FEngine->IsJ1Board();
}

TUp_VersionInfo TUploaderAdapter::GetVersionInfo(TUp_ProcessorType side) const {
  return FEngine->GetVersionInfo(side);
}

// The null test must come first, so a side without a device counts as inactive.
bool TUploaderAdapter::IsDeviceActive(TUp_ProcessorType side) const {
  const TQV_BaseDevice* device = FEngine->GetDevice(side);
  return device != nullptr && device->IsActive();
}

// The short form of closing: the same engine call as the overload with show_wait, given false.
void TUploaderAdapter::CloseDevice(TUp_ProcessorType side) {
  FEngine->CloseDevice(side, false);
}

// Takes the side's device away from the engine by setting none. Any side other than upp_USB is
// treated as the network side.
void TUploaderAdapter::DropDevice(TUp_ProcessorType side) {
  if (side == upp_USB) {
    FEngine->SetUsbDevice(nullptr);
  } else {
    FEngine->SetNetDevice(nullptr);
  }
}

int32_t TUploaderAdapter::SetFWFileName(const std::string& file, bool mixed_required) {
  return FEngine->SetFWFileName(file, mixed_required);
}

void TUploaderAdapter::SetFpgaFileName(const std::string& file) {
  FEngine->SetFpgaFileName(file);
}

// An empty optional from the engine goes to the caller as it is, distinct from a present but empty
// list.
std::optional<std::vector<std::string>> TUploaderAdapter::GetFpgaFileInfo(const std::string& file) {
  return FEngine->GetFpgaFileInfo(file);
}

TUp_FpgaInfo TUploaderAdapter::GetFpgaInfo() const {
  return FEngine->GetFpgaInfo();
}

int32_t TUploaderAdapter::EnumUsbDevices(bool report_errors) {
  return FEngine->EnumUsbDevices(report_errors);
}

// When the engine has no entry for the index, the caller gets nullopt. Otherwise the name and the
// serial number flag are read from the device, and its pointer stays inside the adapter.
std::optional<TUsbDeviceEntry> TUploaderAdapter::GetUsbDeviceEntry(int32_t index) const {
  TQV_UsbDevice* device = FEngine->GetUsbDeviceEntry(index);
  if (device == nullptr) return std::nullopt;
  return TUsbDeviceEntry{device->GetDisplayName(), device->HasSerialNumber()};
}

// Finds the current USB device's place in the engine's list, the reverse of SetUsbDevice. Devices
// are compared by pointer, so two boards with the same name are still told apart.
int32_t TUploaderAdapter::GetUsbDeviceIndex() const {
  const TQV_BaseDevice* current = FEngine->GetDevice(upp_USB);
  if (current == nullptr) return -1;
  // The first null entry ends the list, so the search relies on a list without gaps. With three
  // entries and the third one current, i runs 0, 1, 2 and the result is 2.
  for (int32_t i = 0; TQV_UsbDevice* entry = FEngine->GetUsbDeviceEntry(i); ++i) {
    if (entry == current) return i;
  }
  // A device is set but is not in the list. The caller cannot tell this from having no device by
  // the -1 alone; HasDevice can.
  return -1;
}

// An index without an entry gives a null device, which is still passed on, so the engine ends up
// with no USB device instead of keeping the earlier one.
void TUploaderAdapter::SetUsbDevice(int32_t index, bool hide_cmd_params) {
  TQV_UsbDevice* device = FEngine->GetUsbDeviceEntry(index);
  if (device != nullptr) device->SetHideCmdParams(hide_cmd_params);
  FEngine->SetUsbDevice(device);
}

// Each call builds a new device, so the timings and the hide flag are applied every time and
// nothing carries over from the device before.
void TUploaderAdapter::SetNetDevice(const std::string& ip, const std::string& host,
                                    bool hide_cmd_params) {
  auto device = std::make_unique<TQV_NetworkDevice>(FLogId, -1, nullptr, false, ip, host);
  // Without given timings the device keeps the ones it was built with.
  if (FLanTimings) device->SetTimings(*FLanTimings);
  device->SetHideCmdParams(hide_cmd_params);
  // Ownership moves to the engine here, so all settings have to be made before this line; the
  // local pointer is null afterwards.
  FEngine->SetNetDevice(std::move(device));
}

// The case of no device is left to DeviceDisplayName, unlike in GetNetDeviceIP, which handles it
// itself.
std::string TUploaderAdapter::GetDeviceDisplayName(TUp_ProcessorType side) const {
  return DeviceDisplayName(FEngine->GetDevice(side));
}

// Empty when no network device is set.
std::string TUploaderAdapter::GetNetDeviceIP() const {
  TQV_BaseDevice* device = FEngine->GetDevice(upp_LAN);
  return device != nullptr ? device->GetIPAddress() : std::string();
}

bool TUploaderAdapter::CheckSameDevice() {
  return FEngine->CheckSameDevice();
}

int32_t TUploaderAdapter::OpenDevice(TUp_ProcessorType side, bool tools_mode, bool report_errors) {
  return FEngine->OpenDevice(side, tools_mode, report_errors);
}

void TUploaderAdapter::CloseDevice(TUp_ProcessorType side, bool show_wait) {
  FEngine->CloseDevice(side, show_wait);
}

int32_t TUploaderAdapter::GetDeviceFirmwareVersion(TUp_ProcessorType side) {
  return FEngine->GetDeviceFirmwareVersion(side);
}

int32_t TUploaderAdapter::GetDeviceFlash(TUp_ProcessorType side) {
  return FEngine->GetDeviceFlash(side);
}

// The three texts come back through the reference arguments and the return value is the engine's
// code, so callers need variables for all three.
int32_t TUploaderAdapter::GetFpgaIDs(TUp_ProcessorType side, std::string& device_id,
                                     std::string& user_code, std::string& fpga_type) {
  return FEngine->GetFpgaIDs(side, device_id, user_code, fpga_type);
}

bool TUploaderAdapter::RestoreReadConfigProgress(TUp_ProcessorType side) {
  return FEngine->RestoreReadConfigProgress(side);
}

// Returns the record by value, in the type that DoConfig takes.
TQV_FlashVariables TUploaderAdapter::GetFlashVariables(TUp_ProcessorType side) const {
  return FEngine->GetFlashVariables(side);
}

TQV_FlashVariables TUploaderAdapter::GetPartnerFlashVariables(TUp_ProcessorType side) const {
  return FEngine->GetPartnerFlashVariables(side);
}

std::string TUploaderAdapter::GetPartnerName(TUp_ProcessorType side) {
  return FEngine->GetPartnerName(side);
}

std::string TUploaderAdapter::GetUsbDeviceIP() const {
  return FEngine->GetUsbDeviceIP();
}

std::vector<std::string> TUploaderAdapter::GetConfigAddresses() {
  return FEngine->GetConfigAddresses();
}

int32_t TUploaderAdapter::GetFirmwareVersionNumber(TUp_ProcessorType side) const {
  return FEngine->GetFirmwareVersionNumber(side);
}

bool TUploaderAdapter::GetLoginNeeded() const {
  return FEngine->GetLoginNeeded();
}

// Goes straight to the engine; the adapter keeps no copy.
void TUploaderAdapter::SetPassword(const std::string& password) {
  FEngine->SetPassword(password);
}

}  // namespace qv
