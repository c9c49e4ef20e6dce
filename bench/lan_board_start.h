// The simulated LAN board of a benchmark, on the first loopback address of a range it can bind.
#pragma once

#include <memory>
#include <string>

#include "sim/board_core.h"
#include "sim/lan_board.h"

namespace qv::bench {

// Null when every 127.0.0.N from first to last (excluded) is taken.
inline std::unique_ptr<sim::LanBoard> StartLanBoard(sim::BoardCore& core, int first, int last) {
  for (int n = first; n < last; ++n) {
    sim::LanBoardOptions options;
    options.ip = "127.0.0." + std::to_string(n);
    auto board = std::make_unique<sim::LanBoard>(core, options);
    std::string error;
    if (board->Start(error)) return board;
  }
  return nullptr;
}

}  // namespace qv::bench
