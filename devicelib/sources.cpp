/*
 * Keeps one process-wide registry of numbered sources and switches each source's log files and
 * recordings on and off. A recursive mutex guards the registry, because nested calls such as
 * InitSources to InitFirstSource to AddSource lock it again on the same thread. A source's own
 * methods do not take that lock. DoneSources moves the list out under the lock and closes the
 * sources after releasing it, so slow file work does not hold up other users of the registry.
 */
#include "devicelib/sources.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "devicelib/device_info.h"
#include "devicelib/exe_path.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "devicelib/types.h"

namespace qv {
namespace {

// The parameter is unsigned so that bytes from 0x80 up, as in UTF-8 names, are not taken for
// negative values below 0x20.
bool IsControlByte(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// Owning list of the sources; a source's index is its number.
using TMultiList = std::vector<std::unique_ptr<TSourceItem>>;

struct TSourcesRegistry {
  std::recursive_mutex lock;
  bool initialised = false;
  std::unique_ptr<TQV_DeviceInfoList> device_infos;
  TMultiList sources;
  int32_t default_logger_id = -1;
};

// Built on the first call, so code that runs during static initialisation can already use it.
TSourcesRegistry& Registry() {
  static TSourcesRegistry registry;
  return registry;
}

}  // namespace

// An empty result means accepted, and an empty name is accepted too. Two dots in a row are refused
// anywhere, even in "a..b"; the name "a" plus a line feed comes back as "Invalid log name: a\x0A".
std::string CheckLogName(const std::string& name) {
  bool refused = name.find("..") != std::string::npos;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || IsControlByte(c)) refused = true;
  }
  if (!refused) return {};
  // Shown escaped so that the text can go into a log line or a message as it is.
  std::string shown;
  for (unsigned char c : name) {
    if (IsControlByte(c)) {
      shown += fmt::format("\\x{:02X}", c);
    } else {
      shown += static_cast<char>(c);
    }
  }
  return "Invalid log name: " + shown;
}

// The three loggers are created in the order the members are declared in the class (device,
// stream, stream debug), so reordering those members would change which logger gets which number.
TSourceItem::TSourceItem(int32_t index)
    : index_(index),
      device_logger_id_(LogCreate()),
      stream_logger_id_(LogCreate()),
      stream_dbg_logger_id_(LogCreate()) {
  LogSetType(stream_logger_id_, logCreateNew, 0);
  LogSetType(stream_dbg_logger_id_, logCreateNew, 0);
  name_ = fmt::format("TSourceItem[{}]", index_);
  const std::string version_line =
      fmt::format("QV-DLL Version: {}, ReportLog={}, LowLevelLog={}", kLibraryVersion,
                  BoolText(ReportLog), BoolText(LowLevelLog));
  LogSetHeaderLines(device_logger_id_, std::make_unique<std::vector<std::string>>(
                                           std::vector<std::string>{version_line, ""}));
  // No reader is attached yet, so the third line is empty here; SetStreamLogs fills that slot,
  // index 2, later.
  LogSetHeaderLines(stream_logger_id_,
                    std::make_unique<std::vector<std::string>>(
                        std::vector<std::string>{version_line, "", GetStreamLogHeader()}));
  log_folder_ = ExecutableFolder();
  LogSetExceptionLog(device_logger_id_, true);
  LogSetFolder(device_logger_id_, log_folder_);
}

TSourceItem::~TSourceItem() {
  try {
    Close();
  } catch (...) {
    // DoneSources reports such failures; a destructor has nowhere to pass them on.
  }
}

// The recordings go first because closing them writes to the device log, which the third call
// closes.
void TSourceItem::Close() {
  StopSaveReportData();
  CloseTcpLog();
  SetDeviceLog(false, {}, false);
  SetStreamLogs(false, {}, false);
}

std::string TSourceItem::GetStreamLogHeader() const {
  if (report_reader_ == nullptr) return {};
  switch (report_reader_->DevicePeerType()) {
    case QV_Peer_Coldfire:
      return kColdfireStreamLogHeader;
    case QV_Peer_ESP:
      return kESPStreamLogHeader;
    default:
      return {};
  }
}

std::string TSourceItem::SetDeviceLog(bool enable, const std::string& name, bool error_log) {
  if (enable) {
    std::string refused = CheckLogName(name);
    if (!refused.empty()) return refused;
    device_error_log_ = error_log;
    // No separator is added, so the folder text must end with one for the file to land inside that
    // folder.
    LogOpen(device_logger_id_, log_folder_ + "QV_DLL_LOG_" + name + ".txt", error_log);
  } else {
    LogOpen(device_logger_id_, {}, false);
  }
  return LogOpenError(device_logger_id_);
}

std::string TSourceItem::SetStreamLogs(bool enable, const std::string& name, bool error_log) {
  if (enable) {
    std::string refused = CheckLogName(name);
    if (!refused.empty()) return refused;
    stream_error_log_ = error_log;
    LogOpen(stream_logger_id_, log_folder_ + "QV_Stream_LOG_" + name + ".txt", error_log);
    // Written at the top of the next file the stream logger opens.
    LogSetHeaderLine(stream_logger_id_, 2, GetStreamLogHeader());
    LogOpen(stream_dbg_logger_id_, log_folder_ + "QV_StreamDbg_LOG_" + name + ".txt", error_log);
  } else {
    LogOpen(stream_logger_id_, {}, false);
    LogOpen(stream_dbg_logger_id_, {}, false);
  }
  return LogOpenError(stream_logger_id_);
}

// Only a change is logged, but an attached reader gets the value on each call. Attaching a reader
// with SetReportReader does not pass the value on.
void TSourceItem::SetOpt7019(bool on) {
  if (on != opt7019_) Log(device_logger_id_, name_ + ".SetOpt7019=" + BoolText(on));
  opt7019_ = on;
  if (report_reader_ != nullptr) report_reader_->SetDeviceOpt7019(on);
}

void TSourceItem::CloseTcpLog() {
  if (!TcpLog.is_open()) return;
  Log(device_logger_id_, "TSourceItem.CloseTcpLog");
  TcpLog.close();
  TcpLogCounters.fill(0);
}

bool TSourceItem::StopSaveReportData() {
  if (!ReportData.is_open()) return false;
  Log(device_logger_id_, "StopSaveReportData");
  ReportData.close();
  return true;
}

void InitSources() {
  TSourcesRegistry& r = Registry();
  std::lock_guard guard(r.lock);
  if (r.initialised) return;
  r.initialised = true;
  if (!r.device_infos) r.device_infos = std::make_unique<TQV_DeviceInfoList>();
  InitFirstSource();
  // front() is valid because InitFirstSource has made sure of at least one source; even if
  // AddSource ran earlier, this is source 0.
  r.default_logger_id = r.sources.front()->DeviceLoggerID();
}

int32_t InitFirstSource() {
  TSourcesRegistry& r = Registry();
  std::lock_guard guard(r.lock);
  if (r.sources.empty()) AddSource();
  return 0;
}

int32_t AddSource() {
  TSourcesRegistry& r = Registry();
  std::lock_guard guard(r.lock);
  const auto index = static_cast<int32_t>(r.sources.size());
  r.sources.push_back(std::make_unique<TSourceItem>(index));
  r.sources.back()->SetOpt7019(false);
  return index;
}

// The pointer stays good while more sources are added, since growth of the list moves only the
// owning pointers. DoneSources ends its life.
TSourceItem* GetSource(int32_t index) {
  TSourcesRegistry& r = Registry();
  std::lock_guard guard(r.lock);
  if (index < 0 || static_cast<size_t>(index) >= r.sources.size()) return nullptr;
  return r.sources[static_cast<size_t>(index)].get();
}

int32_t GetDefaultLoggerID() {
  TSourcesRegistry& r = Registry();
  std::lock_guard guard(r.lock);
  return r.default_logger_id;
}

TQV_DeviceInfoList& GlobalDeviceInfoList() {
  TSourcesRegistry& r = Registry();
  std::lock_guard guard(r.lock);
  // Also before start-up, so that nothing depends on the order of first use.
  if (!r.device_infos) r.device_infos = std::make_unique<TQV_DeviceInfoList>();
  return *r.device_infos;
}

const char* GetLibraryVersion() {
  return kLibraryVersion;
}

// Lets a caller hold the registry across several calls; the same thread must call UnlockSources
// once for each LockSources.
void LockSources() {
  Registry().lock.lock();
}

void UnlockSources() {
  Registry().lock.unlock();
}

void DoneSources() {
  TSourcesRegistry& r = Registry();
  TMultiList sources;
  int32_t logger = -1;
  {
    std::lock_guard guard(r.lock);
    // Sources and the device-info list can exist without InitSources, so all three are checked;
    // when there is nothing to free, nothing is logged.
    if (!r.initialised && r.sources.empty() && !r.device_infos) return;
    r.device_infos.reset();
    sources = std::move(r.sources);
    r.sources.clear();
    r.initialised = false;
    logger = r.default_logger_id;
  }
  // The files are closed outside the lock.
  try {
    Log(logger, fmt::format("TMultiList.Destroy, count={}", sources.size()));
    for (auto& source : sources) source->Close();
  } catch (const std::exception& e) {
    LogException(logger, "Free ManagementList failed", e);
  }
  // Whatever the failure left open is closed by the destructors.
  sources.clear();
}

}  // namespace qv
