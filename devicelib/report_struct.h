// One decoded report in typed form: an error, a message, or up to 24 phases, floats or
// 32-bit integer pairs. The setters never fail: data that does not fit makes an Error record
// with QV_Err_BadFormat.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "devicelib/types.h"
#include "devicelib/value_records.h"

namespace qv {

enum TQV_ReportKind : uint8_t {
  rk_None = 0,
  rk_Error = 1,
  rk_Message = 2,
  rk_Phase = 3,
  rk_Double = 4,
  rk_Int32 = 5,
};

inline constexpr int kReportStructDataSize = 496;
inline constexpr int kReportStructMaxValues = 24;
inline constexpr int kPhaseValueSize = 16;  // whole part and fraction, 8 bytes each

// Values are stored little-endian in Data: phases as the whole part then the fraction.
struct TQV_ReportStruct {
  uint8_t Kind = rk_None;
  QV_Result Result = QV_No_Err;
  uint16_t Header = 0;
  int32_t Length = 0;
  int64_t Time = 0;
  std::array<uint8_t, kReportStructDataSize> Data{};
  std::string DumpText;  // cache of ReportStructToText
  std::string SecondText;
};

void ReportStructClear(TQV_ReportStruct& report);
uint8_t ReportStructKind(const TQV_ReportStruct& report);
// Empty above 5.
std::string ReportKindToText(uint8_t kind);

void ReportStructSetError(TQV_ReportStruct& report, QV_Result result, std::string_view text);
// The first `length` bytes of data.
void ReportStructSetMessage(TQV_ReportStruct& report, uint16_t code, int32_t length,
                            std::string_view data);
void ReportStructSetMessage7016(TQV_ReportStruct& report, uint32_t value);
// `length` bytes of little-endian floats.
void ReportStructSetDoubleData(TQV_ReportStruct& report, uint16_t code, int32_t length,
                               std::string_view data);
void ReportStructSetDoubles(TQV_ReportStruct& report, uint16_t code, int32_t count,
                            std::span<const double> values);
// Each 8-byte slot gives two 32-bit values, the low half first.
void ReportStructSetInt32Values(TQV_ReportStruct& report, uint16_t code, int32_t count,
                                std::span<const uint64_t> slots);
void ReportStructSetPhases(TQV_ReportStruct& report, uint16_t code, int32_t count,
                           std::span<const TPhaseValue> phases);
void ReportStructSetTime(TQV_ReportStruct& report, int64_t ms);

std::string ReportStructData(const TQV_ReportStruct& report);
std::string ReportStructErrorText(const TQV_ReportStruct& report);
uint16_t ReportStructData16(const TQV_ReportStruct& report);
uint32_t ReportStructData32(const TQV_ReportStruct& report);
int ReportStructValueCount(const TQV_ReportStruct& report);
// Values by index, 0 .. ReportStructValueCount - 1.
TPhaseValue ReportStructPhase(const TQV_ReportStruct& report, int index);
double ReportStructDouble(const TQV_ReportStruct& report, int index);
uint32_t ReportStructInt32(const TQV_ReportStruct& report, int index);

// Built once and cached in DumpText.
const std::string& ReportStructToText(TQV_ReportStruct& report);

}  // namespace qv
