/*
 * Decrypts AES-128 data through OpenSSL's EVP interface. A key must be set first; DecryptStream
 * then splits off the nonce and chooses the cipher mode from the body length, while DecryptCbc
 * takes its IV from the caller. Both go through TCodec::Run, which starts the one shared context
 * afresh, so an object must not decrypt on two threads at once. On failure the output is emptied.
 */
#include "uploader/aes128_crypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace qv {
namespace {

constexpr size_t kBlock = 16;

struct TCipherDeleter {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct TCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using TCipherPtr = std::unique_ptr<EVP_CIPHER, TCipherDeleter>;
using TCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, TCtxDeleter>;

void XorBlock(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
  for (size_t i = 0; i < kBlock; ++i) dst[i] = a[i] ^ b[i];
}

uint8_t* Bytes(std::string& s) {
  return reinterpret_cast<uint8_t*>(s.data());
}
const uint8_t* Bytes(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

}  // namespace

// Fetches the ciphers once and reuses them for each run. A failed fetch or allocation leaves a
// null pointer that the constructor does not report; Usable catches it before decryption.
struct TAES128_Crypt::TCodec {
  TCipherPtr Cbc{EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr)};
  TCipherPtr Ecb{EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr)};
  TCipherPtr Cfb8{EVP_CIPHER_fetch(nullptr, "AES-128-CFB8", nullptr)};
  TCtxPtr Ctx{EVP_CIPHER_CTX_new()};
  std::array<uint8_t, kKeySize> Key{};
  bool HasKey = false;

  // OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away.
  ~TCodec() { OPENSSL_cleanse(Key.data(), Key.size()); }

  bool Usable() const { return Cbc && Ecb && Cfb8 && Ctx && HasKey; }

  // Decrypts len bytes with one cipher and one IV; the context keeps the chaining across the
  // library's int-sized chunks.
  bool Run(const EVP_CIPHER* cipher, const uint8_t* iv, const uint8_t* in, size_t len,
           uint8_t* out) {
    EVP_CIPHER_CTX* ctx = Ctx.get();
    if (EVP_DecryptInit_ex2(ctx, cipher, Key.data(), iv, nullptr) != 1) return false;
    // With padding on, OpenSSL would hold back the last block and the length check below would
    // fail. Without it, CBC and ECB need len to be a multiple of 16; CFB-8 takes any length.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // The largest multiple of 16 that fits an int, 2147483632, so a chunk never ends inside a
    // block.
    constexpr size_t kChunk = (size_t{INT_MAX} / kBlock) * kBlock;
    size_t done = 0;
    while (done < len) {
      const size_t chunk = std::min(kChunk, len - done);
      int written = 0;
      if (EVP_DecryptUpdate(ctx, out + done, &written, in + done, static_cast<int>(chunk)) != 1 ||
          static_cast<size_t>(written) != chunk) {
        return false;
      }
      done += chunk;
    }
    int tail = 0;
    return EVP_DecryptFinal_ex(ctx, out + done, &tail) == 1 && tail == 0;
  }
};

TAES128_Crypt::TAES128_Crypt() : FCodec(std::make_unique<TCodec>()) {}

TAES128_Crypt::~TAES128_Crypt() = default;

void TAES128_Crypt::SetKey(std::span<const uint8_t, kKeySize> key) {
  std::copy(key.begin(), key.end(), FCodec->Key.begin());
  FCodec->HasKey = true;
}

void TAES128_Crypt::ClearKey() {
  OPENSSL_cleanse(FCodec->Key.data(), FCodec->Key.size());
  FCodec->HasKey = false;
}

bool TAES128_Crypt::HasKey() const {
  return FCodec->HasKey;
}

bool TAES128_Crypt::DecryptCbc(std::string& output, std::string_view input,
                               std::span<const uint8_t, 16> iv) {
  output.clear();
  // Empty input passes and gives empty output. Input must not view output's own memory, which has
  // already been cleared.
  if (!FCodec->Usable() || input.size() % kBlock != 0) return false;
  output.resize(input.size());
  if (!FCodec->Run(FCodec->Cbc.get(), iv.data(), Bytes(input), input.size(), Bytes(output))) {
    output.clear();
    return false;
  }
  return true;
}

bool TAES128_Crypt::DecryptStream(std::string& output, std::string_view input) {
  if (!FCodec->Usable()) {
    output.clear();
    return false;
  }
  // Input with nothing after the nonce succeeds with empty output, but only once a usable key is
  // in place.
  if (input.size() <= kNonceSize) {
    output.clear();
    return true;
  }
  std::array<uint8_t, kBlock> iv{};
  std::memcpy(iv.data(), input.data(), kNonceSize);
  const std::string_view body = input.substr(kNonceSize);
  const size_t n = body.size() / kBlock;
  const size_t m = body.size() % kBlock;
  // Reusing an output of the right size costs no fill.
  output.resize(body.size());
  uint8_t* out = Bytes(output);
  const uint8_t* in = Bytes(body);

  bool ok;
  if (n == 0) {
    ok = FCodec->Run(FCodec->Cfb8.get(), iv.data(), in, body.size(), out);
  } else if (m == 0) {
    ok = FCodec->Run(FCodec->Cbc.get(), iv.data(), in, body.size(), out);
  } else {
    // For a 40-byte body, n = 2, m = 8 and head = 16. CBC decrypts bytes 0-15, cv is that
    // ciphertext block, y is bytes 16-31 and cstar is bytes 32-39. The first 8 bytes of t become
    // plain bytes 32-39; cstar plus the last 8 bytes of t forms x, which decrypts to plain bytes
    // 16-31. With n = 1, head is 0 and cv is the IV.
    const size_t head = (n - 1) * kBlock;
    ok = head == 0 || FCodec->Run(FCodec->Cbc.get(), iv.data(), in, head, out);
    const uint8_t* cv = head == 0 ? iv.data() : in + head - kBlock;
    const uint8_t* y = in + head;
    const uint8_t* cstar = y + kBlock;
    // T = D(Y) ^ cv: its first M bytes are the last plain bytes, its rest completes X.
    std::array<uint8_t, kBlock> t{};
    std::array<uint8_t, kBlock> x{};
    ok = ok && FCodec->Run(FCodec->Ecb.get(), nullptr, y, kBlock, t.data());
    if (ok) {
      XorBlock(t.data(), t.data(), cv);
      std::memcpy(x.data(), cstar, m);
      std::memcpy(x.data() + m, t.data() + m, kBlock - m);
      ok = FCodec->Run(FCodec->Ecb.get(), nullptr, x.data(), kBlock, out + head);
    }
    if (ok) {
      XorBlock(out + head, out + head, cv);
      std::memcpy(out + head + kBlock, t.data(), m);
    }
    // Runs on failure too, because t can hold plain text by then.
    OPENSSL_cleanse(t.data(), t.size());
    OPENSSL_cleanse(x.data(), x.size());
  }
  // An earlier run may have written plain text before a later one failed, so nothing partial is
  // handed back.
  if (!ok) output.clear();
  return ok;
}

}  // namespace qv
