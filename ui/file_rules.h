// The rules of the firmware and FPGA file choice, as plain functions: the file dialog's filter
// for the function and device, which recent files fit, what a chosen file's name must hold and
// the parts of a firmware file name. File names are compared lower-cased, on the whole path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The LAN board as far as the firmware filter needs it.
enum class TLanBoardKind : uint8_t { None, J1, Other };

// The dialog's filter ("desc|patterns|desc|patterns", patterns split by ';') and its default
// extension (without the dot, empty for none).
struct TFileFilter {
  std::string Filter;
  std::string DefaultExt;
};

// The filter of a function (TUpFunction) and connection (TUpConnection); nothing where the
// dialog keeps its filter (configuration, factory, FPGA outside the professional edition).
std::optional<TFileFilter> FileFilterFor(uint8_t function, bool profi, bool hrx, uint8_t connection,
                                         TLanBoardKind lan, uint8_t fpga_type);

// "desc|p1;p2|..." as Qt's "desc (p1 p2);;...". The group is always appended: Qt takes its
// patterns only from a final "(...)". The file dialogs hide that group, so each description
// shows as written.
std::string ToQtFilter(std::string_view filter);

// The extensions (lower case, with the dot) the FPGA function accepts for a device FPGA type.
std::vector<std::string> FpgaFileExts(uint8_t fpga_type, bool profi);

// The extension of the path's file name, with the dot; empty without one.
std::string FileExtension(std::string_view path);

// Whether a recent file (lower-cased path) fits the firmware function: a ".bin" file, and with
// the specific filter (index 1) one whose name holds the board code of the device.
bool FirmwareFileFits(std::string_view name, int filter_index, bool hrx, uint8_t connection);

// What a chosen file's name lacks: the pattern it needs (empty when it fits) and whether the
// mismatch refuses the file outright (strict) or only asks.
struct TNeededName {
  std::string Needed;
  bool Strict = false;
};

TNeededName FirmwareNameNeeds(std::string_view name, bool hrx, uint8_t connection, bool j1);
// The board code a firmware file's name needs for the device and connection, as a pattern
// ("*W2_*.bin"); empty for a connection without one.
std::string FirmwareCodeNeeds(bool hrx, uint8_t connection, bool j1);
TNeededName FpgaNameNeeds(std::string_view name, uint8_t fpga_type,
                          const std::vector<std::string>& exts, const std::string& default_ext);

// Major, minor and date of a firmware file name "<prefix>_<major>_<minor>_<yymmdd>.bin"
// (lower-cased path), or one entry: the error message. Each step is logged to log_id.
std::vector<std::string> SplitFirmwareFilename(const std::string& name, int log_id);

}  // namespace qv
