/*
 * Checks how the statistics add up and how Clear starts them over, with the clock replaced so that
 * the clear time can be compared exactly.
 */
#include "devicelib/statistics.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source reads now_ at each call, so a test moves time by assigning to it. It captures the
    // fixture, so TearDown must take it out again.
    SetNowSource([this] { return now_; });
  }
  void TearDown() override { SetNowSource(nullptr); }
  TDateTime now_ = 45000.25;
};

TEST_F(StatisticsTest, ClearStartsAFreshCount) {
  TQV_Statistics s;
  s.AddReceived(3'000'000'000);
  s.AddReceived(3'000'000'000);  // past 32 bits
  EXPECT_EQ(s.ReceivedBytes, 6'000'000'000);
  s.DeviceBufferAmount.SetAmount(512);
  s.SetFirstCounter(1000);

  now_ = 45001.5;
  s.Clear();
  EXPECT_EQ(s.ReceivedBytes, 0);
  EXPECT_EQ(s.DeviceBufferAmount.Amount, 0u);
  EXPECT_EQ(s.DeviceBufferAmount.OverallPeak, 0u);
  EXPECT_EQ(s.ClearTime, 45001.5);
  EXPECT_EQ(s.FirstDeviceCounter, -1);
}

TEST_F(StatisticsTest, OnlyTheFirstDeviceCounterIsKept) {
  TQV_Statistics s;
  EXPECT_EQ(s.FirstDeviceCounter, -1);
  s.SetFirstCounter(0);  // a counter of 0 is a real first value
  // Ignored, because only -1 stands for no counter yet.
  s.SetFirstCounter(5000);
  EXPECT_EQ(s.FirstDeviceCounter, 0);
  s.Clear();
  s.SetFirstCounter(7000);
  EXPECT_EQ(s.FirstDeviceCounter, 7000);
}

}  // namespace
}  // namespace qv
