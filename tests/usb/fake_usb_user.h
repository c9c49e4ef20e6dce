// A device object as the USB thread sees it: a base device with the user state of a USB
// device, recording what the thread's readers report through the setters.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/thread_stack.h"
#include "usb/base_device_user.h"
#include "usb/usb_thread.h"

namespace qv::test {

// Lets the USB thread's code run against a device that needs no real board. FakeUserSetup fixes
// the identity and the starting settings; the constructor copies the changeable ones into
// base-class state and atomics. What the thread reports arrives in the overrides, which count it
// or keep the last value, and the test reads it back through the getters while the thread still
// runs. Commands go the other way: DeviceWrite frames them and queues them on the attached thread,
// so Attach has to come first. The thread pointer and the list of failed reconnects share mutex_;
// the other recorded values are atomics.
struct FakeUserSetup {
  TQV_PeerType peer = QV_Peer_ESP;
  int32_t logger_id = -1;
  std::string name = "Bench";
  uint16_t vid = 0x303A;
  uint16_t pid = 0x4001;
  std::string serial = "1A2B3C4D";
  uint8_t user_id = 255;
  uint32_t read_timeout_ms = 100;
  bool multi_usb = true;
  bool tools_mode = false;
};

class FakeUsbUser final : public TQV_BaseDeviceUsbUser {
 public:
  // A read of the item the command asks for has gone out and awaits its answer.
  void AwaitNVSRead(std::string_view command) {
    NVSReads().Sent(NVSCommandItem(command), GetTickMs(), NVSAnswerWaitMs());
    SetCmdResponse(crt_readNVS);
  }
  explicit FakeUsbUser(const FakeUserSetup& setup)
      : TQV_BaseDeviceUsbUser(QV_CDC, setup.logger_id, 0, nullptr, false), setup_(setup) {
    // These three go through the base class's store functions because the code under test reads
    // them from there, for example UserID() and ReadTimeoutMs(). setup_ itself stays constant, so
    // later changes never show in it.
    StorePeerType(setup.peer);
    StoreReadTimeoutMs(setup.read_timeout_ms);
    StoreUserID(setup.user_id);
    multi_usb_.store(setup.multi_usb);
    if (setup.tools_mode) ContextTool(true);
  }

  // Commands written through the device go to its thread, as the USB device's write does.
  void Attach(std::shared_ptr<TQV_UsbThread> thread) {
    std::lock_guard lock(mutex_);
    thread_ = std::move(thread);
  }
  // Later writes return false. A DeviceWrite that has already copied the pointer finishes on its
  // own reference.
  void Detach() {
    std::lock_guard lock(mutex_);
    thread_.reset();
  }

  // ---- Base device ----------------------------------------------------------------------------
  bool CheckThreadEnd() override { return false; }
  bool ClosePort() override { return true; }
  bool OpenPort(std::string&) override { return true; }
  bool DeviceWrite(const std::string& command) override {
    // The pointer is copied under the lock and used after it. The copy keeps the thread object
    // alive if Detach runs meanwhile, and a callback that takes mutex_, such as
    // SetReconnectFailed, cannot deadlock with this call.
    std::shared_ptr<TQV_UsbThread> thread;
    {
      std::lock_guard lock(mutex_);
      thread = thread_;
    }
    std::string frame;
    // Without a thread, or with a command that cannot be framed, nothing is queued.
    if (!thread || !MakeUsbCommandFrame(command, frame)) return false;
    return thread->AddCommand(frame, this);
  }
  std::string ToString() const override { return "CDC: " + setup_.name; }
  int32_t GetDelayNextCmdMs() override { return TQV_BaseDevice::GetDelayNextCmdMs(); }
  void SetDelayNextCmdMs(int32_t ms) override {
    // Counted and remembered even with pacing off; only the hand-over to the base class, which
    // GetDelayNextCmdMs reads, depends on pacing_.
    delays_set_.fetch_add(1);
    last_delay_set_.store(ms);
    if (pacing_.load()) TQV_BaseDevice::SetDelayNextCmdMs(ms);
  }
  void SetDeviceBufferAmount(uint32_t amount) override {
    TQV_BaseDevice::SetDeviceBufferAmount(amount);
    buffer_amounts_.fetch_add(1);
    // A reported buffer amount ends the reconnected state, as SetDeviceResetted does.
    reconnected_.store(false);
  }

  // ---- Identity and texts ---------------------------------------------------------------------
  std::string GetStatusText() const override {
    return fmt::format("{}: User/CF={}/{}, MultiUSB={}, TooManyUsers={}", setup_.name, UserID(),
                       GetCFUserID(), MultiUSB() ? "True" : "False",
                       TooManyUsers() ? "True" : "False");
  }
  std::string GetDisplayName() const override { return setup_.name; }
  uint16_t VID() const override { return setup_.vid; }
  uint16_t PID() const override { return setup_.pid; }
  std::string SerialNumber() const override { return setup_.serial; }

  // ---- Settings -------------------------------------------------------------------------------
  bool MultiUSB() const override { return multi_usb_.load(); }
  void SetMultiUSB() override { multi_usb_.store(true); }

  // ---- Board-side state -----------------------------------------------------------------------
  TLoginState LoginState() const override { return login_state_.load(); }
  void SetLoginState(TLoginState state) override {
    // Measured here because the setter runs on the caller's thread. It is stored before the state,
    // so a test that waits for the new state also finds the stack size that belongs to it.
    login_stack_.store(OwnStackSize());
    login_state_.store(state);
  }
  bool TooManyUsers() const override { return too_many_.load(); }
  void SetTooManyUsers() override { too_many_.store(true); }
  bool Reconnected() const override { return reconnected_.load(); }
  void SetDeviceResetted() override {
    device_resetted_.fetch_add(1);
    // After a board reset, reading starts again at position 0, and the device no longer counts as
    // reconnected.
    StoreReadPosition(0);
    reconnected_.store(false);
  }
  void SetStopSent() override { stop_sent_.fetch_add(1); }
  void SetResetCmdSet() override { StoreResetCmdSet(true); }

  // ---- Events ---------------------------------------------------------------------------------
  void SetBufferOverflow() override { overflows_.fetch_add(1); }
  void SetReconnectFailed(bool device_restarted, bool buffer_cleared) override {
    std::lock_guard lock(mutex_);
    // Kept in call order: first is device_restarted, second is buffer_cleared.
    reconnect_failed_.push_back({device_restarted, buffer_cleared});
  }
  void SetDataLoss(bool lost) override { data_loss_.store(lost); }
  void SetSystemError(uint32_t code, std::string_view text, std::string_view detail) override {
    TQV_BaseDevice::SetSystemError(code, text, detail);
  }
  bool SetTimeouts(ICdcPort* port) override {
    // A null port or SetTimeoutsOk(false) gives a failure with the port left untouched.
    if (port == nullptr || !timeouts_ok_.load()) return false;
    port->SetTimeouts(CdcUserTimeouts(ReadTimeoutMs()));
    return true;
  }

  // ---- For the tests --------------------------------------------------------------------------
  using TQV_BaseDevice::StoreReadPosition;
  using TQV_BaseDeviceUsbUser::SetZRVReportHeader;
  void SetReconnected(bool on) { reconnected_.store(on); }
  void SetTimeoutsOk(bool ok) { timeouts_ok_.store(ok); }
  // Off: the delays the thread asks for are not kept (no pacing at all).
  void SetPacing(bool on) { pacing_.store(on); }
  // Can also clear the flag, which the thread-side SetTooManyUsers cannot.
  void SetTooManyUsersFlag(bool on) { too_many_.store(on); }
  int StopSentCount() const { return stop_sent_.load(); }
  // The stack of the thread that last set the login state (the USB thread's).
  size_t LoginStateStack() const { return login_stack_.load(); }
  int Overflows() const { return overflows_.load(); }
  int DeviceResettedCount() const { return device_resetted_.load(); }
  int BufferAmounts() const { return buffer_amounts_.load(); }
  bool DataLoss() const { return data_loss_.load(); }
  int DelaysSet() const { return delays_set_.load(); }
  int32_t LastDelaySet() const { return last_delay_set_.load(); }
  std::vector<std::pair<bool, bool>> ReconnectFailed() const {
    std::lock_guard lock(mutex_);
    return reconnect_failed_;
  }
  // Everything the receive buffer holds, ignoring its buffer-cleared state.
  std::string Received() {
    TCircularBuffer& b = ReceiveBuffer();
    b.TakeBufferCleared();
    std::string out;
    b.ReadAnsiString(out, b.Count());
    return out;
  }
  // Works like Received, on the tools buffer. The count is taken at the call, so a test should
  // wait until the thread has delivered before it compares the text.
  std::string Tools() {
    TCircularBuffer& b = ToolsBuffer();
    b.TakeBufferCleared();
    std::string out;
    b.ReadAnsiString(out, b.Count());
    return out;
  }

 private:
  const FakeUserSetup setup_;
  // Guards thread_ and reconnect_failed_; mutable because ReconnectFailed is const and still has
  // to lock.
  mutable std::mutex mutex_;
  std::shared_ptr<TQV_UsbThread> thread_;
  std::atomic<bool> multi_usb_{true};
  std::atomic<TLoginState> login_state_{TLoginState::waitBufferCleared};
  std::atomic<size_t> login_stack_{0};
  std::atomic<bool> too_many_{false};
  std::atomic<bool> reconnected_{false};
  std::atomic<bool> data_loss_{false};
  // Timeouts and pacing start out working, so a test only switches off what it wants to see fail.
  std::atomic<bool> timeouts_ok_{true};
  std::atomic<bool> pacing_{true};
  std::atomic<int> stop_sent_{0};
  std::atomic<int> overflows_{0};
  std::atomic<int> device_resetted_{0};
  std::atomic<int> buffer_amounts_{0};
  std::atomic<int> delays_set_{0};
  std::atomic<int32_t> last_delay_set_{0};
  std::vector<std::pair<bool, bool>> reconnect_failed_;
};

}  // namespace qv::test
