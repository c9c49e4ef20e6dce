// A HID board behind the USB seam for tests of the HID side: scripted input reports, recorded
// output reports, failures on request, and plugging. With a board core attached, every output
// report also goes to the core, which decodes the frames and records any breach of them. The
// test keeps the board; the port the backend hands out refers to it, so the board outlives
// every port.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board_core.h"
#include "usb/usb_backend.h"

namespace qv::test {

// An input report as the board sends it: report number 0, L = payload + 8, the payload, zero
// bytes up to the trailer, write and read pointer (MSB first), one unused byte. n bytes in all.
inline std::string InputReport(std::string_view payload, uint32_t write_pointer,
                               uint32_t read_pointer, size_t n = 129) {
  std::string r(n, '\0');
  r[1] = static_cast<char>(payload.size() + 8);
  std::copy(payload.begin(), payload.end(), r.begin() + 2);
  for (int i = 0; i < 4; ++i) {
    r[n - 9 + i] = static_cast<char>(write_pointer >> (24 - 8 * i));
    r[n - 5 + i] = static_cast<char>(read_pointer >> (24 - 8 * i));
  }
  return r;
}

class FakeHidBoard {
 public:
  struct Identity {
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string serial;
    std::string product = "ZRV2 HID";
  };

  FakeHidBoard() = default;
  explicit FakeHidBoard(Identity identity) : identity_(std::move(identity)) {}
  const Identity& GetIdentity() const { return identity_; }

  // Output reports (without their report number) also go to the core.
  void AttachCore(std::shared_ptr<sim::BoardCore> core) {
    std::lock_guard lock(mutex_);
    core_ = std::move(core);
    link_ = core_->OpenLink();
  }
  // An unplugged board cannot be opened, is not listed, and fails reads and writes as gone.
  void SetPlugged(bool plugged) {
    {
      std::lock_guard lock(mutex_);
      plugged_ = plugged;
    }
    cv_.notify_all();
  }
  bool Plugged() const {
    std::lock_guard lock(mutex_);
    return plugged_;
  }

  struct Read {
    bool ok = true;
    std::string bytes;  // report number included; empty = a time-out with nothing received
    int32_t error = 0;  // the port's last error after a failed read
  };

  void QueueReport(std::string bytes) { Queue(Read{true, std::move(bytes), 0}); }
  void QueueTimeout() { Queue(Read{true, {}, 0}); }
  void QueueFailure(int32_t error) { Queue(Read{false, {}, error}); }
  // The next read that finds nothing queued waits until Release.
  void HoldNextRead() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // The next count writes fail with this error, or (short_by > 0) write short.
  void FailWrites(int count, int32_t error, uint32_t short_by = 0) {
    std::lock_guard lock(mutex_);
    fail_writes_ = count;
    write_error_ = error;
    short_by_ = short_by;
  }
  // What opening does: throw from the open, or from the reset.
  void FailOpen(std::string message) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(message);
  }
  void FailReset(std::string message) {
    std::lock_guard lock(mutex_);
    reset_error_ = std::move(message);
  }

  std::vector<std::string> Written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  int Reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  bool InHeldRead() const {
    std::lock_guard lock(mutex_);
    return in_held_read_;
  }
  int MaxConcurrentReads() const {
    std::lock_guard lock(mutex_);
    return max_concurrent_;
  }
  int Opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  int Resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
  }
  int OpenPorts() const {
    std::lock_guard lock(mutex_);
    return open_ports_;
  }

  // ---- The port's side.
  void Opened() {
    std::lock_guard lock(mutex_);
    if (!plugged_) throw UsbError::WithText(kUsbErrorNoDevice, "LibUsb: QV_USB device not found.");
    if (!open_error_.empty()) throw UsbError(open_error_);
    ++opens_;
    ++open_ports_;
  }
  void Closed() {
    std::lock_guard lock(mutex_);
    --open_ports_;
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    if (!reset_error_.empty()) throw UsbError(reset_error_);
    ++resets_;
  }
  Read NextRead() {
    std::unique_lock lock(mutex_);
    ++reads_;
    max_concurrent_ = std::max(max_concurrent_, ++concurrent_);
    if (reads_queue_.empty() && hold_) {
      in_held_read_ = true;
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !hold_ || !plugged_; });
      in_held_read_ = false;
    }
    --concurrent_;
    if (!plugged_) return Read{false, {}, 4};
    if (reads_queue_.empty()) return Read{true, {}, 0};
    Read r = std::move(reads_queue_.front());
    reads_queue_.pop_front();
    return r;
  }
  // Returns the count written and sets error for a failure.
  bool Write(std::string_view data, uint32_t& written, int32_t& error) {
    std::lock_guard lock(mutex_);
    written_.emplace_back(data);
    if (!plugged_) {
      written = 0;
      error = 4;
      return false;
    }
    if (fail_writes_ > 0) {
      --fail_writes_;
      if (short_by_ > 0) {
        written = static_cast<uint32_t>(data.size()) - short_by_;
        error = 0;
        return true;
      }
      written = 0;
      error = write_error_;
      return false;
    }
    written = static_cast<uint32_t>(data.size());
    error = 0;
    if (core_ && !data.empty()) core_->ReceiveHidReport(link_, data.substr(1));
    return true;
  }

 private:
  void Queue(Read r) {
    {
      std::lock_guard lock(mutex_);
      reads_queue_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  const Identity identity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<sim::BoardCore> core_;
  sim::LinkId link_ = 0;
  bool plugged_ = true;
  std::deque<Read> reads_queue_;
  std::vector<std::string> written_;
  bool hold_ = false;
  bool in_held_read_ = false;
  int reads_ = 0;
  int concurrent_ = 0;
  int max_concurrent_ = 0;
  int fail_writes_ = 0;
  int32_t write_error_ = 0;
  uint32_t short_by_ = 0;
  std::string open_error_;
  std::string reset_error_;
  int opens_ = 0;
  int resets_ = 0;
  int open_ports_ = 0;
};

class FakeHidPort final : public IHidPort {
 public:
  explicit FakeHidPort(FakeHidBoard& board) : board_(board) {}
  ~FakeHidPort() override { board_.Closed(); }

  bool Read(std::string& data, uint32_t count, uint32_t& got) override {
    FakeHidBoard::Read r = board_.NextRead();
    last_error_ = r.error;
    data = r.bytes.substr(0, count);
    got = r.ok ? static_cast<uint32_t>(data.size()) : 0;
    if (!r.ok) data.clear();
    return r.ok;
  }
  bool ControlTransfer(std::string_view data, uint32_t& written) override {
    return board_.Write(data, written, last_error_);
  }
  int32_t GetLastErrorCode() const override { return last_error_; }
  std::string GetLastErrorText() const override { return {}; }
  uint32_t InputReportLength() const override { return 129; }
  uint32_t OutputReportLength() const override { return 129; }
  void Reset() override { board_.Reset(); }

 private:
  FakeHidBoard& board_;
  int32_t last_error_ = 0;
};

// Opens HID ports on one fake board and lists it while it is plugged; nothing else is there.
class FakeHidBackend final : public IUsbBackend {
 public:
  explicit FakeHidBackend(FakeHidBoard& board) : board_(board), enumerator_(board) {}
  std::unique_ptr<ICdcPort> OpenCdc(int, uint16_t, uint16_t, const std::string&) override {
    throw UsbError::WithText(kUsbErrorNoDevice, "LibUsb: QV_USB device not found.");
  }
  std::unique_ptr<IHidPort> OpenHid(int, uint16_t, uint16_t, const std::string&) override {
    board_.Opened();
    return std::make_unique<FakeHidPort>(board_);
  }
  IUsbEnumerator& Enumerator() override { return enumerator_; }
  IHotplugSource& Hotplug() override { throw std::logic_error("no hotplug here"); }

 private:
  class Candidate final : public IUsbCandidate {
   public:
    explicit Candidate(FakeHidBoard::Identity identity) : identity_(std::move(identity)) {}
    std::string ReadString(UsbStringKind which) override {
      switch (which) {
        case UsbStringKind::SerialNumber:
          return identity_.serial;
        case UsbStringKind::Product:
          return identity_.product;
        case UsbStringKind::Manufacturer:
          return "Quiv";
      }
      return {};
    }

   private:
    FakeHidBoard::Identity identity_;
  };
  class Enum final : public IUsbEnumerator {
   public:
    explicit Enum(FakeHidBoard& board) : board_(board) {}
    TUsbVersion GetVersion() override { return TUsbVersion{1, 0, 26, 11724}; }
    bool HasHotplug() override { return false; }
    std::vector<std::unique_ptr<IUsbCandidate>> FindDevices(uint16_t vid, uint16_t pid) override {
      std::vector<std::unique_ptr<IUsbCandidate>> found;
      const FakeHidBoard::Identity& id = board_.GetIdentity();
      if (board_.Plugged() && id.vid == vid && id.pid == pid) {
        found.push_back(std::make_unique<Candidate>(id));
      }
      return found;
    }

   private:
    FakeHidBoard& board_;
  };

  FakeHidBoard& board_;
  Enum enumerator_;
};

}  // namespace qv::test
