/*
 * Tracks read requests in flight, so that an arriving answer is classed as awaited, surplus or
 * unrequested. Sending records an item with its time, and each answer uses up one record of its
 * item. Beside that list, a single slot holds the item now awaited. Methods that are given a time
 * first drop requests older than the wait.
 */
#include "devicelib/nvs_reads.h"

#include <algorithm>

#include "devicelib/byte_order.h"
#include "devicelib/tick.h"

namespace qv {

// The item is in bytes 2 and 3, low byte first: 0x34, 0x12 give 0x1234.
uint16_t NVSCommandItem(std::string_view command) {
  return command.size() >= 4 ? static_cast<uint16_t>(ByteAt(command, 2) | ByteAt(command, 3) << 8)
                             : 0;
}

bool TNVSReads::Sent(uint16_t item, uint64_t now, uint64_t wait_ms) {
  std::lock_guard lock(lock_);
  DropExpired(now, wait_ms);
  // Must be worked out before the slot is overwritten below.
  const bool repeat = open_ && awaited_ == item;
  open_ = true;
  awaited_ = item;
  requests_.push_back({item, now});
  return repeat;
}

// Takes back the newest request of the item; with repeat set the slot stays open for the earlier
// one.
void TNVSReads::Unsent(uint16_t item, bool repeat) {
  std::lock_guard lock(lock_);
  const auto it = std::find_if(requests_.rbegin(), requests_.rend(),
                               [item](const TRequest& r) { return r.Item == item; });
  // A reverse iterator's base() lies one element further on, hence the std::next.
  if (it != requests_.rend()) requests_.erase(std::next(it).base());
  if (!repeat && awaited_ == item) open_ = false;
}

TNVSReads::TFate TNVSReads::Arrived(uint16_t item, bool awaiting, uint64_t now, uint64_t wait_ms) {
  std::lock_guard lock(lock_);
  DropExpired(now, wait_ms);
  // The oldest request of the item is the one most likely answered; which one it was does
  // not matter, only how many may still answer.
  const auto it = std::find_if(requests_.begin(), requests_.end(),
                               [item](const TRequest& r) { return r.Item == item; });
  const bool requested = it != requests_.end();
  if (requested) requests_.erase(it);
  // The first match closes the slot: of three answers to two requests, one is Taken, the next
  // Surplus, the last Stray.
  if (requested && awaiting && open_ && awaited_ == item) {
    open_ = false;
    return TFate::Taken;
  }
  return requested ? TFate::Surplus : TFate::Stray;
}

void TNVSReads::QueuedRepeat(uint16_t item) {
  std::lock_guard lock(lock_);
  queued_repeats_.push_back(item);
}

void TNVSReads::UnqueuedRepeat(uint16_t item) {
  std::lock_guard lock(lock_);
  const auto it = std::find(queued_repeats_.begin(), queued_repeats_.end(), item);
  if (it != queued_repeats_.end()) queued_repeats_.erase(it);
}

bool TNVSReads::SentQueued(uint16_t item, uint64_t now, uint64_t wait_ms) {
  std::lock_guard lock(lock_);
  DropExpired(now, wait_ms);
  requests_.push_back({item, now});
  const auto it = std::find(queued_repeats_.begin(), queued_repeats_.end(), item);
  if (it == queued_repeats_.end()) {
    open_ = true;
    awaited_ = item;
    return true;
  }
  queued_repeats_.erase(it);
  // A queued repeat never reopens the slot, so this is false when the answer came while it waited
  // in the queue.
  return open_ && awaited_ == item;
}

bool TNVSReads::AnswerMayCome(uint16_t item, uint64_t now, uint64_t wait_ms) {
  std::lock_guard lock(lock_);
  DropExpired(now, wait_ms);
  return std::any_of(requests_.begin(), requests_.end(),
                     [item](const TRequest& r) { return r.Item == item; });
}

void TNVSReads::Forget() {
  std::lock_guard lock(lock_);
  requests_.clear();
  queued_repeats_.clear();
  open_ = false;
  awaited_ = 0;
}

void TNVSReads::DropExpired(uint64_t now, uint64_t wait_ms) {
  // A request exactly wait_ms old still counts.
  std::erase_if(requests_, [&](const TRequest& r) { return TickDiff(r.SentMs, now) > wait_ms; });
}

}  // namespace qv
