// zrv2-sim: the simulated ZRV2 board, to try the program by hand.
//
//   zrv2-sim --ip 127.0.0.2 [--coldfire] [--interval-ms 500]
//
// The LAN board on its own: listens on <ip>:1024, answers every request "ok", connects back
// after CONNECT and streams a report every interval.
//
//   umockdev-wrapper zrv2-sim --usb --testbed-file F --record-file F [--ip 127.0.0.N|auto]
//                             [--demo-file F] [--demo-fpga-file F] [--ping-markers DIR]
//                             [--interval-ms 0]
//
// A whole device, its USB board through umockdev and its LAN board on loopback (see
// zrv2_sim_device.h). Both modes print each request they take and end on Ctrl-C or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "sim/board_core.h"
#include "sim/lan_board.h"
#include "sim/zrv2_sim_device.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: zrv2-sim --ip 127.0.0.N [--coldfire] [--interval-ms MS]\n"
               "       umockdev-wrapper zrv2-sim --usb --testbed-file FILE --record-file FILE\n"
               "           [--ip 127.0.0.N|auto] [--demo-file FILE] [--demo-fpga-file FILE]\n"
               "           [--ping-markers DIR] [--interval-ms MS]\n"
               "  --ip            loopback address the LAN board listens on (port 1024)\n"
               "  --coldfire      stream Coldfire blocks instead of ESP transmit reports\n"
               "  --interval-ms   time between streamed reports (default 500, with --usb 0;\n"
               "                  0 = none)\n"
               "  --usb           a whole device: the USB board through umockdev as well\n"
               "  --testbed-file  where the testbed folder (UMOCKDEV_DIR) is written once ready\n"
               "  --record-file   where the boards' images and commands are kept\n"
               "  --demo-file     where the combined demo firmware file is written\n"
               "  --demo-fpga-file  where the demo FPGA file (MicroSemi DAT) is written\n"
               "  --ping-markers  the fake ping's marker folder (FAKE_PING_MARKER_DIR)\n");
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
    out += ' ';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  qv::sim::LanBoardOptions options;
  options.ip.clear();
  options.stream_interval_ms = 500;
  qv::sim::BoardIdentity identity;
  bool usb = false;
  bool interval_given = false;
  qv::sim::DeviceOptions device;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--ip" && has_value) {
      options.ip = argv[++i];
    } else if (arg == "--usb") {
      usb = true;
    } else if (arg == "--testbed-file" && has_value) {
      device.testbed_file = argv[++i];
    } else if (arg == "--record-file" && has_value) {
      device.record_file = argv[++i];
    } else if (arg == "--demo-file" && has_value) {
      device.demo_file = argv[++i];
    } else if (arg == "--demo-fpga-file" && has_value) {
      device.demo_fpga_file = argv[++i];
    } else if (arg == "--ping-markers" && has_value) {
      device.ping_marker_dir = argv[++i];
    } else if (arg == "--coldfire") {
      identity.kind = qv::sim::BoardKind::Coldfire;
    } else if (arg == "--interval-ms" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      uint64_t ms = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
      if (ec != std::errc() || end != v.data() + v.size()) {
        Usage();
        return 2;
      }
      options.stream_interval_ms = ms;
      interval_given = true;
    } else {
      Usage();
      return 2;
    }
  }
  const bool device_options = !device.testbed_file.empty() || !device.record_file.empty() ||
                              !device.demo_file.empty() || !device.demo_fpga_file.empty() ||
                              !device.ping_marker_dir.empty();
  if (usb ? device.testbed_file.empty() || device.record_file.empty() ||
                identity.kind != qv::sim::BoardKind::Esp
          : options.ip.empty() || device_options) {
    Usage();
    return 2;
  }

  // The signals are taken by sigtimedwait, never by a handler; blocked before any thread starts,
  // so that every thread leaves them to it.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (usb) {
    if (!options.ip.empty()) device.ip = options.ip;
    device.stream_interval_ms = interval_given ? options.stream_interval_ms : 0;
    return qv::sim::RunDevice(device, stop_signals);
  }

  qv::sim::BoardCore core(identity);
  qv::sim::LanBoard board(core, options);
  std::string error;
  if (!board.Start(error)) {
    std::fprintf(stderr, "zrv2-sim: %s\n", error.c_str());
    return 1;
  }
  std::printf("zrv2-sim: %s board on %s:%u (Ctrl-C ends)\n",
              identity.kind == qv::sim::BoardKind::Coldfire ? "Coldfire" : "ESP",
              options.ip.c_str(), options.port);
  std::fflush(stdout);

  size_t shown = 0;
  const timespec step{0, 200 * 1000 * 1000};
  for (;;) {
    const auto requests = board.Requests();
    for (; shown < requests.size(); ++shown) {
      const auto& r = requests[shown];
      std::printf("[%d] %s  %s\n", r.connection, qv::sim::LanRequestKindName(r.kind),
                  Hex(r.bytes).c_str());
    }
    std::fflush(stdout);
    if (sigtimedwait(&stop_signals, nullptr, &step) > 0) break;
  }
  board.Stop();
  std::printf("zrv2-sim: %zu requests, %zu block bytes\n", board.Requests().size(),
              board.BlockBytes());
  return 0;
}
