// The program's IUploader: the upload engine itself, created with the window's logger and
// host. Each call goes straight to TQV_Uploader.
#pragma once

#include <memory>

#include "ui/i_uploader.h"
#include "uploader/timing.h"

namespace qv {

class TQV_Uploader;
class UploaderHost;

class TUploaderAdapter : public IUploader {
 public:
  TUploaderAdapter(int32_t log_id, UploaderHost& host, const Timing& timing = {});
  ~TUploaderAdapter() override;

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
  TUp_ProgressArray GetProgressSnapshot() const override;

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

 private:
  std::unique_ptr<TQV_Uploader> FEngine;
};

}  // namespace qv
