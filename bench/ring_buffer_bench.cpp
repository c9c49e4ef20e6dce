// Throughput of a locked receive buffer: one writer thread (the transport) and one reader
// thread (the report reader), against plain memcpy of the same bytes through an array.
// Target: with 64-byte chunks at least ten times the line rate of a 100 Mbit/s LAN (125 MB/s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/event.h"
#include "devicelib/ring_buffer.h"

namespace qv {
namespace {

constexpr uint32_t kBufferSize = 1048576;
constexpr size_t kBytesPerRun = 64 * 1048576;
constexpr double kLineRateMBps = 12.5;  // 100 Mbit/s

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes per second of copying every chunk into a 1 MiB array and out again.
double MemcpyRate(size_t chunk) {
  std::vector<char> ring(kBufferSize), in(chunk, 'x'), out(chunk);
  const size_t chunks = kBytesPerRun / chunk;
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    size_t pos = 0;
    for (size_t i = 0; i < chunks; ++i) {
      if (pos + chunk > kBufferSize) pos = 0;
      std::memcpy(&ring[pos], in.data(), chunk);
      benchmark::ClobberMemory();
      std::memcpy(out.data(), &ring[pos], chunk);
      benchmark::DoNotOptimize(out.data());
      pos += chunk;
    }
    best = std::max(best, static_cast<double>(chunks * chunk) / Seconds(start));
  }
  return best;
}

void BM_LockedRingBuffer(benchmark::State& state) {
  const auto chunk = static_cast<uint32_t>(state.range(0));
  const size_t chunks = kBytesPerRun / chunk;
  const std::string data(chunk, 'x');
  TQV_Event event;
  TCircularBuffer buffer(0, &event, kBufferSize, true);
  buffer.SetResetOnEmpty(false);  // as every device sets it

  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::thread reader([&] {
      std::string out;
      for (size_t got = 0; got < chunks;) {
        buffer.ReadAnsiString(out, chunk);
        if (out.empty()) {
          event.WaitFor(200);
          continue;
        }
        benchmark::DoNotOptimize(out.data());
        ++got;
      }
    });
    for (size_t sent = 0; sent < chunks;) {
      if (buffer.Write(data)) {
        ++sent;
      } else {
        std::this_thread::yield();
      }
    }
    reader.join();
    seconds += Seconds(start);
  }
  const double bytes = static_cast<double>(state.iterations() * chunks * chunk);
  const double rate = bytes / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = rate / 1e6;
  state.counters["x_line_rate"] = rate / 1e6 / kLineRateMBps;
  state.counters["memcpy_MB/s"] = MemcpyRate(chunk) / 1e6;
  state.counters["of_memcpy"] = rate / MemcpyRate(chunk);
}
BENCHMARK(BM_LockedRingBuffer)->Arg(64)->Arg(208)->UseRealTime()->Unit(benchmark::kMillisecond);

// A wait without a signal ends after its time-out on the system clock.
void BM_EventWaitTimesOut(benchmark::State& state) {
  TQV_Event event;
  for (auto _ : state) {
    benchmark::DoNotOptimize(event.WaitFor(200));
  }
}
BENCHMARK(BM_EventWaitTimesOut)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
