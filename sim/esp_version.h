// The version text an ESP board sends in its version message (code 0x7001): five parts joined
// by " / ": the variant, the serial number in hex and the user ID, "FW: " with the board name,
// the version and the date, "HW: " with the FPGA version, and "IP: " with the board's IPv4
// address as a hex word whose least significant byte is the first octet. Written for the
// simulated board on its own, apart from the program's version parser.
#pragma once

#include <cstdint>
#include <string>

namespace qv::sim {

struct EspVersion {
  std::string variant = "ZRV2";  // "HRX3" on the HRX variant
  uint32_t serial = 0x1A2B3C4D;
  std::string board = "W2";  // USB board "W2", LAN board "J2", older LAN board "J1"
  int major = 1;
  int minor = 25;
  std::string date = "2025-07-21";
  std::string hardware = "221117.01";
  std::string ip;  // dotted IPv4; empty: the text has no IP part

  int Number() const { return major * 100 + minor; }
};

// E.g. "ZRV2 / 1A2B3C4D 1 / FW: W2-1.25_2025-07-21 / HW: 221117.01 / IP: 1401A8C0".
std::string EspVersionText(const EspVersion& version, uint8_t user);

}  // namespace qv::sim
