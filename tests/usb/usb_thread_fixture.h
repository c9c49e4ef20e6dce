// A USB thread on the seam: a simulated board behind the fake backend, log captures for the
// thread's main and stream logger, and users that are fake device objects.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devicelib/text_utils.h"
#include "sim/board_core.h"
#include "sim/esp_report.h"
#include "sim/fake_cdc_port.h"
#include "tests/support/byte_strings.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/usb/fake_usb_user.h"
#include "usb/usb_thread.h"

namespace qv::test {

inline std::string Frame(std::string_view command) {
  std::string frame;
  EXPECT_TRUE(MakeUsbCommandFrame(command, frame));
  return frame;
}

// A main logger and, with the next ID, its stream logger.
struct LoggerPair {
  LogCapture main;
  LogCapture stream;
  LoggerPair() { EXPECT_EQ(stream.Id(), main.Id() + 1) << "loggers must be consecutive"; }
  int Id() const { return main.Id(); }
  // Every line of both, for searching texts that must never appear.
  std::string All() const { return main.Dump() + stream.Dump(); }
};

class UsbThreadRig {
 public:
  explicit UsbThreadRig(sim::BoardKind kind = sim::BoardKind::Esp, bool manual_clock = true) {
    if (manual_clock) clock_.emplace();
    sim::BoardIdentity identity;
    identity.kind = kind;
    if (kind == sim::BoardKind::Coldfire) identity.pid = 0x0001;
    core = std::make_shared<sim::BoardCore>(identity);
    sim::BoardState state;
    state.version_text = "VERSION 1.20 ZRV2";
    state.hard_feature = 0x00C0FFEE;
    core->SetState(state);
    backend.AddBoard(core);
    SetUsbBackend(&backend);
  }
  ~UsbThreadRig() {
    for (auto& user : users_) user->Detach();
    if (thread) thread->TerminateAndJoin();
    thread.reset();
    users_.clear();
    SetUsbBackend(nullptr);
  }
  UsbThreadRig(const UsbThreadRig&) = delete;
  UsbThreadRig& operator=(const UsbThreadRig&) = delete;

  ManualClock& Clock() { return **clock_; }

  FakeUserSetup Setup(LoggerPair* logs = nullptr) const {
    FakeUserSetup s;
    s.peer = core->Identity().kind == sim::BoardKind::Esp ? QV_Peer_ESP : QV_Peer_Coldfire;
    s.pid = core->Identity().pid;
    s.vid = core->Identity().vid;
    s.serial = core->Identity().serial;
    s.logger_id = logs != nullptr ? logs->Id() : -1;
    s.read_timeout_ms = s.peer == QV_Peer_ESP ? 100 : 200;
    return s;
  }
  FakeUsbUser& AddUser(const FakeUserSetup& setup) {
    users_.push_back(std::make_unique<FakeUsbUser>(setup));
    return *users_.back();
  }
  // Creates the thread for the first user (suspended unless start).
  std::shared_ptr<TQV_UsbThread> Open(FakeUsbUser& owner, bool start = false,
                                      bool reconnected = false) {
    thread = TQV_UsbThread::Create(&owner, reconnected, !start);
    owner.Attach(thread);
    return thread;
  }
  // A second user joins the thread as the thread list does it.
  void Join(FakeUsbUser& user) {
    ASSERT_TRUE(thread->HasDevice(&user));
    thread->AddDevice(&user);
    user.Attach(thread);
  }
  // Removes the user and forgets it; nothing of it may be used afterwards.
  void Destroy(FakeUsbUser& user) {
    user.Detach();
    for (size_t i = 0; i < users_.size(); ++i) {
      if (users_[i].get() == &user) users_.erase(users_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  sim::LinkId Link() const {
    auto port = Port();
    return port ? port->link.load() : 0;
  }
  std::vector<std::string> Frames() const { return core->FrameBytes(); }
  void Queue(const std::string& bytes) { core->QueueOutput(Link(), bytes); }
  void QueueEsp(const sim::EspReport& report) { core->EmitEspReport(Link(), report); }
  std::shared_ptr<sim::FakeCdcPortStats> Port() const {
    auto opened = backend.Opened();
    return opened.empty() ? nullptr : opened.back();
  }

  std::shared_ptr<sim::BoardCore> core;
  sim::FakeUsbBackend backend;
  std::shared_ptr<TQV_UsbThread> thread;

 private:
  std::optional<ScopedManualClock> clock_;
  std::vector<std::unique_ptr<FakeUsbUser>> users_;
};

}  // namespace qv::test
