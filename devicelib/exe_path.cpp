#include "devicelib/exe_path.h"

#include <unistd.h>

#include <vector>

namespace qv {

std::string ExecutablePath() {
  std::vector<char> buf(256);
  while (buf.size() <= (1u << 16)) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);  // the path may have been cut: try again with more room
  }
  return {};
}

std::string ExecutableFolder() {
  const std::string path = ExecutablePath();
  const size_t slash = path.rfind('/');
  // Unknown: the working folder.
  if (slash == std::string::npos) return "./";
  return path.substr(0, slash + 1);
}

}  // namespace qv
