// The upload engine's code transfer of a 1 MiB plain image, from the call of TransmitESPCode to
// its return, against the bound the boards' pacing sets:
// - LAN, to the simulated LAN board over loopback: 729 pieces of 1440 bytes, the 728 gaps
//   between them 20 ms each (14.56 s);
// - USB, through the USB thread to a simulated board on the USB seam: 8,192 code blocks of 128
//   bytes, the 8,191 gaps between them 5 ms each, plus 8,192 times the median bare bulk OUT of
//   one 135-byte code block frame to the same board, measured in the same run.
// Prints the time, the bound and the ratio time / bound. Target: at most 1.05 on both sides (a
// larger ratio usually means an oversleeping pacing wait or a poll that waits a whole period
// too long).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/lan_board_start.h"
#include "devicelib/device_commands.h"
#include "lan/network_device.h"
#include "sim/board_core.h"
#include "sim/fake_cdc_port.h"
#include "sim/lan_board.h"
#include "tests/support/recording_host.h"
#include "uploader/uploader.h"
#include "usb/usb_device.h"
#include "usb/usb_thread.h"

namespace qv {
namespace {

constexpr size_t kImageBytes = 1048576;
constexpr size_t kLanPiece = 1440;
constexpr size_t kUsbBlock = 128;
constexpr double kLanGapMs = 20;
constexpr double kUsbGapMs = 5;
constexpr int kBareWrites = 201;

std::string Image() {
  std::string image(kImageBytes, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + (i >> 9));
  return image;
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void Report(benchmark::State& state, const char* side, double measured_ms, double bound_ms,
            const std::string& bound_text) {
  state.counters["measured_ms"] = measured_ms;
  state.counters["bound_ms"] = bound_ms;
  state.counters["ratio"] = measured_ms / bound_ms;
  std::printf(
      "TransmitESPCode %s, %zu bytes: %.1f ms, bound %.1f ms (%s), ratio %.4f "
      "(target <= 1.05)\n",
      side, kImageBytes, measured_ms, bound_ms, bound_text.c_str(), measured_ms / bound_ms);
}

void BM_TransmitLan1MiB(benchmark::State& state) {
  sim::BoardCore core;
  std::unique_ptr<sim::LanBoard> board = bench::StartLanBoard(core, 230, 254);
  if (!board) {
    state.SkipWithError("no free 127.0.0.N for the board");
    return;
  }
  test::RecordingHost host;
  TQV_Uploader uploader(-1, host);
  uploader.SetNetDevice(
      std::make_unique<TQV_NetworkDevice>(-1, -1, nullptr, false, board->Ip(), ""));
  const std::string image = Image();
  const size_t pieces = (kImageBytes + kLanPiece - 1) / kLanPiece;
  const double bound_ms = static_cast<double>(pieces - 1) * kLanGapMs;

  double measured_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = uploader.TransmitESPCode(upp_LAN, image, false);
    measured_ms = MsSince(start);
    state.SetIterationTime(measured_ms / 1000.0);
    if (result != 0) {
      state.SkipWithError(("TransmitESPCode: " + ResultCodeText(result)).c_str());
      break;
    }
  }
  board->Stop();
  if (core.State().image != image) {
    state.SkipWithError("the board did not get the image whole");
    return;
  }
  Report(state, "LAN", measured_ms, bound_ms,
         std::to_string(pieces - 1) + " gaps x " + std::to_string(int(kLanGapMs)) + " ms");
}

void BM_TransmitUsb1MiB(benchmark::State& state) {
  auto core = std::make_shared<sim::BoardCore>();
  sim::BoardState board_state;
  board_state.version_text = "ZRV2 / 1A2B3C4D 1 / FW: W2-1.14_2025-07-21";
  core->SetState(board_state);
  sim::FakeUsbBackend backend;
  backend.AddBoard(core);
  SetUsbBackend(&backend);
  {
    test::RecordingHost host;
    TQV_Uploader uploader(-1, host);
    if (uploader.EnumUsbDevices(false) != 1) {
      state.SkipWithError("the board was not found");
      SetUsbBackend(nullptr);
      return;
    }
    uploader.SetUsbDevice(uploader.GetUsbDeviceEntry(0));
    if (uploader.OpenDevice(upp_USB, true, false) != 0) {
      state.SkipWithError(("open: " + uploader.OpenError()).c_str());
      SetUsbBackend(nullptr);
      return;
    }
    const std::string image = Image();

    // The bare bulk OUT of one code block frame, on a port of its own to the same board.
    std::vector<double> bare_ms;
    {
      sim::FakeCdcPort port(core);
      std::string frame;
      MakeUsbCommandFrame(CodeBlockCmd(0, std::string_view(image).substr(0, kUsbBlock)), frame);
      for (int i = 0; i < kBareWrites; ++i) {
        uint32_t sent = 0;
        const auto start = std::chrono::steady_clock::now();
        port.Write(frame, sent);
        bare_ms.push_back(MsSince(start));
      }
    }
    std::nth_element(bare_ms.begin(), bare_ms.begin() + kBareWrites / 2, bare_ms.end());
    const double bare_median_ms = bare_ms[kBareWrites / 2];
    const size_t blocks = kImageBytes / kUsbBlock;
    const double bound_ms =
        static_cast<double>(blocks - 1) * kUsbGapMs + static_cast<double>(blocks) * bare_median_ms;

    double measured_ms = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      const int32_t result = uploader.TransmitESPCode(upp_USB, image, false);
      measured_ms = MsSince(start);
      state.SetIterationTime(measured_ms / 1000.0);
      if (result != 0) {
        state.SkipWithError(("TransmitESPCode: " + ResultCodeText(result)).c_str());
        break;
      }
    }
    uploader.CloseDevice(upp_USB, false);
    if (core->State().image != image) {
      state.SkipWithError("the board did not get the image whole");
    } else {
      state.counters["bare_out_median_us"] = bare_median_ms * 1000.0;
      char text[128];
      std::snprintf(text, sizeof text, "%zu gaps x %d ms + %zu x %.3f ms bare bulk OUT", blocks - 1,
                    int(kUsbGapMs), blocks, bare_median_ms);
      Report(state, "USB", measured_ms, bound_ms, text);
    }
  }
  SetUsbBackend(nullptr);
}

BENCHMARK(BM_TransmitLan1MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransmitUsb1MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
