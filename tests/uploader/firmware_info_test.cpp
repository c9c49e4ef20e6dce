/*
 * Checks the way from embedded resources to the firmware versions shown to the user. Resources are
 * looked up by exact name and given back as bytes or as lines; the parser takes the first two
 * lines as versions and keeps the rest as serial lines, and TUp_BuiltInFirmware joins both into
 * one text. The table installed by SetProgramResources is shared by the whole process, so a test
 * that sets it must clear it again.
 */
#include "uploader/firmware_info.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "devicelib/text_utils.h"
#include "qv_builtin_resources.h"
#include "qv_uploader_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/uploader/test_image.h"

namespace qv {
namespace {

TEST(Resources, TheCMakeTableHoldsTheFilesByteForByte) {
  const TResourceProvider& r = TestResources();
  const auto binary = LoadResourceStream("Binary", r);
  ASSERT_TRUE(binary);
  ASSERT_EQ(binary->size(), 256u);
  // The file counts down from 255, so its only NUL is the last byte. A table that stopped at a NUL
  // would already fail the size check with 255.
  for (size_t i = 0; i < 256; ++i) EXPECT_EQ(ByteAt(*binary, i), 255 - i);  // NUL included

  // Present but empty is not the same as missing: the first gives an empty string, the second no
  // value.
  const auto empty = LoadResourceStream("Empty", r);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(LoadResourceStream("Missing", r));
  EXPECT_FALSE(LoadResourceStream("binary", r));  // names are exact
  EXPECT_FALSE(LoadResourceStrings("Missing", r));

  const auto lines = LoadResourceStrings("Text", r);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"132", "130", "all"}));
}

TEST(Resources, TheProgramEmbedsNothingByDefault) {
#ifdef QV_BUILTIN_FIRMWARE_EMBEDDED
  // A build with the maker's image holds that file, byte for byte.
  std::ifstream file(QV_BUILTIN_FIRMWARE_EMBEDDED, std::ios::binary);
  // The empty braces stand for the end-of-stream iterator, so the whole file is read.
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  ASSERT_EQ(BuiltInResources().Find(kFirmwareFileResource), bytes);
  GTEST_SKIP() << "this build embeds the maker's image";
#endif
  for (auto name :
       {kFirmwareFileResource, kFirmwareInfoResource, kFpgaFileResource, kFpgaInfoResource}) {
    EXPECT_FALSE(BuiltInResources().Find(name)) << name;
  }
  // Until the program installs its table, nothing is found either.
  EXPECT_FALSE(LoadResourceStream(kFirmwareFileResource));
  test::TMemoryResources installed;
  installed.Add("FirmwareFile", "abc");
  SetProgramResources(&installed);
  EXPECT_EQ(LoadResourceStream(kFirmwareFileResource), "abc");
  // The installed table is a local object, so the program's pointer to it is cleared before it
  // goes out of scope.
  SetProgramResources(nullptr);
  EXPECT_FALSE(LoadResourceStream(kFirmwareFileResource));
}

// CR LF, a lone LF and a lone CR each end one line, and a line end at the very end adds no empty
// line. So "x\r\n\r\n" gives "x" and one empty line.
TEST(Resources, TextLines) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"132\r\n130\r\nall\r\n", {"132", "130", "all"}},
      {"a\nb", {"a", "b"}},
      {"a\r\rb\n", {"a", "", "b"}},
      {"", {}},
      {"\n", {""}},
      {"x\r\n\r\n", {"x", ""}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(SplitTextLines(text), lines) << text;
}

TEST(FirmwareInfo, VersionsThenTheSerialLines) {
  std::string error;
  auto info = ParseFirmwareInfo({"132", "130", "all"}, error);
  ASSERT_TRUE(info) << error;
  // The first line is the USB version and the second the LAN version, both in hundredths: 132
  // reads "1.32", and 1001 below reads "10.01" with its zero kept.
  EXPECT_EQ(info->ResourceVersionUsb, 132);
  EXPECT_EQ(info->ResourceVersionUsbText, "1.32");
  EXPECT_EQ(info->ResourceVersionLan, 130);
  EXPECT_EQ(info->ResourceVersionLanText, "1.30");
  EXPECT_EQ(info->Info, std::vector<std::string>{"all"});

  info = ParseFirmwareInfo({"205", "1001", "ZRV2-0001", "ZRV2-0002"}, error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->ResourceVersionLanText, "10.01");
  EXPECT_EQ(info->Info, (std::vector<std::string>{"ZRV2-0001", "ZRV2-0002"}));

  // Both versions must be there and be plain numbers; a missing, empty, dotted or lettered one
  // gives no value and an error text.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {"132"}, {"1.32", "130"}, {"132", ""}, {"x132", "130"}}) {
    EXPECT_FALSE(ParseFirmwareInfo(bad, error)) << bad.size();
    EXPECT_FALSE(error.empty());
  }
}

TEST(FirmwareInfo, ResourceTextAndAbsentInformation) {
  test::LogCapture log;
  test::TMemoryResources resources;
  resources.Add("FirmwareInfo", "132\r\n130\r\nall\r\n");
  TUp_BuiltInFirmware fw({log.Id(), "TQV_Uploader"}, &resources);
  EXPECT_EQ(fw.GetFirmwareResourceText(false), "W2: 1.32  J2: 1.30");
  EXPECT_EQ(fw.GetFirmwareResourceText(true), "");  // professional edition

  test::TMemoryResources none;
  TUp_BuiltInFirmware missing({log.Id(), "TQV_Uploader"}, &none);
  EXPECT_EQ(missing.GetFirmwareResourceText(false), "");
  EXPECT_EQ(missing.GetFirmwareResourceText(false), "");
  EXPECT_FALSE(missing.ReadFirmwareInfo());
  EXPECT_EQ(missing.Info(), nullptr);
  // Two requests for the text and one direct read found nothing, yet the absence is logged once.
  EXPECT_EQ(log.Count("TQV_Uploader.ReadFirmwareInfo: no built-in firmware information"), 1u);
}

}  // namespace
}  // namespace qv
