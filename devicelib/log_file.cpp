/*
 * Wraps one POSIX descriptor for the logger and adds stateless helpers for whole files. Opening
 * empties the file and zeroes the position, each complete write advances it, and a restart takes
 * it as the length to keep before going back to offset 0.
 */
#include "devicelib/log_file.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace qv {
namespace {

// Close-on-exec, so that child processes never inherit a log file.
constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr mode_t kFileMode = 0666;

// A short write drops the written prefix and loops with the rest. A result of 0 counts as failure,
// so the loop cannot spin.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool TLogFile::Open(const std::string& name) {
  Close();
  int fd;
  do {
    fd = ::open(name.c_str(), kWriteFlags, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  fd_ = fd;
  position_ = 0;
  return true;
}

bool TLogFile::Write(std::string_view bytes) {
  if (fd_ < 0) return false;
  if (!WriteAll(fd_, bytes)) return false;
  position_ += bytes.size();
  return true;
}

bool TLogFile::Restart() {
  if (fd_ < 0) return false;
  // After an earlier restart, older data can follow the write position: with 100 bytes in the file
  // and position_ at 40, the 60 old ones are cut.
  if (::ftruncate(fd_, static_cast<off_t>(position_)) != 0) return false;
  if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
  position_ = 0;
  return true;
}

void TLogFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  position_ = 0;
}

TCreateResult CreateNewFile(const std::string& name) {
  int fd;
  do {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == EEXIST ? TCreateResult::Exists : TCreateResult::Failed;
  ::close(fd);
  return TCreateResult::Created;
}

bool WriteWholeFile(const std::string& name, std::string_view bytes) {
  TLogFile file;
  return file.Open(name) && file.Write(bytes);
}

bool RemoveFile(const std::string& name) {
  return !name.empty() && ::unlink(name.c_str()) == 0;
}

}  // namespace qv
