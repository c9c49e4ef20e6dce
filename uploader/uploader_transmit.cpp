// Sending an image to a board and waiting for the board to take it: the code transfer (USB code
// blocks, one LAN block transfer), the unpack of a blowed image and the ready wait after an
// unpack or program command. The firmware and the FPGA run share them.
#include <fmt/format.h>

#include <algorithm>

#include "devicelib/base_device.h"
#include "devicelib/device_commands.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "lan/network_device.h"
#include "uploader/uploader.h"

namespace qv {
namespace {

constexpr size_t kUsbCodeBlock = 128;
constexpr size_t kLanPiece = 1440;
// From this version on the board answers with a ready or fault record; older boards clear
// their report buffer when they are done.
constexpr int32_t kReadyRecordVersion = 114;
constexpr std::string_view kReadyHex = "7EFE";
constexpr std::string_view kFaultHex = "7EFD";
// The steps in which the ready wait's pause looks for a cancel.
constexpr uint32_t kReadyPauseStepMs = 50;

}  // namespace

int32_t TQV_Uploader::TransmitBlocks(TUp_ProcessorType side, TQV_BaseDevice& device,
                                     std::string_view stream) {
  const std::string target = TargetText(side);
  auto* lan = side == upp_LAN ? dynamic_cast<TQV_NetworkDevice*>(&device) : nullptr;
  const size_t block_size = side == upp_LAN ? kLanPiece : kUsbCodeBlock;
  size_t position = 0;
  while (position < stream.size()) {
    if (CancelRequested(side)) {
      LogErrorLine(".TransmitESPCode " + target + " Canceled by user");
      DoMessage(target + ": " + std::string(kCanceledText), 0);
      UpdateCancel();
      return upr_Canceled;
    }
    const std::string_view block = stream.substr(position, block_size);
    const auto offset = static_cast<uint32_t>(FBytesSent[side].load());
    if (lan != nullptr) {
      if (!lan->BlockTransferContinue(block)) {
        // Bulky data is shown only where the device shows command parameters.
        const std::string data = device.HideCmdParams() ? std::string("...") : BytesToHex(block);
        LogErrorLine(fmt::format(".TransmitESPCode Net failed offset={}, data={}", offset, data));
        return upr_WriteError;
      }
    } else {
      const int32_t result = WriteDeviceNow(device, CodeBlockCmd(offset, block));
      if (result != upr_NoError) {
        // A cancel seen by WriteDevice was reported there.
        if (result != upr_Canceled) {
          const std::string text = "Transmit " + target + " canceled: " + device.LastErrorText();
          LogErrorLine(".TransmitESPCode " + text);
          DoMessage(text, 3);
        }
        return result;
      }
    }
    position += block.size();
    FBytesSent[side].fetch_add(static_cast<int32_t>(block.size()));
    ProgressAdd(side, ustep_TransmitCode, static_cast<int32_t>(block.size()));
  }
  return upr_NoError;
}

int32_t TQV_Uploader::TransmitESPCode(TUp_ProcessorType side, std::string_view stream,
                                      bool blowed) {
  const std::string target = TargetText(side);
  LogLine(fmt::format(".TransmitESPCode {} file size={} blowed={}", target, stream.size(),
                      BoolText(blowed)));
  ProgressStart(side, ustep_TransmitCode, static_cast<int32_t>(stream.size()));
  FBytesSent[side].store(0);
  LogLine(kAsteriskLine50);
  TQV_BaseDevice* device = GetDevice(side);
  auto* lan = side == upp_LAN ? dynamic_cast<TQV_NetworkDevice*>(device) : nullptr;
  if (device == nullptr || (side == upp_LAN && lan == nullptr)) {
    LogErrorLine(".TransmitESPCode " + target + ": no device to send to");
    ProgressFailed(side, ustep_TransmitCode);
    return upr_DeviceMissing;
  }

  if (lan != nullptr && !lan->BlockTransferStart(static_cast<uint32_t>(stream.size()), 0, blowed)) {
    const std::string error = device->LastErrorText();
    LogErrorLine(".TransmitESPCode LAN failed, block transfer denied: " + error);
    DoMessage("Transmit LAN code failed at 0=(0x0): " + error, 3);
    ProgressFailed(side, ustep_TransmitCode);
    return upr_WriteError;
  }

  int32_t result = TransmitBlocks(side, *device, stream);
  if (result != upr_NoError) {
    ProgressFailed(side, ustep_TransmitCode);
  } else {
    ProgressDone(side, ustep_TransmitCode);
  }
  LogLine(kAsteriskLine50);

  if (lan != nullptr) {
    // A block transfer once started is always closed: cancelled, or ended with its answer.
    if (result == upr_Canceled) {
      lan->BlockTransferCanceled();
    } else if (!lan->BlockTransferStop()) {
      DoMessage("Transmit LAN code failed: " + device->LastErrorText(), 3);
      ProgressFailed(side, ustep_TransmitCode);
      result = upr_WriteError;
    }
  } else if (blowed && result == upr_NoError) {
    // The board unpacks the image it holds; the wait stays cancellable.
    LogLine(".TransmitESPCode " + target + " Unblow");
    result = WriteDeviceNow(*device, UnpackCmd(static_cast<uint32_t>(FBytesSent[side].load())));
    if (result == upr_NoError) {
      result = WaitESPReady(*device);
    } else if (result != upr_Canceled) {
      DoMessage("Transmit " + target + " code failed: " + device->LastErrorText(), 3);
    }
  }

  LogLine(fmt::format(".TransmitESPCode {} code finished: 0x{:06X} ({})", target,
                      static_cast<uint32_t>(FBytesSent[side].load()),
                      SizeToText(static_cast<int64_t>(stream.size()))));
  return result;
}

int32_t TQV_Uploader::WaitESPReady(TQV_BaseDevice& device) {
  const int side_of = SideOf(&device);
  if (side_of < 0) {
    LogErrorLine(".WaitESPReady: the device is on no side");
    return upr_InvalidParameter;
  }
  const auto side = static_cast<TUp_ProcessorType>(side_of);
  int32_t result = upr_ProgrammingFailed;
  TQV_ReportDevice* reader = GetReportDevice(side, true);
  if (device.TakeBufferCleared()) LogLine(".WaitESPReady vorhandenes BufferCleared abgeräumt");
  const int32_t version = GetFirmwareVersionNumber(side);
  LogLine(fmt::format(".WaitESPReady FW-Version={}", version));
  const bool ready_record = version >= kReadyRecordVersion;
  ProgressStart(side, ustep_Program, FTiming.ReadySteps);

  int32_t steps = 0;
  uint64_t step_start = GetTickMs();
  bool done = false;
  while (!done && steps < FTiming.ReadySteps) {
    if (CancelRequested(side)) {
      result = Canceled();
      break;
    }
    LogLine(".WaitESPReady vor GetReport");
    std::string text;
    const QV_Result read = reader->GetReport(text);
    if (read != QV_No_Err) {
      // A board that has gone answers nothing: the step passes as without a report.
      LogErrorLine(".WaitESPReady GetReport failed: " + ResultToText(read) + " " + text);
      text.clear();
    }
    if (device.TakeBufferCleared()) {
      LogLine(".WaitESPReady: BufferCleared");
      if (!ready_record) {
        result = upr_NoError;
        break;
      }
    }
    if (ready_record && !text.empty()) {
      const std::string hex = BytesToHex(text);
      if (hex == kReadyHex) {
        LogLine(".WaitESPReady: ReadyMsg");
        result = upr_NoError;
        done = true;
      } else if (hex == kFaultHex) {
        LogLine(".WaitESPReady: ReadyMsg Fault");
        result = upr_DownloadFailed;
        done = true;
      }
    }
    if (!done && (text.empty() || TicksSince(step_start) >= FTiming.ReadyStepMs)) {
      ProgressAdd(side, ustep_Program, 1);
      CancellablePause(side, FTiming.ReadyStepMs, std::min(FTiming.ReadyStepMs, kReadyPauseStepMs));
      ++steps;
      step_start = GetTickMs();
    }
  }

  if (result == upr_NoError) {
    ProgressDone(side, ustep_Program);
  } else {
    ProgressFailed(side, ustep_Program);
  }
  if (result == upr_ProgrammingFailed) DoMessage("Programming failed: No response", 3);
  if (result == upr_DownloadFailed) DoMessage("Programming failed: Error response", 3);
  return result;
}

}  // namespace qv
