// The report reader of one device: it sends device commands one at a time (keeping those that
// may not go out yet in a queue) and turns the device's receive stream into reports, one per
// call, through handlers chosen by device type and peer type.
//
// What a caller (the upload engine) uses, in this order:
//   1. Create the reader once the device is open: the handlers follow the device's type and
//      peer type at that moment. The device must outlive the reader. A reader follows the
//      stream of one connection; the engine takes a new one after each close.
//   2. SendCommand. It writes at once only when nothing holds the command back: no pacing delay
//      left (the device's GetDelayNextCmdMs), no answer awaited (CmdResponse), no command
//      step due, the device's SendAtOnce, and an empty queue. Otherwise it only queues. Queued
//      commands go out one per command step, and the command step runs inside GetReport
//      (while commands wait, every other call) or through ProcessCommand. So a caller that
//      sends keeps calling GetReport until CmdCount() is 0 and the answer it waits for has
//      come; DeleteCommands drops the queue and what the device still holds.
//   3. GetReport: at most one report per call, as text (the older report form for every
//      board), empty when none is complete yet; it waits only where the device's reads wait
//      (with BlockingIO). A device error comes back as the result with the device's text,
//      taken from the device (CheckDeviceError). VersionFields hold the last version parsed.
// The typed form (GetReportStruct, ProcessCommandStruct) works the same way; the engine reads
// the text form only.
//
// The handlers live in one source file per stream family: the command queue, handler choice
// and version parsers in report_device.cpp, the ESP transmit-report stream in report_esp.cpp,
// the Coldfire, serial and TCP streams in report_coldfire.cpp, recordings and demo data in
// report_playback.cpp. Every field of the reader is declared here, once.
//
// Threads: a reader is used by one thread at a time (the upload engine's worker or the GUI
// thread); only the command queue is locked, because the device's FHR read sends through it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devicelib/base_device.h"
#include "devicelib/report_struct.h"
#include "devicelib/sources.h"
#include "devicelib/transmit_report.h"
#include "devicelib/types.h"

namespace qv {

// What a device served by the auxiliary library hands the typed reader: the next data block.
class TQV_BQWSource {
 public:
  struct TBlock {
    uint16_t Header = 0;
    // rk_Phase, rk_Double or rk_Int32: which of the value lists holds the Count values.
    uint8_t Kind = rk_None;
    int32_t Count = 0;
    std::vector<TPhaseValue> Phases;
    std::vector<double> Doubles;
    std::vector<uint64_t> Int32Pairs;  // two 32-bit values each, the low half first
    int64_t TimeMs = 0;
  };
  // QV_No_Err with a block (Count 0: no values yet), or the library's result; the device's
  // last error then holds the details.
  virtual QV_Result GetBQWBlock(TBlock& block) = 0;

 protected:
  ~TQV_BQWSource() = default;
};

// The fields that every version parse resets first.
struct TQV_VersionFields {
  std::string FWDate;
  std::string FPGAText;
  std::string FWString;
  uint16_t FWHardFeature = 0x8000;
  std::string HardFeatureString;
  std::string FWVersionText;
  int32_t FWMajor = -1;
  int32_t FWMinor = -1;
  int32_t FWVersionNumber = -1;
  std::string FWIPText;
  std::string VersionString;
  int32_t FWSerialNumber = -1;
  uint8_t FWUserID = 255;
};

// Supervision state of the ESP transmit-report stream.
struct TQV_ESPStreamState {
  // The FPGA time of a measurement marks the last millisecond of its interval (else the first).
  bool FZRVMeasIntervalEnd = false;
  // -1: no reference, the next measurement starts a new sequence.
  int32_t LastFPGATime = -1;
  uint8_t LastModeRate = 255;
  int32_t Last100msBase = 0;
  bool MeasurementStopped = false;
  bool TBOStatusSeen = false;
  // GetTickMs of the first report, the last accepted time stamp, the last measurement; 0 = none.
  uint64_t FirstReportTick = 0;
  uint64_t LastTimestampTick = 0;
  uint64_t LastMeasurementTick = 0;
  bool ZeroCounterSeen = false;
  bool NoDataReported = false;
};

// The board's time as the readers follow it from time stamps and measurement intervals.
struct TQV_DeviceTime {
  int64_t DeviceMs = -1;  // -1: no time stamp seen yet
  uint32_t Counter100ms = 0;
  uint32_t ReportsSinceTimestamp = 0;
};

// Frame state of the escaped USB-text and TCP streams.
struct TQV_FrameState {
  bool MissingBF = false;     // skip to the next frame boundary
  bool IgnoreNextBF = false;  // the end byte of the last frame had not arrived yet
};

// Receive and send state of the acknowledged serial byte protocol.
struct TQV_SerialState {
  std::string FrameBuffer;  // empty between frames
  uint32_t ByteCount = 0;
  uint32_t CheckSum = 0;
  int32_t EscapeAdjustment = 0;
  uint8_t LastDataByte = 0x20;
  uint8_t LastEndByte = 0xFF;
  uint8_t LastAnswerByte = 0xFE;
  uint64_t LastByteTick = 0;  // 0 = no byte received yet
  std::string SendCommand;
  std::string Echo;
  uint32_t SendIndex = 1;  // 1-based index of the last command byte sent
  bool CommandAnswer = false;
};

// What a recording device adds to its base device: whether its stream has shown a time stamp.
class TQV_FileDevice {
 public:
  virtual ~TQV_FileDevice() = default;
  bool TimestampReceived() const { return timestamp_received_.load(); }
  // True when the flag was not set before.
  bool MarkTimestampReceived() { return !timestamp_received_.exchange(true); }

 private:
  std::atomic<bool> timestamp_received_{false};
};

namespace FileDevice {
// Sets the flag of a recording device once, with a log line; other devices have none.
void SetTimestampReceived(TQV_BaseDevice& device, bool flag);
}  // namespace FileDevice

// One decoded USB text frame (report_coldfire.cpp).
struct TDecodedFrame;

class TQV_ReportDevice : public TQV_CommandSender, public TSourceReportReader {
 public:
  using TTextHandler = QV_Result (TQV_ReportDevice::*)(std::string& text);
  using TStructHandler = QV_Result (TQV_ReportDevice::*)(TQV_ReportStruct& report);
  using TCommandStructHandler = void (TQV_ReportDevice::*)(TQV_ReportStruct& report);

  static constexpr uint32_t kPendingReportCount = 16;
  // How often one open of the device asks again for a version whose text did not parse.
  static constexpr int kVersionRequestRepeats = 3;
  static constexpr uint64_t kNVSMissingMs = 600;
  static constexpr uint64_t kNVSMissingStructMs = 500;
  static constexpr uint64_t kHeartbeatSilenceMs = 5000;

  // The device must outlive the reader. Logs nothing; the handlers follow the device's type and
  // its peer type at this moment.
  explicit TQV_ReportDevice(TQV_BaseDevice& device);
  ~TQV_ReportDevice() override;
  TQV_ReportDevice(const TQV_ReportDevice&) = delete;
  TQV_ReportDevice& operator=(const TQV_ReportDevice&) = delete;

  // ---- Dispatch through the handler slots ---------------------------------------------------
  // An empty slot answers QV_DLL_internalError with an error line; nothing calls a null slot.
  QV_Result GetReport(std::string& text);
  QV_Result ProcessCommand(std::string& text);
  QV_Result GetReportStruct(TQV_ReportStruct& report);
  void ProcessCommandStruct(TQV_ReportStruct& report);

  // ---- Command queue ------------------------------------------------------------------------
  // Sends now or queues; a command never overtakes the queue. On a failed write the command is
  // replaced by the error text and the result is the device's error (QV_WriteError when the
  // device left none).
  QV_Result SendCommand(std::string& command) override;
  void DeleteCommands();
  // The command step of the text and of the typed form.
  QV_Result BaseProcessCommand(std::string& text);
  void BaseProcessCommandStruct(TQV_ReportStruct& report);
  // The device's last error as result and text, taken and cleared in one step; 0 (text
  // unchanged) when there is none.
  QV_Result CheckDeviceError(std::string& text);

  // ---- Pending typed reports ----------------------------------------------------------------
  // False (and an error line) when 16 unread reports are held.
  bool PutReportStruct(const TQV_ReportStruct& report);
  // The oldest unread report, or a cleared one.
  void TakeReportStruct(TQV_ReportStruct& report);

  // ---- Version parsers ----------------------------------------------------------------------
  bool ESPExtractFirmware(std::string_view payload);
  bool ExtractFirmware(std::string_view payload);
  bool ExtractFirmwareVersionDateTextReport(std::string_view text);

  // ---- ESP transmit-report stream -----------------------------------------------------------
  QV_Result ESPGetReport(std::string& text);
  QV_Result ESPGetReportStruct(TQV_ReportStruct& report);
  QV_Result BQWGetReportStruct(TQV_ReportStruct& report);
  QV_Result ReadTransmitReport(TTransmitReport& record, std::string& text);
  bool CheckESP_Timestamp(const TTransmitReport& record);
  bool CheckESP_Version(std::string_view payload);
  bool CheckESP_ZRVMeasurement(std::string& error_text, const TTransmitReport& record);
  void CheckESP_Heartbeat(TQV_ReportStruct& report, const TQV_ReportStruct& heartbeat);
  // The measurement, and a synthesised time stamp where one is due, in the interval's order.
  void ESPGenerateTimestamps(TQV_ReportStruct& report, const TTransmitReport& record,
                             const TQV_ReportStruct& measurement);

  // ---- Coldfire, serial and TCP streams -----------------------------------------------------
  QV_Result USBGetReport(std::string& text);
  QV_Result SerialGetReport(std::string& text);
  QV_Result ProcessCommandSerial(std::string& text);
  QV_Result TCPGetReport(std::string& text);
  QV_Result TCPArchiveGetReport(std::string& text);
  QV_Result UnknownGetReportStruct(TQV_ReportStruct& report);

  // ---- Device time --------------------------------------------------------------------------
  // DeviceMs from a binary report text whose header word stands at the 1-based position. The
  // text is left as it is; one too short for its header or its time stamp changes nothing.
  void CheckTimestamps(std::string_view report, size_t position);
  void UpdateDeviceTime(uint16_t header, std::string_view data);
  // The same for a recorded text report: four hex digits, a separator, the value.
  void CheckTimestampsTextReport(std::string_view text);
  // The result of a failed serial write: 8 when the device's last error is 8, else 11.
  QV_Result SerialWriteErrorResult() const;

  // ---- Recordings and demo data -------------------------------------------------------------
  QV_Result FileGetBinReport(std::string& text);
  QV_Result FileGetTextReport(std::string& text);
  QV_Result FileProcessCommand(std::string& text);
  void FileProcessCommandStruct(TQV_ReportStruct& report);
  QV_Result DemoGetReport(std::string& text);
  QV_Result DemoProcessCommand(std::string& text);
  QV_Result DemoGetReportStruct(TQV_ReportStruct& report);
  void DemoProcessCommandStruct(TQV_ReportStruct& report);

  // ---- What a source asks of its reader ----------------------------------------------------
  uint8_t DevicePeerType() const override { return FDevice.PeerType(); }
  void SetDeviceOpt7019(bool on) override { FDevice.SetOpt7019(on); }

  // ---- Fields -------------------------------------------------------------------------------
  const std::string& Name() const { return name_; }
  int32_t LoggerID() const { return logger_id_; }
  TQV_BaseDevice& Device() const { return FDevice; }
  bool ReportTurn() const { return report_turn_; }
  bool VersionReceived() const { return version_received_; }
  bool IgnoreNextFormatError() const { return ignore_next_format_error_; }
  uint32_t BoardBufferSize() const { return board_buffer_size_; }
  bool ReportLog() const { return report_log_; }
  void SetReportLog(bool on) { report_log_ = on; }
  const TQV_VersionFields& VersionFields() const { return version_; }
  const TQV_ESPStreamState& ESPState() const { return esp_; }
  const TQV_DeviceTime& DeviceTime() const { return time_; }
  const TQV_FrameState& FrameState() const { return frame_; }
  const TQV_SerialState& SerialState() const { return serial_; }
  bool DemoResync() const { return demo_resync_; }
  size_t SavedReportCount() const { return SavedReports.size(); }
  uint32_t PendingReportCount() const { return pending_count_; }
  // A copy of the queued commands, oldest first.
  std::vector<std::string> CmdList() const;
  size_t CmdCount() const;

  // Which handler each slot holds (for checks of the handler choice).
  TTextHandler GetReportHandler() const { return get_report_; }
  TTextHandler ProcessCommandHandler() const { return process_command_; }
  TStructHandler GetReportStructHandler() const { return get_report_struct_; }
  TCommandStructHandler ProcessCommandStructHandler() const { return process_command_struct_; }

 private:
  // One command written by the command step: the "{...}" stream line on success, the device's
  // error (QV_WriteError when it left none) on failure.
  QV_Result WriteCommand(const std::string& command, std::string_view op, std::string& text);
  bool LogsCommandsToStream() const;
  // The shared command step: the delay, the wait for an answer (repeating a lost NVS read after
  // nvs_missing_ms) or the next queued command.
  QV_Result CommandStep(std::string_view op, uint64_t nvs_missing_ms, std::string& text);
  // The queue: pop the front, drop the front when it is a version request.
  bool PopCommand(std::string& command);
  bool RemoveQueuedVersionCommand();
  bool CommandsQueued() const;
  // After a report: the next call runs the command step while commands wait.
  void YieldTurnIfCommandsQueued();

  // Version parsers' shared steps.
  void ResetVersionFields();
  void ParseColdfireKindNumberFlagsDate(std::string_view text, const char* op, bool& number_ok);
  void ApplySerialAndIP(const char* op);
  std::string VersionText() const;
  std::string VersionLogText() const;

  // ESP stream.
  enum class TStampDue { None, Before, After };
  bool LowLevelLogging() const;
  bool ScramblerInFlags() const;
  bool DropBadHeader(std::string_view header, std::string& text);
  void LostReference(QV_Result result);
  void ResetSupervisionTicks();
  bool HeartbeatOverdue() const;
  std::string MissingDataText() const;
  void HandleESPMessage(const TTransmitReport& record, std::string& text, bool& done);
  // A version text that did not parse: asks the board again, at most kVersionRequestRepeats
  // times per open of the device; then logs once that it gives up.
  void RepeatVersionRequest(std::string_view op);
  // The board state a status message changes, in both forms: the FPGA time is forgotten, a
  // measurement stop or start noted, a buffer overflow counted. True, with drop_line logged,
  // for the overflow message the status record announced already: the caller drops it.
  bool DropAfterStatusMessage(uint16_t code, std::string_view payload, std::string_view drop_line);
  // False when the measurement is dropped (no version yet).
  bool SuperviseMeasurement(const TTransmitReport& record, const char* op, std::string& error_text,
                            int& interval_ms, int32_t& fpga_time);
  void AdvanceTimestampCounter(int32_t fpga_time, int interval_ms);
  TStampDue StampDue(int32_t fpga_time, int interval_ms) const;
  void UpdateMeasurementDeviceMs(int32_t fpga_time);
  void TypedRecord(const TTransmitReport& record, TQV_ReportStruct& report, bool& done);
  void FHRAnswerStruct(std::string_view payload, TQV_ReportStruct& report);
  void ScaledValuesStruct(std::string_view payload, TQV_ReportStruct& report);
  // Ahead of the reports already pending (a restored connection is reported first).
  void PutReportStructFront(const TQV_ReportStruct& report);
  // The typed stream readers' opening: the command step while it has the turn, else a report
  // an earlier call left pending (logged with op). True when either gave this call's report.
  bool TurnOrPendingStruct(TQV_ReportStruct& report, std::string_view op);

  // Device time steps of the binary and the text form: a time stamp (0x7016 in 100 ms, 0x7015
  // in seconds) sets it; a measurement advances a known time by its interval (false when the
  // header is no measurement or the time is not known yet).
  void SetDeviceTime(uint16_t header, uint32_t value);
  bool AdvanceDeviceTime(uint16_t header, uint32_t& interval_ms);

  // Byte-framed streams, recordings and demo data.
  // Nothing could be read: the device-error check, with its "<op>.DeviceError" line.
  QV_Result NoReportRead(const char* op, std::string& text);
  // The report-log switch is on and the logger has an open file.
  bool ReportLogActive() const;
  // A report-log line: fifteen blanks, then line.
  void LogReport(std::string_view line);
  // Skips peeked bytes unless a clear dropped bytes since clear_count was taken before the peek.
  bool SkipPeeked(uint32_t count, uint64_t clear_count);
  // USBGetReport's steps. The frame end the last frame left unread, then the resync after a
  // broken frame (false: nothing to read yet); the head and the body peeked (Short: not all
  // there yet; Changed: a clear replaced the bytes between the peeks); the check (the result,
  // text set); the skip past the frame and its end byte; what a good frame's text sets.
  enum class TFramePeek { Whole, Short, Changed };
  bool USBSkipPendingFrameEnd();
  bool USBResyncAtFrameEnd();
  bool USBPeekFrameHead(std::string& head, TDecodedFrame& f);
  TFramePeek USBPeekFrameBody(const std::string& head, uint64_t clears, std::string& block,
                              TDecodedFrame& f);
  QV_Result USBCheckFrame(const TDecodedFrame& f, const std::string& block, std::string& text);
  void USBSkipFrame(const TDecodedFrame& f, uint64_t clears, bool read_ok);
  void USBTakeGoodFrame(const TDecodedFrame& f, const std::string& block, std::string& text);
  // Whether a whole good USB text frame starts at start; when not, where the USB reader would
  // take the stream up again (npos: it could not).
  static bool UsbTextFrameAt(std::string_view bytes, size_t start, size_t& resume);
  void SerialRawLog(std::string_view text, bool end_line);
  QV_Result SerialWriteFailed(const std::string& line, std::string& text);
  void ClearSerialFrame();
  // Bytes held, after one wait for the receive event when there were none.
  uint32_t HeldAfterOneWait();
  enum class TDemoStep { Nothing, Skipped, WrongId, Record };
  // One demo record out of the buffer (after the search for the next ID when one was wrong).
  TDemoStep DemoReadRecord(const char* op, std::string& record, uint32_t& id);

  // Stand-in of the slots that hold no handler.
  QV_Result NoTextHandler(const char* slot, std::string& text);
  QV_Result NoStructHandler(const char* slot, TQV_ReportStruct& report);

  // ---- Identity, device, handlers -----------------------------------------------------------
  std::string name_;
  int32_t logger_id_;
  TQV_BaseDevice& FDevice;
  TTextHandler get_report_ = nullptr;
  TTextHandler process_command_ = nullptr;
  TStructHandler get_report_struct_ = nullptr;
  TCommandStructHandler process_command_struct_ = nullptr;

  // ---- Command queue and turn ---------------------------------------------------------------
  mutable std::mutex cmd_mutex_;
  std::deque<std::string> FCmdList;
  // The list's size, written under the lock; read without it on every report.
  std::atomic<size_t> cmd_count_{0};
  bool report_turn_ = true;
  // When this reader last asked again for a lost NVS answer: a transport that holds the repeat
  // until the earlier answer came leaves the device's last-command tick where it was, and the
  // reader must not ask again on every step meanwhile.
  uint64_t nvs_repeat_tick_ = 0;
  bool ignore_next_format_error_ = false;
  bool version_received_ = false;
  // Repeated version requests of the device's open counted by version_repeat_open_.
  int version_repeats_ = 0;
  uint32_t version_repeat_open_ = 0;
  uint32_t board_buffer_size_ = 0x80000;
  bool report_log_ = false;

  // ---- Reports produced beyond the one returned ---------------------------------------------
  std::deque<std::string> SavedReports;
  std::array<TQV_ReportStruct, kPendingReportCount> PendingReports{};
  uint32_t pending_read_ = 0;
  uint32_t pending_write_ = 0;
  uint32_t pending_count_ = 0;

  // ---- Stream state -------------------------------------------------------------------------
  // Reused for every record read, so that reading allocates nothing once they have grown.
  std::string peek_bytes_;
  std::string read_bytes_;
  TTransmitReport record_;
  TQV_ESPStreamState esp_;
  TQV_DeviceTime time_;
  TQV_FrameState frame_;
  TQV_SerialState serial_;
  bool demo_resync_ = false;  // a demo record ID was wrong; search the next 0xFB run

  // ---- Version fields -----------------------------------------------------------------------
  TQV_VersionFields version_;
};

}  // namespace qv
