#include "lan/ns_lookup.h"

#include <string_view>

#include "devicelib/child_process.h"
#include "devicelib/ipv4.h"

namespace qv {
namespace {

// The host becomes nslookup's only argument; this keeps it from being read as an option
// (nslookup takes "-opt" and a second word as the server to ask).
bool IsAcceptableHost(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '-') return false;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::vector<std::string> ParseAddresses(std::string_view output) {
  std::vector<std::string> list;
  while (!output.empty()) {
    const size_t lf = output.find('\n');
    std::string_view line = output.substr(0, lf);
    output.remove_prefix(lf == std::string_view::npos ? output.size() : lf + 1);
    if (line.find("Address") == std::string_view::npos) continue;
    size_t digit = 0;
    while (digit < line.size() && !IsDigit(line[digit])) ++digit;
    if (digit == line.size()) continue;
    std::string_view rest = line.substr(digit);
    // The resolver on loopback and loopback answers (localhost) are not a board's address.
    if (rest.find("127.0.0") != std::string_view::npos) continue;
    while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 0x20) rest.remove_suffix(1);
    // Only an IPv4 address is an answer: "192.168.1.1#53" is a resolver, AAAA lines are IPv6.
    if (!IsValidIPv4(rest)) continue;
    list.emplace_back(rest);
  }
  return list;
}

}  // namespace

std::optional<std::vector<std::string>> NsLookup(const std::string& host, std::string& error,
                                                 uint64_t deadline_ms) {
  error.clear();
  if (!IsAcceptableHost(host)) {
    error = "Error: invalid host name";
    return std::nullopt;
  }
  TChildOptions options;
  options.ExtraEnv = {"LC_ALL=C"};
  options.DeadlineMs = deadline_ms;
  const TChildResult r = RunChildProcess({"nslookup", host}, options);
  if (!r.Started) {
    error = "Error: executable nslookup not found";
    return std::nullopt;
  }
  if (r.TimedOut) {
    error = "Error: nslookup timed out";
    return std::vector<std::string>{};
  }
  return ParseAddresses(r.Output);
}

std::string NsLookupSingleIP(const std::string& host) {
  std::string error;
  const auto list = NsLookup(host, error);
  if (list && list->size() == 1) return list->front();
  return {};
}

}  // namespace qv
