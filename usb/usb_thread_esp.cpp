// Reading the ESP board's stream of transmit reports: synchronisation, registration of new
// users, continuity of the buffer pointer and delivery to the users.
#include <fmt/format.h>

#include <utility>

#include "devicelib/byte_order.h"
#include "devicelib/device_commands.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "usb/usb_thread.h"

namespace qv {
namespace {

constexpr std::string_view kFormatErrorText = "Read error on USB. Data lost!";
constexpr std::string_view kStream = "TQV_UsbThread.ReadESP";
constexpr std::string_view kOneReport = "TQV_UsbThread.ReadESPOneReport";
// The tools line of the password answer shows this in place of its payload.
constexpr std::string_view kHiddenPayload = "********";

std::string DisconnectEntry(unsigned u) {
  return fmt::format("UserID={}", u);
}

// Two records' worth: the held bytes (at most one record) and whatever record began before them.
constexpr size_t kStreamTailSize = 2 * kTransmitReportMaxSize;

// Keeps the newest bytes and cuts from the front: with a limit of 100, a tail of 90 and 20 new
// bytes lose the oldest 10. HeldHex relies on the newest bytes standing at the end.
void KeepStreamTail(std::string& tail, std::string_view bytes) {
  tail.append(bytes);
  if (tail.size() > kStreamTailSize) tail.erase(0, tail.size() - kStreamTailSize);
}

}  // namespace

// A reconnect can be marked on the thread or on the owner, and either is enough. While it lasts,
// the checks below treat gaps and misplaced headers as expected and do not set a format error for
// them.
bool TQV_UsbThread::DuringReconnect() const {
  if (isReconnected_.load()) return true;
  IUsbThreadUser* owner = Owner();
  return owner != nullptr && owner->Reconnected();
}

// Tops FremainingData up to want bytes from the read buffer and advances pos by what it took. With
// 10 bytes held and 16 wanted it takes 6; if only 4 are left in the read, it takes those, and the
// caller finds 14 held with pos equal to n.
void TQV_UsbThread::MoveToRemaining(uint32_t& pos, uint32_t n, size_t want, bool as_error) {
  // The second test also keeps n - pos below from wrapping around.
  if (FremainingData.size() >= want || pos >= n) return;
  const size_t k = std::min<size_t>(want - FremainingData.size(), n - pos);
  const char* from = reinterpret_cast<const char*>(read_buffer_.data()) + pos;
  IUsbThreadUser* owner = Owner();
  const bool low_level = owner != nullptr && owner->LowLevelLog();
  // The values of a record are moved once its header is held.
  const std::string hex =
      low_level ? TransmitReportSafeHex(std::string_view(from, k), stream_tail_) : "";
  FremainingData.append(from, k);
  // Comes after the hex text above, which needs the tail as it stood in front of these bytes.
  // Whatever is appended to FremainingData must be appended here too, or the two ends no longer
  // match.
  KeepStreamTail(stream_tail_, std::string_view(from, k));
  pos += static_cast<uint32_t>(k);
  if (low_level) {
    LogT(as_error ? Level::Error : Level::Info,
         fmt::format("TQV_UsbThread.ReadESP({}): {}", k, hex));
  }
}

// Works only because held bytes are removed from the front and appended together with the tail.
// With a tail of 40 bytes and 16 held, the first 24 are the context. Call it before erasing, since
// it reads the held bytes themselves; a count above their number is cut to it.
std::string TQV_UsbThread::HeldHex(size_t count) const {
  // The held bytes end the stream tail; the bytes in front of them are the context.
  const size_t in_front =
      stream_tail_.size() - std::min(stream_tail_.size(), FremainingData.size());
  return TransmitReportSafeHex(std::string_view(FremainingData).substr(0, count),
                               std::string_view(stream_tail_).substr(0, in_front));
}

// Expects the report to stand at the front of FremainingData. The read position is left alone: a
// caller that skips a report for good must advance it, or the next report looks like a gap.
void TQV_UsbThread::DropReport(const TTransmitReport& report) {
  FremainingData.erase(0, static_cast<size_t>(TransmitReportSize(report)));
}

// Lists each number once. The entry has the form of the command that QueueOrphanDisconnects later
// queues, such as UserID=3, so its text must stay the same in both uses.
void TQV_UsbThread::AddMissingDisconnect(uint8_t u, std::string_view who) {
  const std::string entry = DisconnectEntry(u);
  if (InMissingDisconnects(entry)) return;
  MissingDisconnects.push_back(entry);
  LogT(Level::Error, fmt::format("{} MissingDisconnect={}", who, entry));
}

bool TQV_UsbThread::InMissingDisconnects(const std::string& entry) const {
  for (const std::string& e : MissingDisconnects) {
    if (e == entry) return true;
  }
  return false;
}

// The owner is marked before Terminate, so the loss is already noted when the thread is seen to
// end. The logged address is where the stream would have to resume.
void TQV_UsbThread::ReadESPDataLoss() {
  IUsbThreadUser* owner = Owner();
  LogT(Level::Error, fmt::format("TQV_UsbThread.ReadESP data loss repeat addr={:08X}",
                                 owner != nullptr ? owner->ReadPosition() : 0));
  if (owner != nullptr) owner->SetDataLoss(true);
  Terminate();
  LogTerminated();
}

void TQV_UsbThread::ReadESP() {
  // exchange takes the request and clears it in one step, so one request causes one simulated
  // loss. The owner first receives an error report, then the thread ends without touching the
  // port.
  if (simulate_data_loss_.exchange(false)) {
    std::lock_guard lock(mutex_);
    IUsbThreadUser* owner = Owner();
    TTransmitReport report;
    MakeErrorTextReport(report, "Simulate data loss");
    LogT(Level::Error,
         "TQV_UsbThread.ReadESP simul data loss -> " + TransmitReportDump(report, false));
    if (owner != nullptr) Deliver(owner, TransmitReportToString(report), {});
    LogT(Level::Error,
         fmt::format("TQV_UsbThread.ReadESP simul data loss repeat addr={:08X} "
                     "FremainingData={}",
                     owner != nullptr ? owner->ReadPosition() : 0, HeldHex(FremainingData.size())));
    Terminate();
    LogTerminated();
    return;
  }

  // The read runs before mutex_ is taken, so other threads are not held up while the board is
  // silent.
  const uint32_t n = ReadUSB(tools_mode_ ? kToolsReadSize : kReadBufferSize);
  std::lock_guard lock(mutex_);
  // A failed read has ended the thread and left its own error.
  if (Terminated() && n == 0) return;
  const bool checking = checkMissingDisconnects_.load();
  if (n == 0) {
    if (read_made_way_) return;  // a queued command goes first
    if (checking) {
      LogT(Level::Info, "ReadESP: nothing received during CheckMissingDisconnects");
    } else {
      ReadESPNoReceive();
    }
    return;
  }

  IUsbThreadUser* owner = Owner();
  const bool low_level = owner != nullptr && owner->LowLevelLog();
  const std::string read_line = fmt::format("TQV_UsbThread.ReadESP Buffer BytesRead={}", n);
  if (checking) {
    LogT(Level::Error, read_line);
  } else if (low_level) {
    LogT(Level::Info, read_line);
  }
  LogS(Level::Info, fmt::format("received len={}", n));
  if (owner != nullptr) owner->AddReceivedBytes(n);

  uint32_t pos = 0;
  while (pos < n && !Terminated()) {
    MoveToRemaining(pos, n, kTransmitReportHeaderSize, false);
    // Fewer than 16 bytes here mean that the read is used up. continue then ends the loop, and the
    // held bytes wait for the start of the next read.
    if (FremainingData.size() < static_cast<size_t>(kTransmitReportHeaderSize)) {
      LogT(Level::Info, fmt::format("TQV_UsbThread.ReadESP: Too less bytes expected=16 read={}",
                                    FremainingData.size()));
      continue;
    }
    if (!ReadESPCheckHeader()) {
      // A refused header has two outcomes. With a format error pending the stream is broken, and
      // the thread ends with a data loss; without one the check has only skipped bytes, and the
      // next pass tops up and looks again.
      if (FormatErrorPending()) {
        LogT(Level::Error, "TQV_UsbThread.ReadESP: header with format error");
        ReadESPDataLoss();
        return;
      }
      LogT(Level::Error, "TQV_UsbThread.ReadESP: invalid header -> continue");
      continue;
    }
    TTransmitReport report;
    // The first parse takes the header only, because the report's size must be known before its
    // values can be collected. The second parse, further down, runs once all bytes are held.
    TransmitReportFromString(report, FremainingData, true);
    const auto size = static_cast<size_t>(TransmitReportSize(report));
    MoveToRemaining(pos, n, size, checking);
    if (FremainingData.size() < size) {
      LogT(Level::Info, fmt::format("TQV_UsbThread.ReadESP: Too less bytes expected={} read={}",
                                    size, FremainingData.size()));
      continue;
    }
    TransmitReportFromString(report, FremainingData, false);
    // A header found among the values means that this report was cut off and another one began.
    // The check has already removed the broken part, so the next pass starts at the inner header.
    if (!ReadESPCheckValues(report)) {
      if (FormatErrorPending()) {
        LogT(Level::Error, "TQV_UsbThread.ReadESP: values with format error");
        ReadESPDataLoss();
        return;
      }
      LogT(Level::Error, "TQV_UsbThread.ReadESP: invalid values -> continue");
      continue;
    }
    ReadESPRoute(report, EspReaderKind::Stream);
  }

  owner = Owner();
  if (owner != nullptr && owner->LowLevelLog()) {
    LogT(Level::Info, fmt::format("TQV_UsbThread.ReadESP while END BytesRead=({})", n));
  }
  if (!FremainingData.empty()) {
    LogS(Level::Info, fmt::format("remaining len={}", FremainingData.size()));
  }
  // Reached after each read that brought bytes, unless a data loss returned early.
  QueueOrphanDisconnects();
}

void TQV_UsbThread::QueueOrphanDisconnects() {
  // While new users wait, a listed number may belong to one of them that is still logging in;
  // ReadESPCheckNewTarget removes the entry when that user is registered. Disconnecting earlier
  // would cut off the login.
  if (!FNewDevices.empty() || MissingDisconnects.empty()) return;
  LogT(Level::Info,
       fmt::format("TQV_UsbThread.ReadESP: MissingDisconnects.Count={} -> disconnect orphaned "
                   "users",
                   MissingDisconnects.size()));
  while (!MissingDisconnects.empty()) {
    const std::string entry = MissingDisconnects.back();
    MissingDisconnects.pop_back();
    // A disconnect that is already queued is not queued twice. Its entry has left the list either
    // way, so the loop ends.
    if (QueueHolds(entry)) {
      LogT(Level::Info, "TQV_UsbThread.ReadESP: ignore disconnect=" + entry);
    } else {
      LogT(Level::Info, "TQV_UsbThread.ReadESP: disconnect=" + entry);
      AddCommand(entry, nullptr);
    }
  }
}

// Decides who gets a complete report. On return the report is gone from FremainingData on each
// path: dropped here, dropped by the helper that refused it, or erased by ReadESPProcessReport. A
// caller must therefore not drop it again; true means that it was processed for a user.
bool TQV_UsbThread::ReadESPRoute(const TTransmitReport& report, EspReaderKind kind) {
  const std::string_view who = kind == EspReaderKind::Stream ? kStream : kOneReport;
  IUsbThreadUser* owner = Owner();
  const bool new_fw = owner != nullptr && owner->IsNewESPFirmware() == 1;
  // A refusal for too many users counts as 255, whatever number the report carries, because the
  // user it concerns has no slot.
  unsigned u = TransmitReportIsTooManyUsers(report)
                   ? 255u
                   : static_cast<unsigned>(TransmitReportUserID(report));

  // During the search for missing disconnects each report of the stream counts as orphaned: its
  // number is noted if it is 1 to 4, and the report is discarded. ReadESPOneReport is exempt.
  if (kind == EspReaderKind::Stream && checkMissingDisconnects_.load()) {
    LogT(Level::Error, fmt::format("TQV_UsbThread.ReadESP orphaned userId={}", u));
    if (u >= 1 && u <= 4) AddMissingDisconnect(static_cast<uint8_t>(u), kStream);
    LogT(Level::Error, "TQV_UsbThread.ReadESP: ignore " + TransmitReportSafeDump(report, new_fw));
    LogS(Level::Info, "ignore " + TransmitReportSafeText(report));
    DropReport(report);
    // The discarded report still belongs to the stream, so the position moves past it; otherwise
    // the next report would fail the continuity check.
    if (owner != nullptr) owner->SetReadPosition(TransmitReportNextBufferPtr(report));
    return false;
  }

  const std::string dump = TransmitReportSafeDump(report, new_fw);
  const std::string text = TransmitReportSafeText(report);
  const bool error_message =
      TransmitReportIsMessage(report) && TransmitReportMessageCode(report) >= 0x7F00;
  LogT(error_message ? Level::Error : Level::Info, fmt::format("{}: {}", who, dump));
  LogS(Level::Info, text);

  // The board numbers users 1 to 16; only 1 to 4 have a slot here.
  if (u != 255 && (u < 1 || u > 4)) {
    LogT(Level::Error, fmt::format("{}: userId={} has no slot -> ignore report", who, u));
    DropReport(report);
    if (owner != nullptr) owner->SetReadPosition(TransmitReportNextBufferPtr(report));
    return false;
  }

  IUsbThreadUser* user = nullptr;
  if (u != 255 && FDevices[u] == nullptr) {
    user = ReadESPCheckNewTarget(report, static_cast<uint8_t>(u));
    if (user == nullptr) {
      LogT(Level::Error, fmt::format("{}: new target not found", who));
      return false;
    }
    // The helper may hand an NVS answer to a user in another slot. A report for 3 that went to the
    // user of slot 1 continues with number 1.
    if (user->GetCFUserID() != u) {
      LogT(Level::Info,
           fmt::format("{}: change userId old={} new={}", who, u, user->GetCFUserID()));
      u = user->GetCFUserID();
    }
  } else if (u == 255) {
    user = ReadESPCheckTooMany(report);
    if (user == nullptr) return false;
  } else {
    user = FDevices[u];
  }

  const std::string bytes = TransmitReportToString(report);
  if (user->LoggerID() != LoggerId() && user->LoggerID() >= 0) {
    if (user->LowLevelLog()) {
      Log(user->LoggerID(),
          fmt::format("{}({}): {}", who, bytes.size(), TransmitReportSafeHex(bytes)));
    }
    Log(user->LoggerID(), fmt::format("{}: {}", who, dump));
    Log(StreamLoggerId(user->LoggerID()), text);
  }

  // Stands before all changes to the user's state, so a repeated or misplaced report neither
  // resets the timeout count nor ends a login.
  if (!ReadESPCheckRepeatAddr(user, report)) {
    if (kind == EspReaderKind::Stream && user->LoggerID() >= 0) {
      LogError(user->LoggerID(), "TQV_UsbThread.ReadESP: CheckRepeatAddr failed");
    }
    return false;
  }
  timeout_count_.store(0);
  // From the first accepted report on, bytes in front of a header are an error. Until then
  // ReadESPCheckHeader skips them as the rest of an earlier stream.
  first_block_ = false;
  if (user->CmdResponse() == crt_login && user->LoginState() == TLoginState::registered) {
    LogT(Level::Info, fmt::format("{} Login ok: -> reset wait CmdResponse crt_login", who));
    user->SetCmdResponse(crt_none);
  }
  // An error left by an earlier read reaches the user as a report of its own, ahead of the current
  // one, so the stream shows the loss where it happened. ClearFormatError keeps it from being
  // delivered again.
  if (FormatErrorPending()) {
    TTransmitReport error_report;
    MakeErrorTextReport(error_report, GetLastErrorText());
    Deliver(user, TransmitReportToString(error_report), {});
    LogT(Level::Error, "Lesen jetzt ok -> Fehlermeldung ERROR_BAD_FORMAT nachholen: " +
                           TransmitReportDump(error_report, new_fw));
    ClearFormatError();
  }
  ReadESPProcessReport(user, report);
  return true;
}

// Reads a single report and asks the port only for the bytes still missing: 10 held header bytes
// lead to a request for 6. Unlike ReadESP it does not end the thread on a bad header or bad
// values. It returns false, and the pending error is delivered with the next good report.
bool TQV_UsbThread::ReadESPOneReport() {
  std::unique_lock lock(mutex_);
  const auto top_up = [&](size_t want) {
    if (FremainingData.size() >= want) return true;
    // The lock is released for the read alone and taken again before the held bytes change.
    lock.unlock();
    const uint32_t n = ReadUSB(static_cast<uint32_t>(want - FremainingData.size()));
    lock.lock();
    if (n == 0) {
      // A failed read has ended the thread with its own error; only true silence is counted.
      if (!Terminated()) ReadESPNoReceive();
      return false;
    }
    FremainingData.append(reinterpret_cast<const char*>(read_buffer_.data()), n);
    KeepStreamTail(stream_tail_,
                   std::string_view(reinterpret_cast<const char*>(read_buffer_.data()), n));
    LogS(Level::Info, fmt::format("received len={}", n));
    if (IUsbThreadUser* owner = Owner()) owner->AddReceivedBytes(n);
    // true means that something arrived, not that it was enough. The caller compares the size
    // again, and a short remainder stays held for the next call.
    return true;
  };
  const auto low_level = [&] {
    IUsbThreadUser* owner = Owner();
    return owner != nullptr && owner->LowLevelLog();
  };

  if (!top_up(kTransmitReportHeaderSize)) return false;
  if (FremainingData.size() < static_cast<size_t>(kTransmitReportHeaderSize)) {
    if (low_level()) {
      LogT(Level::Info, fmt::format("TQV_UsbThread.ReadESPOneReport header - too less bytes "
                                    "needed=16 got={}: {}",
                                    FremainingData.size(), HeldHex(FremainingData.size())));
    }
    return false;
  }
  if (!ReadESPCheckHeader()) {
    LogT(Level::Error, "TQV_UsbThread.ReadESPOneReport: invalid header");
    return false;
  }
  TTransmitReport report;
  TransmitReportFromString(report, FremainingData, true);
  const auto size = static_cast<size_t>(TransmitReportSize(report));
  if (!top_up(size)) return false;
  if (FremainingData.size() < size) {
    if (low_level()) {
      LogT(Level::Info, fmt::format("TQV_UsbThread.ReadESPOneReport values - too less bytes "
                                    "needed={} got={}: {}",
                                    size, FremainingData.size(), HeldHex(FremainingData.size())));
    }
    return false;
  }
  TransmitReportFromString(report, FremainingData, false);
  if (!ReadESPCheckValues(report)) {
    LogT(Level::Error, "TQV_UsbThread.ReadESPOneReport: invalid values");
    return false;
  }
  return ReadESPRoute(report, EspReaderKind::OneReport);
}

// Expects at least a full header to be held. true leaves FremainingData unchanged with the magic
// at its front; false means that bytes were removed from the front. mutex_ is recursive, so the
// lock that ReadESP already holds can be taken again.
bool TQV_UsbThread::ReadESPCheckHeader() {
  std::lock_guard lock(mutex_);
  IUsbThreadUser* owner = Owner();
  const bool low_level = owner != nullptr && owner->LowLevelLog();
  const size_t at = FremainingData.find(kTransmitReportMagic);
  // Counts from 1, so 0 means not found and 1 means at the front. A magic at index 5 gives p = 6,
  // and p - 1 = 5 bytes stand before it.
  const size_t p = at == std::string::npos ? 0 : at + 1;
  if (p == 1) {
    TTransmitReport header;
    if (!TransmitReportFromString(header, FremainingData, true)) {
      SetLastError(kUsbThreadFormatError, std::string(kFormatErrorText));
      const std::string line =
          "TQV_UsbThread.ReadESPCheckHeader: invalid data=" + HeldHex(FremainingData.size());
      LogT(Level::Error, line);
      LogS(Level::Error, line);
      FremainingData.clear();
      return false;
    }
    // Another magic inside the header shows that the first one began a broken report. Taking away
    // 8 of 16 bytes leaves 8, and the next top-up fills them to a header again. Outside a
    // reconnect this is a format error.
    if (TransmitReportHasSecondMagic(FremainingData)) {
      const std::string hex = HeldHex(8);
      FremainingData.erase(0, 8);
      if (DuringReconnect()) {
        const std::string line =
            "TQV_UsbThread.ReadESPCheckHeader reconnected second magic: skip 8 bytes: " + hex;
        LogT(Level::Info, line);
        LogS(Level::Info, line);
      } else {
        SetLastError(kUsbThreadFormatError, std::string(kFormatErrorText));
        const std::string line =
            "TQV_UsbThread.ReadESPCheckHeader second magic: skip 8 bytes: " + hex;
        LogT(Level::Error, line);
        LogS(Level::Error, line);
      }
      return false;
    }
    return true;
  }

  size_t drop = FremainingData.size();
  bool error_case = false;
  if (first_block_) {
    if (p == 0) {
      // A magic cut by the end of the read keeps its start for the next read.
      drop -= PartialMagicAtEnd(FremainingData);
      std::string line = "TQV_UsbThread.ReadESPCheckHeader first receive -> ignore bytes ";
      if (!low_level) line += "=" + HeldHex(drop);
      LogT(Level::Info, line);
    } else {
      drop = p - 1;
      LogT(Level::Info,
           fmt::format("TQV_UsbThread.ReadESPCheckHeader first receive: skip {} bytes before "
                       "magic",
                       drop));
    }
  } else if (DuringReconnect()) {
    LogT(Level::Info, "TQV_UsbThread.ReadESPCheckHeader: ignore Magic error after reconnect");
  } else {
    error_case = true;
    SetLastError(kUsbThreadFormatError, std::string(kFormatErrorText));
    if (p == 0) {
      LogT(Level::Error, "TQV_UsbThread.ReadESPCheckHeader: magic error -> ignore bytes");
    } else {
      drop = p - 1;
      LogT(Level::Error,
           fmt::format("TQV_UsbThread.ReadESPCheckHeader: skip {} bytes before magic", drop));
    }
  }
  const Level level = error_case ? Level::Error : Level::Info;
  // Logged before the erase, because HeldHex reads the bytes that are about to go.
  LogS(level, "skipped=" + HeldHex(drop));
  FremainingData.erase(0, drop);
  if (!FremainingData.empty()) LogS(level, "remainingData=" + HeldHex(FremainingData.size()));
  return false;
}

bool TQV_UsbThread::ReadESPCheckValues(const TTransmitReport& report) {
  std::lock_guard lock(mutex_);
  const int k = TransmitReportFindMagic(report);
  if (k == 0) return true;
  // k counts the 8-byte values from 1, so everything before the k-th is cut: header 16 plus (k -
  // 1) * 8. For k = 3 that is 32 bytes, and the inner header moves to the front.
  const size_t n = static_cast<size_t>(kTransmitReportHeaderSize) + static_cast<size_t>(k - 1) * 8;
  const std::string hex = HeldHex(n);
  FremainingData.erase(0, n);
  // All three cases skip the same bytes, but only the last one sets the format error on which
  // ReadESP ends the thread. A search for orphans and a reconnect read on.
  if (checkMissingDisconnects_.load()) {
    LogT(Level::Error, fmt::format("TQV_UsbThread.ReadESPCheckValues: ignore header in "
                                   "values[{}] -> skip {} bytes: {}",
                                   k, n, hex));
    LogS(Level::Error, fmt::format("skipped {} bytes: {}", n, hex));
  } else if (DuringReconnect()) {
    LogT(Level::Info, fmt::format("TQV_UsbThread.ReadESPCheckValues: reconnected header in "
                                  "values[{}] -> skip {} bytes: {}",
                                  k, n, hex));
    LogS(Level::Info, hex);
  } else {
    SetLastError(kUsbThreadFormatError, std::string(kFormatErrorText));
    LogT(Level::Error, fmt::format("TQV_UsbThread.ReadESPCheckValues: found header in "
                                   "values[{}] -> skip {} bytes: {}",
                                   k, n, hex));
    LogS(Level::Error, fmt::format("skipped {} bytes: {}", n, hex));
  }
  return false;
}

// Finds the user for a number whose slot is empty. It returns null after dropping the report and
// advancing the position itself; otherwise the user is in its slot, and the report remains for the
// caller.
IUsbThreadUser* TQV_UsbThread::ReadESPCheckNewTarget(const TTransmitReport& report, uint8_t u) {
  std::lock_guard lock(mutex_);
  IUsbThreadUser* owner = Owner();
  IUsbThreadUser* user = nullptr;
  // An exact match is tried before a user without a number. For u = 2, a user with UserID 2 is
  // taken even if one with 255 stands earlier in the list.
  for (IUsbThreadUser* c : FNewDevices) {
    const uint8_t cf = c->GetCFUserID();
    if (cf == u || (cf == 255 && c->UserID() == u)) {
      user = c;
      break;
    }
  }
  if (user == nullptr) {
    for (IUsbThreadUser* c : FNewDevices) {
      if (c->UserID() == 255 && c->GetCFUserID() == 255) {
        user = c;
        break;
      }
    }
  }
  if (user != nullptr) {
    // A login takes one step per report. The cleared buffer leads to waitVersion and that report
    // is still dropped; message 0x7001 then registers the user and is passed on to it. A version
    // message that comes before the cleared buffer changes nothing.
    if (user->LoginState() == TLoginState::waitBufferCleared &&
        TransmitReportIsBufferCleared(report)) {
      user->SetLoginState(TLoginState::waitVersion);
    } else if (user->LoginState() == TLoginState::waitVersion && TransmitReportIsMessage(report) &&
               TransmitReportMessageCode(report) == 0x7001) {
      user->SetLoginState(TLoginState::registered);
    }
    if (user->LoginState() != TLoginState::registered) {
      LogT(Level::Info, "TQV_UsbThread.ReadESPCheckNewTarget: target not registered");
      user = nullptr;
    }
  }

  const bool from_new = user != nullptr;
  // An NVS answer may come under a number that no user holds. It goes to the first occupied slot,
  // and u changes to that user's number so that the slot below stays the right one.
  if (user == nullptr && TransmitReportIsNVS(report)) {
    for (int j = 1; j <= 4; ++j) {
      if (FDevices[j] == nullptr) continue;
      user = FDevices[j];
      LogT(Level::Info,
           fmt::format("TQV_UsbThread.ReadESPCheckNewTarget NVS userId({}) umbiegen auf "
                       "FDevices[{}]={}",
                       u, j, user->GetStatusText()));
      u = user->GetCFUserID();
      break;
    }
  }
  const std::string entry = DisconnectEntry(u);
  // The range is tested again because the redirect may have set u to 255, which must not index
  // FDevices.
  if (user == nullptr || u < 1 || u > 4) {
    if (user == nullptr) {
      if (!InMissingDisconnects(entry)) {
        LogT(Level::Error, fmt::format("TQV_UsbThread.ReadESPCheckNewTarget FDevices[{}]=nil, "
                                       "aber FNewDevices NICHT gefunden",
                                       u));
      } else {
        LogT(Level::Error,
             fmt::format("TQV_UsbThread.ReadESPCheckNewTarget orphaned userId={}", u));
      }
    }
    LogT(Level::Info, "TQV_UsbThread.ReadESPCheckNewTarget: -> ignore report");
    DropReport(report);
    if (owner != nullptr) owner->SetReadPosition(TransmitReportNextBufferPtr(report));
    // A user still logging in is listed here too. That has no effect as long as it waits in
    // FNewDevices, and its registration deletes the entry.
    if (u >= 1 && u <= 4 && !InMissingDisconnects(entry)) {
      // Bit 0 stands for user 1, so user 3 has the bit 0x04. The bit excuses one report only: it
      // is cleared below, and another report under this number adds a missing disconnect.
      const uint8_t bit = static_cast<uint8_t>(1u << (u - 1));
      if ((FClosedDevices & bit) != 0) {
        // A master that closed while others stayed is not disconnected again.
        LogT(Level::Info, fmt::format("TQV_UsbThread.ReadESPCheckNewTarget no MissingDisconnect: "
                                      "userId={} FClosedDevices={:02X}",
                                      u, FClosedDevices));
        FClosedDevices = static_cast<uint8_t>(FClosedDevices & ~bit);
      } else {
        AddMissingDisconnect(u, "TQV_UsbThread.ReadESPCheckNewTarget");
      }
    }
    // Even a dropped report proves that the board is sending, so the silence count starts again.
    timeout_count_.store(0);
    return nullptr;
  }

  FDevices[u] = user;
  LogT(Level::Info, fmt::format("TQV_UsbThread.ReadESPCheckNewTarget FDevices[{}]={}", u,
                                user->GetStatusText()));
  // A user taken from FDevices by the NVS redirect is not in the list of new users, so only a new
  // one is removed from it.
  if (from_new) {
    for (size_t i = 0; i < FNewDevices.size(); ++i) {
      if (FNewDevices[i] == user) {
        FNewDevices.erase(FNewDevices.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  target_user_ = user;
  if (owner != nullptr && user != owner) {
    // Continuity is checked against the owner's position, so a user that joins later starts from
    // there and also takes over the hardware-feature word already read.
    user->SetReadPosition(owner->ReadPosition());
    user->SetHardFeature32(owner->HardFeature32());
  }
  // Runs backwards so that an erase does not shift entries still to be looked at.
  for (size_t i = MissingDisconnects.size(); i-- > 0;) {
    if (MissingDisconnects[i] != entry) continue;
    LogT(Level::Info, "TQV_UsbThread.ReadESPCheckNewTarget delete MissingDisconnect=" + entry);
    MissingDisconnects.erase(MissingDisconnects.begin() + static_cast<std::ptrdiff_t>(i));
  }
  FClosedDevices = static_cast<uint8_t>(FClosedDevices & ~(1u << (u - 1)));
  if (user->GetCFUserID() == 255) user->SetCFUserID(u);
  return user;
}

IUsbThreadUser* TQV_UsbThread::ReadESPCheckTooMany(const TTransmitReport& report) {
  std::lock_guard lock(mutex_);
  for (IUsbThreadUser* user : FNewDevices) {
    // A user told once is passed over. With two new users waiting, two refusals reach one each,
    // and a third finds nobody and is dropped.
    if (user->TooManyUsers()) continue;
    user->SetTooManyUsers();
    LogT(Level::Info,
         "TQV_UsbThread.ReadESPCheckTooMany userid = $FF, target=" + user->GetStatusText());
    return user;
  }
  LogT(Level::Error,
       "TQV_UsbThread.ReadESPCheckTooMany userid = $FF, aber in FNewDevices NICHT gefunden -> "
       "ignore");
  LogFDevices();
  LogFNewDevices();
  DropReport(report);
  if (IUsbThreadUser* owner = Owner()) {
    owner->SetReadPosition(TransmitReportNextBufferPtr(report));
  }
  return nullptr;
}

// The pointer of each report is compared with the owner's position, whichever user it is for,
// since the users share one stream. false means that the report has been dropped already.
bool TQV_UsbThread::ReadESPCheckRepeatAddr(IUsbThreadUser* user, const TTransmitReport& report) {
  std::lock_guard lock(mutex_);
  IUsbThreadUser* owner = Owner();
  if (owner == nullptr) return true;
  const uint32_t b = TransmitReportBufferPtr(report);
  const uint32_t e = owner->ReadPosition();
  // A position of 0 means that none is known yet, so any start is accepted. From then on each
  // report must begin where the previous one ended.
  if (b == e || e == 0) {
    owner->SetReadPosition(TransmitReportNextBufferPtr(report));
    if (isReconnected_.load()) {
      // Remembers where the stream resumed, so that the same report sent a second time can be
      // recognised below.
      last_repeated_ptr_ = b;
      LogT(Level::Info, "TQV_UsbThread.ReadESPCheckRepeatAddr reset IsReconnected");
      isReconnected_.store(false);
    }
    if (owner->Reconnected()) owner->SetDeviceBufferAmount(0);
    return true;
  }
  const unsigned id = user->UserID();
  if (!isReconnected_.load() && b == last_repeated_ptr_) {
    LogU(user, Level::Error,
         fmt::format("TQV_UsbThread.ReadESPCheckRepeatAddr BufferPtr[{}]: ignore repeated report",
                     id));
    DropReport(report);
    // The mark moves on with each repeat. If a report at 0x100 that ends at 0x120 is dropped, a
    // repeated one at 0x120 is dropped as well.
    last_repeated_ptr_ = TransmitReportNextBufferPtr(report);
    return false;
  }
  const std::string line = fmt::format(
      "TQV_UsbThread.ReadESPCheckRepeatAddr BufferPtr[{}]: expected=0x{:05X} "
      "found=0x{:05X}",
      id, e, b);
  LogT(Level::Warn, line);
  if (user->LoggerID() != LoggerId() && user->LoggerID() >= 0) LogError(user->LoggerID(), line);
  // Outside a reconnect a gap gives a warning, and the report still goes to its user.
  if (!DuringReconnect()) return true;

  const uint64_t started = repeat_addr_tick_.load();
  // 0 means that no wait is being timed. After the time limit the reconnect is marked as failed
  // for the owner and, if it is someone else, for the user, but this report is dropped all the
  // same.
  if (started != 0 && TicksSince(started) > kRepeatAddrTimeoutMs) {
    const bool cleared = TransmitReportIsBufferCleared(report);
    owner->SetReconnectFailed(false, cleared);
    if (user != owner) user->SetReconnectFailed(false, cleared);
  }
  LogT(Level::Error,
       fmt::format("TQV_UsbThread.ReadESPCheckRepeatAddr BufferPtr[{}]: ignore report during "
                   "reconnect",
                   id));
  DropReport(report);
  return false;
}

// A report that reached its user, in steps: where it goes, the awaited answer it settles,
// then its delivery.
void TQV_UsbThread::ReadESPProcessReport(IUsbThreadUser* user, const TTransmitReport& report) {
  std::lock_guard lock(mutex_);
  // The route comes first because it looks at the awaited response, which ReadESPSettleAwaited may
  // reset.
  const EspReportRoute route = ReadESPReportRoute(user, report);
  // The settling stands on the left so that it also runs for skipped reports. An NVS answer nobody
  // awaited is skipped and must not end the wait for the right one.
  const bool nvs_answer = ReadESPSettleAwaited(user, report) && route != EspReportRoute::Skip;
  if (route == EspReportRoute::Tools) {
    ReadESPDeliverTools(user, report);
  } else if (route == EspReportRoute::Data) {
    ReadESPDeliverData(user, report);
  }
  // The wait ends after delivery, so the answer is already in the user's buffer when the response
  // type turns to none.
  if (nvs_answer) ReadESPEndNVSWait(user);
  FremainingData.erase(0, static_cast<size_t>(TransmitReportSize(report)));
}

// Not a pure query: it takes an awaited NVS item from the user, clears the receive buffer and
// writes debug reports to the log. Call it once per report.
TQV_UsbThread::EspReportRoute TQV_UsbThread::ReadESPReportRoute(IUsbThreadUser* user,
                                                                const TTransmitReport& report) {
  const bool hf_pending = hard_feature_requested_.load();
  if (TransmitReportIsToolsData(report)) {
    if (TransmitReportIsType71(report) && hf_pending && user->FirmwareVersionNumber() < 109 &&
        user->Opt7019()) {
      LogT(Level::Info, "response to readHardFeature");
      return EspReportRoute::Data;
    }
    return EspReportRoute::Tools;
  }
  if (TransmitReportIsNVS(report) && TransmitReportNVSKey(report) != 'b') {
    // The hardware-feature word answers a read as well: it settles that read's request.
    const auto item =
        static_cast<uint16_t>(TransmitReportNVSKey(report) | TransmitReportNVSIndex(report) << 8);
    const bool taken = user->TakeNVSAnswer(item, user->CmdResponse() == crt_readNVS);
    // With a hardware-feature request open, the report falls through to the later tests instead of
    // going to the tools buffer. Without one, it is either the awaited answer or dropped.
    if (taken && !hf_pending) return EspReportRoute::Tools;
    if (!hf_pending) {
      LogU(user, Level::Info,
           fmt::format("TQV_UsbThread.ReadESPProcessReport NVS answer {}{} not awaited -> dropped",
                       static_cast<char>(TransmitReportNVSKey(report)),
                       TransmitReportNVSIndex(report)));
      return EspReportRoute::Skip;
    }
  }
  if (TransmitReportIsDebug(report)) {
    if (user->LowLevelLog() && user->LoggerID() >= 0) {
      Log(user->LoggerID(), "Debug" + TransmitReportValuesToText(report));
    }
    if (user->LoggerID() >= 0) {
      Log(DebugLoggerId(user->LoggerID()),
          TransmitReportDump(report, user->IsNewESPFirmware() == 1));
    }
    return EspReportRoute::Skip;
  }
  if (TransmitReportIsBufferCleared(report)) {
    user->ReceiveBuffer().Clear();
    LogT(Level::Info, "TQV_UsbThread.ReadESPProcessReport TransmitReport BufferCleared ###");
    user->ReceiveBuffer().SetReceivedDataIgnored();
    return EspReportRoute::Skip;
  }
  if (TransmitReportIsJTAG(report)) {
    LogT(Level::Info, "TQV_UsbThread.ReadESPProcessReport JTAG response ###");
    return EspReportRoute::Tools;
  }
  if (TransmitReportIsDummy(report)) {
    LogT(Level::Info, "TQV_UsbThread.ReadESPProcessReport Dummy data ###");
    return EspReportRoute::Skip;
  }
  return EspReportRoute::Data;
}

// Ends a wait only for a status record. For an NVS answer it merely returns true, and
// ReadESPProcessReport ends the wait once the answer is delivered.
bool TQV_UsbThread::ReadESPSettleAwaited(IUsbThreadUser* user, const TTransmitReport& report) {
  if (TransmitReportIs7020(report)) {
    LogT(Level::Info, "TQV_UsbThread.ReadESPProcessReport TransmitReport Is7020 old: CmdResponse=" +
                          CmdTypeToText(user->CmdResponse()));
    // A status record between an NVS read and its answer ends no wait for it.
    const TCmdResponseType awaited = user->CmdResponse();
    if (awaited != crt_channel && awaited != crt_readNVS) user->SetCmdResponse(crt_none);
    LogT(Level::Info, "TQV_UsbThread.ReadESPProcessReport TransmitReport Is7020 new: CmdResponse=" +
                          CmdTypeToText(user->CmdResponse()));
    return false;
  }
  return TransmitReportIsNVS(report) && user->CmdResponse() == crt_readNVS;
}

void TQV_UsbThread::ReadESPEndNVSWait(IUsbThreadUser* user) {
  user->SetCmdResponse(crt_none);
  LogT(Level::Info, "TQV_UsbThread.ReadESPProcessReport TransmitReport IsNVS -> CmdResponse=" +
                        CmdTypeToText(user->CmdResponse()));
}

void TQV_UsbThread::ReadESPHardFeature(uint32_t word) {
  LogT(Level::Info,
       fmt::format("TQV_UsbThread.ReadESPProcessReport HardFeature Received 0x{:08X}", word));
  // The word applies to the whole board, so each occupied slot gets it. Users still waiting copy
  // it from the owner when they are registered.
  for (int i = 1; i <= 4; ++i) {
    if (FDevices[i] != nullptr) FDevices[i]->SetHardFeature32(word);
  }
  hard_feature_requested_.store(false);
}

void TQV_UsbThread::ReadESPDeliverTools(IUsbThreadUser* user, const TTransmitReport& report) {
  const std::string payload = TransmitReportGetText(report);
  if (user->LowLevelLog()) {
    LogT(Level::Info,
         fmt::format("TQV_UsbThread.ReadESPProcessReport ToolsData Received({}->{}): "
                     "{}",
                     TransmitReportValuesSize(report), payload.size(),
                     TransmitReportIsPasswordAnswer(report) ? std::string(kHiddenPayload)
                                                            : BytesToHex(payload)));
  }
  // For firmware below 109 this answer is the hardware-feature word itself. It is used up here and
  // does not reach the tools buffer.
  if (TransmitReportIsType71(report) && hard_feature_requested_.load() &&
      user->FirmwareVersionNumber() < 109) {
    ReadESPHardFeature(LeadingLE32(payload));
    return;
  }
  DeliverTools(user, payload);
  if (connected_users_expected_.load() && payload.size() == kConnectedUsersTableSize) {
    // Reset before the delivery, so later payloads of the same size are plain tools data. The
    // table itself arrives twice: raw in the tools buffer and as a report in the receive buffer.
    connected_users_expected_.store(false);
    LogT(Level::Info,
         "TQV_UsbThread.ReadESPProcessReport ConnectedUsers Received 0x" + BytesToHex(payload));
    TTransmitReport users;
    MakeConnectedUsersReport(users, payload);
    LogT(Level::Info, "TQV_UsbThread.ReadESPProcessReport ConnectedUsers tReport=" +
                          TransmitReportDump(users, user->IsNewESPFirmware() == 1));
    Deliver(user, TransmitReportToString(users), {});
  }
}

void TQV_UsbThread::ReadESPDeliverData(IUsbThreadUser* user, const TTransmitReport& report) {
  const std::string bytes = TransmitReportToString(report);
  bool deliver = true;
  if (TransmitReportIsNVSKeyI5(report)) {
    if (!user->LowLevelLog()) {
      LogT(Level::Info, fmt::format("TQV_UsbThread.ReadESPProcessReport Received({}): {}",
                                    TransmitReportSize(report), BytesToHex(bytes)));
    }
    // The first byte is the lowest: 01 02 00 00 becomes 0x00000201. The report itself is passed on
    // only to a user with Opt7019 set.
    ReadESPHardFeature(LeadingLE32(TransmitReportGetText(report)));
    deliver = user->Opt7019();
  }
  if (deliver) Deliver(user, bytes, {});
  if (!TransmitReportIsMeasurement(report)) return;
  // Must be read before the new header is stored, because the check below compares the two. The
  // header is stored even when no response is awaited, so the next comparison has a current value.
  const uint16_t old_header = user->ZRVReportHeader();
  const uint16_t h = TransmitReportMeasHeader(report, user->IsNewESPFirmware() == 1);
  user->SetZRVReportHeader(h);
  const TCmdResponseType waiting = user->CmdResponse();
  if (waiting == crt_none) return;
  const std::string last = user->LastCommand();
  // 0xFF stands for no last command, as there is no first byte to take.
  const uint8_t ch = last.empty() ? 0xFF : ByteAt(last, 0);
  const TMeasurementCheck m = CheckMeasurementResponse(waiting, old_header, h, ch);
  if (!m.Line.empty()) {
    LogT(Level::Info, "TQV_UsbThread.ReadESPProcessReport ZRVMeasurement" + m.Line);
  }
  if (m.Next != waiting) user->SetCmdResponse(m.Next);
  if (user->LoggerID() >= 0) {
    Log(user->LoggerID(), "TQV_UsbThread.ReadESPProcessReport ZRVMeasurement CmdResponse=" +
                              CmdTypeToText(user->CmdResponse()));
  }
}

void TQV_UsbThread::ReadESPNoReceive() {
  std::lock_guard lock(mutex_);
  IUsbThreadUser* owner = Owner();
  // A command held back for its response waits on the board: its silence counts.
  const TCmdResponseType held = FrontHeldForResponse();
  if (pending_count_.load() > 0 && held == crt_none) {
    LogT(Level::Info, "TQV_UsbThread.ReadESPNoReceive: pending commands");
    // Waiting commands keep silence from being counted, but a login must not wait without end. The
    // first silence starts the clock, later ones compare it with kLoginTimeoutMs, and silence
    // under any other response resets it.
    if (owner == nullptr || owner->CmdResponse() != crt_login) {
      login_wait_tick_.store(0);
    } else if (login_wait_tick_.load() == 0) {
      LogT(Level::Info, "TQV_UsbThread.ReadESPNoReceive: start login ticks");
      login_wait_tick_.store(GetTickMs());
    } else if (TicksSince(login_wait_tick_.load()) > kLoginTimeoutMs) {
      EndWithError(kUsbThreadTimeoutError,
                   "TQV_UsbThread.ReadESPNoReceive wait login expired: terminate Thread", true);
    }
    return;
  }
  if (close_requested_.load()) {
    EndWithError(kUsbThreadTimeoutError,
                 "TQV_UsbThread.ReadESPNoReceive terminate on timeout: terminate Thread",
                 !stop_expected_.load());
    return;
  }
  if (owner != nullptr && owner->ReferenceClockError()) {
    LogT(Level::Error,
         "TQV_UsbThread.ReadESPNoReceive: timeout during reference clock error -> ignore");
    return;
  }
  const int32_t count = timeout_count_.fetch_add(1) + 1;
  // With a limit of 3, the first three silences give warnings and the fourth ends the thread. An
  // accepted report sets the count back to 0.
  if (count > FTimeoutCountLimit) {
    if (held != crt_none) DropHeldCommand("TQV_UsbThread.ReadESPNoReceive", held);
    EndWithError(kUsbThreadTimeoutError,
                 fmt::format("TQV_UsbThread.ReadESPNoReceive timeout count ({}) expired: "
                             "terminate Thread",
                             FTimeoutCountLimit),
                 true);
  } else {
    LogT(Level::Warn,
         fmt::format("TQV_UsbThread.ReadESPNoReceive: timeout count={} -> ignore", count));
  }
}

// ---- Delivery --------------------------------------------------------------------------------

void TQV_UsbThread::Deliver(IUsbThreadUser* user, std::string_view bytes,
                            std::string_view overflow_line) {
  TCircularBuffer& buffer = user->ReceiveBuffer();
  // On overflow the unread bytes are given up for the new ones: the user is marked, the buffer
  // emptied and the write repeated. SaveBinaryData receives the bytes in either case, so the saved
  // data does not show the gap.
  if (!buffer.Write(bytes)) {
    user->SetBufferOverflow();
    if (!overflow_line.empty()) LogU(user, Level::Error, overflow_line);
    buffer.Reset();
    buffer.Write(bytes);
  }
  user->SaveBinaryData(bytes);
}

void TQV_UsbThread::InsertFrame(IUsbThreadUser* user, std::string_view frame,
                                std::string_view overflow_line) {
  TCircularBuffer& buffer = user->ReceiveBuffer();
  // Same overflow handling as in Deliver, but nothing is saved as binary data; a caller that wants
  // the frame there must save it itself.
  if (!buffer.InsertAnsiString(frame)) {
    user->SetBufferOverflow();
    LogU(user, Level::Error, overflow_line);
    buffer.Reset();
    buffer.InsertAnsiString(frame);
  }
}

void TQV_UsbThread::DeliverTools(IUsbThreadUser* user, std::string_view bytes) {
  TCircularBuffer& buffer = user->ToolsBuffer();
  if (!buffer.Write(bytes)) {
    // Nothing reads a full tools buffer any more; the newest answer is the one that counts.
    LogU(user, Level::Error, "TQV_UsbThread: tools buffer overflow -> buffer cleared");
    buffer.Reset();
    buffer.Write(bytes);
  }
}

// Clearing alone would leave no trace, so the buffer is also marked as having had received data
// ignored.
void TQV_UsbThread::ClearAndIgnore(IUsbThreadUser* user) {
  user->ReceiveBuffer().Clear();
  user->ReceiveBuffer().SetReceivedDataIgnored();
}

}  // namespace qv
