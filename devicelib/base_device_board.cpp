// What the device learns about its board: the setters that log, the FPGA type decision, the
// connected users and the entry in the program-wide device list.
#include <charconv>

#include <fmt/format.h>

#include "devicelib/base_device.h"
#include "devicelib/byte_order.h"
#include "devicelib/date_time.h"
#include "devicelib/device_commands.h"
#include "devicelib/ipv4.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"

namespace qv {
namespace {

std::string Hex4(uint16_t v) {
  return IntToHexText(v, 4);
}

std::string Hex8(uint32_t v) {
  return IntToHexText(v, 8);
}

// A two-digit decimal field of an FPGA date; nothing when it is not one.
std::optional<uint8_t> DateField(std::string_view text, size_t pos) {
  // The length is tested before substr, which throws for a position past the end. A text "2403"
  // has fields at 0 and 2, but none at 4.
  if (text.size() < pos + 2) return std::nullopt;
  const std::string_view digits = text.substr(pos, 2);
  // Both characters are known to be digits before from_chars runs, so its result needs no check,
  // and the largest value, 99, fits into a uint8_t.
  if (digits[0] < '0' || digits[0] > '9' || digits[1] < '0' || digits[1] > '9') {
    return std::nullopt;
  }
  uint8_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

}  // namespace

void TQV_BaseDevice::SetCmdResponse(TCmdResponseType kind) {
  // exchange hands back the previous value in the same atomic step, so two threads setting the
  // same kind cannot both log a change.
  if (cmd_response_.exchange(kind) != kind) {
    Log(logger_id_, "TQV_BaseDevice.SetCmdResponse " + CmdTypeToText(kind));
  }
}

void TQV_BaseDevice::SetZRVReportHeader(uint16_t word) {
  const uint16_t old = zrv_report_header_.exchange(word);
  if (old != word) {
    Log(logger_id_, "TQV_BaseDevice.SetZRVReportHeader: old=" + Hex4(old) + " new=" + Hex4(word));
  }
}

void TQV_BaseDevice::SetLastCommand(const std::string& command) {
  // An ESP FHR request is 85 'E' 'b' and the slice number.
  const bool fhr_request = command.size() == 4 && command.starts_with(kCmdFHRReadPrefix);
  bool changed = false;
  {
    std::lock_guard lock(string_mutex_);
    changed = command != last_command_;
    last_command_ = command;
    // The tick and the slice are renewed even when the same command is sent again; only the log
    // line depends on a change.
    last_command_tick_.store(GetTickMs());
    // The fourth byte of an FHR request is the slice it asks for, so 85 'E' 'b' 2 stores 2. 255
    // stands for a last command that was no FHR request.
    last_fhr_slice_.store(fhr_request ? ByteAt(command, 3) : 255);
  }
  if (changed) Log(logger_id_, "TQV_BaseDevice.SetLastCommand " + CmdToLogText(command));
}

void TQV_BaseDevice::SetPeerType(TQV_PeerType peer) {
  // Only devices that replay a bin or text file take their peer type from here; for other device
  // types the call has no effect.
  if (device_type_ != QV_BinFile && device_type_ != QV_TxtFile) return;
  peer_type_.store(peer);
  Log(logger_id_, "TQV_BaseDevice.SetPeerType " + PeerTypeToText(peer));
}

void TQV_BaseDevice::SetESPFirmwareVersion(int32_t major, int32_t minor) {
  int32_t old_major = 0;
  int32_t old_minor = 0;
  {
    // Both halves of the version are compared and written under one lock, so a reader holding it
    // cannot see a new major with an old minor. Logging waits until the lock is released.
    std::lock_guard lock(string_mutex_);
    old_major = esp_firmware_major_;
    old_minor = esp_firmware_minor_;
    if (old_major == major && old_minor == minor) return;
    esp_firmware_major_ = major;
    esp_firmware_minor_ = minor;
  }
  Log(logger_id_, fmt::format("TQV_BaseDevice.SetESPFirmwareVersion old={}.{} new={}.{}", old_major,
                              old_minor, major, minor));
}

void TQV_BaseDevice::SetFirmwareVersionNumber(int32_t number) {
  const int32_t old = firmware_version_number_.exchange(number);
  if (old == number) return;
  Log(logger_id_,
      fmt::format("TQV_BaseDevice.SetFirmwareVersionNumber old={}, new={}", old, number));
  // The decision uses the peer type known at this moment, so the peer type has to be set before
  // the firmware number. For an ESP, 113 stores 0 and 114 stores 1; for other peers the value
  // stays as it was.
  if (peer_type_.load() == QV_Peer_ESP) is_new_esp_firmware_.store(number > 113 ? 1 : 0);
  // Called for its side effect, which is to carry the new value into the program-wide list; the
  // returned record is not needed. Without a serial number it does nothing yet.
  GetDeviceInfo();
}

void TQV_BaseDevice::SetCFUserID(uint8_t id) {
  const uint8_t old = cf_user_id_.exchange(id);
  Log(logger_id_, fmt::format("TQV_BaseDevice.SetCFUserID old={}, new={}", old, id));
}

void TQV_BaseDevice::SetHardFeature(uint16_t word) {
  const uint16_t old = hard_feature_.exchange(word);
  if (old == word) return;
  Log(logger_id_, "TQV_BaseDevice.SetHardFeature old=" + Hex4(old) + ", new=" + Hex4(word));
  GetDeviceInfo();
}

void TQV_BaseDevice::SetHardFeature32(uint32_t word) {
  const uint32_t old = hard_feature32_.exchange(word);
  if (old == word) return;
  Log(logger_id_, "TQV_BaseDevice.SetHardFeature32 old=" + Hex8(old) + ", new=" + Hex8(word));
  const auto low = static_cast<uint16_t>(word & 0xFFFF);
  // The low half is mirrored into the 16-bit word, which Check7902Report tests and GetDeviceInfo
  // passes on for a Coldfire. For example, 0x00014000 leaves 0x4000 there.
  const uint16_t old16 = hard_feature_.exchange(low);
  if (old16 != low) {
    Log(logger_id_,
        "TQV_BaseDevice.SetHardFeature32 -> HardFeature old=" + Hex4(old16) + ", new=" + Hex4(low));
  }
  GetDeviceInfo();
}

void TQV_BaseDevice::SetIsHRX() {
  is_hrx_.store(true);
  Log(logger_id_, "TQV_BaseDevice.SetIsHRX");
  GetDeviceInfo();
}

void TQV_BaseDevice::SetSerialNumberValue(int32_t value) {
  const int32_t old = serial_number_value_.exchange(value);
  if (old == value) return;
  // Reached only when the number differs from the stored one. ReadFlashStep stores its number
  // directly and sets this flag itself.
  serial_number_known_.store(true);
  Log(logger_id_, "TQV_BaseDevice.SetSerialNumberValue old=" + Hex8(static_cast<uint32_t>(old)) +
                      ", new=" + Hex8(static_cast<uint32_t>(value)));
}

// Finds the FPGA type in a fixed order: first from peer type and firmware number, then from the
// special texts, and last from the date at the start of the version. The first rule that applies
// ends the search.
void TQV_BaseDevice::SetFFPGAVersion(const std::string& text) {
  {
    std::lock_guard lock(string_mutex_);
    // The same text is worked through again as long as the type is unknown, because the peer type
    // or firmware number may have become known since the last call.
    if (text == fpga_version_ && fpga_type_.load() != QV_FPGA_unknown) return;
    fpga_version_ = text;
  }
  // Reset first, so that each early return below for a bad text leaves the type unknown instead of
  // keeping the one found for an earlier version.
  fpga_type_.store(QV_FPGA_unknown);

  const TQV_PeerType peer = peer_type_.load();
  const int32_t firmware = firmware_version_number_.load();
  TFPGAType by_firmware = QV_FPGA_unknown;
  // A number of 0 or below would lie under both limits, so it must not decide anything. Coldfire
  // firmware 72 gives Altera and ESP firmware 123 gives MicroSemi, while 73 and 124 go on to the
  // text.
  if (firmware > 0) {
    if (peer == QV_Peer_Coldfire && firmware < 73) by_firmware = QV_FPGA_Altera;
    if (peer == QV_Peer_ESP && firmware < 124) by_firmware = QV_FPGA_MicroSemi;
  }
  if (by_firmware != QV_FPGA_unknown) {
    fpga_type_.store(by_firmware);
    Log(logger_id_, fmt::format("TQV_BaseDevice.SetFFPGAVersion: Peer={} Firmware={} FPGATpe={}",
                                PeerTypeToText(peer), firmware, FPGATypeToText(by_firmware)));
    return;
  }
  if (text.empty()) {
    LogError(logger_id_, "TQV_BaseDevice.SetFFPGAVersion: empty string");
    return;
  }
  // Tested before the date fields, since 'F' is no digit and the text would otherwise be reported
  // as an illegal version instead of a cleared FPGA.
  if (text == "FFFFFF.FF") {
    fpga_type_.store(QV_FPGA_cleared);
    LogError(logger_id_, "TQV_BaseDevice.SetFFPGAVersion: empty FPGA");
    return;
  }

  Log(logger_id_, "TQV_BaseDevice.SetFFPGAVersion: " + text);
  // The first six characters are year, month and day: "210315.01" gives 21, 3 and 15. What follows
  // them is not examined.
  const auto yy = DateField(text, 0);
  const auto mm = DateField(text, 2);
  const auto dd = DateField(text, 4);
  if (!yy || !mm || !dd) {
    LogError(logger_id_, "TQV_BaseDevice.SetFFPGAVersion: illegal FPGA version " + text);
    return;
  }
  const int current_year = DecodeDateTime(Now()).Year;
  // The two-digit year counts from 2000, and a year later than the computer's own clock shows is
  // rejected. The result therefore depends on that clock being set.
  if (current_year < 2000 + *yy) {
    LogError(logger_id_, fmt::format("TQV_BaseDevice.SetFFPGAVersion: illegal FPGA year {}, "
                                     "CurrentYear={}",
                                     text, current_year));
  } else if (*mm < 1 || *mm > 12) {
    LogError(logger_id_, "TQV_BaseDevice.SetFFPGAVersion: illegal FPGA month " + text);
  } else if (*dd < 1 || *dd > 31) {
    LogError(logger_id_, "TQV_BaseDevice.SetFFPGAVersion: illegal FPGA day " + text);
  } else {
    // The date settles the type only for a Coldfire board: year 21 gives Altera, year 22 leaves it
    // unknown.
    if (peer == QV_Peer_Coldfire && *yy < 22) fpga_type_.store(QV_FPGA_Altera);
    const TFPGAType type = fpga_type_.load();
    if (type != QV_FPGA_unknown) {
      Log(logger_id_, "TQV_BaseDevice.SetFFPGAVersion: FPGA type=" + FPGATypeToText(type));
    } else {
      // The German text says that the FPGA cannot be determined. The type stays unknown, so the
      // next call with the same version tries again.
      Log(logger_id_, "TQV_BaseDevice.SetFFPGAVersion: FPGA kann nicht bestimmt werden");
    }
  }
}

// Turns a table of four big-endian 4-byte entries into one line of text, an entry for each
// connection slot.
void TQV_BaseDevice::SetUserConnected(std::string_view table) {
  if (table.size() != 16) {
    {
      std::lock_guard lock(string_mutex_);
      // A table of the wrong size also drops the previous text, so that users from an earlier
      // report are not shown as still connected.
      users_text_.clear();
    }
    LogError(logger_id_, "TQV_BaseDevice.SetUserConnected invalid string " + BytesToHex(table));
    return;
  }
  std::string text = "Connected: ";
  for (size_t pos = 0; pos < 16; pos += 4) {
    switch (ReadBE32(table, pos)) {
      case 0:
        text += "---     ";
        break;
      case 2:
        text += "USB     ";
        break;
      case 3:
        text += "CAN     ";
        break;
      case 4:
        text += "Serial     ";
        break;
      default:
        // A value other than 0, 2, 3 and 4, including 1, is shown as an IP address made from the
        // four raw bytes.
        text += IPBytesToStr(table.substr(pos, 4)) + "     ";
        break;
    }
  }
  {
    std::lock_guard lock(string_mutex_);
    users_text_ = text;
  }
  Log(logger_id_, "TQV_BaseDevice.SetUserConnected " + text);
}

std::optional<TQV_DeviceInfo> TQV_BaseDevice::GetDeviceInfo() {
  const int32_t serial = serial_number_value_.load();
  // -1 means that no serial number is known. The list is keyed by serial number, so there is no
  // entry to find or create before that.
  if (serial == -1) return std::nullopt;
  TQV_DeviceInfoList& list = GlobalDeviceInfoList();
  if (!list.FindBySerialNumber(serial)) {
    Log(logger_id_, "TQV_BaseDevice.GetDeviceInfo create");
    auto info = std::make_unique<TQV_DeviceInfo>();
    // The number is set before the list takes ownership, because both the lookup above and the
    // update below go by serial number.
    info->SetSerialNumberValue(serial);
    list.AddDeviceInfo(std::move(info));
  }
  const TQV_PeerType peer = peer_type_.load();
  TQV_DeviceInfoUpdate update;
  update.PeerType = peer;
  // A Coldfire reports the 16-bit feature word, other peers the 32-bit one.
  update.HardFeature = peer == QV_Peer_Coldfire ? hard_feature_.load() : hard_feature32_.load();
  update.IsHRX = is_hrx_.load();
  // An ESP board reached over USB is the USB board of its device.
  if (IsUSB() && peer == QV_Peer_ESP) {
    update.FirmwareVersionW2 = firmware_version_number_.load();
  } else {
    update.FirmwareVersion = firmware_version_number_.load();
  }
  return list.UpdateDeviceInfo(serial, update);
}

void TQV_BaseDevice::CheckTimeStampBytes(std::string_view received) {
  // The start state is decided once; after that, received data is no longer searched.
  if (device_start_state_.load() != dss_Unknown) return;
  const size_t pos = received.find(std::string_view("\x08p\x16", 3));
  if (pos == std::string_view::npos) return;
  // The four bytes after the marker 08 'p' 16 are the time stamp: 00 00 00 01 means a cold start,
  // 00 00 00 02 a warm one. Both literals need their explicit length, because the compared stamp
  // begins with NUL bytes that would otherwise end it.
  const std::string_view stamp = received.substr(pos + 3, 4);
  Log(logger_id_, "TQV_BaseDevice.CheckTimeStampBytes Timestamp found " + BytesToHex(stamp));
  // 1 is the board's first 100 ms tick after it started.
  SetDeviceStartState(stamp == std::string_view("\0\0\0\1", 4) ? dss_ColdStart : dss_WarmStart);
}

}  // namespace qv
