// Decode rate of the ESP report reader (text form) over a receive buffer preloaded with a
// board's stream: the version, then every 100 ms a time stamp and a measurement of 8 values,
// every second a heartbeat. Against a loop that only copies the same records out of the
// buffer. Targets: at least 25 % of the copy loop, and at least 100 times the report rate of a
// board streaming 1 ms measurements (1000 reports per second).
#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "devicelib/base_device.h"
#include "devicelib/report_device.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCycles = 5000;  // 100 ms steps per batch
constexpr double kBoardReportsPerSecond = 1000.0;

class BenchDevice : public TQV_BaseDevice {
 public:
  BenchDevice() : TQV_BaseDevice(QV_HID, -1, -1, nullptr, false) { StorePeerType(QV_Peer_ESP); }
  bool CheckThreadEnd() override { return false; }
  bool ClosePort() override { return true; }
  bool OpenPort(std::string& error_text) override {
    error_text.clear();
    return true;
  }
  bool DeviceWrite(const std::string&) override { return true; }
};

std::string LE(uint64_t value, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return s;
}

std::string Record(uint8_t type, uint16_t word, uint32_t flags, std::string values) {
  while (values.size() % 8 != 0) values.push_back('\0');
  return "ZRV2" + std::string(1, static_cast<char>(type)) +
         std::string(1, static_cast<char>(values.size() / 8)) + LE(word, 2) + LE(flags, 4) +
         LE(0, 4) + values;
}

struct Stream {
  std::string bytes;
  std::vector<uint32_t> record_sizes;
  void Add(const std::string& record) {
    bytes += record;
    record_sizes.push_back(static_cast<uint32_t>(record.size()));
  }
};

Stream MakeStream() {
  Stream s;
  const std::string version =
      "HRX3 / 1A2B3C4D 1 / FW: W2-1.14_2025-07-21 / HW: 210315.01 / IP: 1401A8C0";
  s.Add(Record('p', 0x7001, 0, std::string(1, static_cast<char>(version.size())) + version));
  std::string values;
  for (int v = 0; v < 8; ++v) values += LE(std::bit_cast<uint64_t>(230.0 + v), 8);
  for (int k = 0; k < kCycles; ++k) {
    const auto t = static_cast<uint16_t>((k * 100) % 20000);
    s.Add(Record('r', t, static_cast<uint32_t>(k + 1), ""));
    s.Add(Record(0x06, static_cast<uint16_t>(t + 99), 0, values));  // 100 ms, interval end
    if (k % 10 == 9) s.Add(Record('}', 0, 0, LE(1, 8) + LE(2, 8) + LE(0x0000004000000080, 8)));
  }
  return s;
}

// Records per second of copying each record out of a preloaded buffer.
double CopyRate(BenchDevice& dev, const Stream& stream) {
  double best = 0;
  std::string out;
  for (int round = 0; round < 5; ++round) {
    dev.ReceiveBuffer().Clear();
    dev.TakeBufferCleared();
    dev.ReceiveBuffer().Write(stream.bytes);
    const auto start = Clock::now();
    for (uint32_t size : stream.record_sizes) {
      dev.ReceiveBuffer().ReadAnsiString(out, size);
      benchmark::DoNotOptimize(out.data());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, static_cast<double>(stream.record_sizes.size()) / seconds);
  }
  return best;
}

void BM_ESPGetReport(benchmark::State& state) {
  BenchDevice dev;
  const Stream stream = MakeStream();
  int64_t reports = 0;
  double seconds = 0;
  for (auto _ : state) {
    dev.ReceiveBuffer().Clear();
    dev.TakeBufferCleared();
    dev.ReceiveBuffer().Write(stream.bytes);
    auto reader = std::make_unique<TQV_ReportDevice>(dev);
    std::string text;
    const auto start = Clock::now();
    while (dev.ReceiveCount() > 0 || reader->SavedReportCount() > 0) {
      reader->GetReport(text);
      benchmark::DoNotOptimize(text.data());
      reports += text.empty() ? 0 : 1;
    }
    const double batch = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(batch);
    seconds += batch;
  }
  const double rate = static_cast<double>(reports) / seconds;
  const double copy = CopyRate(dev, stream);
  state.SetItemsProcessed(reports);
  state.counters["reports/s"] = rate;
  state.counters["copy_records/s"] = copy;
  state.counters["of_copy"] = rate / copy;
  state.counters["x_1ms_board"] = rate / kBoardReportsPerSecond;
}
BENCHMARK(BM_ESPGetReport)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
