// The information text of the built-in firmware image ("FirmwareInfo"): line 1 the USB
// image's version number ("132" = 1.32), line 2 the LAN image's, then "all" or the USB serial
// strings of the devices the image is meant for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uploader/resources.h"
#include "uploader/up_log.h"

namespace qv {

inline constexpr std::string_view kFirmwareFileResource = "FirmwareFile";
inline constexpr std::string_view kFirmwareInfoResource = "FirmwareInfo";
inline constexpr std::string_view kFpgaFileResource = "FpgaFile";
inline constexpr std::string_view kFpgaInfoResource = "FpgaInfo";

struct TUp_FirmwareInfo {
  int32_t ResourceVersionUsb = -1;
  int32_t ResourceVersionLan = -1;
  std::string ResourceVersionUsbText;  // "1.32"
  std::string ResourceVersionLanText;
  std::vector<std::string> Info;  // the lines after the two versions
};

// "132" -> "1.32".
std::string VersionNumberText(const std::string& digits);

// nullopt, with the reason in error, when a version line is missing or not a decimal number.
std::optional<TUp_FirmwareInfo> ParseFirmwareInfo(std::vector<std::string> lines,
                                                  std::string& error);

// The built-in image's information, read once from the resources.
class TUp_BuiltInFirmware {
 public:
  explicit TUp_BuiltInFirmware(TUp_LogTarget log = {},
                               const TResourceProvider* resources = nullptr);

  void SetLogTarget(TUp_LogTarget log) { FLog = std::move(log); }

  // Reads "FirmwareInfo" on the first call; a missing or unusable resource is logged once and
  // leaves no information. True when the information is there.
  bool ReadFirmwareInfo();
  const TUp_FirmwareInfo* Info() const { return FInfo ? &*FInfo : nullptr; }

  // The built-in combined image ("FirmwareFile"); nullopt when it is not embedded.
  std::optional<std::string> LoadFirmwareFile() const;

  // "W2: 1.32  J2: 1.30"; empty in the professional edition and without information.
  std::string GetFirmwareResourceText(bool professional);

 private:
  const TResourceProvider& Resources() const;

  TUp_LogTarget FLog;
  const TResourceProvider* FResources;
  bool FRead = false;
  std::optional<TUp_FirmwareInfo> FInfo;
};

}  // namespace qv
