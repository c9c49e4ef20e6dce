// Byte strings written as numbers, so test data shows NUL and bytes above 0x7F plainly.
#pragma once

#include <initializer_list>
#include <string>

namespace qv::test {

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace qv::test
