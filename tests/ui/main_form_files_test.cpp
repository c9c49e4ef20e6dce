// The firmware and FPGA file choice of the main window: the recent files that fit, the file
// dialog's filters, the name checks and what the engine gets.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <set>

#include "devicelib/types.h"
#include "tests/ui/main_form_aids.h"
#include "tests/uploader/test_fpga.h"
#include "ui/file_chooser.h"
#include "ui/file_rules.h"
#include "ui/message_list.h"

namespace qv {
namespace {

using test::FakeUploader;
using test::kProfiTitle;
using test::kStandardTitle;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Drives the main window's file choice through the scripted engine and checks what reaches the
// file list, the message list, the prompter and the engine. A test sets fields of fake_, picks a
// function and a connection with Choose, and then either lets the recent files fill the combo box
// or places one entry there with Put. After that it calls a method of the window and reads back
// the current index and the recorded calls. The controls belong to the windows that Start makes,
// so the helpers need a started program, and the fake_ fields outside a setup callback can only be
// set after Start too.
class MainFormFiles : public test::MainFormTest {
 protected:
  QComboBox* Combo() { return Ctl<QComboBox>("ComboFile"); }
  // Copies the entries in their shown order, so a comparison with an expected list also checks
  // which recent file comes first.
  QStringList ComboItems() {
    QStringList items;
    for (int i = 0; i < Combo()->count(); ++i) items << Combo()->itemText(i);
    return items;
  }
  // The user's choice of function and connection (their handlers take it).
  void Choose(const char* function, const char* connection) {
    // setChecked signals a change only when the button's state really changes. Choosing the same
    // pair again after altering fake_ may therefore run no handler, which is why tests call
    // UpdateFileFilter and UpdateComboFile themselves.
    Ctl<QRadioButton>(function)->setChecked(true);
    Ctl<QRadioButton>(connection)->setChecked(true);
  }
  // A file in the list, chosen, as the user would find it.
  void Put(const QString& file) {
    // Replaces whatever the recent files put in the list, so a file that the list would leave out
    // can still be tested. Setting the index in code does not emit activated, so the check runs
    // when the test calls CheckFilename.
    Combo()->clear();
    Combo()->addItem(file);
    Combo()->setCurrentIndex(0);
  }
  QStringList ListLines() { return Ctl<TMessageListWidget>("ListBox")->Texts(); }
  // Both windows have a control named ListBox. Ctl searches the main window, so the list of the
  // FPGA messages has to be looked up from MessagesForm.
  QStringList FpgaMessages() {
    return test::FindControl<TMessageListWidget>(&Windows().MessagesForm, "ListBox")->Texts();
  }
};

// The entries differ in board prefix, extension and letter case, so that each rule has something
// to leave out. File_4 has the W2 prefix but ends in .bi3 and appears in no firmware case, while
// design.jb3 and the upper-case DESIGN.JBC both count as Altera files. Expected lists keep the
// order of these numbers.
const std::vector<std::string> kRecent = {"File_0=/fw/J2_W2_1_2_240101.bin",
                                          "File_1=/fw/W2_1_2_240101.bin",
                                          "File_2=/fw/J1_1_2_240101.bin",
                                          "File_3=/fw/HRX_1_2.bin",
                                          "File_4=/fw/W2_1_2_240101.bi3",
                                          "File_5=/fw/design.dat",
                                          "File_6=/fw/design.jb3",
                                          "File_7=/fw/DESIGN.JBC",
                                          "FileCount=8"};

TEST_F(MainFormFiles, RecentFilesThatFitTheFunctionDeviceAndFilter) {
  WriteSettings(kRecent);
  Start(kProfiTitle);
  const struct {
    const char* function;
    const char* connection;
    bool hrx;
    uint8_t fpga_type;
    QStringList items;
    std::vector<std::string> exts;
  } cases[] = {
      {"RbFirmware", "RbBoth", false, 0, {"/fw/J2_W2_1_2_240101.bin"}, {".bin"}},
      {"RbFirmware",
       "RbUSB",
       false,
       0,
       {"/fw/J2_W2_1_2_240101.bin", "/fw/W2_1_2_240101.bin"},
       {".bin"}},
      {"RbFirmware",
       "RbLAN",
       false,
       0,
       {"/fw/J2_W2_1_2_240101.bin", "/fw/J1_1_2_240101.bin"},
       {".bin"}},
      {"RbFirmware", "RbUSB", true, 0, {"/fw/HRX_1_2.bin"}, {".bin"}},
      {"RbFpga",
       "RbUSB",
       false,
       QV_FPGA_Altera,
       {"/fw/design.jb3", "/fw/DESIGN.JBC"},
       {".jbc", ".jb3"}},
      {"RbFpga", "RbUSB", false, QV_FPGA_MicroSemi, {"/fw/design.dat"}, {".dat", ".da3"}},
      {"RbFpga",
       "RbLAN",
       false,
       QV_FPGA_unknown,
       {"/fw/design.dat", "/fw/design.jb3", "/fw/DESIGN.JBC"},
       {".jbc", ".dat", ".jb3", ".da3"}},
      {"RbConfig", "RbUSB", false, 0, {}, {}},
      {"RbFactory", "RbBoth", false, 0, {}, {}},
  };
  // One window serves all cases, so each one also shows that nothing of the previous device or
  // function remains in the list.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.connection);
    fake_->hrx = c.hrx;
    fake_->fpga_info.FpgaType = c.fpga_type;
    Choose(c.function, c.connection);
    // The list depends on the filter selected for the dialog, so the filter is brought up to date
    // before the list is rebuilt. Without these calls the new fake_ values might not be seen when
    // the radio buttons did not change.
    Main().UpdateFileFilter();
    Main().UpdateComboFile();
    // For configuration and factory both the list and the extensions must be empty, even though
    // the recent files still hold eight names.
    EXPECT_EQ(ComboItems(), c.items);
    EXPECT_EQ(Combo()->currentIndex(), -1);  // nobody chose one yet
    EXPECT_EQ(Main().FileExts(), c.exts);
  }
}

TEST_F(MainFormFiles, TheFilterFollowsTheDeviceAndStartsAtItsSpecificPart) {
  Start(kProfiTitle);
  // The start-up's choice of firmware over both sides set the filter already.
  EXPECT_EQ(Main().OpenDialog().Filter.rfind("J2_W2-Binary", 0), 0u) << Main().OpenDialog().Filter;
  // An HRX device decides the filter even with both sides chosen. Over the LAN alone, a missing
  // board gives the general LAN filter, a J1 board gives J1 and another board gives J2.
  const struct {
    const char* connection;
    bool hrx, lan_device, j1;
    const char* starts;
  } cases[] = {
      {"RbUSB", false, false, false, "W2-Binary"},  {"RbBoth", true, false, false, "HRX-Binary"},
      {"RbLAN", false, false, false, "LAN-Binary"}, {"RbLAN", false, true, true, "J1-Binary"},
      {"RbLAN", false, true, false, "J2-Binary"},   {"RbBoth", false, true, false, "J2_W2-Binary"}};
  for (const auto& c : cases) {
    fake_->hrx = c.hrx;
    fake_->has_device[upp_LAN] = c.lan_device;
    fake_->j1 = c.j1;
    Choose("RbFirmware", c.connection);
    Main().UpdateFileFilter();
    // rfind with position 0 can match only at the start, so this is a prefix test: the specific
    // filter has to come first and the general one after it.
    EXPECT_EQ(Main().OpenDialog().Filter.rfind(c.starts, 0), 0u) << Main().OpenDialog().Filter;
    // The index counts from 1, so 1 is the specific filter at the front and 2 would be the entry
    // after it.
    EXPECT_EQ(Main().OpenDialog().FilterIndex, 1);
    EXPECT_EQ(Main().OpenDialog().DefaultExt, "bin");
  }
  // Configuration keeps what the dialog had.
  const std::string before = Main().OpenDialog().Filter;
  // Configuration has no file of its own, so the filter of the last firmware case has to survive
  // the update unchanged.
  Choose("RbConfig", "RbUSB");
  Main().UpdateFileFilter();
  EXPECT_EQ(Main().OpenDialog().Filter, before);
}

TEST_F(MainFormFiles, BrowsePutsTheFileFirstAndChoosesItOnlyWhenItFits) {
  WriteSettings({"FileCount=1", "File_0=/fw/W2_1_2_230101.bin"});
  Start(kProfiTitle);
  Choose("RbFirmware", "RbUSB");
  Main().UpdateFileFilter();
  // The answer is queued before the click because the chooser is asked while BtnBrowseClick runs.
  files_.AnswerNext(QString("/new/J1_1_2_230101.bin"));
  Main().BtnBrowseClick();
  ASSERT_EQ(files_.requests.size(), 1u);
  // The second browse adds to requests, which may move its elements, so this reference is read
  // only before it and the later request is indexed afresh.
  const TFileDialogRequest& r = files_.requests[0].request;
  // Entries are separated by two semicolons, and the last parentheses of an entry hold its
  // patterns, separated by spaces. The first entry's description has parentheses of its own, so
  // the patterns follow in a second pair.
  EXPECT_EQ(r.Filter, "W2-Binary (W2_*.bin/*.bi3) (W2_*.bin W2_*.bi3);;ESP-Binary (*.bin *.bi3)");
  EXPECT_EQ(r.SelectedFilter, "W2-Binary (W2_*.bin/*.bi3) (W2_*.bin W2_*.bi3)");
  EXPECT_EQ(r.DefaultSuffix, "bin");
  EXPECT_EQ(r.Folder, "/fw");  // the folder of the most recent file
  // The refused file still goes to the front of the recent files. That list records what was
  // browsed, while the combo box shows the part of it that fits.
  EXPECT_EQ(Main().Files(),
            (std::vector<std::string>{"/new/J1_1_2_230101.bin", "/fw/W2_1_2_230101.bin"}));
  // The J1 file does not fit the USB side: refused, and no other file chosen in its place.
  EXPECT_EQ(ComboItems(), QStringList{"/fw/W2_1_2_230101.bin"});
  EXPECT_EQ(Combo()->currentIndex(), -1);
  EXPECT_THAT(fake_->Calls("SetFWFileName"), IsEmpty());
  EXPECT_EQ(ListLines().back(), "File name does not match. Needed: *W2_*.bin");

  // The user switches to the general filter: every .bin file fits from now on.
  files_.ChooseFilterNext("ESP-Binary (*.bin *.bi3)");
  // This file is already among the recent files, in second place. Browsing it again tests both the
  // move to the front and the acceptance under the general filter.
  files_.AnswerNext(QString("/fw/W2_1_2_230101.bin"));
  Main().BtnBrowseClick();
  EXPECT_EQ(Main().OpenDialog().FilterIndex, 2);
  // The dialog opens on the most recent file, which is the one refused a moment ago.
  EXPECT_EQ(files_.requests[1].request.FileName, "/new/J1_1_2_230101.bin");
  EXPECT_EQ(ComboItems(), QStringList({"/fw/W2_1_2_230101.bin", "/new/J1_1_2_230101.bin"}));
  EXPECT_EQ(Main().Files().size(), 2u);  // moved, not repeated
  // It fits: the browsed file is chosen and handed over.
  EXPECT_EQ(Combo()->currentIndex(), 0);
  // The second argument is 0 for a single side and 1 when both boards are chosen, as the cases
  // with RbBoth show.
  EXPECT_THAT(fake_->Calls("SetFWFileName"), ElementsAre("SetFWFileName(/fw/W2_1_2_230101.bin,0)"));

  // Cancel changes nothing.
  fake_->ClearCalls();
  // An empty optional is the chooser's cancel. The calls were cleared just before, so any call
  // found afterwards would come from the cancelled browse.
  files_.AnswerNext(std::nullopt);
  Main().BtnBrowseClick();
  EXPECT_EQ(ComboItems().size(), 2);
  EXPECT_THAT(fake_->Calls("SetFWFileName"), IsEmpty());
  // The settings are read after the program has ended, so the check covers what a complete run
  // leaves on disk. fake_ is null from here on.
  CloseAndEnd();
  for (const char* line : {"\nFileCount=2\n", "\nFile_0=/fw/W2_1_2_230101.bin\n",
                           "\nFile_1=/new/J1_1_2_230101.bin\n"}) {
    // The line breaks around each text make it match a whole line, so FileCount=2 cannot match
    // FileCount=20. The one put before the file's text lets its first line match as well.
    EXPECT_THAT("\n" + SettingsText(), ::testing::HasSubstr(line));
  }
}

// A browsed file the list leaves out is refused as a chosen file is: the recent files get it
// first, nothing stays chosen (the file chosen before neither), Start is off, and the error
// says what the name needs.
TEST_F(MainFormFiles, ABrowsedFileThatDoesNotFitIsRefusedAndNothingStaysChosen) {
  const struct {
    const char* function;
    const char* connection;
    uint8_t fpga_type;
    const char* fitting;  // a recent file that fits, chosen before the browse
    const char* browsed;
    const char* needed;
  } cases[] = {
      // The FPGA function's file in the firmware dialog.
      {"RbFirmware", "RbUSB", 0, "/fw/W2_1_2_230101.bin", "/fpga/design.dat", "*.bin"},
      {"RbFirmware", "RbUSB", 0, "/fw/W2_1_2_230101.bin", "/new/J2_1_2_230101.bin", "*W2_*.bin"},
      {"RbFirmware", "RbBoth", 0, "/fw/J2_W2_1_2_230101.bin", "/new/W2_1_2_230101.bin",
       "J2_W2_*.bin"},
      // The board code without its "_" passes the name check, not the list.
      {"RbFirmware", "RbUSB", 0, "/fw/W2_1_2_230101.bin", "/new/firmw2.bin", "*W2_*.bin"},
      {"RbFpga", "RbUSB", QV_FPGA_MicroSemi, "/fw/design.dat", "/new/design.jbc", "*.dat"},
      {"RbFpga", "RbUSB", QV_FPGA_unknown, "/fw/design.dat", "/new/design.txt",
       "*.jbc;*.dat;*.jb3;*.da3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.connection + " " + c.browsed);
    // Each case is a complete run of the program with its own settings file, which has to be
    // written before Start for the list to contain the fitting file.
    WriteSettings({"FileCount=1", std::string("File_0=") + c.fitting});
    Start(kProfiTitle);
    fake_->fpga_info.FpgaType = c.fpga_type;
    Choose(c.function, c.connection);
    fake_->has_device[upp_USB] = true;
    fake_->has_device[upp_LAN] = true;
    // Read as the user's choice reads them: a run on both boards needs both read.
    Main().CheckNewDevice(upp_USB);
    Main().CheckNewDevice(upp_LAN);
    Main().UpdateFileFilter();
    Main().UpdateComboFile();
    Combo()->setCurrentIndex(0);
    Main().ComboFileChange();
    // Start has to be enabled here, or finding it disabled after the browse would prove nothing.
    ASSERT_TRUE(Ctl<QPushButton>("BtnStart")->isEnabled()) << "the fitting file is chosen";
    // Accepting the fitting file has already reached the engine. Clearing the calls and boxes
    // leaves those of the browse alone for the checks below.
    fake_->ClearCalls();
    prompter_.Clear();

    files_.AnswerNext(QString(c.browsed));
    Main().BtnBrowseClick();
    // As with an accepted file, the browsed name comes first and the earlier one moves to second
    // place.
    EXPECT_EQ(Main().Files(), (std::vector<std::string>{c.browsed, c.fitting}));
    EXPECT_EQ(ComboItems(), QStringList{c.fitting});
    EXPECT_EQ(Combo()->currentIndex(), -1);
    EXPECT_FALSE(Ctl<QPushButton>("BtnStart")->isEnabled());
    const QString message = QString("File name does not match. Needed: ") + c.needed;
    auto* list = Ctl<TMessageListWidget>("ListBox");
    ASSERT_GT(list->count(), 0);
    EXPECT_EQ(list->item(list->count() - 1)->text(), message);
    EXPECT_EQ(list->Kind(list->count() - 1), 3);
    // One error box and no question: a J2 file for the USB side would bring a question in
    // CheckFilename, but a browsed file that the list leaves out is refused outright.
    EXPECT_EQ(prompter_.Errors(), std::vector<QString>{message});
    EXPECT_THAT(prompter_.Texts(test::RecordingPrompter::Kind::Question), IsEmpty());
    // Nothing else reached the engine.
    EXPECT_THAT(fake_->Calls("SetFWFileName"), IsEmpty());
    EXPECT_THAT(fake_->Calls("SetFpgaFileName"), IsEmpty());
    // Ends the run before the next case writes its settings. Otherwise Start would build the new
    // windows while the old ones still existed, because the assignment destroys the old ones last.
    CloseAndEnd();
  }
}

TEST_F(MainFormFiles, ChoosingFromTheListChecksTheFileOnceAndAOneEntryListAgain) {
  WriteSettings({"FileCount=2", "File_0=/fw/W2_1_2_230101.bin", "File_1=/fw/J2_W2_1_2_230101.bin"});
  Start(kProfiTitle);
  Choose("RbFirmware", "RbUSB");
  Main().UpdateComboFile();
  ASSERT_EQ(Combo()->count(), 2);
  Combo()->setCurrentIndex(1);
  // activated is the signal of a user's pick, and setCurrentIndex does not emit it, so the test
  // sends it by hand after moving the index.
  emit Combo()->activated(1);
  emit Combo()->activated(1);  // the same entry again: no new check with two entries
  EXPECT_THAT(fake_->Calls("SetFWFileName"),
              ElementsAre("SetFWFileName(/fw/J2_W2_1_2_230101.bin,0)"));
  // With both sides chosen only the J2_W2 file fits, so the two entries shrink to one.
  Choose("RbFirmware", "RbBoth");
  Main().UpdateComboFile();
  ASSERT_EQ(Combo()->count(), 1);
  fake_->ClearCalls();
  Combo()->setCurrentIndex(0);
  emit Combo()->activated(0);
  // With a single entry the user cannot pick another and come back, so repeating the pick has to
  // check the file again. That gives two equal calls here, against one with two entries.
  emit Combo()->activated(0);  // one entry: a click chooses it again
  EXPECT_THAT(fake_->Calls("SetFWFileName"),
              ElementsAre("SetFWFileName(/fw/J2_W2_1_2_230101.bin,1)",
                          "SetFWFileName(/fw/J2_W2_1_2_230101.bin,1)"));
}

// One row of the name check: the device and choice going in, then everything the check may leave
// behind. An accepted file appears in handed with its path, a refused one as an empty name, so the
// engine does not keep an earlier file. The flag after the comma is 1 with both sides chosen.
struct CheckCase {
  const char* what;
  const char* function;
  const char* connection;
  bool hrx, j1;
  const char* file;
  std::optional<bool> answer;  // the question's answer, when one is asked
  bool result;
  const char* question;  // nullptr: no question
  const char* message;   // the kind-3 line, nullptr: none
  const char* handed;    // SetFWFileName's argument
};

TEST_F(MainFormFiles, TheNameCheckAsksRefusesOrHandsTheFileOver) {
  Start(kProfiTitle);
  // A wrong extension, or a file that is not combined when both boards are chosen, is refused
  // without a question. A wrong board code asks first: j2_1_32_240517.bin over USB is handed over
  // after yes and refused after no. Letter case does not matter, and the code may stand in the
  // folder: /fw/w2/j2_1_32_240517.bin passes for USB unasked.
  const CheckCase cases[] = {
      {"bi3 is no firmware file", "RbFirmware", "RbUSB", false, false, "/fw/W2_1_32_240517.bi3",
       std::nullopt, false, nullptr, "File name does not match. Needed: *.bin",
       "SetFWFileName(,0)"},
      {"a USB file", "RbFirmware", "RbUSB", false, false, "/fw/w2_1_32_240517.bin", std::nullopt,
       true, nullptr, nullptr, "SetFWFileName(/fw/w2_1_32_240517.bin,0)"},
      {"a LAN file for USB, taken", "RbFirmware", "RbUSB", false, false, "/fw/j2_1_32_240517.bin",
       true, true, "*W2_*.bin", nullptr, "SetFWFileName(/fw/j2_1_32_240517.bin,0)"},
      {"a LAN file for USB, refused", "RbFirmware", "RbUSB", false, false, "/fw/j2_1_32_240517.bin",
       false, false, "*W2_*.bin", "File name does not match. Needed: *W2_*.bin",
       "SetFWFileName(,0)"},
      {"the board's folder", "RbFirmware", "RbUSB", false, false, "/fw/w2/j2_1_32_240517.bin",
       std::nullopt, true, nullptr, nullptr, "SetFWFileName(/fw/w2/j2_1_32_240517.bin,0)"},
      {"both need a combined file", "RbFirmware", "RbBoth", false, false, "/fw/J2_1_32_240517.bin",
       std::nullopt, false, nullptr, "File name does not match. Needed: J2_W2_*.bin",
       "SetFWFileName(,1)"},
      {"a combined file", "RbFirmware", "RbBoth", false, false, "/fw/J2_W2_1_32_240517.bin",
       std::nullopt, true, nullptr, nullptr, "SetFWFileName(/fw/J2_W2_1_32_240517.bin,1)"},
      {"a J1 board", "RbFirmware", "RbLAN", false, true, "/fw/j2_1.bin", false, false, "*J1_*.bin",
       "File name does not match. Needed: *J1_*.bin", "SetFWFileName(,0)"},
      {"another LAN board", "RbFirmware", "RbLAN", false, false, "/fw/W2_1.bin", true, true,
       "*J2_*.bin", nullptr, "SetFWFileName(/fw/W2_1.bin,0)"},
      {"an HRX device", "RbFirmware", "RbBoth", true, false, "/fw/W2_1.bin", false, false,
       "*HRX*.bin", "File name does not match. Needed: *HRX*.bin", "SetFWFileName(,1)"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->hrx = c.hrx;
    fake_->j1 = c.j1;
    Choose(c.function, c.connection);
    // The same window runs all rows, so list, boxes and calls are emptied first. The exact
    // comparisons below depend on it.
    Ctl<TMessageListWidget>("ListBox")->clear();
    prompter_.Clear();
    fake_->ClearCalls();
    // Queued after the clear and before the check, which asks its question while it runs. Rows
    // without an answer expect no question.
    if (c.answer) prompter_.AnswerNext(*c.answer);
    Put(c.file);
    EXPECT_EQ(Main().CheckFilename(true), c.result);
    const auto questions = prompter_.Texts(test::RecordingPrompter::Kind::Question);
    if (c.question) {
      ASSERT_EQ(questions.size(), 1u);
      EXPECT_EQ(questions[0].toStdString(), std::string("File name may not match. Needed: ") +
                                                c.question + "\r\nDo you want to continue?");
    } else {
      EXPECT_TRUE(questions.empty());
    }
    if (c.message) {
      EXPECT_EQ(ListLines(), QStringList{c.message});
      EXPECT_EQ(prompter_.Errors(), std::vector<QString>{c.message});
    } else {
      EXPECT_TRUE(ListLines().isEmpty()) << ListLines().join("|").toStdString();
    }
    // A refusal also takes back the choice in the combo box; an accepted file stays selected at
    // index 0.
    EXPECT_EQ(Combo()->currentIndex(), c.result ? 0 : -1);
    EXPECT_THAT(fake_->Calls("SetFWFileName"), ElementsAre(c.handed));
    // The window must not be left busy on any of these paths, because a busy window makes
    // CheckFilename return true without checking.
    EXPECT_FALSE(Main().Busy());
  }
}

TEST_F(MainFormFiles, WithoutQuestionsOnlyTheLogHearsOfARefusal) {
  // The log settings have to be in the file before the program starts. Without them there may be
  // no log lines to count.
  WriteSettings(test::kLogOn);
  Start(kProfiTitle);
  Choose("RbFirmware", "RbUSB");
  Put("/fw/W2_1.bi3");
  EXPECT_FALSE(Main().CheckFilename(false));
  // With questions allowed this name would be asked about. With false there is nobody to answer,
  // and the doubt counts as a refusal.
  Put("/fw/J2_1.bin");
  EXPECT_FALSE(Main().CheckFilename(false));
  EXPECT_TRUE(prompter_.boxes.empty());
  // These two lines come from the start of the program; neither refusal has added to them.
  EXPECT_EQ(ListLines(), QStringList({"USB: -", "LAN: -"}));
  EXPECT_EQ(LogCount("ERROR: TMainForm.CheckFilename: File name does not match. Needed: *.bin"), 1)
      << LogDump();
  // The two log texts differ: the doubtful name is logged without a colon after CheckFilename and
  // with "may not match". LogCount compares the start of a line, so both must be written exactly.
  EXPECT_EQ(LogCount("ERROR: TMainForm.CheckFilename File name may not match. Needed: *W2_*.bin"),
            1)
      << LogDump();
  EXPECT_EQ(Combo()->currentIndex(), -1);
}

TEST_F(MainFormFiles, TheEngineCanRefuseAFileAndABusyWindowChecksNothing) {
  Start(kProfiTitle);
  Choose("RbFirmware", "RbUSB");
  // The name fits the USB side, so the refusal can come only from the engine's result. The choice
  // is taken back just as for a wrong name.
  fake_->fw_file_result = -8;
  Put("/fw/W2_1.bin");
  EXPECT_FALSE(Main().CheckFilename(true));
  EXPECT_EQ(Combo()->currentIndex(), -1);

  fake_->ClearCalls();
  // This name would be refused in an idle window, so a result of true shows that the busy window
  // skipped the check.
  Put("/fw/W2_1.bi3");
  Main().SetBusy(true);
  EXPECT_TRUE(Main().CheckFilename(true));
  // The skipped check must also leave the busy state alone, since it belongs to whoever set it.
  EXPECT_TRUE(Main().Busy());
  EXPECT_TRUE(fake_->Calls("SetFWFileName").empty());
  // Left busy, the remaining checks would return true for the wrong reason.
  Main().SetBusy(false);

  // Nothing chosen, or a function without a file: nothing to check.
  Combo()->setCurrentIndex(-1);
  EXPECT_TRUE(Main().CheckFilename(true));
  Choose("RbConfig", "RbUSB");
  Put("/fw/W2_1.bi3");
  EXPECT_TRUE(Main().CheckFilename(true));
  // The calls were last cleared before the busy check, so this covers the empty choice and the
  // configuration function together.
  EXPECT_TRUE(fake_->Calls("SetFWFileName").empty());
}

TEST_F(MainFormFiles, FpgaFilesByTheDevicesType) {
  Start(kProfiTitle);
  fake_->fpga_info.FpgaType = QV_FPGA_Altera;
  Choose("RbFpga", "RbUSB");
  Main().UpdateFileFilter();
  Main().UpdateComboFile();
  // The same file is used for both device types. It is refused for Altera, where the engine gets
  // an empty name, and accepted for MicroSemi once the filter has followed the new type.
  Put("/fw/design.dat");
  EXPECT_FALSE(Main().CheckFilename(true));
  EXPECT_EQ(ListLines().last(), "File name does not match. Needed: *.jbc");
  EXPECT_THAT(fake_->Calls("SetFpgaFileName"), ElementsAre("SetFpgaFileName()"));

  fake_->fpga_info.FpgaType = QV_FPGA_MicroSemi;
  Main().UpdateFileFilter();
  Main().UpdateComboFile();
  fake_->ClearCalls();
  Put("/fw/design.dat");
  EXPECT_TRUE(Main().CheckFilename(true));
  EXPECT_THAT(fake_->Calls("SetFpgaFileName"), ElementsAre("SetFpgaFileName(/fw/design.dat)"));
  EXPECT_EQ(Combo()->currentIndex(), 0);

  // A file the engine cannot use leaves no choice.
  fake_->accept_fpga_file = [](const std::string&) { return false; };
  EXPECT_FALSE(Main().CheckFilename(true));
  EXPECT_EQ(Combo()->currentIndex(), -1);
}

// The engine takes FPGA files by their lower-case extensions only; the name checks pass any.
TEST_F(MainFormFiles, TheEnginesRefusalOfAnUpperCaseFpgaExtensionIsSaid) {
  const std::string upper = dir_.File("DESIGN.DAT");
  const std::string lower = dir_.File("design.dat");
  // A file the engine reads as a DAT image, so that only the extension can be refused.
  for (const std::string& f : {upper, lower})
    std::ofstream(f) << test::MakeDatImage(0x22111721, 500, 7);
  // The real engine replaces the scripted one and fake_ stays null, so the outcome is read from
  // the window alone.
  StartWithEngine(kProfiTitle);
  Choose("RbFpga", "RbUSB");
  auto* list = Ctl<TMessageListWidget>("ListBox");
  Put(QString::fromStdString(upper));
  EXPECT_FALSE(Main().CheckFilename(true));
  EXPECT_EQ(Combo()->currentIndex(), -1);
  ASSERT_FALSE(ListLines().isEmpty());
  EXPECT_EQ(ListLines().last().toStdString(),
            "FPGA file " + upper + " not accepted: the extension must be lower case");
  // The engine's refusal is a line of kind 4, whereas a name that does not match gives kind 3.
  EXPECT_EQ(list->Kind(list->count() - 1), 4);

  // The count is taken before the second file so that its acceptance can be shown to add no line.
  const int lines = list->count();
  Put(QString::fromStdString(lower));
  EXPECT_TRUE(Main().CheckFilename(true));
  EXPECT_EQ(Combo()->currentIndex(), 0);
  EXPECT_EQ(list->count(), lines);
}

TEST_F(MainFormFiles, FpgaFileInformationGoesToTheLabelsAndTheFpgaMessages) {
  Start(kProfiTitle);
  Choose("RbFpga", "RbUSB");
  // The scripted engine's report: the text lines go to the messages window, and the separate
  // fields below fill the labels.
  fake_->fpga_file_info =
      std::vector<std::string>{"Header    ---", "Device ID:               0x0F8531CF"};
  fake_->fpga_info.FileKind = 3;
  fake_->fpga_info.FileDeviceID = "0F8531CF";
  fake_->fpga_info.FileUserCode = "220912.01";
  Put("/fw/design.dat");
  Main().BtnFileInfoClick();
  EXPECT_THAT(fake_->Calls("GetFpgaFileInfo"), ElementsAre("GetFpgaFileInfo(/fw/design.dat)"));
  EXPECT_EQ(Ctl<QLabel>("LblFileFPGAtype")->text(), "MicroSemi");
  EXPECT_EQ(Ctl<QLabel>("LblFileDeviceID")->text(), "0F8531CF");
  EXPECT_EQ(Ctl<QLabel>("LblFileUserCode")->text(), "220912.01");
  EXPECT_EQ(FpgaMessages(),
            QStringList({"*************************************************************",
                         "FPGA file infos (/fw/design.dat):", "Header    ---",
                         "Device ID:               0x0F8531CF"}));
  auto* list = test::FindControl<TMessageListWidget>(&Windows().MessagesForm, "ListBox");
  // Index 1 is the heading with the file's name, just below the row of stars.
  EXPECT_EQ(list->Kind(1), 2);
  EXPECT_TRUE(Windows().MessagesForm.isVisible());

  // Sets the labels back first, so that the last check can tell labels left alone from labels
  // filled again.
  Main().ClearFileInfo();
  EXPECT_EQ(Ctl<QLabel>("LblFileDeviceID")->text(), "unknown");
  fake_->fpga_file_info.reset();
  // Hidden so that finding it visible afterwards proves that the failed request shows the window
  // too.
  Windows().MessagesForm.hide();
  Main().BtnFileInfoClick();
  EXPECT_EQ(FpgaMessages().last(), "No FPGA file infos for file /fw/design.dat");
  EXPECT_EQ(list->Kind(list->count() - 1), 5);
  EXPECT_TRUE(Windows().MessagesForm.isVisible());
  // fake_ still holds the device ID 0F8531CF, but without a report the window must not copy it to
  // the label.
  EXPECT_EQ(Ctl<QLabel>("LblFileDeviceID")->text(), "unknown");
}

TEST_F(MainFormFiles, TheFileGroupsHeightFollowsTheFpgaPanel) {
  Start(kProfiTitle);
  auto* group = Ctl<QGroupBox>("GbFile");
  auto* panel = Ctl<QWidget>("PnlFileFpga");
  Main().UpdateFileGroupHeight();
  // While the panel is hidden the group ends 20 pixels below the panel's top edge. Once shown, the
  // panel's own height is added, so the margin stays the same.
  EXPECT_EQ(group->height(), panel->y() + 20);
  panel->show();
  Main().UpdateFileGroupHeight();
  EXPECT_EQ(group->height(), panel->y() + panel->height() + 20);
}

// Outside the professional edition the list stays empty, so these checks are not reached from
// the window; they still hold.
TEST_F(MainFormFiles, TheStandardEditionChecksTheFileNameAndTheBoardsVersion) {
  // The version goes in through the setup callback because Start already runs the program's start,
  // and fake_ is not available to the test before it returns.
  Start(kStandardTitle, [](FakeUploader& f) {
    f.version[upp_USB].Major = 1;
    f.version[upp_USB].Minor = 32;
    f.version[upp_USB].DateText = "24-05-17";
    f.version[upp_USB].FirmwareText = "1.32 2024-05-17";
  });
  auto* list = Ctl<TMessageListWidget>("ListBox");
  // The last six digits are read as year, month and day: 221231 gives year 22, which is refused.
  // The file has not passed the check, so the engine gets an empty name.
  Put("/fw/J2_W2_1_32_221231.bin");
  EXPECT_FALSE(Main().CheckFilename(true));
  EXPECT_EQ(ListLines().last(), "Filename format error: Invalid date year 22");
  EXPECT_EQ(list->Kind(list->count() - 1), 3);
  EXPECT_EQ(Combo()->currentIndex(), -1);
  EXPECT_THAT(fake_->Calls("SetFWFileName"), ElementsAre("SetFWFileName(,1)"));

  fake_->ClearCalls();
  // Version 1_32 and date 240517 equal the board's 1.32 and 24-05-17, so the file counts as loaded
  // already. Unlike the date error, this comes after the engine has received the name, and the
  // line has kind 1.
  Put("/fw/J2_W2_1_32_240517.bin");
  EXPECT_FALSE(Main().CheckFilename(true));
  EXPECT_EQ(ListLines().last(), "Firmware already loaded: 1.32 2024-05-17");
  EXPECT_EQ(list->Kind(list->count() - 1), 1);
  EXPECT_THAT(fake_->Calls("SetFWFileName"),
              ElementsAre("SetFWFileName(/fw/J2_W2_1_32_240517.bin,1)"));

  // Only the minor version differs from the board's, 33 against 32, and that is enough for the
  // file to pass.
  Put("/fw/J2_W2_1_33_240517.bin");
  EXPECT_TRUE(Main().CheckFilename(true));

  // Over the LAN the LAN board's name passes the name check and the date decides.
  Ctl<QRadioButton>("RbLAN")->setChecked(true);
  // The date has four digits where the accepted names have six, so the message quotes it whole
  // instead of naming the year.
  Put("/fw/j2_1_32_2405.bin");
  EXPECT_FALSE(Main().CheckFilename(true));
  EXPECT_EQ(ListLines().last(), "Filename format error: Invalid date 2405");
}

// ---- The converted filters in Qt's own file dialog -----------------------------------------

// The files a non-native dialog lists under the name filter it has selected.
QStringList Listed(QFileDialog& dialog, const QStringList& expected) {
  // listView is the object name Qt gives the list in its own dialog. A native dialog has no such
  // child, and the returned text then makes the comparison fail with a readable reason.
  auto* view = dialog.findChild<QListView*>("listView");
  if (view == nullptr) return {"no list view"};
  QStringList names;
  QElapsedTimer timer;
  timer.start();
  do {
    // Qt reads the folder in the background and filters as events arrive, so the list is polled
    // with the event loop running. The loop ends as soon as the names agree. After five seconds it
    // returns what is there, and the caller's comparison shows the difference.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    names.clear();
    // Read again in every round, because the root can change while the dialog is still loading the
    // folder.
    const QModelIndex root = view->rootIndex();
    for (int r = 0; r < view->model()->rowCount(root); ++r) {
      names << view->model()->index(r, 0, root).data().toString();
    }
    // The view has its own sort order, so both sides are compared sorted; the caller sorts
    // expected the same way.
    names.sort();
  } while (names != expected && timer.elapsed() < 5000);
  return names;
}

TEST_F(MainFormFiles, EachConvertedFilterListsExactlyItsFiles) {
  // The names include near misses for the patterns: combined names with and without a part in the
  // middle, both firmware extensions for each board, a plain a.bin, and files such as README that
  // no specific filter should list.
  const QStringList files = {"HRX_a.bin",   "H3_a.bin",    "a.bin",         "b.bi3",
                             "J2_W2_a.bin", "J2_W2_a.bi3", "J2_x_W2_a.bin", "J2_x_W2_a.bi3",
                             "J1_a.bin",    "J1_a.bi3",    "J2_a.bin",      "J2_a.bi3",
                             "W2_a.bin",    "W2_a.bi3",    "a.jbc",         "a.jb3",
                             "a.dat",       "a.txt",       "README"};
  for (const QString& f : files) {
    // The files only need to exist. This test starts no window, whose settings file and Debug
    // folder would land in the same place and could appear in the listings.
    std::ofstream(dir_.File(f.toStdString())) << "x";
  }
  // The loops ask for 18 firmware combinations and 3 FPGA types. Many give the same text, and the
  // set keeps one of each, so 21 requests come down to 9 filters.
  std::set<std::string> filters;
  for (uint8_t connection : {con_Both, con_LAN, con_USB}) {
    for (TLanBoardKind lan : {TLanBoardKind::None, TLanBoardKind::J1, TLanBoardKind::Other}) {
      for (bool hrx : {false, true}) {
        filters.insert(FileFilterFor(ft_firmware, true, hrx, connection, lan, 0)->Filter);
      }
    }
  }
  for (uint8_t type :
       {uint8_t{QV_FPGA_unknown}, uint8_t{QV_FPGA_Altera}, uint8_t{QV_FPGA_MicroSemi}}) {
    filters.insert(FileFilterFor(ft_fpga, true, false, con_USB, TLanBoardKind::None, type)->Filter);
  }
  EXPECT_EQ(filters.size(), 9u);
  // Through the program's own file dialog: each description shows once, as written, and each
  // filters by its own patterns.
  int filter_number = 0;
  for (const std::string& filter : filters) {
    const QString qt = QString::fromStdString(ToQtFilter(filter));
    // The filter's descriptions and pattern groups, in order.
    QStringList descriptions;
    std::vector<std::string> groups;
    // The fields alternate between description and patterns: A|*.x;*.y|B|*.z gives the
    // descriptions A and B and the groups *.x;*.y and *.z. At the last field bar is npos, and
    // substr then takes the rest of the text.
    for (size_t start = 0, i = 0;; ++i) {
      const size_t bar = filter.find('|', start);
      const std::string field = filter.substr(start, bar - start);
      if (i % 2 == 1) {
        groups.push_back(field);
      } else {
        descriptions << QString::fromStdString(field);
      }
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    const QStringList names = qt.split(";;");
    ASSERT_EQ(names.size(), static_cast<int>(groups.size())) << filter;
    // Varies which entry is in use when the dialog closes: with two entries, filter 0 leaves with
    // the first, filter 1 with the second and filter 2 with the first again.
    const int leave_with = filter_number % static_cast<int>(names.size());
    QString leave_file;
    TFileDialogRequest request;
    request.Folder = QString::fromStdString(dir_.Path());
    request.Filter = qt;
    QString chosen_filter;
    request.ChosenFilter = &chosen_filter;
    // Set up before OpenFile, which blocks until the dialog closes. The lambda works on locals by
    // reference, and they all outlive that call.
    test::AnswerModal([&](QWidget* w) {
      auto* dialog = qobject_cast<QFileDialog*>(w);
      ASSERT_NE(dialog, nullptr);
      auto* shown = test::FindControl<QComboBox>(dialog, "fileTypeCombo");
      QStringList texts;
      for (int i = 0; i < shown->count(); ++i) texts << shown->itemText(i);
      EXPECT_EQ(texts, descriptions) << filter;
      for (int g = 0; g < names.size(); ++g) {
        SCOPED_TRACE(names[g].toStdString());
        QStringList expected;
        for (const QString& f : files) {
          const std::string name = f.toStdString();
          bool match = false;
          // Works out the expected files from the original patterns with fnmatch, independently of
          // Qt's matching. A file belongs to the group when at least one of its patterns matches,
          // and fnmatch returns 0 for a match.
          for (size_t start = 0;;) {
            const size_t semi = groups[g].find(';', start);
            const std::string pattern = groups[g].substr(start, semi - start);
            match |= fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
            if (semi == std::string::npos) break;
            start = semi + 1;
          }
          if (match) expected << f;
        }
        expected.sort();
        dialog->selectNameFilter(names[g]);
        EXPECT_EQ(shown->currentText(), descriptions[g]);
        EXPECT_EQ(Listed(*dialog, expected), expected);
        // Remembers a file that the closing filter really lists, so that the dialog can open it by
        // name.
        if (g == leave_with && !expected.isEmpty()) leave_file = expected.first();
      }
      // The user picks a file it lists and opens it.
      dialog->selectNameFilter(names[leave_with]);
      QTest::keyClicks(test::FindControl<QLineEdit>(dialog, "fileNameEdit"), leave_file);
      test::FindControl<QDialogButtonBox>(dialog, "buttonBox")
          ->button(QDialogButtonBox::Open)
          ->click();
      if (dialog->isVisible()) dialog->reject();  // failed below, not hung
    });
    // Runs the dialog and the lambda above, and returns once Open or the fallback reject has
    // closed it. A rejected dialog yields no file, so the comparison below fails.
    const std::optional<QString> chosen = TQtFileChooser().OpenFile(nullptr, request);
    EXPECT_EQ(chosen, QString::fromStdString(dir_.File(leave_file.toStdString()))) << filter;
    // The filter in use as it was given: the browse finds its index by it.
    EXPECT_EQ(chosen_filter, names[leave_with]) << filter;
    ++filter_number;
  }
}

}  // namespace
}  // namespace qv
