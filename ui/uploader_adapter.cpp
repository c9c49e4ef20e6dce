#include "ui/uploader_adapter.h"

#include "devicelib/base_device.h"
#include "uploader/uploader.h"

namespace qv {

TUploaderAdapter::TUploaderAdapter(int32_t log_id, UploaderHost& host, const Timing& timing)
    : FEngine(std::make_unique<TQV_Uploader>(log_id, host, timing)) {}

TUploaderAdapter::~TUploaderAdapter() = default;

void TUploaderAdapter::SetProfessional(bool on) {
  FEngine->SetProfessional(on);
}

void TUploaderAdapter::SetLowLevelLog(bool on) {
  FEngine->SetLowLevelLog(on);
}

void TUploaderAdapter::SetImageKey(const std::string& hex) {
  FEngine->SetImageKey(hex);
}

void TUploaderAdapter::SetErasedBoardAddress(const std::string& address) {
  FEngine->SetErasedBoardAddress(address);
}

void TUploaderAdapter::SetBlowTableFile(const std::string& /*path*/) {
  // filled when the engine's FPGA run lands
}

std::string TUploaderAdapter::GetFirmwareResourceText() {
  return FEngine->GetFirmwareResourceText();
}

std::string TUploaderAdapter::GetFpgaResourceText() {
  return {};  // filled when the engine's FPGA run lands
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

TUp_ProgressArray TUploaderAdapter::GetProgressSnapshot() const {
  return FEngine->GetProgressSnapshot();
}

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

bool TUploaderAdapter::IsDeviceActive(TUp_ProcessorType side) const {
  const TQV_BaseDevice* device = FEngine->GetDevice(side);
  return device != nullptr && device->IsActive();
}

void TUploaderAdapter::CloseDevice(TUp_ProcessorType side) {
  FEngine->CloseDevice(side, false);
}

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

void TUploaderAdapter::SetFpgaFileName(const std::string& /*file*/) {
  // filled when the engine's FPGA run lands
}

std::optional<std::vector<std::string>> TUploaderAdapter::GetFpgaFileInfo(
    const std::string& /*file*/) {
  return std::nullopt;  // filled when the engine's FPGA run lands
}

TUp_FpgaInfo TUploaderAdapter::GetFpgaInfo() const {
  return {};  // filled when the engine's FPGA run lands
}

}  // namespace qv
