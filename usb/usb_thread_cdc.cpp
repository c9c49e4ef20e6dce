// Reading the Coldfire board's blocks: a 32-byte header, then the block area with the
// payload, for the user the header names.
#include <fmt/format.h>

#include <array>
#include <exception>

#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "usb/usb_thread.h"

namespace qv {
namespace {

// "no device" and "I/O error" both mean the board is gone.
uint32_t CdcErrorCode(int32_t usb_code) {
  return (usb_code == 4 || usb_code == 1) ? 6u : static_cast<uint32_t>(usb_code);
}

bool IsTooManyUsersMessage(std::string_view payload) {
  return (payload.size() == 21 || payload.size() == 37) && ByteAt(payload, 2) == 0x7F &&
         ByteAt(payload, 3) == 0xFA && payload.find("Too Many") != std::string_view::npos;
}

}  // namespace

uint32_t TQV_UsbThread::ReadCDCBlock() {
  try {
    std::shared_ptr<ICdcPort> port = LibDeviceCDC();
    if (!port) {
      LogT(Level::Error, "TQV_UsbThread.ReadCDCBlock: FLibDeviceCDC = nil");
      return 0;
    }

    std::array<uint8_t, kCdcHeaderReadSize> head{};
    uint32_t n = 0;
    if (!port->Read(std::span<uint8_t>(head.data(), head.size()), n)) {
      std::lock_guard lock(mutex_);
      EndWithReadFailure(CdcErrorCode(port->GetLastErrorCode()), port->GetLastErrorText(), "### ");
      return 0;
    }
    n = std::min<uint32_t>(n, kCdcHeaderReadSize);

    std::unique_lock lock(mutex_);
    IUsbThreadUser* owner = Owner();
    const bool checking = checkMissingDisconnects_.load();
    if (n == 0) {
      if (checking) {
        LogT(Level::Info, "ReadCDCBlock: nothing received during CheckMissingDisconnects");
      } else if (pending_count_.load() > 0) {
        LogT(Level::Error, "ReadCDCBlock: nothing received, but pending commands");
      } else if (close_requested_.load()) {
        EndWithError(kUsbThreadTimeoutError, "ReadCDCBlock: nothing received, terminate Thread",
                     !stop_expected_.load());
      } else if (owner != nullptr && owner->ReferenceClockError()) {
        LogT(Level::Error, "ReadCDCBlock: timeout during reference clock error -> ignore");
      } else {
        const int32_t count = timeout_count_.fetch_add(1) + 1;
        if (count > FTimeoutCountLimit) {
          EndWithError(kUsbThreadTimeoutError, "ReadCDCBlock: nothing received, terminate Thread",
                       true);
        } else {
          LogT(Level::Warn, fmt::format("ReadCDCBlock: timeout count ={} -> ignore", count));
        }
      }
      return 0;
    }

    const std::string_view raw(reinterpret_cast<const char*>(head.data()), n);
    const bool low_level = owner != nullptr && owner->LowLevelLog();
    if (low_level) {
      LogT(Level::Info,
           fmt::format("ReadCDCBlock: Header-Block lesen ({}) = {}", n, BytesToHex(raw)));
    }
    if (n != kCdcHeaderReadSize) {
      LogT(Level::Error, fmt::format("ReadCDCBlock: Header-Block lesen, Soll=64, Ist={}", n));
    }
    if (owner != nullptr) owner->AddReceivedBytes(kCdcHeaderSize);

    TCDCHeaderBlock header;
    const int parsed = ParseCDCHeader(raw, header);
    // A block larger than the block buffer cannot be held, and a short read holds no header.
    if (parsed != 0 || header.Size > kCdcBlockBufferSize) {
      const std::string hex = parsed == 1 ? BytesToHex(raw) : CDCHeaderToHex(header);
      LogT(Level::Info, "### CDC-Header-Block: " + hex + " ###");
      LogT(Level::Info, "### " + CDCHeaderToText(header) + " ###");
      const std::string text = "ReadCDCBlock: CDC-Header-Block has bad format";
      SetLastError(kUsbThreadFormatError, text);
      LogT(Level::Error, "### " + text + ", BlockData=" + hex + " ###");
      LogS(Level::Error, "CDC block=" + hex);
      return std::min<uint32_t>(n, kCdcHeaderSize);
    }
    const std::string header_hex = CDCHeaderToHex(header);
    const std::string header_text = CDCHeaderToText(header);

    // The rest of the block, read without the lock: the target is chosen afterwards.
    std::string body(raw.substr(kCdcHeaderSize));
    lock.unlock();
    bool read_failed = false;
    bool timed_out = false;
    uint32_t fail_code = 0;
    std::string fail_detail;
    uint32_t last_count = 0;
    int32_t empty_reads = 0;
    std::array<uint8_t, kCdcHeaderReadSize> chunk{};
    while (body.size() < header.Size && !Terminated()) {
      const auto room = static_cast<uint32_t>(kCdcBlockBufferSize - body.size());
      const uint32_t want = std::min<uint32_t>(kCdcHeaderReadSize, room);
      uint32_t got = 0;
      if (!port->Read(std::span<uint8_t>(chunk.data(), want), got)) {
        read_failed = true;
        fail_code = CdcErrorCode(port->GetLastErrorCode());
        fail_detail = port->GetLastErrorText();
        last_count = got;
        break;
      }
      if (got == 0) {
        if (++empty_reads >= FTimeoutCountLimit) {
          timed_out = true;
          break;
        }
        continue;
      }
      empty_reads = 0;
      body.append(reinterpret_cast<const char*>(chunk.data()), std::min(got, want));
    }
    lock.lock();
    if (Terminated() && !read_failed && !timed_out && body.size() < header.Size) return 0;
    owner = Owner();

    // Whose block it is.
    IUsbThreadUser* target = nullptr;
    bool ignored = false;
    uint8_t u = 255;
    if (CDCHeaderToolsData(header)) {
      LogT(Level::Info, "TQV_UsbThread.ReadCDCBlock ToolsData");
      target = tools_data_user_;
      u = target != nullptr ? target->GetCFUserID() : 255;
      tools_data_user_ = nullptr;
    } else {
      u = CDCHeaderUserID(header);
      if (low_level || checking) {
        const Level level = checking ? Level::Error : Level::Info;
        LogT(level, "### CDC-Header-Block: " + header_hex + " ###");
        LogT(level, "### " + header_text + " ###");
        LogT(level, fmt::format("### userid={} ###", u));
      }
      if (header.WritePtr != 0 || header.ReadPtr != 0) {
        if (checking) {
          LogT(Level::Error, fmt::format("TQV_UsbThread.ReadCDCBlock orphaned userId={}", u));
          AddMissingDisconnect(u, "TQV_UsbThread.ReadCDCBlock");
          ignored = true;
        } else {
          if (FDevices[u] == nullptr) {
            IUsbThreadUser* found = nullptr;
            for (size_t i = FNewDevices.size(); i-- > 0 && found == nullptr;) {
              const uint8_t cf = FNewDevices[i]->GetCFUserID();
              if (cf == u || (cf == 255 && FNewDevices[i]->UserID() == u)) found = FNewDevices[i];
            }
            for (size_t i = FNewDevices.size(); i-- > 0 && found == nullptr;) {
              if (FNewDevices[i]->UserID() == 255) found = FNewDevices[i];
            }
            if (found != nullptr) {
              FDevices[u] = found;
              std::erase(FNewDevices, found);
              LogT(Level::Info, fmt::format("TQV_UsbThread.ReadCDCBlock FDevices[{}]={}", u,
                                            found->GetStatusText()));
            } else {
              LogT(Level::Error, fmt::format("TQV_UsbThread.ReadCDCBlock FDevices[{}]=nil, aber "
                                             "FNewDevices NICHT gefunden",
                                             u));
              LogFDevices();
              LogFNewDevices();
              ignored = true;
            }
          }
          target = FDevices[u];
        }
      } else {
        LogT(Level::Error, "TQV_UsbThread.ReadCDCBlock CDC-Header-Block: no user -> $FF ###");
        u = 255;
        for (IUsbThreadUser* user : FNewDevices) {
          if (!user->TooManyUsers()) {
            target = user;
            break;
          }
        }
        if (target == nullptr) {
          LogT(Level::Error,
               "TQV_UsbThread.ReadCDCBlock userid = $FF, aber in FNewDevices NICHT gefunden");
          LogFDevices();
          LogFNewDevices();
          ignored = true;
        }
      }
    }
    if (target == nullptr) target = owner;
    if (target == nullptr) ignored = true;

    if (!ignored) {
      LogT(Level::Info, "TQV_UsbThread.ReadCDCBlock target " + target->GetStatusText());
      if (target->LowLevelLog() && target->LoggerID() != LoggerId() && target->LoggerID() >= 0) {
        Log(target->LoggerID(), "### CDC-Header-Block: " + header_hex + " ###");
        Log(target->LoggerID(), "### " + header_text + " ###");
      }
      if (FormatErrorPending()) {
        const std::string frame = MakeUSBReadErrorFrame();
        InsertFrame(target, frame, "ReadCDCBlock: Receive buffer overflow, buffer cleared");
        LogT(Level::Info,
             "Lesen jetzt ok -> Fehlermeldung ERROR_BAD_FORMAT nachholen: " + BytesToHex(frame));
        ClearFormatError();
      }
      const uint8_t cf = target->GetCFUserID();
      if (cf == 255) {
        target->SetCFUserID(u);
        LogT(Level::Info, fmt::format("### ReadCDCBlock: CF-UserID={}", u));
      } else if (cf != u) {
        LogT(Level::Error,
             fmt::format("ReadCDCBlock target.UserID stimmt nicht, soll={}, ist={}", u, cf));
      }
      if ((isReconnected_.load() || target->Reconnected()) && CDCHeaderRepeatAddress(header)) {
        const uint32_t expected = target->ReadPosition() + header.ByteCount;
        const uint32_t found = CDCHeaderReadAddress(header);
        if (expected != found) {
          LogT(Level::Error, fmt::format("RepeatAddress failed: expected={:08X}, found={:08X}",
                                         target->ReadPosition(), found));
          target->SetReconnectFailed(CDCHeaderDeviceRestarted(header),
                                     CDCHeaderBufferCleared(header));
        }
      }
      const uint32_t amount = CDCHeaderUserBufferAmount(header);
      target->SetDeviceBufferAmount(amount);
      if (low_level) {
        LogT(Level::Info,
             "### ReadCDCBlock: CF-UserBuffer amount " + UInt64ToStrGrouped(amount, '.'));
      }
      if (CDCHeaderBufferCleared(header)) {
        target->ReceiveBuffer().Clear();
        LogT(Level::Info, "ReadCDCBlock: BufferCleared");
        if (u >= 1 && u <= 4 && IgnoreDataUntilStreamInterrupted_[u].load()) {
          LogT(Level::Info,
               fmt::format("ReadCDCBlock: Reset IgnoreDataUntilStreamInterrupted[{}]", u));
          IgnoreDataUntilStreamInterrupted_[u].store(false);
        }
        ClearAndIgnore(target);
      }
      uint32_t channel_amount = 0;
      if (CDCHeaderBufferAmount(header, channel_amount)) {
        const std::string frame = MakeBufferAmountFrame(channel_amount);
        InsertFrame(target, frame, "ReadCDCBlock: Receive buffer overflow, buffer cleared");
        target->SaveBinaryData(frame);
        LogT(Level::Info, "### ReadCDCBlock ChannelSelectionData added: " + BytesToHex(frame));
      }
      if (CDCHeaderMultiUSB(header)) target->SetMultiUSB();
      if (CDCHeaderRepeatAddress(header)) target->SetReadPosition(CDCHeaderReadAddress(header));
    }

    const std::string body_hex = BytesToHex(body);
    if (read_failed) {
      const std::string text = "Reading CDC-Block failed";
      SetLastError(fail_code, fmt::format("{}: ({})={}", text, fail_code, fail_detail));
      std::string error_text = GetLastErrorText();
      if (target != nullptr) {
        target->SetSystemError(fail_code, text, fail_detail);
        error_text = target->LastErrorText();
      }
      LogU(target, Level::Error, "### " + error_text + " ###");
      LogU(target, Level::Error, fmt::format("### BytesToRead=64, BytesRead={} ###", last_count));
      LogS(Level::Error, "CDC block=" + header_hex);
      Terminate();
      LogTerminated();
      return n + static_cast<uint32_t>(body.size()) - kCdcHeaderSize;
    }
    if (timed_out) {
      LogS(Level::Error, "CDC block=" + header_hex);
      EndWithError(kUsbThreadTimeoutError, "Reading CDC-Block failed", true);
      return n;
    }
    if (owner != nullptr) owner->AddReceivedBytes(static_cast<int64_t>(body.size()));
    const auto total = static_cast<uint32_t>(kCdcHeaderSize + body.size());

    if (ignored) {
      LogT(Level::Error, "ReadCDCBlock: ignore invalid data " + body_hex);
      LogS(Level::Error, "ignore " + header_hex + "  " + body_hex);
      return total;
    }
    if (body.size() > header.Size) {
      const std::string text = fmt::format(
          "ReadCDCBlock: not enough bytes! requested={}, "
          "received={}",
          header.Size, body.size());
      SetLastError(kUsbThreadFormatError, text);
      LogU(target, Level::Error, "### " + text + ", BlockData=" + header_hex + " ###");
      LogS(Level::Error, "too less " + header_hex + "  " + body_hex);
      return total;
    }

    const std::string payload = body.substr(CDCHeaderOffset(header), header.ByteCount);
    LogS(Level::Info, header_hex + "  " + BytesToHex(payload));
    if (payload.empty()) return total;

    const bool tools = CDCHeaderToolsData(header);
    if (!tools && owner != nullptr && owner->DeviceStartState() == dss_Unknown) {
      owner->CheckTimeStampBytes(payload);
    }
    if (tools) {
      if (target->LowLevelLog()) {
        LogT(Level::Info, fmt::format("### ReadCDCBlock ToolsData Received({}): {}", payload.size(),
                                      BytesToHex(payload)));
      }
      DeliverTools(target, payload);
      const int32_t flash = target->ReadFlashStatus();
      if (flash == 1 || flash == 2) target->ReadFlash();
      timeout_count_.store(0);
      if (connected_users_expected_.load() && payload.size() == 16) {
        connected_users_expected_.store(false);
        LogT(Level::Info, "### ReadCDCBlock ConnectedUsers Received 0x" + BytesToHex(payload));
        Deliver(target, MakeDeviceFrame("p0" + payload),
                "ReadCDCBlock Buffer overflow -> Buffer cleared");
      }
    } else if (u >= 1 && u <= 4 && IgnoreDataUntilStreamInterrupted_[u].load()) {
      LogT(Level::Info,
           fmt::format("### ReadCDCBlock.IgnoreDataUntilStreamInterrupted[{}] ({}): {}", u,
                       payload.size(), BytesToHex(payload)));
      ClearAndIgnore(target);
    } else {
      if (target->LowLevelLog()) {
        LogT(Level::Info,
             fmt::format("### ReadCDCBlock ({}): {}", payload.size(), BytesToHex(payload)));
      }
      std::string_view data = payload;
      if (IsTooManyUsersMessage(payload)) {
        target->SetTooManyUsers();
        LogT(Level::Info, "ReadCDCBlock: Too Many Users (" + target->GetStatusText() + ")");
        if (payload.size() == 37) {
          const std::string_view table = data.substr(21, 16);
          LogT(Level::Info, "ReadCDCBlock: Too Many Users connected=" + BytesToHex(table));
          target->SetUserConnected(table);
          data = data.substr(0, 21);
        }
      }
      Deliver(target, data, "ReadCDCBlock Buffer overflow -> Buffer cleared");
      timeout_count_.store(0);
    }
    return total;
  } catch (const std::exception& e) {
    LogException(LoggerId(), "TQV_UsbThread.ReadCDCBlock failed", e);
    throw;
  }
}

}  // namespace qv
