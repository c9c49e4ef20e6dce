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
  v.IPText = fields.FWIPText.empty() ? "-" : fields.FWIPText;
  v.SerialNumber = fields.FWSerialNumber;
  // The text shown to the user starts at the report's eleventh character.
  constexpr size_t kVersionTextStart = 10;
  if (report_text.size() > kVersionTextStart) {
    v.VersionText = std::string(report_text.substr(kVersionTextStart));
  }
  return v;
}

}  // namespace

// ---- Firmware version ------------------------------------------------------------------------

int32_t TQV_Uploader::GetDeviceFirmwareVersion(TUp_ProcessorType side) {
  if (RefuseWhileBusy("GetDeviceFirmwareVersion")) return upr_InvalidParameter;
  TQV_BaseDevice* device = GetDevice(side);
  const std::string name = DeviceDisplayName(device);
  const std::string target = TargetText(side);
  LogLine(kAsteriskLine);
  LogLine(".GetDeviceFirmwareVersion Device=" + name);
  {
    std::lock_guard lock(FStateLock);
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
  int32_t result = upr_Timeout;
  std::string remembered;  // the hardware-fault or reference-clock text
  const uint64_t start = GetTickMs();
  std::string text;
  while (TicksSince(start) < FTiming.VersionReadMs) {
    if (CancelRequested(side)) {
      result = Canceled();
      break;
    }
    const QV_Result read = reader->GetReport(text);
    if (!IsZrv2Peer(device->PeerType())) {
      DoMessage("This is not an ZRV2 device", 4);
      result = upr_InvalidParameter;
      break;
    }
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
    if (text.empty()) {
      ProgressAdd(side, ustep_ReadVersion, 1);
      if (device->TakeBufferCleared()) LogLine("GetDeviceFirmwareVersion BufferCleared");
      PollPause(FTiming.VersionPollMs);
    } else if (StartsWithBytes(text, 0x7F, 0xFA)) {
      result = upr_TooManyUser;
      break;
    } else if (StartsWithBytes(text, 0x7F, 0xF9)) {
      // The reference clock failed; the version may still come.
      result = upr_ReferenceClockError;
      remembered = text.substr(2);
      LogErrorLine(".GetDeviceFirmwareVersion " + remembered);
      device->SetReferenceClockError(true);
    } else if (StartsWithBytes(text, 'p', 0x01)) {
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
  if (result == upr_ReferenceClockError || result == upr_HardwareFault) {
    DoMessage(remembered, 3);
  } else if (result == upr_Timeout) {
    DoMessage(target + ": Reading firmware failed: Timeout", 3);
  }
  if (result == upr_NoError) {
    ProgressDone(side, ustep_ReadVersion);
  } else {
    ProgressFailed(side, ustep_ReadVersion);
  }
  return result;
}

}  // namespace qv
