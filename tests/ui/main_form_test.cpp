// The main window's start-up, editions, settings, messages, menu and shut-down, on the real
// widgets (offscreen, one 800x800 screen) with the scripted engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/ui/main_form_aids.h"
#include "tests/ui/test_constants.h"
#include "ui/app_settings.h"
#include "ui/message_list.h"

namespace qv {
namespace {

using test::FakeUploader;
using test::kFpgaTitle;
using test::kLogOn;
using test::kProfiFpgaTitle;
using test::kProfiTitle;
using test::kStandardTitle;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the main window on its real controls and compares what comes out of it: control states,
// message list, log lines, settings file and the calls the scripted engine recorded. A typical
// test writes a settings file, starts the window under an edition title, acts on it, closes it and
// reads the settings back, so WriteSettings has to come before Start and SettingsText after
// CloseAndEnd. Tables of cases run several windows in one test, one ended before the next is made.
// The host tests add a scripted nslookup answer, and a few tests near the end put the real engine
// behind the window.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Finds a whole line, either after a newline or at the very start of the text, where rfind with
// position 0 can match at index 0 alone. Both ends matter: "Function=1" is not found in
// "SubFunction=1\n" or in "Function=12\n". The line must end in a newline, so an unterminated last
// line does not count.
bool HasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

class MainForm : public test::MainFormTest {
 protected:
  // Reads the texts afresh from the list widget at the time of the call, so a result kept in a
  // variable does not follow later messages.
  QStringList ListLines() { return Ctl<TMessageListWidget>("ListBox")->Texts(); }
  // Asks whether the control would show if its direct parent did. The answer therefore works for a
  // window that is not on the screen, and tells a control's own setting apart from that of the
  // panels further up.
  bool Shown(const char* name) {
    QWidget* w = Ctl<QWidget>(name);
    return w->isVisibleTo(w->parentWidget());
  }
};

// ---- Editions ------------------------------------------------------------------------------

TEST_F(MainForm, EachControlFollowsItsOwnRowOfTheEditionTable) {
  // The last title spells both edition words in lower case and expects neither edition: the words
  // count only in their exact case.
  const struct {
    const char* title;
    bool profi, fpga;
  } editions[] = {{kStandardTitle, false, false},
                  {kProfiTitle, true, false},
                  {kFpgaTitle, false, true},
                  {kProfiFpgaTitle, true, true},
                  {"Quiv ZRV2 Uploader profi fpga", false, false}};
  for (const auto& e : editions) {
    SCOPED_TRACE(e.title);
    TMainForm& form = Create(e.title);
    EXPECT_EQ(form.Profi(), e.profi);
    EXPECT_EQ(form.Fpga(), e.fpga);
    // The choice of the FPGA function goes with the professional edition alone. With the plain
    // FPGA title (profi false, fpga true) both radio buttons are hidden, because that edition has
    // a single function and nothing to choose.
    EXPECT_EQ(Shown("RbFactory"), e.profi);
    EXPECT_EQ(Shown("RbFpga"), e.profi);
    EXPECT_TRUE(Shown("RbFirmware"));
    EXPECT_TRUE(Shown("RbConfig"));
    EXPECT_EQ(Ctl<QWidget>("PnlSub")->isEnabled(), e.profi);
    EXPECT_EQ(Shown("PnlInfoProfi"), e.profi);
    EXPECT_EQ(Shown("PnlDeviceInfo"), !e.profi);
    EXPECT_EQ(Shown("PnlInfoFPGA"), e.fpga);
    EXPECT_EQ(Shown("GbFunction"), !e.fpga);
    EXPECT_EQ(Shown("PnlLan"), !e.fpga);
    // Either edition word brings the FPGA group; what stands in it differs. The FPGA title shows
    // the user code labels without the step boxes, the professional title the step boxes without
    // the labels.
    EXPECT_EQ(Shown("GbFpga"), e.profi || e.fpga);
    // These follow the fpga flag alone. In the standard edition they count as shown although
    // GbFpga does not, since Shown looks no further than the direct parent.
    for (const char* cb : {"CbFpgaErase", "CbFpgaProgram", "CbFpgaVerify"}) {
      EXPECT_EQ(Shown(cb), !e.fpga) << cb;
    }
    EXPECT_EQ(Shown("LabelFpgaUserCode"), e.fpga);
    EXPECT_EQ(Shown("LblFpgaUserCode"), e.fpga);
    EXPECT_EQ(Shown("GbFile"), e.profi);
    // Idle with the firmware or FPGA function: the file group is usable; no device, no Start.
    EXPECT_TRUE(Ctl<QGroupBox>("GbFile")->isEnabled());
    EXPECT_FALSE(Ctl<QPushButton>("BtnStart")->isEnabled());
    // The info panels share one place: the FPGA panel on top, then the professional one.
    const QObjectList stack = Ctl<QGroupBox>("GbDeviceInfo")->children();
    // Qt keeps child widgets in stacking order, the last one on top, so a higher index in the list
    // means nearer to the user. The professional FPGA edition shows two of the panels at once, and
    // there this order decides which one is seen.
    const auto at = [&](const char* name) {
      return std::find(stack.begin(), stack.end(), Ctl<QWidget>(name)) - stack.begin();
    };
    EXPECT_LT(at("PnlDeviceInfo"), at("PnlInfoProfi"));
    EXPECT_LT(at("PnlInfoProfi"), at("PnlInfoFPGA"));
    // Ends this edition's windows before the next pass makes its own, so the control lookups meet
    // one main window at a time.
    windows_.reset();
  }
}

// The caption takes the firmware text in the standard edition, the FPGA user code in the FPGA
// edition and neither in the two professional ones, even when the engine offers both. The dash
// before the version text goes away together with an empty text.
TEST_F(MainForm, TheCaptionNamesTheVersionAndTheEditionsBuiltInImages) {
  const struct {
    const char* title;
    const char* firmware;
    const char* fpga;
    const char* caption;
  } cases[] = {
      {kStandardTitle, "W2: 1.32  J2: 1.30", "",
       "Quiv ZRV2 Uploader  - 1.0.0 2026-07-21 - Firmware version W2: 1.32  J2: 1.30"},
      // Without embedded information the text is empty, and the caption names no version.
      {kStandardTitle, "", "220912.01", "Quiv ZRV2 Uploader  - 1.0.0 2026-07-21"},
      {kFpgaTitle, "W2: 1.32  J2: 1.30", "220912.01",
       "Quiv ZRV2 Uploader FPGA  - 1.0.0 2026-07-21 - FPGA user code 220912.01"},
      {kFpgaTitle, "W2: 1.32  J2: 1.30", "", "Quiv ZRV2 Uploader FPGA  - 1.0.0 2026-07-21"},
      {kProfiTitle, "W2: 1.32  J2: 1.30", "220912.01",
       "Quiv ZRV2 Uploader Profi  - 1.0.0 2026-07-21"},
      {kProfiFpgaTitle, "x", "y", "Quiv ZRV2 Uploader Profi FPGA  - 1.0.0 2026-07-21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The texts are set from within Create, because the window asks the engine for them while it
    // is being built; set after Create returns they would come too late for the caption.
    TMainForm& form = Create(c.title, [&](FakeUploader& f) {
      f.firmware_resource_text = c.firmware;
      f.fpga_resource_text = c.fpga;
    });
    EXPECT_EQ(form.windowTitle().toStdString(), c.caption);
    // The engine learns the edition as 1 or 0. The FPGA title alone is not professional, so its
    // two rows expect SetProfessional(0), while both professional titles expect 1.
    EXPECT_THAT(fake_->Calls(),
                Contains(std::string("SetProfessional(") + (form.Profi() ? "1" : "0") + ")"));
    windows_.reset();
  }
}

TEST_F(MainForm, GridHeadersWidthsAndButtonsByEdition) {
  // The seven widths are the description, then state, name and percent for USB, then the same
  // three for LAN. The FPGA edition has no LAN side, so its last three are 0: 110 + 80 + 318 + 40
  // = 548 fits the 576 px window, and the standard row adds up to 668 in 700.
  const struct {
    const char* title;
    std::vector<int> widths;
    int width, min_width, start_x, cancel_x;
    bool lan_label;
    const char* start;
    QStringList lines;
  } cases[] = {
      // The description column grows from the design's 80 to "Transmit code" in DejaVu Sans
      // (the fonts here); the name columns give the room.
      {kStandardTitle,
       {87, 60, 200, 30, 60, 201, 30},
       700,
       700,
       475,
       570,
       true,
       "Update Firmware",
       {}},
      {kFpgaTitle,
       {110, 80, 318, 40, 0, 0, 0},
       576,
       576,
       351,
       446,
       false,
       "Update FPGA",
       {"USB: -", "LAN: -"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TMainForm& form = Start(c.title);
    auto* grid = Ctl<QTableWidget>("GridProgress");
    ASSERT_EQ(grid->columnCount(), 7);
    ASSERT_EQ(grid->rowCount(), 7);
    QStringList headers;
    std::vector<int> widths;
    // Row 0 of the grid holds the headers as ordinary cells, which is why they are read with
    // item() and the steps begin at row 1.
    for (int col = 0; col < 7; ++col) {
      headers << grid->item(0, col)->text();
      widths.push_back(grid->columnWidth(col));
    }
    // The name columns' headers name the chosen devices: none yet.
    EXPECT_EQ(headers, QStringList({"Description", "State", "", "%", "State", "", "%"}));
    EXPECT_EQ(widths, c.widths);
    for (int row = 0; row < 7; ++row) EXPECT_EQ(grid->rowHeight(row), 24);
    EXPECT_EQ(form.width(), c.width);
    EXPECT_EQ(form.minimumWidth(), c.min_width);
    // The upper limit is the same for both editions, so the FPGA window opens at 576 px but can
    // still be pulled out to 700.
    EXPECT_EQ(form.maximumWidth(), 700);
    // Start ends 20 px left of Cancel, at least as wide as the design and wide enough for its
    // caption.
    auto* start = Ctl<QPushButton>("BtnStart");
    EXPECT_EQ(start->x() + start->width() + 20, c.cancel_x);
    // Together with the line above this bounds the width from below. In the standard edition Start
    // ends at 570 - 20 = 550, so a left edge of at most 475 means 75 px or more; a longer caption
    // moves the left edge and leaves the right one in place.
    EXPECT_LE(start->x(), c.start_x);
    EXPECT_GE(start->width(), start->sizeHint().width());
    EXPECT_EQ(Ctl<QPushButton>("BtnCancel")->x(), c.cancel_x);
    EXPECT_EQ(Ctl<QPushButton>("BtnStart")->text(), c.start);  // the function's name
    EXPECT_EQ(Shown("LblProgressLan"), c.lan_label);
    EXPECT_TRUE(Shown("LblProgressUsb"));
    // Choosing the start-up's function cleared the list, status lines included; choosing USB
    // shows them again.
    EXPECT_EQ(ListLines(), c.lines);
    // The design fits the work area: the layout asks for no more than the design height.
    EXPECT_LE(form.minimumSizeHint().height(), TMainForm::kDesignHeight);
    windows_.reset();
  }
}

// Measures with the grid's own font, so a new or longer step caption fails here before it is cut
// off on the screen. The captions change with the chosen function, hence the loop over all four
// functions in each of the editions.
TEST_F(MainForm, EveryStepCaptionShowsWholeAndEveryBarFits) {
  for (const char* title : {kStandardTitle, kProfiTitle, kFpgaTitle}) {
    SCOPED_TRACE(title);
    Start(title);
    auto* grid = Ctl<QTableWidget>("GridProgress");
    const QFontMetrics metrics(grid->font());
    // Wrapping the title in a std::string compares the characters; two plain pointers would be
    // compared by address.
    const bool fpga = std::string(title) == kFpgaTitle;
    int columns = 0;
    for (int col = 0; col < 7; ++col) columns += grid->columnWidth(col);
    EXPECT_LE(columns, grid->viewport()->width());  // nothing cut at the right
    for (const char* function : {"RbFirmware", "RbConfig", "RbFpga", "RbFactory"}) {
      // Checking the button in code also works where the edition hides it, so the captions of
      // functions the user cannot choose are measured as well.
      Ctl<QRadioButton>(function)->setChecked(true);
      for (int row = 1; row < 7; ++row) {
        const QString caption = grid->item(row, 0)->text();
        SCOPED_TRACE(caption.toStdString());
        // Drawn 3 px from the cell's left edge.
        EXPECT_LE(3 + metrics.horizontalAdvance(caption), grid->columnWidth(0));
      }
    }
    // A finished step's bar is 200 px.
    EXPECT_GE(grid->columnWidth(2), 200);
    // The FPGA edition gives the LAN bar's column a width of 0, so the 200 px can be asked of the
    // USB column alone there.
    if (!fpga) {
      EXPECT_GE(grid->columnWidth(5), 200);
    }
    windows_.reset();
  }
}

// ---- Start-up and shut-down ----------------------------------------------------------------

TEST_F(MainForm, StartUpLogsEachStepAndTheMonitors) {
  // The log has to be switched on in the file before the window exists, since the lines from
  // FormCreate are among those checked.
  WriteSettings(kLogOn);
  Start();
  const std::vector<std::string> lines = LogLines();
  EXPECT_THAT(lines, Contains(HasSubstr(" Version: 1.0.0 Date: 2026-07-21")));
  // The bounds are the design size centred in the 800x800 work area: (800 - 700) / 2 = 50 and (800
  // - 628) / 2 = 86. A change of the design size changes these numbers in several of the lines.
  for (const char* line :
       {"TMainForm.FormCreate FHost=", "TMainForm.FormCreate FIP=",
        "TMainForm.FormCreate FCurrentDPI=96, faktor=1, Bounds=50,86,700,628",
        "TMainForm.UsbRegister -> RegisterHotplugCallback", "TMainForm.DebugMonitors: Count=1",
        "0: DPI=96 Work=0,0,800,800", "TMainForm.FormCreate END", "TMainForm.LosGehts",
        "TMainForm.LosGehts Monitor 0 rect=0,0,800,800",
        "TMainForm.LosGehts SetBounds 50,86,700,628",
        "TMainForm.LosGehts Self.PixelsPerInch=96, mon.PixelsPerInch=96",
        "TMainForm.LosGehts EnumUSB", "TMainForm.LosGehts EnumLAN", "TMainForm.LosGehts Function 0",
        "TMainForm.LosGehts SubFunction 0", "TMainForm.LosGehts END"}) {
    EXPECT_EQ(LogExact(line), 1) << line << "\n" << LogDump();
  }
  // The dialogs at the main window's right edge, pulled left into the 800-pixel screen.
  const int esp_width = Windows().ConfigFormESP.width();
  // The text stops after the top edge because width and height follow it in the log line; the
  // comma after 86 keeps a value such as 860 from matching.
  EXPECT_EQ(LogCount("TMainForm.LosGehts ConfigFormESP.SetBounds " +
                     std::to_string(800 - esp_width) + ",86,"),
            1)
      << LogDump();
  // The main window's right edge is at 50 + 700 = 750, which leaves 50 px of screen. Each dialog
  // is therefore moved left until it ends at 800; for the message window that gives x = 200. The
  // top edge stays level with the main window at 86.
  EXPECT_EQ(Windows().ConfigFormESP.pos(), QPoint(800 - esp_width, 86));
  EXPECT_EQ(Windows().MessagesForm.pos(), QPoint(200, 86));
  EXPECT_EQ(Windows().MessagesForm.SaveDir(), Main().DebugDir());
  EXPECT_EQ(Windows().ConfigFormESP.LogId(), Main().LogId());
  EXPECT_EQ(Windows().MessagesForm.LogId(), Main().LogId());
  CloseAndEnd();
  // Read a second time, because the copy taken above ends before the close wrote its lines.
  const std::vector<std::string> end = LogLines();
  for (const char* line : {"TMainForm.FormClose", "TMainForm.SaveSettings", "TMainForm.FormDestroy",
                           "TMainForm.FormDestroy -> UnregisterHotplugCallback"}) {
    EXPECT_THAT(end, Contains(std::string(line))) << LogDump();
  }
}

// The test makes neither a nor b, so the Debug folder can exist only if the whole chain of parents
// was created. The windows are built by hand here to pass that path as the executable's folder,
// without a trailing slash; ExeDir adds it.
TEST_F(MainForm, TheLogFolderIsMadeWithItsParents) {
  const std::string exe = dir_.File("a/b");
  TProgramWindows windows(kStandardTitle, exe, FakeUploader::Factory(nullptr), prompter_, files_,
                          nullptr);
  EXPECT_EQ(windows.MainForm->ExeDir(), exe + "/");
  EXPECT_EQ(windows.MainForm->DebugDir(), exe + "/Debug/");
  EXPECT_TRUE(std::filesystem::is_directory(exe + "/Debug"));
  // The settings file exists as soon as the windows are built, before a close has saved anything.
  EXPECT_TRUE(std::filesystem::exists(exe + "/QV_ZRV2_Uploader.ini"));
}

TEST_F(MainForm, TheStoredFunctionAndConnectionComeBackAndOnlyWhatTheEditionOffers) {
  // The rows show the numbering: functions 0 firmware, 1 configuration, 2 FPGA, 3 factory;
  // connections 0 both, 1 LAN, 2 USB. A function the edition lacks, or a number outside the range
  // such as -1 or 9, falls back to 0, except in the FPGA editions, which hold to 2 and 2.
  const struct {
    const char* title;
    std::vector<std::string> lines;
    const char* function_radio;
    const char* connection_radio;
    int function, connection;
  } cases[] = {
      {kStandardTitle, {"Function=1", "SubFunction=2"}, "RbConfig", "RbUSB", 1, 2},
      {kStandardTitle, {"Function=0", "SubFunction=1"}, "RbFirmware", "RbLAN", 0, 1},
      // Neither the factory switch nor the FPGA update exists in the standard edition.
      {kStandardTitle, {"Function=3", "SubFunction=0"}, "RbFirmware", "RbBoth", 0, 0},
      {kStandardTitle, {"Function=2", "SubFunction=9"}, "RbFirmware", "RbBoth", 0, 0},
      {kStandardTitle, {"Function=-1"}, "RbFirmware", "RbBoth", 0, 0},
      {kProfiTitle, {"Function=3", "SubFunction=2"}, "RbFactory", "RbUSB", 3, 2},
      // The FPGA update runs on one side: without a USB board listed, the LAN side.
      {kProfiTitle, {"Function=2"}, "RbFpga", "RbLAN", 2, 1},
      // The FPGA edition runs the FPGA update over USB unless told otherwise.
      {kFpgaTitle, {}, "RbFpga", "RbUSB", 2, 2},
      // It shows no connection choice and no LAN list: USB whatever another edition stored.
      {kFpgaTitle, {"Function=0", "SubFunction=1"}, "RbFpga", "RbUSB", 2, 2},
      {kFpgaTitle, {"SubFunction=0"}, "RbFpga", "RbUSB", 2, 2},
      {kProfiFpgaTitle, {"Function=3", "SubFunction=1"}, "RbFpga", "RbUSB", 2, 2},
  };
  for (const auto& c : cases) {
    // Several rows share a title, so the first stored line is added to tell them apart in a
    // failure.
    SCOPED_TRACE(std::string(c.title) + " " + (c.lines.empty() ? "" : c.lines[0]));
    WriteSettings(c.lines);
    TMainForm& form = Start(c.title);
    EXPECT_TRUE(Ctl<QRadioButton>(c.function_radio)->isChecked());
    EXPECT_TRUE(Ctl<QRadioButton>(c.connection_radio)->isChecked());
    EXPECT_EQ(form.Function(), c.function);
    EXPECT_EQ(form.SubFunction(), c.connection);
    CloseAndEnd();
    const std::string text = SettingsText();
    // The close stores the value in use and not the one that was read: the last row goes in as 3
    // and 1 and comes out as 2 and 2. The whole-line match is needed here, as "SubFunction=2" also
    // contains "Function=2".
    EXPECT_TRUE(HasLine(text, "Function=" + std::to_string(c.function))) << text;
    EXPECT_TRUE(HasLine(text, "SubFunction=" + std::to_string(c.connection))) << text;
  }
}

// Adds a listed USB board to the FPGA cases of the table above: whatever connection was stored,
// the board must be selected and Start become usable without the user touching anything.
TEST_F(MainForm, TheFpgaEditionStartsOnItsUsbBoardWhateverConnectionIsStored) {
  for (const char* stored : {"SubFunction=1", "SubFunction=0", "SubFunction=2"}) {
    SCOPED_TRACE(stored);
    WriteSettings({stored});
    Start(kFpgaTitle, [](FakeUploader& f) { f.usb_boards = {{"QV-ZRV2 #1A2B3C4D", true}}; });
    // Start may still be disabled when the start-up call returns, so events are processed until it
    // is enabled. The checks after it rely on that state.
    EXPECT_TRUE(test::ProcessUntil([&] { return Ctl<QPushButton>("BtnStart")->isEnabled(); }));
    EXPECT_TRUE(Ctl<QRadioButton>("RbUSB")->isChecked());
    EXPECT_EQ(Ctl<QComboBox>("ComboUsb")->currentText(), "QV-ZRV2 #1A2B3C4D");
    CloseAndEnd();
    EXPECT_TRUE(HasLine(SettingsText(), "SubFunction=2")) << SettingsText();
  }
}

TEST_F(MainForm, RecentFilesAreTheProfessionalEditionsOnly) {
  // Three entries are announced, but File_0 is empty and File_2 is missing. One usable name
  // remains, and it moves from File_1 to File_0 on saving.
  const std::vector<std::string> stored = {"FileCount=3",
                                           "File_0=", "File_1=/fw/W2_1_32_240517.bin"};
  WriteSettings(Concat(stored, kLogOn));
  EXPECT_EQ(Start(kProfiTitle).Files(), std::vector<std::string>{"/fw/W2_1_32_240517.bin"});
  EXPECT_EQ(LogCount("TMainForm.FormCreate add file /fw/W2_1_32_240517.bin"), 1) << LogDump();
  CloseAndEnd();
  std::string text = SettingsText();
  // The count is what shortens the list. Old keys above it stay in the file, so a reader has to go
  // by FileCount and not by the keys it finds.
  EXPECT_TRUE(HasLine(text, "FileCount=1")) << text;
  EXPECT_TRUE(HasLine(text, "File_0=/fw/W2_1_32_240517.bin")) << text;
  EXPECT_TRUE(HasLine(text, "File_1=/fw/W2_1_32_240517.bin")) << text;  // beyond the count

  WriteSettings(stored);
  // The same stored list is ignored in the standard edition, and the close then writes a count of
  // 0, so the professional edition would not find the names again afterwards.
  EXPECT_TRUE(Start(kStandardTitle).Files().empty());
  CloseAndEnd();
  text = SettingsText();
  EXPECT_TRUE(HasLine(text, "FileCount=0")) << text;
  EXPECT_FALSE(HasLine(text, "File_0=/fw/W2_1_32_240517.bin")) << text;
}

TEST_F(MainForm, TheMakersConstantsReachTheEngineAndTheDialogs) {
  const TAppSettings constants = test::LoadTestConstants();
  const std::string password = test::TestValue(constants, "ProfiLoginPassword");
  // The password is kept out of this list and appended for the first run alone; the second run
  // uses the list as it is to show the behaviour without it.
  std::vector<std::string> lines = kLogOn;
  for (const char* key : {"LoginTokenConst", "LoginTokenOrder", "SerialPasswordXor"}) {
    lines.push_back(std::string(key) + "=" + test::TestValue(constants, key));
  }
  lines.push_back("ImageKey=00112233445566778899AABBCCDDEEFF");
  lines.push_back("ErasedBoardAddress=192.168.4.1");
  lines.push_back("BlowTableFile=/etc/blow.txt");
  WriteSettings(Concat(lines, {"ProfiLoginPassword=" + password}));
  TMainForm& form = Start(kProfiTitle);
  EXPECT_THAT(fake_->Calls(), Contains("SetImageKey(00112233445566778899AABBCCDDEEFF)"));
  EXPECT_THAT(fake_->Calls(), Contains("SetErasedBoardAddress(192.168.4.1)"));
  EXPECT_THAT(fake_->Calls(), Contains("SetBlowTableFile(/etc/blow.txt)"));
  // The professional edition presets the login with the configured password.
  EXPECT_TRUE(form.LoginTokenSet());
  // The login form holds the Hex32 form of the password, whereas the file must keep the text as it
  // was configured, which the check after the close makes sure of.
  EXPECT_EQ(Windows().FormLogin.Password(), test::Hex32(password));
  CloseAndEnd();
  EXPECT_THAT(SettingsText(), HasSubstr("ProfiLoginPassword=" + password + "\n"));
  // The log is on in this run, so this covers start-up and close: the password must not reach a
  // log line in either.
  EXPECT_THAT(LogDump(), Not(HasSubstr(password)));

  // Without the setting there is no preset, and the key is not added.
  WriteSettings(lines);
  EXPECT_FALSE(Start(kProfiTitle).LoginTokenSet());
  CloseAndEnd();
  // A close must not add the key by itself, not even with an empty value, hence the search for the
  // bare name.
  EXPECT_THAT(SettingsText(), Not(HasSubstr("ProfiLoginPassword")));
}

TEST_F(MainForm, TheSettingsFileIsTheOwnersAloneAndALinkToItStays) {
  // With a mask of 0 the system takes no permission bits away, so 0600 has to come from the
  // program itself. The old mask returns only after the close, because the save happens under it
  // too.
  const mode_t old_mask = ::umask(0);
  Start();
  CloseAndEnd();
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(SettingsPath().c_str(), &st), 0);
  // 07777 removes the file type from st_mode and keeps the permission bits along with set-user,
  // set-group and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // it holds the maker's device constants

  // Kept elsewhere and linked beside the executable: the link stays and its file is saved.
  const std::string kept = dir_.File("kept");
  std::filesystem::create_directory(kept);
  // The first half left a regular file at this path, and create_symlink fails where something
  // already exists.
  std::filesystem::remove(SettingsPath());
  {
    // The inner block closes the stream, so the line is on disk before the window reads it.
    std::ofstream out(kept + "/settings.ini");
    out << "Function=1\n";
  }
  std::filesystem::create_symlink(kept + "/settings.ini", SettingsPath());
  Start();
  EXPECT_TRUE(Ctl<QRadioButton>("RbConfig")->isChecked());
  CloseAndEnd();
  // A save that renames a new file over the path would replace the link with a regular file. Both
  // halves are needed: the link is still a link, and the file it points to carries the new
  // content.
  EXPECT_TRUE(std::filesystem::is_symlink(SettingsPath()));
  const std::string text = test::ReadFileBytes(kept + "/settings.ini").value_or("");
  EXPECT_TRUE(HasLine(text, "Function=1")) << text;
  EXPECT_THAT(text, HasSubstr("\nMain_Left=")) << text;  // what the close wrote
}

TEST_F(MainForm, AFailedSaveIsLogged) {
  // A folder where the settings file belongs: it can be neither read nor replaced. The
  // professional edition logs by default, errors only.
  std::filesystem::create_directory(SettingsPath());
  Start(kProfiTitle);
  CloseAndEnd();
  // The reason after the path is left open here; the next two tests pin the exact wording for
  // their cases.
  EXPECT_EQ(LogCount("ERROR: TMainForm.SaveSettings failed: " + SettingsPath() + ": "), 1)
      << LogDump();
}

// A file that can be read but not written still supplies its settings. The user sees no message
// about it at start-up, and the failed save shows up in the log.
TEST_F(MainForm, AReadOnlySettingsFileIsReadButNotRewritten) {
  WriteSettings({"Function=1"});
  ASSERT_EQ(::chmod(SettingsPath().c_str(), 0444), 0);
  Start(kProfiTitle);
  EXPECT_TRUE(Ctl<QRadioButton>("RbConfig")->isChecked());
  EXPECT_EQ(ListLines().filter("Settings file").size(), 0);
  // Changes a stored setting on purpose: a save that went through would turn Function=1 into
  // Function=0.
  Ctl<QRadioButton>("RbFirmware")->setChecked(true);
  CloseAndEnd();
  // Compares the whole text, so added keys such as Main_Left would be noticed as well as a changed
  // function.
  EXPECT_EQ(SettingsText(), "Function=1\n");
  EXPECT_EQ(
      LogCount("ERROR: TMainForm.SaveSettings failed: " + SettingsPath() + ": Permission denied"),
      1)
      << LogDump();
}

TEST_F(MainForm, ASettingsFileThatCannotBeReadIsSaidOnceAndKept) {
  // Reading the two kinds goes wrong in different ways. A folder gives an error, while opening a
  // FIFO that has no writer blocks by default, so the type has to be known before a read is tried
  // or the window would hang at start-up.
  const struct {
    const char* what;
    std::function<bool(const std::string&)> make;
    const char* reason;
    std::filesystem::file_type kind;
  } cases[] = {
      {"a folder", [](const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; },
       "Is a directory", std::filesystem::file_type::directory},
      {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; },
       "Not a regular file", std::filesystem::file_type::fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears away what the previous pass left, folder or FIFO; mkdir and mkfifo both fail on a
    // path that exists.
    std::filesystem::remove_all(SettingsPath());
    ASSERT_TRUE(c.make(SettingsPath()));
    prompter_.Clear();
    const QString said =
        QString::fromStdString("Settings file " + SettingsPath() + " cannot be read: " + c.reason +
                               "; settings will not be saved");
    Start(kProfiTitle);
    ASSERT_EQ(ListLines().count(said), 1) << ListLines().join("\n").toStdString();
    // Kind 3 is the kind that also opens an error box, so the same text is expected once in the
    // list and once from the prompter.
    EXPECT_EQ(Ctl<TMessageListWidget>("ListBox")->Kind(ListLines().indexOf(said)), 3);
    EXPECT_EQ(prompter_.Errors(), std::vector<QString>{said});
    EXPECT_TRUE(Ctl<QRadioButton>("RbFirmware")->isChecked());  // the defaults
    CloseAndEnd();
    // Still one box after the close: the save that fails there is logged and does not bother the
    // user a second time.
    EXPECT_EQ(prompter_.Errors().size(), 1u);
    // The object at the path must be of the same kind as before, which rules out a save that
    // replaced it with a fresh file.
    EXPECT_EQ(std::filesystem::status(SettingsPath()).type(), c.kind);
    EXPECT_EQ(LogCount("ERROR: TMainForm.SaveSettings failed: " + SettingsPath() + ": " + c.reason),
              1)
        << LogDump();
  }
}

// ---- Hotplug -------------------------------------------------------------------------------

TEST_F(MainForm, HotplugReachesTheEngineAndEndsBeforeTheEngine) {
  Start();
  // Notes the engine's end in the hotplug events' own list, so that one sequence shows the order
  // of both.
  fake_->on_destroy = [this] { usb_.Note("engine freed"); };
  // The engine's calls are recorded in decimal: 0x303A is 12346 and 0x4001 is 16385.
  usb_.Arrive(0x303A, 0x4001);
  usb_.Leave(0x303A, 0x4001);
  EXPECT_THAT(fake_->Calls(), Contains("USBAttached(12346,16385)"));
  EXPECT_THAT(fake_->Calls(), Contains("USBDetached(12346,16385)"));
  CloseAndEnd();
  // Unregistering has to come first. A device arriving between the two steps in the other order
  // would be passed on to an engine that is already gone.
  EXPECT_THAT(usb_.Events(), ElementsAre("Register", "Unregister", "engine freed"));
}

TEST_F(MainForm, AFailedHotplugRegistrationIsLoggedAndStartUpGoesOn) {
  // Has to be set before Start, because the registration takes place during start-up.
  usb_.register_result = false;
  WriteSettings(kLogOn);
  Start();
  EXPECT_EQ(LogCount("ERROR: TMainForm.UsbRegister failed"), 1) << LogDump();
  // This line is the last of the start-up steps, so finding it shows that nothing after the failed
  // registration was skipped.
  EXPECT_EQ(LogCount("TMainForm.LosGehts END"), 1) << LogDump();
}

// ---- Known hosts, resolved again at start-up (the fake nslookup answers) -------------------

class MainFormHosts : public MainForm {
 protected:
  // The fake nslookup writes the names it was asked for to this file. Tests read it to see which
  // hosts were looked up, and take its absence as no lookup at all.
  MainFormHosts() { nslookup_.Set("FAKE_NSLOOKUP_ARGV", dir_.File("nslookup.argv")); }
  // Takes addresses separated by single blanks and builds what nslookup would print for them. It
  // must be called before Start, which is when the lookups run.
  void Answer(const std::string& addresses) {
    // The first block gives the name server's own address, as the real tool does. It must not be
    // counted as an address of the host: otherwise one answer would look like two and the host
    // would be dropped.
    std::string out = "Server:\t\t10.9.8.7\nAddress:\t10.9.8.7#53\n\n";
    for (const char* at = addresses.c_str(); *at;) {
      const char* end = std::strchr(at, ' ');
      const std::string a = end ? std::string(at, end) : std::string(at);
      out += "Name:\tboard\nAddress: " + a + "\n";
      at = end ? end + 1 : at + a.size();
    }
    nslookup_.Set("FAKE_NSLOOKUP_OUTPUT", out);
  }
};

TEST_F(MainFormHosts, AHostWithOneAddressKeepsItsKey) {
  Answer("192.0.2.7");
  WriteSettings({"HostCount=1", "Host_0=h1", "h1=192.0.2.1"});
  EXPECT_EQ(Start().Hosts(), std::vector<std::string>{"h1"});
  // One line means one lookup, for the listed host and for nothing else.
  EXPECT_EQ(test::ReadFileBytes(dir_.File("nslookup.argv")), "h1\n");
  CloseAndEnd();
  EXPECT_TRUE(HasLine(SettingsText(), "h1=192.0.2.7")) << SettingsText();
  EXPECT_TRUE(HasLine(SettingsText(), "HostCount=1")) << SettingsText();
}

// A count is only as good as the entries behind it: the entries below it that are there are
// read, a missing one ends nothing, and the lists are stored without the gaps.
TEST_F(MainFormHosts, ACountReadsOnlyTheEntriesThatAreThere) {
  Answer("192.0.2.7");
  // Far beyond the entries: a huge count costs nothing and adds no empty entries.
  for (const std::string count : {"1000", "2147483647"}) {
    SCOPED_TRACE(count);
    // The three lists have gaps of both sorts: IP_2, Host_1 and File_3 are missing, and File_1 is
    // there but empty. The entries behind a gap must still be found.
    WriteSettings({"IPCount=" + count, "IP_0=127.0.0.5", "IP_1=127.0.0.6", "IP_3=127.0.0.8",
                   "HostCount=" + count, "Host_0=h1", "Host_2=h3", "FileCount=" + count,
                   "File_0=/fw/a.bin", "File_1=", "File_2=/fw/c.bin", "File_4=/fw/e.bin"});
    Start(kProfiTitle);
    QStringList net;
    for (int i = 0; i < Ctl<QComboBox>("ComboNet")->count(); ++i) {
      net << Ctl<QComboBox>("ComboNet")->itemText(i);
    }
    // The choice begins with the entry for a new address, then lists the hosts and after them the
    // IPs, both in stored order and without the gaps.
    ASSERT_EQ(net.join(", ").toStdString(),
              "new, Host: h1, Host: h3, IP: 127.0.0.5, IP: 127.0.0.6, IP: 127.0.0.8");
    EXPECT_EQ(Main().Files(), (std::vector<std::string>{"/fw/a.bin", "/fw/c.bin", "/fw/e.bin"}));
    CloseAndEnd();
    const std::string text = SettingsText();
    for (const char* line :
         {"IPCount=3", "IP_2=127.0.0.8", "HostCount=2", "Host_1=h3", "FileCount=3",
          "File_1=/fw/c.bin", "File_2=/fw/e.bin", "IP_3=127.0.0.8"}) {
      EXPECT_TRUE(HasLine(text, line)) << line << " in\n" << text;
    }
    // Writing out entries up to the count would add hundreds of lines even for the smaller count
    // of 1000.
    EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 40) << text;  // no empty entries added
  }
}

TEST_F(MainFormHosts, AHostWithTwoAddressesLosesExactlyItsKey) {
  Answer("192.0.2.7 192.0.2.8");
  // h2x begins with the name of the host to be dropped, so removing keys by prefix would take it
  // along.
  WriteSettings({"HostCount=1", "Host_0=h2", "h2=192.0.2.1", "h2x=192.0.2.9"});
  EXPECT_TRUE(Start().Hosts().empty());
  CloseAndEnd();
  const std::string text = SettingsText();
  // The equals sign ends the key, so the surviving h2x line does not match. The newline in front
  // is there because HostCount came first in the file.
  EXPECT_THAT(text, Not(HasSubstr("\nh2=")));
  EXPECT_TRUE(HasLine(text, "h2x=192.0.2.9")) << text;
  EXPECT_TRUE(HasLine(text, "HostCount=0")) << text;
}

// A host's address is stored under the host's own name, so a host called Function would overwrite
// the setting Function with an address. Such names are refused when the list is read; debug_log
// against Debug_Log shows that upper and lower case make no difference.
TEST_F(MainFormHosts, AHostNamedLikeASettingIsDroppedAndTheSettingKept) {
  Answer("192.0.2.7");
  WriteSettings(
      Concat({"HostCount=2", "Host_0=Function", "Host_1=debug_log", "Function=1"}, kLogOn));
  EXPECT_TRUE(Start().Hosts().empty());
  EXPECT_TRUE(Ctl<QRadioButton>("RbConfig")->isChecked());
  // The fake creates this file when it runs, so its absence shows that the names were dropped
  // before any lookup.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("nslookup.argv")));  // never looked up
  EXPECT_EQ(LogCount("WARN:  TMainForm.FormCreate drop Host=Function"), 1) << LogDump();
  EXPECT_EQ(LogCount("WARN:  TMainForm.FormCreate drop Host=debug_log"), 1) << LogDump();
  CloseAndEnd();
  EXPECT_TRUE(HasLine(SettingsText(), "Function=1")) << SettingsText();
  EXPECT_TRUE(HasLine(SettingsText(), "Debug_Log=True")) << SettingsText();
}

TEST_F(MainFormHosts, HostsNamedLikeExportFileKeysStay) {
  Answer("192.0.2.7");
  // Of the four names the first two stay. The other two are dropped as keys of this file; ip_2 has
  // the form of an entry of the IP list, in lower case.
  WriteSettings(
      {"HostCount=4", "Host_0=Gateway", "Host_1=NickName", "Host_2=INI_Version", "Host_3=ip_2"});
  EXPECT_EQ(Start().Hosts(), (std::vector<std::string>{"Gateway", "NickName"}));
  auto* net = Ctl<QComboBox>("ComboNet");
  QStringList items;
  for (int i = 0; i < net->count(); ++i) items << net->itemText(i);
  EXPECT_EQ(items, QStringList({"new", "Host: Gateway", "Host: NickName"}));
  CloseAndEnd();
  EXPECT_TRUE(HasLine(SettingsText(), "Gateway=192.0.2.7")) << SettingsText();
  EXPECT_TRUE(HasLine(SettingsText(), "HostCount=2")) << SettingsText();
}

// ---- Messages ------------------------------------------------------------------------------

TEST_F(MainForm, StatusLinesHoldTheirPlaceAfterTheListWasCleared) {
  Start();
  auto* list = Ctl<TMessageListWidget>("ListBox");
  list->clear();
  Main().AddMessage("Firmware version: 1.30", 8);
  EXPECT_EQ(ListLines(), QStringList({"USB: -", "LAN: Firmware version: 1.30"}));
  Main().AddMessage("Firmware version: 1.32", 7);
  EXPECT_EQ(ListLines(),
            QStringList({"USB: Firmware version: 1.32", "LAN: Firmware version: 1.30"}));
  EXPECT_EQ(list->Kind(0), 7);
  EXPECT_EQ(list->Kind(1), 8);

  // An error that took line 0 stays; the status lines go in front of it.
  list->clear();
  Main().AddMessage("Open failed", 3);
  Main().AddMessage("a", 7);
  EXPECT_EQ(ListLines(), QStringList({"USB: a", "Open failed"}));
  Main().AddMessage("b", 8);
  EXPECT_EQ(ListLines(), QStringList({"USB: a", "LAN: b", "Open failed"}));
  Main().AddMessage("next", 0);
  EXPECT_EQ(ListLines().last(), "next");
  // Index 3 is the line just added, after two status lines and the error. Its kind is checked to
  // show that the kinds move along with their texts.
  EXPECT_EQ(list->Kind(3), 0);
}

TEST_F(MainForm, EachKindIsLoggedShownAndSignalledItsWay) {
  WriteSettings(kLogOn);
  Start();
  // Kinds 3, 4 and 5 are logged as errors, 6 as a warning and 0 to 2 without a mark. The unknown
  // kind 42 still gets its line in the list, but none in the log.
  const struct {
    uint8_t kind;
    const char* log;  // nullptr: not logged
  } cases[] = {{0, "TMainForm.AddMessage m0"},        {1, "TMainForm.AddMessage m1"},
               {2, "TMainForm.AddMessage m2"},        {3, "ERROR: TMainForm.AddMessage m3"},
               {4, "ERROR: TMainForm.AddMessage m4"}, {5, "ERROR: TMainForm.AddMessage m5"},
               {6, "WARN:  TMainForm.AddMessage m6"}, {42, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.kind));
    // Sets the beeps and boxes back, so that the counts below belong to this one kind.
    prompter_.Clear();
    const std::string text = "m" + std::to_string(c.kind);
    Main().AddMessage(text, c.kind);
    EXPECT_EQ(ListLines().last().toStdString(), text);
    if (c.log) {
      EXPECT_EQ(LogCount(c.log), 1) << LogDump();
    }
    // The two signals exclude each other: kind 4 beeps without a box, and kind 3 opens a box
    // without a beep.
    EXPECT_EQ(prompter_.beeps, c.kind == 4 ? 1 : 0);
    EXPECT_EQ(prompter_.Errors().size(), c.kind == 3 ? 1u : 0u);
  }
  EXPECT_EQ(LogCount("TMainForm.AddMessage m42"), 0);

  // The list gets one line, the error box the text as it came.
  prompter_.Clear();
  Main().AddMessage("Open failed\r\nPlease re-power", 3);
  // The carriage return and the line feed each become a blank, which is why two stand between the
  // sentences.
  EXPECT_EQ(ListLines().last(), "Open failed  Please re-power");
  EXPECT_EQ(prompter_.Errors(), std::vector<QString>{"Open failed\r\nPlease re-power"});

  // Kind 9 goes to the FPGA message window alone, which shows.
  const int lines = Ctl<TMessageListWidget>("ListBox")->count();
  Main().AddMessage("FPGA erased", 9);
  EXPECT_EQ(Ctl<TMessageListWidget>("ListBox")->count(), lines);
  EXPECT_TRUE(Windows().MessagesForm.isVisible());
  EXPECT_EQ(test::FindControl<TMessageListWidget>(&Windows().MessagesForm, "ListBox")->Texts(),
            QStringList{"FPGA erased"});
}

TEST_F(MainForm, TheEnginesMessagesAndQuestionsOnTheGuiThread) {
  Start();
  Main().OnMessage("Connected", 0);  // on the GUI thread: at once
  EXPECT_EQ(ListLines().last(), "Connected");
  // The prepared answers are used up in order: the first question gets yes and the second no.
  prompter_.AnswerNext(true);
  prompter_.AnswerNext(false);
  EXPECT_EQ(Main().AskYesNo("Continue?", "Quiv"), kAnswerYes);
  EXPECT_EQ(Main().AskYesNo("Continue?", "Quiv"), kAnswerNo);
  EXPECT_TRUE(Main().IsGuiThread());
}

// ---- Menu ----------------------------------------------------------------------------------

TEST_F(MainForm, TheLogItemsSwitchTheLogsAndTheLowLevelLog) {
  WriteSettings(kLogOn);
  Start();
  auto* debug_log = Main().findChild<QAction*>("cmdDebugLog");
  auto* stream = Main().findChild<QAction*>("cmdDebugStream");
  auto* low_level = Main().findChild<QAction*>("cmdLowLevelLog");
  // Stops here if an action is missing, as all three pointers are used right below.
  ASSERT_TRUE(debug_log && stream && low_level);
  EXPECT_TRUE(debug_log->isChecked());
  EXPECT_FALSE(stream->isChecked());
  EXPECT_TRUE(low_level->isChecked());
  // The stored setting was passed to the engine during start-up, once. Later calls are added to
  // the same record, so the next check lists both.
  EXPECT_THAT(fake_->Calls("SetLowLevelLog"), ElementsAre("SetLowLevelLog(1)"));

  low_level->trigger();
  EXPECT_THAT(fake_->Calls("SetLowLevelLog"),
              ElementsAre("SetLowLevelLog(1)", "SetLowLevelLog(0)"));
  stream->trigger();
  EXPECT_TRUE(stream->isChecked());
  Main().AddMessage("before close", 0);
  // Messages on either side of the switch show that it takes effect at once: the one before it is
  // in the log and the one after it is not.
  debug_log->trigger();  // closes the main log
  Main().AddMessage("after close", 0);
  EXPECT_EQ(LogCount("TMainForm.AddMessage before close"), 1) << LogDump();
  EXPECT_EQ(LogCount("TMainForm.AddMessage after close"), 0) << LogDump();
  bool stream_file = false;
  // The file name goes on after the prefix, so the folder is searched for the beginning of the
  // name.
  for (const auto& e : std::filesystem::directory_iterator(dir_.File("Debug"))) {
    stream_file |= e.path().filename().string().rfind("Stream_QV_ZRV2_Uploader_", 0) == 0;
  }
  EXPECT_TRUE(stream_file);
  CloseAndEnd();
  const std::string text = SettingsText();
  // Both logs and the low-level setting were switched during the run; the file must hold the new
  // states and not those it started with.
  for (const char* line :
       {"Debug_Log=False", "Debug_Stream=True", "Debug_ErrorOnly=False", "LowLevelLog=False"}) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
  }
}

TEST_F(MainForm, AboutShowsTitleVersionAndYear) {
  Start(kStandardTitle, [](FakeUploader& f) { f.firmware_resource_text = "W2: 1.32  J2: 1.30"; });
  QString version, copyright, caption;
  // Prepared before the menu item is triggered, because a modal dialog keeps trigger() from
  // returning until it is closed. The function reads the texts while the dialog exists and then
  // rejects it, which lets the test go on.
  test::AnswerModal(
      [&](QWidget* w) {
        caption = w->windowTitle();
        version = test::FindControl<QLabel>(w, "LabelVersion")->text();
        copyright = test::FindControl<QLabel>(w, "LabelCopyright")->text();
        static_cast<QDialog*>(w)->reject();
      },
      "FormAbout");
  Main().findChild<QAction*>("cmdAbout")->trigger();
  EXPECT_EQ(caption, "About Quiv ZRV2 Uploader");
  EXPECT_EQ(version, "Version 1.0.0,   Date: 2026-07-21 - Firmware version W2: 1.32  J2: 1.30");
  EXPECT_EQ(copyright, QString::fromUtf8("Copyright \u00A9 2026 Quiv"));
}

TEST_F(MainForm, ExitClosesAndSaves) {
  Start();
  Main().findChild<QAction*>("cmdExit")->trigger();
  EXPECT_FALSE(Main().isVisible());
  // The left edge of the centred window, 50, was saved on the way out.
  EXPECT_THAT(SettingsText(), HasSubstr("Main_Left=50\n"));
}

// ---- Closing while busy --------------------------------------------------------------------

TEST_F(MainForm, ACloseDuringARunWaitsForItsEndAndCancelsIt) {
  WriteSettings(kLogOn);
  Start();
  // Sets the state without a real run, so no worker will end it; the test has to go back to idle
  // itself.
  Main().SetRunState(rs_Firmware);
  prompter_.AnswerNext(true);  // the user confirms the close once; the second is dropped
  // The first close asks, gets the one prepared answer and is then held back. The second finds a
  // close already pending and must neither ask again nor send another cancel.
  Main().close();
  Main().close();
  EXPECT_TRUE(Main().isVisible());
  EXPECT_TRUE(Main().ClosePending());
  EXPECT_EQ(LogCount("TMainForm.FormClose during a run: Yes"), 1) << LogDump();
  EXPECT_EQ(LogCount("TMainForm.FormClose deferred, FRunState=3"), 1) << LogDump();
  EXPECT_EQ(fake_->Calls("SetCancelUpdate").size(), 1u);
  // Nothing may be saved while the close is still waiting. There may be no settings file at all
  // yet, so its existence is checked before its text.
  EXPECT_FALSE(std::filesystem::exists(SettingsPath()) && HasLine(SettingsText(), "Main_Left=50"));

  // Back at idle the close is posted instead of what would follow.
  EXPECT_TRUE(Main().SetRunState(rs_Idle));
  QCoreApplication::processEvents();
  EXPECT_FALSE(Main().isVisible());
  EXPECT_TRUE(HasLine(SettingsText(), "Main_Left=50")) << SettingsText();
}

TEST_F(MainForm, ACloseWhileReadingADeviceOrBusyWaitsWithoutCancel) {
  Start();
  // Reading a device is not a run to be cancelled: the close waits without a question and the
  // engine gets no cancel.
  Main().SetRunState(rs_ReadDevice);
  Main().close();
  EXPECT_TRUE(Main().isVisible());
  EXPECT_TRUE(fake_->Calls("SetCancelUpdate").empty());
  {
    // While this object lives the window counts as busy, and going idle does not let the pending
    // close through. When it goes out of scope the close is posted, and the processEvents after
    // the block delivers it.
    TMainForm::TBusyScope busy(Main());
    EXPECT_FALSE(Main().SetRunState(rs_Idle));  // still busy
    QCoreApplication::processEvents();
    EXPECT_TRUE(Main().isVisible());
  }
  QCoreApplication::processEvents();
  EXPECT_FALSE(Main().isVisible());
  // Without a pending close, idle is just idle.
  EXPECT_FALSE(Main().SetRunState(rs_Idle));
}

TEST_F(MainForm, TheEngineIsFreedOnlyOnceItsWorkersHaveEnded) {
  Start();
  FakeUploader* fake = fake_;
  // The fake answers three more times that it is running. The window has to ask until that is
  // over, so none of these answers may be left when the engine is freed.
  fake->running_polls = 3;  // a worker still ends after the close
  fake->on_destroy = [this, fake] {
    usb_.Note("engine freed, running answers left: " + std::to_string(fake->running_polls));
    usb_.Note("cancelled: " + std::to_string(fake->Calls("SetCancelUpdate").size()));
  };
  CloseAndEnd();
  // The order also shows that hotplug ended before the engine, and that the engine was told to
  // cancel once.
  EXPECT_THAT(usb_.Events(), ElementsAre("Register", "Unregister",
                                         "engine freed, running answers left: 0", "cancelled: 1"));
}

// ---- The wait window -----------------------------------------------------------------------

TEST_F(MainForm, TheWaitWindowShowsCentredAndIsFreedWhenHidden) {
  WriteSettings(kLogOn);
  Start();
  TWaitWindow& splash = Windows().FormSplash;
  ASSERT_NE(splash.Form(), nullptr);  // made with the other windows
  Main().ShowSplash("Connecting to 192.0.2.7:1024. Please wait...", Main().LogId());
  TFormSplash* form = splash.Form();
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(form->palette().color(QPalette::Window), QColor(0x87, 0xCE, 0xEB));
  auto* label = test::FindControl<QLabel>(form, "TextLabel");
  EXPECT_EQ(label->text(), "Connecting to 192.0.2.7:1024. Please wait...");
  EXPECT_EQ(label->pos(), QPoint(24, 24));
  // The label sits 24 px in from the left and top, and the same margin at right and bottom makes
  // 24 + 24 = 48 in both directions.
  EXPECT_EQ(form->size(), label->size() + QSize(48, 48));
  const QPoint centre = Main().pos() + QPoint(Main().width() / 2, Main().height() / 2);
  // Halving odd sizes drops half a pixel, so each direction may be off by one; manhattanLength
  // adds the two.
  EXPECT_LE(
      (form->pos() + QPoint(form->width() / 2, form->height() / 2) - centre).manhattanLength(), 2);
  Main().HideSplash();
  // Hiding frees the form, so a pointer taken before it, such as form or label here, must not be
  // used any more.
  EXPECT_EQ(splash.Form(), nullptr);
  Main().ShowSplash("Disconnecting from remote device. Please wait...", Main().LogId());
  Main().HideSplash();
  const std::vector<std::string> lines = LogLines();
  // Two shows but one creation in the log: the first show uses the form made at start-up, and the
  // second has to make a new one because hiding freed it.
  EXPECT_EQ(LogCount("ShowSplashIntern: create FormSplash"), 1) << LogDump();
  EXPECT_EQ(LogCount("ShowSplashIntern: show FormSplash"), 2) << LogDump();
  for (const char* line :
       {"HideSplashIntern: FormSplash.Hide", "HideSplashIntern: FormSplash.Close",
        "HideSplashIntern: FormSplash.Free", "HideSplashIntern: END"}) {
    EXPECT_EQ(LogCount(line), 2) << line << "\n" << LogDump();
  }
}

// The wait text names a board or a host the user typed: shown as it stands, never as markup.
TEST_F(MainForm, TheWaitWindowShowsItsTextAsWritten) {
  Start();
  Main().ShowSplash("Connecting to <b>zrv-lab</b>. Please wait...", Main().LogId());
  ASSERT_NE(Windows().FormSplash.Form(), nullptr);
  auto* label = test::FindControl<QLabel>(Windows().FormSplash.Form(), "TextLabel");
  EXPECT_EQ(label->text(), "Connecting to <b>zrv-lab</b>. Please wait...");
  // text() returns the string as it was set whichever format is in force, so the check above would
  // pass with markup too. The format itself decides whether the tags are drawn as characters.
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  Main().HideSplash();
}

// The real engine shows its wait window while it opens the LAN board; the board does not answer
// the ping. The error box that says so comes while the open still waits: the wait window has
// left the screen by then, and goes for good once the open is over.
TEST_F(MainForm, TheErrorBoxOfAFailedLanOpenDoesNotShowBehindTheWaitWindow) {
  test::TempDir markers;  // empty: the fake ping finds no board answering
  const test::FakeProgram ping("ping", {{"FAKE_PING_MARKER_DIR", markers.Path()}});
  // The address is in the list and is also stored as the chosen one, so the open begins during
  // start-up without a click.
  WriteSettings(Concat({"IPCount=1", "IP_0=127.0.0.250", "IP=127.0.0.250"}, kLogOn));
  // Each box's text, and what the user saw of the wait window while it showed.
  std::vector<std::string> seen;
  // Runs while a box is up and notes what is on the screen at that moment; after the start it
  // would be too late, as the form is gone by then. The form may be missing or merely hidden, and
  // both count as not on the screen.
  prompter_.on_box = [this, &seen](const test::RecordingPrompter::Box& box) {
    const TFormSplash* wait = Windows().FormSplash.Form();
    seen.push_back(box.text.toStdString() +
                   (wait != nullptr && wait->isVisible() ? " | wait window on the screen" : ""));
  };
  StartWithEngine();

  // Then the standard edition's update of both boards says it lacks the LAN board.
  ASSERT_EQ(seen.size(), 2u) << LogDump();
  EXPECT_THAT(seen[0], ::testing::StartsWith("No connection to network device 127.0.0.250: PING"));
  EXPECT_THAT(seen[0], Not(HasSubstr("wait window")));
  EXPECT_EQ(seen[1], "LAN board not read: Update Firmware needs both boards");
  // The wait window was up for the open, left for the box and was freed at the open's end.
  const std::vector<std::string> lines = LogLines();
  // Finds the first log line that begins with the text. Later repeats do not matter, as the test
  // follows the first open.
  const auto at = [&lines](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&text](const std::string& line) { return line.rfind(text, 0) == 0; });
  };
  const auto shown = at("ShowSplashIntern: show FormSplash");
  const auto box = at("ERROR: TMainForm.AddMessage No connection to network device 127.0.0.250");
  const auto left = at("HideSplashIntern: FormSplash hidden for a box");
  const auto freed = at("HideSplashIntern: END");
  // Each line must be found before positions are compared: a missing one would stand at the end
  // and could pass for being last.
  ASSERT_NE(shown, lines.end()) << LogDump();
  ASSERT_NE(box, lines.end()) << LogDump();
  ASSERT_NE(left, lines.end()) << LogDump();
  ASSERT_NE(freed, lines.end()) << LogDump();
  // The error's log line comes before the hiding because AddMessage logs the text first and the
  // wait window leaves when the box is about to show. END is written once the form has been freed.
  EXPECT_TRUE(shown < box && box < left && left < freed) << LogDump();
  EXPECT_EQ(Windows().FormSplash.Form(), nullptr);
  const QStringList list = ListLines();
  ASSERT_GE(list.size(), 2);
  // Both errors are also in the list in the order of their boxes, counted from the end because
  // status lines stand before them.
  EXPECT_EQ(list[list.size() - 2].toStdString().rfind("No connection to network device", 0), 0u);
  EXPECT_EQ(list.back(), "LAN board not read: Update Firmware needs both boards");
}

// ---- The real engine behind the window -----------------------------------------------------

TEST_F(MainForm, TheRealEngineStartsAndEndsWithTheWindow) {
  WriteSettings(kLogOn);
  TMainForm& form = StartWithEngine();
  // Without embedded firmware the caption names no version.
  EXPECT_EQ(form.windowTitle(), "Quiv ZRV2 Uploader  - 1.0.0 2026-07-21");
  // The line comes from the engine itself, so the stored setting has reached the real one and not
  // just the window.
  EXPECT_EQ(LogCount("TQV_Uploader.SetLowLevelLog: False -> True"), 1) << LogDump();
  EXPECT_EQ(LogCount("TMainForm.LosGehts END"), 1) << LogDump();
  // Closing leaves the hotplug registration in place. It ends when the windows are destroyed,
  // which the two checks around the reset tell apart.
  form.close();
  EXPECT_THAT(usb_.Events(), ElementsAre("Register"));
  windows_.reset();
  EXPECT_THAT(usb_.Events(), ElementsAre("Register", "Unregister"));
}

// The engine drops its file when the window hands it nothing after a refusal, and says so.
TEST_F(MainForm, TheRealEngineReportsTheEmptyHandOverAfterARefusal) {
  StartWithEngine(kProfiTitle);
  Ctl<QRadioButton>("RbUSB")->setChecked(true);
  auto* combo = Ctl<QComboBox>("ComboFile");
  // The extension is bi3 instead of bin, so the name is refused for its pattern, before it matters
  // whether such a file exists.
  combo->addItem("/fw/W2_1_32_240517.bi3");
  combo->setCurrentIndex(0);
  EXPECT_FALSE(Main().CheckFilename(true));
  // The first two lines are the USB and LAN status. The name after "File not found: " is empty
  // because the engine was handed an empty one.
  EXPECT_EQ(ListLines().mid(2),
            QStringList({"File name does not match. Needed: *.bin", "File not found: "}));
  auto* list = Ctl<TMessageListWidget>("ListBox");
  // Index 3 is the second of the two new lines, after the two status lines. Its kind 4 accounts
  // for the one beep, so the refusal before it makes no sound.
  EXPECT_EQ(list->Kind(3), 4);
  EXPECT_EQ(prompter_.beeps, 1);
}

}  // namespace
}  // namespace qv
