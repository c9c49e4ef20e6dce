/*
 * Decides by name alone which firmware and FPGA files suit a device; nothing here opens a file.
 * FileFilterFor gives the dialog's filter in the bar-separated form, which ToQtFilter rewrites for
 * Qt. FirmwareFileFits, FirmwareNameNeeds and FpgaNameNeeds judge a path by its extension and, for
 * firmware, by the board code in it, and SplitFirmwareFilename takes the version and date out of
 * the name. The functions share no state. Comparisons are case-sensitive against lower-case text,
 * so callers must lower-case the path first.
 */
#include "ui/file_rules.h"

#include <algorithm>

#include "devicelib/logger.h"
#include "devicelib/types.h"
#include "ui/main_form_types.h"

namespace qv {
namespace {

bool Holds(std::string_view name, std::string_view part) {
  return name.find(part) != std::string_view::npos;
}

// Decimal digits only: no sign, no blank, no hexadecimal form.
std::optional<int> DecimalNumber(std::string_view s) {
  // Nine digits at most keep the value within int: 999999999 fits, so the multiplication below
  // can't overflow.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string BaseNameWithoutExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

// The one-entry list marks a failure: a good name gives three entries, so callers can tell the two
// apart by size.
std::vector<std::string> Failure(int log_id, const std::string& log_text,
                                 const std::string& message) {
  LogError(log_id, "TMainForm.SplitFirmwareFilename: " + log_text);
  return {"Filename format error: " + message};
}

}  // namespace

// hrx outranks the connection, and lan matters for con_LAN alone, where None offers both the J1
// and the J2 patterns. No value comes back for firmware on another connection, for FPGA without
// profi or for other functions.
std::optional<TFileFilter> FileFilterFor(uint8_t function, bool profi, bool hrx, uint8_t connection,
                                         TLanBoardKind lan, uint8_t fpga_type) {
  if (function == ft_firmware) {
    if (hrx)
      return TFileFilter{"HRX-Binary (HRX_*.bin)|HRX_*.bin;H3_*.bin|ESP-Binary (*.bin)|*.bin",
                         "bin"};
    switch (connection) {
      case con_Both:
        return TFileFilter{
            "J2_W2-Binary|J2_W2_*.bin;J2_W2_*.bi3;J2_*_W2_*.bin;J2_*_W2_*.bi3|ESP-Binary|*.bin;*."
            "bi3",
            "bin"};
      case con_LAN:
        if (lan == TLanBoardKind::J1) {
          return TFileFilter{"J1-Binary (J1_*.bin/.bi3)|J1_*.bin;J1_*.bi3|ESP-Binary|*.bin;*.bi3",
                             "bin"};
        }
        if (lan == TLanBoardKind::Other) {
          return TFileFilter{"J2-Binary (J2_*.bin/.bi3)|J2_*.bin;J2_*.bi3|ESP-Binary|*.bin;*.bi3",
                             "bin"};
        }
        return TFileFilter{
            "LAN-Binary "
            "(J1/J2*.bin/.bi3)|J1_*.bin;J2_*.bin;J1_*.bi3;J2_*.bi3|ESP-Binary|*.bin;*.bi3",
            "bin"};
      case con_USB:
        return TFileFilter{"W2-Binary (W2_*.bin/*.bi3)|W2_*.bin;W2_*.bi3|ESP-Binary|*.bin;*.bi3",
                           "bin"};
      default:
        return std::nullopt;
    }
  }
  if (function == ft_fpga && profi) {
    if (fpga_type == QV_FPGA_Altera) {
      return TFileFilter{"Altera FPGA files (*.jbc/.jb3)|*.jbc;*.jb3|all files|*.*", "jbc"};
    }
    if (fpga_type == QV_FPGA_MicroSemi) {
      return TFileFilter{"MicroSemi FPGA files (*.dat)|*.dat|all files|*.*", "dat"};
    }
    // With the FPGA type unknown, the patterns of both types are offered, and the default
    // extension is empty because no single suffix would suit both.
    return TFileFilter{
        "Altera FPGA files (*.jbc/.jb3)|*.jbc;*.jb3|MicroSemi FPGA files (*.dat)|*.dat|all "
        "files|*.*",
        ""};
  }
  return std::nullopt;
}

std::string ToQtFilter(std::string_view filter) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t bar = filter.find('|', start);
    fields.emplace_back(filter.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  std::string out;
  // Fields go in pairs, and a description left without patterns at the end is dropped:
  // a|*.x;*.y|b|*.* becomes a (*.x *.y);;b (*.*).
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    std::string patterns = fields[i + 1];
    std::replace(patterns.begin(), patterns.end(), ';', ' ');
    if (!out.empty()) out += ";;";
    out += fields[i] + " (" + patterns + ")";
  }
  return out;
}

// profi adds .jbc and .dat to the .jb3 and .da3 that are accepted regardless; an unknown type
// takes the extensions of both types.
std::vector<std::string> FpgaFileExts(uint8_t fpga_type, bool profi) {
  std::vector<std::string> exts;
  if (fpga_type == QV_FPGA_Altera) {
    if (profi) exts.push_back(".jbc");
    exts.push_back(".jb3");
  } else if (fpga_type == QV_FPGA_MicroSemi) {
    if (profi) exts.push_back(".dat");
    exts.push_back(".da3");
  } else {
    if (profi) exts.insert(exts.end(), {".jbc", ".dat"});
    exts.insert(exts.end(), {".jb3", ".da3"});
  }
  return exts;
}

std::string FileExtension(std::string_view path) {
  // Looks behind the last slash first, so a dot in a folder name isn't taken for an extension:
  // /a.b/file gives an empty text.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

bool FirmwareFileFits(std::string_view name, int filter_index, bool hrx, uint8_t connection) {
  if (FileExtension(name) != ".bin") return false;
  // A filter other than the first admits a .bin file whatever its board code.
  if (filter_index != 1) return true;
  if (hrx) return Holds(name, "hrx");
  switch (connection) {
    case con_Both:
      return Holds(name, "j2_w2_");
    case con_LAN:
      return Holds(name, "j2_w2_") || Holds(name, "j1_") || Holds(name, "j2_");
    case con_USB:
      return Holds(name, "j2_w2_") || Holds(name, "w2_");
    default:
      return false;
  }
}

// The extension is tested first and is strict, as is the j2_w2_ code for con_Both; the other
// missing codes are not. A connection outside the three needs no code.
TNeededName FirmwareNameNeeds(std::string_view name, bool hrx, uint8_t connection, bool j1) {
  if (FileExtension(name) != ".bin") return {"*.bin", true};
  if (hrx) return Holds(name, "hrx") ? TNeededName{} : TNeededName{"*HRX*.bin", false};
  switch (connection) {
    case con_LAN:
      if (j1) return Holds(name, "j1") ? TNeededName{} : TNeededName{"*J1_*.bin", false};
      return Holds(name, "j2") ? TNeededName{} : TNeededName{"*J2_*.bin", false};
    case con_USB:
      return Holds(name, "w2") ? TNeededName{} : TNeededName{"*W2_*.bin", false};
    case con_Both:
      return Holds(name, "j2_w2_") ? TNeededName{} : TNeededName{"J2_W2_*.bin", true};
    default:
      return {};
  }
}

// FileExtension takes .bin itself as the extension, so this name passes that test and fails on the
// code: con_USB yields *W2_*.bin.
std::string FirmwareCodeNeeds(bool hrx, uint8_t connection, bool j1) {
  // The patterns of a ".bin" name without any board code.
  return FirmwareNameNeeds(".bin", hrx, connection, j1).Needed;
}

TNeededName FpgaNameNeeds(std::string_view name, uint8_t fpga_type,
                          const std::vector<std::string>& exts, const std::string& default_ext) {
  // An unknown FPGA type gives no ground to rule out a file, so any name fits.
  if (fpga_type != QV_FPGA_Altera && fpga_type != QV_FPGA_MicroSemi) return {};
  const std::string ext = FileExtension(name);
  if (std::find(exts.begin(), exts.end(), ext) != exts.end()) return {};
  return {"*." + default_ext, true};
}

// For /fw/j2_w2_1_12_240305.bin the base name is j2_w2_1_12_240305; without its prefix it splits
// into 1, 12 and 240305, which are returned as text.
std::vector<std::string> SplitFirmwareFilename(const std::string& name, int log_id) {
  std::string s = BaseNameWithoutExtension(name);
  Log(log_id, "TMainForm.SplitFirmwareFilename " + name + " -> " + s);
  // The long prefix must be tried before j2_; otherwise w2 would be left over and read as the
  // major number.
  if (s.starts_with("j2_w2_")) {
    s.erase(0, 6);
  } else if (s.starts_with("j1_") || s.starts_with("j2_") || s.starts_with("w2_")) {
    s.erase(0, 3);
  } else {
    return Failure(log_id, "unknown prefix", "Unknown prefix");
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t bar = s.find('_', start);
    parts.push_back(s.substr(start, bar == std::string::npos ? bar : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // With fewer than three parts, parts[2] below would run past the end; parts after the third are
  // ignored.
  if (parts.size() < 3) {
    return Failure(log_id, "less than 3 substrings",
                   "Expected: <prefix>_<major>_<minor>_<date>.bin");
  }
  const struct {
    const char* label;
    const char* message;
  } numbers[] = {{"major", "Invalid major number "}, {"minor", "Invalid minor number "}};
  for (size_t i = 0; i < 2; ++i) {
    if (!DecimalNumber(parts[i])) {
      return Failure(log_id, std::string("invalid ") + numbers[i].label + "=" + parts[i],
                     numbers[i].message + parts[i]);
    }
    Log(log_id,
        std::string("TMainForm.SplitFirmwareFilename: ") + numbers[i].label + "=" + parts[i]);
  }
  const std::string& date = parts[2];
  // The length must be settled before the cuts below, since substr throws for a start beyond the
  // end.
  if (date.size() != 6) return Failure(log_id, "invalid date=" + date, "Invalid date " + date);
  const struct {
    const char* label;
    int low, high;
  } fields[] = {{"year", 23, 99}, {"month", 1, 12}, {"day", 1, 31}};
  for (size_t i = 0; i < 3; ++i) {
    const std::string digits = date.substr(2 * i, 2);
    const std::optional<int> value = DecimalNumber(digits);
    // Two digits per field: 240305 gives 24, 03 and 05, while a year of 22 falls below its low
    // limit of 23.
    if (!value || *value < fields[i].low || *value > fields[i].high) {
      return Failure(log_id, std::string("invalid date ") + fields[i].label + "=" + digits,
                     std::string("Invalid date ") + fields[i].label + " " + digits);
    }
    Log(log_id,
        std::string("TMainForm.SplitFirmwareFilename: date ") + fields[i].label + "=" + digits);
  }
  return {parts[0], parts[1], parts[2]};
}

}  // namespace qv
