// The one place that decides how much of a device command a log line or error text shows.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Hex text of the command, cut after the first bytes of any sequence that starts secret or
// bulky parameters, followed by "...". The login (85 12) and the board-password write
// (85 25 69 01) are always cut; code and data commands (85 20, 85 26, 85 3E) only when
// hide_params is set. Where several sequences occur the earliest cut wins, so parameter bytes
// that happen to look like a sequence never move the cut past a secret.
std::string CmdToLogText(std::string_view command, bool hide_params);

}  // namespace qv
