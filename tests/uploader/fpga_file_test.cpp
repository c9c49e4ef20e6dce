/*
 * Checks the handling of FPGA files from name to data: the kind told by the extension, the head of
 * a file made for one serial number, the codes that name the device and board variant, the DAT
 * header and the repair of a blown stream. The DAT tests share one hand-made header, which
 * WholeDatFixture extends to the size it declares and each case then damages in one place. The
 * UnBlow tests load a table from the test data and compare the repaired words with values worked
 * out by hand. PutLE and Words both write little-endian, as the readers expect.
 */
#include "uploader/fpga_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "devicelib/types.h"
#include "tests/support/log_capture.h"
#include "tests/uploader/test_image.h"

namespace qv {
namespace {

TEST(FpgaFile, KindsByExactLowerCaseExtension) {
  struct Case {
    const char* name;
    uint8_t kind;
    bool per_serial;
  } cases[] = {
      {"/fw/zrv2_2TQ.dat", 3, false},
      {"zrv2.da3", 3, true},
      {"a.jbc", 2, false},
      {"a.jb3", 2, true},
      {"a.DAT", 0, false},
      {"a.Dat", 0, false},
      {"a.JB3", 0, false},
      {"a.dat.bak", 0, false},
      {"dir.dat/file", 0, false},
      {"noext", 0, false},
      {"", 0, false},
      {"a.da", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FpgaFileKind(c.name), c.kind) << c.name;
    EXPECT_EQ(IsSerialNumberFpgaFile(c.name), c.per_serial) << c.name;
  }
}

// The fields are filled with values that differ from the defaults first, so the test can tell what
// Init resets from what it leaves. What belongs to the file (name, kind, added bytes, crypt bytes,
// serial number) starts anew; the device and user codes read from the board survive the choice of
// another file.
TEST(FpgaFile, InitStartsANewFileAndKeepsTheDevice) {
  TUp_FpgaInfo info;
  info.DeviceCode = 0x0A1B21CF;
  info.FpgaType = QV_FPGA_MicroSemi;
  info.UserCode = 0x22091221;
  info.BlowAddedBytes = 3;
  info.CryptAddedBytes = 4;
  info.CryptBytes.fill(0);
  info.FileSerialNumber = 5;
  info.FileDeviceID = "0A1B21CF";
  info.Init("x.jb3");
  EXPECT_EQ(info.FileName, "x.jb3");
  EXPECT_EQ(info.FileKind, ufk_Altera);
  EXPECT_EQ(FpgaFileKind(info), ufk_Altera);
  EXPECT_EQ(info.BlowAddedBytes, 0);
  EXPECT_EQ(info.CryptAddedBytes, 0);
  EXPECT_EQ(info.FileSerialNumber, -1);
  for (uint8_t b : info.CryptBytes) EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(info.DeviceCode, 0x0A1B21CFu);
  EXPECT_EQ(info.UserCode, 0x22091221u);
  EXPECT_EQ(info.FileDeviceID, "0A1B21CF");  // set by the header dump, not by Init
  // The variant is worked out from the user code that Init kept: 0x22091221 gives 2.
  info.UpdateBoardVariant();
  EXPECT_EQ(info.BoardVariant, 2);
}

TEST(FpgaFile, SerialHead) {
  // The head is 14 bytes: a four-byte serial number with its low byte first, eight crypt bytes and
  // two counts of added bytes. The literal is split because a hex escape takes every hex digit
  // after it, so the A of "ABCDEFGH" or the b of "body" would be drawn into the escape before it.
  std::string file =
      "\xEF\xBE\xAD\xDE"
      "ABCDEFGH"
      "\x05\x06"
      "body";
  TUp_FpgaInfo info;
  info.Init("f.da3");
  ASSERT_TRUE(ReadFpgaSerialHead(file, info));
  // The field is signed and 0xDEADBEEF has its top bit set, so it is compared as an unsigned
  // number.
  EXPECT_EQ(static_cast<uint32_t>(info.FileSerialNumber), 0xDEADBEEFu);
  EXPECT_EQ(std::string(info.CryptBytes.begin(), info.CryptBytes.end()), "ABCDEFGH");
  EXPECT_EQ(info.BlowAddedBytes, 5);
  EXPECT_EQ(info.CryptAddedBytes, 6);
  TUp_FpgaInfo other;
  // One byte less than the head needs: the read fails and the serial number keeps its -1.
  EXPECT_FALSE(ReadFpgaSerialHead(std::string_view(file).substr(0, 13), other));
  EXPECT_EQ(other.FileSerialNumber, -1);
}

// The second hex digit from the right decides when it is not zero: 2 and 4 give variant 2, 3 and 5
// give 3, 6 and F give 0. When it is zero the digits above it decide, as 0x22111701 gives 2 but
// 0x22111801 gives 3.
TEST(FpgaFile, BoardVariantFromUserCode) {
  const std::pair<uint32_t, int32_t> cases[] = {
      {0x22091221, 2}, {0x22091241, 2}, {0x22091231, 3}, {0x22091251, 3}, {0x22091261, 0},
      {0x220912F1, 0}, {0x20031601, 2}, {0x20060401, 2}, {0x22091201, 2}, {0x22111701, 2},
      {0x22111801, 3}, {0x00000001, 3}, {0x00000000, 3},
  };
  for (const auto& [code, variant] : cases) {
    EXPECT_EQ(BoardVariantFromUserCode(code), variant) << std::hex << code;
  }
}

// The low 12 bits tell the types apart here: 0x000001CF is recognised with everything above them
// zero, while 0x000002CF and 0x000000CF, one digit away, are unknown.
TEST(FpgaFile, TypeFromDeviceCode) {
  test::LogCapture log;
  const TUp_LogTarget target{log.Id(), "TQV_Uploader"};
  const std::pair<uint32_t, uint8_t> cases[] = {
      {0x0F8131CF, QV_FPGA_MicroSemi}, {0x000001CF, QV_FPGA_MicroSemi},
      {0x020F30DD, QV_FPGA_Altera},    {0x000002CF, QV_FPGA_unknown},
      {0x000000CF, QV_FPGA_unknown},   {0, QV_FPGA_unknown},
  };
  for (const auto& [code, type] : cases) {
    EXPECT_EQ(GetFPGATypeFromDeviceCode(target, code), type) << std::hex << code;
  }
  // The code is logged as eight hex digits with its leading zero. The counts after it follow from
  // the cases: two of the codes are of the first type and one is of the second.
  EXPECT_EQ(log.Count("TQV_Uploader.GetFPGATypeFromDeviceCode 0F8131CF"), 1u);
  EXPECT_EQ(log.Count("TQV_Uploader.GetFPGATypeFromDeviceCode FPGAtype=MicroSemi"), 2u);
  EXPECT_EQ(log.Count("TQV_Uploader.GetFPGATypeFromDeviceCode FPGAtype=Altera"), 1u);
}

// A status without a text of its own is shown in decimal and in two hex digits, so 7 reads
// "7=0x07".
TEST(FpgaFile, ResultTexts) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "Success"},
      {6, "ID Code error"},
      {8, "Erase error"},
      {11, "Verify error"},
      {100, "CRC mismatch"},
      {151, "Action not supported"},
      {152, "Code not enabled"},
      {180, "DAT access failure"},
      {7, "unknown: 7=0x07"},
      {255, "unknown: 255=0xFF"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(FpgaResultText(status), text);
  // The user code is read as hex digits, with a point before the last two.
  EXPECT_EQ(FpgaUserCodeText(0x22091201), "220912.01");
}

// Writes the low byte first over bytes that already exist. The string is not extended, so it must
// reach at least to at + bytes.
void PutLE(std::string& s, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A small hand-made header: every field a different value, the records right after it.
std::string DatFixture() {
  // 70 header bytes and three lookup records of 9 bytes each, 97 in all.
  std::string h(70 + 27, '\0');
  h.replace(0, 12, "Libero 12.9x");
  // The header size at offset 24 also tells where the lookup records begin, so changing this one
  // byte moves the table for the reader.
  PutLE(h, 24, 70, 1);
  PutLE(h, 25, 123456, 4);
  PutLE(h, 29, 4, 1);
  PutLE(h, 30, 512, 2);
  PutLE(h, 32, 258, 2);
  PutLE(h, 34, 0x00A5, 2);
  PutLE(h, 36, 0x1F, 1);
  PutLE(h, 37, 0x0F8131CF, 4);
  PutLE(h, 41, 0x0FFFFFFF, 4);
  PutLE(h, 45, 0x22091221, 4);
  PutLE(h, 49, 0xBEEF, 2);
  PutLE(h, 51, 9, 2);
  PutLE(h, 53, 3, 2);
  PutLE(h, 55, 1000, 2);
  PutLE(h, 57, 2000, 2);
  PutLE(h, 59, 3000, 2);
  PutLE(h, 61, 4000, 2);
  PutLE(h, 63, 5000, 2);
  PutLE(h, 65, 1, 1);
  PutLE(h, 66, 0, 1);
  PutLE(h, 67, 1, 1);
  PutLE(h, 68, 3, 1);
  PutLE(h, 69, 0, 1);
  // Each record is an identifier, a pointer and a byte count. The data areas follow one another
  // without a gap: the first begins at 0x61, which is 97, right behind the table, and 4096 bytes
  // later comes 0x1061; the last ends at 0x11068.
  const uint32_t records[3][3] = {{1, 0x61, 4096}, {2, 0x1061, 65536}, {9, 0x11061, 7}};
  for (int r = 0; r < 3; ++r) {
    PutLE(h, 70 + 9 * r, records[r][0], 1);
    PutLE(h, 70 + 9 * r + 1, records[r][1], 4);
    PutLE(h, 70 + 9 * r + 5, records[r][2], 4);
  }
  return h;
}

// The fixture is 97 bytes long though it declares 123456, and the dump still succeeds: it needs
// the header and the records, not the data they point to. CheckDatImage is the one that compares
// the sizes.
TEST(DatHeaderInfo, DumpOfAHandMadeHeader) {
  std::string error;
  const auto info = DatHeaderInfo(DatFixture(), error);
  ASSERT_TRUE(info) << error;
  const std::vector<std::string> expected = {
      "Header    ----------------------------------------------------",
      "Designer version number: Libero 12.9x",
      "Header Size:             70",
      "Image Size:              123456",
      "DAT File Version:        4",
      "Tools Version Number:    512",
      "Map Version Number:      258",
      "Feature Flag:            0x00A5",
      "Device Family:           0x1F",
      "Constant Data Block   ----------------------------------------",
      "Device ID:               0x0F8131CF",
      "Device ID Mask:          0x0FFFFFFF",
      "Silicon Signature:       0x220912.21",
      "Checksum:                48879",
      "# BER Bits:              9",
      "# Components:            3",
      "Data Size:               1000",
      "Erase Data Size:         2000",
      "Verify Data Size:        3000",
      "ENVM Data Size:          4000",
      "ENVM Verify Data Size:   5000",
      "UEK1_EXISTS Flag:        1",
      "UEK2_EXISTS Flag:        0",
      "SEC_ERASE Flag:          1",
      "# Records:               3",
      "UEK3_EXISTS Flag:        0",
      "Data Lookup Table   ------------------------------------------",
      "Data 1 ID:               1",
      "Data 1 Ptr:              0x00000061",
      "Data 1 # Bytes:          4096",
      "Data 2 ID:               2",
      "Data 2 Ptr:              0x00001061",
      "Data 2 # Bytes:          65536",
      "Data x ID:               9",
      "Data x Ptr:              0x00011061",
      "Data x # Bytes:          7",
  };
  EXPECT_EQ(info->Lines, expected);
  // The device code is given without the 0x that the dumped line carries, in the same form as the
  // user code below.
  EXPECT_EQ(info->FileDeviceID, "0F8131CF");
  EXPECT_EQ(info->FileUserCode, "220912.21");
}

TEST(DatHeaderInfo, TruncatedHeadersFailInsteadOfReadingPastTheEnd) {
  const std::string full = DatFixture();
  std::string error;
  // The fixed part alone needs 70 bytes, so 69 fail before a record is looked at.
  EXPECT_FALSE(DatHeaderInfo(full.substr(0, 69), error));
  EXPECT_EQ(error, "DAT header too short: 69 of 70 bytes");
  EXPECT_FALSE(DatHeaderInfo(full.substr(0, 96), error));  // last record one byte short
  EXPECT_EQ(error, "DAT lookup records at 70 lie past the end of 96 bytes");
  std::string far = full;
  far[24] = static_cast<char>(200);  // records named beyond the file
  EXPECT_FALSE(DatHeaderInfo(far, error));
  EXPECT_TRUE(DatHeaderInfo(full, error));
}

// The hand-made header with the data it declares: 123456 bytes in all, its records' data
// ending at 0x11068.
std::string WholeDatFixture() {
  std::string image = DatFixture();
  // The fill byte has no meaning to the checks; only the length, equal to the declared image size,
  // matters.
  image.resize(123456, '\x5A');
  return image;
}

// Each case starts from a whole or shortened image and alters one thing, and the exact error text
// shows which check refused it. The pointers and sizes come from the file, so they have to be
// compared with the bytes present before anything is read through them.
TEST(CheckDatImage, AnImageMustHoldWhatItsHeaderDeclares) {
  // Gives back a change that overwrites the pointer and byte count of record r, leaving its
  // identifier. The arguments are captured by value because the change runs later, in the loop,
  // when this call is long over.
  const auto record = [](int r, uint32_t pointer, uint32_t bytes) {
    return [=](std::string& s) {
      PutLE(s, 70 + 9 * r + 1, pointer, 4);
      PutLE(s, 70 + 9 * r + 5, bytes, 4);
    };
  };
  struct Case {
    const char* what;
    std::string image;
    std::function<void(std::string&)> change;
    std::string error;  // "" when the image is whole
  } cases[] = {
      {"whole", WholeDatFixture(), nullptr, ""},
      {"empty", "", nullptr, "DAT header too short: 0 of 70 bytes"},
      {"header cut", DatFixture().substr(0, 96), nullptr,
       "DAT lookup records at 70 lie past the end of 96 bytes"},
      {"header without its data", DatFixture(), nullptr,
       "DAT image size 123456 exceeds the 97 bytes present"},
      {"last byte missing", WholeDatFixture().substr(0, 123455), nullptr,
       "DAT image size 123456 exceeds the 123455 bytes present"},
      {"more records than the header holds", DatFixture(), [](std::string& s) { s[68] = 4; },
       "DAT lookup table of 4 records at 70 lies past the end of 97 bytes"},
      {"data past the end", WholeDatFixture(), record(2, 0x11061, 123456),
       "DAT data 9 (123456 bytes at 69729) lies past the end of 123456 bytes"},
      {"pointer and count that wrap 32 bits", WholeDatFixture(), record(1, 0xFFFFFFFF, 2),
       "DAT data 2 (2 bytes at 4294967295) lies past the end of 123456 bytes"},
      // Only the records the header counts declare data.
      {"a slot after the last record", WholeDatFixture(),
       [&](std::string& s) {
         // With the count lowered to 2, the third slot is no longer a record, so its impossible
         // pointer must not be reported.
         s[68] = 2;
         record(2, 0xFFFFFF00, 0xFFFF)(s);
       },
       ""},
      {"a declared size below the file's", WholeDatFixture() + "tail", nullptr, ""},
      // A DAT image without a record or without image bytes holds nothing to program.
      {"all zero", std::string(200, '\0'), nullptr, "DAT lookup table at 0 lies inside the header"},
      {"no record", WholeDatFixture(), [](std::string& s) { s[68] = 0; },
       "DAT lookup table holds no record"},
      {"one record", WholeDatFixture(), [](std::string& s) { s[68] = 1; }, ""},
      {"image size 0", WholeDatFixture(), [](std::string& s) { PutLE(s, 25, 0, 4); },
       "DAT image size is 0"},
      {"image size 1", WholeDatFixture(), [](std::string& s) { PutLE(s, 25, 1, 4); }, ""},
      {"header size 0", WholeDatFixture(), [](std::string& s) { s[24] = 0; },
       "DAT lookup table at 0 lies inside the header"},
      // The table may begin right after the record count, as headers without the last flag do.
      {"table on the record count", WholeDatFixture(), [](std::string& s) { s[24] = 68; },
       "DAT lookup table at 68 lies inside the header"},
      {"table right after the record count", WholeDatFixture(),
       [&](std::string& s) {
         // A header size of 69 moves the table one byte forward, where the old records would be
         // read out of step. All three pointers and counts are therefore written again at the new
         // place, each naming 16 bytes at 97, well inside the image.
         s[24] = 69;
         for (int r = 0; r < 3; ++r) {
           PutLE(s, 69 + 9 * r + 1, 0x61, 4);
           PutLE(s, 69 + 9 * r + 5, 16, 4);
         }
       },
       ""},
  };
  // The cases are taken by reference and not const because the change is made in the image itself.
  for (Case& c : cases) {
    if (c.change) c.change(c.image);
    std::string error;
    // An empty expected text stands for success, so the result and the message are checked against
    // the same field. The error string is new for each case, so a message cannot carry over from
    // the one before.
    EXPECT_EQ(CheckDatImage(c.image, error), c.error.empty()) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
}

// Every call reports failure instead of pretending to have run. The two output strings start as
// "x" and "y" to show that a failed call empties them.
TEST(Stapl, NotAvailableHere) {
  EXPECT_EQ(StaplPlayerInit(), -22);
  std::string id = "x", code = "y";
  EXPECT_FALSE(StaplGetFileInfo("data", id, code));
  EXPECT_TRUE(id.empty() && code.empty());
  EXPECT_EQ(StaplPlayerRun("data", 7), -22);
  uint32_t user = 5;
  EXPECT_EQ(StaplReadUserCode("data", user), -22);
}

// Turns words into the byte order of the stream: 0x12345678 becomes 78 56 34 12.
std::string Words(std::initializer_list<uint32_t> words) {
  std::string s;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(w >> (8 * i)));
  }
  return s;
}

struct UnBlowTest : ::testing::Test {
  UnBlowTest() {
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed load
    // is recorded and the table keeps its default value. Each test gets its own copy and may
    // change it.
    std::string error;
    const auto t =
        LoadBlowTable(std::string(QV_UPLOADER_TEST_DATA) + "/blow_test_table.txt", error);
    EXPECT_TRUE(t) << error;
    if (t) table = *t;
  }
  // 19 words: word i = 0x01010101 * i, except the ones the table touches.
  static std::string Stream() {
    std::string s;
    for (uint32_t i = 0; i < 19; ++i) {
      // Up to 18 the multiple has four equal bytes, which no rotation by whole bytes can change.
      // Words 0, 1 and 18 get distinct bytes so that the work of the table shows there.
      uint32_t w = 0x01010101u * i;
      if (i == 0) w = 0x12345678;
      if (i == 1) w = 0xABCD1234;
      if (i == 18) w = 0xABCD1234;
      s += Words({w});
    }
    return s;
  }
  TUp_BlowTable table;
};

// An entry first moves on by its step and then changes the word it lands on. After entry 17 the
// walk starts again at entry 1, and it ends when the next step would leave the 19 words.
TEST_F(UnBlowTest, WalksTheTableCyclicallyThenXors) {
  // Entries: 1 step 0 rot8, 2 step 1 swap 0x0F0F, 3 step 2 rot16, 4 step 1 rot24, 5..16 step 1
  // swap nothing, 17 step 1 rot8; then entry 1 again (step 0: the same word), entry 2 at word 18.
  std::string s = Stream();
  std::string error;
  test::LogCapture log;
  ASSERT_TRUE(UnBlow(log.Id(), s, 0, &table, error)) << error;
  std::string expected = Stream();
  auto put = [&](size_t word, uint32_t v) { expected.replace(word * 4, 4, Words({v})); };
  put(0, 0x34567812);
  // Traced: ABCD keeps A and C and takes 2 and 4 from 1234, giving A2C4; the other half keeps 1
  // and 3 and takes B and D, giving 1B3D.
  put(1, 0xA2C41B3D);  // halves ABCD/1234 exchange their 0x0F0F bits
  put(18, 0xA2C41B3D);
  // Words 3, 4 and 17 were rotated too, but rotating four equal bytes shows nothing...
  EXPECT_EQ(test::Hex(s), test::Hex(expected));
  EXPECT_EQ(log.Count("UnBlow: remove"), 0u);

  // ...so rotate distinct bytes at words 3, 4 and 17 (17 twice: entry 17, then entry 1).
  s = Stream();
  // Byte offsets 12, 16 and 68 are words 3, 4 and 17. The rotations go left: 16 bits turn
  // 0x11223344 into 0x33441122, 24 bits into 0x44112233, and the two turns of 8 bits at word 17
  // add up to the 16-bit result.
  s.replace(12, 4, Words({0x11223344}));
  s.replace(16, 4, Words({0x11223344}));
  s.replace(68, 4, Words({0x11223344}));
  ASSERT_TRUE(UnBlow(log.Id(), s, 0, &table, error));
  EXPECT_EQ(s.substr(12, 4), Words({0x33441122}));
  EXPECT_EQ(s.substr(16, 4), Words({0x44112233}));
  EXPECT_EQ(s.substr(68, 4), Words({0x33441122}));
}

TEST_F(UnBlowTest, XorMaskAndAddedBytes) {
  // All ones flips every bit of a full word, so the result is easy to read: 0x12345678 becomes
  // 0xEDCBA987.
  table.XorMask = 0xFFFFFFFF;
  for (auto& e : table.Entries) e = {1, 0, 0};  // pass 1 changes nothing
  std::string s = Words({0x00000000, 0x12345678}) + "\x01\x02";
  std::string error;
  test::LogCapture log;
  ASSERT_TRUE(UnBlow(log.Id(), s, 0, &table, error));
  EXPECT_EQ(s, Words({0xFFFFFFFF, 0xEDCBA987}) + "\x01\x02");  // the partial word stays

  // The same mask applied a second time restores the words, and the count of 2 now takes off the
  // two trailing bytes that the first call left alone.
  ASSERT_TRUE(UnBlow(log.Id(), s, 2, &table, error));
  EXPECT_EQ(s, Words({0x00000000, 0x12345678}));
  EXPECT_EQ(log.Count("UnBlow: remove 2"), 1u);
  EXPECT_EQ(log.Count("Unblow remove 2 added bytes"), 1u);
}

TEST_F(UnBlowTest, FailuresLeaveTheStreamAsItWas) {
  std::string error;
  std::string s = Stream();
  EXPECT_FALSE(UnBlow(-1, s, 0, nullptr, error));
  EXPECT_EQ(error, "UnBlow failed: no blow table configured");
  // The stream is 19 words, or 76 bytes, so this would remove all of it; the count must leave
  // something to repair.
  EXPECT_FALSE(UnBlow(-1, s, 76, &table, error));
  EXPECT_EQ(error, "UnBlow failed: cannot remove 76 added bytes from 76 bytes");
  table.Entries[1].Kind = 7;  // a table made in code, not read from a file
  EXPECT_FALSE(UnBlow(-1, s, 0, &table, error));
  // Entry 2 steps one word on, to byte offset 4. Entry 1 comes before it and rotates word 0, so
  // the unchanged stream checked below shows that a half-done repair is not handed back.
  EXPECT_EQ(error, "UnBlow failed at repairCnt=2 off=4=0x00000004 ctype=7");
  EXPECT_EQ(s, Stream());
}

// A table is 17 lines of step, kind and mask and then one xor line. Comments, blank lines, a
// carriage return at the end and decimal numbers are accepted: 3735928559 is 0xDEADBEEF.
TEST(BlowTable, RejectsMalformedFiles) {
  std::string good;
  for (int i = 0; i < 17; ++i) good += "1 0 0x00FF\n";
  std::string error;
  EXPECT_TRUE(ParseBlowTable(good + "xor 0xDEADBEEF\n", error)) << error;
  const auto t = ParseBlowTable("# c\n\n" + good + "xor 3735928559\r\n", error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->XorMask, 0xDEADBEEFu);
  EXPECT_EQ(t->Entries[16].Mask, 0x00FF);

  // A step of 0 is allowed in a single entry, but if all 17 have it the walk would stay on one
  // word forever, so the table is refused when it is parsed.
  std::string zero_steps;
  for (int i = 0; i < 17; ++i) zero_steps += "0 1 0\n";
  // Each line of the good text is 11 characters with its newline, so substr(11) drops one entry.
  // Putting a bad line in its place keeps the count at 17, and the refusal is then due to that
  // line and not to the number of entries.
  const std::string bad[] = {
      good,                                           // no mask
      good.substr(11) + "xor 1\n",                    // 16 entries
      good + "1 0 0\nxor 1\n",                        // 18 entries
      "1 4 0\n" + good.substr(11) + "xor 1\n",        // kind 4
      "1 0 0x10000\n" + good.substr(11) + "xor 1\n",  // mask over 16 bits
      good + "xor 0x100000000\n",
      good + "xor 1 2\n",
      "x 0 0\n" + good.substr(11) + "xor 1\n",
      zero_steps + "xor 1\n",  // would never move
  };
  for (const auto& text : bad) {
    // Cleared each time, so the message found afterwards belongs to this text.
    error.clear();
    EXPECT_FALSE(ParseBlowTable(text, error)) << text;
    EXPECT_FALSE(error.empty());
  }
  EXPECT_FALSE(LoadBlowTable("/nonexistent/blow.txt", error));
  EXPECT_NE(error.find("cannot open blow table /nonexistent/blow.txt"), std::string::npos);
}

}  // namespace
}  // namespace qv
