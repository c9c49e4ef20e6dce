// The firmware update's starts without a board: choosing the file, the start operations'
// refusals and the built-in image's preparation up to the point where a board would be needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "tests/support/fake_programs.h"
#include "tests/uploader/test_image.h"
#include "tests/uploader/uploader_fixture.h"

namespace qv::test {
namespace {

using Message = RecordingHost::Message;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The same seed gives the same bytes on each run, so expected sizes, streams and messages stay
// fixed.
std::string Pseudo(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  return RandomBytes(rng, size);
}

// Lowest byte first: 300 is 0x12C and becomes 2C 01 00 00.
std::string LE32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

class FirmwareStartTest : public UploaderUnitTest {
 protected:
  // Replaces a file of the same name, which the tests below use to empty, cut or enlarge a file
  // after it was chosen.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.File(name);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  TempDir dir_;
};

// ---- Choosing the file -----------------------------------------------------------------------

struct FileCase {
  // Names the test as well, so it must be unique and hold only letters, digits and underscores.
  std::string name;
  const char* file;  // nullptr: no such file
  // A function and not the bytes themselves, so the large images are made only when their own case
  // runs. It stays empty for the missing file and is not called there.
  std::function<std::string()> bytes;
  bool mixed_required;
  // In this table 0 means taken, -1 not found, -7 a combined file that does not split, and -8
  // refused for its content.
  int32_t result;
  bool chosen;  // FileName is the file afterwards
  bool split;   // both streams exist afterwards
  // The message shown, <path> standing for the file's full name; "" for none.
  const char* message;
  // Refusals and the missing file are shown with kind 4, the failed split with 3. It is not looked
  // at when message is empty.
  int kind;
  const char* folder = nullptr;  // the folder that holds the file; nullptr: the test's own
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

// The two sides differ in length and content, so streams that were swapped would not compare
// equal.
const std::string kLan = Pseudo(300, 1);
const std::string kUsb = Pseudo(200, 2);
// A name as the window offers combined files under.
constexpr const char* kCombinedName = "J2_W2_1_30_250721.bin";

// Passes the length check (50 + 300 + 8 bytes) but the LAN side takes a whole first chunk.
std::string MisSizedCombined() {
  // The file has 234 + 4 + 4 + 116 = 358 bytes, just what 50 + 300 + 8 asks for. The first LAN
  // chunk alone has 117 bytes, more than the 50 announced, hence "size expected=50 size
  // found=117".
  return Pseudo(234, 3) + LE32(50) + LE32(300) + Pseudo(116, 4);
}

// The first pair of chunks and the two sizes: 242 bytes.
std::string CombinedHead(int32_t lan, int32_t usb) {
  // Negative sizes go through uint32_t and keep their bit pattern, so -100 is stored as FFFFFF9C,
  // lowest byte first.
  return Pseudo(234, 5) + LE32(static_cast<uint32_t>(lan)) + LE32(static_cast<uint32_t>(usb));
}

// Builds the plain rows by hand and adds the damaged files in pairs. Rows are filled by position,
// and the folder may be left out.
std::vector<FileCase> FileCases() {
  std::vector<FileCase> cases = {
      {"Combined", "J2_W2.bin", [] { return MixImages(kLan, kUsb); }, true, 0, true, true, "", 0},
      {"Missing", nullptr, nullptr, false, -1, false, false, "File not found: <path>", 4},
      {"SingleWhereCombinedIsRequired", "W2.bin", [] { return kUsb; }, true, -8, false, false,
       "File is not an J2_W2 binary: <path>", 4},
      {"Single", "W2.bin", [] { return kUsb; }, false, 0, true, false, "", 0},
      {"CombinedThatDoesNotSplit", "J2_W2.bin", MisSizedCombined, false, -7, false, false,
       "LAN file failed: size expected=50 size found=117", 3},
      {"Empty", "W2.bin", [] { return std::string(); }, false, -8, false, false,
       "File is empty: <path>", 4},
      {"EmptyWhereCombinedIsRequired", "J2_W2.bin", [] { return std::string(); }, true, -8, false,
       false, "File is empty: <path>", 4},
      // The LAN board takes its image as one block transfer of at most 1 MiB.
      {"CombinedWithALanPartTooLargeForItsBoard", "J2_W2.bin",
       [] { return MixImages(Pseudo(1048577, 5), kUsb); }, true, -8, false, false,
       "LAN image too large: 1.048.577 bytes, at most 1.048.576 bytes: <path>", 4},
      // A single image holds at least what a side of a combined file does (117 bytes).
      {"SingleOfOneByte", "W2.bin", [] { return Pseudo(1, 6); }, false, -8, false, false,
       "File is too short: <path>", 4},
      {"SingleOneByteShort", "W2.bin", [] { return Pseudo(116, 6); }, false, -8, false, false,
       "File is too short: <path>", 4},
      {"SingleOfTheLeastSize", "W2.bin", [] { return Pseudo(117, 6); }, false, 0, true, false, "",
       0},
      {"SingleOneByteOver", "W2.bin", [] { return Pseudo(118, 6); }, false, 0, true, false, "", 0},
      // Named as a combined file, a file is one for a one-sided run as well.
      {"CombinedNamedForOneSide", kCombinedName, [] { return MixImages(kLan, kUsb); }, false, 0,
       true, true, "", 0},
      // Only the file's own name counts, not its folder's.
      {"SingleNamedCombinedInAFolderOnly", "W2.bin", [] { return kUsb; }, false, 0, true, false, "",
       0, "J2_W2_1_30_files"},
  };
  // Damaged combined files: refused whichever sides the run addresses.
  const struct {
    // The damages from ANegativeSize on have the 242 bytes of a head without further data. -100 +
    // 334, 0 + 234 and 234 + 0 all add up to the 234 bytes present, so the total alone would not
    // show them; two INT32_MAX would wrap to -2 in 32 bits.
    const char* name;
    std::function<std::string()> bytes;
    int32_t result;
    const char* message;
  } damaged[] = {
      {"CutByOneByte",
       [] {
         const std::string whole = MixImages(kLan, kUsb);
         return whole.substr(0, whole.size() - 1);
       },
       -8, "File is not an J2_W2 binary: <path>"},
      {"OneByteTooMany", [] { return MixImages(kLan, kUsb) + "x"; }, -8,
       "File is not an J2_W2 binary: <path>"},
      {"CutBeforeItsSizes", [] { return MixImages(kLan, kUsb).substr(0, 241); }, -8,
       "File is not an J2_W2 binary: <path>"},
      {"ANegativeSize", [] { return CombinedHead(-100, 334); }, -8,
       "File is not an J2_W2 binary: <path>"},
      {"SizesThatOverflow", [] { return CombinedHead(INT32_MAX, INT32_MAX); }, -8,
       "File is not an J2_W2 binary: <path>"},
      {"AnEmptyLanPart", [] { return CombinedHead(0, 234); }, -8, "LAN image is empty: <path>"},
      {"AnEmptyUsbPart", [] { return CombinedHead(234, 0); }, -8, "USB image is empty: <path>"},
  };
  for (const auto& d : damaged) {
    // Each damage is tried with and without mixed_required. The combined file name makes the file
    // count as a combined one in both, so result and message must be the same.
    for (const bool both : {false, true}) {
      const std::string name = std::string(d.name) + (both ? "ForBothSides" : "ForOneSide");
      cases.push_back({name, kCombinedName, d.bytes, both, d.result, false, false, d.message, 4});
    }
  }
  return cases;
}

// Built once, before main runs, from the constants and functions above; INSTANTIATE_TEST_SUITE_P
// below turns each row into a test.
const std::vector<FileCase> kFileCases = FileCases();

class FileChoice : public FirmwareStartTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileChoice, GivesItsResultStreamsAndMessage) {
  const FileCase& c = GetParam();
  // What an earlier choice left goes in every case.
  ASSERT_EQ(uploader_->SetFWFileName(Write("old.bin", MixImages(kUsb, kLan)), true), 0);
  // Drops whatever the earlier choice may have shown, since the messages are compared as a
  // complete list below. That earlier file held the two sides exchanged, so streams left from it
  // would not pass for the new ones.
  host_.Clear();

  std::string file = c.file != nullptr ? c.file : "";
  // The folder must exist before Write, because an ofstream creates the file but not its
  // directories.
  if (c.folder != nullptr) {
    std::filesystem::create_directory(dir_.File(c.folder));
    file = std::string(c.folder) + "/" + file;
  }
  // For the missing file nothing is written; the path only names a place in the test's own folder.
  const std::string path = c.file != nullptr ? Write(file, c.bytes()) : dir_.File("none.bin");
  EXPECT_EQ(uploader_->SetFWFileName(path, c.mixed_required), c.result) << log_.Dump();
  // A refused file does not leave the earlier one chosen: the name is empty afterwards.
  EXPECT_EQ(uploader_->FileName(), c.chosen ? path : "");
  // Both streams exist or neither does. A single file is chosen without a stream, because it is
  // read only when the run starts.
  EXPECT_EQ(uploader_->ImageStream(upp_LAN).has_value(), c.split);
  EXPECT_EQ(uploader_->ImageStream(upp_USB).has_value(), c.split);
  if (c.split) {
    EXPECT_EQ(*uploader_->ImageStream(upp_LAN), kLan);
    EXPECT_EQ(*uploader_->ImageStream(upp_USB), kUsb);
  }
  std::string message = c.message;
  if (const size_t at = message.find("<path>"); at != std::string::npos) {
    message.replace(at, 6, path);
  }
  if (message.empty()) {
    EXPECT_THAT(host_.Messages(), IsEmpty());
  } else {
    // ElementsAre wants this one message and no other, so a refusal that was shown twice would
    // fail.
    EXPECT_THAT(host_.Messages(), ElementsAre(Message{message, c.kind}));
  }
  // The choice is logged with its path whether the file is taken or refused.
  EXPECT_EQ(log_.Plain("TQV_Uploader.SetFWFileName: " + path), 1);
}

INSTANTIATE_TEST_SUITE_P(SetFWFileName, FileChoice, ::testing::ValuesIn(kFileCases),
                         [](const ::testing::TestParamInfo<FileCase>& info) {
                           return info.param.name;
                         });

TEST_F(FirmwareStartTest, ACombinedFileWhoseLanPartFillsAWholeBlockIsTaken) {
  // 1048576 bytes is exactly the 1 MiB limit and still allowed; the table's row with 1048577 is
  // refused.
  const std::string lan = Pseudo(1048576, 6);
  const std::string path = Write("J2_W2.bin", MixImages(lan, kUsb));
  EXPECT_EQ(uploader_->SetFWFileName(path, true), 0) << log_.Dump();
  EXPECT_EQ(uploader_->FileName(), path);
  EXPECT_EQ(uploader_->ImageStream(upp_LAN), lan);
  EXPECT_THAT(host_.Messages(), IsEmpty());
}

// The mark is the exact text "_Blow", and something must stand before it: "_Blow.bin" does not
// count while "/d/_Blow.bin" does. The folder's name counts too, unlike for the names of combined
// files.
TEST(BlowedFileName, HoldsTheMarkAfterTheFirstCharacterOfTheFullName) {
  const std::pair<const char*, bool> cases[] = {
      {"/d/W2_Blow.bin", true}, {"/d/_Blow.bin", true},    {"/d/x_Blow/W2.bin", true},
      {"_Blow.bin", false},     {"/d/W2_blow.bin", false}, {"/d/W2.bin", false},
      {"x_Blow", true},
  };
  for (const auto& [name, blowed] : cases) EXPECT_EQ(IsBlowedFileName(name), blowed) << name;
}

// ---- The starts' refusals ---------------------------------------------------------------------

TEST_F(FirmwareStartTest, WithoutAFileOrWithoutBothStreamsNothingStarts) {
  EXPECT_EQ(uploader_->DoUpdate(upp_USB), -1);
  EXPECT_EQ(log_.Errors("TQV_Uploader.DoUpdate: no filename"), 1);
  EXPECT_EQ(uploader_->DoUpdateBoth(), -1);
  EXPECT_EQ(log_.Errors("TQV_Uploader.DoUpdateBoth: no filename"), 1);

  // A single file gives a name but no streams, so DoUpdateBoth gets past its first check and stops
  // at the second.
  ASSERT_EQ(uploader_->SetFWFileName(Write("W2.bin", kUsb), false), 0);
  EXPECT_EQ(uploader_->DoUpdateBoth(), -1);
  EXPECT_EQ(log_.Errors("TQV_Uploader.DoUpdateBoth: missing stream(s)"), 1);
  EXPECT_FALSE(uploader_->WorkerExists(upp_USB));
  EXPECT_FALSE(uploader_->WorkerExists(upp_LAN));
}

TEST_F(FirmwareStartTest, ASingleFileGoneBeforeTheRunStartsIsReportedAndNothingStarts) {
  const std::string path = Write("W2.bin", kUsb);
  ASSERT_EQ(uploader_->SetFWFileName(path, false), 0);
  // The file is chosen and then removed, which works as a test because a single file is opened
  // again at the start.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  host_.Clear();
  EXPECT_EQ(uploader_->DoUpdate(upp_USB), -1);
  EXPECT_TRUE(host_.HasMessage("Error on opening file: " + path + " No such file or directory", 3))
      << ::testing::PrintToString(host_.Messages());
  EXPECT_EQ(log_.Errors("TQV_Uploader.DoUpdate failed Error on opening file: " + path), 1);
  EXPECT_FALSE(uploader_->WorkerExists(upp_USB));
  EXPECT_FALSE(uploader_->ImageStream(upp_USB).has_value());
}

TEST_F(FirmwareStartTest, ASingleFileEmptiedBeforeTheRunStartsIsRefusedAndNothingStarts) {
  const std::string path = Write("W2.bin", kUsb);
  ASSERT_EQ(uploader_->SetFWFileName(path, false), 0);
  Write("W2.bin", "");
  host_.Clear();
  // An emptied file can still be opened, so it is refused for its content with -8, where the
  // removed file above gives -1.
  EXPECT_EQ(uploader_->DoUpdate(upp_USB), -8);
  EXPECT_TRUE(host_.HasMessage("File is empty: " + path, 4))
      << ::testing::PrintToString(host_.Messages());
  EXPECT_EQ(log_.Errors("TQV_Uploader.DoUpdate refused: File is empty: " + path), 1);
  EXPECT_FALSE(uploader_->WorkerExists(upp_USB));
  // Nothing of the empty file stays: the next start reads the file again.
  EXPECT_FALSE(uploader_->ImageStream(upp_USB).has_value());
  EXPECT_TRUE(usb_.Written().empty());
}

// A start checks its image before the run begins: a refused one shows nothing but its refusal,
// and the last run's records stay as they were.
TEST_F(FirmwareStartTest, ARefusedStartShowsOnlyItsRefusalAndLeavesTheRecordsAsTheyWere) {
  const std::string path = dir_.File("W2.bin");
  // Each case changes the chosen file between the choice and the start. The lambdas capture by
  // reference and write to the same W2.bin that path names.
  struct Case {
    const char* what;
    TUp_ProcessorType side;
    std::function<void()> after_choice;  // what becomes of the file before the start
    int32_t result;
    Message refusal;
  } cases[] = {
      {"emptied, USB", upp_USB, [&] { Write("W2.bin", ""); }, -8, {"File is empty: " + path, 4}},
      {"emptied, LAN", upp_LAN, [&] { Write("W2.bin", ""); }, -8, {"File is empty: " + path, 4}},
      {"cut to one byte, USB",
       upp_USB,
       [&] { Write("W2.bin", Pseudo(1, 9)); },
       -8,
       {"File is too short: " + path, 4}},
      {"cut to 116 bytes, LAN",
       upp_LAN,
       [&] { Write("W2.bin", Pseudo(116, 9)); },
       -8,
       {"File is too short: " + path, 4}},
      {"removed, USB",
       upp_USB,
       [&] { std::remove(path.c_str()); },
       -1,
       {"Error on opening file: " + path + " No such file or directory", 3}},
      {"grown too large for the LAN board",
       upp_LAN,
       [&] { Write("W2.bin", Pseudo(1048577, 9)); },
       -8,
       {"LAN image too large: 1.048.577 bytes, at most 1.048.576 bytes: " + path, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written and chosen anew in each round, because the round before left the file damaged or
    // removed.
    ASSERT_EQ(uploader_->SetFWFileName(Write("W2.bin", kUsb), false), 0);
    // Stands for records of an earlier run, on both sides and with a position of 30 out of 300. A
    // start that cleared its records before it checked the image would change these.
    uploader_->ProgressStart(upp_USB, ustep_TransmitCode, 300);
    uploader_->ProgressAdd(upp_USB, ustep_TransmitCode, 30);
    uploader_->ProgressStart(upp_LAN, ustep_Reset, 350);
    // Taken before the file is changed and the start is tried, so any difference afterwards comes
    // from the refused start.
    const TUp_ProgressArray before = uploader_->GetProgressSnapshot();
    c.after_choice();
    host_.Clear();
    EXPECT_EQ(uploader_->DoUpdate(c.side), c.result);
    EXPECT_THAT(host_.Messages(), ElementsAre(c.refusal));
    EXPECT_FALSE(uploader_->WorkerExists(c.side));
    const TUp_ProgressArray after = uploader_->GetProgressSnapshot();
    for (size_t slot = 0; slot < after.size(); ++slot) {
      EXPECT_EQ(after[slot].State, before[slot].State) << slot;
      EXPECT_EQ(after[slot].Position, before[slot].Position) << slot;
      EXPECT_EQ(after[slot].Total, before[slot].Total) << slot;
    }
  }
}

// The workers read the streams: while one exists nothing replaces them.
TEST_F(FirmwareStartTest, WhileAWorkerExistsTheChoiceAndEveryStartAreRefused) {
  const std::string path = Write("J2_W2.bin", MixImages(kLan, kUsb));
  ASSERT_EQ(uploader_->SetFWFileName(path, true), 0);
  // Atomic because the worker's thread reads it while the test sets it. The worker does nothing
  // but wait for it, which keeps the engine busy for as long as the test needs.
  std::atomic<bool> release{false};
  ASSERT_EQ(uploader_->StartWorker(upp_LAN, false,
                                   [&](TUp_ProcessorType, bool) {
                                     while (!release.load()) SleepMs(1);
                                     return 0;
                                   }),
            3);
  // A valid combined file with its sides exchanged: it is refused only because of the worker, and
  // had it been taken the LAN stream would no longer equal kLan.
  const std::string other = Write("other.bin", MixImages(kUsb, kLan));
  EXPECT_EQ(uploader_->SetFWFileName(other, true), -8);
  EXPECT_EQ(uploader_->DoUpdate(upp_USB), -8);
  EXPECT_EQ(uploader_->DoUpdateBoth(), -8);
  EXPECT_EQ(uploader_->DoUpdateStream(), -8);
  // Each operation must log its own refusal exactly once, under its own name.
  for (const char* op : {"SetFWFileName", "DoUpdate", "DoUpdateBoth", "DoUpdateStream"}) {
    EXPECT_EQ(log_.Errors(std::string(op) + " refused: busy"), 1) << op;
  }
  EXPECT_EQ(uploader_->FileName(), path);
  EXPECT_EQ(uploader_->ImageStream(upp_LAN), kLan);
  EXPECT_FALSE(uploader_->WorkerExists(upp_USB));
  release.store(true);
  // The worker's function refers to the local release flag, so it must have finished before the
  // test returns and the flag is gone.
  EXPECT_TRUE(EventuallyTrue([&] { return !uploader_->GetThreadRunning(); }));
}

// ---- The built-in image ----------------------------------------------------------------------

class BuiltInStartTest : public FirmwareStartTest {
 protected:
  // The body of a destructor runs before the members are destroyed, so the program's table is
  // cleared while resources_ still exists.
  ~BuiltInStartTest() override { SetProgramResources(nullptr); }
  // Uses a generated firmware file but the caller's own information text, so a test can choose the
  // versions and serial lines independently of the image.
  void Embed(const std::string& info) {
    const TTestFirmware fw = MakeTestFirmware(7, {});
    resources_.Add("FirmwareFile", fw.FirmwareFile);
    resources_.Add("FirmwareInfo", info);
    SetProgramResources(&resources_);
  }
  TMemoryResources resources_;
};

TEST_F(BuiltInStartTest, NothingEmbeddedIsReportedAsSuch) {
  // An absent image gives -1 like a missing file, while the refusals of an embedded one below give
  // -8.
  EXPECT_EQ(uploader_->DoUpdateStream(), -1);
  EXPECT_THAT(host_.Messages(),
              ElementsAre(Message{"Built-in firmware not included in this build", 4}));
  EXPECT_EQ(uploader_->GetFirmwareResourceText(), "");
  EXPECT_FALSE(uploader_->WorkerExists(upp_USB));
}

TEST_F(BuiltInStartTest, AnInformationWithoutSerialLinesIsMeantForNoDevice) {
  // Two version lines and no third, so the list of serials is empty. The message ends in a blank
  // because there is no serial to put after it.
  Embed("132\r\n130\r\n");
  EXPECT_EQ(uploader_->DoUpdateStream(), -8);
  EXPECT_THAT(host_.Messages(), ElementsAre(Message{"Invalid serial number ", 4}));
  // These two lines show that image and information were both found and read, and that the refusal
  // came only afterwards.
  EXPECT_EQ(log_.Plain("TQV_Uploader.DoUpdateStream size="), 1);
  EXPECT_EQ(log_.Plain("Version-W2=1.32 Version-J2=1.30 serial numbers="), 1) << log_.Dump();
}

// Each side's plain image must fit its transport before either side starts.
TEST_F(BuiltInStartTest, AnImageWithAPartItsBoardCannotTakeStartsNeitherSide) {
  // The LAN part is one byte over the limit and the USB part fits easily. The USB side must not
  // start either, since that would update half of the pair.
  const TTestFirmware fw = MakeTestFirmware(8, {}, 1048577, 2000);
  resources_.Add("FirmwareFile", fw.FirmwareFile);
  resources_.Add("FirmwareInfo", "132\r\n130\r\nall\r\n");
  SetProgramResources(&resources_);
  // The limit applies to the plain image, so the key is needed to get as far as the size check;
  // without it the start ends at "No image key configured".
  ASSERT_TRUE(uploader_->SetImageKey(KeyHex(fw.BaseKey)));
  EXPECT_EQ(uploader_->DoUpdateStream(), -8) << log_.Dump();
  EXPECT_THAT(
      host_.Messages(),
      ElementsAre(Message{
          "LAN image too large: 1.048.577 bytes, at most 1.048.576 bytes: built-in firmware", 4}));
  EXPECT_FALSE(uploader_->WorkerExists(upp_USB));
  EXPECT_FALSE(uploader_->WorkerExists(upp_LAN));
  // The streams are not kept after the refusal, not even the USB one that would have fitted.
  EXPECT_FALSE(uploader_->ImageStream(upp_USB).has_value());
  EXPECT_FALSE(uploader_->ImageStream(upp_LAN).has_value());
}

TEST_F(BuiltInStartTest, WithoutTheImageKeyNothingIsDecryptedAndNothingStarts) {
  Embed("132\r\n130\r\nall\r\n");
  // The versions are readable without the key, because the information is a resource of its own
  // and not encrypted.
  EXPECT_EQ(uploader_->GetFirmwareResourceText(), "W2: 1.32  J2: 1.30");
  // The professional setting blanks the version text but does not stop DoUpdateStream, which still
  // gets as far as the missing key.
  uploader_->SetProfessional(true);
  EXPECT_EQ(uploader_->GetFirmwareResourceText(), "");
  EXPECT_EQ(uploader_->DoUpdateStream(), -8);
  EXPECT_THAT(host_.Messages(), ElementsAre(Message{"No image key configured", 4}));
  EXPECT_FALSE(uploader_->WorkerExists(upp_USB));
  EXPECT_FALSE(uploader_->WorkerExists(upp_LAN));
  EXPECT_FALSE(uploader_->ImageStream(upp_USB).has_value());
}

}  // namespace
}  // namespace qv::test
