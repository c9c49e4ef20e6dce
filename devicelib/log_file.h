// The POSIX file layer of the logger: one descriptor, whole writes, restart at the beginning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

class TLogFile {
 public:
  TLogFile() = default;
  ~TLogFile() { Close(); }
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  // Opens the file for writing, created when missing and always emptied.
  bool Open(const std::string& name);
  bool IsOpen() const { return fd_ >= 0; }
  // Writes all bytes with a single write() unless the kernel takes fewer; false on an error.
  bool Write(std::string_view bytes);
  // Cuts the file at the write position and continues writing at its beginning.
  bool Restart();
  uint64_t Position() const { return position_; }
  void Close();

 private:
  int fd_ = -1;
  uint64_t position_ = 0;
};

enum class TCreateResult { Created, Exists, Failed };
// Creates an empty file that must not exist yet (atomic against other creators).
TCreateResult CreateNewFile(const std::string& name);
// Replaces the file's content with bytes; false when that fails.
bool WriteWholeFile(const std::string& name, std::string_view bytes);
bool RemoveFile(const std::string& name);

}  // namespace qv
