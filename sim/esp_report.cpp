/*
 * Builds the simulated board's transmit records in two steps: the helpers fill an EspReport
 * without checking it, and the encoder validates it, pads its values and packs the header. The
 * checksum goes out as the caller set it.
 */
#include "sim/esp_report.h"

#include <cstring>
#include <stdexcept>

namespace qv::sim {
namespace {

void PutLE(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string PaddedValues(const EspReport& report) {
  std::string values = report.values;
  if (values.size() % 8 != 0) values.append(8 - values.size() % 8, '\0');
  return values;
}

}  // namespace

// Rounds up as the encoder's padding does: 9 bytes count as 2 values.
uint8_t EspValueCount(const EspReport& report) {
  return static_cast<uint8_t>((report.values.size() + 7) / 8);
}

std::string EncodeEspReport(const EspReport& report) {
  const std::string values = PaddedValues(report);
  if (values.size() / 8 > kEspMaxValues) throw std::invalid_argument("more than 24 values");
  if (report.user_id < 1 || report.user_id > 16) throw std::invalid_argument("user ID not 1-16");
  std::string out = "ZRV2";
  out.push_back(static_cast<char>(report.type));
  out.push_back(static_cast<char>(values.size() / 8));
  PutLE(out, report.word, 2);
  PutLE(out, report.flags, 4);
  // The user ID is stored less one to fit four bits: user 16 gives 15 << 20 = 0xF00000. The range
  // check above keeps it out of the checksum's bits.
  const uint32_t pointer = (report.buffer_ptr & 0x3FFFF) |
                           (static_cast<uint32_t>(report.scrambler & 0x3) << 18) |
                           (static_cast<uint32_t>(report.user_id - 1) << 20) |
                           (static_cast<uint32_t>(report.checksum) << 24);
  PutLE(out, pointer, 4);
  out += values;
  return out;
}

uint32_t EspNextBufferPtr(const EspReport& report) {
  // The header is as long as two values and each value is two words: 3 values advance by (3 + 2) *
  // 2 = 10 words, or 40 bytes.
  return (report.buffer_ptr + (EspValueCount(report) + 2u) * 2u) & 0x3FFFF;
}

EspReport EspTextReport(uint8_t type, uint16_t word, std::string_view data, uint8_t user_id) {
  EspReport r;
  r.type = type;
  r.word = word;
  r.user_id = user_id;
  // The encoder's limit leaves room for 191 data bytes after this one, so the length of an
  // encodable record fits.
  r.values.push_back(static_cast<char>(data.size() & 0xFF));
  r.values.append(data);
  return r;
}

EspReport EspStatusReport(uint16_t status, uint8_t user_id) {
  EspReport r;
  r.type = kEspStatus;
  r.word = status;
  r.user_id = user_id;
  return r;
}

EspReport EspNvsReport(char key, uint8_t index, std::string_view data, uint8_t user_id) {
  // Key 'A' with index 2 gives 0x0241; the inner cast stops a negative char from spreading into
  // the index.
  const uint16_t word = static_cast<uint16_t>(static_cast<uint8_t>(key) | (index << 8));
  return EspTextReport(kEspNvs, word, data, user_id);
}

EspReport EspMeasurementReport(uint8_t type, std::span<const double> values, uint8_t user_id) {
  EspReport r;
  r.type = type;
  r.user_id = user_id;
  for (double v : values) {
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    r.values.append(bytes, sizeof v);
  }
  return r;
}

}  // namespace qv::sim
