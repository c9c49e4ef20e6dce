/*
 * Derives a device's MAC text from its peer type, serial number and firmware versions, and looks
 * devices up in a list by serial number. Each setter of a MAC input stores its value and rebuilds
 * the text, so these values may arrive in any order. List operations take the mutex, find the
 * entry through FindLocked and give back copies or plain numbers, so no pointer into the list
 * leaves the lock.
 */
#include "devicelib/device_info.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "devicelib/text_utils.h"

namespace qv {
namespace {

// Serial number's low 12 bits as "h:hh" after the maker's block prefix.
std::string MakerBlockMac(int32_t serial) {
  std::string mac(kMakerMacBlockPrefix);
  // -1 is the value a device holds until its serial number is set; the placeholder fills the three
  // digits the prefix leaves open.
  if (serial == -1) return mac + "x:xx";
  // Serial 0x12345 leaves 0x345, written "3:45", which completes the prefix to
  // "02:00:00:00:03:45". Serial numbers that differ only above bit 11 share one text.
  const uint32_t low = static_cast<uint32_t>(serial) & 0xFFF;
  return mac + fmt::format("{:X}:{:02X}", low >> 8, low & 0xFF);
}

std::string JoinUsers(const TQV_UserTexts& texts) {
  return fmt::format("{};{};{};{}", texts[0], texts[1], texts[2], texts[3]);
}

}  // namespace

// The unknown MAC text is set directly, matching the initial peer type, so MakeMACText need not
// run here.
TQV_DeviceInfo::TQV_DeviceInfo()
    : start_utc_(std::numeric_limits<double>::quiet_NaN()), mac_text_(kUnknownMacText) {
  user_texts_.fill(std::string(kUnknownUserText));
  user_texts_w2_.fill(std::string(kUnknownUserText));
}

void TQV_DeviceInfo::SetFirmwareVersion(int32_t version) {
  firmware_version_ = version;
  MakeMACText();
}

void TQV_DeviceInfo::SetFirmwareVersionW2(int32_t version) {
  firmware_version_w2_ = version;
  MakeMACText();
}

void TQV_DeviceInfo::SetPeerType(TQV_PeerType peer) {
  peer_type_ = peer;
  MakeMACText();
}

void TQV_DeviceInfo::SetSerialNumberValue(int32_t serial) {
  serial_number_ = serial;
  MakeMACText();
}

void TQV_DeviceInfo::MakeMACText() {
  switch (peer_type_) {
    case QV_Peer_Coldfire:
      mac_text_ = MakerBlockMac(serial_number_);
      return;
    case QV_Peer_ESP: {
      int32_t version = 0;
      // A version below 1 counts as not known, and the W2 version is asked only then: 120 with a
      // W2 of 140 stays 120. With neither known, 0 falls below the minimum and selects the other
      // vendor's prefix.
      if (firmware_version_ >= 1) {
        version = firmware_version_;
      } else if (firmware_version_w2_ >= 1) {
        version = firmware_version_w2_;
      }
      if (version >= kEspMakerMacMinVersion) {
        mac_text_ = MakerBlockMac(serial_number_);
      } else {
        mac_text_ = std::string(kSecondVendorMacPrefix) + ":xx:xx:xx";
      }
      return;
    }
    default:
      mac_text_ = kUnknownMacText;
      return;
  }
}

std::string TQV_DeviceInfo::ToString() const {
  const std::string start = std::isnan(start_utc_) ? "NaN" : DateTimeToStr(start_utc_);
  return fmt::format(
      "{}: #{:08X} Peer={} IsHRX={}: User={} UserW2={} FirmwareVersion={}, W2={} StartUTC={} "
      "HardFeature={:08X} IP={} Mask={} MAC={}",
      list_index_, static_cast<uint32_t>(serial_number_), PeerTypeToText(peer_type_),
      BoolText(is_hrx_), JoinUsers(user_texts_), JoinUsers(user_texts_w2_), firmware_version_,
      firmware_version_w2_, start, hard_feature_, ip_text_, mask_text_, mac_text_);
}

std::optional<TQV_DeviceInfo> TQV_DeviceInfoList::FindBySerialNumber(int32_t serial) {
  std::lock_guard lock(mutex_);
  TQV_DeviceInfo* entry = FindLocked(serial);
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

int32_t TQV_DeviceInfoList::AddDeviceInfo(std::unique_ptr<TQV_DeviceInfo> info) {
  // -1 marks an unset serial number, so it cannot serve as a key.
  if (!info || info->SerialNumberValue() == -1) return -1;
  std::lock_guard lock(mutex_);
  // On a duplicate the listed entry stays as it is; nothing is merged from the new object.
  if (TQV_DeviceInfo* entry = FindLocked(info->SerialNumberValue())) return entry->ListIndex();
  const auto index = static_cast<int32_t>(items_.size());
  info->SetListIndex(index);
  items_.push_back(std::move(info));
  return index;
}

std::optional<TQV_DeviceInfo> TQV_DeviceInfoList::UpdateDeviceInfo(
    int32_t serial, const TQV_DeviceInfoUpdate& update) {
  std::lock_guard lock(mutex_);
  TQV_DeviceInfo* entry = FindLocked(serial);
  if (entry == nullptr) return std::nullopt;
  // The first three setters each rebuild the MAC text; the lock hides the intermediate texts from
  // list readers.
  if (update.PeerType) entry->SetPeerType(*update.PeerType);
  if (update.FirmwareVersion) entry->SetFirmwareVersion(*update.FirmwareVersion);
  if (update.FirmwareVersionW2) entry->SetFirmwareVersionW2(*update.FirmwareVersionW2);
  if (update.HardFeature) entry->SetHardFeature(*update.HardFeature);
  if (update.IsHRX) entry->SetIsHRX(*update.IsHRX);
  if (update.IPText) entry->SetIPText(*update.IPText);
  if (update.MaskText) entry->SetMaskText(*update.MaskText);
  if (update.UserTexts) entry->SetUserTexts(*update.UserTexts);
  if (update.UserTextsW2) entry->SetUserTextsW2(*update.UserTextsW2);
  if (update.StartUTC) entry->SetStartUTC(*update.StartUTC);
  // The copy is made before the lock is released.
  return *entry;
}

size_t TQV_DeviceInfoList::Count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// Also sets the entry's list index to its position, as every lookup does.
TQV_DeviceInfo* TQV_DeviceInfoList::FindLocked(int32_t serial) {
  // The caller already holds mutex_, which is not recursive, so locking here would deadlock.
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->SerialNumberValue() == serial) {
      items_[i]->SetListIndex(static_cast<int32_t>(i));
      // The pointer survives growth of items_, since only the unique_ptrs move, but may be used
      // only under the lock.
      return items_[i].get();
    }
  }
  return nullptr;
}

}  // namespace qv
