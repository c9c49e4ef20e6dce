// The FPGA file choice without a board: loading a file (a per-serial file decrypted), its
// header information (a "_blow" file unscrambled), the built-in image's information, and what
// the FPGA operations do while a worker runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <random>
#include <vector>

#include "tests/support/fake_programs.h"
#include "tests/uploader/test_fpga.h"
#include "tests/uploader/test_image.h"
#include "tests/uploader/uploader_fixture.h"
#include "uploader/resources.h"

namespace qv::test {
namespace {

// Exercises how the uploader takes an FPGA file. SetFpgaFileName loads, decrypts and checks it;
// GetFpgaFileInfo chooses its path in the same way and then reads the header into text lines and
// into the fields of the FPGA information. The image key and the blow table are settings that stay
// with the uploader and must be in place before a file that needs them is read. A file refused for
// its content leaves no file chosen, while a call refused as busy leaves the earlier choice
// standing. The code 0x22111721 here is shown as 221117.21.
constexpr uint32_t k2TQ = 0x22111721;

class FpgaLoadTest : public UploaderUnitTest {
 protected:
  // The resources are a program-wide pointer, so it is reset however a test ends; the next test
  // would otherwise see resources that no longer exist.
  ~FpgaLoadTest() override { SetProgramResources(nullptr); }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.File(name);
    // Binary mode keeps the bytes as they are, and the temporary stream is closed at the end of
    // the statement, so the file is complete when its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Called by the tests that need a key and not set up for all, because one test relies on there
  // being none.
  void UseKey() { ASSERT_TRUE(uploader_->SetImageKey(KeyHex(base_))); }

  // Encrypts with the fixture's base key for the given serial number and adds 5 bytes to the plain
  // data, which the uploader has to remove again: 500 bytes are stored as 505.
  std::string SerialFile(const std::string& plain, uint32_t serial = 0x00C0FFEE) {
    return MakeSerialFpgaFile(rng_, base_, serial, plain, 0, 5);
  }

  TempDir dir_;
  // The fixed seed gives the same keys and file contents in each run. It must stay declared before
  // the key, as members are initialised in this order and the key draws from it.
  std::mt19937_64 rng_{2020};
  TTestKey base_ = RandomKey(rng_);
};

// Three outcomes are told apart: a name ending in .DAT is dropped without a word, a file that
// cannot be opened or read is logged, and one whose content is wrong is logged and also reported
// to the user as damaged.
TEST_F(FpgaLoadTest, AFileThatCannotBeUsedLeavesNoFileAndSaysWhy) {
  UseKey();
  ::mkdir(dir_.File("folder.dat").c_str(), 0700);
  std::string undecryptable = SerialFile(MakeDatImage(k2TQ, 200, 1));
  // Keeps the 14-byte head and 10 bytes after it, so the head can be read and it is the decryption
  // that fails.
  undecryptable.resize(kFpgaSerialHeadSize + 10);  // too short for any image
  struct Case {
    std::string path;
    std::string error;  // the logged reason; empty: none
    bool damaged;       // the user is told the file is damaged
  } cases[] = {
      {Write("upper.DAT", MakeDatImage(k2TQ, 200, 1)), "", false},
      {dir_.File("missing.dat"), ".SetFpgaFileName failed: No such file or directory", false},
      {dir_.File("folder.dat"), ".SetFpgaFileName failed: Is a directory", false},
      // A per-serial file shorter than its head is as damaged as a DAT file is.
      {Write("empty.da3", ""),
       ".SetFpgaFileName failed: file of 0 bytes is shorter than its 14-byte head", true},
      {Write("one.da3", "x"),
       ".SetFpgaFileName failed: file of 1 bytes is shorter than its 14-byte head", true},
      {Write("short.da3", std::string(13, 'x')),
       ".SetFpgaFileName failed: file of 13 bytes is shorter than its 14-byte head", true},
      {Write("head.da3", undecryptable.substr(0, kFpgaSerialHeadSize)),
       ".SetFpgaFileName DecryptStream failed: Image format error", true},
      {Write("cut.da3", undecryptable), ".SetFpgaFileName DecryptStream failed: Image format error",
       true},
      {Write("zero.dat", std::string(200, '\0')),
       ".SetFpgaFileName failed: DAT lookup table at 0 lies inside the header", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A usable file first: each case must drop it.
    uploader_->SetFpgaFileName(Write("good.dat", MakeDatImage(k2TQ, 200, 2)));
    ASSERT_FALSE(uploader_->GetFpgaInfo().FileName.empty());
    // Error counts start from here, so neither the good file nor an earlier case is counted.
    log_.Mark();
    host_.Clear();
    uploader_->SetFpgaFileName(c.path);
    EXPECT_EQ(uploader_->GetFpgaInfo().FileName, "");
    if (c.error.empty()) {
      EXPECT_EQ(log_.Errors(""), 0) << log_.Dump();
    } else {
      // Checked before GetFpgaFileInfo below, which loads the file once more and may log the same
      // reason again.
      EXPECT_EQ(log_.Errors(c.error), 1) << log_.Dump();
    }
    if (c.damaged) {
      EXPECT_THAT(host_.Messages(), ::testing::ElementsAre(RecordingHost::Message{
                                        "FPGA file " + c.path + " is damaged", 3}));
    } else {
      EXPECT_TRUE(host_.Messages().empty());
    }
    // Asking for the information of an unusable file gives nothing, and adds one failure line of
    // its own to that of the loading.
    EXPECT_EQ(uploader_->GetFpgaFileInfo(c.path), std::nullopt);
    EXPECT_EQ(log_.Errors(".GetFpgaFileInfo failed"), 1) << log_.Dump();
  }
}

// The file itself is good, so the user is told about the missing key, with message kind 4, and not
// that the file is damaged.
TEST_F(FpgaLoadTest, APerSerialFileWithoutAnImageKeyIsRefusedWithTheReason) {
  const std::string path = Write("f.da3", SerialFile(MakeDatImage(k2TQ, 300, 3)));
  uploader_->SetFpgaFileName(path);
  EXPECT_EQ(uploader_->GetFpgaInfo().FileName, "");
  EXPECT_EQ(log_.Errors(".SetFpgaFileName DecryptStream failed: No image key configured"), 1)
      << log_.Dump();
  EXPECT_THAT(host_.Messages(),
              ::testing::ElementsAre(RecordingHost::Message{"No image key configured", 4}));
}

TEST_F(FpgaLoadTest, APerSerialFileIsDecryptedWithItsHeadAndTheKeyStaysOutOfTheLog) {
  UseKey();
  const std::string plain = MakeDatImage(0x22111731, 500, 4, 0x0A1B21CF);
  const std::string path = Write("zrv_3TQ.da3", SerialFile(plain, 0x00C0FFEE));
  // One call does the whole path: it chooses the file, takes the serial number from the head,
  // decrypts, removes the added bytes and reads the header. The checks below look at what each
  // step left behind.
  const auto lines = uploader_->GetFpgaFileInfo(path);
  ASSERT_TRUE(lines) << log_.Dump();
  EXPECT_THAT(*lines, ::testing::Contains("Device ID:               0x0A1B21CF"));
  const TUp_FpgaInfo info = uploader_->GetFpgaInfo();
  EXPECT_EQ(info.FileName, path);
  EXPECT_EQ(info.FileKind, ufk_MicroSemi);
  // Comes from the file's head and not from a board; the image key is derived from it.
  EXPECT_EQ(info.FileSerialNumber, 0x00C0FFEE);
  EXPECT_EQ(info.CryptAddedBytes, 5);
  EXPECT_EQ(info.FileDeviceID, "0A1B21CF");
  EXPECT_EQ(info.FileUserCode, "221117.31");
  for (const char* line : {".SetFpgaFileName serialnumber file=00C0FFEE",
                           ".SetFpgaFileName Decrypt input stream size=",
                           "TQV_Uploader.Decrypt remove 5 added bytes: old=505, new=500",
                           ".SetFpgaFileName Decrypt output stream size=500"}) {
    EXPECT_EQ(log_.Count(line), 1u) << line << "\n" << log_.Dump();
  }
  // The key that really decrypts this file, made from the base key and the file's serial number.
  // It must stay as secret as the base key.
  const TTestKey key = MakeImageKey(base_, 0x00C0FFEE);
  // Both keys in both spellings KeyHex can give, searched for in the whole log, because there was
  // no mark before.
  for (const std::string& secret :
       {KeyHex(base_), KeyHex(base_, true), KeyHex(key), KeyHex(key, true)}) {
    EXPECT_EQ(log_.Count(secret), 0u);
  }
}

TEST_F(FpgaLoadTest, TheInformationOfAnotherFileDoesNotStayWithTheNextOne) {
  ASSERT_TRUE(uploader_->GetFpgaFileInfo(Write("a.dat", MakeDatImage(k2TQ, 200, 5))));
  EXPECT_EQ(uploader_->GetFpgaInfo().FileUserCode, "221117.21");
  // Choosing a file does not fill in its header fields; that takes GetFpgaFileInfo. The fields
  // must therefore be emptied here, or b.dat, whose code is 221117.31, would be shown with the
  // 221117.21 of a.dat.
  uploader_->SetFpgaFileName(Write("b.dat", MakeDatImage(0x22111731, 200, 6)));
  const TUp_FpgaInfo info = uploader_->GetFpgaInfo();
  EXPECT_FALSE(info.FileName.empty());
  EXPECT_EQ(info.FileUserCode, "");
  EXPECT_EQ(info.FileDeviceID, "");
}

TEST_F(FpgaLoadTest, InformationOfBlowAlteraAndShortFiles) {
  std::string error;
  const auto table = LoadBlowTable(TestBlowTablePath(), error);
  ASSERT_TRUE(table) << error;
  const std::string plain = MakeDatImage(k2TQ, 400, 7, 0x0F8131CF);
  const std::string blowed = Write("zrv_blow.dat", BlowForTest(plain, *table));
  // Makes sure the table really changed something; with an unchanged file the checks below would
  // pass without any unscrambling.
  ASSERT_NE(blowed, plain);

  // Without a table the scrambled header cannot be read.
  EXPECT_EQ(uploader_->GetFpgaFileInfo(blowed), std::nullopt);
  EXPECT_EQ(log_.Errors(".GetFpgaFileInfo unblow failed: UnBlow failed: no blow table configured"),
            1)
      << log_.Dump();

  // A table that cannot be opened is logged when it is set, not first when a file needs it.
  uploader_->SetBlowTableFile(dir_.File("missing_table.txt"));
  EXPECT_EQ(log_.Errors(".SetBlowTableFile failed: cannot open blow table"), 1);
  uploader_->SetBlowTableFile(TestBlowTablePath());
  const auto lines = uploader_->GetFpgaFileInfo(blowed);
  ASSERT_TRUE(lines) << log_.Dump();
  std::string plain_error;
  // The scrambled file must give exactly the lines that the plain image gives when its header is
  // read directly.
  EXPECT_EQ(*lines, DatHeaderInfo(plain, plain_error)->Lines);
  EXPECT_EQ(uploader_->GetFpgaInfo().FileUserCode, "221117.21");

  // Two calls that return nothing follow, and the single failure line expected at the end is
  // counted over both of them.
  log_.Mark();
  EXPECT_EQ(uploader_->GetFpgaFileInfo(Write("a.jbc", "altera data")), std::nullopt);
  EXPECT_EQ(uploader_->GetFpgaInfo().FileName, dir_.File("a.jbc"));  // loaded, but no dump
  // A header that does not read leaves no file to read it from.
  EXPECT_EQ(uploader_->GetFpgaFileInfo(Write("short.dat", std::string(10, 'd'))), std::nullopt);
  EXPECT_EQ(log_.Errors(".SetFpgaFileName failed: DAT header too short: 10 of 70 bytes"), 1)
      << log_.Dump();
  EXPECT_EQ(log_.Errors(".GetFpgaFileInfo failed"), 1) << log_.Dump();
}

// A file that does not read as the kind its name claims would have the board erase its FPGA
// for nothing: it is no choice, and the user is told.
TEST_F(FpgaLoadTest, AFileThatDoesNotReadAsItsKindIsRefusedAsDamaged) {
  UseKey();
  std::string error;
  const auto table = LoadBlowTable(TestBlowTablePath(), error);
  ASSERT_TRUE(table) << error;
  // The first 200 bytes of a 300-byte image: the header is whole and still states 300, so the cut
  // shows only when that size is compared with the bytes present.
  const std::string cut = MakeDatImage(k2TQ, 300, 10).substr(0, 200);
  const std::string cut_reason = "DAT image size 300 exceeds the 200 bytes present";
  // The same cut image appears plain, encrypted and scrambled and must give the same reason each
  // time, which shows that the check runs on the decoded bytes. The 70-byte case holds a full
  // header and nothing after it; the 69-byte one is a byte short of a header.
  struct Case {
    std::string name;
    std::string bytes;
    bool blow_table;
    std::string reason;  // logged
  } cases[] = {
      {"empty.dat", "", false, "the file is empty"},
      {"empty.jbc", "", false, "the file is empty"},
      {"header.dat", cut.substr(0, 70), false,
       "DAT lookup records at 70 lie past the end of 70 bytes"},
      {"cut.dat", cut, false, cut_reason},
      {"cut.da3", SerialFile(cut), false, cut_reason},               // read once decrypted
      {"cut_blow.dat", BlowForTest(cut, *table), true, cut_reason},  // read once unscrambled
      // Without the table a scrambled file tells only by its length.
      {"short_blow.dat", std::string(69, 'b'), false,
       "69 bytes cannot hold a DAT header of 70 bytes and 0 added bytes"},
  };
  for (const Case& c : cases) {
    // The table stays set from one case to the next, so each case sets or removes it for itself.
    uploader_->SetBlowTableFile(c.blow_table ? TestBlowTablePath() : "");
    // Chosen first so that the empty name below proves that the refused file also drops the
    // earlier choice.
    uploader_->SetFpgaFileName(Write("good.dat", MakeDatImage(k2TQ, 200, 2)));
    ASSERT_FALSE(uploader_->GetFpgaInfo().FileName.empty());
    host_.Clear();
    log_.Mark();
    const std::string path = Write(c.name, c.bytes);
    uploader_->SetFpgaFileName(path);
    EXPECT_EQ(uploader_->GetFpgaInfo().FileName, "") << c.name;
    EXPECT_EQ(log_.Errors(".SetFpgaFileName failed: " + c.reason), 1) << c.name << "\n"
                                                                      << log_.Dump();
    EXPECT_THAT(host_.Messages(), ::testing::ElementsAre(RecordingHost::Message{
                                      "FPGA file " + path + " is damaged", 3}))
        << c.name;
  }
}

// The text comes from the first line of the information resource, with either line ending:
// 22111701 becomes 221117.01. A line that is not hexadecimal or an empty resource gives no text,
// and the log says which it was.
TEST_F(FpgaLoadTest, TheBuiltInImagesUserCodeText) {
  const std::string no_image = ".LoadFpgaStream: no built-in FPGA image (resource FpgaFile)";
  const std::string no_info = ".ReadFpgaInfo: no built-in FPGA information (resource FpgaInfo)";
  const std::string no_number = ".ReadFpgaInfo: user code line is not hexadecimal: 2211x701";
  struct Case {
    const char* what;
    bool image;
    const char* info;  // nullptr: none embedded
    std::string text;
    std::vector<std::string> missing;  // the lines that say what is missing or wrong
  } cases[] = {
      {"nothing embedded", false, nullptr, "", {no_image, no_info}},
      {"image and information", true, "22111701\r\nall\r\n", "221117.01", {}},
      {"a user code that is no number", true, "2211x701\nall\n", "", {no_number}},
      {"an empty information", true, "", "", {no_info}},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so the program-wide pointer to it has to be reset before the
    // pass ends.
    TMemoryResources resources;
    if (c.image) resources.Add("FpgaFile", "image");
    if (c.info != nullptr) resources.Add("FpgaInfo", c.info);
    SetProgramResources(&resources);
    // A new uploader for each case, because a missing resource is logged once: the line about
    // missing information is expected in the first case and again in the last.
    TQV_Uploader uploader(log_.Id(), host_, Timing{});
    log_.Mark();
    EXPECT_EQ(uploader.GetFpgaResourceText(), c.text) << c.what;
    // The second call must return the same text and add no line to the log; the counts below cover
    // both calls.
    EXPECT_EQ(uploader.GetFpgaResourceText(), c.text) << c.what;
    // What is missing is logged once, however often the caption and the About box ask; when
    // both are there nothing is.
    EXPECT_LE(log_.Count(".ReadFpgaInfo"), 1u) << c.what << "\n" << log_.Dump();
    EXPECT_LE(log_.Count(".LoadFpgaStream"), 1u) << c.what << "\n" << log_.Dump();
    // Looks for the unexpected lines as well as the expected ones, so a case cannot pass while
    // logging the wrong reason.
    for (const std::string& line : {no_image, no_info, no_number}) {
      const bool expected = std::find(c.missing.begin(), c.missing.end(), line) != c.missing.end();
      EXPECT_EQ(log_.Count(line), expected ? 1u : 0u) << c.what << ": " << line << "\n"
                                                      << log_.Dump();
    }
    SetProgramResources(nullptr);
  }
  EXPECT_TRUE(host_.Messages().empty());
}

// One running worker blocks the whole uploader: it runs for USB, yet the FPGA runs for LAN are
// refused too.
TEST_F(FpgaLoadTest, WhileAWorkerRunsTheFileChoiceChangesNothingAndTheRunsAreRefused) {
  const std::string path = Write("a.dat", MakeDatImage(k2TQ, 200, 8));
  uploader_->SetFpgaFileName(path);
  std::promise<void> release;
  // A shared future can be copied into the worker's function, which a plain one cannot.
  std::shared_future<void> released = release.get_future().share();
  ASSERT_EQ(uploader_->StartWorker(upp_USB, false,
                                   [released](TUp_ProcessorType, bool) {
                                     // The limit lets the worker end by itself even when nothing
                                     // releases it.
                                     released.wait_for(std::chrono::seconds(5));
                                     return 0;
                                   }),
            3);
  log_.Mark();
  uploader_->SetFpgaFileName(Write("b.dat", MakeDatImage(k2TQ, 200, 9)));
  EXPECT_EQ(uploader_->GetFpgaInfo().FileName, path);
  // Refused even for the file that is already chosen, since reading its information would load it
  // again under the worker.
  EXPECT_EQ(uploader_->GetFpgaFileInfo(path), std::nullopt);
  std::string id, code, type;
  EXPECT_EQ(uploader_->GetFpgaIDs(upp_USB, id, code, type), -8);
  // The texts are set to unknown on a refusal too, so a caller never shows codes from an earlier
  // read.
  EXPECT_EQ(id + code + type, "unknownunknownunknown");
  EXPECT_EQ(uploader_->DoFpga(upp_LAN, path, true, true, true), -8);
  EXPECT_EQ(uploader_->DoFpgaStream(upp_LAN, ufk_MicroSemi, true, true, true), -8);
  release.set_value();
  // The worker has to be finished before the test ends, as it belongs to an uploader that the
  // fixture takes down.
  ASSERT_TRUE(EventuallyTrue([&] { return !uploader_->GetThreadRunning(); }));
  for (const char* line :
       {"SetFpgaFileName refused: busy", "GetFpgaFileInfo refused: busy",
        "GetFpgaIDs refused: busy", "DoFpga refused: busy", "DoFpgaStream refused: busy"}) {
    // One line for each refused call. That SetFpgaFileName appears once shows that GetFpgaFileInfo
    // and DoFpga, which also take a file, are refused before they get to choosing it.
    EXPECT_EQ(log_.Errors(line), 1) << line << "\n" << log_.Dump();
  }
  // A refused run must not reach the ports; a single byte sent here could disturb what the worker
  // is doing with the board.
  EXPECT_TRUE(usb_.Written().empty());
  EXPECT_TRUE(lan_->Written().empty());
}

}  // namespace
}  // namespace qv::test
