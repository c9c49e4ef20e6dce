/*
 * Turns result codes, sides and progress states into text, and implements the progress arithmetic
 * and the resets of the device records. A progress record is given its total by Start and then
 * advanced by Add, and ProgressPercent derives the share done. Sums, products and differences that
 * could exceed 32 bits are computed in 64 bits.
 */
#include "uploader/common_types.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qv {

std::string ResultCodeText(int32_t code) {
  switch (code) {
    case upr_ThreadRunning:
      return "Thread running";
    case upr_FlashUnchanged:
      return "Flash unchanged";
    case upr_Canceled:
      return "Canceled by user";
    case upr_NoError:
      return "No error";
    case upr_FileNotFound:
      return "File not found";
    case upr_OpenError:
      return "Open error";
    case upr_WriteError:
      return "Write error";
    case upr_FormatError:
      return "Format error in S-Record";
    case upr_ReadError:
      return "Read error";
    case upr_ProgrammingFailed:
      return "Programming failed";
    case upr_DownloadFailed:
      return "Download failed";
    case upr_InvalidParameter:
      return "Invalid parameter";
    case upr_DeviceMissing:
      return "Quiv device missing";
    case upr_Timeout:
      return "Timeout";
    case upr_NoConnection:
      return "No connection";
    case upr_CommandDenied:
      return "Command denied";
    case upr_NetworkNotSupported:
      return "Access via network not supported, Firmwareversion >=19 needed";
    case upr_NotBootloaderFile:
      return "Not a bootloader file";
    case upr_NotFirmwareFile:
      return "Not a firmware file";
    case upr_NoReset:
      return "No reset, please reset Quiv device manually";
    case upr_TooManyUser:
      return "Too many user";
    case upr_RePowerNeeded:
      return "Re-Power needed";
    case upr_ReferenceClockError:
      return "Reference clock error";
    case upr_HardwareFault:
      return "Hardware fault";
    case upr_FpgaReadError:
      return "FPGA read action error";
    case upr_OSNotSupported:
      return "Operating system not supported";
  }
  return fmt::format("Unknown: {}", code);
}

std::string TargetText(uint8_t side) {
  switch (side) {
    case upp_USB:
      return "USB";
    case upp_LAN:
      return "LAN";
  }
  return {};
}

// Any value other than upp_USB yields upp_USB, so applying it twice to a valid side returns that
// side.
TUp_ProcessorType PartnerProcessor(TUp_ProcessorType side) {
  return side == upp_USB ? upp_LAN : upp_USB;
}

std::string ProgressStateText(uint8_t state) {
  switch (state) {
    case ups_None:
      return "None";
    case ups_Running:
      return "Running";
    case ups_Done:
      return "Done";
    case ups_Failed:
      return "Failed";
    case ups_Detached:
      return "Detached";
    case ups_Attached:
      return "Attached";
  }
  return {};
}

void TUp_Progress::Clear() {
  State = ups_None;
  Position = 0;
  Total = 0;
}

// Must come before Add: in a cleared record Total is 0, and Add would hold Position at 0 for any
// positive count.
void TUp_Progress::Start(int32_t count) {
  State = ups_Running;
  Position = 0;
  Total = count;
}

void TUp_Progress::Add(int32_t count) {
  // In 64 bits so that a large count cannot wrap around below Total.
  const int64_t sum = int64_t{Position} + count;
  // At Position 90 of 100, adding 20 gives 100. Only the upper end is tied to the record; a
  // negative count can take Position below zero.
  Position = static_cast<int32_t>(
      std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(), int64_t{Total}));
}

bool TUp_Progress::Equals(const TUp_Progress& other) const {
  return State == other.State && Position == other.Position && Total == other.Total;
}

// One of three gives 33. In 32 bits the product would overflow once Position passed 21474836.
int64_t ProgressPercent(const TUp_Progress& progress) {
  if (progress.Total == 0) return 0;
  return int64_t{progress.Position} * 100 / progress.Total;
}

bool ProgressArraysEqual(const TUp_ProgressArray& a, const TUp_ProgressArray& b) {
  for (int i = 0; i < kProgressSideSlots; ++i) {
    if (!a[i].Equals(b[i])) return false;
  }
  return true;
}

// Assigning a fresh object takes the defaults from the member initialisers, so a new field is
// reset without a change here.
void TUp_VersionInfo::Init() {
  *this = TUp_VersionInfo{};
}

int32_t TUp_VersionInfo::VersionNumber() const {
  if (Major == -1 && Minor == -1) return -1;
  return static_cast<int32_t>(int64_t{Major} * 100 + Minor);
}

// A case-sensitive search anywhere in the text. Before a version has been read the text is empty
// and the answer is false.
bool TUp_VersionInfo::IsJ1Board() const {
  return FirmwareText.find("J1") != std::string::npos;
}

bool TUp_VersionInfo::IsHRXDevice() const {
  return VariantText.find("HRX") != std::string::npos;
}

// Resets field by field, unlike TUp_VersionInfo::Init, so a new member must be added here or in
// one of the three parts.
void TUp_DeviceInfo::Init() {
  InitFlash();
  InitUsers();
  InitVersion();
  PartnerName.clear();
  InvalidIP.clear();
}

void TUp_DeviceInfo::InitFlash() {
  Flash.Init();
  PartnerFlash.Init();
}

// The count -1 stands apart from a real count of 0. The partner's date and version strings are
// cleared here, not by InitVersion.
void TUp_DeviceInfo::InitUsers() {
  UserCount = -1;
  UsersText.clear();
  PartnerUserCount = -1;
  PartnerUsersText.clear();
  PartnerDateString.clear();
  PartnerVersionString.clear();
}

std::string ControlBoundsText(int32_t left, int32_t top, int32_t width, int32_t height) {
  return fmt::format("{},{},{},{}", left, top, width, height);
}

// Corners 10,20 and 110,70 give "10,20,100,50".
std::string RectText(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  return fmt::format("{},{},{},{}", left, top, int64_t{right} - left, int64_t{bottom} - top);
}

}  // namespace qv
