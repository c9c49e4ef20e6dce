// A block transfer of a 1 MiB image to the simulated LAN board over loopback, timed from the
// block start to the stop's answer, against the bound the protocol sets: ceil(size / 1440)
// chunks, each at least 20 ms after the one before (the first 20 ms after the start).
// Target: within 5 % of the bound.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/lan_board_start.h"
#include "lan/network_device.h"
#include "sim/board_core.h"
#include "sim/lan_board.h"

namespace qv {
namespace {

constexpr size_t kImageBytes = 1048576;
constexpr size_t kChunkBytes = 1440;

void BM_BlockTransfer1MiB(benchmark::State& state) {
  sim::BoardCore core;
  std::unique_ptr<sim::LanBoard> board = bench::StartLanBoard(core, 240, 254);
  if (!board) {
    state.SkipWithError("no free 127.0.0.N for the board");
    return;
  }
  TQV_NetworkDevice device(-1, -1, nullptr, false, board->Ip(), "");
  std::string image(kImageBytes, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13);
  const size_t chunks = (kImageBytes + kChunkBytes - 1) / kChunkBytes;
  const TQV_LanTimings timings;
  const double bound_ms = static_cast<double>(chunks) * timings.BlockChunkDelayMs;

  double measured_ms = 0;
  // The shortest and the mean time between two chunks leaving (a chunk leaves at the end of
  // its Continue): the pacing promises at least the chunk delay.
  double min_gap_ms = 1e9;
  double mean_gap_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bool ok = device.BlockTransferStart(kImageBytes, 0, false);
    auto last_sent = std::chrono::steady_clock::now();
    const auto first_sent = last_sent;
    for (size_t at = 0; ok && at < image.size(); at += kChunkBytes) {
      ok = device.BlockTransferContinue(std::string_view(image).substr(at, kChunkBytes));
      const auto now = std::chrono::steady_clock::now();
      min_gap_ms =
          std::min(min_gap_ms, std::chrono::duration<double, std::milli>(now - last_sent).count());
      last_sent = now;
    }
    mean_gap_ms = std::chrono::duration<double, std::milli>(last_sent - first_sent).count() /
                  static_cast<double>(chunks);
    ok = ok && device.BlockTransferStop();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError(device.LastErrorText().c_str());
      break;
    }
    state.SetIterationTime(seconds);
    measured_ms = seconds * 1000.0;
  }
  board->Stop();
  if (measured_ms == 0) return;
  if (board->BlockData().size() != kImageBytes) state.SkipWithError("image not received whole");
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["bound_ms"] = bound_ms;
  state.counters["measured_ms"] = measured_ms;
  state.counters["ratio"] = measured_ms / bound_ms;
  state.counters["min_gap_ms"] = min_gap_ms;
  state.counters["mean_gap_ms"] = mean_gap_ms;
  std::printf(
      "block transfer of %zu bytes: %.1f ms, bound %.1f ms (%zu chunks x %d ms), "
      "ratio %.4f (target <= 1.05); chunks apart: at least %.3f ms, mean %.3f ms "
      "(target: at least %d ms)\n",
      kImageBytes, measured_ms, bound_ms, chunks, timings.BlockChunkDelayMs, measured_ms / bound_ms,
      min_gap_ms, mean_gap_ms, timings.BlockChunkDelayMs);
}

BENCHMARK(BM_BlockTransfer1MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
