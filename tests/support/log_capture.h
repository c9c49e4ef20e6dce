// Captures what one logger writes, for tests that check the texts a component logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/disk_space.h"

namespace qv::test {

// Creates a logger writing into a file of its own temporary folder; the free-disk check is
// answered as "plenty" while the capture lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int Id() const { return id_; }
  // Every line written so far (or since the last Mark), without the line ends.
  std::vector<std::string> Lines() const;
  // Lines after this point only.
  void Mark();
  // Number of plain (non-error) lines that contain text.
  int Plain(std::string_view text) const;
  // Number of error lines that contain text.
  int Errors(std::string_view text) const;
  // All lines since the mark, one per line, for failure messages.
  std::string Dump() const;
  // Every line written, the mark ignored, for failures whose cause lies before it.
  std::string DumpAll() const;
  // Everything written since the mark as it stands in the file, line ends included.
  std::string Text() const;
  // Occurrences of text in Text(), also inside one line.
  size_t Count(std::string_view text) const;

 private:
  std::string ReadAll() const;

  PlentyOfDiskSpace disk_;
  std::string folder_;
  std::string file_;
  int id_ = -1;
  size_t mark_ = 0;
};

}  // namespace qv::test
