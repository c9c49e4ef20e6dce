// Reading the FPGA codes of a board (GUI thread, when a device is chosen) and the answer of an
// FPGA action (the run's worker). Every answer comes as tools data, its integers least
// significant byte first like the board's other tools data.
#include <fmt/format.h>

#include "devicelib/base_device.h"
#include "devicelib/byte_order.h"
#include "devicelib/device_commands.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "uploader/uploader.h"

namespace qv {
namespace {

// From this version on the board answers both codes at once.
constexpr int32_t kCodesCommandVersion = 124;
// Total for the progress step of an ID read. WaitFpgaToolsData adds 1 for a pass that brought
// neither tools data nor a report, so the step counts idle polls and not bytes received.
constexpr int32_t kIdReadTotal = 100;
constexpr int32_t kActionTotal = 900;
// A JTAG code's top four bits are its revision; they are not part of the device's identity.
constexpr uint32_t kDeviceCodeMask = 0x0FFFFFFF;
constexpr std::string_view kUnknown = "unknown";

std::string Grouped(uint64_t ms) {
  return UInt64ToStrGrouped(ms, '.');
}

}  // namespace

// Polls until tools data arrive or wait.LimitMs has passed, and returns upr_NoError for both: a
// caller recognises the timeout by empty data. Other results mean a missing device or a cancel.
// The length of the answer is not judged here, that is left to the callers.
int32_t TQV_Uploader::WaitFpgaToolsData(TUp_ProcessorType side, const TUp_FpgaWait& wait,
                                        std::string& data, uint64_t& elapsed_ms) {
  data.clear();
  elapsed_ms = 0;
  TQV_BaseDevice* device = GetDevice(side);
  TQV_ReportDevice* reader = GetReportDevice(side, true);
  if (device == nullptr || reader == nullptr) {
    LogErrorLine(std::string(wait.Op) + " " + std::string(kDeviceMissingText));
    return upr_DeviceMissing;
  }
  const std::string op(wait.Op);
  const uint64_t start = GetTickMs();
  for (;;) {
    // Tested at the head of the pass, so a cancel that is already pending ends the wait before
    // another report is read. The step is marked failed here because the callers return at once on
    // a result other than upr_NoError.
    if (CancelRequested(side)) {
      LogErrorLine(op + " CancelUser");
      ProgressFailed(side, wait.Step);
      return Canceled();
    }
    std::string report;
    if (const QV_Result read = reader->GetReport(report); read != QV_No_Err) {
      // A board that has gone answers nothing: the pass counts as one without a report.
      LogErrorLine(op + " GetReport failed: " + ResultToText(read) + " " + report);
      report.clear();
    }
    if (wait.Action && !report.empty()) LogLine(op + " report=" + BytesToHex(report));
    device->ToolsReadAll(data);
    elapsed_ms = TicksSince(start);
    // The data are tested before the time counts, so an answer that comes in the last pass is
    // still taken. With a limit of 1000 ms, an empty pass at 1000 goes round once more and one at
    // 1001 ends the wait.
    if (!data.empty() || elapsed_ms > wait.LimitMs) return upr_NoError;
    // A pass that brought a report goes on without a pause, so waiting reports are worked off
    // quickly; the pause is for passes that found nothing.
    if (report.empty()) {
      ProgressAdd(side, wait.Step, 1);
      if (wait.Action) device->TakeBufferCleared();
      PollPause(wait.PauseMs);
    }
  }
}

// Common front half of the ID reads: empties the tools buffer, sends the command, opens the
// progress step and waits. The buffer has to be emptied before the write, or the new answer could
// be thrown away with the old one. upr_NoError with empty data means that the board did not answer
// in time.
int32_t TQV_Uploader::AskFpgaCodes(TUp_ProcessorType side, std::string_view op,
                                   std::string_view command, std::string& data,
                                   uint64_t& elapsed_ms) {
  data.clear();
  elapsed_ms = 0;
  TQV_BaseDevice* device = GetDevice(side);
  if (device == nullptr) {
    LogErrorLine(std::string(op) + " " + std::string(kDeviceMissingText));
    return upr_DeviceMissing;
  }
  // A late answer to an earlier read must not pass for this one's.
  device->ToolsBuffer().Clear();
  device->ToolsBuffer().TakeBufferCleared();
  int32_t result = WriteDevice(*device, command);
  // A failed write returns before ProgressStart, so no step is left open for a command that was
  // not sent.
  if (result != upr_NoError) return result;

  ProgressStart(side, ustep_ReadIDs, kIdReadTotal);
  result = WaitFpgaToolsData(side,
                             {op, ustep_ReadIDs, FTiming.FpgaIDReadMs, FTiming.FpgaIDPollMs, false},
                             data, elapsed_ms);
  if (result == upr_NoError) {
    LogLine(std::string(op) + " response=" + BytesToHex(data) +
            ", elapsedTicks=" + Grouped(elapsed_ms));
  }
  return result;
}

// ---- The codes -------------------------------------------------------------------------------

int32_t TQV_Uploader::GetFpgaIDs(TUp_ProcessorType side, std::string& device_id,
                                 std::string& user_code, std::string& fpga_type) {
  // Set before the first return, so a refused call or a code that stays 0 leaves "unknown" in the
  // outputs.
  device_id = user_code = fpga_type = kUnknown;
  if (RefuseWhileBusy("GetFpgaIDs")) return upr_InvalidParameter;
  const TDepthScope check(FChecksRunning);
  const std::string target = TargetText(side);
  LogLine(".GetFpgaIDs " + target);
  // Cleared before anything is sent: a failed read must not leave the codes of a device chosen
  // earlier.
  FFpgaInfo.DeviceCode = 0;
  FFpgaInfo.UserCode = 0;

  int32_t result = upr_NoError;
  // Older boards need two commands, the device code first. A version of -1, one that was not read,
  // is below 124 and takes this path too.
  if (GetFirmwareVersionNumber(side) < kCodesCommandVersion) {
    result = ReadFPGA_DeviceCodeFromESP(side);
    if (result == upr_NoError) {
      // Needed before the next call, because ReadFPGA_UserCodeFromESP chooses its way by FpgaType.
      FFpgaInfo.FpgaType = GetFPGATypeFromDeviceCode(FLog, FFpgaInfo.DeviceCode);
      result = ReadFPGA_UserCodeFromESP(side);
    }
  } else {
    result = ReadFPGA_CodesFromESP(side);
  }

  // Done for both paths and after a failure too, so type and board variant follow the codes as
  // they now stand. DoFpga and DoFpgaStream compare against these fields later.
  FFpgaInfo.FpgaType = GetFPGATypeFromDeviceCode(FLog, FFpgaInfo.DeviceCode);
  FFpgaInfo.UpdateBoardVariant();
  // The texts depend on the codes and not on result: if the device code was read and the user code
  // failed, the caller gets the ID and the type together with the error.
  if (FFpgaInfo.DeviceCode != 0) {
    device_id = IntToHexText(FFpgaInfo.DeviceCode, 8);
    fpga_type = FPGATypeToText(FFpgaInfo.FpgaType);
  }
  if (FFpgaInfo.UserCode != 0) user_code = FpgaUserCodeText(FFpgaInfo.UserCode);
  LogLine(".GetFpgaIDs " + target + " DeviceID=" + device_id + ", UserCode=" + user_code +
          ", FpgaType=" + fpga_type);
  return result;
}

int32_t TQV_Uploader::ReadFPGA_CodesFromESP(TUp_ProcessorType side) {
  constexpr std::string_view kOp = ".ReadFPGA_CodesFromESP";
  LogLine(kAsteriskLine);
  LogLine(kOp);
  FFpgaInfo.DeviceCode = 0;
  FFpgaInfo.UserCode = 0;
  std::string data;
  uint64_t elapsed = 0;
  int32_t result = AskFpgaCodes(side, kOp, kCmdFpgaReadCodes, data, elapsed);
  if (result != upr_NoError) return result;

  switch (ClassifyFpgaAnswer(kOp, data, 8)) {
    case TFpgaAnswer::Whole:
      // The user code comes first, the device code second. The bytes 01 00 00 00 21 43 65 87 give
      // user code 1 and 0x87654321, which the mask turns into device code 0x07654321.
      FFpgaInfo.UserCode = ReadLE32(data, 0);
      FFpgaInfo.DeviceCode = ReadLE32(data, 4) & kDeviceCodeMask;
      LogLine(fmt::format("{} ok after {} ms", kOp, elapsed));
      break;
    case TFpgaAnswer::Invalid:
      result = upr_FpgaReadError;
      break;
    // ClassifyFpgaAnswer has only logged the timeout; the user's message is made here, where the
    // elapsed time is known. For an invalid answer it has already shown one.
    case TFpgaAnswer::None:
      // Plain digits: "10.012 ms" would read as ten milliseconds.
      DoMessage(fmt::format("Read FPGA-IDs timeout after {} ms: ", elapsed), 5);
      result = upr_FpgaReadError;
      break;
  }
  if (result == upr_NoError) {
    ProgressDone(side, ustep_ReadIDs);
  } else {
    ProgressFailed(side, ustep_ReadIDs);
  }
  return result;
}

// Reads an answer of one status byte and a four-byte code. The code is set from a whole answer
// even if the status reports an error, and left alone otherwise, so callers start it at 0. On
// success the progress step stays open for the caller.
int32_t TQV_Uploader::ReadFpgaStatusCode(TUp_ProcessorType side, std::string_view op,
                                         uint8_t action, uint32_t& code) {
  std::string data;
  uint64_t elapsed = 0;
  const int32_t result = AskFpgaCodes(side, op, FpgaActionCmd(action), data, elapsed);
  if (result != upr_NoError) return result;

  if (ClassifyFpgaAnswer(op, data, 5) == TFpgaAnswer::Whole) {
    const uint8_t status = ByteAt(data, 0);
    // 00 78 56 34 12 is status 0 with code 0x12345678.
    code = ReadLE32(data, 1);
    if (status == 0) {
      LogLine(fmt::format("{} ok after {} ms", op, elapsed));
      return upr_NoError;
    }
    LogErrorLine(std::string(op) + " failed error=" + FpgaResultText(status) +
                 " response=" + BytesToHex(std::string_view(data).substr(1)));
  }
  ProgressFailed(side, ustep_ReadIDs);
  return upr_FpgaReadError;
}

TQV_Uploader::TFpgaAnswer TQV_Uploader::ClassifyFpgaAnswer(std::string_view op,
                                                           const std::string& data, size_t size) {
  // Longer answers count as whole and the extra bytes are ignored. Where 5 bytes are needed, 3 are
  // invalid and 0 are a timeout.
  if (data.size() >= size) return TFpgaAnswer::Whole;
  if (data.empty()) {
    LogErrorLine(std::string(op) + " timeout");
    return TFpgaAnswer::None;
  }
  LogErrorLine(std::string(op) + " invalid response");
  DoMessage("Read FPGA-IDs failed: invalid response=" + BytesToHex(data), 5);
  return TFpgaAnswer::Invalid;
}

int32_t TQV_Uploader::ReadFPGA_DeviceCodeFromESP(TUp_ProcessorType side) {
  constexpr std::string_view kOp = ".ReadFPGA_DeviceCodeFromESP";
  LogLine(kAsteriskLine);
  LogLine(kOp);
  FFpgaInfo.DeviceCode = 0;
  uint32_t code = 0;
  const int32_t result = ReadFpgaStatusCode(side, kOp, kFpgaReadDeviceCode, code);
  FFpgaInfo.DeviceCode = code & kDeviceCodeMask;
  // On success the record stays running: the user-code read goes on with it.
  return result;
}

int32_t TQV_Uploader::ReadFPGA_UserCodeFromESP(TUp_ProcessorType side) {
  constexpr std::string_view kOp = ".ReadFPGA_UserCodeFromESP";
  LogLine(kAsteriskLine);
  LogLine(kOp);
  FFpgaInfo.UserCode = 0;
  int32_t result = upr_NoError;
  if (FFpgaInfo.FpgaType == QV_FPGA_Altera) {
    // The STAPL player gets the user code by running the content of the chosen file, so an Altera
    // file has to be there first.
    const bool altera_file = FpgaFileKind(FFpgaInfo) == ufk_Altera;
    if (!altera_file) {
      DoMessage("Reading user code from Altera FPGA needs Altera FPGA file", 3);
      result = upr_InvalidParameter;
    } else if (IsSerialNumberFpgaFile(FFpgaInfo.FileName) &&
               FFpgaInfo.FileSerialNumber != GetDeviceInfo(side).SerialNumber()) {
      DoMessage("Altera FPGA file does not match device", 3);
      result = upr_InvalidParameter;
    } else {
      LogLine(std::string(kOp) + " per STAPL player");
      uint32_t code = 0;
      result = StaplReadUserCode(FFpgaStream ? std::string_view(*FFpgaStream) : std::string_view(),
                                 code);
      if (result == upr_OSNotSupported) {
        DoMessage("Altera FPGA support for WIN32 only", 3);
      } else if (result == upr_NoError) {
        // Stored on success only; after a failed player run the code keeps the 0 set above.
        FFpgaInfo.UserCode = code;
      }
    }
  } else if (FFpgaInfo.FpgaType == QV_FPGA_MicroSemi) {
    LogLine(std::string(kOp) + " per command");
    uint32_t code = 0;
    result = ReadFpgaStatusCode(side, kOp, kFpgaReadUserCode, code);
    FFpgaInfo.UserCode = code;
  } else {
    DoMessage("Can not read user code from unknown FPGA", 3);
    result = upr_InvalidParameter;
  }
  // Closes the step that the device-code read left running, also on the paths that sent no
  // command.
  if (result == upr_NoError) {
    ProgressDone(side, ustep_ReadIDs);
  } else {
    ProgressFailed(side, ustep_ReadIDs);
  }
  return result;
}

// ---- An action's answer ----------------------------------------------------------------------

int32_t TQV_Uploader::ReadFPGA_Response(TUp_ProcessorType side, std::string& error_text,
                                        uint32_t& value) {
  constexpr std::string_view kOp = ".ReadFPGA_Response";
  // error_text is filled only for a nonzero status byte. With a timeout, a short answer or a
  // cancel it stays empty, and DoFpgaAction then words the failure from the result.
  error_text.clear();
  value = 0;
  ProgressStart(side, ustep_Program, kActionTotal);
  std::string data;
  uint64_t elapsed = 0;
  int32_t result = WaitFpgaToolsData(
      side, {kOp, ustep_Program, FTiming.FpgaActionMs, FTiming.FpgaActionPollMs, true}, data,
      elapsed);
  if (result != upr_NoError) return result;

  LogLine(std::string(kOp) + " " + BytesToHex(data) + ", elapsedTicks=" + Grouped(elapsed));
  // Unlike the ID reads, a missing answer has its own result here, because DoFpgaAction shows a
  // different message for it. ustep_Program is not closed here either: more actions may follow,
  // and DoFpgaThread closes it after the last.
  if (data.empty()) {
    LogErrorLine(std::string(kOp) + " timeout");
    return upr_Timeout;
  }
  if (data.size() < 5) {
    LogErrorLine(std::string(kOp) + " invalid response");
    return upr_FpgaReadError;
  }
  const uint8_t status = ByteAt(data, 0);
  value = ReadLE32(data, 1);
  if (status == 0) return upr_NoError;
  error_text = FpgaResultText(status);
  LogErrorLine(std::string(kOp) + " failed error=" + error_text +
               " response=" + BytesToHex(std::string_view(data).substr(1)));
  return upr_FpgaReadError;
}

}  // namespace qv
