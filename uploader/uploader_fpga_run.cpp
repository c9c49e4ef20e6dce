// The FPGA update run: the checks of a file or the built-in image against the device and the
// start on the GUI thread, then the worker that sends the image and has the board erase,
// program and verify its FPGA, and resets the board after an erase or a program.
#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "devicelib/base_device.h"
#include "devicelib/device_commands.h"
#include "devicelib/text_utils.h"
#include "uploader/uploader.h"

namespace qv {
namespace {

// One bit per action, so that a run can combine them: erase and program are 3, all three are 7.
constexpr uint8_t kActionErase = 1;
constexpr uint8_t kActionProgram = 2;
constexpr uint8_t kActionVerify = 4;
constexpr std::string_view kFpgaCaption = "FPGA update";
constexpr std::string_view kNoBuiltInFpgaText = "Built-in FPGA image not included in this build";
constexpr std::string_view kDamagedBuiltInFpgaText = "Built-in FPGA image is damaged";
constexpr std::string_view kAlteraText = "Altera FPGA support for WIN32 only";
// Lowest firmware version for which EndFpgaRun may switch on SetResetQ; the board type has to fit
// as well.
constexpr int32_t kResetQVersion = 114;

uint8_t ActionBits(bool erase, bool program, bool verify) {
  return static_cast<uint8_t>((erase ? kActionErase : 0) | (program ? kActionProgram : 0) |
                              (verify ? kActionVerify : 0));
}

// Lists the names in the order of the table, which is also the order in which the worker runs the
// actions: 5 gives "erase,verify".
std::string ActionsText(uint8_t actions) {
  std::string text;
  for (const auto& [bit, name] :
       {std::pair{kActionErase, "erase"}, std::pair{kActionProgram, "program"},
        std::pair{kActionVerify, "verify"}}) {
    if ((actions & bit) == 0) continue;
    if (!text.empty()) text += ",";
    text += name;
  }
  return text;
}

std::string Hex8(uint32_t value) {
  return IntToHexText(value, 8);
}

}  // namespace

int TQV_Uploader::AskYesNo(const std::string& text, const std::string& caption) {
  return FHost.AskYesNo(text, caption);
}

// Anything but kAnswerYes counts as a refusal. The host's question box may be called on the GUI
// thread only, so this belongs to the checks before the worker starts.
bool TQV_Uploader::AskFpgaWarning(const std::string& warning) {
  LogLine(".DoFpga " + warning);
  return AskYesNo(warning + "\r\nDo you want to continue?", std::string(kFpgaCaption)) ==
         kAnswerYes;
}

int32_t TQV_Uploader::StartFpgaWorker(TUp_ProcessorType side, bool blowed) {
  // The run owns its image from here on; a file's image goes with the run.
  std::shared_ptr<const std::string> image = FFpgaStream;
  // Gives up the uploader's share of a file's image; the copy taken above keeps the bytes alive.
  // The built-in image stays loaded for a later run. The worker uses the image captured in the
  // lambda and not FFpgaStream, which may be null by then.
  if (!FFpgaBuiltIn) FFpgaStream.reset();
  return StartWorker(side, blowed, [this, image](TUp_ProcessorType s, bool b) {
    return DoFpgaThread(s, b, image);
  });
}

// ---- Starts ----------------------------------------------------------------------------------

int32_t TQV_Uploader::DoFpga(TUp_ProcessorType side, const std::string& file_name, bool erase,
                             bool program, bool verify) {
  if (RefuseWhileBusy("DoFpga")) return upr_InvalidParameter;
  const std::string target = TargetText(side);
  LogLine(".DoFpga " + target + ", filename=" + file_name);
  // Loads the file as well as noting its name: the test below looks at the name and the stream it
  // left behind.
  SetFpgaFileName(file_name);
  if (FFpgaInfo.FileName.empty() || !FFpgaStream) {
    LogErrorLine(".DoFpga failed");
    return upr_InvalidParameter;
  }
  // FpgaType comes from the device code that GetFpgaIDs read, so the codes must have been read for
  // this device before an update is started.
  if (FFpgaInfo.FpgaType != FFpgaInfo.FileKind) {
    DoMessage("Incorrect FPGA file: " + FPGATypeToText(FFpgaInfo.FpgaType) + " needed" + " found " +
                  FPGATypeToText(FFpgaInfo.FileKind),
              3);
    return upr_InvalidParameter;
  }
  const int32_t serial = GetDeviceInfo(side).SerialNumber();
  // A file made for one serial number is refused outright on another board; there is no question
  // that lets the user go on, unlike with the board variant below.
  if (IsSerialNumberFpgaFile(file_name) && FFpgaInfo.FileSerialNumber != serial) {
    DoMessage("FPGA file does not match device. Serial number required: " +
                  Hex8(static_cast<uint32_t>(serial)),
              3);
    return upr_InvalidParameter;
  }

  // The file's board variant: its name, else the user code its header names.
  const std::string name(FpgaNamePart(file_name));
  int32_t file_variant = kFpgaBoardVariantUnknown;
  // The text may stand anywhere in the name, and _2TQ is looked for first. A name with neither
  // text leads to the user code.
  if (name.find("_2TQ") != std::string::npos) {
    file_variant = 2;
  } else if (name.find("_3TQ") != std::string::npos) {
    file_variant = 3;
  } else {
    if (FFpgaInfo.FileUserCode.empty()) GetFpgaFileInfo(file_name);
    uint32_t code = 0;
    if (!FFpgaInfo.FileUserCode.empty() && ParseFpgaUserCode(FFpgaInfo.FileUserCode, code)) {
      LogLine(".DoFpga FileUserCode=" + FFpgaInfo.FileUserCode);
      // If no user code can be had or parsed, file_variant stays unknown. It then differs from a
      // board variant of 2 or 3, and the user is asked.
      file_variant = BoardVariantFromUserCode(code);
      LogLine(fmt::format(".DoFpga file ZRVboard={}", file_variant));
    } else {
      LogErrorLine(".DoFpga FileUserCode failed, file=" + file_name);
    }
    // The information read loaded the file again; a file that no longer loads is no choice.
    if (FFpgaInfo.FileName.empty() || !FFpgaStream) {
      LogErrorLine(".DoFpga failed");
      return upr_InvalidParameter;
    }
  }
  std::string warning;
  // An unknown board variant leads to the question whatever the file says. For a known one the
  // question comes on a difference: board 3 with a file for 2 asks, board 3 with a file for 3 does
  // not.
  switch (FFpgaInfo.BoardVariant) {
    case kFpgaBoardVariantUnknown:
      warning = "Unknown device ZRV2 board, FPGA file " + name + " may not match";
      break;
    case 2:
    case 3:
      if (file_variant != FFpgaInfo.BoardVariant) {
        warning = fmt::format("FPGA file {} may not match device ZRV board ZRV2_{}TQ", name,
                              FFpgaInfo.BoardVariant);
      }
      break;
  }
  if (!warning.empty() && !AskFpgaWarning(warning)) return upr_InvalidParameter;

  const uint8_t actions = ActionBits(erase, program, verify);
  BeginRun(side == upp_LAN, "Update FPGA(" + ActionsText(actions) + "): " + file_name);
  // Stored before the worker starts, because DoFpgaThread and EndFpgaRun read the actions from
  // here and not from a parameter.
  FFpgaActions.store(actions);
  return StartFpgaWorker(side, IsBlowedFpgaFileName(file_name));
}

int32_t TQV_Uploader::DoFpgaStream(TUp_ProcessorType side, uint8_t file_kind, bool erase,
                                   bool program, bool verify) {
  if (RefuseWhileBusy("DoFpgaStream")) return upr_InvalidParameter;
  // Has to succeed first: the checks below dereference FFpgaStream and FFpgaInfoLines.
  if (!LoadFpgaStream()) {
    LogErrorLine(".DoFpgaStream " + std::string(kNoBuiltInFpgaText));
    DoMessage(kNoBuiltInFpgaText, 4);
    return upr_FileNotFound;
  }
  LogLine(fmt::format(".DoFpgaStream size={}", FFpgaStream->size()));
  FFpgaInfo.Init("");
  // Set after Init, so that Init cannot overwrite it. The caller names the kind, as there is no
  // file name to take it from.
  FFpgaInfo.FileKind = file_kind;
  // Checked as a chosen file is, before the board erases anything for it: it goes as an image
  // the board unscrambles.
  if (std::string reason; !FpgaImageReadable(*FFpgaStream, true, reason)) {
    LogErrorLine(".DoFpgaStream failed: " + reason);
    DoMessage(kDamagedBuiltInFpgaText, 3);
    return upr_InvalidParameter;
  }

  if (FFpgaInfo.FpgaType != FFpgaInfo.FileKind) {
    DoMessage("Incorrect FPGA file: " + FPGATypeToText(FFpgaInfo.FpgaType) + " needed" + " found " +
                  FPGATypeToText(FFpgaInfo.FileKind),
              3);
    return upr_InvalidParameter;
  }
  // Compares with the user code read from the device, so a board that already holds this image is
  // not erased and programmed again.
  if (FFpgaInfo.UserCode == FFpgaResourceUserCode) {
    DoMessage("FPGA " + Hex8(FFpgaResourceUserCode) + " already loaded", 4);
    return upr_InvalidParameter;
  }
  const auto serial = static_cast<uint32_t>(GetDeviceInfo(side).SerialNumber());
  const std::vector<std::string>& lines = *FFpgaInfoLines;
  // The list is either the single line "all" or serial numbers in hex, one to a line. "all" beside
  // other lines does not open the image to every board.
  const bool for_all = lines.size() == 1 && TrimBlanks(lines.front()) == "all";
  const bool listed = std::any_of(lines.begin(), lines.end(), [serial](const std::string& line) {
    uint32_t value = 0;
    // A line "1A2B" matches serial number 6699. A line that does not parse as hex is passed over
    // and does not spoil the rest of the list.
    return ParseWhole(TrimBlanks(line), value, 16) && value == serial;
  });
  if (!for_all && !listed) {
    DoMessage("Device Serial number " + Hex8(serial) + " not suported", 3);
    return upr_InvalidParameter;
  }
  // Stricter than DoFpga, which asks: a built-in image for another board variant is refused.
  if (BoardVariantFromUserCode(FFpgaResourceUserCode) != FFpgaInfo.BoardVariant) {
    const std::string text = "FPGA upload rejected\r\nFPGA UserCode " +
                             Hex8(FFpgaResourceUserCode) +
                             " does not match device FPGA user code " + Hex8(FFpgaInfo.UserCode) +
                             "\r\nPlease contact the manufacturer.";
    LogErrorLine(".DoFpgaStream " + ReplaceCRLF(text, ' '));
    DoMessage(text, 3);
    return upr_InvalidParameter;
  }

  const uint8_t actions = ActionBits(erase, program, verify);
  BeginRun(side == upp_LAN, "Update FPGA(" + ActionsText(actions) + ") from resource");
  FFpgaActions.store(actions);
  // Sent as blowed, matching the way FpgaImageReadable checked it above.
  return StartFpgaWorker(side, true);
}

// ---- The worker ------------------------------------------------------------------------------

int32_t TQV_Uploader::DoFpgaAction(TUp_ProcessorType side, TQV_BaseDevice& device,
                                   const TUp_FpgaActionStep& step) {
  const std::string name(step.Name);
  DoMessage(step.Progress, 0);
  LogLine(kAsteriskLine50);
  LogLine(".DoFpgaThread: CmdMicroSemiFpgaAction " + name);
  // The answer of this command is the first tools data from here on.
  device.ToolsBuffer().Clear();
  device.ToolsBuffer().TakeBufferCleared();

  std::string error_text;
  // The write lies outside the no-interrupt scope, which covers the wait for the answer and ends
  // with its block.
  int32_t result = WriteDevice(device, FpgaActionCmd(step.Code));
  if (result == upr_NoError) {
    // The board works on its FPGA: nothing may interrupt it.
    const NoInterruptScope no_interrupt(*this, side);
    uint32_t value = 0;
    // value is not looked at: success rests on the status byte behind result.
    result = ReadFPGA_Response(side, error_text, value);
  } else {
    error_text = device.LastErrorText();
  }
  if (result == upr_NoError) return result;

  LogErrorLine(".DoFpgaThread " + name + " failed " + device.LastErrorText());
  // A timeout names the command whose answer is missing, a cancel shows no message here, and the
  // other failures show the board's status text or the write error.
  if (result == upr_Timeout) {
    DoMessage(name + " failed: Response to " + std::string(step.Noun) + " command missing", 5);
  } else if (result != upr_Canceled) {
    // A failure that left no status text says what failed instead of nothing.
    if (error_text.empty()) error_text = ResultCodeText(result);
    DoMessage(name + " failed: " + error_text, 5);
  }
  return result;
}

// Common end of a run, good or failed, once the device has been opened. DoFpgaThread calls it on
// its normal way out and from its catch block.
int32_t TQV_Uploader::EndFpgaRun(TUp_ProcessorType side, int32_t result) {
  const uint8_t actions = FFpgaActions.load();
  // A run that only verifies has 4, which shares no bit with 3, and the device is just closed.
  // Program with verify is 6 and shares bit 2, so the board is reset.
  if ((actions & (kActionErase | kActionProgram)) == 0) {
    // Nothing was changed on the board: it is not restarted, only let go.
    if (TQV_BaseDevice* device = GetDevice(side); device != nullptr && device->IsActive()) {
      CloseDevice(side, false);
    }
    return result;
  }
  LogLine(kAsteriskLine50);
  const TUp_DeviceInfo d = GetDeviceInfo(side);
  SetResetQ(d.VersionNumber() >= kResetQVersion && !d.IsJ1Board() && !d.IsHRXDevice());
  // The run's own cancel is spent; the other side's stays.
  ClearSideCancel(side);
  // Resets after a failed run as well, since an erase or a program may already have changed the
  // FPGA.
  const int32_t reset = DoReset(side);
  // The run's own error goes first; a failed reset shows in the result only when the run itself
  // succeeded.
  return result != upr_NoError ? result : reset;
}

int32_t TQV_Uploader::DoFpgaThread(TUp_ProcessorType side, bool blowed,
                                   const std::shared_ptr<const std::string>& image) {
  const std::string target = TargetText(side);
  const uint8_t actions = FFpgaActions.load();
  LogLine(fmt::format(".DoFpgaThread {} erase={} program={} verify={}, size={}", target,
                      BoolText((actions & kActionErase) != 0),
                      BoolText((actions & kActionProgram) != 0),
                      BoolText((actions & kActionVerify) != 0), image ? image->size() : 0));

  int32_t result = OpenDevice(side, true, true);
  if (result != upr_NoError) return result;  // OpenDevice has reported it; nothing was sent
  PrepareRestartTargets();
  // Rests on OpenDevice having succeeded, which is why the return above must stay in front of it.
  TQV_BaseDevice& device = *GetDevice(side);
  try {
    if (FFpgaInfo.FpgaType == QV_FPGA_Altera) {
      // Altera boards take neither TransmitESPCode nor the steps below: the player gets the image
      // and the action bits and does the whole run.
      result = StaplPlayerRun(image ? std::string_view(*image) : std::string_view(), actions);
      if (result == upr_OSNotSupported) DoMessage(kAlteraText, 3);
    } else if (!image) {
      LogErrorLine(".DoFpgaThread " + target + ": no image");
      result = upr_FileNotFound;
    } else {
      // The image is sent whatever the actions are, also for an erase or a verify alone. If
      // sending fails, the loop below stops before its first command.
      result = TransmitESPCode(side, *image, blowed);
      // In this order, each while the ones before succeeded.
      static constexpr TUp_FpgaActionStep kSteps[] = {
          {kActionErase, kFpgaErase, "Erase", "erase", "FPGA erasing..."},
          {kActionProgram, kFpgaProgram, "Program", "program", "FPGA programming..."},
          {kActionVerify, kFpgaVerify, "Verify", "verify", "FPGA verifying..."},
      };
      // With actions 6 the erase is skipped, program runs, and verify follows only if program
      // succeeded.
      for (const TUp_FpgaActionStep& step : kSteps) {
        if (result != upr_NoError) break;
        if ((actions & step.Bit) != 0) result = DoFpgaAction(side, device, step);
      }
    }
    if (result == upr_NoError) {
      ProgressDone(side, ustep_Program);
    } else {
      ProgressFailed(side, ustep_Program);
    }
  } catch (...) {
    // The board may hold half an image or a half-programmed FPGA: it ends as any failed run.
    EndFpgaRun(side, upr_WriteError);
    // Passed on to whoever runs the worker. The result of EndFpgaRun is dropped above because the
    // exception takes its place.
    throw;
  }
  return EndFpgaRun(side, result);
}

}  // namespace qv
