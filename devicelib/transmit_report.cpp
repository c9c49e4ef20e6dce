/*
 * Parses, builds and prints board reports that are kept as their wire bytes. Received bytes enter
 * through TransmitReportFromString, which checks magic and value count; the type byte then
 * decides, through the kind tests, how the word, flags and values are read and which text form
 * comes out. Code that walks the values takes its count from StoredValueCount, because a rejected
 * header stays readable in the record. Log output has a second set of functions that mask the
 * values of a password answer; both the record form and the raw byte form rest on
 * IsPasswordAnswerFields.
 */
#include "devicelib/transmit_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "devicelib/byte_order.h"
#include "devicelib/format_settings.h"
#include "devicelib/text_utils.h"

namespace qv {
namespace {

// The pointer word packs four fields: bits 0-17 buffer pointer, 18-19 scrambler, 20-23 user, 24-31
// checksum. 0xA5340010 reads as checksum 0xA5, user ID 4 (stored 3), scrambler 1 and pointer 0x10.
// The 17-bit mask serves the getters that leave bit 17 out.
constexpr uint32_t kPtrMask18 = (1u << 18) - 1;
constexpr uint32_t kPtrMask17 = (1u << 17) - 1;
// 208 - 16 = 192 bytes, exactly 24 values of 8 bytes.
constexpr int kValueAreaSize = kTransmitReportMaxSize - kTransmitReportHeaderSize;
// Offset of the count byte from the start of the magic, for raw bytes that are not in a record
// yet.
constexpr size_t kValueCountAt = 5;
constexpr uint8_t kNVSKeyB = 'b';
constexpr uint8_t kNVSKeyI = 'i';

// Indexed by the low nibble of a measurement's type byte; the table needs all 16 entries because
// the index is masked, not range checked.
constexpr std::array<int, 16> kIntervalMs = {1,   2,    5,    10,   20,    50,    100, 200,
                                             500, 1000, 2000, 5000, 10000, 20000, 0,   0};

// Never more than the record holds, whatever the header claims.
int StoredValueCount(const TTransmitReport& r) {
  return std::min<int>(r.ValueCount(), kTransmitReportMaxValues);
}

bool IsStatusWord(const TTransmitReport& r, uint16_t code) {
  return r.Type() == kTrStatus && r.Word() == code;
}

// Second byte of a measurement's text header: scrambler in bits 4-5 and, when the flags carry it,
// flag bits 2-3 in bits 6-7. Flags 0x0E give scrambler 2 and upper bits 3, so 2 * 16 + 3 * 64 =
// 0xE0.
uint8_t MeasHeaderByte(const TTransmitReport& r, bool scrambler_in_flags) {
  int b = TransmitReportScrambler(r, scrambler_in_flags) * 16;
  if (scrambler_in_flags) b += TransmitReportFlagBits23(r) * 64;
  return static_cast<uint8_t>(b);
}

// Length byte + data, NUL-padded to whole values. The data is cut so that the payload fits.
void MakeMessageReport(TTransmitReport& r, uint16_t code, std::string_view data) {
  // One byte of the 192 is kept for the length, so at most 191 data bytes remain and the length
  // fits its byte.
  data = data.substr(0, std::min<size_t>(data.size(), kValueAreaSize - 1));
  std::string payload(1, static_cast<char>(data.size() & 0xFF));
  payload.append(data);
  // The header counts whole values: 10 data bytes plus the length byte make 11, padded to 16, so
  // the count becomes 2.
  payload.resize((payload.size() + 7) / 8 * 8, '\0');
  // Cleared after the payload has been copied, so data may be a view into this same record.
  TransmitReportClear(r);
  r.SetMagic();
  r.SetType(kTrMessage);
  r.SetValueCount(static_cast<uint8_t>(payload.size() / 8));
  r.SetWord(code);
  r.SetFlags(0);
  r.SetPointerWord(0);
  r.SetValueBytes(payload);
}

// The inverse of the payload layout in MakeMessageReport. A length byte larger than the area is
// cut to the bytes present, and an area without values gives an empty text.
std::string LengthPrefixedText(std::string_view area) {
  if (area.empty()) return {};
  const size_t len = ByteAt(area, 0);
  return std::string(area.substr(1, std::min(len, area.size() - 1)));
}

}  // namespace

TTransmitReport::TTransmitReport() {
  // The type must be set explicitly: a zeroed type byte would count as a measurement.
  bytes_[4] = kTrEmpty;
}

uint16_t TTransmitReport::Word() const {
  return static_cast<uint16_t>(LoadLE(&bytes_[6], 2));
}
uint32_t TTransmitReport::Flags() const {
  return static_cast<uint32_t>(LoadLE(&bytes_[8], 4));
}
uint32_t TTransmitReport::PointerWord() const {
  return static_cast<uint32_t>(LoadLE(&bytes_[12], 4));
}
uint64_t TTransmitReport::Value(int index) const {
  // Checked against the record's capacity, not its value count: an index past the count but below
  // 24 reads the stored area, which SetValueBytes fills with zeros behind the given values.
  if (index < 0 || index >= kTransmitReportMaxValues) return 0;
  return LoadLE(&bytes_[kTransmitReportHeaderSize + 8 * index], 8);
}

// A view into the record, not a copy: it must not outlive the record, and a later change of the
// values shows through it.
std::string_view TTransmitReport::ValueBytes() const {
  return {reinterpret_cast<const char*>(&bytes_[kTransmitReportHeaderSize]),
          static_cast<size_t>(8 * StoredValueCount(*this))};
}

std::string_view TTransmitReport::Magic() const {
  return {reinterpret_cast<const char*>(bytes_.data()), 4};
}

void TTransmitReport::SetMagic() {
  std::memcpy(bytes_.data(), kTransmitReportMagic.data(), kTransmitReportMagic.size());
}
void TTransmitReport::SetWord(uint16_t word) {
  StoreLE(&bytes_[6], word, 2);
}
void TTransmitReport::SetFlags(uint32_t flags) {
  StoreLE(&bytes_[8], flags, 4);
}
void TTransmitReport::SetPointerWord(uint32_t word) {
  StoreLE(&bytes_[12], word, 4);
}

void TTransmitReport::SetHeaderBytes(std::string_view header) {
  std::memcpy(bytes_.data(), header.data(),
              std::min<size_t>(header.size(), kTransmitReportHeaderSize));
}

void TTransmitReport::SetValueBytes(std::string_view values) {
  const size_t n = std::min<size_t>(values.size(), kValueAreaSize);
  uint8_t* area = &bytes_[kTransmitReportHeaderSize];
  // An empty view may have a null data pointer, which memcpy must not get even for zero bytes.
  if (n > 0) std::memcpy(area, values.data(), n);
  // Zeroing the rest keeps values of an earlier, longer report from showing through when a record
  // is reused.
  std::memset(area + n, 0, kValueAreaSize - n);
}

void TransmitReportClear(TTransmitReport& report) {
  report = TTransmitReport();
}

// A failed parse leaves three different states. Short input clears the record; a bad magic or
// count keeps the header with zeroed values; missing values keep the header and those bytes that
// did arrive. With count 3 and 20 value bytes, 24 are needed, so 20 are stored and the result is
// false.
bool TransmitReportFromString(TTransmitReport& report, std::string_view s, bool header_only) {
  if (s.size() < static_cast<size_t>(kTransmitReportHeaderSize)) {
    TransmitReportClear(report);
    return false;
  }
  // Stored before it is checked, so a caller can still inspect a rejected header. Its count may
  // then be above 24.
  report.SetHeaderBytes(s.substr(0, kTransmitReportHeaderSize));
  report.SetValueBytes({});
  if (!TransmitReportMagicOK(report) || report.ValueCount() > kTransmitReportMaxValues) {
    return false;
  }
  if (header_only) return true;
  const size_t needed = 8u * report.ValueCount();
  const std::string_view values = s.substr(kTransmitReportHeaderSize);
  // needed is at most 192 here because larger counts have already been rejected.
  report.SetValueBytes(values.substr(0, std::min(needed, values.size())));
  return values.size() >= needed;
}

std::string TransmitReportToString(const TTransmitReport& report) {
  if (TransmitReportIsEmpty(report)) return {};
  return std::string(reinterpret_cast<const char*>(report.Bytes().data()),
                     TransmitReportSize(report));
}

// While the run ends before offset 5 the count cannot be judged and the magic alone is accepted,
// so the answer may turn to false once more bytes are there.
bool EspMagicAt(std::string_view bytes, size_t pos) {
  if (pos + kTransmitReportMagic.size() > bytes.size()) return false;
  if (bytes.substr(pos, kTransmitReportMagic.size()) != kTransmitReportMagic) return false;
  // A count of 25 or more is no report: taking it would swallow the reports behind it.
  return pos + kValueCountAt >= bytes.size() ||
         ByteAt(bytes, pos + kValueCountAt) <= kTransmitReportMaxValues;
}

size_t PartialMagicAtEnd(std::string_view bytes) {
  // Tried from the longest down, as the first match must be the longest. A run ending in "ZR"
  // fails for 3 and matches for 2. A complete magic is not looked for here.
  for (size_t n = std::min(kTransmitReportMagic.size() - 1, bytes.size()); n > 0; --n) {
    if (kTransmitReportMagic.substr(0, n) == bytes.substr(bytes.size() - n)) return n;
  }
  return 0;
}

// Looks at bytes 8-11, where the flags lie: the magic there means that another header begins eight
// bytes into this one.
bool TransmitReportHasSecondMagic(std::string_view s) {
  return s.size() >= static_cast<size_t>(kTransmitReportHeaderSize) &&
         s.substr(8, 4) == kTransmitReportMagic;
}

int TransmitReportFindMagic(const TTransmitReport& report) {
  const std::string_view values = report.ValueBytes();
  // Tests value boundaries only; a magic at byte offset 16 of the values is reported as value 3,
  // one that straddles two values is not found.
  for (size_t i = 0; i + 8 <= values.size(); i += 8) {
    if (values.substr(i, 4) == kTransmitReportMagic) return static_cast<int>(i / 8) + 1;
  }
  return 0;
}

void MakeConnectedUsersReport(TTransmitReport& report, std::string_view users_table) {
  MakeMessageReport(report, kTrConnectedUsersCode, users_table);
}

void MakeErrorTextReport(TTransmitReport& report, std::string_view text) {
  // The prefix takes 6 of the 191 data bytes, so up to 185 bytes of text survive the cut.
  std::string data = "7F21: ";
  data.append(text);
  MakeMessageReport(report, kTrErrorTextCode, data);
}

std::string MakeTimestampMessage(uint32_t counter_100ms) {
  // The result is always six bytes, the same ones TransmitReportToTextReport gives for a time
  // stamp record with this counter in its flags.
  return std::string("p\x16") + LongWordToBytesBE(counter_100ms);
}

std::string TransmitReportGetMagic(const TTransmitReport& report) {
  return std::string(report.Magic());
}
bool TransmitReportMagicOK(const TTransmitReport& report) {
  return report.Magic() == kTransmitReportMagic;
}
int TransmitReportHeaderSize() {
  return kTransmitReportHeaderSize;
}
int TransmitReportMaxSize() {
  return kTransmitReportMaxSize;
}
int TransmitReportValuesSize(const TTransmitReport& report) {
  return 8 * StoredValueCount(report);
}
int TransmitReportSize(const TTransmitReport& report) {
  return kTransmitReportHeaderSize + TransmitReportValuesSize(report);
}

uint32_t TransmitReportBufferPtr(const TTransmitReport& report) {
  return report.PointerWord() & kPtrMask18;
}
// The header counts as two values and each value as two pointer steps, so one step is 4 bytes.
// From 0x3FFFE with one value the sum is 0x3FFFE + 6 = 0x40004, which the mask wraps to 4.
uint32_t TransmitReportNextBufferPtr(const TTransmitReport& report) {
  return (TransmitReportBufferPtr(report) + (report.ValueCount() + 2u) * 2u) & kPtrMask18;
}
uint32_t TransmitReportBufferPtr17(const TTransmitReport& report) {
  return report.PointerWord() & kPtrMask17;
}
uint32_t TransmitReportNextBufferPtr17(const TTransmitReport& report) {
  return (TransmitReportBufferPtr17(report) + (report.ValueCount() + 2u) * 2u) & kPtrMask17;
}
uint8_t TransmitReportCheckSum(const TTransmitReport& report) {
  return static_cast<uint8_t>(report.PointerWord() >> 24);
}
int TransmitReportUserID(const TTransmitReport& report) {
  return static_cast<int>((report.PointerWord() >> 20) & 0x0F) + 1;
}
// The flag tells where the stream keeps the scrambler: flag bits 0-1, or bits 18-19 of the pointer
// word.
int TransmitReportScrambler(const TTransmitReport& report, bool scrambler_in_flags) {
  if (scrambler_in_flags) return static_cast<int>(report.Flags() & 0x03);
  return static_cast<int>((report.PointerWord() >> 18) & 0x03);
}
int TransmitReportFlagBits23(const TTransmitReport& report) {
  return static_cast<int>((report.Flags() >> 2) & 0x03);
}
uint16_t TransmitReportMessageCode(const TTransmitReport& report) {
  return TransmitReportIsMessage(report) ? report.Word() : 0;
}
// An NVS word holds the key character in its low byte and the index in its high byte: 0x0569 is
// key 'i', index 5. Other kinds give -1, which matches no key or index, so callers can compare
// without testing the kind first.
int TransmitReportNVSKey(const TTransmitReport& report) {
  return TransmitReportIsNVS(report) ? (report.Word() & 0xFF) : -1;
}
int TransmitReportNVSIndex(const TTransmitReport& report) {
  return TransmitReportIsNVS(report) ? (report.Word() >> 8) : -1;
}
int TransmitReportNVSIndexB(const TTransmitReport& report) {
  return TransmitReportIsNVSKeyB(report) ? (report.Word() >> 8) : -1;
}
int MeasurementIntervalMs(unsigned code) {
  // The mask lets a whole type byte be passed: 0x23 uses code 3, so 10 ms.
  return kIntervalMs[code & 0x0F];
}

int TransmitReportIntervalMs(const TTransmitReport& report) {
  return TransmitReportIsMeasurement(report) ? MeasurementIntervalMs(report.Type()) : -1;
}
// 0xFFFF cannot be mistaken for a real header, since a measurement's type byte is at most 0x6F.
uint16_t TransmitReportMeasHeader(const TTransmitReport& report, bool scrambler_in_flags) {
  if (!TransmitReportIsMeasurement(report)) return 0xFFFF;
  return static_cast<uint16_t>(report.Type() * 256 + MeasHeaderByte(report, scrambler_in_flags));
}

// Three layouts: measurements and type 0x77 carry no text, types 0x76 and 0x7D give their value
// bytes whole, padding included, and the remaining kinds start with a length byte.
std::string TransmitReportGetText(const TTransmitReport& report) {
  if (TransmitReportIsMeasurement(report) || TransmitReportIsType77(report)) return {};
  if (TransmitReportIsType76(report) || TransmitReportIsType7D(report)) {
    return std::string(report.ValueBytes());
  }
  return LengthPrefixedText(report.ValueBytes());
}

std::string TransmitReportMessageText(const TTransmitReport& report) {
  return TransmitReportGetText(report);
}

// The top byte holds the sign and the seven highest exponent bits. The four bits under the highest
// one (mask 0x3C) are rebuilt as its inverse, which is right for magnitudes from 2^-63 to just
// below 2^65. A top byte of 0x2B becomes 0x03, then 0x3F, the start of 1.0; 0x40, the start of
// 2.0, stays as it is.
double TransmitReportValueFloat(const TTransmitReport& report, int index) {
  uint64_t v = report.Value(index);
  if (report.Type() < 0x20) {
    uint64_t top = v >> 56;
    top &= ~uint64_t{0x3C};
    if ((top & 0x40) == 0) top |= 0x3C;
    v = (v & ((uint64_t{1} << 56) - 1)) | (top << 56);
  }
  return std::bit_cast<double>(v);
}

bool TransmitReportIsEmpty(const TTransmitReport& r) {
  return r.Type() == kTrEmpty;
}
bool TransmitReportIsMeasurement(const TTransmitReport& r) {
  return r.Type() < kTrMessage;
}
bool TransmitReportIsMessage(const TTransmitReport& r) {
  return r.Type() == kTrMessage;
}
bool TransmitReportIsType71(const TTransmitReport& r) {
  return r.Type() == kTrType71;
}
bool TransmitReportIsTimestamp(const TTransmitReport& r) {
  return r.Type() == kTrTimestamp;
}
bool TransmitReportIsStatus(const TTransmitReport& r) {
  return r.Type() == kTrStatus;
}
bool TransmitReportIsType74(const TTransmitReport& r) {
  return r.Type() == kTrType74;
}
bool TransmitReportIsType76(const TTransmitReport& r) {
  return r.Type() == kTrType76;
}
bool TransmitReportIsToolsData(const TTransmitReport& r) {
  return TransmitReportIsType71(r) || TransmitReportIsType76(r);
}
bool TransmitReportIsType77(const TTransmitReport& r) {
  return r.Type() == kTrType77;
}
bool TransmitReportIsNVS(const TTransmitReport& r) {
  return r.Type() == kTrNVS;
}
bool TransmitReportIsJTAG(const TTransmitReport& r) {
  return r.Type() == kTrJTAG;
}
bool TransmitReportIsDummy(const TTransmitReport& r) {
  return r.Type() == kTrDummy;
}
bool TransmitReportIsType7D(const TTransmitReport& r) {
  return r.Type() == kTrType7D;
}
bool TransmitReportIsDebug(const TTransmitReport& r) {
  return r.Type() == kTrDebug;
}
bool TransmitReportIsBufferCleared(const TTransmitReport& r) {
  return IsStatusWord(r, 0xFF);
}
bool TransmitReportIsTooManyUsers(const TTransmitReport& r) {
  return IsStatusWord(r, 0xFE);
}
bool TransmitReportIsStatusFD(const TTransmitReport& r) {
  return IsStatusWord(r, 0xFD);
}
bool TransmitReportIsTransmitBufferOverflow(const TTransmitReport& r) {
  return IsStatusWord(r, 0xFC);
}
bool TransmitReportIsStatusFB(const TTransmitReport& r) {
  return IsStatusWord(r, 0xFB);
}
// Status words below 0xF0 are header data, not events; the four event codes tested in this group
// of functions lie above that limit.
bool TransmitReportIs7020(const TTransmitReport& r) {
  return TransmitReportIsStatus(r) && r.Word() < 0xF0;
}
bool TransmitReportIsNVSKeyB(const TTransmitReport& r) {
  return TransmitReportNVSKey(r) == kNVSKeyB;
}
bool TransmitReportIsNVSKeyI5(const TTransmitReport& r) {
  return TransmitReportNVSKey(r) == kNVSKeyI && TransmitReportNVSIndex(r) == 5;
}

// Each kind that has a text form returns early; what is left at the end goes out as hex.
// nvs_index_b is -1 for records that are not NVS items with key 'b', so comparing it also tests
// the kind.
std::string TransmitReportToTextReport(const TTransmitReport& report, bool scrambler_in_flags) {
  auto coded = [](int kind, int sub, std::string_view rest = {}) {
    std::string s;
    s.push_back(static_cast<char>(kind));
    s.push_back(static_cast<char>(sub));
    s.append(rest);
    return s;
  };
  const int nvs_index_b = TransmitReportNVSIndexB(report);

  if (TransmitReportIsMeasurement(report)) {
    return coded(report.Type(), MeasHeaderByte(report, scrambler_in_flags), report.ValueBytes());
  }
  if (TransmitReportIsType77(report)) return coded(0x79, 0x00, report.ValueBytes());
  if (TransmitReportIsTimestamp(report)) {
    return coded(0x70, 0x16, LongWordToBytesBE(report.Flags()));
  }
  if (TransmitReportIsMessage(report)) {
    return coded(report.Word() >> 8, report.Word() & 0xFF, TransmitReportGetText(report));
  }
  if (nvs_index_b == 0) return coded(0x79, 0x01, TransmitReportGetText(report));
  // Indices 1 to 4 share one sub-code, so the text no longer tells which of them it came from.
  if (nvs_index_b >= 1 && nvs_index_b <= 4) return coded(0x79, 0x02, TransmitReportGetText(report));
  if (TransmitReportIsNVSKeyI5(report)) return coded(0x70, 0x19, TransmitReportGetText(report));
  if (TransmitReportIs7020(report)) {
    const char rest[] = {static_cast<char>(report.Word() & 0xFF),
                         static_cast<char>(MeasHeaderByte(report, scrambler_in_flags))};
    // The length is given explicitly because either byte may be NUL.
    return coded(0x70, 0x20, std::string_view(rest, 2));
  }
  if (TransmitReportIsType74(report)) {
    std::string s = coded('q', 0x00);
    for (int i = 0; i < StoredValueCount(report); ++i) {
      s += ' ';
      s += IntToHexText(report.Value(i) & 0xFFFFFFFFu, 8);
    }
    return s;
  }
  if (TransmitReportIsBufferCleared(report)) return coded(0x70, 0x22);
  if (TransmitReportIsTooManyUsers(report)) return coded(0x7F, 0xFA, "Too many users");
  if (TransmitReportIsStatusFD(report)) return coded(0x7E, 0xFE);
  if (TransmitReportIsStatusFB(report)) return coded(0x7E, 0xFD);
  if (TransmitReportIsTransmitBufferOverflow(report)) {
    return coded(0x7F, 0xF2, "Transmit Buffer Overflow");
  }
  if (TransmitReportIsType7D(report)) {
    std::string s = coded(0x7E, 0xFF);
    for (int i = 0; i < StoredValueCount(report); ++i) {
      const uint64_t v = report.Value(i);
      // The low half of the value comes first, then the high half.
      s += ';' + IntToHexText(v & 0xFFFFFFFFu, 8) + ';' + IntToHexText(v >> 32, 8);
    }
    return s;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(report.Bytes().data()),
                               TransmitReportSize(report));
  // Hex from the type byte on, without the magic. A password answer (key 'i', index 1) also ends
  // here with its values in the digits, so for logging this hex must go through
  // TransmitReportSafeRecordHex.
  return coded(0x7F, ' ', BytesToHex(bytes.substr(4)));
}

std::string TransmitReportHeaderToText(const TTransmitReport& report, bool scrambler_in_flags) {
  if (TransmitReportIsEmpty(report)) return {};
  std::string s = "Magic: " + TransmitReportGetMagic(report) + " Type: 0x" +
                  IntToHexText(report.Type(), 2) +
                  " ValueCount: " + std::to_string(report.ValueCount());
  if (TransmitReportIsMessage(report)) {
    s += " Message: 0x" + IntToHexText(report.Word(), 4);
  } else if (TransmitReportIs7020(report)) {
    s += " Header: 0x" + IntToHexText(report.Word(), 4);
  } else if (TransmitReportIsStatus(report)) {
    s += " Status: 0x" + IntToHexText(report.Word(), 4);
  } else if (TransmitReportIsNVS(report)) {
    s += " NVS ";
    s += static_cast<char>(TransmitReportNVSKey(report));
    s += " " + std::to_string(TransmitReportNVSIndex(report));
  } else {
    s += " FPGAtime: " + std::to_string(report.Word());
  }
  // The same four bytes print as a decimal counter or as hex flags: measurements use them as the
  // counter unless the scrambler is kept there.
  if (TransmitReportIsTimestamp(report) ||
      (TransmitReportIsMeasurement(report) && !scrambler_in_flags)) {
    s += " 100msCounter: " + std::to_string(report.Flags());
  } else {
    s += " Flags: 0x" + IntToHexText(report.Flags(), 8);
  }
  s += " CheckSum: 0x" + IntToHexText(TransmitReportCheckSum(report), 2);
  // Prints the stored nibble, 0 to 15, so the 1 that the getter adds is taken off again.
  s += " UserID: 0x" + IntToHexText(TransmitReportUserID(report) - 1, 1);
  s += " Scrambler: 0x" + IntToHexText(TransmitReportScrambler(report, false), 1);
  s += " BufferPtr: 0x" + IntToHexText(TransmitReportBufferPtr(report), 5);
  return s;
}

std::string TransmitReportValuesToText(const TTransmitReport& report) {
  std::string s = " Values: ";
  if (TransmitReportIsMessage(report)) s += TransmitReportGetText(report) + "=";
  const bool as_integer = TransmitReportIsType74(report) || TransmitReportIsDebug(report) ||
                          TransmitReportIsType7D(report);
  const std::string_view values = report.ValueBytes();
  for (int i = 0; i < StoredValueCount(report); ++i) {
    if (i > 0) s += "; ";
    s += "0x";
    // Integer kinds print as a number, the others in wire order: 0x1122334455667788 shows as
    // 1122334455667788 or as 8877665544332211.
    s += as_integer ? IntToHexText(report.Value(i), 16) : BytesToHex(values.substr(8 * i, 8));
  }
  return s;
}

std::string TransmitReportDump(const TTransmitReport& report, bool scrambler_in_flags) {
  return TransmitReportHeaderToText(report, scrambler_in_flags) +
         TransmitReportValuesToText(report);
}

std::string TransmitReportToText(const TTransmitReport& report) {
  if (TransmitReportIsEmpty(report)) return {};
  // Without the magic the columns would be meaningless, so the stored bytes are shown as plain
  // hex.
  if (!TransmitReportMagicOK(report)) return BytesToHex(TransmitReportToString(report));

  std::string s = BytesToHex(report.Magic()) + " " + IntToHexText(report.Type(), 2) + " " +
                  IntToHexText(report.ValueCount(), 2) + " ";
  std::string word;
  if (TransmitReportIsNVS(report)) {
    word = static_cast<char>(TransmitReportNVSKey(report));
    word += " " + std::to_string(TransmitReportNVSIndex(report));
  } else if (TransmitReportIsMessage(report)) {
    word = "x" + IntToHexText(report.Word(), 4);
  } else if (TransmitReportIsStatus(report)) {
    word = "x" + IntToHexText(report.Word(), 2);
  } else {
    word = std::to_string(report.Word());
  }
  // Right-aligns the word column to five characters, the width of 65535 and of an "x7030" style
  // code; "i 1" gets two blanks in front.
  if (word.size() < 5) word.insert(0, 5 - word.size(), ' ');
  s += word + " ";
  s += IntToHexText(report.Flags(), 8) + " " + IntToHexText(TransmitReportCheckSum(report), 2) +
       " " + IntToHexText(TransmitReportUserID(report) - 1, 1) + " " +
       IntToHexText(TransmitReportScrambler(report, false), 1) + " " +
       IntToHexText(TransmitReportBufferPtr(report), 5) + " ";

  const int count = StoredValueCount(report);
  if (TransmitReportIsType7D(report)) {
    for (int i = 0; i < count; ++i) {
      const uint64_t v = report.Value(i);
      s += IntToHexText(v & 0xFFFFFFFFu, 8) + " " + IntToHexText(v >> 32, 8) + " ";
    }
  } else if (count > 0) {
    s += BytesToHex(report.ValueBytes());
    // Measurements of type 0x60 to 0x6F show their hex only, without floats.
    if (report.Type() < 0x60) {
      s += "   ";
      for (int i = 0; i < count; ++i) {
        s += FloatToStrGeneral(TransmitReportValueFloat(report, i)) + " ";
      }
    }
  }
  return s;
}

// ---- The board password ----------------------------------------------------------------------

namespace {

constexpr std::string_view kHiddenValues = "********";

// What makes a record the password answer; records and raw bytes are judged by this one rule.
bool IsPasswordAnswerFields(uint8_t type, uint8_t key, uint8_t index) {
  return type == kTrNVS && key == kNVSKeyI && index == 1;
}

// The [begin, end) ranges of bytes that hold values of a password answer. A header is found by
// its magic and fields; the magic may be cut by the start of before + bytes. The value count is
// taken as the header gives it (never more than a record holds), so a damaged answer is hidden
// as far as it could reach.
std::vector<std::pair<size_t, size_t>> SecretRanges(std::string_view bytes,
                                                    std::string_view before) {
  // A record that starts a whole record or more in front of the run cannot reach into it.
  before = before.substr(before.size() - std::min<size_t>(before.size(), kTransmitReportMaxSize));
  // Both runs are joined so that a header lying across their border is found like any other.
  // Positions count from the start of before until offset is taken off at the end.
  std::string s;
  s.reserve(before.size() + bytes.size());
  s.append(before);
  s.append(bytes);
  const auto n = static_cast<std::ptrdiff_t>(s.size());
  const auto offset = static_cast<std::ptrdiff_t>(before.size());
  const auto magic = static_cast<std::ptrdiff_t>(kTransmitReportMagic.size());
  std::vector<std::pair<size_t, size_t>> ranges;
  // h is the possible start of a header and may be as low as -3, when up to three magic bytes were
  // cut off. The fields at h + 4 to h + 7 are then still at index 1 or above, and the loop bound
  // keeps them inside s.
  for (std::ptrdiff_t h = 1 - magic; h + 8 <= n; ++h) {
    bool magic_ok = true;
    // Only the magic bytes that are present are compared. At h = -3 that is just the final '2',
    // and the fields decide the rest, so doubtful bytes are hidden rather than shown.
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(h, 0); i < h + magic && magic_ok; ++i) {
      magic_ok = s[static_cast<size_t>(i)] == kTransmitReportMagic[static_cast<size_t>(i - h)];
    }
    const auto at = [&](std::ptrdiff_t i) { return ByteAt(s, static_cast<size_t>(h + i)); };
    if (!magic_ok || !IsPasswordAnswerFields(at(4), at(6), at(7))) continue;
    const int count = std::min<int>(at(5), kTransmitReportMaxValues);
    // The values are clipped to the part inside bytes. With 20 bytes in before, a header at its
    // start and count 2, the values span 16 to 32 of s, which gives the range 0 to 12 of bytes if
    // that many are there.
    const std::ptrdiff_t begin = std::max(h + kTransmitReportHeaderSize, offset);
    const std::ptrdiff_t end = std::min(h + kTransmitReportHeaderSize + 8 * count, n);
    if (begin < end) {
      ranges.emplace_back(static_cast<size_t>(begin - offset), static_cast<size_t>(end - offset));
    }
  }
  return ranges;
}

// Takes both letter cases; -1 tells the caller that the hex text ends here.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Every hidden byte of bytes as two '*' in its hex text.
void HideInHex(std::string& hex, std::string_view bytes, std::string_view before) {
  for (const auto& [begin, end] : SecretRanges(bytes, before)) {
    std::fill(hex.begin() + static_cast<std::ptrdiff_t>(2 * begin),
              hex.begin() + static_cast<std::ptrdiff_t>(2 * end), '*');
  }
}

}  // namespace

bool TransmitReportIsPasswordAnswer(const TTransmitReport& report) {
  // The word is little-endian, so its low and high byte are record bytes 6 and 7, the same two
  // that SecretRanges reads from raw data.
  return IsPasswordAnswerFields(report.Type(), static_cast<uint8_t>(report.Word() & 0xFF),
                                static_cast<uint8_t>(report.Word() >> 8));
}

std::string TransmitReportHideSecrets(std::string_view bytes, std::string_view before) {
  std::string out(bytes);
  for (const auto& [begin, end] : SecretRanges(bytes, before)) {
    // One '*' replaces one byte, so length and offsets stay those of the input.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(begin),
              out.begin() + static_cast<std::ptrdiff_t>(end), '*');
  }
  return out;
}

std::string TransmitReportSafeHex(std::string_view bytes, std::string_view before) {
  std::string hex = BytesToHex(bytes);
  // The ranges come from the raw bytes, not from the digits, so this has to follow the full
  // conversion.
  HideInHex(hex, bytes, before);
  return hex;
}

std::string TransmitReportSafeDump(const TTransmitReport& report, bool scrambler_in_flags) {
  if (!TransmitReportIsPasswordAnswer(report)) {
    return TransmitReportDump(report, scrambler_in_flags);
  }
  // The mask has a fixed length and so does not show how many values the answer held.
  return TransmitReportHeaderToText(report, scrambler_in_flags) +
         " Values: " + std::string(kHiddenValues);
}

std::string TransmitReportSafeText(const TTransmitReport& report) {
  const std::string text = TransmitReportToText(report);
  if (!TransmitReportIsPasswordAnswer(report)) return text;
  TTransmitReport head = report;
  // With no values the same formatter gives just the part before them, and its length tells where
  // to cut the full text. This needs the values to stay last on the line and the count column to
  // keep its width. The printed count is still the real one, since the cut is made in the full
  // text.
  head.SetValueCount(0);
  return text.substr(0, TransmitReportToText(head).size()) + std::string(kHiddenValues);
}

std::string TransmitReportSafeRecordHex(std::string_view hex_from_type) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex_from_type.size(); i += 2) {
    const int high = HexDigitValue(hex_from_type[i]);
    const int low = HexDigitValue(hex_from_type[i + 1]);
    // Decoding stops at the first pair that is not hex; the bytes read up to there are still
    // judged.
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  std::string out(hex_from_type);
  // The text leaves the magic out: it is put back in front for the header to be recognised.
  HideInHex(out, bytes, kTransmitReportMagic);
  return out;
}

}  // namespace qv
