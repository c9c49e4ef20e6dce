// An IUploader for window tests: it answers from what the test sets and records every call
// (the hotplug callbacks come from another thread, so the record is locked). The window makes
// it through its factory; FakeUploader::Factory hands the test a pointer to the one it made.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/i_uploader.h"
#include "ui/main_form.h"

namespace qv::test {

class FakeUploader : public IUploader {
 public:
  FakeUploader(int32_t log_id, UploaderHost& host, const TEditionFlags& edition)
      : log_id(log_id), host(host), edition(edition) {}
  ~FakeUploader() override;

  // A factory that stores the fake it makes in *made (and runs setup on it first).
  static TUploaderFactory Factory(FakeUploader** made,
                                  std::function<void(FakeUploader&)> setup = nullptr);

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
  bool HasDevice(TUp_ProcessorType side) const override { return has_device[side]; }
  bool IsHRXDevice() const override { return hrx; }
  bool IsJ1Board() const override { return j1; }
  TUp_VersionInfo GetVersionInfo(TUp_ProcessorType side) const override { return version[side]; }
  bool IsDeviceActive(TUp_ProcessorType side) const override {
    return has_device[side] && active[side];
  }
  // Leaves the side inactive.
  void CloseDevice(TUp_ProcessorType side) override;
  void DropDevice(TUp_ProcessorType side) override;
  int32_t SetFWFileName(const std::string& file, bool mixed_required) override;
  void SetFpgaFileName(const std::string& file) override;
  std::optional<std::vector<std::string>> GetFpgaFileInfo(const std::string& file) override;
  TUp_FpgaInfo GetFpgaInfo() const override { return fpga_info; }

  // Every call so far, as "Name(arguments)".
  std::vector<std::string> Calls() const;
  // The calls whose text begins with prefix.
  std::vector<std::string> Calls(const std::string& prefix) const;
  void ClearCalls();

  // ---- What it was made with ----
  const int32_t log_id;
  UploaderHost& host;
  const TEditionFlags edition;

  // ---- The script ----
  std::string firmware_resource_text;
  std::string fpga_resource_text;
  bool has_device[2] = {false, false};
  bool hrx = false;
  bool j1 = false;
  TUp_VersionInfo version[2];
  // SetFWFileName's result: 0, or the engine's -1 for an empty name (as it reports "File not
  // found: ") unless fw_file_result says otherwise.
  std::optional<int32_t> fw_file_result;
  // Which FPGA files SetFpgaFileName accepts (FileName stays set); all by default.
  std::function<bool(const std::string&)> accept_fpga_file;
  std::optional<std::vector<std::string>> fpga_file_info;
  TUp_FpgaInfo fpga_info;
  // The records GetProgressSnapshot copies.
  TUp_ProgressArray progress{};
  // Whether a side's device counts as active (it needs has_device too).
  bool active[2] = {false, false};
  // GetThreadRunning answers true this many times more.
  std::atomic<int> running_polls{0};
  // Runs first in the destructor (tests see the order of shut-down).
  std::function<void()> on_destroy;

 private:
  void Record(std::string call);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace qv::test
