// The reader and writer thread of one open HID board (the older boards and the bootloader).
// It knows nothing of HID reports itself: the device hands it a function that reads one
// unpacked input report and one that writes one output report of the report size.
//
// Commands wait in a byte queue as frames: a length byte, the command, zero padding up to a
// whole number of reports. Each pass sends at most one queued report, then reads one report
// and delivers its payload into the owner's receive buffer.
//
// A failed read parks the thread (it waits on a condition variable until a command or the
// device wakes it); the device sees the parked state when it checks its thread. Ending the
// thread is Terminate, which also wakes it; the body checks for termination between
// transfers, sends one last queued report (the stop command of a close) and sets Finished.
// Every transfer ends by its own time-out, so the end is bounded; the destructor joins.
//
// Threads: WriteCommand, DeleteCommands and GetPendingCmdsCount are called by the device's
// thread while this thread runs. The queue is locked; a report is written without the lock,
// and a DeleteCommands that runs meanwhile is not undone when the write succeeds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "devicelib/sys_thread.h"

namespace qv {

class TQV_BaseDevice;

class THIDThread {
 public:
  // One unpacked input report: a length byte n, then at least n payload bytes. False when
  // the read failed.
  using TReadFunc = std::function<bool(std::string& data)>;
  // One output report of exactly report-size bytes.
  using TWriteFunc = std::function<bool(const std::string& report)>;

  // The largest command a frame's length byte can describe.
  static constexpr size_t kMaxCommandLength = 255;

  // The owner is not owned; it outlives the thread. A thread created suspended waits for its
  // first command (or Resume) before it reads.
  THIDThread(TQV_BaseDevice& owner, bool CreateSuspended, TReadFunc read_func,
             TWriteFunc write_func, uint32_t report_size);
  // Terminates, wakes and joins.
  ~THIDThread();
  THIDThread(const THIDThread&) = delete;
  THIDThread& operator=(const THIDThread&) = delete;

  // Queues the command as one frame and wakes a parked thread. False, nothing queued, for a
  // command of more than 255 bytes, which no length byte can describe.
  bool WriteCommand(const std::string& command);
  void DeleteCommands();
  // Reports waiting to be sent.
  int32_t GetPendingCmdsCount() const;

  // Asks the body to end and wakes it when parked; does not wait.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // Wakes a parked thread.
  void Resume();
  // Parked: created suspended and not woken yet, or parked after a failed read.
  bool Suspended() const { return suspended_.load(); }
  // Parked after a failed read: the board stopped answering. Implies Suspended(): the flags are
  // raised parked-first and lowered in the other order, so a reader never sees this one alone.
  bool SuspendedItself() const { return suspended_itself_.load(); }
  // Parks the thread as a failed read does, once the transfer in flight has ended, and
  // returns when it is parked (at once when it is). While it is parked nothing uses the board,
  // so the board can be closed and opened again.
  void SuspendAndWait();
  // A SuspendAndWait is waiting for the thread to park.
  bool SuspendRequested() const;
  // Set as the body's last step.
  bool Finished() const { return finished_.load(); }
  // Terminate, then wait until the body has ended and join it.
  void TerminateAndJoin();

  bool IgnoreDataUntilStreamInterrupted() const { return ignore_data_.load(); }
  uint32_t ReportSize() const { return report_size_; }

 private:
  void Execute();
  // Returns once the thread is woken or terminated, with the count of wakes so far.
  uint64_t WaitWhileSuspended();
  // Parks, unless a wake came since wakes_seen.
  void SuspendSelf(uint64_t wakes_seen);
  // Parks when SuspendAndWait asked for it; true when it did.
  bool SuspendIfRequested();
  // Sends the first queued report. While running, the first report of a frame whose command
  // changes the stream also starts ignoring data.
  void SendFirstReport(bool running);
  void Deliver(const std::string& data);
  void LogLine(std::string_view text) const;
  void LogErrorLine(std::string_view text) const;

  TQV_BaseDevice& owner_;
  const int32_t logger_id_;
  const TReadFunc read_func_;
  const TWriteFunc write_func_;
  const uint32_t report_size_;

  mutable std::mutex mutex_;
  std::condition_variable wake_cv_;
  std::condition_variable parked_cv_;  // signalled when the thread parks or ends
  bool suspend_requested_ = false;     // under mutex_
  std::string queue_;                  // under mutex_
  uint64_t generation_ = 0;            // under mutex_; counts DeleteCommands
  uint64_t wakes_ = 0;                 // under mutex_; counts WriteCommand and Resume
  std::string frame_starts_;  // under mutex_; one byte per queued report: 1 = starts a frame

  std::atomic<int32_t> pending_reports_{0};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> suspended_;
  std::atomic<bool> suspended_itself_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> ignore_data_{false};

  TSysThread thread_;
};

}  // namespace qv
