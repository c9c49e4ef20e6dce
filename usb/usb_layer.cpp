/*
 * Wraps libusb in owning C++ types around one lazily created, mutex-guarded context. FindDevices
 * yields counted device references, a UsbDeviceHandle opens one, and ClaimInterface hands out the
 * claim with its endpoints. Blocking calls go straight to libusb, whereas the interrupt and bulk
 * IN transfers keep their record, buffer and flags in a heap State that libusb's callback reaches
 * through user_data. OnDone clears in_flight as its last access, and that flag decides when a
 * transfer may be submitted again or its State freed. Transfers and interfaces use the raw libusb
 * handle, so they must go before the UsbDeviceHandle.
 */
#include "usb/usb_layer.h"

#include <fmt/format.h>
#include <libusb.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "devicelib/logger.h"
#include "devicelib/tick.h"

namespace qv {

// usb_error.h spells the codes out without including libusb.h, so a difference from libusb's own
// numbers has to stop the build here.
static_assert(kUsbErrorIo == LIBUSB_ERROR_IO && kUsbErrorAccess == LIBUSB_ERROR_ACCESS &&
              kUsbErrorNoDevice == LIBUSB_ERROR_NO_DEVICE &&
              kUsbErrorNotFound == LIBUSB_ERROR_NOT_FOUND && kUsbErrorBusy == LIBUSB_ERROR_BUSY &&
              kUsbErrorTimeout == LIBUSB_ERROR_TIMEOUT &&
              kUsbErrorOverflow == LIBUSB_ERROR_OVERFLOW && kUsbErrorPipe == LIBUSB_ERROR_PIPE &&
              kUsbErrorInterrupted == LIBUSB_ERROR_INTERRUPTED &&
              kUsbErrorNoMem == LIBUSB_ERROR_NO_MEM && kUsbErrorOther == LIBUSB_ERROR_OTHER);
// OnDone casts libusb's status straight to UsbTransferStatus, which is only right while the
// numbers match.
static_assert(static_cast<int>(UsbTransferStatus::TimedOut) == LIBUSB_TRANSFER_TIMED_OUT &&
              static_cast<int>(UsbTransferStatus::Stall) == LIBUSB_TRANSFER_STALL &&
              static_cast<int>(UsbTransferStatus::NoDevice) == LIBUSB_TRANSFER_NO_DEVICE &&
              static_cast<int>(UsbTransferStatus::Overflow) == LIBUSB_TRANSFER_OVERFLOW);

std::string UsbErrorName(int code) {
  return libusb_error_name(code);
}

// ---- context

namespace {

// Plain globals on purpose: nothing here may run libusb_exit at static destruction.
std::mutex g_context_mutex;
libusb_context* g_context = nullptr;

// Splits milliseconds into whole seconds and the remaining microseconds: 2500 gives tv_sec 2 and
// tv_usec 500000.
timeval Timeval(unsigned ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

}  // namespace

// The lock keeps two first callers from creating two contexts. A failed libusb_init leaves
// g_context null, so the next call tries again.
libusb_context* UsbContext::Get() {
  std::lock_guard lock(g_context_mutex);
  if (g_context == nullptr) {
    libusb_context* context = nullptr;
    const int r = libusb_init(&context);
    if (r < 0) throw UsbError(r, "Init");
    g_context = context;
  }
  return g_context;
}

// Does nothing without a context. After it, Get would create a new one, while context pointers
// kept in a transfer's State would still name the old.
void UsbContext::Shutdown() {
  std::lock_guard lock(g_context_mutex);
  if (g_context != nullptr) {
    libusb_exit(g_context);
    g_context = nullptr;
  }
}

TUsbVersion UsbContext::Version() {
  const libusb_version* v = libusb_get_version();
  return TUsbVersion{v->major, v->minor, v->micro, v->nano};
}

bool UsbContext::HasHotplug() {
  return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
}

// ---- device references

UsbDeviceRef::UsbDeviceRef(libusb_device* device) : device_(device) {
  if (device_ != nullptr) libusb_ref_device(device_);
}

UsbDeviceRef::UsbDeviceRef(const UsbDeviceRef& other) : UsbDeviceRef(other.device_) {}

// Copies into a temporary and swaps with it: the new reference is taken first, and the temporary's
// destructor drops the old one.
UsbDeviceRef& UsbDeviceRef::operator=(const UsbDeviceRef& other) {
  if (this != &other) *this = UsbDeviceRef(other);
  return *this;
}

UsbDeviceRef::UsbDeviceRef(UsbDeviceRef&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)) {}

UsbDeviceRef& UsbDeviceRef::operator=(UsbDeviceRef&& other) noexcept {
  std::swap(device_, other.device_);
  return *this;
}

UsbDeviceRef::~UsbDeviceRef() {
  if (device_ != nullptr) libusb_unref_device(device_);
}

UsbDeviceRef::Descriptor UsbDeviceRef::GetDescriptor() const {
  libusb_device_descriptor d{};
  const int r = libusb_get_device_descriptor(device_, &d);
  if (r < 0) throw UsbError(r, "GetDeviceDescriptor");
  return Descriptor{d.idVendor, d.idProduct, d.iManufacturer, d.iProduct, d.iSerialNumber};
}

std::vector<UsbDeviceRef> FindDevices(uint16_t vid, uint16_t pid) {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(UsbContext::Get(), &list);
  if (n < 0) throw UsbError(static_cast<int>(n), "GetDeviceList");
  // Frees the list on each way out, exceptions included. The 1 also drops the list's own device
  // references; the entries in found took theirs, so those devices stay valid.
  std::unique_ptr<libusb_device*, void (*)(libusb_device**)> guard(
      list, [](libusb_device** l) { libusb_free_device_list(l, 1); });
  std::vector<UsbDeviceRef> found;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    const int r = libusb_get_device_descriptor(list[i], &d);
    if (r < 0) throw UsbError(r, "GetDeviceDescriptor");
    if (d.idVendor == vid && d.idProduct == pid) found.emplace_back(list[i]);
  }
  return found;
}

std::string ReadStringDescriptor(const UsbDeviceRef& device, UsbStringKind which) {
  const UsbDeviceRef::Descriptor d = device.GetDescriptor();
  const uint8_t index = which == UsbStringKind::SerialNumber ? d.serial_index
                        : which == UsbStringKind::Product    ? d.product_index
                                                             : d.manufacturer_index;
  // USB keeps string index 0 for the language table, and a descriptor uses it to say there is no
  // such string.
  if (index == 0) return {};
  UsbDeviceHandle handle(device);
  unsigned char text[256];
  const int r = libusb_get_string_descriptor_ascii(handle.get(), index, text, sizeof text);
  if (r < 0) throw UsbError(r, "GetString");
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(r));
}

// ---- interfaces

UsbInterface::UsbInterface(libusb_device_handle* handle, int number,
                           std::vector<UsbEndpoint> endpoints)
    : handle_(handle), number_(number), endpoints_(std::move(endpoints)) {}

UsbInterface::~UsbInterface() {
  if (claimed_) libusb_release_interface(handle_, number_);
}

UsbEndpoint UsbInterface::FindEndpoint(uint8_t address) const {
  for (const UsbEndpoint& e : endpoints_) {
    if (e.address == address) return e;
  }
  throw UsbError(fmt::format("Endpoint 0x{:02X} not found in interface {}", address, number_));
}

// claimed_ is cleared first, so a release that throws is not repeated by the destructor, and a
// second Release does nothing.
void UsbInterface::Release() {
  if (!claimed_) return;
  claimed_ = false;
  const int r = libusb_release_interface(handle_, number_);
  if (r < 0 && r != LIBUSB_ERROR_NOT_FOUND) throw UsbError(r, "ReleaseInterface");
}

// ---- handles

UsbDeviceHandle::UsbDeviceHandle(const UsbDeviceRef& device) {
  const int r = libusb_open(device.get(), &handle_);
  if (r < 0) {
    handle_ = nullptr;
    throw UsbError(r, "Open");
  }
}

UsbDeviceHandle::~UsbDeviceHandle() {
  if (handle_ != nullptr) libusb_close(handle_);
}

int UsbDeviceHandle::GetConfiguration() const {
  int configuration = 0;
  const int r = libusb_get_configuration(handle_, &configuration);
  if (r < 0) throw UsbError(r, "GetConfiguration");
  return configuration;
}

void UsbDeviceHandle::SetConfiguration(int configuration) {
  const int r = libusb_set_configuration(handle_, configuration);
  if (r < 0) throw UsbError(r, "SetConfiguration");
}

// Looks the setting up first, so an unknown interface throws before anything is claimed or any
// driver detached. The result keeps the raw handle and releases the claim when destroyed.
std::unique_ptr<UsbInterface> UsbDeviceHandle::ClaimInterface(int number, int alt_setting) {
  libusb_config_descriptor* config = nullptr;
  int r = libusb_get_active_config_descriptor(libusb_get_device(handle_), &config);
  if (r < 0) throw UsbError(r, "GetActiveConfigDescriptor");
  std::unique_ptr<libusb_config_descriptor, void (*)(libusb_config_descriptor*)> guard(
      config, libusb_free_config_descriptor);

  const libusb_interface_descriptor* found = nullptr;
  for (int i = 0; i < config->bNumInterfaces && found == nullptr; ++i) {
    const libusb_interface& itf = config->interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) {
      if (itf.altsetting[a].bInterfaceNumber == number &&
          itf.altsetting[a].bAlternateSetting == alt_setting) {
        found = &itf.altsetting[a];
        break;
      }
    }
  }
  if (found == nullptr) {
    throw UsbError(fmt::format("Interface {} alternate setting {} not found", number, alt_setting));
  }
  // found points into config, which the guard frees on return, so the endpoints are copied out.
  std::vector<UsbEndpoint> endpoints;
  for (int e = 0; e < found->bNumEndpoints; ++e) {
    const libusb_endpoint_descriptor& ep = found->endpoint[e];
    endpoints.push_back(UsbEndpoint{ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize});
  }

  r = libusb_claim_interface(handle_, number);
  // Busy can also mean that another program holds the claim; only an active kernel driver (result
  // 1) is detached, and any other busy goes on to the throw below.
  if (r == LIBUSB_ERROR_BUSY && libusb_kernel_driver_active(handle_, number) == 1) {
    const int d = libusb_detach_kernel_driver(handle_, number);
    if (d < 0) throw UsbError(d, "DetachKernelDriver");
    r = libusb_claim_interface(handle_, number);
  }
  if (r < 0) throw UsbError(r, "ClaimInterface");
  return std::unique_ptr<UsbInterface>(new UsbInterface(handle_, number, std::move(endpoints)));
}

void UsbDeviceHandle::Reset() {
  const int r = libusb_reset_device(handle_);
  if (r < 0) throw UsbError(r, "ResetDevice");
}

int UsbDeviceHandle::BulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred,
                                  unsigned timeout_ms) {
  transferred = 0;
  const int r = libusb_bulk_transfer(handle_, endpoint, data, length, &transferred,
                                     timeout_ms ? timeout_ms : 1);
  // A time-out can come after part of the data: 512 bytes asked and 128 moved returns
  // LIBUSB_ERROR_TIMEOUT with transferred 128. Other failures report 0, even if bytes moved.
  if (r != 0 && r != LIBUSB_ERROR_TIMEOUT) transferred = 0;
  return r;
}

int UsbDeviceHandle::ControlTransfer(uint8_t request_type, uint8_t request, uint16_t value,
                                     uint16_t index, uint8_t* data, uint16_t length,
                                     unsigned timeout_ms) {
  return libusb_control_transfer(handle_, request_type, request, value, index, data, length,
                                 timeout_ms ? timeout_ms : 1);
}

// ---- interrupt transfer

void FillInterruptTransfer(libusb_transfer* transfer, libusb_device_handle* handle,
                           uint8_t endpoint, uint8_t* buffer, int length,
                           TUsbTransferCallback callback, void* user_data, unsigned timeout_ms) {
  transfer->dev_handle = handle;
  transfer->endpoint = endpoint;
  transfer->type = LIBUSB_TRANSFER_TYPE_INTERRUPT;
  transfer->timeout = timeout_ms;
  transfer->buffer = buffer;
  transfer->length = length;
  transfer->user_data = user_data;
  transfer->callback = callback;
}

// What the callback needs, on the heap so that its address, stored as user_data, stays the same
// and the destructor can leave it behind.
struct UsbInterruptTransfer::State {
  libusb_context* context = nullptr;
  libusb_transfer* transfer = nullptr;
  std::vector<uint8_t> buffer;
  unsigned timeout_ms = 0;
  int logger_id = -1;
  std::atomic<bool> in_flight{false};
  int completed = 0;  // libusb reads it in its waits; written through atomic_ref

  std::mutex mutex;
  std::condition_variable idle;
  Completion completion;  // emptied if the owner leaves before libusb returns the transfer
  bool calling = false;

  ~State() {
    if (transfer != nullptr) libusb_free_transfer(transfer);
  }
};

UsbInterruptTransfer::UsbInterruptTransfer(UsbDeviceHandle& handle, uint8_t endpoint, int length,
                                           unsigned timeout_ms, Completion completion,
                                           int logger_id)
    : state_(std::make_unique<State>()) {
  state_->logger_id = logger_id;
  state_->context = UsbContext::Get();
  state_->transfer = libusb_alloc_transfer(0);
  if (state_->transfer == nullptr) throw UsbError(LIBUSB_ERROR_NO_MEM, "AllocTransfer");
  state_->buffer.resize(static_cast<size_t>(length));
  state_->timeout_ms = timeout_ms;
  state_->completion = std::move(completion);
  FillInterruptTransfer(state_->transfer, handle.get(), endpoint, state_->buffer.data(), length,
                        &UsbInterruptTransfer::OnDone, state_.get(), timeout_ms);
}

void UsbInterruptTransfer::OnDone(libusb_transfer* transfer) {
  auto* s = static_cast<State*>(transfer->user_data);
  Completion completion;
  {
    std::lock_guard lock(s->mutex);
    // Copied and marked as calling under one lock: a destructor that gives up either empties
    // completion before this or sees calling and waits. The call itself runs unlocked, so the
    // destructor can take the mutex meanwhile.
    completion = s->completion;
    s->calling = static_cast<bool>(completion);
  }
  if (completion) {
    // No exception may cross libusb's C frames.
    try {
      // in_flight is still true here, so a Submit from inside the completion returns
      // LIBUSB_ERROR_BUSY. The bytes passed are a view of the transfer's buffer, which the next
      // submission lets libusb overwrite, so a completion that keeps them must copy them.
      completion(static_cast<UsbTransferStatus>(transfer->status),
                 std::string_view(reinterpret_cast<const char*>(transfer->buffer),
                                  static_cast<size_t>(std::max(transfer->actual_length, 0))));
    } catch (const std::exception& e) {
      LogException(s->logger_id, "UsbInterruptTransfer.OnDone: completion failed", e);
    } catch (...) {
      LogError(s->logger_id, "UsbInterruptTransfer.OnDone: completion failed (unknown exception)");
    }
    {
      std::lock_guard lock(s->mutex);
      s->calling = false;
    }
    s->idle.notify_all();
  }
  std::atomic_ref<int>(s->completed).store(1);
  s->in_flight.store(false);  // last touch: the owner may free the state from here on
}

int UsbInterruptTransfer::Submit() {
  if (state_->in_flight.load()) return LIBUSB_ERROR_BUSY;
  std::atomic_ref<int>(state_->completed).store(0);
  // Set before submitting, because another thread handling events may run OnDone before
  // libusb_submit_transfer returns; setting it afterwards would overwrite the false and leave the
  // transfer busy for good.
  state_->in_flight.store(true);
  const int r = libusb_submit_transfer(state_->transfer);
  if (r < 0) state_->in_flight.store(false);
  return r;
}

bool UsbInterruptTransfer::InFlight() const {
  return state_->in_flight.load();
}

int UsbInterruptTransfer::HandleEvents() {
  // The margin lets libusb's own time-out complete the transfer within this pass: a time-out of
  // 500 ms gives a wait of up to 600 ms. A pass that ends without completion can also return 0, so
  // InFlight tells whether the transfer is back.
  timeval tv = Timeval(state_->timeout_ms + 100);
  return libusb_handle_events_timeout_completed(state_->context, &tv, &state_->completed);
}

UsbInterruptTransfer::~UsbInterruptTransfer() {
  if (!state_->in_flight.load()) return;
  libusb_cancel_transfer(state_->transfer);
  // Cancelling only asks; the transfer comes back through OnDone, which needs events handled. At
  // most 50 passes of up to 100 ms bound this to about 5 seconds.
  for (int pass = 0; pass < 50 && state_->in_flight.load(); ++pass) {
    timeval tv = Timeval(100);
    libusb_handle_events_timeout_completed(state_->context, &tv, nullptr);
  }
  if (!state_->in_flight.load()) return;
  // libusb never gave the transfer back: leave it and its buffer behind rather than let a late
  // completion reach freed memory, and make sure no completion reaches the owner any more.
  std::unique_lock lock(state_->mutex);
  state_->completion = nullptr;
  TickSource().WaitFor(state_->idle, lock, 1000, [this] { return !state_->calling; });
  lock.unlock();
  (void)state_.release();
}

// ---- bulk IN transfer

struct UsbBulkInTransfer::State {
  libusb_context* context = nullptr;
  libusb_transfer* transfer = nullptr;
  std::vector<uint8_t> buffer;
  std::atomic<bool> in_flight{false};
  std::atomic<bool> has_result{false};  // completed, its bytes not taken yet
  std::atomic<bool> wake{false};
  int done = 0;  // libusb reads it in its waits; written through atomic_ref
  // Written by the completion before in_flight goes false.
  int status = 0;
  int actual = 0;

  ~State() {
    if (transfer != nullptr) libusb_free_transfer(transfer);
  }
};

namespace {

timeval TimevalUs(int64_t us) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

}  // namespace

UsbBulkInTransfer::UsbBulkInTransfer(UsbDeviceHandle& handle, uint8_t endpoint)
    : state_(std::make_unique<State>()) {
  state_->context = UsbContext::Get();
  state_->transfer = libusb_alloc_transfer(0);
  if (state_->transfer == nullptr) throw UsbError(LIBUSB_ERROR_NO_MEM, "AllocTransfer");
  libusb_transfer* t = state_->transfer;
  t->dev_handle = handle.get();
  t->endpoint = endpoint;
  t->type = LIBUSB_TRANSFER_TYPE_BULK;
  t->timeout = 0;  // the waits bound themselves; the transfer stays until it completes
  t->callback = &UsbBulkInTransfer::OnDone;
  t->user_data = state_.get();
}

void UsbBulkInTransfer::OnDone(libusb_transfer* transfer) {
  auto* s = static_cast<State*>(transfer->user_data);
  s->status = transfer->status;
  s->actual = transfer->actual_length;
  // Set before in_flight goes false, so a thread that sees the transfer no longer in flight also
  // sees its result. Busy reads the two in the opposite order and so finds no gap between them.
  s->has_result.store(true);
  std::atomic_ref<int>(s->done).store(1);
  s->in_flight.store(false);  // last touch: the owner may free the state from here on
}

int UsbBulkInTransfer::Wait(int length, unsigned timeout_ms, std::string& data, bool& woken) {
  woken = false;
  State& s = *state_;
  // Submits only when nothing is in flight and no result waits. Otherwise length is ignored and
  // this call goes on with the earlier transfer.
  if (!s.in_flight.load() && !s.has_result.load()) {
    // The buffer only grows, and only while libusb does not hold it; resizing may move the bytes,
    // so the pointer is set again for each submission.
    if (s.buffer.size() < static_cast<size_t>(length)) s.buffer.resize(static_cast<size_t>(length));
    s.transfer->buffer = s.buffer.data();
    s.transfer->length = length;
    std::atomic_ref<int>(s.done).store(0);
    s.in_flight.store(true);
    const int r = libusb_submit_transfer(s.transfer);
    if (r < 0) {
      s.in_flight.store(false);
      return r;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Cleared before the looks below, so that a completion or wake after them ends libusb's
    // wait.
    std::atomic_ref<int>(s.done).store(0);
    // A finished transfer wins over a wake. The wake flag then stays set and ends the next Wait,
    // unless that one also finds a finished transfer first.
    if (!s.in_flight.load()) return TakeResult(data);
    if (s.wake.exchange(false)) {
      woken = true;
      return 0;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // Time is up: the transfer stays submitted and data is unchanged. With timeout_ms 0 this is
    // reached without handling events.
    if (left <= 0) return 0;
    timeval tv = TimevalUs(left);
    const int r = libusb_handle_events_timeout_completed(s.context, &tv, &s.done);
    // An interrupted wait goes round again with the time that is left. Other errors leave the
    // transfer as it is, so Busy may still be true afterwards.
    if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) return r;
  }
}

void UsbBulkInTransfer::Wake() {
  State& s = *state_;
  // Set before done: Wait clears done and then looks at this flag, so a wake that comes too late
  // for the look leaves done at 1 and ends the libusb wait.
  s.wake.store(true);
  std::atomic_ref<int>(s.done).store(1);
  // Ends the poll of whichever thread handles events; a thread waiting for it wakes with it.
  libusb_interrupt_event_handler(s.context);
}

bool UsbBulkInTransfer::Busy() const {
  return state_->in_flight.load() || state_->has_result.load();
}

int UsbBulkInTransfer::Length() const {
  return state_->transfer->length;
}

int UsbBulkInTransfer::TakeResult(std::string& data) {
  State& s = *state_;
  // Cleared whatever the status, so the next Wait submits a new transfer even after a failure.
  // data grows only in the first three cases.
  s.has_result.store(false);
  switch (s.status) {
    // The count is held between 0 and the length: with length 64, an actual of 13 appends 13 bytes
    // and a negative one appends none.
    case LIBUSB_TRANSFER_COMPLETED:
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_CANCELLED:
      // A cancelled transfer keeps what arrived before the cancel.
      data.append(reinterpret_cast<const char*>(s.buffer.data()),
                  static_cast<size_t>(std::clamp(s.actual, 0, s.transfer->length)));
      return 0;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    default:
      return LIBUSB_ERROR_IO;
  }
}

int UsbBulkInTransfer::Cancel(std::string& data) {
  State& s = *state_;
  if (s.in_flight.load()) {
    libusb_cancel_transfer(s.transfer);  // "not found" when it is completing already
    // OnDone runs only while events are handled, so this loop drives them, for about 5 seconds at
    // most. libusb's return codes are not looked at; in_flight alone decides.
    for (int pass = 0; pass < 50; ++pass) {
      std::atomic_ref<int>(s.done).store(0);
      if (!s.in_flight.load()) break;
      timeval tv = Timeval(100);
      libusb_handle_events_timeout_completed(s.context, &tv, &s.done);
    }
    // libusb still holds the transfer and its buffer, so Busy stays true until OnDone runs.
    if (s.in_flight.load()) return LIBUSB_ERROR_TIMEOUT;
  }
  return s.has_result.load() ? TakeResult(data) : 0;
}

UsbBulkInTransfer::~UsbBulkInTransfer() {
  std::string rest;
  Cancel(rest);
  // libusb never gave the transfer back: leave it and its buffer behind rather than let a late
  // completion reach freed memory.
  if (state_->in_flight.load()) (void)state_.release();
}

}  // namespace qv
