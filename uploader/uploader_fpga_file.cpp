// The FPGA image a run sends: a chosen file (a per-serial file decrypted) or the built-in image
// of the FPGA edition with its information ("FpgaInfo": the image's user code, then "all" or
// the serial numbers of the devices it is meant for), and the header dump of a file.
#include <fmt/format.h>

#include "devicelib/text_utils.h"
#include "uploader/resources.h"
#include "uploader/uploader.h"
#include "uploader/whole_file.h"

namespace qv {
// ---- Settings ---------------------------------------------------------------------------------

void TQV_Uploader::SetBlowTableFile(const std::string& path) {
  FBlowTable.reset();
  if (path.empty()) {
    LogLine(".SetBlowTableFile: none");
    return;
  }
  std::string error;
  FBlowTable = LoadBlowTable(path, error);
  if (FBlowTable) {
    LogLine(".SetBlowTableFile: " + path);
  } else {
    LogErrorLine(".SetBlowTableFile failed: " + error);
  }
}

// ---- The chosen file --------------------------------------------------------------------------

std::optional<std::string> TQV_Uploader::DecryptFpga(std::string_view body) {
  return FImageCrypt.DecryptFpga(body, FFpgaInfo);
}

void TQV_Uploader::SetFpgaFileName(const std::string& file_name) {
  if (RefuseWhileBusy("SetFpgaFileName")) return;
  LogLine(".SetFpgaFileName: " + file_name);
  FFpgaStream.reset();
  FFpgaBuiltIn = false;
  FFpgaInfo.Init(file_name);
  // What an earlier file's header named must not pass for this file's.
  FFpgaInfo.FileDeviceID.clear();
  FFpgaInfo.FileUserCode.clear();
  if (FFpgaInfo.FileKind == ufk_None) {
    FFpgaInfo.FileName.clear();
    return;
  }
  const auto fail = [this](const std::string& reason) {
    LogErrorLine(".SetFpgaFileName failed: " + reason);
    FFpgaInfo.FileName.clear();
  };
  // A file that is not what its kind claims would have the board erase its FPGA for nothing.
  const auto damaged = [&](const std::string& reason) {
    fail(reason);
    DoMessage("FPGA file " + file_name + " is damaged", 3);
  };
  const auto use = [&](std::string image) {
    std::string reason;
    if (!FpgaImageReadable(image, FpgaNameHasBlow(file_name), reason)) return damaged(reason);
    FFpgaStream = std::make_shared<const std::string>(std::move(image));
  };

  std::string error;
  std::optional<std::string> file = ReadWholeFile(file_name, error);
  if (!file) return fail(error);
  if (!IsSerialNumberFpgaFile(file_name)) return use(std::move(*file));

  if (!ReadFpgaSerialHead(*file, FFpgaInfo)) {
    return damaged(fmt::format("file of {} bytes is shorter than its {}-byte head", file->size(),
                               kFpgaSerialHeadSize));
  }
  LogLine(".SetFpgaFileName serialnumber file=" +
          IntToHexText(static_cast<uint32_t>(FFpgaInfo.FileSerialNumber), 8));
  FFpgaCryptStream.assign(*file, kFpgaSerialHeadSize);
  LogLine(fmt::format(".SetFpgaFileName Decrypt input stream size={}", FFpgaCryptStream.size()));
  std::optional<std::string> plain = DecryptFpga(FFpgaCryptStream);
  if (!plain) {
    const std::string reason = FImageCrypt.ErrorText();
    LogErrorLine(".SetFpgaFileName DecryptStream failed: " + reason);
    FFpgaInfo.FileName.clear();
    // Without the key nothing is known of the file; any other failure is its body's.
    if (reason == kNoImageKeyText) {
      DoMessage(kNoImageKeyText, 4);
    } else {
      DoMessage("FPGA file " + file_name + " is damaged", 3);
    }
    return;
  }
  LogLine(fmt::format(".SetFpgaFileName Decrypt output stream size={}", plain->size()));
  use(std::move(*plain));
}

bool TQV_Uploader::FpgaImageReadable(std::string_view image, bool blowed,
                                     std::string& reason) const {
  if (image.empty()) {
    reason = "the file is empty";
    return false;
  }
  // STAPL files are read by the player only, which this platform does not have.
  if (FFpgaInfo.FileKind != ufk_MicroSemi) return true;
  if (!blowed) return CheckDatImage(image, reason);
  // A scrambled image reads only through the maker's table; without it only its length tells.
  if (!FBlowTable) {
    if (image.size() >= kDatHeaderSize + FFpgaInfo.BlowAddedBytes) return true;
    reason = fmt::format("{} bytes cannot hold a DAT header of {} bytes and {} added bytes",
                         image.size(), kDatHeaderSize, FFpgaInfo.BlowAddedBytes);
    return false;
  }
  std::string plain(image);
  return UnBlow(FLog.LogId, plain, FFpgaInfo.BlowAddedBytes, &*FBlowTable, reason) &&
         CheckDatImage(plain, reason);
}

std::optional<std::vector<std::string>> TQV_Uploader::GetFpgaFileInfo(
    const std::string& file_name) {
  if (RefuseWhileBusy("GetFpgaFileInfo")) return std::nullopt;
  LogLine(".GetFpgaFileInfo: " + file_name);
  SetFpgaFileName(file_name);
  if (FFpgaInfo.FileName.empty() || !FFpgaStream) {
    LogErrorLine(".GetFpgaFileInfo failed");
    return std::nullopt;
  }
  // The dump reads the plain image; the stream keeps the bytes the board gets.
  std::string image = *FFpgaStream;
  if (FpgaNameHasBlow(file_name)) {
    std::string error;
    if (!UnBlow(FLog.LogId, image, FFpgaInfo.BlowAddedBytes, FBlowTable ? &*FBlowTable : nullptr,
                error)) {
      LogErrorLine(".GetFpgaFileInfo unblow failed: " + error);
      return std::nullopt;
    }
  }
  if (FFpgaInfo.FileKind == ufk_Altera) {
    StaplGetFileInfo(image, FFpgaInfo.FileDeviceID, FFpgaInfo.FileUserCode);
    LogLine(".GetFpgaFileInfo: no information of Altera files here");
    return std::nullopt;
  }
  std::string error;
  std::optional<TDatHeaderInfo> info = DatHeaderInfo(image, error);
  if (!info) {
    LogErrorLine(".GetFpgaFileInfo failed: " + error);
    return std::nullopt;
  }
  FFpgaInfo.FileDeviceID = info->FileDeviceID;
  FFpgaInfo.FileUserCode = info->FileUserCode;
  return std::move(info->Lines);
}

TUp_FpgaInfo TQV_Uploader::GetFpgaInfo() const {
  return FFpgaInfo;
}

// ---- The built-in image -----------------------------------------------------------------------

bool TQV_Uploader::ReadFpgaInfo() {
  if (FFpgaInfoRead) return FFpgaInfoLines.has_value();
  FFpgaInfoRead = true;
  std::optional<std::vector<std::string>> lines = LoadResourceStrings(kFpgaInfoResource);
  if (!lines || lines->empty()) {
    LogLine(".ReadFpgaInfo: no built-in FPGA information (resource FpgaInfo)");
    return false;
  }
  const std::string first(TrimBlanks(lines->front()));
  uint32_t code = 0;
  if (!ParseWhole(first, code, 16)) {
    LogErrorLine(".ReadFpgaInfo: user code line is not hexadecimal: " + first);
    return false;
  }
  FFpgaResourceUserCode = code;
  FFpgaResourceText =
      first.size() < 2 ? first
                       : first.substr(0, first.size() - 2) + "." + first.substr(first.size() - 2);
  lines->erase(lines->begin());
  FFpgaInfoLines = std::move(*lines);
  LogLine(fmt::format(".ReadFpgaInfo UserCode={} serial lines={}", FFpgaResourceText,
                      FFpgaInfoLines->size()));
  return true;
}

bool TQV_Uploader::LoadFpgaStream() {
  if (!FFpgaStream || !FFpgaBuiltIn) {
    std::optional<std::string> image = LoadResourceStream(kFpgaFileResource);
    if (!image) {
      if (!FFpgaInfoRead) LogLine(".LoadFpgaStream: no built-in FPGA image (resource FpgaFile)");
      ReadFpgaInfo();
      return false;
    }
    FFpgaStream = std::make_shared<const std::string>(std::move(*image));
    FFpgaBuiltIn = true;
  }
  return ReadFpgaInfo();
}

std::string TQV_Uploader::GetFpgaResourceText() {
  // A run reads the stream meanwhile: only the information is read then.
  const bool worker = WorkerExists(upp_USB) || WorkerExists(upp_LAN);
  if (!worker && !FFpgaStream) LoadFpgaStream();
  return ReadFpgaInfo() ? FFpgaResourceText : std::string();
}

}  // namespace qv
