// The built-in update's preparation, from the embedded resources to the two plain images.
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/uploader/test_image.h"
#include "uploader/firmware_info.h"
#include "uploader/image_crypt.h"
#include "uploader/mixed_image.h"

namespace qv {
namespace {

// The serial string of the simulated board; an image meant for it alone.
constexpr const char* kSimBoardSerial = "ZRV2SIM0001";

TEST(FirmwarePipeline, GeneratedResourceGivesBackThePlainImages) {
  const test::TTestFirmware fw = test::MakeTestFirmware(4105, {kSimBoardSerial}, 3001, 2003);
  test::TMemoryResources resources;
  resources.Add("FirmwareFile", fw.FirmwareFile);
  resources.Add("FirmwareInfo", fw.FirmwareInfo);
  test::LogCapture log;
  const TUp_LogTarget target{log.Id(), "TQV_Uploader"};

  TUp_BuiltInFirmware builtin(target, &resources);
  ASSERT_TRUE(builtin.ReadFirmwareInfo());
  EXPECT_EQ(builtin.Info()->ResourceVersionUsb, 132);
  EXPECT_EQ(builtin.Info()->ResourceVersionLan, 130);
  EXPECT_EQ(builtin.Info()->Info, std::vector<std::string>{kSimBoardSerial});

  const auto stream = LoadResourceStream(kFirmwareFileResource, resources);
  ASSERT_TRUE(stream);
  ASSERT_EQ(CheckMixedStream(target, *stream), 0);
  std::string lan, usb, error;
  ASSERT_EQ(DoUnMixStream(target, *stream, lan, usb, error, ""), 0) << error;

  TUp_ImageCrypt crypt(target);
  ASSERT_TRUE(crypt.SetImageKey(test::KeyHex(fw.BaseKey)));
  ASSERT_TRUE(crypt.ExtractCryptInfo(lan, usb));
  const auto plain_lan = crypt.Decrypt(lan, crypt.CryptHeaderLan());
  const auto plain_usb = crypt.Decrypt(usb, crypt.CryptHeaderUsb());
  ASSERT_TRUE(plain_lan && plain_usb) << crypt.ErrorText();
  EXPECT_EQ(test::Hex(*plain_lan), test::Hex(fw.PlainLan));
  EXPECT_EQ(test::Hex(*plain_usb), test::Hex(fw.PlainUsb));

  // Another base key gives other images, not an error: nothing tells a wrong key.
  std::mt19937_64 rng(1);
  ASSERT_TRUE(crypt.SetImageKey(test::KeyHex(test::RandomKey(rng))));
  const auto wrong = crypt.Decrypt(lan, crypt.CryptHeaderLan());
  ASSERT_TRUE(wrong);
  EXPECT_NE(*wrong, fw.PlainLan);
}

}  // namespace
}  // namespace qv
