// The simulated board's answers to the commands it knows, its measurement streams and the
// stream faults a test asks for.
#include <fmt/format.h>

#include <utility>

#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "sim/board_core.h"
#include "sim/cdc_block.h"

namespace qv::sim {
namespace {

// Buffer pointers are 18 bits wide, so a sum past 0x3FFFF wraps to the start.
constexpr uint32_t kPointerMask = 0x3FFFF;
// Bounds sent_, and with it how far back a replay can reach.
constexpr size_t kKeptRecords = 4096;
// A reader that fell far behind gets at most this many records of one stream at once.
constexpr int kMaxCatchUp = 64;

bool IsUserSlot(uint8_t user) {
  return user >= 1 && user <= 4;
}

}  // namespace

// Works through the commands both board kinds share, then splits by kind. It takes no lock itself,
// while the public setters below lock mutex_ before touching the same state, so the caller must
// already hold it.
void BoardCore::HandleCommand(LinkId link, std::string_view command) {
  const uint8_t b0 = ByteAt(command, 0);
  const uint8_t b1 = command.size() > 1 ? ByteAt(command, 1) : 0;
  // The user switch is two bytes; 85 27 with a 4-byte size is the unpack command.
  if (command.size() == 2 && b0 == 0x85 && b1 >= 0x28 && b1 <= 0x2B) {
    // 0x28 gives user 1 and 0x2B gives user 4, which keeps current_user_ a valid index into users_
    // once 1 is subtracted.
    current_user_ = static_cast<uint8_t>(b1 - 0x27);
    return;
  }
  if (command == std::string_view("\x85\x10", 2)) {
    tools_mode_ = true;
    return;
  }
  if (command == std::string_view("\x85\x11", 2)) {
    tools_mode_ = false;
    return;
  }
  if (command == std::string_view("\x85\x60", 2)) {
    users_[current_user_ - 1].registered = false;
    return;
  }
  // Start the factory partition, switch to the updated one, reset, reset of newer boards: the
  // board restarts.
  if (command.size() == 2 && b0 == 0x85 && (b1 == 0x31 || b1 == 0x32 || b1 == 0x50 || b1 == 0x51)) {
    // A planned power failure comes before the log entry and the request flag, so the board goes
    // down with no trace of the switch command.
    if (b1 == 0x32 && PowerFailsAt(PowerFail::At::Switch)) {
      PowerOffLocked();
      return;
    }
    restart_log_.emplace_back(command);
    if (b1 == 0x32) switch_requested_ = true;
    if (b1 == 0x31) factory_requested_ = true;
    RequestRestart();
    return;
  }
  if (identity_.kind == BoardKind::Esp) {
    HandleEspCommand(link, command);
    return;
  }
  if (b0 == 0xBE && command.size() <= 2) {
    // A Coldfire board takes the user without an answer of its own.
    const uint8_t user = command.size() == 2 ? static_cast<uint8_t>(b1 + 1) : current_user_;
    // The second byte counts from 0: 0 means user 1 and 3 means user 4. Higher values, and 0xFF
    // which wraps to 0, change nothing.
    if (IsUserSlot(user)) {
      users_[user - 1].registered = true;
      users_[user - 1].link = link;
      current_user_ = user;
    }
  }
}

void BoardCore::HandleEspCommand(LinkId link, std::string_view command) {
  const uint8_t b0 = ByteAt(command, 0);
  if (b0 == 0xBE && command.size() <= 2) {
    RegisterEspUser(link, command);
  } else if (command.size() == 1 && (b0 == 0x01 || b0 == 0x81)) {
    const uint8_t user = AnswerUser(link);
    Answer(link, TakeAnswer(kVersionAnswer),
           EspTextReport(kEspMessage, 0x7001, VersionTextFor(user), user));
  } else if (command == std::string_view("\x85\x42\x01", 3)) {
    // The whole command is the lookup key here, so a planned answer may be set for any prefix of
    // it.
    Answer(link, TakeAnswer(command),
           EspTextReport(kEspToolsData, 0, state_.users_table, AnswerUser(link)));
  } else if (HandleNvsCommand(link, command) || HandleImageCommand(link, command) ||
             HandleFpgaCommand(link, command)) {
    // answered there
  } else if (command.size() == 6 && b0 == 0x04 && ByteAt(command, 1) == 0x73) {
    uint32_t pointer = 0;
    // The pointer arrives big-endian: 00 04 00 05 reads as 0x40005, and the mask leaves 0x00005.
    for (size_t i = 2; i < 6; ++i) pointer = (pointer << 8) | ByteAt(command, i);
    pointer &= kPointerMask;
    std::string replay;
    bool found = false;
    // Replays from the oldest kept record with this pointer through the newest. A pointer that is
    // not found leaves the replay empty, and QueueLocked then sends nothing.
    for (const SentRecord& r : sent_) {
      found = found || r.pointer == pointer;
      if (found) replay += r.bytes;
    }
    QueueLocked(link, std::move(replay), true);
    // The stream goes on behind the replay: a user whose link is gone streams on this one.
    for (UserSlot& s : users_) {
      if (s.registered && FindLink(s.link) == nullptr) s.link = link;
    }
  }
}

// A two-byte command names its slot and takes it over even if it is registered already; a one-byte
// command gets the lowest free slot. Slot 0 means neither worked and is answered with the
// too-many-users status.
void BoardCore::RegisterEspUser(LinkId link, std::string_view command) {
  uint8_t slot = 0;
  if (command.size() == 2) {
    // Kept wider than a byte so that 0xFF becomes 256 and is refused.
    const unsigned wanted = ByteAt(command, 1) + 1u;
    if (wanted <= 4) slot = static_cast<uint8_t>(wanted);
  } else {
    for (uint8_t u = 1; u <= 4 && slot == 0; ++u) {
      if (!users_[u - 1].registered) slot = u;
    }
  }
  if (slot == 0) {
    EmitEspLocked(link, {EspStatusReport(kEspStatusTooManyUsers, 1)});
    return;
  }
  UserSlot& s = users_[slot - 1];
  s.registered = true;
  s.link = link;
  // Counting from now puts the first measurement one interval after registering, with no backlog
  // from before.
  s.next_due = GetTickMs() + s.interval_ms;
  current_user_ = slot;
  // The buffer-cleared status travels as the lead, so it goes out at once even when the plan
  // delays or drops the version text.
  Answer(link, TakeAnswer(kVersionAnswer),
         EspTextReport(kEspMessage, 0x7001, VersionTextFor(slot), slot),
         {EspStatusReport(kEspStatusBufferCleared, slot)});
}

// A structured version is rendered for the given user; the plain text fallback is the same for
// every user.
std::string BoardCore::VersionTextFor(uint8_t user) const {
  return state_.version ? EspVersionText(*state_.version, user) : state_.version_text;
}

void BoardCore::SendVersion(LinkId link) {
  std::lock_guard lock(mutex_);
  if (identity_.kind != BoardKind::Esp || FindLink(link) == nullptr) return;
  const uint8_t user = AnswerUser(link);
  const std::string text = VersionTextFor(user);
  // Leaving before TakeAnswer keeps a planned answer unspent when there is nothing to send.
  if (text.empty()) return;
  Answer(link, TakeAnswer(kVersionAnswer), EspTextReport(kEspMessage, 0x7001, text, user));
}

uint8_t BoardCore::AnswerUser(LinkId link) {
  const Link* l = FindLink(link);
  return l != nullptr && l->user != 0 ? l->user : current_user_;
}

// The longest matching prefix wins: with entries for 85 and 85 42, the command 85 42 01 gets the
// second.
std::map<std::string, CommandAnswer>::iterator BoardCore::FindAnswer(std::string_view command) {
  auto best = answers_.end();
  for (auto it = answers_.begin(); it != answers_.end(); ++it) {
    if (command.starts_with(it->first) &&
        (best == answers_.end() || it->first.size() > best->first.size())) {
      best = it;
    }
  }
  return best;
}

// Queued turns go before standing answers and are used up one per call. A standing answer with
// uses 2 serves twice and is then erased; with uses 0 it stays. No match gives a default plan.
CommandAnswer BoardCore::TakeAnswer(std::string_view command) {
  for (auto it = answer_turns_.begin(); it != answer_turns_.end(); ++it) {
    if (!command.starts_with(it->first)) continue;
    // front() is valid because an entry is erased as soon as its queue runs empty.
    CommandAnswer answer = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) answer_turns_.erase(it);
    return answer;
  }
  const auto best = FindAnswer(command);
  if (best == answers_.end()) return {};
  // Copied first, since erasing the entry invalidates the iterator.
  CommandAnswer answer = best->second;
  if (best->second.uses > 0 && --best->second.uses == 0) answers_.erase(best);
  return answer;
}

// Turns a plan into output: extra reports first, then the record unless it is suppressed, then the
// doubling, and last the choice between sending now and scheduling. The lead is never altered or
// delayed by the plan.
void BoardCore::Answer(LinkId link, const CommandAnswer& plan, EspReport record,
                       std::vector<EspReport> lead) {
  if (plan.hold) {
    // Set before anything is queued, so this very answer is held as well.
    if (Link* l = FindLink(link)) l->hold = true;
  }
  std::vector<EspReport> reports;
  for (EspReport before : plan.before) {
    before.user_id = record.user_id;
    reports.push_back(std::move(before));
  }
  if (!plan.none) {
    // The first value byte is the data length. Values 03 a b c with a planned length of 5 become
    // 05 a b c 00 00, and with 2 become 02 a b. Status reports keep their values.
    if (plan.length && record.type != kEspStatus) {
      const size_t held = record.values.empty() ? 0 : ByteAt(record.values, 0);
      std::string data = record.values.substr(std::min<size_t>(1, record.values.size()), held);
      data.resize(*plan.length, '\0');
      record.values = std::string(1, static_cast<char>(data.size() & 0xFF)) + data;
    }
    reports.push_back(std::move(record));
  }
  if (plan.twice) {
    // A separate copy is needed because a vector must not insert a range of its own elements.
    const std::vector<EspReport> once = reports;
    reports.insert(reports.end(), once.begin(), once.end());
  }
  if (plan.delay_ms == 0) {
    // Lead and answer share one emit call, so they leave as one chunk unless a split fault cuts
    // them.
    lead.insert(lead.end(), reports.begin(), reports.end());
    if (!lead.empty()) EmitEspLocked(link, std::move(lead), true);
    return;
  }
  if (!lead.empty()) EmitEspLocked(link, std::move(lead), true);
  if (!reports.empty()) {
    scheduled_.push_back(Scheduled{GetTickMs() + plan.delay_ms, link, std::move(reports)});
  }
}

// Only answers are parked while a link is on hold; other output still goes straight to the output
// queue.
void BoardCore::QueueLocked(LinkId link, std::string bytes, bool answer) {
  Link* l = FindLink(link);
  if (l == nullptr) {
    Violation(fmt::format("output queued on unknown link {}", link));
    return;
  }
  if (bytes.empty()) return;
  (answer && l->hold ? l->held : l->output).push_back(std::move(bytes));
}

// Gives each report the next buffer pointer, encodes it, keeps it for replay and then applies the
// pending faults. Records are joined into one chunk, and a split fault starts another. The pointer
// sequence is shared by all links.
void BoardCore::EmitEspLocked(LinkId link, std::vector<EspReport> reports, bool answer) {
  std::vector<std::string> chunks(1);
  for (EspReport& report : reports) {
    // Taking the faults clears them, so they hit one record only.
    StreamFaults f = std::exchange(stream_faults_, StreamFaults{});
    next_ptr_ = (next_ptr_ + static_cast<uint32_t>(f.pointer_skip)) & kPointerMask;
    report.buffer_ptr = next_ptr_;
    std::string bytes = EncodeEspReport(report);
    // Stored before the byte faults below, so a replay delivers the record intact.
    sent_.push_back(SentRecord{next_ptr_, bytes});
    if (sent_.size() > kKeptRecords) sent_.pop_front();
    next_ptr_ = EspNextBufferPtr(report);

    if (f.header_in_values) {
      // The header promises values that never come; the next record fills them.
      bytes.resize(kEspHeaderSize);
      if (bytes[5] == 0) bytes[5] = 1;
    }
    if (f.second_magic) bytes = bytes.substr(0, 8) + bytes;
    if (f.repeat) bytes += bytes;
    // The garbage goes once before everything, repeats included, and the split position counts it:
    // 3 garbage bytes and split_at 5 cut two bytes into the record.
    bytes = f.garbage_before + bytes;
    // Split at the report's end, the records after it go in the next chunk.
    if (f.split_at > 0 && f.split_at <= bytes.size()) {
      chunks.back() += bytes.substr(0, f.split_at);
      chunks.push_back(bytes.substr(f.split_at));
    } else {
      chunks.back() += bytes;
    }
  }
  for (std::string& chunk : chunks) QueueLocked(link, std::move(chunk), answer);
}

void BoardCore::MakeDueOutput(LinkId link) {
  const uint64_t now = GetTickMs();
  // Answers due wait while the link is held, like those made at once.
  const Link* held = FindLink(link);
  for (auto it = scheduled_.begin(); held != nullptr && !held->hold && it != scheduled_.end();) {
    if (it->link == link && it->due <= now) {
      // Taken off the list before acting on it, so a scheduled power failure strikes once. The
      // return then skips the streams too.
      Scheduled due = std::move(*it);
      it = scheduled_.erase(it);
      if (due.power_fail) {
        PowerOffLocked();
        return;
      }
      EmitEspLocked(link, std::move(due.reports), true);
    } else {
      ++it;
    }
  }
  for (uint8_t user = 1; user <= 4; ++user) {
    UserSlot& s = users_[user - 1];
    if (!s.registered || s.interval_ms == 0 || s.link != link) continue;
    std::vector<EspReport> reports;
    int made = 0;
    // With next_due 1000, interval 100 and now 1250, this makes the records for 1000, 1100 and
    // 1200 and leaves next_due at 1300.
    while (s.next_due <= now && made < kMaxCatchUp) {
      ++s.counter;
      ++made;
      s.next_due += s.interval_ms;
      if (identity_.kind == BoardKind::Esp) {
        const double values[] = {static_cast<double>(s.counter), static_cast<double>(user)};
        reports.push_back(EspMeasurementReport(0x06, values, user));
      } else {
        CdcBlock block;
        std::string data = "m";
        for (int shift = 24; shift >= 0; shift -= 8) {
          data.push_back(static_cast<char>((s.counter >> shift) & 0xFF));
        }
        block.payload = EncodeDeviceFrame(data);
        // The low 17 bits of the position are never sent as zero: 0x20000 is moved on to 0x20001.
        if ((cf_position_ & 0x1FFFF) == 0) ++cf_position_;
        // User 3 at position 0x20005 gives 0x40000 | 5. The mask keeps the position out of the
        // user bits.
        block.write_ptr = CdcWritePtrForUser(user) | (cf_position_ & 0x1FFFF);
        cf_position_ += static_cast<uint32_t>(block.payload.size());
        // A block is one transfer of its own on the wire.
        QueueLocked(link, EncodeCdcBlock(block));
      }
    }
    // Reached when the catch-up limit stopped the loop; the remaining backlog is dropped instead
    // of being sent on the next call.
    if (s.next_due <= now) s.next_due = now + s.interval_ms;
    if (!reports.empty()) EmitEspLocked(link, std::move(reports));
  }
}

void BoardCore::SetUserRegistered(uint8_t user, bool registered, LinkId link) {
  if (!IsUserSlot(user)) return;
  std::lock_guard lock(mutex_);
  UserSlot& s = users_[user - 1];
  s.registered = registered;
  s.link = link;
  s.next_due = GetTickMs() + s.interval_ms;
}

bool BoardCore::UserRegistered(uint8_t user) const {
  if (!IsUserSlot(user)) return false;
  std::lock_guard lock(mutex_);
  return users_[user - 1].registered;
}

uint8_t BoardCore::CurrentUser() const {
  std::lock_guard lock(mutex_);
  return current_user_;
}

bool BoardCore::ToolsMode() const {
  std::lock_guard lock(mutex_);
  return tools_mode_;
}

// Interval 0 stops the stream. The counter is not reset, so a restarted stream carries on its
// numbering.
void BoardCore::SetMeasurementStream(uint8_t user, uint32_t interval_ms) {
  if (!IsUserSlot(user)) return;
  std::lock_guard lock(mutex_);
  UserSlot& s = users_[user - 1];
  s.interval_ms = interval_ms;
  s.next_due = GetTickMs() + interval_ms;
}

// Replaces all pending faults; the next ESP record on any link takes them, answers included.
void BoardCore::SetStreamFaults(const StreamFaults& faults) {
  std::lock_guard lock(mutex_);
  stream_faults_ = faults;
}

uint32_t BoardCore::EmitEspReport(LinkId link, EspReport report) {
  std::lock_guard lock(mutex_);
  // Must match the pointer step in EmitEspLocked. Both run under one lock, so no other record can
  // take this pointer in between.
  const uint32_t pointer =
      (next_ptr_ + static_cast<uint32_t>(stream_faults_.pointer_skip)) & kPointerMask;
  EmitEspLocked(link, {std::move(report)});
  return pointer;
}

uint32_t BoardCore::NextBufferPtr() const {
  std::lock_guard lock(mutex_);
  return next_ptr_;
}

void BoardCore::SetNextBufferPtr(uint32_t pointer) {
  std::lock_guard lock(mutex_);
  next_ptr_ = pointer & kPointerMask;
}

}  // namespace qv::sim
