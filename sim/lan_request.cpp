/*
 * Splits one request off the front of a command-port buffer and fills a LanRequest from it.
 * ParseLanRequest picks the layout by the first seven bytes, and each length is checked before the
 * bytes are read. Incomplete asks the caller to try again from the same start with more bytes,
 * since no state is kept between calls. A block request ends at its address, and the raw block
 * bytes stay with the caller.
 */
#include "sim/lan_request.h"

#include <fmt/format.h>

namespace qv::sim {
namespace {

// Going through uint8_t keeps bytes from 0x80 up positive where char is signed.
uint8_t At(std::string_view s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

uint32_t LE32(std::string_view s, size_t i) {
  // Widening first keeps the top byte's shift out of a signed int; bytes 00 04 00 00 give 1024.
  return static_cast<uint32_t>(At(s, i)) | static_cast<uint32_t>(At(s, i + 1)) << 8 |
         static_cast<uint32_t>(At(s, i + 2)) << 16 | static_cast<uint32_t>(At(s, i + 3)) << 24;
}

std::string HexOf(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) out += fmt::format("{:02X}", At(s, i));
  return out;
}

// The 7 endpoint bytes at pos: 4 address bytes, ':', port big-endian.
bool ReadEndpoint(std::string_view s, size_t pos, LanRequest& r, std::string& problem) {
  // The caller must have checked that seven bytes are there from pos.
  if (s[pos + 4] != ':') {
    problem = "endpoint without ':': " + HexOf(s.substr(pos, 7));
    return false;
  }
  r.has_endpoint = true;
  r.endpoint_ip =
      fmt::format("{}.{}.{}.{}", At(s, pos), At(s, pos + 1), At(s, pos + 2), At(s, pos + 3));
  // Bytes 1F 90 give 8080.
  r.endpoint_port = static_cast<uint16_t>(At(s, pos + 5) << 8 | At(s, pos + 6));
  return true;
}

LanParse ParseKeywordRequest(std::string_view s, LanRequest& r, size_t& used,
                             std::string& problem) {
  // Ten bytes are the short form: keyword, user character, CR LF. With an endpoint it is 17.
  if (s.size() < 10) return LanParse::Incomplete;
  r.user = s[7];
  if (s[8] == '\r' && s[9] == '\n') {
    used = 10;
    return LanParse::Done;
  }
  if (s.size() < 17) return LanParse::Incomplete;
  if (!ReadEndpoint(s, 8, r, problem)) return LanParse::Bad;
  if (s[15] != '\r' || s[16] != '\n') {
    problem = "request without CR LF: " + HexOf(s.substr(0, 17));
    return LanParse::Bad;
  }
  used = 17;
  return LanParse::Done;
}

// CMD and block requests: the endpoint is there unless a blank follows the keyword (no board
// address begins with 32).
LanParse ParseEndpointBlank(std::string_view s, LanRequest& r, size_t& pos, std::string& problem) {
  if (s.size() < 9) return LanParse::Incomplete;
  if (s[8] == ' ') {
    pos = 9;
    return LanParse::Done;
  }
  if (s.size() < 16) return LanParse::Incomplete;
  if (!ReadEndpoint(s, 8, r, problem)) return LanParse::Bad;
  if (s[15] != ' ') {
    problem = "no blank after the endpoint: " + HexOf(s.substr(0, 16));
    return LanParse::Bad;
  }
  pos = 16;
  return LanParse::Done;
}

}  // namespace

const char* LanRequestKindName(LanRequestKind kind) {
  switch (kind) {
    case LanRequestKind::Connect:
      return "CONNECT";
    case LanRequestKind::Disconnect:
      return "DISCONN";
    case LanRequestKind::Try:
      return "TRYBABY";
    case LanRequestKind::Cmd:
      return "CMD";
    case LanRequestKind::Block:
      return "BLOCK";
    case LanRequestKind::BlockEnd:
      return "BLOCK END";
  }
  return "?";
}

LanParse ParseLanRequest(std::string_view s, LanRequest& r, size_t& used, std::string& problem) {
  // A call that ends Incomplete may leave fields set, so each call starts from a fresh request.
  r = LanRequest{};
  used = 0;
  if (s.size() < 7) {
    // A prefix of a keyword may still become one.
    for (std::string_view k :
         {"CONNECT", "DISCONN", "TRYBABY", "CMD.... ", "BLK.... ", "BLO.... "}) {
      // Empty input is a prefix of the first keyword, so it counts as Incomplete.
      if (k.substr(0, s.size()) == s) return LanParse::Incomplete;
    }
    problem = "unknown request: " + HexOf(s);
    return LanParse::Bad;
  }
  const std::string_view keyword = s.substr(0, 7);
  LanParse p = LanParse::Bad;
  if (keyword == "CONNECT" || keyword == "DISCONN" || keyword == "TRYBABY") {
    r.kind = keyword == "CONNECT"   ? LanRequestKind::Connect
             : keyword == "DISCONN" ? LanRequestKind::Disconnect
                                    : LanRequestKind::Try;
    p = ParseKeywordRequest(s, r, used, problem);
  } else if (keyword == "CMD...." || keyword == "BLK...." || keyword == "BLO....") {
    if (s.size() < 8) return LanParse::Incomplete;
    if (s[7] != ' ') {
      problem = "unknown request: " + HexOf(s.substr(0, 8));
      return LanParse::Bad;
    }
    size_t pos = 0;
    p = ParseEndpointBlank(s, r, pos, problem);
    if (p != LanParse::Done) return p;
    if (keyword == "CMD....") {
      r.kind = LanRequestKind::Cmd;
      if (s.size() < pos + 1) return LanParse::Incomplete;
      // With no endpoint pos is 9, so a length byte of 2 makes the request 9 + 1 + 2 = 12 bytes
      // long; a length of 0 gives an empty command.
      const size_t n = At(s, pos);
      if (s.size() < pos + 1 + n) return LanParse::Incomplete;
      r.command = std::string(s.substr(pos + 1, n));
      used = pos + 1 + n;
    } else {
      r.kind = LanRequestKind::Block;
      r.encrypted = keyword == "BLO....";
      if (s.size() < pos + 8) return LanParse::Incomplete;
      r.block_length = LE32(s, pos);
      r.block_address = LE32(s, pos + 4);
      // Length and address only: 17 bytes without an endpoint, 24 with one.
      used = pos + 8;
    }
  } else {
    problem = "unknown request: " + HexOf(s.substr(0, std::min<size_t>(s.size(), 16)));
    return LanParse::Bad;
  }
  // used is final only on Done, so bytes stays empty for the other two results.
  if (p == LanParse::Done) r.bytes = std::string(s.substr(0, used));
  return p;
}

}  // namespace qv::sim
