/*
 * Gives a test its own logger and reads the results back from the log file. Each query reads the
 * whole file afresh and looks only at what follows mark_, a byte offset; DumpAll alone ignores it.
 * Lines, Plain, Errors and Dump work on split lines, while Text and Count see the raw bytes.
 */
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "devicelib/logger.h"

namespace qv::test {
namespace {

constexpr std::string_view kErrorPrefix = "ERROR: ";

std::vector<std::string> SplitLines(const std::string& text, size_t from) {
  std::vector<std::string> lines;
  size_t pos = std::min(from, text.size());
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    // A last line without its line end is still returned. For "a\r\nbc" the lines are "a" and
    // "bc"; pos then becomes 7, past the size of 5, and the loop ends.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

}  // namespace

LogCapture::LogCapture() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv_logcap_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  folder_ = pattern;
  file_ = folder_ + "/capture.log";
  id_ = LogCreate();
  // disk_ is constructed before this body and destroyed after the destructor's body, so its answer
  // covers every LogOpen here.
  LogOpen(id_, file_, false);
  if (!LogIsOpen(id_)) ADD_FAILURE() << "capture log not open: " << LogOpenError(id_);
  Mark();
}

LogCapture::~LogCapture() {
  LogOpen(id_, "", false);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string LogCapture::ReadAll() const {
  std::ifstream in(file_, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void LogCapture::Mark() {
  mark_ = ReadAll().size();
}

std::vector<std::string> LogCapture::Lines() const {
  return SplitLines(ReadAll(), mark_);
}

int LogCapture::Plain(std::string_view text) const {
  int n = 0;
  for (const std::string& line : Lines()) {
    if (line.find(kErrorPrefix) == std::string::npos && line.find(text) != std::string::npos) ++n;
  }
  return n;
}

int LogCapture::Errors(std::string_view text) const {
  int n = 0;
  for (const std::string& line : Lines()) {
    const size_t at = line.find(kErrorPrefix);
    // The search starts at the prefix, so text standing before it in the line does not count.
    if (at != std::string::npos && line.find(text, at) != std::string::npos) ++n;
  }
  return n;
}

std::string LogCapture::Text() const {
  const std::string text = ReadAll();
  // Clamped because substr throws when the start lies beyond the end.
  return text.substr(std::min(mark_, text.size()));
}

size_t LogCapture::Count(std::string_view text) const {
  const std::string all = Text();
  size_t n = 0;
  // Advancing by one counts overlapping matches: "aa" occurs three times in "aaaa".
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

std::string LogCapture::Dump() const {
  std::string out;
  for (const std::string& line : Lines()) out += line + "\n";
  return out;
}

std::string LogCapture::DumpAll() const {
  std::string out;
  for (const std::string& line : SplitLines(ReadAll(), 0)) out += line + "\n";
  return out;
}

}  // namespace qv::test
