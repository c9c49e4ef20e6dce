// The texts of a captured log, for checks of order and exact wording.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/log_capture.h"

namespace qv::test {

// Each line's text after its 30 columns of time and thread ("ERROR: " and "EXCEP: " included).
inline std::vector<std::string> Texts(const LogCapture& log) {
  std::vector<std::string> texts;
  for (const std::string& line : log.Lines()) {
    if (line.size() > 30) texts.push_back(line.substr(30));
  }
  return texts;
}

// The texts that contain the fragment, in order.
inline std::vector<std::string> Matching(const LogCapture& log, std::string_view fragment) {
  std::vector<std::string> found;
  for (const std::string& t : Texts(log)) {
    if (t.find(fragment) != std::string::npos) found.push_back(t);
  }
  return found;
}

}  // namespace qv::test
