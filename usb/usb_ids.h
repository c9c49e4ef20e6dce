// USB identities (vendor and product IDs) of the ZRV2 family.
//
// The maker's IDs are configuration constants: the values below are placeholders to be set to
// the maker's assignments. Espressif's default identity is fixed.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr uint16_t kMakerVendorId = 0x2F5A;      // placeholder
inline constexpr uint16_t kColdfireProductId = 0x0101;  // placeholder
inline constexpr uint16_t kEspBoardProductId = 0x0102;  // placeholder
inline constexpr uint16_t kHidProductId = 0x0103;       // placeholder

inline constexpr uint16_t kMakerOldVendorId = 0x2F59;        // placeholder
inline constexpr uint16_t kOldHidProductId = 0x0001;         // placeholder
inline constexpr uint16_t kOldBootloaderProductId = 0x0002;  // placeholder

inline constexpr uint16_t kEspressifVendorId = 0x303A;
inline constexpr uint16_t kEspressifProductId = 0x4001;

// True for the two identities of the ESP board: Espressif's default and the maker's vendor ID
// with the ESP-board product ID.
constexpr bool IsEspUsbDevice(uint16_t vid, uint16_t pid) {
  return (vid == kEspressifVendorId && pid == kEspressifProductId) ||
         (vid == kMakerVendorId && pid == kEspBoardProductId);
}

}  // namespace qv
