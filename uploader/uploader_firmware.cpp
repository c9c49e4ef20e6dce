// The firmware update: choosing the image (a combined LAN+USB file, a single file or the
// built-in image), the start operations on the GUI thread and the worker body that programs
// one side and switches it to the new firmware.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>

#include "devicelib/base_device.h"
#include "devicelib/device_commands.h"
#include "devicelib/text_utils.h"
#include "lan/network_device.h"
#include "uploader/mixed_image.h"
#include "uploader/uploader.h"
#include "uploader/whole_file.h"
#include "usb/usb_device.h"

namespace qv {
namespace {

constexpr std::string_view kBlowMark = "_Blow";
constexpr std::string_view kNoBuiltInText = "Built-in firmware not included in this build";
constexpr std::string_view kBuiltInWhat = "built-in firmware";

std::string JoinLines(const std::vector<std::string>& lines, std::string_view separator) {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text.append(separator);
    text.append(line);
  }
  return text;
}

// The most an image may hold for a side's transport: the LAN board takes it as one block
// transfer; over USB the code blocks' offsets and the program command carry the signed 32-bit
// byte count of the transfer.
size_t MaxImageSize(TUp_ProcessorType side) {
  return side == upp_LAN ? size_t{TQV_NetworkDevice::kMaxBlockLength}
                         : size_t{std::numeric_limits<int32_t>::max()};
}

// Why a side's image must not go to its board, or "" when it may. An empty image would leave
// the board an empty partition to start; one larger than its transport takes would leave a
// two-sided run with one board updated and the other not. A single file holds at least what
// a side of a combined file does: anything shorter is no firmware. what names the image.
std::string ImageRefusal(TUp_ProcessorType side, std::string_view image, const std::string& what,
                         bool single) {
  if (image.empty()) {
    return single ? "File is empty: " + what : TargetText(side) + " image is empty: " + what;
  }
  if (single && image.size() < kMixedChunkSize) return "File is too short: " + what;
  const size_t limit = MaxImageSize(side);
  if (image.size() <= limit) return {};
  return TargetText(side) + " image too large: " + UInt64ToStrGrouped(image.size(), '.') +
         " bytes, at most " + UInt64ToStrGrouped(limit, '.') + " bytes: " + what;
}

}  // namespace

bool IsBlowedFileName(std::string_view file_name) {
  const size_t at = file_name.find(kBlowMark);
  return at != std::string_view::npos && at > 0;
}

// ---- Image helpers ---------------------------------------------------------------------------

bool TQV_Uploader::ReadFirmwareInfo() {
  return FBuiltInFirmware.ReadFirmwareInfo();
}

std::string TQV_Uploader::GetFirmwareResourceText() {
  return FBuiltInFirmware.GetFirmwareResourceText(FProfessional.load());
}

std::optional<std::string> TQV_Uploader::GetFirmwareStream() {
  std::optional<std::string> stream = FBuiltInFirmware.LoadFirmwareFile();
  if (!ReadFirmwareInfo()) return std::nullopt;
  return stream;
}

int32_t TQV_Uploader::CheckMixedStream(std::string_view stream) {
  return qv::CheckMixedStream(FLog, stream);
}

int32_t TQV_Uploader::CheckMixedFile(const std::string& file_name) {
  LogLine(".CheckMixedFile " + file_name);
  std::string error;
  const std::optional<std::string> bytes = ReadWholeFile(file_name, error);
  if (!bytes) {
    LogErrorLine(".CheckMixedFile " + file_name + " failed: " + error);
    return upr_FileNotFound;
  }
  const int32_t result = CheckMixedStream(*bytes);
  if (result == upr_NoError) LogLine(".CheckMixedFile ok " + file_name);
  return result;
}

int32_t TQV_Uploader::DoUnMixStream(std::string_view stream) {
  // A part of no bytes would leave its board an empty partition to start; the split would
  // only find its first chunk too long for it.
  int32_t size_net = 0;
  int32_t size_usb = 0;
  if (ReadMixedSizes(stream, size_net, size_usb) && (size_net == 0 || size_usb == 0)) {
    FreeImageStreams();
    const std::string what = FFileName.empty() ? std::string(kBuiltInWhat) : FFileName;
    Refuse("DoUnMixStream",
           TargetText(size_net == 0 ? upp_LAN : upp_USB) + " image is empty: " + what);
    return upr_InvalidParameter;
  }
  std::string lan;
  std::string usb;
  std::string error;
  const int32_t result = qv::DoUnMixStream(FLog, stream, lan, usb, error, FFileName);
  if (result != upr_NoError) {
    FreeImageStreams();
    DoMessage(error, 3);
    return result;
  }
  FLanStream = std::move(lan);
  FUsbStream = std::move(usb);
  return upr_NoError;
}

int32_t TQV_Uploader::DoUnMix() {
  LogLine(".DoUnMix " + FFileName);
  std::string error;
  const std::optional<std::string> bytes = ReadWholeFile(FFileName, error);
  if (!bytes) {
    const std::string text = "Error on opening file: " + FFileName;
    DoMessage(text + " " + error, 3);
    LogErrorLine(".DoUnMix failed " + text + ": " + error);
    return upr_FileNotFound;
  }
  LogLine(fmt::format(".DoUnMix file size={}", bytes->size()));
  const int32_t result = DoUnMixStream(*bytes);
  if (result == upr_NoError) LogLine(".DoUnMix ok " + FFileName);
  return result;
}

bool TQV_Uploader::ExtractCryptInfo() {
  if (!FLanStream || !FUsbStream) return false;
  return FImageCrypt.ExtractCryptInfo(*FLanStream, *FUsbStream);
}

std::optional<std::string> TQV_Uploader::Decrypt(std::string_view stream,
                                                 const TUp_CryptHeader& header) {
  return FImageCrypt.Decrypt(stream, header);
}

bool TQV_Uploader::BuildImageKey(uint32_t key_value) {
  return FImageCrypt.BuildImageKey(key_value);
}

void TQV_Uploader::StreamDeleteHead(std::string& stream, size_t count) {
  qv::StreamDeleteHead(stream, count);
}

// ---- Choosing the image ----------------------------------------------------------------------

std::optional<std::string>& TQV_Uploader::StreamSlot(TUp_ProcessorType side) {
  return side == upp_LAN ? FLanStream : FUsbStream;
}

std::optional<std::string> TQV_Uploader::ImageStream(TUp_ProcessorType side) const {
  return side == upp_LAN ? FLanStream : FUsbStream;
}

void TQV_Uploader::FreeImageStreams() {
  FLanStream.reset();
  FUsbStream.reset();
}

bool TQV_Uploader::ImagesMayGo(std::string_view op, bool usb, bool lan, const std::string& what,
                               bool single) {
  for (const TUp_ProcessorType side : {upp_USB, upp_LAN}) {
    if (!(side == upp_USB ? usb : lan)) continue;
    const std::optional<std::string>& image = StreamSlot(side);
    const std::string refusal =
        ImageRefusal(side, image ? *image : std::string_view(), what, single);
    if (refusal.empty()) continue;
    Refuse(op, refusal);
    return false;
  }
  return true;
}

void TQV_Uploader::Refuse(std::string_view op, const std::string& refusal) {
  LogErrorLine("." + std::string(op) + " refused: " + refusal);
  DoMessage(refusal, 4);
}

int32_t TQV_Uploader::SetFWFileName(const std::string& file_name, bool mixed_required) {
  if (RefuseWhileBusy("SetFWFileName")) return upr_InvalidParameter;
  LogLine(".SetFWFileName: " + file_name);
  FreeImageStreams();
  FFileName.clear();
  FFileSplit = false;
  const int32_t check = CheckMixedFile(file_name);
  if (check == upr_NoError) {
    FFileName = file_name;
    int32_t split = DoUnMix();
    // Both boards of a run must be able to take their part, or neither gets one.
    if (split == upr_NoError && !ImagesMayGo("SetFWFileName", true, true, file_name, false)) {
      FreeImageStreams();
      split = upr_InvalidParameter;
    }
    // A combined file that does not split is no choice: nothing of it stays.
    if (split != upr_NoError) FFileName.clear();
    FFileSplit = split == upr_NoError;
    return split;
  }
  if (check == upr_FileNotFound) {
    DoMessage("File not found: " + file_name, 4);
    return check;
  }
  std::error_code size_error;
  const uintmax_t size = std::filesystem::file_size(file_name, size_error);
  if (size == 0 && !size_error) {
    Refuse("SetFWFileName", "File is empty: " + file_name);
    return upr_InvalidParameter;
  }
  // Sent whole, a damaged combined file would put both boards' interleaved parts into one.
  if (mixed_required || IsMixedFileName(file_name)) {
    Refuse("SetFWFileName", "File is not an J2_W2 binary: " + file_name);
    return upr_InvalidParameter;
  }
  if (size < kMixedChunkSize && !size_error) {
    Refuse("SetFWFileName", "File is too short: " + file_name);
    return upr_InvalidParameter;
  }
  FFileName = file_name;
  LogLine(".SetFWFileName: single file ok " + file_name);
  return upr_NoError;
}

// ---- Starts ----------------------------------------------------------------------------------

void TQV_Uploader::BeginRun(bool hand_password, std::string_view message) {
  // A run's reset chooses its command itself; nothing of an earlier run is left to it.
  FResetQ.store(false);
  ClearProgressRun();
  {
    std::lock_guard lock(FStateLock);
    FFlashVariables.Init();
  }
  if (hand_password) HandPasswordToLan();
  LogLine(kAsteriskLine);
  DoMessage(message, 0);
  ClearCancel();
}

int32_t TQV_Uploader::StartUpdateWorker(TUp_ProcessorType side, bool blowed) {
  return StartWorker(side, blowed,
                     [this](TUp_ProcessorType s, bool b) { return DoUpdateThread(s, b); });
}

int32_t TQV_Uploader::DoUpdate(TUp_ProcessorType side) {
  if (RefuseWhileBusy("DoUpdate")) return upr_InvalidParameter;
  if (FFileName.empty()) {
    LogErrorLine(".DoUpdate: no filename");
    return upr_FileNotFound;
  }
  const std::string target = TargetText(side);
  LogLine(".DoUpdate " + target + ", filename=" + FFileName);

  // The image is checked before the run begins: a refused start shows only its refusal.
  std::optional<std::string>& stream = StreamSlot(side);
  if (!stream) {
    std::string error;
    stream = ReadWholeFile(FFileName, error);
    if (!stream) {
      const std::string text = "Error on opening file: " + FFileName;
      DoMessage(text + " " + error, 3);
      LogErrorLine(".DoUpdate failed " + text + ": " + error);
      return upr_FileNotFound;
    }
  }
  // The file may have been emptied or cut since it was chosen, and a single file meets its
  // board's transport only here: one too large for it would fail in the transfer and reset
  // the board.
  if (!ImagesMayGo("DoUpdate", side == upp_USB, side == upp_LAN, FFileName, !FFileSplit)) {
    stream.reset();
    return upr_InvalidParameter;
  }
  BeginRun(side == upp_LAN, "Update " + target + ": " + FFileName);
  return StartUpdateWorker(side, IsBlowedFileName(FFileName));
}

int32_t TQV_Uploader::DoUpdateBoth() {
  if (RefuseWhileBusy("DoUpdateBoth")) return upr_InvalidParameter;
  if (FFileName.empty()) {
    LogErrorLine(".DoUpdateBoth: no filename");
    return upr_FileNotFound;
  }
  if (!FLanStream || !FUsbStream) {
    LogErrorLine(".DoUpdateBoth: missing stream(s)");
    return upr_FileNotFound;
  }
  if (!ImagesMayGo("DoUpdateBoth", true, true, FFileName, false)) return upr_InvalidParameter;
  LogLine(".DoUpdateBoth, filename=" + FFileName);
  const bool blowed = IsBlowedFileName(FFileName);
  BeginRun(true, "Update USB, LAN: " + FFileName);
  StartUpdateWorker(upp_USB, blowed);
  StartUpdateWorker(upp_LAN, blowed);
  return upr_ThreadRunning;
}

int32_t TQV_Uploader::DoUpdateStream() {
  if (RefuseWhileBusy("DoUpdateStream")) return upr_InvalidParameter;
  LogLine(".DoUpdateStream");
  FreeImageStreams();
  FFileName.clear();
  FFileSplit = false;
  const std::optional<std::string> stream = GetFirmwareStream();
  const TUp_FirmwareInfo* info = FBuiltInFirmware.Info();
  if (!stream || info == nullptr) {
    LogErrorLine(".DoUpdateStream " + std::string(kNoBuiltInText));
    DoMessage(kNoBuiltInText, 4);
    return upr_FileNotFound;
  }
  LogLine(fmt::format(".DoUpdateStream size={} Version-W2={} Version-J2={} serial numbers={}",
                      stream->size(), info->ResourceVersionUsbText, info->ResourceVersionLanText,
                      JoinLines(info->Info, "; ")));

  // The image is meant for all devices or for those whose USB serial string it lists; an
  // information without serial lines is meant for none.
  if (info->Info.empty() || info->Info.front() != "all") {
    const auto* usb = dynamic_cast<const TQV_UsbDevice*>(FUsbDevice);
    const std::string serial = usb != nullptr ? usb->SerialNumber() : std::string();
    const bool listed = usb != nullptr &&
                        std::find(info->Info.begin(), info->Info.end(), serial) != info->Info.end();
    if (!listed) {
      DoMessage("Invalid serial number " + serial, 4);
      return upr_InvalidParameter;
    }
  }

  if (CheckMixedStream(*stream) != upr_NoError || DoUnMixStream(*stream) != upr_NoError) {
    FreeImageStreams();
    DoMessage("Not an J2_W2 binary stream", 4);
    return upr_InvalidParameter;
  }

  const bool usb_current = GetFirmwareVersionNumber(upp_USB) == info->ResourceVersionUsb;
  const bool lan_current = GetFirmwareVersionNumber(upp_LAN) == info->ResourceVersionLan;
  if (usb_current && lan_current) {
    DoMessage("Fimrware already updated", 4);
    return upr_NoError;
  }
  if (usb_current) DoMessage("W2-Fimrware already updated", 1);
  if (lan_current) DoMessage("J2-Fimrware already updated", 1);

  // The workers get plain images.
  std::optional<std::string> plain_lan;
  std::optional<std::string> plain_usb;
  if (ExtractCryptInfo()) {
    plain_lan = Decrypt(*FLanStream, FImageCrypt.CryptHeaderLan());
    if (plain_lan) plain_usb = Decrypt(*FUsbStream, FImageCrypt.CryptHeaderUsb());
  }
  if (!plain_lan || !plain_usb) {
    FreeImageStreams();
    DoMessage(FImageCrypt.ErrorText(), 4);
    return upr_InvalidParameter;
  }
  FLanStream = std::move(plain_lan);
  FUsbStream = std::move(plain_usb);
  if (!ImagesMayGo("DoUpdateStream", !usb_current, !lan_current, std::string(kBuiltInWhat),
                   false)) {
    FreeImageStreams();
    return upr_InvalidParameter;
  }

  BeginRun(true, "Update Firmware from resource");
  if (!usb_current) StartUpdateWorker(upp_USB, true);
  if (!lan_current) StartUpdateWorker(upp_LAN, true);
  return upr_ThreadRunning;
}

// ---- The worker ------------------------------------------------------------------------------

int32_t TQV_Uploader::ProgramAndSwitch(TUp_ProcessorType side, TQV_BaseDevice& device) {
  const std::string target = TargetText(side);
  // Program: the board writes the image it holds into its update partition.
  LogLine(kAsteriskLine50);
  int32_t result =
      WriteDeviceNow(device, ProgramCmd(static_cast<uint32_t>(FBytesSent[side].load())));
  if (result != upr_NoError) {
    if (result != upr_Canceled) {
      DoMessage("Programming " + target + "  canceled: " + ResultCodeText(result), 3);
    }
    return result;
  }
  {
    // While it programs, nothing may interrupt the board.
    const NoInterruptScope no_interrupt(*this, side);
    result = WaitESPReady(device);
  }
  if (result != upr_NoError) return result;

  // Switch: the board restarts into the partition it just programmed.
  LogLine(".DoUpdateThread: switch partition");
  result = SendRestartCmd(side, device, kCmdSwitchPartition, true);
  if (result != upr_NoError) {
    if (result != upr_Canceled) DoMessage(target + ": Switch Partition failed", 3);
    return result;
  }
  {
    // Switched, the board restarts into its new firmware whatever the user does: the wait
    // runs to its end and reports what it finds.
    const RestartScope restarting(*this, side);
    result = WaitDeviceReady(side);
  }
  if (result != upr_NoError) {
    DoMessage("Programming " + target + " failed: " + ResultCodeText(result), 3);
  }
  return result;
}

void TQV_Uploader::EndUpdateRun(TUp_ProcessorType side, bool reset) {
  LogLine(kAsteriskLine50);
  if (reset) {
    // The run's own cancel is spent; the other side's stays. DoReset shows its own failure.
    ClearSideCancel(side);
    DoReset(side);
  }
  if (TQV_BaseDevice* device = GetDevice(side); device != nullptr && device->IsActive()) {
    CloseDevice(side, false);
  }
  // The firmware changed, or may have: the version is read again.
  std::lock_guard lock(FStateLock);
  FDeviceInfo[side].InitVersion();
}

int32_t TQV_Uploader::DoUpdateThread(TUp_ProcessorType side, bool blowed) {
  const std::string target = TargetText(side);
  const std::optional<std::string>& stream = StreamSlot(side);
  LogLine(fmt::format(".DoUpdateThread {}, size={}", target, stream ? stream->size() : 0));

  int32_t result = OpenDevice(side, true, true);
  if (result != upr_NoError) {
    // OpenDevice has reported it; a board that did not open is not reset.
    EndUpdateRun(side, false);
    return result;
  }
  PrepareRestartTargets();
  TQV_BaseDevice& device = *GetDevice(side);
  try {
    result = stream ? TransmitESPCode(side, *stream, blowed) : upr_FileNotFound;
    if (!stream) LogErrorLine(".DoUpdateThread " + target + ": no image");
    if (result == upr_NoError) result = ProgramAndSwitch(side, device);
  } catch (...) {
    // The board may hold half an image: it is reset all the same.
    EndUpdateRun(side, true);
    throw;
  }
  EndUpdateRun(side, result != upr_NoError);
  return result;
}

}  // namespace qv
