#include "devicelib/ping.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string_view>

#include "devicelib/child_process.h"
#include "devicelib/ipv4.h"
#include "devicelib/logger.h"

namespace qv {
namespace {

// ping bounds its own wait for the answer; this covers its start and name resolution.
constexpr uint64_t kPingDeadlineSlackMs = 5000;

uint32_t TimeoutSeconds(uint32_t timeout_ms) {
  uint32_t s = timeout_ms / 1000;
  const uint32_t rest = timeout_ms % 1000;
  if (rest > 500 || (rest == 500 && s % 2 == 1)) ++s;
  return s == 0 ? 1 : s;
}

// The host becomes one argument of ping; this keeps it from being read as an option or
// carrying anything a host name or address cannot hold.
bool IsSafeHost(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '-') return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A label ping's address parser takes for a number: decimal digits (octal with a leading 0), or
// 0x and hex digits. An empty one makes no host name either.
bool IsNumberLabel(std::string_view label) {
  size_t start = 0;
  bool hex = false;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    start = 2;
    hex = true;
  }
  for (const char c : label.substr(start)) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex_letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !(hex && hex_letter)) return false;
  }
  return true;
}

// What ping gets for a safe host. ping reads a host made of numbers as an address in its own
// way ("010" as octal, "127.1" and "0x7f.1" as short forms), so an address goes to it in dotted
// decimal form and any other text of numbers is refused: ping would reach another host than
// the one the rest of the program means.
std::optional<std::string> PingTarget(std::string_view host) {
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    if (!IsNumberLabel(host.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
      return std::string(host);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!IsValidIPv4(host)) return std::nullopt;
  return CanonicalIPv4(host);
}

bool SecondLineNotEmpty(std::string_view text) {
  const size_t first = text.find('\n');
  if (first == std::string_view::npos) return false;
  const size_t start = first + 1;
  return start < text.size() && text[start] != '\n';
}

}  // namespace

bool PingHost(const std::string& host, uint32_t timeout_ms, std::string& output,
              const TChildCancel* cancel, int logger_id) noexcept {
  try {
    output.clear();
    const std::optional<std::string> target =
        IsSafeHost(host) ? PingTarget(host) : std::optional<std::string>();
    if (!target) {
      // The refused text itself stays out of the log: it may hold anything.
      LogError(logger_id, fmt::format("PingHost: host refused ({} bytes, not a host name or "
                                      "IPv4 address)",
                                      host.size()));
      return false;
    }
    const uint32_t seconds = TimeoutSeconds(timeout_ms);
    TChildOptions options;
    options.DeadlineMs = uint64_t{seconds} * 1000 + kPingDeadlineSlackMs;
    options.Cancel = cancel;
    TChildResult r =
        RunChildProcess({"ping", "-c", "1", "-W", std::to_string(seconds), *target}, options);
    output = std::move(r.Output);
    if (r.Cancelled) {
      Log(logger_id, "PingHost(" + *target + "): cancelled");
    } else if (!r.Started) {
      LogError(logger_id, "PingHost(" + *target + "): ping not started: " + r.Error);
    } else if (r.TimedOut) {
      LogError(logger_id, "PingHost(" + *target + "): ping did not end in time: " + r.Error);
    }
    if (!r.Started || r.TimedOut || r.Cancelled) return false;
    if (r.ExitStatus != 0 || !SecondLineNotEmpty(output)) {
      // An expected outcome while a board restarts: a plain line, the caller judges it.
      Log(logger_id,
          fmt::format("PingHost({}): unreachable (exit status {})", *target, r.ExitStatus));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    LogException(logger_id, "PingHost(" + host + ") failed", e);
    return false;
  } catch (...) {
    LogError(logger_id, "PingHost(" + host + ") failed (unknown exception)");
    return false;
  }
}

}  // namespace qv
