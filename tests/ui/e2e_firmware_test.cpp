// The firmware update through the main window against both simulated boards: the professional
// edition from a combined file the user picks, the standard edition from its built-in image, a
// LAN board that vanishes mid-transfer, a cancel during the transfer, and the window closed
// during a run.
#include <QEvent>
#include <random>

#include "tests/ui/e2e_window_fixture.h"
#include "tests/uploader/test_image.h"

namespace qv::test {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

const QStringList kFirmwareRows = {"Read version", "Read config", "Transmit code", "Program",
                                   "Reset"};
const QStringList kAllDone(5, "Done");
// What each side says after a run in which both did their work.
const QString kUsbDone = "USB: Firmware update done";
const QString kLanDone = "LAN: Firmware update done";

std::string Noise(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  return RandomBytes(rng, size);
}

std::string KeyBytes(const TTestKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

class FirmwareWindow : public WindowRunE2E {
 protected:
  // A combined file of the two images, as the generator makes it, among the user's files.
  std::string CombinedFile(const std::string& lan, const std::string& usb) {
    lan_image_ = lan;
    usb_image_ = usb;
    const std::string path = data_.File("J2_W2_1_30_250721.bin");
    std::ofstream(path, std::ios::binary) << MixImages(lan, usb);
    return path;
  }

  // Both boards at the old version, the combined file the last one the user had, the
  // professional edition started; both boards read at start-up.
  void StartProfi(const std::string& lan, const std::string& usb) {
    AddDevice(true, true);
    std::vector<std::string> settings = LanSettings();
    settings.push_back("FileCount=1");
    settings.push_back("File_0=" + CombinedFile(lan, usb));
    WriteSettings(settings);
    Start(kProfiTitle);
    ASSERT_TRUE(WaitForIdle());
    ASSERT_EQ(Label("LblUsbFirmwareVersion"), "W2-1.14_2025-07-21");
    ASSERT_EQ(Label("LblNetFirmwareVersion"), "J2-1.14_2025-07-21");
  }

  bool BoardsHoldTheImages() {
    return sim::Sha256Hex(usb_board_->Core().State().image) == sim::Sha256Hex(usb_image_) &&
           sim::Sha256Hex(lan_core_->State().image) == sim::Sha256Hex(lan_image_);
  }

  std::string lan_image_;
  std::string usb_image_;
};

TEST_F(FirmwareWindow, TheProfessionalEditionUpdatesBothBoardsFromTheCombinedFileTheUserPicks) {
  StartProfi(Noise(3 * 1440 + 5, 9), Noise(1000, 10));
  // Nothing picked yet: the list holds the file, but Start waits for a choice.
  auto* files = Ctl<QComboBox>("ComboFile");
  ASSERT_EQ(files->count(), 1);
  EXPECT_EQ(files->currentIndex(), -1);
  EXPECT_FALSE(StartEnabled());
  PickEntry(files, 0);
  EXPECT_TRUE(StartEnabled());

  ASSERT_TRUE(Run());
  EXPECT_TRUE(BoardsHoldTheImages());
  EXPECT_EQ(Captions(), kFirmwareRows);
  EXPECT_EQ(RunEndStates(kUsbStateColumn), kAllDone);
  EXPECT_EQ(RunEndStates(kLanStateColumn), kAllDone);
  ExpectEveryDoneStepAtAHundred();
  // The re-read after the run shows what the boards run now.
  EXPECT_EQ(Label("LblUsbFirmwareVersion"), "W2-1.30_2025-07-21");
  EXPECT_EQ(Label("LblNetFirmwareVersion"), "J2-1.30_2025-07-21");
  // The USB board left the bus and came back; the LAN board restarted.
  EXPECT_EQ(usb_board_->Core().Restarts(), 1);
  EXPECT_TRUE(usb_board_->Plugged());
  EXPECT_EQ(lan_core_->Restarts(), 1);
  EXPECT_THAT(ListLines(), Contains(QString::fromStdString("Update USB, LAN: " +
                                                           files->itemText(0).toStdString())));
  // Each side says it is done, after the run's own lines.
  EXPECT_EQ(ListLines().mid(ListLines().size() - 2), (QStringList{kUsbDone, kLanDone}));
  KeepScreenshot(&Main(), "firmware_success_lines");
  EXPECT_THAT(RedLines(), IsEmpty());
  EXPECT_THAT(boxes_, IsEmpty());
  // Idle again, the file still chosen: another run may start.
  EXPECT_TRUE(StartEnabled());
  // The edition logged in with its own password, which no log may show.
  EXPECT_EQ(SentLoginToken(HexWord(Constant("ProfiLoginPassword"))).size(), 8u);
  windows_.reset();
  ExpectCleanLogs();
}

// A combined file whose LAN part is more than one block transfer takes is refused when it is
// picked: the user reads why, Start stays disabled, and neither board gets anything.
TEST_F(FirmwareWindow, ACombinedFileWithALanPartTooLargeForItsBoardCannotBeStarted) {
  StartProfi(Noise(1200000, 40), Noise(1000, 41));
  auto* files = Ctl<QComboBox>("ComboFile");
  ASSERT_EQ(files->count(), 1);
  const std::string path = files->itemText(0).toStdString();
  const size_t usb_sent = usb_board_->Core().Commands().size();
  const size_t lan_sent = lan_core_->Commands().size();
  // The user picks it with the keyboard; the refusal takes the choice back at once.
  QTest::keyClick(files, Qt::Key_Home);
  EXPECT_EQ(files->currentIndex(), -1);
  EXPECT_FALSE(StartEnabled());
  EXPECT_THAT(ListLines(),
              Contains(QString::fromStdString(
                  "LAN image too large: 1.200.000 bytes, at most 1.048.576 bytes: " + path)));
  EXPECT_EQ(usb_board_->Core().Commands().size(), usb_sent);
  EXPECT_EQ(lan_core_->Commands().size(), lan_sent);
}

// A combined file cut by a byte is refused when it is picked, whichever boards the run
// addresses: sent whole to one board, both boards' interleaved parts would be programmed into
// it. The user reads why, Start stays disabled, and neither board gets anything.
TEST_F(FirmwareWindow, ADamagedCombinedFileIsRefusedForOneBoardAsForBoth) {
  StartProfi(Noise(3 * 1440 + 5, 42), Noise(1000, 43));
  auto* files = Ctl<QComboBox>("ComboFile");
  ASSERT_EQ(files->count(), 1);
  const std::string path = files->itemText(0).toStdString();
  std::string cut = MixImages(lan_image_, usb_image_);
  cut.pop_back();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << cut;
  // The commands of an update: code blocks, program, switch; a connection change reads the
  // boards again, which is no update.
  const auto update_commands = [](const sim::BoardCore& core) {
    int n = 0;
    for (const std::string& c : core.Commands()) {
      n += c.size() >= 2 && c[0] == '\x85' && (c[1] == '&' || c[1] == '0' || c[1] == '2');
    }
    return n;
  };
  for (const char* connection : {"RbLAN", "RbUSB", "RbBoth"}) {
    SCOPED_TRACE(connection);
    Click(connection);
    ASSERT_TRUE(WaitForIdle());
    ASSERT_EQ(files->count(), 1);
    // The user picks it with the keyboard; the refusal takes the choice back at once.
    QTest::keyClick(files, Qt::Key_Home);
    EXPECT_EQ(files->currentIndex(), -1);
    EXPECT_FALSE(StartEnabled());
    EXPECT_THAT(ListLines(),
                Contains(QString::fromStdString("File is not an J2_W2 binary: " + path)));
  }
  EXPECT_EQ(update_commands(usb_board_->Core()), 0);
  EXPECT_EQ(update_commands(*lan_core_), 0);
  EXPECT_EQ(lan_board_->BlockBytes(), 0u);
  EXPECT_EQ(usb_board_->Core().State().image, "");
  EXPECT_EQ(lan_core_->State().image, "");
}

TEST_F(FirmwareWindow, TheStandardEditionUpdatesBothBoardsFromItsBuiltInImage) {
  // The image is meant for the devices whose USB serial strings it lists, this one among them.
  const TTestFirmware fw = MakeTestFirmware(2501, {"OTHER", "1A2B3C4D_ZRV-USB"}, 2 * 1440 + 3, 700);
  TMemoryResources resources;
  resources.Add("FirmwareFile", fw.FirmwareFile);
  resources.Add("FirmwareInfo", fw.FirmwareInfo);
  SetProgramResources(&resources);
  AddDevice(true, true, kOldVersion, kOldVersion, 132, 130);
  std::vector<std::string> settings = LanSettings();
  settings.push_back("ImageKey=" + KeyHex(fw.BaseKey));
  WriteSettings(settings);
  // The user logs in with the LAN board's password when the run starts.
  login_password_ = "2C8B54F1";
  ASSERT_EQ(HexWord(login_password_), kLanPassword);
  Start(kStandardTitle);
  ASSERT_TRUE(WaitForIdle());
  EXPECT_THAT(Main().windowTitle().toStdString(),
              ::testing::EndsWith(" - Firmware version W2: 1.32  J2: 1.30"));
  EXPECT_EQ(Label("LblFirmwareVersion"), "W2-1.14_2025-07-21 - J2-1.14_2025-07-21");
  EXPECT_TRUE(StartEnabled());

  ASSERT_TRUE(Run());
  EXPECT_EQ(logins_, 1);
  EXPECT_EQ(usb_board_->Core().State().image, fw.PlainUsb);
  EXPECT_EQ(lan_core_->State().image, fw.PlainLan);
  EXPECT_EQ(Captions(), kFirmwareRows);
  EXPECT_EQ(RunEndStates(kUsbStateColumn), kAllDone);
  EXPECT_EQ(RunEndStates(kLanStateColumn), kAllDone);
  ExpectEveryDoneStepAtAHundred();
  EXPECT_EQ(Label("LblFirmwareVersion"), "W2-1.32_2025-07-21 - J2-1.30_2025-07-21");
  EXPECT_EQ(usb_board_->Core().Restarts(), 1);
  EXPECT_TRUE(usb_board_->Plugged());
  EXPECT_THAT(ListLines(), Contains("Update Firmware from resource"));
  EXPECT_THAT(ListLines(), Contains(kUsbDone));
  EXPECT_THAT(ListLines(), Contains(kLanDone));
  EXPECT_THAT(RedLines(), IsEmpty());
  EXPECT_THAT(boxes_, IsEmpty());
  // Both boards run the built-in versions now; Start stays usable (the engine tells so).
  EXPECT_TRUE(StartEnabled());

  ASSERT_EQ(SentLoginToken(kLanPassword).size(), 8u) << "the program never logged in";
  windows_.reset();
  ExpectCleanLogs({KeyBytes(fw.BaseKey), KeyBytes(MakeImageKey(fw.BaseKey, fw.KeyValueUsb)),
                   KeyBytes(MakeImageKey(fw.BaseKey, fw.KeyValueLan))});
}

// ---- Faults -------------------------------------------------------------------------------------

TEST_F(FirmwareWindow, ALanBoardVanishingMidTransferFailsItsSideWhileTheUsbSideFinishes) {
  StartProfi(Noise(5 * 1440 + 100, 11), Noise(1000, 12));
  PickEntry(Ctl<QComboBox>("ComboFile"), 0);
  // The LAN board drops its connections and stops answering once two pieces are in.
  lan_core_->ArmPowerFail({sim::PowerFail::At::AfterBlocks, 2});

  ASSERT_TRUE(Run());
  EXPECT_TRUE(lan_core_->PoweredOff());
  EXPECT_EQ(sim::Sha256Hex(usb_board_->Core().State().image), sim::Sha256Hex(usb_image_));
  EXPECT_EQ(RunEndStates(kUsbStateColumn), kAllDone);
  EXPECT_EQ(RunEndStateOf(kLanStateColumn, "Transmit code"), "Failed");
  EXPECT_EQ(RunEndStateOf(kLanStateColumn, "Program"), "-");
  // The transfer's failure, then the reset of the LAN side that finds no board; the re-read
  // after the run finds none either, and a run on both boards lacks it now. Each showed its
  // error box.
  const QStringList red = RedLines();
  ASSERT_EQ(red.size(), 4) << ListLines().join("\n").toStdString();
  EXPECT_EQ(red[0], "Transmit LAN code failed: Blocktransfer unexpected closed connection");
  EXPECT_EQ(red[1], "Reset LAN failed: No connection");
  EXPECT_TRUE(red[2].startsWith(
      QString::fromStdString("No connection to network device " + lan_board_->Ip())));
  EXPECT_EQ(red[3], "LAN board not read: Update Firmware needs both boards");
  // A box that shows while another waits for the user comes on top and is answered first.
  EXPECT_THAT(boxes_, ::testing::UnorderedElementsAre(red[0].toStdString(), red[1].toStdString(),
                                                      ::testing::StartsWith("No connection to"),
                                                      red[3].toStdString()));
  EXPECT_EQ(Label("LblUsbFirmwareVersion"), "W2-1.30_2025-07-21");
  EXPECT_EQ(usb_board_->Core().Restarts(), 1);
  // The USB board is updated and says so; the LAN side that failed does not.
  EXPECT_THAT(ListLines(), Contains(kUsbDone));
  EXPECT_THAT(ListLines(), Not(Contains(kLanDone)));
  // The LAN side shows no board now.
  EXPECT_EQ(ListLines().value(1), "LAN: -");
  EXPECT_EQ(Label("LblNetFirmwareVersion"), "-");
  EXPECT_EQ(Label("LblNetPartnerName"), "-");
  KeepScreenshot(&Main(), "both_run_lan_failed_usb_done");
  // The LAN board is gone: the next run on both boards waits until it is read again.
  EXPECT_FALSE(StartEnabled());
  windows_.reset();
  ExpectCleanLogs();
}

TEST_F(FirmwareWindow, ACancelDuringTheTransferEndsBothSidesAndASecondRunSucceeds) {
  AddDevice(true, true);
  WriteSettings(LanSettings());
  Start(kProfiTitle);
  ASSERT_TRUE(WaitForIdle());
  // The user browses for the file; the system's file dialog answers with it.
  chooser_.AnswerNext(
      QString::fromStdString(CombinedFile(Noise(2 * 1440, 13), Noise(64 * 1024, 14))));
  Click("BtnBrowse");
  ASSERT_EQ(Ctl<QComboBox>("ComboFile")->currentIndex(), 0);
  ASSERT_TRUE(StartEnabled());

  // The LAN run waits at its block start while the USB board takes its code blocks.
  lan_board_->HoldAnswers(sim::LanRequestKind::Block, true);
  Click("BtnStart");
  ASSERT_TRUE(WaitFor([&] {
    return !lan_board_->Requests(sim::LanRequestKind::Block).empty() &&
           StateOf(kUsbStateColumn, "Transmit code") == "Running" && Cell(3, 3).toInt() > 0;
  })) << ListLines().join("\n").toStdString();
  Click("BtnCancel");
  ASSERT_TRUE(WaitFor([&] { return UsbCommands(std::string("\x85\x50", 2)) > 0; }));
  lan_board_->HoldAnswers(sim::LanRequestKind::Block, false);
  ASSERT_TRUE(WaitForIdle());
  // The USB side names itself when the cancel comes between two code blocks; a code block's
  // own write that sees it says it without the side.
  EXPECT_THAT(ListLines(), AnyOf(Contains("USB: Canceled by user"), Contains("Canceled by user")));
  EXPECT_THAT(ListLines(), Contains("LAN: Canceled by user"));
  EXPECT_THAT(ListLines(), Not(AnyOf(Contains(kUsbDone), Contains(kLanDone))));
  EXPECT_FALSE(BoardsHoldTheImages());
  EXPECT_EQ(UsbCommands(std::string("\x85\x50", 2)), 1);
  EXPECT_EQ(LanCommands(std::string("\x85\x50", 2)), 1);
  EXPECT_THAT(boxes_, IsEmpty());
  ASSERT_TRUE(StartEnabled());

  // Once both boards are back, the next run goes through.
  ASSERT_TRUE(Run());
  EXPECT_TRUE(BoardsHoldTheImages());
  EXPECT_EQ(RunEndStates(kUsbStateColumn), kAllDone);
  EXPECT_EQ(RunEndStates(kLanStateColumn), kAllDone);
  EXPECT_EQ(Label("LblUsbFirmwareVersion"), "W2-1.30_2025-07-21");
  EXPECT_EQ(Label("LblNetFirmwareVersion"), "J2-1.30_2025-07-21");
  EXPECT_TRUE(StartEnabled());
  windows_.reset();
  ExpectCleanLogs();
}

// ---- Closing the window during a run ------------------------------------------------------------

// What the message list held when the window went off the screen.
class HideWatch : public QObject {
 public:
  explicit HideWatch(TMessageListWidget* list) : list_(list) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide && !hidden_) {
      hidden_ = true;
      lines_ = list_->Texts();
    }
    return QObject::eventFilter(watched, event);
  }
  bool Hidden() const { return hidden_; }
  const QStringList& Lines() const { return lines_; }

 private:
  TMessageListWidget* list_;
  bool hidden_ = false;
  QStringList lines_;
};

const std::string kCloseQuestion = "A run is in progress. Cancel it and close the program?";
const std::string kResetCmd("\x85\x50", 2);
const std::string kProgramCmd("\x85\x30", 2);

class CloseDuringRun : public FirmwareWindow {
 protected:
  // The user's answer to the close question; the box as it showed is kept (its default button
  // and, once, its picture).
  void AnswerClose(bool yes) {
    answer_question_ = [this, yes](QMessageBox* box) {
      question_default_no_ = box->defaultButton() == box->button(QMessageBox::No);
      question_caption_ = box->windowTitle().toStdString();
      // Named after the test: the tests of this fixture may run at once.
      if (!question_kept_) {
        KeepScreenshot(box, std::string("close_question_") +
                                testing::UnitTest::GetInstance()->current_test_info()->name());
      }
      question_kept_ = true;
      QTest::mouseClick(box->button(yes ? QMessageBox::Yes : QMessageBox::No), Qt::LeftButton);
    };
  }
  // The user's close (the title bar's close button); the question it asks is answered from
  // its own event loop.
  void CloseWindow() {
    hide_watch_ = std::make_unique<HideWatch>(List());
    Main().installEventFilter(hide_watch_.get());
    Main().close();
    ASSERT_FALSE(questions_.empty()) << "no question";
  }
  void TearDown() override {
    if (windows_ && hide_watch_) Main().removeEventFilter(hide_watch_.get());
    FirmwareWindow::TearDown();
  }

  std::unique_ptr<HideWatch> hide_watch_;
  bool question_default_no_ = false;
  bool question_kept_ = false;
  std::string question_caption_;
};

TEST_F(CloseDuringRun, NoLetsTheRunGoOnAndTheWindowStays) {
  StartProfi(Noise(3 * 1440 + 5, 21), Noise(1000, 22));
  PickEntry(Ctl<QComboBox>("ComboFile"), 0);
  // The LAN run waits at its block start while the user is asked.
  lan_board_->HoldAnswers(sim::LanRequestKind::Block, true);
  Click("BtnStart");
  ASSERT_TRUE(WaitFor([&] { return !lan_board_->Requests(sim::LanRequestKind::Block).empty(); }));
  AnswerClose(false);
  CloseWindow();
  EXPECT_EQ(questions_, std::vector<std::string>{kCloseQuestion});
  EXPECT_TRUE(question_default_no_);
  EXPECT_EQ(question_caption_, kProfiTitle);
  lan_board_->HoldAnswers(sim::LanRequestKind::Block, false);

  ASSERT_TRUE(WaitForIdle()) << ListLines().join("\n").toStdString();
  EXPECT_TRUE(Main().isVisible());
  EXPECT_FALSE(Main().ClosePending());
  EXPECT_TRUE(BoardsHoldTheImages());
  EXPECT_THAT(ListLines(), Contains(kUsbDone));
  EXPECT_THAT(ListLines(), Contains(kLanDone));
  EXPECT_THAT(ListLines(), Not(Contains(QString("LAN: Canceled by user"))));
  EXPECT_EQ(questions_.size(), 1u);
  EXPECT_THAT(boxes_, IsEmpty());
  windows_.reset();
  ExpectCleanLogs();
}

TEST_F(CloseDuringRun, YesCancelsARunThatMayBeCancelledAndTheWindowGoesWhenItEnded) {
  StartProfi(Noise(3 * 1440 + 5, 23), Noise(1000, 24));
  // The LAN side alone, from the combined file's LAN image.
  Click("RbLAN");
  ASSERT_TRUE(WaitForIdle());
  PickEntry(Ctl<QComboBox>("ComboFile"), 0);
  ASSERT_TRUE(StartEnabled());
  lan_board_->HoldAnswers(sim::LanRequestKind::Block, true);
  Click("BtnStart");
  ASSERT_TRUE(WaitFor([&] { return !lan_board_->Requests(sim::LanRequestKind::Block).empty(); }));
  AnswerClose(true);
  CloseWindow();
  EXPECT_EQ(questions_, std::vector<std::string>{kCloseQuestion});
  EXPECT_TRUE(Main().isVisible());
  // The cancel is made: the run sees it once its block is answered, resets the board and ends;
  // then the window goes.
  lan_board_->HoldAnswers(sim::LanRequestKind::Block, false);
  ASSERT_TRUE(WaitFor([&] { return hide_watch_->Hidden(); }))
      << ListLines().join("\n").toStdString();
  EXPECT_FALSE(Main().isVisible());
  EXPECT_EQ(Main().RunState(), rs_Idle);
  EXPECT_FALSE(Engine().GetThreadRunning());
  // The user saw the cancel before the window went.
  EXPECT_THAT(hide_watch_->Lines(), Contains(QString("LAN: Canceled by user")));
  EXPECT_THAT(hide_watch_->Lines(), Not(Contains(kLanDone)));
  EXPECT_NE(sim::Sha256Hex(lan_core_->State().image), sim::Sha256Hex(lan_image_));
  EXPECT_EQ(LanCommands(kResetCmd), 1);
  EXPECT_EQ(questions_.size(), 1u);
  EXPECT_THAT(boxes_, IsEmpty());
  // The close saved the settings as every close does.
  EXPECT_THAT(ReadFileBytes(dir_.File("QV_ZRV2_Uploader.ini")).value_or(""),
              ::testing::HasSubstr("Main_Left="));
  windows_.reset();
  ExpectCleanLogs();
}

// The issue's own case: both sides updating, the close comes while the USB board programs. The
// run cannot be stopped there, so it goes on to its end on both sides; then the window goes.
TEST_F(CloseDuringRun, YesWhileABoardProgramsSaysSoAndTheWindowGoesOnceBothAreUpdated) {
  timing_.ReadySteps = 600;  // the ready wait outlasts the held answer
  StartProfi(Noise(3 * 1440 + 5, 25), Noise(1000, 26));
  PickEntry(Ctl<QComboBox>("ComboFile"), 0);
  // The USB board holds its program answer: it programs until the test lets it answer.
  usb_board_->Core().SetAnswer(kProgramCmd, sim::CommandAnswer{.hold = true});
  Click("BtnStart");
  ASSERT_TRUE(WaitFor([&] {
    return StateOf(kLanStateColumn, "Program") == "Done" &&
           StateOf(kUsbStateColumn, "Program") == "Running" && Engine().NoInterrupt();
  })) << ListLines().join("\n").toStdString();
  AnswerClose(true);
  CloseWindow();
  ASSERT_TRUE(
      WaitFor([&] { return ListLines().contains("Running operation cannot be interrupted"); }));
  EXPECT_TRUE(Main().isVisible());
  EXPECT_TRUE(Main().ClosePending());
  KeepScreenshot(&Main(), "close_while_programming");
  usb_board_->Core().HoldAnswers(usb_board_->Link(), false);

  ASSERT_TRUE(WaitFor([&] { return hide_watch_->Hidden(); }))
      << ListLines().join("\n").toStdString();
  EXPECT_FALSE(Engine().GetThreadRunning());
  EXPECT_TRUE(BoardsHoldTheImages()) << "both boards run the new firmware";
  EXPECT_EQ(usb_board_->Core().Restarts(), 1);
  EXPECT_EQ(lan_core_->Restarts(), 1);
  EXPECT_THAT(hide_watch_->Lines(), Not(Contains(QString("Canceled by user"))));
  EXPECT_THAT(hide_watch_->Lines(), Not(Contains(QString("LAN: Canceled by user"))));
  EXPECT_THAT(RedLines(), IsEmpty());
  EXPECT_EQ(questions_.size(), 1u);
  EXPECT_THAT(boxes_, IsEmpty());
  windows_.reset();
  ExpectCleanLogs();
}

}  // namespace
}  // namespace qv::test
