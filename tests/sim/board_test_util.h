// Small helpers of the board core tests: frames as a host sends them, the chunks the board
// queued, and the records it is expected to send, encoded with the simulator's own encoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/board_core.h"
#include "sim/esp_report.h"

namespace qv::sim::wire {

inline std::string Frame(std::string_view command) {
  return std::string(1, static_cast<char>(command.size())) + std::string(command);
}

// The image commands: code block at an offset, unpack and program of a size (big-endian).
inline std::string BE32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
inline std::string CodeBlock(uint32_t offset, std::string_view data) {
  return std::string("\x85\x26") + BE32(offset) + std::string(data);
}
inline std::string Unpack(uint32_t size) {
  return std::string("\x85\x27") + BE32(size);
}
inline std::string Program(uint32_t size) {
  return std::string("\x85\x30") + BE32(size);
}

// Every chunk queued on the link, in order.
inline std::vector<std::string> Drain(BoardCore& core, LinkId link) {
  std::vector<std::string> chunks;
  while (auto chunk = core.TakeOutput(link, 1 << 20)) chunks.push_back(*chunk);
  return chunks;
}

// The records the board sends, encoded with pointers from start on; next gets the pointer
// that follows them.
inline std::string Records(uint32_t start, std::vector<EspReport> reports,
                           uint32_t* next = nullptr) {
  std::string out;
  for (EspReport& r : reports) {
    r.buffer_ptr = start;
    out += EncodeEspReport(r);
    start = EspNextBufferPtr(r);
  }
  if (next != nullptr) *next = start;
  return out;
}

// One board and one link. The expected records get their pointers in the order the board
// hands them out, so a test states only the records.
class BoardExchange {
 public:
  explicit BoardExchange(BoardCore& core)
      : core_(core), link_(core.OpenLink()), ptr_(core.NextBufferPtr()) {}

  // Sends the command; what the board answered at once.
  std::string Send(std::string_view command) {
    core_.ReceiveFrame(link_, Frame(command));
    return Output();
  }
  std::string Output() {
    std::string all;
    for (const std::string& chunk : Drain(core_, link_)) all += chunk;
    return all;
  }
  // The next records the board sends, as it encodes them.
  std::string Expected(std::vector<EspReport> records) {
    return Records(ptr_, std::move(records), &ptr_);
  }
  LinkId Link() const { return link_; }

 private:
  BoardCore& core_;
  LinkId link_;
  uint32_t ptr_;
};

}  // namespace qv::sim::wire
