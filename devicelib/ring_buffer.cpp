/*
 * Keeps a ring of bytes between writers and readers, with an optional lock and an event that
 * signals new data. Bytes enter at write_pos_ and leave at read_pos_; the amount held is kept
 * separately, because equal positions can mean empty or full. Writes and reads of a given length
 * are all or nothing. Inserted blocks go in at a frame boundary, and when none is held they wait
 * in pending_ for a write that brings one. Clearing held data raises a flag that stops reads from
 * delivering until TakeBufferCleared resets it.
 */
#include "devicelib/ring_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "devicelib/cdc_header.h"
#include "devicelib/logger.h"
#include "devicelib/tick.h"

namespace qv {
namespace {

bool IsFrameEnd(char c) {
  return IsDeviceFrameEnd(static_cast<uint8_t>(c));
}

uint32_t PowerOfTwoSize(uint32_t size) {
  // std::bit_ceil needs a result that fits the type, so larger sizes are capped at 0x80000000. A
  // size of 0 becomes 1, and 1000 becomes 1024.
  return size > 0x80000000u ? 0x80000000u : std::bit_ceil(std::max<uint32_t>(size, 1));
}

}  // namespace

// Holds the buffer's lock for a scope when the buffer has one.
class TCircularBuffer::TGuard {
 public:
  explicit TGuard(const TCircularBuffer& buffer) : lock_(buffer.lock_.get()) {
    if (lock_) lock_->lock();
  }
  ~TGuard() {
    if (lock_) lock_->unlock();
  }
  TGuard(const TGuard&) = delete;
  TGuard& operator=(const TGuard&) = delete;

 private:
  // Null when the buffer was created without a lock. The guard then does nothing, and the users
  // must keep their threads apart themselves.
  std::recursive_mutex* const lock_;
};

// The power of two lets positions wrap by masking: 1024 bytes give the mask 0x3FF, and (1020 + 10)
// & 0x3FF is 6.
TCircularBuffer::TCircularBuffer(int32_t logger_id, TQV_Event* event, uint32_t size, bool locked)
    : logger_id_(logger_id),
      size_(PowerOfTwoSize(size)),
      mask_(size_ - 1),
      data_(std::make_unique_for_overwrite<char[]>(size_)),
      event_(event),
      lock_(locked ? std::make_unique<std::recursive_mutex>() : nullptr) {
  fill_.Clear();
  Log(logger_id_, fmt::format("CircularBuffer.Create BufferSize={}=0x{:08X}", size_, size_));
}

TCircularBuffer::~TCircularBuffer() = default;

uint32_t TCircularBuffer::Count() const {
  TGuard guard(*this);
  return fill_.Amount;
}

// Runs with the lock held: a write between a reader's check and this reset would otherwise lose
// its signal, and the reader would sleep a whole time-out with data waiting.
void TCircularBuffer::ResetEventOnEmpty() {
  if (reset_on_empty_ && event_) event_->ResetEvent();
}

bool TCircularBuffer::PeekChar(uint8_t& out) {
  bool cleared = false;
  {
    TGuard guard(*this);
    if (!buffer_cleared_ && fill_.Amount > 0) {
      out = static_cast<uint8_t>(data_[read_pos_]);
      return true;
    }
    // The flag is copied under the lock so that the log line can be written after the lock is
    // released.
    cleared = buffer_cleared_;
    ResetEventOnEmpty();
  }
  if (cleared) Log(logger_id_, "CircularBuffer.PeekChar nichts liefern, BufferCleared");
  return false;
}

void TCircularBuffer::CopyOut(std::string& out, uint32_t count) const {
  // With a size of 16, read_pos_ 12 and a count of 10, four bytes come from the end and six from
  // the start.
  const uint32_t first = std::min(count, size_ - read_pos_);
  out.assign(&data_[read_pos_], first);
  if (first < count) out.append(&data_[0], count - first);
}

const char* TCircularBuffer::PeekIntern(std::string& out, uint32_t count) {
  // Delivers all count bytes or none. The callers have emptied out beforehand, so an empty string
  // means that too little was held or the cleared flag is set.
  if (!buffer_cleared_ && fill_.Amount >= count) {
    CopyOut(out, count);
    return nullptr;
  }
  // Under the lock: a write between the check and the reset would lose its signal.
  ResetEventOnEmpty();
  return buffer_cleared_ ? "CircularBuffer.PeekAnsiString nichts liefern, BufferCleared" : nullptr;
}

void TCircularBuffer::PeekAnsiString(std::string& out, uint32_t count) {
  out.clear();
  if (count == 0) return;
  const char* note = nullptr;
  {
    TGuard guard(*this);
    note = PeekIntern(out, count);
  }
  if (note) Log(logger_id_, note);
}

void TCircularBuffer::SkipIntern(uint32_t count) {
  // The caller must hold the lock and have checked that count bytes are held; otherwise the amount
  // would wrap below zero.
  read_pos_ = (read_pos_ + count) & mask_;
  fill_.SetAmount(fill_.Amount - count);
}

bool TCircularBuffer::Skip(uint32_t count) {
  TGuard guard(*this);
  if (fill_.Amount < count) return false;
  SkipIntern(count);
  return true;
}

uint64_t TCircularBuffer::ClearCount() const {
  TGuard guard(*this);
  return clear_count_;
}

bool TCircularBuffer::SkipUnlessCleared(uint32_t count, uint64_t clear_count) {
  TGuard guard(*this);
  // After a clear, enough new bytes may already be held, so the amount alone does not show that
  // they are the ones peeked. The clear count tells them apart.
  if (clear_count_ != clear_count || fill_.Amount < count) return false;
  SkipIntern(count);
  return true;
}

void TCircularBuffer::ReadAnsiString(std::string& out, uint32_t count) {
  out.clear();
  if (count == 0) return;
  const char* note = nullptr;
  {
    TGuard guard(*this);
    note = PeekIntern(out, count);
    // The string is empty when PeekIntern refused, and then nothing is removed.
    if (!out.empty()) SkipIntern(static_cast<uint32_t>(out.size()));
  }
  if (note) Log(logger_id_, note);
}

bool TCircularBuffer::WriteAnsiIntern(const char* bytes, size_t count, uint64_t now) {
  try {
    // A block that does not fit leaves the buffer untouched. The caller holds the lock, so the
    // room cannot change before the copy.
    if (count > size_ - fill_.Amount) return false;
    last_write_tick_ = now;
    const auto n = static_cast<uint32_t>(count);
    const uint32_t first = std::min(n, size_ - write_pos_);
    std::memcpy(&data_[write_pos_], bytes, first);
    if (first < n) std::memcpy(&data_[0], bytes + first, n - first);
    write_pos_ = (write_pos_ + n) & mask_;
    fill_.SetAmount(fill_.Amount + n);
    // The event is set after position and amount, so a reader woken by it finds the bytes counted.
    if (event_) event_->SetEvent();
    return true;
  } catch (const std::exception& e) {
    LogException(logger_id_, "TCircularBuffer.WriteAnsiIntern failed", e);
    throw;
  }
}

bool TCircularBuffer::WritePart(std::string_view part) {
  const uint64_t now = GetTickMs();
  TGuard guard(*this);
  if (pending_.empty()) return WriteAnsiIntern(part.data(), part.size(), now);

  // A pending block goes in after the first frame end, and only together with the data.
  const size_t room = size_ - fill_.Amount;
  if (fill_.Amount == 0) {
    // The waiting block goes first when nothing is held. Both must fit together, or the block
    // keeps waiting and the data is refused.
    if (pending_.size() + part.size() > room) return false;
    WriteAnsiIntern(pending_.data(), pending_.size(), now);
    pending_.clear();
    return WriteAnsiIntern(part.data(), part.size(), now);
  }
  const auto end = std::find_if(part.begin(), part.end(), IsFrameEnd);
  // Without a frame end in the new data the block goes on waiting, and the data is written alone.
  if (end == part.end()) return WriteAnsiIntern(part.data(), part.size(), now);
  if (pending_.size() + part.size() > room) return false;
  // The head includes the frame end. With E as the frame end, "abEcd" gives head = 3, and the
  // buffer receives "abE", the block, then "cd". The room for all of it was checked above, so none
  // of the writes is refused halfway.
  const size_t head = static_cast<size_t>(end - part.begin()) + 1;
  WriteAnsiIntern(part.data(), head, now);
  WriteAnsiIntern(pending_.data(), pending_.size(), now);
  pending_.clear();
  if (head < part.size()) WriteAnsiIntern(part.data() + head, part.size() - head, now);
  return true;
}

bool TCircularBuffer::WriteAnsiString(std::string_view data, uint32_t start, uint32_t count) {
  // The start counts from 1, and substr cuts count to what is there: "hello" with start 2 and
  // count 3 writes "ell". Nothing to write gives false, so an empty Write returns false as well.
  if (start == 0 || count == 0 || start > data.size()) return false;
  try {
    return WritePart(data.substr(start - 1, count));
  } catch (const std::exception& e) {
    LogException(logger_id_, "TCircularBuffer.WriteAnsiString failed", e);
    throw;
  }
}

bool TCircularBuffer::Write(std::string_view data) {
  return WriteAnsiString(data, 1, static_cast<uint32_t>(std::min<size_t>(data.size(), UINT32_MAX)));
}

int64_t TCircularBuffer::BytesAfterLastFrameEnd() const {
  // Backwards from the write position over the held bytes, in at most two pieces.
  uint32_t pos = write_pos_;
  // With E as a frame end, "abExy" gives 2 and "abE" gives 0. The result -1 means that no held
  // byte ends a frame. The caller must hold the lock.
  for (uint32_t seen = 0; seen < fill_.Amount; ++seen) {
    pos = (pos - 1) & mask_;
    if (IsFrameEnd(data_[pos])) return seen;
  }
  return -1;
}

bool TCircularBuffer::InsertAnsiString(std::string_view block) {
  try {
    const uint64_t now = GetTickMs();
    TGuard guard(*this);
    if (block.size() > size_ - fill_.Amount) return false;
    if (fill_.Amount == 0 || no_eol_.load()) {
      return WriteAnsiIntern(block.data(), block.size(), now);
    }
    const int64_t after = BytesAfterLastFrameEnd();
    if (after < 0) {
      // It could never be written when it outgrows the buffer.
      if (pending_.size() + block.size() > size_) return false;
      // True here means accepted: the block becomes readable when a later WritePart can place it.
      pending_.append(block);
      return true;
    }
    if (after == 0) return WriteAnsiIntern(block.data(), block.size(), now);
    // Take the incomplete frame out, put the block in its place, then the frame back.
    const auto tail = static_cast<uint32_t>(after);
    // With a size of 16, write_pos_ 2 and a tail of 5, the tail starts at (2 - 5) & 15 = 13: three
    // bytes at the end and two at the front.
    const uint32_t tail_start = (write_pos_ - tail) & mask_;
    std::string taken;
    taken.reserve(tail);
    const uint32_t first = std::min(tail, size_ - tail_start);
    taken.assign(&data_[tail_start], first);
    if (first < tail) taken.append(&data_[0], tail - first);
    // The position moves back only after the copy exists, so a failed allocation leaves the ring
    // as it was. The frame returns into the space it gave up, so the room check at the top covers
    // both writes.
    write_pos_ = tail_start;
    fill_.SetAmount(fill_.Amount - tail);
    WriteAnsiIntern(block.data(), block.size(), now);
    WriteAnsiIntern(taken.data(), taken.size(), now);
    return true;
  } catch (const std::exception& e) {
    LogException(logger_id_, "TCircularBuffer.InsertAnsiString failed", e);
    throw;
  }
}

const char* TCircularBuffer::ClearIntern() {
  const char* note = nullptr;
  read_pos_ = 0;
  write_pos_ = 0;
  // Clearing an empty buffer neither sets the flag nor raises the count, so a reader's later
  // SkipUnlessCleared is not upset by it.
  if (fill_.Amount > 0) {
    buffer_cleared_ = true;
    ++clear_count_;
    note = "CircularBuffer.Clear: set BufferCleared";
  } else if (!buffer_cleared_) {
    note = "CircularBuffer.Clear: without set BufferCleared";
  }
  fill_.SetAmount(0);
  if (event_) event_->ResetEvent();
  return note;
}

void TCircularBuffer::Clear() {
  const char* note = nullptr;
  {
    TGuard guard(*this);
    note = ClearIntern();
  }
  if (note) Log(logger_id_, note);
}

void TCircularBuffer::Reset() {
  const char* note = nullptr;
  {
    TGuard guard(*this);
    fill_.ResetPeak();
    note = ClearIntern();
  }
  if (note) Log(logger_id_, note);
}

void TCircularBuffer::SetReceivedDataIgnored() {
  bool was_set = false;
  {
    TGuard guard(*this);
    was_set = buffer_cleared_;
    // The held bytes and clear_count_ stay as they are; peeks and reads just deliver nothing until
    // TakeBufferCleared.
    buffer_cleared_ = true;
  }
  if (!was_set) Log(logger_id_, "CircularBuffer.SetReceivedDataIgnored: set BufferCleared");
}

bool TCircularBuffer::TakeBufferCleared() {
  TGuard guard(*this);
  // Reading and resetting happen under one lock, so with locking on, a clear cannot slip in
  // between and be lost.
  const bool was_set = buffer_cleared_;
  buffer_cleared_ = false;
  return was_set;
}

void TCircularBuffer::SetNoEOL() {
  Log(logger_id_, "CircularBuffer.SetNoEOL");
  no_eol_.store(true);
}

void TCircularBuffer::SetResetOnEmpty(bool on) {
  TGuard guard(*this);
  reset_on_empty_ = on;
}

TAmountStatistic TCircularBuffer::FillStatistic() const {
  TGuard guard(*this);
  // The copy is made under the lock, so its figures belong together even while others write.
  return fill_;
}

uint64_t TCircularBuffer::LastWriteTick() const {
  TGuard guard(*this);
  return last_write_tick_;
}

}  // namespace qv
