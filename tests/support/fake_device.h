// A scripted device for tests of everything that talks to a device: it records the commands
// written, answers scripted commands into its buffers, fails writes on request, and feeds its
// buffers from the test or from a second thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/base_device.h"

namespace qv::test {

class FakeDevice : public TQV_BaseDevice {
 public:
  enum class Target { Receive, Tools };
  // One open or close, with the tools mode it happened in.
  struct PortCall {
    bool Open;
    bool ToolsMode;
  };
  // One chunk of a feeder thread: the bytes, then an optional action (a setter call, say).
  struct FeedStep {
    Target To = Target::Receive;
    std::string Bytes;
    std::function<void(FakeDevice&)> Then;
  };

  explicit FakeDevice(TQV_DeviceType type = QV_CDC, int32_t logger_id = -1,
                      TQV_Event* receive_event = nullptr, bool reset_event_on_empty = false);
  ~FakeDevice() override;

  // Transport operations.
  std::string ToString() const override { return "FakeDevice"; }
  bool OpenPort(std::string& error_text) override;
  bool ClosePort() override;
  // Records the command; a failing write records nothing. A written command's scripted answer
  // is fed into its buffer. Successful writes are the device's last command.
  bool DeviceWrite(const std::string& command) override;
  // Counts the calls; while the connection is marked lost it sets the last error
  // (QV_DeviceNotConnected) and returns true.
  bool CheckThreadEnd() override;
  // The settable count of commands still to go out (see SetPendingCmdsCount).
  int32_t GetPendingCmdsCount() override;
  // Recorded; the pending count drops to 0.
  void DeleteCommands() override;

  // Writes.
  std::vector<std::string> Written() const;
  // Every command a write was asked for, failed ones included.
  std::vector<std::string> Attempts() const;
  void ClearWritten();
  // The next count writes fail; with set_error each leaves QV_WriteError as the last error.
  void FailNextWrites(int count, bool set_error);
  // The next count writes fail, each leaving result as the last error (QV_No_Err: none).
  void FailNextWritesWith(int count, QV_Result result);

  // Pending commands: a fixed count, or a function asked on every call (it wins while set).
  void SetPendingCmdsCount(int32_t count) { pending_count_.store(count); }
  void SetPendingCmdsScript(std::function<int32_t()> script);
  int DeleteCommandsCalls() const { return delete_commands_calls_.load(); }
  // Whenever command is written, bytes go into the target buffer.
  void ScriptAnswer(const std::string& command, Target target, std::string bytes);
  // Called (outside any lock) after every successful write, after the scripted answer.
  void SetOnWrite(std::function<void(FakeDevice&, const std::string&)> hook);
  // Writes go on being recorded but no longer become the last command, as over a transport that
  // holds a command back until the answer to the one before it came.
  void SetHoldsWrites(bool holds) { holds_writes_.store(holds); }

  // Opening.
  void SetOpenFails(bool fails, std::string error_text = "FakeDevice: open failed");
  std::vector<PortCall> PortCalls() const;

  // Connection state and the hook that runs when a read found nothing and is about to wait.
  void SetConnectionLost(bool lost) { connection_lost_.store(lost); }
  void SetOnCheckThreadEnd(std::function<void(FakeDevice&)> hook);
  int CheckThreadEndCalls() const { return check_thread_end_calls_.load(); }

  // Feeding the buffers: now, or from a second thread (one at a time; joined by JoinFeeder
  // and by the destructor).
  bool Feed(Target target, std::string_view bytes);
  void StartFeeder(std::vector<FeedStep> steps);
  void JoinFeeder();

  // The transport's own stores, open to tests.
  using TQV_BaseDevice::ClearStatistics;
  using TQV_BaseDevice::StoreDemoData;
  using TQV_BaseDevice::StoreDevicePath;
  using TQV_BaseDevice::StoreForcedClose;
  using TQV_BaseDevice::StoreIsHRX;
  using TQV_BaseDevice::StorePeerType;
  using TQV_BaseDevice::StorePortOpen;
  using TQV_BaseDevice::StoreReadPosition;
  using TQV_BaseDevice::StoreResetCmdSet;
  using TQV_BaseDevice::StoreSendAtOnce;
  using TQV_BaseDevice::StoreUserID;
  // What a transport's reader sets, open to tests that stand in for it.
  using TQV_BaseDevice::AddReceivedBytes;
  using TQV_BaseDevice::CheckTimeStampBytes;
  using TQV_BaseDevice::SetDeviceStartState;
  using TQV_BaseDevice::SetHardFeature32;
  using TQV_BaseDevice::SetLastCommand;
  using TQV_BaseDevice::SetUserConnected;
  using TQV_BaseDevice::SetZRVReportHeader;
  int LastErrorClearedCalls() const { return last_error_cleared_calls_.load(); }

 protected:
  void LastErrorCleared() override { last_error_cleared_calls_.fetch_add(1); }

 private:
  struct Answer {
    Target To;
    std::string Bytes;
  };

  mutable std::mutex mutex_;
  std::vector<std::string> written_;
  std::vector<std::string> attempts_;
  std::multimap<std::string, Answer> answers_;
  std::function<void(FakeDevice&, const std::string&)> on_write_;
  std::function<void(FakeDevice&)> on_check_thread_end_;
  int fail_writes_ = 0;
  QV_Result fail_result_ = QV_No_Err;
  std::function<int32_t()> pending_script_;
  std::atomic<int32_t> pending_count_{0};
  std::atomic<int> delete_commands_calls_{0};
  bool open_fails_ = false;
  std::string open_error_text_;
  std::vector<PortCall> port_calls_;
  std::atomic<bool> connection_lost_{false};
  std::atomic<bool> holds_writes_{false};
  std::atomic<int> check_thread_end_calls_{0};
  std::atomic<int> last_error_cleared_calls_{0};
  std::thread feeder_;
};

}  // namespace qv::test
