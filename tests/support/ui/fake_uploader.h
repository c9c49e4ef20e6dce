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
  int32_t CheckConnectedUser() override;
  bool HoldsPassword(const std::string& p) const override { return p == password; }
  TUp_ProgressArray GetProgressSnapshot() const override;
  TUp_RunResults GetRunResults() const override { return run_results; }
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
  bool HasDevice(TUp_ProcessorType side) const override { return has_device[side]; }
  bool IsHRXDevice() const override { return hrx; }
  bool IsJ1Board() const override { return j1; }
  TUp_VersionInfo GetVersionInfo(TUp_ProcessorType side) const override { return version[side]; }
  bool IsDeviceActive(TUp_ProcessorType side) const override {
    return has_device[side] && active[side];
  }
  // Leaves the side inactive.
  void CloseDevice(TUp_ProcessorType side) override;
  // As in the engine, a side's open device is closed before another or none is set (here and
  // in EnumUsbDevices, SetUsbDevice and SetNetDevice).
  void DropDevice(TUp_ProcessorType side) override;
  int32_t SetFWFileName(const std::string& file, bool mixed_required) override;
  void SetFpgaFileName(const std::string& file) override;
  std::optional<std::vector<std::string>> GetFpgaFileInfo(const std::string& file) override;
  TUp_FpgaInfo GetFpgaInfo() const override { return fpga_info; }

  int32_t EnumUsbDevices(bool report_errors) override;
  std::optional<TUsbDeviceEntry> GetUsbDeviceEntry(int32_t index) const override;
  int32_t GetUsbDeviceIndex() const override { return usb_index; }
  void SetUsbDevice(int32_t index, bool hide_cmd_params) override;
  void SetNetDevice(const std::string& ip, const std::string& host, bool hide_cmd_params) override;
  std::string GetDeviceDisplayName(TUp_ProcessorType side) const override;
  std::string GetNetDeviceIP() const override { return has_device[upp_LAN] ? net_ip : ""; }
  bool CheckSameDevice() override;
  int32_t OpenDevice(TUp_ProcessorType side, bool tools_mode, bool report_errors) override;
  void CloseDevice(TUp_ProcessorType side, bool show_wait) override;
  int32_t GetDeviceFirmwareVersion(TUp_ProcessorType side) override;
  int32_t GetDeviceFlash(TUp_ProcessorType side) override;
  int32_t GetFpgaIDs(TUp_ProcessorType side, std::string& device_id, std::string& user_code,
                     std::string& fpga_type) override;
  bool RestoreReadConfigProgress(TUp_ProcessorType side) override;
  TQV_FlashVariables GetFlashVariables(TUp_ProcessorType side) const override {
    return flash[side];
  }
  TQV_FlashVariables GetPartnerFlashVariables(TUp_ProcessorType side) const override {
    return partner_flash[side];
  }
  std::string GetPartnerName(TUp_ProcessorType side) override;
  std::string GetUsbDeviceIP() const override { return usb_device_ip; }
  std::vector<std::string> GetConfigAddresses() override;
  int32_t GetFirmwareVersionNumber(TUp_ProcessorType side) const override {
    return version[side].VersionNumber();
  }
  bool GetLoginNeeded() const override { return login_needed; }
  void SetPassword(const std::string& password) override;

  // Every call so far, as "Name(arguments)".
  std::vector<std::string> Calls() const;
  // The calls whose text begins with prefix.
  std::vector<std::string> Calls(const std::string& prefix) const;
  void ClearCalls();

  // ---- What it was made with ----
  const int32_t log_id;
  UploaderHost& host;
  const TEditionFlags edition;

  // ---- The script of device selection and the reads ----
  // The USB list EnumUsbDevices makes (usb_boards), the list the engine holds, and the index
  // of its USB device.
  std::vector<TUsbDeviceEntry> usb_boards;
  std::vector<TUsbDeviceEntry> usb_list;
  int32_t usb_index = -1;
  // The LAN device the window handed over.
  std::string net_ip;
  std::string net_host;
  bool same_device = true;
  int32_t open_result[2] = {0, 0};
  // What the version read stores (and answers); the configuration read likewise.
  TUp_VersionInfo read_version[2];
  int32_t version_result[2] = {0, 0};
  TQV_FlashVariables flash[2];
  TQV_FlashVariables partner_flash[2];
  int32_t flash_result[2] = {0, 0};
  bool restore_config[2] = {false, false};
  std::string partner_name[2];
  std::string usb_device_ip;
  std::vector<std::string> config_addresses;
  int32_t fpga_ids_result = 0;
  std::string fpga_device_id, fpga_user_code, fpga_type;
  bool login_needed = false;
  // The login token the window handed over (HoldsPassword compares with it).
  std::string password;
  // Runs inside each version read, as the engine lets the window handle its events there.
  std::function<void(TUp_ProcessorType)> during_read;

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
  int32_t connected_user_result = 0;
  // What every start operation answers (3: the workers run); with start_throws set it throws
  // that text instead. A start that answers 3 makes GetThreadRunning true start_polls times.
  int32_t start_result = upr_ThreadRunning;
  std::optional<std::string> start_throws;
  int start_polls = 0;
  // The records GetProgressSnapshot copies.
  TUp_ProgressArray progress{};
  // What GetRunResults answers: no side ran, unless the test says so.
  TUp_RunResults run_results{};
  // Whether a side's device counts as active (it needs has_device too); a successful open
  // makes it so.
  bool active[2] = {false, false};
  // How often an open device of a side was closed (by a close or by a device change).
  int closes[2] = {0, 0};
  // GetThreadRunning answers true this many times more.
  std::atomic<int> running_polls{0};
  // Runs first in the destructor (tests see the order of shut-down).
  std::function<void()> on_destroy;

 private:
  void Record(std::string call);
  void CloseOpenDevice(TUp_ProcessorType side);
  int32_t Started(std::string call);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace qv::test
