/*
 * Turns seeded random data into encrypted image files. A private wrapper around OpenSSL encrypts
 * raw blocks, FrameEncrypt uses it to encrypt a body behind its nonce, and the builders put a
 * clear header in front and can weave two such images into one file. MakeTestFirmware runs that
 * whole path and returns the plain images, base key and key values beside the result, so a caller
 * can compare what it decrypts. The generator is passed by reference through all of it, so adding
 * or moving one draw changes the data drawn after it for the same seed.
 */
#include "tests/uploader/test_image.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace qv::test {
namespace {

// Raw AES-128 encryption with one cipher; test inputs are small.
std::string Encrypt(const char* cipher_name, const TTestKey& key, const uint8_t* iv,
                    std::string_view in) {
  // Both handles carry their free function, so the throw below releases them too.
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
      EVP_CIPHER_fetch(nullptr, cipher_name, nullptr), EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // One block of slack covers what the cipher calls may write; the resize at the end cuts it back
  // to the bytes really produced.
  std::string out(in.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The chain stops at the first failure, so a null handle never reaches the init call. With
  // padding off, CBC and ECB need a multiple of 16 bytes or the final call fails; CFB8 takes any
  // length.
  if (!cipher || !ctx ||
      EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n, &tail) != 1) {
    throw std::runtime_error(std::string("test encryption failed: ") + cipher_name);
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// The result has the length of a, and b must be at least as long.
std::string XorBytes(std::string_view a, std::string_view b) {
  std::string r(a.size(), '\0');
  for (size_t i = 0; i < a.size(); ++i) r[i] = static_cast<char>(a[i] ^ b[i]);
  return r;
}

// Lowest byte first: 0x11223344 is appended as 44 33 22 11.
void PutU32LE(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

// Spends one generator draw per byte, so count also decides how far the generator moves on.
std::string RandomBytes(std::mt19937_64& rng, size_t count) {
  std::string s(count, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

TTestKey RandomKey(std::mt19937_64& rng) {
  TTestKey key;
  for (auto& b : key) b = static_cast<uint8_t>(rng() & 0xFF);
  return key;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // The cast comes before the shift because a signed char of 0x80 or more would give a negative
    // index.
    out.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    out.push_back(kDigits[static_cast<uint8_t>(c) & 0xF]);
  }
  return out;
}

std::string KeyHex(const TTestKey& key, bool upper) {
  std::string hex = Hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (upper) {
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return hex;
}

// Reads pairs without separators; an odd last digit is dropped, so "abc" gives the one byte 0xAB.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TTestKey MakeImageKey(const TTestKey& base, uint32_t key_value) {
  TTestKey key = base;
  const uint8_t v[4] = {static_cast<uint8_t>(key_value), static_cast<uint8_t>(key_value >> 8),
                        static_cast<uint8_t>(key_value >> 16),
                        static_cast<uint8_t>(key_value >> 24)};
  // For key_value 0x11223344, v is 44 33 22 11, so key[1]=0x33, key[5]=0x11, key[8]=0x22 and
  // key[15]=0x44.
  key[1] = v[1];
  key[5] = v[3];
  key[8] = v[2];
  key[15] = v[0];
  return key;
}

std::string FrameEncrypt(const TTestKey& key, std::string_view nonce, std::string_view plain) {
  // The 8 nonce bytes followed by 8 zero bytes form the IV.
  std::string iv(nonce.substr(0, 8));
  iv.resize(16, '\0');
  const auto* ivp = reinterpret_cast<const uint8_t*>(iv.data());
  const size_t n = plain.size() / 16;
  const size_t m = plain.size() % 16;
  std::string body;
  // The length picks the mode, and the body always comes out as long as plain. Empty input leaves
  // just the nonce, under 16 bytes uses CFB8, whole blocks use CBC, and anything else steals
  // ciphertext for its last two blocks.
  if (plain.empty()) {
  } else if (n == 0) {
    body = Encrypt("AES-128-CFB8", key, ivp, plain);
  } else if (m == 0) {
    body = Encrypt("AES-128-CBC", key, ivp, plain);
  } else {
    std::string cv = iv;
    // For 40 bytes, n=2 and m=8: CBC covers bytes 0..15 and its ciphertext becomes cv. With n=1 no
    // block comes before, so cv stays the IV.
    if (n > 1) {
      body = Encrypt("AES-128-CBC", key, ivp, plain.substr(0, (n - 1) * 16));
      cv = body.substr(body.size() - 16);
    }
    const std::string_view p_prev = plain.substr((n - 1) * 16, 16);
    const std::string_view p_last = plain.substr(n * 16);
    const std::string x = Encrypt("AES-128-ECB", key, nullptr, XorBytes(p_prev, cv));
    // The short tail is filled up with the end of x, and both blocks are XORed with the same cv
    // rather than chained. Decrypting y therefore gives back the tail and the missing part of x.
    const std::string y =
        Encrypt("AES-128-ECB", key, nullptr, XorBytes(std::string(p_last) + x.substr(m), cv));
    body += y + x.substr(0, m);
  }
  return std::string(nonce.substr(0, 8)) + body;
}

std::string MakeEncryptedImage(std::mt19937_64& rng, const TTestKey& base, uint32_t key_value,
                               std::string_view plain, uint8_t added) {
  std::string header;
  PutU32LE(header, key_value);
  // plain needs at least 16 bytes, or the header falls short of its 13.
  header += plain.substr(8, 8);
  header.push_back(static_cast<char>(added));
  std::string padded = std::string(plain) + RandomBytes(rng, added);
  // The shipped ciphertext does not carry the real bytes 8..15.
  const std::string filler = RandomBytes(rng, 8);
  padded.replace(8, 8, filler);
  return header + FrameEncrypt(MakeImageKey(base, key_value), RandomBytes(rng, 8), padded);
}

std::string MakeSerialFpgaFile(std::mt19937_64& rng, const TTestKey& base, uint32_t serial,
                               std::string_view plain, uint8_t blow_added, uint8_t crypt_added) {
  std::string head;
  PutU32LE(head, serial);
  head += plain.substr(8, 8);
  // blow_added is only recorded here; crypt_added is the count that lengthens the body.
  head.push_back(static_cast<char>(blow_added));
  head.push_back(static_cast<char>(crypt_added));
  std::string padded = std::string(plain) + RandomBytes(rng, crypt_added);
  padded.replace(8, 8, RandomBytes(rng, 8));
  return head + FrameEncrypt(MakeImageKey(base, serial), RandomBytes(rng, 8), padded);
}

std::string MixImages(std::string_view lan, std::string_view usb) {
  std::string out;
  size_t l = 0;
  size_t u = 0;
  auto chunk = [&](std::string_view side, size_t& at) {
    // A finished side gives n=0 and adds nothing. With lan 300 and usb 100 the file holds 117,
    // 100, the 8 size bytes, 117 and 66: 408 bytes.
    const size_t n = std::min<size_t>(117, side.size() - at);
    out += side.substr(at, n);
    at += n;
  };
  chunk(lan, l);
  chunk(usb, u);
  PutU32LE(out, static_cast<uint32_t>(lan.size()));
  PutU32LE(out, static_cast<uint32_t>(usb.size()));
  while (l < lan.size() || u < usb.size()) {
    chunk(lan, l);
    chunk(usb, u);
  }
  return out;
}

TTestFirmware MakeTestFirmware(uint64_t seed, const std::vector<std::string>& serials,
                               size_t lan_size, size_t usb_size, std::string_view usb_version,
                               std::string_view lan_version) {
  std::mt19937_64 rng(seed);
  TTestFirmware fw;
  fw.BaseKey = RandomKey(rng);
  fw.PlainLan = RandomBytes(rng, lan_size);
  fw.PlainUsb = RandomBytes(rng, usb_size);
  fw.KeyValueLan = static_cast<uint32_t>(rng());
  fw.KeyValueUsb = static_cast<uint32_t>(rng());
  // The range is 1..15. An image of 3000 bytes with 8 added is 188 whole blocks and takes the CBC
  // path; other counts take the stealing path.
  const auto added_lan = static_cast<uint8_t>(1 + rng() % 15);
  const auto added_usb = static_cast<uint8_t>(1 + rng() % 15);
  fw.FirmwareFile =
      MixImages(MakeEncryptedImage(rng, fw.BaseKey, fw.KeyValueLan, fw.PlainLan, added_lan),
                MakeEncryptedImage(rng, fw.BaseKey, fw.KeyValueUsb, fw.PlainUsb, added_usb));
  // The USB version is the first line and the LAN version the second, each ended by CR LF.
  fw.FirmwareInfo = std::string(usb_version) + "\r\n" + std::string(lan_version) + "\r\n";
  for (const auto& s : serials) fw.FirmwareInfo += s + "\r\n";
  return fw;
}

std::optional<std::string_view> TMemoryResources::Find(std::string_view name) const {
  const auto it = FData.find(name);
  if (it == FData.end()) return std::nullopt;
  // The view points into the stored string, so it ends when Add replaces that entry or the object
  // goes.
  return std::string_view(it->second);
}

}  // namespace qv::test
