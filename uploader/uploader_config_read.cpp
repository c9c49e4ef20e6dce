// Reading a board's configuration from its non-volatile store (NVS) into a record: the queued
// read of boards from firmware 1.09 on (its own NVS or, from 1.25 on, its partner board's
// through it), the item-by-item read of older boards and the two items of the HRX variant.
// They run on the GUI thread inside GetDeviceFlash and let the window handle its events while
// they wait.
#include <fmt/format.h>

#include <algorithm>

#include "devicelib/base_device.h"
#include "devicelib/byte_order.h"
#include "devicelib/device_commands.h"
#include "devicelib/ipv4.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "uploader/uploader.h"

namespace qv {
namespace {

// All 32 bits set, which reads as -1 in a signed field such as SerialNumber. The password field
// holds it when that item was skipped, so a record can carry this value without the board ever
// having sent it.
constexpr uint32_t kNotRead = 0xFFFFFFFF;

// The dotted text of a network number; the value -1 (not set) gives an empty text.
std::string DottedText(uint32_t value) {
  return value == kNotRead ? std::string() : IPToStr(value);
}

// Shared by the queued and the item-by-item reads, so a value lands in the same field whichever
// way it came. The three network items keep number and text side by side; both are set here
// together so that they cannot disagree.
void StoreIntegerItem(TQV_FlashVariables& f, uint8_t item, uint32_t value) {
  switch (item) {
    case 0:
      f.SerialNumber = static_cast<int32_t>(value);
      break;
    case 1:
      f.Password = value;
      break;
    case 2:
      f.IPAddressValue = value;
      f.IPAddress = DottedText(value);
      break;
    case 3:
      f.SubnetmaskValue = value;
      f.Subnetmask = DottedText(value);
      break;
    case 4:
      f.GatewayValue = value;
      f.Gateway = DottedText(value);
      break;
    case 5:
      // Keeps the whole value and its low 16 bits: 0x00030005 gives HardFeature32 = 0x00030005 and
      // HardFeature = 0x0005.
      f.HardFeature32 = value;
      f.HardFeature = static_cast<uint16_t>(value & 0xFFFF);
      break;
    case 6:
      f.CANTxID = value;
      break;
    case 7:
      f.CANRxID = value;
      break;
    case 8:
      f.Customer = value;
      break;
    case 9:
      f.ReservedInt9 = value;
      break;
    case 10:
      f.PPI = value;
      break;
    case 11:
      f.FPGA = value;
      break;
    case 12:
      f.i12 = value;
      break;
    case 13:
      f.i13 = value;
      break;
    case 14:
      f.i14 = value;
      break;
    case 15:
      f.i15 = value;
      break;
    default:
      break;
  }
}

// The older boards' item-by-item read: each item with the text shown when it fails (i1 aside,
// whose failure gives -1).
struct TItemRead {
  uint8_t Item;
  const char* FailureText;
};
// ReadFlashESPAlt asks for these in table order and stops at the first failure, password aside.
// Items 11 to 15 are not in the table, so after this kind of read those fields keep the values a
// new record starts with.
constexpr TItemRead kItemByItem[] = {
    {0, "Reading SerialNumber failed"},
    {1, ""},
    {2, "Reading IP configuration failed"},
    {3, "Reading IP configuration failed"},
    {4, "Reading IP configuration failed"},
    {5, "Reading hardware features failed"},
    {6, "Reading CAN IDs failed"},
    {7, "Reading CAN IDs failed"},
    {8, "Reading Customer ID failed"},
    {9, "Reading ReservedInt9 failed"},
    {10, "Reading PPI failed"},
};

constexpr std::string_view kNickNameFailed = "Reading nick name failed";
constexpr std::string_view kReservedString1Failed = "Reading ReservedString1 failed";

}  // namespace

// The number of integer items, counted from item 0: version number 113 gives 10 (items 0 to 9),
// 114 gives 16 (items 0 to 15). WriteFlashESP uses the same count to decide how far it goes
// through the write order.
int32_t TQV_Uploader::OwnItemCount(TUp_ProcessorType side) const {
  return GetFirmwareVersionNumber(side) >= 114 ? 16 : 10;
}

// The partner's record is kept under the side it was read through, not under the partner's own
// side; only the progress display uses the partner's column.
void TQV_Uploader::StoreFlash(TUp_ProcessorType side, bool partner,
                              const TQV_FlashVariables& flash) {
  // The whole record is replaced under the lock, so code that takes the same lock sees either the
  // old record or the new one, not a mix of both.
  std::lock_guard lock(FStateLock);
  (partner ? FDeviceInfo[side].PartnerFlash : FDeviceInfo[side].Flash) = flash;
}

// Leaves the field untouched when the read fails. On success the text ends before its first zero
// byte, because a name may be stored with its terminator: the four bytes "Lab" plus zero give zero
// = 3 and the field "Lab".
int32_t TQV_Uploader::ReadStringItem(TQV_BaseDevice& device, bool partner, uint8_t item,
                                     std::string& field) {
  std::string text;
  const int32_t result = NVSReadString(device, NVSReadStringPrefix(partner), item, text);
  if (result != upr_NoError) return result;
  if (const size_t zero = text.find('\0'); zero != std::string::npos) {
    LogLine(fmt::format(".NVSReadString s{} cut at its zero byte: {} of {} bytes", item, zero,
                        text.size()));
    text.resize(zero);
  }
  field = std::move(text);
  return upr_NoError;
}

// Reads the nick name, then ReservedString1, and stops at the first failure with the text to show
// in message. If only the second fails, the nick name already read stays in the record. In the
// queued read this must come after the last integer answer has been taken, since answers are
// matched to items by their order alone.
int32_t TQV_Uploader::ReadNvsStrings(TQV_BaseDevice& device, bool partner, TUp_ProcessorType column,
                                     TQV_FlashVariables& flash, std::string& message) {
  int32_t result = ReadStringItem(device, partner, 0, flash.NickName);
  if (result != upr_NoError) {
    message = kNickNameFailed;
    return result;
  }
  ProgressAdd(column, ustep_ReadConfig, 1);
  result = ReadStringItem(device, partner, 1, flash.ReservedString1);
  if (result != upr_NoError) {
    message = kReservedString1Failed;
    return result;
  }
  ProgressAdd(column, ustep_ReadConfig, 1);
  return upr_NoError;
}

// ---- The queued read -------------------------------------------------------------------------

int32_t TQV_Uploader::ReadFlashESP(TUp_ProcessorType side) {
  // Refused while another run is busy, before any progress is started or the stored record is
  // replaced.
  if (RefuseWhileBusy("ReadFlashESP")) return upr_InvalidParameter;
  return ReadFlashQueued(side, false, false);
}

// The quiet flag changes only how a failure is reported; sending, waiting and storing are the same
// either way.
int32_t TQV_Uploader::ReadFlashESPPartner(TUp_ProcessorType side, bool quiet) {
  if (RefuseWhileBusy("ReadFlashESPPartner")) return upr_InvalidParameter;
  return ReadFlashQueued(side, true, quiet);
}

// Takes one answer from the tools buffer for the next item in the order sent. The answer carries
// no item number that is checked here, so the item argument serves only the log. Device and reader
// are used without a null check; ReadFlashQueued tests both before it calls.
int32_t TQV_Uploader::WaitQueuedAnswer(TUp_ProcessorType side, bool partner, uint8_t item,
                                       std::string& answer) {
  const std::string op = partner ? ".ReadFlashESPPartner" : ".ReadFlashESP";
  TQV_BaseDevice& device = *GetDevice(side);
  answer.clear();
  std::string report;
  QV_Result error = QV_No_Err;
  const uint64_t start = GetTickMs();
  do {
    // The reader decodes what arrived and sends the next queued command once the board is
    // ready for it; the transport has put the answer's data into the tools buffer.
    const QV_Result read = GetReportDevice(side, true)->GetReport(report);
    // Up to four bytes: a short answer is taken as it is rather than joined with the next.
    const uint32_t held = device.ToolsBuffer().Count();
    // If two answers are already waiting, 8 bytes are held and only the first 4 are taken; the
    // other 4 stay for the next item's call.
    if (held > 0) device.ToolsRead(answer, std::min<uint32_t>(4, held));
    if (!answer.empty()) break;
    // An error of the read itself goes before the device's last error. Only a hardware fault ends
    // the wait early; after other errors the polling goes on, since the answer may still come
    // within the time allowed.
    if (const QV_Result now = read != QV_No_Err ? read : device.LastError(); now != QV_No_Err) {
      error = now;
      LogLine(fmt::format("{} NVSReadInteger[{}] errorCode={}", op, item, ResultToText(now)));
      if (now == QV_HardwareFault) break;
    }
    PollPause(FTiming.NVSPollMs);
  } while (TicksSince(start) <= FTiming.NVSAnswerWaitMs && !CancelRequested(side));

  // The answer is tested first, so one that arrived in the same round as the cancel request is
  // still used.
  if (answer.empty() && CancelRequested(side)) {
    LogLine(op + " CancelUser");
    return Canceled();
  }
  LogLine(fmt::format("{} NVSReadInteger[{}] Len={}, elapsedTicks={}", op, item, answer.size(),
                      TicksSince(start)));
  if (answer.size() != 4) return error == QV_HardwareFault ? upr_HardwareFault : upr_ReadError;
  return upr_NoError;
}

// Sends all integer reads first and then collects their answers in the same order, which saves
// waiting for each answer before the next request. The strings follow one at a time.
int32_t TQV_Uploader::ReadFlashQueued(TUp_ProcessorType side, bool partner, bool quiet) {
  const std::string op = partner ? ".ReadFlashESPPartner" : ".ReadFlashESP";
  LogLine(op + " " + TargetText(side) +
          (partner ? std::string(" quiet=") + BoolText(quiet) : std::string()));
  // The partner's read shows in the partner's column.
  const TUp_ProcessorType column = partner ? PartnerProcessor(side) : side;
  TQV_FlashVariables flash;
  // Says whether the password takes part at all: it is read only when this is set, and
  // WriteFlashESP later skips the password when it is not.
  flash.WritePassword = Professional() || side == upp_USB;
  const int32_t count = partner ? 16 : OwnItemCount(side);
  ProgressStart(column, ustep_ReadConfig, count - (flash.WritePassword ? 0 : 1));

  TQV_BaseDevice* device = GetDevice(side);
  TQV_ReportDevice* reader = GetReportDevice(side, true);
  int32_t result = upr_NoError;
  std::string message;
  if (device == nullptr || reader == nullptr) {
    result = upr_DeviceMissing;
  } else {
    std::vector<std::string> reads;
    for (int32_t i = 0; i < count; ++i) {
      if (i == kNVSItemPassword && !flash.WritePassword) continue;
      reads.push_back(NVSReadIntegerCmd(static_cast<uint8_t>(i), partner));
    }
    // Must run before the first request goes out. Bytes left over from earlier would be taken as
    // the answer to item 0 and shift every later item by as much.
    DropStaleToolsData(*device, op, reads);
    for (size_t i = 0; i < reads.size() && result == upr_NoError; ++i) {
      result = WriteDevice(*device, reads[i]);
    }
    for (int32_t i = 0; i < count && result == upr_NoError; ++i) {
      const auto item = static_cast<uint8_t>(i);
      // Has to skip exactly what the sending loop skipped; otherwise the answer for item 2 would
      // be stored as the password.
      if (item == kNVSItemPassword && !flash.WritePassword) {
        flash.Password = kNotRead;
        continue;
      }
      std::string answer;
      result = WaitQueuedAnswer(side, partner, item, answer);
      if (result != upr_NoError) break;
      // The lowest byte comes first: the bytes 39 05 00 00 give 0x00000539, which is 1337.
      // WaitQueuedAnswer has made sure there are four of them.
      StoreIntegerItem(flash, item, ReadLE32(answer, 0));
      ProgressAdd(column, ustep_ReadConfig, 1);
    }
    if (result == upr_NoError) result = ReadNvsStrings(*device, partner, column, flash, message);
    if (result == upr_NoError) {
      // Set only after the integers and both strings have arrived, so a record from a read that
      // broke off is not marked valid here.
      flash.Valid = true;
      LogLine(partner ? " Reading partner successful" : " Reading successful");
      ProgressDone(column, ustep_ReadConfig);
    }
  }
  // Stored after a failure too, so the values of an earlier read do not stay behind as if they
  // were current.
  StoreFlash(side, partner, flash);
  if (result == upr_NoError) return result;

  // Nothing queued may answer into the next read, and no later command may wait behind the
  // answer this read gave up on (a board without its partner never sends it).
  if (reader != nullptr) reader->DeleteCommands();
  if (device != nullptr) GiveUpNVSAnswer(*device, op);
  if (partner) {
    constexpr std::string_view kPartnerFailed = "Reading partner configuration failed";
    if (quiet) {
      // The partner's version is not known: it may simply not be there.
      LogLine(kPartnerFailed);
      SetProgress(ProgressSlot(column, ustep_ReadConfig), [](TUp_Progress& p) { p.Clear(); });
    } else {
      DoMessage(kPartnerFailed, 3);
      ProgressFailed(column, ustep_ReadConfig);
    }
  } else {
    LogLine(op + " failed");
    // A cancel has already shown its own message in Canceled, so no second one follows.
    if (result != upr_Canceled) {
      DoMessage(message.empty() ? "Reading configuration failed" : message, 3);
    }
    ProgressFailed(column, ustep_ReadConfig);
  }
  return result;
}

// ---- Item by item ----------------------------------------------------------------------------

int32_t TQV_Uploader::FinishItemRead(TUp_ProcessorType side, std::string_view op, int32_t result,
                                     const std::string& message, TQV_FlashVariables& flash) {
  // Decides validity for both item-by-item reads and stores the record whatever the result, with
  // the items read up to the failure.
  flash.Valid = result == upr_NoError;
  StoreFlash(side, false, flash);
  if (result == upr_NoError) {
    LogLine(std::string(op) + " Reading successful");
    ProgressDone(side, ustep_ReadConfig);
    return result;
  }
  LogLine(std::string(op) + " failed");
  if (result != upr_Canceled) {
    DoMessage(message.empty() ? "Reading configuration failed" : message, 3);
  }
  ProgressFailed(side, ustep_ReadConfig);
  return result;
}

// Waits for each answer before asking for the next item, so a failure can be reported with the
// text of the item concerned.
int32_t TQV_Uploader::ReadFlashESPAlt(TUp_ProcessorType side) {
  if (RefuseWhileBusy("ReadFlashESPAlt")) return upr_InvalidParameter;
  LogLine(".ReadFlashESPAlt " + TargetText(side));
  TQV_FlashVariables flash;
  flash.WritePassword = Professional() || side == upp_USB;
  ProgressStart(side, ustep_ReadConfig, flash.WritePassword ? 10 : 9);
  TQV_BaseDevice* device = GetDevice(side);
  int32_t result = upr_NoError;
  std::string message;
  if (device == nullptr) {
    result = upr_DeviceMissing;
  } else {
    DropStaleToolsData(*device, ".ReadFlashESPAlt", {});
    for (const TItemRead& read : kItemByItem) {
      if (read.Item == kNVSItemPassword) {
        // Set before the skip, so the field holds -1 when the password is not asked for.
        flash.Password = kNotRead;
        if (!flash.WritePassword) continue;
        uint32_t value = kNotRead;
        result = NVSReadInteger(*device, read.Item, value);
        // A board that keeps its password to itself still has a configuration to show.
        if (result == upr_Canceled) break;
        // Clears the failure so that neither the loop nor the string reads after it stop because
        // of the password.
        result = upr_NoError;
        flash.Password = value;
      } else {
        uint32_t value = kNotRead;
        result = NVSReadInteger(*device, read.Item, value);
        if (result != upr_NoError) {
          message = read.FailureText;
          break;
        }
        StoreIntegerItem(flash, read.Item, value);
      }
      ProgressAdd(side, ustep_ReadConfig, 1);
    }
    if (result == upr_NoError) result = ReadNvsStrings(*device, false, side, flash, message);
  }
  return FinishItemRead(side, ".ReadFlashESPAlt", result, message, flash);
}

// ---- The HRX variant -------------------------------------------------------------------------

int32_t TQV_Uploader::ReadFlashHRX(TUp_ProcessorType side) {
  // Reads integer item 0 and string item 0 only; the other fields keep what a new record starts
  // with.
  if (RefuseWhileBusy("ReadFlashHRX")) return upr_InvalidParameter;
  LogLine(".ReadFlashHRX " + TargetText(side));
  TQV_FlashVariables flash;
  // The password is not read here on any side, so the record must not offer it for writing.
  flash.WritePassword = false;
  ProgressStart(side, ustep_ReadConfig, 2);
  TQV_BaseDevice* device = GetDevice(side);
  int32_t result = upr_NoError;
  std::string message;
  if (device == nullptr) {
    result = upr_DeviceMissing;
  } else {
    DropStaleToolsData(*device, ".ReadFlashHRX", {});
    uint32_t serial = kNotRead;
    // The nick name is asked for only if this succeeds; message then tells which of the two
    // failed.
    result = NVSReadInteger(*device, 0, serial);
    if (result == upr_NoError) {
      StoreIntegerItem(flash, 0, serial);
      ProgressAdd(side, ustep_ReadConfig, 1);
      result = ReadStringItem(*device, false, 0, flash.NickName);
      if (result != upr_NoError) message = kNickNameFailed;
    } else {
      message = "Reading SerialNumber failed";
    }
    if (result == upr_NoError) ProgressAdd(side, ustep_ReadConfig, 1);
  }
  return FinishItemRead(side, ".ReadFlashHRX", result, message, flash);
}

}  // namespace qv
