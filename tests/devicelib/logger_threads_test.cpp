/*
 * Several threads write numbered lines to one log at the same time, and the file is then read back
 * to check that each line is whole and none is missing. Each text carries its thread's number and
 * a running count, so the order within a thread can be checked from the file alone. Reading starts
 * only after the writers are joined and the second LogOpen call has returned.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/logger.h"
#include "tests/devicelib/log_test_files.h"
#include "tests/support/disk_space.h"

namespace qv::test {
namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 10000;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F');
}

// Columns 1-12 blank or "hh:nn:ss.zzz", 13 blank, 14-29 blank or 16 hex digits, 30 blank.
bool PrefixIsWellFormed(const std::string& line) {
  // The length test comes first, as the fixed indexes and substr calls below rely on it.
  if (line.size() < 30 || line[12] != ' ' || line[29] != ' ') return false;
  const std::string time = line.substr(0, 12);
  if (time != std::string(12, ' ')) {
    for (int i : {0, 1, 3, 4, 6, 7, 9, 10, 11}) {
      if (!IsDigit(time[static_cast<size_t>(i)])) return false;
    }
    if (time[2] != ':' || time[5] != ':' || time[8] != '.') return false;
  }
  const std::string thread = line.substr(13, 16);
  if (thread != std::string(16, ' ')) {
    for (char c : thread) {
      if (!IsHex(c)) return false;
    }
  }
  return true;
}

TEST(LoggerThreadsTest, ConcurrentLinesAreNeverTorn) {
  TempFolder dir;
  // Only the disk share is pinned; the lines carry the real clock.
  test::PlentyOfDiskSpace disk;
  const int id = LogCreate();
  const std::string path = dir.File("Threads.txt");
  LogOpen(id, path, false);
  ASSERT_TRUE(LogIsOpen(id));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([id, t] {
      char text[64];
      for (int n = 0; n < kLinesPerThread; ++n) {
        std::snprintf(text, sizeof text, "thread %d line %05d padding-padding", t, n);
        Log(id, text);
      }
    });
  }
  for (auto& th : threads) th.join();
  LogOpen(id, "", false);

  const auto lines = FileLines(path);
  // That is 2 + 8 * 10000 + 1 = 80003 lines; the loop below skips the first two and the last.
  ASSERT_EQ(lines.size(), 2u + kThreads * kLinesPerThread + 1u);
  std::vector<int> next(kThreads, 0);
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    ASSERT_TRUE(PrefixIsWellFormed(line)) << "line " << i << ": " << line;
    int t = -1;
    int n = -1;
    char tail[32] = {};
    // %d reads the zero-padded count as decimal, and %31s leaves room for the NUL in tail.
    ASSERT_EQ(std::sscanf(line.c_str() + 30, "thread %d line %d %31s", &t, &n, tail), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Threads may interleave freely, but within one thread a lost, repeated or swapped line breaks
    // the count here.
    ASSERT_EQ(n, next[static_cast<size_t>(t)]) << "each thread's lines in order: " << line;
    ASSERT_EQ(std::string(tail), "padding-padding") << line;
    ++next[static_cast<size_t>(t)];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], kLinesPerThread);
}

}  // namespace
}  // namespace qv::test
