// A transport's thread writing the buffers and calling the setters while another thread
// reads; run under TSan too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "devicelib/base_device.h"
#include "tests/support/fake_device.h"
#include "tests/support/manual_clock.h"

namespace qv::test {
namespace {

using namespace std::string_literals;
using Target = FakeDevice::Target;

// Frame i: four bytes of its number, big-endian.
std::string Frame(uint32_t i) {
  // Frame 300 is 0x0000012C and becomes the bytes 00 00 01 2C, so a lost, torn or swapped frame
  // differs from the expected one.
  return {static_cast<char>(i >> 24), static_cast<char>(i >> 16), static_cast<char>(i >> 8),
          static_cast<char>(i)};
}

TEST(BaseDeviceThreads, AWriteDuringTheWaitIsReturned) {
  ScopedManualClock clock;
  // The wait may block this long in real time before it counts as timed out.
  clock->SetRealSliceMs(30000);
  FakeDevice dev;
  dev.SetBlockingIO(true);
  // The feeder starts when the read found nothing and is about to wait.
  dev.SetOnCheckThreadEnd([](FakeDevice& d) {
    d.StartFeeder({{Target::Receive, "WXYZ", nullptr}});
  });
  // Taken before the read, so an unchanged tick afterwards shows that the data ended the wait.
  const uint64_t start = GetTickMs();
  std::string out;
  dev.DeviceRead(out, 4);
  dev.JoinFeeder();
  EXPECT_EQ(out, "WXYZ");
  EXPECT_EQ(GetTickMs(), start) << "the write ended the wait, not the time-out";
}

TEST(BaseDeviceThreads, FeederAndReaderRunSideBySide) {
  constexpr uint32_t kFrames = 20000;
  // The s suffix keeps all 16 bytes; a string built from the plain literal would end at the first
  // nul and be empty.
  const std::string users = "\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00\x00\xC0\xA8\x01\x14"s;
  FakeDevice dev;
  dev.SetReadTimeoutMs(20);
  dev.SetBlockingIO(true);

  std::vector<FakeDevice::FeedStep> steps;
  for (uint32_t i = 0; i < kFrames; ++i) {
    FakeDevice::FeedStep step{Target::Receive, Frame(i), nullptr};
    if (i % 100 == 0) {
      // users is captured by reference and declared before dev, so it outlives dev even when an
      // ASSERT leaves the test early. i is captured by value because the loop variable moves on.
      step.Then = [i, &users](FakeDevice& d) {
        d.SetHardFeature32(i);
        // Steps 0, 200, 400 set the full list and steps 100, 300, 500 a malformed one, so the
        // reader may see the whole text or none, never a mix.
        d.SetUserConnected(i % 200 == 0 ? users : "short"s);
        d.SetCmdResponse(i % 300 == 0 ? crt_login : crt_none);
        d.SetLastCommand(Frame(i));
        d.SetSystemError(i, "feeder", "step");
        // Runs for 200 of the 20000 frames, which gives the 200 * 4 = 800 bytes checked at the
        // end.
        d.AddReceivedBytes(4);
        d.SetDeviceBufferAmount(i);
        d.UpdateRunningSince(i);
        d.SetZRVReportHeader(static_cast<uint16_t>(i));
        d.SetCFUserID(static_cast<uint8_t>(i));
        d.Feed(Target::Tools, Frame(i));
      };
    }
    steps.push_back(std::move(step));
  }
  dev.StartFeeder(std::move(steps));

  const std::string users_text = "Connected: USB     CAN     ---     192.168.1.20     ";
  uint32_t next = 0;
  std::string out, tools;
  uint32_t last_taken = 0;
  bool taken_any = false;
  // Only empty reads in a row count as idle, so a feeder that stalls ends the loop after 500 of
  // them and the check of next fails instead of hanging.
  for (int idle = 0; next < kFrames && idle < 500;) {
    dev.DeviceRead(out, 4);
    if (out.empty()) {
      ++idle;
    } else {
      idle = 0;
      ASSERT_EQ(out, Frame(next)) << "frames arrive whole and in order";
      ++next;
    }
    // Readers of the fields the feeder writes.
    const TQV_LastError e = dev.TakeLastError();
    if (e.Result != QV_No_Err) {
      ASSERT_EQ(e.Text, "feeder: (" + std::to_string(e.Code) + ")=step") << "one error, whole";
      // Codes rise by 100 from step to step, so a repeated or older one breaks the order.
      // taken_any lets a first error with code 0 pass, which would fail against the initial
      // last_taken of 0.
      ASSERT_TRUE(!taken_any || e.Code > last_taken);
      last_taken = e.Code;
      taken_any = true;
    }
    const std::string text = dev.UsersText();
    ASSERT_TRUE(text.empty() || text == users_text) << text;
    ASSERT_LE(dev.LastCommand().size(), 4u);
    dev.ToolsRead(tools, 4);
    (void)dev.HardFeature32();
    (void)dev.GetDeviceBufferAmount();
    (void)dev.GetDelayNextCmdMs();
  }
  dev.JoinFeeder();
  EXPECT_EQ(next, kFrames);
  // Read after the join, when no newer error can arrive. The last step that sets one is 19999 /
  // 100 * 100 = 19900.
  const TQV_LastError rest = dev.TakeLastError();
  const uint32_t last = rest.Result != QV_No_Err ? rest.Code : last_taken;
  EXPECT_EQ(last, (kFrames - 1) / 100 * 100) << "the newest error is taken or still there";
  EXPECT_EQ(dev.Statistics().ReceivedBytes, 4 * kFrames / 100);
}

TEST(BaseDeviceThreads, FlashStepsFromTwoThreadsDoNotOverlap) {
  // Both threads find the complete answer; the read must end done, whoever takes it.
  for (int round = 0; round < 200; ++round) {
    FakeDevice dev(QV_CDC);
    dev.StorePeerType(QV_Peer_Coldfire);
    dev.SetFirmwareVersionNumber(50);
    dev.ReadFlash();
    std::string block(76, '\x00');
    // The serial number is expected to equal this byte; rounds from 128 on also catch a read
    // through signed char.
    block[51] = static_cast<char>(round);
    dev.Feed(Target::Tools, block);
    std::atomic<int> ready{0};
    // Each thread reports in and spins until both have, so the two ReadFlash calls start as close
    // together as possible.
    auto step = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      dev.ReadFlash();
    };
    std::thread a(step), b(step);
    a.join();
    b.join();
    ASSERT_EQ(dev.ReadFlashStatus(), 3) << "round " << round;
    ASSERT_EQ(dev.SerialNumberValue(), round);
    // One write in total: the request of the first ReadFlash, with no second one from either
    // thread.
    ASSERT_EQ(dev.Written().size(), 1u) << "round " << round;
  }
}

}  // namespace
}  // namespace qv::test
