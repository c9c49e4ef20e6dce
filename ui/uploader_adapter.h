// The program's IUploader: the upload engine itself, created with the window's logger and
// host. Each call goes straight to TQV_Uploader.
#pragma once

#include <memory>
#include <optional>

#include "lan/lan_timings.h"
#include "ui/i_uploader.h"
#include "uploader/timing.h"

namespace qv {

// Forward declarations are enough because the header holds the engine through a pointer and names
// the host only by reference. Code that calls into either one must include its full definition
// itself.
class TQV_Uploader;
class UploaderHost;

// Implements IUploader on top of an engine that it owns. The unique_ptr and the const members make
// the adapter neither copyable nor assignable, so it is passed by reference or pointer. Because
// the methods are marked override, a signature changed in IUploader alone stops this class from
// compiling. Const methods reach the engine through a unique_ptr, which does not pass constness
// on, so the compiler will not stop them from calling non-const engine methods.
class TUploaderAdapter : public IUploader {
 public:
  // lan_timings: given to each LAN device made here (tests shorten its waits).
  TUploaderAdapter(int32_t log_id, UploaderHost& host, const Timing& timing = {},
                   std::optional<TQV_LanTimings> lan_timings = std::nullopt);
  // Must be defined where TQV_Uploader is a complete type, because destroying the unique_ptr
  // deletes the engine; defaulting it here would break files that see only the forward
  // declaration.
  ~TUploaderAdapter() override;

  // Dereferences without a null check, so FEngine must be set. The adapter keeps ownership, and
  // the reference must not be used after the adapter is destroyed.
  TQV_Uploader& Engine() { return *FEngine; }

  void SetProfessional(bool on) override;
  void SetLowLevelLog(bool on) override;
  void SetImageKey(const std::string& hex) override;
  void SetErasedBoardAddress(const std::string& address) override;
  void SetBlowTableFile(const std::string& path) override;

  std::string GetFirmwareResourceText() override;
  std::string GetFpgaResourceText() override;

  void USBAttached(uint16_t vid, uint16_t pid) override;
  void USBDetached(uint16_t vid, uint16_t pid) override;

  bool GetThreadRunning() override;
  void SetCancelUpdate() override;
  int32_t CheckConnectedUser() override;
  bool HoldsPassword(const std::string& password) const override;
  // Returned by value: the caller holds its own copy of the records, which does not follow later
  // progress.
  TUp_ProgressArray GetProgressSnapshot() const override;
  TUp_RunResults GetRunResults() const override;

  int32_t DoUpdateStream() override;
  int32_t DoUpdate(TUp_ProcessorType side) override;
  int32_t DoUpdateBoth() override;
  int32_t DoConfig(TUp_ProcessorType side, const TQV_FlashVariables& record) override;
  int32_t DoFpga(TUp_ProcessorType side, const std::string& file_name, bool erase, bool program,
                 bool verify) override;
  int32_t DoFpgaStream(TUp_ProcessorType side, uint8_t file_kind, bool erase, bool program,
                       bool verify) override;
  int32_t DoFactoryPartition(TUp_ProcessorType side) override;
  int32_t DoFactoryBoth() override;

  bool HasDevice(TUp_ProcessorType side) const override;
  bool IsHRXDevice() const override;
  bool IsJ1Board() const override;
  TUp_VersionInfo GetVersionInfo(TUp_ProcessorType side) const override;
  bool IsDeviceActive(TUp_ProcessorType side) const override;
  void CloseDevice(TUp_ProcessorType side) override;
  void DropDevice(TUp_ProcessorType side) override;

  int32_t SetFWFileName(const std::string& file, bool mixed_required) override;
  void SetFpgaFileName(const std::string& file) override;
  std::optional<std::vector<std::string>> GetFpgaFileInfo(const std::string& file) override;
  TUp_FpgaInfo GetFpgaInfo() const override;

  int32_t EnumUsbDevices(bool report_errors) override;
  std::optional<TUsbDeviceEntry> GetUsbDeviceEntry(int32_t index) const override;
  int32_t GetUsbDeviceIndex() const override;
  void SetUsbDevice(int32_t index, bool hide_cmd_params) override;
  void SetNetDevice(const std::string& ip, const std::string& host, bool hide_cmd_params) override;
  std::string GetDeviceDisplayName(TUp_ProcessorType side) const override;
  std::string GetNetDeviceIP() const override;
  bool CheckSameDevice() override;
  int32_t OpenDevice(TUp_ProcessorType side, bool tools_mode, bool report_errors) override;
  // An overload beside the one-argument CloseDevice; a call that leaves out show_wait selects the
  // other one.
  void CloseDevice(TUp_ProcessorType side, bool show_wait) override;
  int32_t GetDeviceFirmwareVersion(TUp_ProcessorType side) override;
  int32_t GetDeviceFlash(TUp_ProcessorType side) override;
  int32_t GetFpgaIDs(TUp_ProcessorType side, std::string& device_id, std::string& user_code,
                     std::string& fpga_type) override;
  bool RestoreReadConfigProgress(TUp_ProcessorType side) override;
  TQV_FlashVariables GetFlashVariables(TUp_ProcessorType side) const override;
  TQV_FlashVariables GetPartnerFlashVariables(TUp_ProcessorType side) const override;
  std::string GetPartnerName(TUp_ProcessorType side) override;
  std::string GetUsbDeviceIP() const override;
  std::vector<std::string> GetConfigAddresses() override;
  int32_t GetFirmwareVersionNumber(TUp_ProcessorType side) const override;
  bool GetLoginNeeded() const override;
  void SetPassword(const std::string& password) override;

 private:
  // Declared first, so it is initialised before FLogId and FLanTimings; its initialiser must use
  // the constructor's parameters, not those members. Unless the destructor body releases it
  // earlier, it is also destroyed after them.
  std::unique_ptr<TQV_Uploader> FEngine;
  const int32_t FLogId;
  const std::optional<TQV_LanTimings> FLanTimings;
};

}  // namespace qv
