// The requests a ZRV2 LAN board takes on its command port, parsed by their keyword.
//
// "CONNECT", "DISCONN" and "TRYBABY" are the keyword, a user character, an optional reply
// endpoint (4 IPv4 bytes, ':', the port big-endian) and CR LF. "CMD.... " is the keyword, the
// optional endpoint, a blank, a length byte and that many command bytes. "BLK.... " and
// "BLO.... " are the keyword, the optional endpoint, a blank, the block length and the target
// address, both 32-bit little-endian; the block's raw bytes follow. Written for the simulated
// board on its own, apart from the program's request builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::sim {

enum class LanRequestKind : uint8_t {
  Connect,
  Disconnect,
  Try,
  Cmd,
  Block,     // BLK.... or BLO.... : the block start
  BlockEnd,  // not a request: the answer once the block's bytes are in
};

const char* LanRequestKindName(LanRequestKind kind);

struct LanRequest {
  uint64_t tick_ms = 0;  // devicelib tick when the request was complete
  int connection = 0;    // number of the command connection it came on, from 1
  LanRequestKind kind = LanRequestKind::Connect;
  std::string bytes;  // the whole request as it arrived
  char user = ' ';    // keyword requests only
  bool has_endpoint = false;
  std::string endpoint_ip;  // dotted
  uint16_t endpoint_port = 0;
  std::string command;  // CMD
  uint32_t block_length = 0;
  uint32_t block_address = 0;
  bool encrypted = false;  // BLO
};

enum class LanParse : uint8_t { Incomplete, Done, Bad };

// Parses the request at the front of bytes. Done: request filled and used set to its length.
// Bad: problem tells why (the board then drops the connection).
LanParse ParseLanRequest(std::string_view bytes, LanRequest& request, size_t& used,
                         std::string& problem);

}  // namespace qv::sim
