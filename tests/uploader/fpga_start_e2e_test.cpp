// Starting an FPGA update end to end: the checks of a file or the built-in image against the
// chosen device, the questions about the board variant, what the window is told, and that a
// refused start sends the board nothing.
#include <sys/stat.h>

#include <random>

#include "sim/sha256.h"
#include "tests/uploader/fpga_e2e_fixture.h"
#include "tests/uploader/test_fpga.h"
#include "tests/uploader/test_image.h"
#include "uploader/resources.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Message = RecordingHost::Message;
using Kind = RecordingHost::CallKind;

constexpr uint32_t kUnknownVariant = 0x22111761;
constexpr uint32_t kResourceCode = 0x22111721;  // a 2TQ design other than the board's
constexpr uint32_t kResource3TQ = 0x22111751;   // a 3TQ design other than the boards'

std::string Question(const std::string& warning) {
  return warning + "\r\nDo you want to continue? | FPGA update";
}

class FpgaStartE2E : public FpgaE2E {
 protected:
  ~FpgaStartE2E() override { SetProgramResources(nullptr); }

  // The USB board (serial 1A2B3C4D, a 2TQ board unless the test gives another user code) with
  // its version and codes read.
  void Prepare(uint32_t user_code = kUserCode2TQ) {
    UseBoard(upp_USB, 125, [&](sim::BoardState& s) { s.fpga_user_code = user_code; });
    ASSERT_EQ(ReadIds(upp_USB), 0) << log_.Dump();
    host_.Clear();
    log_.Mark();
  }

  // Another USB board, of the user code, chosen in place of the one before and read as the
  // window reads it: its version, then its codes.
  void ChooseBoard(uint32_t user_code) {
    const uint32_t serial = kBoardSerial + static_cast<uint32_t>(++other_boards_);
    sim::BoardState state = VersionState(125, "W2");
    state.version->serial = serial;
    state.fpga_user_code = user_code;
    AddUsbBoard({}, IntToHexText(serial, 8)).Core().SetState(state);
    ChooseUsb(IntToHexText(serial, 8));
    ReadVersion(upp_USB);
    ASSERT_EQ(ReadIds(upp_USB), 0) << log_.Dump();
    host_.Clear();
    log_.Mark();
  }

  // The board's serial number changed and its version read again.
  void ChangeSerial(uint32_t serial) {
    usb_board_->Core().UpdateState([&](sim::BoardState& s) { s.version->serial = serial; });
    ReadVersion(upp_USB);
    host_.Clear();
    log_.Mark();
  }

  std::string Dat(const std::string& name, uint32_t header_code, uint64_t seed = 1) {
    return WriteFile(name, MakeDatImage(header_code, 300, seed));
  }

  size_t BoardCommands() { return usb_board_->Core().Commands().size(); }

  std::vector<std::string> Questions() {
    std::vector<std::string> out;
    for (const auto& c : host_.Calls(Kind::AskYesNo)) out.push_back(c.Text);
    return out;
  }

  void UseResources(const std::string& image, const std::string& info) {
    resources_.Add("FpgaFile", image);
    resources_.Add("FpgaInfo", info);
    SetProgramResources(&resources_);
  }

  TMemoryResources resources_;
  int other_boards_ = 0;
};

// ---- Files -------------------------------------------------------------------------------------

TEST_F(FpgaStartE2E, AFileThatDoesNotFitTheDeviceIsRefusedBeforeAnythingIsSent) {
  Prepare();
  std::mt19937_64 rng(1);
  const TTestKey base = RandomKey(rng);
  const std::string foreign = WriteFile(
      "foreign.da3",
      MakeSerialFpgaFile(rng, base, 0x01020304, MakeDatImage(kUserCode2TQ, 300, 2), 0, 0));
  ::mkdir(files_.File("dir_2TQ").c_str(), 0700);
  // Files that do not hold what a DAT file must: the board would erase its FPGA for them.
  const std::string cut_image = MakeDatImage(kUserCode2TQ, 300, 3).substr(0, 299);
  const std::string empty = WriteFile("empty_2TQ.dat", "");
  const std::string cut = WriteFile("cut_2TQ.dat", cut_image);
  const std::string cut_serial =
      WriteFile("cut_2TQ.da3", MakeSerialFpgaFile(rng, base, kBoardSerial, cut_image, 0, 0));
  const auto damaged = [](const std::string& path) {
    return Message{"FPGA file " + path + " is damaged", 3};
  };
  struct Case {
    std::string what;
    std::function<void()> before;
    std::string file;
    std::vector<Message> messages;
    std::vector<std::string> questions;
  } cases[] = {
      {"upper-case extension", {}, Dat("f.DAT", kUserCode2TQ), {}, {}},
      {"no image key", {}, foreign, {{"No image key configured", 4}}, {}},
      {"Altera file",
       {},
       WriteFile("f.jbc", "stapl"),
       {{"Incorrect FPGA file: MicroSemi needed found Altera", 3}},
       {}},
      {"foreign serial",
       [&] { ASSERT_TRUE(uploader_->SetImageKey(KeyHex(base))); },
       foreign,
       {{"FPGA file does not match device. Serial number required: 1A2B3C4D", 3}},
       {}},
      // Named for the board's variant: nothing but their content stops them.
      {"empty file", {}, empty, {damaged(empty)}, {}},
      {"file cut short", {}, cut, {damaged(cut)}, {}},
      {"per-serial file cut short", {}, cut_serial, {damaged(cut_serial)}, {}},
      {"3TQ file",
       {},
       Dat("f_3TQ.dat", kUserCode2TQ),
       {},
       {Question("FPGA file f_3TQ.dat may not match device ZRV board ZRV2_2TQ")}},
      {"2TQ only in the folder",
       {},
       Dat("dir_2TQ/f.dat", kUserCode3TQ),
       {},
       {Question("FPGA file f.dat may not match device ZRV board ZRV2_2TQ")}},
      {"another file's information",
       [&] { ASSERT_TRUE(uploader_->GetFpgaFileInfo(Dat("a.dat", kUserCode2TQ))); },
       Dat("b.dat", kUserCode3TQ),
       {},
       {Question("FPGA file b.dat may not match device ZRV board ZRV2_2TQ")}},
      {"2TQ file on a 3TQ board",
       [&] { ChooseBoard(kUserCode3TQ); },
       Dat("f_2TQ.dat", kUserCode3TQ),
       {},
       {Question("FPGA file f_2TQ.dat may not match device ZRV board ZRV2_3TQ")}},
      {"board of unknown variant",
       [&] { ChooseBoard(kUnknownVariant); },
       Dat("d.dat", kUnknownVariant),
       {},
       {Question("Unknown device ZRV2 board, FPGA file d.dat may not match")}},
  };
  host_.SetYesNoAnswer(kAnswerNo);
  for (Case& c : cases) {
    if (c.before) c.before();
    host_.Clear();
    log_.Mark();
    const size_t sent = BoardCommands();
    EXPECT_EQ(uploader_->DoFpga(upp_USB, c.file, true, true, true), -8) << c.what;
    EXPECT_EQ(host_.Messages(), c.messages) << c.what;
    EXPECT_EQ(Questions(), c.questions) << c.what;
    EXPECT_EQ(BoardCommands(), sent) << c.what;
    EXPECT_FALSE(uploader_->GetThreadRunning()) << c.what;
    if (c.messages.empty() && c.questions.empty()) {
      EXPECT_EQ(log_.Errors("TQV_Uploader.DoFpga failed"), 1) << c.what << "\n" << log_.Dump();
    }
  }
}

TEST_F(FpgaStartE2E, AFileWithoutAUserCodeIsOfAnUnknownVariant) {
  Prepare();
  // A scrambled header does not read without the maker's table: it names no user code.
  const std::string path = WriteFile("e_blow.dat", std::string(300, '\x01'));
  host_.SetYesNoAnswer(kAnswerNo);
  EXPECT_EQ(uploader_->DoFpga(upp_USB, path, true, true, true), -8);
  EXPECT_EQ(log_.Errors("TQV_Uploader.DoFpga FileUserCode failed, file=" + path), 1) << log_.Dump();
  EXPECT_THAT(
      Questions(),
      ElementsAre(Question("FPGA file e_blow.dat may not match device ZRV board ZRV2_2TQ")));
}

TEST_F(FpgaStartE2E, EachWarningAnsweredYesStartsTheRun) {
  Prepare();
  struct Case {
    uint32_t device_code;
    std::string file;
    std::string warning;
  } cases[] = {
      {kUserCode2TQ, "f_3TQ.dat", "FPGA file f_3TQ.dat may not match device ZRV board ZRV2_2TQ"},
      {kUserCode3TQ, "f_2TQ.dat", "FPGA file f_2TQ.dat may not match device ZRV board ZRV2_3TQ"},
      {kUnknownVariant, "f.dat", "Unknown device ZRV2 board, FPGA file f.dat may not match"},
  };
  for (const Case& c : cases) {
    ChooseBoard(c.device_code);
    const std::string path = Dat(c.file, c.device_code);
    ASSERT_EQ(uploader_->DoFpga(upp_USB, path, false, false, true), 3) << c.file;
    ASSERT_TRUE(RunToEnd()) << log_.Dump();
    EXPECT_THAT(Questions(), ElementsAre(Question(c.warning)));
    EXPECT_TRUE(host_.HasMessage("Update FPGA(verify): " + path, 0));
    EXPECT_EQ(Matching(log_, "TUp_Thread.Execute USB, Result=No error").size(), 1u) << log_.Dump();
  }
}

// ---- Another board ---------------------------------------------------------------------------

// The codes belong to the board they were read from: a board chosen after it, on either side,
// is refused until its own codes are read, and then checked against those.
TEST_F(FpgaStartE2E, ABoardChosenAfterAnotherIsCheckedOnlyWithItsOwnCodes) {
  UseResources(MakeDatImage(kResource3TQ, 900, 6), "22111751\nall\n");
  AddUsbBoard().Core().SetState(VersionState(125, "W2"));
  usb_board_->Core().UpdateState([](sim::BoardState& s) { s.fpga_user_code = kUserCode3TQ; });
  AddLanBoard();
  sim::BoardState lan = VersionState(125, "J2");
  lan.fpga_user_code = kUserCode2TQ;
  lan_core_->SetState(lan);
  MakeUploader(FpgaTiming());
  SelectUsb();
  ReadVersion(upp_USB);
  ASSERT_EQ(ReadIds(upp_USB), 0) << log_.Dump();
  const std::string file_2tq = Dat("f_2TQ.dat", kUserCode2TQ);
  const std::string file_3tq = Dat("f_3TQ.dat", kUserCode3TQ);
  const Message unknown{"Incorrect FPGA file: unknown needed found MicroSemi", 3};
  host_.SetYesNoAnswer(kAnswerNo);

  struct Step {
    const char* what;
    std::function<void()> choose;
    TUp_ProcessorType side;
  } steps[] = {
      // The 3TQ board's codes were read; the 2TQ board is chosen on the other side.
      {"LAN board after the USB board's codes", [&] { SelectLan(); }, upp_LAN},
      // The 2TQ board's codes are read; the 3TQ board is chosen again.
      {"USB board after the LAN board's codes",
       [&] {
         ASSERT_EQ(ReadIds(upp_LAN), 0) << log_.Dump();
         uploader_->SetUsbDevice(nullptr);
         SelectUsb();
       },
       upp_USB},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.choose();
    ReadVersion(step.side);
    host_.Clear();
    log_.Mark();
    const size_t sent = Core(step.side).Commands().size();
    EXPECT_EQ(uploader_->DoFpgaStream(step.side, ufk_MicroSemi, true, true, true), -8);
    EXPECT_THAT(host_.Messages(), ElementsAre(unknown));
    host_.Clear();
    for (const std::string& file : {file_2tq, file_3tq}) {
      EXPECT_EQ(uploader_->DoFpga(step.side, file, true, true, true), -8) << file;
      EXPECT_THAT(host_.Messages(), ElementsAre(unknown)) << file;
      EXPECT_THAT(Questions(), IsEmpty()) << file;
      host_.Clear();
    }
    EXPECT_EQ(Core(step.side).Commands().size(), sent);
    EXPECT_FALSE(uploader_->GetThreadRunning());
  }

  // Once the USB board's codes are read again, its own variant is what the file must fit.
  ASSERT_EQ(ReadIds(upp_USB), 0) << log_.Dump();
  host_.Clear();
  EXPECT_EQ(uploader_->DoFpga(upp_USB, file_2tq, true, true, true), -8);
  EXPECT_THAT(Questions(),
              ElementsAre(Question("FPGA file f_2TQ.dat may not match device ZRV board ZRV2_3TQ")));
  EXPECT_FALSE(uploader_->GetThreadRunning());
}

// ---- The built-in image ------------------------------------------------------------------------

TEST_F(FpgaStartE2E, TheBuiltInImageIsForTheDevicesItsInformationLists) {
  const std::string image = MakeDatImage(kResourceCode, 900, 3);
  UseResources(image, "22111721\r\n1A2B3C4D\r\n0badf00d\r\n");
  Prepare();
  struct Case {
    uint32_t serial;
    bool accepted;
  } cases[] = {{kBoardSerial, true}, {0x0BADF00D, true}, {0x12345678, false}};
  for (const Case& c : cases) {
    ChangeSerial(c.serial);
    const size_t sent = BoardCommands();
    if (!c.accepted) {
      EXPECT_EQ(uploader_->DoFpgaStream(upp_USB, ufk_MicroSemi, false, false, true), -8);
      EXPECT_THAT(host_.Messages(),
                  ElementsAre(Message{"Device Serial number 12345678 not suported", 3}));
      EXPECT_EQ(BoardCommands(), sent);
      continue;
    }
    ASSERT_EQ(uploader_->DoFpgaStream(upp_USB, ufk_MicroSemi, false, false, true), 3)
        << std::hex << c.serial << log_.Dump();
    ASSERT_TRUE(RunToEnd()) << log_.Dump();
    EXPECT_TRUE(host_.HasMessage("Update FPGA(verify) from resource", 0));
    EXPECT_EQ(Matching(log_, "TUp_Thread.Execute USB, Result=No error").size(), 1u) << log_.Dump();
    EXPECT_EQ(usb_board_->Core().State().image, image);
  }
  // The image stays for the next run.
  EXPECT_EQ(uploader_->GetFpgaResourceText(), "221117.21");
}

TEST_F(FpgaStartE2E, TheBuiltInImageIsRefusedWhenItDoesNotFitTheDevice) {
  UseResources(MakeDatImage(kResourceCode, 900, 4), "22111721\nall\n");
  Prepare();
  const std::string rejected =
      "FPGA upload rejected\r\nFPGA UserCode 22111721 does not match device FPGA user code "
      "22111731\r\nPlease contact the manufacturer.";
  struct Case {
    std::string what;
    uint32_t device_code;
    uint8_t kind;
    Message message;
  } cases[] = {
      {"Altera kind",
       kUserCode2TQ,
       ufk_Altera,
       {"Incorrect FPGA file: MicroSemi needed found Altera", 3}},
      {"already loaded", kResourceCode, ufk_MicroSemi, {"FPGA 22111721 already loaded", 4}},
      {"other variant", kUserCode3TQ, ufk_MicroSemi, {rejected, 3}},
  };
  for (const Case& c : cases) {
    ChooseBoard(c.device_code);
    const size_t sent = BoardCommands();
    EXPECT_EQ(uploader_->DoFpgaStream(upp_USB, c.kind, true, true, true), -8) << c.what;
    EXPECT_THAT(host_.Messages(), ElementsAre(c.message)) << c.what;
    EXPECT_EQ(BoardCommands(), sent) << c.what;
  }
  EXPECT_EQ(log_.Errors("TQV_Uploader.DoFpgaStream " + ReplaceCRLF(rejected, ' ')), 1)
      << log_.Dump();
}

TEST_F(FpgaStartE2E, WithoutABuiltInImageTheStreamRunIsRefused) {
  Prepare();
  const size_t sent = BoardCommands();
  EXPECT_EQ(uploader_->DoFpgaStream(upp_USB, ufk_MicroSemi, true, true, true), -1);
  EXPECT_THAT(host_.Messages(),
              ElementsAre(Message{"Built-in FPGA image not included in this build", 4}));
  EXPECT_EQ(uploader_->GetFpgaResourceText(), "");
  EXPECT_EQ(BoardCommands(), sent);
}

// The built-in image is checked as a chosen file is, as one the board unscrambles: without the
// maker's table by its length, with it by what the unscrambled header declares. A damaged one
// is refused before anything goes to the board.
TEST_F(FpgaStartE2E, ADamagedBuiltInImageIsRefusedBeforeTheBoardGetsAnything) {
  Prepare();
  std::string error;
  const std::optional<TUp_BlowTable> table = LoadBlowTable(TestBlowTablePath(), error);
  ASSERT_TRUE(table) << error;
  const std::string sound = MakeDatImage(kResourceCode, 900, 7);
  struct Case {
    const char* what;
    std::string image;
    bool with_table;
    bool damaged;
  } cases[] = {
      {"empty", "", false, true},
      {"shorter than a header", sound.substr(0, kDatHeaderSize - 1), false, true},
      {"a header's length", sound.substr(0, kDatHeaderSize), false, false},
      {"all zero, scrambled", BlowForTest(std::string(900, '\0'), *table), true, true},
      {"without its last byte, scrambled", BlowForTest(sound.substr(0, 899), *table), true, true},
      {"whole, scrambled", BlowForTest(sound, *table), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uploader_->SetBlowTableFile(c.with_table ? TestBlowTablePath() : "");
    // The built-in image is loaded anew once a file took its place.
    uploader_->SetFpgaFileName("");
    UseResources(c.image, "22111721\nall\n");
    host_.Clear();
    log_.Mark();
    const size_t sent = BoardCommands();
    const int32_t result = uploader_->DoFpgaStream(upp_USB, ufk_MicroSemi, false, false, true);
    if (!c.damaged) {
      EXPECT_EQ(result, 3) << log_.Dump();
      EXPECT_TRUE(host_.HasMessage("Update FPGA(verify) from resource", 0));
      ASSERT_TRUE(RunToEnd()) << log_.Dump();
      continue;
    }
    EXPECT_EQ(result, -8);
    EXPECT_THAT(host_.Messages(), ElementsAre(Message{"Built-in FPGA image is damaged", 3}));
    EXPECT_EQ(log_.Errors("TQV_Uploader.DoFpgaStream failed: "), 1) << log_.Dump();
    EXPECT_FALSE(uploader_->GetThreadRunning());
    EXPECT_EQ(BoardCommands(), sent);
  }
}

// The built-in image goes to every device with "all", always as one the board unscrambles,
// and the window may ask for its text meanwhile.
TEST_F(FpgaStartE2E, ABuiltInRunForAllDevicesSendsTheImageForTheBoardToUnpack) {
  const std::string image = MakeDatImage(kResourceCode, 40 * 1024, 5);
  UseResources(image, "22111721\nall\n");
  Prepare();
  const std::string sha = sim::Sha256Hex(image);
  usb_board_->Core().UpdateState([&](sim::BoardState& s) { s.fpga_image_sha256 = sha; });
  const size_t from = BoardCommands();
  ASSERT_EQ(uploader_->DoFpgaStream(upp_USB, ufk_MicroSemi, true, true, true), 3);
  const std::string other = Dat("other.dat", kUserCode2TQ);
  ASSERT_TRUE(ServiceUntil([&] {
    if (!uploader_->WorkerExists(upp_USB)) return true;
    EXPECT_EQ(uploader_->GetFpgaResourceText(), "221117.21");
    uploader_->SetFpgaFileName(other);
    EXPECT_EQ(uploader_->GetFpgaInfo().FileName, "");
    uploader_->GetThreadRunning();
    return false;
  }));
  EXPECT_FALSE(uploader_->GetThreadRunning());
  EXPECT_EQ(Matching(log_, "TUp_Thread.Execute USB, Result=No error").size(), 1u) << log_.Dump();
  EXPECT_EQ(usb_board_->Core().State().image, image);
  EXPECT_THAT(FpgaCommandsHex(upp_USB, from), ElementsAre("854403", "854405", "854406", "8551"));
  EXPECT_THAT(CommandsHex(upp_USB, from), ::testing::Contains("85270000A000"));
  EXPECT_TRUE(host_.HasMessage("Update FPGA(erase,program,verify) from resource", 0));
}

}  // namespace
}  // namespace qv::test
