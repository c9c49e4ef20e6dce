// FPGA files for tests: a MicroSemi DAT image with a readable header, and the "_blow"
// scrambling done the way the maker does it (the inverse of the unscrambling table), written
// apart from the unscrambling code under test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "uploader/fpga_file.h"

namespace qv::test {

// A DAT image of size bytes (at least the header and its three records, 97 bytes): the header
// names the device ID, the silicon signature (the file's user code), the image size and three
// lookup records that share the data after them; the rest is seeded noise.
std::string MakeDatImage(uint32_t user_code, size_t size, uint64_t seed,
                         uint32_t device_id = 0x0F8131CF);

// What UnBlow with the table turns back into plain: the added bytes appended, every whole
// word XORed with the mask, then the table's word changes undone in reverse order.
std::string BlowForTest(std::string_view plain, const TUp_BlowTable& table,
                        std::string_view added = {});

// The table of tests/uploader/data/blow_test_table.txt.
std::string TestBlowTablePath();

}  // namespace qv::test
