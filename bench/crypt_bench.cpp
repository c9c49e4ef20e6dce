// Decryption of a 2 MiB image through TAES128_Crypt against plain EVP AES-128-CBC decryption of
// the same buffer (what `openssl speed -decrypt -evp aes-128-cbc` measures). Target: at least
// 80 % of the plain rate. The key is random, made at run time.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>

#include "uploader/aes128_crypt.h"

namespace {

constexpr size_t kImageSize = 2 * 1024 * 1024;

struct Fixture {
  std::array<uint8_t, 16> key{};
  std::string input;  // nonce, then the body; an odd tail so the stolen block is timed too
  Fixture() {
    std::mt19937_64 rng(std::random_device{}());
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    input.resize(8 + kImageSize + 5);
    for (auto& c : input) c = static_cast<char>(rng());
  }
};

Fixture& Data() {
  static Fixture f;
  return f;
}

double g_plain_rate = 0;
double g_crypt_rate = 0;

void BM_PlainEvpCbcDecrypt(benchmark::State& state) {
  Fixture& f = Data();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::array<uint8_t, 16> iv{};
  const size_t blocks = (f.input.size() - 8) / 16 * 16;
  std::string out(blocks, '\0');
  for (auto _ : state) {
    int n = 0;
    int tail = 0;
    EVP_DecryptInit_ex2(ctx, cipher, f.key.data(), iv.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(f.input.data() + 8),
                      static_cast<int>(blocks));
    EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_PlainEvpCbcDecrypt)->Unit(benchmark::kMicrosecond);

void BM_AES128CryptDecryptStream(benchmark::State& state) {
  Fixture& f = Data();
  qv::TAES128_Crypt crypt;
  crypt.SetKey(f.key);
  std::string out;
  for (auto _ : state) {
    if (!crypt.DecryptStream(out, f.input)) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
}
BENCHMARK(BM_AES128CryptDecryptStream)->Unit(benchmark::kMicrosecond);

// Records each benchmark's byte rate so that the ratio can be printed after the run.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      const std::string name = run.benchmark_name();
      if (name.find("PlainEvp") != std::string::npos) g_plain_rate = it->second;
      if (name.find("AES128Crypt") != std::string::npos) g_crypt_rate = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (g_plain_rate > 0 && g_crypt_rate > 0) {
    const double ratio = g_crypt_rate / g_plain_rate;
    std::printf(
        "TAES128_Crypt: %.0f MB/s, plain EVP CBC: %.0f MB/s, ratio %.1f %% (target >= 80 %%)\n",
        g_crypt_rate / 1e6, g_plain_rate / 1e6, ratio * 100.0);
  }
  return 0;
}
