// Fixed-width numbers in byte strings, big- and little-endian. The readers expect the bytes to
// be there; the caller checks the length first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devicelib/text_utils.h"

namespace qv {

inline uint16_t ReadBE16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(ByteAt(s, at) << 8 | ByteAt(s, at + 1));
}

inline uint32_t ReadBE32(std::string_view s, size_t at) {
  return uint32_t{ByteAt(s, at)} << 24 | uint32_t{ByteAt(s, at + 1)} << 16 |
         uint32_t{ByteAt(s, at + 2)} << 8 | uint32_t{ByteAt(s, at + 3)};
}

inline uint16_t ReadLE16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(ByteAt(s, at) | ByteAt(s, at + 1) << 8);
}

inline uint32_t ReadLE32(std::string_view s, size_t at) {
  return uint32_t{ByteAt(s, at)} | uint32_t{ByteAt(s, at + 1)} << 8 |
         uint32_t{ByteAt(s, at + 2)} << 16 | uint32_t{ByteAt(s, at + 3)} << 24;
}

// The first four bytes as a little-endian word; bytes a shorter string lacks count as 0.
inline uint32_t LeadingLE32(std::string_view s) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < s.size(); ++i) v |= uint32_t{ByteAt(s, i)} << (8 * i);
  return v;
}

// size (1 to 8) bytes at p, little-endian.
inline uint64_t LoadLE(const uint8_t* p, int size) {
  uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void StoreLE(uint8_t* p, uint64_t v, int size) {
  for (int i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Overwrites the four bytes at at.
inline void PutLE32(std::string& s, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

inline std::string LE32Bytes(uint32_t v) {
  std::string out(4, '\0');
  PutLE32(out, 0, v);
  return out;
}

}  // namespace qv
