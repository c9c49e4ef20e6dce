// Reading the Coldfire board's blocks: a 32-byte header, then the block area with the
// payload, for the user the header names.
#include <fmt/format.h>

#include <array>
#include <exception>

#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "usb/usb_error.h"
#include "usb/usb_thread.h"

namespace qv {
namespace {

// The code a failed read leaves: "no device" and "I/O error" both mean the board is gone,
// which the users know as 6; any other libusb number stays.
constexpr uint32_t kBoardGoneErrorCode = 6;

// libusb failures arrive as negative numbers, hence the negated constants in the test. A code that
// is kept wraps in the cast to unsigned: -7 becomes 4294967289, and that number goes into the last
// error.
uint32_t CdcErrorCode(int32_t usb_code) {
  const bool gone = usb_code == -kUsbErrorNoDevice || usb_code == -kUsbErrorIo;
  return gone ? kBoardGoneErrorCode : static_cast<uint32_t>(usb_code);
}

// The board's "Too Many Users" message: a device frame of 21 bytes (its text), or 37 when the
// 16-byte table of connected users follows; its message code 7F FA stands at offset 2.
constexpr size_t kTooManyUsersLength = 21;
constexpr size_t kTooManyUsersWithTableLength = 37;
constexpr size_t kUsersTableLength = 16;
constexpr size_t kMessageCodeAt = 2;
constexpr uint8_t kTooManyUsersCode[2] = {0x7F, 0xFA};

// The length test comes first and guarantees that offsets 2 and 3 exist before ByteAt reads them.
// Code and text must both match, so a 21-byte payload with 7F FA at offset 2 by chance stays
// ordinary data.
bool IsTooManyUsersMessage(std::string_view payload) {
  return (payload.size() == kTooManyUsersLength ||
          payload.size() == kTooManyUsersWithTableLength) &&
         ByteAt(payload, kMessageCodeAt) == kTooManyUsersCode[0] &&
         ByteAt(payload, kMessageCodeAt + 1) == kTooManyUsersCode[1] &&
         payload.find("Too Many") != std::string_view::npos;
}

// Goes with Deliver, which appends received payload; kInsertOverflowLine goes with InsertFrame,
// which takes the frames made in this program.
constexpr std::string_view kOverflowLine = "ReadCDCBlock Buffer overflow -> Buffer cleared";
constexpr std::string_view kInsertOverflowLine =
    "ReadCDCBlock: Receive buffer overflow, buffer cleared";

}  // namespace

// One block: the header (lock held), the block area (read without the lock), then, under the
// lock again, whose block it is, what its header flags tell that user, and the delivery.
uint32_t TQV_UsbThread::ReadCDCBlock() {
  // An exception is logged here and thrown on, so the caller still has to deal with it; the local
  // lock releases mutex_ during the unwinding.
  try {
    std::shared_ptr<ICdcPort> port = LibDeviceCDC();
    if (!port) {
      LogT(Level::Error, "TQV_UsbThread.ReadCDCBlock: FLibDeviceCDC = nil");
      return 0;
    }
    TCdcHeaderRead head;
    // Deferred because ReadCDCHeader reads from the port first and locks afterwards. It returns
    // with the lock held, whether it succeeded or not.
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!ReadCDCHeader(*port, lock, head)) return head.Consumed;

    const TCDCHeaderBlock& header = head.Header;
    // The first read may run past the 32 header bytes, and the surplus already belongs to the
    // block area. A first read of 64 bytes would leave 32 of them in body, and ReadCDCBody fetches
    // only the rest.
    std::string body(head.Raw.substr(kCdcHeaderSize));
    lock.unlock();
    const TCdcBodyRead read = ReadCDCBody(*port, header.Size, body);
    lock.lock();
    // A stop request cut the body read short: the partial block is discarded before its flags or
    // position can touch a user. Failures and timeouts pass on, because FinishCDCBlock has to
    // report them.
    if (Terminated() && !read.Failed && !read.TimedOut && body.size() < header.Size) return 0;

    // The target is looked up only after locking again. The user lists can change while the body
    // is read without the lock, so a pointer taken earlier could be stale.
    const TCdcTarget to = FindCDCTarget(header, head.LowLevel);
    // An ignored block applies none of its flags. Where Ignored is false, FindCDCTarget has made
    // sure that to.User is not null.
    if (!to.Ignored) ApplyCDCHeaderFlags(*to.User, header, to.UserId, head.LowLevel);
    return FinishCDCBlock(head, read, to, body);
  } catch (const std::exception& e) {
    LogException(LoggerId(), "TQV_UsbThread.ReadCDCBlock failed", e);
    throw;
  }
}

bool TQV_UsbThread::ReadCDCHeader(ICdcPort& port, std::unique_lock<std::recursive_mutex>& lock,
                                  TCdcHeaderRead& head) {
  std::array<uint8_t, kCdcHeaderReadSize> bytes{};
  uint32_t n = 0;
  if (!ReadPort(port, std::span<uint8_t>(bytes.data(), bytes.size()), n)) {
    lock.lock();
    EndWithReadFailure(CdcErrorCode(port.GetLastErrorCode()), port.GetLastErrorText(), "### ");
    return false;
  }
  n = std::min<uint32_t>(n, kCdcHeaderReadSize);
  lock.lock();
  IUsbThreadUser* owner = Owner();
  if (n == 0) {
    // A read that made way for a queued command is no empty read.
    if (!read_made_way_) NoCDCHeader(owner);
    return false;
  }

  head.Raw.assign(reinterpret_cast<const char*>(bytes.data()), n);
  head.Count = n;
  head.LowLevel = owner != nullptr && owner->LowLevelLog();
  if (head.LowLevel) {
    LogT(Level::Info,
         fmt::format("ReadCDCBlock: Header-Block lesen ({}) = {}", n, BytesToHex(head.Raw)));
  }
  if (n != kCdcHeaderReadSize) {
    LogT(Level::Error,
         fmt::format("ReadCDCBlock: Header-Block lesen, Soll={}, Ist={}", kCdcHeaderReadSize, n));
  }
  // Counts the header alone. Bytes of the first read that lie behind it are part of body and are
  // counted in FinishCDCBlock, so none counts twice.
  if (owner != nullptr) owner->AddReceivedBytes(kCdcHeaderSize);

  const int parsed = ParseCDCHeader(head.Raw, head.Header);
  // A block larger than the block buffer cannot be held, and a short read holds no header.
  if (parsed != 0 || head.Header.Size > kCdcBlockBufferSize) {
    const std::string hex = parsed == 1 ? BytesToHex(head.Raw) : CDCHeaderToHex(head.Header);
    LogT(Level::Info, "### CDC-Header-Block: " + hex + " ###");
    LogT(Level::Info, "### " + CDCHeaderToText(head.Header) + " ###");
    const std::string text = "ReadCDCBlock: CDC-Header-Block has bad format";
    // A bad header does not end the thread. The error stays pending until ApplyCDCHeaderFlags
    // meets the next block with a target and makes an error frame of it.
    SetLastError(kUsbThreadFormatError, text);
    LogT(Level::Error, "### " + text + ", BlockData=" + hex + " ###");
    LogS(Level::Error, "CDC block=" + hex);
    // Consumed becomes the return value of ReadCDCBlock: 10 after a read of 10 bytes, 32 after a
    // full one.
    head.Consumed = std::min<uint32_t>(n, kCdcHeaderSize);
    return false;
  }
  head.Hex = CDCHeaderToHex(head.Header);
  head.Text = CDCHeaderToText(head.Header);
  return true;
}

void TQV_UsbThread::NoCDCHeader(IUsbThreadUser* owner) {
  // A command held back for its response waits on the board: its silence counts.
  const TCmdResponseType held = FrontHeldForResponse();
  // The order of the cases decides what silence means. A search for orphaned users, waiting
  // commands and a reference clock error are only logged; a requested close ends the thread at the
  // first silence; the last case alone raises timeout_count_.
  if (checkMissingDisconnects_.load()) {
    LogT(Level::Info, "ReadCDCBlock: nothing received during CheckMissingDisconnects");
  } else if (pending_count_.load() > 0 && held == crt_none) {
    LogT(Level::Error, "ReadCDCBlock: nothing received, but pending commands");
  } else if (close_requested_.load()) {
    EndWithError(kUsbThreadTimeoutError, "ReadCDCBlock: nothing received, terminate Thread",
                 !stop_expected_.load());
  } else if (owner != nullptr && owner->ReferenceClockError()) {
    LogT(Level::Error, "ReadCDCBlock: timeout during reference clock error -> ignore");
  } else {
    const int32_t count = timeout_count_.fetch_add(1) + 1;
    // The limit itself is still tolerated: with a limit of 3, silences 1 to 3 give warnings and
    // the fourth ends the thread. A command held for its response is dropped first.
    if (count > FTimeoutCountLimit) {
      if (held != crt_none) DropHeldCommand("ReadCDCBlock", held);
      EndWithError(kUsbThreadTimeoutError, "ReadCDCBlock: nothing received, terminate Thread",
                   true);
    } else {
      LogT(Level::Warn, fmt::format("ReadCDCBlock: timeout count ={} -> ignore", count));
    }
  }
}

TQV_UsbThread::TCdcBodyRead TQV_UsbThread::ReadCDCBody(ICdcPort& port, uint32_t size,
                                                       std::string& body) {
  TCdcBodyRead out;
  int32_t empty_reads = 0;
  std::array<uint8_t, kCdcHeaderReadSize> chunk{};
  // A stop request ends the loop after the current read. Neither Failed nor TimedOut is set then,
  // and ReadCDCBlock recognises the case by the short body.
  while (body.size() < size && !Terminated()) {
    // Cannot go below zero: body is shorter than size here, and ReadCDCHeader has refused sizes
    // above kCdcBlockBufferSize.
    const auto room = static_cast<uint32_t>(kCdcBlockBufferSize - body.size());
    const uint32_t want = std::min<uint32_t>(kCdcHeaderReadSize, room);
    uint32_t got = 0;
    if (!port.Read(std::span<uint8_t>(chunk.data(), want), got)) {
      out.Failed = true;
      out.Code = CdcErrorCode(port.GetLastErrorCode());
      out.Detail = port.GetLastErrorText();
      out.LastCount = got;
      return out;
    }
    if (got == 0) {
      // Counts consecutive empty reads, since received bytes set the counter back. Unlike in
      // NoCDCHeader, reaching the limit is enough: with 3, the third empty read gives up.
      if (++empty_reads >= FTimeoutCountLimit) {
        out.TimedOut = true;
        return out;
      }
      continue;
    }
    empty_reads = 0;
    body.append(reinterpret_cast<const char*>(chunk.data()), std::min(got, want));
  }
  return out;
}

TQV_UsbThread::TCdcTarget TQV_UsbThread::FindCDCTarget(const TCDCHeaderBlock& header,
                                                       bool low_level) {
  TCdcTarget to;
  const bool checking = checkMissingDisconnects_.load();
  // A tools answer goes to the user noted in tools_data_user_, which is used up by one block.
  // Without a noted user the number is 255 and the owner receives the answer.
  if (CDCHeaderToolsData(header)) {
    LogT(Level::Info, "TQV_UsbThread.ReadCDCBlock ToolsData");
    to.User = tools_data_user_;
    to.UserId = to.User != nullptr ? to.User->GetCFUserID() : 255;
    tools_data_user_ = nullptr;
  } else {
    to.UserId = CDCHeaderUserID(header);
    const uint8_t u = to.UserId;
    if (low_level || checking) {
      const Level level = checking ? Level::Error : Level::Info;
      LogT(level, "### CDC-Header-Block: " + CDCHeaderToHex(header) + " ###");
      LogT(level, "### " + CDCHeaderToText(header) + " ###");
      LogT(level, fmt::format("### userid={} ###", u));
    }
    // Both pointers at zero mark a block without a user number; it goes to the first new user that
    // has not yet been told of too many users.
    if (header.WritePtr != 0 || header.ReadPtr != 0) {
      if (checking) {
        LogT(Level::Error, fmt::format("TQV_UsbThread.ReadCDCBlock orphaned userId={}", u));
        AddMissingDisconnect(u, "TQV_UsbThread.ReadCDCBlock");
        to.Ignored = true;
      } else {
        if (FDevices[u] == nullptr) to.Ignored = !TakeNewUserForSlot(u);
        to.User = FDevices[u];
      }
    } else {
      LogT(Level::Error, "TQV_UsbThread.ReadCDCBlock CDC-Header-Block: no user -> $FF ###");
      to.UserId = 255;
      for (IUsbThreadUser* user : FNewDevices) {
        if (!user->TooManyUsers()) {
          to.User = user;
          break;
        }
      }
      if (to.User == nullptr) {
        LogT(Level::Error,
             "TQV_UsbThread.ReadCDCBlock userid = $FF, aber in FNewDevices NICHT gefunden");
        LogFDevices();
        LogFNewDevices();
        to.Ignored = true;
      }
    }
  }
  // The fallback does not lift Ignored: for an ignored block the owner serves only to record a
  // failed body read.
  if (to.User == nullptr) to.User = Owner();
  if (to.User == nullptr) to.Ignored = true;
  return to;
}

// Moves a waiting user into the empty slot u. A user already tied to that number wins over one
// without a number (255): for u = 2, a user with UserID 2 is taken even if one with 255 is also
// waiting.
bool TQV_UsbThread::TakeNewUserForSlot(uint8_t u) {
  IUsbThreadUser* found = nullptr;
  for (size_t i = FNewDevices.size(); i-- > 0 && found == nullptr;) {
    const uint8_t cf = FNewDevices[i]->GetCFUserID();
    if (cf == u || (cf == 255 && FNewDevices[i]->UserID() == u)) found = FNewDevices[i];
  }
  for (size_t i = FNewDevices.size(); i-- > 0 && found == nullptr;) {
    if (FNewDevices[i]->UserID() == 255) found = FNewDevices[i];
  }
  if (found == nullptr) {
    LogT(Level::Error, fmt::format("TQV_UsbThread.ReadCDCBlock FDevices[{}]=nil, aber "
                                   "FNewDevices NICHT gefunden",
                                   u));
    LogFDevices();
    LogFNewDevices();
    return false;
  }
  FDevices[u] = found;
  std::erase(FNewDevices, found);
  LogT(Level::Info,
       fmt::format("TQV_UsbThread.ReadCDCBlock FDevices[{}]={}", u, found->GetStatusText()));
  return true;
}

void TQV_UsbThread::ApplyCDCHeaderFlags(IUsbThreadUser& target, const TCDCHeaderBlock& header,
                                        uint8_t u, bool low_level) {
  LogT(Level::Info, "TQV_UsbThread.ReadCDCBlock target " + target.GetStatusText());
  // A user with a log of its own gets a copy of the header lines. Sharing the thread's log would
  // double them, and a negative id is skipped.
  if (target.LowLevelLog() && target.LoggerID() != LoggerId() && target.LoggerID() >= 0) {
    Log(target.LoggerID(), "### CDC-Header-Block: " + CDCHeaderToHex(header) + " ###");
    Log(target.LoggerID(), "### " + CDCHeaderToText(header) + " ###");
  }
  if (FormatErrorPending()) {
    const std::string frame = MakeUSBReadErrorFrame();
    InsertFrame(&target, frame, kInsertOverflowLine);
    LogT(Level::Info,
         "Lesen jetzt ok -> Fehlermeldung ERROR_BAD_FORMAT nachholen: " + BytesToHex(frame));
    ClearFormatError();
  }
  const uint8_t cf = target.GetCFUserID();
  // 255 means that the user has no board number yet, so it takes the one from the block. A
  // different number is only logged, and the block still goes to this user.
  if (cf == 255) {
    target.SetCFUserID(u);
    LogT(Level::Info, fmt::format("### ReadCDCBlock: CF-UserID={}", u));
  } else if (cf != u) {
    LogT(Level::Error,
         fmt::format("ReadCDCBlock target.UserID stimmt nicht, soll={}, ist={}", u, cf));
  }
  // Whether the block resumes the stream a user waits for is decided before its amount ends
  // that wait. A block that resumes elsewhere reports the loss after the amount: the amount
  // reports a recovery, which must not replace the loss.
  const bool resuming =
      (isReconnected_.load() || target.Reconnected()) && CDCHeaderRepeatAddress(header);
  const uint32_t amount = CDCHeaderUserBufferAmount(header);
  target.SetDeviceBufferAmount(amount);
  if (low_level) {
    LogT(Level::Info, "### ReadCDCBlock: CF-UserBuffer amount " + UInt64ToStrGrouped(amount, '.'));
  }
  if (resuming) {
    // The header's address is the position behind the payload. With a read position of 0x1000 and
    // 0x40 payload bytes, a block that continues the stream must carry 0x1040.
    const uint32_t expected = target.ReadPosition() + header.ByteCount;
    const uint32_t found = CDCHeaderReadAddress(header);
    if (expected != found) {
      LogT(Level::Error, fmt::format("RepeatAddress failed: expected={:08X}, found={:08X}",
                                     target.ReadPosition(), found));
      target.SetReconnectFailed(CDCHeaderDeviceRestarted(header), CDCHeaderBufferCleared(header));
    }
  }
  if (CDCHeaderBufferCleared(header)) {
    target.ReceiveBuffer().Clear();
    LogT(Level::Info, "ReadCDCBlock: BufferCleared");
    // The range check guards the array index, as u can be 255 here. A cleared device buffer is the
    // interruption that the flag waited for, so delivery starts again with this block.
    if (u >= 1 && u <= 4 && IgnoreDataUntilStreamInterrupted_[u].load()) {
      LogT(Level::Info, fmt::format("ReadCDCBlock: Reset IgnoreDataUntilStreamInterrupted[{}]", u));
      IgnoreDataUntilStreamInterrupted_[u].store(false);
    }
    ClearAndIgnore(&target);
  }
  uint32_t channel_amount = 0;
  if (CDCHeaderBufferAmount(header, channel_amount)) {
    const std::string frame = MakeBufferAmountFrame(channel_amount);
    InsertFrame(&target, frame, kInsertOverflowLine);
    // InsertFrame leaves the binary data untouched, so the frame is saved here explicitly.
    target.SaveBinaryData(frame);
    LogT(Level::Info, "### ReadCDCBlock ChannelSelectionData added: " + BytesToHex(frame));
  }
  if (CDCHeaderMultiUSB(header)) target.SetMultiUSB();
  // Must follow the comparison above, which needs the old position.
  if (CDCHeaderRepeatAddress(header)) target.SetReadPosition(CDCHeaderReadAddress(header));
}

uint32_t TQV_UsbThread::FinishCDCBlock(const TCdcHeaderRead& head, const TCdcBodyRead& read,
                                       const TCdcTarget& to, const std::string& body) {
  const TCDCHeaderBlock& header = head.Header;
  IUsbThreadUser* target = to.User;
  if (read.Failed) {
    const std::string text = "Reading CDC-Block failed";
    SetLastError(read.Code, fmt::format("{}: ({})={}", text, read.Code, read.Detail));
    std::string error_text = GetLastErrorText();
    // Even the owner can be missing here; the error text then comes from the thread instead of the
    // user.
    if (target != nullptr) {
      target->SetSystemError(read.Code, text, read.Detail);
      error_text = target->LastErrorText();
    }
    LogU(target, Level::Error, "### " + error_text + " ###");
    LogU(target, Level::Error,
         fmt::format("### BytesToRead={}, BytesRead={} ###", kCdcHeaderReadSize, read.LastCount));
    LogS(Level::Error, "CDC block=" + head.Hex);
    Terminate();
    LogTerminated();
    return head.Count + static_cast<uint32_t>(body.size()) - kCdcHeaderSize;
  }
  if (read.TimedOut) {
    LogS(Level::Error, "CDC block=" + head.Hex);
    EndWithError(kUsbThreadTimeoutError, "Reading CDC-Block failed", true);
    return head.Count;
  }
  if (IUsbThreadUser* owner = Owner()) owner->AddReceivedBytes(static_cast<int64_t>(body.size()));
  // body includes the surplus of the first read, so header plus body is the whole amount: 32 + 512
  // gives 544.
  const auto total = static_cast<uint32_t>(kCdcHeaderSize + body.size());

  const std::string body_hex = BytesToHex(body);
  if (to.Ignored) {
    LogT(Level::Error, "ReadCDCBlock: ignore invalid data " + body_hex);
    LogS(Level::Error, "ignore " + head.Hex + "  " + body_hex);
    return total;
  }
  if (body.size() > header.Size) {
    const std::string text = fmt::format(
        "ReadCDCBlock: not enough bytes! requested={}, "
        "received={}",
        header.Size, body.size());
    SetLastError(kUsbThreadFormatError, text);
    LogU(target, Level::Error, "### " + text + ", BlockData=" + head.Hex + " ###");
    LogS(Level::Error, "too less " + head.Hex + "  " + body_hex);
    return total;
  }

  const std::string payload = body.substr(CDCHeaderOffset(header), header.ByteCount);
  LogS(Level::Info, head.Hex + "  " + BytesToHex(payload));
  // A block without payload has done its work through its header flags. Nothing is delivered, and
  // timeout_count_ keeps its value.
  if (!payload.empty()) DeliverCDCPayload(*target, header, to.UserId, payload);
  return total;
}

void TQV_UsbThread::DeliverCDCPayload(IUsbThreadUser& target, const TCDCHeaderBlock& header,
                                      uint8_t u, const std::string& payload) {
  const bool tools = CDCHeaderToolsData(header);
  IUsbThreadUser* owner = Owner();
  if (!tools && owner != nullptr && owner->DeviceStartState() == dss_Unknown) {
    owner->CheckTimeStampBytes(payload);
  }
  if (tools) {
    if (target.LowLevelLog()) {
      LogT(Level::Info, fmt::format("### ReadCDCBlock ToolsData Received({}): {}", payload.size(),
                                    BytesToHex(payload)));
    }
    DeliverTools(&target, payload);
    const int32_t flash = target.ReadFlashStatus();
    // Runs after DeliverTools, so the answer is already in the tools buffer when ReadFlash is
    // called.
    if (flash == 1 || flash == 2) target.ReadFlash();
    timeout_count_.store(0);
    // The table goes two ways: raw into the tools buffer above, and once more as a device frame
    // into the receive buffer. Clearing the flag first makes later 16-byte answers plain tools
    // data.
    if (connected_users_expected_.load() && payload.size() == kUsersTableLength) {
      connected_users_expected_.store(false);
      LogT(Level::Info, "### ReadCDCBlock ConnectedUsers Received 0x" + BytesToHex(payload));
      Deliver(&target, MakeDeviceFrame("p0" + payload), kOverflowLine);
    }
    return;
  }
  // Data dropped here does not reset timeout_count_. The state lasts until a header reports a
  // cleared buffer.
  if (u >= 1 && u <= 4 && IgnoreDataUntilStreamInterrupted_[u].load()) {
    LogT(Level::Info, fmt::format("### ReadCDCBlock.IgnoreDataUntilStreamInterrupted[{}] ({}): {}",
                                  u, payload.size(), BytesToHex(payload)));
    ClearAndIgnore(&target);
    return;
  }
  if (target.LowLevelLog()) {
    LogT(Level::Info,
         fmt::format("### ReadCDCBlock ({}): {}", payload.size(), BytesToHex(payload)));
  }
  std::string_view data = payload;
  if (IsTooManyUsersMessage(payload)) {
    target.SetTooManyUsers();
    LogT(Level::Info, "ReadCDCBlock: Too Many Users (" + target.GetStatusText() + ")");
    if (payload.size() == kTooManyUsersWithTableLength) {
      const std::string_view table = data.substr(kTooManyUsersLength, kUsersTableLength);
      LogT(Level::Info, "ReadCDCBlock: Too Many Users connected=" + BytesToHex(table));
      target.SetUserConnected(table);
      // The table has been handed over separately, so only the 21-byte message is delivered,
      // whichever of the two lengths came in.
      data = data.substr(0, kTooManyUsersLength);
    }
  }
  Deliver(&target, data, kOverflowLine);
  timeout_count_.store(0);
}

}  // namespace qv
