// Reading the settings file's numbered lists at start-up: each entry is found by its name, so
// the cost grows with the entries, not with their square.
#include <benchmark/benchmark.h>

#include <string>

#include "ui/app_settings.h"
#include "ui/settings_keys.h"

namespace {

void BM_ReadNumberedList(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  qv::TAppSettings filled;
  for (int i = 0; i < n; ++i) {
    filled.WriteString(qv::keys::NumberedKey(qv::keys::IPPrefix, i), "127.0.0.1");
  }
  for (auto _ : state) {
    int found = 0;
    for (int i = 0; i < n; ++i) {
      found += filled.FindValue(qv::keys::NumberedKey(qv::keys::IPPrefix, i)).has_value();
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_ReadNumberedList)->RangeMultiplier(4)->Range(512, 32768)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
