// The ways a secret byte string could show in a log line or an error text, for tests that make
// sure it never does.
#pragma once

#include <cctype>
#include <cstdint>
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

// A 32-bit secret (a board password): its four bytes in either byte order, raw and as hex text
// in either case, with or without blanks between the bytes.
inline std::vector<std::string> SecretWordForms(uint32_t value) {
  std::string le;
  for (int i = 0; i < 4; ++i) le.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  const std::string be(le.rbegin(), le.rend());
  std::vector<std::string> forms;
  for (const std::string& bytes : {le, be}) {
    forms.push_back(bytes);
    for (const bool lower : {false, true}) {
      std::string plain = BytesToHex(bytes);
      std::string spaced;
      for (size_t i = 0; i < plain.size(); i += 2) {
        if (i > 0) spaced.push_back(' ');
        spaced.append(plain, i, 2);
      }
      if (lower) {
        for (std::string* t : {&plain, &spaced}) {
          for (char& c : *t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
      }
      forms.push_back(plain);
      forms.push_back(spaced);
    }
  }
  return forms;
}

// The lines of text that show one of the forms.
inline std::vector<std::string> LinesShowingAny(const std::string& text,
                                                const std::vector<std::string>& forms) {
  std::vector<std::string> hits;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const std::string& form : forms) {
      if (line.find(form) != std::string::npos) {
        hits.push_back(line);
        break;
      }
    }
  }
  return hits;
}

// The lines of text that show the secret in one of its forms.
inline std::vector<std::string> LinesShowing(const std::string& text, std::string_view secret) {
  return LinesShowingAny(text, SecretForms(secret));
}

// The lines of text that show the 32-bit secret in one of its forms.
inline std::vector<std::string> LinesShowingWord(const std::string& text, uint32_t value) {
  return LinesShowingAny(text, SecretWordForms(value));
}

}  // namespace qv::test
