#include "ui/main_form_types.h"

#include "ui/program_identity.h"

namespace qv {

TEditionFlags EditionFlags(std::string_view title) {
  return {title.find("Profi") != std::string_view::npos,
          title.find("FPGA") != std::string_view::npos};
}

std::string ProgramCaption(std::string_view title) {
  return std::string(title) + "  - " + kProgramVersion + " " + kProgramDate;
}

std::string EditionVersionSuffix(const TEditionFlags& edition, const std::string& firmware_text,
                                 const std::string& fpga_text) {
  // Without a built-in image there is no version to name.
  if (edition.Profi) return {};
  if (edition.Fpga) return fpga_text.empty() ? std::string() : " - FPGA user code " + fpga_text;
  return firmware_text.empty() ? std::string() : " - Firmware version " + firmware_text;
}

// The FPGA edition shows no function choice: it runs the FPGA update alone. The standard
// edition hides the FPGA update and the factory switch.
bool EditionOffersFunction(const TEditionFlags& edition, int32_t function) {
  if (edition.Fpga) return function == ft_fpga;
  if (edition.Profi) return function >= ft_firmware && function <= ft_factory;
  return function == ft_firmware || function == ft_config;
}

TUpFunction DefaultFunction(const TEditionFlags& edition) {
  return edition.Fpga ? ft_fpga : ft_firmware;
}

// The FPGA edition shows neither the connection choice nor the LAN list: it runs over USB. The
// settings file beside the executable is shared with the other editions, so a stored LAN or
// Both would leave it on a connection it cannot show.
bool EditionOffersConnection(const TEditionFlags& edition, int32_t connection) {
  if (edition.Fpga) return connection == con_USB;
  return true;
}

TUpConnection DefaultConnection(const TEditionFlags& edition) {
  return edition.Fpga ? con_USB : con_Both;
}

}  // namespace qv
