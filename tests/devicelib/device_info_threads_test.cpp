// The device-info list under concurrent writers and readers (also run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/device_info.h"

namespace qv {
namespace {

constexpr int32_t kSerial = 0x1ABC;
constexpr int32_t kSecondSerial = 0x2BCD;
constexpr int kRounds = 2000;

std::unique_ptr<TQV_DeviceInfo> MakeInfo(int32_t serial) {
  auto info = std::make_unique<TQV_DeviceInfo>();
  info->SetSerialNumberValue(serial);
  return info;
}

TEST(DeviceInfoListThreads, NoWriteIsLostBetweenWriters) {
  TQV_DeviceInfoList list;
  ASSERT_EQ(list.AddDeviceInfo(MakeInfo(kSerial)), 0);
  std::atomic<bool> stop{false};

  // Each writer owns one field and counts it up; a read-modify-write on a copy would let one
  // writer put back another's older value.
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i) {
      TQV_DeviceInfoUpdate u;
      u.FirmwareVersion = i;
      list.UpdateDeviceInfo(kSerial, u);
    }
  });
  writers.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i) {
      TQV_DeviceInfoUpdate u;
      u.FirmwareVersionW2 = i;
      list.UpdateDeviceInfo(kSerial, u);
    }
  });
  writers.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i) {
      TQV_DeviceInfoUpdate u;
      u.IPText = "127.0.0." + std::to_string(i % 250);
      u.HardFeature = static_cast<uint32_t>(i);
      list.UpdateDeviceInfo(kSerial, u);
    }
  });
  writers.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i) {
      TQV_DeviceInfoUpdate u;
      u.PeerType = (i % 2 == 0) ? QV_Peer_ESP : QV_Peer_Coldfire;
      list.UpdateDeviceInfo(kSerial, u);
    }
  });

  // Meanwhile several threads add the same new device: one entry, one index for all.
  std::vector<std::thread> adders;
  std::atomic<int> other_indexes{0};
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (list.AddDeviceInfo(MakeInfo(kSecondSerial)) != 1) other_indexes++;
      }
    });
  }

  std::thread reader([&] {
    while (!stop.load()) {
      if (auto copy = list.FindBySerialNumber(kSerial)) {
        // A copy is one consistent state: its MAC text matches its own fields.
        TQV_DeviceInfo check = *copy;
        check.MakeMACText();
        ASSERT_EQ(check.MACText(), copy->MACText());
      }
    }
  });

  for (auto& t : adders) t.join();
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();

  EXPECT_EQ(other_indexes.load(), 0);
  EXPECT_EQ(list.Count(), 2u);
  // The last update of every writer is there, so none was overwritten by another.
  const auto final_state = list.FindBySerialNumber(kSerial);
  ASSERT_TRUE(final_state);
  EXPECT_EQ(final_state->FirmwareVersion(), kRounds);
  EXPECT_EQ(final_state->FirmwareVersionW2(), kRounds);
  EXPECT_EQ(final_state->HardFeature(), static_cast<uint32_t>(kRounds));
  EXPECT_EQ(final_state->IPText(), "127.0.0." + std::to_string(kRounds % 250));
  EXPECT_EQ(final_state->PeerType(), QV_Peer_ESP);
}

}  // namespace
}  // namespace qv
