// Where the upload engine's components write their log lines: the uploader's logger and the
// prefix every line of the uploader starts with.
#pragma once

#include <string>
#include <string_view>

#include "devicelib/logger.h"

namespace qv {

struct TUp_LogTarget {
  int LogId = -1;  // no logger: every line is dropped
  std::string LogName = "TQV_Uploader";
};

// text starts with "." and the method name, as in ".Decrypt size=10".
inline void UpLog(const TUp_LogTarget& log, std::string_view text) {
  Log(log.LogId, log.LogName + std::string(text));
}
inline void UpLogError(const TUp_LogTarget& log, std::string_view text) {
  LogError(log.LogId, log.LogName + std::string(text));
}

}  // namespace qv
