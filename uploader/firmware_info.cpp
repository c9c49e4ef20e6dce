/*
 * Reads the built-in firmware's version lines and image from a resource provider.
 * GetFirmwareResourceText calls ReadFirmwareInfo, which loads the lines, has ParseFirmwareInfo
 * check them and keeps the outcome for later calls. LoadFirmwareFile does not depend on that and
 * loads the image anew on each call.
 */
#include "uploader/firmware_info.h"

#include <charconv>

namespace qv {
namespace {

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseVersion(std::string_view line, int32_t& value) {
  line = Trimmed(line);
  const char* end = line.data() + line.size();
  const auto [p, ec] = std::from_chars(line.data(), end, value);
  // The whole trimmed line must be consumed, so "132a" is refused, as is a number too large for 32
  // bits.
  return !line.empty() && ec == std::errc() && p == end;
}

}  // namespace

std::string VersionNumberText(const std::string& digits) {
  std::string text(Trimmed(digits));
  // The point goes before the last two digits; a text of just two, such as "32", becomes ".32".
  text.insert(text.size() >= 2 ? text.size() - 2 : 0, ".");
  return text;
}

std::optional<TUp_FirmwareInfo> ParseFirmwareInfo(std::vector<std::string> lines,
                                                  std::string& error) {
  TUp_FirmwareInfo info;
  if (lines.size() < 2) {
    error = "FirmwareInfo has no USB and LAN version lines";
    return std::nullopt;
  }
  if (!ParseVersion(lines[0], info.ResourceVersionUsb) ||
      !ParseVersion(lines[1], info.ResourceVersionLan)) {
    error = "FirmwareInfo version lines are not decimal numbers";
    return std::nullopt;
  }
  info.ResourceVersionUsbText = VersionNumberText(lines[0]);
  info.ResourceVersionLanText = VersionNumberText(lines[1]);
  // Done only after both texts are built, since erasing shifts the remaining lines to the front.
  lines.erase(lines.begin(), lines.begin() + 2);
  info.Info = std::move(lines);
  return info;
}

TUp_BuiltInFirmware::TUp_BuiltInFirmware(TUp_LogTarget log, const TResourceProvider* resources)
    : FLog(std::move(log)), FResources(resources) {}

// The provider is not owned and must outlive this object; null selects the program's own
// resources.
const TResourceProvider& TUp_BuiltInFirmware::Resources() const {
  return FResources != nullptr ? *FResources : ProgramResources();
}

bool TUp_BuiltInFirmware::ReadFirmwareInfo() {
  if (FRead) return FInfo.has_value();
  // Set before loading, so a failed read is not retried or logged again.
  FRead = true;
  auto lines = LoadResourceStrings(kFirmwareInfoResource, Resources());
  if (!lines) {
    UpLog(FLog, ".ReadFirmwareInfo: no built-in firmware information (resource FirmwareInfo)");
    return false;
  }
  std::string error;
  FInfo = ParseFirmwareInfo(std::move(*lines), error);
  if (!FInfo) {
    UpLogError(FLog, ".ReadFirmwareInfo: " + error);
    return false;
  }
  return true;
}

std::optional<std::string> TUp_BuiltInFirmware::LoadFirmwareFile() const {
  return LoadResourceStream(kFirmwareFileResource, Resources());
}

std::string TUp_BuiltInFirmware::GetFirmwareResourceText(bool professional) {
  // The professional flag is tested first, so that edition triggers neither the read nor its log
  // entries.
  if (professional || !ReadFirmwareInfo()) return {};
  return "W2: " + FInfo->ResourceVersionUsbText + "  J2: " + FInfo->ResourceVersionLanText;
}

}  // namespace qv
