// The ways a secret byte string could show in a log line or an error text, for tests that make
// sure it never does.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "devicelib/text_utils.h"

namespace qv::test {

// Every 3-byte piece of the secret as raw bytes, as hex text, and as the hex text of that hex
// text (a hex text dumped as bytes once more). Three bytes are too many to turn up by chance
// and few enough to catch a partial leak.
inline std::vector<std::string> SecretForms(std::string_view secret) {
  std::vector<std::string> forms;
  for (size_t i = 0; i + 3 <= secret.size(); ++i) {
    const std::string_view piece = secret.substr(i, 3);
    forms.emplace_back(piece);
    forms.push_back(BytesToHex(piece));
    forms.push_back(BytesToHex(BytesToHex(piece)));
  }
  return forms;
}

// The lines of text that show the secret in one of those forms.
inline std::vector<std::string> LinesShowing(const std::string& text, std::string_view secret) {
  std::vector<std::string> hits;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const std::string& form : SecretForms(secret)) {
      if (line.find(form) != std::string::npos) {
        hits.push_back(line);
        break;
      }
    }
  }
  return hits;
}

}  // namespace qv::test
