// SHA-256 of a byte string, as lower-case hex: how a test tells which image a simulated board
// holds without comparing megabytes. The one place the simulator calls OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace qv::sim {

std::string Sha256Hex(std::string_view bytes);

}  // namespace qv::sim
