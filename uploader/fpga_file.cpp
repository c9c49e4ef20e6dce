/*
 * Classifies FPGA files by name, reads their heads and DAT headers, and undoes the "_blow"
 * scrambling with a table parsed from text. The DAT dump and the DAT check share one bounds test,
 * which has to pass before fixed offsets are read. A blow table is parsed and validated first and
 * then handed to the unscrambling, which works on a copy of the stream. Parsers report failure
 * through their return value and an error text. The STAPL entry points only return fixed failures.
 */
#include "uploader/fpga_file.h"

#include <fmt/format.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "devicelib/byte_order.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "devicelib/types.h"

namespace qv {
namespace {

constexpr std::string_view kFpgaBlowMark = "_blow";

// The result includes the dot and is a view into file_name, so it lives no longer than the
// caller's text.
std::string_view Extension(std::string_view file_name) {
  const size_t dot = file_name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  // A dot before the last slash belongs to a folder: "v1.dat/image" has no extension.
  if (const size_t slash = file_name.find_last_of('/');
      slash != std::string_view::npos && slash > dot) {
    return {};
  }
  return file_name.substr(dot);
}

std::string Label(std::string_view text) {
  std::string label(text);
  // Pads to 25 columns so that the dumped values line up; a longer label is kept whole.
  if (label.size() < 25) label.resize(25, ' ');
  return label;
}

}  // namespace

uint8_t FpgaFileKind(std::string_view file_name) {
  const std::string_view ext = Extension(file_name);
  if (ext == ".dat" || ext == ".da3") return ufk_MicroSemi;
  if (ext == ".jbc" || ext == ".jb3") return ufk_Altera;
  return ufk_None;
}

bool IsSerialNumberFpgaFile(std::string_view file_name) {
  const std::string_view ext = Extension(file_name);
  return ext == ".da3" || ext == ".jb3";
}

std::string_view FpgaNamePart(std::string_view file_name) {
  const size_t slash = file_name.find_last_of('/');
  return slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
}

bool FpgaNameHasBlow(std::string_view file_name) {
  return FpgaNamePart(file_name).find(kFpgaBlowMark) != std::string_view::npos;
}

bool IsBlowedFpgaFileName(std::string_view file_name) {
  const size_t at = FpgaNamePart(file_name).find(kFpgaBlowMark);
  // Only the first occurrence counts: "a_blow.dat" gives 1 and true, while "_blow.dat" gives 0 and
  // false, although FpgaNameHasBlow accepts both.
  return at != std::string_view::npos && at > 0;
}

bool ParseFpgaUserCode(std::string_view text, uint32_t& value) {
  std::string digits;
  for (char c : TrimBlanks(text)) {
    // Points are dropped wherever they stand, so "221117.01" is parsed as 22111701 in base 16,
    // giving 0x22111701.
    if (c != '.') digits.push_back(c);
  }
  return ParseWhole(std::string_view(digits), value, 16);
}

void TUp_FpgaInfo::Init(const std::string& file_name) {
  BlowAddedBytes = 0;
  CryptAddedBytes = 0;
  FileName = file_name;
  CryptBytes.fill(0xFF);
  FileSerialNumber = -1;
  FileKind = FpgaFileKind(file_name);
}

void TUp_FpgaInfo::ClearDeviceCodes() {
  DeviceCode = 0;
  UserCode = 0;
  FpgaType = 0;
  BoardVariant = kFpgaBoardVariantUnknown;
}

// BoardVariant is derived and does not follow UserCode by itself; call this after storing a new
// user code.
void TUp_FpgaInfo::UpdateBoardVariant() {
  BoardVariant = BoardVariantFromUserCode(UserCode);
}

uint8_t FpgaFileKind(const TUp_FpgaInfo& info) {
  return FpgaFileKind(info.FileName);
}

bool ReadFpgaSerialHead(std::string_view file, TUp_FpgaInfo& info) {
  // Checked before the first write, so a short file leaves info unchanged. Afterwards offsets 0 to
  // 13 are readable.
  if (file.size() < kFpgaSerialHeadSize) return false;
  info.FileSerialNumber = static_cast<int32_t>(ReadLE32(file, 0));
  for (size_t i = 0; i < info.CryptBytes.size(); ++i) info.CryptBytes[i] = ByteAt(file, 4 + i);
  info.BlowAddedBytes = ByteAt(file, 12);
  info.CryptAddedBytes = ByteAt(file, 13);
  return true;
}

int32_t BoardVariantFromUserCode(uint32_t user_code) {
  // The variant sits in bits 4 to 7: 0x22091221 has nibble 2 and gives variant 2, while nibble 1
  // matches no case and gives unknown.
  switch ((user_code >> 4) & 0xF) {
    case 2:
    case 4:
      return 2;
    case 3:
    case 5:
      return 3;
    case 0:
      // The first designs carried no variant nibble; these four were made for the 2TQ board.
      switch (user_code) {
        case 0x20031601:
        case 0x20060401:
        case 0x22091201:
        case 0x22111701:
          return 2;
      }
      // Nibble 0 outside the list above means variant 3, and that includes a user code of 0.
      return 3;
  }
  return kFpgaBoardVariantUnknown;
}

uint8_t GetFPGATypeFromDeviceCode(const TUp_LogTarget& log, uint32_t device_code) {
  UpLog(log, fmt::format(".GetFPGATypeFromDeviceCode {:08X}", device_code));
  uint8_t type = QV_FPGA_unknown;
  // Only the low 12 bits decide, so differing part or revision bits above them do not change the
  // type.
  switch (device_code & 0xFFF) {
    case 0x1CF:
      type = QV_FPGA_MicroSemi;
      break;
    case 0x0DD:
      type = QV_FPGA_Altera;
      break;
  }
  UpLog(log, ".GetFPGATypeFromDeviceCode FPGAtype=" + FPGATypeToText(type));
  return type;
}

std::string FpgaResultText(uint8_t status) {
  switch (status) {
    case 0:
      return "Success";
    case 6:
      return "ID Code error";
    case 8:
      return "Erase error";
    case 11:
      return "Verify error";
    case 100:
      return "CRC mismatch";
    case 151:
      return "Action not supported";
    case 152:
      return "Code not enabled";
    case 180:
      return "DAT access failure";
  }
  // Unlisted codes stay identifiable in both bases: 7 becomes "unknown: 7=0x07".
  return fmt::format("unknown: {}=0x{:02X}", status, status);
}

std::string FpgaUserCodeText(uint32_t user_code) {
  // The zero padding guarantees eight digits, so the split after the sixth holds for small codes
  // too: 0x1 becomes "000000.01".
  const std::string hex = fmt::format("{:08X}", user_code);
  return hex.substr(0, 6) + "." + hex.substr(6);
}

namespace {

// These offsets must agree with the ones DatHeaderInfo uses for "Image Size:" and "# Records:".
constexpr size_t kDatImageSizeOffset = 25;
constexpr size_t kDatRecordsOffset = 68;

// The header and the three records the dump reads; false with the reason in error.
bool DatHeaderReadable(std::string_view stream, std::string& error) {
  if (stream.size() < kDatHeaderSize) {
    error = fmt::format("DAT header too short: {} of {} bytes", stream.size(), kDatHeaderSize);
    return false;
  }
  // The table offset is a single byte, so the table starts at 255 at the latest. With a table at
  // 70, the three 9-byte records require at least 97 bytes.
  const size_t records = ByteAt(stream, 24);
  if (records + kDatRecordCount * kDatRecordSize > stream.size()) {
    error = fmt::format("DAT lookup records at {} lie past the end of {} bytes", records,
                        stream.size());
    return false;
  }
  return true;
}

}  // namespace

// The checks build on each other: the header must be readable before its fields are used, and the
// table must lie within the image before its records are walked. Because of the shared header
// test, room for three records is required even if the header declares only one.
bool CheckDatImage(std::string_view image, std::string& error) {
  if (!DatHeaderReadable(image, error)) return false;
  const size_t table = ByteAt(image, 24);
  const size_t count = ByteAt(image, kDatRecordsOffset);
  // The table follows the header fields up to the record count that counts it.
  if (table <= kDatRecordsOffset) {
    error = fmt::format("DAT lookup table at {} lies inside the header", table);
    return false;
  }
  if (count == 0) {
    error = "DAT lookup table holds no record";
    return false;
  }
  // The count is a byte as well, so the sum cannot overflow: at most 255 + 255 * 9 = 2550.
  if (table + count * kDatRecordSize > image.size()) {
    error = fmt::format("DAT lookup table of {} records at {} lies past the end of {} bytes", count,
                        table, image.size());
    return false;
  }
  const uint32_t declared = ReadLE32(image, kDatImageSizeOffset);
  if (declared == 0) {
    error = "DAT image size is 0";
    return false;
  }
  // Only a size larger than the data is refused; an image with further bytes after its declared
  // size passes.
  if (declared > image.size()) {
    error = fmt::format("DAT image size {} exceeds the {} bytes present", declared, image.size());
    return false;
  }
  for (size_t r = 0; r < count; ++r) {
    const size_t at = table + r * kDatRecordSize;
    // Widened to 64 bits so that the sum cannot wrap: 0xFFFFFFF0 + 0x20 would be 0x10 in 32 bits
    // and slip through the comparison below.
    const uint64_t pointer = ReadLE32(image, at + 1);
    const uint64_t bytes = ReadLE32(image, at + 5);
    if (pointer + bytes > image.size()) {
      error = fmt::format("DAT data {} ({} bytes at {}) lies past the end of {} bytes",
                          ByteAt(image, at), bytes, pointer, image.size());
      return false;
    }
  }
  return true;
}

// Formats the fields in file order and keeps the device ID and user code separately for the
// caller. It needs only the shared bounds test, so an image that CheckDatImage refuses may still
// be dumped. Three records are printed whatever the header's record count says.
std::optional<TDatHeaderInfo> DatHeaderInfo(std::string_view stream, std::string& error) {
  if (!DatHeaderReadable(stream, error)) return std::nullopt;
  const size_t records = ByteAt(stream, 24);
  TDatHeaderInfo info;
  auto& out = info.Lines;
  auto dec = [&](std::string_view label, uint64_t value) {
    out.push_back(Label(label) + std::to_string(value));
  };
  auto hex = [&](std::string_view label, uint32_t value, int digits) {
    // The width covers the digits alone, without the prefix: value 0x1F with 4 digits prints
    // 0x001F.
    out.push_back(Label(label) + fmt::format("0x{:0{}X}", value, digits));
  };

  // The designer text is NUL-padded; the padding is not part of it.
  std::string_view designer = stream.substr(0, 24);
  // Without a NUL, find returns npos and substr keeps all 24 characters.
  designer = designer.substr(0, designer.find('\0'));
  out.push_back("Header    " + std::string(52, '-'));
  out.push_back(Label("Designer version number:") + std::string(designer));
  dec("Header Size:", ByteAt(stream, 24));
  dec("Image Size:", ReadLE32(stream, 25));
  dec("DAT File Version:", ByteAt(stream, 29));
  dec("Tools Version Number:", ReadLE16(stream, 30));
  dec("Map Version Number:", ReadLE16(stream, 32));
  hex("Feature Flag:", ReadLE16(stream, 34), 4);
  hex("Device Family:", ByteAt(stream, 36), 2);
  out.push_back("Constant Data Block   " + std::string(40, '-'));
  info.FileDeviceID = fmt::format("{:08X}", ReadLE32(stream, 37));
  out.push_back(Label("Device ID:") + "0x" + info.FileDeviceID);
  hex("Device ID Mask:", ReadLE32(stream, 41), 8);
  // Stored without the "0x" of the dump line, in the form ParseFpgaUserCode reads back.
  info.FileUserCode = FpgaUserCodeText(ReadLE32(stream, 45));
  out.push_back(Label("Silicon Signature:") + "0x" + info.FileUserCode);
  dec("Checksum:", ReadLE16(stream, 49));
  dec("# BER Bits:", ReadLE16(stream, 51));
  dec("# Components:", ReadLE16(stream, 53));
  dec("Data Size:", ReadLE16(stream, 55));
  dec("Erase Data Size:", ReadLE16(stream, 57));
  dec("Verify Data Size:", ReadLE16(stream, 59));
  dec("ENVM Data Size:", ReadLE16(stream, 61));
  dec("ENVM Verify Data Size:", ReadLE16(stream, 63));
  dec("UEK1_EXISTS Flag:", ByteAt(stream, 65));
  dec("UEK2_EXISTS Flag:", ByteAt(stream, 66));
  dec("SEC_ERASE Flag:", ByteAt(stream, 67));
  dec("# Records:", ByteAt(stream, 68));
  dec("UEK3_EXISTS Flag:", ByteAt(stream, 69));
  out.push_back("Data Lookup Table   " + std::string(42, '-'));
  constexpr std::string_view kNames[kDatRecordCount] = {"Data 1", "Data 2", "Data x"};
  for (size_t r = 0; r < kDatRecordCount; ++r) {
    // A record is an ID byte, a 32-bit pointer at +1 and a 32-bit length at +5. With the table at
    // 70 the records start at 70, 79 and 88.
    const size_t at = records + r * kDatRecordSize;
    const std::string name(kNames[r]);
    dec(name + " ID:", ByteAt(stream, at));
    hex(name + " Ptr:", ReadLE32(stream, at + 1), 8);
    dec(name + " # Bytes:", ReadLE32(stream, at + 5));
  }
  return info;
}

int32_t StaplPlayerInit() {
  return -22;
}

bool StaplGetFileInfo(std::string_view, std::string& device_id, std::string& user_code) {
  // Both outputs are emptied so that texts from an earlier file cannot be taken for this one's.
  device_id.clear();
  user_code.clear();
  return false;
}

int32_t StaplPlayerRun(std::string_view, uint32_t) {
  return -22;
}

int32_t StaplReadUserCode(std::string_view, uint32_t& user_code) {
  // Zeroed so that the caller does not keep an old code next to the failure result.
  user_code = 0;
  return -22;
}

namespace {

// Accepts a token only if it is a number from end to end and at most max; signs and trailing
// characters fail. Value may already be overwritten when the result is false.
bool ParseNumber(std::string_view token, uint64_t max, uint64_t& value) {
  int base = 10;
  // A bare "0x" is too short for this branch and then fails as decimal, because parsing stops at
  // the x.
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    token.remove_prefix(2);
    base = 16;
  }
  const char* end = token.data() + token.size();
  const auto [p, ec] = std::from_chars(token.data(), end, value, base);
  return ec == std::errc() && p == end && !token.empty() && value <= max;
}

// The tokens are views into line, so its text must outlive them. Carriage return counts as a
// blank, which lets files with CRLF line ends parse.
std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

}  // namespace

std::optional<TUp_BlowTable> ParseBlowTable(std::string_view text, std::string& error) {
  TUp_BlowTable table;
  size_t entries = 0;
  bool have_mask = false;
  int line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    const auto tokens = Tokens(line);
    if (tokens.empty() || tokens[0].front() == '#') continue;
    uint64_t a = 0, b = 0, c = 0;
    // The mask is accepted once, and only after all 17 entries; an earlier or second "xor" line
    // falls through to the error below.
    if (tokens.size() == 2 && tokens[0] == "xor" && !have_mask && entries == table.Entries.size() &&
        ParseNumber(tokens[1], 0xFFFFFFFF, a)) {
      table.XorMask = static_cast<uint32_t>(a);
      have_mask = true;
      continue;
    }
    // The step limit keeps the byte distance within 32 bits: 0xFFFFFFF * 4 = 0x3FFFFFFC. Kinds
    // above 3 are refused here, so a parsed table cannot reach the failing default case in UnBlow.
    if (tokens.size() == 3 && entries < table.Entries.size() &&
        ParseNumber(tokens[0], 0xFFFFFFF, a) && ParseNumber(tokens[1], 3, b) &&
        ParseNumber(tokens[2], 0xFFFF, c)) {
      table.Entries[entries++] = {static_cast<uint32_t>(a), static_cast<uint8_t>(b),
                                  static_cast<uint16_t>(c)};
      continue;
    }
    error = fmt::format("blow table line {} is not \"step kind mask\" or \"xor mask\"", line_no);
    return std::nullopt;
  }
  // Reached at the end of the text, where a file that stops early shows up as missing entries or a
  // missing mask.
  if (entries != table.Entries.size() || !have_mask) {
    error = fmt::format("blow table needs {} entries and a xor mask, found {} entries{}",
                        table.Entries.size(), entries, have_mask ? "" : " and no mask");
    return std::nullopt;
  }
  uint64_t steps = 0;
  for (const auto& e : table.Entries) steps += e.Step;
  // UnBlow ends its first pass by stepping beyond the stream; with all steps 0 the position would
  // never move.
  if (steps == 0) {
    error = "blow table steps are all 0";
    return std::nullopt;
  }
  return table;
}

std::optional<TUp_BlowTable> LoadBlowTable(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open blow table " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  text << file.rdbuf();
  // The temporary string lives until the call returns, and the resulting table holds numbers, not
  // views into it.
  return ParseBlowTable(text.str(), error);
}

// The first pass swaps or rotates selected words, the second XORs the whole stream, and the added
// bytes go last. The order matters: the first pass moves bits within a word, so applying the mask
// earlier would move the mask bits too.
bool UnBlow(int log_id, std::string& stream, uint8_t added_bytes, const TUp_BlowTable* table,
            std::string& error) {
  if (table == nullptr) {
    error = "UnBlow failed: no blow table configured";
    return false;
  }
  // At least one byte must remain, so removing 4 bytes from 4 is refused.
  if (added_bytes > 0 && added_bytes >= stream.size()) {
    error = fmt::format("UnBlow failed: cannot remove {} added bytes from {} bytes", added_bytes,
                        stream.size());
    return false;
  }
  uint64_t steps = 0;
  // The sum is not counted down; it only keeps the loop below from running forever on a table
  // without any step.
  for (const auto& e : table->Entries) steps += e.Step;

  // Worked on a copy, so that a failure leaves the stream as it was.
  std::string work = stream;
  // Pass 1: one word rewritten per table entry, cyclically.
  uint64_t pos = 0;
  size_t entry = 0;
  while (steps > 0) {
    const TUp_BlowEntry& e = table->Entries[entry];
    // The position advances before the word is rewritten: first steps of 3 and 2 touch offsets 12
    // and 20. A step of 0 rewrites the previous word again.
    pos += uint64_t{e.Step} * 4;
    if (pos + 4 > work.size()) break;
    uint32_t word = ReadLE32(work, pos);
    switch (e.Kind) {
      case 0: {
        const uint32_t lo = word & 0xFFFF;
        const uint32_t hi = word >> 16;
        const uint32_t m = e.Mask;
        // Bits set in m trade places between the halves, the others stay. With m = 0x00FF,
        // 0x12345678 has hi 0x1234 and lo 0x5678 and becomes 0x12785634.
        word = ((hi & ~m) | (lo & m)) << 16 | ((lo & ~m) | (hi & m));
        break;
      }
      case 1:
        // Rotation moves whole bytes: 0x11223344 becomes 0x22334411.
        word = std::rotl(word, 8);
        break;
      case 2:
        word = std::rotl(word, 16);
        break;
      case 3:
        word = std::rotl(word, 24);
        break;
      default:
        error = fmt::format("UnBlow failed at repairCnt={} off={}=0x{:08X} ctype={}", entry + 1,
                            pos, pos, e.Kind);
        // Only work has been changed so far, so the caller's stream is still intact.
        return false;
    }
    PutLE32(work, pos, word);
    entry = (entry + 1) % table->Entries.size();
  }

  // Pass 2: every whole word.
  for (size_t at = 0; at + 4 <= work.size(); at += 4) {
    // Words rewritten in pass 1 are included; one to three bytes left after the last whole word
    // stay as they are.
    PutLE32(work, at, ReadLE32(work, at) ^ table->XorMask);
  }
  stream.swap(work);

  if (added_bytes > 0) {
    Log(log_id, fmt::format("UnBlow: remove {}", added_bytes));
    Log(log_id, fmt::format("Unblow remove {} added bytes", added_bytes));
    // Trimmed only now because both passes run over the full length, added bytes included.
    stream.resize(stream.size() - added_bytes);
  }
  return true;
}

}  // namespace qv
