// FPGA files: their kinds, the head of per-serial-number files, the FPGA codes of device and
// file, the MicroSemi DAT header dump, the "_blow" unscrambling and the STAPL player, which
// this platform does not have.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uploader/up_log.h"

namespace qv {

// File kinds share the values of TFPGAType: 2 Altera, 3 MicroSemi, 0 none.
enum TUp_FpgaFileKind : uint8_t {
  ufk_None = 0,
  ufk_Altera = 2,
  ufk_MicroSemi = 3,
};

// By the exact, lower-case extension: ".dat"/".da3" MicroSemi, ".jbc"/".jb3" Altera.
uint8_t FpgaFileKind(std::string_view file_name);
// ".da3" and ".jb3": encrypted for one serial number.
bool IsSerialNumberFpgaFile(std::string_view file_name);

// The file-name part (without its folder) decides what a name says: "_blow" anywhere in it
// makes its information read through UnBlow, "_blow" after its first character makes a run
// send the image as one the board unscrambles.
std::string_view FpgaNamePart(std::string_view file_name);
bool FpgaNameHasBlow(std::string_view file_name);
bool IsBlowedFpgaFileName(std::string_view file_name);
// A user code text as the header dump gives it ("221117.01"): the points dropped, the rest
// hexadecimal (blanks at the ends aside); false for anything else.
bool ParseFpgaUserCode(std::string_view text, uint32_t& value);

constexpr uint8_t kFpgaBoardVariantUnknown = 0;

struct TUp_FpgaInfo {
  uint32_t DeviceCode = 0;  // JTAG code, top four bits cleared; 0 = not read
  uint8_t FpgaType = 0;     // TFPGAType of the device
  uint32_t UserCode = 0;
  int32_t BoardVariant = 0;  // 2 = "2TQ", 3 = "3TQ", 0 unknown
  uint8_t BlowAddedBytes = 0;
  uint8_t CryptAddedBytes = 0;
  std::string FileDeviceID;
  uint8_t FileKind = ufk_None;
  std::string FileName;  // empty = no usable file
  std::string FileUserCode;
  std::array<uint8_t, 8> CryptBytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  int32_t FileSerialNumber = -1;

  // Starts on a new file; the device's codes stay.
  void Init(const std::string& file_name);
  // Another device was chosen: the codes read belonged to the one before.
  void ClearDeviceCodes();
  void UpdateBoardVariant();
};

uint8_t FpgaFileKind(const TUp_FpgaInfo& info);

// Head of a per-serial file: serial number (key value, LE), CryptBytes, BlowAddedBytes,
// CryptAddedBytes; the encrypted image follows.
constexpr size_t kFpgaSerialHeadSize = 14;
// Fills the file fields of info from the head; false when the file is shorter than the head.
bool ReadFpgaSerialHead(std::string_view file, TUp_FpgaInfo& info);

int32_t BoardVariantFromUserCode(uint32_t user_code);
// By the JEDEC manufacturer field (low 12 bits): 0x1CF MicroSemi, 0x0DD Altera, else unknown.
uint8_t GetFPGATypeFromDeviceCode(const TUp_LogTarget& log, uint32_t device_code);
std::string FpgaResultText(uint8_t status);

// "8 hexadecimal digits with a point before the last two": 0x22091201 -> "220912.01".
std::string FpgaUserCodeText(uint32_t user_code);

struct TDatHeaderInfo {
  std::vector<std::string> Lines;  // the dump
  std::string FileDeviceID;
  std::string FileUserCode;
};

constexpr size_t kDatHeaderSize = 70;
constexpr size_t kDatRecordSize = 9;
constexpr size_t kDatRecordCount = 3;

// The dump of a MicroSemi DAT header and its three lookup records (at the header-size byte's
// offset). nullopt, with a reason in error, when the header or the records lie past the end.
std::optional<TDatHeaderInfo> DatHeaderInfo(std::string_view stream, std::string& error);

// Whether a MicroSemi DAT image holds what its header declares: the header, its lookup table
// of "# Records" records after the header's fields, at least one record and an image size
// other than 0, the image size it names and the data each record points at, all within the
// image. false with the reason in error.
bool CheckDatImage(std::string_view image, std::string& error);

// The STAPL player for Altera files does not exist on this platform.
int32_t StaplPlayerInit();
// No information: both texts empty, false.
bool StaplGetFileInfo(std::string_view stream, std::string& device_id, std::string& user_code);
int32_t StaplPlayerRun(std::string_view stream, uint32_t actions);
int32_t StaplReadUserCode(std::string_view stream, uint32_t& user_code);

// The maker's "_blow" scrambling: a cyclic table of 17 (step, kind, mask) entries and a
// 32-bit mask. The values are the maker's and come from a data file, never from the code.
struct TUp_BlowEntry {
  uint32_t Step = 0;  // in 32-bit words
  uint8_t Kind = 0;   // 0 swap masked bits between the halves; 1..3 rotate left 8/16/24
  uint16_t Mask = 0;
};

struct TUp_BlowTable {
  std::array<TUp_BlowEntry, 17> Entries{};
  uint32_t XorMask = 0;
};

// Data file: 17 lines "step kind mask", then one line "xor <mask>"; numbers decimal or 0x hex;
// blank lines and lines starting with '#' are skipped.
std::optional<TUp_BlowTable> ParseBlowTable(std::string_view text, std::string& error);
std::optional<TUp_BlowTable> LoadBlowTable(const std::string& path, std::string& error);

// Unscrambles stream in place and drops the added bytes at its end. Without a table, or with
// more added bytes than the stream holds, false and a reason in error.
bool UnBlow(int log_id, std::string& stream, uint8_t added_bytes, const TUp_BlowTable* table,
            std::string& error);

}  // namespace qv
