/*
 * Builds the starting state of a demo board. The same serial and address go into both the version
 * records and the numbered NVS integers, so the two views agree. AddressWord packs the addresses
 * for the integers.
 */
#include "sim/demo_device.h"

#include <algorithm>
#include <cstdlib>

namespace qv::sim {
namespace {

constexpr uint32_t kHardFeatureStaticIp = 1u << 6;  // i5 bit 6: the LAN board's address is i2
constexpr uint32_t kCanTxId = 0x181;                // i6, standard frame format
constexpr uint32_t kCanRxId = 0x201;                // i7
constexpr uint32_t kCustomer = 0;                   // i8
constexpr uint32_t kBaudRateBy100 = 1152;           // i9: 115200 baud
constexpr uint32_t kPpiEverySecond = 9u << 16;      // i10: interval 1 s, offset 0, not per user

}  // namespace

uint32_t AddressWord(const std::string& dotted) {
  uint32_t word = 0;
  int shift = 0;
  size_t at = 0;
  while (at <= dotted.size() && shift < 32) {
    const size_t dot = std::min(dotted.find('.', at), dotted.size());
    word |= static_cast<uint32_t>(std::atoi(dotted.substr(at, dot - at).c_str()) & 0xFF) << shift;
    shift += 8;
    // After the last part this lies past the string's end, which stops the loop.
    at = dot + 1;
  }
  return word;
}

BoardState DeviceBoardState(const std::string& board, const std::string& ip) {
  BoardState state;
  EspVersion version;
  version.serial = kDeviceSerial;
  version.board = board;
  // Versions are held as major times 100 plus minor, so 512 would split into 5 and 12.
  version.major = kDeviceOldVersion / 100;
  version.minor = kDeviceOldVersion % 100;
  version.ip = ip;
  state.version = version;
  // Copied from the running version, so only the number differs; the factory copy below also gets
  // its own date.
  EspVersion programmed = version;
  programmed.major = kDeviceNewVersion / 100;
  programmed.minor = kDeviceNewVersion % 100;
  state.programmed_version = programmed;
  EspVersion factory = version;
  factory.major = kDeviceFactoryVersion / 100;
  factory.minor = kDeviceFactoryVersion % 100;
  factory.date = kDeviceFactoryDate;
  state.factory_version = factory;
  state.SetNvsInteger(0, kDeviceSerial);
  state.SetNvsInteger(1, kDevicePassword);
  state.SetNvsInteger(2, AddressWord(ip));
  state.SetNvsInteger(3, AddressWord("255.0.0.0"));
  state.SetNvsInteger(4, AddressWord("127.0.0.1"));
  state.SetNvsInteger(5, kHardFeatureStaticIp);
  state.SetNvsInteger(6, kCanTxId);
  state.SetNvsInteger(7, kCanRxId);
  state.SetNvsInteger(8, kCustomer);
  state.SetNvsInteger(9, kBaudRateBy100);
  state.SetNvsInteger(10, kPpiEverySecond);
  state.SetNvsInteger(11, kFpgaUserCode);  // the code the FPGA reports
  for (uint8_t n = 12; n <= 15; ++n) state.SetNvsInteger(n, 0);
  state.SetNvsString(0, kDeviceNick);
  return state;
}

}  // namespace qv::sim
