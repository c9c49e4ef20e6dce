#include "devicelib/cmd_log_text.h"

#include <algorithm>
#include <cstdint>

#include "devicelib/text_utils.h"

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

}  // namespace

std::string CmdToLogText(std::string_view command, bool hide_params) {
  size_t cut = std::string_view::npos;
  for (const auto& seq : kSequences) {
    if (!seq.always && !hide_params) continue;
    const size_t pos = command.find(seq.bytes);
    if (pos != std::string_view::npos) cut = std::min(cut, pos + seq.keep);
  }
  if (cut == std::string_view::npos) return BytesToHex(command);
  return BytesToHex(command.substr(0, cut)) + "...";
}

}  // namespace qv
