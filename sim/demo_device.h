// The demo's simulated ZRV2 device (zrv2-sim --usb, which scripts/run --simulated starts): what
// its two boards hold. The tests drive the program's windows against the same boards.
#pragma once

#include <cstdint>
#include <string>

#include "sim/board_core.h"

namespace qv::sim {

// The device's values, the same on both boards.
inline constexpr uint32_t kDeviceSerial = 0x1A2B3C4D;
inline constexpr char kDeviceNick[] = "Demo";
inline constexpr uint32_t kDevicePassword = 0x2468ACE0;  // i1: the demo's remote-login password
// The firmware both boards run, the one they run once switched to a programmed image, and the
// one their factory partition holds.
inline constexpr int kDeviceOldVersion = 114;
inline constexpr int kDeviceNewVersion = 130;
inline constexpr int kDeviceFactoryVersion = 102;
inline constexpr char kDeviceFactoryDate[] = "2024-03-11";

// A board of the device ("W2" USB, "J2" LAN) whose LAN board answers at ip: its version reports
// and a configuration as a device in use holds it (static address, CAN identifiers, 115200 baud,
// a PPI every second), which the configuration window takes as it stands.
BoardState DeviceBoardState(const std::string& board, const std::string& ip);

// The dotted address as the board stores it: the first octet in the least significant byte.
uint32_t AddressWord(const std::string& dotted);

}  // namespace qv::sim
