#include "tests/support/ui/fake_uploader.h"

#include <memory>

namespace qv::test {
namespace {

const char* Bool(bool b) {
  return b ? "1" : "0";
}

}  // namespace

FakeUploader::~FakeUploader() {
  if (on_destroy) on_destroy();
}

TUploaderFactory FakeUploader::Factory(FakeUploader** made,
                                       std::function<void(FakeUploader&)> setup) {
  return [made, setup = std::move(setup)](int32_t log_id, UploaderHost& host,
                                          const TEditionFlags& edition) {
    auto fake = std::make_unique<FakeUploader>(log_id, host, edition);
    if (setup) setup(*fake);
    if (made != nullptr) *made = fake.get();
    return std::unique_ptr<IUploader>(std::move(fake));
  };
}

void FakeUploader::SetProfessional(bool on) {
  Record(std::string("SetProfessional(") + Bool(on) + ")");
}

void FakeUploader::SetLowLevelLog(bool on) {
  Record(std::string("SetLowLevelLog(") + Bool(on) + ")");
}

void FakeUploader::SetImageKey(const std::string& hex) {
  Record("SetImageKey(" + hex + ")");
}

void FakeUploader::SetErasedBoardAddress(const std::string& address) {
  Record("SetErasedBoardAddress(" + address + ")");
}

void FakeUploader::SetBlowTableFile(const std::string& path) {
  Record("SetBlowTableFile(" + path + ")");
}

std::string FakeUploader::GetFirmwareResourceText() {
  Record("GetFirmwareResourceText()");
  return firmware_resource_text;
}

std::string FakeUploader::GetFpgaResourceText() {
  Record("GetFpgaResourceText()");
  return fpga_resource_text;
}

void FakeUploader::USBAttached(uint16_t vid, uint16_t pid) {
  Record("USBAttached(" + std::to_string(vid) + "," + std::to_string(pid) + ")");
}

void FakeUploader::USBDetached(uint16_t vid, uint16_t pid) {
  Record("USBDetached(" + std::to_string(vid) + "," + std::to_string(pid) + ")");
}

bool FakeUploader::GetThreadRunning() {
  Record("GetThreadRunning()");
  if (running_polls.load() <= 0) return false;
  --running_polls;
  return true;
}

void FakeUploader::SetCancelUpdate() {
  Record("SetCancelUpdate()");
}

TUp_ProgressArray FakeUploader::GetProgressSnapshot() const {
  return progress;
}

void FakeUploader::CloseDevice(TUp_ProcessorType side) {
  Record("CloseDevice(" + TargetText(side) + ")");
  active[side] = false;
}

void FakeUploader::DropDevice(TUp_ProcessorType side) {
  Record("DropDevice(" + TargetText(side) + ")");
  has_device[side] = false;
  active[side] = false;
}

int32_t FakeUploader::SetFWFileName(const std::string& file, bool mixed_required) {
  Record("SetFWFileName(" + file + "," + Bool(mixed_required) + ")");
  if (fw_file_result) return *fw_file_result;
  return file.empty() ? -1 : 0;
}

void FakeUploader::SetFpgaFileName(const std::string& file) {
  Record("SetFpgaFileName(" + file + ")");
  const bool accepted = !file.empty() && (!accept_fpga_file || accept_fpga_file(file));
  fpga_info.FileName = accepted ? file : std::string();
}

std::optional<std::vector<std::string>> FakeUploader::GetFpgaFileInfo(const std::string& file) {
  Record("GetFpgaFileInfo(" + file + ")");
  return fpga_file_info;
}

std::vector<std::string> FakeUploader::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeUploader::Calls(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& call : Calls()) {
    if (call.compare(0, prefix.size(), prefix) == 0) out.push_back(call);
  }
  return out;
}

void FakeUploader::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void FakeUploader::Record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

}  // namespace qv::test
