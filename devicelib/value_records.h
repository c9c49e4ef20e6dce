// Small value records of typed reports and the FHR table, and the demo record texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "devicelib/format_settings.h"

namespace qv {

struct TPhaseValue {
  int64_t Whole = 0;
  double Fraction = 0.0;
};

double PhaseToFloat(const TPhaseValue& phase);
std::string PhaseToText(const TPhaseValue& phase);

struct TFHRItem {
  double Value1 = 0.0;
  double Value2 = 0.0;
  long double Factor = 1.0L;
  bool Flag = false;
};

constexpr int kFHRItemCount = 24;

// The FHR table kept by each base device. The base device adds its own read-state fields.
struct TFHRSettings {
  std::array<TFHRItem, kFHRItemCount> Items{};
  int32_t FlagCount = 0;
  TFormatSettings FormatSettings;
  bool Trailing = false;
};

void InitFHRItem(TFHRItem& item);
std::string FHRFloatToText(double value, const TFormatSettings& fs);
std::string FHRItemToText(const TFHRItem& item, const TFormatSettings& fs);
void UpdateFHRFactor(TFHRItem& item);
void InitFHRSettings(TFHRSettings& settings);
std::string FHRSettingsToText(const TFHRSettings& settings);
void UpdateFHRSettings(TFHRSettings& settings);

// Divisor 0 is taken as 1 (unscaled).
void DecodeScaledValues(std::array<double, 24>& out, std::string_view bytes, int32_t divisor);

std::string DemoValuesToText(std::string_view record);
std::string DemoMessageToText(std::string_view record);

}  // namespace qv
