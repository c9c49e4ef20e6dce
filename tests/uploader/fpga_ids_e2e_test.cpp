// Reading a board's FPGA codes end to end, as the window does when a device is chosen: the
// commands each firmware gets, the codes' texts, the answers that are too short, late or
// missing, the Altera and unknown FPGAs, and a cancel while the window handles its events.
#include <random>
#include <regex>

#include "tests/uploader/fpga_e2e_fixture.h"
#include "tests/uploader/test_image.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using Message = RecordingHost::Message;

// Drives the uploader's read of the FPGA codes against simulated USB and LAN boards. A test sets
// up a board with a firmware number, may replace its answer to one command, starts the read and
// then compares the returned texts with what the board, the log and the user's messages show.
// Firmware 124 is the boundary: from there one command yields both codes, while below it the
// device code comes first and decides whether a user code can be read at all. This command is
// built from two literals because an F straight after \x85 would count as a further hex digit.
const std::string kCodes(
    "\x85"
    "F",
    2);
const std::string kDeviceCode("\x85\x44\x02", 3);
constexpr uint32_t kAlteraCode = 0x020F30DD;

// The parameter is the side under test, so each TEST_P body runs once over USB and once over LAN.
class FpgaIdsE2E : public FpgaE2E, public ::testing::WithParamInterface<TUp_ProcessorType> {};

TEST_P(FpgaIdsE2E, From124OnTheCodesCommandAloneGivesBothCodes) {
  const TUp_ProcessorType side = GetParam();
  UseBoard(side, 124);
  // Index of the first command the read will send; what the board received during its setup lies
  // before it and is not compared.
  const size_t from = Core(side).Commands().size();
  ASSERT_EQ(ReadIds(side), 0) << log_.Dump();

  EXPECT_THAT(FpgaCommandsHex(side, from), ElementsAre("8546"));
  if (side == upp_USB) {
    // A USB frame starts with the number of command bytes: 02 before 85 46 here, 03 before the
    // three-byte commands of the older firmware.
    const std::string frame(
        "\x02\x85"
        "F",
        3);
    EXPECT_THAT(usb_board_->Core().FrameBytes(), ::testing::Contains(frame));
  }
  // The board sends CF 41 23 F1, lowest byte first, which is F12341CF; clearing the top four bits
  // gives 012341CF.
  EXPECT_EQ(ids_.DeviceId, "012341CF");  // the top four bits are the revision
  EXPECT_EQ(ids_.UserCode, "221117.01");
  EXPECT_EQ(ids_.Type, "MicroSemi");
  // The uploader keeps the codes as numbers besides returning the texts, and both must come from
  // the same read.
  const TUp_FpgaInfo info = uploader_->GetFpgaInfo();
  EXPECT_EQ(info.DeviceCode, 0x012341CFu);
  EXPECT_EQ(info.UserCode, kUserCode2TQ);
  EXPECT_EQ(info.FpgaType, QV_FPGA_MicroSemi);
  EXPECT_EQ(info.BoardVariant, 2);
  EXPECT_EQ(Slot(side, ustep_ReadIDs).State, ups_Done);
  EXPECT_EQ(Slot(side, ustep_ReadIDs).Total, 100);
  EXPECT_TRUE(host_.Messages().empty());
  EXPECT_EQ(log_.Count("TQV_Uploader.GetFpgaIDs " + TargetText(side) +
                       " DeviceID=012341CF, UserCode=221117.01, FpgaType=MicroSemi"),
            1u)
      << log_.Dump();
}

// The older firmware needs two commands, 85 44 02 for the device code and 85 44 13 for the user
// code. The order matters because the device code tells which kind of FPGA it is, and so whether
// the second command makes sense.
TEST_P(FpgaIdsE2E, Below124TheDeviceCodeThenTheUserCodeAreRead) {
  const TUp_ProcessorType side = GetParam();
  UseBoard(side, 123);
  const size_t from = Core(side).Commands().size();
  ASSERT_EQ(ReadIds(side), 0) << log_.Dump();

  EXPECT_THAT(FpgaCommandsHex(side, from), ElementsAre("854402", "854413"));
  if (side == upp_USB) {
    // Held in one local so that both searches run over the same vector; comparing their iterators
    // for the order would otherwise be undefined.
    const auto frames = usb_board_->Core().FrameBytes();
    const auto d02 = std::find(frames.begin(), frames.end(), std::string("\x03\x85\x44\x02", 4));
    const auto d13 = std::find(frames.begin(), frames.end(), std::string("\x03\x85\x44\x13", 4));
    EXPECT_TRUE(d02 != frames.end() && d13 != frames.end() && d02 < d13);
  }
  EXPECT_EQ(ids_.DeviceId, "012341CF");
  EXPECT_EQ(ids_.UserCode, "221117.01");
  EXPECT_EQ(ids_.Type, "MicroSemi");
  EXPECT_EQ(Slot(side, ustep_ReadIDs).State, ups_Done);
  EXPECT_TRUE(host_.Messages().empty());
}

// A late answer to a read that timed out arrives while the side stays open; the next read
// must take its own answer, not that one.
TEST_P(FpgaIdsE2E, ALateAnswerOfAnEarlierReadIsNotTakenForTheCodes) {
  const TUp_ProcessorType side = GetParam();
  // The answer comes well past the read's wait, so it cannot count for the first read on a
  // loaded machine.
  Timing timing = FpgaTiming();
  // The answer comes after 1200 ms, four times this wait, so the first read has to end in a
  // timeout.
  timing.FpgaIDReadMs = 300;
  UseBoard(side, 124, {}, timing);
  sim::CommandAnswer late;
  late.delay_ms = 1200;
  // Just the first codes command is answered late; the second read gets the board's normal answer.
  late.uses = 1;
  Core(side).SetAnswer(kCodes, late);
  // The test opens the side itself and closes it after the second read, because closing in between
  // could discard the late answer this test is about.
  ASSERT_EQ(uploader_->OpenDevice(side, false, true), 0);
  EXPECT_EQ(uploader_->GetFpgaIDs(side, ids_.DeviceId, ids_.UserCode, ids_.Type), -21);
  // Gives the second read a text of its own, 221117.31 in place of 221117.01.
  Core(side).UpdateState([](sim::BoardState& s) { s.fpga_user_code = kUserCode3TQ; });
  TQV_BaseDevice* device = uploader_->GetDevice(side);
  // The late answer must already lie in the buffer when the second read starts, otherwise the test
  // would pass without having met the stale bytes.
  ASSERT_TRUE(Eventually([&] { return device->ToolsBuffer().Count() > 0; }, 10000))
      << "the late answer never came";

  EXPECT_EQ(uploader_->GetFpgaIDs(side, ids_.DeviceId, ids_.UserCode, ids_.Type), 0);
  uploader_->CloseDevice(side, false);
  EXPECT_EQ(ids_.UserCode, "221117.31");
  EXPECT_EQ(uploader_->GetFpgaInfo().BoardVariant, 3);
}

// A board whose partner is not there never answers the read of the partner's configuration;
// the codes read after it must go out at once, not wait behind that answer while the partner
// read is sent again and again.
TEST_P(FpgaIdsE2E, TheCodesAreReadAfterAPartnerReadThatGotNoAnswer) {
  const TUp_ProcessorType side = GetParam();
  UseBoard(side, 125);
  ASSERT_EQ(uploader_->OpenDevice(side, false, true), 0);
  ASSERT_EQ(uploader_->GetDeviceFlash(side), 0) << log_.Dump();
  ASSERT_TRUE(uploader_->GetFlashVariables(side).Valid);
  // Precondition of the test: the board's own variables were read and the partner's were not, so a
  // partner read without an answer is behind us.
  ASSERT_FALSE(uploader_->GetPartnerFlashVariables(side).Valid);
  // Taken after the flash read, so the partner commands sent by that read are not counted as
  // repeats below.
  const size_t from = Core(side).Commands().size();
  EXPECT_EQ(uploader_->GetFpgaIDs(side, ids_.DeviceId, ids_.UserCode, ids_.Type), 0) << log_.Dump();
  uploader_->CloseDevice(side, false);
  EXPECT_EQ(ids_.Type, "MicroSemi");
  EXPECT_EQ(ids_.UserCode, "221117.01");
  EXPECT_THAT(FpgaCommandsHex(side, from), ElementsAre("8546"));
  const std::vector<std::string> since = CommandsHex(side, from);
  // rfind with position 0 can match just at the start, so this counts commands that begin with 85
  // 47 and not those that contain it further on.
  EXPECT_EQ(std::count_if(since.begin(), since.end(),
                          [](const std::string& c) { return c.rfind("8547", 0) == 0; }),
            0)
      << "the partner read went out again";
  EXPECT_TRUE(host_.Messages().empty()) << ::testing::PrintToString(host_.Messages());
}

INSTANTIATE_TEST_SUITE_P(Side, FpgaIdsE2E, ::testing::Values(upp_USB, upp_LAN),
                         [](const ::testing::TestParamInfo<TUp_ProcessorType>& info) {
                           // The side's text becomes the end of the test name, so it has to differ
                           // between the sides and hold nothing but letters, digits and
                           // underscores.
                           return TargetText(info.param);
                         });

// The answer is the user code in four bytes and then the device code in four, each lowest byte
// first: 01 17 11 22 is 22111701, shown as 221117.01. Seven bytes cut the device code short and
// fail the whole read, so the complete user code is not returned either; a ninth byte is ignored.
TEST_F(FpgaE2E, CodesAnswersOfSevenEightAndNineBytes) {
  UseBoard(upp_USB, 124);
  struct Case {
    size_t length;
    int32_t result;
    std::vector<Message> messages;
    std::string user_code;
  } cases[] = {
      {7, -21, {{"Read FPGA-IDs failed: invalid response=01171122CF4123", 5}}, "unknown"},
      {8, 0, {}, "221117.01"},
      {9, 0, {}, "221117.01"},
  };
  for (const Case& c : cases) {
    sim::CommandAnswer answer;
    answer.length = c.length;
    usb_board_->Core().SetAnswer(kCodes, answer);
    // Messages pile up in the host, so the one from the seven-byte case would otherwise be
    // compared again in the next.
    host_.Clear();
    EXPECT_EQ(ReadIds(upp_USB), c.result) << c.length;
    EXPECT_EQ(host_.Messages(), c.messages) << c.length;
    EXPECT_EQ(ids_.UserCode, c.user_code) << c.length;
    EXPECT_EQ(Slot(upp_USB, ustep_ReadIDs).State, c.result == 0 ? ups_Done : ups_Failed);
  }
}

TEST_F(FpgaE2E, ASilentBoardAt124TimesOutWithAMessage) {
  UseBoard(upp_LAN, 124);
  sim::CommandAnswer silent;
  silent.none = true;
  lan_core_->SetAnswer(kCodes, silent);
  EXPECT_EQ(ReadIds(upp_LAN), -21);
  const auto messages = host_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The milliseconds in plain digits; only the log groups them.
  std::smatch ms;
  // The elapsed time differs from run to run, so it is captured from the message and then used to
  // build the exact log line expected below.
  ASSERT_TRUE(std::regex_match(messages[0].Text, ms,
                               std::regex("Read FPGA-IDs timeout after ([0-9]+) ms: ")))
      << messages[0].Text;
  const uint64_t elapsed = std::stoull(ms[1].str());
  // The read may not give up before the configured wait is over; how much later it ends depends on
  // the machine.
  EXPECT_GE(elapsed, uploader_->GetTiming().FpgaIDReadMs);
  EXPECT_EQ(log_.Plain("TQV_Uploader.ReadFPGA_CodesFromESP response=, elapsedTicks=" +
                       UInt64ToStrGrouped(elapsed, '.')),
            1)
      << log_.Dump();
  EXPECT_EQ(messages[0].Kind, 5);
  EXPECT_EQ(log_.Errors("TQV_Uploader.ReadFPGA_CodesFromESP timeout"), 1) << log_.Dump();
  // Joined so that one comparison shows that none of the three texts was filled in.
  EXPECT_EQ(ids_.DeviceId + ids_.UserCode + ids_.Type, "unknownunknownunknown");
  EXPECT_EQ(Slot(upp_LAN, ustep_ReadIDs).State, ups_Failed);
}

// Unlike the codes command at 124, a failed device code read shows the user nothing. The read
// stops there: without a device code the user code command 85 44 13 is not sent.
TEST_F(FpgaE2E, Below124ASilentOrFailingDeviceCodeReadIsOnlyLogged) {
  UseBoard(upp_USB, 123);
  struct Case {
    sim::CommandAnswer answer;
    std::string line;
  } cases[] = {
      {{.none = true}, "TQV_Uploader.ReadFPGA_DeviceCodeFromESP timeout"},
      {{.status = 6},
       "TQV_Uploader.ReadFPGA_DeviceCodeFromESP failed error=ID Code error response=CF4123F1"},
  };
  for (const Case& c : cases) {
    usb_board_->Core().SetAnswer(kDeviceCode, c.answer);
    const size_t from = usb_board_->Core().Commands().size();
    log_.Mark();
    EXPECT_EQ(ReadIds(upp_USB), -21) << c.line;
    EXPECT_EQ(log_.Errors(c.line), 1) << log_.Dump();
    EXPECT_THAT(FpgaCommandsHex(upp_USB, from), ElementsAre("854402"));
    EXPECT_TRUE(host_.Messages().empty());
    EXPECT_EQ(Slot(upp_USB, ustep_ReadIDs).State, ups_Failed);
  }
}

// The device code is read first and names an Altera part, whose user code can be had only with a
// matching Altera file. The checks run in order: a file of the Altera kind must be chosen (-8),
// its serial number, if it has one, must be the board's (-8), and then the missing player ends the
// read (-22).
TEST_F(FpgaE2E, AnAlteraDevicesUserCodeNeedsTheStaplPlayerThatIsNotHere) {
  UseBoard(upp_USB, 123, [](sim::BoardState& s) { s.fpga_device_code = kAlteraCode; });
  std::mt19937_64 rng(5);
  const TTestKey base = RandomKey(rng);
  // The .jb3 files are encrypted under this key, and without it they could not be chosen at all.
  ASSERT_TRUE(uploader_->SetImageKey(KeyHex(base)));
  const std::string other = WriteFile(
      "other.jb3", MakeSerialFpgaFile(rng, base, 0x01020304, RandomBytes(rng, 100), 0, 0));
  const std::string own = WriteFile(
      "own.jb3", MakeSerialFpgaFile(rng, base, kBoardSerial, RandomBytes(rng, 100), 0, 0));
  struct Case {
    std::string file;  // empty: none chosen
    int32_t result;
    std::string message;
  } cases[] = {
      {"", -8, "Reading user code from Altera FPGA needs Altera FPGA file"},
      {WriteFile("micro.dat", MakeDatImage(kUserCode2TQ, 200, 1)), -8,
       "Reading user code from Altera FPGA needs Altera FPGA file"},
      {other, -8, "Altera FPGA file does not match device"},
      {own, -22, "Altera FPGA support for WIN32 only"},
      {WriteFile("plain.jbc", "stapl"), -22, "Altera FPGA support for WIN32 only"},
  };
  for (const Case& c : cases) {
    uploader_->SetFpgaFileName(c.file);
    // Proves that the file was accepted, so the failure below comes from the read and not from the
    // choice.
    ASSERT_EQ(uploader_->GetFpgaInfo().FileName, c.file) << log_.Dump();
    host_.Clear();
    const size_t from = usb_board_->Core().Commands().size();
    EXPECT_EQ(ReadIds(upp_USB), c.result) << c.file;
    EXPECT_THAT(host_.Messages(), ElementsAre(Message{c.message, 3})) << c.file;
    EXPECT_THAT(FpgaCommandsHex(upp_USB, from), ElementsAre("854402")) << c.file;
    // The device code and type found before the failure are still returned; just the user code
    // stays unknown.
    EXPECT_EQ(ids_.DeviceId, "020F30DD");
    EXPECT_EQ(ids_.Type, "Altera");
    EXPECT_EQ(ids_.UserCode, "unknown");
    EXPECT_EQ(Slot(upp_USB, ustep_ReadIDs).State, ups_Failed);
  }
}

// A device code of neither known kind ends the read before a user code is asked for, but the code
// itself is still reported so that the user can see what the board answered.
TEST_F(FpgaE2E, AnUnknownFpgaHasNoUserCodeToRead) {
  UseBoard(upp_USB, 123, [](sim::BoardState& s) { s.fpga_device_code = 0x00000123; });
  EXPECT_EQ(ReadIds(upp_USB), -8);
  EXPECT_THAT(host_.Messages(),
              ElementsAre(Message{"Can not read user code from unknown FPGA", 3}));
  EXPECT_EQ(ids_.DeviceId, "00000123");
  EXPECT_EQ(ids_.Type, "unknown");
  EXPECT_EQ(ids_.UserCode, "unknown");
}

// The read lets the window handle its events while it waits: a click there may cancel it, but
// nothing it starts runs inside the read.
TEST_F(FpgaE2E, TheWindowsEventsDuringTheReadCancelItAndStartNothing) {
  UseBoard(upp_USB, 124);
  sim::CommandAnswer silent;
  // Without an answer the read keeps waiting, which makes sure that the window's events get
  // handled before it could end.
  silent.none = true;
  usb_board_->Core().SetAnswer(kCodes, silent);
  const std::string file = WriteFile("f.dat", MakeDatImage(kUserCode2TQ, 200, 2));
  std::vector<int32_t> nested;
  // Runs inside the outer read, possibly more than once. The nested read gets its own texts so
  // that it cannot overwrite those of the outer one.
  host_.SetOnProcessEvents([&] {
    TFpgaIds ids;
    nested.push_back(uploader_->GetFpgaIDs(upp_USB, ids.DeviceId, ids.UserCode, ids.Type));
    nested.push_back(uploader_->DoFpga(upp_USB, file, true, true, true));
    uploader_->SetCancelUpdate();
  });
  EXPECT_EQ(ReadIds(upp_USB), 1);
  // The handler refers to locals of this test and would cancel later operations too, so it is
  // removed once the read is over.
  host_.SetOnProcessEvents({});
  // Must stop the test when the handler never ran, since the next lines index the results.
  ASSERT_GE(nested.size(), 2u);
  EXPECT_EQ(nested[0], -8);
  EXPECT_EQ(nested[1], -8);
  EXPECT_THAT(host_.Messages(), ElementsAre(Message{"Canceled by user", 0}));
  EXPECT_EQ(log_.Errors("TQV_Uploader.ReadFPGA_CodesFromESP CancelUser"), 1) << log_.Dump();
  EXPECT_EQ(Slot(upp_USB, ustep_ReadIDs).State, ups_Failed);
  // The request is used up by the read it canceled; left standing, it would cancel the next
  // operation on this side as well.
  EXPECT_FALSE(uploader_->CancelRequested(upp_USB));
  EXPECT_EQ(uploader_->GetFpgaInfo().FileName, "");  // the nested start changed nothing
}

}  // namespace
}  // namespace qv::test
