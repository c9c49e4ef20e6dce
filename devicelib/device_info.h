// The identity of one physical device as the library learned it, and the program-wide list of
// them, found again by serial number.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devicelib/date_time.h"
#include "devicelib/types.h"

namespace qv {

// The maker's MAC block (four bytes and the high digit of the fifth; the serial number fills
// the rest) and the three-byte prefix of the other vendor's boards. Placeholders until the
// maker's values are configured.
inline constexpr std::string_view kMakerMacBlockPrefix = "02:00:00:00:0";
inline constexpr std::string_view kSecondVendorMacPrefix = "02:00:01";

inline constexpr std::string_view kUnknownMacText = "xx:xx:xx:xx:xx:xx";
inline constexpr std::string_view kUnknownUserText = "unknown";

// ESP firmware from this version on carries a MAC from the maker's block.
inline constexpr int32_t kEspMakerMacMinVersion = 130;

using TQV_UserTexts = std::array<std::string, 4>;

class TQV_DeviceInfo {
 public:
  TQV_DeviceInfo();

  const TQV_UserTexts& UserTexts() const { return user_texts_; }
  const TQV_UserTexts& UserTextsW2() const { return user_texts_w2_; }
  int32_t FirmwareVersion() const { return firmware_version_; }
  int32_t FirmwareVersionW2() const { return firmware_version_w2_; }
  TDateTime StartUTC() const { return start_utc_; }
  uint32_t HardFeature() const { return hard_feature_; }
  int32_t ListIndex() const { return list_index_; }
  const std::string& IPText() const { return ip_text_; }
  const std::string& MaskText() const { return mask_text_; }
  bool IsHRX() const { return is_hrx_; }
  const std::string& MACText() const { return mac_text_; }
  TQV_PeerType PeerType() const { return peer_type_; }
  int32_t SerialNumberValue() const { return serial_number_; }

  // These four recompute the MAC text.
  void SetFirmwareVersion(int32_t version);
  void SetFirmwareVersionW2(int32_t version);
  void SetPeerType(TQV_PeerType peer);
  void SetSerialNumberValue(int32_t serial);

  void SetIsHRX(bool is_hrx) { is_hrx_ = is_hrx; }
  void SetUserTexts(const TQV_UserTexts& texts) { user_texts_ = texts; }
  void SetUserTextsW2(const TQV_UserTexts& texts) { user_texts_w2_ = texts; }
  void SetStartUTC(TDateTime t) { start_utc_ = t; }
  void SetHardFeature(uint32_t word) { hard_feature_ = word; }
  void SetListIndex(int32_t index) { list_index_ = index; }
  void SetIPText(std::string text) { ip_text_ = std::move(text); }
  void SetMaskText(std::string text) { mask_text_ = std::move(text); }

  void MakeMACText();
  std::string ToString() const;

 private:
  TQV_UserTexts user_texts_;
  TQV_UserTexts user_texts_w2_;
  int32_t firmware_version_ = 0;
  int32_t firmware_version_w2_ = 0;
  TDateTime start_utc_;
  uint32_t hard_feature_ = 0;
  int32_t list_index_ = 0;
  std::string ip_text_;
  std::string mask_text_;
  bool is_hrx_ = false;
  std::string mac_text_;
  TQV_PeerType peer_type_ = QV_Peer_unknown;
  int32_t serial_number_ = -1;
};

// What a writer changes in a listed entry; fields left unset keep their value.
struct TQV_DeviceInfoUpdate {
  std::optional<TQV_PeerType> PeerType;
  std::optional<int32_t> FirmwareVersion;
  std::optional<int32_t> FirmwareVersionW2;
  std::optional<uint32_t> HardFeature;
  std::optional<bool> IsHRX;
  std::optional<std::string> IPText;
  std::optional<std::string> MaskText;
  std::optional<TQV_UserTexts> UserTexts;
  std::optional<TQV_UserTexts> UserTextsW2;
  std::optional<TDateTime> StartUTC;
};

// Entries are added, never removed. The window reads while worker threads write, so readers
// get copies and every write is one UpdateDeviceInfo under the list's lock: a write made on a
// copy would overwrite the fields another thread changed meanwhile.
class TQV_DeviceInfoList {
 public:
  // A copy of the first entry with that serial number.
  std::optional<TQV_DeviceInfo> FindBySerialNumber(int32_t serial);
  // -1 for no object or serial number -1; the index of an entry with the same serial number
  // (the object is then destroyed); otherwise the new entry's index.
  int32_t AddDeviceInfo(std::unique_ptr<TQV_DeviceInfo> info);
  // Applies the change to the entry with that serial number; a copy of the result, or nothing
  // when no entry has it.
  std::optional<TQV_DeviceInfo> UpdateDeviceInfo(int32_t serial,
                                                 const TQV_DeviceInfoUpdate& update);
  size_t Count() const;

 private:
  TQV_DeviceInfo* FindLocked(int32_t serial);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<TQV_DeviceInfo>> items_;
};

// The program-wide list. The sources registry owns it (devicelib/sources.cpp): InitSources
// creates it unless an earlier call did, DoneSources frees it.
TQV_DeviceInfoList& GlobalDeviceInfoList();

}  // namespace qv
