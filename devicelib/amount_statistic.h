// Fill statistic of a buffer: the current amount and its peaks.
#pragma once

#include <cstdint>

#include "devicelib/date_time.h"

namespace qv {

struct TAmountStatistic {
  uint32_t Amount = 0;
  uint32_t PeakSinceZero = 0;  // highest amount since the amount was last 0
  uint32_t OverallPeak = 0;    // highest amount since the last ResetPeak
  TDateTime OverallPeakTime = 0;
  bool PeakChanged = false;  // the overall peak changed or was reset
  int32_t ResetCount = 0;
  TDateTime ResetTime = 0;

  void Clear() { *this = TAmountStatistic{}; }

  // On the ring buffers' hot path: the clock is read only when the overall peak grows.
  void SetAmount(uint32_t amount) {
    Amount = amount;
    if (amount == 0) {
      PeakSinceZero = 0;
    } else if (amount > PeakSinceZero) {
      PeakSinceZero = amount;
    }
    if (OverallPeak < PeakSinceZero) {
      OverallPeak = PeakSinceZero;
      OverallPeakTime = Now();
      PeakChanged = true;
    }
  }

  void ResetPeak() {
    ++ResetCount;
    ResetTime = Now();
    OverallPeak = 0;
    OverallPeakTime = 0;
    PeakChanged = true;
  }
};

}  // namespace qv
