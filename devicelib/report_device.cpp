// The report reader's command queue and command step, its handler choice, the device-error
// check, the pending typed reports and the version parsers.
#include "devicelib/report_device.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>

#include "devicelib/device_commands.h"
#include "devicelib/device_info.h"
#include "devicelib/ipv4.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"

namespace qv {

namespace {

// Removes spaces but not tabs. The result, like that of the other view helpers here, points into
// the caller's buffer and is valid only as long as that buffer is.
std::string_view TrimLeftBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// The cast to uint8_t matters: where char is signed, a byte of 0x80 or more would be negative,
// compare below 0x20 and be cut off as well.
std::string_view DropTrailingControl(std::string_view s) {
  while (!s.empty() && static_cast<uint8_t>(s.back()) < 0x20) s.remove_suffix(1);
  return s;
}

// Takes 64 bits so that the caller can do its sum or product in int64_t first and test the result
// before narrowing it.
bool FitsInt32(int64_t v) {
  return v >= INT32_MIN && v <= INT32_MAX;
}

// Stops at the first character that is no digit. A sign is not accepted, so "-5" gives an empty
// view, as does empty text.
std::string_view LeadingDigits(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return s.substr(0, n);
}

// A whole number as text: digits with an optional minus sign, whatever their count.
bool IsWholeNumberText(std::string_view s) {
  // One minus sign at most is skipped. A lone "-" leaves nothing and is no number.
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return !s.empty() && LeadingDigits(s).size() == s.size();
}

// Returns at least one part, even for empty text, so parts[0] can be read without a size test. Two
// separators in a row give an empty part between them. The separator must not be empty: it would
// be found at 0 each time and the loop would not advance.
std::vector<std::string_view> SplitAt(std::string_view s, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(separator);
    if (at == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + separator.size());
  }
}

// The kind is compared with its colon, so callers must keep it in the text they pass. An empty or
// unknown kind gives 0x8000, the same word the parsers store for an unknown version string.
uint16_t ColdfireKindFeature(std::string_view kind) {
  if (kind == "ZRV:" || kind == "RawZRV:") return 0x0001;
  if (kind == "ZR60:") return 0x0008;
  if (kind == "PQD:") return 0x0002;
  if (kind == "ZRK:") return 0x2001;
  return 0x8000;
}

}  // namespace

// ---- Creation and handler choice -----------------------------------------------------------

TQV_ReportDevice::TQV_ReportDevice(TQV_BaseDevice& device)
    : name_("TQV_ReportDevice[" + std::to_string(device.DeviceIndex()) + "]"),
      logger_id_(device.LoggerID()),
      FDevice(device) {
  // Device and peer type are read once, here, and the handlers stay as chosen; a device whose peer
  // type changes later keeps its old readers. A case that leaves a slot unset relies on the
  // dispatch methods, which test for nullptr before each call.
  const TQV_DeviceType type = device.DeviceType();
  const bool esp = device.PeerType() == QV_Peer_ESP;
  if (type == QV_CDC) board_buffer_size_ = 0x100000;

  using R = TQV_ReportDevice;
  switch (type) {
    case QV_Serial:
      get_report_ = esp ? &R::ESPGetReport : &R::SerialGetReport;
      process_command_ = esp ? &R::BaseProcessCommand : &R::ProcessCommandSerial;
      get_report_struct_ = esp ? &R::ESPGetReportStruct : &R::UnknownGetReportStruct;
      process_command_struct_ = &R::BaseProcessCommandStruct;
      break;
    case QV_HID:
    case QV_CDC:
    case QV_Remote:
      get_report_ = esp ? &R::ESPGetReport : &R::USBGetReport;
      process_command_ = &R::BaseProcessCommand;
      get_report_struct_ = esp ? &R::ESPGetReportStruct : &R::UnknownGetReportStruct;
      process_command_struct_ = &R::BaseProcessCommandStruct;
      // The first format error after creation is to be ignored for these types. CheckDeviceError
      // sets the same flag again after a receive overflow or a reconnect.
      ignore_next_format_error_ = true;
      break;
    case QV_BinFile:
      get_report_ = esp ? &R::ESPGetReport : &R::FileGetBinReport;
      process_command_ = &R::FileProcessCommand;
      get_report_struct_ = esp ? &R::ESPGetReportStruct : &R::UnknownGetReportStruct;
      process_command_struct_ = &R::FileProcessCommandStruct;
      break;
    case QV_TxtFile:
      // Text files have no typed reader, so the ESP peer makes no difference here and the typed
      // read slot is left alone.
      get_report_ = &R::FileGetTextReport;
      process_command_ = &R::FileProcessCommand;
      process_command_struct_ = &R::FileProcessCommandStruct;
      break;
    case QV_TCP_Device:
      get_report_ = &R::TCPGetReport;
      process_command_ = &R::BaseProcessCommand;
      break;
    case QV_TCP_Archive:
      get_report_ = &R::TCPArchiveGetReport;
      process_command_ = &R::BaseProcessCommand;
      break;
    case QV_Simul:
      get_report_ = &R::DemoGetReport;
      process_command_ = &R::DemoProcessCommand;
      get_report_struct_ = &R::DemoGetReportStruct;
      process_command_struct_ = &R::DemoProcessCommandStruct;
      break;
    case QV_BQWDevice:
      // The reverse of the TCP cases: this type gets typed handlers and no text handlers.
      get_report_struct_ = &R::BQWGetReportStruct;
      process_command_struct_ = &R::BaseProcessCommandStruct;
      break;
    default:  // raw files, CAN and the FPGA programmers have no reader here
      break;
  }
}

TQV_ReportDevice::~TQV_ReportDevice() {
  // The device is still used here, so it must outlive this object.
  FDevice.DetachFHRReportDevice(this);
}

// ---- Dispatch --------------------------------------------------------------------------------

QV_Result TQV_ReportDevice::GetReport(std::string& text) {
  // An unset slot is answered with an error result and a text; calling through a null member
  // pointer would be undefined.
  if (get_report_ == nullptr) return NoTextHandler("GetReport", text);
  return (this->*get_report_)(text);
}

QV_Result TQV_ReportDevice::ProcessCommand(std::string& text) {
  if (process_command_ == nullptr) return NoTextHandler("ProcessCommand", text);
  return (this->*process_command_)(text);
}

QV_Result TQV_ReportDevice::GetReportStruct(TQV_ReportStruct& report) {
  if (get_report_struct_ == nullptr) return NoStructHandler("GetReportStruct", report);
  return (this->*get_report_struct_)(report);
}

void TQV_ReportDevice::ProcessCommandStruct(TQV_ReportStruct& report) {
  if (process_command_struct_ == nullptr) {
    // There is no return value, so the caller learns of the missing handler from the error stored
    // in the report.
    NoStructHandler("ProcessCommandStruct", report);
    return;
  }
  (this->*process_command_struct_)(report);
}

QV_Result TQV_ReportDevice::NoTextHandler(const char* slot, std::string& text) {
  // Whatever the caller had in text is replaced by the message, which names the slot and the
  // device type.
  text = fmt::format("{} not supported for device type {}", slot,
                     DeviceTypeToText(FDevice.DeviceType()));
  LogError(logger_id_, name_ + "." + slot + ": no handler, " + text);
  return QV_DLL_internalError;
}

QV_Result TQV_ReportDevice::NoStructHandler(const char* slot, TQV_ReportStruct& report) {
  std::string text;
  // The text variant builds and logs the message, so both kinds of call report a missing handler
  // in the same words.
  NoTextHandler(slot, text);
  ReportStructSetError(report, QV_DLL_internalError, text);
  return QV_DLL_internalError;
}

// ---- Command queue ---------------------------------------------------------------------------

bool TQV_ReportDevice::PopCommand(std::string& command) {
  // The empty test and the removal share one lock; with two locks another thread could take the
  // last command in between and front() would run on an empty list.
  std::lock_guard lock(cmd_mutex_);
  if (FCmdList.empty()) return false;
  command = std::move(FCmdList.front());
  FCmdList.pop_front();
  // Stored while the lock is still held, so that the count follows the list's changes in the same
  // order. CommandsQueued reads it without the lock.
  cmd_count_.store(FCmdList.size());
  return true;
}

bool TQV_ReportDevice::RemoveQueuedVersionCommand() {
  std::lock_guard lock(cmd_mutex_);
  // Looks at the front of the queue alone. A version request further back stays where it is, and
  // so does the order of the rest.
  if (FCmdList.empty() || !IsVersionRequest(FCmdList.front())) return false;
  FCmdList.pop_front();
  cmd_count_.store(FCmdList.size());
  return true;
}

bool TQV_ReportDevice::CommandsQueued() const {
  // Takes no lock, which keeps it cheap for frequent calls, but the answer can be out of date at
  // once. PopCommand therefore tests the list again for itself.
  return cmd_count_.load() > 0;
}

std::vector<std::string> TQV_ReportDevice::CmdList() const {
  // Returns a copy, so the caller can walk it without the lock while commands come and go.
  std::lock_guard lock(cmd_mutex_);
  return {FCmdList.begin(), FCmdList.end()};
}

size_t TQV_ReportDevice::CmdCount() const {
  std::lock_guard lock(cmd_mutex_);
  return FCmdList.size();
}

void TQV_ReportDevice::YieldTurnIfCommandsQueued() {
  // With report_turn_ false, SendCommand queues instead of writing, until a command step has run
  // and set the flag back to true.
  if (CommandsQueued()) report_turn_ = false;
}

QV_Result TQV_ReportDevice::SendCommand(std::string& command) {
  try {
    QV_Result result = QV_No_Err;
    // Taken before anything is written, because command also carries the error text back: after a
    // failed write it no longer holds the command.
    const std::string t = FDevice.CmdToLogText(command);
    int32_t delay = FDevice.GetDelayNextCmdMs();
    // This short wait is made for an ESP peer with no response outstanding. In other cases a delay
    // of 1 is treated like any longer one and the command is queued.
    if (delay == 1 && FDevice.PeerType() == QV_Peer_ESP && FDevice.CmdResponse() == crt_none) {
      // Less than a millisecond is left: it is waited out, not cut short.
      SleepMs(1);
      FDevice.SetDelayNextCmdMs(0);
      delay = 0;
    }

    // Decided and queued under the lock, so that no command slips in between; logged after.
    std::string queued_line;
    {
      std::lock_guard lock(cmd_mutex_);
      // Any one of these four conditions queues the command; their order decides just which reason
      // is logged.
      if (delay != 0) {
        queued_line =
            fmt::format("{}.SendCommand: delay cmd for {} -> add to CmdList={}", name_, delay, t);
      } else if (!report_turn_) {
        queued_line = name_ + ".SendCommand: Command is running -> add to CmdList=" + t;
      } else if (FDevice.CmdResponse() != crt_none) {
        queued_line = name_ + ".SendCommand: Wait CmdResponse " +
                      CmdTypeToText(FDevice.CmdResponse()) + " -> add to CmdList=" + t;
      } else if (!FDevice.SendAtOnce() || !FCmdList.empty()) {
        // A command must also wait when others are already queued, even if the device takes
        // commands at once; otherwise it would overtake them.
        queued_line = name_ + ".SendCommand: add to CmdList=" + t;
      }
      // The log line doubles as the decision: non-empty means queued, empty means write now. A new
      // reason to queue must therefore set a line too.
      if (!queued_line.empty()) {
        FCmdList.push_back(command);
        cmd_count_.store(FCmdList.size());
      }
    }

    if (!queued_line.empty()) {
      Log(logger_id_, queued_line);
    } else {
      Log(logger_id_, name_ + ".SendCommand: " + t);
      // The write runs after cmd_mutex_ is released, so other threads can queue or read commands
      // while the device is busy.
      if (!FDevice.DeviceWrite(command)) {
        result = CheckDeviceError(command);
        // A write that failed without leaving an error is still a failure.
        if (result == QV_No_Err) {
          result = QV_WriteError;
          command = "SendCommand: writing " + t + " failed";
        }
      }
    }
    // Queued or sent, a version request makes the next version report count again.
    if (result == QV_No_Err && IsVersionRequest(command)) {
      // The result is tested before the command's text because after a failed write that text is
      // an error message. The flag also stays untouched then.
      Log(logger_id_, name_ + ".SendCommand: version command");
      version_received_ = false;
    }
    return result;
  } catch (const std::exception& e) {
    LogException(logger_id_, name_ + ".SendCommand failed", e);
    // Logged here and passed on, so callers must be ready for an exception as well as for an error
    // result.
    throw;
  }
}

void TQV_ReportDevice::DeleteCommands() {
  size_t count = 0;
  {
    // The count is taken together with the clearing, so the logged number is exactly what was
    // dropped. Logging and the call to the device follow once the lock is free.
    std::lock_guard lock(cmd_mutex_);
    count = FCmdList.size();
    FCmdList.clear();
    cmd_count_.store(0);
  }
  if (count > 0) Log(logger_id_, fmt::format("{}.DeleteCommands {}", name_, count));
  FDevice.DeleteCommands();
}

// ---- Command step ----------------------------------------------------------------------------

bool TQV_ReportDevice::LogsCommandsToStream() const {
  // Decides whether WriteCommand copies the command to the stream log as well. A serial device
  // depends on its peer: with an ESP it is left out, otherwise it is logged.
  switch (FDevice.DeviceType()) {
    case QV_CDC:
    case QV_Remote:
    case QV_CAN_Tarvo:
    case QV_Simul:
      return false;
    case QV_Serial:
      return FDevice.PeerType() != QV_Peer_ESP;
    default:
      return true;
  }
}

QV_Result TQV_ReportDevice::WriteCommand(const std::string& command, std::string_view op,
                                         std::string& text) {
  const std::string t = FDevice.CmdToLogText(command);
  // On success text is left as it was. Unlike SendCommand, the command itself is const here and
  // errors go to the separate text.
  if (FDevice.DeviceWrite(command)) {
    if (LogsCommandsToStream()) {
      const std::string line = "{" + t + "}";
      Log(logger_id_, line);
      Log(StreamLoggerId(logger_id_), line);
    }
    return QV_No_Err;
  }
  QV_Result result = CheckDeviceError(text);
  // The device can refuse a write without recording an error. Returning QV_No_Err then would make
  // the failure look like success.
  if (result == QV_No_Err) {
    result = QV_WriteError;
    text = std::string(op) + ": writing " + t + " failed";
  }
  LogError(logger_id_, name_ + "." + std::string(op) + ": " + t + " failed(" +
                           ResultToText(result) + ")=" + text);
  return result;
}

QV_Result TQV_ReportDevice::CommandStep(std::string_view op, uint64_t nvs_missing_ms,
                                        std::string& text) {
  // One call does at most one write. A running delay comes first, then an outstanding response,
  // and a queued command is taken only when neither holds it back. A command is thus not popped
  // before it can be sent.
  const int32_t delay = FDevice.GetDelayNextCmdMs();
  if (delay != 0) {
    Log(logger_id_, fmt::format("{}.{}: delay cmd for {}", name_, op, delay));
  } else if (const TCmdResponseType kind = FDevice.CmdResponse(); kind != crt_none) {
    Log(logger_id_, fmt::format("{}.{}: Wait CmdResponse {}", name_, op, CmdTypeToText(kind)));
    // The later of the two ticks counts, so a repeated read gets the full time again. With a limit
    // of 3000, a command at tick 1000 and a repeat at 4001, the next repeat is due after 7001, not
    // in the very next step.
    const uint64_t asked = std::max(FDevice.LastCommandTick(), nvs_repeat_tick_);
    // This timeout covers NVS reads alone. For any other kind of response the step just logs that
    // it is waiting and returns.
    if (kind == crt_readNVS && TicksSince(asked) > nvs_missing_ms) {
      const std::string last = FDevice.LastCommand();
      LogError(logger_id_, fmt::format("{}.{} NVS missing, last command={}", name_, op,
                                       FDevice.CmdToLogText(last)));
      // The last command is sent again only if it really holds an NVS read; repeating some other
      // command could carry out its action twice.
      if (HoldsNVSRead(last)) {
        Log(logger_id_, fmt::format("{}.{} repeat last command", name_, op));
        // Set before the write, so a repeat that fails also waits the full time before the next
        // attempt.
        nvs_repeat_tick_ = GetTickMs();
        return WriteCommand(last, op, text);
      }
      LogError(logger_id_, fmt::format("{}.{} invalid last command -> ignore", name_, op));
      // Ends the wait. Without this the same response would be awaited in each later step and the
      // queue would stand still; now the next step can pop a command.
      FDevice.SetCmdResponse(crt_none);
    }
  } else if (std::string command; PopCommand(command)) {
    Log(logger_id_, fmt::format("{}.{}: cmd={}", name_, op, FDevice.CmdToLogText(command)));
    return WriteCommand(command, op, text);
  }
  // Waiting and having nothing to send both count as success, with text unchanged.
  return QV_No_Err;
}

QV_Result TQV_ReportDevice::BaseProcessCommand(std::string& text) {
  // CommandStep writes text on failure only, so it is cleared first to keep an old message from
  // being returned with a success.
  text.clear();
  const QV_Result result = CommandStep("BaseProcessCommand", kNVSMissingMs, text);
  // The turn goes back to reports whether or not the write worked; left false, it would make
  // SendCommand queue everything.
  report_turn_ = true;
  return result;
}

void TQV_ReportDevice::BaseProcessCommandStruct(TQV_ReportStruct& report) {
  ReportStructClear(report);
  std::string text;
  // The same step as for text, but with its own time limit for a missing NVS answer.
  const QV_Result result = CommandStep("BaseProcessCommandStruct", kNVSMissingStructMs, text);
  if (result != QV_No_Err) ReportStructSetError(report, result, text);
  report_turn_ = true;
}

QV_Result TQV_ReportDevice::CheckDeviceError(std::string& text) {
  try {
    // With no error recorded, text stays untouched; the callers that then report QV_WriteError
    // fill it themselves.
    TQV_LastError error = FDevice.TakeLastError();
    if (error.Result == QV_No_Err) return QV_No_Err;
    text = std::move(error.Text);
    if (error.Result == QV_Err_ReceiveBufferOverflow || error.Result == QV_Err_Reconnected) {
      // After an overflow or a reconnect the data may begin in the middle of a report, so the next
      // format error is expected and not held against the device.
      ignore_next_format_error_ = true;
    }
    return error.Result;
  } catch (const std::exception& e) {
    LogException(logger_id_, name_ + ".CheckDeviceError", e);
    text = "check device error failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what();
    // A failure of the check itself becomes a result and a text, so callers handle it like any
    // device error and need no handler of their own.
    return QV_Err_Exception;
  }
}

// ---- Pending typed reports -------------------------------------------------------------------

bool TQV_ReportDevice::PutReportStruct(const TQV_ReportStruct& report) {
  // PendingReports is a ring. When it is full the read and write positions are equal, just as when
  // it is empty, so the count is what tells the two apart. A full ring keeps the older reports and
  // refuses the new one.
  if (pending_count_ == kPendingReportCount) {
    LogError(logger_id_, fmt::format("{}.PutReportStruct: {} reports pending, report dropped",
                                     name_, pending_count_));
    return false;
  }
  PendingReports[pending_write_] = report;
  pending_write_ = (pending_write_ + 1) % kPendingReportCount;
  ++pending_count_;
  return true;
}

void TQV_ReportDevice::TakeReportStruct(TQV_ReportStruct& report) {
  if (pending_count_ == 0) {
    // There is no return value: an empty ring shows itself as a cleared report, not as the
    // caller's old contents.
    ReportStructClear(report);
    return;
  }
  report = std::move(PendingReports[pending_read_]);
  // A moved-from report holds unspecified contents, so the slot is put back to a known state.
  ReportStructClear(PendingReports[pending_read_]);
  pending_read_ = (pending_read_ + 1) % kPendingReportCount;
  --pending_count_;
}

// ---- Version parsers -------------------------------------------------------------------------

void TQV_ReportDevice::ResetVersionFields() {
  // Each parser calls this before it fills the fields, so a shorter version text cannot leave a
  // serial number or IP from an earlier one behind.
  version_ = TQV_VersionFields{};
}

// The board's version text as the older Coldfire form shows it, rebuilt from the fields.
std::string TQV_ReportDevice::VersionText() const {
  // Gives, for example, "VERSION HRX3 / # 0012AB34 User 3 / X-1.12 150603 / HW: 2.1". The serial
  // number is cast to unsigned so that a negative value is shown by its bits and not with a minus
  // sign.
  std::string s = "VERSION " + version_.HardFeatureString + " / # " +
                  IntToHexText(static_cast<uint32_t>(version_.FWSerialNumber), 8) + " User " +
                  std::to_string(version_.FWUserID) + " / " + version_.FWString + " /" +
                  " HW: " + version_.FPGAText;
  // The IP part, with its slash, is left out when no IP is known.
  if (!version_.FWIPText.empty()) s += " /" + std::string(" IP: ") + version_.FWIPText;
  return s;
}

std::string TQV_ReportDevice::VersionLogText() const {
  return fmt::format(
      " FirmwareVersion={}.{} -> {} Date={} Feature={} FPGAVersion={} SerialNumber=0x{} IP={} "
      "User-ID={}",
      version_.FWMajor, version_.FWMinor, version_.FWVersionNumber, version_.FWDate,
      IntToHexText(version_.FWHardFeature, 4), version_.FPGAText,
      IntToHexText(static_cast<uint32_t>(version_.FWSerialNumber), 8), version_.FWIPText,
      version_.FWUserID);
}

void TQV_ReportDevice::ApplySerialAndIP(const char* op) {
  // The parsers call this only with a serial number other than -1, since that number is the key
  // under which the device info list is updated.
  FDevice.SetSerialNumberValue(version_.FWSerialNumber);
  FDevice.GetDeviceInfo();
  TQV_DeviceInfoUpdate update;
  update.IPText = version_.FWIPText;
  const std::optional<TQV_DeviceInfo> info =
      GlobalDeviceInfoList().UpdateDeviceInfo(version_.FWSerialNumber, update);
  // The update may return no entry; the log line then ends after the equals sign.
  Log(logger_id_,
      name_ + "." + op + " set IP in DeviceInfo=" + (info ? info->ToString() : std::string()));
}

bool TQV_ReportDevice::ESPExtractFirmware(std::string_view payload) {
  // A payload with another head is refused before the reset, so the fields of the last version
  // text survive it.
  if (payload.size() < 2 || ByteAt(payload, 0) != 'p' || ByteAt(payload, 1) != 0x01) return false;
  const std::string_view text = TrimBlanks(DropTrailingControl(payload.substr(2)));
  ResetVersionFields();
  const std::string op = name_ + ".ESPExtractFirmware";
  if (text.empty()) {
    LogError(logger_id_, op + ": empty VersionString");
    return false;
  }
  version_.VersionString = text;
  Log(logger_id_, op + ": VersionString=" + std::string(text));

  // Expected form: "HRX3 / 0012AB34 3 / FW: X-1.12 150603 / HW: 2.1 / IP: C0A80001". Parts are
  // known by position and may be missing from the end. The blanks belong to the separator, so a
  // slash without them does not split.
  const std::vector<std::string_view> parts = SplitAt(text, " / ");
  // Becomes true only when major and minor are both usable and their sum fits. Errors in the other
  // parts are logged and do not reject the text.
  bool counts = false;

  version_.HardFeatureString = parts[0];
  Log(logger_id_, op + " device hardfeature string=" + std::string(parts[0]));
  // For an ESP the feature word comes from the device; the text supplies just the string.
  version_.FWHardFeature = FDevice.HardFeature();

  if (parts.size() >= 2) {
    const std::string_view part = parts[1];
    const size_t blank = part.find(' ');
    const std::string_view serial_text = TrimBlanks(part.substr(0, blank));
    const std::string_view user_text = blank == std::string_view::npos
                                           ? std::string_view()
                                           : TrimLeftBlanks(part.substr(blank + 1));
    // Read as unsigned because a serial number may use all 32 bits: "80000001" does not fit a
    // signed read and is stored as -2147483647.
    uint32_t serial = 0;
    if (ParseWhole(serial_text, serial, 16)) {
      version_.FWSerialNumber = static_cast<int32_t>(serial);
      Log(logger_id_, op + " SerialNumber=" + IntToHexText(serial, 8));
    } else {
      LogError(logger_id_, op + " invalid SerialNumber=" + std::string(serial_text));
    }
    uint32_t user = 0;
    // 255 means "no user"; anything above is no user ID at all.
    if (ParseWhole(user_text, user, 10) && user <= 255) {
      version_.FWUserID = static_cast<uint8_t>(user);
      Log(logger_id_, op + " UserID=" + std::string(user_text));
    } else {
      LogError(logger_id_, op + " invalid UserID=" + std::string(user_text));
    }
  }

  if (parts.size() >= 3) {
    const std::string_view part = parts[2];
    if (!part.starts_with("FW: ")) {
      LogError(logger_id_, op + " invalid FW=" + std::string(part));
    } else {
      Log(logger_id_, op + " FW-String=" + std::string(part));
      version_.FWString = part.substr(4);
      // This view points into version_.FWString, which must not be changed while s is in use.
      std::string_view s = version_.FWString;
      // Drops everything up to the first dash. "X-1.12 150603" becomes "1.12 150603", which then
      // gives major 1, minor 12, version number 112 and date "150603".
      if (const size_t dash = s.find('-'); dash != std::string_view::npos)
        s.remove_prefix(dash + 1);
      const size_t point = s.find('.');
      const std::string_view major_text =
          point == std::string_view::npos ? std::string_view() : s.substr(0, point);
      // A number whose version number would not fit 32 bits gives no version number at all;
      // any other text is no major, and the minor is then looked for where it stood.
      int32_t major = 0;
      bool overflow = false;
      // The product is tested in 64 bits: major 21474836 gives 2147483600 and fits, 21474837 gives
      // 2147483700 and does not.
      if (ParseWhole(major_text, major, 10) && FitsInt32(int64_t{major} * 100)) {
        version_.FWVersionText = std::string(major_text) + ".";
        version_.FWMajor = major;
        version_.FWVersionNumber = major * 100;
        Log(logger_id_, op + ": major=" + std::to_string(major));
        s.remove_prefix(point + 1);
      } else {
        LogError(logger_id_, op + ": invalid major=" + std::string(major_text));
        // The major is a number but too large. It is stepped over so that minor and date can still
        // be read: "21474837.5" stores minor 5, but no version number, and the text does not
        // count.
        if (IsWholeNumberText(major_text)) {
          overflow = true;
          s.remove_prefix(point + 1);
        }
      }
      const std::string_view minor_text = LeadingDigits(s);
      int32_t minor = 0;
      // The sum can overflow even when the product did not: 2147483600 + 47 is the largest
      // int32_t, and a minor of 48 is refused.
      if (ParseWhole(minor_text, minor, 10) &&
          (overflow || FitsInt32(int64_t{version_.FWVersionNumber} + minor))) {
        version_.FWMinor = minor;
        Log(logger_id_, op + ": minor=" + std::to_string(minor));
        if (!overflow) {
          version_.FWVersionText += minor_text;
          version_.FWVersionNumber += minor;
          counts = true;
        }
      } else {
        LogError(logger_id_, op + ": invalid minor=" + std::string(s));
        // Digits that cannot be used make the version number invalid. With no digits at all, the
        // value set from the major stays, but the text still does not count.
        if (!minor_text.empty()) version_.FWVersionNumber = -1;
      }
      // Skips the minor and the one character after it; the minimum keeps this inside the text
      // when the minor ends it.
      s.remove_prefix(std::min(s.size(), minor_text.size() + 1));
      version_.FWDate = TrimBlanks(s);
      Log(logger_id_, op + ": date=" + version_.FWDate);
    }
  }

  if (parts.size() >= 4) {
    const std::string_view part = parts[3];
    if (part.starts_with("HW:")) {
      // "HW:" is accepted without a blank after it, unlike "FW: " and "IP: ", so the trim has to
      // remove one that is there.
      version_.FPGAText = TrimBlanks(part.substr(3));
      Log(logger_id_, op + ": FPGA=" + version_.FPGAText);
    } else {
      LogError(logger_id_, op + " invalid HW=" + std::string(part));
    }
  }

  if (parts.size() >= 5) {
    const std::string_view part = parts[4];
    uint32_t ip = 0;
    // A rest that is no hexadecimal number leaves the IP empty; the other fields still count.
    if (part.starts_with("IP: ") && ParseWhole(part.substr(4), ip, 16)) {
      version_.FWIPText = IPToStr(ip);
      Log(logger_id_, op + ": IP=" + version_.FWIPText);
    } else {
      LogError(logger_id_, op + " invalid IP=" + std::string(part));
    }
  }

  counts = counts && parts.size() >= 3;
  // Up to here the parser has changed its own fields and nothing in the device. A text without a
  // usable version therefore leaves the device as it was.
  if (!counts) return false;

  // With no user in the text, the device keeps the user ID it has.
  if (version_.FWUserID != 255) FDevice.SetCFUserID(version_.FWUserID);
  FDevice.SetESPFirmwareVersion(version_.FWMajor, version_.FWMinor);
  FDevice.SetFirmwareVersionNumber(version_.FWVersionNumber);
  Log(logger_id_, op + " -> FlagVersion=" + std::to_string(FDevice.IsNewESPFirmware()));
  // Version 1.10 gives 110 and leaves this off; 1.11 gives 111 and turns it on.
  esp_.FZRVMeasIntervalEnd = version_.FWVersionNumber > 110;
  if (esp_.FZRVMeasIntervalEnd) Log(logger_id_, op + " -> FZRVMeasIntervalEnd");
  if (!version_.FPGAText.empty()) FDevice.SetFFPGAVersion(version_.FPGAText);
  if (version_.HardFeatureString == "HRX3") FDevice.SetIsHRX();
  if (version_.FWSerialNumber != -1) ApplySerialAndIP("ESPExtractFirmware");
  return true;
}

// Kind, number, flags and date of a Coldfire version text that starts at its kind
// ("ZRK: 72 US CF 150603 ..."); sets the device's hardware feature word.
void TQV_ReportDevice::ParseColdfireKindNumberFlagsDate(std::string_view text, const char* op,
                                                        bool& number_ok) {
  // For "ZRK: 72 US CF 150603" the kind is "ZRK:" with 0x2001, the number 72 and the date
  // "150603". The flags U and S add 0x0002 and 0x0004, so the feature word is 0x2007.
  const size_t colon = text.find(": ");
  const std::string_view kind =
      colon == std::string_view::npos ? std::string_view() : text.substr(0, colon + 1);
  // Without a ": " the kind is empty, which gives 0x8000, and the number is looked for at the
  // start of the whole text.
  uint16_t feature = ColdfireKindFeature(kind);
  std::string_view s = colon == std::string_view::npos ? text : text.substr(colon + 2);

  const std::string_view number_text = LeadingDigits(TrimLeftBlanks(s));
  int32_t number = 0;
  // If there is no valid number, FWVersionNumber keeps its value from the reset and number_ok
  // tells the caller so.
  number_ok = ParseWhole(number_text, number, 10);
  if (number_ok) version_.FWVersionNumber = number;

  // Flags are searched only in front of "CF ". Including it would find its own F and set 0x4000
  // for every such text.
  const size_t cf = s.find("CF ");
  const std::string_view flags =
      cf == std::string_view::npos ? std::string_view() : s.substr(0, cf);
  if (flags.find('U') != std::string_view::npos) feature |= 0x0002;
  if (flags.find('S') != std::string_view::npos) feature |= 0x0004;
  if (flags.find('F') != std::string_view::npos) feature |= 0x4000;
  version_.FWHardFeature = feature;
  // The device gets the feature word even if the number was invalid, before the caller has decided
  // whether the text counts.
  FDevice.SetHardFeature(feature);

  if (cf != std::string_view::npos) {
    const std::string_view rest = s.substr(cf + 3);
    // A date at the very end has no blank after it; find then returns npos and the whole rest is
    // taken.
    version_.FWDate = rest.substr(0, rest.find(' '));
  }
  std::string line = name_ + "." + op + " Version: " +
                     (number_ok ? std::to_string(number) : std::string(number_text)) +
                     " Date: " + version_.FWDate;
  // Compared as a string_view so that the characters are compared and not the two pointers.
  if (std::string_view(op) == "ExtractFirmwareVersionDateTextReport") {
    line += " HardFeature=" + IntToHexText(feature, 4);
  }
  Log(logger_id_, line);
}

bool TQV_ReportDevice::ExtractFirmware(std::string_view payload) {
  if (payload.size() < 2 || ByteAt(payload, 0) != 'p' || ByteAt(payload, 1) != 0x01) return false;
  ResetVersionFields();
  std::string_view text = payload.substr(2);
  const std::string op = name_ + ".ExtractFirmware";
  const size_t at = text.find("VERSION");
  // Both marks are needed: "VERSION" shows where the text starts and ": " ends the kind. Otherwise
  // the raw text is kept for display and the device is not touched.
  if (at == std::string_view::npos || text.find(": ") == std::string_view::npos) {
    version_.FWVersionNumber = -1;
    version_.VersionString = text;
    version_.FWDate.clear();
    version_.FWHardFeature = 0x8000;
    LogError(logger_id_, op + ": unknown version string=" + std::string(text));
    return false;
  }
  // Skips the seven letters of "VERSION" and the character after them. The minimum covers a text
  // that ends right after the word.
  text.remove_prefix(std::min(text.size(), at + 8));
  text = DropTrailingControl(text);
  version_.VersionString = text;
  Log(logger_id_, op + ": VERSION" + std::string(text));

  bool counts = false;
  ParseColdfireKindNumberFlagsDate(text, "ExtractFirmware", counts);

  // Split from the stored copy, so the parts point into version_.VersionString, which must stay
  // unchanged below. The separator has no blanks here, hence the trimming of each part.
  const std::vector<std::string_view> parts = SplitAt(version_.VersionString, "/");
  if (parts.size() >= 2) {
    version_.FPGAText = TrimBlanks(parts[1]);
    Log(logger_id_, op + " FPGAVersion: " + version_.FPGAText);
  }
  // Serial numbers are looked for from version 40 on. The parts from the third onward are tried in
  // turn and the first that parses as hexadecimal is taken.
  if (version_.FWVersionNumber >= 40 && parts.size() >= 4) {
    for (size_t i = 2; i < parts.size(); ++i) {
      uint32_t serial = 0;
      if (ParseWhole(TrimBlanks(parts[i]), serial, 16)) {
        version_.FWSerialNumber = static_cast<int32_t>(serial);
        Log(logger_id_, op + " SerialNumber: " + IntToHexText(serial, 8));
        break;
      }
    }
  }
  if (version_.FWVersionNumber >= 50 && parts.size() >= 5) {
    // Kept as the text the board sent, whereas the ESP form carries a hexadecimal number that has
    // to be converted.
    version_.FWIPText = TrimBlanks(parts[3]);
    Log(logger_id_, op + ": IP=" + version_.FWIPText);
  }
  if (const size_t user = version_.VersionString.find("User"); user != std::string::npos) {
    // The ID is the single character directly after "User", so "User3" gives 3. At the end of the
    // text the view is empty, which is still a valid substr.
    const std::string_view digit = std::string_view(version_.VersionString).substr(user + 4, 1);
    uint32_t id = 0;
    if (ParseWhole(digit, id, 10)) {
      version_.FWUserID = static_cast<uint8_t>(id);
      Log(logger_id_, op + ": " + std::to_string(id));
      // A user ID makes the text count by itself, even when the version number could not be read.
      counts = true;
    } else {
      LogError(logger_id_, op + ": ExtractUserID failed");
    }
  }
  if (!counts) return false;

  if (version_.FWUserID != 255) FDevice.SetCFUserID(version_.FWUserID);
  FDevice.SetFirmwareVersionNumber(version_.FWVersionNumber);
  if (!version_.FPGAText.empty()) FDevice.SetFFPGAVersion(version_.FPGAText);
  if (version_.FWSerialNumber != -1) ApplySerialAndIP("ExtractFirmware");
  return true;
}

bool TQV_ReportDevice::ExtractFirmwareVersionDateTextReport(std::string_view text) {
  // This form is plain text with its report number in front, not a payload with a 'p' head. The 11
  // cut off next is the length of "7001VERSION".
  if (!text.starts_with("7001VERSION")) return false;
  text = TrimBlanks(text.substr(11));
  ResetVersionFields();
  const std::string op = name_ + ".ExtractFirmwareVersionDateTextReport";
  if (text.find(": ") == std::string_view::npos) {
    version_.FWVersionNumber = -1;
    version_.VersionString = text;
    version_.FWDate.clear();
    version_.FWHardFeature = 0x8000;
    LogError(logger_id_, op + ": unknown version string=" + std::string(text));
    return false;
  }
  version_.VersionString = text;
  Log(logger_id_, name_ + ".GetReport: VERSION" + std::string(text));
  bool number_ok = false;
  ParseColdfireKindNumberFlagsDate(text, "ExtractFirmwareVersionDateTextReport", number_ok);
  // Kind, number, flags and date are all this form yields; serial number, user ID and IP are not
  // looked for, so the device keeps its own.
  if (number_ok) FDevice.SetFirmwareVersionNumber(version_.FWVersionNumber);
  return number_ok;
}

}  // namespace qv
