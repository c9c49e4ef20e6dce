/*
 * Checks that a named worker thread runs its function once, logs each stage of its life, waits for
 * the function on destruction and has a stack of a fixed size. Each test hands the thread a lambda
 * that works on captured locals, so these are declared before the thread and outlive it. The first
 * test reads the log back through a capture whose id it gives the thread.
 */
#include "lan/tcp_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/thread_stack.h"

namespace qv {
namespace {

// The log lines that name the thread, without their time stamps.
std::vector<std::string> ThreadLines(const test::LogCapture& log, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) {
    // The dot keeps a search for TTCPThread from matching lines of TTCPThread(ok). Cutting at the
    // match drops all text before the name, so error lines get an "E " mark instead.
    const size_t at = line.find(name + ".");
    if (at == std::string::npos) continue;
    const bool error = line.find("ERROR: ") != std::string::npos;
    out.push_back((error ? "E " : "") + line.substr(at));
  }
  return out;
}

TEST(TTCPThread, RunsTheFunctionOnceAndLogsItsWayByResult) {
  struct Case {
    const char* suffix;
    std::function<bool()> function;
    std::vector<std::string> lines;
  } cases[] = {
      {"(ok)",
       [] { return true; },
       {"TTCPThread(ok).Created", "TTCPThread(ok).Execute", "TTCPThread(ok).Execute -> ok",
        "TTCPThread(ok).Execute END"}},
      {"",
       [] { return false; },
       {"TTCPThread.Created", "TTCPThread.Execute", "E TTCPThread.Execute failed",
        "TTCPThread.Execute END"}},
      // An exception ends only the request, as a failure.
      {"(throws)",
       []() -> bool { throw std::runtime_error("boom"); },
       {"TTCPThread(throws).Created", "TTCPThread(throws).Execute",
        "E TTCPThread(throws).Execute exception", "E TTCPThread(throws).Execute failed",
        "TTCPThread(throws).Execute END"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    test::LogCapture log;
    std::atomic<int> calls{0};
    {
      // The inner block destroys the thread before the count and the log are compared.
      TTCPThread thread(
          log.Id(),
          [&] {
            ++calls;
            return c.function();
          },
          c.suffix);
      EXPECT_EQ(thread.Name(), std::string("TTCPThread") + c.suffix);
      thread.Join();
      EXPECT_TRUE(thread.Terminated());
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(ThreadLines(log, std::string("TTCPThread") + c.suffix), c.lines);
  }
}

TEST(TTCPThread, DestructionWaitsForTheFunctionToReturn) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> returned{false};
  std::thread releaser;
  {
    TTCPThread thread(
        -1,
        [&] {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return release; });
          returned.store(true);
          return true;
        },
        "(wait)");
    // This cannot race: the function waits for release, which is set only by the thread started
    // next.
    EXPECT_FALSE(thread.Terminated());
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(m);
      release = true;
      cv.notify_all();
    });
  }
  // Whatever the function touches stays valid until it has returned.
  EXPECT_TRUE(returned.load());
  // Destroying a std::thread that is still joinable would terminate the process.
  releaser.join();
}

TEST(TTCPThread, HasFourMiBOfStackWhateverTheDefaultStackIs) {
  // With the default lowered to 1 MiB, a thread that merely inherits it would not measure
  // kThreadStackSize below.
  test::ScopedDefaultStackSize smaller(1024 * 1024);
  ASSERT_TRUE(smaller.Ok());
  test::LogCapture log;
  std::atomic<size_t> stack{0};
  TTCPThread thread(
      log.Id(),
      [&] {
        stack = test::OwnStackSize();
        return true;
      },
      "(stack)");
  thread.Join();
  EXPECT_EQ(stack.load(), kThreadStackSize);
}

}  // namespace
}  // namespace qv
