// The USB thread on the seam, without libusb.
//
// Round trip: commands through AddCommand, SendNextCommand and the port to a board that
// answers at once, the answer read and delivered, with the pacing delays and the read time-out
// at 0. Target: at least 20,000 frames per second, so that on real boards only the pacing
// limits the rate.
//
// Idle board: the CPU the running thread uses while the board is open and silent, the port
// waiting out each 100 ms read time-out as libusb does. Target: under 2 % of one core.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sim/board_core.h"
#include "sim/fake_cdc_port.h"
#include "tests/usb/fake_usb_user.h"
#include "usb/usb_thread.h"

namespace qv {
namespace {

struct Board {
  Board() : core(std::make_shared<sim::BoardCore>()) {
    sim::BoardState state;
    state.version_text = "VERSION 1.20";
    core->SetState(state);
    backend.AddBoard(core);
    SetUsbBackend(&backend);
  }
  ~Board() { SetUsbBackend(nullptr); }
  test::FakeUserSetup Setup(uint32_t read_timeout_ms) const {
    test::FakeUserSetup s;
    s.serial = core->Identity().serial;
    s.read_timeout_ms = read_timeout_ms;
    return s;
  }
  std::shared_ptr<sim::BoardCore> core;
  sim::FakeUsbBackend backend;
};

void BM_RoundTrip(benchmark::State& state) {
  const bool answered = state.range(0) != 0;
  Board board;
  test::FakeUsbUser user(board.Setup(0));
  user.SetPacing(false);
  auto thread = TQV_UsbThread::Create(&user, false, true);
  user.Attach(thread);
  // Registered in slot 1, so that the answers reach the user.
  user.DeviceWrite(std::string("\xBE\x00", 2));
  thread->SendNextCommand();
  thread->ReadESP();

  const std::string command = answered ? std::string("\x01") : std::string("\x85\x3B\x01", 3);
  int64_t frames = 0;
  for (auto _ : state) {
    user.DeviceWrite(command);
    thread->SendNextCommand();
    if (answered) {
      thread->ReadESP();
      user.ReceiveBuffer().Clear();
    }
    ++frames;
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["board_frames"] = static_cast<double>(board.core->Frames().size());
  if (thread->Terminated()) state.SkipWithError("the thread ended");
  user.Detach();
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->ArgNames({"answered"})->UseRealTime();

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_IdleOpenBoard(benchmark::State& state) {
  Board board;
  board.core->SetFaults({.silent = true});
  test::FakeUsbUser user(board.Setup(100));
  // Time-outs are ignored during a reference-clock error, so the silent board stays open.
  user.SetReferenceClockError(true);
  auto thread = TQV_UsbThread::Create(&user, false, false);
  double share = 0;
  for (auto _ : state) {
    // This thread only sleeps: the process's CPU time is the USB thread's.
    const double cpu = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    share = (ProcessCpuSeconds() - cpu) / wall;
  }
  state.counters["cpu_percent_of_core"] = share * 100.0;
  if (thread->Terminated()) state.SkipWithError("the thread ended");
  thread->TerminateAndJoin();
}
BENCHMARK(BM_IdleOpenBoard)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
