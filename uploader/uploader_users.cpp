// Before a run: the other users connected to the device's boards (through the board itself
// and, from firmware 1.25 on, its partner board), and the user's choice to go on regardless.
#include <fmt/format.h>

#include "devicelib/base_device.h"
#include "devicelib/device_commands.h"
#include "devicelib/ipv4.h"
#include "devicelib/text_utils.h"
#include "lan/network_device.h"
#include "uploader/uploader.h"

namespace qv {
namespace {

constexpr size_t kUserEntryCount = 4;
constexpr size_t kUserEntrySize = 4;
// Four entries of 4 bytes make the 16-byte answer about a board's own users. The 32-byte partner
// answer starts with a table of the same layout and adds 16 bytes about the partner.
constexpr size_t kOwnUsersLength = kUserEntryCount * kUserEntrySize;
constexpr size_t kPartnerUsersLength = 32;

// The address part of "<ip>:<port>".
std::string AddressPart(const std::string& server_address) {
  // Without a colon, find gives npos and substr keeps the whole text, so a bare address passes
  // unchanged.
  return server_address.substr(0, server_address.find(':'));
}

}  // namespace

// Wraps CheckConnectedUserSteps so that its early returns share one ending: whatever the result, a
// side that is still active is closed, and the result is passed on unchanged. The cancel state is
// cleared before the steps, so a cancel made while they run still counts.
int32_t TQV_Uploader::CheckConnectedUser() {
  if (RefuseWhileBusy("CheckConnectedUser")) return upr_InvalidParameter;
  const TDepthScope check(FChecksRunning);
  LogLine(".CheckConnectedUser");
  {
    std::lock_guard lock(FStateLock);
    for (TUp_DeviceInfo& info : FDeviceInfo) info.InitUsers();
  }
  ClearCancel();
  const int32_t result = CheckConnectedUserSteps();
  for (const TUp_ProcessorType side : {upp_USB, upp_LAN}) {
    TQV_BaseDevice* device = GetDevice(side);
    if (device != nullptr && device->IsActive()) CloseDevice(side, true);
  }
  return result;
}

// Chooses which board is asked. With USB at 125 and LAN at 130 or -1, one partner question to the
// USB board settles it. With USB at 120 and LAN at 130, the LAN board is asked for its own users
// only. With USB at -1 and LAN at 130, it is asked for its own users and then for its partner's.
int32_t TQV_Uploader::CheckConnectedUserSteps() {
  TQV_BaseDevice* usb = GetDevice(upp_USB);
  TQV_BaseDevice* lan = GetDevice(upp_LAN);
  if (usb == nullptr && lan == nullptr) {
    LogErrorLine(".CheckConnectedUser device missing");
    return upr_DeviceMissing;
  }
  int32_t result = OpenDevice(usb != nullptr ? upp_USB : upp_LAN, false, true);
  if (result != upr_NoError) return result;

  const int32_t usb_version = GetFirmwareVersionNumber(upp_USB);
  const int32_t lan_version = GetFirmwareVersionNumber(upp_LAN);
  // A partner whose version was not read is asked, but only a cancel of that check counts,
  // and the user's No to its other users.
  const auto counted = [](int32_t partner_version, int32_t r) {
    // For a partner version of -1 a failed read becomes upr_NoError, so it cannot block the run;
    // from 125 on every result stands.
    return partner_version >= 125 || r == upr_Canceled || r == upr_TooManyUser ? r : upr_NoError;
  };
  // The USB board tells its partner's users only when that partner is new enough or not known;
  // otherwise the LAN board is asked itself.
  if (usb != nullptr && usb_version >= 125 && (lan_version >= 125 || lan_version == -1)) {
    return counted(lan_version, CheckConnectedUserOf(upp_USB, true, lan_version == -1));
  }
  // Nobody is asked in this case: result is still upr_NoError from the open above.
  if (lan == nullptr) return result;
  // When there is no USB device, the LAN board was already opened above.
  if (!lan->IsActive()) {
    result = OpenDevice(upp_LAN, false, true);
    if (result != upr_NoError) return result;
  }
  result = CheckConnectedUserOf(upp_LAN, false, false);
  if (result != upr_NoError) return result;
  if (lan_version >= 125 && (usb_version >= 125 || usb_version == -1)) {
    result = counted(usb_version, CheckConnectedUserOf(upp_LAN, true, usb_version == -1));
  }
  return result;
}

int32_t TQV_Uploader::CheckConnectedUserOf(TUp_ProcessorType side, bool partner,
                                           bool partner_unknown) {
  if (RefuseWhileBusy("CheckConnectedUserOf")) return upr_InvalidParameter;
  const TDepthScope check(FChecksRunning);
  LogLine(
      fmt::format(".CheckConnectedUser upp={}, partner={}", TargetText(side), BoolText(partner)));
  // Version 100 itself is refused and so is -1; 101 is the lowest that gets asked.
  if (GetFirmwareVersionNumber(side) <= 100) {
    constexpr std::string_view kOldFirmwareText = "CheckConnectedUser: ESP needs FW > 1.00";
    LogLine(kOldFirmwareText);
    // The run does not start: the user must hear why.
    DoMessage(kOldFirmwareText, 3);
    return upr_NetworkNotSupported;
  }
  TQV_BaseDevice* device = GetDevice(side);
  if (device == nullptr) return upr_DeviceMissing;
  const size_t expected = partner ? kPartnerUsersLength : kOwnUsersLength;
  const std::string answer =
      ReadStatus(*device, partner, std::string(1, static_cast<char>(kStatusConnectedUsers)),
                 static_cast<uint32_t>(expected));
  // The cuts below use fixed offsets, so only the exact length goes on. A partner answer of 16
  // bytes instead of 32 ends here, before any stored user data is changed.
  if (answer.size() != expected) {
    const int32_t last = LastResult();
    const std::string text =
        fmt::format("Error reading connected user: {}, requested={}, received={}",
                    ResultCodeText(last), expected, answer.size());
    if (partner_unknown) {
      LogLine(text);
    } else {
      DoMessage(text, 3);
    }
    return last;
  }

  LogLine("connected users: " + BytesToHex(answer));
  const std::string head = partner ? "Connected partner users: " : "Connected users: ";
  std::string users = head;
  std::string line = head;
  int32_t others = 0;
  // Only the exact address of our own data connection is us: another 127.0.0.x is not.
  const auto* net = dynamic_cast<const TQV_NetworkDevice*>(GetDevice(upp_LAN));
  const std::string own_address = net != nullptr ? AddressPart(net->GetServerAddress()) : "";
  // Either answer holds the table in its first 16 bytes, entry k at k * 4. All zero counts as
  // nobody, three fixed patterns name a connection kind, and anything else is read as an IP
  // address.
  for (size_t k = 0; k < kUserEntryCount; ++k) {
    const std::string_view bytes = std::string_view(answer).substr(k * kUserEntrySize, 4);
    std::string entry;
    if (bytes == std::string_view("\0\0\0\0", 4)) {
      entry = "---";
    } else if (bytes == std::string_view("\x02\0\0\0", 4)) {
      entry = "usb";
      // A USB entry carries nothing to compare, so the mere presence of a USB device makes it
      // ours.
      if (GetDevice(upp_USB) != nullptr) {
        entry += " (me)";
      } else {
        ++others;
      }
    } else if (bytes == std::string_view("\x03\0\0\0", 4)) {
      entry = "can";
      ++others;
    } else if (bytes == std::string_view("\x04\0\0\0", 4)) {
      entry = "serial";
      ++others;
    } else {
      entry = IPBytesToStr(bytes);
      if (net != nullptr && entry == own_address) {
        entry += " (me)";
      } else {
        ++others;
      }
    }
    users += fmt::format("\r\n          {}:  {}", k + 1, entry);
    line += fmt::format("  {}: {}", k + 1, entry);
  }
  if (others > 0) {
    DoMessage(line, 0);
  } else {
    LogLine(line);
  }
  {
    // The lock covers the store alone and is released before AskYesNo, so an open question does
    // not hold it.
    std::lock_guard lock(FStateLock);
    FUsersText = users;
    TUp_DeviceInfo& info = FDeviceInfo[side];
    (partner ? info.PartnerUserCount : info.UserCount) = others;
    (partner ? info.PartnerUsersText : info.UsersText) = users;
    if (expected == kPartnerUsersLength) {
      // Bytes 16 to 23 are the date text and 24 to 27 the version text; bytes 28 to 31 appear only
      // in the hex log line below.
      info.PartnerDateString = answer.substr(16, 8);
      info.PartnerVersionString = answer.substr(24, 4);
    }
  }
  if (expected == kPartnerUsersLength) {
    LogLine(".CheckConnectedUser: PartnerInfo=" + BytesToHex(answer.substr(kOwnUsersLength)));
    LogLine(".CheckConnectedUser: PartnerDateString=" + answer.substr(16, 8));
    LogLine(".CheckConnectedUser: PartnerVersionString=" + answer.substr(24, 4));
  }
  // Without other users no question is asked. A No gives upr_TooManyUser, which
  // CheckConnectedUserSteps passes on even for a partner of unknown version.
  if (others == 0) return upr_NoError;
  const int answer_box = FHost.AskYesNo(
      "Other users connected: \r\n" + users + "\r\nDo you want to continue?", "Connected users");
  return answer_box == kAnswerYes ? upr_NoError : upr_TooManyUser;
}

}  // namespace qv
