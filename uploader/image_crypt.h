// Decryption of the built-in firmware images and of per-serial-number FPGA files: the crypt
// headers, the image key and the repair of the plain image. The uploader owns one.
//
// The base key block is the maker's secret. It comes from the settings (ImageKey, 32 hex
// digits) through SetImageKey and is never logged or shown; without it nothing is decrypted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "uploader/aes128_crypt.h"
#include "uploader/fpga_file.h"
#include "uploader/up_log.h"

namespace qv {

// Ahead of each encrypted side image: key value (LE), the eight bytes that belong at offset 8
// of the plain image, the number of bytes added at its end before encryption.
constexpr size_t kCryptHeaderSize = 13;
using TUp_CryptHeader = std::array<uint8_t, kCryptHeaderSize>;

inline constexpr std::string_view kNoImageKeyText = "No image key configured";

// Drops the first count bytes (all of them when count reaches the size).
void StreamDeleteHead(std::string& stream, size_t count);

class TUp_ImageCrypt {
 public:
  explicit TUp_ImageCrypt(TUp_LogTarget log = {});
  ~TUp_ImageCrypt();
  TUp_ImageCrypt(const TUp_ImageCrypt&) = delete;
  TUp_ImageCrypt& operator=(const TUp_ImageCrypt&) = delete;

  void SetLogTarget(TUp_LogTarget log) { FLog = std::move(log); }

  // 32 hex digits; anything else (an empty setting included) leaves no key. True when a key
  // is set afterwards.
  bool SetImageKey(std::string_view hex);
  bool HasImageKey() const { return FHasBaseKey; }

  // Takes the 13-byte crypt headers off both side images into FCryptHeaderLan/Usb.
  bool ExtractCryptInfo(std::string& lan_stream, std::string& usb_stream);
  const TUp_CryptHeader& CryptHeaderLan() const { return FCryptHeaderLan; }
  const TUp_CryptHeader& CryptHeaderUsb() const { return FCryptHeaderUsb; }

  // The plain image of an encrypted side image; nullopt with ErrorText() on failure.
  std::optional<std::string> Decrypt(std::string_view stream, const TUp_CryptHeader& header);
  // The plain image of a per-serial FPGA file body, with the values of its head.
  std::optional<std::string> DecryptFpga(std::string_view body, const TUp_FpgaInfo& info);

  // The base key with the value's bytes 1, 3, 2, 0 in key bytes 1, 5, 8, 15.
  bool BuildImageKey(uint32_t key_value);
  bool BuildFpgaKey(int32_t serial_number) {
    return BuildImageKey(static_cast<uint32_t>(serial_number));
  }

  // "No image key configured" or "Image format error: <reason>" after a failure.
  const std::string& ErrorText() const { return FErrorText; }

 private:
  std::optional<std::string> DecryptWith(std::string_view stream, uint32_t key_value,
                                         std::span<const uint8_t, 8> plain_bytes,
                                         uint8_t added_bytes);
  void Fail(std::string text);

  TUp_LogTarget FLog;
  TUp_CryptHeader FCryptHeaderLan{};
  TUp_CryptHeader FCryptHeaderUsb{};
  TAES128_Crypt FCrypt;
  std::array<uint8_t, TAES128_Crypt::kKeySize> FBaseKey{};
  bool FHasBaseKey = false;
  std::array<uint8_t, TAES128_Crypt::kKeySize> FKey{};
  std::string FErrorText;
};

}  // namespace qv
