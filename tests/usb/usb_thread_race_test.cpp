// Users coming and going while the running thread delivers, on the real clock: under ASan a
// user touched after it left is a use after free, under TSan an unguarded field is a race.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/usb/usb_thread_fixture.h"

namespace qv::test {
namespace {

constexpr uint32_t kReadTimeoutMs = 5;

// Polls until the condition holds; false after a generous bound.
bool WaitUntil(const std::function<bool()>& done, int bound_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class RunningBoard {
 public:
  RunningBoard() : rig_(sim::BoardKind::Esp, /*manual_clock=*/false) {}

  UsbThreadRig& Rig() { return rig_; }
  TQV_UsbThread& Thread() { return *rig_.thread; }

  FakeUsbUser& NewUser(uint8_t slot) {
    FakeUserSetup setup = rig_.Setup();
    setup.user_id = slot;
    setup.read_timeout_ms = kReadTimeoutMs;
    return rig_.AddUser(setup);
  }
  // The first user opens the board and starts the thread.
  void Open(FakeUsbUser& owner) { rig_.Open(owner, /*start=*/true); }
  // The user registers with the board and streams every millisecond.
  void Register(FakeUsbUser& user, uint8_t slot, bool join) {
    if (join) rig_.Join(user);
    rig_.core->SetMeasurementStream(slot, 1);
    user.SetCmdResponse(crt_login);
    ASSERT_TRUE(user.DeviceWrite(Bytes({0xBE, slot - 1})));
    ASSERT_TRUE(WaitUntil([&] { return Thread().DeviceAt(slot) == &user; }))
        << "slot " << int{slot};
    ASSERT_TRUE(WaitUntil([&] { return user.ReceiveBuffer().Count() > 64; }));
  }

 private:
  UsbThreadRig rig_;
};

TEST(UsbThreadRace, MasterHandOverWhileTheThreadDelivers) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    RunningBoard board;
    FakeUsbUser& a = board.NewUser(1);
    FakeUsbUser& b = board.NewUser(2);
    FakeUsbUser& c = board.NewUser(3);
    board.Open(a);
    board.Register(a, 1, false);
    board.Register(b, 2, true);
    board.Register(c, 3, true);

    EXPECT_EQ(board.Thread().RemoveDevice(&a), 2);
    board.Rig().Destroy(a);
    EXPECT_EQ(board.Thread().GetOwner(), &b);
    b.Received();
    EXPECT_TRUE(WaitUntil([&] { return b.ReceiveBuffer().Count() > 64; }))
        << "the new master keeps getting its data";

    EXPECT_EQ(board.Thread().RemoveDevice(&b), 1);
    board.Rig().Destroy(b);
    EXPECT_EQ(board.Thread().GetOwner(), &c);
    EXPECT_EQ(board.Thread().RemoveDevice(&c), 0);
    board.Rig().Destroy(c);
    // The board still streams for users that left: they are disconnected, then the quiet
    // board lets the closing thread end.
    EXPECT_TRUE(board.Thread().WaitForEnd(10000));
    EXPECT_EQ(board.Thread().GetLastErrorCode(), kUsbThreadTimeoutError);
  }
}

TEST(UsbThreadRace, TheThreadHasFourMiBOfStackWhateverTheDefaultStackIs) {
  ScopedDefaultStackSize smaller(1024 * 1024);
  ASSERT_TRUE(smaller.Ok());
  RunningBoard board;
  FakeUsbUser& a = board.NewUser(1);
  board.Open(a);
  board.Register(a, 1, false);
  EXPECT_EQ(a.LoginStateStack(), kThreadStackSize);
}

TEST(UsbThreadRace, UsersRemovedAndDestroyedDuringDelivery) {
  RunningBoard board;
  FakeUsbUser& a = board.NewUser(1);
  board.Open(a);
  board.Register(a, 1, false);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    FakeUsbUser& u = board.NewUser(2);
    board.Register(u, 2, true);
    EXPECT_EQ(board.Thread().RemoveDevice(&u), 1);
    board.Rig().Destroy(u);
  }
  EXPECT_FALSE(board.Thread().Terminated());
  EXPECT_EQ(board.Thread().GetOwner(), &a);
  EXPECT_GT(a.ReceiveBuffer().Count(), 0u);
}

// A write that hangs (until its time-out, 20 ms a byte, on a real board) holds no lock: the
// other users queue, delete and leave meanwhile, and the user whose frame is in the write may
// leave and be destroyed before the write returns.
TEST(UsbThreadRace, AHangingWriteHoldsUpNoOtherUser) {
  RunningBoard board;
  FakeUsbUser& a = board.NewUser(1);
  board.Open(a);
  board.Register(a, 1, false);
  FakeUsbUser& b = board.NewUser(2);
  board.Register(b, 2, true);
  FakeUsbUser& c = board.NewUser(3);
  board.Register(c, 3, true);
  const auto port = board.Rig().Port();
  ASSERT_NE(port, nullptr);

  port->hold_writes.store(true);
  ASSERT_TRUE(b.DeviceWrite(Bytes({0x85, 0x3B, 0x01})));
  ASSERT_TRUE(WaitUntil([&] { return port->held_writes.load() == 1; }));

  // Run where a lock held across the write would block them; a bounded wait tells.
  auto others = std::async(std::launch::async, [&] {
    EXPECT_TRUE(c.DeviceWrite(Bytes({0x85, 0x3B, 0x02})));
    board.Thread().DeleteCommands(&c);
    EXPECT_TRUE(a.DeviceWrite(Bytes({0x85, 0x3B, 0x03})));
    EXPECT_EQ(board.Thread().RemoveDevice(&b), 2);
  });
  const bool done = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(done) << "a user waited for the hanging write";
  if (done) board.Rig().Destroy(b);
  port->hold_writes.store(false);
  others.wait();

  ASSERT_TRUE(WaitUntil([&] { return board.Thread().GetPendingCmdsCount() == 0; }));
  EXPECT_FALSE(board.Thread().Terminated());
  bool a_command_sent = false;
  for (const std::string& f : board.Rig().Frames()) {
    if (f == Frame(Bytes({0x85, 0x3B, 0x03}))) a_command_sent = true;
    EXPECT_NE(f, Frame(Bytes({0x85, 0x3B, 0x02}))) << "the deleted command went out";
  }
  EXPECT_TRUE(a_command_sent);
  EXPECT_THAT(board.Rig().core->Violations(), ::testing::IsEmpty());
}

// A delete cannot stop a command already in its write: until the write has ended and the
// board's answer to it is awaited, that command still counts as pending, so that a reader which
// waits for "nothing pending, no answer awaited" never takes that late answer for its own.
TEST(UsbThreadRace, ACommandInItsWriteStaysPendingThroughADelete) {
  RunningBoard board;
  FakeUsbUser& a = board.NewUser(1);
  board.Open(a);
  board.Register(a, 1, false);
  board.Rig().core->SetMeasurementStream(1, 0);
  const auto port = board.Rig().Port();
  ASSERT_NE(port, nullptr);
  const std::string read_i4 = Bytes({0x85, 0x45, 0x69, 0x04});
  const std::string read_i6 = Bytes({0x85, 0x45, 0x69, 0x06});

  port->hold_writes.store(true);
  ASSERT_TRUE(a.DeviceWrite(read_i4));
  ASSERT_TRUE(WaitUntil([&] { return port->held_writes.load() == 1; }));
  ASSERT_TRUE(a.DeviceWrite(read_i6));
  board.Thread().DeleteCommands(&a);
  EXPECT_EQ(board.Thread().GetPendingCmdsCount(), 1) << "only the queued command is gone";

  port->hold_writes.store(false);
  // Read in this order, each stage of the command's way shows in one of them at any moment.
  bool seen_nothing = false;
  ASSERT_TRUE(WaitUntil([&] {
    const bool pending = board.Thread().GetPendingCmdsCount() > 0;
    const bool awaited = a.CmdResponse() == crt_readNVS;
    const bool answered = a.ToolsBuffer().Count() > 0;
    if (!pending && !awaited && !answered) seen_nothing = true;
    return answered && !awaited && !pending;
  }));
  EXPECT_FALSE(seen_nothing) << "the command was neither pending nor awaited nor answered";
  EXPECT_EQ(a.Tools().size(), 4u) << "the one answer, to the command in its write";
  std::vector<std::string> sent;
  for (const std::string& f : board.Rig().Frames()) {
    if (f == Frame(read_i4) || f == Frame(read_i6)) sent.push_back(f);
  }
  EXPECT_EQ(sent, std::vector<std::string>{Frame(read_i4)});
}

TEST(UsbThreadRace, DeleteCommandsRacesTheSending) {
  RunningBoard board;
  FakeUsbUser& a = board.NewUser(1);
  board.Open(a);
  board.Register(a, 1, false);
  board.Rig().core->SetMeasurementStream(1, 0);

  std::vector<std::string> written;
  for (int i = 0; i < 300; ++i) {
    const std::string command = Bytes({0x85, 0x3B, i & 0xFF, i >> 8});
    ASSERT_TRUE(a.DeviceWrite(command));
    written.push_back(Frame(command));
    if (i % 7 == 3) board.Thread().DeleteCommands(&a);
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(WaitUntil([&] { return board.Thread().GetPendingCmdsCount() == 0; }));

  // Every frame on the wire was written, once, in the order written.
  std::vector<std::string> sent;
  for (const std::string& f : board.Rig().Frames()) {
    if (f.size() == 5 && ByteAt(f, 1) == 0x85 && ByteAt(f, 2) == 0x3B) sent.push_back(f);
  }
  size_t at = 0;
  for (const std::string& f : sent) {
    while (at < written.size() && written[at] != f) ++at;
    ASSERT_LT(at, written.size()) << "a frame that was not written or came out of order";
    ++at;
  }
  EXPECT_GT(sent.size(), 0u);
  EXPECT_LT(sent.size(), written.size()) << "some were deleted before they went out";
  EXPECT_THAT(board.Rig().core->Violations(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace qv::test
