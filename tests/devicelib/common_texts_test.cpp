/*
 * Checks the helpers that turn codes, numbers, sizes and raw bytes into text, those that parse,
 * trim and split text, and the lookup of the running program's path. Most tests walk a table of
 * inputs with exact expected texts and print the input when a row fails. Number formatting gets
 * its separators in two ways: some functions take the settings as an argument, others use defaults
 * shared by the whole process, and the tests of the latter run in the DefaultFormat fixture.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "devicelib/device_commands.h"
#include "devicelib/exe_path.h"
#include "devicelib/format_settings.h"
#include "devicelib/text_utils.h"
#include "devicelib/types.h"
#include "tests/devicelib/format_settings_fixture.h"
#include "tests/support/byte_strings.h"
#include "tests/support/fake_programs.h"
#include "tests/support/german_locale.h"

namespace qv {
namespace {

using test::Bytes;
using test::DefaultFormat;
using test::English;
using test::German;

TEST(EnumerationTexts, KnownValuesAndEveryFallBack) {
  // The function pointer lets one table cover several converters, whose answers to unknown values
  // differ: a fixed phrase for results, the bare number for device types, an empty text for peer
  // and FPGA types, and "unknown 8" for command types.
  struct Case {
    std::string (*fn)(uint8_t);
    uint8_t value;
    std::string expected;
  } cases[] = {
      {ResultToText, 0, "QV_No_Err"},
      {ResultToText, 1, "QV_No_Err"},
      {ResultToText, 2, "QV_No_Err_Recovered"},
      {ResultToText, 16, "QV_Err_Exception"},
      {ResultToText, 36, "QV_Err_RequestTimeout"},
      {ResultToText, 45, "QV_BQW_BufferToSmall"},
      {ResultToText, 50, "QV_Err_WatchErrorMsg"},
      {ResultToText, 51, "kein QV_Result"},
      {ResultToText, 255, "kein QV_Result"},
      {DeviceTypeToText, 0, "QV_Serial"},
      {DeviceTypeToText, 3, "QV_Remote"},
      {DeviceTypeToText, 12, "QV_FPGANet"},
      {DeviceTypeToText, 13, "13"},
      {DeviceTypeToText, 200, "200"},
      {PeerTypeToText, 0, "unknown"},
      {PeerTypeToText, 1, "Coldfire"},
      {PeerTypeToText, 2, "ESP"},
      {PeerTypeToText, 3, "BQW"},
      {PeerTypeToText, 4, ""},
      {CmdTypeToText, 0, "none"},
      {CmdTypeToText, 5, "PhaseReset"},
      {CmdTypeToText, 6, "Login"},
      {CmdTypeToText, 7, "readNVS"},
      {CmdTypeToText, 8, "unknown 8"},
      {CmdTypeToText, 9, "unknown 9"},
      {CmdTypeToText, 255, "unknown 255"},
      {FPGATypeToText, 0, "unknown"},
      {FPGATypeToText, 1, "cleared"},
      {FPGATypeToText, 2, "Altera"},
      {FPGATypeToText, 3, "MicroSemi"},
      {FPGATypeToText, 4, ""},
  };
  for (const auto& c : cases) {
    // The cast makes a failure print the number; a uint8_t would be written as a character.
    EXPECT_EQ(c.fn(c.value), c.expected) << int(c.value);
  }
}

TEST(EnumerationTexts, EveryResultCodeHasItsOwnIdentifier) {
  std::set<std::string> seen;
  // Starts at 2 because 0 and 1 share the text QV_No_Err, and ends at 50 because 51 already gives
  // the fallback.
  for (int code = 2; code <= 50; ++code) {
    const std::string text = ResultToText(static_cast<uint8_t>(code));
    // rfind with position 0 can match only at the very start, so this is a prefix test, which the
    // fallback "kein QV_Result" would fail.
    EXPECT_EQ(text.rfind("QV_", 0), 0u) << code;
    EXPECT_TRUE(seen.insert(text).second) << code << " repeats " << text;
  }
  EXPECT_EQ(ResultToText(QV_Err_NoWatch), "QV_Err_NoWatch");
  EXPECT_EQ(ResultToText(QV_DeviceNotFound), "QV_DeviceNotFound");
}

TEST(GroupDigits, GroupsByThreeFromTheRightAndKeepsTheSign) {
  // The sign must not count as a digit: "-123456" has six digits and becomes "-123.456", with no
  // separator right after the minus.
  struct Case {
    std::string in, expected;
  } cases[] = {
      {"", ""},
      {"7", "7"},
      {"999", "999"},
      {"1234", "1.234"},
      {"123456", "123.456"},
      {"1234567", "1.234.567"},
      {"-123", "-123"},
      {"-1234", "-1.234"},
      {"-123456", "-123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(GroupDigits(c.in, '.'), c.expected) << c.in;

  EXPECT_EQ(IntToStrGrouped(999, '.'), "999");
  // The smallest value has no positive counterpart in its own type, so code that negates first and
  // then formats would overflow here.
  EXPECT_EQ(IntToStrGrouped(std::numeric_limits<int32_t>::min(), '.'), "-2.147.483.648");
  EXPECT_EQ(Int64ToStrGrouped(std::numeric_limits<int64_t>::min(), '.'),
            "-9.223.372.036.854.775.808");
  EXPECT_EQ(UInt64ToStrGrouped(1000000, '.'), "1.000.000");
  EXPECT_EQ(UInt64ToStrGrouped(std::numeric_limits<uint64_t>::max(), '.'),
            "18.446.744.073.709.551.615");
  EXPECT_EQ(UInt64ToStr(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

TEST(IntToHexText, PadsToAtLeastTheDigitCount) {
  EXPECT_EQ(IntToHexText(0x1F, 4), "001F");
  // The count is a minimum and never cuts: five digits stay five although two were asked for.
  EXPECT_EQ(IntToHexText(0xABCDE, 2), "ABCDE");
  // Even at width 0 a zero needs one digit, otherwise the text would be empty.
  EXPECT_EQ(IntToHexText(0, 0), "0");
  EXPECT_EQ(IntToHexText(0xFFFFFFFFFFFFFFFFull, 1), "FFFFFFFFFFFFFFFF");
}

TEST_F(DefaultFormat, SizeToTextThresholds) {
  // A unit is left only above 1024 of it. 1024 stays in Bytes, while 1025 / 1024 = 1.00098 gives
  // "1.00 KB"; likewise 1048576 is still "1,024.00 KB" and one byte more is "1.00 MB".
  struct Case {
    int64_t bytes;
    std::string expected;
  } cases[] = {
      {0, "0 Bytes"},
      {-5, "-5 Bytes"},
      {1024, "1024 Bytes"},
      {1025, "1.00 KB"},
      {1536, "1.50 KB"},
      {1152, "1.13 KB"},  // 1.125: the half rounds up
      {1048576, "1,024.00 KB"},
      {1048577, "1.00 MB"},
      {1073741824, "1,024.00 MB"},
      {1073741825, "1.00 GB"},
      {5368709120, "5.00 GB"},
      {1099511627776, "1,024.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeToText(c.bytes), c.expected) << c.bytes;
}

TEST_F(DefaultFormat, SizeAndPercentFollowTheDefaultSeparators) {
  EXPECT_EQ(PercentToText(9.5), "9.50%");
  EXPECT_EQ(PercentToText(100), "100.00%");
  EXPECT_EQ(PercentToText(-0.001), "0.00%");  // no "-0.00"
  // SizeToText and PercentToText take no settings, so this change of the shared defaults is what
  // turns "1,024.00 KB" into "1.024,00 KB".
  SetDefaultFormatSettings(German());
  EXPECT_EQ(SizeToText(1048576), "1.024,00 KB");
  EXPECT_EQ(SizeToText(1536), "1,50 KB");
  EXPECT_EQ(PercentToText(9.5), "9,50%");
}

TEST(ReadLocaleFormatSettings, SeparatorsAndPicturesOfTheEnvironmentLocale) {
  if (!test::ProvideGermanLocale()) GTEST_SKIP() << "locale de_DE.UTF-8 is not available";
  {
    // LC_ALL outranks LANG and the single LC_ variables, so the outcome does not depend on how the
    // machine is set up.
    test::ScopedEnv env("LC_ALL", "de_DE.UTF-8");
    const TFormatSettings fs = ReadLocaleFormatSettings();
    EXPECT_EQ(fs.DecimalSeparator, ',');
    EXPECT_EQ(fs.ThousandSeparator, '.');
    EXPECT_EQ(fs.ShortDateFormat, "dd.mm.yyyy");
    // Minutes are written nn in a picture, because mm already means the month.
    EXPECT_EQ(fs.LongTimeFormat, "hh:nn:ss");
  }
  {
    test::ScopedEnv env("LC_ALL", "C");
    const TFormatSettings fs = ReadLocaleFormatSettings();
    EXPECT_EQ(fs.DecimalSeparator, '.');
    // The C locale defines no thousands separator and writes dates month first, so the comma and
    // the picture that starts with the year are the reader's own fallbacks.
    EXPECT_EQ(fs.ThousandSeparator, ',');
    EXPECT_EQ(fs.ShortDateFormat, "yyyy-mm-dd");
    EXPECT_EQ(fs.LongTimeFormat, "hh:nn:ss");
  }
  // The process's own locale is not touched.
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
}

TEST(FloatToStrGeneral, ShortestTextOfFifteenDigitsWithExponentOnlyAtTheEnds) {
  const TFormatSettings en = English();
  // The value is rounded to 15 significant digits first and the form is chosen after that. 0.1 +
  // 0.2 is 0.30000000000000004 as a double, which rounds to 0.3 once the trailing zeros are gone.
  // 999999999999999.9 has 16 digits and rounds to 1000000000000000, so it needs the exponent form
  // although the value itself is below 1e15.
  struct Case {
    double value;
    std::string expected;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-12.5, "-12.5"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3.0, "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667"},
      {0.00001, "0.00001"},  // exponent -5: still fixed
      {0.000001, "1E-6"},    // exponent -6: scientific
      {1e-7, "1E-7"},
      {-2.5e-6, "-2.5E-6"},
      {123456789012345.0, "123456789012345"},  // 15 digits before the point: fixed
      {1e15, "1E15"},
      {999999999999999.9, "1E15"},  // rounds up into the next decade
      {1.5e20, "1.5E20"},
      {1.7976931348623157e308, "1.79769313486232E308"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStrGeneral(c.value, en), c.expected) << c.value;
  EXPECT_EQ(FloatToStrGeneral(-2.5e-6, German()), "-2,5E-6");
  // The settings change the decimal separator but bring no grouping: 1234.5 does not become
  // "1.234,5".
  EXPECT_EQ(FloatToStrGeneral(1234.5, German()), "1234,5");
}

TEST(FloatToStrFixed, DecimalsAndThousands) {
  EXPECT_EQ(FloatToStrFixed(1234567.891, 2, English(), true), "1,234,567.89");
  EXPECT_EQ(FloatToStrFixed(-1234567.891, 2, German(), true), "-1.234.567,89");
  EXPECT_EQ(FloatToStrFixed(1234.5, 0, English(), true), "1,235");
  EXPECT_EQ(FloatToStrFixed(0.5, 3, English()), "0.500");
  // 1.125 is exact in binary and so a true half; rounding halves to even would give 1.12.
  EXPECT_EQ(FloatToStrFixed(1.125, 2, English()), "1.13");  // halves round away from zero
  EXPECT_EQ(FloatToStrFixed(-1.125, 2, English()), "-1.13");
  // Rounding carries into a fourth digit before the point, so the grouping has to work on the
  // rounded number.
  EXPECT_EQ(FloatToStrFixed(999.995, 2, English(), true), "1,000.00");
  EXPECT_EQ(FloatToStrFixed(0.1, 12, English()), "0.100000000000");
  // A negative value that rounds to zero loses its sign.
  EXPECT_EQ(FloatToStrFixed(-0.004, 2, English()), "0.00");
}

TEST(ByteStrings, HexOfEveryByteValueIsUnsigned) {
  // 0x80 and 0xFF are negative where char is signed and would print as FFFFFF80 and the like if
  // widened without a cast. The leading 0x00 would end a C string at once.
  const std::string bytes = Bytes({0x00, 0x7F, 0x80, 0xFF, 0x0A});
  EXPECT_EQ(BytesToHex(bytes), "007F80FF0A");
  const TByteArray array{0x00, 0x7F, 0x80, 0xFF, 0x0A};
  EXPECT_EQ(ByteArrayToHex(array), "007F80FF0A");
  EXPECT_EQ(ByteArrayToString(array), bytes);
  EXPECT_EQ(BytesToHex(""), "");
  EXPECT_EQ(CopyByteString(bytes), bytes);  // NUL kept
  EXPECT_EQ(CopyByteString(bytes).size(), 5u);
  // 1.0 has the bit pattern 3FF0000000000000, so on a little-endian machine its last two bytes in
  // memory are F0 and 3F.
  EXPECT_EQ(DoubleToHex(1.0), "000000000000F03F");  // memory order, least significant first
  EXPECT_EQ(DoubleToHex(-2.0), "00000000000000C0");
}

TEST(ByteStrings, HexSpacedSeparatesTheFrameHeaderAndShortInputIsSafe) {
  // Blanks follow the second and the fourth byte, and from the fifth on the bytes run together. A
  // blank appears only when another byte follows, so four bytes give "0185 2041" with nothing
  // trailing.
  struct Case {
    std::string in, expected;
  } cases[] = {
      {Bytes({0x01, 0x85, 0x20, 0x41, 0x0A}), "0185 2041 0A"},
      {Bytes({0x01, 0x85, 0x20, 0x41, 0x0A, 0xFF, 0x00}), "0185 2041 0AFF00"},
      {Bytes({0x01, 0x85, 0x20, 0x41}), "0185 2041"},
      {Bytes({0x01, 0x85, 0x20}), "0185 20"},
      {Bytes({0x01, 0x85}), "0185"},
      {Bytes({0xFE}), "FE"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BytesToHexSpaced(c.in), c.expected) << BytesToHex(c.in);
}

TEST(ByteStrings, BigEndianFieldsAndSwaps) {
  // The high byte comes first whatever the byte order of the machine, since the result is a byte
  // string and not a number.
  EXPECT_EQ(WordToBytesBE(0x1234), Bytes({0x12, 0x34}));
  EXPECT_EQ(WordToBytesBE(0x00FF), Bytes({0x00, 0xFF}));
  EXPECT_EQ(LongWordToBytesBE(0x80010203u), Bytes({0x80, 0x01, 0x02, 0x03}));
  EXPECT_EQ(SwapBytes16(0x1234), 0x3412);
  EXPECT_EQ(SwapBytes32(0x12345678u), 0x78563412u);
  EXPECT_EQ(SwapBytes32(SwapBytes32(0xA1B2C3D4u)), 0xA1B2C3D4u);
}

TEST(ReplaceCRLF, EachControlByteOnItsOwn) {
  // CR LF turns into two bars, not one, so the length of the text does not change.
  EXPECT_EQ(ReplaceCRLF("a\r\nb\nc\rd", '|'), "a||b|c|d");
  EXPECT_EQ(ReplaceCRLF("plain", '|'), "plain");
}

TEST(TrimBlanks, DropsBlanksAndControlBytesButNotHighBytes) {
  // The closing NUL is added as a counted string, because a literal would end there during
  // conversion. The blank inside "ab c" has to stay.
  EXPECT_EQ(TrimBlanks(std::string(" \t\x01", 3) + "ab c\r\n" + std::string(1, '\0')), "ab c");
  // 0xA0 and 0xFF are negative as signed char, so a plain comparison with the blank would wrongly
  // trim them.
  EXPECT_EQ(TrimBlanks("\xA0x\xFF"), "\xA0x\xFF");
  EXPECT_EQ(TrimBlanks(" \n "), "");
}

TEST(ParseWhole, TakesOnlyAWholeNumberThatFits) {
  uint16_t v16 = 7;
  EXPECT_TRUE(ParseWhole("7FFF", v16, 16));
  EXPECT_EQ(v16, 0x7FFF);
  // These fail for different reasons: no digit at all, a trailing letter, a leading blank, a plus
  // sign, and hexadecimal 10000, which is 65536 and one too many for 16 bits.
  for (const char* bad : {"", "12x", " 12", "+1", "10000"}) {
    EXPECT_FALSE(ParseWhole(bad, v16, 16)) << bad;
  }
  uint32_t v32 = 0;
  EXPECT_TRUE(ParseWhole("4294967295", v32, 10));
  EXPECT_EQ(v32, 4294967295u);
  // 4294967296 is 2^32, the first value that no longer fits.
  EXPECT_FALSE(ParseWhole("4294967296", v32, 10));
  EXPECT_FALSE(ParseWhole("-1", v32, 10));
}

TEST(SplitString, AppendsPartsAndEmptyItemsBetweenSeparators) {
  using V = std::vector<std::string>;
  // A separator closes an item, and what follows the last one is added only if it is not empty. So
  // "a,,b," gives a, an empty item and b, a lone "," gives one empty item, and an empty text gives
  // none.
  struct Case {
    std::string text, sep;
    V expected;
  } cases[] = {
      {"a,,b,", ",", {"a", "", "b"}},
      {",a", ",", {"", "a"}},
      {"a", ",", {"a"}},
      {"", ",", {}},
      {",", ",", {""}},
      {"1::2::", "::", {"1", "2"}},
      {"a,b", "", {"a,b"}},  // an empty separator never matches
  };
  for (const auto& c : cases) {
    V list;
    EXPECT_TRUE(SplitString(c.text, c.sep, list));
    EXPECT_EQ(list, c.expected) << c.text;
  }
  // Results are appended and the list is not cleared, which is why the loop above makes a new list
  // for each row.
  V list{"kept"};
  SplitString("x,y", ",", list);
  EXPECT_EQ(list, (V{"kept", "x", "y"}));
}

TEST(IsToolsDataCmd, OnlyTheToolsDataRequests) {
  // The accepted second bytes run from 0x38 to 0x3E and then take the even values from 0x40 to
  // 0x48. Bytes after the second make no difference.
  for (int second : {0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x40, 0x42, 0x44, 0x46, 0x48}) {
    EXPECT_TRUE(IsToolsDataCmd(Bytes({0x85, second}))) << second;
    EXPECT_TRUE(IsToolsDataCmd(Bytes({0x85, second, 0x00, 0x01}))) << second;
  }
  // Mostly direct neighbours and gaps of the accepted values, so that a simple range check would
  // fail on 0x3F, 0x41 or 0x43.
  for (int second : {0x37, 0x3F, 0x41, 0x43, 0x49, 0x12}) {
    EXPECT_FALSE(IsToolsDataCmd(Bytes({0x85, second}))) << second;
  }
  EXPECT_FALSE(IsToolsDataCmd(Bytes({0x86, 0x38})));
  EXPECT_FALSE(IsToolsDataCmd(Bytes({0x85})));
  EXPECT_FALSE(IsToolsDataCmd(""));
}

TEST(ExecutablePath, NamesThisTestProgramAndItsFolder) {
  const std::string path = ExecutablePath();
  const std::string folder = ExecutableFolder();
  EXPECT_TRUE(path.ends_with("/common_texts_test")) << path;
  // An ASSERT, because back() on an empty string is undefined.
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  // The folder keeps its closing slash, so callers can append a file name directly.
  EXPECT_EQ(path, folder + "common_texts_test");
}

}  // namespace
}  // namespace qv
