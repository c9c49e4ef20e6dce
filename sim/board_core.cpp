/*
 * Keeps a simulated board's shared state and moves bytes through it. Transports pass input in,
 * which is split into frames, checked, logged and handed to command handling; output waits in
 * per-link queues until a transport reads it. One mutex guards this state, and questions for the
 * partner board wait until it is released. A restart moves through requested, optionally closed,
 * down and back to none, driven by the transports polling the due checks. A power fail uses the
 * same phases but overrides the restart plan.
 */
#include "sim/board_core.h"

#include <fmt/format.h>

#include <utility>

#include "devicelib/byte_order.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "sim/sha256.h"

namespace qv::sim {

namespace {

// Bit 6 of the hardware-feature word (i5): the LAN board uses the static address in i2.
constexpr uint32_t kHardFeatureStaticIp = 1u << 6;

std::string NvsKey(char key, uint8_t n) {
  return fmt::format("{}{}", key, n);
}

// Without a zero byte, find gives npos and substr then keeps the whole text.
std::string CutAtZero(std::string_view text) {
  return std::string(text.substr(0, text.find('\0')));
}

}  // namespace

// Item 5 lives in hard_feature and never in the map, so code that reads the field directly and
// code that goes through the item number see the same value.
void BoardState::SetNvsInteger(uint8_t n, uint32_t value) {
  if (n == 5) {
    hard_feature = value;
  } else {
    nvs[NvsKey('i', n)] = LE32Bytes(value);
  }
}

uint32_t BoardState::NvsInteger(uint8_t n) const {
  if (n == 5) return hard_feature;
  auto it = nvs.find(NvsKey('i', n));
  return it == nvs.end() ? kNvsErasedInteger : LeadingLE32(it->second);
}

void BoardState::SetNvsString(uint8_t n, std::string text) {
  nvs[NvsKey('s', n)] = std::move(text);
}

std::string BoardState::NvsString(uint8_t n) const {
  auto it = nvs.find(NvsKey('s', n));
  return it == nvs.end() ? std::string() : it->second;
}

void BoardState::EraseNvs() {
  nvs.clear();
  // The field is outside the map, so clearing the map would leave item 5 with its old value.
  hard_feature = kNvsErasedInteger;
}

BoardCore::BoardCore(BoardIdentity identity) : identity_(std::move(identity)) {}

BoardIdentity BoardCore::Identity() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

LinkId BoardCore::OpenLink() {
  std::lock_guard lock(mutex_);
  // Ids count up from 1 and are not reused, so a late call with a closed link's id finds nothing
  // instead of hitting a newer link.
  const LinkId id = next_link_++;
  links_.emplace(id, Link{});
  return id;
}

void BoardCore::CloseLink(LinkId link) {
  std::lock_guard lock(mutex_);
  links_.erase(link);
  // Delayed answers for the link go with it; otherwise they would come due for a link that no
  // longer exists.
  std::erase_if(scheduled_, [link](const Scheduled& s) { return s.link == link; });
}

BoardCore::Link* BoardCore::FindLink(LinkId link) {
  auto it = links_.find(link);
  return it == links_.end() ? nullptr : &it->second;
}

void BoardCore::Violation(std::string text) {
  violations_.push_back(std::move(text));
}

void BoardCore::ReceiveFrame(LinkId link, std::string_view transfer) {
  {
    std::lock_guard lock(mutex_);
    if (FindLink(link) == nullptr) {
      Violation(fmt::format("frame on unknown link {}: {}", link, BytesToHex(transfer)));
      return;
    }
    if (transfer.empty()) {
      Violation("empty OUT transfer");
      return;
    }
    // The length byte counts modulo 256, so a command of 256 bytes or more cannot be framed.
    const size_t n = ByteAt(transfer, 0);
    // For example, 02 85 31 passes because two bytes follow the length byte. A 256-byte command
    // would carry length byte 0 and is recorded here.
    if (transfer.size() - 1 != n) {
      Violation(fmt::format("length byte {} but {} command bytes: {}", n, transfer.size() - 1,
                            BytesToHex(transfer)));
    }
    // A frame with a wrong length is still logged and handled with the bytes that came; the
    // violation only records the breach.
    AcceptFrame(link, std::string(transfer));
  }
  // Runs after the scope above has released the lock. Two linked boards that each kept their own
  // lock while asking the other could deadlock.
  AskPartner();
}

void BoardCore::ReceiveHidReport(LinkId link, std::string_view report) {
  std::unique_lock lock(mutex_);
  Link* l = FindLink(link);
  if (l == nullptr) {
    Violation(fmt::format("HID report on unknown link {}", link));
    return;
  }
  // The unfinished frame from the last report goes in front of the new bytes. The clear that
  // follows is needed because a moved-from string has no specified content.
  std::string data = std::move(l->hid_pending);
  l->hid_pending.clear();
  data.append(report);
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t n = ByteAt(data, pos);
    if (n == 0) {
      // Padding: the rest of the report must be zero.
      for (size_t i = pos; i < data.size(); ++i) {
        if (ByteAt(data, i) != 0) {
          Violation(fmt::format("non-zero padding in HID report: {}", BytesToHex(data)));
          break;
        }
      }
      break;
    }
    // With 64 bytes of data, pos 60 and n 5, the frame would end at 66, so the last 4 bytes are
    // kept and the next report completes them.
    if (pos + 1 + n > data.size()) {
      // Looked up again: a command may have closed links meanwhile.
      if (Link* still = FindLink(link)) still->hid_pending = data.substr(pos);
      break;
    }
    AcceptFrame(link, data.substr(pos, 1 + n));
    pos += 1 + n;
  }
  lock.unlock();
  AskPartner();
}

void BoardCore::AcceptFrame(LinkId link, std::string frame) {
  if (powered_off_) return;  // a board without power takes nothing
  // Logged before any handling, so a frame without a command, or one that makes the power fail,
  // still shows up in the log.
  frames_.push_back(ReceivedFrame{GetTickMs(), link, frame});
  if (frame.size() < 2) {
    Violation("frame without command bytes");
    return;
  }
  HandleCommand(link, std::string_view(frame).substr(1));
}

std::optional<std::string> BoardCore::TakeOutput(LinkId link, size_t max_bytes) {
  std::lock_guard lock(mutex_);
  // Due output is made first so that this same read can already return it. The link is looked up
  // only afterwards.
  MakeDueOutput(link);
  Link* l = FindLink(link);
  if (l == nullptr || l->output.empty() || max_bytes == 0) return std::nullopt;
  std::string& front = l->output.front();
  if (front.size() <= max_bytes) {
    std::string chunk = std::move(front);
    l->output.pop_front();
    return chunk;
  }
  // Chunks are split but never joined: a 100-byte chunk read with a limit of 64 gives 64 bytes,
  // then 36, even when another chunk waits behind it.
  std::string chunk = front.substr(0, max_bytes);
  front.erase(0, max_bytes);
  return chunk;
}

FaultPlan BoardCore::Faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

void BoardCore::SetFaults(const FaultPlan& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

void BoardCore::QueueOutput(LinkId link, std::string bytes) {
  std::lock_guard lock(mutex_);
  Link* l = FindLink(link);
  if (l == nullptr) {
    Violation(fmt::format("output queued on unknown link {}", link));
    return;
  }
  // An empty chunk would come out of TakeOutput as an empty string instead of as no output.
  if (!bytes.empty()) l->output.push_back(std::move(bytes));
}

// Counts chunks, not bytes. Held answers and output that is not yet due are left out.
size_t BoardCore::PendingOutput(LinkId link) const {
  std::lock_guard lock(mutex_);
  auto it = links_.find(link);
  return it == links_.end() ? 0 : it->second.output.size();
}

std::vector<ReceivedFrame> BoardCore::Frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<std::string> BoardCore::FrameBytes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> bytes;
  bytes.reserve(frames_.size());
  for (const ReceivedFrame& f : frames_) bytes.push_back(f.bytes);
  return bytes;
}

std::vector<std::string> BoardCore::Commands() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> commands;
  commands.reserve(frames_.size());
  // The substr cannot throw: empty transfers are turned away before logging, so each logged frame
  // has at least its length byte.
  for (const ReceivedFrame& f : frames_) commands.push_back(f.bytes.substr(1));
  return commands;
}

std::vector<std::string> BoardCore::RefusedCommands() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

bool BoardCore::TakeRefusal(std::string_view command) {
  std::lock_guard lock(mutex_);
  if (powered_off_) return false;
  // Looks at the plan without taking a use, so a command that is not refused keeps its plan intact
  // for the real handling later.
  const auto plan = FindAnswer(command);
  if (plan == answers_.end() || !plan->second.refused) return false;
  TakeAnswer(command);  // counts the use
  refused_.emplace_back(command);
  return true;
}

std::vector<std::string> BoardCore::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

BoardState BoardCore::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void BoardCore::SetState(BoardState state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

std::string BoardCore::ImageSha256() const {
  std::lock_guard lock(mutex_);
  return Sha256Hex(state_.image);
}

void BoardCore::SetLinkUser(LinkId link, uint8_t user) {
  std::lock_guard lock(mutex_);
  if (Link* l = FindLink(link)) l->user = user;
}

void BoardCore::HoldAnswers(LinkId link, bool hold) {
  std::lock_guard lock(mutex_);
  Link* l = FindLink(link);
  if (l == nullptr) return;
  l->hold = hold;
  if (hold) return;
  // Released answers line up in their old order behind whatever was queued on the link during the
  // hold.
  for (std::string& bytes : l->held) l->output.push_back(std::move(bytes));
  l->held.clear();
}

void BoardCore::SetAnswer(std::string command_prefix, CommandAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[std::move(command_prefix)] = std::move(answer);
}

void BoardCore::SetAnswers(std::string command_prefix, std::vector<CommandAnswer> answers) {
  std::lock_guard lock(mutex_);
  // Replaces turns still left under this prefix rather than adding to them.
  answer_turns_[std::move(command_prefix)].assign(answers.begin(), answers.end());
}

void BoardCore::ClearAnswers() {
  std::lock_guard lock(mutex_);
  answer_turns_.clear();
  answers_.clear();
}

void BoardCore::SetPartner(BoardCore* partner) {
  std::lock_guard lock(mutex_);
  partner_ = partner;
}

void LinkPartners(BoardCore& a, BoardCore& b) {
  // Each call takes and releases one board's lock, so both locks are never held together.
  a.SetPartner(&b);
  b.SetPartner(&a);
}

// ---- Restarts ----

void BoardCore::SetRestartPlan(const RestartPlan& plan) {
  std::lock_guard lock(mutex_);
  restart_plan_ = plan;
}

RestartPlan BoardCore::GetRestartPlan() const {
  std::lock_guard lock(mutex_);
  return restart_plan_;
}

void BoardCore::RequestRestart() {
  ++restart_commands_;
  // A second command before the board left changes nothing.
  if (restart_phase_ != RestartPhase::None) return;
  restart_phase_ = RestartPhase::Requested;
  restart_since_ = Clock::now();
}

void BoardCore::HostClosed() {
  std::lock_guard lock(mutex_);
  // A close counts only after a restart command; in other phases it must not disturb the state.
  if (restart_phase_ == RestartPhase::Requested) restart_phase_ = RestartPhase::Closed;
}

bool BoardCore::RestartLeaveDue() const {
  std::lock_guard lock(mutex_);
  if (restart_phase_ != RestartPhase::Requested && restart_phase_ != RestartPhase::Closed) {
    return false;
  }
  // A failed power supply takes the board away even when the plan says Never.
  if (power_cycle_) return true;
  switch (restart_plan_.leave) {
    case RestartPlan::Leave::AfterClose:
      return restart_phase_ == RestartPhase::Closed;
    case RestartPlan::Leave::AfterDelay:
      return Clock::now() - restart_since_ >=
             std::chrono::milliseconds(restart_plan_.leave_delay_ms);
    case RestartPlan::Leave::Never:
      return false;
    case RestartPlan::Leave::AtCommand:
      return true;
  }
  return false;
}

void BoardCore::RestartLeft() {
  std::lock_guard lock(mutex_);
  restart_phase_ = RestartPhase::Down;
  // From here the time point measures the return delay instead of the leave delay.
  restart_since_ = Clock::now();
  ++restarts_;
  for (UserSlot& s : users_) s.registered = false;
  current_user_ = 1;
  tools_mode_ = false;
  // The links themselves stay open and keep their ids; only their queued bytes are dropped.
  for (auto& [id, link] : links_) {
    link.output.clear();
    link.hid_pending.clear();
    link.held.clear();
  }
  sent_.clear();
  stream_faults_ = StreamFaults{};
  scheduled_.clear();
  partner_queries_.clear();
  ApplyRestartLocked();
}

void BoardCore::ApplyRestartLocked() {
  // A power cycle skips both version changes, so the board returns with the version it ran. If
  // both switches were requested, the factory version wins because it is applied last.
  if (!power_cycle_ && switch_requested_ && programmed_ && state_.programmed_version) {
    state_.version = state_.programmed_version;
  }
  if (!power_cycle_ && factory_requested_ && state_.factory_version) {
    state_.version = state_.factory_version;
  }
  if (usb_name_changed_) {
    const std::string nick = CutAtZero(state_.NvsString(0));
    // An i0 of 0x1A2B3C4D with the nick name abc gives 1A2B3C4D_abc; an erased i0 gives FFFFFFFF.
    identity_.serial =
        fmt::format("{:08X}", state_.NvsInteger(0)) + (nick.empty() ? "" : "_" + nick);
  }
  // Saved before the address can change below.
  lan_left_from_ = lan_address_;
  if (!lan_address_.empty()) {
    // Must be tested before the static-address bit: an erase sets all bits of hard_feature, so the
    // other branch would build an address from an erased i2.
    if (nvs_erased_) {
      if (!state_.erased_lan_address.empty()) lan_address_ = state_.erased_lan_address;
    } else if (state_.hard_feature & kHardFeatureStaticIp) {
      // The lowest byte comes first: 0x04030201 gives the octets 1, 2, 3 and 4 in that order.
      const uint32_t ip = state_.NvsInteger(2);
      lan_address_ =
          fmt::format("{}.{}.{}.{}", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF, ip >> 24);
    }
  }
  // Cleared so that the next restart applies only what happens after this one.
  programmed_ = false;
  switch_requested_ = false;
  factory_requested_ = false;
  nvs_erased_ = false;
  usb_name_changed_ = false;
}

bool BoardCore::RestartReturnDue() const {
  std::lock_guard lock(mutex_);
  // After a power fail the return plan and its delay do not count; only PowerReturn releases the
  // board.
  if (power_cycle_) return restart_phase_ == RestartPhase::Down && !powered_off_;
  return restart_phase_ == RestartPhase::Down && restart_plan_.returns &&
         Clock::now() - restart_since_ >= std::chrono::milliseconds(restart_plan_.return_delay_ms);
}

void BoardCore::RestartReturned() {
  std::lock_guard lock(mutex_);
  if (restart_phase_ != RestartPhase::Down) return;
  restart_phase_ = RestartPhase::None;
  // Kept until the board is back, because the leave check, the applied restart and the return
  // check all depend on it.
  power_cycle_ = false;
}

bool BoardCore::Down() const {
  std::lock_guard lock(mutex_);
  return restart_phase_ == RestartPhase::Down;
}

int BoardCore::RestartCommands() const {
  std::lock_guard lock(mutex_);
  return restart_commands_;
}

int BoardCore::Restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

std::vector<std::string> BoardCore::RestartCommandLog() const {
  std::lock_guard lock(mutex_);
  return restart_log_;
}

std::string BoardCore::LanAddress() const {
  std::lock_guard lock(mutex_);
  return lan_address_;
}

bool BoardCore::ClaimLanAddress(const std::string& ip) {
  std::lock_guard lock(mutex_);
  // The first caller sets the address. Later callers get true only with the address the board
  // holds now, which a restart may have changed.
  if (lan_address_.empty()) lan_address_ = ip;
  return lan_address_ == ip;
}

std::string BoardCore::LanLeftFrom() const {
  std::lock_guard lock(mutex_);
  return lan_left_from_;
}

// ---- Power fail ----

void BoardCore::ArmPowerFail(const PowerFail& plan) {
  std::lock_guard lock(mutex_);
  power_fail_ = plan;
  // Blocks stored before arming do not count towards the new plan.
  power_blocks_ = 0;
}

void BoardCore::PowerOffLocked() {
  powered_off_ = true;
  power_cycle_ = true;
  // Disarmed here, so a plan fires once.
  power_fail_ = PowerFail{};
  faults_.unplugged = true;
  // Gone at once, whatever restart was under way.
  restart_phase_ = RestartPhase::Requested;
  restart_since_ = Clock::now();
}

bool BoardCore::PoweredOff() const {
  std::lock_guard lock(mutex_);
  return powered_off_;
}

void BoardCore::PowerReturn() {
  std::lock_guard lock(mutex_);
  // Only lifts the block on returning; the phase and power_cycle_ stay until RestartReturned
  // completes the cycle.
  powered_off_ = false;
  faults_.unplugged = false;
}

bool BoardCore::PowerCycle() const {
  std::lock_guard lock(mutex_);
  return power_cycle_;
}

}  // namespace qv::sim
