// A LAN device against the simulated LAN board over real loopback TCP.
//
// Each test's board listens on a 127.0.0.N of its own: the fixture starts at an N taken from
// the test's name and moves on while port 1024 of that address is taken by a parallel test.
//
// The fixture's clock is real time that a test can move forward at once (JumpClock): the board
// and the sockets act in real time, while a silence or an open of any length passes in an
// instant.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "devicelib/tick.h"
#include "lan/network_device.h"
#include "sim/board_core.h"
#include "sim/lan_board.h"
#include "tests/support/fake_programs.h"
#include "tests/support/log_capture.h"

namespace qv::test {

// The peer type and user ID are learnt from the board's stream in the program; tests set
// them directly.
class LanTestDevice : public TQV_NetworkDevice {
 public:
  using TQV_NetworkDevice::TQV_NetworkDevice;
  ~LanTestDevice() override { ShutDownDevice(); }
  void SetPeer(TQV_PeerType peer) { StorePeerType(peer); }
  void SetUserID(uint8_t id) { StoreUserID(id); }
  using TQV_NetworkDevice::ServerIP;
  using TQV_NetworkDevice::SetLastCommand;
  // A read of the item the command asks for has gone out and awaits its answer.
  void AwaitNVSRead(std::string_view command) {
    NVSReads().Sent(NVSCommandItem(command), GetTickMs(), Timings().NvsAnswerWaitMs);
    SetCmdResponse(crt_readNVS);
  }
};

// Real time that a test can move forward at once: sleeps, waits and socket time-outs run as
// usual, while a jump makes any span pass for everything that reads the devicelib clock.
class JumpClock final : public TTickSource {
 public:
  uint64_t NowMs() override { return NowUs() / 1000; }
  uint64_t NowUs() override {
    const auto real = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<uint64_t>(real.count()) + offset_us_.load();
  }
  void SleepMs(uint64_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void SleepUs(uint64_t us) override { std::this_thread::sleep_for(std::chrono::microseconds(us)); }
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t timeout_ms,
               const std::function<bool()>& pred) override {
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
  }
  void Jump(uint64_t ms) { offset_us_.fetch_add(ms * 1000); }

 private:
  std::atomic<uint64_t> offset_us_{0};
};

// Waits short enough for tests, long enough for a loaded machine.
inline TQV_LanTimings FastLanTimings() {
  TQV_LanTimings t;
  t.ConnectTimeoutMs = 2000;
  t.SendTimeoutMs = 2000;
  t.AnswerTimeoutMs = 2000;
  // The whole window passes at every open: as long as a loaded machine needs for the answer.
  t.ConnectAnswerWindowMs = 500;
  t.DataConnectionWaitMs = 2000;
  t.DataConnectionPollMs = 10;
  t.ServerReadTimeoutMs = 50;
  return t;
}

// Polls cond in real time; true once it holds.
inline bool Eventually(const std::function<bool()>& cond, int timeout_ms = 3000) {
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class LanDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetMissingDisconnects().Clear();
    // Installed before any thread reads the clock.
    SetTickSource(&clock_);
  }

  void TearDown() override {
    device_.reset();
    if (board_) {
      for (const std::string& v : board_->Violations()) ADD_FAILURE() << "board: " << v;
      board_->Stop();
    }
    SetTickSource(nullptr);
  }

  // Starts the board on a free 127.0.0.N and creates the device for it.
  void StartBoard(sim::BoardKind kind = sim::BoardKind::Esp, bool connect_back = true) {
    device_.reset();
    board_.reset();
    sim::BoardIdentity identity;
    identity.kind = kind;
    core_ = std::make_unique<sim::BoardCore>(identity);
    // The transport's tests keep the board on the network after a reset command; the
    // engine's tests follow its restart.
    core_->SetRestartPlan(sim::RestartPlan{sim::RestartPlan::Leave::Never});
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const size_t seed =
        std::hash<std::string>{}(std::string(info->test_suite_name()) + "." + info->name());
    for (int attempt = 0; attempt < 250; ++attempt) {
      sim::LanBoardOptions options;
      options.ip = "127.0.0." + std::to_string(2 + (seed + attempt) % 250);
      options.connect_back = connect_back;
      auto board = std::make_unique<sim::LanBoard>(*core_, options);
      std::string error;
      if (board->Start(error)) {
        board_ = std::move(board);
        ip_ = options.ip;
        break;
      }
    }
    ASSERT_TRUE(board_) << "no free 127.0.0.N";
    device_ = NewDevice();
  }

  std::unique_ptr<LanTestDevice> NewDevice() {
    auto d = std::make_unique<LanTestDevice>(log_.Id(), -1, nullptr, false, ip_, "");
    d->SetTimings(timings_);
    return d;
  }

  void SetTimings(const TQV_LanTimings& t) {
    timings_ = t;
    if (device_) device_->SetTimings(t);
  }

  // Opens the device and waits until the board's data connection is in place.
  void OpenOk(LanTestDevice& device) {
    std::string error;
    ASSERT_TRUE(device.OpenPort(error)) << error << "\n" << log_.Dump();
    ASSERT_TRUE(error.empty());
  }

  std::string Address() const { return ip_ + ":1024"; }

  JumpClock clock_;
  LogCapture log_;
  TQV_LanTimings timings_ = FastLanTimings();
  std::unique_ptr<sim::BoardCore> core_;
  std::unique_ptr<sim::LanBoard> board_;
  std::string ip_;
  std::unique_ptr<LanTestDevice> device_;
};

// ping that never answers, first on PATH for the test's lifetime.
class UnreachableByPing {
 private:
  FakeProgram ping_{"ping",
                    {{"FAKE_PING_EXIT", "1"},
                     {"FAKE_PING_OUTPUT", "PING x\n\n1 packets transmitted, 0 received\n"}}};
};

}  // namespace qv::test
