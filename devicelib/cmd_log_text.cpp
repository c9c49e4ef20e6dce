/*
 * Turns a command into hex for logs while holding back parameters: it searches the whole command
 * for the byte sequences in a table and cuts after the earliest hit, so nothing behind that point
 * is shown.
 */
#include "devicelib/cmd_log_text.h"

#include <algorithm>
#include <cstdint>

#include "devicelib/device_commands.h"
#include "devicelib/text_utils.h"

namespace qv {
namespace {

struct TSecretSequence {
  std::string_view bytes;
  size_t keep;  // bytes shown from the sequence's start
  bool always;
};

constexpr TSecretSequence kSequences[] = {
    {kCmdLoginPrefix, kCmdLoginPrefix.size(), true},                        // login with password
    {kCmdNVSWritePasswordPrefix, kCmdNVSWritePasswordPrefix.size(), true},  // board password
    {kCmdCodeDataPrefix, 2, false},                                         // code data
    {kCmdCodeBlockPrefix, 2, false},  // code block with firmware data
    {kCmdHidden3EPrefix, 2, false},
};

}  // namespace

std::string CmdToLogText(std::string_view command, bool hide_params) {
  size_t cut = std::string_view::npos;
  for (const auto& seq : kSequences) {
    if (!seq.always && !hide_params) continue;
    const size_t pos = command.find(seq.bytes);
    // The kept length counts from the hit, not from the command's start: 01 85 12 61 hits at 1, so
    // the cut is 3 and 61 stays hidden.
    if (pos != std::string_view::npos) cut = std::min(cut, pos + seq.keep);
  }
  if (cut == std::string_view::npos) return BytesToHex(command);
  return BytesToHex(command.substr(0, cut)) + "...";
}

}  // namespace qv
