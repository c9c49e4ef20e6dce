// IPv4 addresses of a host name, from the system's nslookup command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

constexpr uint64_t kNsLookupDeadlineMs = 10000;

// Runs "nslookup <host>" and returns the IPv4 addresses of its answer lines in output order.
// Loopback answers (127.0.0.x) and the resolver's own address are left out, so "localhost"
// gives an empty list. No list, with the reason in error, when nslookup cannot be started or
// the host is refused (empty, starting with '-', holding blanks or control characters, longer
// than 253 characters). After deadline_ms the child is killed: empty list and
// "Error: nslookup timed out".
std::optional<std::vector<std::string>> NsLookup(const std::string& host, std::string& error,
                                                 uint64_t deadline_ms = kNsLookupDeadlineMs);

// The address when NsLookup finds exactly one, else empty.
std::string NsLookupSingleIP(const std::string& host);

}  // namespace qv
