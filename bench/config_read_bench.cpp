// The configuration read (GetDeviceFlash) of a board that is open, from the call to its return,
// as the window runs it when a side is chosen:
// - USB, own board at firmware 1.24: its 16 items and two strings;
// - USB, own board and partner at firmware 1.25: the same, then the partner's through it;
// - LAN, the same two, to the simulated LAN board over loopback.
// The USB boards are simulated on the USB seam behind the real USB thread. Prints the time of
// the whole read and per item (one NVS read command the board took), and over USB the bound the
// board's pacing sets: 5 ms between commands, items x 5 ms. Target over USB: at most 2 x that
// bound; over the LAN: no slower than before.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "bench/lan_board_start.h"
#include "devicelib/device_commands.h"
#include "lan/network_device.h"
#include "sim/board_core.h"
#include "sim/fake_cdc_port.h"
#include "sim/lan_board.h"
#include "tests/support/recording_host.h"
#include "uploader/uploader.h"
#include "usb/usb_backend.h"
#include "usb/usb_device.h"

namespace qv {
namespace {

constexpr double kUsbGapMs = 5;

sim::BoardState ConfiguredBoard(int version, const char* board, uint32_t salt) {
  sim::BoardState state;
  sim::EspVersion v;
  v.major = version / 100;
  v.minor = version % 100;
  v.board = board;
  state.version = v;
  for (uint8_t n = 0; n < 16; ++n) {
    if (n == 5) {
      state.hard_feature = 0x00010040 + salt;
    } else {
      state.SetNvsInteger(n, 0x1000 * salt + n);
    }
  }
  state.SetNvsString(0, "NICK" + std::to_string(salt));
  state.SetNvsString(1, "reserved");
  return state;
}

// The NVS read commands (0x85 'E' or 'G' followed by 'i' or 's') the board took since from.
size_t NvsReadsSince(const sim::BoardCore& core, size_t from) {
  const auto commands = core.Commands();
  size_t n = 0;
  for (size_t i = from; i < commands.size(); ++i) {
    const std::string& c = commands[i];
    if (c.size() >= 3 && static_cast<uint8_t>(c[0]) == 0x85 && (c[1] == 'E' || c[1] == 'G') &&
        (c[2] == 'i' || c[2] == 's')) {
      ++n;
    }
  }
  return n;
}

// Lets the open's own exchanges (the hardware-feature read) end before the read is timed.
void Settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

struct Figures {
  double total_ms = 0;
  size_t reads = 0;  // NVS read commands of the last read
};

Figures TimeReads(benchmark::State& state, TQV_Uploader& uploader, TUp_ProcessorType side,
                  const sim::BoardCore& core) {
  Figures f;
  double sum_ms = 0;
  int rounds = 0;
  for (auto _ : state) {
    const size_t from = core.Commands().size();
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = uploader.GetDeviceFlash(side);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1000.0);
    if (result != 0) {
      state.SkipWithError(("GetDeviceFlash: " + std::to_string(result)).c_str());
      return f;
    }
    f.reads = NvsReadsSince(core, from);
    sum_ms += ms;
    ++rounds;
  }
  f.total_ms = rounds > 0 ? sum_ms / rounds : 0;
  return f;
}

void Report(benchmark::State& state, const char* what, const Figures& f, bool usb) {
  const double per_item = f.reads > 0 ? f.total_ms / static_cast<double>(f.reads) : 0;
  state.counters["read_ms"] = f.total_ms;
  state.counters["items"] = static_cast<double>(f.reads);
  state.counters["per_item_ms"] = per_item;
  if (usb) {
    const double bound = static_cast<double>(f.reads) * kUsbGapMs;
    state.counters["bound_ms"] = bound;
    state.counters["ratio"] = f.total_ms / bound;
    std::printf(
        "GetDeviceFlash %s: %.1f ms for %zu items, %.2f ms per item, bound %.1f ms (%zu x %d "
        "ms), ratio %.2f (target <= 2)\n",
        what, f.total_ms, f.reads, per_item, bound, f.reads, int(kUsbGapMs), f.total_ms / bound);
  } else {
    std::printf("GetDeviceFlash %s: %.1f ms for %zu items, %.2f ms per item\n", what, f.total_ms,
                f.reads, per_item);
  }
}

void BM_ReadUsb(benchmark::State& state) {
  const bool partner = state.range(0) != 0;
  auto core = std::make_shared<sim::BoardCore>();
  core->SetState(ConfiguredBoard(partner ? 125 : 124, "W2", 1));
  sim::BoardCore other;
  other.SetState(ConfiguredBoard(125, "J2", 2));
  if (partner) sim::LinkPartners(*core, other);
  sim::FakeUsbBackend backend;
  backend.AddBoard(core);
  SetUsbBackend(&backend);
  {
    test::RecordingHost host;
    TQV_Uploader uploader(-1, host);
    if (uploader.EnumUsbDevices(false) != 1) {
      state.SkipWithError("the board was not found");
    } else {
      uploader.SetUsbDevice(uploader.GetUsbDeviceEntry(0));
      if (uploader.OpenDevice(upp_USB, false, false) != 0) {
        state.SkipWithError(("open: " + uploader.OpenError()).c_str());
      } else if (uploader.GetDeviceFirmwareVersion(upp_USB) != 0) {
        state.SkipWithError("the version was not read");
      } else {
        Settle();
        const Figures f = TimeReads(state, uploader, upp_USB, *core);
        if (f.reads > 0)
          Report(state, partner ? "USB own + partner 1.25" : "USB own 1.24", f, true);
      }
      uploader.CloseDevice(upp_USB, false);
    }
  }
  SetUsbBackend(nullptr);
}

void BM_ReadLan(benchmark::State& state) {
  const bool partner = state.range(0) != 0;
  sim::BoardCore core;
  core.SetState(ConfiguredBoard(partner ? 125 : 124, "J2", 1));
  sim::BoardCore other;
  other.SetState(ConfiguredBoard(125, "W2", 2));
  if (partner) sim::LinkPartners(core, other);
  std::unique_ptr<sim::LanBoard> board = bench::StartLanBoard(core, 200, 230);
  if (!board) {
    state.SkipWithError("no free 127.0.0.N for the board");
    return;
  }
  {
    test::RecordingHost host;
    TQV_Uploader uploader(-1, host);
    uploader.SetNetDevice(
        std::make_unique<TQV_NetworkDevice>(-1, -1, nullptr, false, board->Ip(), ""));
    if (uploader.OpenDevice(upp_LAN, false, false) != 0) {
      state.SkipWithError(("open: " + uploader.OpenError()).c_str());
    } else if (uploader.GetDeviceFirmwareVersion(upp_LAN) != 0) {
      state.SkipWithError("the version was not read");
    } else {
      Settle();
      const Figures f = TimeReads(state, uploader, upp_LAN, core);
      if (f.reads > 0) Report(state, partner ? "LAN own + partner 1.25" : "LAN own 1.24", f, false);
    }
    uploader.CloseDevice(upp_LAN, false);
  }
  board->Stop();
}

BENCHMARK(BM_ReadUsb)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"partner"})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLan)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"partner"})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
