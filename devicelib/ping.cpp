#include "devicelib/ping.h"

#include <fmt/format.h>

#include <exception>
#include <string_view>

#include "devicelib/child_process.h"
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
    if (!IsSafeHost(host)) {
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
        RunChildProcess({"ping", "-c", "1", "-W", std::to_string(seconds), host}, options);
    output = std::move(r.Output);
    if (r.Cancelled) {
      Log(logger_id, "PingHost(" + host + "): cancelled");
    } else if (!r.Started) {
      LogError(logger_id, "PingHost(" + host + "): ping not started: " + r.Error);
    } else if (r.TimedOut) {
      LogError(logger_id, "PingHost(" + host + "): ping did not end in time: " + r.Error);
    }
    if (!r.Started || r.TimedOut || r.Cancelled) return false;
    if (r.ExitStatus != 0 || !SecondLineNotEmpty(output)) {
      // An expected outcome while a board restarts: a plain line, the caller judges it.
      Log(logger_id, fmt::format("PingHost({}): unreachable (exit status {})", host, r.ExitStatus));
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
