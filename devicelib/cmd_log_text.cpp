#include "devicelib/cmd_log_text.h"

#include <algorithm>
#include <cstdint>

namespace qv {
namespace {

struct TSecretSequence {
  std::string_view bytes;
  size_t keep;  // bytes shown from the sequence's start
  bool always;
};

constexpr TSecretSequence kSequences[] = {
    {std::string_view("\x85\x12", 2), 2, true},          // login with password
    {std::string_view("\x85\x25\x69\x01", 4), 4, true},  // NVS item 1: board password
    {std::string_view("\x85\x20", 2), 2, false},         // code data
    {std::string_view("\x85\x26", 2), 2, false},         // code block with firmware data
    {std::string_view("\x85\x3E", 2), 2, false},
};

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace

std::string CmdToLogText(std::string_view command, bool hide_params) {
  size_t cut = std::string_view::npos;
  for (const auto& seq : kSequences) {
    if (!seq.always && !hide_params) continue;
    const size_t pos = command.find(seq.bytes);
    if (pos != std::string_view::npos) cut = std::min(cut, pos + seq.keep);
  }
  if (cut == std::string_view::npos) return Hex(command);
  return Hex(command.substr(0, cut)) + "...";
}

}  // namespace qv
