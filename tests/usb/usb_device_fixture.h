// USB devices on the seam: simulated boards behind the fake backend, a manual clock (or the
// real one), device objects as an enumeration makes them, and their logs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/text_utils.h"
#include "sim/board_core.h"
#include "sim/esp_report.h"
#include "sim/fake_cdc_port.h"
#include "tests/support/byte_strings.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/usb/log_texts.h"
#include "usb/usb_device.h"
#include "usb/usb_ids.h"

namespace qv::test {

inline std::vector<std::string> Hex(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const std::string& f : frames) out.push_back(BytesToHex(f));
  return out;
}

// The version text of the boards: serial number 1A2B3C4D, user 1, firmware 1.14.
inline constexpr const char* kBoardVersionText = "ZRV2 / 1A2B3C4D 1 / FW: W2-1.14_2025-07-21";

inline TQV_UsbDeviceDescription EspDescription(std::string serial = "1A2B3C4D") {
  TQV_UsbDeviceDescription d;
  d.DeviceType = QV_CDC;
  d.VID = kEspressifVendorId;
  d.PID = kEspressifProductId;
  d.SerialNumber = std::move(serial);
  d.Product = "ZRV2 USB";
  d.Manufacturer = "Quiv";
  return d;
}

inline TQV_UsbDeviceDescription ColdfireDescription(std::string serial = "00C0FFEE") {
  TQV_UsbDeviceDescription d = EspDescription(std::move(serial));
  d.VID = kMakerVendorId;
  d.PID = kColdfireProductId;
  return d;
}

// A USB device whose state a test can set up as the reader thread or an earlier run would
// have left it.
class UsbTestDevice final : public TQV_UsbDevice {
 public:
  using TQV_UsbDevice::SetBufferOverflow;
  using TQV_UsbDevice::SetDeviceResetted;
  using TQV_UsbDevice::StoreDataLoss;
  using TQV_UsbDevice::StoreIsHRX;
  using TQV_UsbDevice::StoreReadPosition;
  using TQV_UsbDevice::StoreReconnected;
  using TQV_UsbDevice::StoreRecoverRunning;
  using TQV_UsbDevice::StoreResetCmdSet;
  using TQV_UsbDevice::StoreSharedUser;
  using TQV_UsbDevice::StoreUserID;
  using TQV_UsbDevice::TQV_UsbDevice;
  // The reader thread may still call into the device: it leaves before this class is gone.
  ~UsbTestDevice() override { ShutDownDevice(); }
};

// A main logger and, with the next ID, its stream logger.
struct DeviceLogs {
  LogCapture main;
  LogCapture stream;
  DeviceLogs() { EXPECT_EQ(stream.Id(), main.Id() + 1) << "loggers must be consecutive"; }
  int Id() const { return main.Id(); }
};

// A manual clock that runs a hook on every sleep and timed wait (on whichever thread waits),
// for a board that does something while the device or its reader thread waits. Paced, every
// sleep also takes a millisecond of real time, so that a running reader thread gets its turn
// while the device waits for it.
class HookedClock final : public TTickSource {
 public:
  HookedClock() { SetTickSource(this); }
  ~HookedClock() override { SetTickSource(nullptr); }
  HookedClock(const HookedClock&) = delete;
  HookedClock& operator=(const HookedClock&) = delete;

  uint64_t NowMs() override { return clock_.NowMs(); }
  void SleepMs(uint64_t ms) override {
    RunHook();
    clock_.SleepMs(ms);
    if (paced_.load() && ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t timeout_ms,
               const std::function<bool()>& pred) override {
    // The waiter's lock is not held across the hook, which may reach into the board.
    lock.unlock();
    RunHook();
    lock.lock();
    return clock_.WaitFor(cv, lock, timeout_ms, pred);
  }
  void SetHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  ManualClock& Clock() { return clock_; }
  void SetPaced(bool on) { paced_.store(on); }

 private:
  void RunHook() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook();
  }

  ManualClock clock_;
  std::atomic<bool> paced_{false};
  std::mutex mutex_;
  std::function<void()> hook_;
};

// Manual: nothing runs by itself (tools mode, where the device drives its thread). Paced: a
// manual clock whose sleeps let a running reader thread keep up. Real: the system's clock.
enum class RigClock { Manual, Paced, Real };

class DeviceRig {
 public:
  explicit DeviceRig(RigClock clock = RigClock::Manual) {
    if (clock != RigClock::Real) {
      clock_.emplace();
      clock_->SetPaced(clock == RigClock::Paced);
    }
    SetUsbBackend(&backend);
  }
  ~DeviceRig() {
    // Devices go first: closing them ends their threads, and no thread may stay listed.
    devices_.clear();
    EXPECT_EQ(TQV_UsbThreadList::Instance().Count(), 0) << "a reader thread was left behind";
    if (clock_) clock_->SetHook(nullptr);
    for (const auto& core : cores_) {
      EXPECT_TRUE(core->Violations().empty())
          << "board " << core->Identity().serial << ": " << core->Violations().front();
    }
    SetUsbBackend(nullptr);
  }
  DeviceRig(const DeviceRig&) = delete;
  DeviceRig& operator=(const DeviceRig&) = delete;

  ManualClock& Clock() { return clock_->Clock(); }
  // Runs on every sleep of the tick source until cleared.
  void SetSleepHook(std::function<void()> hook) { clock_->SetHook(std::move(hook)); }

  // A board with the identity of a description.
  std::shared_ptr<sim::BoardCore> AddBoard(const TQV_UsbDeviceDescription& d) {
    sim::BoardIdentity id;
    id.kind = IsEspUsbDevice(d.VID, d.PID) ? sim::BoardKind::Esp : sim::BoardKind::Coldfire;
    id.vid = d.VID;
    id.pid = d.PID;
    id.serial = d.SerialNumber;
    id.product = d.Product;
    id.manufacturer = d.Manufacturer;
    auto core = std::make_shared<sim::BoardCore>(id);
    sim::BoardState state;
    state.version_text = kBoardVersionText;
    core->SetState(state);
    backend.AddBoard(core);
    cores_.push_back(core);
    return core;
  }

  UsbTestDevice& AddDevice(const TQV_UsbDeviceDescription& d, const DeviceLogs* logs = nullptr) {
    devices_.push_back(
        std::make_unique<UsbTestDevice>(logs != nullptr ? logs->Id() : -1, -1, nullptr, false, d));
    return *devices_.back();
  }
  // Destroys the device now.
  void Destroy(TQV_UsbDevice& device) {
    for (size_t i = 0; i < devices_.size(); ++i) {
      if (devices_[i].get() == &device) {
        devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }

  // The link of the board's newest connection.
  sim::LinkId Link() const {
    auto opened = backend.Opened();
    return opened.empty() ? 0 : opened.back()->link.load();
  }

  sim::FakeUsbBackend backend;

 private:
  std::optional<HookedClock> clock_;
  std::vector<std::shared_ptr<sim::BoardCore>> cores_;
  std::vector<std::unique_ptr<UsbTestDevice>> devices_;
};

// A rig with one board and a device for it that logs: how most device tests begin.
struct OneBoard {
  explicit OneBoard(const TQV_UsbDeviceDescription& d, RigClock clock = RigClock::Manual)
      : rig(clock), core(rig.AddBoard(d)), device(rig.AddDevice(d, &logs)) {}

  // The open's error text, or the device's when the open gave none, tells why it failed. The
  // board's silence counts only after the open (FakeUsbBackend::HoldSilence).
  ::testing::AssertionResult Open() {
    std::string error_text;
    bool opened = false;
    {
      const sim::SilenceHold hold = rig.backend.HoldSilence();
      opened = device.OpenPort(error_text);
    }
    if (opened) return ::testing::AssertionSuccess();
    // A thread that ended by itself leaves no error with the device: the log tells.
    std::string errors;
    for (const std::string& line : Matching(logs.main, "ERROR: ")) errors += "\n  " + line;
    return ::testing::AssertionFailure()
           << "OpenPort failed: " << (error_text.empty() ? device.LastErrorText() : error_text)
           << errors;
  }

  DeviceRig rig;
  DeviceLogs logs;
  std::shared_ptr<sim::BoardCore> core;
  UsbTestDevice& device;
};

// Waits in short real steps until the condition holds, for at most about five seconds; for
// what a running reader thread does at its own pace.
inline bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 5000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

}  // namespace qv::test
