// Helpers of the logger tests: a temporary folder, file contents split into lines, a fixed
// calendar clock and a fixed free-disk share.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "devicelib/date_time.h"
#include "devicelib/logger.h"

namespace qv::test {

class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv_log_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Names of the regular files directly inside the folder, sorted.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      if (e.is_regular_file()) names.insert(e.path().filename().string());
    }
    return names;
  }

 private:
  std::string path_;
};

inline bool FileExists(const std::string& path) {
  return std::filesystem::exists(path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at each separator; a trailing separator gives no empty last element.
inline std::vector<std::string> SplitLines(const std::string& text, const std::string& sep) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find(sep, pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + sep.size();
  }
  return lines;
}

inline std::vector<std::string> FileLines(const std::string& path) {
  return SplitLines(ReadFile(path), "\r\n");
}

// The text of a formatted line, after its 30 columns of time and thread.
inline std::string TextOf(const std::string& line) {
  return line.size() > 30 ? line.substr(30) : std::string();
}

inline std::string ThreadHex() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llX",
                static_cast<unsigned long long>(static_cast<uint64_t>(pthread_self())));
  return buf;
}

// Pins the calendar clock and the free-disk share for the lifetime of the object.
class FixedClockAndDisk {
 public:
  explicit FixedClockAndDisk(TDateTime start, double free_percent = 50.0)
      : now_(start), free_percent_(free_percent) {
    SetNowSource([this] { return now_; });
    SetDiskSpaceQuery([this](TDiskSpace& space, const std::string&) {
      space.Total = 1000000;
      space.Free = static_cast<int64_t>(free_percent_ * 10000.0 + 0.5);
    });
  }
  ~FixedClockAndDisk() {
    SetNowSource(nullptr);
    SetDiskSpaceQuery(nullptr);
  }
  FixedClockAndDisk(const FixedClockAndDisk&) = delete;
  FixedClockAndDisk& operator=(const FixedClockAndDisk&) = delete;

  void Set(TDateTime now) { now_ = now; }
  void SetFreePercent(double percent) { free_percent_ = percent; }

 private:
  TDateTime now_;
  double free_percent_;
};

inline TDateTime At(int hour, int minute, int second, int ms) {
  return EncodeDateTime({2026, 7, 21, hour, minute, second, ms});
}

}  // namespace qv::test
