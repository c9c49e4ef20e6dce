/*
 * Checks the conversions between dotted IPv4 text, a 32-bit number and a four-byte string. The
 * validity tests are strict about form, while StrToIP is looser: it cuts parts to eight bits,
 * ignores surplus ones and throws on text it can't read. TryStrToIP turns those exceptions into an
 * empty result, and CanonicalIPv4 hands back unchanged what is no valid address. The last test
 * repeats some parsing and number formatting under a German process locale.
 */
#include "devicelib/ipv4.h"

#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>
#include <string>

#include "devicelib/format_settings.h"
#include "tests/support/byte_strings.h"
#include "tests/support/german_locale.h"

namespace qv {
namespace {

using test::Bytes;

// Blanks, tabs and line ends around the address are accepted, inside it they are not. Leading
// zeros are fine, signs are not.
TEST(IsValidIPv4, DottedQuadsOnly) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"192.168.0.1", true},
      {"01.2.3.4", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {" 10.0.0.1 ", true},
      {"\t10.0.0.1\r\n", true},
      {"1..2.3", false},
      {".1.2.3", false},
      {"1.2.3.4.", false},
      {"10.0.0.", false},
      {"1.2.3.4.5", false},
      {"1.2.3", false},
      {"1.2.3.256", false},
      {"256.1.1.1", false},
      {"10.0.0.1a", false},
      {"10.0 .0.1", false},
      {"10.0.0.-1", false},
      {"+1.2.3.4", false},
      {"", false},
      {"   ", false},
      {"1.2.3.4\xA0", false},  // a non-ASCII byte is not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidIPv4(c.text), c.valid) << '"' << c.text << '"';
}

// Digits only, with no trimming, unlike IsValidIPv4: " 1" fails. "-0" fails too although its value
// is in range, and the twenty-digit number must not wrap into it.
TEST(IsByteValue, DecimalZeroTo255) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"0", true},   {"255", true}, {"007", true},   {"256", false},
      {"", false},   {"-1", false}, {"-0", false},   {"+1", false},
      {" 1", false}, {"1a", false}, {"0x1F", false}, {"99999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsByteValue(c.text), c.valid) << '"' << c.text << '"';
}

TEST(IPv4, FirstOctetIsTheLeastSignificantByte) {
  // The sum is 0x0201A8C0: 192 (C0) sits in the lowest byte and 2 in the highest.
  const uint32_t address = 192u | (168u << 8) | (1u << 16) | (2u << 24);
  EXPECT_EQ(IPToStr(address), "192.168.1.2");
  EXPECT_EQ(StrToIP("192.168.1.2"), address);
  EXPECT_EQ(StrToIP(IPToStr(0xFF00FF01u)), 0xFF00FF01u);
  EXPECT_EQ(IPToStr(0), "0.0.0.0");

  const std::string bytes = IPStrToBytes("192.168.1.2");
  EXPECT_EQ(bytes, Bytes({192, 168, 1, 2}));
  EXPECT_EQ(IPBytesToStr(bytes), "192.168.1.2");
  EXPECT_EQ(IPBytesToStr(Bytes({255, 0, 128, 7})), "255.0.128.7");
}

// Each part is reduced modulo 256: 300 is 256 + 44 and leaves 44, -1 leaves 255. A fifth part has
// no effect on the number.
TEST(IPv4, StrToIPKeepsTheLowEightBitsAndIgnoresExtraParts) {
  EXPECT_EQ(StrToIP("1.2.300.4"), 1u | (2u << 8) | (44u << 16) | (4u << 24));
  EXPECT_EQ(StrToIP("1.2.3.4.99"), 1u | (2u << 8) | (3u << 16) | (4u << 24));
  EXPECT_EQ(StrToIP("-1.0.0.1"), 255u | (1u << 24));
}

// Too few parts give out_of_range; a part that is no number gives invalid_argument, and so does
// one too large for the integer conversion.
TEST(IPv4, MalformedTextThrowsAndTheTwinSaysNo) {
  EXPECT_THROW(StrToIP("1.2.3"), std::out_of_range);
  EXPECT_THROW(StrToIP(""), std::out_of_range);
  EXPECT_THROW(StrToIP("1.2.x.4"), std::invalid_argument);
  EXPECT_THROW(StrToIP("1.2. 3.4"), std::invalid_argument);
  EXPECT_THROW(StrToIP("1..3.4"), std::invalid_argument);  // empty part
  EXPECT_THROW(StrToIP("1.2.3.99999999999"), std::invalid_argument);

  for (const char* text : {"1.2.3", "", "1.2.x.4", "1..3.4", "1.2.3.99999999999"}) {
    EXPECT_FALSE(TryStrToIP(text).has_value()) << text;
  }
  EXPECT_EQ(TryStrToIP("10.0.0.1"), 10u | (1u << 24));
}

// Only text that passes as a valid address is rewritten, so 0255 becomes 255 and outer blanks go.
// 256 is kept as typed; cutting it to eight bits would name another host.
TEST(CanonicalIPv4, AnAddressInDottedDecimalWithoutLeadingZerosAnythingElseAsItIs) {
  struct Case {
    std::string text;
    std::string canonical;
  } cases[] = {
      {"127.0.8.10", "127.0.8.10"},
      {"127.0.8.010", "127.0.8.10"},  // not 127.0.8.8, as ping would read it
      {"010.000.001.0255", "10.0.1.255"},
      {"0.0.0.00", "0.0.0.0"},
      {" 10.0.0.1\r\n", "10.0.0.1"},
      // Not an address: a host name, a malformed text, one StrToIP would cut to 8 bits.
      {"zrv-lab", "zrv-lab"},
      {"1.2.3", "1.2.3"},
      {"1.2.3.256", "1.2.3.256"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalIPv4(c.text), c.canonical) << '"' << c.text << '"';
}

TEST(IPv4, ByteStringsOnlyOfWholeAddresses) {
  EXPECT_EQ(IPStrToBytes(""), "");
  // Two dots instead of three give an empty string. With three dots the text is parsed, and a bad
  // part throws.
  EXPECT_EQ(IPStrToBytes("1.2.3"), "");
  EXPECT_THROW(IPStrToBytes("1.2.x.4"), std::invalid_argument);
  // Three dots but a trailing one: only three parts.
  EXPECT_THROW(IPStrToBytes("1.2.3."), std::out_of_range);
  EXPECT_EQ(IPBytesToStr(Bytes({1, 2, 3})), "");
  EXPECT_EQ(IPBytesToStr(Bytes({1, 2, 3, 4, 5})), "");
  EXPECT_EQ(IPBytesToStr(""), "");
}

TEST(Parsing, UnchangedUnderAGermanProcessLocale) {
  // The locale must be provided before setlocale asks for it; a null result means that it can't be
  // used here.
  if (!test::ProvideGermanLocale() || std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "locale de_DE.UTF-8 is not available";
  }
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");  // the locale really is in force
  EXPECT_EQ(StrToIP("192.168.1.2"), 192u | (168u << 8) | (1u << 16) | (2u << 24));
  EXPECT_TRUE(IsValidIPv4("10.0.0.1"));
  EXPECT_TRUE(IsByteValue("255"));
  EXPECT_FALSE(IsByteValue("1,5"));
  // Texts follow the format settings, not the process locale.
  TFormatSettings fs;
  fs.DecimalSeparator = '.';
  EXPECT_EQ(FloatToStrGeneral(1.5, fs), "1.5");
  // Fixed format writes no thousands separator: 1234.50, not 1,234.50.
  EXPECT_EQ(FloatToStrFixed(1234.5, 2, fs), "1234.50");
  // The locale belongs to the whole process, so later tests would inherit the German one.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace qv
