/*
 * Checks that encrypted side images and FPGA files decrypt correctly, by encrypting random data
 * with test helpers and comparing what comes back. A side image is a 13-byte header and then the
 * ciphertext. Header bytes 0 to 3 hold the key value, low byte first, 4 to 11 the plain image's
 * bytes 8 to 15, and 12 the number of added bytes. Tests cut the header off themselves or let
 * ExtractCryptInfo do it, then give both parts to Decrypt. Refusals are checked through the error
 * text, and several steps through the fixture's log.
 */
#include "uploader/image_crypt.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "tests/support/log_capture.h"
#include "tests/uploader/test_image.h"

namespace qv {
namespace {

using test::Hex;
using test::TTestKey;

// The image must hold at least a whole header, since copy_n does not look at where the view ends.
TUp_CryptHeader HeaderOf(std::string_view side_image) {
  TUp_CryptHeader h{};
  std::copy_n(side_image.begin(), h.size(), h.begin());
  return h;
}

// Exactly 13 bytes give an empty body; substr throws on anything shorter.
std::string_view BodyOf(std::string_view side_image) {
  return side_image.substr(13);
}

// Members are built in the order they stand: base draws from rng, and crypt needs log.Id(). With
// crypt above log, it would ask for the id of a log not built yet.
struct ImageCryptTest : ::testing::Test {
  ImageCryptTest() : crypt(TUp_LogTarget{log.Id(), "TQV_Uploader"}) {
    EXPECT_TRUE(crypt.SetImageKey(test::KeyHex(base)));
  }
  // The fixed seed gives the same number sequence on every run, so a failure can be repeated.
  std::mt19937_64 rng{2026};
  TTestKey base = test::RandomKey(rng);
  test::LogCapture log;
  TUp_ImageCrypt crypt;
};

TEST_F(ImageCryptTest, ImageKeyMixesTheKeyValueIntoFourBytes) {
  // Base 00..0F, value 0xA1B2C3D4: key bytes 1, 5, 8, 15 become C3, A1, B2, D4.
  TTestKey counting{};
  std::string hex;
  for (uint8_t i = 0; i < 16; ++i) {
    counting[i] = i;
    hex += fmt::format("{:02x}", i);
  }
  ASSERT_TRUE(crypt.SetImageKey(hex));
  TTestKey expected = counting;
  expected[1] = 0xC3;
  expected[5] = 0xA1;
  expected[8] = 0xB2;
  expected[15] = 0xD4;
  EXPECT_EQ(test::MakeImageKey(counting, 0xA1B2C3D4), expected);  // the encryptor agrees

  const std::string plain = test::RandomBytes(rng, 64);
  std::string cipher = test::FrameEncrypt(expected, test::RandomBytes(rng, 8), plain);
  // The value goes in low byte first. Bytes 8 to 15 of the plain image must follow, because
  // Decrypt takes them from here; zeros would spoil the comparison even under the right key.
  TUp_CryptHeader header{0xD4, 0xC3, 0xB2, 0xA1};
  std::copy_n(plain.begin() + 8, 8, header.begin() + 4);
  const auto out = crypt.Decrypt(cipher, header);
  ASSERT_TRUE(out);
  EXPECT_EQ(Hex(*out), Hex(plain));

  // The same value in the other byte order builds another key.
  header[0] = 0xA1, header[1] = 0xB2, header[2] = 0xC3, header[3] = 0xD4;
  const auto wrong = crypt.Decrypt(cipher, header);
  // A wrong key is no error to Decrypt: it still returns an image, and only the content shows the
  // difference.
  ASSERT_TRUE(wrong);
  EXPECT_NE(Hex(*wrong), Hex(plain));
}

TEST_F(ImageCryptTest, DecryptRepairsThePlainImage) {
  const std::string plain = test::RandomBytes(rng, 1000);
  struct Case {
    uint8_t added;
    size_t size;
  } cases[] = {{0, 1000}, {5, 995}};
  for (const auto& c : cases) {
    // Built with the added bytes inside: the ciphertext covers 1000 bytes, the image 1000-n.
    const std::string image =
        test::MakeEncryptedImage(rng, base, 0x01020304, plain.substr(0, 1000 - c.added), c.added);
    // 1000 encrypted bytes plus 8 from the frame, in both cases: 1000 + 0 and 995 + 5.
    ASSERT_EQ(BodyOf(image).size(), 1008u);
    const auto out = crypt.Decrypt(BodyOf(image), HeaderOf(image));
    ASSERT_TRUE(out) << crypt.ErrorText();
    EXPECT_EQ(out->size(), c.size);
    EXPECT_EQ(Hex(*out), Hex(plain.substr(0, c.size)));
  }
  // The log is read after both passes, so size=1008 is counted twice while each END size belongs
  // to one case.
  EXPECT_EQ(log.Count("TQV_Uploader.Decrypt size=1008"), 2u);
  EXPECT_EQ(log.Count("TQV_Uploader.Decrypt remove 5 added bytes: old=1000, new=995"), 1u);
  EXPECT_EQ(log.Count("TQV_Uploader.Decrypt remove"), 1u);  // not for 0
  EXPECT_EQ(log.Count("TQV_Uploader.Decrypt END size=995"), 1u);
  EXPECT_EQ(log.Count("TQV_Uploader.Decrypt END size=1000"), 1u);
}

TEST_F(ImageCryptTest, HeaderBytesAlwaysReplaceBytes8To15) {
  const std::string plain = test::RandomBytes(rng, 40);
  const TTestKey key = test::MakeImageKey(base, 77);
  // Encrypted with its own bytes 8..15 in place: the header's equal bytes leave them as they are.
  std::string cipher = test::FrameEncrypt(key, test::RandomBytes(rng, 8), plain);
  // 77 fits in one byte, so the value's other three stay 0. Byte 12 is 0 too, so nothing is cut
  // off the end.
  TUp_CryptHeader header{77, 0, 0, 0};
  std::copy_n(plain.begin() + 8, 8, header.begin() + 4);
  auto out = crypt.Decrypt(cipher, header);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, plain);

  // Other header bytes win over what the decryption produced.
  std::fill(header.begin() + 4, header.begin() + 12, 0xEE);
  out = crypt.Decrypt(cipher, header);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->substr(8, 8), std::string(8, '\xEE'));
  EXPECT_EQ(out->substr(0, 8), plain.substr(0, 8));
  // The bytes after the replaced block are still right, so the header bytes do not feed into the
  // decryption of what follows them.
  EXPECT_EQ(out->substr(16), plain.substr(16));
}

TEST_F(ImageCryptTest, EachSideWithItsOwnKey) {
  const std::string lan_plain = test::RandomBytes(rng, 300);
  const std::string usb_plain = test::RandomBytes(rng, 200);
  std::string lan = test::MakeEncryptedImage(rng, base, 0x11111111, lan_plain, 3);
  std::string usb = test::MakeEncryptedImage(rng, base, 0x22222222, usb_plain, 0);
  // Must run before the two header getters are used: it stores each side's header and shortens
  // both strings in place. LAN drops from 324 to 311 bytes: 300 of image, 3 added and 8 of frame.
  ASSERT_TRUE(crypt.ExtractCryptInfo(lan, usb));
  EXPECT_EQ(lan.size(), 300u + 3 + 8);
  EXPECT_EQ(usb.size(), 200u + 8);
  EXPECT_EQ(log.Count("TQV_Uploader.ExtractCryptInfo stream size: net=324 usb=221"), 1u);
  EXPECT_EQ(log.Count("TQV_Uploader.ExtractCryptInfo stream size: net=311 usb=208"), 1u);

  const auto lan_out = crypt.Decrypt(lan, crypt.CryptHeaderLan());
  const auto usb_out = crypt.Decrypt(usb, crypt.CryptHeaderUsb());
  ASSERT_TRUE(lan_out && usb_out);
  EXPECT_EQ(Hex(*lan_out), Hex(lan_plain));
  EXPECT_EQ(Hex(*usb_out), Hex(usb_plain));

  // The other side's header gives another key, and so no image.
  const auto crossed = crypt.Decrypt(usb, crypt.CryptHeaderLan());
  ASSERT_TRUE(crossed);
  // Compares from 16 on, since bytes 8 to 15 come straight from the header. The LAN header also
  // cuts 3 bytes off, but the 197 left still cover this range.
  EXPECT_NE(crossed->substr(16, 100), usb_plain.substr(16, 100));
}

TEST_F(ImageCryptTest, RefusesWithoutAKey) {
  const std::string image = test::MakeEncryptedImage(rng, base, 5, test::RandomBytes(rng, 64), 0);
  // The fixture has already set a good key, so the first pass shows that a refused setting also
  // drops the key in use.
  for (const char* setting :
       {"", "0011", "000102030405060708090a0b0c0d0e0f00", "00010203040506070809xa0b0c0d0e0f",
        " 0102030405060708090a0b0c0d0e0f"}) {
    EXPECT_FALSE(crypt.SetImageKey(setting)) << setting;
    EXPECT_FALSE(crypt.HasImageKey());
    EXPECT_FALSE(crypt.Decrypt(BodyOf(image), HeaderOf(image)));
    EXPECT_EQ(crypt.ErrorText(), "No image key configured");
  }
  EXPECT_GE(log.Count("ERROR: TQV_Uploader.Decrypt No image key configured"), 1u);
  // Upper-case digits are a key as well.
  EXPECT_TRUE(crypt.SetImageKey(test::KeyHex(base, true)));
  EXPECT_TRUE(crypt.Decrypt(BodyOf(image), HeaderOf(image)));
  EXPECT_EQ(crypt.ErrorText(), "");
}

TEST_F(ImageCryptTest, ImagesTooShortForTheirRepairAreFormatErrors) {
  const TTestKey key = test::MakeImageKey(base, 9);
  // plain_size includes the added bytes. An image needs 16 bytes because the header replaces 8 to
  // 15, and at least one must remain after the cut: 19 of 20 may go, 20 of 20 may not.
  struct Case {
    size_t plain_size;
    uint8_t added;
    const char* error;  // empty: decrypts
  } cases[] = {
      {15, 0, "Image format error: plain image of 15 bytes is shorter than 16 bytes"},
      {0, 0, "Image format error: plain image of 0 bytes is shorter than 16 bytes"},
      {16, 0, ""},
      {20, 20, "Image format error: cannot remove 20 added bytes from 20 bytes"},
      {20, 200, "Image format error: cannot remove 200 added bytes from 20 bytes"},
      {20, 19, ""},
  };
  for (const auto& c : cases) {
    const std::string cipher =
        test::FrameEncrypt(key, test::RandomBytes(rng, 8), test::RandomBytes(rng, c.plain_size));
    TUp_CryptHeader header{9};
    header[12] = c.added;
    const auto out = crypt.Decrypt(cipher, header);
    EXPECT_EQ(out.has_value(), *c.error == '\0') << c.plain_size << "/" << int{c.added};
    // Each Decrypt call resets the error text: the 16-byte case expects none although the two
    // before it failed.
    EXPECT_EQ(crypt.ErrorText(), c.error);
    if (out) {
      EXPECT_EQ(out->size(), c.plain_size - c.added);
    }
  }
}

TEST_F(ImageCryptTest, ExtractCryptInfoNeedsAHeaderOnBothSides) {
  // 13 bytes are just enough for a header, so the first case is short on USB only. With both sides
  // short, as in 5 and 3, LAN is the one reported.
  struct Case {
    size_t lan, usb;
    const char* error;  // names the short side with its own size
  } cases[] = {
      {13, 12, "Image format error: USB image of 12 bytes has no crypt header"},
      {5, 3, "Image format error: LAN image of 5 bytes has no crypt header"},
      {0, 20, "Image format error: LAN image of 0 bytes has no crypt header"},
  };
  for (const auto& c : cases) {
    std::string lan(c.lan, 'L');
    std::string usb(c.usb, 'U');
    EXPECT_FALSE(crypt.ExtractCryptInfo(lan, usb));
    EXPECT_EQ(crypt.ErrorText(), c.error);
    // Both sizes have to be checked before either side is cut, or the first case would leave LAN
    // with 0 bytes.
    EXPECT_EQ(lan.size(), c.lan);  // untouched
    EXPECT_EQ(usb.size(), c.usb);
  }
}

// A count past the end, 100 of 6 bytes, empties the string just as an exact one does.
TEST(StreamDeleteHead, DropsTheHead) {
  struct Case {
    size_t count;
    const char* rest;
  } cases[] = {{0, "abcdef"}, {2, "cdef"}, {6, ""}, {100, ""}};
  for (const auto& c : cases) {
    std::string s = "abcdef";
    StreamDeleteHead(s, c.count);
    EXPECT_EQ(s, c.rest) << c.count;
  }
}

TEST_F(ImageCryptTest, PerSerialFpgaFileDecrypts) {
  const std::string plain = test::RandomBytes(rng, 500);
  const std::string file = test::MakeSerialFpgaFile(rng, base, 0x00C0FFEE, plain, 4, 7);
  TUp_FpgaInfo info;
  info.Init("design.da3");
  ASSERT_TRUE(ReadFpgaSerialHead(file, info));
  EXPECT_EQ(info.FileSerialNumber, 0x00C0FFEE);
  EXPECT_EQ(info.BlowAddedBytes, 4);
  EXPECT_EQ(info.CryptAddedBytes, 7);
  // Expects info filled by ReadFpgaSerialHead and the data without that head. Only the 7
  // CryptAddedBytes are cut off here; the 4 BlowAddedBytes do not change the size.
  const auto out = crypt.DecryptFpga(std::string_view(file).substr(kFpgaSerialHeadSize), info);
  ASSERT_TRUE(out) << crypt.ErrorText();
  EXPECT_EQ(Hex(*out), Hex(plain));
  EXPECT_EQ(log.Count("TQV_Uploader.Decrypt remove 7 added bytes: old=507, new=500"), 1u);
}

// The key must stay out of every log line, whatever was decrypted or refused.
TEST_F(ImageCryptTest, NoKeyInAnyLogLine) {
  const uint32_t value = 0x5A6B7C8D;
  const std::string plain = test::RandomBytes(rng, 200);
  std::string lan = test::MakeEncryptedImage(rng, base, value, plain, 2);
  std::string usb = test::MakeEncryptedImage(rng, base, value + 1, plain, 0);
  ASSERT_TRUE(crypt.ExtractCryptInfo(lan, usb));
  ASSERT_TRUE(crypt.Decrypt(lan, crypt.CryptHeaderLan()));
  ASSERT_TRUE(crypt.Decrypt(usb, crypt.CryptHeaderUsb()));
  // This refusal and the next are made for the log lines they may write: 5 bytes are too few, and
  // a key text of 31 digits is invalid.
  EXPECT_FALSE(crypt.Decrypt("short", crypt.CryptHeaderLan()));
  EXPECT_FALSE(crypt.SetImageKey(test::KeyHex(base).substr(1)));  // a bad setting
  // Set in upper case, which is why the hex searches below run on lower-cased text.
  EXPECT_TRUE(crypt.SetImageKey(test::KeyHex(base, true)));
  const std::string text = log.Text();
  // Without this check, an empty log would pass every search below.
  ASSERT_NE(text.find("TQV_Uploader.Decrypt END"), std::string::npos);

  const TTestKey image_key = test::MakeImageKey(base, value);
  for (const TTestKey& k : {base, image_key}) {
    const std::string bytes(reinterpret_cast<const char*>(k.data()), k.size());
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(lower.find(test::KeyHex(k)), std::string::npos);
    // Raw bytes are searched in the unchanged text, since lower-casing would alter key bytes that
    // equal the codes of A to Z.
    EXPECT_EQ(text.find(bytes), std::string::npos);
    // Nor any half of it, as a text of 8 bytes would show.
    EXPECT_EQ(lower.find(test::KeyHex(k).substr(0, 16)), std::string::npos);
    EXPECT_EQ(lower.find(test::KeyHex(k).substr(16)), std::string::npos);
  }
}

}  // namespace
}  // namespace qv
