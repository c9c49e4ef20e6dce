// An uploader over scripted devices on a manual clock: a USB device of the test and a LAN
// device (type QV_Remote) the uploader owns, the recording host and the uploader's log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/fake_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recording_host.h"
#include "uploader/uploader.h"

namespace qv::test {

// Polls cond in real time, for at most about five seconds.
inline bool EventuallyTrue(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000 && !cond(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

class UploaderUnitTest : public ::testing::Test {
 protected:
  UploaderUnitTest() {
    auto lan = std::make_unique<FakeDevice>(QV_Remote, log_.Id());
    lan_ = lan.get();
    uploader_->SetUsbDevice(&usb_);
    uploader_->SetNetDevice(std::move(lan));
    log_.Mark();
  }
  ~UploaderUnitTest() override { uploader_.reset(); }

  FakeDevice& Device(TUp_ProcessorType side) { return side == upp_USB ? usb_ : *lan_; }

  // Runs a body as the side's worker and polls until the worker is freed.
  int32_t RunOnWorker(TUp_ProcessorType side, std::function<int32_t()> body) {
    std::atomic<int32_t> result{-100};
    EXPECT_EQ(uploader_->StartWorker(side, false,
                                     [&](TUp_ProcessorType, bool) {
                                       result.store(body());
                                       return result.load();
                                     }),
              upr_ThreadRunning);
    EXPECT_TRUE(EventuallyTrue([&] { return !uploader_->GetThreadRunning(); }));
    return result.load();
  }

  ScopedManualClock clock_;
  LogCapture log_;
  RecordingHost host_;
  FakeDevice usb_{QV_CDC, -1};
  FakeDevice* lan_ = nullptr;  // owned by the uploader
  std::unique_ptr<TQV_Uploader> uploader_ =
      std::make_unique<TQV_Uploader>(log_.Id(), host_, Timing{});
};

}  // namespace qv::test
