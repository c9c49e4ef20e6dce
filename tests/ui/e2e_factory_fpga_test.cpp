// The factory partition over both sides and the FPGA update through the main window against
// the simulated boards: the FPGA edition from its built-in image, the professional edition
// from a DAT file with every action ticked.
#include "tests/ui/e2e_window_fixture.h"
#include "tests/uploader/test_fpga.h"
#include "tests/uploader/test_image.h"

namespace qv::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kFactoryCmd("\x85\x31", 2);

class FactoryWindow : public WindowRunE2E {};

TEST_F(FactoryWindow, BothBoardsSwitchToTheirFactoryPartitionAndComeBack) {
  AddDevice(true, true);
  WriteSettings(LanSettings());
  Start(kProfiTitle);
  ASSERT_TRUE(WaitForIdle());
  Click("RbFactory");
  ASSERT_TRUE(WaitForIdle());
  EXPECT_TRUE(Ctl<QRadioButton>("RbBoth")->isChecked());
  ASSERT_TRUE(StartEnabled());

  ASSERT_TRUE(Run());
  EXPECT_THAT(usb_board_->Core().RestartCommandLog(), ElementsAre(kFactoryCmd));
  EXPECT_THAT(lan_core_->RestartCommandLog(), ElementsAre(kFactoryCmd));
  EXPECT_EQ(usb_board_->Core().Restarts(), 1);
  EXPECT_EQ(lan_core_->Restarts(), 1);
  EXPECT_TRUE(usb_board_->Plugged());
  EXPECT_EQ(Captions(), (QStringList{"Read version", "Read config", "Reset"}));
  EXPECT_EQ(RunEndStates(kUsbStateColumn), QStringList(3, "Done"));
  EXPECT_EQ(RunEndStates(kLanStateColumn), QStringList(3, "Done"));
  ExpectEveryDoneStepAtAHundred();
  EXPECT_THAT(ListLines(), Contains("Switch back to factory partition..."));
  EXPECT_THAT(ListLines(), Contains("USB: Factory partition started"));
  EXPECT_THAT(ListLines(), Contains("LAN: Factory partition started"));
  EXPECT_THAT(RedLines(), IsEmpty());
  EXPECT_THAT(boxes_, IsEmpty());
  EXPECT_EQ(Label("LblUsbFirmwareVersion"), "W2-1.14_2025-07-21");
  EXPECT_TRUE(StartEnabled());
  windows_.reset();
  ExpectCleanLogs();
}

// ---- FPGA ---------------------------------------------------------------------------------------

class FpgaWindow : public WindowRunE2E {
 protected:
  // The USB board at a version with FPGA access (with its LAN board when asked); it checks
  // what it gets against the image.
  void AddFpgaBoard(const std::string& image, bool lan = false) {
    AddDevice(true, lan, 132, 132, 132, 132);
    const std::string sha = sim::Sha256Hex(image);
    usb_board_->Core().UpdateState([&](sim::BoardState& s) { s.fpga_image_sha256 = sha; });
  }
  // The FPGA commands (0x85 'D' ...) and resets the board took from the count given on, in hex.
  std::vector<std::string> FpgaActions(size_t from) {
    std::vector<std::string> out;
    const std::vector<std::string> commands = usb_board_->Core().Commands();
    for (size_t i = from; i < commands.size(); ++i) {
      const std::string hex = BytesToHex(commands[i]);
      if (hex.rfind("8544", 0) == 0 || hex == "8550" || hex == "8551") out.push_back(hex);
    }
    return out;
  }
  const QStringList kFpgaRows = {"Read version",  "Read config", "Read IDs",
                                 "Transmit code", "FPGA action", "Reset"};
};

TEST_F(FpgaWindow, TheFpgaEditionProgramsAndVerifiesItsBuiltInImage) {
  const std::string image = MakeDatImage(0x22111721, 2000, 31);
  TMemoryResources resources;
  resources.Add("FpgaFile", image);
  resources.Add("FpgaInfo", "22111721\nall\n");
  SetProgramResources(&resources);
  AddFpgaBoard(image);
  WriteSettings({});
  Start(kFpgaTitle);
  ASSERT_TRUE(WaitForIdle());
  EXPECT_THAT(Main().windowTitle().toStdString(),
              ::testing::EndsWith(" - FPGA user code 221117.21"));
  EXPECT_EQ(Label("LblFPGAtype"), "MicroSemi");
  EXPECT_EQ(Label("LblFpgaUserCode"), "221117.01");
  // The edition programs and verifies; the user has no choice of actions.
  for (const char* box : {"CbFpgaErase", "CbFpgaProgram", "CbFpgaVerify"}) {
    EXPECT_FALSE(Ctl<QCheckBox>(box)->isVisible()) << box;
  }
  ASSERT_TRUE(StartEnabled());

  const size_t from = usb_board_->Core().Commands().size();
  ASSERT_TRUE(Run());
  EXPECT_EQ(usb_board_->Core().State().image, image);
  EXPECT_THAT(FpgaActions(from), ElementsAre("854405", "854406", "8551"));
  EXPECT_EQ(usb_board_->Core().Restarts(), 1);
  EXPECT_EQ(Captions(), kFpgaRows);
  // The edition reads no configuration.
  EXPECT_EQ(RunEndStates(kUsbStateColumn),
            (QStringList{"Done", "-", "Done", "Done", "Done", "Done"}));
  ExpectEveryDoneStepAtAHundred();
  EXPECT_THAT(ListLines(), Contains("Update FPGA(program,verify) from resource"));
  // The re-read ends on the check's own steps: the run says it did its work.
  EXPECT_THAT(ListLines(), Contains("USB: FPGA programmed and verified"));
  KeepScreenshot(&Main(), "fpga_success_lines");
  EXPECT_THAT(RedLines(), IsEmpty());
  EXPECT_THAT(boxes_, IsEmpty());
  EXPECT_TRUE(StartEnabled());
  windows_.reset();
  ExpectCleanLogs();
}

TEST_F(FpgaWindow, TheProfessionalEditionErasesProgramsAndVerifiesADatFile) {
  const std::string image = MakeDatImage(0x22111701, 3000, 32);
  const std::string path = data_.File("zrv2_2TQ.dat");
  std::ofstream(path, std::ios::binary) << image;
  AddFpgaBoard(image, true);
  std::vector<std::string> settings = LanSettings();
  settings.push_back("FileCount=1");
  settings.push_back("File_0=" + path);
  WriteSettings(settings);
  Start(kProfiTitle);
  ASSERT_TRUE(WaitForIdle());
  // The FPGA of the USB board: the connection follows.
  Click("RbFpga");
  ASSERT_TRUE(WaitForIdle());
  EXPECT_TRUE(Ctl<QRadioButton>("RbUSB")->isChecked());
  EXPECT_EQ(Label("LblFPGAtype"), "MicroSemi");
  auto* files = Ctl<QComboBox>("ComboFile");
  ASSERT_EQ(files->count(), 1);
  PickEntry(files, 0);
  EXPECT_FALSE(Ctl<QCheckBox>("CbFpgaErase")->isChecked());
  Click("CbFpgaErase");
  for (const char* box : {"CbFpgaErase", "CbFpgaProgram", "CbFpgaVerify"}) {
    EXPECT_TRUE(Ctl<QCheckBox>(box)->isChecked()) << box;
  }
  ASSERT_TRUE(StartEnabled());

  const size_t from = usb_board_->Core().Commands().size();
  ASSERT_TRUE(Run());
  EXPECT_EQ(usb_board_->Core().State().image, image);
  EXPECT_THAT(FpgaActions(from), ElementsAre("854403", "854405", "854406", "8551"));
  EXPECT_EQ(usb_board_->Core().Restarts(), 1);
  EXPECT_EQ(Captions(), kFpgaRows);
  EXPECT_EQ(RunEndStates(kUsbStateColumn), QStringList(6, "Done"));
  ExpectEveryDoneStepAtAHundred();
  EXPECT_THAT(ListLines(),
              Contains(QString::fromStdString("Update FPGA(erase,program,verify): " + path)));
  EXPECT_THAT(ListLines(), Contains("USB: FPGA erased, programmed and verified"));
  EXPECT_THAT(ListLines(), Not(Contains(QString("LAN: FPGA erased, programmed and verified"))));
  EXPECT_THAT(RedLines(), IsEmpty());
  EXPECT_THAT(boxes_, IsEmpty());
  // The board is read anew after the run, and its files listed anew: the next run waits for
  // the user to choose one.
  EXPECT_EQ(files->count(), 1);
  EXPECT_EQ(files->currentIndex(), -1);
  EXPECT_FALSE(StartEnabled());
  PickEntry(files, 0);
  EXPECT_TRUE(StartEnabled());
  windows_.reset();
  ExpectCleanLogs();
}

}  // namespace
}  // namespace qv::test
