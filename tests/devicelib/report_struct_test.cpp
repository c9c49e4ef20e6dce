/*
 * Checks how a report record is filled, read back and turned into text. A setter turns its input
 * into kind, header, length and data bytes, or into an Error record that names the refused size.
 * The accessors decode those bytes by kind, and the dump built from them is cached in the record.
 * Setters drop that cache, so code that writes fields directly must run one before it asks for a
 * new dump.
 */
#include "devicelib/report_struct.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "devicelib/format_settings.h"

namespace qv {
namespace {

// n must not be negative, as the cast would make -1 a huge size; the cases with a negative length
// pass a short string beside it.
std::string Bytes(int n, char fill = 'm') {
  return std::string(static_cast<size_t>(n), fill);
}

// Dump texts contain formatted numbers, so each test starts from default-constructed format
// settings and not from what an earlier test left.
class ReportStructText : public ::testing::Test {
 protected:
  void SetUp() override { SetDefaultFormatSettings(TFormatSettings{}); }
};

// The data area takes 496 bytes, yet the array setters stop at 24 elements: 192 bytes of doubles,
// 384 of phases. Raw double data has no such count limit and may fill the area, provided the
// length is a multiple of 8.
TEST(ReportStruct, LimitsOfTheDataArea) {
  // 25 elements each, so that a count of 25 is backed by data and refused for the limit alone.
  const std::array<double, 25> doubles{};
  const std::array<uint64_t, 25> slots{};
  const std::array<TPhaseValue, 25> phases{};
  struct Case {
    const char* name;
    std::function<void(TQV_ReportStruct&)> set;
    uint8_t kind;
    int32_t length;
    std::string error;  // expected Error text, empty when the data is kept
  } cases[] = {
      {"message of 496", [](auto& r) { ReportStructSetMessage(r, 0x7001, 496, Bytes(496)); },
       rk_Message, 496, ""},
      {"message of 497", [](auto& r) { ReportStructSetMessage(r, 0x7001, 497, Bytes(497)); },
       rk_Error, 0, "Message too long (497)"},
      {"message of negative length",
       [](auto& r) { ReportStructSetMessage(r, 0x7001, -1, Bytes(4)); }, rk_Error, 0,
       "Invalid data len -1"},
      {"message longer than its data",
       [](auto& r) { ReportStructSetMessage(r, 0x7001, 8, Bytes(4)); }, rk_Error, 0,
       "Invalid data len 8"},
      {"doubles of 12 bytes", [](auto& r) { ReportStructSetDoubleData(r, 0x7901, 12, Bytes(12)); },
       rk_Error, 0, "Invalid data len 12"},
      {"doubles of 496 bytes",
       [](auto& r) { ReportStructSetDoubleData(r, 0x7901, 496, Bytes(496)); }, rk_Double, 496, ""},
      {"doubles of 504 bytes",
       [](auto& r) { ReportStructSetDoubleData(r, 0x7901, 504, Bytes(504)); }, rk_Error, 0,
       "Invalid data len 504"},
      {"doubles of negative length",
       [](auto& r) { ReportStructSetDoubleData(r, 0x7901, -8, Bytes(8)); }, rk_Error, 0,
       "Invalid data len -8"},
      {"24 doubles", [&](auto& r) { ReportStructSetDoubles(r, 0x0512, 24, doubles); }, rk_Double,
       192, ""},
      {"25 doubles", [&](auto& r) { ReportStructSetDoubles(r, 0x0512, 25, doubles); }, rk_Error, 0,
       "Invalid data len 200"},
      {"-1 doubles", [&](auto& r) { ReportStructSetDoubles(r, 0x0512, -1, doubles); }, rk_Error, 0,
       "Invalid data len -8"},
      {"more doubles than given",
       [&](auto& r) { ReportStructSetDoubles(r, 0x0512, 3, std::span(doubles).first(2)); },
       rk_Error, 0, "Invalid data len 24"},
      {"24 int slots", [&](auto& r) { ReportStructSetInt32Values(r, 0x7EFF, 24, slots); }, rk_Int32,
       192, ""},
      {"25 int slots", [&](auto& r) { ReportStructSetInt32Values(r, 0x7EFF, 25, slots); }, rk_Error,
       0, "Invalid data len 200"},
      {"24 phases", [&](auto& r) { ReportStructSetPhases(r, 0x0100, 24, phases); }, rk_Phase, 384,
       ""},
      {"25 phases", [&](auto& r) { ReportStructSetPhases(r, 0x0100, 25, phases); }, rk_Error, 0,
       "Invalid data len 400"},
      {"-1 phases", [&](auto& r) { ReportStructSetPhases(r, 0x0100, -1, phases); }, rk_Error, 0,
       "Invalid data len -16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TQV_ReportStruct r;
    c.set(r);
    EXPECT_EQ(ReportStructKind(r), c.kind);
    if (c.error.empty()) {
      EXPECT_EQ(r.Length, c.length);
      EXPECT_EQ(ReportStructData(r).size(), static_cast<size_t>(c.length));
    } else {
      EXPECT_EQ(r.Result, QV_Err_BadFormat);
      // The text gives the size in bytes, not the count: 25 phases are 25 * 16 = 400.
      EXPECT_EQ(ReportStructErrorText(r), c.error);
    }
  }
}

// One byte over the limit also costs the caller's result code: the record then holds
// QV_Err_BadFormat and a text about the length.
TEST(ReportStruct, ErrorTexts) {
  TQV_ReportStruct r;
  ReportStructSetError(r, QV_DeviceNotConnected, Bytes(496, 'e'));
  EXPECT_EQ(r.Result, QV_DeviceNotConnected);
  EXPECT_EQ(ReportStructErrorText(r), Bytes(496, 'e'));

  ReportStructSetError(r, QV_DeviceNotConnected, Bytes(497, 'e'));
  EXPECT_EQ(r.Result, QV_Err_BadFormat);
  EXPECT_EQ(ReportStructErrorText(r), "Error text too long (497)");

  ReportStructSetMessage(r, 0x7001, 3, "abc");
  EXPECT_EQ(ReportStructErrorText(r), "");  // only an Error record has one
  EXPECT_EQ(ReportStructData(r), "abc");
}

// A text left in place would describe the previous content. The last entry takes the refused path,
// 600 bytes being over the limit, and that path must empty the texts too.
TEST(ReportStruct, EverySetterEmptiesBothTexts) {
  const std::array<double, 1> d{1.0};
  const std::array<uint64_t, 1> s{1};
  const std::array<TPhaseValue, 1> p{};
  const std::function<void(TQV_ReportStruct&)> setters[] = {
      [](auto& r) { ReportStructSetError(r, QV_System_Err, "x"); },
      [](auto& r) { ReportStructSetMessage(r, 0x7001, 1, "x"); },
      [](auto& r) { ReportStructSetMessage7016(r, 5); },
      [](auto& r) { ReportStructSetDoubleData(r, 0x7901, 8, Bytes(8)); },
      [&](auto& r) { ReportStructSetDoubles(r, 1, 1, d); },
      [&](auto& r) { ReportStructSetInt32Values(r, 1, 1, s); },
      [&](auto& r) { ReportStructSetPhases(r, 1, 1, p); },
      [](auto& r) { ReportStructSetMessage(r, 0x7001, 600, Bytes(600)); },  // made an Error
  };
  for (const auto& set : setters) {
    TQV_ReportStruct r;
    r.DumpText = "stale";
    r.SecondText = "stale";
    set(r);
    EXPECT_EQ(r.DumpText, "");
    EXPECT_EQ(r.SecondText, "");
  }
  TQV_ReportStruct r;
  r.DumpText = "stale";
  r.SecondText = "kept";
  // The time is part of the dump, so only DumpText is dropped.
  ReportStructSetTime(r, 42);
  EXPECT_EQ(r.Time, 42);
  EXPECT_EQ(r.DumpText, "");
  EXPECT_EQ(r.SecondText, "kept");
}

TEST(ReportStruct, ClearAndKindTexts) {
  TQV_ReportStruct r;
  ReportStructSetMessage(r, 0x7001, 3, "abc");
  ReportStructSetTime(r, 9);
  r.SecondText = "x";
  ReportStructToText(r);
  ReportStructClear(r);
  EXPECT_EQ(r.Kind, rk_None);
  EXPECT_EQ(r.Header, 0);
  EXPECT_EQ(r.Length, 0);
  EXPECT_EQ(r.Time, 0);
  EXPECT_EQ(r.Data[0], 0);
  EXPECT_EQ(r.DumpText, "");
  EXPECT_EQ(r.SecondText, "");

  const char* texts[] = {"None", "Error", "Message", "Phase", "Double", "Int32", ""};
  // Kinds 0 to 5 have names; 6, the first value past them, gives an empty text like 255.
  for (uint8_t k = 0; k < 7; ++k) EXPECT_EQ(ReportKindToText(k), texts[k]);
  EXPECT_EQ(ReportKindToText(255), "");
}

// The leading words are read high byte first: 12 34 56 gives 0x1234. With too few bytes the result
// is all ones, which real FF bytes would give too, so the length must decide.
TEST(ReportStruct, LeadingDataWordsAndValueCounts) {
  TQV_ReportStruct r;
  ReportStructSetMessage(r, 0x7020, 1, "\x12");
  EXPECT_EQ(ReportStructData16(r), 0xFFFF);
  ReportStructSetMessage(r, 0x7020, 3, "\x12\x34\x56");
  EXPECT_EQ(ReportStructData16(r), 0x1234);
  EXPECT_EQ(ReportStructData32(r), 0xFFFFFFFFu);
  ReportStructSetMessage7016(r, 0x01020304);
  EXPECT_EQ(r.Header, 0x7016);
  EXPECT_EQ(ReportStructData(r), "\x01\x02\x03\x04");
  EXPECT_EQ(ReportStructData32(r), 0x01020304u);
  EXPECT_EQ(ReportStructValueCount(r), 0);  // a message has no values

  // The count follows from kind and length: bytes divided by 16, 8 or 4 for phase, double and
  // int32. A length that is no whole multiple gives 0, not a rounded count, so 40 bytes of phases,
  // 2.5 values, count as 0.
  struct Case {
    uint8_t kind;
    int32_t length;
    int count;
  } cases[] = {
      {rk_Phase, 40, 0}, {rk_Phase, 32, 2}, {rk_Double, 24, 3}, {rk_Double, 12, 0},
      {rk_Int32, 16, 4}, {rk_Int32, 6, 0},  {rk_Error, 16, 0},  {rk_Phase, 0, 0},
  };
  for (const auto& c : cases) {
    TQV_ReportStruct v;
    v.Kind = c.kind;
    v.Length = c.length;
    EXPECT_EQ(ReportStructValueCount(v), c.count) << int{c.kind} << " " << c.length;
  }
}

TEST(ReportStruct, ValuesReadBackAsStored) {
  TQV_ReportStruct r;
  const std::array<TPhaseValue, 2> phases{{{-12, 0.25}, {1LL << 40, -0.5}}};
  ReportStructSetPhases(r, 0x0100, 2, phases);
  EXPECT_EQ(ReportStructPhase(r, 1).Whole, 1LL << 40);
  EXPECT_EQ(ReportStructPhase(r, 1).Fraction, -0.5);
  EXPECT_EQ(ReportStructPhase(r, 0).Whole, -12);

  // One slot carries two 32-bit values, low half first, so 0x0000000200000001 reads back as 1,
  // then 2.
  const std::array<uint64_t, 1> slot{0x0000000200000001};
  ReportStructSetInt32Values(r, 0x7EFF, 1, slot);
  EXPECT_EQ(ReportStructValueCount(r), 2);
  EXPECT_EQ(ReportStructInt32(r, 0), 1u);
  EXPECT_EQ(ReportStructInt32(r, 1), 2u);

  // Double data from the wire is little-endian, the same form the float setter stores.
  ReportStructSetDoubleData(r, 0x7901, 8, std::string("\0\0\0\0\0\0\xF8\x3F", 8));
  // 1.5 is 0x3FF8000000000000, so F8 3F are the last two of the eight bytes. The explicit length 8
  // keeps the string constructor from stopping at the first NUL.
  EXPECT_EQ(ReportStructDouble(r, 0), 1.5);
}

// The form of the data depends on kind, length and header: the messages of 2 and 4 bytes here
// appear as one 0x number, 0x7001 and 0x7FF4 as plain text, 0x7F21 as hex digits without a prefix.
// An Error dump shows neither time nor header.
TEST_F(ReportStructText, DumpTexts) {
  // One record serves all rows, so a setter that failed to drop the cached dump would repeat the
  // text of the row before.
  TQV_ReportStruct r;
  const std::array<TPhaseValue, 2> phases{{{12, 0.25}, {3, 0.0}}};
  const std::array<double, 2> doubles{1.5, -2.0};
  const std::array<uint64_t, 1> slot{0x0000000200000001};
  struct Case {
    const char* name;
    std::function<void(TQV_ReportStruct&)> set;
    std::string text;
  } cases[] = {
      {"none", [](auto& r) { ReportStructClear(r); }, ""},
      {"error", [](auto& r) { ReportStructSetError(r, QV_Err_BadFormat, "bad"); },
       "Error " + ResultToText(QV_Err_BadFormat) + ": bad"},
      {"message 7016", [](auto& r) { ReportStructSetMessage7016(r, 0x100); },
       "Message ms=1.234.567 header=0x7016 len=4 0x00000100"},
      {"message of 2 bytes", [](auto& r) { ReportStructSetMessage(r, 0x7020, 2, "\xAB\x10"); },
       "Message ms=1.234.567 header=0x7020 len=2 0xAB10"},
      {"text message", [](auto& r) { ReportStructSetMessage(r, 0x7001, 9, "VERSION x"); },
       "Message ms=1.234.567 header=0x7001 len=9 VERSION x"},
      {"text message from 7FF0", [](auto& r) { ReportStructSetMessage(r, 0x7FF4, 3, "abc"); },
       "Message ms=1.234.567 header=0x7FF4 len=3 abc"},
      {"hex message", [](auto& r) { ReportStructSetMessage(r, 0x7F21, 3, "abc"); },
       "Message ms=1.234.567 header=0x7F21 len=3 616263"},
      {"empty message", [](auto& r) { ReportStructSetMessage(r, 0x7022, 0, ""); },
       "Message ms=1.234.567 header=0x7022 len=0 "},
      {"phases", [&](auto& r) { ReportStructSetPhases(r, 0x0102, 2, phases); },
       "Phase ms=1.234.567 header=0x0102 len=32 Phases:  12.25 3"},
      {"doubles", [&](auto& r) { ReportStructSetDoubles(r, 0x0512, 2, doubles); },
       "Double ms=1.234.567 header=0x0512 len=16 Doubles: 1.5 -2"},
      {"int32", [&](auto& r) { ReportStructSetInt32Values(r, 0x7EFF, 1, slot); },
       "Int32 ms=1.234.567 header=0x7EFF len=8 Int32:   00000001 00000002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(r);
    // Must follow c.set, since ReportStructClear zeroes the time. 1234567 is printed in groups as
    // 1.234.567.
    ReportStructSetTime(r, 1234567);
    EXPECT_EQ(ReportStructToText(r), c.text);
  }
}

TEST_F(ReportStructText, DumpIsCachedUntilTheRecordChanges) {
  TQV_ReportStruct r;
  ReportStructSetMessage(r, 0x7F21, 1, "a");
  const std::string first = ReportStructToText(r);
  r.Header = 0x7F22;  // a direct field change is not seen until a setter runs
  EXPECT_EQ(ReportStructToText(r), first);
  // Drops the cache, so the new dump shows the time and also the header written earlier.
  ReportStructSetTime(r, 1000);
  EXPECT_EQ(ReportStructToText(r), "Message ms=1.000 header=0x7F22 len=1 61");
}

}  // namespace
}  // namespace qv
