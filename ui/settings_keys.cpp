/*
 * Compares setting names ignoring ASCII case and tells whether a name belongs to the program's own
 * settings file. IsMainFileKey tries the numbered keys first, then the fixed list.
 */
#include "ui/settings_keys.h"

#include <algorithm>

namespace qv::keys {
namespace {

// Independent of the locale; bytes outside A to Z, such as those of UTF-8 characters, pass
// unchanged.
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// At least one digit must follow the prefix: "host_12" matches "Host_", but "Host_" alone and
// "Host_1a" do not.
bool IsNumberedKey(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || !SameKeyName(name.substr(0, prefix.size()), prefix)) {
    return false;
  }
  const std::string_view number = name.substr(prefix.size());
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool SameKeyName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

std::string FoldedKeyName(std::string_view name) {
  std::string folded(name);
  std::transform(folded.begin(), folded.end(), folded.begin(), AsciiLower);
  return folded;
}

std::string NumberedKey(std::string_view prefix, int i) {
  return std::string(prefix) + std::to_string(i);
}

bool IsMainFileKey(std::string_view name) {
  for (std::string_view prefix : {FilePrefix, HostPrefix, IPPrefix}) {
    if (IsNumberedKey(name, prefix)) return true;
  }
  auto same = [name](std::string_view key) { return SameKeyName(name, key); };
  return std::any_of(kMainFileKeys.begin(), kMainFileKeys.end(), same);
}

}  // namespace qv::keys
