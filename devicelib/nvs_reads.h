// Which answers of a device's NVS reads may still come, and which one a read takes.
//
// A read asks for one item (key and index). When its answer is late the reader asks again,
// and the board may then answer every request, or one request twice. An own and a partner
// read of an item are answered alike, so the content cannot tell whose an answer is: only
// the first answer of the item that the open read awaits is taken, every other answer is
// dropped, and a new read of an item waits until no earlier request of it may still be
// answered (NVSAnswerMayCome). An answer comes within the answer wait of its request or not
// at all. Thread-safe: the transport's reader thread and the caller's thread both use it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace qv {

// The item of an NVS read command (key | index << 8), as its answer's word carries it; 0 for
// a command too short to name one.
uint16_t NVSCommandItem(std::string_view command);

class TNVSReads {
 public:
  enum class TFate : uint8_t {
    Taken,    // the open read's answer
    Surplus,  // an answer of an earlier request of the item
    Stray,    // no request of the item awaits an answer
  };

  // A read request of the item goes out; true when it asks again for the item of the read
  // still open, false when it opens a new read.
  bool Sent(uint16_t item, uint64_t now, uint64_t wait_ms);
  // A request noted as sent did not go out (repeat: what Sent returned).
  void Unsent(uint16_t item, bool repeat);
  // A transport that queues its commands (USB) holds a repeat of the open read's item back
  // until that read's answer has come: the repeat is noted when it is queued (and taken back
  // when it was not), and when it goes out SentQueued knows it for one.
  void QueuedRepeat(uint16_t item);
  void UnqueuedRepeat(uint16_t item);
  // A queued request of the item goes out: true when an answer is awaited for it (a new read,
  // or a repeat whose read is still open); a repeat of a read answered meanwhile awaits none.
  bool SentQueued(uint16_t item, uint64_t now, uint64_t wait_ms);
  // An answer of the item has come; awaiting: the device still waits for an NVS answer.
  TFate Arrived(uint16_t item, bool awaiting, uint64_t now, uint64_t wait_ms);
  // An answer of a request of the item sent earlier may still come.
  bool AnswerMayCome(uint16_t item, uint64_t now, uint64_t wait_ms);
  // No answer is expected any more (the connection was closed or opened anew).
  void Forget();

 private:
  struct TRequest {
    uint16_t Item = 0;
    uint64_t SentMs = 0;
  };
  // Ends the requests whose answer wait is over (lock held).
  void DropExpired(uint64_t now, uint64_t wait_ms);

  std::mutex lock_;
  bool open_ = false;
  uint16_t awaited_ = 0;
  std::vector<TRequest> requests_;
  // Repeats queued and not yet gone out, one entry per repeat.
  std::vector<uint16_t> queued_repeats_;
};

}  // namespace qv
