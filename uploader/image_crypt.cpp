/*
 * Decrypts LAN, USB and per-serial FPGA images with AES-128. The base key must be set first; each
 * decryption then mixes a 32-bit value from the image's own header into a copy of it. For LAN and
 * USB images, ExtractCryptInfo cuts off and keeps the headers before Decrypt gets the rest. Both
 * decrypt calls end in DecryptWith, which restores the eight plain bytes, drops the added ones and
 * leaves a reason in FErrorText on failure.
 */
#include "uploader/image_crypt.h"

#include <fmt/format.h>
#include <string.h>  // explicit_bzero

#include <algorithm>
#include <charconv>

#include "devicelib/byte_order.h"

namespace qv {
namespace {

template <size_t N>
void Wipe(std::array<uint8_t, N>& bytes) {
  // Unlike a plain memset, explicit_bzero is not optimised away when the array is not read again.
  explicit_bzero(bytes.data(), bytes.size());
}

}  // namespace

void StreamDeleteHead(std::string& stream, size_t count) {
  // The clamp makes a count beyond the end empty the stream.
  stream.erase(0, std::min(count, stream.size()));
}

TUp_ImageCrypt::TUp_ImageCrypt(TUp_LogTarget log) : FLog(std::move(log)) {}

TUp_ImageCrypt::~TUp_ImageCrypt() {
  Wipe(FBaseKey);
  Wipe(FKey);
}

bool TUp_ImageCrypt::SetImageKey(std::string_view hex) {
  // The old key goes first, so an empty or malformed text leaves no key at all and later
  // decryptions fail until a good one is set.
  Wipe(FBaseKey);
  FHasBaseKey = false;
  FCrypt.ClearKey();
  // Neither the text nor any part of it goes to the log.
  if (hex.empty()) {
    UpLog(FLog, ".SetImageKey: no image key");
    return false;
  }
  std::array<uint8_t, TAES128_Crypt::kKeySize> key{};
  bool ok = hex.size() == key.size() * 2;
  for (size_t i = 0; ok && i < key.size(); ++i) {
    const char* first = hex.data() + 2 * i;
    const auto [p, ec] = std::from_chars(first, first + 2, key[i], 16);
    // Both characters must be consumed: "1g" stops after the 1 and is refused.
    ok = ec == std::errc() && p == first + 2;
  }
  if (!ok) {
    Wipe(key);
    UpLogError(FLog, ".SetImageKey: image key ignored, it must be 32 hexadecimal digits");
    return false;
  }
  FBaseKey = key;
  Wipe(key);
  FHasBaseKey = true;
  UpLog(FLog, ".SetImageKey: image key set");
  return true;
}

void TUp_ImageCrypt::Fail(std::string text) {
  FErrorText = std::move(text);
  UpLogError(FLog, ".Decrypt " + FErrorText);
}

bool TUp_ImageCrypt::ExtractCryptInfo(std::string& lan_stream, std::string& usb_stream) {
  FErrorText.clear();
  UpLog(FLog, fmt::format(".ExtractCryptInfo stream size: net={} usb={}", lan_stream.size(),
                          usb_stream.size()));
  // Both streams are checked before either is cut, so a failure leaves both whole. Call this once
  // per pair, since a second call would cut off image bytes as a header.
  if (lan_stream.size() < kCryptHeaderSize || usb_stream.size() < kCryptHeaderSize) {
    const bool lan_short = lan_stream.size() < kCryptHeaderSize;
    FErrorText =
        fmt::format("Image format error: {} image of {} bytes has no crypt header",
                    lan_short ? "LAN" : "USB", lan_short ? lan_stream.size() : usb_stream.size());
    UpLogError(FLog, ".ExtractCryptInfo " + FErrorText);
    return false;
  }
  std::copy_n(lan_stream.begin(), kCryptHeaderSize, FCryptHeaderLan.begin());
  std::copy_n(usb_stream.begin(), kCryptHeaderSize, FCryptHeaderUsb.begin());
  StreamDeleteHead(lan_stream, kCryptHeaderSize);
  StreamDeleteHead(usb_stream, kCryptHeaderSize);
  UpLog(FLog, fmt::format(".ExtractCryptInfo stream size: net={} usb={}", lan_stream.size(),
                          usb_stream.size()));
  return true;
}

bool TUp_ImageCrypt::BuildImageKey(uint32_t key_value) {
  Wipe(FKey);
  if (!FHasBaseKey) return false;
  // Starts from the base key each time, so nothing of the previous image's value remains. For
  // 0x11223344, byte 1 becomes 0x33, byte 5 0x11, byte 8 0x22 and byte 15 0x44.
  FKey = FBaseKey;
  FKey[1] = static_cast<uint8_t>(key_value >> 8);
  FKey[5] = static_cast<uint8_t>(key_value >> 24);
  FKey[8] = static_cast<uint8_t>(key_value >> 16);
  FKey[15] = static_cast<uint8_t>(key_value);
  return true;
}

std::optional<std::string> TUp_ImageCrypt::Decrypt(std::string_view stream,
                                                   const TUp_CryptHeader& header) {
  UpLog(FLog, fmt::format(".Decrypt size={}", stream.size()));
  // Header layout: key value in bytes 0 to 3, little-endian, the plain bytes in 4 to 11, and the
  // added-byte count in 12.
  const auto key_value = static_cast<uint32_t>(LoadLE(header.data(), 4));
  return DecryptWith(stream, key_value, std::span<const uint8_t, 8>(header.data() + 4, 8),
                     header[12]);
}

// Info must already hold the values from ReadFpgaSerialHead, and body must start after that head.
std::optional<std::string> TUp_ImageCrypt::DecryptFpga(std::string_view body,
                                                       const TUp_FpgaInfo& info) {
  UpLog(FLog, ".Decrypt");
  return DecryptWith(body, static_cast<uint32_t>(info.FileSerialNumber), info.CryptBytes,
                     info.CryptAddedBytes);
}

std::optional<std::string> TUp_ImageCrypt::DecryptWith(std::string_view stream, uint32_t key_value,
                                                       std::span<const uint8_t, 8> plain_bytes,
                                                       uint8_t added_bytes) {
  FErrorText.clear();
  if (!BuildImageKey(key_value)) {
    Fail(std::string(kNoImageKeyText));
    return std::nullopt;
  }
  FCrypt.SetKey(FKey);
  std::string plain;
  const bool decrypted = FCrypt.DecryptStream(plain, stream);
  // Cleared before the result is examined, so the key does not linger after a failure either.
  FCrypt.ClearKey();
  Wipe(FKey);
  if (!decrypted) {
    Fail("Decryption failed: crypto library error");
    return std::nullopt;
  }
  // The eight bytes at offset 8 travel in the header; an image without them is no image.
  if (plain.size() < 16) {
    Fail(fmt::format("Image format error: plain image of {} bytes is shorter than 16 bytes",
                     plain.size()));
    return std::nullopt;
  }
  if (added_bytes > 0 && added_bytes >= plain.size()) {
    Fail(fmt::format("Image format error: cannot remove {} added bytes from {} bytes", added_bytes,
                     plain.size()));
    return std::nullopt;
  }
  // Must come before the trimming: 20 bytes with 10 added shrink to 10, and writing offsets 8 to
  // 15 would then run past the end.
  std::copy(plain_bytes.begin(), plain_bytes.end(), plain.begin() + 8);
  if (added_bytes > 0) {
    const size_t new_size = plain.size() - added_bytes;
    UpLog(FLog, fmt::format(".Decrypt remove {} added bytes: old={}, new={}", added_bytes,
                            plain.size(), new_size));
    plain.resize(new_size);
  }
  UpLog(FLog, fmt::format(".Decrypt END size={}", plain.size()));
  return plain;
}

}  // namespace qv
