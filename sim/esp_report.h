// Transmit reports as an ESP board sends them: a 16-byte little-endian header with the magic
// "ZRV2", then up to 24 eight-byte values. Written for the simulated board on its own, so that
// the program's decoders are never tested against themselves.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::sim {

inline constexpr uint8_t kEspMessage = 0x70;    // 'p'
inline constexpr uint8_t kEspToolsData = 0x71;  // 'q'
inline constexpr uint8_t kEspTimestamp = 0x72;  // 'r'
inline constexpr uint8_t kEspStatus = 0x73;     // 's'
inline constexpr uint8_t kEspRawTools = 0x76;   // 'v'
inline constexpr uint8_t kEspNvs = 0x78;        // 'x'
inline constexpr uint8_t kEspJtag = 0x79;       // 'y'
inline constexpr uint8_t kEspDummy = 0x7A;      // 'z'
inline constexpr uint8_t kEspDebug = 0x7E;      // '~'

inline constexpr uint16_t kEspStatusBufferCleared = 0xFF;
inline constexpr uint16_t kEspStatusTooManyUsers = 0xFE;

inline constexpr size_t kEspHeaderSize = 16;
inline constexpr size_t kEspMaxValues = 24;

struct EspReport {
  uint8_t type = 0;
  uint16_t word = 0;        // message code, status, NVS key (low) and index (high)
  uint32_t flags = 0;       // bytes 8-11: flags or the 100 ms counter
  uint32_t buffer_ptr = 0;  // 18 bits, in 32-bit words
  uint8_t scrambler = 0;    // 2 bits
  uint8_t user_id = 1;      // 1 to 16
  uint8_t checksum = 0;
  std::string values;  // value bytes; padded with NUL to whole values when encoded
};

// The record's bytes. Throws std::invalid_argument for more than 24 values or a user ID
// outside 1 to 16.
std::string EncodeEspReport(const EspReport& report);
uint8_t EspValueCount(const EspReport& report);
// Buffer pointer of the record that follows (modulo 2^18).
uint32_t EspNextBufferPtr(const EspReport& report);

// A record whose values are a length byte and the data ('p', 'q', 'x', 'y', '~').
EspReport EspTextReport(uint8_t type, uint16_t word, std::string_view data, uint8_t user_id);
EspReport EspStatusReport(uint16_t status, uint8_t user_id);
EspReport EspNvsReport(char key, uint8_t index, std::string_view data, uint8_t user_id);
// Measurement record (type below 0x70) with 64-bit float values in memory order.
EspReport EspMeasurementReport(uint8_t type, std::span<const double> values, uint8_t user_id);

}  // namespace qv::sim
