// Plain types of the upload engine shared by the uploader and the main window: result codes,
// sides, progress records, per-side device information and the settings-file bounds texts.
// No threads, no locks: each record belongs to whoever holds it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "uploader/flash_variables.h"

namespace qv {

// Uploader result codes: 1..3 are no failures (cancelled, nothing to write, worker started).
enum TUp_Result : int32_t {
  upr_ThreadRunning = 3,
  upr_FlashUnchanged = 2,
  upr_Canceled = 1,
  upr_NoError = 0,
  upr_FileNotFound = -1,
  upr_OpenError = -2,
  upr_WriteError = -3,
  upr_FormatError = -4,
  upr_ReadError = -5,
  upr_ProgrammingFailed = -6,
  upr_DownloadFailed = -7,
  upr_InvalidParameter = -8,
  upr_DeviceMissing = -9,
  upr_Timeout = -10,
  upr_NoConnection = -11,
  upr_CommandDenied = -12,
  upr_NetworkNotSupported = -13,
  upr_NotBootloaderFile = -14,
  upr_NotFirmwareFile = -15,
  upr_NoReset = -16,
  upr_TooManyUser = -17,
  upr_RePowerNeeded = -18,
  upr_ReferenceClockError = -19,
  upr_HardwareFault = -20,
  upr_FpgaReadError = -21,
  upr_OSNotSupported = -22,
};

// "Unknown: <n>" outside 3..-22.
std::string ResultCodeText(int32_t code);

enum TUp_ProcessorType : uint8_t {
  upp_USB = 0,
  upp_LAN = 1,
};

// "USB", "LAN", empty for any other value.
std::string TargetText(uint8_t side);
TUp_ProcessorType PartnerProcessor(TUp_ProcessorType side);

enum TUp_ProgressState : uint8_t {
  ups_None = 0,
  ups_Running = 1,
  ups_Done = 2,
  ups_Failed = 3,
  ups_Detached = 4,
  ups_Attached = 5,
};

std::string ProgressStateText(uint8_t state);

struct TUp_Progress {
  TUp_ProgressState State = ups_None;
  int32_t Position = 0;
  int32_t Total = 0;  // 0 = none planned

  void Clear();
  void Start(int32_t count);
  // Never moves Position past Total.
  void Add(int32_t count);
  void Done() { State = ups_Done; }
  void Failed() { State = ups_Failed; }
  bool Equals(const TUp_Progress& other) const;
};

// Position * 100 / Total truncated toward zero, 0 when Total is 0.
int64_t ProgressPercent(const TUp_Progress& progress);

// The seven steps of a side; the slot of a step is side * 7 + step.
enum TUp_ProgressStep : uint8_t {
  ustep_ReadVersion = 0,
  ustep_ReadConfig = 1,
  ustep_ReadIDs = 2,
  ustep_WriteConfig = 3,
  ustep_TransmitCode = 4,
  ustep_Program = 5,
  ustep_Reset = 6,
};

constexpr int kProgressStepCount = 7;
constexpr int kProgressSideSlots = 2 * kProgressStepCount;  // slots 0-13
// Slots 14 (USB) and 15 (LAN) keep a saved copy of the side's "Read config" record.
constexpr int kProgressSlotCount = kProgressSideSlots + 2;

using TUp_ProgressArray = std::array<TUp_Progress, kProgressSlotCount>;

constexpr int ProgressSlot(TUp_ProcessorType side, TUp_ProgressStep step) {
  return side * kProgressStepCount + step;
}
constexpr int SavedReadConfigSlot(TUp_ProcessorType side) {
  return kProgressSideSlots + side;
}

// Compares the side slots 0-13 only; the saved copies do not show in the grid.
bool ProgressArraysEqual(const TUp_ProgressArray& a, const TUp_ProgressArray& b);

// The result code a run's worker returned, by side (TUp_ProcessorType); empty for a side the
// run did not start.
using TUp_RunResults = std::array<std::optional<int32_t>, 2>;

struct TUp_VersionInfo {
  int32_t Major = -1;
  int32_t Minor = -1;
  std::string DateText;
  std::string FirmwareText;
  std::string HardwareText;
  uint32_t HardFeature = 0;  // a 16-bit word
  std::string VariantText;
  std::string IPText;
  int32_t SerialNumber = -1;
  std::string VersionText;

  void Init();
  // -1 when neither part was read, else Major * 100 + Minor (1.14 is 114).
  int32_t VersionNumber() const;
  bool IsJ1Board() const;
  bool IsHRXDevice() const;
};

struct TUp_DeviceInfo {
  TQV_FlashVariables Flash;
  TQV_FlashVariables PartnerFlash;
  std::string PartnerName;
  std::string InvalidIP;
  int32_t UserCount = -1;
  std::string UsersText;
  int32_t PartnerUserCount = -1;
  std::string PartnerUsersText;
  std::string PartnerDateString;
  std::string PartnerVersionString;
  TUp_VersionInfo Version;

  TUp_DeviceInfo() { Init(); }
  void Init();
  // The three parts alone: before a configuration read, a connected-users check, a version read.
  void InitFlash();
  void InitUsers();
  void InitVersion() { Version.Init(); }

  int32_t VersionNumber() const { return Version.VersionNumber(); }
  int32_t SerialNumber() const { return Version.SerialNumber; }
  bool IsJ1Board() const { return Version.IsJ1Board(); }
  bool IsHRXDevice() const { return Version.IsHRXDevice(); }
  bool VersionTextEmpty() const { return Version.VersionText.empty(); }
};

// "Left,Top,Width,Height" of a window or control.
std::string ControlBoundsText(int32_t left, int32_t top, int32_t width, int32_t height);
// The same from a rectangle's corners.
std::string RectText(int32_t left, int32_t top, int32_t right, int32_t bottom);

}  // namespace qv
