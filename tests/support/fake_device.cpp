/*
 * Stands in for a transport under TQV_BaseDevice: opens, closes and writes are recorded and
 * answered from what the test scripted. One mutex guards the scripts and records, while flags and
 * counters are atomics. DeviceWrite picks its outcome under the lock, then feeds the scripted
 * answers and runs the hook with the lock released. Those answers reach the base class's buffers
 * before the write returns; a feeder thread can fill the same buffers in parallel.
 */
#include "tests/support/fake_device.h"

namespace qv::test {

FakeDevice::FakeDevice(TQV_DeviceType type, int32_t logger_id, TQV_Event* receive_event,
                       bool reset_event_on_empty)
    : TQV_BaseDevice(type, logger_id, -1, receive_event, reset_event_on_empty) {}

FakeDevice::~FakeDevice() {
  // The feeder works on this object, and destroying a std::thread that is still joinable
  // terminates the process.
  JoinFeeder();
}

bool FakeDevice::OpenPort(std::string& error_text) {
  bool fails = false;
  {
    std::lock_guard lock(mutex_);
    port_calls_.push_back({true, ToolsMode()});
    fails = open_fails_;
    error_text = fails ? open_error_text_ : std::string();
  }
  StorePortOpen(!fails);
  return !fails;
}

bool FakeDevice::ClosePort() {
  {
    std::lock_guard lock(mutex_);
    port_calls_.push_back({false, ToolsMode()});
  }
  StorePortOpen(false);
  return true;
}

bool FakeDevice::DeviceWrite(const std::string& command) {
  // Copied under the lock and used after it: the hook may call setters or Written(), which lock
  // the same non-recursive mutex and would otherwise deadlock.
  std::vector<Answer> answers;
  std::function<void(FakeDevice&, const std::string&)> hook;
  bool fail = false;
  QV_Result fail_result = QV_No_Err;
  {
    std::lock_guard lock(mutex_);
    attempts_.push_back(command);
    // With a count of 2, the next two commands land in attempts_ only; the third lands in written_
    // as well.
    if (fail_writes_ > 0) {
      --fail_writes_;
      fail = true;
      fail_result = fail_result_;
    } else {
      written_.push_back(command);
      // Answers scripted for the same command are all fed, in the order they were added, and stay
      // in place for its next write.
      const auto [first, last] = answers_.equal_range(command);
      for (auto it = first; it != last; ++it) answers.push_back(it->second);
      hook = on_write_;
    }
  }
  if (fail) {
    if (fail_result != QV_No_Err) SetLastError(fail_result, 0, "FakeDevice: write failed");
    return false;
  }
  if (!holds_writes_.load()) SetLastCommand(command);
  for (const Answer& answer : answers) Feed(answer.To, answer.Bytes);
  if (hook) hook(*this, command);
  return true;
}

bool FakeDevice::CheckThreadEnd() {
  check_thread_end_calls_.fetch_add(1);
  std::function<void(FakeDevice&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = on_check_thread_end_;
  }
  // Runs before the flag is read, so a hook that calls SetConnectionLost(true) ends this very
  // wait.
  if (hook) hook(*this);
  if (!connection_lost_.load()) return false;
  SetLastError(QV_DeviceNotConnected, 0, "FakeDevice: connection lost");
  return true;
}

std::vector<std::string> FakeDevice::Written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::vector<std::string> FakeDevice::Attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

void FakeDevice::ClearWritten() {
  std::lock_guard lock(mutex_);
  written_.clear();
  attempts_.clear();
}

void FakeDevice::FailNextWrites(int count, bool set_error) {
  FailNextWritesWith(count, set_error ? QV_WriteError : QV_No_Err);
}

void FakeDevice::FailNextWritesWith(int count, QV_Result result) {
  std::lock_guard lock(mutex_);
  // Replaces whatever count was left rather than adding to it; 0 cancels the remaining failures.
  fail_writes_ = count;
  fail_result_ = result;
}

void FakeDevice::SetPendingCmdsScript(std::function<int32_t()> script) {
  std::lock_guard lock(mutex_);
  pending_script_ = std::move(script);
}

int32_t FakeDevice::GetPendingCmdsCount() {
  std::function<int32_t()> script;
  {
    std::lock_guard lock(mutex_);
    script = pending_script_;
  }
  return script ? script() : pending_count_.load();
}

void FakeDevice::DeleteCommands() {
  delete_commands_calls_.fetch_add(1);
  // Only the fixed count drops; a pending script, while set, still decides what
  // GetPendingCmdsCount returns.
  pending_count_.store(0);
  TQV_BaseDevice::DeleteCommands();
}

void FakeDevice::ScriptAnswer(const std::string& command, Target target, std::string bytes) {
  std::lock_guard lock(mutex_);
  answers_.emplace(command, Answer{target, std::move(bytes)});
}

void FakeDevice::SetOnWrite(std::function<void(FakeDevice&, const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  on_write_ = std::move(hook);
}

void FakeDevice::SetOpenFails(bool fails, std::string error_text) {
  std::lock_guard lock(mutex_);
  open_fails_ = fails;
  open_error_text_ = std::move(error_text);
}

std::vector<FakeDevice::PortCall> FakeDevice::PortCalls() const {
  std::lock_guard lock(mutex_);
  return port_calls_;
}

void FakeDevice::SetOnCheckThreadEnd(std::function<void(FakeDevice&)> hook) {
  std::lock_guard lock(mutex_);
  on_check_thread_end_ = std::move(hook);
}

bool FakeDevice::Feed(Target target, std::string_view bytes) {
  TCircularBuffer& buffer = target == Target::Receive ? ReceiveBuffer() : ToolsBuffer();
  return buffer.Write(bytes);
}

void FakeDevice::StartFeeder(std::vector<FeedStep> steps) {
  // Assigning to a joinable std::thread terminates the process, so this first waits until the
  // earlier feeder has run all its steps.
  JoinFeeder();
  feeder_ = std::thread([this, steps = std::move(steps)] {
    for (const FeedStep& step : steps) {
      Feed(step.To, step.Bytes);
      if (step.Then) step.Then(*this);
    }
  });
}

void FakeDevice::JoinFeeder() {
  // Does nothing when no feeder was started or it was already joined. A step's Then must not call
  // it, as a thread cannot join itself.
  if (feeder_.joinable()) feeder_.join();
}

}  // namespace qv::test
