// Test images made the way the maker makes them: encrypted in the image framing with OpenSSL
// in the encrypting direction, written apart from the decrypting code under test. Keys and
// images come from a seeded generator at run time, so no key is compiled into any binary.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "uploader/resources.h"

namespace qv::test {

using TTestKey = std::array<uint8_t, 16>;

std::string RandomBytes(std::mt19937_64& rng, size_t count);
TTestKey RandomKey(std::mt19937_64& rng);
std::string KeyHex(const TTestKey& key, bool upper = false);
std::string Hex(std::string_view bytes);
std::string Unhex(std::string_view hex);

// The image key of a key value: the base key with the value's little-endian bytes 1, 3, 2, 0
// in key bytes 1, 5, 8, 15.
TTestKey MakeImageKey(const TTestKey& base, uint32_t key_value);

// nonce (8 bytes), then the body encrypted in the image framing.
std::string FrameEncrypt(const TTestKey& key, std::string_view nonce, std::string_view plain);

// A side image as shipped: the 13-byte crypt header (key value, plain bytes 8..15, added
// count), then plain + added random bytes, with bytes 8..15 overwritten by filler, encrypted.
std::string MakeEncryptedImage(std::mt19937_64& rng, const TTestKey& base, uint32_t key_value,
                               std::string_view plain, uint8_t added);

// A per-serial FPGA file: serial (LE), crypt bytes, blow count, crypt count, encrypted body.
std::string MakeSerialFpgaFile(std::mt19937_64& rng, const TTestKey& base, uint32_t serial,
                               std::string_view plain, uint8_t blow_added, uint8_t crypt_added);

// The combined LAN+USB file: chunks of 117 bytes in turn (a side's last chunk shorter, a
// complete side none), the two sizes after the first pair.
std::string MixImages(std::string_view lan, std::string_view usb);

struct TTestFirmware {
  TTestKey BaseKey{};
  std::string PlainLan;
  std::string PlainUsb;
  uint32_t KeyValueLan = 0;
  uint32_t KeyValueUsb = 0;
  std::string FirmwareFile;  // resource "FirmwareFile"
  std::string FirmwareInfo;  // resource "FirmwareInfo"
};

// Two pseudo-random side images with random key values; the information text lists only the
// given serial strings (never "all").
TTestFirmware MakeTestFirmware(uint64_t seed, const std::vector<std::string>& serials,
                               size_t lan_size = 3000, size_t usb_size = 2000,
                               std::string_view usb_version = "132",
                               std::string_view lan_version = "130");

class TMemoryResources final : public TResourceProvider {
 public:
  void Add(std::string name, std::string data) { FData[std::move(name)] = std::move(data); }
  std::optional<std::string_view> Find(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> FData;
};

}  // namespace qv::test
