// Run control in the main window against the scripted engine: the choice of function and
// connection, which controls are usable, what Start hands the engine, the progress timer to
// the run's end and its check, the progress grid as it is painted, and closing during a run.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>

#include "tests/support/manual_clock.h"
#include "tests/ui/config_test_aids.h"
#include "tests/ui/main_form_aids.h"
#include "tests/ui/test_constants.h"
#include "ui/message_list.h"
#include "uploader/uploader.h"

namespace qv {
namespace {

using test::FakeUploader;
using test::kFpgaTitle;
using test::kLogOn;
using test::kProfiFpgaTitle;
using test::kProfiTitle;
using test::kStandardTitle;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The first list is taken by value, so a shared constant such as kLogOn is extended in a copy and
// stays as it is for the next test. Its lines come first, those of the second list after them.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Drives the real main form while fake_ stands in for the engine: it records the calls it gets and
// answers from the fields a test sets. A typical test starts the window, chooses function and
// connection, declares the devices, refreshes the controls, starts a run and ticks it to its end.
// Tests with a table destroy the windows with windows_.reset() at the end of each row, so every
// row begins with a new start.
class MainRun : public test::MainFormTest {
 protected:
  // The settings are written before the window starts, so the log is on from its first line. Tests
  // that count log lines go through here or write kLogOn themselves.
  TMainForm& StartLogged(const char* title = kStandardTitle) {
    WriteSettings(kLogOn);
    return Start(title);
  }
  // The function goes first because choosing one can move the connection by itself, for example
  // from both sides to one for the configuration; the connection set last is the one that stays. A
  // radio button that is checked already emits no toggle, so a choice equal to the present one
  // triggers nothing.
  void Choose(const char* function, const char* connection) {
    Ctl<QRadioButton>(function)->setChecked(true);
    Ctl<QRadioButton>(connection)->setChecked(true);
  }
  // Devices the engine has from now on (a choice of function or connection drops them).
  void Have(bool usb, bool lan) {
    // Only the engine's answer changes here and the window is not told, so tests call
    // Main().UpdateControls() afterwards where the buttons must follow. Called before Choose, the
    // setting would be lost again.
    fake_->has_device[upp_USB] = usb;
    fake_->has_device[upp_LAN] = lan;
  }
  // The same; with both, each read as a choice of the user reads it: a run on both boards
  // starts only once both were read.
  void HaveRead(bool usb, bool lan) {
    Have(usb, lan);
    // With one side only, the devices are declared and nothing is read. With both, USB is read
    // first and then LAN, the two reads a run on both boards waits for.
    if (!usb || !lan) return;
    Main().CheckNewDevice(upp_USB);
    Main().CheckNewDevice(upp_LAN);
  }
  // The list is emptied first, so the given path is the only entry and the selected one. The path
  // is just text here: the tests create no such file.
  void PutFile(const QString& file) {
    auto* combo = Ctl<QComboBox>("ComboFile");
    combo->clear();
    combo->addItem(file);
    combo->setCurrentIndex(0);
  }
  // Calls the timer's handler directly, so n ticks happen at once and without the event loop: work
  // the handler posts stays pending until a test processes events. Tests stop the real
  // ProgressTimer beforehand, or its ticks would add to the ones counted here.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) Main().ProgressTimerTimer();
  }
  // The start operations the engine was asked for.
  std::vector<std::string> Starts() {
    // Each entry is the call with its arguments, such as "DoUpdate(USB)", so comparing the list
    // checks the operation, its side and that nothing else was started, all at once.
    std::vector<std::string> out;
    for (const std::string& call : fake_->Calls("Do")) {
      if (call.rfind("DropDevice", 0) != 0) out.push_back(call);
    }
    return out;
  }
  bool StartEnabled() { return Ctl<QPushButton>("BtnStart")->isEnabled(); }
  QStringList ListLines() { return Ctl<TMessageListWidget>("ListBox")->Texts(); }
  QTableWidget* Grid() { return Ctl<QTableWidget>("GridProgress"); }
  QString Cell(int row, int column) { return Grid()->item(row, column)->text(); }
  // Reads the colour the palette asks for, not painted pixels, so it needs no repaint.
  QColor WindowColor(const char* name) {
    return Ctl<QWidget>(name)->palette().color(QPalette::Window);
  }
  // A run started and its workers alive for polls more polls.
  void StartRun(int polls) {
    // The number of polls must be set before the click, since the start is what uses it: with 2,
    // the first two ticks find the workers alive and the third finds them ended; with 0, the first
    // tick does. The assertion leaves only this helper when it fails; the calling test goes on.
    fake_->start_polls = polls;
    Main().BtnStartClick();
    ASSERT_TRUE(IsRunState(Main().RunState())) << LogDump();
  }
  // The configuration window with a changed nick name (a field to write).
  void ChangeConfiguration() {
    // The record is loaded before the name is retyped, because the change is judged against what
    // was loaded; in the other order the load would replace the edit. The window is left visible,
    // which a test that checks whether it comes up has to allow for.
    TConfigFormESP& esp = Windows().ConfigFormESP;
    esp.show();
    esp.SetConfig(test::ReadConfig());
    test::Retype(test::FindControl<QLineEdit>(&esp, "NickNameEdit"), "ZRV2-Lab-8");
    ASSERT_TRUE(esp.IsModified());
  }
};

// ---- Function and connection -----------------------------------------------------------------

TEST_F(MainRun, AFunctionShowsItsStepsCaptionAndGroups) {
  // The rows column lists the six step names expected in grid rows 1 to 6, with "-" for a row the
  // function does not use. The three flags are the visibility of the FPGA and file groups, and the
  // state of the configuration menu item together with its timer.
  const struct {
    const char* title;
    const char* radio;
    const char* start;
    QStringList rows;
    bool fpga_group, file_group, config_item;
  } cases[] = {
      {kProfiTitle,
       "RbFirmware",
       "Update Firmware",
       {"Read version", "Read config", "Transmit code", "Program", "Reset", "-"},
       false,
       true,
       false},
      {kProfiTitle,
       "RbConfig",
       "Write Configration",
       {"Read version", "Read config", "Write config", "Reset", "-", "-"},
       false,
       false,
       true},
      {kProfiTitle,
       "RbFpga",
       "Update FPGA",
       {"Read version", "Read config", "Read IDs", "Transmit code", "FPGA action", "Reset"},
       true,
       true,
       false},
      {kProfiTitle,
       "RbFactory",
       "Reset to factory partition",
       {"Read version", "Read config", "Reset", "-", "-", "-"},
       false,
       false,
       false},
      {kStandardTitle,
       "RbConfig",
       "Write Configration",
       {"Read version", "Read config", "Write config", "Reset", "-", "-"},
       false,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " " + c.radio);
    Start(c.title);
    Ctl<QRadioButton>(c.radio)->setChecked(true);
    if (std::string(c.radio) == "RbFirmware") {  // already chosen at start-up: choose it again
      // Checking a radio button that is checked already emits nothing, so the detour over RbConfig
      // is what makes the firmware choice run its handler.
      Ctl<QRadioButton>("RbConfig")->setChecked(true);
      Ctl<QRadioButton>("RbFirmware")->setChecked(true);
    }
    EXPECT_EQ(Ctl<QPushButton>("BtnStart")->text(), c.start);
    QStringList rows;
    // Row 0 is the header, so the steps begin at row 1; column 0 holds their names.
    for (int row = 1; row < 7; ++row) rows << Cell(row, 0);
    EXPECT_EQ(rows, c.rows);
    // isVisibleTo asks whether the group would show if the main window did, so the answer depends
    // on the group's own setting and not on the window being on screen.
    EXPECT_EQ(Ctl<QGroupBox>("GbFpga")->isVisibleTo(&Main()), c.fpga_group);
    EXPECT_EQ(Ctl<QGroupBox>("GbFile")->isVisibleTo(&Main()), c.file_group);
    EXPECT_EQ(Main().findChild<QAction*>("cmdShowConfig")->isEnabled(), c.config_item);
    EXPECT_EQ(Main().findChild<QTimer*>("ConfigTimer")->isActive(), c.config_item);
    windows_.reset();
  }
}

TEST_F(MainRun, AnotherFunctionDropsBothDevicesAndReadsTheChosenOnesAgain) {
  // One stored address that is also the selected one gives the start-up a LAN device, and the
  // board put into usb_boards gives it a USB device. The assertion below makes sure both are
  // there, as dropping them would otherwise prove nothing.
  WriteSettings(Concat(kLogOn, {"IPCount=1", "IP_0=192.0.2.5", "IP=192.0.2.5"}));
  Start(kProfiTitle, [](FakeUploader& f) { f.usb_boards = {{"QV-ZRV2 #1A2B3C4D", true}}; });
  ASSERT_TRUE(fake_->HasDevice(upp_USB) && fake_->HasDevice(upp_LAN)) << "start-up chose both";
  fake_->ClearCalls();
  Ctl<QRadioButton>("RbFactory")->setChecked(true);
  EXPECT_EQ(LogExact("TMainForm.FunctionClick Reset to factory partition"), 1) << LogDump();
  const std::vector<std::string> calls = fake_->Calls();
  // Gives the position of the first matching call, or calls.size() when there is none. A missing
  // drop therefore fails the order checks, since no position lies beyond the end.
  const auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  // A missing read would pass the order checks, because its position is then the end and every
  // drop lies before it. Comparing the read's own position with the end closes that gap.
  const auto end = static_cast<long>(calls.size());
  EXPECT_LT(at("DropDevice(USB)"), at("GetDeviceFirmwareVersion(USB)"));
  EXPECT_LT(at("DropDevice(LAN)"), at("GetDeviceFirmwareVersion(LAN)"));
  EXPECT_LT(at("GetDeviceFirmwareVersion(USB)"), end) << "read again";
  EXPECT_LT(at("GetDeviceFirmwareVersion(LAN)"), end) << "read again";
  EXPECT_TRUE(fake_->HasDevice(upp_USB) && fake_->HasDevice(upp_LAN));

  // Nothing was chosen: nothing is read.
  Ctl<QRadioButton>("RbUSB")->setChecked(true);
  // Index -1 leaves the USB list without a selection. The device is dropped by hand and the
  // recorded calls are cleared last, so whatever is recorded afterwards comes from the function
  // change alone.
  Ctl<QComboBox>("ComboUsb")->setCurrentIndex(-1);
  fake_->DropDevice(upp_USB);
  fake_->ClearCalls();
  Ctl<QRadioButton>("RbFirmware")->setChecked(true);
  EXPECT_TRUE(fake_->Calls("GetDeviceFirmwareVersion").empty());
}

TEST_F(MainRun, OneSidedFunctionsLeaveBothForTheSideThatHasABoard) {
  for (bool usb_listed : {true, false}) {
    SCOPED_TRACE(usb_listed ? "a USB board listed" : "no USB board");
    Start(kStandardTitle);
    // Only an entry in the list is added, and no device is given to the engine: the side is chosen
    // by what the list offers. With an entry the configuration goes to USB, with an empty list to
    // LAN.
    if (usb_listed) Ctl<QComboBox>("ComboUsb")->addItem("ZRV2 W2 #1");
    ASSERT_TRUE(Ctl<QRadioButton>("RbBoth")->isChecked());
    Ctl<QRadioButton>("RbConfig")->setChecked(true);
    EXPECT_TRUE(Ctl<QRadioButton>(usb_listed ? "RbUSB" : "RbLAN")->isChecked());
    EXPECT_EQ(Main().SubFunction(), usb_listed ? con_USB : con_LAN);
    // Back to the firmware: the standard edition updates both sides.
    Ctl<QRadioButton>("RbFirmware")->setChecked(true);
    EXPECT_TRUE(Ctl<QRadioButton>("RbBoth")->isChecked());
    windows_.reset();
  }
}

TEST_F(MainRun, EachConnectionDropsTheOtherSideAndShowsItsStatusLines) {
  WriteSettings(Concat(kLogOn, {"IPCount=1", "IP_0=192.0.2.5", "IP=192.0.2.5"}));
  Start(kProfiTitle, [](FakeUploader& f) { f.usb_boards = {{"QV-ZRV2 #1A2B3C4D", true}}; });
  ASSERT_TRUE(fake_->HasDevice(upp_USB) && fake_->HasDevice(upp_LAN)) << "start-up chose both";
  fake_->ClearCalls();
  Ctl<QRadioButton>("RbUSB")->setChecked(true);
  // The match is exact: the side left out is dropped and the chosen one is not. The LAN choice
  // below expects the mirror image.
  EXPECT_THAT(fake_->Calls("DropDevice"), ElementsAre("DropDevice(LAN)"));
  EXPECT_EQ(ListLines(), QStringList({"USB: -", "LAN: -"}));
  EXPECT_FALSE(Ctl<QWidget>("PnlLan")->isEnabled());
  // The number is read as 0xRRGGBB, so this is the grey with 192 in each channel: the LAN panel's
  // text is dimmed as well as the panel disabled.
  EXPECT_EQ(Ctl<QWidget>("PnlLan")->palette().color(QPalette::WindowText), QColor(0xC0C0C0));
  EXPECT_TRUE(Ctl<QWidget>("PnlUsb")->isEnabled());

  fake_->ClearCalls();
  Ctl<QRadioButton>("RbLAN")->setChecked(true);
  EXPECT_THAT(fake_->Calls("DropDevice"), ElementsAre("DropDevice(USB)"));
  EXPECT_FALSE(Ctl<QWidget>("ComboUsb")->isEnabled());
  EXPECT_FALSE(Ctl<QWidget>("BtnRefreshUsb")->isEnabled());
  EXPECT_TRUE(Ctl<QWidget>("ComboNet")->isEnabled());
  EXPECT_EQ(LogExact("TMainForm.SelectDeviceClick SubFunction=LAN"), 1) << LogDump();
  EXPECT_EQ(ListLines(), QStringList({"USB: -"}));
}

TEST_F(MainRun, AnHrxBoardTurnsBothIntoUsbWithoutASecondRead) {
  WriteSettings(Concat(kLogOn, {"IPCount=1", "IP_0=192.0.2.5", "IP=192.0.2.5", "SubFunction=2"}));
  Start(kProfiTitle, [](FakeUploader& f) { f.usb_boards = {{"QV-ZRV2 #1A2B3C4D", true}}; });
  auto* net = Ctl<QComboBox>("ComboNet");
  // findText gives -1 for an unknown text, and the assertion after it stops the test then. Without
  // a real selection here, the -1 expected at the end would hold even if nothing had been cleared.
  net->setCurrentIndex(net->findText("IP: 192.0.2.5"));
  ASSERT_GE(net->currentIndex(), 1);
  fake_->hrx = true;
  // Start-up has written some of these lines already, so the counts are taken just before the
  // click and compared as differences: one more USB choice, one more USB read and no further LAN
  // read.
  const int usb_choices = LogExact("TMainForm.SelectDeviceClick SubFunction=USB");
  const int usb_reads = LogExact("TMainForm.SelectDeviceClick -> USB");
  const int lan_reads = LogExact("TMainForm.SelectDeviceClick -> LAN");
  Ctl<QRadioButton>("RbBoth")->setChecked(true);
  EXPECT_TRUE(Ctl<QRadioButton>("RbUSB")->isChecked());
  EXPECT_EQ(Main().SubFunction(), con_USB);
  EXPECT_EQ(LogExact("TMainForm.SelectDeviceClick SubFunction Both umbiegen auf USB wegen HRX"), 1);
  // The switch to USB takes the connection only: no second read, no LAN read.
  EXPECT_EQ(LogExact("TMainForm.SelectDeviceClick SubFunction=USB"), usb_choices + 1) << LogDump();
  EXPECT_EQ(LogExact("TMainForm.SelectDeviceClick -> USB"), usb_reads + 1);
  EXPECT_EQ(LogExact("TMainForm.SelectDeviceClick -> LAN"), lan_reads);
  EXPECT_EQ(ListLines().mid(0, 2), QStringList({"USB: -", "LAN: -"}));
  EXPECT_FALSE(Ctl<QRadioButton>("RbBoth")->isEnabled());
  EXPECT_EQ(net->currentIndex(), -1);
}

// ---- Which controls are usable ---------------------------------------------------------------

TEST_F(MainRun, StartIsUsableOnlyWithWhatTheRunNeeds) {
  // Builds the conditions up one at a time: a device without a file is not enough, device and file
  // are, and with no FPGA action ticked the button goes off again. The action panel's cream
  // background goes along with at least one action being ticked.
  StartLogged(kProfiTitle);
  const QColor cream(0xFF, 0xFB, 0xF0);
  Choose("RbFpga", "RbUSB");
  Have(true, false);
  Main().UpdateControls();
  EXPECT_FALSE(StartEnabled()) << "no file";
  PutFile("/fw/design.dat");
  Main().UpdateControls();
  EXPECT_TRUE(StartEnabled());
  EXPECT_EQ(WindowColor("PnlAction"), cream);
  EXPECT_TRUE(Ctl<QPushButton>("BtnFileInfo")->isEnabled());
  // Each action box takes part in the decision as the user ticks it.
  for (const char* box : {"CbFpgaErase", "CbFpgaProgram", "CbFpgaVerify"}) {
    // A click toggles, so only boxes that are ticked get one. Whatever the defaults are, all three
    // are clear after the loop, and the single click on CbFpgaVerify shows that one action is
    // enough.
    if (Ctl<QCheckBox>(box)->isChecked()) QTest::mouseClick(Ctl<QCheckBox>(box), Qt::LeftButton);
  }
  EXPECT_FALSE(StartEnabled());
  EXPECT_NE(WindowColor("PnlAction"), cream);
  QTest::mouseClick(Ctl<QCheckBox>("CbFpgaVerify"), Qt::LeftButton);
  EXPECT_TRUE(StartEnabled());

  // A run holds everything.
  Main().SetRunState(rs_ReadDevice);
  // The run state is set by hand here, so the controls have to be refreshed by hand to follow it.
  Main().UpdateControls();
  EXPECT_FALSE(StartEnabled());
  for (const char* group : {"GbFunction", "GbDevice", "GbFile"}) {
    EXPECT_FALSE(Ctl<QWidget>(group)->isEnabled()) << group;
  }
  Main().SetRunState(rs_Idle);
  // Busy holds them as well, and leaving the last scope gives them back.
  {
    // No UpdateControls call stands here or after the return to rs_Idle: entering the scope must
    // disable the controls by itself, and leaving it must bring them back.
    TMainForm::TBusyScope busy(Main());
    EXPECT_FALSE(StartEnabled());
    EXPECT_FALSE(Ctl<QWidget>("GbFunction")->isEnabled());
  }
  EXPECT_TRUE(StartEnabled());
}

TEST_F(MainRun, TheConfigurationTimerFollowsTheWindowsChanges) {
  Start(kStandardTitle);
  Choose("RbConfig", "RbUSB");
  Have(true, false);
  Main().UpdateControls();
  EXPECT_FALSE(StartEnabled()) << "nothing changed";
  ChangeConfiguration();
  // The test makes no UpdateControls call after the edit. ProcessUntil turns the event loop, so
  // the button can follow only through the window's own timer, and the same holds for the HRX
  // change that takes it away again.
  EXPECT_TRUE(test::ProcessUntil([&] { return StartEnabled(); })) << "the 100 ms timer saw it";
  fake_->hrx = true;  // an HRX board needs its own window changed too
  EXPECT_TRUE(test::ProcessUntil([&] { return !StartEnabled(); }));
}

// ---- Start -----------------------------------------------------------------------------------

TEST_F(MainRun, StartHandsTheEngineTheRunOfEditionFunctionAndConnection) {
  // The call column is the engine's record and the line column the log's text. They word some runs
  // differently: the same start reads "DoUpdate(LAN)" in the one and "DoUpdate(Net)" in the other,
  // so neither can be derived from the other.
  const struct {
    const char* title;
    const char* function;
    const char* connection;
    bool usb, lan;
    const char* call;
    const char* line;
    TUpRunState state;
  } cases[] = {
      {kStandardTitle, "RbFirmware", "RbBoth", true, true, "DoUpdateStream()", "DoUpdateStream",
       rs_Firmware},
      {kProfiTitle, "RbFirmware", "RbUSB", true, false, "DoUpdate(USB)", "DoUpdate(USB)",
       rs_Firmware},
      {kProfiTitle, "RbFirmware", "RbLAN", false, true, "DoUpdate(LAN)", "DoUpdate(Net)",
       rs_Firmware},
      {kProfiTitle, "RbFirmware", "RbBoth", true, true, "DoUpdateBoth()", "DoUpdateBoth",
       rs_Firmware},
      {kProfiTitle, "RbFpga", "RbUSB", true, false, "DoFpga(USB,/fw/design.dat,011)", "DoFpga(USB)",
       rs_Fpga},
      {kProfiTitle, "RbFpga", "RbLAN", false, true, "DoFpga(LAN,/fw/design.dat,011)", "DoFpga(Net)",
       rs_Fpga},
      {kFpgaTitle, "RbFpga", "RbUSB", true, false, "DoFpgaStream(USB,3,011)",
       "DoFpgaStream(USB, ft_MicroSemi)", rs_Fpga},
      {kProfiTitle, "RbFactory", "RbUSB", true, false, "DoFactoryPartition(USB)", "DoFactory(USB)",
       rs_Factory},
      {kProfiTitle, "RbFactory", "RbLAN", false, true, "DoFactoryPartition(LAN)", "DoFactory(Net)",
       rs_Factory},
      {kProfiTitle, "RbFactory", "RbBoth", true, true, "DoFactoryBoth()", "DoFactoryBoth",
       rs_Factory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " " + c.function + " " + c.connection);
    StartLogged(c.title);
    Choose(c.function, c.connection);
    // The order matters: choosing drops the devices, so they are declared after it, and the
    // controls are refreshed only once devices and file are in place. The rows for both boards
    // also need the two reads that HaveRead makes.
    HaveRead(c.usb, c.lan);
    PutFile("/fw/design.dat");
    Main().UpdateControls();
    ASSERT_TRUE(StartEnabled());
    // Cleared after all the preparation, so the one CheckConnectedUser and the one start expected
    // below belong to the click alone.
    fake_->ClearCalls();
    // The log folder is shared by the table's windows: count what this start adds.
    const std::string line = std::string("TMainForm.BtnStartClick ") + c.line;
    const int lines_before = LogExact(line);
    const int starts_before = LogCount("TMainForm.BtnStartClick Function=");
    QTest::mouseClick(Ctl<QPushButton>("BtnStart"), Qt::LeftButton);
    EXPECT_EQ(fake_->Calls("CheckConnectedUser").size(), 1u);
    EXPECT_THAT(Starts(), ElementsAre(c.call));
    EXPECT_EQ(Main().RunState(), c.state);
    EXPECT_TRUE(Main().ProgressTimerActive());
    EXPECT_EQ(LogExact(line), lines_before + 1) << LogDump();
    EXPECT_EQ(LogCount("TMainForm.BtnStartClick Function="), starts_before + 1);
    EXPECT_FALSE(StartEnabled());
    windows_.reset();
  }
}

TEST_F(MainRun, AStartThatDoesNotRunLeavesTheWindowIdle) {
  // Four ways for a start to come to nothing. The first three reach the engine, which refuses, has
  // nothing to do or throws. In the last the engine would return upr_ThreadRunning if asked, but
  // the check for connected users ends the click earlier, so no start is recorded at all.
  const struct {
    const char* what;
    int32_t result;
    bool throws;
    int32_t users;
  } cases[] = {{"refused", upr_InvalidParameter, false, 0},
               {"nothing to do", upr_NoError, false, 0},
               {"an exception", 0, true, 0},
               {"other users declined", upr_ThreadRunning, false, upr_TooManyUser}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartLogged(kProfiTitle);
    Choose("RbFactory", "RbUSB");
    Have(true, false);
    Main().UpdateControls();
    fake_->start_result = c.result;
    if (c.throws) fake_->start_throws = "board gone";
    fake_->connected_user_result = c.users;
    QTest::mouseClick(Ctl<QPushButton>("BtnStart"), Qt::LeftButton);
    EXPECT_EQ(Main().RunState(), rs_Idle);
    // Idle alone is not enough: a busy state left over, above all after the exception, would keep
    // Start and the function group disabled.
    EXPECT_TRUE(StartEnabled());
    EXPECT_TRUE(Ctl<QWidget>("GbFunction")->isEnabled());
    if (c.throws) {
      ASSERT_EQ(prompter_.Errors().size(), 1u);
      EXPECT_TRUE(prompter_.Errors()[0].contains("board gone"));
    }
    EXPECT_EQ(Starts().size(), c.users != 0 ? 0u : 1u);
    windows_.reset();
  }
}

TEST_F(MainRun, AStartWhileBusyOrRunningIsIgnored) {
  StartLogged(kProfiTitle);
  Choose("RbFactory", "RbUSB");
  Have(true, false);
  {
    // The scope lasts for this one click only. The next click is turned away by the run state
    // instead, so the two ignored lines expected below stand for two separate reasons.
    TMainForm::TBusyScope busy(Main());  // a read pumping events
    Main().BtnStartClick();
  }
  Main().SetRunState(rs_Firmware);
  Main().BtnStartClick();
  EXPECT_EQ(LogExact("TMainForm.BtnStartClick ignored: busy"), 2) << LogDump();
  EXPECT_THAT(Starts(), IsEmpty());
  EXPECT_THAT(fake_->Calls("CheckConnectedUser"), IsEmpty());
  // The configuration window's write button is Start too.
  Choose("RbConfig", "RbUSB");
  Have(true, false);
  ChangeConfiguration();
  QPushButton* write = Windows().ConfigFormESP.WriteConfigButton();
  // A disabled button swallows the click before any handler runs. Asserting that it is enabled
  // makes sure the third ignored line tests the handler and not the button.
  ASSERT_TRUE(write->isEnabled());
  {
    TMainForm::TBusyScope busy(Main());
    QTest::mouseClick(write, Qt::LeftButton);
  }
  EXPECT_EQ(LogExact("TMainForm.BtnStartClick ignored: busy"), 3) << LogDump();
  EXPECT_THAT(Starts(), IsEmpty());
  // Cancel is live meanwhile.
  QTest::mouseClick(Ctl<QPushButton>("BtnCancel"), Qt::LeftButton);
  EXPECT_EQ(fake_->Calls("SetCancelUpdate").size(), 1u);
  EXPECT_EQ(LogExact("TMainForm.BtnCancelClick"), 1);
}

TEST_F(MainRun, TheConfigurationWrittenIsTheWindowsChangesOnly) {
  StartLogged(kStandardTitle);
  Choose("RbConfig", "RbLAN");
  Have(false, true);
  // Unchanged: nothing starts, and the user is told.
  Windows().ConfigFormESP.SetConfig(test::ReadConfig());
  // Loaded and compared without an edit, the record has nothing to write. Start then ends in a
  // message in the list and asks the engine for nothing.
  Windows().ConfigFormESP.SetModified();
  Main().BtnStartClick();
  EXPECT_THAT(Starts(), IsEmpty());
  ASSERT_FALSE(ListLines().isEmpty());
  EXPECT_EQ(ListLines().last(), "Firmware configuration already set; remain unchanged");
  EXPECT_EQ(Main().RunState(), rs_Idle);

  // Changed: the record with its write mask goes to the LAN side, the windows are locked.
  ChangeConfiguration();
  TQV_FlashVariables expected;
  std::string message;
  // The expected record is taken from the window before the start, while its fields are still
  // open. The mask in the engine's call is compared with this one, so the test holds no mask of
  // its own; asserting that it is not zero proves there is a field to write.
  ASSERT_TRUE(Windows().ConfigFormESP.GetConfig(expected, message));
  ASSERT_NE(expected.WriteMask, 0u);
  Main().BtnStartClick();
  EXPECT_THAT(Starts(),
              ElementsAre("DoConfig(LAN,mask=" + std::to_string(expected.WriteMask) + ")"));
  EXPECT_EQ(Main().RunState(), rs_Config);
  EXPECT_FALSE(test::FindControl<QLineEdit>(&Windows().ConfigFormESP, "NickNameEdit")->isEnabled());
  EXPECT_EQ(LogExact("TMainForm.BtnStartClick DoConfig(Net)"), 1);
}

TEST_F(MainRun, AConfigurationTheEngineRefusesLeavesTheWindowUsable) {
  StartLogged(kStandardTitle);
  Choose("RbConfig", "RbUSB");
  Have(true, false);
  ChangeConfiguration();
  fake_->start_result = upr_InvalidParameter;
  Main().BtnStartClick();
  // One recorded start shows that the refusal came from the engine and not from an earlier check.
  // The field must be enabled afterwards, because a successful start locks it and here no run will
  // end to unlock it.
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(Main().RunState(), rs_Idle);
  EXPECT_TRUE(test::FindControl<QLineEdit>(&Windows().ConfigFormESP, "NickNameEdit")->isEnabled());
}

TEST_F(MainRun, InvalidConfigurationInputIsShownAndNothingStarts) {
  StartLogged(kStandardTitle);
  Choose("RbConfig", "RbUSB");
  Have(true, false);
  TConfigFormESP& esp = Windows().ConfigFormESP;
  esp.SetConfig(test::ReadConfig());
  // ChangeConfiguration is not used here, and the window is hidden on purpose: its being visible
  // at the end must be the work of the refused start.
  esp.hide();
  // The address has three parts instead of four. setText does not apply a validator, so incomplete
  // input gets into the field just as a half-finished entry would. The problem text is then asked
  // from the window itself, so the test does not depend on its wording.
  test::FindControl<QLineEdit>(&esp, "IpAddressEdit")->setText("192.168.10");
  const std::string problem = esp.CheckInvalidInputs();
  ASSERT_FALSE(problem.empty());
  Main().BtnStartClick();
  EXPECT_THAT(Starts(), IsEmpty());
  ASSERT_FALSE(ListLines().isEmpty());
  EXPECT_EQ(ListLines().last(), QString::fromStdString(problem));
  ASSERT_EQ(prompter_.Errors().size(), 1u);
  EXPECT_TRUE(esp.isVisible()) << "the window with the problem comes up";
}

// ---- The progress timer ------------------------------------------------------------------------

TEST_F(MainRun, TwoWorkersEndingAtTheThirdPollEndTheRunAndItsCheckFollows) {
  StartLogged(kProfiTitle);
  Choose("RbFirmware", "RbBoth");
  Have(true, true);
  PutFile("/fw/J2_W2_1_2_240101.bin");
  Main().UpdateControls();
  // With two polls, ticks 1 and 2 find the workers running and tick 3 finds them ended. That tick
  // only sets LastRun, the run state is still rs_Firmware, and tick 4 ends the run.
  StartRun(2);
  Main().findChild<QTimer*>("ProgressTimer")->stop();  // the test ticks
  Ticks(3);
  EXPECT_TRUE(Main().LastRun());
  EXPECT_EQ(Main().RunState(), rs_Firmware);
  EXPECT_EQ(fake_->Calls("GetThreadRunning").size(), 3u);
  Ticks(1);
  EXPECT_EQ(Main().RunState(), rs_Idle);
  EXPECT_EQ(LogExact("TMainForm.ProgressTimerTimer LastRun -> disable ProgressTimer"), 1);
  // Until the posted check has run the window stays busy.
  EXPECT_FALSE(StartEnabled());
  // The check is posted, not called. No events have been processed since the run ended, so its
  // line cannot be in the log yet; the ProcessUntil below lets it run.
  EXPECT_EQ(LogCount("TMainForm.CheckFirmwareVersion "), 0);
  ASSERT_TRUE(test::ProcessUntil([&] { return LogCount("TMainForm.CheckFirmwareVersion ") > 0; }));
  EXPECT_TRUE(test::ProcessUntil([&] { return StartEnabled(); }));
  // The check ran the timer for its own rows; it stops once the device is closed.
  EXPECT_TRUE(test::ProcessUntil([&] { return !Main().ProgressTimerActive(); }));
}

TEST_F(MainRun, EachRunIsFollowedByItsOwnCheck) {
  const struct {
    const char* title;
    const char* function;
    const char* check;
  } cases[] = {{kProfiTitle, "RbFactory", "TMainForm.CheckFirmwareVersion USB"},
               {kProfiTitle, "RbFpga", "CheckNewDevice USB"},
               {kProfiFpgaTitle, "RbFpga", "CheckNewDevice USB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " " + c.function);
    StartLogged(c.title);
    Choose(c.function, "RbUSB");
    Have(true, false);
    PutFile("/fw/design.dat");
    // The log folder is shared by the table's windows: count what this run adds.
    const std::vector<std::string> checks = {"TMainForm.CheckFirmwareVersion USB",
                                             "CheckNewDevice USB", "TMainForm.CheckNewConfig USB="};
    // Start-up and the choice of device can log these checks too, so the counts are taken after
    // both and before the run. What is added later belongs to the run's end.
    std::vector<int> before;
    for (const std::string& check : checks) before.push_back(LogCount(check));
    StartRun(0);
    Main().findChild<QTimer*>("ProgressTimer")->stop();
    Ticks(2);
    // Taken after the two ticks, the first of which sees the workers ended while the second ends
    // the run and posts the check. The wait is for the next line of the expected check, and the
    // loop after it demands exactly one of that kind and none of the other two.
    const int own = LogCount(c.check);
    ASSERT_TRUE(test::ProcessUntil([&] { return LogCount(c.check) > own; })) << LogDump();
    for (size_t i = 0; i < checks.size(); ++i) {
      EXPECT_EQ(LogCount(checks[i]) - before[i], checks[i] == c.check ? 1 : 0) << checks[i];
    }
    windows_.reset();
  }
  // The configuration run is followed by the configuration's check.
  StartLogged(kStandardTitle);
  Choose("RbConfig", "RbUSB");
  Have(true, false);
  ChangeConfiguration();
  const int config_checks = LogCount("TMainForm.CheckNewConfig USB=");
  StartRun(0);
  Main().findChild<QTimer*>("ProgressTimer")->stop();
  Ticks(2);
  EXPECT_TRUE(test::ProcessUntil(
      [&] { return LogCount("TMainForm.CheckNewConfig USB=") == config_checks + 1; }));
}

// The check after a run starts the steps afresh, so the run's end says what it did, one line
// a side, before the check: for each side the engine started that did its work, whatever the
// other side did.
TEST_F(MainRun, EachSideThatDidItsWorkSaysSoBeforeTheRunsCheck) {
  // An empty result means the engine did not start that side. In the rows below 0 is work done, a
  // negative number a failure and 1 a cancelled run; only 0 brings a line.
  const std::optional<int32_t> none;
  struct Run {
    const char* title;
    const char* function;  // nullptr: the edition's own
    const char* connection;
    bool erase = false;
  };
  const struct {
    const char* name;
    Run run;
    TUp_RunResults results;
    QStringList lines;
  } cases[] = {
      {"firmware, both sides",
       {kProfiTitle, "RbFirmware", "RbBoth"},
       {0, 0},
       {"USB: Firmware update done", "LAN: Firmware update done"}},
      // The built-in update leaves out a side that runs its image already.
      {"built-in firmware, one side",
       {kStandardTitle, "RbFirmware", "RbBoth"},
       {0, none},
       {"USB: Firmware update done"}},
      {"configuration, USB",
       {kStandardTitle, "RbConfig", "RbUSB"},
       {0, none},
       {"USB: Configuration written"}},
      {"configuration, LAN",
       {kProfiTitle, "RbConfig", "RbLAN"},
       {none, 0},
       {"LAN: Configuration written"}},
      {"FPGA, every action",
       {kProfiTitle, "RbFpga", "RbUSB", true},
       {0, none},
       {"USB: FPGA erased, programmed and verified"}},
      {"FPGA, as ticked",
       {kProfiTitle, "RbFpga", "RbLAN"},
       {none, 0},
       {"LAN: FPGA programmed and verified"}},
      {"FPGA edition",
       {kFpgaTitle, nullptr, "RbUSB"},
       {0, none},
       {"USB: FPGA programmed and verified"}},
      {"factory, both sides",
       {kProfiTitle, "RbFactory", "RbBoth"},
       {0, 0},
       {"USB: Factory partition started", "LAN: Factory partition started"}},
      // A side that failed or was cancelled says nothing; the other side still says it is done.
      {"LAN side failed",
       {kProfiTitle, "RbFirmware", "RbBoth"},
       {0, -3},
       {"USB: Firmware update done"}},
      {"USB side failed",
       {kProfiTitle, "RbFirmware", "RbBoth"},
       {-3, 0},
       {"LAN: Firmware update done"}},
      {"both sides failed", {kProfiTitle, "RbFactory", "RbBoth"}, {-2, -3}, {}},
      {"LAN side cancelled",
       {kProfiTitle, "RbFactory", "RbBoth"},
       {0, 1},
       {"USB: Factory partition started"}},
      {"cancelled", {kProfiTitle, "RbFactory", "RbUSB"}, {1, none}, {}},
      {"nothing started", {kProfiTitle, "RbFactory", "RbUSB"}, {none, none}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartLogged(c.run.title);
    if (c.run.function != nullptr) Ctl<QRadioButton>(c.run.function)->setChecked(true);
    Ctl<QRadioButton>(c.run.connection)->setChecked(true);
    // Derives the devices from the connection the window really took: con_USB gives true and
    // false, con_LAN false and true, and both sides true and true.
    HaveRead(Main().SubFunction() != con_LAN, Main().SubFunction() != con_USB);
    if (Main().Function() == ft_config) {
      ChangeConfiguration();
    } else {
      PutFile(Main().Function() == ft_fpga ? "/fw/design.dat" : "/fw/J2_W2_1_2_240101.bin");
    }
    // Set for every row, so the erase action never depends on the window's default. The program
    // and verify boxes are left alone, which is why the other FPGA rows expect "programmed and
    // verified".
    Ctl<QCheckBox>("CbFpgaErase")->setChecked(c.run.erase);
    Main().UpdateControls();
    StartRun(0);
    Main().findChild<QTimer*>("ProgressTimer")->stop();
    // Set while the run is on and before the tick that ends it. The list is measured at the same
    // point, so lines written by the start do not count as lines of the end.
    fake_->run_results = c.results;
    const qsizetype before = ListLines().size();
    Ticks(2);  // the workers ended; the run's end posts its check
    ASSERT_EQ(Main().RunState(), rs_Idle);
    // No events are processed between the ticks and this comparison, so the posted check has not
    // run and cannot have cleared the list or added to it. An empty expectation means that not a
    // single line was added.
    EXPECT_EQ(ListLines().mid(before), c.lines);
    for (qsizetype row = before; row < ListLines().size(); ++row) {
      EXPECT_EQ(Ctl<TMessageListWidget>("ListBox")->Kind(static_cast<int>(row)), 0);
    }
    windows_.reset();
  }
}

TEST_F(MainRun, ADeviceStillActiveHoldsTheEndForTenSecondsThenItIsClosed) {
  // Installed before the window starts, so the ten seconds pass only when the test advances the
  // clock and the test never really waits.
  test::ScopedManualClock clock;
  StartLogged(kProfiTitle);
  Choose("RbFactory", "RbUSB");
  Have(true, false);
  StartRun(0);
  Main().findChild<QTimer*>("ProgressTimer")->stop();
  fake_->active[upp_USB] = true;
  Ticks(1);  // the workers ended
  // The first tick found the workers ended at time 0. These four look at the device at 0, 2, 4 and
  // 6 seconds and each logs that it is still connected; the clock stands at 8 seconds after the
  // loop. The next advance makes it 10, and a single tick then closes the device and ends the run.
  for (int i = 0; i < 4; ++i) {
    Ticks(1);
    clock->Advance(2000);
  }
  EXPECT_EQ(LogExact("TMainForm.ProgressTimerTimer LastRun, but UsbDevice still connected"), 4)
      << LogDump();
  EXPECT_EQ(WindowColor("PnlUsb"), QColor(0x90, 0xEE, 0x90));
  EXPECT_EQ(Main().RunState(), rs_Factory);
  EXPECT_TRUE(fake_->Calls("CloseDevice").empty());
  clock->Advance(2000);
  Ticks(1);
  EXPECT_THAT(fake_->Calls("CloseDevice"), ElementsAre("CloseDevice(USB)"));
  EXPECT_EQ(LogExact("WARN:  TMainForm.ProgressTimerTimer LastRun, UsbDevice still active after "
                     "10 s -> CloseDevice"),
            1);
  EXPECT_EQ(Main().RunState(), rs_Idle);
  EXPECT_NE(WindowColor("PnlUsb"), QColor(0x90, 0xEE, 0x90));
}

TEST_F(MainRun, AModalBoxDefersTheRunsEnd) {
  StartLogged(kProfiTitle);
  Choose("RbFactory", "RbLAN");
  Have(false, true);
  StartRun(0);
  Main().findChild<QTimer*>("ProgressTimer")->stop();
  QDialog box(&Main());
  box.setModal(true);
  box.show();
  ASSERT_NE(QApplication::activeModalWidget(), nullptr);
  // Without the box, two ticks would do: one to see the workers ended, one to end the run. A third
  // with the box still open changes nothing, and after it is hidden a single tick is enough, so
  // the end was put off and not lost.
  Ticks(3);
  EXPECT_EQ(Main().RunState(), rs_Factory);
  box.hide();
  Ticks(1);
  EXPECT_EQ(Main().RunState(), rs_Idle);
}

TEST_F(MainRun, ALoginTheEngineDroppedIsAskedForAgain) {
  const TAppSettings constants = test::LoadTestConstants();
  // A copy of the common log settings, extended by the login values from the test constants. They
  // must be in the settings before Start, because the token is expected to be set as soon as the
  // window is up.
  std::vector<std::string> lines = kLogOn;
  for (const char* key : {"LoginTokenConst", "LoginTokenOrder", "ProfiLoginPassword"}) {
    lines.push_back(std::string(key) + "=" + test::TestValue(constants, key));
  }
  WriteSettings(lines);
  Start(kProfiTitle);
  ASSERT_TRUE(Main().LoginTokenSet());
  Choose("RbFactory", "RbUSB");
  Have(true, false);
  fake_->login_needed = true;  // the start hands the token over
  StartRun(0);
  // Shows that the start did pass the token to the engine. Only then does emptying it below mean
  // that the engine dropped it, and the next tick makes the window forget its own token as well.
  ASSERT_FALSE(fake_->password.empty());
  Main().findChild<QTimer*>("ProgressTimer")->stop();
  fake_->password.clear();  // the board refused it
  Ticks(1);
  EXPECT_FALSE(Main().LoginTokenSet());
  EXPECT_EQ(LogExact("TMainForm.ProgressTimerTimer reset password"), 1) << LogDump();
}

// ---- Closing during a run ----------------------------------------------------------------------

TEST_F(MainRun, ACloseDuringARunCancelsOnceAndClosesAtTheEndWithoutACheck) {
  StartLogged(kProfiTitle);
  Choose("RbFactory", "RbUSB");
  Have(true, false);
  // Two polls keep the workers alive beyond the close, since the cancel does not end them at once
  // in this engine. The window may go only when a later tick has seen them end.
  StartRun(2);
  Main().findChild<QTimer*>("ProgressTimer")->stop();
  prompter_.AnswerNext(true);
  Main().close();
  EXPECT_EQ(prompter_.Texts(test::RecordingPrompter::Kind::Question),
            std::vector<QString>{"A run is in progress. Cancel it and close the program?"});
  EXPECT_TRUE(Main().isVisible()) << "the engine refuses nothing here, but the run goes on";
  EXPECT_EQ(fake_->Calls("SetCancelUpdate").size(), 1u);
  // Another close meanwhile neither asks nor cancels again.
  Main().close();
  EXPECT_EQ(prompter_.Texts(test::RecordingPrompter::Kind::Question).size(), 1u);
  EXPECT_EQ(fake_->Calls("SetCancelUpdate").size(), 1u);
  Ticks(2);
  QCoreApplication::processEvents();
  EXPECT_TRUE(Main().isVisible()) << "the workers still run";
  // The third tick sees the workers ended and the fourth ends the run. The close itself comes
  // through the event loop, so the test waits for it.
  Ticks(2);
  EXPECT_TRUE(test::ProcessUntil([&] { return !Main().isVisible(); }));
  // One more turn of the loop gives a check that was posted by mistake the chance to run and be
  // logged. Without it the count of 0 could merely mean that the check was still waiting.
  QCoreApplication::processEvents();
  EXPECT_EQ(LogCount("TMainForm.CheckFirmwareVersion "), 0) << LogDump();
  EXPECT_FALSE(fake_->GetThreadRunning());
}

TEST_F(MainRun, ACloseDuringARunAsksAndNoLeavesTheRunAndTheWindowAsTheyAre) {
  StartLogged(kProfiTitle);
  Choose("RbFactory", "RbUSB");
  Have(true, false);
  StartRun(2);
  Main().findChild<QTimer*>("ProgressTimer")->stop();
  prompter_.AnswerNext(false);
  Main().close();
  ASSERT_EQ(prompter_.boxes.size(), 1u);
  EXPECT_EQ(prompter_.boxes[0].kind, test::RecordingPrompter::Kind::Question);
  EXPECT_EQ(prompter_.boxes[0].text, "A run is in progress. Cancel it and close the program?");
  EXPECT_EQ(prompter_.boxes[0].caption, kProfiTitle);
  EXPECT_TRUE(Main().isVisible());
  EXPECT_FALSE(Main().ClosePending());
  EXPECT_TRUE(fake_->Calls("SetCancelUpdate").empty());
  // The run ends as any run does, with its check, and the window stays.
  Ticks(4);
  EXPECT_EQ(Main().RunState(), rs_Idle);
  EXPECT_TRUE(test::ProcessUntil([&] { return LogCount("TMainForm.CheckFirmwareVersion ") > 0; }))
      << LogDump();
  EXPECT_TRUE(Main().isVisible());
  EXPECT_EQ(prompter_.boxes.size(), 1u);
}

TEST_F(MainRun, ACloseWhileTheCheckIsPendingTakesItsPlace) {
  StartLogged(kProfiTitle);
  Choose("RbFactory", "RbUSB");
  Have(true, false);
  StartRun(0);
  Main().findChild<QTimer*>("ProgressTimer")->stop();
  // No events are processed between the ticks and the close, so the close arrives exactly while
  // the check is waiting. The window stays for the moment and goes once the loop turns, and the
  // check never runs.
  Ticks(2);  // ended; the check is posted
  Main().close();
  EXPECT_TRUE(Main().isVisible());
  EXPECT_TRUE(fake_->Calls("SetCancelUpdate").empty()) << "no run to cancel";
  EXPECT_TRUE(test::ProcessUntil([&] { return !Main().isVisible(); }));
  EXPECT_EQ(LogCount("TMainForm.CheckFirmwareVersion "), 0) << LogDump();
}

// ---- The progress grid -------------------------------------------------------------------------

TEST_F(MainRun, TheGridShowsEachSidesRecordsInTheFunctionsRows) {
  Start(kProfiTitle);
  Choose("RbFpga", "RbBoth");
  // One of four planned steps done gives the 25 % expected in row 3. Columns 1 to 3 hold the USB
  // side's state, count and percentage, columns 4 to 6 the same for LAN.
  fake_->progress[ProgressSlot(upp_USB, ustep_ReadIDs)].Start(4);
  fake_->progress[ProgressSlot(upp_USB, ustep_ReadIDs)].Add(1);
  fake_->progress[ProgressSlot(upp_LAN, ustep_Program)].Start(0);
  // Nothing was planned for this step, so there is no total to divide by: a failed step then shows
  // 0 %, while the finished one with the same empty plan shows 100 %.
  fake_->progress[ProgressSlot(upp_LAN, ustep_Program)].Failed();
  fake_->progress[ProgressSlot(upp_LAN, ustep_WriteConfig)].Start(9);  // no row of the FPGA run
  // Finished before their counts were reached: a version read after two ticks, nothing planned.
  fake_->progress[ProgressSlot(upp_USB, ustep_ReadVersion)] = {ups_Done, 2, 100};
  fake_->progress[ProgressSlot(upp_LAN, ustep_Reset)] = {ups_Done, 0, 0};
  Main().ProgressTimerTimer();
  EXPECT_EQ(QStringList({Cell(1, 1), Cell(1, 2), Cell(1, 3)}), QStringList({"Done", "2", "100"}));
  EXPECT_EQ(QStringList({Cell(3, 1), Cell(3, 2), Cell(3, 3)}), QStringList({"Running", "1", "25"}));
  EXPECT_EQ(QStringList({Cell(5, 4), Cell(5, 5), Cell(5, 6)}), QStringList({"Failed", "0", "0"}));
  EXPECT_EQ(QStringList({Cell(6, 4), Cell(6, 5), Cell(6, 6)}), QStringList({"Done", "0", "100"}));
  for (int row : {1, 2, 4}) {
    EXPECT_EQ(QStringList({Cell(row, 4), Cell(row, 5), Cell(row, 6)}), QStringList({"-", "-", "-"}))
        << row;
  }
  // The partner's caption marks an empty name header only.
  Main().ShowPartnerCaption(true);
  Main().ShowPartnerCaption(false);
  EXPECT_EQ(Cell(0, 2), "Partner");
  EXPECT_EQ(Cell(0, 5), "Partner");
  // With a real device name in the header, the next call must leave it alone; the caption fills in
  // only where no name stands.
  Grid()->item(0, 2)->setText("ZRV2 W2 #1");
  Main().ShowPartnerCaption(true);
  EXPECT_EQ(Cell(0, 2), "ZRV2 W2 #1");
  // Clearing a side empties its columns and names its device.
  Main().ClearProgress(upp_USB);
  EXPECT_EQ(QStringList({Cell(3, 1), Cell(3, 2), Cell(3, 3)}), QStringList({"-", "-", "-"}));
  EXPECT_EQ(Cell(0, 5), "") << "no LAN device";
}

// The bar of the USB side's row 1 at a percentage, as painted.
class GridBars : public MainRun {
 protected:
  // Failed by default: a running step's state is green text, which is no bar, and a finished
  // one is drawn full.
  QImage Paint(int percent, int column_width = 204, TUp_ProgressState state = ups_Failed) {
    // The record is written whole, with a total of 100, so the count is the percentage itself.
    // Calling the timer's handler then carries it into the grid before the picture is taken.
    fake_->progress[ProgressSlot(upp_USB, ustep_ReadVersion)] = {state, percent, 100};
    // The default of 204 pixels leaves room for a full bar of 200 and a little more, so the end of
    // the bar can be seen inside the cell.
    Grid()->setColumnWidth(2, column_width);
    Main().ProgressTimerTimer();
    return Grid()->viewport()->grab().toImage();
  }
  // The rectangle is in the viewport's coordinates, the same ones the picture from Paint has. It
  // has to be asked for after Paint, which may change the column's width.
  QRect CellRect() { return Grid()->visualItemRect(Grid()->item(1, 2)); }
  bool Green(const QImage& image, int x, int y) {
    // Only the exact bar colour counts, so text, grid lines and background do not.
    return image.pixelColor(x, y) == QColor(0x00, 0x80, 0x00);
  }
  int GreenIn(const QImage& image, int y, int x0, int x1) {
    // Counts from x0 up to but not including x1.
    int n = 0;
    for (int x = x0; x < x1; ++x) n += Green(image, x, y);
    return n;
  }
};

TEST_F(GridBars, TwoPixelsPerPercentFromTheCellsLeftEdgeAndNoneAtZero) {
  Start(kProfiTitle);
  // At two pixels for a percent, 50 gives 100 pixels, 1 gives 2 and 30 gives 60. A finished step
  // is drawn with the full 200 whatever its count, even at 0.
  const struct {
    int percent;
    TUp_ProgressState state;
    int green;
  } cases[] = {{50, ups_Failed, 100}, {0, ups_Failed, 0}, {100, ups_Failed, 200},
               {1, ups_Failed, 2},    {1, ups_Done, 200}, {0, ups_Done, 200},
               {30, ups_Attached, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.percent) + "% " + ProgressStateText(c.state));
    const QImage image = Paint(c.percent, 204, c.state);
    const QRect cell = CellRect();
    const int y = cell.center().y();
    // The scan starts 4 pixels before the cell and goes on past the longest bar, so green that
    // begins too early or runs too far raises the count. For 50 % the pixels from left to left +
    // 99 are green, and left + 100 is the first that is not.
    EXPECT_EQ(GreenIn(image, y, cell.left() - 4, cell.left() + 210), c.green);
    if (c.green > 0) {
      EXPECT_TRUE(Green(image, cell.left(), y));
      EXPECT_TRUE(Green(image, cell.left() + c.green - 1, y));
    }
    EXPECT_FALSE(Green(image, cell.left() + c.green, y));
    EXPECT_FALSE(Green(image, cell.left(), cell.top() + 1)) << "2 pixels below the top";
    // In height the bar covers top + 2 to bottom - 4, both included. The neighbours just outside
    // are checked as well, so a bar shifted by one pixel fails.
    EXPECT_EQ(Green(image, cell.left(), cell.top() + 2), c.green > 0);
    EXPECT_EQ(Green(image, cell.left(), cell.bottom() - 4), c.green > 0) << "to 4 above the bottom";
    EXPECT_FALSE(Green(image, cell.left(), cell.bottom() - 3));
  }
}

TEST_F(GridBars, AFullBarInANarrowColumnStaysInItsCell) {
  Start(kProfiTitle);
  // Three quarters of 204 is 153, and the cell inside the grid line is 152 wide. A full bar of 200
  // does not fit, so it must be cut at the cell's right edge and fill all 152 pixels.
  const QImage image = Paint(100, 153);  // the name column at a factor of 0.75
  const QRect cell = CellRect();
  ASSERT_EQ(cell.width(), 153 - 1) << "the grid line takes the last pixel";
  const int y = cell.center().y();
  EXPECT_EQ(GreenIn(image, y, 0, image.width()), cell.width());
  EXPECT_EQ(GreenIn(image, y, cell.right() + 1, image.width()), 0) << "nothing in the % column";
  EXPECT_EQ(GreenIn(image, y, 0, cell.left()), 0);
}

// ---- Messages and the menu ---------------------------------------------------------------------

// Each function shows its own groups above the list (the FPGA function the FPGA and file
// groups): at the window's smallest height the list still shows four lines whole, with lines
// of every look and one wider than the list, whose scroll bar takes room too.
TEST_F(MainRun, TheMessageListShowsFourLinesInEveryFunctionAtTheWindowsSmallestSize) {
  const struct {
    const char* title;
    std::vector<const char*> functions, connections;
  } editions[] = {
      {kStandardTitle, {"RbFirmware", "RbConfig"}, {"RbBoth", "RbUSB", "RbLAN"}},
      {kProfiTitle,
       {"RbFirmware", "RbConfig", "RbFpga", "RbFactory"},
       {"RbBoth", "RbUSB", "RbLAN"}},
      {kFpgaTitle, {"RbFpga"}, {"RbUSB"}},
      {kProfiFpgaTitle,
       {"RbFirmware", "RbConfig", "RbFpga", "RbFactory"},
       {"RbBoth", "RbUSB", "RbLAN"}},
  };
  for (const auto& edition : editions) {
    Start(edition.title);
    auto* list = Ctl<TMessageListWidget>("ListBox");
    const int line = QFontMetrics(list->font()).lineSpacing();
    for (const char* function : edition.functions) {
      for (const char* connection : edition.connections) {
        SCOPED_TRACE(std::string(edition.title) + ", " + function + ", " + connection);
        Choose(function, connection);
        for (uint8_t kind : {0, 1, 2, 3, 6})
          list->AddLine("Line of kind " + QString::number(kind), kind);
        // 300 letters are wider than the list at its smallest size, which brings up the horizontal
        // scroll bar and takes its height away from the lines.
        list->AddLine(QString(300, 'W'), 0);
        // The layouts take the groups shown (the window's after its central widget's), then the
        // window goes to its smallest size.
        QApplication::processEvents();
        QApplication::processEvents();
        Main().resize(Main().minimumSize());
        QApplication::processEvents();
        // A layout that needs more room would keep the window taller than asked for. The
        // measurements below hold for the smallest size only if the window really took it.
        ASSERT_EQ(Main().height(), Main().minimumHeight());
        ASSERT_TRUE(list->horizontalScrollBar()->isVisible());
        // Item rectangles are relative to what is scrolled into view, so the list has to stand at
        // its top before the fourth line, item 3, is measured.
        list->scrollToTop();
        EXPECT_GE(list->viewport()->height(), 4 * line);
        // bottom() is the last pixel row inside the rectangle, so the lowest one allowed is the
        // viewport's height less 1. The check above works from the font's line height, this one
        // from the item as it is laid out.
        EXPECT_LE(list->visualItemRect(list->item(3)).bottom(), list->viewport()->height() - 1)
            << "the fourth line is cut";
        // The window is no wider than it was made.
        EXPECT_EQ(Main().width(), Main().minimumWidth());
      }
    }
    windows_.reset();
  }
}

TEST_F(MainRun, ClearingTheMessagesKeepsTheStatusLines) {
  Start();
  auto* list = Ctl<TMessageListWidget>("ListBox");
  for (int lines : {0, 1, 2, 4}) {
    SCOPED_TRACE(lines);
    // Takes away what start-up or the round before left in the list, so the lines added next are
    // the first ones.
    list->clear();
    QStringList kept;
    for (int i = 0; i < lines; ++i) {
      list->AddLine("line " + QString::number(i), 0);
      // The first two places are those of the status lines. With 0, 1 or 2 lines nothing goes, and
      // of 4 the last two do; a list shorter than two must come through unchanged.
      if (i < 2) kept << "line " + QString::number(i);
    }
    Main().ClearMessages();
    EXPECT_EQ(list->Texts(), kept);
  }
}

TEST_F(MainRun, TheWindowMenuShowsTheConfigurationAndTheFpgaMessages) {
  Start(kProfiTitle);
  Choose("RbConfig", "RbUSB");
  Main().findChild<QAction*>("cmdShowConfig")->trigger();
  EXPECT_TRUE(Windows().ConfigFormESP.isVisible());
  EXPECT_FALSE(Windows().ConfigFormHRX.isVisible());
  Windows().ConfigFormESP.hide();
  // The board's kind changes without a new choice of device, so the menu item has to look at it
  // each time it is triggered. The first window was hidden before, so its staying hidden shows
  // that only the HRX window was opened.
  fake_->hrx = true;
  Main().findChild<QAction*>("cmdShowConfig")->trigger();
  EXPECT_TRUE(Windows().ConfigFormHRX.isVisible());
  EXPECT_FALSE(Windows().ConfigFormESP.isVisible());
  Main().findChild<QAction*>("cmdShowFpgaMessages")->trigger();
  EXPECT_TRUE(Windows().MessagesForm.isVisible());
}

TEST_F(MainRun, AboutNamesEachEditionsBuiltInImage) {
  // The image texts belong to the standard and the FPGA edition. The third row has them built in
  // as well, yet expects only version and date, since that edition shows neither.
  const struct {
    const char* title;
    bool images;  // built in
    const char* version;
  } cases[] = {
      {kStandardTitle, true,
       "Version 1.0.0,   Date: 2026-07-21 - Firmware version W2: 1.32  J2: 1.30"},
      {kFpgaTitle, true, "Version 1.0.0,   Date: 2026-07-21 - FPGA user code 221117.01"},
      {kProfiTitle, true, "Version 1.0.0,   Date: 2026-07-21"},
      {kStandardTitle, false, "Version 1.0.0,   Date: 2026-07-21"},
      {kFpgaTitle, false, "Version 1.0.0,   Date: 2026-07-21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + (c.images ? "" : ", no images built in"));
    Start(c.title, [&](FakeUploader& f) {
      f.firmware_resource_text = c.images ? "W2: 1.32  J2: 1.30" : "";
      f.fpga_resource_text = c.images ? "221117.01" : "";
    });
    QString version;
    // The answer has to be arranged before the action is triggered, because the box is modal and
    // trigger() does not return until it is closed. The label is read while the box is open, and
    // reject() then lets the test go on.
    test::AnswerModal(
        [&](QWidget* w) {
          version = test::FindControl<QLabel>(w, "LabelVersion")->text();
          static_cast<QDialog*>(w)->reject();
        },
        "FormAbout");
    Main().findChild<QAction*>("cmdAbout")->trigger();
    EXPECT_EQ(version, c.version);
    windows_.reset();
  }
}

}  // namespace
}  // namespace qv
