// The HID thread with scripted read and write functions: the frames it queues, the reports it
// sends, what it delivers into the owner's receive buffer, parking after a failed read, and
// its end.
#include "usb/hid_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/text_utils.h"
#include "tests/support/byte_strings.h"
#include "tests/support/fake_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/thread_stack.h"
#include "tests/usb/log_texts.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// An unpacked report as the read function hands it over: length byte, then the payload.
std::string Unpacked(std::string_view payload) {
  return std::string(1, static_cast<char>(payload.size())) + std::string(payload);
}

bool WaitUntil(const std::function<bool()>& done, int bound_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The read and write functions: reads come from a script (an empty script fails the read,
// which parks the thread); writes are recorded, may fail, and may be held at a gate.
class ScriptedReports {
 public:
  // Only while no thread uses it.
  void Reset() {
    std::lock_guard lock(mutex_);
    reads_.clear();
    sent_.clear();
    failed_.clear();
    hold_read_ = hold_writes_ = false;
    fail_writes_ = 0;
    reads_done_ = 0;
  }
  void QueueRead(std::string unpacked) {
    std::lock_guard lock(mutex_);
    reads_.push_back(std::move(unpacked));
  }
  // The next read waits until Release.
  void HoldNextRead() {
    std::lock_guard lock(mutex_);
    hold_read_ = true;
  }
  void HoldWrites(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_writes_ = hold;
    }
    cv_.notify_all();
  }
  void FailWrites(int count) {
    std::lock_guard lock(mutex_);
    fail_writes_ = count;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      hold_read_ = false;
    }
    cv_.notify_all();
  }

  bool Read(std::string& data) {
    std::unique_lock lock(mutex_);
    if (hold_read_) {
      in_held_read_ = true;
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !hold_read_; });
      in_held_read_ = false;
    }
    ++reads_done_;
    if (reads_.empty()) return false;
    data = std::move(reads_.front());
    reads_.pop_front();
    return true;
  }
  bool Write(const std::string& report) {
    std::unique_lock lock(mutex_);
    in_write_ = true;
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !hold_writes_; });
    in_write_ = false;
    if (fail_writes_ > 0) {
      --fail_writes_;
      failed_.push_back(report);
      return false;
    }
    sent_.push_back(report);
    return true;
  }

  std::vector<std::string> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> Failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  bool InWrite() const {
    std::lock_guard lock(mutex_);
    return in_write_;
  }
  bool InHeldRead() const {
    std::lock_guard lock(mutex_);
    return in_held_read_;
  }
  int ReadsDone() const {
    std::lock_guard lock(mutex_);
    return reads_done_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> reads_;
  std::vector<std::string> sent_;
  std::vector<std::string> failed_;
  bool hold_read_ = false;
  bool in_held_read_ = false;
  bool hold_writes_ = false;
  bool in_write_ = false;
  int fail_writes_ = 0;
  int reads_done_ = 0;
};

class HidThreadTest : public ::testing::Test {
 protected:
  void Start(uint32_t report_size = 8, bool suspended = true) {
    thread_.emplace(
        device_, suspended, [this](std::string& data) { return script_.Read(data); },
        [this](const std::string& report) { return script_.Write(report); }, report_size);
  }
  THIDThread& Thread() { return *thread_; }
  // The thread parked itself after the script ran out.
  void WaitParked() {
    ASSERT_TRUE(WaitUntil([this] { return thread_->SuspendedItself(); })) << log_.Dump();
  }
  std::string Received() {
    device_.TakeBufferCleared();
    std::string out;
    device_.ReceiveBuffer().ReadAnsiString(out, device_.ReceiveBuffer().Count());
    return out;
  }

  LogCapture log_;
  FakeDevice device_{QV_HID, log_.Id()};
  ScriptedReports script_;
  std::optional<THIDThread> thread_;
};

TEST_F(HidThreadTest, QueuesEachCommandAsAFramePaddedToWholeReports) {
  struct Case {
    std::string command;
    std::vector<std::string> reports;  // report size 8
  } cases[] = {
      {Bytes({0x85, 0x11}), {Bytes({0x02, 0x85, 0x11, 0, 0, 0, 0, 0})}},
      {Bytes({1, 2, 3, 4, 5, 6, 7}), {Bytes({7, 1, 2, 3, 4, 5, 6, 7})}},
      {Bytes({1, 2, 3, 4, 5, 6, 7, 8}),
       {Bytes({8, 1, 2, 3, 4, 5, 6, 7}), Bytes({8, 0, 0, 0, 0, 0, 0, 0})}},
      {Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
       {Bytes({10, 1, 2, 3, 4, 5, 6, 7}), Bytes({8, 9, 10, 0, 0, 0, 0, 0})}},
      {"", {Bytes({0, 0, 0, 0, 0, 0, 0, 0})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(BytesToHex(c.command));
    script_.Reset();
    Start();
    script_.HoldWrites(true);
    for (size_t i = 1; i < c.reports.size(); ++i) script_.QueueRead(Unpacked(""));
    ASSERT_TRUE(Thread().WriteCommand(c.command));
    ASSERT_TRUE(WaitUntil([this] { return script_.InWrite(); }));
    // A report counts as pending until its write succeeded.
    EXPECT_EQ(Thread().GetPendingCmdsCount(), static_cast<int32_t>(c.reports.size()));
    script_.HoldWrites(false);
    WaitParked();
    EXPECT_EQ(script_.Sent(), c.reports);
    EXPECT_EQ(Thread().GetPendingCmdsCount(), 0);
    thread_.reset();
  }
}

TEST_F(HidThreadTest, HasFourMiBOfStackWhateverTheDefaultStackIs) {
  ScopedDefaultStackSize smaller(1024 * 1024);
  ASSERT_TRUE(smaller.Ok());
  std::atomic<size_t> stack{0};
  thread_.emplace(
      device_, false,
      [&](std::string&) {
        stack = OwnStackSize();
        return false;  // parks the thread
      },
      [](const std::string&) { return true; }, 8);
  WaitParked();
  EXPECT_EQ(stack.load(), kThreadStackSize);
}

TEST_F(HidThreadTest, RefusesACommandNoLengthByteCanDescribe) {
  Start();
  EXPECT_FALSE(Thread().WriteCommand(std::string(256, 'x')));
  EXPECT_EQ(Thread().GetPendingCmdsCount(), 0);
  EXPECT_EQ(log_.Errors("HIDThread.WriteCommand: command too long (256 bytes)"), 1);
  EXPECT_TRUE(Thread().Suspended()) << "a refused command wakes nothing";
  script_.HoldWrites(true);
  EXPECT_TRUE(Thread().WriteCommand(std::string(255, 'x')));
  ASSERT_TRUE(WaitUntil([this] { return script_.InWrite(); }));
  EXPECT_EQ(Thread().GetPendingCmdsCount(), 32);  // 256 bytes in reports of 8
  script_.HoldWrites(false);
}

// A command whose first byte has bit 7 set (other than 85) changes the stream: the receive
// buffer is emptied and reports are dropped until the board sends an all-zero one.
TEST_F(HidThreadTest, IgnoresDataAfterAStreamChangingCommandUntilAZeroReport) {
  struct Case {
    std::string command;
    bool ignores;
  } cases[] = {
      {Bytes({0x85, 0x60}), false},
      {Bytes({0xA3}), true},
      {Bytes({0x01}), false},
      {Bytes({0x80}), true},
      // A3 lands on the second report's first command position, in the middle of the command.
      {Bytes({0x85, 0x26, 1, 2, 3, 4, 5, 6, 0xA3, 7}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(BytesToHex(c.command));
    script_.Reset();
    log_.Mark();
    Start();
    device_.TakeBufferCleared();
    device_.ReceiveBuffer().Clear();
    device_.Feed(FakeDevice::Target::Receive, "old");
    script_.HoldWrites(true);
    script_.QueueRead(Unpacked("first"));
    script_.QueueRead(Unpacked(std::string(3, '\0')));
    script_.QueueRead(Unpacked("second"));
    ASSERT_TRUE(Thread().WriteCommand(c.command));
    ASSERT_TRUE(WaitUntil([this] { return script_.InWrite(); }));
    script_.HoldWrites(false);
    WaitParked();
    EXPECT_FALSE(Thread().IgnoreDataUntilStreamInterrupted());
    // The zero report empties the buffer in either case; only what followed it is left.
    EXPECT_EQ(Received(), "second");
    const bool ignored =
        !Matching(log_, "HIDThread: IgnoreDataUntilStreamInterrupted (5): 6669727374").empty();
    EXPECT_EQ(ignored, c.ignores) << log_.Dump();
    EXPECT_EQ(Matching(log_, "### HIDThread: IgnoreDataUntilStreamInterrupted ###").size(),
              c.ignores ? 1u : 0u);
    EXPECT_EQ(Matching(log_, "HIDThread: Reset IgnoreDataUntilStreamInterrupted").size(),
              c.ignores ? 1u : 0u);
    thread_.reset();
  }
}

TEST_F(HidThreadTest, WhileIgnoringTheBufferDropsItsBytesAndReportsTheLoss) {
  Start();
  script_.HoldWrites(true);
  script_.QueueRead(Unpacked("dropped"));
  ASSERT_TRUE(Thread().WriteCommand(Bytes({0xA3})));
  ASSERT_TRUE(WaitUntil([this] { return script_.InWrite(); }));
  device_.Feed(FakeDevice::Target::Receive, "arrived during the send");
  script_.HoldWrites(false);
  WaitParked();
  EXPECT_TRUE(Thread().IgnoreDataUntilStreamInterrupted());
  EXPECT_TRUE(device_.TakeBufferCleared());
  EXPECT_EQ(device_.ReceiveBuffer().Count(), 0u);
}

TEST_F(HidThreadTest, AZeroReportEmptiesTheBufferEvenWhenNothingIsIgnored) {
  for (const std::string& zero : {Unpacked(""), Unpacked(std::string(118, '\0'))}) {
    script_.Reset();
    device_.TakeBufferCleared();
    device_.ReceiveBuffer().Clear();
    Start();
    script_.QueueRead(Unpacked("abc"));
    script_.QueueRead(zero);
    script_.QueueRead(Unpacked("xyz"));
    Thread().Resume();
    WaitParked();
    EXPECT_EQ(Received(), "xyz");
    thread_.reset();
  }
  // The line's ö is the single Latin-1 byte, which is no UTF-8: the log shows its escape.
  EXPECT_THAT(Matching(log_, "HIDThread: Null-String empfangen -> Empfangspuffer gel\\xF6scht"),
              SizeIs(2));
}

TEST_F(HidThreadTest, AppendsPayloadsAndUsesOnlyTheAnnouncedBytes) {
  device_.SetLowLevelLog(true);
  Start();
  // Length byte 3: what follows the payload up to the trailer is not data.
  script_.QueueRead(
      std::string("\x03"
                  "abcJUNK",
                  8));
  script_.QueueRead(Unpacked("de"));
  Thread().Resume();
  WaitParked();
  EXPECT_EQ(Received(), "abcde");
  EXPECT_THAT(Matching(log_, "####   HIDThread: read(3)=616263"), SizeIs(1));
}

TEST_F(HidThreadTest, AFailedReadParksUntilTheNextCommand) {
  Start();
  EXPECT_TRUE(Thread().Suspended());
  EXPECT_FALSE(Thread().SuspendedItself()) << "waiting for the first command is no failure";
  script_.QueueRead(Unpacked("a"));
  ASSERT_TRUE(Thread().WriteCommand(Bytes({0x01})));
  WaitParked();
  EXPECT_TRUE(Thread().Suspended());
  EXPECT_THAT(Matching(log_, "################### HIDThread.Suspend ####################"),
              SizeIs(1));
  const int reads = script_.ReadsDone();
  EXPECT_EQ(reads, 2);

  script_.QueueRead(Unpacked("b"));
  ASSERT_TRUE(Thread().WriteCommand(Bytes({0x02})));
  ASSERT_TRUE(WaitUntil([this] { return script_.ReadsDone() == 4; }));
  WaitParked();
  EXPECT_EQ(Received(), "ab");
  EXPECT_THAT(script_.Sent(), SizeIs(2));
  EXPECT_FALSE(Thread().Finished());
}

TEST_F(HidThreadTest, AFailedWriteKeepsTheReportForTheNextPass) {
  Start();
  script_.FailWrites(1);
  script_.QueueRead(Unpacked("a"));
  ASSERT_TRUE(Thread().WriteCommand(Bytes({0x85, 0x11})));
  WaitParked();
  const std::string report = Bytes({0x02, 0x85, 0x11, 0, 0, 0, 0, 0});
  EXPECT_THAT(script_.Failed(), ElementsAre(report));
  EXPECT_THAT(script_.Sent(), ElementsAre(report));
  EXPECT_EQ(Thread().GetPendingCmdsCount(), 0);
}

TEST_F(HidThreadTest, DeleteCommandsDropsTheQueueEvenDuringASend) {
  Start();
  script_.HoldWrites(true);
  ASSERT_TRUE(Thread().WriteCommand(Bytes({0x85, 0x11})));
  ASSERT_TRUE(WaitUntil([this] { return script_.InWrite(); }));
  ASSERT_TRUE(Thread().WriteCommand(Bytes({0x85, 0x12, 'S', 'E', 'C', 'R', 'E', 'T'})));
  EXPECT_EQ(Thread().GetPendingCmdsCount(), 3);
  Thread().DeleteCommands();
  EXPECT_EQ(Thread().GetPendingCmdsCount(), 0);
  script_.HoldWrites(false);
  WaitParked();
  // The report in flight went out; nothing queued is sent afterwards.
  EXPECT_THAT(script_.Sent(), SizeIs(1));
  EXPECT_EQ(Thread().GetPendingCmdsCount(), 0);
  EXPECT_THAT(Matching(log_, "THIDThread.DeleteCommands 0285110000000000088512..."), SizeIs(1));
}

// A login's parameters must not reach the log through any of the thread's lines.
TEST_F(HidThreadTest, LogsCommandsWithoutTheirSecrets) {
  device_.SetLowLevelLog(true);
  Start(128);
  script_.HoldWrites(true);
  const std::string login = Bytes({0x85, 0x12}) + "PASSWORD";
  ASSERT_TRUE(Thread().WriteCommand(Bytes({0x01})));
  ASSERT_TRUE(WaitUntil([this] { return script_.InWrite(); }));
  ASSERT_TRUE(Thread().WriteCommand(login));
  Thread().DeleteCommands();
  ASSERT_TRUE(Thread().WriteCommand(login));
  script_.HoldWrites(false);
  WaitParked();
  EXPECT_THAT(Matching(log_, "### HIDThread.WriteCommand 8512..."), SizeIs(2));
  // The queue held the report in flight, then the login.
  EXPECT_THAT(Matching(log_, "THIDThread.DeleteCommands 0101"),
              ElementsAre(::testing::EndsWith("000A8512...")));
  EXPECT_THAT(log_.Dump(), Not(HasSubstr(BytesToHex("PASSWORD"))));
  EXPECT_THAT(log_.Dump(), Not(HasSubstr(BytesToHex("WORD"))));
}

// Termination ends the body after the transfer in flight; one queued report still goes out
// (the stop command of a close), then the thread is finished.
TEST_F(HidThreadTest, EndsAfterTheReadInFlightAndSendsOneLastReport) {
  Start();
  script_.HoldNextRead();
  ASSERT_TRUE(Thread().WriteCommand(Bytes({0x01})));
  ASSERT_TRUE(WaitUntil([this] { return script_.InHeldRead(); }));
  ASSERT_TRUE(Thread().WriteCommand(Bytes({0x85, 0x60})));
  ASSERT_TRUE(Thread().WriteCommand(Bytes({0x85, 0x61})));
  Thread().Terminate();
  EXPECT_FALSE(Thread().Finished());
  script_.QueueRead(Unpacked("b"));
  script_.Release();
  Thread().TerminateAndJoin();
  EXPECT_TRUE(Thread().Finished());
  EXPECT_THAT(script_.Sent(),
              ElementsAre(Bytes({1, 1, 0, 0, 0, 0, 0, 0}), Bytes({2, 0x85, 0x60, 0, 0, 0, 0, 0})));
  EXPECT_EQ(Thread().GetPendingCmdsCount(), 1);
  EXPECT_EQ(Received(), "b");
  EXPECT_THAT(Matching(log_, "################### HIDThread.Terminated ####################"),
              SizeIs(1));
  EXPECT_THAT(Matching(log_, "################### HIDThread Abschluss-Kdo ####################"),
              SizeIs(1));
  EXPECT_THAT(Matching(log_, "HIDThread.Suspend"), IsEmpty());
}

// The device parks the thread before it replaces the board: the transfer in flight ends, the
// queue waits, and the thread counts as parked after a failure until it is woken.
TEST_F(HidThreadTest, SuspendAndWaitParksAfterTheTransferInFlight) {
  Start();
  script_.HoldNextRead();
  ASSERT_TRUE(Thread().WriteCommand(Bytes({0x01})));
  ASSERT_TRUE(WaitUntil([this] { return script_.InHeldRead(); }));
  ASSERT_TRUE(Thread().WriteCommand(Bytes({0x02})));
  std::thread requester([this] { Thread().SuspendAndWait(); });
  EXPECT_TRUE(WaitUntil([this] { return Thread().SuspendRequested(); }));
  script_.QueueRead(Unpacked("a"));
  script_.Release();
  requester.join();
  EXPECT_TRUE(Thread().Suspended());
  EXPECT_TRUE(Thread().SuspendedItself());
  EXPECT_THAT(script_.Sent(), ElementsAre(Bytes({1, 1, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(Thread().GetPendingCmdsCount(), 1);
  EXPECT_EQ(script_.ReadsDone(), 1);
  EXPECT_EQ(Received(), "a");

  Thread().SuspendAndWait();  // parked already: at once
  Thread().Resume();
  WaitParked();
  EXPECT_THAT(script_.Sent(), SizeIs(2));
  Thread().TerminateAndJoin();
  Thread().SuspendAndWait();  // ended: at once
}

TEST_F(HidThreadTest, AParkedThreadEndsAtOnceWhenTerminated) {
  Start();
  Thread().Resume();
  WaitParked();
  Thread().TerminateAndJoin();
  EXPECT_TRUE(Thread().Finished());
  EXPECT_THAT(Matching(log_, "HIDThread Abschluss-Kdo"), IsEmpty());

  // And one created suspended that never ran.
  thread_.reset();
  Start();
  thread_.reset();
  EXPECT_THAT(Matching(log_, "HIDThread.Terminated"), SizeIs(2));
}

TEST_F(HidThreadTest, ResetsAFullReceiveBufferAndKeepsTheNewPayload) {
  const uint32_t capacity = device_.ReceiveBuffer().Size();
  const std::string payload(118, 'p');
  const uint32_t fit = capacity / 118;
  const int extra = 4;
  for (uint32_t i = 0; i < fit + extra; ++i) script_.QueueRead(Unpacked(payload));
  Start(128);
  Thread().Resume();
  WaitParked();
  EXPECT_EQ(log_.Errors("################### HIDThread: Buffer overflow -> Buffer cleared"), 1);
  EXPECT_TRUE(device_.TakeBufferCleared());
  EXPECT_EQ(device_.ReceiveBuffer().Count(), extra * 118u);
}

}  // namespace
}  // namespace qv::test
