/*
 * Resets and compares configuration records and extracts the clock-monitoring mode from the
 * feature word. Equality is decided in one tied field list, which the difference test reuses once
 * both records are marked Valid.
 */
#include "uploader/flash_variables.h"

#include <tuple>

namespace qv {

void TQV_FlashVariables::Init() {
  *this = TQV_FlashVariables{};
}

void TQV_FlashVariables::Clear() {
  *this = TQV_FlashVariables{};
  // The member defaults are mostly all ones, so the zeros must follow the reset; Port keeps its
  // default.
  SerialNumber = 0;
  SerialNumberBE = 0;
  IPAddressBE = IPAddressValue = 0;
  SubnetmaskBE = SubnetmaskValue = 0;
  GatewayBE = GatewayValue = 0;
  HardFeature = HardFeatureBE = 0;
  CANRxIDBE = CANRxID = 0;
  CANTxIDBE = CANTxID = 0;
  PasswordBE = Password = 0;
}

bool TQV_FlashVariables::Equals(const TQV_FlashVariables& other) const {
  auto fields = [](const TQV_FlashVariables& f) {
    return std::tie(f.NickName, f.SerialNumber, f.IPAddress, f.Subnetmask, f.Gateway, f.HardFeature,
                    f.CANRxID, f.CANTxID, f.Password, f.Customer, f.HardFeature32, f.ReservedInt9,
                    f.ReservedString1, f.PPI, f.FPGA, f.i12, f.i13, f.i14, f.i15);
  };
  return fields(*this) == fields(other);
}

bool TQV_FlashVariables::Differs(const TQV_FlashVariables& other) const {
  return Valid && other.Valid && !Equals(other);
}

uint8_t TQV_FlashVariables::GetHardFeatureMode() const {
  // Bits 16 and 17: 0x00030000 yields 3, reported as 1.
  const uint8_t mode = (HardFeature32 >> 16) & 0x3;
  return mode == 3 ? 1 : mode;
}

}  // namespace qv
