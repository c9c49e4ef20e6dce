// The configuration of one ZRV2 board as its non-volatile store (NVS) holds it: sixteen 32-bit
// items i0..i15 and two strings s0, s1, plus bookkeeping. A plain value, copied freely.
//
// Password (i1) is the board's remote-login secret: nothing here turns the record into text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qv {

// Bits of TQV_FlashVariables::WriteMask. The two CAN identifiers run crosswise: bit 6 selects
// the receive identifier (item i7), bit 7 the transmit identifier (item i6).
enum TQV_FlashWriteBit : uint32_t {
  fwb_SerialNumber = 0x1,        // i0
  fwb_Password = 0x2,            // i1, sent only when WritePassword is set as well
  fwb_IPAddress = 0x4,           // i2
  fwb_Subnetmask = 0x8,          // i3
  fwb_Gateway = 0x10,            // i4
  fwb_HardFeature = 0x20,        // i5
  fwb_CANRxID = 0x40,            // i7
  fwb_CANTxID = 0x80,            // i6
  fwb_NickName = 0x100,          // s0
  fwb_Port = 0x200,              // no item: never sent
  fwb_Customer = 0x400,          // i8
  fwb_ReservedInt9 = 0x800,      // i9
  fwb_ReservedString1 = 0x1000,  // s1
  fwb_PPI = 0x2000,              // i10
  fwb_FPGA = 0x4000,             // i11
  fwb_i12 = 0x8000,
  fwb_i13 = 0x10000,
  fwb_i14 = 0x20000,
  fwb_i15 = 0x40000,
};

// One NVS item a configuration write may send.
struct TQV_FlashWriteItem {
  uint32_t Bit;   // its WriteMask bit
  bool IsString;  // s<Item> rather than i<Item>
  uint8_t Item;
};

// The order in which a write visits the items (bit 9, Port, has no item and is absent).
inline constexpr std::array<TQV_FlashWriteItem, 18> kFlashWriteOrder = {{
    {fwb_SerialNumber, false, 0},
    {fwb_Password, false, 1},
    {fwb_IPAddress, false, 2},
    {fwb_Subnetmask, false, 3},
    {fwb_Gateway, false, 4},
    {fwb_HardFeature, false, 5},
    {fwb_CANTxID, false, 6},
    {fwb_CANRxID, false, 7},
    {fwb_NickName, true, 0},
    {fwb_Customer, false, 8},
    {fwb_ReservedString1, true, 1},
    {fwb_ReservedInt9, false, 9},
    {fwb_PPI, false, 10},
    {fwb_FPGA, false, 11},
    {fwb_i12, false, 12},
    {fwb_i13, false, 13},
    {fwb_i14, false, 14},
    {fwb_i15, false, 15},
}};

constexpr uint16_t kBoardCommandPort = 1024;

struct TQV_FlashVariables {
  bool Valid = false;
  uint32_t WriteMask = 0;
  bool ClearAll = false;
  std::string NickName;       // s0, at most 40 characters
  int32_t SerialNumber = -1;  // i0
  uint32_t SerialNumberBE = 0xFFFFFFFF;
  std::string IPAddress;  // i2 as dotted text
  uint32_t IPAddressBE = 0xFFFFFFFF;
  uint32_t IPAddressValue = 0xFFFFFFFF;  // i2
  std::string Subnetmask;                // i3 as dotted text
  uint32_t SubnetmaskBE = 0xFFFFFFFF;
  uint32_t SubnetmaskValue = 0xFFFFFFFF;  // i3
  std::string Gateway;                    // i4 as dotted text
  uint32_t GatewayBE = 0xFFFFFFFF;
  uint32_t GatewayValue = 0xFFFFFFFF;  // i4
  uint16_t Port = kBoardCommandPort;
  uint16_t PortBE = 4;
  uint16_t HardFeature = 0xFFFF;  // low 16 bits of HardFeature32 after a read
  uint16_t HardFeatureBE = 0xFFFF;
  uint32_t CANRxIDBE = 0xFFFFFFFF;
  uint32_t CANRxID = 0xFFFFFFFF;  // i7; bit 31 = extended frame format
  uint32_t CANTxIDBE = 0xFFFFFFFF;
  uint32_t CANTxID = 0xFFFFFFFF;  // i6
  uint32_t PasswordBE = 0xFFFFFFFF;
  uint32_t Password = 0xFFFFFFFF;  // i1; 0xFFFFFFFF = not read
  bool WritePassword = false;
  uint32_t Customer = 0;        // i8
  uint32_t HardFeature32 = 0;   // i5
  uint32_t ReservedInt9 = 0;    // i9: baud rate / 100
  std::string ReservedString1;  // s1
  uint32_t PPI = 0;             // i10
  uint32_t FPGA = 0;            // i11
  uint32_t i12 = 0;
  uint32_t i13 = 0;
  uint32_t i14 = 0;
  uint32_t i15 = 0;

  // Not read: the numbers a read fills are all ones, i8 upward 0. The default state.
  void Init();
  // All numbers 0: an empty configuration to show.
  void Clear();
  // Every NVS-backed field equal; the numeric network values, the BE copies and the
  // bookkeeping flags are not compared.
  bool Equals(const TQV_FlashVariables& other) const;
  // Both read (Valid) and not Equals.
  bool Differs(const TQV_FlashVariables& other) const;

  bool GetBaudRateFeature() const { return (HardFeature & 0x08) != 0; }
  bool IsStaticIP() const { return (HardFeature & 0x40) != 0; }
  uint16_t GetHardFeatureWord() const { return static_cast<uint16_t>(HardFeature32 >> 8); }
  // Reference-clock monitoring: 0 off, 1, 2; 3 counts as 1.
  uint8_t GetHardFeatureMode() const;
  uint8_t GetHardFeatureHighByte() const { return static_cast<uint8_t>(HardFeature32 >> 24); }

  uint32_t GetPPIValue() const { return PPI & 0x7FFF; }
  void SetPPIValue(uint32_t value) { PPI = (PPI & ~0x7FFFu) | (value & 0x7FFF); }
  bool GetPPIFlag() const { return (PPI & 0x8000) != 0; }
  void SetPPIFlag(bool on) { PPI = on ? (PPI | 0x8000u) : (PPI & ~0x8000u); }
  uint32_t GetPPIMode() const { return (PPI >> 16) & 0xF; }
  void SetPPIMode(uint32_t value) { PPI = (PPI & ~0xF0000u) | ((value & 0xF) << 16); }

  uint32_t GetBaudRate() const { return ReservedInt9 * 100; }
  void SetBaudRate(uint32_t value) { ReservedInt9 = value / 100; }
};

}  // namespace qv
