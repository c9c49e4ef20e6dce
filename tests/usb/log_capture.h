// A logger whose lines a test reads back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devicelib/logger.h"

namespace qv::test {

// A logger writing into a file of its own; Texts() gives each line's text ("ERROR: " and
// "EXCEP: " prefixes included) in order.
class LogCapture {
 public:
  LogCapture() : id_(LogCreate()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv_usb_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    folder_ = pattern;
    LogOpen(id_, folder_ + "/usb.txt", false);
    EXPECT_TRUE(LogIsOpen(id_)) << LogOpenError(id_);
  }
  ~LogCapture() {
    LogOpen(id_, "", false);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int id() const { return id_; }

  std::vector<std::string> Texts() const {
    std::ifstream in(folder_ + "/usb.txt", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    std::vector<std::string> texts;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      // After the 30 columns of time and thread.
      if (line.size() > 30) texts.push_back(line.substr(30));
      pos = end + 2;
    }
    return texts;
  }

  // The texts that contain the fragment.
  std::vector<std::string> Matching(const std::string& fragment) const {
    std::vector<std::string> found;
    for (const std::string& t : Texts()) {
      if (t.find(fragment) != std::string::npos) found.push_back(t);
    }
    return found;
  }

 private:
  int id_;
  std::string folder_;
};

}  // namespace qv::test
