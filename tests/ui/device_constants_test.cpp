/*
 * Checks how LoadDeviceConstants turns stored text into optional values, and how
 * DefaultPasswordFromSerial and BuildLoginToken compute with them. Expected values come from the
 * fixture's own copy of the test data, while each loading test fills or empties a separate
 * settings object, so altering one leaves the reference intact. What a load reports is judged by
 * counting captured log lines, which must name a key and its state but not its value.
 */
#include "ui/device_constants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "tests/support/log_capture.h"
#include "tests/ui/test_constants.h"
#include "ui/app_settings.h"
#include "ui/settings_keys.h"

namespace qv {
namespace {

constexpr std::string_view kConstantKeys[] = {keys::LoginTokenConst, keys::LoginTokenOrder,
                                              keys::SerialPasswordXor, keys::ProfiLoginPassword};

// The lambda takes unsigned char because std::toupper is undefined for negative values other than
// EOF, which a plain char can hold.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class DeviceConstantsTest : public ::testing::Test {
 protected:
  // No value of the data file shows in the log, in any case.
  void ExpectNoValueLogged() {
    // Log and value are both uppercased, so a hex value logged in lower case is found too. Each
    // listed key needs a non-empty value in the data: an empty one would be found at position 0
    // and fail the check.
    const std::string log = Upper(log_.Dump());
    for (std::string_view key : kConstantKeys) {
      const std::string value = test::TestValue(data_, std::string(key));
      EXPECT_EQ(log.find(Upper(value)), std::string::npos) << key << " logged:\n" << log;
    }
  }

  // Counts lines, not occurrences. The match is a plain substring, so "<key> set" does not also
  // count a "<key> not set" line.
  int Count(const std::string& text) const {
    const auto lines = log_.Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  TAppSettings data_ = test::LoadTestConstants();
  test::LogCapture log_;
};

TEST_F(DeviceConstantsTest, AllConstantsSetAreReadWithoutAddingOrLoggingAValue) {
  TAppSettings settings = test::LoadTestConstants();
  ASSERT_TRUE(settings.WriteString("ImageKey", "not checked here"));
  // Taken after the ImageKey write, so the comparison below sees only what the load itself
  // changes.
  const auto lines = settings.Lines();
  const TDeviceConstants c = LoadDeviceConstants(settings, log_.Id());
  EXPECT_EQ(settings.Lines(), lines);  // nothing added

  ASSERT_TRUE(c.LoginToken);
  EXPECT_EQ(c.LoginToken->Const, test::Hex32(test::TestValue(data_, "LoginTokenConst")));
  const std::string order = test::TestValue(data_, "LoginTokenOrder");
  // Each order character is a digit, stored as its number: '3' becomes 3.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(c.LoginToken->Order[i], order[i] - '0') << i;
  EXPECT_EQ(c.SerialPasswordXor, test::Hex32(test::TestValue(data_, "SerialPasswordXor")));
  EXPECT_EQ(c.ProfiLoginPassword, test::TestValue(data_, "ProfiLoginPassword"));
  EXPECT_EQ(c.ImageKey, "not checked here");  // the engine checks it
  EXPECT_EQ(c.ErasedBoardAddress, "");
  for (std::string_view key : kConstantKeys) {
    EXPECT_EQ(Count("LoadDeviceConstants " + std::string(key) + " set"), 1) << key;
  }
  EXPECT_EQ(Count("LoadDeviceConstants ImageKey set"), 1);
  EXPECT_EQ(Count("LoadDeviceConstants BlowTableFile not set"), 1);
  ExpectNoValueLogged();
}

TEST_F(DeviceConstantsTest, MissingOrMalformedConstantsAreNotSet) {
  // Each row spoils one key. "$1234567" and " 1234567" are eight characters long, so a length
  // check alone would let them through. An order must use each of 0 to 7 once: "01234566" repeats
  // 6 and lacks 7, "01234568" has a digit out of range. An empty value counts as not set, without
  // a warning.
  struct Case {
    std::string_view key;
    const char* value;
    bool warned;
  } cases[] = {
      {keys::LoginTokenConst, "", false},         {keys::LoginTokenConst, "1234567", true},
      {keys::LoginTokenConst, "123456789", true}, {keys::LoginTokenConst, "1234567G", true},
      {keys::LoginTokenConst, "$1234567", true},  {keys::LoginTokenConst, " 1234567", true},
      {keys::LoginTokenOrder, "0123456", true},   {keys::LoginTokenOrder, "01234566", true},
      {keys::LoginTokenOrder, "01234568", true},  {keys::LoginTokenOrder, "0123456-", true},
      {keys::LoginTokenOrder, "012345670", true}, {keys::SerialPasswordXor, "xyzxyzxy", true},
      {keys::ProfiLoginPassword, "12345", true},  {keys::ProfiLoginPassword, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Every other constant as it should be.
    TAppSettings settings = test::LoadTestConstants();
    settings.DeleteKey(c.key);
    // The write runs for every row, but its result matters only for a non-empty value.
    ASSERT_TRUE(settings.WriteString(c.key, c.value) || !*c.value);
    if (!*c.value) settings.ReadString(c.key, "");  // present but empty
    // The log lives through all rows and keys recur, so the exact counts below must start afresh
    // here.
    log_.Mark();
    const TDeviceConstants got = LoadDeviceConstants(settings, log_.Id());
    // The token needs both of its constants: spoiling either one leaves LoginToken empty.
    const bool token_key = c.key == keys::LoginTokenConst || c.key == keys::LoginTokenOrder;
    EXPECT_EQ(got.LoginToken.has_value(), !token_key);
    EXPECT_EQ(got.SerialPasswordXor.has_value(), c.key != keys::SerialPasswordXor);
    EXPECT_EQ(got.ProfiLoginPassword.has_value(), c.key != keys::ProfiLoginPassword);
    EXPECT_EQ(Count("LoadDeviceConstants " + std::string(c.key) + " not set"), 1);
    EXPECT_EQ(Count("WARN:  LoadDeviceConstants " + std::string(c.key) + ": malformed value"),
              c.warned ? 1 : 0)
        << log_.Dump();
    // Skipped for an empty value, which find would report at position 0.
    if (*c.value) {
      EXPECT_EQ(log_.Dump().find(c.value), std::string::npos);
    }
  }
}

TEST_F(DeviceConstantsTest, NoConstantsAtAll) {
  TAppSettings empty;
  const TDeviceConstants c = LoadDeviceConstants(empty, log_.Id());
  EXPECT_FALSE(c.LoginToken);
  EXPECT_FALSE(c.SerialPasswordXor);
  EXPECT_FALSE(c.ProfiLoginPassword);
  EXPECT_TRUE(empty.Lines().empty());
  // One line for each of the four keys in kConstantKeys and for three further settings.
  EXPECT_EQ(Count(" not set"), 7);
}

TEST_F(DeviceConstantsTest, TheDefaultPasswordOfASerialNumber) {
  const uint32_t rule = test::Hex32(test::TestValue(data_, "SerialPasswordXor"));
  for (const auto& row : test::TestRows(data_, "DefaultPassword_")) {
    // Stops before row[0] and row[1] are read from a row of another length.
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(DefaultPasswordFromSerial(test::Hex32(row[0]), rule), test::Hex32(row[1])) << row[0];
  }
}

TEST_F(DeviceConstantsTest, TokenBytesFollowTheDevicesOrder) {
  TAppSettings settings = test::LoadTestConstants();
  const TDeviceConstants c = LoadDeviceConstants(settings, -1);
  ASSERT_TRUE(c.LoginToken);
  for (const auto& row : test::TestRows(data_, "Token_")) {
    ASSERT_EQ(row.size(), 3u);
    const auto token = BuildLoginToken(*c.LoginToken, test::Hex32(row[0]), test::Hex32(row[1]));
    // Compared as text, so the third field must be written exactly as ByteArrayToHex formats
    // bytes, letter case included.
    EXPECT_EQ(ByteArrayToHex(token), row[2]) << row[0] << " " << row[1];
  }
}

}  // namespace
}  // namespace qv
