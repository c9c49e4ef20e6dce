/*
 * Checks the record of a board's stored settings without any device: its two starting states, its
 * comparisons, the fields packed into its words and the table that orders its writes. Init gives
 * the state before a read, with all-ones marks in several fields, while Clear gives a zeroed
 * record that the other tests start from. Equals looks at the stored values alone, and Differs
 * adds the condition that both records were read. The bit tests set a whole word and then read one
 * part, so a mask that reaches into a neighbour shows up.
 */
#include "uploader/flash_variables.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace qv {
namespace {

// The order matters: Init runs first and leaves all-ones marks in the serial number, password, CAN
// identifiers and hard features, so the zeroes checked after Clear cannot be leftovers of a fresh
// record.
TEST(FlashVariables, InitMarksNotReadAndClearZeroes) {
  TQV_FlashVariables f;
  f.Valid = true;
  f.Customer = 9;
  f.NickName = "x";
  f.Init();
  EXPECT_FALSE(f.Valid);
  EXPECT_EQ(f.SerialNumber, -1);
  EXPECT_EQ(f.Password, 0xFFFFFFFFu);
  EXPECT_EQ(f.CANRxID, 0xFFFFFFFFu);
  EXPECT_EQ(f.CANTxID, 0xFFFFFFFFu);
  EXPECT_EQ(f.IPAddressValue, 0xFFFFFFFFu);
  EXPECT_EQ(f.HardFeature, 0xFFFF);
  EXPECT_EQ(f.HardFeatureBE, 0xFFFF);
  EXPECT_EQ(f.Customer, 0u);
  EXPECT_EQ(f.HardFeature32, 0u);
  EXPECT_EQ(f.PPI, 0u);
  EXPECT_TRUE(f.NickName.empty());
  EXPECT_EQ(f.Port, 1024);
  // The same port with its two bytes exchanged: 1024 is 0x0400, which swapped reads 0x0004.
  EXPECT_EQ(f.PortBE, 4);

  f.Clear();
  // Each value is widened to uint32_t so that the signed serial number and the 16-bit features fit
  // in one list. The port is left out because Clear puts it back to 1024 instead of zero.
  for (uint32_t v : {static_cast<uint32_t>(f.SerialNumber),
                     f.SerialNumberBE,
                     f.IPAddressBE,
                     f.IPAddressValue,
                     f.SubnetmaskBE,
                     f.SubnetmaskValue,
                     f.GatewayBE,
                     f.GatewayValue,
                     uint32_t{f.HardFeature},
                     uint32_t{f.HardFeatureBE},
                     f.CANRxIDBE,
                     f.CANRxID,
                     f.CANTxIDBE,
                     f.CANTxID,
                     f.PasswordBE,
                     f.Password,
                     f.Customer,
                     f.HardFeature32,
                     f.ReservedInt9,
                     f.PPI,
                     f.FPGA,
                     f.i12,
                     f.i13,
                     f.i14,
                     f.i15,
                     f.WriteMask}) {
    EXPECT_EQ(v, 0u);
  }
  EXPECT_EQ(f.Port, 1024);
  EXPECT_EQ(f.PortBE, 4);
  EXPECT_FALSE(f.Valid || f.ClearAll || f.WritePassword);
}

using TChange = std::function<void(TQV_FlashVariables&)>;

TEST(FlashVariables, EqualsComparesTheStoreNotTheBookkeeping) {
  TQV_FlashVariables base;
  base.Clear();
  base.IPAddress = "192.168.1.10";
  base.IPAddressValue = 0x0A01A8C0;

  const TChange ignored[] = {
      [](auto& f) { f.IPAddressValue = 1; },  // the dotted text decides
      [](auto& f) { f.SubnetmaskValue = 1; }, [](auto& f) { f.GatewayValue = 1; },
      [](auto& f) { f.Valid = true; },        [](auto& f) { f.WriteMask = 0xFFFF; },
      [](auto& f) { f.ClearAll = true; },     [](auto& f) { f.WritePassword = true; },
      [](auto& f) { f.Port = 80; },           [](auto& f) { f.PortBE = 1; },
      [](auto& f) { f.SerialNumberBE = 1; },  [](auto& f) { f.IPAddressBE = 1; },
      [](auto& f) { f.HardFeatureBE = 1; },   [](auto& f) { f.CANRxIDBE = 1; },
      [](auto& f) { f.CANTxIDBE = 1; },       [](auto& f) { f.PasswordBE = 1; },
  };
  // Each change is made to a new copy of the base, so a failure points to one field, and the index
  // printed is its place in the list.
  for (size_t i = 0; i < std::size(ignored); ++i) {
    TQV_FlashVariables other = base;
    ignored[i](other);
    EXPECT_TRUE(base.Equals(other)) << "ignored change " << i;
  }

  // Every value here differs from what the base holds, zero or empty for all but the address. A
  // field newly added to Equals belongs in this list, and one kept out of it in the list above.
  const TChange compared[] = {
      [](auto& f) { f.NickName = "zrv2"; },
      [](auto& f) { f.SerialNumber = 1; },
      [](auto& f) { f.IPAddress = "192.168.1.11"; },
      [](auto& f) { f.Subnetmask = "255.255.0.0"; },
      [](auto& f) { f.Gateway = "192.168.1.1"; },
      [](auto& f) { f.HardFeature = 0x40; },
      [](auto& f) { f.CANRxID = 0x80000001; },
      [](auto& f) { f.CANTxID = 2; },
      [](auto& f) { f.Password = 0x1234; },
      [](auto& f) { f.Customer = 3; },
      [](auto& f) { f.HardFeature32 = 0x100; },
      [](auto& f) { f.ReservedInt9 = 1152; },
      [](auto& f) { f.ReservedString1 = "r"; },
      [](auto& f) { f.PPI = 1; },
      [](auto& f) { f.FPGA = 1; },
      [](auto& f) { f.i12 = 1; },
      [](auto& f) { f.i13 = 1; },
      [](auto& f) { f.i14 = 1; },
      [](auto& f) { f.i15 = 1; },
  };
  for (size_t i = 0; i < std::size(compared); ++i) {
    TQV_FlashVariables other = base;
    compared[i](other);
    EXPECT_FALSE(base.Equals(other)) << "compared change " << i;
  }
}

// Differs needs Valid on both sides. The serial numbers 77 and -1 are unlike, yet the answer is
// false in both directions because one record was never read; between two read records, 77 against
// 78 is a difference.
TEST(FlashVariables, OnlyTwoReadRecordsDiffer) {
  TQV_FlashVariables read;
  read.Clear();
  read.Valid = true;
  read.SerialNumber = 77;
  TQV_FlashVariables not_read;
  not_read.Init();
  EXPECT_FALSE(read.Differs(not_read));
  EXPECT_FALSE(not_read.Differs(read));

  TQV_FlashVariables other = read;
  EXPECT_FALSE(read.Differs(other));
  other.SerialNumber = 78;
  EXPECT_TRUE(read.Differs(other));
}

TEST(FlashVariables, HardFeatureBits) {
  TQV_FlashVariables f;
  f.Clear();
  // Bits 16 and 17 hold the mode, and bit 16 wins when both are set, so 0x00030000 gives 1 and not
  // 3. The last word sets all bits except these two and still gives 0.
  const std::pair<uint32_t, uint8_t> modes[] = {
      {0x00000000, 0}, {0x00010000, 1}, {0x00020000, 2}, {0x00030000, 1}, {0xFFFCFFFF, 0},
  };
  for (const auto& [word, mode] : modes) {
    f.HardFeature32 = word;
    EXPECT_EQ(f.GetHardFeatureMode(), mode) << std::hex << word;
  }
  f.HardFeature32 = 0x89ABCDEF;
  // The middle 16 bits, 8 to 23: shifting 0x89ABCDEF right by 8 leaves 0x89ABCD, whose low half is
  // 0xABCD.
  EXPECT_EQ(f.GetHardFeatureWord(), 0xABCD);
  EXPECT_EQ(f.GetHardFeatureHighByte(), 0x89);  // bit 31 set: 137, not negative

  // The switches are read from the 16-bit field, not from HardFeature32.
  f.HardFeature32 = 0xFF;
  f.HardFeature = 0;
  EXPECT_FALSE(f.GetBaudRateFeature());
  EXPECT_FALSE(f.IsStaticIP());
  f.HardFeature = 0x08;
  EXPECT_TRUE(f.GetBaudRateFeature());
  EXPECT_FALSE(f.IsStaticIP());
  f.HardFeature = 0x40;
  EXPECT_TRUE(f.IsStaticIP());
  EXPECT_FALSE(f.GetBaudRateFeature());
}

TEST(FlashVariables, PPISettersKeepTheOtherBits) {
  TQV_FlashVariables f;
  f.Clear();
  f.PPI = 0xABC0FFFF;
  // The mode takes four bits, 16 to 19, so 0x1F is cut to 15 and the digits ABC above it stay.
  f.SetPPIMode(0x1F);
  EXPECT_EQ(f.GetPPIMode(), 15u);
  EXPECT_EQ(f.PPI, 0xABCFFFFFu);

  f.PPI = 0xFFF38000;
  // The value has 15 bits: 40000 is 0x9C40, and without its top bit 0x1C40, or 7232. Bit 15 is the
  // flag, which the setter must not touch.
  f.SetPPIValue(40000);
  EXPECT_EQ(f.GetPPIValue(), 7232u);
  EXPECT_EQ(f.PPI, 0xFFF38000u | 7232u);
  EXPECT_TRUE(f.GetPPIFlag());

  f.SetPPIFlag(false);
  EXPECT_EQ(f.PPI, 0xFFF30000u | 7232u);
  f.SetPPIFlag(true);
  EXPECT_EQ(f.PPI, 0xFFF38000u | 7232u);
}

TEST(FlashVariables, BaudRateDropsTheRemainder) {
  TQV_FlashVariables f;
  f.Clear();
  // The rate is kept in ReservedInt9 in units of 100, so 115250 becomes 1152 and reads back as
  // 115200, and a rate below 100 becomes 0.
  f.SetBaudRate(115250);
  EXPECT_EQ(f.ReservedInt9, 1152u);
  EXPECT_EQ(f.GetBaudRate(), 115200u);
  f.SetBaudRate(99);
  EXPECT_EQ(f.GetBaudRate(), 0u);
  f.ReservedInt9 = 0x3000000;  // 32-bit arithmetic wraps: 0x12C000000 loses its top bit
  EXPECT_EQ(f.GetBaudRate(), 0x2C000000u);
}

TEST(FlashVariables, WriteOrderAndTheCrossedCanBits) {
  // Bits 6 and 7 are crossed against items i7 and i6: receive first by bit, transmit by item.
  EXPECT_EQ(kFlashWriteOrder[6].Bit, 0x80u);
  EXPECT_EQ(kFlashWriteOrder[6].Item, 6);
  EXPECT_EQ(kFlashWriteOrder[7].Bit, 0x40u);
  EXPECT_EQ(kFlashWriteOrder[7].Item, 7);
  EXPECT_EQ(fwb_CANRxID, 0x40u);
  EXPECT_EQ(fwb_CANTxID, 0x80u);

  std::set<uint32_t> bits;
  std::set<int> int_items;
  std::set<int> string_items;
  for (const auto& item : kFlashWriteOrder) {
    // This test would also pass for a zero Bit; the sets show that the bits and items do not
    // repeat, since a duplicate would make them smaller than 18 and 16.
    EXPECT_EQ(item.Bit & (item.Bit - 1), 0u);  // one bit each
    bits.insert(item.Bit);
    (item.IsString ? string_items : int_items).insert(item.Item);
  }
  EXPECT_EQ(bits.size(), 18u);
  EXPECT_EQ(bits.count(fwb_Port), 0u);  // the port has no item
  EXPECT_EQ(int_items.size(), 16u);
  EXPECT_EQ(string_items, (std::set<int>{0, 1}));
  // Strings come after i7 and i8; i9 after s1.
  EXPECT_TRUE(kFlashWriteOrder[8].IsString && kFlashWriteOrder[8].Item == 0);
  EXPECT_TRUE(kFlashWriteOrder[10].IsString && kFlashWriteOrder[10].Item == 1);
  EXPECT_EQ(kFlashWriteOrder[11].Bit, 0x800u);
}

}  // namespace
}  // namespace qv
