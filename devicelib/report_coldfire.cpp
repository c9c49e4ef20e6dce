// The Coldfire USB-text, serial and TCP streams of the report reader, the typed reader of those
// device kinds, and the device time that all byte-framed readers follow.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>

#include "devicelib/byte_order.h"
#include "devicelib/cdc_header.h"
#include "devicelib/device_commands.h"
#include "devicelib/logger.h"
#include "devicelib/report_device.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"

namespace qv {

// ---- USB text frames ------------------------------------------------------------------------

enum class TFrameStatus { Incomplete, Good, EndInBody, IllegalBE, BadChecksum };

struct TDecodedFrame {
  TFrameStatus Status = TFrameStatus::Incomplete;
  // Bytes needed before anything can be decided (the head, then the whole frame).
  uint32_t Need = 2;
  // E and the length byte, or E and the length's escape pair.
  uint32_t Head = 2;
  uint8_t LengthByte = 0;
  uint32_t Length = 0;
  // E + 1 + L: the frame's bytes before its end byte.
  uint32_t Total = 0;
  // Bytes the reader drops for this frame.
  uint32_t Consumed = 0;
  // The unescaped data so far; a complete frame ends with its checksum byte.
  std::string Data;
  uint8_t Sum = 0;
  uint8_t Last = 0;
};

namespace {

constexpr uint8_t kIllegal = 0xBE;
constexpr uint8_t kTcpStart = 0x01;
constexpr uint8_t kTcpLengthEnd = 0x02;
constexpr uint32_t kTcpHeadBytes = 8;
constexpr uint32_t kSerialFrameMax = 260;
constexpr uint64_t kSerialIdlePollMs = 1000;
// Bytes of a skipped run shown in its log line; the count shows the rest.
constexpr size_t kSkipLogBytes = 256;
// Bytes looked at per step while skipping to a frame boundary.
constexpr uint32_t kSkipChunk = 4096;

std::string Hex2(uint8_t b) {
  return IntToHexText(b, 2);
}

bool IsTcpStart(uint8_t b) {
  return b == kTcpStart;
}

// A length byte of 0 to 3 stands for 256 to 259.
uint32_t FrameLength(uint8_t length_byte) {
  return length_byte < 4 ? length_byte + 256u : length_byte;
}

std::string SkippedText(uint32_t count, std::string_view head) {
  std::string s = fmt::format("({}): {}", count, BytesToHex(head));
  if (count > head.size()) s += " ...";
  return s;
}

// ---- USB text frames ------------------------------------------------------------------------

// Decodes the frame at the front of bytes. A length byte that needs escaping is escaped (the
// frame writer does so, since a raw 0xBD or 0xBF would end the frame): the total then stays
// E + 1 + L, and the data start one byte later. A frame end or 0xBE where the length belongs
// fails the frame there.
TDecodedFrame DecodeUsbTextFrame(std::string_view b) {
  TDecodedFrame f;
  if (b.size() < 2) return f;
  uint8_t length = ByteAt(b, 1);
  const auto stop_at = [&f](uint32_t position, uint8_t byte) {
    f.Consumed = position;
    f.Last = byte;
    f.Status = byte == kIllegal ? TFrameStatus::IllegalBE : TFrameStatus::EndInBody;
    return f;
  };
  if (IsDeviceFrameEnd(length) || length == kIllegal) return stop_at(2, length);
  if (length == kDeviceFrameEscape) {
    f.Need = 3;
    if (b.size() < 3) return f;
    f.Head = 3;
    const uint8_t escaped = ByteAt(b, 2);
    if (IsDeviceFrameEnd(escaped) || escaped == kIllegal) return stop_at(3, escaped);
    length = static_cast<uint8_t>(escaped - 4);
  }
  f.LengthByte = length;
  f.Length = FrameLength(length);
  f.Total = ByteAt(b, 0) + 1 + f.Length;
  f.Need = f.Total;
  if (b.size() < f.Total) return f;

  uint8_t sum = length;
  int adjustment = 0;
  f.Consumed = f.Head;
  for (uint32_t position = f.Head + 1; position <= f.Total; ++position) {
    const uint8_t c = ByteAt(b, position - 1);
    ++f.Consumed;
    f.Last = c;
    if (c == kDeviceFrameEscape) {
      // An escape in the last position leaves the frame without a checksum byte.
      if (position == f.Total) {
        f.Sum = sum;
        f.Status = TFrameStatus::BadChecksum;
        return f;
      }
      adjustment = -4;
      continue;
    }
    if (IsDeviceFrameEnd(c) || c == kIllegal) {
      f.Sum = sum;
      f.Status = c == kIllegal ? TFrameStatus::IllegalBE : TFrameStatus::EndInBody;
      return f;
    }
    const auto value = static_cast<uint8_t>(c + adjustment);
    adjustment = 0;
    f.Data.push_back(static_cast<char>(value));
    sum = static_cast<uint8_t>(sum + value);
  }
  f.Sum = sum;
  // A first data byte with bit 7 set asks only for the low 7 bits of the sum.
  const bool seven_bit = f.Data.size() >= 2 && (ByteAt(f.Data, 0) & 0x80) != 0;
  const bool good = seven_bit ? (sum & 0x7F) == 0 : sum == 0;
  f.Status = good ? TFrameStatus::Good : TFrameStatus::BadChecksum;
  return f;
}

// "<E and L as hex> <data so far as hex>" of the step logs.
std::string ProcessedText(std::string_view block, const TDecodedFrame& f) {
  const std::string head = BytesToHex(block.substr(0, std::min<size_t>(f.Head, block.size())));
  return head + " " + BytesToHex(f.Data);
}

// Drops bytes up to the first that stop accepts (and that byte too when take_stop). Waits at
// most once, as a single read does. True when the stop byte was reached; dropped counts the
// bytes before it, head keeps the first of them for the log. A clear of the buffer during a
// step ends the search with nothing of the new bytes taken.
bool DropUntil(TQV_BaseDevice& device, bool (*stop)(uint8_t), bool take_stop, uint32_t& dropped,
               std::string& head) {
  for (bool first = true;; first = false) {
    uint32_t n = std::min(device.ReceiveCount(), kSkipChunk);
    if (n == 0) {
      if (!first) return false;
      n = 1;
    }
    const uint64_t clears = device.ReceiveBuffer().ClearCount();
    std::string s;
    device.PeekData(s, n);
    if (s.empty()) return false;
    size_t i = 0;
    while (i < s.size() && !stop(ByteAt(s, i))) ++i;
    const bool found = i < s.size();
    const auto count = static_cast<uint32_t>(i + (found && take_stop ? 1 : 0));
    if (count > 0 && !device.ReceiveBuffer().SkipUnlessCleared(count, clears)) return false;
    if (head.size() < kSkipLogBytes) head.append(s, 0, std::min(i, kSkipLogBytes - head.size()));
    dropped += static_cast<uint32_t>(i);
    if (found) return true;
  }
}

}  // namespace

// ---- Shared steps ----------------------------------------------------------------------------

QV_Result TQV_ReportDevice::NoReportRead(const char* op, std::string& text) {
  const QV_Result result = CheckDeviceError(text);
  if (result != QV_No_Err) {
    LogError(logger_id_,
             fmt::format("{}.{}.DeviceError({})={}", name_, op, ResultToText(result), text));
  }
  return result;
}

bool TQV_ReportDevice::ReportLogActive() const {
  return report_log_ && LogIsOpen(logger_id_);
}

void TQV_ReportDevice::LogReport(std::string_view line) {
  Log(logger_id_, std::string(15, ' ') + std::string(line));
}

bool TQV_ReportDevice::SkipPeeked(uint32_t count, uint64_t clear_count) {
  return FDevice.ReceiveBuffer().SkipUnlessCleared(count, clear_count);
}

bool TQV_ReportDevice::UsbTextFrameAt(std::string_view bytes, size_t start, size_t& resume) {
  resume = std::string_view::npos;
  if (start >= bytes.size()) return false;
  const TDecodedFrame f = DecodeUsbTextFrame(bytes.substr(start));
  switch (f.Status) {
    case TFrameStatus::Good:
      return true;
    case TFrameStatus::Incomplete:
      return false;
    case TFrameStatus::EndInBody:
      resume = start + f.Consumed;
      return false;
    case TFrameStatus::IllegalBE:
    case TFrameStatus::BadChecksum:
      // The reader skips up to the next frame end and takes that end too.
      for (size_t i = start + f.Consumed; i < bytes.size(); ++i) {
        if (IsDeviceFrameEnd(ByteAt(bytes, i))) {
          resume = i + 1;
          break;
        }
      }
      return false;
  }
  return false;
}

// ---- Device time -----------------------------------------------------------------------------

void TQV_ReportDevice::CheckTimestamps(std::string_view report, size_t position) {
  // The header is taken out of a view only: the caller's text keeps it.
  if (position == 0 || report.size() < position + 1) return;
  const auto header = static_cast<uint16_t>(ReadBE16(report, position - 1) & 0x7FFF);
  UpdateDeviceTime(header, report.substr(position + 1));
}

void TQV_ReportDevice::UpdateDeviceTime(uint16_t header, std::string_view data) {
  header &= 0x7FFF;
  if (header == 0x7016 || header == 0x7015) {
    // A time stamp without its value changes nothing.
    if (data.size() < 4) return;
    SetDeviceTime(header, ReadBE32(data, 0));
    if (FDevice.DeviceType() == QV_BinFile) FileDevice::SetTimestampReceived(FDevice, true);
    return;
  }
  uint32_t interval_ms = 0;
  AdvanceDeviceTime(header, interval_ms);
}

void TQV_ReportDevice::SetDeviceTime(uint16_t header, uint32_t value) {
  if (header == 0x7016) {
    time_.Counter100ms = value;
    time_.DeviceMs = int64_t{value} * 100;
  } else {
    time_.Counter100ms = value * 10;
    time_.DeviceMs = int64_t{value} * 1000;
  }
  time_.ReportsSinceTimestamp = 0;
  FDevice.UpdateRunningSince(time_.DeviceMs);
}

bool TQV_ReportDevice::AdvanceDeviceTime(uint16_t header, uint32_t& interval_ms) {
  if (header >= 0x7000 || time_.DeviceMs == -1) return false;
  interval_ms = static_cast<uint32_t>(MeasurementIntervalMs(header >> 8));
  // The first measurement after a time stamp carries the stamp's own time.
  if (time_.ReportsSinceTimestamp > 0) time_.DeviceMs += interval_ms;
  ++time_.ReportsSinceTimestamp;
  return true;
}

QV_Result TQV_ReportDevice::SerialWriteErrorResult() const {
  return FDevice.LastError() == QV_Err_DataTransferInterrupted ? QV_Err_DataTransferInterrupted
                                                               : QV_WriteError;
}

// ---- USB text frames -------------------------------------------------------------------------

// One text frame, in steps: the frame boundary the last read left, the frame's head and body
// (peeked), its check, the skip past it and what its text sets.
QV_Result TQV_ReportDevice::USBGetReport(std::string& text) {
  text.clear();
  if (FDevice.DemoData()) {
    Log(logger_id_, name_ + ".USBGetReport umschalten auf Demodaten");
    get_report_ = &TQV_ReportDevice::DemoGetReport;
    return DemoGetReport(text);
  }
  if (FDevice.PeerType() == QV_Peer_ESP) {
    Log(logger_id_, name_ + ".USBGetReport umschalten auf ESP");
    get_report_ = &TQV_ReportDevice::ESPGetReport;
    return ESPGetReport(text);
  }
  if (!report_turn_) return ProcessCommand(text);

  const char* stage = ".USBGetReport.ignoreNextBF";
  try {
    const auto nothing = [&] {
      const QV_Result result = NoReportRead("USBGetReport", text);
      YieldTurnIfCommandsQueued();
      return result;
    };
    if (!USBSkipPendingFrameEnd()) return nothing();
    stage = ".USBGetReport.missingBF";
    if (!USBResyncAtFrameEnd()) return nothing();

    stage = ".USBGetReport.ESC and Len";
    // Taken before the first peek: a clear that drops bytes after it is seen at the skip.
    const uint64_t clears = FDevice.ReceiveBuffer().ClearCount();
    std::string head;
    TDecodedFrame f;
    if (!USBPeekFrameHead(head, f)) return nothing();
    stage = ".USBGetReport.ReadReport";
    std::string block = head;
    switch (USBPeekFrameBody(head, clears, block, f)) {
      case TFramePeek::Whole:
        break;
      case TFramePeek::Short:
        return nothing();
      case TFramePeek::Changed:
        YieldTurnIfCommandsQueued();
        return QV_No_Err;
    }

    stage = ".USBGetReport.checkReport";
    QV_Result result = USBCheckFrame(f, block, text);
    stage = "USBGetReport.finishReport";
    USBSkipFrame(f, clears, result == QV_No_Err);
    if (f.Status == TFrameStatus::Good) USBTakeGoodFrame(f, block, text);
    if (result == QV_Err_BadFormatIgnore) result = QV_No_Err;
    YieldTurnIfCommandsQueued();
    return result;
  } catch (const std::exception& e) {
    LogException(logger_id_, name_ + stage, e);
    throw;
  }
}

bool TQV_ReportDevice::USBSkipPendingFrameEnd() {
  if (!frame_.IgnoreNextBF) return true;
  const uint64_t clears = FDevice.ReceiveBuffer().ClearCount();
  uint8_t c = 0;
  if (!FDevice.PeekChar(c)) return false;
  frame_.IgnoreNextBF = false;
  if (IsDeviceFrameEnd(c)) {
    SkipPeeked(1, clears);
  } else if (ReportLogActive()) {
    Log(logger_id_, name_ + ".USBGetReport.ignoreNextBF: NICHT überlesen=" + Hex2(c));
  }
  return true;
}

bool TQV_ReportDevice::USBResyncAtFrameEnd() {
  if (!frame_.MissingBF) return true;
  uint32_t dropped = 0;
  std::string head;
  if (DropUntil(FDevice, IsDeviceFrameEnd, true, dropped, head)) frame_.MissingBF = false;
  if (dropped > 0 || !frame_.MissingBF) {
    LogError(logger_id_, name_ + ".USBGetReport.missingBF überlesen " + SkippedText(dropped, head));
  }
  return !frame_.MissingBF;
}

bool TQV_ReportDevice::USBPeekFrameHead(std::string& head, TDecodedFrame& f) {
  FDevice.PeekData(head, 2);
  if (head.size() < 2) return false;
  if (ByteAt(head, 1) == kDeviceFrameEscape) {
    FDevice.PeekData(head, 3);
    if (head.size() < 3) return false;
  }
  f = DecodeUsbTextFrame(head);
  return true;
}

TQV_ReportDevice::TFramePeek TQV_ReportDevice::USBPeekFrameBody(const std::string& head,
                                                                uint64_t clears, std::string& block,
                                                                TDecodedFrame& f) {
  if (f.Status != TFrameStatus::Incomplete) return TFramePeek::Whole;
  FDevice.PeekData(block, f.Need);
  if (block.size() < f.Need) return TFramePeek::Short;
  if (block.compare(0, head.size(), head) != 0 || FDevice.ReceiveBuffer().ClearCount() != clears) {
    LogError(logger_id_, name_ + ".USBGetReport.escLenStr(" + BytesToHex(head) +
                             ") stimmt nicht mehr. Wurde Puffer gelöscht? s=" + BytesToHex(block));
    return TFramePeek::Changed;
  }
  f = DecodeUsbTextFrame(block);
  return TFramePeek::Whole;
}

QV_Result TQV_ReportDevice::USBCheckFrame(const TDecodedFrame& f, const std::string& block,
                                          std::string& text) {
  QV_Result result = QV_No_Err;
  // A format error is reported unless the device has an error of its own to report.
  const auto format_error = [&](bool forgivable, const char* error_text) {
    result = NoReportRead("USBGetReport", text);
    if (result != QV_No_Err) return;
    if (forgivable && ignore_next_format_error_) {
      Log(logger_id_, name_ + ".USBGetReport.IgnoreNextFormatError");
      ignore_next_format_error_ = false;
      text.clear();
      result = QV_Err_BadFormatIgnore;
      return;
    }
    text = error_text;
    result = QV_Err_BadFormat;
  };
  switch (f.Status) {
    case TFrameStatus::EndInBody:
      LogError(logger_id_,
               name_ + ".USBGetReport.USB unerwartetes $BF, $BD empfangen ! ###############");
      Log(logger_id_,
          name_ + ".USBGetReport.bisher verarbeitet($BF/$BD): " + ProcessedText(block, f));
      format_error(true, "GetReport: unexpected end character received");
      break;
    case TFrameStatus::IllegalBE:
      LogError(logger_id_, name_ + ".USBGetReport.unerlaubtes $BE empfangen ! ####");
      Log(logger_id_, name_ + ".USBGetReport.bisher verarbeitet($BE): " + ProcessedText(block, f));
      format_error(false, "GetReport: received illegal $BE");
      frame_.MissingBF = true;
      break;
    case TFrameStatus::BadChecksum:
      LogError(logger_id_,
               fmt::format("{}.USBGetReport.CHK error: Len={} ChkFound={} ChkClaimed={}", name_,
                           f.Length, Hex2(f.Sum), Hex2(f.Last)));
      Log(logger_id_, name_ + ".USBGetReport.bisher verarbeitet(CheckSum): " +
                          ProcessedText(block, f) + " " + Hex2(f.Last));
      format_error(true, "GetReport: CheckSum error");
      frame_.MissingBF = true;
      break;
    case TFrameStatus::Good:
      text = f.Data.substr(0, f.Data.size() - 1);
      ignore_next_format_error_ = false;
      CheckTimestamps(text, 1);
      break;
    case TFrameStatus::Incomplete:
      break;
  }
  return result;
}

void TQV_ReportDevice::USBSkipFrame(const TDecodedFrame& f, uint64_t clears, bool read_ok) {
  // A clear between the peek and the skip: the frame was received before it and is returned,
  // the bytes written since stay for the next read and the buffer-cleared state reports the
  // loss. The frame boundary is that of the new bytes.
  if (!SkipPeeked(f.Consumed, clears)) {
    frame_.MissingBF = false;
    frame_.IgnoreNextBF = false;
    return;
  }
  if (!read_ok) return;
  uint8_t c = 0;
  if (!FDevice.PeekChar(c)) {
    frame_.IgnoreNextBF = true;
    Log(logger_id_, name_ + ".USBGetReport.ignoreNextBF");
  } else if (IsDeviceFrameEnd(c)) {
    SkipPeeked(1, clears);
    frame_.IgnoreNextBF = false;
  } else {
    LogError(logger_id_, name_ + ".USBGetReport nächstes Zeichen kein BF: " + Hex2(c));
  }
}

void TQV_ReportDevice::USBTakeGoodFrame(const TDecodedFrame& f, const std::string& block,
                                        std::string& text) {
  bool log_report = true;
  if (ExtractFirmware(text)) {
    if (!version_received_) {
      Log(logger_id_,
          fmt::format("{}.USBGetReport FirmwareVersion={}, Feature={}, Date={}, "
                      "FPGAVersion={}",
                      name_, version_.FWVersionNumber, IntToHexText(version_.FWHardFeature, 4),
                      version_.FWDate, version_.FPGAText));
      version_received_ = true;
    } else {
      Log(logger_id_, name_ + ".USBGetReport Ignore multiple version string: " +
                          BytesToHexSpaced(block.substr(0, f.Total)));
      text.clear();
      log_report = false;
    }
  }
  if (text.size() >= 2 && ByteAt(text, 0) == 0x79 && ByteAt(text, 1) == 0x01) {
    FDevice.SetDelayNextCmdMs(0);
    Log(logger_id_, name_ + ".USBGetReport 7901 -> reset cmd delay");
  }
  if (log_report && ReportLogActive()) LogReport(BytesToHexSpaced(block.substr(0, f.Total)));
}

// ---- Serial frames ---------------------------------------------------------------------------

void TQV_ReportDevice::SerialRawLog(std::string_view text, bool end_line) {
  for (const int32_t id : {logger_id_, StreamLoggerId(logger_id_)}) {
    LogWriteRaw(id, text);
    if (end_line) LogEndLine(id);
  }
}

QV_Result TQV_ReportDevice::SerialWriteFailed(const std::string& line, std::string& text) {
  const QV_Result result = SerialWriteErrorResult();
  text = FDevice.LastErrorText();
  LogError(logger_id_, line);
  FDevice.ClearLastError();
  return result;
}

void TQV_ReportDevice::ClearSerialFrame() {
  serial_.FrameBuffer.clear();
  serial_.ByteCount = 0;
  serial_.CheckSum = 0;
  serial_.EscapeAdjustment = 0;
}

QV_Result TQV_ReportDevice::SerialGetReport(std::string& text) {
  text.clear();
  if (FDevice.PeerType() == QV_Peer_ESP) {
    Log(logger_id_, name_ + ".SerialGetReport umschalten auf ESP");
    get_report_ = &TQV_ReportDevice::ESPGetReport;
    process_command_ = &TQV_ReportDevice::BaseProcessCommand;
    return ESPGetReport(text);
  }
  if (!report_turn_) return ProcessCommand(text);

  const std::string op = name_ + ".SerialGetReport";
  const auto write = [this](uint8_t byte) {
    return FDevice.DeviceWrite(std::string(1, static_cast<char>(byte)));
  };
  // The reader's turn is given up here only when a command goes out as the answer to a frame:
  // the command step then reads that command's echo.
  for (;;) {
    std::string got;
    FDevice.DeviceRead(got, 1);
    if (got.empty()) {
      const QV_Result result = NoReportRead("SerialGetReport", text);
      if (result != QV_No_Err) return result;
      const uint64_t now = GetTickMs();
      if (serial_.LastByteTick != 0 && TicksSince(serial_.LastByteTick) > kSerialIdlePollMs) {
        // The board is silent: a partial frame is given up and the board is asked again.
        ClearSerialFrame();
        serial_.LastByteTick = now;
        if (!write(kDeviceFrameEscape)) return SerialWriteFailed(op + " BC", text);
        SerialRawLog("<BC>", false);
      } else if (serial_.LastByteTick == 0) {
        serial_.LastByteTick = now;
      }
      return QV_No_Err;
    }

    const uint8_t c = ByteAt(got, 0);
    serial_.LastByteTick = GetTickMs();
    SerialRawLog(Hex2(c), false);

    if (c == kDeviceFrameEscape) {
      serial_.EscapeAdjustment = -4;
      continue;
    }
    if (c == kIllegal) {
      // Reported at once; the frame being collected goes on with the next call, so that a
      // frame completed after the fault does not come back with an error result.
      text = "SerialGetReport: received illegal $BE";
      LogError(logger_id_, "### " + text);
      return QV_Err_BadFormat;
    }
    if (!IsDeviceFrameEnd(c)) {
      ++serial_.ByteCount;
      if (serial_.ByteCount > kSerialFrameMax) {
        LogError(logger_id_, fmt::format("{} too many bytes received: {}, maximal length: {}", op,
                                         serial_.ByteCount, kSerialFrameMax));
      } else {
        const auto value = static_cast<uint8_t>(c + serial_.EscapeAdjustment);
        serial_.FrameBuffer.push_back(static_cast<char>(value));
        serial_.CheckSum = (serial_.CheckSum + value) & 0xFF;
      }
      serial_.EscapeAdjustment = 0;
      serial_.LastDataByte = c;
      continue;
    }

    if (serial_.FrameBuffer.empty()) {
      // No frame open: the board repeats its end because it missed the answer.
      if (c == serial_.LastEndByte) {
        if (!write(serial_.LastAnswerByte)) {
          return SerialWriteFailed(op + " LastEOL=" + Hex2(serial_.LastAnswerByte), text);
        }
        SerialRawLog("{lA" + Hex2(serial_.LastAnswerByte) + "}", true);
      } else {
        const auto answer = static_cast<uint8_t>(c & 0xFE);
        if (!write(answer)) return SerialWriteFailed(op + " OLD=" + Hex2(answer), text);
        SerialRawLog("{of" + Hex2(answer) + "}", false);
      }
      continue;
    }

    serial_.LastEndByte = c;
    const uint32_t claimed = FrameLength(ByteAt(serial_.FrameBuffer, 0));
    QV_Result result = QV_No_Err;
    if (claimed != serial_.ByteCount || serial_.CheckSum != 0) {
      serial_.LastAnswerByte = static_cast<uint8_t>(c & 0xFE);
      if (write(serial_.LastAnswerByte)) {
        SerialRawLog("{LA" + Hex2(serial_.LastAnswerByte) + "}", false);
      } else {
        result = SerialWriteFailed(op + " LastAckn " + Hex2(serial_.LastAnswerByte), text);
      }
      LogError(
          logger_id_,
          fmt::format("{} LEN or CHK error: LenFound={} LenClaimed={} ChkFound={} ChkClaimed={}",
                      op, serial_.ByteCount, claimed, serial_.CheckSum, serial_.LastDataByte));
    } else {
      serial_.LastAnswerByte = c;
      text = serial_.FrameBuffer.substr(1, serial_.ByteCount - 2);
      ExtractFirmware(text);
      if (text.size() >= 2 && ByteAt(text, 0) == 0x79 && ByteAt(text, 1) == 0x01) {
        FDevice.SetDelayNextCmdMs(0);
        Log(logger_id_, op + " 7901 -> reset cmd delay");
      }
      CheckTimestamps(text, 1);
      std::string command;
      if (!CommandsQueued() || FDevice.GetDelayNextCmdMs() != 0 || !PopCommand(command)) {
        if (write(c)) {
          SerialRawLog("{La" + Hex2(c) + "}", true);
        } else {
          result = SerialWriteFailed(op + " LastEOL=" + Hex2(c), text);
        }
      } else {
        report_turn_ = false;
        serial_.SendCommand = command;
        serial_.SendIndex = 1;
        serial_.Echo.clear();
        const uint8_t first = ByteAt(command, 0);
        if (write(first)) {
          for (const int32_t id : {logger_id_, StreamLoggerId(logger_id_)}) LogEndLine(id);
          SerialRawLog("{Cs" + Hex2(first) + "}", false);
        } else {
          result = SerialWriteFailed(op + " Cmd[1] " + FDevice.CmdToLogText(command), text);
        }
      }
    }
    ClearSerialFrame();
    return result;
  }
}

QV_Result TQV_ReportDevice::ProcessCommandSerial(std::string& text) {
  text.clear();
  const std::string op = name_ + ".ProcessCommandSerial";
  const std::string& command = serial_.SendCommand;
  if (command.empty()) {
    // No command is on its way: nothing to echo.
    report_turn_ = true;
    return QV_No_Err;
  }
  const auto write = [this](uint8_t byte) {
    return FDevice.DeviceWrite(std::string(1, static_cast<char>(byte)));
  };
  for (;;) {
    std::string got;
    FDevice.DeviceRead(got, 1);
    if (got.empty()) return NoReportRead("ProcessCommandSerial", text);
    const uint8_t c = ByteAt(got, 0);
    if (c == serial_.LastEndByte) {
      Log(logger_id_, op + " Ignore LastEOL [" + Hex2(c) + "]");
      continue;
    }
    SerialRawLog("[" + Hex2(c) + "]", false);
    serial_.Echo.push_back(static_cast<char>(c));

    if (serial_.Echo.size() < command.size()) {
      const uint8_t next = ByteAt(command, serial_.SendIndex);
      if (!write(next)) {
        return SerialWriteFailed(
            fmt::format("{} CharCount={} {}", op, serial_.SendIndex, FDevice.CmdToLogText(command)),
            text);
      }
      ++serial_.SendIndex;
      for (const int32_t id : {logger_id_, StreamLoggerId(logger_id_)}) LogEndLine(id);
      SerialRawLog("{cs" + Hex2(next) + "}", false);
      continue;
    }
    if (serial_.Echo != command) {
      // The board heard something else: the command starts over.
      serial_.Echo.clear();
      serial_.SendIndex = 1;
      const uint8_t first = ByteAt(command, 0);
      if (!write(first)) {
        return SerialWriteFailed(
            fmt::format("{} CharCount=1 {}", op, FDevice.CmdToLogText(command)), text);
      }
      const std::string line = op + " EchoErr->{" + Hex2(first) + "}";
      LogError(logger_id_, line);
      LogError(StreamLoggerId(logger_id_), line);
      continue;
    }

    report_turn_ = true;
    const uint8_t first = ByteAt(command, 0);
    if ((first & 0x80) != 0 && first != kCmdPrefix) serial_.CommandAnswer = true;
    serial_.SendCommand.clear();
    serial_.Echo.clear();
    serial_.SendIndex = 1;
    if (!write(serial_.LastAnswerByte)) {
      return SerialWriteFailed(op + " LastAckn=" + Hex2(serial_.LastAnswerByte), text);
    }
    SerialRawLog("{la" + Hex2(serial_.LastAnswerByte) + "}", true);
    return QV_No_Err;
  }
}

// ---- TCP records -----------------------------------------------------------------------------

QV_Result TQV_ReportDevice::TCPGetReport(std::string& text) {
  text.clear();
  if (!report_turn_) return ProcessCommand(text);
  QV_Result result = QV_No_Err;
  const std::string op = name_ + ".TCPGetReport";
  const auto nothing = [&] {
    result = NoReportRead("TCPGetReport", text);
    YieldTurnIfCommandsQueued();
    return result;
  };
  const auto format_error = [&](std::string error_text, const std::string& line) {
    text = std::move(error_text);
    frame_.MissingBF = true;
    LogError(logger_id_, line);
    YieldTurnIfCommandsQueued();
    return QV_Err_BadFormat;
  };

  if (frame_.MissingBF) {
    uint32_t dropped = 0;
    std::string head;
    // The record that failed still starts at the front: the search begins after its start.
    const uint64_t clears = FDevice.ReceiveBuffer().ClearCount();
    uint8_t c = 0;
    if (FDevice.PeekChar(c) && c == kTcpStart && SkipPeeked(1, clears)) {
      dropped = 1;
      head.push_back(static_cast<char>(c));
    }
    if (DropUntil(FDevice, IsTcpStart, false, dropped, head)) frame_.MissingBF = false;
    if (dropped > 0)
      LogError(logger_id_, op + ".missingBF überlesen " + SkippedText(dropped, head));
    if (frame_.MissingBF) return nothing();
  }

  const uint64_t clears = FDevice.ReceiveBuffer().ClearCount();
  const uint32_t held = FDevice.ReceiveCount();
  std::string s;
  FDevice.PeekData(s, std::clamp<uint32_t>(held, 1, kTcpHeadBytes));
  if (s.empty()) return nothing();
  const size_t at01 = s.find(static_cast<char>(kTcpStart));
  const size_t at02 = s.find(static_cast<char>(kTcpLengthEnd));
  // A short head without its length end may still be arriving; a device error meanwhile is
  // reported all the same.
  if (s.size() < kTcpHeadBytes && at02 == std::string::npos) return nothing();
  const size_t i01 = at01 == std::string::npos ? 0 : at01 + 1;
  const size_t i02 = at02 == std::string::npos ? 0 : at02 + 1;
  if (i01 != 1 || i02 < i01) {
    return format_error(
        "GetReport: Format error, no TCP string: " + s,
        fmt::format("{}.FormatError i01={}, i02={}, s={}", op, i01, i02, BytesToHex(s)));
  }
  const std::string_view digits = std::string_view(s).substr(1, i02 - 2);
  uint32_t length = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  const uint64_t size = i02 + uint64_t{length};
  // A record larger than the receive buffer could never be complete.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      size > FDevice.ReceiveBuffer().Size()) {
    return format_error("GetReport: Format error, no TCP string: " + s,
                        op + ".FormatError sub(len)=" + std::string(digits));
  }

  // The whole record is looked at before anything is taken: one split over two segments waits.
  if (FDevice.ReceiveCount() < size) return nothing();
  std::string record;
  FDevice.PeekData(record, static_cast<uint32_t>(size));
  const size_t common = std::min<size_t>(s.size(), size);
  if (record.size() < size || record.compare(0, common, s, 0, common) != 0 ||
      FDevice.ReceiveBuffer().ClearCount() != clears) {
    // The bytes counted a moment ago are gone: the buffer was cleared.
    return format_error("GetReport: Format error, not enough bytes: " + s,
                        fmt::format("{}.FormatError sub empty, subAnz={}", op, size));
  }
  SkipPeeked(static_cast<uint32_t>(size), clears);
  text = record.substr(i02);
  CheckTimestamps(text, 1);
  ignore_next_format_error_ = false;
  if (ReportLogActive()) LogReport(text);
  YieldTurnIfCommandsQueued();
  return QV_No_Err;
}

QV_Result TQV_ReportDevice::TCPArchiveGetReport(std::string& text) {
  text.clear();
  if (!report_turn_) return ProcessCommand(text);
  QV_Result result = QV_No_Err;
  const uint64_t clears = FDevice.ReceiveBuffer().ClearCount();
  uint8_t n = 0;
  if (!FDevice.PeekChar(n)) {
    result = NoReportRead("TCPArchiveGetReport", text);
  } else {
    std::string record;
    FDevice.PeekData(record, n + 1u);
    if (record.size() == n + 1u) {
      text = record.substr(1);
      CheckTimestamps(text, 1);
      SkipPeeked(n + 1u, clears);
      if (ReportLogActive()) LogReport(BytesToHex(record));
    } else {
      text = fmt::format("GetReport: Format error, not enough bytes. Expected: {}", n);
      result = QV_Err_BadFormat;
    }
  }
  YieldTurnIfCommandsQueued();
  return result;
}

// ---- Typed reports ---------------------------------------------------------------------------

QV_Result TQV_ReportDevice::UnknownGetReportStruct(TQV_ReportStruct& report) {
  if (FDevice.PeerType() == QV_Peer_ESP) {
    Log(logger_id_, name_ + ".UnknownGetReportStruct umhängen auf ESP");
    get_report_struct_ = &TQV_ReportDevice::ESPGetReportStruct;
    process_command_struct_ = &TQV_ReportDevice::BaseProcessCommandStruct;
    return ESPGetReportStruct(report);
  }
  ReportStructClear(report);
  return QV_No_Err;
}

}  // namespace qv
