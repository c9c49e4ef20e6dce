// Byte ring buffer between a transport's reader thread and the report reader.
//
// Writes are all or nothing: a write that does not fit is refused whole. Peeks and reads hand
// out exactly the bytes asked for or nothing. While the buffer-cleared state is set (data was
// dropped) every peek and read delivers nothing until the reader takes the state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "devicelib/amount_statistic.h"
#include "devicelib/event.h"

namespace qv {

class TCircularBuffer {
 public:
  // size is rounded up to a power of two. A locked buffer may be written by one thread and
  // read by another; an unlocked one belongs to one thread. The event is not owned; it is set
  // on every write.
  TCircularBuffer(int32_t logger_id, TQV_Event* event, uint32_t size, bool locked);
  TCircularBuffer(const TCircularBuffer&) = delete;
  TCircularBuffer& operator=(const TCircularBuffer&) = delete;
  ~TCircularBuffer();

  uint32_t Size() const { return size_; }
  uint32_t Count() const;

  // False when nothing is held or the buffer-cleared state is set.
  bool PeekChar(uint8_t& out);
  // Exactly count bytes from the front, or an empty out when fewer are held or the
  // buffer-cleared state is set.
  void PeekAnsiString(std::string& out, uint32_t count);
  // False, and nothing removed, when fewer than count bytes are held.
  bool Skip(uint32_t count);
  // PeekAnsiString, then Skip of what it delivered.
  void ReadAnsiString(std::string& out, uint32_t count);
  // Clears that dropped bytes so far. A reader takes it before a peek and hands it to
  // SkipUnlessCleared, so that a skip never removes bytes written after such a clear.
  uint64_t ClearCount() const;
  // Skip, unless a clear dropped bytes since clear_count was taken (false, nothing removed).
  bool SkipUnlessCleared(uint32_t count, uint64_t clear_count);

  // Appends count bytes of data from the 1-based position start (count is cut at the end of
  // data). False when nothing is given or it does not fit.
  bool WriteAnsiString(std::string_view data, uint32_t start, uint32_t count);
  bool Write(std::string_view data);
  // Places an injected frame after the last complete frame held; without a frame end held it
  // waits as the pending block and follows the first frame end a later write brings.
  bool InsertAnsiString(std::string_view block);

  // Empties the buffer; held bytes that are dropped set the buffer-cleared state.
  void Clear();
  // Resets the overall peak of the fill statistic, then Clear.
  void Reset();
  // Held bytes stay but cannot be read until the state is taken.
  void SetReceivedDataIgnored();
  // Returns the buffer-cleared state and clears it.
  bool TakeBufferCleared();

  // The stream has no frame ends: injected frames are appended.
  void SetNoEOL();
  // While set (the default), a peek that finds too little resets the event, so the reader's
  // next wait lasts until the next write.
  void SetResetOnEmpty(bool on);

  TAmountStatistic FillStatistic() const;
  // Tick (GetTickMs) of the last successful write; 0 before the first.
  uint64_t LastWriteTick() const;

 private:
  class TGuard;

  bool WriteAnsiIntern(const char* bytes, size_t count, uint64_t now);
  bool WritePart(std::string_view part);
  void CopyOut(std::string& out, uint32_t count) const;
  // The operations' bodies, run with the lock held; each returns the line to log once the
  // lock is released, or nullptr.
  const char* PeekIntern(std::string& out, uint32_t count);
  const char* ClearIntern();
  void SkipIntern(uint32_t count);
  // Bytes held after the last frame end, or -1 when no frame end is held.
  int64_t BytesAfterLastFrameEnd() const;
  void ResetEventOnEmpty();

  const int32_t logger_id_;
  const uint32_t size_;
  const uint32_t mask_;
  std::unique_ptr<char[]> data_;
  TQV_Event* const event_;
  const std::unique_ptr<std::recursive_mutex> lock_;

  uint32_t read_pos_ = 0;
  uint32_t write_pos_ = 0;
  bool buffer_cleared_ = false;
  uint64_t clear_count_ = 0;
  bool reset_on_empty_ = true;
  // Set without the lock; read by the inserting thread.
  std::atomic<bool> no_eol_{false};
  std::string pending_;
  uint64_t last_write_tick_ = 0;
  // Its amount is the count of bytes held; kept apart from the positions so that all Size
  // bytes can be held.
  TAmountStatistic fill_;
};

}  // namespace qv
