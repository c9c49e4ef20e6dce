// Reading the settings file's numbered lists at start-up: the entries are found in one pass over
// the lines, so the cost grows with the lines, not with their square, and not with the count
// (a huge count, and entries with gaps in their numbers, cost no more).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <string>

#include "ui/app_settings.h"
#include "ui/settings_keys.h"

namespace {

// n entries, every other number left out, under the largest count a file may give.
void BM_ReadNumberedList(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  qv::TAppSettings filled;
  for (int i = 0; i < n; ++i) {
    filled.WriteString(qv::keys::NumberedKey(qv::keys::IPPrefix, 2 * i), "127.0.0.1");
  }
  for (auto _ : state) {
    const auto values =
        filled.NumberedValues(qv::keys::IPPrefix, std::numeric_limits<int32_t>::max());
    benchmark::DoNotOptimize(values.size());
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_ReadNumberedList)->RangeMultiplier(4)->Range(512, 32768)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
