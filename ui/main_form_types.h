// The main window's own enumerations and the edition the application title selects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

enum TUpFunction : uint8_t {
  ft_firmware = 0,  // firmware update
  ft_config = 1,    // firmware configuration
  ft_fpga = 2,      // FPGA update
  ft_factory = 3,   // switch to the factory partition (professional edition)
};

enum TUpConnection : uint8_t {
  con_Both = 0,
  con_LAN = 1,
  con_USB = 2,
};

// What the window is doing; only rs_Idle is idle, 3-6 are runs the progress timer waits for.
enum TUpRunState : uint8_t {
  rs_Idle = 0,
  rs_ReadDevice = 1,   // reading a newly selected device
  rs_ReadVersion = 2,  // re-reading a firmware version after a run
  rs_Firmware = 3,
  rs_Factory = 4,
  rs_Config = 5,
  rs_Fpga = 6,
};

inline bool IsRunState(uint8_t state) {
  return state >= rs_Firmware && state <= rs_Fpga;
}

// The edition words of the application title, searched case-sensitively.
struct TEditionFlags {
  bool Profi = false;  // "Profi": the professional functions
  bool Fpga = false;   // "FPGA": the FPGA-only edition
};

TEditionFlags EditionFlags(std::string_view title);

// title + "  - 1.0.0 2026-07-21".
std::string ProgramCaption(std::string_view title);
// What the caption and the about box add outside the professional edition: " - FPGA user code "
// + the FPGA image's text in the FPGA edition, else " - Firmware version " + the firmware
// images' text; nothing when that text is empty (no image built in).
std::string EditionVersionSuffix(const TEditionFlags& edition, const std::string& firmware_text,
                                 const std::string& fpga_text);

// Whether the edition offers the function (the connection), and the one it starts with
// otherwise.
bool EditionOffersFunction(const TEditionFlags& edition, int32_t function);
TUpFunction DefaultFunction(const TEditionFlags& edition);
bool EditionOffersConnection(const TEditionFlags& edition, int32_t connection);
TUpConnection DefaultConnection(const TEditionFlags& edition);

}  // namespace qv
