// Transmit reports as an ESP board puts them on the wire, built byte by byte from the record
// layout (16-byte little-endian header, 8-byte values), independent of the production codec.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv::test {

inline std::string LE(uint64_t value, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return s;
}

// values: whole 8-byte groups (a shorter tail is padded with NUL bytes).
inline std::string Record(uint8_t type, uint16_t word, uint32_t flags, std::string values,
                          uint32_t pointer_word = 0) {
  while (values.size() % 8 != 0) values.push_back('\0');
  std::string s = "ZRV2";
  s.push_back(static_cast<char>(type));
  s.push_back(static_cast<char>(values.size() / 8));
  s += LE(word, 2) + LE(flags, 4) + LE(pointer_word, 4) + values;
  return s;
}

// A length byte followed by the text.
inline std::string Counted(std::string_view text) {
  return std::string(1, static_cast<char>(text.size())) + std::string(text);
}

inline std::string Values64(std::initializer_list<uint64_t> values) {
  std::string s;
  for (uint64_t v : values) s += LE(v, 8);
  return s;
}

inline std::string Doubles(std::initializer_list<double> values) {
  std::string s;
  for (double v : values) s += LE(std::bit_cast<uint64_t>(v), 8);
  return s;
}

inline std::string Message(uint16_t code, std::string_view text) {
  return Record('p', code, 0, Counted(text));
}

inline std::string Status(uint16_t status) {
  return Record('s', status, 0, "");
}

// A measurement of kind type at FPGA time t with two values (flags = the 100 ms counter).
inline std::string Measurement(uint8_t type, uint16_t t, uint32_t flags = 0) {
  return Record(type, t, flags, Doubles({1.5, -2.25}));
}

inline std::string Timestamp(uint16_t t, uint32_t counter) {
  return Record('r', t, counter, "");
}

// Third value: write pointer (low half) and read pointer (high half), 32-bit words.
inline std::string Heartbeat(uint32_t write_ptr = 0x10, uint32_t read_ptr = 0x10) {
  return Record('}', 0, 0, Values64({1, 2, (uint64_t{read_ptr} << 32) | write_ptr}));
}

inline constexpr std::string_view kVersion114 =
    "HRX3 / 1A2B3C4D 1 / FW: W2-1.14_2025-07-21 / HW: 210315.01 / IP: 1401A8C0";
inline constexpr std::string_view kVersion110 =
    "HRX3 / 1A2B3C4D 1 / FW: W2-1.10_2024-01-02 / HW: 210315.01";
inline constexpr std::string_view kVersion112 =
    "ZRV2 / 00000042 2 / FW: W2-1.12_2024-05-06 / HW: 210315.01";

inline std::string VersionMessage(std::string_view text) {
  return Message(0x7001, text);
}

// The byte-coded text of a measurement built by Measurement(): type, header byte, values.
inline std::string MeasurementText(uint8_t type, uint8_t header_byte = 0) {
  std::string s;
  s.push_back(static_cast<char>(type));
  s.push_back(static_cast<char>(header_byte));
  return s + Doubles({1.5, -2.25});
}

inline std::string StampText(uint32_t counter) {
  return std::string("p\x16", 2) +
         std::string{static_cast<char>(counter >> 24), static_cast<char>((counter >> 16) & 0xFF),
                     static_cast<char>((counter >> 8) & 0xFF), static_cast<char>(counter & 0xFF)};
}

}  // namespace qv::test
