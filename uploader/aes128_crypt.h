// AES-128 decryption in the framing of the maker's encrypted images. The only place that
// speaks to the crypto library.
//
// The input is an 8-byte nonce, then the body; the IV is the nonce followed by 8 zero bytes
// and the plain text is the body's length. With M = |body| mod 16 and N = |body| div 16:
//   |body| < 16:  CFB-8 (empty body: empty output);
//   M = 0:        CBC, no padding removed;
//   otherwise:    CBC over the first N-1 blocks, then a stolen tail in which both of the last
//                 blocks are chained to the same block cv (the last CBC ciphertext block, or the
//                 IV). This is not one of the standard CS1/CS2/CS3 stealing variants, so a
//                 library's own stealing mode cannot stand in for it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qv {

class TAES128_Crypt {
 public:
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kNonceSize = 8;

  TAES128_Crypt();
  ~TAES128_Crypt();
  TAES128_Crypt(const TAES128_Crypt&) = delete;
  TAES128_Crypt& operator=(const TAES128_Crypt&) = delete;

  // The key is kept until replaced or cleared and wiped from memory then.
  void SetKey(std::span<const uint8_t, kKeySize> key);
  void ClearKey();
  bool HasKey() const;

  // Decrypts all of input (nonce, then body) into output. False without a key or when the
  // library fails; output is then empty.
  bool DecryptStream(std::string& output, std::string_view input);

  // The CBC core alone with a full 16-byte IV and whole blocks (checked against the
  // standard's published vectors).
  bool DecryptCbc(std::string& output, std::string_view input, std::span<const uint8_t, 16> iv);

 private:
  struct TCodec;
  std::unique_ptr<TCodec> FCodec;
};

}  // namespace qv
