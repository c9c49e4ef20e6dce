/*
 * Plays the uploader for window tests without any hardware: operations are written as text to a
 * locked list, then answered from public fields that a test fills in. The start operations share
 * Started, which turns a scripted answer into a running state that GetThreadRunning counts down.
 * The device calls share has_device, active and closes, and go through CloseOpenDevice before a
 * side's device is replaced or unset. A USB device is picked by its index in usb_list, which
 * EnumUsbDevices fills, so a selection finds nothing until that list has entries.
 */
#include "tests/support/ui/fake_uploader.h"

#include <memory>
#include <stdexcept>

namespace qv::test {
namespace {

const char* Bool(bool b) {
  return b ? "1" : "0";
}

}  // namespace

// The hook runs in the destructor's body, while the members still exist, so it can still read this
// fake's record.
FakeUploader::~FakeUploader() {
  if (on_destroy) on_destroy();
}

// The returned factory keeps the pointer made, so its target must outlive every call of the
// factory. The fake itself belongs to the caller of the factory; *made is a plain view that
// dangles once that owner destroys it. A second call overwrites *made with the newer fake.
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

// Each true answer uses up one poll: with running_polls at 2 the answers are true, true, false,
// and false from then on. At zero nothing is subtracted, so the count does not go negative here.
bool FakeUploader::GetThreadRunning() {
  Record("GetThreadRunning()");
  if (running_polls.load() <= 0) return false;
  --running_polls;
  return true;
}

void FakeUploader::SetCancelUpdate() {
  Record("SetCancelUpdate()");
}

// Records before it throws or answers, so a failed start still shows in Calls. The polls are
// loaded only for upr_ThreadRunning; another result leaves running_polls as it was. With
// start_polls at 0, the first poll after a successful start already answers false.
int32_t FakeUploader::Started(std::string call) {
  Record(std::move(call));
  if (start_throws) throw std::runtime_error(*start_throws);
  if (start_result == upr_ThreadRunning) running_polls = start_polls;
  return start_result;
}

int32_t FakeUploader::DoUpdateStream() {
  return Started("DoUpdateStream()");
}

int32_t FakeUploader::DoUpdate(TUp_ProcessorType side) {
  return Started("DoUpdate(" + TargetText(side) + ")");
}

int32_t FakeUploader::DoUpdateBoth() {
  return Started("DoUpdateBoth()");
}

// Only the write mask of the record goes into the text; the other settings passed in are not kept.
int32_t FakeUploader::DoConfig(TUp_ProcessorType side, const TQV_FlashVariables& record) {
  return Started("DoConfig(" + TargetText(side) + ",mask=" + std::to_string(record.WriteMask) +
                 ")");
}

// The three flags are joined without separators in the order erase, program, verify: erase and
// verify without program ends the text in ",101)".
int32_t FakeUploader::DoFpga(TUp_ProcessorType side, const std::string& file_name, bool erase,
                             bool program, bool verify) {
  return Started("DoFpga(" + TargetText(side) + "," + file_name + "," + Bool(erase) +
                 Bool(program) + Bool(verify) + ")");
}

int32_t FakeUploader::DoFpgaStream(TUp_ProcessorType side, uint8_t file_kind, bool erase,
                                   bool program, bool verify) {
  return Started("DoFpgaStream(" + TargetText(side) + "," + std::to_string(file_kind) + "," +
                 Bool(erase) + Bool(program) + Bool(verify) + ")");
}

int32_t FakeUploader::DoFactoryPartition(TUp_ProcessorType side) {
  return Started("DoFactoryPartition(" + TargetText(side) + ")");
}

int32_t FakeUploader::DoFactoryBoth() {
  return Started("DoFactoryBoth()");
}

int32_t FakeUploader::CheckConnectedUser() {
  Record("CheckConnectedUser()");
  return connected_user_result;
}

// Not recorded: Record changes the list and is not const, so repeated snapshots leave no trace in
// Calls.
TUp_ProgressArray FakeUploader::GetProgressSnapshot() const {
  return progress;
}

void FakeUploader::CloseDevice(TUp_ProcessorType side) {
  Record("CloseDevice(" + TargetText(side) + ")");
  CloseOpenDevice(side);
}

// Counts a close only when the side really was open, so closing twice in a row raises closes once.
// It must run while has_device is still set; after that it would return early, leaving active true
// and the close uncounted.
void FakeUploader::CloseOpenDevice(TUp_ProcessorType side) {
  // As the engine: nothing for a side without a device or a device that is not open.
  if (!has_device[side] || !active[side]) return;
  active[side] = false;
  ++closes[side];
}

void FakeUploader::DropDevice(TUp_ProcessorType side) {
  Record("DropDevice(" + TargetText(side) + ")");
  // The engine closes an open USB board before it unsets it; the LAN device goes with its
  // connection.
  CloseOpenDevice(side);
  if (side == upp_USB) usb_index = -1;
  has_device[side] = false;
}

// A scripted fw_file_result wins even over an empty name.
int32_t FakeUploader::SetFWFileName(const std::string& file, bool mixed_required) {
  Record("SetFWFileName(" + file + "," + Bool(mixed_required) + ")");
  if (fw_file_result) return *fw_file_result;
  return file.empty() ? -1 : 0;
}

// A refused or empty name clears FileName instead of keeping the previous file. The accept
// function is not asked about an empty name.
void FakeUploader::SetFpgaFileName(const std::string& file) {
  Record("SetFpgaFileName(" + file + ")");
  const bool accepted = !file.empty() && (!accept_fpga_file || accept_fpga_file(file));
  fpga_info.FileName = accepted ? file : std::string();
}

std::optional<std::vector<std::string>> FakeUploader::GetFpgaFileInfo(const std::string& file) {
  Record("GetFpgaFileInfo(" + file + ")");
  return fpga_file_info;
}

// Enumerating always drops the current USB device, even if the new list is the same. Because
// usb_index returns to -1, choosing the same index afterwards counts as a fresh selection.
int32_t FakeUploader::EnumUsbDevices(bool report_errors) {
  Record(std::string("EnumUsbDevices(") + Bool(report_errors) + ")");
  CloseOpenDevice(upp_USB);
  usb_index = -1;
  has_device[upp_USB] = false;
  usb_list = usb_boards;
  return static_cast<int32_t>(usb_list.size());
}

std::optional<TUsbDeviceEntry> FakeUploader::GetUsbDeviceEntry(int32_t index) const {
  if (index < 0 || index >= static_cast<int32_t>(usb_list.size())) return std::nullopt;
  return usb_list[static_cast<size_t>(index)];
}

void FakeUploader::SetUsbDevice(int32_t index, bool hide_cmd_params) {
  Record("SetUsbDevice(" + std::to_string(index) + "," + Bool(hide_cmd_params) + ")");
  // An index outside the list means no device: with two entries, index 5 becomes -1. Choosing the
  // current index again returns early, so an open device stays open and its version is kept.
  const int32_t chosen = GetUsbDeviceEntry(index) ? index : -1;
  if (chosen == usb_index) return;
  CloseOpenDevice(upp_USB);
  usb_index = chosen;
  has_device[upp_USB] = usb_index >= 0;
  // The stored version belonged to the previous device; it stays empty until the next successful
  // version read.
  version[upp_USB] = {};
}

// Unlike SetUsbDevice, this has no shortcut for an unchanged address: each call closes an open LAN
// device and clears its version.
void FakeUploader::SetNetDevice(const std::string& ip, const std::string& host,
                                bool hide_cmd_params) {
  Record("SetNetDevice(" + ip + "," + host + "," + Bool(hide_cmd_params) + ")");
  CloseOpenDevice(upp_LAN);
  net_ip = ip;
  net_host = host;
  has_device[upp_LAN] = true;
  version[upp_LAN] = {};
}

std::string FakeUploader::GetDeviceDisplayName(TUp_ProcessorType side) const {
  if (!has_device[side]) return {};
  if (side == upp_LAN) return net_host.empty() ? net_ip : net_host;
  const auto entry = GetUsbDeviceEntry(usb_index);
  return entry ? entry->DisplayName : std::string();
}

bool FakeUploader::CheckSameDevice() {
  Record("CheckSameDevice()");
  return same_device;
}

// A side without a device answers upr_DeviceMissing whatever open_result says. A scripted failure
// does not touch active, so a device that was already open stays so.
int32_t FakeUploader::OpenDevice(TUp_ProcessorType side, bool tools_mode, bool report_errors) {
  Record("OpenDevice(" + TargetText(side) + "," + Bool(tools_mode) + "," + Bool(report_errors) +
         ")");
  if (!has_device[side]) return upr_DeviceMissing;
  if (open_result[side] == upr_NoError) active[side] = true;
  return open_result[side];
}

// Recorded with a second argument, which tells it apart from the overload that takes only the
// side; the prefix "CloseDevice(" finds both.
void FakeUploader::CloseDevice(TUp_ProcessorType side, bool show_wait) {
  Record("CloseDevice(" + TargetText(side) + "," + Bool(show_wait) + ")");
  CloseOpenDevice(side);
}

int32_t FakeUploader::GetDeviceFirmwareVersion(TUp_ProcessorType side) {
  Record("GetDeviceFirmwareVersion(" + TargetText(side) + ")");
  // The hook comes before the result is looked at, so it still sees the old version and may change
  // the script or the device for this very read.
  if (during_read) during_read(side);
  if (version_result[side] == 0) version[side] = read_version[side];
  return version_result[side];
}

int32_t FakeUploader::GetDeviceFlash(TUp_ProcessorType side) {
  Record("GetDeviceFlash(" + TargetText(side) + ")");
  return flash_result[side];
}

// The three texts are filled in even when the scripted result is a failure.
int32_t FakeUploader::GetFpgaIDs(TUp_ProcessorType side, std::string& device_id,
                                 std::string& user_code, std::string& type) {
  Record("GetFpgaIDs(" + TargetText(side) + ")");
  device_id = fpga_device_id;
  user_code = fpga_user_code;
  type = fpga_type;
  return fpga_ids_result;
}

bool FakeUploader::RestoreReadConfigProgress(TUp_ProcessorType side) {
  Record("RestoreReadConfigProgress(" + TargetText(side) + ")");
  return restore_config[side];
}

std::string FakeUploader::GetPartnerName(TUp_ProcessorType side) {
  Record("GetPartnerName(" + TargetText(side) + ")");
  return partner_name[side];
}

std::vector<std::string> FakeUploader::GetConfigAddresses() {
  Record("GetConfigAddresses()");
  return config_addresses;
}

void FakeUploader::SetPassword(const std::string& password) {
  // The length only: a test never prints a token.
  Record("SetPassword(" + std::to_string(password.size()) + " bytes)");
  this->password = password;
}

std::vector<std::string> FakeUploader::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Filters a copy, so the lock is not held here; Calls() takes it, and the mutex is not recursive.
// The prefix "DoUpdate" also matches DoUpdateBoth() and DoUpdateStream(), while "DoUpdate("
// matches DoUpdate alone. An empty prefix matches every call.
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
