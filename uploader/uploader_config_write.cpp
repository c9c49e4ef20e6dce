// The configuration run: DoConfig takes the record a configuration dialog built and starts the
// side's worker; the worker works out where the board will answer after its restart, opens it,
// writes the items the record's mask selects (or erases the whole store) and resets it.
#include <fmt/format.h>

#include <exception>
#include <utility>

#include "devicelib/base_device.h"
#include "devicelib/device_commands.h"
#include "devicelib/ipv4.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "lan/network_device.h"
#include "uploader/uploader.h"
#include "usb/usb_device.h"

namespace qv {
namespace {

// What WriteFlashESP sends for an item of the write order, and the text when it fails.
uint32_t IntegerItemValue(const TQV_FlashVariables& r, uint8_t item) {
  switch (item) {
    case 0:
      return static_cast<uint32_t>(r.SerialNumber);
    case 1:
      return r.Password;
    case 2:
      return r.IPAddressValue;
    case 3:
      return r.SubnetmaskValue;
    case 4:
      return r.GatewayValue;
    case 5:
      return r.HardFeature32;
    case 6:
      return r.CANTxID;
    case 7:
      return r.CANRxID;
    case 8:
      return r.Customer;
    case 9:
      return r.ReservedInt9;
    case 10:
      return r.PPI;
    case 11:
      return r.FPGA;
    case 12:
      return r.i12;
    case 13:
      return r.i13;
    case 14:
      return r.i14;
    default:
      return r.i15;
  }
}

std::string ItemFailureText(const TQV_FlashWriteItem& w) {
  if (w.IsString)
    return w.Item == 0 ? "Writing nick name failed" : "Writing ReservedString1 failed";
  switch (w.Item) {
    case 0:
      return "Writing SerialNumber failed";
    case 1:
      return "Writing Password failed";
    case 2:
    case 3:
    case 4:
      return "Writing IP configuration failed";
    case 5:
      return "Writing hardware features failed";
    case 6:
    case 7:
      return "Writing CAN ID failed";
    case 8:
      return "Writing Customer ID failed";
    case 9:
      return "Writing ReservedInt9 failed";
    case 10:
      return "Writing PPI failed";
    case 11:
      return "Writing FPGA failed";
    default:
      return fmt::format("Writing i{} failed", w.Item);
  }
}

// A board with ten integer items stores nothing past ReservedString1.
constexpr size_t kTenItemWriteCount = 11;

// The text for the first item the record's write would send that no board takes: a string
// longer than one command carries (an integer item always fits). Empty when all fit.
std::string UnwritableItemText(const TQV_FlashVariables& r) {
  if (r.ClearAll) return {};
  for (const TQV_FlashWriteItem& w : kFlashWriteOrder) {
    if (!w.IsString || (r.WriteMask & w.Bit) == 0) continue;
    const size_t size = (w.Item == 0 ? r.NickName : r.ReservedString1).size();
    if (size > kNVSStringMaxLength) {
      return fmt::format("{}: text longer than {} bytes", ItemFailureText(w), kNVSStringMaxLength);
    }
  }
  return {};
}

}  // namespace

void TQV_Uploader::SetErasedBoardAddress(std::string_view address) {
  const std::string value = IsValidIPv4(address) ? CanonicalIPv4(address) : std::string();
  std::string old;
  {
    std::lock_guard lock(FStateLock);
    old = std::exchange(FErasedBoardAddress, value);
  }
  if (old != value) LogLine(fmt::format(".SetErasedBoardAddress: {} -> {}", old, value));
}

std::string TQV_Uploader::ErasedBoardAddress() const {
  std::lock_guard lock(FStateLock);
  return FErasedBoardAddress;
}

TQV_FlashVariables TQV_Uploader::GetConfigFlashVariables() const {
  std::lock_guard lock(FStateLock);
  return FFlashVariables;
}

// ---- The write -------------------------------------------------------------------------------

int32_t TQV_Uploader::WriteFlashESP(TUp_ProcessorType side) {
  LogLine(".WriteFlashESP " + TargetText(side));
  TQV_FlashVariables r;
  {
    std::lock_guard lock(FStateLock);
    FDeviceInfo[side].PartnerName.clear();
    r = FFlashVariables;
  }
  const int32_t count = r.ClearAll ? 1 : OwnItemCount(side);
  ProgressStart(side, ustep_WriteConfig, count - (!r.ClearAll && !r.WritePassword ? 1 : 0));
  TQV_BaseDevice* device = GetDevice(side);
  if (device == nullptr) {
    DoMessage(kDeviceMissingText, 3);
    ProgressFailed(side, ustep_WriteConfig);
    return upr_DeviceMissing;
  }

  int32_t result = upr_NoError;
  std::string message;
  if (r.ClearAll) {
    result = NVSClear(*device);
    ProgressAdd(side, ustep_WriteConfig, 1);
    if (result == upr_NoError) {
      SleepMs(FTiming.ClearAllPauseMs);
    } else {
      message = "Clear all failed";
    }
  } else {
    const size_t visited = count == 16 ? kFlashWriteOrder.size() : kTenItemWriteCount;
    for (size_t k = 0; k < visited && result == upr_NoError; ++k) {
      const TQV_FlashWriteItem& w = kFlashWriteOrder[k];
      const bool password = w.Bit == fwb_Password;
      // The password goes only to a side where it was read.
      if (password && !r.WritePassword) continue;
      if ((r.WriteMask & w.Bit) != 0) {
        if (w.IsString) {
          result = NVSWriteString(*device, w.Item, w.Item == 0 ? r.NickName : r.ReservedString1);
        } else {
          result = NVSWriteInteger(*device, w.Item, IntegerItemValue(r, w.Item));
        }
        if (result != upr_NoError) {
          message = ItemFailureText(w);
          break;
        }
      }
      ProgressAdd(side, ustep_WriteConfig, 1);
    }
  }
  if (result == upr_NoError) {
    LogLine(".WriteFlashESP wait commands send");
    result = WaitCmdsSend(*device);
    if (result != upr_NoError && result != upr_Canceled) message = "Writing failed: Timeout";
  }
  if (!message.empty() && result != upr_Canceled) DoMessage(message, 3);
  LogLine(".WriteFlashESP " + TargetText(side) + " Result=" + ResultCodeText(result));
  if (result == upr_NoError) {
    ProgressDone(side, ustep_WriteConfig);
  } else {
    ProgressFailed(side, ustep_WriteConfig);
  }
  return result;
}

// ---- The run ---------------------------------------------------------------------------------

int32_t TQV_Uploader::DoConfig(TUp_ProcessorType side, const TQV_FlashVariables& record) {
  if (RefuseWhileBusy("DoConfig")) return upr_InvalidParameter;
  LogLine(".DoConfig " + TargetText(side));
  if (side == upp_LAN && record.ClearAll && ErasedBoardAddress().empty()) {
    // Erased, the board would answer at an address nobody knows: nothing is sent.
    LogErrorLine(".DoConfig erased-board address not configured");
    DoMessage("Erased-board address not configured", 3);
    return upr_InvalidParameter;
  }
  if (const std::string unwritable = UnwritableItemText(record); !unwritable.empty()) {
    // Written in part, the board would restart with a configuration nobody chose.
    LogErrorLine(".DoConfig " + unwritable);
    DoMessage(unwritable, 3);
    return upr_InvalidParameter;
  }
  FResetQ.store(false);  // the worker chooses it for this run's reset
  ClearProgressRun();
  {
    std::lock_guard lock(FStateLock);
    FFlashVariables = record;
    // The board is awaited and found again at the address it is given, in the one form ping,
    // the connection and the board agree on.
    FFlashVariables.IPAddress = CanonicalIPv4(record.IPAddress);
  }
  if (side == upp_LAN) HandPasswordToLan();
  ClearCancel();
  return StartWorker(
      side, false, [this](TUp_ProcessorType s, bool blowed) { return DoConfigThread(s, blowed); });
}

void TQV_Uploader::PrepareConfigTargets(TUp_ProcessorType side, TQV_FlashVariables& r,
                                        const TUp_DeviceInfo& d) {
  if (side == upp_LAN) {
    std::string host;
    std::string address;
    if (r.ClearAll) {
      address = ErasedBoardAddress();
      LogLine("DoConfigThread ESP cleared IPAddress changed: " + address);
    } else if (r.IsStaticIP()) {
      address = r.IPAddress;
      LogLine("DoConfigThread static IP=" + address);
    } else if (d.Flash.IsStaticIP()) {
      // From a static to a dynamic address: the board registers under its nick name.
      host = r.NickName;
      LogLine("DoConfigThread dynamic IP, new host=" + host);
    } else {
      address = FNetDevice ? FNetDevice->GetIPAddress() : std::string();
      LogLine("DoConfigThread dynamic IP, but unchanged IP=" + address);
    }
    LogLine("DoConfigThread NewHost=" + host + ", NewIP=" + address);
    std::lock_guard lock(FStateLock);
    FConfigHostName = host;
    FConfigAddress = address;
  } else {
    std::string name;
    if (r.SerialNumber != d.Flash.SerialNumber || r.NickName != d.Flash.NickName) {
      // The board names itself after its serial number and nick name.
      const auto* usb = dynamic_cast<const TQV_UsbDevice*>(FUsbDevice);
      std::string serial = IntToHexText(static_cast<uint32_t>(r.SerialNumber), 8);
      if (!r.NickName.empty()) serial += "_" + r.NickName;
      name = UsbNameText(usb != nullptr ? usb->VID() : 0, usb != nullptr ? usb->PID() : 0, serial);
    } else {
      name = UsbName();
    }
    LogLine("DoConfigThread UsbNameNeu=" + name);
    std::lock_guard lock(FStateLock);
    FUsbNameNeu = name;
    FConfigHostName.clear();
    FConfigAddress.clear();
  }
  // The board stores a terminated name.
  if (r.NickName.size() < kNVSStringPadLength) r.NickName.push_back('\0');
}

int32_t TQV_Uploader::DoConfigThread(TUp_ProcessorType side, bool /*blowed*/) {
  const std::string target = TargetText(side);
  TQV_FlashVariables r;
  {
    std::lock_guard lock(FStateLock);
    r = FFlashVariables;
  }
  const TUp_DeviceInfo d = GetDeviceInfo(side);
  PrepareConfigTargets(side, r, d);
  {
    std::lock_guard lock(FStateLock);
    FFlashVariables.NickName = r.NickName;
  }
  SetResetQ(d.VersionNumber() >= 114 && !d.IsJ1Board() && !d.IsHRXDevice());

  int32_t result = upr_NoError;
  std::exception_ptr failure;
  try {
    result = OpenDevice(side, true, true);
    if (result == upr_NoError) {
      LogLine("DoConfigThread(" + target + ") write config");
      result = WriteFlashESP(side);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever was written, the board restarts with it.
  LogLine("DoConfigThread(" + target + ") reset device");
  ClearSideCancel(side);
  DoReset(side);
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace qv
