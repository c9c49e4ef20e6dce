/*
 * Checks the decoding of value records and their texts. Raw bytes are decoded into scaled numbers
 * or into demo texts, and pairs of frequency-like values into a factor and a line of text.
 * Expected texts are exact, down to digits, separators and rounding. Some functions take format
 * settings as an argument or from the object, others use the process-wide default, so the tests
 * set whichever applies. Short and damaged input is part of most tables, because the decoders must
 * stop at the last complete item.
 */
#include "devicelib/value_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devicelib/text_utils.h"
#include "tests/devicelib/format_settings_fixture.h"
#include "tests/support/byte_strings.h"

namespace qv {
namespace {

using test::Bytes;
using test::DefaultFormat;
using test::English;
using test::German;

std::string DoubleBytes(double v) {
  std::string s(sizeof v, '\0');
  // Copies the object's bytes, so the result has the byte order of the host, unlike the big-endian
  // groups built with Bytes.
  std::memcpy(s.data(), &v, sizeof v);
  return s;
}

std::array<double, 24> Decode(const std::string& bytes, int32_t divisor) {
  std::array<double, 24> out;
  out.fill(42.0);  // everything must be overwritten
  DecodeScaledValues(out, bytes, divisor);
  return out;
}

// Gives the listed values and zeros for the rest of the 24. The copy does not check its bounds, so
// a longer list must not be passed.
std::array<double, 24> Expect(std::initializer_list<double> head) {
  std::array<double, 24> out{};
  std::copy(head.begin(), head.end(), out.begin());
  return out;
}

TEST(DecodeScaledValues, BigEndianGroupsScaledByTheDivisor) {
  std::string many;
  for (int i = 0; i < 30; ++i) many += Bytes({0, 0, 0, i + 1});
  std::array<double, 24> first24{};
  for (int i = 0; i < 24; ++i) first24[i] = i + 1;

  // Each 4-byte group is a signed number, high byte first, divided by the divisor: 0x3E8 is 1000,
  // and by 1000 gives 1.0. FF FF FF FF means no value and becomes 0 instead of -1 divided, while
  // FF FF FF FE is a real -2. Slots without a complete group are set to zero, and of the 30 groups
  // only the first 24 are used.
  struct Case {
    const char* name;
    std::string bytes;
    int32_t divisor;
    std::array<double, 24> expected;
  } cases[] = {
      {"value and no-value marker", Bytes({0x00, 0x00, 0x03, 0xE8, 0xFF, 0xFF, 0xFF, 0xFF}), 1000,
       Expect({1.0, 0.0})},
      {"only the marker", Bytes({0xFF, 0xFF, 0xFF, 0xFF}), 1000, Expect({})},
      {"only zero bytes", std::string(12, '\0'), 1000, Expect({})},
      {"empty", "", 1000, Expect({})},
      {"negative value", Bytes({0xFF, 0xFF, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x00}), 2,
       Expect({-1.0, -1073741824.0})},
      {"divisor 0 leaves values unscaled", Bytes({0x00, 0x00, 0x03, 0xE8}), 0, Expect({1000.0})},
      {"negative divisor used as given", Bytes({0x00, 0x00, 0x03, 0xE8}), -10, Expect({-100.0})},
      {"trailing short group ignored", Bytes({0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x07}), 1,
       Expect({5.0})},
      {"at most 24 groups", many, 1, first24},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.bytes, c.divisor), c.expected) << c.name;
}

TEST_F(DefaultFormat, PhaseTextKeepsTheWholePartAndWritesTheFractionAfterIt) {
  // Joining the two parts as text keeps all digits of a large whole part; 9007199254740993 is 2^53
  // + 1, which a double cannot hold. That works only when the signs agree and the fraction is
  // below 1. Otherwise the parts are added, as in 12 and -0.25, which would read 12.25 if joined.
  struct Case {
    int64_t whole;
    double fraction;
    std::string expected;
  } cases[] = {
      {12, 0.25, "12.25"},
      {12, 0.0, "12"},
      {-3, -0.25, "-3.25"},  // sign already in the whole part
      {12, -0.25, "11.75"},  // opposite signs: the sum
      {-3, 0.25, "-2.75"},
      {0, -0.25, "-0.25"},
      {0, 0.5, "0.5"},
      {12, 1e-7, "12.0000001"},                       // the fraction alone would need an exponent
      {12, 0.9999999999999999, "13"},                 // the fraction rounds to 1 at 15 digits
      {2, 1.5, "3.5"},                                // not a fraction: the sum
      {9007199254740993, 0.5, "9007199254740993.5"},  // whole part beyond double precision
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PhaseToText({c.whole, c.fraction}), c.expected) << c.whole << " " << c.fraction;
  }
  EXPECT_DOUBLE_EQ(PhaseToFloat({12, -0.25}), 11.75);

  SetDefaultFormatSettings(German());
  // The two lines take the two different paths, joined parts and sum, and both must use the
  // separator of the default settings.
  EXPECT_EQ(PhaseToText({12, 0.25}), "12,25");
  EXPECT_EQ(PhaseToText({12, -0.25}), "11,75");
}

TEST(FHRItem, FactorFromTheTwoValues) {
  struct Case {
    double v1, v2;
    // Values 100 apart at ten million give 100000, negative when Value2 is the larger. A zero on
    // either side or two equal values give 1, since no useful ratio exists and equal values would
    // mean a division by zero.
    long double expected;
  } cases[] = {
      {10000100.0, 10000000.0, 100000.0L},
      {10000000.0, 10000100.0, -100000.0L},
      {10000100.0, 0.0, 1.0L},
      {0.0, 10000000.0, 1.0L},
      {5.0, 5.0, 1.0L},
  };
  for (const auto& c : cases) {
    TFHRItem item;
    // Starts from a value that no row expects, so a fallback of 1 has to be written and cannot be
    // left over.
    item.Factor = 7.0L;
    item.Value1 = c.v1;
    item.Value2 = c.v2;
    UpdateFHRFactor(item);
    EXPECT_EQ(item.Factor, c.expected) << c.v1 << " " << c.v2;
  }
}

TEST(FHRItem, TextsUseTheGivenSeparator) {
  // Twelve decimals are written, except for an exact zero, which is just "0". A value that rounds
  // to zero loses its minus sign. In the last row 12 digits before the point leave 10 of the 22
  // for the decimals, so the final two are zeros.
  const struct {
    double value;
    bool german;
    const char* text;
  } cases[] = {
      {0.0, false, "0"},
      {1.5, false, "1.500000000000"},
      {-10000100.25, true, "-10000100,250000000000"},
      // The digits of the value itself, not of its shortest text.
      {10000100.123, false, "10000100.122999999672"},
      {10000100.123, true, "10000100,122999999672"},
      {0.1, false, "0.100000000000"},
      {-1e-13, false, "0.000000000000"},
      // At most 22 significant digits; the decimals beyond them are zeros.
      {123456789012.3, false, "123456789012.300003051800"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FHRFloatToText(c.value, c.german ? German() : English()), c.text) << c.text;
  }
  TFHRItem item{10000100.0, 0.0, 1.0L, true};
  // The third field is the flag as 1 or 0. The factor is not part of the text.
  EXPECT_EQ(FHRItemToText(item, German()), "10000100,000000000000;0;1");
  item.Flag = false;
  EXPECT_EQ(FHRItemToText(item, English()), "10000100.000000000000;0;0");
}

TEST(FHRSettings, InitUpdateAndText) {
  TFHRSettings s;
  // Every field is given a value other than its initial one, so that a field left out of the reset
  // would show.
  for (auto& item : s.Items) item = {3.0, 1.0, 9.0L, true};
  s.Trailing = true;
  s.FlagCount = 99;
  InitFHRSettings(s);
  EXPECT_FALSE(s.Trailing);
  for (const auto& item : s.Items) {
    EXPECT_EQ(item.Value1, 0.0);
    EXPECT_EQ(item.Value2, 0.0);
    EXPECT_EQ(item.Factor, 1.0L);
    EXPECT_FALSE(item.Flag);
  }

  // Two of these items carry the flag. Item 23 has a value but no flag and must not be counted,
  // and the factor 3 of item 5 has to be replaced by 1 because its second value is 0.
  s.Items[0] = {10000100.0, 10000000.0, 1.0L, true};
  s.Items[5] = {2.0, 0.0, 3.0L, true};
  s.Items[23] = {1.0, 0.0, 1.0L, false};
  UpdateFHRSettings(s);
  EXPECT_EQ(s.FlagCount, 2);
  EXPECT_EQ(s.Items[0].Factor, 100000.0L);
  EXPECT_EQ(s.Items[5].Factor, 1.0L);

  s.FormatSettings = German();
  const std::string text = FHRSettingsToText(s);
  EXPECT_EQ(text.rfind("10000100,000000000000;10000000,000000000000;1/0;0;0/", 0), 0u) << text;
  EXPECT_NE(text.find("/2,000000000000;0;1/"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("/1,000000000000;0;0")) << text;
  // 24 items need 23 separators, with none behind the last.
  EXPECT_EQ(std::count(text.begin(), text.end(), '/'), 23);
}

TEST_F(DefaultFormat, DemoValuesText) {
  // Four bytes that do not show up in the text, a two-byte code with the high byte first, and the
  // number of doubles that follow. The count of 2 is only an upper limit: with one complete double
  // present, one is printed, and two stray bytes behind it are ignored.
  const std::string head = Bytes({9, 9, 9, 9, 0x12, 0xAB, 2});
  EXPECT_EQ(DemoValuesToText(head + DoubleBytes(1.5) + DoubleBytes(-2.5e-6)), "12AB; 1.5; -2.5E-6");
  EXPECT_EQ(DemoValuesToText(Bytes({9, 9, 9, 9, 0x00, 0x01, 0})), "0001");
  // Short records: only what is really there.
  EXPECT_EQ(DemoValuesToText(head + DoubleBytes(1.5)), "12AB; 1.5");
  EXPECT_EQ(DemoValuesToText(head + DoubleBytes(1.5) + "\x01\x02"), "12AB; 1.5");
  EXPECT_EQ(DemoValuesToText(Bytes({9, 9, 9, 9, 0x12, 0xAB})), "12AB");
  EXPECT_EQ(DemoValuesToText(Bytes({9, 9, 9, 9, 0x12})), "");
  EXPECT_EQ(DemoValuesToText(""), "");
}

TEST(DemoMessageText, ByCode) {
  auto rec = [](int code, const std::string& payload) {
    // The payload begins at offset 7, behind four skipped bytes, the code and one further byte.
    return Bytes({0, 0, 0, 0, code >> 8, code & 0xFF, 0}) + payload;
  };
  // The code selects how the payload is read. 7015 and 7016 take four bytes as an unsigned number,
  // so 00 01 00 00 is 65536, and 7020 takes two bytes as hex; extra bytes are ignored. 7001 joins
  // its text without a separator, and 1234 falls back to hex. If too few bytes are there for the
  // number, only the code is printed.
  struct Case {
    std::string record, expected;
  } cases[] = {
      {rec(0x7001, "started"), "7001started"},
      {rec(0x7015, Bytes({0x00, 0x01, 0x00, 0x00})), "7015; 65536"},
      {rec(0x7016, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x01})), "7016; 4294967295"},
      {rec(0x7020, Bytes({0x0A, 0xBC, 0x99})), "7020; 0ABC"},
      {rec(0x7100, "Kanal 1"), "7100; Kanal 1"},
      {rec(0x7F51, "x"), "7F51; x"},
      {rec(0x1234, Bytes({0x00, 0xFF})), "1234; 00FF"},
      {rec(0x1234, ""), "1234; "},
      // Short payloads and records: nothing is read past the end.
      {rec(0x7015, Bytes({0x00, 0x01, 0x00})), "7015"},
      {rec(0x7020, Bytes({0x0A})), "7020"},
      {Bytes({0, 0, 0, 0, 0x70, 0x01}), "7001"},
      {Bytes({0, 0, 0, 0, 0x70}), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DemoMessageToText(c.record), c.expected) << BytesToHex(c.record);
}

}  // namespace
}  // namespace qv
