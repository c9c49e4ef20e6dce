// The library's registry of sources: numbered slots that each own the loggers and log files
// of one opened device. Source 0 exists from start-up on; its device logger is the library's
// default logger. The registry also owns the program-wide device-info list
// (GlobalDeviceInfoList, devicelib/device_info.h).
//
// Start-up order: InitSources() is called from main right after the logger registry exists,
// before anything else creates a logger, so that source 0's loggers are 0, 1 and 2 (a stream
// logger is always its device logger + 1). Shut-down runs in reverse: BQWUnbind, DoneSources,
// LogShutdown.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <string>

namespace qv {

inline constexpr char kLibraryVersion[] = "21.2.4 26-06-03";

// Column headings of a source's stream log, by the board behind the reader's device.
inline constexpr char kColdfireStreamLogHeader[] =
    "Magic     Size      ByteCount Offset    Flags     WritePtr  ReadPtr   Reserved";
inline constexpr char kESPStreamLogHeader[] = "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values";

// What a source needs of its report reader: the reader's device's peer type (for the stream
// log heading) and that device's Option 7019. The report reader implements it; a source only
// refers to it and never owns it.
class TSourceReportReader {
 public:
  virtual uint8_t DevicePeerType() const = 0;
  virtual void SetDeviceOpt7019(bool on) = 0;

 protected:
  ~TSourceReportReader() = default;
};

class TSourceItem {
 public:
  explicit TSourceItem(int32_t index);
  // Closes the recordings and the log files; the loggers stay registered until program end.
  ~TSourceItem();
  TSourceItem(const TSourceItem&) = delete;
  TSourceItem& operator=(const TSourceItem&) = delete;

  int32_t Index() const { return index_; }
  const std::string& LogFolder() const { return log_folder_; }
  int32_t DeviceLoggerID() const { return device_logger_id_; }
  int32_t StreamLoggerID() const { return stream_logger_id_; }
  int32_t StreamDbgLoggerID() const { return stream_dbg_logger_id_; }
  const std::string& Name() const { return name_; }
  bool DeviceErrorLog() const { return device_error_log_; }
  bool StreamErrorLog() const { return stream_error_log_; }
  bool Opt7019() const { return opt7019_; }

  TSourceReportReader* ReportReader() const { return report_reader_; }
  void SetReportReader(TSourceReportReader* reader) { report_reader_ = reader; }

  // "" when the reader's device has no known stream format or there is no reader.
  std::string GetStreamLogHeader() const;

  // The returned text is empty on success: the logger's open error, or "Invalid log name: "
  // when the name could steer the file path (then nothing is opened or closed).
  std::string SetDeviceLog(bool enable, const std::string& name, bool error_log);
  std::string SetStreamLogs(bool enable, const std::string& name, bool error_log);

  void SetOpt7019(bool on);
  void CloseTcpLog();
  bool StopSaveReportData();

  bool ReportLog = false;
  bool LowLevelLog = false;
  std::string DeviceVersion = "Device Version not received yet";

  // Recordings; closed unless something opens them.
  std::ofstream TcpLog;
  std::array<uint32_t, 4> TcpLogCounters{};
  std::ofstream ReportData;

 private:
  friend void DoneSources();
  // What destroying a source does; may throw (a recording that cannot be flushed).
  void Close();

  int32_t index_;
  std::string log_folder_;
  int32_t device_logger_id_;
  int32_t stream_logger_id_;
  int32_t stream_dbg_logger_id_;
  std::string name_;
  bool device_error_log_ = false;
  bool stream_error_log_ = false;
  TSourceReportReader* report_reader_ = nullptr;
  bool opt7019_ = false;
};

// "" when name may go into a log file name; otherwise "Invalid log name: " and the name with
// control bytes shown as \xNN.
std::string CheckLogName(const std::string& name);

// Every operation below takes the registry lock (re-entrant).
void InitSources();  // once; later calls do nothing
int32_t InitFirstSource();
int32_t AddSource();
TSourceItem* GetSource(int32_t index);  // nullptr outside 0..count-1
int32_t GetDefaultLoggerID();           // -1 before InitSources
const char* GetLibraryVersion();
void LockSources();
void UnlockSources();
void DoneSources();

}  // namespace qv
