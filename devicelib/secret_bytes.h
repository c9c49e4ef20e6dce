// Bytes that carried a password: zeroed in place when they are replaced or freed, never logged.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Zeroes a byte string in place (a command or frame that carried the password) and empties it.
void WipeBytes(std::string& bytes);

// A password held for later use, zeroed when replaced or freed.
class TSecretBytes {
 public:
  TSecretBytes() = default;
  ~TSecretBytes() { Wipe(); }
  TSecretBytes(const TSecretBytes&) = delete;
  TSecretBytes& operator=(const TSecretBytes&) = delete;
  void Assign(std::string_view bytes);
  const std::string& Bytes() const { return bytes_; }
  bool Empty() const { return bytes_.empty(); }
  void Wipe();

 private:
  std::string bytes_;
};

}  // namespace qv
