/*
 * Checks how binary records are parsed, queried, built and turned into text. Small helpers
 * assemble the input byte by byte, so the expected layout does not depend on the code under test;
 * a record then goes through TransmitReportFromString, and its fields, upload bytes and log texts
 * are compared with fixed values. Later tests cover the masking of the password in logs and feed
 * random bytes through the same functions. Tests whose texts depend on the default format settings
 * use the fixture that resets them.
 */
#include "devicelib/transmit_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "devicelib/format_settings.h"
#include "devicelib/text_utils.h"
#include "tests/support/byte_strings.h"

namespace qv {
namespace {

// Wire bytes assembled by hand, least significant byte first.
std::string LE(uint64_t v, int size) {
  std::string s;
  // Shifting, rather than copying memory, gives the same bytes on a host of any byte order:
  // LE(0x7F21, 2) is 21 7F.
  for (int i = 0; i < size; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// Lays out the 16 header bytes: magic 4, type 1, count 1, word 2, flags 4, pointer word 4. The
// count is written as given and no values are added, so a test can claim values that do not
// follow.
std::string Header(uint8_t type, uint8_t count, uint16_t word = 0, uint32_t flags = 0,
                   uint32_t ptr = 0, std::string_view magic = "ZRV2") {
  std::string s(magic);
  s.push_back(static_cast<char>(type));
  s.push_back(static_cast<char>(count));
  return s + LE(word, 2) + LE(flags, 4) + LE(ptr, 4);
}

// A length-prefixed text padded to whole values.
std::string Payload(std::string_view text) {
  // The length has a single byte, so it is only true for texts of up to 255 bytes.
  std::string s(1, static_cast<char>(text.size()));
  s.append(text);
  // Rounds up to the next multiple of 8: "abc" takes 4 bytes with its length and grows to 8, while
  // an 8-byte text takes 9 and grows to 16.
  s.resize((s.size() + 7) / 8 * 8, '\0');
  return s;
}

// The count is derived from the length of the values, so these must come in whole groups of 8
// bytes. A shorter tail would be appended without being counted.
std::string Record(uint8_t type, uint16_t word, std::string_view values, uint32_t flags = 0,
                   uint32_t ptr = 0) {
  return Header(type, static_cast<uint8_t>(values.size() / 8), word, flags, ptr) +
         std::string(values);
}

TTransmitReport Parse(const std::string& bytes) {
  TTransmitReport r;
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. After
  // a failed parse the calling test goes on with whatever the record then holds.
  EXPECT_TRUE(TransmitReportFromString(r, bytes, false)) << "record did not parse";
  return r;
}

using test::Bytes;

class TransmitReportText : public ::testing::Test {
 protected:
  // The default settings are shared by the whole process, so a separator left behind by another
  // test could change decimals such as the 1.5 expected in a log line.
  void SetUp() override { SetDefaultFormatSettings(TFormatSettings{}); }
};

TEST(TransmitReport, ParsesHeadersAndValues) {
  const std::string values24(192, '\x5A');
  struct Case {
    const char* name;
    std::string bytes;
    bool header_only;
    bool valid;
    // The size is 16 + 8 * count, with the count capped at 24: 3 values give 40, 24 give 208, and
    // 25 still give 208. It follows the count in the header even when the values themselves are
    // missing.
    int size;
  } cases[] = {
      {"status header alone", Header('s', 0, 0xFE), false, true, 16},
      {"24 values", Header(0x05, 24) + values24, false, true, 208},
      {"25 values", Header(0x05, 25) + values24 + std::string(8, '\0'), false, false, 208},
      {"wrong magic", Header('s', 0, 0, 0, 0, "ZRV3"), false, false, 16},
      {"values missing", Header('p', 2) + std::string(8, 'a'), false, false, 32},
      {"values missing, header only", Header('p', 3), true, true, 40},
      {"extra bytes after the record", Header('p', 1) + std::string(12, 'b'), false, true, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTransmitReport r;
    EXPECT_EQ(TransmitReportFromString(r, c.bytes, c.header_only), c.valid);
    EXPECT_EQ(TransmitReportSize(r), c.size);
    // Only a complete parse has values to compare with the input. The substr drops bytes behind
    // the record: of the 28 bytes in the last row, 24 belong to it.
    if (c.valid && !c.header_only) {
      EXPECT_EQ(TransmitReportToString(r), c.bytes.substr(0, c.size));
    }
  }

  TTransmitReport status;
  ASSERT_TRUE(TransmitReportFromString(status, Header('s', 0, 0xFE), false));
  EXPECT_TRUE(TransmitReportIsStatus(status));
  EXPECT_TRUE(TransmitReportIsTooManyUsers(status));
  EXPECT_EQ(TransmitReportValuesSize(status), 0);
}

TEST(TransmitReport, ShortInputClearsTheRecord) {
  TTransmitReport r = Parse(Header('p', 1) + Payload("abc"));
  // 15 bytes are one short of a header. The record held a valid message before, so this also shows
  // that a failed parse leaves nothing of the old content behind, not even the magic.
  EXPECT_FALSE(TransmitReportFromString(r, std::string(15, 'Z'), false));
  EXPECT_TRUE(TransmitReportIsEmpty(r));
  EXPECT_EQ(TransmitReportToString(r), "");
  EXPECT_EQ(TransmitReportGetMagic(r), std::string(4, '\0'));
  EXPECT_EQ(r.ValueCount(), 0);
}

TEST(TransmitReport, OversizedCountInAFailedHeaderNeverReachesPastTheRecord) {
  // A header from the wire claiming 255 values: it is kept for the logs, but every size and
  // text stays within the 208 bytes.
  TTransmitReport r;
  EXPECT_FALSE(TransmitReportFromString(r, Header(0x05, 255) + std::string(300, '\x11'), false));
  // The raw count survives, so code that loops over values must not take ValueCount() as its
  // limit; TransmitReportValuesSize gives the number of bytes to go by.
  EXPECT_EQ(r.ValueCount(), 255);
  EXPECT_EQ(TransmitReportSize(r), 208);
  EXPECT_EQ(TransmitReportToString(r).size(), 208u);
  EXPECT_FALSE(TransmitReportDump(r, false).empty());
  EXPECT_FALSE(TransmitReportToText(r).empty());
  // Two code bytes, then the 24 values that fit, 24 * 8 = 192 bytes.
  EXPECT_EQ(TransmitReportToTextReport(r, false).size(), 2u + 192u);
}

TEST(TransmitReport, HeaderOnlyParseLeavesNoStaleValues) {
  TTransmitReport r = Parse(Header('p', 1) + Payload("abc"));
  // The second parse reuses a record that still holds "abc". The header claims one value, so the
  // output has 8 bytes behind it, and these must be zeros and not the old text.
  ASSERT_TRUE(TransmitReportFromString(r, Header('p', 1), true));
  EXPECT_EQ(TransmitReportToString(r), Header('p', 1) + std::string(8, '\0'));
}

TEST(TransmitReport, PointerWordFields) {
  struct Case {
    // The pointer word is packed: bits 0-17 buffer pointer, 18-19 scrambler, 20-23 user, 24-31
    // checksum. 0x12345678 thus splits into 0x05678, 1, 3 and 0x12. The user getter adds one to
    // its field, which makes 4.
    uint32_t ptr;
    uint8_t count;
    // The next pointer lies 4 + 2 * count further on, one step for every 4 bytes of the record,
    // and wraps at 18 or 17 bits. With 3 values the step is 10: 0x1FFFE becomes 0x20008 in 18 bits
    // but 0x00008 in 17. With 24 values it is 52, so 0x3FFFF wraps to 51.
    uint32_t buffer_ptr, next, buffer_ptr17, next17;
    int scrambler, user_id;
    uint8_t checksum;
  } cases[] = {
      {0x12345678, 0, 0x05678, 0x0567C, 0x05678, 0x0567C, 1, 4, 0x12},
      {(1u << 18) - 2, 3, 0x3FFFE, 8, 0x1FFFE, 8, 0, 1, 0x00},
      {0x0001FFFE, 3, 0x1FFFE, 0x20008, 0x1FFFE, 0x00008, 0, 1, 0x00},
      {0xFFFFFFFF, 24, 0x3FFFF, 51, 0x1FFFF, 51, 3, 16, 0xFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ptr);
    TTransmitReport r;
    ASSERT_TRUE(TransmitReportFromString(r, Header(0x05, c.count, 0, 0, c.ptr), true));
    EXPECT_EQ(TransmitReportBufferPtr(r), c.buffer_ptr);
    EXPECT_EQ(TransmitReportNextBufferPtr(r), c.next);
    EXPECT_EQ(TransmitReportBufferPtr17(r), c.buffer_ptr17);
    EXPECT_EQ(TransmitReportNextBufferPtr17(r), c.next17);
    EXPECT_EQ(TransmitReportScrambler(r, false), c.scrambler);
    EXPECT_EQ(TransmitReportUserID(r), c.user_id);
    EXPECT_EQ(TransmitReportCheckSum(r), c.checksum);
  }
}

TEST(TransmitReport, ScramblerAndMeasurementHeader) {
  // Pointer-word scrambler 3; flags bits 0-1 = 2, bits 2-3 = 1.
  TTransmitReport m;
  ASSERT_TRUE(TransmitReportFromString(m, Header(0x05, 0, 0, 0x6, 3u << 18), true));
  EXPECT_EQ(TransmitReportScrambler(m, false), 3);
  EXPECT_EQ(TransmitReportScrambler(m, true), 2);
  EXPECT_EQ(TransmitReportFlagBits23(m), 1);
  // The type is the high byte. The low byte holds, in its upper half, either the pointer-word
  // scrambler (3 gives 0x30) or all four low flag bits (0x6 gives 0x60), so the second form
  // carries bits 2-3 along.
  EXPECT_EQ(TransmitReportMeasHeader(m, false), 0x0530);
  EXPECT_EQ(TransmitReportMeasHeader(m, true), 0x0560);

  TTransmitReport s;
  ASSERT_TRUE(TransmitReportFromString(s, Header('s', 0, 0x20, 0x6, 3u << 18), true));
  // A status record has no measurement header, and 0xFFFF says so although its flags and pointer
  // word are filled in.
  EXPECT_EQ(TransmitReportMeasHeader(s, false), 0xFFFF);
}

TEST(TransmitReport, WordDependentGetters) {
  struct Case {
    uint8_t type;
    uint16_t word;
    // The same word means different things by type. For 'p' it is the message code; for 'x' the
    // low byte is a key letter and the high byte an index, so 0x0362 reads as 'b' (0x62) and 3. On
    // an 's' record that very word must give -1 for both.
    uint16_t message_code;
    // The index getter accepts both letters, the B getter only 'b'. The interval comes from the
    // type and not from the word: -1 marks the 'p', 'x' and 's' records, while 0 is the answer for
    // types 0x0F and 0x6E.
    int nvs_key, nvs_index, nvs_index_b, interval;
    bool key_b, key_i5;
  } cases[] = {
      {'p', 0x7F21, 0x7F21, -1, -1, -1, -1, false, false},
      {'x', 0x0362, 0, 'b', 3, 3, -1, true, false},
      {'x', 0x0569, 0, 'i', 5, -1, -1, false, true},
      {'x', 0x0469, 0, 'i', 4, -1, -1, false, false},
      {'s', 0x0362, 0, -1, -1, -1, -1, false, false},
      {0x00, 7, 0, -1, -1, -1, 1, false, false},
      {0x03, 7, 0, -1, -1, -1, 10, false, false},
      {0x2D, 7, 0, -1, -1, -1, 20000, false, false},
      {0x6E, 7, 0, -1, -1, -1, 0, false, false},
      {0x0F, 7, 0, -1, -1, -1, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.type} << " " << c.word);
    TTransmitReport r;
    ASSERT_TRUE(TransmitReportFromString(r, Header(c.type, 0, c.word), true));
    EXPECT_EQ(TransmitReportMessageCode(r), c.message_code);
    EXPECT_EQ(TransmitReportNVSKey(r), c.nvs_key);
    EXPECT_EQ(TransmitReportNVSIndex(r), c.nvs_index);
    EXPECT_EQ(TransmitReportNVSIndexB(r), c.nvs_index_b);
    EXPECT_EQ(TransmitReportIntervalMs(r), c.interval);
    EXPECT_EQ(TransmitReportIsNVSKeyB(r), c.key_b);
    EXPECT_EQ(TransmitReportIsNVSKeyI5(r), c.key_i5);
  }
}

TEST(TransmitReport, KindTests) {
  using Test = bool (*)(const TTransmitReport&);
  struct Case {
    uint8_t type;
    uint16_t word;
    Test test;
  } cases[] = {
      {0xFF, 0, TransmitReportIsEmpty},
      {0x6F, 0, TransmitReportIsMeasurement},
      {'p', 0, TransmitReportIsMessage},
      {'q', 0, TransmitReportIsType71},
      {'q', 0, TransmitReportIsToolsData},
      {'v', 0, TransmitReportIsToolsData},
      {'r', 0, TransmitReportIsTimestamp},
      {'s', 0, TransmitReportIsStatus},
      {'t', 0, TransmitReportIsType74},
      {'v', 0, TransmitReportIsType76},
      {'w', 0, TransmitReportIsType77},
      {'x', 0, TransmitReportIsNVS},
      {'y', 0, TransmitReportIsJTAG},
      {'z', 0, TransmitReportIsDummy},
      {'}', 0, TransmitReportIsType7D},
      {'~', 0, TransmitReportIsDebug},
      {'s', 0xFF, TransmitReportIsBufferCleared},
      {'s', 0xFE, TransmitReportIsTooManyUsers},
      {'s', 0xFD, TransmitReportIsStatusFD},
      {'s', 0xFC, TransmitReportIsTransmitBufferOverflow},
      {'s', 0xFB, TransmitReportIsStatusFB},
      {'s', 0xEF, TransmitReportIs7020},
  };
  // Every test function is run on each record, so one that accepts too much is caught by the match
  // count. A new kind test has to be added here as well as to the rows above, or its overlaps go
  // unnoticed.
  const Test all[] = {
      TransmitReportIsEmpty,
      TransmitReportIsMeasurement,
      TransmitReportIsMessage,
      TransmitReportIsType71,
      TransmitReportIsTimestamp,
      TransmitReportIsStatus,
      TransmitReportIsType74,
      TransmitReportIsType76,
      TransmitReportIsToolsData,
      TransmitReportIsType77,
      TransmitReportIsNVS,
      TransmitReportIsJTAG,
      TransmitReportIsDummy,
      TransmitReportIsType7D,
      TransmitReportIsDebug,
      TransmitReportIsBufferCleared,
      TransmitReportIsTooManyUsers,
      TransmitReportIsStatusFD,
      TransmitReportIsTransmitBufferOverflow,
      TransmitReportIsStatusFB,
      TransmitReportIs7020,
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.type} << " " << c.word);
    TTransmitReport r;
    TransmitReportFromString(r, Header(c.type, 0, c.word), true);
    EXPECT_TRUE(c.test(r));
    int matches = 0;
    for (Test t : all) matches += t(r) ? 1 : 0;
    // 'q' and 'v' are also tools data; a status record is a status and one status code.
    EXPECT_EQ(matches, (c.type == 'q' || c.type == 'v' || c.type == 's') ? 2 : 1);
  }
  // A status word on a record that is not a status record.
  TTransmitReport p;
  // The status tests have to look at the type before the word, since 0xFF is an ordinary word on a
  // message record.
  TransmitReportFromString(p, Header('p', 0, 0xFF), true);
  EXPECT_FALSE(TransmitReportIsBufferCleared(p));
  EXPECT_FALSE(TransmitReportIs7020(p));
}

TEST(TransmitReport, GetTextByKind) {
  // Three ways to find the text: a length byte followed by that many bytes ('p', 'q'), the whole
  // value area ('v', '}'), or no text at all (0x05, 'w'). A length of 200 with only 7 bytes behind
  // it yields those 7, inner zeros included; the expected string needs its explicit size because a
  // plain literal would end at the first zero.
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"message", Record('p', 0x7001, Payload("abc")), "abc"},
      {"length past the values is cut",
       Record('p', 0x7001, Bytes({200, 'a', 'b', 0, 0, 0, 0, 'c'})), std::string("ab\0\0\0\0c", 7)},
      {"no values", Record('p', 0x7001, ""), ""},
      {"tools", Record('q', 0, Payload("\x01\x02")), "\x01\x02"},
      {"raw tools: whole area", Record('v', 0, "ABCDEFGH"), "ABCDEFGH"},
      {"heartbeat: whole area", Record('}', 0, "12345678"), "12345678"},
      {"measurement", Record(0x05, 0, Payload("abc")), ""},
      {"type 77", Record('w', 0, Payload("abc")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TTransmitReport r = Parse(c.bytes);
    EXPECT_EQ(TransmitReportGetText(r), c.text);
    EXPECT_EQ(TransmitReportMessageText(r), c.text);
  }
}

TEST(TransmitReport, MagicSearch) {
  // The second magic is looked for at offset 8, and 16 bytes must be there. The 15-byte input has
  // the magic in place and still fails on length; the bare header has its magic at offset 0 only.
  EXPECT_TRUE(TransmitReportHasSecondMagic(std::string(8, '\0') + Header('s', 0).substr(0, 8)));
  EXPECT_FALSE(TransmitReportHasSecondMagic(std::string(8, '\0') + "ZRV2" + "123"));  // 15 bytes
  EXPECT_FALSE(TransmitReportHasSecondMagic(Header('s', 0)));

  // A result of 0 means that no value begins with the magic. The next record shows a hit: its
  // values are "12345678" and twice "ZRV2....".
  EXPECT_EQ(TransmitReportFindMagic(Parse(Record('p', 0, Payload("abcdefghijklmnopqrs")))), 0);
  EXPECT_EQ(TransmitReportFindMagic(Parse(Record('p', 0, "12345678ZRV2....ZRV2...."))), 2);
  // The magic must begin a value; inside one it does not count.
  EXPECT_EQ(TransmitReportFindMagic(Parse(Record('p', 0, "1234ZRV212345678"))), 0);
}

TEST(TransmitReport, MagicStartsInAStream) {
  struct Case {
    // Two bytes behind the magic come the type and the count, and a count above 24 rules the place
    // out. While the count has not arrived the place is accepted, so a record split between two
    // reads is not lost. The strings with a count give their size, because a trailing zero byte
    // would otherwise be dropped.
    std::string bytes;
    size_t pos;
    bool starts;
  } cases[] = {
      {"ZRV2", 0, true},                           // the count is not there yet
      {std::string("ZRV2\x01\x18", 6), 0, true},   // 24 values
      {std::string("ZRV2\x01\x19", 6), 0, false},  // 25: no report
      {std::string("xxZRV2\x01\x00", 8), 2, true},
      {"xxZRV2", 1, false},
      {"ZRV", 0, false},
      {"ZRV2", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(EspMagicAt(c.bytes, c.pos), c.starts) << c.bytes;

  // Counts the bytes at the end that could be the start of a magic cut off by the read. A caller
  // has to keep just these and put them in front of the next data: 3 for "ZRV", 2 for "ZR".
  EXPECT_EQ(PartialMagicAtEnd("abcZRV"), 3u);
  EXPECT_EQ(PartialMagicAtEnd("xZR"), 2u);
  EXPECT_EQ(PartialMagicAtEnd("Z"), 1u);
  EXPECT_EQ(PartialMagicAtEnd("ZRV2"), 0u);  // complete: nothing to keep for the next read
  EXPECT_EQ(PartialMagicAtEnd("ZRX"), 0u);
  EXPECT_EQ(PartialMagicAtEnd(""), 0u);
}

TEST(TransmitReport, BuildersMakeMessageRecords) {
  TTransmitReport r;
  // The text gets the prefix "7F21: ", which makes 9 characters. With the length byte that is 10,
  // padded to 16, hence 2 values and 6 zeros. The length stands in a literal of its own below,
  // since the hex escape would otherwise swallow the digits after it.
  MakeErrorTextReport(r, "abc");
  EXPECT_EQ(TransmitReportToString(r), Header('p', 2, 0x7F21) +
                                           "\x09"
                                           "7F21: abc" +
                                           std::string(6, '\0'));

  const std::string users = Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  // Raw bytes are stored like a text: 1 length byte and 16 users make 17, padded to 24, hence 3
  // values and 7 zeros.
  MakeConnectedUsersReport(r, users);
  EXPECT_EQ(TransmitReportToString(r),
            Header('p', 3, 0x7030) + "\x10" + users + std::string(7, '\0'));
  EXPECT_EQ(TransmitReportGetText(r), users);

  // A text too long for the record is cut so that the length byte still tells the truth.
  const std::string long_text(300, 'E');
  MakeErrorTextReport(r, long_text);
  EXPECT_EQ(r.ValueCount(), 24);
  EXPECT_EQ(TransmitReportSize(r), 208);
  // 24 values hold 192 bytes. One goes to the length and 6 to the prefix, which leaves 185
  // characters of the text.
  EXPECT_EQ(TransmitReportGetText(r), "7F21: " + long_text.substr(0, 191 - 6));
  TTransmitReport again;
  EXPECT_TRUE(TransmitReportFromString(again, TransmitReportToString(r), false));

  // The time goes out with its most significant byte first, the reverse of the order in the record
  // header.
  EXPECT_EQ(MakeTimestampMessage(0x01020304), Bytes({'p', 0x16, 1, 2, 3, 4}));
}

// The upload engine compares these byte for byte.
TEST(TransmitReport, ToTextReportOneRowPerRule) {
  const std::string v = "\x01\x02\x03\x04\x05\x06\x07\x08";
  // Each result begins with two code bytes. A message takes them from its word, high byte first,
  // and drops the length byte; measurements use the measurement header and then the raw values. A
  // record that no other rule covers becomes 7F 20, the 20 being the space, followed by the hex of
  // everything behind the magic: 12 header bytes give 24 digits, then come the values.
  struct Case {
    const char* name;
    std::string bytes;
    bool in_flags;
    // Numbers change their order here. The flags of a time stamp are written high byte first, so
    // 0x00ABCDEF ends as 00 AB CD EF. Type 74 keeps the low 32 bits of each value, while the
    // heartbeat writes both halves, the low one first.
    std::string coded;
  } cases[] = {
      {"measurement", Record(0x12, 0, v, 0x0D, 2u << 18), false, "\x12\x20" + v},
      {"measurement, scrambler in flags", Record(0x12, 0, v, 0x0D, 2u << 18), true, "\x12\xD0" + v},
      {"type 77", Record('w', 0, v), false, Bytes({0x79, 0x00}) + v},
      {"time stamp", Record('r', 0, "", 0x00ABCDEF), false,
       Bytes({0x70, 0x16, 0x00, 0xAB, 0xCD, 0xEF})},
      {"message", Record('p', 0x7F51, Payload("hi")), false, "\x7F\x51hi"},
      {"NVS b index 0", Record('x', 0x0062, Payload("nv")), false, "\x79\x01nv"},
      {"NVS b index 4", Record('x', 0x0462, Payload("nv")), false, "\x79\x02nv"},
      {"NVS b index 5: anything else", Record('x', 0x0562, ""), false,
       "\x7F 780062050000000000000000"},
      {"NVS i index 5", Record('x', 0x0569, Payload("hf")), false, "\x70\x19hf"},
      {"NVS i index 4: anything else", Record('x', 0x0469, ""), false,
       "\x7F 780069040000000000000000"},
      {"7020 status", Record('s', 0xEF, "", 0, 1u << 18), false, Bytes({0x70, 0x20, 0xEF, 0x10})},
      {"type 74", Record('t', 0, LE(0x11111111AABBCCDD, 8) + LE(1, 8)), false,
       Bytes({'q', 0x00}) + " AABBCCDD 00000001"},
      {"buffer cleared", Record('s', 0xFF, ""), false, Bytes({0x70, 0x22})},
      {"too many users", Record('s', 0xFE, ""), false, "\x7F\xFAToo many users"},
      {"status FD", Record('s', 0xFD, ""), false, Bytes({0x7E, 0xFE})},
      {"status FB", Record('s', 0xFB, ""), false, Bytes({0x7E, 0xFD})},
      {"transmit buffer overflow", Record('s', 0xFC, ""), false,
       "\x7F\xF2Transmit Buffer Overflow"},
      {"heartbeat", Record('}', 0, LE(0x0000000200000001, 8)), false,
       Bytes({0x7E, 0xFF}) + ";00000001;00000002"},
      {"status F5: anything else", Record('s', 0xF5, ""), false, "\x7F 7300F5000000000000000000"},
      {"dummy: anything else", Record('z', 0x0102, std::string("\xAB\xCD\0\0\0\0\0\x01", 8)), false,
       std::string("\x7F 7A0102010000000000000000ABCD000000000001")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TransmitReportToTextReport(Parse(c.bytes), c.in_flags), c.coded);
  }
}

TEST(TransmitReport, MeasurementFloatsOfLowKindsGetTheirExponentBack) {
  // 1.5 is 3FF8..., 3.0 is 4008...; the board puts other data into bits 2-5 of the top byte.
  const uint64_t one_and_half_packed = 0x03F8000000000000;
  // Here the top byte is 0x54, where a true 3.0 has 0x40. Bit 6 is intact and decides the repair:
  // when it is set, bits 2-5 become zeros (0x54 to 0x40), and when it is clear they become ones
  // (0x03 to 0x3F).
  const uint64_t three_packed = 0x5408000000000000;
  const TTransmitReport low =
      Parse(Record(0x1F, 0, LE(one_and_half_packed, 8) + LE(three_packed, 8)));
  EXPECT_EQ(TransmitReportValueFloat(low, 0), 1.5);
  EXPECT_EQ(TransmitReportValueFloat(low, 1), 3.0);

  // 0x1F above is still repaired, while from type 0x20 the value is used as it came. A repair
  // applied to the wrong side of this border would alter good exponents.
  const TTransmitReport high = Parse(Record(0x20, 0, LE(0x3FF8000000000000, 8)));
  EXPECT_EQ(TransmitReportValueFloat(high, 0), 1.5);
}

TEST_F(TransmitReportText, HeaderText) {
  // The label of the word depends on the type, and for status records on the code as well: 0xFE
  // prints as Status, 0x42 as Header. UserID is the raw field, so the pointer word 0x12345678
  // shows 0x3 here where TransmitReportUserID returns 4.
  struct Case {
    std::string bytes;
    // For measurements this decides whether the flags print as a decimal counter or as hex, 100 or
    // 0x00000064. A time stamp prints the counter in either case, and 4000000000 checks that it is
    // treated as unsigned.
    bool in_flags;
    std::string text;
  } cases[] = {
      {Header('s', 0, 0xFE, 0, 0x12345678), false,
       "Magic: ZRV2 Type: 0x73 ValueCount: 0 Status: 0x00FE Flags: 0x00000000 CheckSum: 0x12 "
       "UserID: 0x3 Scrambler: 0x1 BufferPtr: 0x05678"},
      {Header('s', 0, 0x42), false,
       "Magic: ZRV2 Type: 0x73 ValueCount: 0 Header: 0x0042 Flags: 0x00000000 CheckSum: 0x00 "
       "UserID: 0x0 Scrambler: 0x0 BufferPtr: 0x00000"},
      {Header(0x05, 0, 1234, 100), false,
       "Magic: ZRV2 Type: 0x05 ValueCount: 0 FPGAtime: 1234 100msCounter: 100 CheckSum: 0x00 "
       "UserID: 0x0 Scrambler: 0x0 BufferPtr: 0x00000"},
      {Header(0x05, 0, 1234, 100), true,
       "Magic: ZRV2 Type: 0x05 ValueCount: 0 FPGAtime: 1234 Flags: 0x00000064 CheckSum: 0x00 "
       "UserID: 0x0 Scrambler: 0x0 BufferPtr: 0x00000"},
      {Header('r', 0, 0, 4000000000u), true,
       "Magic: ZRV2 Type: 0x72 ValueCount: 0 FPGAtime: 0 100msCounter: 4000000000 CheckSum: 0x00 "
       "UserID: 0x0 Scrambler: 0x0 BufferPtr: 0x00000"},
      {Header('x', 0, 0x0362), false,
       "Magic: ZRV2 Type: 0x78 ValueCount: 0 NVS b 3 Flags: 0x00000000 CheckSum: 0x00 "
       "UserID: 0x0 Scrambler: 0x0 BufferPtr: 0x00000"},
      {Header('p', 0, 0x7F21, 0xDEADBEEF, 0x00F00000), false,
       "Magic: ZRV2 Type: 0x70 ValueCount: 0 Message: 0x7F21 Flags: 0xDEADBEEF CheckSum: 0x00 "
       "UserID: 0xF Scrambler: 0x0 BufferPtr: 0x00000"},
  };
  for (const auto& c : cases) {
    TTransmitReport r;
    ASSERT_TRUE(TransmitReportFromString(r, c.bytes, true));
    EXPECT_EQ(TransmitReportHeaderToText(r, c.in_flags), c.text);
  }
  EXPECT_EQ(TransmitReportHeaderToText(TTransmitReport(), false), "");
}

TEST_F(TransmitReportText, ValuesTextAndDump) {
  const TTransmitReport message = Parse(Record('p', 0x7001, Payload("hi")));
  // The hex shows the bytes as they lie in the record, length byte first: 02, then 68 69 for "hi".
  EXPECT_EQ(TransmitReportValuesToText(message), " Values: hi=0x0268690000000000");

  const TTransmitReport integers = Parse(Record('t', 0, LE(0x0000000100000002, 8) + LE(5, 8)));
  // Type 74 values are printed as numbers, high digits first, unlike the measurement below, whose
  // 1.5 appears in byte order and so ends in F83F.
  EXPECT_EQ(TransmitReportValuesToText(integers),
            " Values: 0x0000000100000002; 0x0000000000000005");

  const TTransmitReport meas = Parse(Record(0x25, 0, LE(0x3FF8000000000000, 8)));
  EXPECT_EQ(TransmitReportValuesToText(meas), " Values: 0x000000000000F83F");

  EXPECT_EQ(TransmitReportDump(message, false),
            TransmitReportHeaderToText(message, false) + TransmitReportValuesToText(message));
}

TEST_F(TransmitReportText, StreamLogLine) {
  struct Case {
    const char* name;
    std::string bytes;
    // Columns: magic, type, count, word, flags, checksum, user, scrambler, buffer pointer, then
    // the values. The word is a decimal in a field of 5 for measurements and a right-aligned "b 3"
    // or "x7F21" otherwise. Spaces count in the comparison, including the one behind the low
    // measurement's float and behind each heartbeat half.
    std::string line;
  } cases[] = {
      {"low measurement", Record(0x05, 1234, LE(0x03F8000000000000, 8), 0x64, 0x12345678),
       "5A525632 05 01  1234 00000064 12 3 1 05678 000000000000F803   1.5 "},
      {"measurement without float texts", Record(0x65, 7, LE(0x3FF8000000000000, 8)),
       "5A525632 65 01     7 00000000 00 0 0 00000 000000000000F83F"},
      {"heartbeat", Record('}', 0, LE(0x0000000200000001, 8)),
       "5A525632 7D 01     0 00000000 00 0 0 00000 00000001 00000002 "},
      {"NVS", Record('x', 0x0362, ""), "5A525632 78 00   b 3 00000000 00 0 0 00000 "},
      {"status", Record('s', 0xFE, ""), "5A525632 73 00   xFE 00000000 00 0 0 00000 "},
      {"message", Record('p', 0x7F21, Payload("a")),
       "5A525632 70 01 x7F21 00000000 00 0 0 00000 0161000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TransmitReportToText(Parse(c.bytes)), c.line);
  }
  EXPECT_EQ(TransmitReportToText(TTransmitReport()), "");

  TTransmitReport bad;
  const std::string bad_bytes = Header('s', 0, 0xFE, 0, 0, "ABCD");
  EXPECT_FALSE(TransmitReportFromString(bad, bad_bytes, false));
  // With a wrong magic the fields mean nothing, so the line is just the hex of the 16 bytes,
  // without columns.
  EXPECT_EQ(TransmitReportToText(bad),
            "41424344"
            "7300FE000000000000000000");
}

// ---- The board password ----------------------------------------------------------------------

// The answer to reading NVS integer item 1: the password, least significant byte first.
const std::string kPassword = "Pw7!";
// The low byte of the word is the key letter and the high byte the item number. Four characters
// and their length byte pad to 8, so the secret part is bytes 16 to 23 of a 24-byte record.
const std::string kPasswordAnswer = Record('x', 0x0100 | 'i', Payload(kPassword));

// Builds the expected result by overwriting the bytes from begin up to, but not including, end.
// The end may lie past the string, which lets the truncated rows use the same call.
std::string Stars(std::string s, size_t begin, size_t end) {
  for (size_t i = begin; i < end && i < s.size(); ++i) s[i] = '*';
  return s;
}

TEST(TransmitReportSecrets, OnlyTheAnswerOfItemOneCountsAsThePassword) {
  EXPECT_TRUE(TransmitReportIsPasswordAnswer(Parse(kPasswordAnswer)));
  // Each of these differs from the password answer in one respect: the item number, the key letter
  // or the record type. All three have to match before anything is hidden.
  for (const std::string& other :
       {Record('x', 0x0500 | 'i', Payload("feat")), Record('x', 0x0100 | 'b', Payload("fhr")),
        Record('x', 0x0000 | 'i', Payload("serial")), Record('q', 0x0100 | 'i', Payload("tool"))}) {
    EXPECT_FALSE(TransmitReportIsPasswordAnswer(Parse(other))) << BytesToHex(other);
  }
}

TEST(TransmitReportSecrets, ValueBytesOfEveryPasswordAnswerAreHiddenWhereverTheyLie) {
  const std::string& pw = kPasswordAnswer;  // 24 bytes: header, then one value
  const std::string meas = Record(0x01, 0, LE(0x1122334455667788, 8));
  const std::string features = Record('x', 0x0500 | 'i', Payload("feat"));
  // 30 values would claim 240 bytes, more than a record can hold. Hiding stops after 24 of them,
  // at 16 + 192 = 208, and the rest stays readable.
  const std::string damaged = Header('x', 30, 0x0100 | 'i') + std::string(250, 'v');
  struct Case {
    const char* name;
    // Bytes that came just ahead of the run. They only help to find a header that began earlier
    // and are not part of the result: with 18 bytes gone before, the first 6 bytes of the run
    // still belong to the password value.
    std::string before;
    std::string bytes;
    std::string hidden;
  } cases[] = {
      {"the answer alone", "", pw, Stars(pw, 16, 24)},
      {"garbage in front, a record behind", "", "junk" + pw + meas,
       Stars("junk" + pw + meas, 20, 28)},
      {"two answers", "", pw + pw, Stars(Stars(pw + pw, 16, 24), 40, 48)},
      {"other answers and records stay", "", features + meas, features + meas},
      {"cut by the end of the run", "", pw.substr(0, 19), Stars(pw.substr(0, 19), 16, 19)},
      {"the run begins inside the magic", "", pw.substr(2), Stars(pw.substr(2), 14, 22)},
      {"the run begins in the values, the header came before", pw.substr(0, 18),
       pw.substr(18) + meas, Stars(pw.substr(18) + meas, 0, 6)},
      {"a record before the run that ends before it", pw, meas, meas},
      {"a damaged value count hides as much as a record holds", "", damaged,
       Stars(damaged, 16, 208)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TransmitReportHideSecrets(c.bytes, c.before), c.hidden);
    std::string hex = BytesToHex(c.bytes);
    for (size_t i = 0; i < c.hidden.size(); ++i) {
      // Byte i owns the hex digits 2i and 2i + 1. A star already present in the input is no mask,
      // so its digits stay in the expected text.
      if (c.hidden[i] == '*' && c.bytes[i] != '*') hex.replace(2 * i, 2, "**");
    }
    EXPECT_EQ(TransmitReportSafeHex(c.bytes, c.before), hex);
  }
}

TEST(TransmitReportSecrets, RecordFormsForLogsHideThePasswordOnly) {
  const TTransmitReport answer = Parse(kPasswordAnswer);
  EXPECT_EQ(TransmitReportSafeDump(answer, true),
            TransmitReportHeaderToText(answer, true) + " Values: ********");
  EXPECT_EQ(TransmitReportSafeText(answer), "5A525632 78 01   i 1 00000000 00 0 0 00000 ********");
  // The hex text of the record from its type byte on, as the report reader hands it out.
  const std::string hex = BytesToHex(std::string_view(kPasswordAnswer).substr(4));
  // Without the magic the header is 12 bytes, or 24 digits, and stays readable. The 8 value bytes
  // become 16 stars, so the length does not change.
  EXPECT_EQ(TransmitReportSafeRecordHex(hex), hex.substr(0, 24) + std::string(16, '*'));

  const TTransmitReport features = Parse(Record('x', 0x0500 | 'i', Payload("feat")));
  // Any other record must come out exactly like the unmasked form, or the logs would lose data for
  // no reason.
  EXPECT_EQ(TransmitReportSafeDump(features, false), TransmitReportDump(features, false));
  EXPECT_EQ(TransmitReportSafeText(features), TransmitReportToText(features));
  const std::string other_hex = BytesToHex(TransmitReportToString(features).substr(4));
  EXPECT_EQ(TransmitReportSafeRecordHex(other_hex), other_hex);
  // Text that cannot be decoded as hex is handed back unchanged.
  EXPECT_EQ(TransmitReportSafeRecordHex("not hex"), "not hex");
}

// Random wire data through every parse and text function (run under ASan in CI).
TEST_F(TransmitReportText, RandomInputIsHandledSafely) {
  // The seed is fixed so that a failing round can be repeated. Lengths up to 300 go well past the
  // 208 bytes of the largest record.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> length(0, 300);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 20000; ++round) {
    std::string s(length(rng), '\0');
    for (char& c : s) c = static_cast<char>(byte(rng));
    // Most inputs carry the magic, so that valid records and their texts are reached too.
    if (round % 4 != 0 && s.size() >= 4) s.replace(0, 4, "ZRV2");
    // Counts from 0 to 25 keep most of these records within the limit and still include the first
    // count that is too large.
    if (round % 8 == 1 && s.size() >= 6) s[5] = static_cast<char>(byte(rng) % 26);

    for (bool header_only : {false, true}) {
      TTransmitReport r;
      const bool ok = TransmitReportFromString(r, s, header_only);
      const std::string bytes = TransmitReportToString(r);
      ASSERT_LE(bytes.size(), 208u);
      // A header-only parse fills the values with zeros, so only a full parse can equal the input.
      if (ok && !header_only && !TransmitReportIsEmpty(r)) {
        ASSERT_EQ(bytes, s.substr(0, TransmitReportSize(r)));
      }
      for (bool in_flags : {false, true}) {
        // The hex form is the longest seen above: 2 code bytes and two digits for each of the 204
        // bytes behind the magic, 410 in all.
        ASSERT_LE(TransmitReportToTextReport(r, in_flags).size(), 512u);
        // The results of this and the other bare calls are dropped on purpose; they are made so
        // that a bad memory access shows up.
        TransmitReportDump(r, in_flags);
        TransmitReportMeasHeader(r, in_flags);
      }
      TransmitReportToText(r);
      ASSERT_LE(TransmitReportGetText(r).size(), 192u);
      ASSERT_LE(TransmitReportFindMagic(r), 24);
      TransmitReportNextBufferPtr(r);
      TransmitReportNextBufferPtr17(r);
      // The limit comes from the size in bytes, which is capped, and not from ValueCount(), which
      // may be as high as 255.
      for (int i = 0; i < TransmitReportValuesSize(r) / 8; ++i) TransmitReportValueFloat(r, i);
    }
    TransmitReportHasSecondMagic(s);
    const std::string_view half = std::string_view(s).substr(0, s.size() / 2);
    // The first half plays the bytes that came before, so the cut can fall inside a magic, a
    // header or the values. Masking replaces bytes and must keep the length.
    ASSERT_EQ(TransmitReportHideSecrets(std::string_view(s).substr(half.size()), half).size(),
              s.size() - half.size());
    ASSERT_EQ(TransmitReportSafeHex(s).size(), 2 * s.size());
    ASSERT_EQ(TransmitReportSafeRecordHex(BytesToHex(s)).size(), 2 * s.size());
    TTransmitReport e;
    // Whatever bytes go in, including none or more than fit, the builders must produce a record
    // that parses again.
    MakeErrorTextReport(e, s);
    ASSERT_TRUE(TransmitReportFromString(e, TransmitReportToString(e), false));
    MakeConnectedUsersReport(e, s);
    ASSERT_TRUE(TransmitReportFromString(e, TransmitReportToString(e), false));
  }
}

}  // namespace
}  // namespace qv
