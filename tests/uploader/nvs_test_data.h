// What the simulated boards' NVS holds in the engine's end-to-end tests, the record a read of
// it gives, and the NVS commands a board took.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devicelib/ipv4.h"
#include "sim/board_core.h"
#include "uploader/flash_variables.h"

namespace qv::test {

// What a board's NVS holds in these tests: every item set, the nick name with a zero byte in
// it, the second string starting with one.
struct NvsContent {
  std::array<uint32_t, 16> Items;
  std::string Nick;
  std::string Reserved;
};

inline const NvsContent kOwnNvs{
    {0x1A2B3C4D, 0x5EC2E7AB, 0x1401A8C0, 0x00FFFFFF, 0xFFFFFFFF, 0x00010040, 0x00000123, 0x80000456,
     0xC0FFEE01, 1152, 0x00031234, 0x22111701, 12, 13, 14, 15},
    std::string("ABC\0xyz", 7),
    std::string("\0tail", 5)};
inline const NvsContent kPartnerNvs{
    {0x0BADF00D, 0x13572468, 0x1501A8C0, 0x00FFFFFF, 0x0101A8C0, 0x00000041, 0x00000321, 0x00000654,
     0xC0FFEE02, 96, 0x00020010, 7, 112, 113, 114, 115},
    "PARTNER",
    "reserved"};

inline void PutNvs(sim::BoardState& state, const NvsContent& nvs) {
  for (uint8_t n = 0; n < 16; ++n) {
    if (n == 5) {
      state.hard_feature = nvs.Items[5];
    } else {
      state.SetNvsInteger(n, nvs.Items[n]);
    }
  }
  state.SetNvsString(0, nvs.Nick);
  state.SetNvsString(1, nvs.Reserved);
}

// The record a read of the first `integers` items (the password only when asked, the strings
// unless hrx) gives.
inline TQV_FlashVariables ExpectedFlash(const NvsContent& nvs, int integers, bool password,
                                        bool hrx) {
  TQV_FlashVariables f;
  const auto item = [&](int n) { return n < integers ? nvs.Items[n] : 0xFFFFFFFFu; };
  f.SerialNumber = static_cast<int32_t>(item(0));
  if (hrx) {
    f.NickName = nvs.Nick.substr(0, nvs.Nick.find('\0'));
    return f;
  }
  f.Password = password ? item(1) : 0xFFFFFFFF;
  f.IPAddressValue = item(2);
  f.IPAddress = item(2) == 0xFFFFFFFF ? "" : IPToStr(item(2));
  f.SubnetmaskValue = item(3);
  f.Subnetmask = item(3) == 0xFFFFFFFF ? "" : IPToStr(item(3));
  f.GatewayValue = item(4);
  f.Gateway = item(4) == 0xFFFFFFFF ? "" : IPToStr(item(4));
  f.HardFeature32 = item(5);
  f.HardFeature = static_cast<uint16_t>(item(5));
  f.CANTxID = item(6);
  f.CANRxID = item(7);
  const auto upper = [&](int n) { return n < integers ? nvs.Items[n] : 0u; };
  f.Customer = upper(8);
  f.ReservedInt9 = upper(9);
  f.PPI = upper(10);
  f.FPGA = upper(11);
  f.i12 = upper(12);
  f.i13 = upper(13);
  f.i14 = upper(14);
  f.i15 = upper(15);
  f.NickName = nvs.Nick.substr(0, nvs.Nick.find('\0'));
  f.ReservedString1 = nvs.Reserved.substr(0, nvs.Reserved.find('\0'));
  return f;
}

// The commands of a board from the one at `from` on whose letter after 0x85 is one of letters.
inline std::vector<std::string> CommandsSince(const sim::BoardCore& core, size_t from,
                                              std::string_view letters) {
  std::vector<std::string> out;
  const std::vector<std::string> all = core.Commands();
  for (size_t i = from; i < all.size(); ++i) {
    const std::string& c = all[i];
    if (c.size() >= 2 && c[0] == '\x85' && letters.find(c[1]) != std::string_view::npos) {
      out.push_back(c);
    }
  }
  return out;
}

// The NVS reads ('E', 'G') a board took from the command at `from` on.
inline std::vector<std::string> NvsCommandsSince(const sim::BoardCore& core, size_t from) {
  return CommandsSince(core, from, "EG");
}

}  // namespace qv::test
