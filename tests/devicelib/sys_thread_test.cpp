/*
 * Checks that a TSysThread gets its fixed stack size, takes its callable and arguments like
 * std::thread, and can be joined once, through whichever object currently owns it.
 */
#include "devicelib/sys_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/thread_stack.h"

namespace qv {
namespace {

using test::OwnStackSize;
using test::ScopedDefaultStackSize;

constexpr size_t kMiB = 1024 * 1024;

TEST(TSysThread, EveryThreadHasFourMiBWhateverTheDefaultStackIs) {
  // 1 MiB is what `ulimit -s 1024` gives; 16 MiB a shell that allows more.
  for (const size_t default_size : {1 * kMiB, 16 * kMiB}) {
    SCOPED_TRACE(default_size);
    ScopedDefaultStackSize smaller(default_size);
    ASSERT_TRUE(smaller.Ok());
    // The default reaches a thread started without a size, so the case can tell.
    size_t plain = 0;
    std::thread([&] { plain = OwnStackSize(); }).join();
    ASSERT_EQ(plain, default_size);

    size_t own = 0;
    TSysThread thread([&] { own = OwnStackSize(); });
    thread.Join();
    // The same result with a default below and one above 4 MiB shows that the size is set for the
    // thread and not inherited.
    EXPECT_EQ(own, kThreadStackSize);
    EXPECT_EQ(kThreadStackSize, 4u * kMiB);
  }
}

class Counter {
 public:
  void Add(std::unique_ptr<int> amount, const std::string& tag) {
    total_ += *amount;
    tag_ = tag;
  }
  int total_ = 0;
  std::string tag_;
};

TEST(TSysThread, TakesAMemberFunctionWithItsObjectAndMovesTheArgumentsIn) {
  Counter counter;
  // A unique_ptr cannot be copied, so this compiles only if the arguments are moved all the way to
  // the call.
  TSysThread thread(&Counter::Add, &counter, std::make_unique<int>(5), std::string("five"));
  thread.Join();
  EXPECT_EQ(counter.total_, 5);
  EXPECT_EQ(counter.tag_, "five");
}

TEST(TSysThread, JoinIsOnceAndNeverFromTheThreadItself) {
  TSysThread thread;
  EXPECT_FALSE(thread.Joinable());
  EXPECT_THROW(thread.Join(), std::system_error);

  std::atomic<bool> go{false};
  std::atomic<bool> inside_is_current{false};
  std::atomic<bool> self_join_refused{false};
  // The new thread may run before the assignment to thread is finished, so it waits for go before
  // it looks at that object.
  thread = TSysThread([&] {
    while (!go.load()) std::this_thread::yield();
    inside_is_current = thread.IsCurrent();
    try {
      thread.Join();
    } catch (const std::system_error& e) {
      // A thread joining itself would wait forever; the join has to fail with this code instead.
      self_join_refused = e.code() == std::errc::resource_deadlock_would_occur;
    }
  });
  EXPECT_TRUE(thread.Joinable());
  EXPECT_FALSE(thread.IsCurrent());
  go = true;
  thread.Join();
  EXPECT_FALSE(thread.Joinable());
  EXPECT_THROW(thread.Join(), std::system_error);
  EXPECT_TRUE(inside_is_current);
  EXPECT_TRUE(self_join_refused);
}

TEST(TSysThread, AMovedThreadIsJoinedThroughItsNewOwner) {
  std::atomic<int> runs{0};
  TSysThread first([&] { ++runs; });
  TSysThread moved(std::move(first));
  // A move leaves its origin without a thread, so only the last owner may join, and the body still
  // runs just once.
  EXPECT_FALSE(first.Joinable());
  EXPECT_TRUE(moved.Joinable());
  TSysThread assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved.Joinable());
  assigned.Join();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace qv
