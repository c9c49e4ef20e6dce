// A logger writing into a fresh folder, and all that the folder's files hold.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "devicelib/logger.h"
#include "tests/support/disk_space.h"

namespace qv::test {

class LogCapture {
 public:
  LogCapture() {
    char dir[] = "/tmp/qv_uploader_log_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    id_ = LogCreate();
    LogOpen(id_, (dir_ / "uploader.txt").string(), false);
    EXPECT_EQ(LogOpenError(id_), "");
  }
  ~LogCapture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int Id() const { return id_; }

  // Everything written so far, over every file of the folder.
  std::string Text() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }

  size_t Count(std::string_view needle) const {
    const std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  PlentyOfDiskSpace disk_;
  std::filesystem::path dir_;
  int id_ = -1;
};

}  // namespace qv::test
