// The uploader object: creation and shut-down, settings, device selection, what it knows of
// each side, messages and the wait window.
#include "uploader/uploader.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "usb/usb_device.h"
#include "usb/usb_enum.h"

namespace qv {
namespace {

constexpr const char* kLogName = "TQV_Uploader";
// Destroy's steps while it waits for a worker to take the cancel.
constexpr uint32_t kShutDownCancelStepMs = 100;

}  // namespace

std::string UsbNameText(uint16_t vid, uint16_t pid, std::string_view serial) {
  std::string name = fmt::format("VID_{:04X}&PID_{:04X}#", vid, pid);
  for (char c : serial) name.push_back(c == ' ' ? '_' : c);
  return name;
}

TQV_Uploader::TQV_Uploader(int32_t log_id, UploaderHost& host, const Timing& timing)
    : FTiming(timing),
      FHost(host),
      FImageCrypt(TUp_LogTarget{log_id, kLogName}),
      FBuiltInFirmware(TUp_LogTarget{log_id, kLogName}),
      FLog{log_id, kLogName} {
  for (TUp_DeviceInfo& info : FDeviceInfo) info.Init();
}

TQV_Uploader::~TQV_Uploader() {
  EndWorkersForShutDown();
  // Each report reader goes before the device it reads.
  FUsbReport.reset();
  FUsbDevice = nullptr;
  FUsbDevices.reset();
  FNetReport.reset();
  FNetDevice.reset();
}

// A worker left at shut-down is cancelled (quietly, again and again: a run clears its own
// cancel before its reset, and a step that must not be interrupted refuses it) until it ends,
// then joined. The host answers a box a worker asks for at once by then.
void TQV_Uploader::EndWorkersForShutDown() {
  bool logged = false;
  for (;;) {
    bool running = false;
    {
      std::lock_guard lock(FThreadLock);
      running = (FUsbThread && FUsbThread->Running()) || (FLanThread && FLanThread->Running());
    }
    if (!running) break;
    if (!logged) {
      LogLine(".Destroy: cancel the running workers");
      logged = true;
    }
    if (!NoInterrupt()) {
      FCancelUsb.store(true);
      FCancelLan.store(true);
      FCancel.store(true);
      FWaitEvent.SetEvent();
    }
    SleepMs(kShutDownCancelStepMs);
  }
  std::unique_ptr<TUp_Thread> usb;
  std::unique_ptr<TUp_Thread> lan;
  {
    std::lock_guard lock(FThreadLock);
    usb = std::move(FUsbThread);
    lan = std::move(FLanThread);
  }
  lan.reset();
  usb.reset();
}

// ---- Log lines, messages, the wait window ----------------------------------------------------

// Lines of the uploader's methods start with "." and get its name in front; the others (the
// wait's progress lines, "Connected to ...") stand as they are.
void TQV_Uploader::LogLine(std::string_view text) const {
  if (!text.empty() && text.front() == '.') {
    UpLog(FLog, text);
  } else {
    Log(FLog.LogId, text);
  }
}

void TQV_Uploader::LogErrorLine(std::string_view text) const {
  if (!text.empty() && text.front() == '.') {
    UpLogError(FLog, text);
  } else {
    LogError(FLog.LogId, text);
  }
}

void TQV_Uploader::DoMessage(std::string_view text, uint8_t kind) {
  if (text.empty()) return;
  FHost.OnMessage(std::string(text), kind);
}

void TQV_Uploader::ShowSplash(std::string_view text, int32_t log_id) {
  if (!FHost.IsGuiThread()) return;
  Log(log_id, "ShowSplash " + std::string(text));
  FHost.ShowSplash(std::string(text), log_id);
}

void TQV_Uploader::HideSplash() {
  if (!FHost.IsGuiThread()) return;
  FHost.HideSplash();
}

// ---- Settings --------------------------------------------------------------------------------

void TQV_Uploader::SetLowLevelLog(bool on) {
  LogLine(fmt::format(".SetLowLevelLog: {} -> {}", BoolText(FLowLevelLog.load()), BoolText(on)));
  FLowLevelLog.store(on);
  if (FUsbDevice != nullptr) FUsbDevice->SetLowLevelLog(on);
  if (FNetDevice) FNetDevice->SetLowLevelLog(on);
}

void TQV_Uploader::SetProfessional(bool on) {
  LogLine(fmt::format(".SetProfessional: {} -> {}", BoolText(FProfessional.load()), BoolText(on)));
  FProfessional.store(on);
}

// ---- Device selection ------------------------------------------------------------------------

bool TQV_Uploader::RefuseWhileBusy(std::string_view operation) const {
  // A call from the window's event handling inside a check would free the reader in use.
  const bool reentrant = FPumpDepth.load() > 0 && FHost.IsGuiThread();
  if (!reentrant && !WorkerExists(upp_USB) && !WorkerExists(upp_LAN)) return false;
  LogErrorLine(std::string(operation) + " refused: busy");
  return true;
}

void TQV_Uploader::PumpEvents() {
  if (!FHost.IsGuiThread()) return;
  const TDepthScope depth(FPumpDepth);
  FHost.ProcessPendingEvents();
}

void TQV_Uploader::PollPause(uint32_t ms) {
  PumpEvents();
  SleepMs(ms);
}

int32_t TQV_Uploader::EnumUsbDevices(bool report_errors) {
  if (RefuseWhileBusy("EnumUsbDevices")) {
    return FUsbDevices ? static_cast<int32_t>(FUsbDevices->Count()) : 0;
  }
  LogLine(std::string(".EnumUsbDevices LibUsbHasHotplug=") + BoolText(LibUsbHasHotplug()));
  // Nothing may point into the list that goes.
  SetUsbDevice(nullptr);
  FUsbDevices.reset();
  std::string error_text;
  try {
    FUsbDevices = QV_EnumEspDevices(FLog.LogId, error_text);
  } catch (const std::exception& e) {
    LogException(FLog.LogId, FLog.LogName + ".EnumUsbDevices QV_EnumEspDevices failed", e);
    throw;
  }
  if (report_errors) DoMessage(error_text, 5);
  const int32_t count = FUsbDevices ? static_cast<int32_t>(FUsbDevices->Count()) : 0;
  LogLine(fmt::format(".EnumUsbDevices count={}", count));
  return count;
}

TQV_UsbDevice* TQV_Uploader::GetUsbDeviceEntry(int32_t index) const {
  if (!FUsbDevices || index < 0) return nullptr;
  return FUsbDevices->GetItem(static_cast<size_t>(index));
}

void TQV_Uploader::SetUsbDevice(TQV_BaseDevice* device) {
  if (device == FUsbDevice) return;
  if (RefuseWhileBusy("SetUsbDevice")) return;
  LogLine(".SetUsbDevice: " + (device != nullptr ? device->ToString() : std::string("nil")));
  // A board left open would keep its board-side user and its reader thread.
  if (FUsbDevice != nullptr && FUsbDevice->IsActive()) CloseDevice(upp_USB, false);
  // The device belongs to the list; only its reader goes.
  FUsbReport.reset();
  FUsbDevice = device;
  if (device != nullptr) device->SetLowLevelLog(FLowLevelLog.load());
  bool partner_read = false;
  {
    std::lock_guard lock(FStateLock);
    partner_read = FDeviceInfo[upp_USB].PartnerFlash.Valid;
  }
  if (partner_read) ClearProgressLan();
  InitDeviceInfo(upp_USB);
  ClearProgressUsb();
  // One record serves both sides: no FPGA check may take the codes of the board before.
  FFpgaInfo.ClearDeviceCodes();
}

void TQV_Uploader::SetNetDevice(std::unique_ptr<TQV_BaseDevice> device) {
  if (device != nullptr && device.get() == FNetDevice.get()) {
    // The caller handed back the device the uploader owns already.
    (void)device.release();
    return;
  }
  if (!device && !FNetDevice) return;
  if (RefuseWhileBusy("SetNetDevice")) return;  // the device handed over goes with the call
  LogLine(".SetNetDevice: " + (device ? device->ToString() : std::string("nil")));
  FNetReport.reset();
  FNetDevice = std::move(device);
  if (FNetDevice) FNetDevice->SetLowLevelLog(FLowLevelLog.load());
  bool partner_read = false;
  {
    std::lock_guard lock(FStateLock);
    partner_read = FDeviceInfo[upp_LAN].PartnerFlash.Valid;
  }
  if (partner_read) ClearProgressUsb();
  InitDeviceInfo(upp_LAN);
  ClearProgressLan();
  FFpgaInfo.ClearDeviceCodes();
}

TQV_BaseDevice* TQV_Uploader::GetDevice(uint8_t side) const {
  switch (side) {
    case upp_USB:
      return FUsbDevice;
    case upp_LAN:
      return FNetDevice.get();
    default:
      return nullptr;
  }
}

std::unique_ptr<TQV_ReportDevice>& TQV_Uploader::ReportSlot(TUp_ProcessorType side) {
  return side == upp_LAN ? FNetReport : FUsbReport;
}

TQV_ReportDevice* TQV_Uploader::GetReportDevice(uint8_t side, bool create) {
  if (side != upp_USB && side != upp_LAN) return nullptr;
  const auto s = static_cast<TUp_ProcessorType>(side);
  std::unique_ptr<TQV_ReportDevice>& slot = ReportSlot(s);
  TQV_BaseDevice* device = GetDevice(side);
  if (!slot && create && device != nullptr) {
    slot = std::make_unique<TQV_ReportDevice>(*device);
    slot->SetReportLog(true);
  }
  return slot.get();
}

void TQV_Uploader::SetPassword(std::string_view password) {
  std::lock_guard lock(FStateLock);
  FPassword.assign(password);
}

bool TQV_Uploader::PasswordSet() const {
  std::lock_guard lock(FStateLock);
  return !FPassword.empty();
}

bool TQV_Uploader::PasswordIs(std::string_view password) const {
  std::lock_guard lock(FStateLock);
  return FPassword == password;
}

bool TQV_Uploader::GetLoginNeeded() const {
  if (!FNetDevice) return false;
  std::lock_guard lock(FStateLock);
  return FDeviceInfo[upp_LAN].VersionNumber() > 100;
}

// ---- Device information ----------------------------------------------------------------------

void TQV_Uploader::InitDeviceInfo(TUp_ProcessorType side) {
  std::lock_guard lock(FStateLock);
  FDeviceInfo[side].Init();
}

TUp_DeviceInfo TQV_Uploader::GetDeviceInfo(TUp_ProcessorType side) const {
  std::lock_guard lock(FStateLock);
  return FDeviceInfo[side];
}

TQV_FlashVariables TQV_Uploader::GetFlashVariables(TUp_ProcessorType side) const {
  std::lock_guard lock(FStateLock);
  return FDeviceInfo[side].Flash;
}

TQV_FlashVariables TQV_Uploader::GetPartnerFlashVariables(TUp_ProcessorType side) const {
  std::lock_guard lock(FStateLock);
  return FDeviceInfo[side].PartnerFlash;
}

TUp_VersionInfo TQV_Uploader::GetVersionInfo(TUp_ProcessorType side) const {
  std::lock_guard lock(FStateLock);
  return FDeviceInfo[side].Version;
}

int32_t TQV_Uploader::GetFirmwareVersionNumber(TUp_ProcessorType side) const {
  std::lock_guard lock(FStateLock);
  return FDeviceInfo[side].VersionNumber();
}

bool TQV_Uploader::IsJ1Board() const {
  std::lock_guard lock(FStateLock);
  return FDeviceInfo[upp_LAN].IsJ1Board();
}

bool TQV_Uploader::IsHRXDevice() const {
  std::lock_guard lock(FStateLock);
  return FDeviceInfo[upp_USB].IsHRXDevice();
}

std::string TQV_Uploader::GetUsbDeviceIP() const {
  std::lock_guard lock(FStateLock);
  return FDeviceInfo[upp_USB].InvalidIP;
}

std::string TQV_Uploader::OpenError() const {
  std::lock_guard lock(FStateLock);
  return FOpenError;
}

std::string TQV_Uploader::UsbName() const {
  std::lock_guard lock(FStateLock);
  return FUsbName;
}

std::string TQV_Uploader::DeviceName() const {
  std::lock_guard lock(FStateLock);
  return FDeviceName;
}

std::string TQV_Uploader::UsbNameNeu() const {
  std::lock_guard lock(FStateLock);
  return FUsbNameNeu;
}

std::string TQV_Uploader::ConfigHostName() const {
  std::lock_guard lock(FStateLock);
  return FConfigHostName;
}

std::string TQV_Uploader::ConfigAddress() const {
  std::lock_guard lock(FStateLock);
  return FConfigAddress;
}

void TQV_Uploader::SetConfigHostName(std::string_view name) {
  std::lock_guard lock(FStateLock);
  FConfigHostName.assign(name);
}

void TQV_Uploader::SetConfigAddress(std::string_view address) {
  std::lock_guard lock(FStateLock);
  FConfigAddress.assign(address);
}

}  // namespace qv
