// Byte strings written as numbers or hex, so test data shows NUL and bytes above 0x7F plainly.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qv::test {

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// "00 05 41" -> those three bytes; blanks between bytes are for reading only.
inline std::string HexBytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace qv::test
