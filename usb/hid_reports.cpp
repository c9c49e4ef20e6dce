/*
 * Moves reports between a USB HID board and its device object. Opening claims and resets the port
 * and sizes the buffers; HIDOpenThread then resumes the parked reader thread or starts a new one.
 * Incoming reports land in one shared buffer, are checked, joined when a message spans several,
 * and come out as a length byte followed by the payload. Outgoing commands get a length byte in
 * front and are cut into padded reports. Opening, closing and destruction stop the reader first,
 * because it works on the same port and buffers.
 */
#include "usb/hid_reports.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "devicelib/base_device.h"
#include "devicelib/byte_order.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"

namespace qv {
namespace {

// Payload bytes shown in full up to this count; beyond it the first and last 16.
constexpr size_t kDumpFullPayload = 59;
constexpr size_t kDumpPayloadEnds = 16;

}  // namespace

THIDReportAccess::THIDReportAccess(TQV_BaseDevice& device, IHidReportUser& user)
    : device_(device), user_(user), logger_id_(device.LoggerID()) {}

// The thread goes before the port: its callbacks hold a pointer to this object and read and write
// through port_.
THIDReportAccess::~THIDReportAccess() {
  if (hid_thread_) EndThread();
  hid_thread_.reset();
  port_.reset();
}

// ---- Opening and closing ---------------------------------------------------------------------

bool THIDReportAccess::HIDOpen() {
  // The reader must not be inside port_ while it is replaced. It stays parked afterwards, even
  // when the open fails, until HIDOpenThread resumes it.
  ParkThread();
  // A board still open here would refuse the second claim.
  port_.reset();
  try {
    // The port stays local until its reset has succeeded. After a failed reset port_ is therefore
    // empty, and later reads and writes fail at their own check.
    std::unique_ptr<IHidPort> port =
        UsbBackend().OpenHid(logger_id_, user_.VID(), user_.PID(), user_.SerialNumber());
    try {
      port->Reset();
    } catch (const std::exception& e) {
      LogException(logger_id_, "LibUsb QV_HID device reset", e);
      throw;
    }
    Log(logger_id_, "LibUsb QV_HID device reset");
    port_ = std::move(port);
  } catch (const std::exception& e) {
    // Sub-code 6 stands for "the open failed", not for an errno: the text keeps the cause.
    device_.SetLastError(QV_System_Err, 6,
                         "Error open Quiv device \"" + user_.GetDisplayName() + "\": " + e.what());
    // The last error is set on every failed attempt, but the log line is written only while the
    // user's flag is unset, so repeated attempts do not fill the log.
    if (!user_.HidOpenErrorLogged()) {
      LogError(logger_id_, "### " + device_.LastErrorText() + " ###");
    }
    user_.SetHidOpenErrorLogged();
    return false;
  }
  input_report_length_ = port_->InputReportLength();
  output_report_length_ = std::max<uint32_t>(port_->OutputReportLength(), 2);
  report_buffer_.assign(input_report_length_, '\0');
  // The first report after an open has no predecessor, so its counter is not compared.
  last_counter_ = kNoCounter;
  device_.ClearLastError();
  return true;
}

// Needs an existing thread. The flag makes a HIDReadReport that is still collecting follow-up
// reports give up, so the join does not wait for them; it is cleared after the join, or later
// joined reads would give up too.
void THIDReportAccess::EndThread() {
  stop_reading_.store(true);
  hid_thread_->TerminateAndJoin();
  stop_reading_.store(false);
}

// Works like EndThread, but the thread object survives suspended, so that HIDOpenThread can resume
// it.
void THIDReportAccess::ParkThread() {
  if (!hid_thread_) return;
  stop_reading_.store(true);
  hid_thread_->SuspendAndWait();
  stop_reading_.store(false);
}

void THIDReportAccess::HIDOpenThread() {
  if (hid_thread_ && !hid_thread_->Suspended()) {
    // A thread still reading must be gone before another one reads the same board.
    EndThread();
    hid_thread_.reset();
  }
  if (hid_thread_) {
    hid_thread_->Resume();
    return;
  }
  hid_thread_ = std::make_unique<THIDThread>(
      device_, true, [this](std::string& data) { return HIDReadReport(data); },
      [this](const std::string& report) { return HIDWriteReport(report); }, GetHIDReportSize());
}

void THIDReportAccess::HIDCloseThread() {
  if (!hid_thread_) return;
  Log(logger_id_, "UsbDevice.HIDCloseThread");
  EndThread();
  Log(logger_id_, "UsbDevice.HIDCloseThread: HIDThread.Free");
  hid_thread_.reset();
}

bool THIDReportAccess::HIDClose() {
  ParkThread();
  if (port_) {
    port_.reset();
    Log(logger_id_, "HID Device closed " + user_.GetDisplayName());
  }
  report_buffer_.clear();
  return true;
}

// ---- Reading ---------------------------------------------------------------------------------

bool THIDReportAccess::HIDReadOneReport(uint32_t& count) {
  // Zeroed first, so that the caller sees 0 when there is no port.
  count = 0;
  if (!port_) return false;
  if (port_->Read(report_buffer_, input_report_length_, count)) return true;
  const int32_t code = port_->GetLastErrorCode();
  device_.SetOSError(static_cast<uint32_t>(code), "HIDReadOneReport: Read failed");
  LogError(logger_id_, "### " + device_.LastErrorText() + " ###");
  LogError(logger_id_,
           fmt::format("### BytesToRead={}, BytesRead={} ###", input_report_length_, count));
  if (code == 4 || code == 1) user_.SetDeviceNotConnected();
  return false;
}

// Log text of the report in the buffer. For 64 bytes with a length byte of 20 it shows 12 payload
// bytes, then the nine-byte trailer as two 4-byte words and the final byte.
std::string THIDReportAccess::ReportDump(uint32_t count) const {
  const std::string_view report =
      std::string_view(report_buffer_).substr(0, std::min<size_t>(count, report_buffer_.size()));
  std::string dump = fmt::format("{} {}", count, BytesToHex(report.substr(0, 2)));
  std::string_view payload;
  std::string_view trailer;
  if (report.size() >= kMinReportLength) {
    const size_t announced = ByteAt(report, 1) > 8 ? ByteAt(report, 1) - 8u : 0u;
    payload = report.substr(2, std::min(announced, report.size() - kMinReportLength));
    trailer = report.substr(report.size() - 9);
  } else if (report.size() > 2) {
    payload = report.substr(2);
  }
  if (payload.size() > kDumpFullPayload) {
    dump += " " + device_.CmdToLogText(payload.substr(0, kDumpPayloadEnds)) + " ...... " +
            device_.CmdToLogText(payload.substr(payload.size() - kDumpPayloadEnds));
  } else {
    dump += " " + device_.CmdToLogText(payload);
  }
  if (!trailer.empty()) {
    dump += fmt::format(" {} {} {}", BytesToHex(trailer.substr(0, 4)),
                        BytesToHex(trailer.substr(4, 4)), BytesToHex(trailer.substr(8)));
  }
  return dump;
}

bool THIDReportAccess::HIDReadReportChecked(uint32_t& count) {
  if (!HIDReadOneReport(count)) return false;
  if (count >= 1) {
    std::string dump = ReportDump(count);
    // This only leaves a note in the log; the report is still delivered. The dump includes the
    // trailer, so an equal payload with moved pointers is no duplicate.
    if (!device_.ToolsMode() && dump == last_report_dump_ && device_.LowLevelLog()) {
      Log(logger_id_, "################### duplicated string #####################");
    }
    last_report_dump_ = std::move(dump);
  }
  return true;
}

void THIDReportAccess::RefuseByteCount(uint32_t count) {
  LogError(logger_id_,
           fmt::format("################### unexpected byte count, expected={}, got={:04X} new={} "
                       "#####################",
                       count, last_counter_, input_report_length_));
}

// Reads one message, which may span several reports. On true, data[0] is the payload length and
// the payload follows, possibly with padding behind it, so callers must cut by data[0]. On false,
// data is empty.
bool THIDReportAccess::HIDReadReport(std::string& data) {
  data.clear();
  uint32_t n = 0;
  if (!HIDReadReportChecked(n)) return false;
  if (n == 0) {
    if (device_.LowLevelLog()) {
      Log(logger_id_, "###################   HIDReadReport: 0 Bytes read   #####################");
    }
    return false;
  }
  // Shorter reports hold no trailer; longer ones than asked for are not a report of this board.
  const auto usable = [this](uint32_t count) {
    return count >= kMinReportLength && count <= input_report_length_ &&
           count <= report_buffer_.size();
  };
  bool ok = usable(n);
  uint8_t length = 0;
  if (ok) {
    length = ByteAt(report_buffer_, 1);
    // The length byte counts the payload and 8 pointer bytes. Report number, length byte and final
    // byte take 3 of the n bytes, so with n = 64 a length up to 61 fits into one report.
    if (length > n - 3) {
      Log(logger_id_,
          fmt::format("####   HIDReadReport: read more than one report usb_len={}(0x{:02X})",
                      length, length));
      data = report_buffer_.substr(1, n - 2);
      while (data.size() < length) {
        if (stop_reading_.load()) {
          data.clear();
          return false;
        }
        if (!HIDReadReportChecked(n)) {
          data.clear();
          return false;
        }
        // A read that adds nothing would repeat for ever.
        if (!usable(n)) {
          ok = false;
          break;
        }
        data.append(report_buffer_, 2, n - 3);
      }
      if (ok) {
        // The last report's pointers were copied along and are cut off here. For length 100 and n
        // = 64, 62 and 61 bytes make 123, of which 115 remain.
        data.erase(data.size() - 8);
        Log(logger_id_, "#### counter cleared, data=" + device_.CmdToLogText(data));
      }
    } else {
      // The length byte and the room between head and trailer: for n = 64 that is 1 + 53 bytes,
      // enough for the largest length, 61 - 8.
      data = report_buffer_.substr(1, n - 10);
    }
  }

  uint32_t write_pointer = 0;
  uint32_t read_pointer = 0;
  if (ok) {
    // After a joined message, n and the buffer belong to its last report, so the pointers come
    // from there.
    write_pointer = ReadBE32(report_buffer_, n - 9);
    read_pointer = ReadBE32(report_buffer_, n - 5);
    const auto counter = static_cast<uint16_t>(read_pointer & 0xFFFF);
    // A length byte below 8 announces no payload at all.
    const uint32_t payload_length = length > 8 ? length - 8u : 0u;
    // The counter should advance by the payload length, modulo 65536: after FFF0 a payload of 0x20
    // gives 0010. A gap is only logged, and the new counter is taken over regardless.
    if (last_counter_ != kNoCounter &&
        static_cast<uint16_t>(counter - payload_length) != last_counter_ && device_.LowLevelLog()) {
      Log(logger_id_, fmt::format("################### unexpected counter! old={:04X} neu={:08X} "
                                  "#####################",
                                  last_counter_, read_pointer));
    }
    last_counter_ = counter;
    // The length byte loses the 8 pointer bytes, so 20 becomes 12. The cap keeps it within the
    // bytes held, because readers cut by it.
    data[0] = static_cast<char>(std::min<size_t>(payload_length, data.size() - 1));
  } else {
    RefuseByteCount(n);
    data.clear();
  }
  if (device_.LowLevelLog()) {
    Log(logger_id_, fmt::format("####   HIDReadReport: Schreibzeiger/Lesezeiger: {:08X} {:08X}",
                                write_pointer, read_pointer));
  }
  if (ok && !data.empty())
    device_.SaveBinaryData(std::string_view(data).substr(1, ByteAt(data, 0)));
  return ok;
}

// Joins payloads until count bytes are there. A failed read keeps what was collected, so only the
// size of data tells the caller whether the answer is complete.
void THIDReportAccess::HIDRead(std::string& data, uint32_t count) {
  data.clear();
  while (count > 0) {
    if (!HIDReadReport(last_payload_)) break;
    const std::string_view payload =
        std::string_view(last_payload_).substr(1, ByteAt(last_payload_, 0));
    // A report without payload ends the read: waiting for more could last for ever.
    if (payload.empty()) break;
    if (count < payload.size()) {
      // The rest of the report is dropped: in tools mode the caller asks for whole answers.
      data.append(payload.substr(0, count));
      break;
    }
    data.append(payload);
    count -= static_cast<uint32_t>(payload.size());
  }
}

// ---- Writing ---------------------------------------------------------------------------------

bool THIDReportAccess::HIDWriteReport(const std::string& data) {
  std::string report(1, '\0');  // report number
  report += data;
  if (report.size() < output_report_length_) report.resize(output_report_length_, '\0');
  uint32_t written = 0;
  const bool sent = port_ != nullptr && port_->ControlTransfer(report, written);
  // A transfer that was accepted but wrote too few bytes also counts as failed.
  if (!sent || written < report.size()) {
    const int32_t code = port_ != nullptr ? port_->GetLastErrorCode() : 0;
    device_.SetOSError(static_cast<uint32_t>(code),
                       "HIDWriteReport: Write(" + device_.CmdToLogText(data) + ")  failed");
    LogError(logger_id_, "### " + device_.LastErrorText() + " ###");
    if (sent) {
      LogError(logger_id_, fmt::format("BytesToWrite={}, BytesWritten={}", report.size(), written));
    }
    return false;
  }
  if (device_.LowLevelLog()) {
    Log(logger_id_, "#### HIDWriteReport: --> " + device_.CmdToLogText(data));
  }
  return true;
}

bool THIDReportAccess::HIDWrite(const std::string& command) {
  if (command.size() > THIDThread::kMaxCommandLength) {
    LogError(logger_id_,
             fmt::format("UsbDevice.HIDWrite: command too long ({} bytes)", command.size()));
    return false;
  }
  if (device_.LowLevelLog()) {
    Log(logger_id_, "#### HIDWrite: " + device_.CmdToLogText(command) + " ###");
  }
  // The length must fit into this one byte, so the size check above has to come first.
  pending_write_.push_back(static_cast<char>(command.size()));
  pending_write_ += command;
  const uint32_t size = GetHIDReportSize();
  bool result = true;
  while (result && !pending_write_.empty()) {
    // Each slice goes out at full report size. With a size of 63, a 100-byte command makes 101
    // bytes: one slice of 63, then 38 filled up with zeros.
    if (pending_write_.size() < size) pending_write_.resize(size, '\0');
    if (!HIDWriteReport(pending_write_.substr(0, size))) {
      LogError(logger_id_, "#### HIDWrite failed: " + device_.CmdToLogText(command) + " ###");
      result = false;
    }
    // A slice that failed is dropped; what follows goes out in front of the next command.
    pending_write_.erase(0, size);
  }
  if (result) Log(logger_id_, "{" + device_.CmdToLogText(pending_write_) + "}");
  return result;
}

}  // namespace qv
