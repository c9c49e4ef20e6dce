// The binary report record of ESP boards: a 16-byte little-endian header ("ZRV2", type, value
// count, word, flags, pointer word) and up to 24 eight-byte values.
//
// The record keeps the wire bytes themselves, so a header or a whole record is copied byte for
// byte; every field is read and written through explicit little-endian accessors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view kTransmitReportMagic = "ZRV2";
inline constexpr int kTransmitReportHeaderSize = 16;
inline constexpr int kTransmitReportMaxValues = 24;
inline constexpr int kTransmitReportMaxSize = 208;

// Record kinds (the type byte); 0x00-0x6F are measurements.
inline constexpr uint8_t kTrMessage = 0x70;    // 'p'
inline constexpr uint8_t kTrType71 = 0x71;     // 'q' tools data
inline constexpr uint8_t kTrTimestamp = 0x72;  // 'r'
inline constexpr uint8_t kTrStatus = 0x73;     // 's'
inline constexpr uint8_t kTrType74 = 0x74;     // 't'
inline constexpr uint8_t kTrType76 = 0x76;     // 'v' raw tools data
inline constexpr uint8_t kTrType77 = 0x77;     // 'w'
inline constexpr uint8_t kTrNVS = 0x78;        // 'x'
inline constexpr uint8_t kTrJTAG = 0x79;       // 'y'
inline constexpr uint8_t kTrDummy = 0x7A;      // 'z'
inline constexpr uint8_t kTrType7D = 0x7D;     // '}' heartbeat
inline constexpr uint8_t kTrDebug = 0x7E;      // '~'
inline constexpr uint8_t kTrEmpty = 0xFF;

// Message codes the transports inject themselves.
inline constexpr uint16_t kTrConnectedUsersCode = 0x7030;
inline constexpr uint16_t kTrErrorTextCode = 0x7F21;

class TTransmitReport {
 public:
  // An empty record.
  TTransmitReport();

  uint8_t Type() const { return bytes_[4]; }
  // As it arrived; a header that failed its check may hold more than 24.
  uint8_t ValueCount() const { return bytes_[5]; }
  uint16_t Word() const;
  // Bytes 8-11: the flags, or the 100 ms counter of a time stamp.
  uint32_t Flags() const;
  uint32_t PointerWord() const;
  // index 0..23.
  uint64_t Value(int index) const;
  // The 8 × ValueCount value bytes (never more than the record holds).
  std::string_view ValueBytes() const;
  std::string_view Magic() const;
  const std::array<uint8_t, kTransmitReportMaxSize>& Bytes() const { return bytes_; }

  void SetMagic();
  void SetType(uint8_t type) { bytes_[4] = type; }
  void SetValueCount(uint8_t count) { bytes_[5] = count; }
  void SetWord(uint16_t word);
  void SetFlags(uint32_t flags);
  void SetPointerWord(uint32_t word);

  // The first 16 bytes of header become the header (header must hold 16).
  void SetHeaderBytes(std::string_view header);
  // Up to 192 bytes into the value area; the rest of it is zeroed.
  void SetValueBytes(std::string_view values);

 private:
  std::array<uint8_t, kTransmitReportMaxSize> bytes_{};
};

// Building and parsing.
void TransmitReportClear(TTransmitReport& report);
// At least 16 bytes: they become the header; it is valid with the magic and at most 24 values.
// Unless header_only, the values follow and must all be present. Fewer than 16 bytes clear the
// record. The value area not filled from s is zeroed.
bool TransmitReportFromString(TTransmitReport& report, std::string_view s, bool header_only);
// The record's 16 + 8 × ValueCount bytes; empty for an empty record.
std::string TransmitReportToString(const TTransmitReport& report);
bool TransmitReportHasSecondMagic(std::string_view s);
// A report may start at pos: the magic "ZRV2", and at most 24 values when the count byte is
// there already. At least 4 bytes must be there.
bool EspMagicAt(std::string_view bytes, size_t pos);
// The longest end of bytes (at most 3) that could begin a magic the next read completes.
size_t PartialMagicAtEnd(std::string_view bytes);
// 1-based number of the first value that begins with the magic, 0 when none.
int TransmitReportFindMagic(const TTransmitReport& report);
// The connected-users table a board answers: four 4-byte entries.
inline constexpr size_t kConnectedUsersTableSize = 16;
// The connected-users table as message 0x7030.
void MakeConnectedUsersReport(TTransmitReport& report, std::string_view users_table);
// "7F21: " + text as message 0x7F21; a text too long for the record is cut.
void MakeErrorTextReport(TTransmitReport& report, std::string_view text);
// 'p', 0x16 and the counter big-endian.
std::string MakeTimestampMessage(uint32_t counter_100ms);

// Field access.
std::string TransmitReportGetMagic(const TTransmitReport& report);
bool TransmitReportMagicOK(const TTransmitReport& report);
int TransmitReportHeaderSize();
int TransmitReportMaxSize();
int TransmitReportValuesSize(const TTransmitReport& report);
int TransmitReportSize(const TTransmitReport& report);
uint32_t TransmitReportBufferPtr(const TTransmitReport& report);
uint32_t TransmitReportNextBufferPtr(const TTransmitReport& report);
uint32_t TransmitReportBufferPtr17(const TTransmitReport& report);
uint32_t TransmitReportNextBufferPtr17(const TTransmitReport& report);
uint8_t TransmitReportCheckSum(const TTransmitReport& report);
// 1..16.
int TransmitReportUserID(const TTransmitReport& report);
int TransmitReportScrambler(const TTransmitReport& report, bool scrambler_in_flags);
int TransmitReportFlagBits23(const TTransmitReport& report);
uint16_t TransmitReportMessageCode(const TTransmitReport& report);
int TransmitReportNVSKey(const TTransmitReport& report);
int TransmitReportNVSIndex(const TTransmitReport& report);
int TransmitReportNVSIndexB(const TTransmitReport& report);
// Milliseconds by a measurement's 4-bit interval code (the low nibble of its type byte); 0 for
// the unused codes 14 and 15.
int MeasurementIntervalMs(unsigned code);
int TransmitReportIntervalMs(const TTransmitReport& report);
uint16_t TransmitReportMeasHeader(const TTransmitReport& report, bool scrambler_in_flags);
std::string TransmitReportGetText(const TTransmitReport& report);
std::string TransmitReportMessageText(const TTransmitReport& report);
// A value as a float; measurement kinds below 0x20 carry other data in four exponent bits,
// which are restored here.
double TransmitReportValueFloat(const TTransmitReport& report, int index);

// Kind tests; the status tests also require a status record.
bool TransmitReportIsEmpty(const TTransmitReport& report);
bool TransmitReportIsMeasurement(const TTransmitReport& report);
bool TransmitReportIsMessage(const TTransmitReport& report);
bool TransmitReportIsType71(const TTransmitReport& report);
bool TransmitReportIsTimestamp(const TTransmitReport& report);
bool TransmitReportIsStatus(const TTransmitReport& report);
bool TransmitReportIsType74(const TTransmitReport& report);
bool TransmitReportIsType76(const TTransmitReport& report);
bool TransmitReportIsToolsData(const TTransmitReport& report);
bool TransmitReportIsType77(const TTransmitReport& report);
bool TransmitReportIsNVS(const TTransmitReport& report);
bool TransmitReportIsJTAG(const TTransmitReport& report);
bool TransmitReportIsDummy(const TTransmitReport& report);
bool TransmitReportIsType7D(const TTransmitReport& report);
bool TransmitReportIsDebug(const TTransmitReport& report);
bool TransmitReportIsBufferCleared(const TTransmitReport& report);
bool TransmitReportIsTooManyUsers(const TTransmitReport& report);
bool TransmitReportIsStatusFD(const TTransmitReport& report);
bool TransmitReportIsTransmitBufferOverflow(const TTransmitReport& report);
bool TransmitReportIsStatusFB(const TTransmitReport& report);
bool TransmitReportIs7020(const TTransmitReport& report);
bool TransmitReportIsNVSKeyB(const TTransmitReport& report);
bool TransmitReportIsNVSKeyI5(const TTransmitReport& report);

// Texts.
// The byte-coded report form of the older text protocol (kind byte, sub-code, data).
std::string TransmitReportToTextReport(const TTransmitReport& report, bool scrambler_in_flags);
std::string TransmitReportHeaderToText(const TTransmitReport& report, bool scrambler_in_flags);
std::string TransmitReportValuesToText(const TTransmitReport& report);
std::string TransmitReportDump(const TTransmitReport& report, bool scrambler_in_flags);
// One stream-log line under the "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values" heading.
std::string TransmitReportToText(const TTransmitReport& report);

// The board password travels as the value of NVS integer item 1: the board's answer to reading
// it (an 'x' record with key 'i' and index 1) carries it in its values, which no log line and no
// error text may show. Every dump of received records or bytes goes through these.
bool TransmitReportIsPasswordAnswer(const TTransmitReport& report);
// A copy of bytes in which the value bytes of every password answer are '*': whole records and
// records cut by either end of the run. before holds the stream bytes just in front of the run,
// so that a record whose header lies there is still recognised.
std::string TransmitReportHideSecrets(std::string_view bytes, std::string_view before = {});
// BytesToHex of bytes with every hidden byte shown as "**".
std::string TransmitReportSafeHex(std::string_view bytes, std::string_view before = {});
// TransmitReportDump and TransmitReportToText with the values of a password answer shown as
// "********".
std::string TransmitReportSafeDump(const TTransmitReport& report, bool scrambler_in_flags);
std::string TransmitReportSafeText(const TTransmitReport& report);
// The hex text of a record from its type byte on (how a record without a report form of its
// own reaches the report reader's caller), with the digits of a password answer's values as
// '*'.
std::string TransmitReportSafeRecordHex(std::string_view hex_from_type);

}  // namespace qv
