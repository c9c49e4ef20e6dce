// A CDC port on the USB seam backed by a BoardCore, for fast deterministic tests of everything
// above the USB layer: each write is one OUT transfer handed to the core, each read one IN
// transfer of the core's output. A read that finds nothing waits out its time-out on the tick
// source (devicelib/tick.h), so on a manual clock empty reads cost no real time.
//
// The core's fault plan applies: silent (reads time out), in_error and out_error (I/O error),
// out_stall (writes time out), short_write (all but the last byte is taken) and unplugged
// (every transfer fails as "no device"); so does a refusal in the core's answer plans (the
// write of that command fails with an I/O error). The port's own stats add faults of one port:
// reads failing from a given read on, and transfers that throw.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/board_core.h"
#include "usb/usb_backend.h"

namespace qv::sim {

// What one port saw; shared with the test, so it outlives the port.
struct FakeCdcPortStats {
  std::atomic<int> link{0};  // the port's link on the core
  std::atomic<int> reads{0};
  std::atomic<int> empty_reads{0};  // reads that waited their whole time and got nothing
  std::atomic<int> woken_reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> resets{0};       // explicit resets
  std::atomic<bool> closed{false};  // closed, which resets the board too
  std::atomic<uint32_t> read_timeout_ms{0};
  // Set by the test: the port's Reset throws as a failed USB reset does.
  std::atomic<bool> fail_reset{false};
  // Set by the test: a write waits (real time) until it is cleared, as a write that hangs until
  // its time-out does; held_writes counts the writes that began waiting.
  std::atomic<bool> hold_writes{false};
  std::atomic<int> held_writes{0};
  // Set by the test: from this read on (1-based, as reads counts them) every read fails with
  // the libusb code fail_read_code (positive, as GetLastErrorCode reports it); 0: none fails.
  // A board that goes away or breaks in the middle of a transfer series.
  std::atomic<int> fail_from_read{0};
  std::atomic<int32_t> fail_read_code{1};
  // Set by the test: reads or writes throw std::runtime_error with this port's fault text,
  // as a library or an allocation failing below the transport would.
  std::atomic<bool> throw_on_read{false};
  std::atomic<bool> throw_on_write{false};
};

// The messages of the exceptions throw_on_read and throw_on_write raise.
inline constexpr const char* kFakeReadFault = "fake CDC port: read fault";
inline constexpr const char* kFakeWriteFault = "fake CDC port: write fault";

// Where the empty reads of the connections opened during one FakeUsbBackend::HoldSilence wait.
class SilenceGate {
 public:
  explicit SilenceGate(std::function<bool()> until) : until_(std::move(until)) {}
  // At once on the holder's thread or once open (or until holds, which opens it); else at most
  // kSilenceHoldLimit of real time, the bound of a test that never ends its hold.
  void Wait();
  void Open();

  static constexpr std::chrono::milliseconds kSilenceHoldLimit{5000};

 private:
  const std::function<bool()> until_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  const std::thread::id holder_ = std::this_thread::get_id();
};

// Ends its hold when it goes.
class SilenceHold {
 public:
  explicit SilenceHold(std::shared_ptr<SilenceGate> gate) : gate_(std::move(gate)) {}
  ~SilenceHold() { gate_->Open(); }
  SilenceHold(const SilenceHold&) = delete;
  SilenceHold& operator=(const SilenceHold&) = delete;

 private:
  std::shared_ptr<SilenceGate> gate_;
};

class FakeCdcPort final : public ICdcPort {
 public:
  // With a gate, a read that finds nothing waits at it before its time-out begins.
  explicit FakeCdcPort(std::shared_ptr<BoardCore> core,
                       std::shared_ptr<FakeCdcPortStats> stats = nullptr,
                       std::shared_ptr<SilenceGate> gate = nullptr);
  // Closing the port resets the board, as the real one does.
  ~FakeCdcPort() override;

  bool Read(std::span<uint8_t> buffer, uint32_t& transferred) override;
  // The wait is a timed wait on the tick source that WakeRead ends; a woken read takes nothing.
  bool WaitRead(std::span<uint8_t> buffer, uint32_t timeout_ms, uint32_t& transferred,
                bool& woken) override;
  void WakeRead() override;
  bool Write(std::string_view data, uint32_t& transferred) override;
  int32_t GetLastErrorCode() const override { return last_error_.load(); }
  std::string GetLastErrorText() const override;
  TUsbTimeouts GetTimeouts() const override;
  void SetTimeouts(const TUsbTimeouts& timeouts) override;
  void Reset() override;

  LinkId Link() const { return link_; }
  const std::shared_ptr<FakeCdcPortStats>& Stats() const { return stats_; }

 private:
  void SetResult(int32_t code) { last_error_.store(code); }
  // Read's faults before a transfer; false (the result set) when the read fails.
  bool ReadMayStart();
  // One IN transfer's worth of the core's output; false when none is there.
  bool TakeOutput(std::span<uint8_t> buffer, uint32_t& transferred);

  std::shared_ptr<BoardCore> core_;
  std::shared_ptr<FakeCdcPortStats> stats_;
  std::shared_ptr<SilenceGate> gate_;
  LinkId link_;
  std::atomic<int32_t> last_error_{0};
  mutable std::mutex timeouts_mutex_;
  TUsbTimeouts timeouts_;
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool wake_ = false;  // wake_mutex_
};

// A backend whose CDC boards are board cores; install it with SetUsbBackend. Opening finds the
// board by vendor ID, product ID and serial number as the real backend does; the enumerator
// lists the boards that are not unplugged.
class FakeUsbBackend final : public IUsbBackend {
 public:
  FakeUsbBackend();
  ~FakeUsbBackend() override;

  void AddBoard(std::shared_ptr<BoardCore> core);
  // The next opens fail with this libusb code (0: they work again).
  void SetOpenFails(int code) { open_fails_.store(code); }
  // The reset right after an open fails.
  void SetResetFails(bool fails) { reset_fails_.store(fails); }
  // The reads of the ports opened from now on throw (FakeCdcPortStats::throw_on_read).
  void SetReadsThrow(bool on) { reads_throw_.store(on); }
  // The ports opened so far, oldest first.
  std::vector<std::shared_ptr<FakeCdcPortStats>> Opened() const;
  // While the result lives, the ports opened meanwhile let a read that finds nothing wait for
  // its end (with until, only until it first holds), unless the read runs on the thread that
  // holds. A silent board ends the reader thread at its sixth empty read (the 31st on an ESP
  // board), which a manual or paced clock makes a few milliseconds of real time: an opener
  // stalled between the thread's start and the open's first command would find the thread
  // ended, as after a failed open. With real time-outs the open's own steps come first; a hold
  // around the open keeps that order. until serves an open on another thread than the holder's
  // and is asked on the reading thread. Only for steps that wait for no reader thread of such a
  // port.
  [[nodiscard]] SilenceHold HoldSilence(std::function<bool()> until = nullptr);

  std::unique_ptr<ICdcPort> OpenCdc(int logger_id, uint16_t vid, uint16_t pid,
                                    const std::string& serial) override;
  std::unique_ptr<IHidPort> OpenHid(int logger_id, uint16_t vid, uint16_t pid,
                                    const std::string& serial) override;
  IUsbEnumerator& Enumerator() override;
  IHotplugSource& Hotplug() override;

 private:
  class Enum;
  class NoHotplug;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<BoardCore>> boards_;
  std::vector<std::shared_ptr<FakeCdcPortStats>> opened_;
  std::atomic<int> open_fails_{0};
  std::atomic<bool> reset_fails_{false};
  std::atomic<bool> reads_throw_{false};
  std::shared_ptr<SilenceGate> gate_;  // mutex_
  std::unique_ptr<Enum> enumerator_;
  std::unique_ptr<NoHotplug> hotplug_;
};

}  // namespace qv::sim
