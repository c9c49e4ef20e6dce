// The LAN restart wait over a scripted device on the manual clock, with the fake ping in its
// marker mode: the two phases, the span of the tries and their cancel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "lan/network_device.h"
#include "tests/support/fake_programs.h"
#include "tests/uploader/uploader_fixture.h"
#include "uploader/display_name.h"

namespace qv::test {
namespace {

// A loopback address, so nothing outside the machine is involved. It also serves as the name of
// the marker file.
constexpr const char* kBoardIp = "127.0.0.9";

// Replaces the fixture's uploader with one that has its own number of ping tries, a LAN device and
// an address, but no USB device.
class LanRestartWaitTest : public UploaderUnitTest {
 protected:
  LanRestartWaitTest() { Remake(5); }
  // The timing is handed over in the constructor, so another number of tries takes a new uploader.
  void Remake(int32_t tries) {
    Timing timing;
    timing.PingTries = tries;
    // The old uploader goes first, and with it the LAN device it owns; lan_ must not be used again
    // until it is set below.
    uploader_.reset();
    uploader_ = std::make_unique<TQV_Uploader>(log_.Id(), host_, timing);
    auto lan = std::make_unique<FakeDevice>(QV_Remote, log_.Id());
    // Taken before the move, which leaves the local pointer empty.
    lan_ = lan.get();
    uploader_->SetNetDevice(std::move(lan));
    uploader_->SetConfigAddress(kBoardIp);
  }
  void BoardAnswers(bool on) {
    const std::string marker = markers_.File(kBoardIp);
    if (on) {
      // The temporary stream creates the file and closes it at the end of the statement, so the
      // marker is there for the next ping.
      std::ofstream(marker).flush();
    } else {
      std::remove(marker.c_str());
    }
  }

  // Must stay declared before ping_, whose initializer uses its path and which is destroyed first.
  TempDir markers_;
  FakeProgram ping_{"ping", {{"FAKE_PING_MARKER_DIR", markers_.Path()}}};
};

// The scripted device has no address: the first phase finds the board down at once.
TEST_F(LanRestartWaitTest, APingThatFailsAtOnceWaitsOutItsTimeOutSoTheTriesKeepTheirSpan) {
  BoardAnswers(false);
  const uint64_t start = clock_->NowMs();
  EXPECT_EQ(uploader_->WaitDeviceReadyNet(), -16);
  // Five tries of 1500 ms each; the last one is not waited out.
  EXPECT_EQ(clock_->NowMs() - start, 4u * 1500u);
  EXPECT_EQ(log_.Errors("TQV_Uploader.WaitDeviceReadyNet Ping failed:"), 5) << log_.Dump();
  EXPECT_EQ(log_.Errors("TQV_Uploader.WaitDeviceReadyNet no ping success for IP=127.0.0.9"), 1);
  EXPECT_TRUE(host_.HasMessage("No device IP 127.0.0.9...", 4));
  // The progress record counts tries: all 5 of 5 were used before it turned to failed.
  const TUp_Progress slot = uploader_->GetProgressSnapshot()[ProgressSlot(upp_LAN, ustep_Reset)];
  EXPECT_EQ(slot.State, ups_Failed);
  EXPECT_EQ(slot.Position, 5);
  EXPECT_EQ(slot.Total, 5);
}

TEST_F(LanRestartWaitTest, TheBoardThatAnswersAgainIsTakenAtItsAddress) {
  BoardAnswers(true);
  uploader_->SetConfigAddress(kBoardIp);
  EXPECT_EQ(uploader_->WaitDeviceReadyNet(), 0);
  EXPECT_EQ(uploader_->ConfigAddress(), kBoardIp);
  // One successful ping is enough; no further tries follow.
  EXPECT_EQ(log_.Plain("TQV_Uploader.WaitDeviceReadyNet Ping ok count=1"), 1) << log_.Dump();
  EXPECT_EQ(uploader_->GetProgressSnapshot()[ProgressSlot(upp_LAN, ustep_Reset)].State, ups_Done);
  EXPECT_FALSE(lan_->PortOpen());
}

// The empty address replaces the one set by Remake. The clock standing still shows that no try was
// waited out.
TEST_F(LanRestartWaitTest, WithoutAnAddressNothingIsPingedInTheSecondPhase) {
  uploader_->SetConfigAddress("");
  const uint64_t start = clock_->NowMs();
  EXPECT_EQ(uploader_->WaitDeviceReadyNet(), -16);
  EXPECT_EQ(clock_->NowMs(), start);
  EXPECT_EQ(log_.Errors("TQV_Uploader.WaitDeviceReadyNet no address to ping"), 1);
  EXPECT_TRUE(host_.HasMessage("No device IP ...", 4));
}

TEST_F(LanRestartWaitTest, ACancelEndsTheTries) {
  // At 1500 ms a try, 1000 tries span 1500 seconds on the manual clock.
  Remake(1000);  // far more than come to pass before the cancel
  BoardAnswers(false);
  int32_t result = 0;
  ASSERT_EQ(uploader_->StartWorker(upp_LAN, false,
                                   [&](TUp_ProcessorType, bool) {
                                     result = uploader_->WaitDeviceReadyNet();
                                     return result;
                                   }),
            3);
  // The cancel has to come while the tries are going on, so at least one failed ping is awaited
  // first.
  ASSERT_TRUE(EventuallyTrue(
      [&] { return log_.Errors("TQV_Uploader.WaitDeviceReadyNet Ping failed:") >= 1; }));
  uploader_->SetCancelUpdate();
  ASSERT_TRUE(EventuallyTrue([&] { return !uploader_->GetThreadRunning(); }));
  EXPECT_EQ(result, 1);
  // Fewer failures than tries: the cancel ended the loop, not its count.
  EXPECT_LT(log_.Errors("TQV_Uploader.WaitDeviceReadyNet Ping failed:"), 1000);
  EXPECT_TRUE(host_.HasMessage("Canceled by user", 0));
  // A cancelled wait reports the cancel alone, not a missing board.
  EXPECT_FALSE(host_.HasMessage("No device IP 127.0.0.9...", 4));
}

// A name goes before an address, and no device gives an empty text.
TEST(DeviceDisplayName, NamesEachKindOfDevice) {
  EXPECT_EQ(DeviceDisplayName(nullptr), "");
  TQV_NetworkDevice by_address(-1, -1, nullptr, false, "127.0.0.9", "");
  EXPECT_EQ(DeviceDisplayName(&by_address), "127.0.0.9");
  TQV_NetworkDevice by_name(-1, -1, nullptr, false, "127.0.0.9", "board7");
  EXPECT_EQ(DeviceDisplayName(&by_name), "board7");
  FakeDevice other(QV_CDC);
  EXPECT_EQ(DeviceDisplayName(&other), "FakeDevice");
}

}  // namespace
}  // namespace qv::test
