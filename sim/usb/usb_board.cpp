/*
 * Plays USB boards to a host program by answering its usbfs ioctls through umockdev. A testbed
 * owns the boards; each plug gives a board a new ioctl handler with its own UsbEmulation, while
 * UsbBoardShared carries what outlasts the plug. A submitted transfer is queued: OUT and control
 * data are handled at submit, IN data is fetched from the BoardCore when the host reaps. The test
 * thread and umockdev's worker thread meet here, so where both locks are held, the emulation's
 * mutex_ is taken before the shared one.
 */
#include "sim/usb/usb_board.h"

#include <fmt/format.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qv::sim {

// Shared by a SimUsbBoard and its successive emulations. The kind, options, core, link, interface
// and endpoint fields are set before the first Plug and only read afterwards, so they need no
// lock.
struct UsbBoardShared {
  BoardKind kind = BoardKind::Esp;
  BoardIdentity identity;  // under mutex: a restart may change the serial string
  UsbBoardOptions options;
  std::string descriptors;  // device descriptor, then the configuration; under mutex
  std::shared_ptr<BoardCore> core;
  LinkId link = 0;
  unsigned data_interface = 1;
  uint8_t data_in = 0x82;
  uint8_t data_out = 0x02;  // 0: none (HID boards take output reports on the control pipe)

  // Guards identity, descriptors, log, hid_reports and driver. It is not recursive, so Log must
  // not be called with it held.
  mutable std::mutex mutex;
  std::vector<UsbIoctlEvent> log;
  std::vector<UsbControlOut> hid_reports;
  std::string driver;  // kernel driver bound to the data interface now
  std::atomic<int> opens{0};
  std::atomic<int> live{0};
  // Times the host saw the board leave (HostSawLeave); a held command waits for the next.
  std::atomic<int> leaves_seen{0};

  void Log(UsbIoctl kind, unsigned value) {
    std::lock_guard lock(mutex);
    log.push_back({kind, value});
  }
};

namespace {

// Owns one GObject reference and can be moved but not copied, so each reference is dropped once.
class DataRef {
 public:
  DataRef() = default;
  explicit DataRef(UMockdevIoctlData* p) : p_(p) {}
  ~DataRef() {
    if (p_ != nullptr) g_object_unref(p_);
  }
  DataRef(DataRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  DataRef& operator=(DataRef&& o) noexcept {
    // The swap hands the old reference to o, whose destructor releases it.
    std::swap(p_, o.p_);
    return *this;
  }
  UMockdevIoctlData* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  uint8_t* data() const { return p_->data; }

 private:
  UMockdevIoctlData* p_ = nullptr;
};

// Fetches the client memory that the pointer at offset in parent refers to. The error argument is
// null because failure shows as an empty DataRef, which the callers answer with EFAULT.
DataRef Resolve(UMockdevIoctlData* parent, size_t offset, size_t len) {
  return DataRef(umockdev_ioctl_data_resolve(parent, offset, len, nullptr));
}

// Each ioctl must be answered once, on failure with result -1 and an errno value; every path
// through HandleIoctl ends in one such call.
void Complete(UMockdevIoctlClient* client, long result, int err) {
  umockdev_ioctl_client_complete(client, result, err);
}

// One plug generation of a board: the emulated usbdevfs behind every descriptor opened while
// the board was plugged in this time.
class UsbEmulation {
 public:
  explicit UsbEmulation(std::shared_ptr<UsbBoardShared> shared) : shared_(std::move(shared)) {}
  // Runs once the last client let go of the handler; the lock orders it after that client's
  // ClientGone on the worker thread (GLib's reference count does too, unseen by TSan).
  ~UsbEmulation() {
    std::lock_guard lock(mutex_);
    urbs_.clear();
    claims_.clear();
  }

  bool HandleIoctl(UMockdevIoctlClient* client);
  void ClientConnected(UMockdevIoctlClient* client);
  void ClientGone(UMockdevIoctlClient* client);
  // The board is gone: transfers in flight end as "no device", and so do all later ones.
  void Kill();

 private:
  // One submitted transfer, kept from Submit until it is reaped or its client goes. While done is
  // false the board has not finished it, and the host sees nothing of it.
  struct Urb {
    UMockdevIoctlClient* client = nullptr;  // identifies the descriptor; not owned
    DataRef urb;
    DataRef buffer;
    uint8_t type = 0;
    uint8_t endpoint = 0;
    int length = 0;
    bool done = false;
    // A restart command whose completion waits until the host saw the board leave.
    bool held = false;
    int leaves_seen_at_hold = 0;
    // Zero or a negative errno, copied into the host's URB by Reap.
    int status = 0;
    int actual = 0;
  };

  void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void InterfaceRequest(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg);
  void GetDriver(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void DriverIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void Control(Urb& u);                            // lock held
  void Out(Urb& u);                                // lock held
  void FillIn(UMockdevIoctlClient* client);        // lock held
  bool Reapable(const Urb& u) const;               // lock held
  bool ClaimedByAnyone(unsigned interface) const;  // lock held

  std::shared_ptr<UsbBoardShared> shared_;
  // Guards dead_, urbs_ and claims_, which the worker thread and the test thread's Kill both
  // reach.
  std::mutex mutex_;
  bool dead_ = false;
  // In submission order, which is also the order in which IN data is handed out and finished
  // transfers are reaped.
  std::deque<std::unique_ptr<Urb>> urbs_;
  // One bit for each claimed interface: a mask of 2 means that interface 1 is claimed.
  std::map<UMockdevIoctlClient*, uint32_t> claims_;
};

std::string Utf16String(const std::string& text) {
  // The descriptor's length byte counts its two header bytes too: 126 characters give 254, and one
  // more would not fit in a byte.
  const size_t chars = std::min<size_t>(text.size(), 126);
  std::string d;
  d.push_back(static_cast<char>(2 + 2 * chars));
  d.push_back(0x03);
  for (size_t i = 0; i < chars; ++i) {
    // Each input byte becomes one little-endian UTF-16 unit, so "A1" is sent as 06 03 41 00 31 00.
    d.push_back(text[i]);
    d.push_back('\0');
  }
  return d;
}

}  // namespace
}  // namespace qv::sim

// The GObject type of the ioctl handler: a UMockdevIoctlBase whose instance owns one
// UsbEmulation. Clients hold references to their handler, so it lives while they do.
struct SimUsbIoctl {
  // Must stay the first member, since GObject casts between the instance and its parent type.
  UMockdevIoctlBase parent_instance;
  // A raw owning pointer, because GObject allocates the instance without running C++ constructors;
  // finalize deletes it.
  qv::sim::UsbEmulation* emulation;
};
struct SimUsbIoctlClass {
  UMockdevIoctlBaseClass parent_class;
};

// Defines sim_usb_ioctl_get_type and sim_usb_ioctl_parent_class and expects the init and
// class_init functions under these names.
G_DEFINE_TYPE(SimUsbIoctl, sim_usb_ioctl, UMOCKDEV_TYPE_IOCTL_BASE)

static gboolean sim_usb_ioctl_handle_ioctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  return reinterpret_cast<SimUsbIoctl*>(base)->emulation->HandleIoctl(client) ? TRUE : FALSE;
}

// Runs while the client object is being disposed of, so the pointer serves only as a key to find
// what belonged to it.
static void sim_usb_ioctl_client_gone(gpointer data, GObject* client) {
  static_cast<qv::sim::UsbEmulation*>(data)->ClientGone(
      reinterpret_cast<UMockdevIoctlClient*>(client));
}

static void sim_usb_ioctl_client_connected(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
  qv::sim::UsbEmulation* emulation = reinterpret_cast<SimUsbIoctl*>(base)->emulation;
  emulation->ClientConnected(client);
  // 0.17.16 emits no client-vanished signal: the client's end is seen through a weak ref.
  g_object_weak_ref(G_OBJECT(client), sim_usb_ioctl_client_gone, emulation);
}

static void sim_usb_ioctl_finalize(GObject* object) {
  // Takes the pointer before the parent's finalize and deletes the emulation on return. A null
  // pointer from sim_usb_ioctl_init does no harm here.
  std::unique_ptr<qv::sim::UsbEmulation> owned(reinterpret_cast<SimUsbIoctl*>(object)->emulation);
  G_OBJECT_CLASS(sim_usb_ioctl_parent_class)->finalize(object);
}

static void sim_usb_ioctl_class_init(SimUsbIoctlClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = sim_usb_ioctl_finalize;
  UMOCKDEV_IOCTL_BASE_CLASS(klass)->handle_ioctl = sim_usb_ioctl_handle_ioctl;
  UMOCKDEV_IOCTL_BASE_CLASS(klass)->client_connected = sim_usb_ioctl_client_connected;
}

static void sim_usb_ioctl_init(SimUsbIoctl* self) {
  self->emulation = nullptr;
}

namespace qv::sim {
namespace {

// Returns true in every case, so a request that is not emulated fails with ENOTTY here instead of
// being passed on.
bool UsbEmulation::HandleIoctl(UMockdevIoctlClient* client) {
  // A board whose power failed is gone at once; the test thread takes it off the bus later.
  if (shared_->core->Faults().unplugged) Kill();
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  switch (request) {
    case USBDEVFS_SUBMITURB:
      Submit(client, arg);
      return true;
    case USBDEVFS_REAPURB:
    // Both reap forms are answered without waiting for a transfer; Reap says EAGAIN when none is
    // ready.
    case USBDEVFS_REAPURBNDELAY:
      Reap(client, arg);
      return true;
    case USBDEVFS_DISCARDURB:
      Discard(client, arg);
      return true;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
      InterfaceRequest(client, request, arg);
      return true;
    case USBDEVFS_GETDRIVER:
      GetDriver(client, arg);
      return true;
    case USBDEVFS_IOCTL:
      DriverIoctl(client, arg);
      return true;
    case USBDEVFS_RESET: {
      bool dead;
      {
        // Only the flag is read under the lock. A reset leaves claims and queued transfers as they
        // are and just shows up in the log.
        std::lock_guard lock(mutex_);
        dead = dead_;
      }
      if (!dead) shared_->Log(UsbIoctl::Reset, 0);
      Complete(client, dead ? -1 : 0, dead ? ENODEV : 0);
      return true;
    }
    case USBDEVFS_CLEAR_HALT:
      // No halt state is kept for an endpoint, so there is nothing to clear.
      Complete(client, 0, 0);
      return true;
    case USBDEVFS_GET_CAPABILITIES: {
      DataRef caps = Resolve(arg, 0, sizeof(uint32_t));
      if (!caps) {
        Complete(client, -1, EFAULT);
        return true;
      }
      // REAP_AFTER_DISCONNECT matches what Kill and Reap do: transfers ended by an unplug stay
      // queued and can still be collected.
      const uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                             USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      std::memcpy(caps.data(), &value, sizeof value);
      Complete(client, 0, 0);
      return true;
    }
    default:
      // Includes DISCONNECT_CLAIM: libusb then detaches and claims in separate steps.
      Complete(client, -1, ENOTTY);
      return true;
  }
}

void UsbEmulation::ClientConnected(UMockdevIoctlClient* /*client*/) {
  shared_->opens.fetch_add(1);
  shared_->live.fetch_add(1);
}

void UsbEmulation::ClientGone(UMockdevIoctlClient* client) {
  // All of it under the lock, which the destructor takes after the last client.
  std::lock_guard lock(mutex_);
  // The core hears of the close even if the client never released its interface, as when the host
  // program just closes the descriptor.
  shared_->core->HostClosed();
  claims_.erase(client);
  std::erase_if(urbs_, [client](const std::unique_ptr<Urb>& u) { return u->client == client; });
  // Comes last, so whoever sees the count fall knows that this client's transfers and claims are
  // already gone.
  shared_->live.fetch_sub(1);
}

// May run many times, since HandleIoctl calls it for each request after a power failure. Transfers
// that were already done keep their result, so data received before the unplug still reaches the
// host.
void UsbEmulation::Kill() {
  std::lock_guard lock(mutex_);
  dead_ = true;
  for (auto& u : urbs_) {
    if (!u->done) {
      u->done = true;
      u->status = -ENODEV;
      u->actual = 0;
    }
  }
}

// Success here means only that the transfer was queued; its own outcome comes later through Reap.
// A transfer refused with an errno is not queued, and its copies are freed on return.
void UsbEmulation::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  auto u = std::make_unique<Urb>();
  u->client = client;
  u->urb = Resolve(arg, 0, sizeof(usbdevfs_urb));
  if (!u->urb) {
    Complete(client, -1, EFAULT);
    return;
  }
  const auto* s = reinterpret_cast<const usbdevfs_urb*>(u->urb.data());
  u->type = s->type;
  u->endpoint = s->endpoint;
  u->length = s->buffer_length;
  if (u->length > 0) {
    // The buffer pointer sits inside the URB, so it is resolved relative to the URB's copy and not
    // to the ioctl argument.
    u->buffer = Resolve(u->urb.get(), offsetof(usbdevfs_urb, buffer), u->length);
    if (!u->buffer) {
      Complete(client, -1, EFAULT);
      return;
    }
  }

  std::lock_guard lock(mutex_);
  if (dead_) {
    Complete(client, -1, ENODEV);
    return;
  }
  // Bit 7 of the endpoint address is the direction. Control transfers are sorted out first,
  // because their direction is in the setup packet.
  const bool in = (u->endpoint & 0x80) != 0;
  if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
    Control(*u);
  } else if (in) {
    shared_->Log(UsbIoctl::SubmitIn, u->endpoint);
    // On CDC boards 0x81 is the notification endpoint. FillIn passes it over, so a transfer there
    // waits until the host discards it or the board dies.
    if (u->endpoint != shared_->data_in && u->endpoint != 0x81) {
      Complete(client, -1, ENOENT);
      return;
    }
  } else {
    shared_->Log(UsbIoctl::SubmitOut, u->endpoint);
    if (shared_->data_out == 0 || u->endpoint != shared_->data_out) {
      Complete(client, -1, ENOENT);
      return;
    }
    Out(*u);
  }
  // Queued even when already done: the host learns of the completion by reaping, as with real
  // usbfs.
  urbs_.push_back(std::move(u));
  Complete(client, 0, 0);
}

// Plays one OUT transfer against the fault plan and, if no fault applies, gives the frame to the
// core at once. out_error is tested before out_stall and so wins when both are set.
void UsbEmulation::Out(Urb& u) {
  const FaultPlan faults = shared_->core->Faults();
  if (faults.out_error) {
    u.done = true;
    u.status = -EPROTO;
    return;
  }
  if (faults.out_stall) return;  // ends only when the host discards it
  const std::string frame(reinterpret_cast<const char*>(u.buffer.data()), u.length);
  // The refusal is matched against the frame without its first byte. A refused frame ends with
  // EPROTO and does not reach ReceiveFrame.
  if (frame.size() > 1 && shared_->core->TakeRefusal(std::string_view(frame).substr(1))) {
    u.done = true;
    u.status = -EPROTO;
    return;
  }
  // Counting before and after ReceiveFrame shows whether this very frame was a restart command,
  // without parsing it here.
  const int restart_commands = shared_->core->RestartCommands();
  shared_->core->ReceiveFrame(shared_->link, frame);
  u.done = true;
  u.actual = u.length;
  if (shared_->core->RestartCommands() != restart_commands &&
      shared_->core->GetRestartPlan().leave == RestartPlan::Leave::AtCommand) {
    u.held = true;
    // Leaves seen earlier must not release this command: if the count is 2 now, Reapable waits
    // until it is 3.
    u.leaves_seen_at_hold = shared_->leaves_seen.load();
  }
}

bool UsbEmulation::Reapable(const Urb& u) const {
  return u.done && (!u.held || shared_->leaves_seen.load() > u.leaves_seen_at_hold);
}

// Serves descriptor reads and, on HID boards, output reports; what is not served stalls. The
// buffer holds the 8-byte setup packet followed by the data, so data offsets start at 8.
void UsbEmulation::Control(Urb& u) {
  u.done = true;
  u.status = -EPIPE;  // a stall unless the request is served below
  if (u.length < 8) return;
  const uint8_t* setup = u.buffer.data();
  const uint8_t request_type = setup[0];
  const uint8_t request = setup[1];
  const unsigned value = setup[2] | (setup[3] << 8);
  // The smaller of the requested length and the room after the setup packet: a request for 255
  // bytes in a 72-byte buffer is cut to 64.
  const unsigned length = std::min<unsigned>(setup[6] | (setup[7] << 8), u.length - 8);
  // Type and request share one number in the log: 0x80 and 6 become 0x8006.
  shared_->Log(UsbIoctl::SubmitControl, (request_type << 8) | request);

  if (request_type == 0x80 && request == 6) {  // GET_DESCRIPTOR
    // The high byte is the descriptor type and the low byte its index, so 0x0302 asks for string
    // 2.
    const unsigned type = value >> 8;
    const unsigned index = value & 0xFF;
    BoardIdentity id;
    std::string descriptors;
    {
      // Describe replaces both on the test thread when a board comes back, so the answer is made
      // from copies taken together.
      std::lock_guard lock(shared_->mutex);
      id = shared_->identity;
      descriptors = shared_->descriptors;
    }
    std::string answer;
    if (type == 1) {
      // The first 18 bytes are the device descriptor and the rest is the configuration, in the
      // order Describe joins them.
      answer = descriptors.substr(0, 18);
    } else if (type == 2 && index == 0) {
      answer = descriptors.substr(18);
    } else if (type == 3 && index == 0) {
      answer = std::string("\x04\x03\x09\x04", 4);  // English (US)
    } else if (type == 3 && shared_->options.failing_strings.count(index) == 0) {
      if (index == kManufacturerStringIndex && !id.manufacturer.empty()) {
        answer = Utf16String(id.manufacturer);
      } else if (index == kProductStringIndex && !id.product.empty()) {
        answer = Utf16String(id.product);
      } else if (index == kSerialStringIndex && !id.serial.empty()) {
        answer = Utf16String(id.serial);
      }
    }
    if (answer.empty()) return;
    // A short read is normal: a host may ask for the first 9 bytes of the configuration to learn
    // its full length, then read it all.
    const size_t n = std::min<size_t>(answer.size(), length);
    std::memcpy(u.buffer.data() + 8, answer.data(), n);
    u.status = 0;
    // Counts the data bytes only, without the setup packet.
    u.actual = static_cast<int>(n);
    return;
  }
  // The HID class request SET_REPORT, the way output reports arrive at a board without an OUT
  // endpoint.
  if (request_type == 0x21 && request == 9 && shared_->kind == BoardKind::Hid) {
    const FaultPlan faults = shared_->core->Faults();
    if (faults.out_error) {
      u.status = -EPROTO;
      return;
    }
    if (faults.out_stall) {
      // Takes back the done set at the top, so the transfer hangs until it is discarded or the
      // board is killed.
      u.done = false;
      u.status = 0;
      return;
    }
    std::string report(reinterpret_cast<const char*>(u.buffer.data() + 8), length);
    {
      // The lock covers only the list and is released before the core gets the report.
      std::lock_guard lock(shared_->mutex);
      shared_->hid_reports.push_back(
          UsbControlOut{request_type, request, static_cast<uint16_t>(value),
                        static_cast<uint16_t>(setup[4] | (setup[5] << 8)), report});
    }
    shared_->core->ReceiveHidReport(shared_->link, report);
    u.status = 0;
    u.actual = static_cast<int>(length);
  }
}

// Moves waiting board output into this client's open IN transfers, oldest first. Reap calls it
// just before it looks for a finished transfer, so output that appeared after the submit is picked
// up too.
void UsbEmulation::FillIn(UMockdevIoctlClient* client) {
  for (auto& u : urbs_) {
    if (u->client != client || u->done || (u->endpoint & 0x80) == 0 ||
        u->type == USBDEVFS_URB_TYPE_CONTROL || u->endpoint != shared_->data_in) {
      continue;
    }
    const FaultPlan faults = shared_->core->Faults();
    // A silent board leaves the transfers pending and its output in the core.
    if (faults.silent) return;
    if (faults.in_error) {
      u->done = true;
      u->status = -EPROTO;
      continue;
    }
    // The transfer's length is passed as the limit, and the copy below relies on the chunk staying
    // within it.
    std::optional<std::string> chunk = shared_->core->TakeOutput(shared_->link, u->length);
    // With no output left, later transfers would get nothing either.
    if (!chunk) return;
    std::memcpy(u->buffer.data(), chunk->data(), chunk->size());
    u->done = true;
    u->status = 0;
    u->actual = static_cast<int>(chunk->size());
  }
}

// Hands the host its oldest finished transfer. The lock covers only the search, so the pause and
// the copying back do not block Kill or other users of the queue.
void UsbEmulation::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  std::unique_ptr<Urb> u;
  bool dead;
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    dead = dead_;
    if (!dead_) FillIn(client);
    auto it =
        std::find_if(urbs_.begin(), urbs_.end(), [this, client](const std::unique_ptr<Urb>& x) {
          return x->client == client && Reapable(*x);
        });
    if (it != urbs_.end()) {
      u = std::move(*it);
      urbs_.erase(it);
    } else {
      // Tells an empty queue from one where a restart command still waits for HostSawLeave; the
      // latter must not end in ENODEV.
      held = std::any_of(urbs_.begin(), urbs_.end(), [client](const std::unique_ptr<Urb>& x) {
        return x->client == client && x->held;
      });
    }
  }
  if (!u) {
    // libusb polls a descriptor that is always ready, so an empty reap comes back at once:
    // pausing here keeps the emulation from spinning a core.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A held command is still to come, even from a board that is gone.
    Complete(client, -1, dead && !held ? ENODEV : EAGAIN);
    return;
  }
  auto* s = reinterpret_cast<usbdevfs_urb*>(u->urb.data());
  s->status = u->status;
  s->actual_length = u->actual;
  DataRef ptr = Resolve(arg, 0, sizeof(void*));
  if (!ptr) {
    Complete(client, -1, EFAULT);
    return;
  }
  // The host gets back the address of its own URB, by which it recognises the transfer. u lives to
  // the end of the method, so its copies are still there when Complete writes them back.
  umockdev_ioctl_data_set_ptr(ptr.get(), 0, u->urb.get());
  Complete(client, 0, 0);
}

void UsbEmulation::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  gulong address = 0;
  // The ioctl argument is the URB's address itself, not a pointer to one, so it is compared with
  // the address each queued URB came from.
  std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, arg->data_len));
  std::lock_guard lock(mutex_);
  for (auto& u : urbs_) {
    if (u->client == client && u->urb.get()->client_addr == address) {
      shared_->Log(UsbIoctl::Discard, u->endpoint);
      if (u->done) break;  // already complete: the host reaps it as it is
      u->done = true;
      // The transfer stays queued with ENOENT, and the host still has to reap it.
      u->status = -ENOENT;
      Complete(client, 0, 0);
      return;
    }
  }
  // Reached for an unknown address and for a transfer that is already done.
  Complete(client, -1, EINVAL);
}

// The interface must be below 32, or the shift is undefined; both callers check this first.
bool UsbEmulation::ClaimedByAnyone(unsigned interface) const {
  for (const auto& [c, mask] : claims_) {
    if (mask & (1u << interface)) return true;
  }
  return false;
}

// Handles claim and release under one lock, so two clients cannot both find an interface free and
// take it.
void UsbEmulation::InterfaceRequest(UMockdevIoctlClient* client, unsigned long request,
                                    UMockdevIoctlData* arg) {
  DataRef number = Resolve(arg, 0, sizeof(unsigned));
  if (!number) {
    Complete(client, -1, EFAULT);
    return;
  }
  unsigned interface = 0;
  std::memcpy(&interface, number.data(), sizeof interface);
  std::lock_guard lock(mutex_);
  // Creates an empty mask on a client's first request; ClientGone removes it.
  uint32_t& mine = claims_[client];
  // A number from 32 up gives no bit, which makes a release fail with EINVAL and a claim with
  // ENOENT.
  const uint32_t bit = interface < 32 ? 1u << interface : 0;
  if (request == USBDEVFS_RELEASEINTERFACE) {
    // Answered even on a dead board, so that closing never hangs.
    if ((mine & bit) == 0) {
      Complete(client, -1, EINVAL);
      return;
    }
    mine &= ~bit;
    shared_->Log(UsbIoctl::Release, interface);
    // Giving up the data interface counts as closing the link, even while the descriptor stays
    // open.
    if (interface == shared_->data_interface) shared_->core->HostClosed();
    Complete(client, 0, 0);
    return;
  }
  if (dead_) {
    Complete(client, -1, ENODEV);
    return;
  }
  // Interfaces run from 0 to the data interface: 0 and 1 on CDC boards, 0 alone on HID boards.
  if (bit == 0 || interface > shared_->data_interface) {
    Complete(client, -1, ENOENT);
    return;
  }
  // A repeated claim by the same client succeeds and adds no log entry.
  if (mine & bit) {
    Complete(client, 0, 0);
    return;
  }
  bool driver_bound;
  {
    std::lock_guard shared_lock(shared_->mutex);
    driver_bound = !shared_->driver.empty() && interface == shared_->data_interface;
  }
  // The client's own claim was dealt with above, so a claim found here belongs to another client.
  if (driver_bound || ClaimedByAnyone(interface)) {
    shared_->Log(UsbIoctl::ClaimBusy, interface);
    Complete(client, -1, EBUSY);
    return;
  }
  mine |= bit;
  shared_->Log(UsbIoctl::Claim, interface);
  Complete(client, 0, 0);
}

// Names who holds an interface. A claim through usbfs is looked up first, then the kernel driver,
// which is known for the data interface only; ENODATA means nobody.
void UsbEmulation::GetDriver(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  DataRef d = Resolve(arg, 0, sizeof(usbdevfs_getdriver));
  if (!d) {
    Complete(client, -1, EFAULT);
    return;
  }
  auto* g = reinterpret_cast<usbdevfs_getdriver*>(d.data());
  std::string name;
  {
    std::lock_guard lock(mutex_);
    if (dead_) {
      Complete(client, -1, ENODEV);
      return;
    }
    if (g->interface < 32 && ClaimedByAnyone(g->interface)) name = "usbfs";
  }
  if (name.empty()) {
    std::lock_guard lock(shared_->mutex);
    if (g->interface == shared_->data_interface) name = shared_->driver;
  }
  if (name.empty()) {
    Complete(client, -1, ENODATA);
    return;
  }
  std::snprintf(g->driver, sizeof g->driver, "%s", name.c_str());
  Complete(client, 0, 0);
}

// Emulates the one nested request for detaching a kernel driver; other codes get ENOTTY.
void UsbEmulation::DriverIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  DataRef d = Resolve(arg, 0, sizeof(usbdevfs_ioctl));
  if (!d) {
    Complete(client, -1, EFAULT);
    return;
  }
  const auto* c = reinterpret_cast<const usbdevfs_ioctl*>(d.data());
  if (c->ioctl_code != static_cast<int>(USBDEVFS_DISCONNECT)) {
    Complete(client, -1, ENOTTY);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (dead_) {
      Complete(client, -1, ENODEV);
      return;
    }
  }
  {
    std::lock_guard lock(shared_->mutex);
    if (static_cast<unsigned>(c->ifno) != shared_->data_interface || shared_->driver.empty()) {
      Complete(client, -1, ENODATA);
      return;
    }
    // The driver stays detached until the next Plug binds the configured one again.
    shared_->driver.clear();
  }
  // Called after the block has released the shared mutex, which Log takes itself.
  shared_->Log(UsbIoctl::DetachDriver, c->ifno);
  Complete(client, 0, 0);
}

// Low byte first, as USB descriptors require: 0x0100 becomes 00 01.
void PutLE16(std::string& out, unsigned value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// Builds exactly 18 bytes, the split point Control uses. A string index of 0 tells the host that
// there is no such string.
std::string DeviceDescriptor(const BoardIdentity& id, uint8_t device_class) {
  std::string d = {18, 1, 0x00, 0x02, static_cast<char>(device_class), 0, 0, 64};
  PutLE16(d, id.vid);
  PutLE16(d, id.pid);
  PutLE16(d, 0x0100);
  d.push_back(id.manufacturer.empty() ? 0 : kManufacturerStringIndex);
  d.push_back(id.product.empty() ? 0 : kProductStringIndex);
  d.push_back(id.serial.empty() ? 0 : kSerialStringIndex);
  d.push_back(1);
  return d;
}

std::string Configuration(uint8_t interfaces, const std::string& body) {
  std::string c = {9, 2};
  // The total length includes this 9-byte header: the HID body of 9 + 9 + 7 = 25 bytes gives 34.
  PutLE16(c, 9 + body.size());
  c += {static_cast<char>(interfaces), 1, 0, static_cast<char>(0xC0), 50};
  return c + body;
}

// Bit 7 of the address marks IN; attributes 2 means bulk and 3 interrupt.
std::string Endpoint(uint8_t address, uint8_t attributes, unsigned max_packet, uint8_t interval) {
  std::string e = {7, 5, static_cast<char>(address), static_cast<char>(attributes)};
  PutLE16(e, max_packet);
  e.push_back(static_cast<char>(interval));
  return e;
}

// The OUT address must equal the shared data_out, or Submit rejects what the host sends to the
// endpoint described here. Describe passes that same field.
std::string CdcConfiguration(uint8_t out_endpoint) {
  std::string body;
  body += {9, 4, 0, 0, 1, 0x02, 0x02, 0x01, 0};  // CDC comm, ACM
  body += {5, 0x24, 0x00, 0x10, 0x01};           // header
  body += {5, 0x24, 0x01, 0x00, 0x01};           // call management
  body += {4, 0x24, 0x02, 0x02};                 // ACM
  body += {5, 0x24, 0x06, 0x00, 0x01};           // union: 0 controls 1
  body += Endpoint(0x81, 0x03, 16, 16);
  body += {9, 4, 1, 0, 2, 0x0A, 0, 0, 0};  // CDC data
  body += Endpoint(0x82, 0x02, 64, 0);
  body += Endpoint(out_endpoint, 0x02, 64, 0);
  return Configuration(2, body);
}

// Only an IN endpoint is described, so a host has to send its reports on the control pipe.
std::string HidConfiguration() {
  std::string body;
  body += {9, 4, 0, 0, 1, 0x03, 0, 0, 0};
  body += {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 34, 0};  // HID 1.11, one report descriptor
  body += Endpoint(0x81, 0x03, 64, 1);
  return Configuration(1, body);
}

std::string Hex(const std::string& bytes) {
  std::string out;
  for (char c : bytes) out += fmt::format("{:02x}", static_cast<uint8_t>(c));
  return out;
}

// Writes a device in umockdev's text format: E lines are uevent properties, A lines sysfs
// attributes and H lines binary attributes in hex. extra_attributes must bring complete lines with
// their own line ends.
std::string DeviceEntry(const std::string& syspath, int devnum, uint16_t vid, uint16_t pid,
                        const std::string& descriptors, const std::string& extra_attributes) {
  return fmt::format(
      "P: {0}\n"
      "N: bus/usb/001/{1:03}\n"
      "E: SUBSYSTEM=usb\n"
      "E: DEVTYPE=usb_device\n"
      "E: DRIVER=usb\n"
      "E: BUSNUM=001\n"
      "E: DEVNUM={1:03}\n"
      "E: DEVNAME=/dev/bus/usb/001/{1:03}\n"
      "E: MAJOR=189\n"
      "E: MINOR={2}\n"
      "E: PRODUCT={3:x}/{4:x}/100\n"
      "A: busnum=1\\n\n"
      "A: devnum={1}\\n\n"
      "A: idVendor={3:04x}\\n\n"
      "A: idProduct={4:04x}\\n\n"
      "A: bConfigurationValue=1\\n\n"
      "A: bNumConfigurations=1\\n\n"
      "A: speed=12\\n\n"
      "{5}"
      "H: descriptors={6}\n",
      syspath, devnum, devnum - 1, vid, pid, extra_attributes, Hex(descriptors));
}

constexpr const char* kRootHub = "/devices/usb1";

// Copies the message before freeing the error, then throws; without an error object the text says
// "failed".
void Check(gboolean ok, GError* error, const char* what) {
  if (ok) return;
  std::string text = fmt::format("{}: {}", what, error != nullptr ? error->message : "failed");
  g_clear_error(&error);
  throw std::runtime_error(text);
}

// umockdev starts the testbed's worker thread before it sets UMOCKDEV_DIR. A name new to the
// environment makes setenv reallocate the array of it, freeing the one the starting worker may
// be reading in getenv at that moment (it then follows a freed pointer). With the name present
// the testbed's setenv only swaps the value in place. An empty folder maps every path onto
// itself, as no variable does.
UMockdevTestbed* NewTestbed() {
  // The final 0 keeps a value that is already set.
  setenv("UMOCKDEV_DIR", "", 0);
  return umockdev_testbed_new();
}

}  // namespace

// Opening the link needs core_, so core_ must be declared before link_ in the class. Device number
// 1 is the root hub's, so port 1 becomes device 2 at /dev/bus/usb/001/002.
SimUsbBoard::SimUsbBoard(Key /*key*/, UMockdevTestbed* testbed, std::shared_ptr<BoardCore> core,
                         UsbBoardOptions options, int port)
    : testbed_(testbed),
      core_(std::move(core)),
      link_(core_->OpenLink()),
      devnum_(port + 1),
      devpath_(fmt::format("{}/1-{}", kRootHub, port)) {
  syspath_ = "/sys" + devpath_;
  devnode_ = fmt::format("/dev/bus/usb/001/{:03}", devnum_);

  shared_ = std::make_shared<UsbBoardShared>();
  shared_->kind = core_->Identity().kind;
  shared_->options = std::move(options);
  shared_->core = core_;
  shared_->link = link_;
  // Must be settled before Describe and Plug: the first builds the descriptors from data_out, and
  // the second lets the worker thread read these fields.
  if (shared_->kind == BoardKind::Hid) {
    shared_->data_interface = 0;
    shared_->data_in = 0x81;
    shared_->data_out = 0;
  } else {
    shared_->data_out = shared_->kind == BoardKind::Coldfire ? 0x03 : 0x02;
  }
  Describe();
  Plug();
}

// Reads the identity afresh, so a serial changed by a restart shows up both in the sysfs text and
// in the descriptors Control serves.
void SimUsbBoard::Describe() {
  const BoardIdentity id = core_->Identity();
  const std::string descriptors =
      id.kind == BoardKind::Hid ? DeviceDescriptor(id, 0) + HidConfiguration()
                                : DeviceDescriptor(id, 0x02) + CdcConfiguration(shared_->data_out);
  std::string attributes;
  if (!id.serial.empty()) attributes += fmt::format("A: serial={}\\n\n", id.serial);
  if (!id.product.empty()) attributes += fmt::format("A: product={}\\n\n", id.product);
  description_ = DeviceEntry(devpath_, devnum_, id.vid, id.pid, descriptors, attributes);
  std::lock_guard lock(shared_->mutex);
  shared_->identity = id;
  shared_->descriptors = descriptors;
}

SimUsbBoard::~SimUsbBoard() {
  Detach();
}

// Starts a new plug generation: a fresh emulation without claims, transfers or dead flag, and the
// configured kernel driver bound again. Needs description_ from Describe and no handler attached
// to the node.
void SimUsbBoard::Plug() {
  auto* handler = static_cast<SimUsbIoctl*>(g_object_new(sim_usb_ioctl_get_type(), nullptr));
  // Ownership passes to the GObject, whose finalize deletes the emulation.
  handler->emulation = std::make_unique<UsbEmulation>(shared_).release();
  handler_ = handler;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->driver = shared_->options.kernel_driver;
  }
  // The handler must be in place before the device appears, or an early open finds nothing.
  GError* error = nullptr;
  Check(umockdev_testbed_attach_ioctl(testbed_, devnode_.c_str(),
                                      reinterpret_cast<UMockdevIoctlBase*>(handler), &error),
        error, "attach ioctl handler");
  Check(umockdev_testbed_add_from_string(testbed_, description_.c_str(), &error), error,
        "add board");
  plugged_ = true;
}

void SimUsbBoard::Detach() {
  if (handler_ == nullptr) return;
  umockdev_testbed_detach_ioctl(testbed_, devnode_.c_str(), nullptr);
  g_object_unref(handler_);  // clients keep their own references
  handler_ = nullptr;
}

// Kills the emulation first, so a host that reacts to the remove event already gets ENODEV. The
// event is sent while the testbed still knows the device. The handler stays attached until Replug
// or the destructor.
void SimUsbBoard::Unplug() {
  if (!plugged_) return;
  reinterpret_cast<SimUsbIoctl*>(handler_)->emulation->Kill();
  umockdev_testbed_uevent(testbed_, syspath_.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, syspath_.c_str());
  plugged_ = false;
}

// The board returns on the same port and device node, with descriptors rebuilt from its current
// identity.
void SimUsbBoard::Replug() {
  if (plugged_) return;
  Detach();  // attaching twice on one node asserts
  Describe();
  Plug();
}

// Takes at most one step, leaving or returning, and reports whether it did, so the test thread has
// to call it repeatedly. A board unplugged while its core is not down stays away.
bool SimUsbBoard::ServiceRestart() {
  if (plugged_ && core_->RestartLeaveDue()) {
    Unplug();
    core_->RestartLeft();
    return true;
  }
  if (!plugged_ && core_->Down() && core_->RestartReturnDue()) {
    Replug();
    core_->RestartReturned();
    return true;
  }
  return false;
}

void SimUsbBoard::HostSawLeave() {
  // Makes each restart command held before this call reapable at the host's next reap.
  shared_->leaves_seen.fetch_add(1);
}

std::vector<UsbIoctlEvent> SimUsbBoard::IoctlLog() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->log;
}

std::vector<UsbControlOut> SimUsbBoard::HidOutputReports() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->hid_reports;
}

// Counts all opens over all plugs, while LiveClients counts the descriptors still open.
int SimUsbBoard::OpenCount() const {
  return shared_->opens.load();
}
int SimUsbBoard::LiveClients() const {
  return shared_->live.load();
}

SimUsbTestbed::SimUsbTestbed() : testbed_(NewTestbed()) {
  if (!umockdev_in_mock_environment()) {
    // The destructor does not run when a constructor throws, so the testbed is released by hand.
    g_object_unref(testbed_);
    throw std::runtime_error("the test must run under umockdev-wrapper");
  }
  // The explicit lengths are needed because the bytes contain zeros, at which a plain literal
  // conversion would stop.
  const std::string hub = std::string(
                              "\x12\x01\x00\x02\x09\x00\x01\x40\x6b\x1d\x02\x00\x06\x05"
                              "\x03\x02\x01\x01",
                              18) +
                          Configuration(1, std::string("\x09\x04\x00\x00\x01\x09\x00\x00\x00", 9) +
                                               Endpoint(0x81, 0x03, 4, 12));
  const std::string entry = DeviceEntry(kRootHub, 1, 0x1D6B, 0x0002, hub, "");
  GError* error = nullptr;
  Check(umockdev_testbed_add_from_string(testbed_, entry.c_str(), &error), error, "add root hub");
}

SimUsbTestbed::~SimUsbTestbed() {
  // A handler may go only after its clients; give closed descriptors a moment to be noticed.
  for (const auto& board : boards_) {
    // Waits at most 2000 pauses of 1 ms, about two seconds, for each board and then goes on
    // regardless.
    for (int i = 0; i < 2000 && board->LiveClients() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The boards go first, since their destructors detach handlers from the testbed.
  boards_.clear();
  g_object_unref(testbed_);
}

bool SimUsbTestbed::ServiceRestarts() {
  bool any = false;
  // The call stands before "|| any" so that every board is served; the other way round, the first
  // success would skip the rest.
  for (const auto& board : boards_) any = board->ServiceRestart() || any;
  return any;
}

SimUsbBoard& SimUsbTestbed::AddBoard(std::shared_ptr<BoardCore> core, UsbBoardOptions options) {
  // Boards leave the list only in the destructor, so the count gives each a port of its own,
  // starting at 1.
  const int port = static_cast<int>(boards_.size()) + 1;
  boards_.push_back(std::make_unique<SimUsbBoard>(SimUsbBoard::Key{}, testbed_, std::move(core),
                                                  std::move(options), port));
  // The reference stays valid as the vector grows, because the vector holds pointers to the
  // boards.
  return *boards_.back();
}

}  // namespace qv::sim
