// Reachability of a host through the system's ping command.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

class TChildCancel;

// Runs "ping -c 1 -W <s> <host>", s being timeout_ms in whole seconds (nearest, halves to
// even, at least 1), and puts its standard output into output. True only when ping exits with
// status 0 and its output has a second line that is not empty. A host that is empty, longer
// than 253 characters, starts with '-' or holds anything but letters, digits, '.', '-' and
// '_' is refused as unreachable without running anything. An IPv4 address goes to ping in
// dotted decimal form ("127.0.8.010" as 127.0.8.10); a host of dot-separated numbers that is
// no such address ("127.1", "0x7f.0.0.1") is refused likewise. A cancelled run (cancel, from
// another thread) kills ping and counts as unreachable. Never throws. Where the output cannot
// tell why the host counts as unreachable (a refused host, ping not started, killed at its
// deadline, cancelled, an exception) an error line goes to logger_id; a ping that ran and
// found the host unreachable leaves a plain line with its exit status.
bool PingHost(const std::string& host, uint32_t timeout_ms, std::string& output,
              const TChildCancel* cancel = nullptr, int logger_id = -1) noexcept;

}  // namespace qv
