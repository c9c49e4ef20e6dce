// What the window asks when a device is chosen: the board's firmware version, its
// configuration (and its partner's through it), the partner board's name, whether the USB and
// the LAN device are one device, and where the LAN board answers after a configuration run.
#include <fmt/format.h>

#include <optional>

#include "devicelib/base_device.h"
#include "devicelib/ipv4.h"
#include "devicelib/ping.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "lan/ns_lookup.h"
#include "uploader/display_name.h"
#include "uploader/uploader.h"

namespace qv {
namespace {

constexpr std::string_view kHardwareFaultMessage =
    "Device does not send measurement data: Please check measurement hardware!";

// The peer kinds a ZRV2 board may show: not known yet, or an ESP board.
bool IsZrv2Peer(TQV_PeerType peer) {
  return peer == QV_Peer_unknown || peer == QV_Peer_ESP;
}

// Compares as unsigned bytes: where char is signed, 0xFA would be read as a negative number and
// not match. A text shorter than two bytes does not match, so after a match the caller may cut off
// two.
bool StartsWithBytes(std::string_view text, uint8_t first, uint8_t second) {
  return text.size() >= 2 && static_cast<uint8_t>(text[0]) == first &&
         static_cast<uint8_t>(text[1]) == second;
}

// The version record from what the report reader parsed out of the version report.
TUp_VersionInfo VersionFromReport(const TQV_VersionFields& fields, uint16_t hard_feature,
                                  std::string_view report_text) {
  TUp_VersionInfo v;
  v.Major = fields.FWMajor;
  v.Minor = fields.FWMinor;
  v.DateText = fields.FWDate;
  v.FirmwareText = fields.FWString;
  v.HardwareText = fields.FPGAText;
  v.HardFeature = hard_feature;
  v.VariantText = fields.HardFeatureString;
  // "-" stands for no address, and GetPartnerName does not take it as a candidate.
  v.IPText = fields.FWIPText.empty() ? "-" : fields.FWIPText;
  v.SerialNumber = fields.FWSerialNumber;
  // The text shown to the user starts at the report's eleventh character.
  constexpr size_t kVersionTextStart = 10;
  // A report of ten characters or fewer leaves VersionText empty; one of 14 gives its last four.
  if (report_text.size() > kVersionTextStart) {
    v.VersionText = std::string(report_text.substr(kVersionTextStart));
  }
  return v;
}

// Bytes up to 0x20 go at both ends (the zero byte a short nick name is sent with among them).
std::string TrimControlAndBlanks(std::string_view s) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and letters
  // outside ASCII would be trimmed away.
  const auto is_trim = [](char c) { return static_cast<uint8_t>(c) <= 0x20; };
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && is_trim(s[begin])) ++begin;
  while (end > begin && is_trim(s[end - 1])) --end;
  // A name of "ab" followed by two zero bytes gives "ab". A text of nothing but such bytes gives
  // an empty string, since begin then meets end.
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

// ---- Firmware version ------------------------------------------------------------------------

int32_t TQV_Uploader::GetDeviceFirmwareVersion(TUp_ProcessorType side) {
  if (RefuseWhileBusy("GetDeviceFirmwareVersion")) return upr_InvalidParameter;
  const TDepthScope check(FChecksRunning);
  TQV_BaseDevice* device = GetDevice(side);
  const std::string name = DeviceDisplayName(device);
  const std::string target = TargetText(side);
  LogLine(kAsteriskLine);
  LogLine(".GetDeviceFirmwareVersion Device=" + name);
  {
    std::lock_guard lock(FStateLock);
    // Emptied before the read, so a failed one does not leave the version of the device chosen
    // before. FStateLock guards FDeviceInfo and is held for the assignment alone.
    FDeviceInfo[side].InitVersion();
  }
  ClearProgressRun();
  TQV_ReportDevice* reader = GetReportDevice(side, true);
  if (device == nullptr || reader == nullptr) {
    LogErrorLine(".GetDeviceFirmwareVersion " + std::string(kDeviceMissingText));
    return upr_DeviceMissing;
  }
  if (!IsZrv2Peer(device->PeerType())) {
    DoMessage(name + " is not an ZRV2 device", 4);
    return upr_InvalidParameter;
  }

  LogLine(target + ": Reading firmware version...");
  ProgressStart(side, ustep_ReadVersion, 100);
  // Stays the result if the time runs out with nothing else noted.
  int32_t result = upr_Timeout;
  // Kept until the loop is over, because a version that still arrives makes the read a success and
  // the warning is then not shown.
  std::string remembered;  // the hardware-fault or reference-clock text
  const uint64_t start = GetTickMs();
  std::string text;
  while (TicksSince(start) < FTiming.VersionReadMs) {
    if (CancelRequested(side)) {
      result = Canceled();
      break;
    }
    const QV_Result read = reader->GetReport(text);
    // Tested again after the report: a peer that was unknown before the loop may have been
    // recognised by now.
    if (!IsZrv2Peer(device->PeerType())) {
      DoMessage("This is not an ZRV2 device", 4);
      result = upr_InvalidParameter;
      break;
    }
    // Not an end of the read. If the time then runs out, the result is upr_HardwareFault and not
    // upr_Timeout.
    if (read == QV_HardwareFault) {
      LogErrorLine(".GetDeviceFirmwareVersion Hardware fault");
      result = upr_HardwareFault;
      remembered = kHardwareFaultMessage;
      // The board may still send its version; the window stays responsive meanwhile.
      PollPause(FTiming.VersionPollMs);
      continue;
    }
    if (read != QV_No_Err) {
      result = read == QV_WriteError ? upr_WriteError : upr_ReadError;
      DoMessage(text, 3);
      break;
    }
    // Pauses only when nothing came. A report with some other beginning than the three below is
    // ignored, and the next one is read at once.
    if (text.empty()) {
      ProgressAdd(side, ustep_ReadVersion, 1);
      if (device->TakeBufferCleared()) LogLine("GetDeviceFirmwareVersion BufferCleared");
      PollPause(FTiming.VersionPollMs);
    } else if (StartsWithBytes(text, 0x7F, 0xFA)) {
      // Ends the read at once, without waiting out the time; the message comes after the loop.
      result = upr_TooManyUser;
      break;
    } else if (StartsWithBytes(text, 0x7F, 0xF9)) {
      // The reference clock failed; the version may still come.
      result = upr_ReferenceClockError;
      // Drops the two marker bytes; the rest is the board's own text, shown if no version follows.
      remembered = text.substr(2);
      LogErrorLine(".GetDeviceFirmwareVersion " + remembered);
      device->SetReferenceClockError(true);
    } else if (StartsWithBytes(text, 'p', 0x01)) {
      // Built before the lock is taken, so the lock covers a plain assignment and not the parsing.
      const TUp_VersionInfo version =
          VersionFromReport(reader->VersionFields(), device->HardFeature(), text);
      {
        std::lock_guard lock(FStateLock);
        FDeviceInfo[side].Version = version;
      }
      result = upr_NoError;
      DoMessage("Firmware version: " + version.VersionText, side == upp_USB ? 7 : 8);
      break;
    }
  }
  // Reached with these results only if no version followed. A fault in the second pass and a
  // version in the fifth end as upr_NoError with no fault message.
  if (result == upr_ReferenceClockError || result == upr_HardwareFault) {
    DoMessage(remembered, 3);
  } else if (result == upr_Timeout || result == upr_TooManyUser) {
    DoMessage(target + ": Reading firmware failed: " + ResultCodeText(result), 3);
  }
  if (result == upr_NoError) {
    ProgressDone(side, ustep_ReadVersion);
  } else {
    ProgressFailed(side, ustep_ReadVersion);
  }
  return result;
}

// ---- Configuration ---------------------------------------------------------------------------

int32_t TQV_Uploader::GetDeviceFlash(TUp_ProcessorType side) {
  if (RefuseWhileBusy("GetDeviceFlash")) return upr_InvalidParameter;
  const TDepthScope check(FChecksRunning);
  TQV_BaseDevice* device = GetDevice(side);
  LogLine(kAsteriskLine);
  LogLine(".GetDeviceFlash " + TargetText(side) + " Device=" + DeviceDisplayName(device));
  {
    std::lock_guard lock(FStateLock);
    // Clears the old configuration first; Flash.Valid is set again only after the read has ended
    // well.
    FDeviceInfo[side].InitFlash();
  }
  GetReportDevice(side, true);
  const bool hrx = device != nullptr && device->IsHRX();
  const int32_t version = GetFirmwareVersionNumber(side);
  int32_t result = upr_NoError;
  // HRX boards go their own way whatever their version. For the others 108 takes the older read
  // and 109 the newer, and a version of -1, not read, takes the older.
  if (hrx) {
    result = ReadFlashHRX(side);
  } else if (version < 109) {
    result = ReadFlashESPAlt(side);
  } else {
    result = ReadFlashESP(side);
  }
  {
    std::lock_guard lock(FStateLock);
    FDeviceInfo[side].Flash.Valid = result == upr_NoError;
  }
  if (result != upr_NoError || hrx || version < 125) return result;

  // From 1.25 on both boards the partner's configuration comes through this one; a partner
  // whose version was not read may not be there at all.
  const int32_t partner_version = GetFirmwareVersionNumber(PartnerProcessor(side));
  // A partner at 120 is left out, one at 125 or above is read, and -1 is tried because its version
  // is simply not known.
  if (partner_version < 125 && partner_version != -1) return result;
  FHost.OnPartner(side == upp_LAN);
  const int32_t partner = ReadFlashESPPartner(side, partner_version == -1);
  {
    std::lock_guard lock(FStateLock);
    FDeviceInfo[side].PartnerFlash.Valid = partner == upr_NoError;
  }
  // A failed partner read counts when the partner is known to support it, or when the user
  // canceled. With a partner version of -1 the failure is dropped and this board's own success is
  // returned, since there may be no partner.
  if (partner_version >= 125 || partner == upr_Canceled) result = partner;
  return result;
}

// ---- The partner's name ----------------------------------------------------------------------

bool TQV_Uploader::CheckIP(const std::string& ip) {
  const uint64_t start = GetTickMs();
  std::string output;
  // One ping decides. It blocks the caller for up to CheckIPTimeoutMs, which is why GetPartnerName
  // calls this before it takes FStateLock.
  if (PingHost(ip, FTiming.CheckIPTimeoutMs, output, nullptr, FLog.LogId)) return true;
  LogErrorLine(fmt::format(".CheckIP({}): Ping failed ({}) after ticks={}", ip,
                           ReplaceCRLF(output, ' '), TicksSince(start)));
  return false;
}

std::string TQV_Uploader::GetIPviaHost(const std::string& host) {
  std::string error;
  // No value means that the lookup failed, with the reason in error. An empty list passes this
  // test and ends in the empty string below.
  const std::optional<std::vector<std::string>> addresses = NsLookup(host, error);
  if (!addresses) {
    LogErrorLine(".GetIPviaHost " + host + ": " + error);
    return {};
  }
  // The first address that answers wins, in the order of the lookup. Silent ones cost up to a full
  // timeout apiece, so three of them can take three times CheckIPTimeoutMs.
  for (const std::string& ip : *addresses) {
    LogLine(".GetIPviaHost ping IP " + ip);
    std::string output;
    if (PingHost(ip, FTiming.CheckIPTimeoutMs, output, nullptr, FLog.LogId)) return ip;
    LogErrorLine(".GetIPviaHost invalid IP " + ip);
  }
  return {};
}

// Finds the text by which CheckSameDevice later recognises the other board. For the LAN side that
// is a nick name or serial number from the configuration, for the USB side an IP address that
// answered a ping. The result is kept in FDeviceInfo.
std::string TQV_Uploader::GetPartnerName(TUp_ProcessorType side) {
  if (RefuseWhileBusy("GetPartnerName")) return {};
  TUp_DeviceInfo info = GetDeviceInfo(side);
  // A name found earlier is returned without a new ping; an empty one is worked out again at the
  // next call.
  if (!info.PartnerName.empty()) return info.PartnerName;

  if (side == upp_LAN) {
    std::string name;
    if (info.Flash.Valid) {
      // Without a nick name the serial number is used as eight hex digits, 0x1234 as "00001234".
      // If the configuration is not valid, the name stays empty.
      name = !info.Flash.NickName.empty()
                 ? info.Flash.NickName
                 : IntToHexText(static_cast<uint32_t>(info.Flash.SerialNumber), 8);
    }
    LogLine(".GetPartnerName LAN: " + name);
    std::lock_guard lock(FStateLock);
    FDeviceInfo[side].PartnerName = name;
    return name;
  }

  // The partner of the USB board is the LAN board, named by its address.
  TQV_BaseDevice* device = GetDevice(side);
  const bool hrx = device != nullptr && device->IsHRX();
  std::string invalid;
  // "-" stands for no address; neither it nor an empty text is a candidate.
  const auto usable = [](const std::string& ip) { return !ip.empty() && ip != "-"; };
  // First choice is the address from the version report; an HRX board or a missing version text
  // gives no candidate.
  std::string name = hrx || info.VersionTextEmpty() ? std::string() : info.Version.IPText;
  if (usable(name) && !CheckIP(name)) {
    LogLine(".GetPartnerName USB: invalid version IP: " + name);
    // Kept for InvalidIP, so that an address which was found but did not answer is not lost. A
    // configuration address that fails later replaces it.
    invalid = name;
    name.clear();
  }
  if (usable(name)) {
    LogLine(".GetPartnerName USB: version IP: " + name);
  } else if (hrx) {
    name.clear();
    LogLine(".GetPartnerName USB: HRX without partner");
  } else {
    name.clear();
    // The partner's own configuration goes before this board's, which serves when the partner's
    // was not read.
    const TQV_FlashVariables* flash = info.PartnerFlash.Valid ? &info.PartnerFlash
                                      : info.Flash.Valid      ? &info.Flash
                                                              : nullptr;
    if (flash != nullptr) {
      // A static address is taken as it stands; otherwise the nick name is looked up as a host
      // name.
      name = flash->IsStaticIP() ? flash->IPAddress : GetIPviaHost(flash->NickName);
      if (usable(name) && !CheckIP(name)) {
        LogLine(".GetPartnerName USB: invalid flash IP: " + name);
        invalid = name;
        name.clear();
      }
      // Turns "-" into an empty name, so the placeholder is not stored as the partner's name.
      if (!usable(name)) name.clear();
      LogLine(".GetPartnerName USB: flash IP: " + name);
    }
  }
  // Taken only now, so that the pings and lookups above do not hold up other users of FStateLock.
  std::lock_guard lock(FStateLock);
  FDeviceInfo[side].InvalidIP = invalid;
  FDeviceInfo[side].PartnerName = name;
  return name;
}

// ---- One device? -----------------------------------------------------------------------------

bool TQV_Uploader::CheckSameDevice() {
  TQV_BaseDevice* usb = GetDevice(upp_USB);
  TQV_BaseDevice* lan = GetDevice(upp_LAN);
  const TUp_DeviceInfo usb_info = GetDeviceInfo(upp_USB);
  const TUp_DeviceInfo lan_info = GetDeviceInfo(upp_LAN);
  // Starts as true and becomes false only when a comparison speaks against it; a missing device or
  // a lack of data leaves it true. The first branch with something to compare decides alone, and
  // the later ones are not asked.
  bool same = true;
  if (usb == nullptr || lan == nullptr) {
    same = true;
  } else if (!usb_info.PartnerName.empty()) {
    // The USB side's partner name is an IP address, so it is compared with the LAN board's
    // address. The LAN side's is a nick name or serial number and is compared with the display
    // name.
    same = usb_info.PartnerName == lan->GetIPAddress();
  } else if (!lan_info.PartnerName.empty()) {
    same = lan_info.PartnerName == DeviceDisplayName(usb);
  } else if (const int32_t usb_serial = usb->GetSerialNumberValue(),
             lan_serial = lan->GetSerialNumberValue();
             usb_serial != 0 && lan_serial != 0 && lan_serial != -1) {
    same = usb_serial == lan_serial;
  } else if (usb_info.Flash.Valid && lan_info.Flash.Valid) {
    // A copy, because the password may be replaced below before the two records are compared.
    TQV_FlashVariables usb_flash = usb_info.Flash;
    const TQV_FlashVariables& lan_flash = lan_info.Flash;
    // A password one side did not read (outside the professional edition only the USB side
    // reads it) tells nothing about the device.
    if (!usb_flash.WritePassword || !lan_flash.WritePassword)
      usb_flash.Password = lan_flash.Password;
    same = usb_flash.Equals(lan_flash);
  } else {
    LogLine(".CheckSameDevice is unknown");
  }
  LogLine(std::string(".CheckSameDevice=") + BoolText(same));
  return same;
}

// ---- After a configuration run ---------------------------------------------------------------

std::vector<std::string> TQV_Uploader::GetConfigAddresses() {
  TQV_BaseDevice* usb = GetDevice(upp_USB);
  TQV_FlashVariables record;
  std::string address;
  std::string erased;
  {
    std::lock_guard lock(FStateLock);
    // Copied under the lock, so that the name lookup below runs without it.
    record = FFlashVariables;
    address = FConfigAddress;
    erased = FErasedBoardAddress;
  }
  const std::string nick = TrimControlAndBlanks(record.NickName);
  if (usb != nullptr && usb->IsHRX()) {
    // An HRX board has no address to offer; FConfigAddress is left as it is.
    address.clear();
  } else if (address.empty()) {
    // After a full erase the new record says nothing about where the board answers, so the address
    // kept in FErasedBoardAddress is used. Otherwise a static address goes before a lookup by nick
    // name.
    if (record.ClearAll) {
      address = erased;
    } else if (record.IsStaticIP()) {
      address = record.IPAddress;
    } else {
      address = NsLookupSingleIP(nick);
    }
    std::lock_guard lock(FStateLock);
    // Kept for later calls, which then skip the lookup. If it came back empty, the next call tries
    // again.
    FConfigAddress = address;
  }
  // Two entries in fixed order, the nick name and then the address; either may be empty.
  return {nick, address};
}

bool TQV_Uploader::RestoreReadConfigProgress(TUp_ProcessorType side) {
  // This side's configuration was read through the other board of the same device.
  if (!CheckSameDevice() || !GetDeviceInfo(PartnerProcessor(side)).PartnerFlash.Valid) {
    return false;
  }
  std::lock_guard lock(FProgressLock);
  TUp_Progress& saved = FProgress[SavedReadConfigSlot(side)];
  // Copied before the clear below: saved refers to the slot itself, so clearing first would copy
  // an empty record. Both steps stay under FProgressLock, and a second call finds the saved record
  // already cleared.
  FProgress[ProgressSlot(side, ustep_ReadConfig)] = saved;
  saved.Clear();
  return true;
}

}  // namespace qv
