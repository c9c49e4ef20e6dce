/*
 * Checks the decryption of TAES128_Crypt against ciphertexts made independently of it. LoadVectors
 * parses the vector file and VectorsOfKind picks the lines for a test; the remaining inputs come
 * from test::FrameEncrypt with seeded random keys and bodies. A framed cipher is an 8-byte nonce
 * followed by a body as long as the plain text. Contents are mostly compared through Hex, so that
 * a mismatch in binary data prints readably.
 */
#include "uploader/aes128_crypt.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "tests/uploader/test_image.h"

namespace qv {
namespace {

using test::Hex;
using test::TTestKey;
using test::Unhex;

// One line of the vector file that gen_crypto_vectors.sh builds with the openssl command.
struct TVector {
  std::string Kind;
  size_t Length = 0;
  TTestKey Key{};
  std::string Nonce;  // the whole IV for cbc-core
  std::string Plain;
  std::string Cipher;
};

std::vector<TVector> LoadVectors() {
  std::ifstream file(std::string(QV_UPLOADER_TEST_DATA) + "/crypto_vectors.txt");
  EXPECT_TRUE(file) << "vector file missing";
  std::vector<TVector> vectors;
  std::string line;
  while (std::getline(file, line)) {
    // Blank lines and # lines hold no vector.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    TVector v;
    std::string key, nonce, plain, cipher;
    in >> v.Kind >> v.Length >> key >> nonce >> plain >> cipher;
    const std::string key_bytes = Unhex(key);
    std::copy(key_bytes.begin(), key_bytes.end(), v.Key.begin());
    v.Nonce = Unhex(nonce);
    // The file writes "-" for an empty body: extraction with >> skips blanks, so a field left
    // empty would take the cipher's text in its place.
    v.Plain = plain == "-" ? "" : Unhex(plain);
    v.Cipher = Unhex(cipher);
    // The length column is a cross-check on the plain text, so a damaged line is reported here
    // with its text and not first as a decryption error.
    EXPECT_EQ(v.Plain.size(), v.Length) << line;
    vectors.push_back(v);
  }
  return vectors;
}

std::vector<TVector> VectorsOfKind(const std::string& kind) {
  std::vector<TVector> out;
  for (auto& v : LoadVectors()) {
    if (v.Kind == kind) out.push_back(v);
  }
  return out;
}

std::string Decrypt(const TTestKey& key, std::string_view cipher) {
  TAES128_Crypt crypt;
  crypt.SetKey(key);
  // Starts non-empty so that a DecryptStream that appends to its output, or leaves it alone when
  // there is no body, gives a wrong result here.
  std::string plain = "leftover";
  EXPECT_TRUE(crypt.DecryptStream(plain, cipher));
  return plain;
}

TEST(AES128Crypt, DecryptsTheFramingVectorsOfEveryLengthClass) {
  const auto vectors = VectorsOfKind("frame");
  // Without the count, an empty or shortened vector file would let the loop pass with little or
  // nothing checked.
  ASSERT_EQ(vectors.size(), 11u);  // 0, 1, 8, 15, 16, 17, 31, 32, 33, 47, 100
  for (const auto& v : vectors) {
    EXPECT_EQ(Hex(Decrypt(v.Key, v.Cipher)), Hex(v.Plain)) << "body length " << v.Length;
  }
}

TEST(AES128Crypt, CbcCoreMatchesSp800_38A) {
  const auto vectors = VectorsOfKind("cbc-core");
  ASSERT_EQ(vectors.size(), 1u);
  const auto& v = vectors[0];
  TAES128_Crypt crypt;
  crypt.SetKey(v.Key);
  std::array<uint8_t, 16> iv{};
  std::copy(v.Nonce.begin(), v.Nonce.end(), iv.begin());
  std::string plain;
  ASSERT_TRUE(crypt.DecryptCbc(plain, v.Cipher, iv));
  EXPECT_EQ(Hex(plain), Hex(v.Plain));
  // One byte less than whole blocks, so the length is no multiple of 16 and must be refused.
  EXPECT_FALSE(crypt.DecryptCbc(plain, v.Cipher.substr(1), iv));  // whole blocks only
}

// CTS through EVP in one of the standard variants.
std::string EncryptCts(const TTestKey& key, std::string_view iv, std::string_view plain,
                       const char* variant) {
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
      EVP_CIPHER_fetch(nullptr, "AES-128-CBC-CTS", nullptr), EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // Holds three characters and the terminating zero. The copy is needed because the OSSL_PARAM
  // constructor takes a non-const buffer; its size argument 0 makes it measure the string itself.
  char mode[4];
  std::snprintf(mode, sizeof mode, "%s", variant);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, mode, 0), OSSL_PARAM_END};
  // Ciphertext stealing adds no padding, so the output is exactly as long as the input.
  std::string out(plain.size(), '\0');
  int n = 0;
  EXPECT_TRUE(cipher && ctx);
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(),
                                reinterpret_cast<const unsigned char*>(iv.data()), params),
            1);
  // The whole text goes in with one call, as OpenSSL's CTS modes do not take it in pieces.
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())),
            1);
  EXPECT_EQ(static_cast<size_t>(n), plain.size());
  return out;
}

// A negative control: the standard stealing variants are not the framing, so whoever swaps
// the tail handling for the library's own mode breaks these.
TEST(AES128Crypt, StandardStealingVariantsDoNotDecrypt) {
  const auto vectors = VectorsOfKind("negative-cs1");
  ASSERT_EQ(vectors.size(), 4u);  // 17, 33, 47, 100
  for (const auto& v : vectors) {
    // At whole blocks CS1 steals nothing and equals plain CBC, so only a length with a partial
    // tail can tell the variants apart.
    ASSERT_NE(v.Length % 16, 0u);
    EXPECT_NE(Hex(Decrypt(v.Key, v.Cipher)), Hex(v.Plain)) << "CS1, length " << v.Length;

    // The IV is the 8-byte nonce filled with eight zero bytes to a full block.
    const std::string iv = v.Nonce + std::string(8, '\0');
    // EVP's CS1 agrees with the openssl command's, so the variant parameter takes effect.
    EXPECT_EQ(Hex(v.Nonce + EncryptCts(v.Key, iv, v.Plain, "CS1")), Hex(v.Cipher));
    // CS3 exchanges the last two blocks of CS1, so the same plain text must give another cipher.
    const std::string cs3 = v.Nonce + EncryptCts(v.Key, iv, v.Plain, "CS3");
    EXPECT_NE(cs3, v.Cipher);
    EXPECT_NE(Hex(Decrypt(v.Key, cs3)), Hex(v.Plain)) << "CS3, length " << v.Length;
  }
}

// Covers each tail length from 0 to 15 at least five times, since 0 to 80 spans five whole blocks.
// The seed is fixed, so a failing length fails again on the next run.
TEST(AES128Crypt, RoundTripsEveryTailLength) {
  // The test encryptor first reproduces the openssl command's vectors...
  for (const auto& v : VectorsOfKind("frame")) {
    EXPECT_EQ(Hex(test::FrameEncrypt(v.Key, v.Nonce, v.Plain)), Hex(v.Cipher)) << v.Length;
  }
  // ...then covers every length around the block boundaries.
  std::mt19937_64 rng(13);
  const TTestKey key = test::RandomKey(rng);
  for (size_t len = 0; len <= 80; ++len) {
    const std::string plain = test::RandomBytes(rng, len);
    const std::string cipher = test::FrameEncrypt(key, test::RandomBytes(rng, 8), plain);
    ASSERT_EQ(cipher.size(), len + 8);
    EXPECT_EQ(Hex(Decrypt(key, cipher)), Hex(plain)) << "body length " << len;
  }
}

TEST(AES128Crypt, ShortInputsAndMissingKey) {
  std::mt19937_64 rng(7);
  const TTestKey key = test::RandomKey(rng);
  // Up to 8 bytes there is at most a nonce. That counts as success with empty output, as Decrypt
  // also expects a true result.
  for (size_t len : {0, 1, 7, 8}) {
    EXPECT_EQ(Decrypt(key, std::string(len, 'x')), "") << len;  // no body: nothing
  }

  TAES128_Crypt crypt;
  std::string out = "kept?";
  EXPECT_FALSE(crypt.HasKey());
  EXPECT_FALSE(crypt.DecryptStream(out, std::string(40, 'x')));
  // Refusal for want of a key must also empty the output, so a caller cannot take old contents for
  // plain text.
  EXPECT_TRUE(out.empty());

  crypt.SetKey(key);
  EXPECT_TRUE(crypt.HasKey());
  crypt.ClearKey();
  EXPECT_FALSE(crypt.DecryptStream(out, std::string(40, 'x')));
}

TEST(AES128Crypt, ANewKeyReplacesTheOld) {
  std::mt19937_64 rng(11);
  const TTestKey a = test::RandomKey(rng);
  const TTestKey b = test::RandomKey(rng);
  const std::string plain = test::RandomBytes(rng, 50);
  const std::string cipher_b = test::FrameEncrypt(b, test::RandomBytes(rng, 8), plain);
  TAES128_Crypt crypt;
  std::string out;
  crypt.SetKey(a);
  // Decrypting with the wrong key still returns true: the result only says that the stream was
  // processed, so the contents have to be compared.
  ASSERT_TRUE(crypt.DecryptStream(out, cipher_b));
  EXPECT_NE(out, plain);
  crypt.SetKey(b);
  ASSERT_TRUE(crypt.DecryptStream(out, cipher_b));
  EXPECT_EQ(out, plain);
}

}  // namespace
}  // namespace qv
