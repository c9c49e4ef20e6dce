// zrv2-sim: the simulated ZRV2 LAN board on its own, to try the LAN device code by hand.
//
//   zrv2-sim --ip 127.0.0.2 [--coldfire] [--interval-ms 500]
//
// Listens on <ip>:1024, answers every request "ok", connects back after CONNECT and streams
// a report every interval. Prints each request it takes; ends on Ctrl-C or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "sim/board_core.h"
#include "sim/lan_board.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: zrv2-sim --ip 127.0.0.N [--coldfire] [--interval-ms MS]\n"
               "  --ip           loopback address the board listens on (port 1024)\n"
               "  --coldfire     stream Coldfire blocks instead of ESP transmit reports\n"
               "  --interval-ms  time between streamed reports (default 500, 0 = none)\n");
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
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--ip" && i + 1 < argc) {
      options.ip = argv[++i];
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
    } else {
      Usage();
      return 2;
    }
  }
  if (options.ip.empty()) {
    Usage();
    return 2;
  }

  // The signals are taken by sigtimedwait below, never by a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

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
