/*
 * Sends queued output reports and passes input reports on to the owner's receive buffer, in one
 * loop that runs until it is terminated. Callers change the queue and the park flags under mutex_
 * and signal wake_cv_; the body answers on parked_cv_ once it has parked on request or ended. Two
 * counters settle the races between them: wakes_ keeps the body from parking over a fresh command,
 * and generation_ keeps a finished write from removing reports that were queued after a delete.
 */
#include "usb/hid_thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "devicelib/base_device.h"
#include "devicelib/device_commands.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"

namespace qv {
namespace {

// A parked thread is woken by notify; the slice only re-checks its flags.
constexpr auto kParkRecheck = std::chrono::milliseconds(500);

}  // namespace

// A report size of 0 is raised to 1, because WriteCommand divides by it.
THIDThread::THIDThread(TQV_BaseDevice& owner, bool CreateSuspended, TReadFunc read_func,
                       TWriteFunc write_func, uint32_t report_size)
    : owner_(owner),
      logger_id_(owner.LoggerID()),
      read_func_(std::move(read_func)),
      write_func_(std::move(write_func)),
      report_size_(std::max<uint32_t>(report_size, 1)),
      suspended_(CreateSuspended) {
  // Started last: Execute may run before the constructor returns and uses the functions, flags and
  // queue at once.
  thread_ = TSysThread([this] { Execute(); });
}

THIDThread::~THIDThread() {
  TerminateAndJoin();
}

void THIDThread::LogLine(std::string_view text) const {
  Log(logger_id_, text);
}

void THIDThread::LogErrorLine(std::string_view text) const {
  LogError(logger_id_, text);
}

// ---- Commands --------------------------------------------------------------------------------

bool THIDThread::WriteCommand(const std::string& command) {
  if (command.size() > kMaxCommandLength) {
    LogErrorLine(
        fmt::format("HIDThread.WriteCommand: command too long ({} bytes)", command.size()));
    return false;
  }
  LogLine("### HIDThread.WriteCommand " + owner_.CmdToLogText(command));
  std::string frame(1, static_cast<char>(command.size()));
  frame += command;
  // Rounds up to whole reports: with 128-byte reports a 200-byte command makes a 201-byte frame,
  // so (201 + 127) / 128 = 2 reports, the last 55 bytes zero, and frame_starts_ gains 1, 0. An
  // empty command still takes one report, all zeros.
  const size_t reports = std::max<size_t>(1, (frame.size() + report_size_ - 1) / report_size_);
  frame.resize(reports * report_size_, '\0');
  {
    std::lock_guard lock(mutex_);
    queue_ += frame;
    frame_starts_ += '\1';
    frame_starts_.append(reports - 1, '\0');
    pending_reports_.store(static_cast<int32_t>(queue_.size() / report_size_));
    // Counted even while the thread is running, so that SuspendSelf notices a command that came
    // during a read.
    ++wakes_;
    suspended_itself_.store(false);
    suspended_.store(false);
  }
  wake_cv_.notify_all();
  return true;
}

void THIDThread::DeleteCommands() {
  std::string dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
    frame_starts_.clear();
    ++generation_;
    pending_reports_.store(0);
  }
  if (!dropped.empty()) LogLine("THIDThread.DeleteCommands " + owner_.CmdToLogText(dropped));
}

int32_t THIDThread::GetPendingCmdsCount() const {
  return pending_reports_.load();
}

// ---- Thread control --------------------------------------------------------------------------

void THIDThread::Terminate() {
  {
    // Set under the mutex: otherwise the change and its notify could fall between the check and
    // the wait in WaitWhileSuspended, and the thread would sleep on until its next recheck.
    std::lock_guard lock(mutex_);
    terminated_.store(true);
  }
  wake_cv_.notify_all();
}

void THIDThread::Resume() {
  {
    std::lock_guard lock(mutex_);
    ++wakes_;
    suspended_itself_.store(false);
    suspended_.store(false);
  }
  wake_cv_.notify_all();
}

void THIDThread::TerminateAndJoin() {
  Terminate();
  // A thread cannot join itself, so a call from the body only asks for the end.
  if (thread_.Joinable() && !thread_.IsCurrent()) thread_.Join();
}

// Must not be called from the body: only the body clears suspend_requested_, so it would wait for
// itself.
void THIDThread::SuspendAndWait() {
  std::unique_lock lock(mutex_);
  if (suspended_.load() || finished_.load()) return;
  suspend_requested_ = true;
  wake_cv_.notify_all();
  // Bounded: every transfer ends by its own time-out, and the body checks between transfers.
  while (suspend_requested_ && !finished_.load()) parked_cv_.wait_for(lock, kParkRecheck);
}

bool THIDThread::SuspendRequested() const {
  std::lock_guard lock(mutex_);
  return suspend_requested_;
}

bool THIDThread::SuspendIfRequested() {
  {
    std::lock_guard lock(mutex_);
    if (!suspend_requested_) return false;
    suspend_requested_ = false;
    suspended_.store(true);
    suspended_itself_.store(true);
  }
  parked_cv_.notify_all();
  return true;
}

uint64_t THIDThread::WaitWhileSuspended() {
  // A read that fails while a park is requested comes here through SuspendSelf, which leaves the
  // request standing; this call clears it and releases the caller of SuspendAndWait.
  SuspendIfRequested();
  std::unique_lock lock(mutex_);
  while (suspended_.load() && !terminated_.load()) wake_cv_.wait_for(lock, kParkRecheck);
  return wakes_;
}

// If a pass began at wakes_ 5 and WriteCommand raised it to 6 during a read that then fails, the
// thread does not park and the next pass sends the command.
void THIDThread::SuspendSelf(uint64_t wakes_seen) {
  std::lock_guard lock(mutex_);
  // A command queued since this pass began wakes the thread before it could park.
  if (wakes_ != wakes_seen || terminated_.load()) return;
  suspended_.store(true);
  suspended_itself_.store(true);
}

// ---- The body --------------------------------------------------------------------------------

void THIDThread::SendFirstReport(bool running) {
  std::string report;
  uint64_t generation = 0;
  bool starts_frame = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() < report_size_) return;
    // Copied, not removed, because the write runs without the lock and may fail.
    report = queue_.substr(0, report_size_);
    generation = generation_;
    starts_frame = frame_starts_.front() != '\0';
  }
  if (running) LogLine("### HIDThread: zuerst Kommando senden ###");
  if (!write_func_(report)) return;  // stays queued and is tried again
  {
    std::lock_guard lock(mutex_);
    // Commands deleted during the write are gone; what was queued after stays.
    if (generation == generation_) {
      queue_.erase(0, report_size_);
      frame_starts_.erase(0, 1);
      pending_reports_.store(static_cast<int32_t>(queue_.size() / report_size_));
    }
  }
  // Only a frame's first report carries a command's first byte; later ones carry its middle.
  if (!running || !starts_frame || report.size() < 2) return;
  const uint8_t first = ByteAt(report, 1);
  if ((first & 0x80) != 0 && first != kCmdPrefix) {
    ignore_data_.store(true);
    LogLine("### HIDThread: IgnoreDataUntilStreamInterrupted ###");
    owner_.ReceiveBuffer().Clear();
  }
}

void THIDThread::Deliver(const std::string& data) {
  // Cuts off what follows the payload: the bytes 3, 'A', 'B', 'C', 0, 0 give "ABC". A length
  // beyond the data yields just the bytes present.
  const size_t n = data.empty() ? 0 : ByteAt(data, 0);
  const std::string payload = data.empty() ? std::string() : data.substr(1, n);
  TCircularBuffer& buffer = owner_.ReceiveBuffer();
  // True for an empty payload too, so a report of length 0 clears the buffer like one of zeros.
  if (std::all_of(payload.begin(), payload.end(), [](char c) { return c == '\0'; })) {
    buffer.Clear();
    LogLine(
        "################### HIDThread: Null-String empfangen -> Empfangspuffer gel\xF6scht "
        "#####################");
    if (ignore_data_.exchange(false)) {
      LogLine("################### HIDThread: Reset IgnoreDataUntilStreamInterrupted");
    }
    return;
  }
  if (ignore_data_.load()) {
    LogLine(fmt::format("################### HIDThread: IgnoreDataUntilStreamInterrupted ({}): {}",
                        payload.size(), owner_.CmdToLogText(payload)));
    buffer.Clear();
    buffer.SetReceivedDataIgnored();
    return;
  }
  bool overflow = false;
  {
    std::lock_guard lock(mutex_);
    if (!buffer.Write(payload)) {
      overflow = true;
      buffer.Reset();
      buffer.Write(payload);
    }
  }
  if (overflow) LogErrorLine("################### HIDThread: Buffer overflow -> Buffer cleared");
  if (owner_.LowLevelLog()) {
    LogLine(
        fmt::format("####   HIDThread: read({})={}", payload.size(), owner_.CmdToLogText(payload)));
  }
}

void THIDThread::Execute() {
  while (!Terminated()) {
    const uint64_t wakes = WaitWhileSuspended();
    if (Terminated()) break;
    try {
      SendFirstReport(true);
      if (Terminated()) break;
      // Parks before the read, so that SuspendAndWait need not sit through one more transfer.
      if (SuspendIfRequested()) continue;
      std::string data;
      if (!read_func_(data)) {
        if (!Terminated()) {
          LogLine("################### HIDThread.Suspend ####################");
          SuspendSelf(wakes);
        }
        continue;
      }
      Deliver(data);
    } catch (const std::exception& e) {
      // Counts as a failed read: the device finds the thread parked.
      LogException(logger_id_, "HIDThread.Execute", e);
      SuspendSelf(wakes);
    }
  }
  LogLine("################### HIDThread.Terminated ####################");
  // A std::exception from the last write is caught here so that finished_ is still set below;
  // SuspendAndWait relies on it.
  try {
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      queued = queue_.size() >= report_size_;
    }
    if (queued) {
      LogLine("################### HIDThread Abschluss-Kdo ####################");
      SendFirstReport(false);
    }
  } catch (const std::exception& e) {
    LogException(logger_id_, "HIDThread.Execute", e);
  }
  {
    std::lock_guard lock(mutex_);
    finished_.store(true);
  }
  parked_cv_.notify_all();
}

}  // namespace qv
