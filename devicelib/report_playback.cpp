// The report reader's handlers of recorded streams (binary and text recordings) and of the demo
// stream of simulation devices.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "devicelib/byte_order.h"
#include "devicelib/logger.h"
#include "devicelib/report_device.h"
#include "devicelib/text_utils.h"
#include "devicelib/value_records.h"

namespace qv {

namespace {

// The two IDs share their first three bytes and differ in the last, FB for values and FC for a
// message, so the kind of a record is known only from its fourth byte.
constexpr uint32_t kDemoValuesId = 0xFBFBFBFB;
constexpr uint32_t kDemoMessageId = 0xFBFBFBFC;
constexpr uint8_t kDemoIdByte = 0xFB;
constexpr uint8_t kDemoMessageIdEnd = 0xFC;
// A record starts with four ID bytes, two bytes of report code and one count byte, so the payload
// begins at index 7.
constexpr uint32_t kDemoHeadSize = 7;
constexpr uint32_t kDemoResyncWindow = 260;
// Enough for two of the largest USB text frames: the format is decided on them.
constexpr uint32_t kDetectWindow = 2048;

// Where the first record ID starts in s (npos: none). A run of 0xFB longer than an ID keeps
// its last three before 0xFC (a message ID) and its last four before any other byte (a values
// ID); a run too short for an ID is passed over, so that a wrong ID at the front is never
// taken again; a run that ends s has no byte after it and counts as none.
size_t FindDemoId(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (ByteAt(s, i) != kDemoIdByte) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && ByteAt(s, j) == kDemoIdByte) ++j;
    if (j == s.size()) return std::string_view::npos;
    const size_t run = j - i;
    // Five FB bytes followed by FC give j = 5 and run = 5, so the result is 2, where FB FB FB FC
    // starts. The same run followed by 07 gives 1, where FB FB FB FB starts.
    if (ByteAt(s, j) == kDemoMessageIdEnd && run >= 3) return j - 3;
    if (ByteAt(s, j) != kDemoMessageIdEnd && run >= 4) return j - 4;
    // The byte at j is not FB, so the scan goes on behind the short run and cannot meet it again.
    i = j;
  }
  return std::string_view::npos;
}

// The letters may stand anywhere in the text; an empty message gets 0x4001.
uint16_t DemoHardFeature(std::string_view message) {
  return message.find("PQD") != std::string_view::npos ? 0x4003 : 0x4001;
}

}  // namespace

// ---- Recording device flag -------------------------------------------------------------------

namespace FileDevice {

void SetTimestampReceived(TQV_BaseDevice& device, bool flag) {
  if (!flag) return;
  // The cast yields null for a device that is not a TQV_FileDevice, and the call then does
  // nothing. TimestampReceived is asked first, so a flag that is already set is neither marked nor
  // logged again.
  auto* file = dynamic_cast<TQV_FileDevice*>(&device);
  if (file == nullptr || file->TimestampReceived()) return;
  if (file->MarkTimestampReceived()) Log(device.LoggerID(), "FileDevice.SetTimestampReceived");
}

}  // namespace FileDevice

// A count of 0 leads to one peek for a single byte, whose content is thrown away. The count is
// then read again, since data may have come in meanwhile. The result can still be 0, which the
// callers treat as no data.
uint32_t TQV_ReportDevice::HeldAfterOneWait() {
  if (FDevice.ReceiveCount() == 0) {
    std::string probe;
    FDevice.PeekData(probe, 1);
  }
  return FDevice.ReceiveCount();
}

// ---- Binary recordings -----------------------------------------------------------------------

// The format is decided once, on the bytes held at the first read that finds any, and only by
// looking at them: the first report stays in the buffer for the reader chosen.
QV_Result TQV_ReportDevice::FileGetBinReport(std::string& text) {
  text.clear();
  // A call serves either a command or a report, depending on report_turn_. The command handlers
  // for recordings set it back to true so that a later call can read a report.
  if (!report_turn_) return ProcessCommand(text);
  const std::string op = name_ + ".FileGetBinReport";

  // The clear count is taken before the peek. SkipPeeked gets it together with the length, so that
  // a skip can be tied to the very bytes that were looked at.
  const uint64_t clears = FDevice.ReceiveBuffer().ClearCount();
  std::string s;
  if (const uint32_t held = HeldAfterOneWait(); held > 0) {
    FDevice.PeekData(s, std::min(held, kDetectWindow));
  }
  // With nothing to look at, the format stays undecided and get_report_ is unchanged, so a later
  // read can try again. The device is asked for an error that may explain the silence.
  if (s.empty()) {
    const QV_Result result = CheckDeviceError(text);
    if (result != QV_No_Err) {
      Log(logger_id_,
          op + " - ESP, ReadTransmitReport failed " + ResultToText(result) + ": " + text);
    }
    YieldTurnIfCommandsQueued();
    return result;
  }
  Log(logger_id_, op + ": Binärdaten von ESP, USB oder seriell?");

  bool esp = false;
  try {
    TTransmitReport record;
    // The length comes first because the && chain stops there, so a piece shorter than the header
    // is not parsed. The header must then parse and carry the right magic. An exception on the way
    // leaves esp false, and the bytes go on to the USB test.
    esp = s.size() >= static_cast<size_t>(kTransmitReportHeaderSize) &&
          TransmitReportFromString(record, std::string_view(s).substr(0, kTransmitReportHeaderSize),
                                   true) &&
          TransmitReportMagicOK(record);
  } catch (const std::exception& e) {
    LogException(logger_id_, op + " - ESP, ReadTransmitReport failed", e);
  }
  if (esp) {
    Log(logger_id_, op + ": Umschalten auf ESP-Binärdaten");
    // The pointers now name the ESP handlers, so later reads through them bypass the detection.
    // The bytes were merely peeked, which lets ESPGetReport deliver the first report within this
    // same call.
    get_report_ = &TQV_ReportDevice::ESPGetReport;
    get_report_struct_ = &TQV_ReportDevice::ESPGetReportStruct;
    process_command_struct_ = &TQV_ReportDevice::BaseProcessCommandStruct;
    FDevice.SetPeerType(QV_Peer_ESP);
    FDevice.StreamFormatDetected();
    return ESPGetReport(text);
  }
  Log(logger_id_, op + " - no ESP");

  FDevice.StreamFormatDetected();
  FDevice.SetPeerType(QV_Peer_Coldfire);
  // Two tries, as the USB reader would make them: the first frame, or the one after the
  // boundary that the reader would skip to when the first fails.
  size_t resume = std::string::npos;
  size_t unused = std::string::npos;
  bool usb = UsbTextFrameAt(s, 0, resume);
  // The second test runs only when the first one failed but named a boundary in resume. The
  // boundary it finds itself goes to unused, because there is no third try.
  if (!usb && resume != std::string::npos && UsbTextFrameAt(s, resume, unused)) {
    LogError(logger_id_, fmt::format("{}.USBGetReport.missingBF überlesen ({}): {}", name_, resume,
                                     BytesToHex(std::string_view(s).substr(0, resume))));
    // The bytes before the good frame are dropped so that USBGetReport starts right on it. With
    // resume = 12, the first twelve bytes are logged as hex and then skipped.
    SkipPeeked(static_cast<uint32_t>(resume), clears);
    usb = true;
  }
  if (usb) {
    Log(logger_id_, op + ": Umschalten auf USB-Binärdaten");
    get_report_ = &TQV_ReportDevice::USBGetReport;
    return USBGetReport(text);
  }
  Log(logger_id_, op + " - no CF-USB");
  FDevice.StreamFormatDetected();
  Log(logger_id_, op + ": Umschalten auf serielle Binärdaten");
  // Serial has no test of its own: it is what remains when neither ESP nor USB fits.
  get_report_ = &TQV_ReportDevice::SerialGetReport;
  return SerialGetReport(text);
}

// ---- Text recordings -------------------------------------------------------------------------

QV_Result TQV_ReportDevice::FileGetTextReport(std::string& text) {
  text.clear();
  if (!report_turn_) return ProcessCommand(text);
  std::string line;
  // A text-recording device answers a count of 0 with its next report text.
  FDevice.DeviceRead(line, 0);
  QV_Result result = QV_No_Err;
  if (!line.empty()) {
    if (ExtractFirmwareVersionDateTextReport(line)) {
      Log(logger_id_, fmt::format("{}.FileGetTextReport FirmwareVersion={}, Feature={}, Date={}",
                                  name_, version_.FWVersionNumber,
                                  IntToHexText(version_.FWHardFeature, 4), version_.FWDate));
    } else {
      CheckTimestampsTextReport(line);
    }
    // Logging comes before the move, after which line can no longer be relied on to hold the
    // report.
    if (ReportLogActive()) LogReport(line);
    text = std::move(line);
  } else {
    result = NoReportRead("FileGetTextReport", text);
  }
  YieldTurnIfCommandsQueued();
  return result;
}

void TQV_ReportDevice::CheckTimestampsTextReport(std::string_view text) {
  const std::string op = name_ + ".CheckTimestampsTextReport";
  uint16_t header = 0;
  // The first four characters are the code in hex, the fifth is passed over unchecked, and the
  // rest is the value: "7016;1234" gives header 0x7016 and rest "1234". Text that is too short or
  // has no hex code is logged and leaves the device time alone.
  if (text.size() < 5 || !ParseWhole(text.substr(0, 4), header, 16)) {
    LogError(logger_id_, op + " invalid report: " + BytesToHex(text.substr(0, 16)));
    return;
  }
  // The top bit is not part of the code here, so F016 is handled like 7016.
  header &= 0x7FFF;
  const std::string_view rest = TrimBlanks(text.substr(5));
  const auto grouped = [this] { return Int64ToStrGrouped(time_.DeviceMs, '.'); };
  if (header == 0x7016 || header == 0x7015) {
    uint32_t value = 0;
    if (!ParseWhole(rest, value, 10)) {
      LogError(logger_id_, fmt::format("{} invalid time stamp {:04X}: {}", op, header,
                                       BytesToHex(rest.substr(0, 16))));
      return;
    }
    SetDeviceTime(header, value);
    if (FDevice.LowLevelLog()) {
      Log(logger_id_, fmt::format("{} {:04X}={} FDeviceMs={}", op, header,
                                  header == 0x7016 ? value : time_.Counter100ms, grouped()));
    }
    return;
  }
  // AdvanceDeviceTime has to stand before the log test: the other way round, && would leave it out
  // while the low-level log is off, and the device time would not advance.
  if (uint32_t interval = 0; AdvanceDeviceTime(header, interval) && FDevice.LowLevelLog()) {
    Log(logger_id_, fmt::format("{} Measurement ms={} FDeviceMs={}", op, interval, grouped()));
  }
}

// ---- Commands to recordings ------------------------------------------------------------------

QV_Result TQV_ReportDevice::FileProcessCommand(std::string& text) {
  text.clear();
  // A queued command is taken out and logged, not carried out, one for each call. The turn goes
  // back to the reports even when the queue was empty; otherwise later calls would keep ending up
  // with the commands.
  if (std::string command; PopCommand(command)) {
    Log(logger_id_, name_ + ".FileProcessCommand: ignore " + FDevice.CmdToLogText(command));
  }
  report_turn_ = true;
  return QV_No_Err;
}

void TQV_ReportDevice::FileProcessCommandStruct(TQV_ReportStruct& report) {
  // The report stays cleared, so the caller sees kind rk_None, neither data nor an error.
  ReportStructClear(report);
  if (std::string command; PopCommand(command)) {
    Log(logger_id_, name_ + ".FileProcessCommandStruct: ignore " + FDevice.CmdToLogText(command));
  }
  report_turn_ = true;
}

// ---- Demo stream -----------------------------------------------------------------------------

TQV_ReportDevice::TDemoStep TQV_ReportDevice::DemoReadRecord(const char* op, std::string& record,
                                                             uint32_t& id) {
  // After a wrong ID this first searches for the next one. It then peeks the head, works out the
  // size from it and peeks the whole record. Bytes are removed when the record is complete or when
  // the search passes over them. Only the Record step returns a filled record, with head and
  // payload together.
  record.clear();
  id = 0;
  const std::string head_text = name_ + "." + op;
  if (demo_resync_) {
    const uint64_t clears = FDevice.ReceiveBuffer().ClearCount();
    std::string s;
    if (const uint32_t held = HeldAfterOneWait(); held > 0) {
      FDevice.PeekData(s, std::min(held, kDemoResyncWindow));
    }
    if (s.empty()) return TDemoStep::Nothing;
    const std::string line =
        fmt::format("{} missingKennung überlesen ({}): {}", head_text, s.size(), BytesToHex(s));
    const size_t at = FindDemoId(s);
    if (at == std::string_view::npos) {
      // No ID in the window: all of it is dropped and demo_resync_ stays set, so the next call
      // goes on searching. The callers turn Skipped into an empty report without an error.
      if (!SkipPeeked(static_cast<uint32_t>(s.size()), clears)) {
        LogError(logger_id_, head_text + " confirmPeekedData failed!");
      }
      LogError(logger_id_, line);
      return TDemoStep::Skipped;
    }
    // The search is over, and the normal read below runs in the same call. With the ID already at
    // 0 there is nothing to skip.
    demo_resync_ = false;
    if (at > 0) SkipPeeked(static_cast<uint32_t>(at), clears);
    LogError(logger_id_, line);
  }

  const uint64_t clears = FDevice.ReceiveBuffer().ClearCount();
  std::string head;
  FDevice.PeekData(head, kDemoHeadSize);
  if (head.size() < kDemoHeadSize) return TDemoStep::Nothing;
  id = ReadBE32(head, 0);
  const uint32_t n = ByteAt(head, 6);
  uint32_t size = 0;
  // Byte 6 counts doubles in a values record but bytes in a message. A count of 3 gives 7 + 24 =
  // 31 bytes for values and 7 + 3 = 10 for a message.
  if (id == kDemoValuesId) {
    size = kDemoHeadSize + 8 * n;
  } else if (id == kDemoMessageId) {
    size = kDemoHeadSize + n;
  } else {
    // Nothing is removed here. The flag makes the next call begin with the search, and id is
    // handed back for the caller's log line.
    demo_resync_ = true;
    return TDemoStep::WrongId;
  }
  FDevice.PeekData(record, size);
  // An incomplete record is not skipped, so the next call starts again at its head. The comparison
  // and the clear count make sure that both peeks saw the same record.
  if (record.size() < size || record.compare(0, kDemoHeadSize, head) != 0 ||
      FDevice.ReceiveBuffer().ClearCount() != clears) {
    record.clear();
    return TDemoStep::Nothing;
  }
  // A clear after the peek: the record came before it and is delivered.
  SkipPeeked(size, clears);
  return TDemoStep::Record;
}

QV_Result TQV_ReportDevice::DemoGetReport(std::string& text) {
  text.clear();
  if (!report_turn_) return DemoProcessCommand(text);
  // Once the device no longer gives demo data, this handler replaces itself, and the same call
  // already returns what the USB reader finds.
  if (!FDevice.DemoData()) {
    Log(logger_id_, name_ + ".DemoGetReport umschalten auf CDC-Daten");
    get_report_ = &TQV_ReportDevice::USBGetReport;
    return USBGetReport(text);
  }
  const std::string op = name_ + ".DemoGetReport";
  QV_Result result = QV_No_Err;
  std::string record;
  uint32_t id = 0;
  switch (DemoReadRecord("DemoGetReport", record, id)) {
    case TDemoStep::Nothing:
      result = NoReportRead("DemoGetReport", text);
      break;
    case TDemoStep::Skipped:
      break;
    case TDemoStep::WrongId:
      Log(logger_id_, op + " falsche Kennung: " + IntToHexText(id, 8));
      result = QV_Err_BadFormat;
      break;
    case TDemoStep::Record: {
      const std::string_view payload = std::string_view(record).substr(kDemoHeadSize);
      // The caller gets the code and the payload without ID and count byte. A message with code
      // 7016 and four payload bytes becomes six bytes: 70 16 and the four.
      text = record.substr(4, 2);
      text += payload;
      if (id == kDemoValuesId) {
        CheckTimestamps(text, 1);
        if (ReportLogActive()) LogReport(DemoValuesToText(record));
        break;
      }
      if (ReportLogActive()) LogReport(DemoMessageToText(record));
      const uint16_t code = ReadBE16(record, 4);
      if (code == 0x7015 || code == 0x7016) {
        CheckTimestamps(text, 1);
      } else if (code == 0x7001) {
        Log(logger_id_, op + " " + std::string(payload));
        version_.FWHardFeature = DemoHardFeature(payload);
        FDevice.SetHardFeature(version_.FWHardFeature);
      } else if (code == 0x7902) {
        // The payload points into record, not into text, so text can be rewritten while the
        // payload is in use.
        FDevice.Check7902Report(text, payload);
        Log(logger_id_, op + " -> 7902=" + text);
      }
      break;
    }
  }
  YieldTurnIfCommandsQueued();
  return result;
}

QV_Result TQV_ReportDevice::DemoGetReportStruct(TQV_ReportStruct& report) {
  ReportStructClear(report);
  // The return value is read from the finished report, so the two cannot disagree. Each kind other
  // than rk_Error counts as QV_No_Err.
  const auto result_of = [&report] {
    return ReportStructKind(report) == rk_Error ? report.Result : QV_No_Err;
  };
  if (!report_turn_) {
    DemoProcessCommandStruct(report);
    return result_of();
  }
  const std::string op = name_ + ".DemoGetReportStruct";
  if (!FDevice.DemoData()) {
    if (FDevice.PeerType() == QV_Peer_ESP) {
      Log(logger_id_, op + " umschalten auf ESP");
      get_report_struct_ = &TQV_ReportDevice::ESPGetReportStruct;
      return ESPGetReportStruct(report);
    }
    Log(logger_id_, op + " umschalten auf nil");
    // The pointer is cleared before GetReportStruct is called, since a pointer still naming this
    // handler could lead straight back here.
    get_report_struct_ = nullptr;
    return GetReportStruct(report);
  }

  std::string record;
  uint32_t id = 0;
  switch (DemoReadRecord("DemoGetReportStruct", record, id)) {
    case TDemoStep::Nothing: {
      std::string text;
      if (const QV_Result result = NoReportRead("DemoGetReportStruct", text); result != QV_No_Err) {
        ReportStructSetError(report, result, text);
      }
      break;
    }
    case TDemoStep::Skipped:
      break;
    case TDemoStep::WrongId:
      Log(logger_id_, op + " falsche Kennung: " + IntToHexText(id, 8));
      ReportStructSetError(report, QV_Err_BadFormat, "missing demo ID");
      break;
    case TDemoStep::Record: {
      const uint16_t code = ReadBE16(record, 4);
      const auto n = static_cast<int32_t>(ByteAt(record, 6));
      const std::string_view payload = std::string_view(record).substr(kDemoHeadSize);
      if (id == kDemoValuesId) {
        if (ReportLogActive()) LogReport(DemoValuesToText(record));
        UpdateDeviceTime(code, payload);
        // The setter takes at most 496 bytes, which is 62 doubles. A higher count ends as an Error
        // record instead of being cut.
        ReportStructSetDoubleData(report, code, 8 * n, payload);
        break;
      }
      if (ReportLogActive()) LogReport(DemoMessageToText(record));
      // The raw message is set first and stands for codes without special handling; 7901 and 7902
      // replace it below.
      ReportStructSetMessage(report, code, n, payload);
      if (code == 0x7015 || code == 0x7016) {
        UpdateDeviceTime(code, payload);
      } else if (code == 0x7001) {
        Log(logger_id_, op + " Version " + std::string(payload));
        version_.FWHardFeature = DemoHardFeature(payload);
        FDevice.SetHardFeature(version_.FWHardFeature);
      } else if (code == 0x7901) {
        std::array<double, 24> values{};
        DecodeScaledValues(values, payload, FDevice.ScaleDivisor());
        ReportStructSetDoubles(report, 0x7901, 24, values);
      } else if (code == 0x7902) {
        std::string answer;
        FDevice.Check7902Report(answer, payload);
        // An answer "7902; 5" leaves "5" as the message. The std::min keeps substr from throwing
        // on an answer shorter than six characters. An empty answer clears the report, so the
        // caller gets nothing for this record.
        if (!answer.empty()) {
          // Without its head "7902; ".
          const std::string_view rest =
              std::string_view(answer).substr(std::min<size_t>(6, answer.size()));
          ReportStructSetMessage(report, 0x7902, static_cast<int32_t>(rest.size()), rest);
        } else {
          ReportStructClear(report);
        }
        Log(logger_id_, op + " report=" + ReportStructToText(report));
      }
      break;
    }
  }
  // Setting the time also drops the text cached by the 7902 log line above, which was built before
  // the time was known.
  if (ReportStructKind(report) != rk_None) ReportStructSetTime(report, time_.DeviceMs);
  YieldTurnIfCommandsQueued();
  return result_of();
}

QV_Result TQV_ReportDevice::DemoProcessCommand(std::string& text) {
  // Only a simulation device runs its commands. For another type the turn goes back to the reports
  // before the error is returned; otherwise each later call would end here again.
  if (FDevice.DeviceType() == QV_Simul) return BaseProcessCommand(text);
  report_turn_ = true;
  text = "Commands not supported";
  return QV_DLL_internalError;
}

void TQV_ReportDevice::DemoProcessCommandStruct(TQV_ReportStruct& report) {
  ReportStructClear(report);
  if (FDevice.DeviceType() == QV_Simul) {
    BaseProcessCommandStruct(report);
    return;
  }
  LogError(logger_id_,
           "TQV_ReportDevice.DemoProcessCommandStruct no demo device -> Commands not supported");
  report_turn_ = true;
  // The error travels inside the report, and DemoGetReportStruct takes its return value from
  // there.
  ReportStructSetError(report, QV_DLL_internalError, "Commands not supported");
}

}  // namespace qv
