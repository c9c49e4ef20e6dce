// The ESP transmit-report stream: records out of the receive buffer, turned into the byte-coded
// texts of the older Coldfire report form (text form) or into typed reports, with measurement
// supervision, synthesised time stamps, heartbeat supervision and the device-buffer statistic.
#include <fmt/format.h>

#include <array>
#include <exception>

#include "devicelib/device_commands.h"
#include "devicelib/logger.h"
#include "devicelib/report_device.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "devicelib/value_records.h"

namespace qv {

namespace {

// A tools answer is an FHR slice only while the last command asked for one (slices 1-4). The
// device keeps 255 after any other command, so "not 0" alone would send every later tools
// answer to the FHR read.
bool AwaitsFHRSlice(const TQV_BaseDevice& device) {
  const uint8_t slice = device.LastFHRSlice();
  return slice >= 1 && slice <= 4;
}

// FPGA times run from 0 to 19999 and then wrap, so every step between two times is taken modulo
// this value: a 20 ms measurement after 19990 is expected at 10.
constexpr int32_t kFPGACycleMs = 20000;

// Builds a text of the older report form: kind byte, sub byte, payload. The result has at least
// two bytes even without a payload, so ESPGetReport, which leaves out empty items, does not lose
// it.
std::string Coded(uint8_t kind, uint8_t sub, std::string_view rest = {}) {
  std::string s;
  s.reserve(2 + rest.size());
  s.push_back(static_cast<char>(kind));
  s.push_back(static_cast<char>(sub));
  s.append(rest);
  return s;
}

// A report text for the log. A record without a text form of its own (the password answer
// among them) reaches the caller as 0x7F, a blank and its hex text; the caller keeps the bytes,
// the log does not.
std::string SafeReportText(std::string_view text) {
  // Texts shorter than two bytes and those with another second byte, such as the faults coded 0x7F
  // 0xF4, go to the log unchanged.
  if (text.size() < 2 || ByteAt(text, 0) != 0x7F || text[1] != ' ') return std::string(text);
  return std::string(text.substr(0, 2)) + TransmitReportSafeRecordHex(text.substr(2));
}

// The same for the typed form, whose message 0x7F20 carries that hex text.
std::string SafeReportStructText(TQV_ReportStruct& report) {
  if (ReportStructKind(report) != rk_Message || report.Header != 0x7F20) {
    return ReportStructToText(report);
  }
  // The masking works on a copy because the caller still has to receive the report with its own
  // data. The time is carried over separately, after the message has been set.
  TQV_ReportStruct shown = report;
  const std::string hex = TransmitReportSafeRecordHex(ReportStructData(report));
  ReportStructSetMessage(shown, 0x7F20, static_cast<int32_t>(hex.size()), hex);
  ReportStructSetTime(shown, report.Time);
  return ReportStructToText(shown);
}

// The most bytes one bad header can cost. A longer stretch of foreign bytes is dropped over
// several calls, each of which returns QV_Err_BadFormat.
constexpr size_t kResyncWindow = 4096;

// What a typed reader returns with its report: the result of an error, else QV_No_Err.
QV_Result StructResult(const TQV_ReportStruct& report) {
  return ReportStructKind(report) == rk_Error ? report.Result : QV_No_Err;
}

}  // namespace

// ---- Shared helpers --------------------------------------------------------------------------

bool TQV_ReportDevice::LowLevelLogging() const {
  // Asked before a log line with a hex dump is built, so that the conversion costs nothing while
  // the device's switch is off or no log is open.
  return FDevice.LowLevelLog() && LogIsOpen(logger_id_);
}

// Before the version is known (255) the scrambler is taken from the pointer word.
bool TQV_ReportDevice::ScramblerInFlags() const {
  // The comparison with 1 matters: a plain test for non-zero would take the unknown state 255 for
  // new firmware.
  return FDevice.IsNewESPFirmware() == 1;
}

// With all three ticks at 0 the silence is measured afresh: the next whole record sets
// FirstReportTick again in ReadTransmitReport.
void TQV_ReportDevice::ResetSupervisionTicks() {
  esp_.FirstReportTick = 0;
  esp_.LastTimestampTick = 0;
  esp_.LastMeasurementTick = 0;
}

// The sequence reference after a device error that reading the header or the values ran into.
void TQV_ReportDevice::LostReference(QV_Result result) {
  // After an overflow bytes are lost, so the next measurement cannot continue the old sequence.
  // After a disconnect the ticks go too; otherwise the time without a connection would count as
  // silence of the board. Other results leave the state as it is.
  if (result == QV_Err_ReceiveBufferOverflow) esp_.LastFPGATime = -1;
  if (result == QV_DeviceNotConnected) {
    esp_.LastFPGATime = -1;
    ResetSupervisionTicks();
  }
}

// Silence needs both sources to be quiet for more than 5000 ms: a time stamp 6000 ms old with a
// measurement 200 ms old is not overdue. While neither has come, the wait counts from the first
// whole record; once one has come, a tick of 0 for the other counts as silent.
bool TQV_ReportDevice::HeartbeatOverdue() const {
  const auto silent = [](uint64_t tick) {
    return tick == 0 || TicksSince(tick) > kHeartbeatSilenceMs;
  };
  if (esp_.LastTimestampTick == 0 && esp_.LastMeasurementTick == 0) {
    return TicksSince(esp_.FirstReportTick) > kHeartbeatSilenceMs;
  }
  return silent(esp_.LastTimestampTick) && silent(esp_.LastMeasurementTick);
}

// The clock is named only when CheckESP_Timestamp saw a device time of 0 before it had accepted
// any time stamp, so the board was sending stamps but its counter stood still at 0.
std::string TQV_ReportDevice::MissingDataText() const {
  return esp_.ZeroCounterSeen
             ? "Device does not send measurement data: Please check reference clock and re-power!"
             : "Device does not send measurement data: Please check reference!";
}

// ---- Reading one record ----------------------------------------------------------------------

// A header that is not one (wrong magic, more than 24 values) was not written by a transport as
// a whole record: drop up to the next magic, keeping a tail that may begin one.
bool TQV_ReportDevice::DropBadHeader(std::string_view header, std::string& text) {
  LogError(logger_id_,
           name_ + ".ReadTransmitReport invalid Header=" + TransmitReportSafeHex(header));
  std::string window;
  // Peeking leaves the bytes in place until the amount to drop is known. A window shorter than the
  // header just seen means the buffer shrank in between; then nothing is skipped and the error
  // text stays empty.
  FDevice.PeekData(window, std::min<uint32_t>(FDevice.ReceiveCount(), kResyncWindow));
  if (window.size() < header.size()) return false;
  // The search starts at 1, not 0: a header with the right magic but too many values would
  // otherwise be found again, 0 bytes would be dropped and each later call would stop at the same
  // place. Without a further magic, a 4096-byte window whose last 2 bytes may begin one loses 4094
  // bytes.
  const size_t at = window.find(kTransmitReportMagic, 1);
  const size_t drop = at != std::string::npos ? at : window.size() - PartialMagicAtEnd(window);
  FDevice.SkipReceived(static_cast<uint32_t>(drop));
  text = fmt::format("GetReport: invalid transmit report header, {} bytes skipped", drop);
  LogError(logger_id_, fmt::format("{}.ReadTransmitReport skipped {} bytes", name_, drop));
  return true;
}

// Peeks the fixed header, derives the record's size from its value count and then takes header and
// values in one read. QV_No_Err has two meanings: a filled record, or a cleared one when no whole
// record has arrived, so callers must also test TransmitReportIsEmpty. Exceptions are logged and
// passed on.
QV_Result TQV_ReportDevice::ReadTransmitReport(TTransmitReport& record, std::string& text) {
  text.clear();
  std::string& header = peek_bytes_;
  try {
    FDevice.PeekData(header, kTransmitReportHeaderSize);
  } catch (const std::exception& e) {
    LogException(logger_id_, name_ + ".ReadTransmitReport Header failed", e);
    throw;
  }
  try {
    // The device error is asked for here only when no whole header is left, so records that
    // arrived ahead of the error are still delivered first. Nothing has been taken from the buffer
    // at this point.
    if (header.size() < static_cast<size_t>(kTransmitReportHeaderSize)) {
      TransmitReportClear(record);
      const QV_Result result = CheckDeviceError(text);
      if (result != QV_No_Err) {
        const std::string line =
            name_ + ".ReadTransmitReport Header DeviceError(" + ResultToText(result) + ")=" + text;
        // The end of a recording is its normal finish and is logged as information, not as an
        // error.
        if (result == QV_Err_EndOfFile) {
          Log(logger_id_, line);
        } else {
          LogError(logger_id_, line);
        }
        LostReference(result);
        // The caller's text is replaced only after the log line was built, so the log keeps the
        // device's own wording.
        if (result == QV_Err_ReceiveBufferOverflow) text = "Buffer cleared after buffer overflow";
      }
      // The turn passes on even when nothing was read. Otherwise queued commands would wait for as
      // long as the board stays silent.
      YieldTurnIfCommandsQueued();
      return result;
    }

    // The value count at offset 5 is checked together with the magic before it is used, because it
    // decides how many bytes the read below takes.
    const uint8_t count = ByteAt(header, 5);
    if (std::string_view(header).substr(0, 4) != kTransmitReportMagic ||
        count > kTransmitReportMaxValues) {
      TransmitReportClear(record);
      DropBadHeader(header, text);
      YieldTurnIfCommandsQueued();
      return QV_Err_BadFormat;
    }

    // Each value takes 8 bytes, so a record with the maximum of 24 values has 192 bytes after its
    // header.
    const uint32_t size = kTransmitReportHeaderSize + 8u * count;
    std::string& bytes = read_bytes_;
    FDevice.DeviceRead(bytes, size);
    if (bytes.size() < size) {
      TransmitReportClear(record);
      const QV_Result result = CheckDeviceError(text);
      if (result != QV_No_Err) {
        LogError(logger_id_, name_ + ".ReadTransmitReport total DeviceError(" +
                                 ResultToText(result) + ")=" + text);
        LostReference(result);
      }
      // The record was cleared above, so the log line decodes the peeked header into a local one.
      TTransmitReport head;
      head.SetHeaderBytes(header);
      LogError(logger_id_, name_ + ".ReadTransmitReport Header=" +
                               TransmitReportHeaderToText(head, ScramblerInFlags()));
      // The values have not all arrived: nothing is taken and nothing is reported.
      YieldTurnIfCommandsQueued();
      return result;
    }
    record.SetHeaderBytes(bytes);
    record.SetValueBytes(std::string_view(bytes).substr(kTransmitReportHeaderSize));

    if (LowLevelLogging()) {
      const std::string line =
          name_ + ".ReadTransmitReport " + TransmitReportSafeDump(record, ScramblerInFlags());
      // Message words from 0x7F00 up, the range of codes such as 0x7FF2 and 0x7FF7, appear in the
      // log as errors.
      if (TransmitReportIsMessage(record) && record.Word() >= 0x7F00) {
        LogError(logger_id_, line);
      } else {
        Log(logger_id_, line);
      }
    }
    if (FDevice.DeviceType() == QV_BinFile)
      Log(StreamLoggerId(logger_id_), TransmitReportSafeText(record));

    // The third value of a heartbeat holds the board's buffer write and read pointers
    // (32-bit words); a shorter heartbeat carries no fill.
    if (TransmitReportIsType7D(record) && record.ValueCount() >= 3) {
      // The write pointer is the low half and the read pointer the high half, both in words. Write
      // 0x100 and read 0x40 give a fill of 0xC0 words, reported as 768 bytes.
      const uint64_t pointers = record.Value(2);
      const auto write = static_cast<uint32_t>(pointers & 0xFFFFFFFFu);
      const auto read = static_cast<uint32_t>(pointers >> 32);
      uint32_t fill = 0;
      if (write >= read) {
        fill = write - read;
      } else {
        // The write pointer has wrapped, so the buffer size in words is added. With the default
        // 0x80000 bytes that is 0x20000 words: write 0x10 and read 0x1FFF0 give 0x20 words, or 128
        // bytes.
        fill = write + board_buffer_size_ / 4 - read;
        Log(logger_id_, name_ + ".ReadTransmitReport Heartbeat WritePtr=" + IntToHexText(write, 8) +
                            " ReadPtr=" + IntToHexText(read, 8) +
                            " Result=" + IntToHexText(fill, 8));
      }
      FDevice.SetDeviceBufferAmount(fill * 4);
    }
    // Any whole record starts the silence clock, whatever its type. It is set only while it is 0,
    // so later records do not push the start forward.
    if (esp_.FirstReportTick == 0) esp_.FirstReportTick = GetTickMs();
    return QV_No_Err;
  } catch (const std::exception& e) {
    LogException(logger_id_, name_ + ".ReadTransmitReport total failed", e);
    throw;
  }
}

// ---- Time stamps and measurements ------------------------------------------------------------

bool TQV_ReportDevice::CheckESP_Timestamp(const TTransmitReport& record) {
  // The record's word holds the FPGA time in ms and its flags hold the 100 ms counter. Word 5600
  // with counter 1234 gives a device time of 123400 ms and the base 5600 from which
  // AdvanceTimestampCounter goes on.
  const int32_t t = record.Word();
  const uint32_t c = record.Flags();
  time_.Counter100ms = c;
  const int32_t f = t % 100;
  time_.DeviceMs = int64_t{c} * 100 + f;
  esp_.Last100msBase = t / 100 * 100;
  // A stamp off the 100 ms grid is not passed on, but counter, base and device time are already
  // taken over: word 5637 with counter 1234 still sets 123437 ms. The sequence reference is
  // dropped, so the next measurement starts a new one.
  if (f != 0) {
    if (LowLevelLogging()) {
      Log(logger_id_, fmt::format("{}.CheckESP_Timestamp ersten timestamp ignorieren: FPGAtime={} "
                                  "100msCount={} FDeviceMs={}",
                                  name_, t, c, Int64ToStrGrouped(time_.DeviceMs, '.')));
    }
    esp_.LastFPGATime = -1;
    return false;
  }
  FDevice.UpdateRunningSince(time_.DeviceMs);
  // A device time of 0 counts as a sign of life only after an earlier stamp was accepted. A board
  // whose counter stands at 0 from the start therefore still runs into the heartbeat supervision.
  if (esp_.LastTimestampTick != 0 || time_.DeviceMs != 0) {
    esp_.LastTimestampTick = GetTickMs();
    esp_.NoDataReported = false;
  } else {
    esp_.ZeroCounterSeen = true;
  }
  if (FDevice.DeviceType() == QV_BinFile) FileDevice::SetTimestampReceived(FDevice, true);
  return true;
}

// Start, sequence and mode checks shared by both forms. False: no version is known yet and the
// measurement is dropped. A start or sequence fault leaves its text in error_text.
bool TQV_ReportDevice::SuperviseMeasurement(const TTransmitReport& record, const char* op,
                                            std::string& error_text, int& interval_ms,
                                            int32_t& fpga_time) {
  const auto head = [&] { return name_ + "." + op; };
  // Live measurements wait for the version, because interval ends and synthesised stamps depend on
  // it. A recording may go on without one and derives it further down. The check stands before
  // LastMeasurementTick is set, so dropped measurements do not pass for received data in
  // HeartbeatOverdue.
  if (FDevice.DeviceType() != QV_BinFile && version_.VersionString.empty()) {
    Log(logger_id_, head() + " no version string -> ignore measurement");
    return false;
  }
  esp_.LastMeasurementTick = GetTickMs();
  esp_.NoDataReported = false;

  const uint8_t type = record.Type();
  int32_t t = record.Word();
  const int ms = TransmitReportIntervalMs(record);
  interval_ms = ms;

  // 255 means no measurement type seen yet, so the first one is only remembered. A later change
  // drops the sequence reference, and the measurement is then checked for alignment instead of
  // against the time before the change.
  if (esp_.LastModeRate == 255) {
    esp_.LastModeRate = type;
  } else if (esp_.LastModeRate != type) {
    Log(logger_id_, head() + " ModeRate changed old=" + IntToHexText(esp_.LastModeRate, 2) +
                        " new=" + IntToHexText(type, 2));
    esp_.LastFPGATime = -1;
    esp_.LastModeRate = type;
  }
  // For boards below 114 that mark the interval's end, the counter comes with each measurement;
  // AdvanceTimestampCounter leaves it alone in that case.
  if (esp_.FZRVMeasIntervalEnd && version_.FWVersionNumber < 114) {
    time_.Counter100ms = record.Flags();
  }
  // Type 0x60 times are moved back by 1 ms before any check and before they are stored: 100
  // becomes 99, and 0 becomes 19999.
  if (type == 0x60) t = t == 0 ? kFPGACycleMs - 1 : t - 1;

  // Interval indexes 14 and 15 carry no interval: nothing to align or follow.
  if (ms > 0) {
    // A recording without a version gets one from the measurement times. With 20 ms intervals,
    // time 39 closes an interval: ends are marked and 114 is assumed, so no stamps are
    // synthesised. Time 45 lies on neither edge and gives 110. Time 40 decides nothing; the
    // version stays -1 and the next measurement is tried.
    if (FDevice.DeviceType() == QV_BinFile && version_.FWVersionNumber == -1) {
      if ((t + 1) % ms == 0) {
        esp_.FZRVMeasIntervalEnd = true;
        version_.FWVersionNumber = 114;
      } else if (t % ms != 0) {
        esp_.FZRVMeasIntervalEnd = false;
        version_.FWVersionNumber = 110;
      }
      Log(logger_id_, fmt::format("{} FileData FVersion={} FZRVMeasIntervalEnd={}", head(),
                                  version_.FWVersionNumber, BoolText(esp_.FZRVMeasIntervalEnd)));
    }
    // Alignment counts as a fault only while there is no reference; after that the sequence check
    // is the stricter one. With starts marked and 20 ms intervals, a first time of 47 is reported
    // as expected 40, found 47.
    const bool aligned = esp_.FZRVMeasIntervalEnd ? (t + 1) % ms == 0 : t % ms == 0;
    if (!aligned && esp_.LastFPGATime == -1) {
      const int32_t a = t % ms;
      error_text = fmt::format("FPGA time Error, expected={} found={}", t - a, t);
      LogError(logger_id_,
               fmt::format("{} falscher Startwert: {} ms={} aInt={}", head(), error_text, ms, a));
    } else if (esp_.LastFPGATime != -1 && (esp_.LastFPGATime + ms) % kFPGACycleMs != t) {
      // The expected time is the last one plus this record's interval. After 19980 a 20 ms
      // measurement is expected at 0; if 40 arrives, the text says expected 0, found 40.
      error_text = fmt::format("FPGA time Error, expected={} found={}",
                               (esp_.LastFPGATime + ms) % kFPGACycleMs, t);
      LogError(logger_id_, head() + ": " + error_text);
    }
  }
  // The reference moves on after a fault as well, so one gap gives one fault text and the
  // measurements behind it are judged against the new time.
  esp_.LastFPGATime = t;
  fpga_time = t;
  return true;
}

// Runs the supervision for a caller that needs neither interval nor time. It changes the same
// stream state as the readers, so it must not be called for a measurement a reader has already
// handled: the second pass would find the same time again and, with an interval, report a sequence
// fault.
bool TQV_ReportDevice::CheckESP_ZRVMeasurement(std::string& error_text,
                                               const TTransmitReport& record) {
  error_text.clear();
  int ms = 0;
  int32_t t = 0;
  return SuperviseMeasurement(record, "CheckESP_ZRVMeasurement", error_text, ms, t);
}

// Boards below firmware 1.14 send no 100 ms time stamps: the counter is carried on from the
// measurements that mark the start of their interval.
void TQV_ReportDevice::AdvanceTimestampCounter(int32_t t, int ms) {
  // Three cases leave the counter alone: boards from 114 up, intervals above 100 ms, and boards
  // marking the interval's end, whose counter SuperviseMeasurement takes from the record.
  if (version_.FWVersionNumber >= 114 || ms > 100 || esp_.FZRVMeasIntervalEnd) return;
  // Counts the 100 ms steps since the last base, across the cycle's wrap: base 19900 and time 0
  // give -19900, corrected to 100, so the counter rises by 1. Base 500 and time 820 give 3 steps
  // and the new base 800. Within the same 100 ms the counter stays.
  int32_t d = t - esp_.Last100msBase;
  if (d < 0) d += kFPGACycleMs;
  time_.Counter100ms += static_cast<uint32_t>(d / 100);
  esp_.Last100msBase = t / 100 * 100;
}

// A stamp is due on every whole 100 ms step: in front of the measurement that opens it, or
// behind the one that closes it.
TQV_ReportDevice::TStampDue TQV_ReportDevice::StampDue(int32_t t, int ms) const {
  // With 20 ms intervals one measurement in five gets a stamp: the one at 300 gets it in front
  // when starts are marked, the one at 299 gets it behind when ends are marked.
  if (version_.FWVersionNumber >= 114 || ms > 100) return TStampDue::None;
  if (!esp_.FZRVMeasIntervalEnd) return t % 100 == 0 ? TStampDue::Before : TStampDue::None;
  return (t + 1) % 100 == 0 ? TStampDue::After : TStampDue::None;
}

void TQV_ReportDevice::UpdateMeasurementDeviceMs(int32_t t) {
  // The time stays at -1 until a time stamp has set it. After that, counter 1234 and FPGA time
  // 5640 give 123440 ms, so the counter must have been brought up to date first.
  if (time_.DeviceMs >= 0) time_.DeviceMs = int64_t{time_.Counter100ms} * 100 + t % 100;
}

// ---- Text form -------------------------------------------------------------------------------

void TQV_ReportDevice::HandleESPMessage(const TTransmitReport& record, std::string& text,
                                        bool& done) {
  switch (record.Word()) {
    case 0x7001:
      // The version has arrived, so a request for it at the front of the queue would only bring a
      // repeat.
      if (RemoveQueuedVersionCommand()) {
        Log(logger_id_, name_ + ".ESPGetReport version received -> delete version cmd");
      }
      if (version_received_) {
        if (LowLevelLogging()) {
          Log(logger_id_,
              name_ + ".ESPGetReport Ignore multiple version string: " + BytesToHex(text));
        }
        // The empty text is left out when ESPGetReport collects its items, so the repeated version
        // reaches nobody.
        text.clear();
      } else if (!ESPExtractFirmware(text)) {
        // The text did not parse and stays as it came. With done set, ESPGetReport returns it at
        // once and skips its remaining steps.
        RepeatVersionRequest(".ESPGetReport");
        done = true;
      } else {
        Log(logger_id_, name_ + ".ESPGetReport" + VersionLogText());
        version_received_ = true;
        // The caller gets a text built from the parsed fields, not the board's own string.
        text = Coded('p', 0x01, VersionText());
      }
      break;
    case 0x7020:
    case 0x7022:
      esp_.LastFPGATime = -1;
      break;
    default:
      if (DropAfterStatusMessage(
              record.Word(), text,
              ".ESPGetReport StatusTBO -> ignore 7FF2 Transmit Buffer Overflow")) {
        text.clear();
      }
      break;
  }
}

bool TQV_ReportDevice::DropAfterStatusMessage(uint16_t code, std::string_view payload,
                                              std::string_view drop_line) {
  // Every code handled here makes the next measurement start a new sequence. Other codes change
  // nothing and are passed on.
  switch (code) {
    case 0x7F21:
    case 0x7F51:
      esp_.LastFPGATime = -1;
      return false;
    case 0x7FF8:
    case 0x7FF9:
      esp_.LastFPGATime = -1;
      // 0x7FF9 stops and 0x7FF8 resumes. While stopped, missing measurements are expected and the
      // heartbeat supervision keeps quiet.
      esp_.MeasurementStopped = code == 0x7FF9;
      return false;
    case 0x7FF2:
      esp_.LastFPGATime = -1;
      // 0x7FF2 with any other text is passed on as an ordinary message and is not counted as an
      // overflow.
      if (payload.find("Transmit Buffer Overflow") == std::string_view::npos) return false;
      // The board can announce one overflow twice: as a status record, counted where it is read,
      // and as this message. The flag joins the pair, so the overflow counts once; it is cleared
      // here, so a later message stands for a new overflow.
      if (esp_.TBOStatusSeen) {
        // The status record announced this overflow already.
        Log(logger_id_, name_ + std::string(drop_line));
        esp_.TBOStatusSeen = false;
        return true;
      }
      FDevice.AddTransmitBufferOverflow();
      return false;
    default:
      return false;
  }
}

// One record gives the caller up to four items, returned one per call in this order:
//   1. a connection the transport restored (QV_No_Err_Recovered with its text), at once;
//   2. a stream fault: 0x7F 0xF4 (measurement start or sequence) or 0x7F 0xF7 (missing data);
//   3. the record's own text, with a synthesised time stamp in front of it when the stamp
//      opens the measurement's interval, or behind it when it closes the interval.
// Empty items are left out. The first item is the text of this call; the others wait in
// SavedReports, which the next calls return before they read anything new.
QV_Result TQV_ReportDevice::ESPGetReport(std::string& text) {
  // While the turn is with the commands, this call reads nothing from the stream and its text is
  // what the command step gives.
  if (!report_turn_) return ProcessCommand(text);
  text.clear();
  // Saved items belong to a record already read, so they go out before a new one is taken;
  // otherwise stamps and measurements would change places.
  if (!SavedReports.empty()) {
    text = std::move(SavedReports.front());
    SavedReports.pop_front();
    if (LowLevelLogging()) {
      Log(logger_id_, name_ + ".ESPGetReport saved data=" + BytesToHex(SafeReportText(text)));
    }
    return QV_No_Err;
  }

  TTransmitReport& record = record_;
  QV_Result result = ReadTransmitReport(record, text);
  // An empty record with QV_No_Err is the normal case of nothing complete yet. The caller gets an
  // empty text and tries again.
  if (result != QV_No_Err || TransmitReportIsEmpty(record)) return result;

  try {
    if (TransmitReportIsType71(record)) {
      const std::string s = TransmitReportGetText(record);
      // The length tells the answers apart: four bytes are one kind of their own. Longer or
      // shorter ones are an FHR slice or scaled values, depending on what the last command asked
      // for.
      if (s.size() == 4) {
        text = Coded('p', 0x19, s);
      } else {
        text = Coded('y', AwaitsFHRSlice(FDevice) ? 0x02 : 0x01, s);
      }
    } else {
      text = TransmitReportToTextReport(record, ScramblerInFlags());
    }

    std::string fault;
    std::string stamp_before;
    std::string stamp_after;
    if (TransmitReportIsTimestamp(record)) {
      // Only the text is cleared, without a return, so that a restored connection is still
      // reported and the turn still passes on.
      if (!CheckESP_Timestamp(record)) text.clear();
    } else if (TransmitReportIsMeasurement(record)) {
      int ms = 0;
      int32_t t = 0;
      // A measurement dropped for want of a version ends the call here, before any stamp or
      // counter is touched.
      if (!SuperviseMeasurement(record, "ESPGetReport", fault, ms, t)) {
        text.clear();
        return QV_No_Err;
      }
      if (!fault.empty()) fault = Coded(0x7F, 0xF4, fault);
      // The order matters: the counter first moves up to this measurement, then the stamp takes
      // it, and the device time follows from it. With base 200 and counter 12, a measurement
      // starting at 300 raises the counter to 13, the stamp in front says 13 and the device time
      // becomes 1300 ms.
      AdvanceTimestampCounter(t, ms);
      const TStampDue due = StampDue(t, ms);
      if (due != TStampDue::None) {
        // A stamp behind the measurement marks the start of the next 100 ms and so is one ahead of
        // the counter: with counter 12 and time 299 it says 13.
        const uint32_t counter = time_.Counter100ms + (due == TStampDue::After ? 1 : 0);
        std::string& stamp = due == TStampDue::Before ? stamp_before : stamp_after;
        stamp = MakeTimestampMessage(counter);
        if (LowLevelLogging()) {
          Log(logger_id_, name_ + ".ESPGetReport create QVtimestampReport=" + BytesToHex(stamp));
        }
      }
      UpdateMeasurementDeviceMs(t);
    } else if (TransmitReportIsMessage(record)) {
      bool done = false;
      HandleESPMessage(record, text, done);
      if (done) return QV_No_Err;
    } else if (TransmitReportIsType7D(record)) {
      // Silence is noticed only when a heartbeat arrives. NoDataReported limits the fault to one
      // per silent period; the next measurement or accepted time stamp clears it. Tools mode and a
      // stopped measurement are exempt.
      if (!FDevice.ToolsMode() && !esp_.NoDataReported && !esp_.MeasurementStopped &&
          HeartbeatOverdue()) {
        LogError(logger_id_,
                 name_ + ".ESPGetReport.Heartbeat: no measurement/timestamp received -> 7FF7");
        const std::string missing = MissingDataText();
        LogError(logger_id_, name_ + ".ESPGetReport: " + missing);
        fault = Coded(0x7F, 0xF7, missing);
        esp_.NoDataReported = true;
        ResetSupervisionTicks();
      }
    } else if (TransmitReportIsTransmitBufferOverflow(record)) {
      // The overflow is counted here and the flag is left for the matching 0x7FF2 message, which
      // is then dropped and not counted again.
      esp_.TBOStatusSeen = true;
      FDevice.AddTransmitBufferOverflow();
      esp_.LastFPGATime = -1;
    }

    // The array's order is the order in which the caller sees the items. Each string is moved, not
    // copied, either into this call's text or into SavedReports.
    std::array<std::string*, 4> items = {&fault, &stamp_before, &text, &stamp_after};
    std::string first;
    bool have_first = false;
    // The error is only looked at here and taken later by CheckDeviceError. When a connection was
    // restored, all items are saved, because this call's text must be the restoration itself.
    const bool recovered = FDevice.LastError() == QV_No_Err_Recovered;
    for (std::string* item : items) {
      if (item->empty()) continue;
      if (!recovered && !have_first) {
        first = std::move(*item);
        have_first = true;
      } else {
        SavedReports.push_back(std::move(*item));
      }
    }
    text = std::move(first);
    if (recovered) result = CheckDeviceError(text);

    // The message that belongs to a status record clears the flag while it is handled. If the flag
    // is still set behind another record, the pair did not come together; clearing it keeps a
    // later message from being dropped wrongly.
    if (esp_.TBOStatusSeen && !TransmitReportIsTransmitBufferOverflow(record)) {
      LogError(logger_id_, name_ + ".ESPGetReport Status TransmitBufferOverflow ohne 7FF2");
      esp_.TBOStatusSeen = false;
    }
    YieldTurnIfCommandsQueued();
    return result;
  } catch (const std::exception& e) {
    LogException(logger_id_, name_ + "ESPGetReport.finishReport", e);
    throw;
  }
}

// ---- Typed form ------------------------------------------------------------------------------

void TQV_ReportDevice::PutReportStructFront(const TQV_ReportStruct& report) {
  // A full ring drops the new report with an error line, since moving the read position back would
  // overwrite the newest unread one.
  if (pending_count_ == kPendingReportCount) {
    LogError(logger_id_, fmt::format("{}.PutReportStruct: {} reports pending, report dropped",
                                     name_, pending_count_));
    return;
  }
  // Steps the read position back by one slot. Adding the ring size first keeps the unsigned value
  // from falling below 0: position 0 becomes 15.
  pending_read_ = (pending_read_ + kPendingReportCount - 1) % kPendingReportCount;
  PendingReports[pending_read_] = report;
  ++pending_count_;
}

// True means the caller passes on a version report, and that includes a version that did not
// parse, for which the board is asked again. False means a repeat of a known version, to be
// dropped.
bool TQV_ReportDevice::CheckESP_Version(std::string_view payload) {
  if (RemoveQueuedVersionCommand()) {
    Log(logger_id_, name_ + ".CheckESP_Version version received -> delete version cmd");
  }
  if (version_received_) {
    if (LowLevelLogging()) {
      Log(logger_id_,
          name_ + ".CheckESP_Version Ignore multiple version string: " + BytesToHex(payload));
    }
    return false;
  }
  // The parser expects the text form with its two lead bytes, which a typed record's payload
  // lacks.
  if (ESPExtractFirmware(Coded('p', 0x01, payload))) {
    Log(logger_id_, name_ + ".CheckESP_Version" + VersionLogText());
    version_received_ = true;
  } else {
    RepeatVersionRequest(".CheckESP_Version");
  }
  return true;
}

// The count belongs to one open of the device. A changed OpenCount starts it again, so a
// reconnected board gets its full number of requests.
void TQV_ReportDevice::RepeatVersionRequest(std::string_view op) {
  const std::string head = name_ + std::string(op);
  if (const uint32_t open = FDevice.OpenCount(); open != version_repeat_open_) {
    version_repeat_open_ = open;
    version_repeats_ = 0;
  }
  // With a limit of 3, the first three invalid answers each bring a new request. The fourth logs
  // that it gives up and raises the count to 4, so later ones return without another log line.
  if (version_repeats_ >= kVersionRequestRepeats) {
    // A board whose version never parses is not asked without end.
    if (version_repeats_ == kVersionRequestRepeats) {
      ++version_repeats_;
      LogError(logger_id_, fmt::format("{} version request given up after {} invalid answers", head,
                                       kVersionRequestRepeats));
    }
    return;
  }
  ++version_repeats_;
  LogError(logger_id_, head + " invalid version string -> send cmd");
  // The request is written straight to the device and passes by the command queue, so it waits
  // neither for the turn nor for commands ahead of it.
  if (!FDevice.DeviceWrite(std::string(kCmdVersionRequest))) {
    LogError(logger_id_, head + " version request failed");
  }
}

// Reads the FPGA time and the 100 ms counter from the reader's state. SuperviseMeasurement,
// AdvanceTimestampCounter and UpdateMeasurementDeviceMs must therefore have run for this same
// record before.
void TQV_ReportDevice::ESPGenerateTimestamps(TQV_ReportStruct& report,
                                             const TTransmitReport& record,
                                             const TQV_ReportStruct& measurement) {
  const TStampDue due = StampDue(esp_.LastFPGATime, TransmitReportIntervalMs(record));
  if (due == TStampDue::None) {
    report = measurement;
    return;
  }
  const bool before = due == TStampDue::Before;
  TQV_ReportStruct stamp;
  // The message carries the counter of the 100 ms edge, while the report's time is the
  // measurement's device time: at counter 12 and FPGA time 299 they are 13 and 1299 ms.
  ReportStructSetMessage7016(stamp, time_.Counter100ms + (before ? 0 : 1));
  ReportStructSetTime(stamp, time_.DeviceMs);
  if (LowLevelLogging()) {
    Log(logger_id_,
        name_ + ".ESPGenerateTimestamps create timestampReport=" + ReportStructToText(stamp));
  }
  const TQV_ReportStruct& first = before ? stamp : measurement;
  const TQV_ReportStruct& second = before ? measurement : stamp;
  // A restored connection comes first, so both reports are stored in their order and the error is
  // returned. CheckDeviceError takes the error here, which keeps ESPGetReportStruct from handling
  // it a second time.
  if (FDevice.LastError() == QV_No_Err_Recovered) {
    PutReportStruct(first);
    PutReportStruct(second);
    std::string text;
    const QV_Result result = CheckDeviceError(text);
    ReportStructSetError(report, result, text);
    Log(logger_id_,
        name_ + ".ESPGenerateTimestamps save ZRV- and" + " timestampReport, return error message");
    return;
  }
  report = first;
  PutReportStruct(second);
  Log(logger_id_,
      before ? name_ + ".ESPGenerateTimestamps save ZRV-Report," + " return timeReport"
             : name_ + ".ESPGenerateTimestamps save timestampReport," + " return ZRV-Report");
}

void TQV_ReportDevice::CheckESP_Heartbeat(TQV_ReportStruct& report,
                                          const TQV_ReportStruct& heartbeat) {
  if (esp_.NoDataReported || esp_.MeasurementStopped || !HeartbeatOverdue()) {
    report = heartbeat;
    return;
  }
  // The heartbeat is not lost: it waits in the ring and follows the fault on a later call.
  PutReportStruct(heartbeat);
  const std::string missing = MissingDataText();
  ReportStructSetMessage(report, 0x7FF7, static_cast<int32_t>(missing.size()), missing);
  ReportStructSetTime(report, time_.DeviceMs);
  LogError(logger_id_, name_ + ".CheckESP_Heartbeat: no measurement/timestamp received -> 7FF7");
  LogError(logger_id_, name_ + ".CheckESP_Heartbeat: " + ReportStructToText(report));
  esp_.NoDataReported = true;
  ResetSupervisionTicks();
}

void TQV_ReportDevice::FHRAnswerStruct(std::string_view payload, TQV_ReportStruct& report) {
  std::string result;
  FDevice.Check7902Report(result, payload);
  // An empty result gives the caller a cleared report, so there is nothing to pass on for this
  // slice.
  if (result.empty()) {
    ReportStructClear(report);
    return;
  }
  // The first six bytes are not part of the report's data. The minimum keeps substr from throwing
  // when the result is shorter; the data is then empty.
  const std::string_view data = std::string_view(result).substr(std::min<size_t>(6, result.size()));
  ReportStructSetMessage(report, 0x7902, static_cast<int32_t>(data.size()), data);
}

void TQV_ReportDevice::ScaledValuesStruct(std::string_view payload, TQV_ReportStruct& report) {
  // The report carries 24 doubles whatever the payload's length; the array starts at zero.
  std::array<double, 24> values{};
  DecodeScaledValues(values, payload, FDevice.ScaleDivisor());
  ReportStructSetDoubles(report, 0x7901, static_cast<int32_t>(values.size()), values);
}

namespace {

void SetMessage(TQV_ReportStruct& report, uint16_t code, std::string_view data = {}) {
  ReportStructSetMessage(report, code, static_cast<int32_t>(data.size()), data);
}

void SetRecordDoubles(TQV_ReportStruct& report, uint16_t code, const TTransmitReport& record) {
  std::array<double, kTransmitReportMaxValues> values{};
  // The count is limited to the array's size, because it also sets the length of the span handed
  // on.
  const int count = std::min<int>(record.ValueCount(), kTransmitReportMaxValues);
  for (int i = 0; i < count; ++i) values[i] = TransmitReportValueFloat(record, i);
  ReportStructSetDoubles(report, code, count, std::span<const double>(values.data(), count));
}

}  // namespace

// The typed report of one record; done: the call ends here (a dropped measurement).
void TQV_ReportDevice::TypedRecord(const TTransmitReport& record, TQV_ReportStruct& report,
                                   bool& done) {
  // Turns one record into one typed report. Where it yields two, such as a fault with its
  // measurement, the second goes into the pending ring. A cleared report without done means that
  // nothing is returned, but the caller's closing steps still run.
  const std::string payload = TransmitReportGetText(record);
  if (TransmitReportIsType71(record)) {
    if (payload.size() == 4) {
      SetMessage(report, 0x7019, payload);
    } else if (AwaitsFHRSlice(FDevice)) {
      FHRAnswerStruct(payload, report);
    } else {
      ScaledValuesStruct(payload, report);
    }
  } else if (TransmitReportIsMeasurement(record)) {
    std::string fault;
    int ms = 0;
    int32_t t = 0;
    if (!SuperviseMeasurement(record, "CheckESP_ZRVMeasurement", fault, ms, t)) {
      ReportStructClear(report);
      done = true;
      return;
    }
    // Counter and device time move on before the fault is looked at, so a stamp left out because
    // of a fault does not put the following ones out of step.
    AdvanceTimestampCounter(t, ms);
    UpdateMeasurementDeviceMs(t);
    TQV_ReportStruct measurement;
    SetRecordDoubles(measurement, TransmitReportMeasHeader(record, ScramblerInFlags()), record);
    ReportStructSetTime(measurement, time_.DeviceMs);
    if (!fault.empty()) {
      // A start or sequence fault comes first; the measurement follows, without a stamp.
      PutReportStruct(measurement);
      SetMessage(report, 0x7FF4, fault);
    } else {
      ESPGenerateTimestamps(report, record, measurement);
    }
  } else if (TransmitReportIsType77(record)) {
    SetRecordDoubles(report, 0x7900, record);
  } else if (TransmitReportIsType74(record)) {
    std::string s;
    for (int i = 0; i < std::min<int>(record.ValueCount(), kTransmitReportMaxValues); ++i) {
      // Each value adds a blank and eight hex digits of its low 32 bits; the high half is left
      // out.
      s += ' ' + IntToHexText(record.Value(i) & 0xFFFFFFFFu, 8);
    }
    SetMessage(report, 0x7100, s);
  } else if (TransmitReportIsTimestamp(record)) {
    if (CheckESP_Timestamp(record)) {
      ReportStructSetMessage7016(report, time_.Counter100ms);
      ReportStructSetTime(report, time_.DeviceMs);
    } else {
      ReportStructClear(report);
    }
  } else if (TransmitReportIsMessage(record)) {
    const uint16_t code = record.Word();
    SetMessage(report, code, payload);
    switch (code) {
      case 0x7001:
        // On true the report is filled again from the parsed fields and so replaces the board's
        // own text set above.
        if (CheckESP_Version(payload)) {
          SetMessage(report, 0x7001, VersionText());
        } else {
          ReportStructClear(report);
        }
        break;
      default:
        if (DropAfterStatusMessage(code, payload,
                                   ".ESPGetReportStruct ignore 7FF2 TransmitBufferOverflow")) {
          ReportStructClear(report);
        }
        break;
    }
  } else if (TransmitReportIsNVSKeyB(record)) {
    // Index 0 holds the scaled values; the other indexes are slices of the FHR answer.
    if (TransmitReportNVSIndexB(record) != 0) {
      FHRAnswerStruct(payload, report);
    } else {
      ScaledValuesStruct(payload, report);
    }
  } else if (TransmitReportIsNVSKeyI5(record)) {
    SetMessage(report, 0x7019, payload);
  } else if (TransmitReportIs7020(record)) {
    const bool in_flags = ScramblerInFlags();
    // The scrambler goes in from bit 4 up and, where it comes from the flags, the two further flag
    // bits are added from bit 6 up: scrambler 1 with bits 2 gives 16 + 128 = 0x90.
    int header = TransmitReportScrambler(record, in_flags) * 16;
    if (in_flags) header += TransmitReportFlagBits23(record) * 64;
    const char data[] = {static_cast<char>(record.Word() & 0xFF), static_cast<char>(header)};
    // The length is given explicitly because either byte may be 0, which would end a plain C
    // string early.
    SetMessage(report, 0x7020, std::string_view(data, 2));
    esp_.LastFPGATime = -1;
  } else if (TransmitReportIsBufferCleared(record)) {
    SetMessage(report, 0x7022);
    esp_.LastFPGATime = -1;
  } else if (TransmitReportIsTooManyUsers(record)) {
    SetMessage(report, 0x7FFA, "Too many users");
  } else if (TransmitReportIsStatusFD(record)) {
    SetMessage(report, 0x7EFE);
  } else if (TransmitReportIsStatusFB(record)) {
    SetMessage(report, 0x7EFD);
  } else if (TransmitReportIsTransmitBufferOverflow(record)) {
    SetMessage(report, 0x7FF2, "Transmit Buffer Overflow");
    esp_.TBOStatusSeen = true;
    esp_.LastFPGATime = -1;
    FDevice.AddTransmitBufferOverflow();
  } else if (TransmitReportIsType7D(record)) {
    std::array<uint64_t, kTransmitReportMaxValues> slots{};
    const int count = std::min<int>(record.ValueCount(), kTransmitReportMaxValues);
    for (int i = 0; i < count; ++i) slots[i] = record.Value(i);
    TQV_ReportStruct heartbeat;
    ReportStructSetInt32Values(heartbeat, 0x7EFF, count,
                               std::span<const uint64_t>(slots.data(), count));
    ReportStructSetTime(heartbeat, time_.DeviceMs);
    CheckESP_Heartbeat(report, heartbeat);
  } else {
    // Records of no known type still reach the caller, as hex text without their first four bytes.
    // This is the 0x7F20 form that SafeReportStructText rewrites for the log.
    const std::string bytes = TransmitReportToString(record);
    SetMessage(report, 0x7F20, BytesToHex(std::string_view(bytes).substr(4)));
  }
}

// The turn is asked first, so waiting commands go ahead of pending reports. When it returns false,
// the report was cleared by TakeReportStruct, and a reader that then finds nothing new can return
// it as it is.
bool TQV_ReportDevice::TurnOrPendingStruct(TQV_ReportStruct& report, std::string_view op) {
  if (!report_turn_) {
    ProcessCommandStruct(report);
    return true;
  }
  TakeReportStruct(report);
  if (ReportStructKind(report) == rk_None) return false;
  if (LowLevelLogging()) {
    Log(logger_id_, name_ + std::string(op) + " saved report=" + SafeReportStructText(report));
  }
  return true;
}

// Records are turned into reports by their type and word; a connection the transport
// restored is reported before every report produced with it, and reports beyond the one
// returned wait in PendingReports (which holds nothing when a new record is read).
QV_Result TQV_ReportDevice::ESPGetReportStruct(TQV_ReportStruct& report) {
  if (TurnOrPendingStruct(report, ".ESPGetReportStruct")) return StructResult(report);

  TTransmitReport record;
  std::string text;
  const QV_Result result = ReadTransmitReport(record, text);
  if (result != QV_No_Err) {
    ReportStructSetError(report, result, text);
    // An error carries the last known device time, which is -1 before the first time stamp.
    ReportStructSetTime(report, time_.DeviceMs);
    if (LowLevelLogging()) {
      LogError(logger_id_, name_ + ".ESPGetReportStruct SetError " + ReportStructToText(report));
    }
    return result;
  }
  if (TransmitReportIsEmpty(record)) return QV_No_Err;

  try {
    bool done = false;
    TypedRecord(record, report, done);
    if (done) return QV_No_Err;
    // A cleared report gets no time; its kind stays rk_None and the caller sees that this call
    // brought nothing.
    if (ReportStructKind(report) != rk_None) ReportStructSetTime(report, time_.DeviceMs);
    if (esp_.TBOStatusSeen && !TransmitReportIsTransmitBufferOverflow(record)) {
      LogError(logger_id_, name_ + ".ESPGetReportStruct Status TransmitBufferOverflow ohne 7FF2");
      esp_.TBOStatusSeen = false;
    }
    // TypedRecord may already have put a second report into the ring, so this one goes in front of
    // it. A fault with its measurement then comes out as restoration, fault, measurement. With a
    // synthesised stamp the error was already taken in ESPGenerateTimestamps, and this branch is
    // skipped.
    if (FDevice.LastError() == QV_No_Err_Recovered) {
      if (ReportStructKind(report) != rk_None) PutReportStructFront(report);
      std::string error_text;
      const QV_Result recovered = CheckDeviceError(error_text);
      ReportStructSetError(report, recovered, error_text);
      Log(logger_id_, name_ + ".ESPGetReportStruct QV_No_Err_Recovered vorziehen");
    }
    YieldTurnIfCommandsQueued();
    return StructResult(report);
  } catch (const std::exception& e) {
    LogException(logger_id_, name_ + "ESPGetReportStruct.finishReport", e);
    throw;
  }
}

QV_Result TQV_ReportDevice::BQWGetReportStruct(TQV_ReportStruct& report) {
  if (TurnOrPendingStruct(report, ".BQWGetReportStruct")) return StructResult(report);
  // The handler works only with a device that is also a block source; for another device the cast
  // gives null and each call returns an internal error.
  auto* source = dynamic_cast<TQV_BQWSource*>(&FDevice);
  if (source == nullptr) {
    ReportStructSetError(report, QV_DLL_internalError, "no BQW device");
    LogError(logger_id_, name_ + ".BQWGetReportStruct: no BQW device");
    return QV_DLL_internalError;
  }
  TQV_BQWSource::TBlock block;
  const QV_Result fetched = source->GetBQWBlock(block);
  if (fetched != QV_No_Err) {
    std::string text;
    // The device's own error has priority because its text comes with it. The library's result is
    // used when the device left none, so a failed fetch does not end as QV_No_Err.
    QV_Result result = CheckDeviceError(text);
    if (result == QV_No_Err) result = fetched;
    // Callers see one overflow code for both kinds of stream.
    if (result == QV_BQW_BufferToSmall) result = QV_Err_ReceiveBufferOverflow;
    ReportStructSetError(report, result, text);
  } else if (block.Count > 0) {
    // A block with Count 0 skips this part and returns the cleared report with QV_No_Err. Any kind
    // other than phases and 32-bit values is read from the doubles.
    switch (block.Kind) {
      case rk_Phase:
        ReportStructSetPhases(report, block.Header, block.Count, block.Phases);
        break;
      case rk_Int32:
        ReportStructSetInt32Values(report, block.Header, block.Count, block.Int32Pairs);
        break;
      default:
        ReportStructSetDoubles(report, block.Header, block.Count, block.Doubles);
        break;
    }
    if (time_.DeviceMs == -1) {
      Log(logger_id_, name_ + ".BQWGetReportStruct set first FDeviceMs=" +
                          Int64ToStrGrouped(block.TimeMs, '.'));
    }
    // Here the device time comes with each block and is taken as it is, without counter or FPGA
    // time. The log line above appears only for the first one.
    time_.DeviceMs = block.TimeMs;
    ReportStructSetTime(report, time_.DeviceMs);
  }
  YieldTurnIfCommandsQueued();
  return StructResult(report);
}

}  // namespace qv
