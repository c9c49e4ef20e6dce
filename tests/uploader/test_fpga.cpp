/*
 * Builds FPGA test data: an image with a header and lookup table over seeded random bytes, and the
 * scrambled form of given data under a table. Scrambling runs the unscrambling's steps backwards,
 * so a change to the order of steps there has to be mirrored here.
 */
#include "tests/uploader/test_fpga.h"

#include <random>
#include <vector>

namespace qv::test {
namespace {

uint32_t GetWord(const std::string& s, size_t at) {
  uint32_t w = 0;
  for (int i = 3; i >= 0; --i) w = (w << 8) | static_cast<uint8_t>(s[at + i]);
  return w;
}

void PutWord(std::string& s, size_t at, uint32_t w) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(w >> (8 * i));
}

void PutLE(std::string& s, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// bits must be from 1 to 31, since 0 would shift a 32-bit word by 32, which is undefined.
uint32_t RotateLeft(uint32_t w, int bits) {
  return (w << bits) | (w >> (32 - bits));
}

}  // namespace

std::string MakeDatImage(uint32_t user_code, size_t size, uint64_t seed, uint32_t device_id) {
  std::mt19937_64 rng(seed);
  // 97 is the 70-byte header plus three records of 9 bytes, so the writes below fit even for size
  // 0.
  std::string s(size < 97 ? 97 : size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  s.replace(0, 24, std::string("Libero test\0\0\0\0\0\0\0\0\0\0\0\0\0", 24));
  PutLE(s, 24, 70, 1);  // header size: the records follow it
  PutLE(s, 25, s.size(), 4);
  PutLE(s, 37, device_id, 4);
  PutLE(s, 45, user_code, 4);
  // Three lookup records, each naming its share of the data after the table.
  PutLE(s, 68, 3, 1);
  const size_t data = 70 + 3 * 9;
  const size_t share = (s.size() - data) / 3;
  for (size_t r = 0; r < 3; ++r) {
    const size_t at = 70 + r * 9;
    PutLE(s, at, r + 1, 1);
    PutLE(s, at + 1, data + r * share, 4);
    // The last share takes the remainder: for 200 bytes, the 103 after the table split into 34, 34
    // and 35.
    PutLE(s, at + 5, r < 2 ? share : s.size() - data - 2 * share, 4);
  }
  return s;
}

std::string BlowForTest(std::string_view plain, const TUp_BlowTable& table,
                        std::string_view added) {
  std::string s = std::string(plain) + std::string(added);
  for (size_t at = 0; at + 4 <= s.size(); at += 4) PutWord(s, at, GetWord(s, at) ^ table.XorMask);

  // The positions the unscrambling visits, with the entry it applies there.
  struct Visit {
    size_t at;
    TUp_BlowEntry entry;
  };
  std::vector<Visit> visits;
  // A sum of 0 skips the loop below, which would otherwise never advance, or divide by zero on an
  // empty table.
  uint64_t steps = 0;
  for (const auto& e : table.Entries) steps += e.Step;
  size_t pos = 0;
  for (size_t i = 0; steps > 0; i = (i + 1) % table.Entries.size()) {
    pos += table.Entries[i].Step * 4;
    if (pos + 4 > s.size()) break;
    visits.push_back({pos, table.Entries[i]});
  }
  // Runs backwards because a Step of 0 puts two entries on the same word, and the later one must
  // be undone first.
  for (auto v = visits.rbegin(); v != visits.rend(); ++v) {
    uint32_t w = GetWord(s, v->at);
    switch (v->entry.Kind) {
      case 0: {  // exchanging the masked bits is its own inverse
        const uint32_t lo = w & 0xFFFF;
        const uint32_t hi = w >> 16;
        const uint32_t m = v->entry.Mask;
        // With mask 00FF, 12345678 becomes 12785634, and a second pass restores it.
        w = (((hi & ~m) | (lo & m)) << 16) | ((lo & ~m) | (hi & m));
        break;
      }
      case 1:
        w = RotateLeft(w, 24);
        break;
      case 2:
        w = RotateLeft(w, 16);
        break;
      case 3:
        w = RotateLeft(w, 8);
        break;
    }
    PutWord(s, v->at, w);
  }
  return s;
}

std::string TestBlowTablePath() {
  return std::string(QV_UPLOADER_TEST_DATA) + "/blow_test_table.txt";
}

}  // namespace qv::test
