/*
 * Replaces the USB layer with board cores: the backend finds a core by its IDs and opens a port
 * with its own link to it, over which writes hand in frames and reads fetch output. A transfer
 * first consults the port's stats and the core's fault plan, and leaves its result in last_error_
 * unless it throws. A read that times out still succeeds, with nothing transferred and code 0.
 * Stats are shared by pointer, so a test can steer a port from another thread and read its counts
 * after it has closed.
 */
#include "sim/fake_cdc_port.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "devicelib/tick.h"
#include "usb/usb_error.h"

namespace qv::sim {
namespace {

// libusb's codes as the port reports them: positive numbers.
constexpr int32_t kIoError = 1;
constexpr int32_t kNoDevice = 4;
constexpr int32_t kTimeout = 7;
constexpr int32_t kPipe = 9;

}  // namespace

// Reaching the limit does not open the gate, so the next empty read waits again. The limit is
// measured on the real clock, since a manual tick source might not advance during the hold.
void SilenceGate::Wait() {
  if (std::this_thread::get_id() == holder_) return;
  const auto limit = std::chrono::steady_clock::now() + kSilenceHoldLimit;
  std::unique_lock lock(mutex_);
  while (!open_ && std::chrono::steady_clock::now() < limit) {
    if (until_) {
      // Asked without the lock; looked at again every millisecond.
      lock.unlock();
      // A callback that itself reached Open would deadlock if mutex_ were still held here.
      const bool done = until_();
      lock.lock();
      if (done) open_ = true;
      if (!open_) opened_.wait_for(lock, std::chrono::milliseconds(1));
    } else {
      opened_.wait_until(lock, limit, [this] { return open_; });
    }
  }
}

// An opened gate stays open. The flag changes under the lock so that a waiter between its check
// and its wait cannot miss the notification.
void SilenceGate::Open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

// link_ is initialised from core_, so core_ must stay declared before it. Without stats from the
// caller the port makes its own, so stats_ is never null; gate_ may be.
FakeCdcPort::FakeCdcPort(std::shared_ptr<BoardCore> core, std::shared_ptr<FakeCdcPortStats> stats,
                         std::shared_ptr<SilenceGate> gate)
    : core_(std::move(core)),
      stats_(stats ? std::move(stats) : std::make_shared<FakeCdcPortStats>()),
      gate_(std::move(gate)),
      link_(core_->OpenLink()) {
  stats_->link.store(link_);
}

// closed is set last: whoever sees it knows that CloseLink has returned.
FakeCdcPort::~FakeCdcPort() {
  core_->CloseLink(link_);
  stats_->closed.store(true);
}

std::string FakeCdcPort::GetLastErrorText() const {
  switch (last_error_.load()) {
    case 0:
      return {};
    case kIoError:
      return "LIBUSB_ERROR_IO";
    case kNoDevice:
      return "LIBUSB_ERROR_NO_DEVICE";
    case kTimeout:
      return "LIBUSB_ERROR_TIMEOUT";
    case kPipe:
      return "LIBUSB_ERROR_PIPE";
    default:
      return "LIBUSB_ERROR_OTHER";
  }
}

TUsbTimeouts FakeCdcPort::GetTimeouts() const {
  std::lock_guard lock(timeouts_mutex_);
  return timeouts_;
}

void FakeCdcPort::SetTimeouts(const TUsbTimeouts& timeouts) {
  std::lock_guard lock(timeouts_mutex_);
  timeouts_ = timeouts;
  stats_->read_timeout_ms.store(timeouts.ReadTimeoutConstant);
}

// Only resets that succeed are counted. The exceptions carry libusb's negative codes, unlike
// last_error_.
void FakeCdcPort::Reset() {
  if (stats_->fail_reset.load()) throw UsbError(-99, "ResetDevice");
  if (core_->Faults().unplugged) throw UsbError(-4, "ResetDevice");
  stats_->resets.fetch_add(1);
}

bool FakeCdcPort::ReadMayStart() {
  // fetch_add returns the old count, so the first read is number 1; with fail_from_read at 3, two
  // reads pass and the third fails. Failing and throwing reads are counted too.
  const int read_number = stats_->reads.fetch_add(1) + 1;
  if (stats_->throw_on_read.load()) throw std::runtime_error(kFakeReadFault);
  const int fail_from = stats_->fail_from_read.load();
  if (fail_from > 0 && read_number >= fail_from) {
    SetResult(stats_->fail_read_code.load());
    return false;
  }
  const FaultPlan faults = core_->Faults();
  if (faults.unplugged) {
    SetResult(kNoDevice);
    return false;
  }
  if (faults.in_error) {
    SetResult(kIoError);
    return false;
  }
  return true;
}

bool FakeCdcPort::TakeOutput(std::span<uint8_t> buffer, uint32_t& transferred) {
  // Silence leaves the output in the core, where a read can still fetch it once the fault is
  // cleared.
  if (core_->Faults().silent) return false;
  std::optional<std::string> chunk = core_->TakeOutput(link_, buffer.size());
  if (!chunk) return false;
  std::memcpy(buffer.data(), chunk->data(), chunk->size());
  transferred = static_cast<uint32_t>(chunk->size());
  return true;
}

bool FakeCdcPort::Read(std::span<uint8_t> buffer, uint32_t& transferred) {
  transferred = 0;
  if (!ReadMayStart()) return false;
  if (!TakeOutput(buffer, transferred)) {
    if (gate_) gate_->Wait();
    const TUsbTimeouts t = GetTimeouts();
    // A multiplier of 2, a 64-byte buffer and a constant of 10 wait 2 * 64 + 10 = 138 ms.
    SleepMs(uint64_t{t.ReadTimeoutMultiplier} * buffer.size() + t.ReadTimeoutConstant);
    // What arrived while the transfer waited ends it, as on the wire.
    if (!TakeOutput(buffer, transferred)) stats_->empty_reads.fetch_add(1);
  }
  SetResult(0);
  return true;
}

bool FakeCdcPort::WaitRead(std::span<uint8_t> buffer, uint32_t timeout_ms, uint32_t& transferred,
                           bool& woken) {
  transferred = 0;
  woken = false;
  if (!ReadMayStart()) return false;
  if (!TakeOutput(buffer, transferred)) {
    // WakeRead does not end a wait at the gate; its flag is only looked at afterwards.
    if (gate_) gate_->Wait();
    {
      std::unique_lock lock(wake_mutex_);
      TickSource().WaitFor(wake_cv_, lock, timeout_ms, [this] { return wake_; });
      // Clearing the flag makes it end one wait only. A wake that came before the wait is not
      // lost: the predicate holds at once. Several wakes before one wait count as one.
      woken = std::exchange(wake_, false);
    }
    if (woken) {
      stats_->woken_reads.fetch_add(1);
    } else if (!TakeOutput(buffer, transferred)) {
      stats_->empty_reads.fetch_add(1);
    }
  }
  SetResult(0);
  return true;
}

void FakeCdcPort::WakeRead() {
  {
    std::lock_guard lock(wake_mutex_);
    wake_ = true;
  }
  wake_cv_.notify_all();
}

bool FakeCdcPort::Write(std::string_view data, uint32_t& transferred) {
  transferred = 0;
  stats_->writes.fetch_add(1);
  if (stats_->throw_on_write.load()) throw std::runtime_error(kFakeWriteFault);
  // A test can wait for held_writes to rise to know that the write is blocked. The faults are read
  // after the hold, so those set meanwhile apply to this write.
  if (stats_->hold_writes.load()) {
    stats_->held_writes.fetch_add(1);
    while (stats_->hold_writes.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const FaultPlan faults = core_->Faults();
  if (faults.unplugged) {
    SetResult(kNoDevice);
    return false;
  }
  if (faults.out_error) {
    SetResult(kIoError);
    return false;
  }
  if (faults.out_stall || faults.short_write) {
    const TUsbTimeouts t = GetTimeouts();
    SleepMs(uint64_t{t.WriteTimeoutMultiplier} * data.size() + t.WriteTimeoutConstant);
    // A short write of 10 bytes reports 9, a stall reports 0, and short_write wins if both are
    // set. The check for empty data keeps the size from wrapping below zero. Either way the call
    // returns true with the time-out code, and the core receives no frame.
    transferred = faults.short_write && !data.empty() ? static_cast<uint32_t>(data.size() - 1) : 0;
    SetResult(kTimeout);
    return true;
  }
  // Refusals are matched against the frame without its first byte, so a frame of one byte or none
  // is never refused. A refused frame does not reach ReceiveFrame.
  if (data.size() > 1 && core_->TakeRefusal(data.substr(1))) {
    SetResult(kIoError);
    return false;
  }
  core_->ReceiveFrame(link_, data);
  transferred = static_cast<uint32_t>(data.size());
  SetResult(0);
  return true;
}

// ---- Backend ---------------------------------------------------------------------------------

namespace {

// A board the enumeration found: its strings as the descriptors give them.
class FakeCandidate final : public IUsbCandidate {
 public:
  explicit FakeCandidate(BoardIdentity identity) : identity_(std::move(identity)) {}
  std::string ReadString(UsbStringKind which) override {
    switch (which) {
      case UsbStringKind::SerialNumber:
        return identity_.serial;
      case UsbStringKind::Product:
        return identity_.product;
      case UsbStringKind::Manufacturer:
        break;
    }
    return identity_.manufacturer;
  }

 private:
  // An own copy, so the candidate stays readable after FindDevices has released the backend's
  // lock.
  const BoardIdentity identity_;
};

}  // namespace

// Lists the CDC boards that are plugged in, in the order they were added.
class FakeUsbBackend::Enum final : public IUsbEnumerator {
 public:
  explicit Enum(const FakeUsbBackend& backend) : backend_(backend) {}
  TUsbVersion GetVersion() override { return {1, 0, 26, 0}; }
  bool HasHotplug() override { return false; }
  std::vector<std::unique_ptr<IUsbCandidate>> FindDevices(uint16_t vid, uint16_t pid) override {
    std::vector<std::unique_ptr<IUsbCandidate>> found;
    std::lock_guard lock(backend_.mutex_);
    for (const auto& core : backend_.boards_) {
      const BoardIdentity& id = core->Identity();
      // Boards sharing a serial number are all listed here, while OpenCdc rejects such a match as
      // ambiguous.
      if (id.kind == BoardKind::Hid || id.vid != vid || id.pid != pid) continue;
      if (core->Faults().unplugged) continue;
      found.push_back(std::make_unique<FakeCandidate>(id));
    }
    return found;
  }

 private:
  const FakeUsbBackend& backend_;
};

class FakeUsbBackend::NoHotplug final : public IHotplugSource {
 public:
  bool Register(THotplugEvent, THotplugEvent) override { return false; }
  void Unregister() override {}
};

// Enum only stores the reference, so it may be handed the backend before construction is complete.
FakeUsbBackend::FakeUsbBackend()
    : enumerator_(std::make_unique<Enum>(*this)), hotplug_(std::make_unique<NoHotplug>()) {}

// Defined here because the unique_ptr members need Enum and NoHotplug as complete types.
FakeUsbBackend::~FakeUsbBackend() = default;

void FakeUsbBackend::AddBoard(std::shared_ptr<BoardCore> core) {
  std::lock_guard lock(mutex_);
  boards_.push_back(std::move(core));
}

std::vector<std::shared_ptr<FakeCdcPortStats>> FakeUsbBackend::Opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

SilenceHold FakeUsbBackend::HoldSilence(std::function<bool()> until) {
  // Built on the calling thread, which thereby becomes the holder whose reads pass at once.
  auto gate = std::make_shared<SilenceGate>(std::move(until));
  {
    std::lock_guard lock(mutex_);
    // The gate stays set after the hold ends, but open, so later ports pass it without waiting. A
    // new hold replaces it for new ports only; those already open keep theirs.
    gate_ = gate;
  }
  return SilenceHold(std::move(gate));
}

std::unique_ptr<ICdcPort> FakeUsbBackend::OpenCdc(int /*logger_id*/, uint16_t vid, uint16_t pid,
                                                  const std::string& serial) {
  if (const int code = open_fails_.load(); code != 0) throw UsbError(-code, "Open");
  std::lock_guard lock(mutex_);
  std::shared_ptr<BoardCore> found;
  int matches = 0;
  for (const auto& core : boards_) {
    const BoardIdentity& id = core->Identity();
    if (id.kind == BoardKind::Hid || id.vid != vid || id.pid != pid || id.serial != serial) {
      continue;
    }
    // An unplugged board does not count, so it cannot make a plugged-in one with the same IDs
    // ambiguous.
    if (core->Faults().unplugged) continue;
    found = core;
    ++matches;
  }
  if (matches == 0) throw UsbError::WithText(-4, "LibUsb: QV_USB device not found.");
  if (matches > 1) throw UsbError("LibUsb: More than one QV_USB device found.");
  auto stats = std::make_shared<FakeCdcPortStats>();
  // The backend's switches are copied before the port exists, so they cover its first reset and
  // read; changing them later leaves open ports alone.
  stats->fail_reset.store(reset_fails_.load());
  stats->throw_on_read.store(reads_throw_.load());
  opened_.push_back(stats);
  return std::make_unique<FakeCdcPort>(found, stats, gate_);
}

std::unique_ptr<IHidPort> FakeUsbBackend::OpenHid(int, uint16_t, uint16_t, const std::string&) {
  throw UsbError::WithText(-4, "LibUsb: QV_USB device not found.");
}

IUsbEnumerator& FakeUsbBackend::Enumerator() {
  return *enumerator_;
}

IHotplugSource& FakeUsbBackend::Hotplug() {
  return *hotplug_;
}

}  // namespace qv::sim
