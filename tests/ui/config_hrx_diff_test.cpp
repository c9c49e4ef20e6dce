// The HRX variant's configuration window and the list of differences to the partner board.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableWidget>
#include <functional>
#include <string>

#include "tests/ui/config_test_aids.h"
#include "ui/app_settings.h"
#include "ui/config_form_diff.h"
#include "ui/config_form_hrx.h"

namespace qv {
namespace {

using test::IsNormal;
using test::IsRed;

// Fixture for the HRX window: each test starts with the form shown, the serial number group
// switched on, a USB caption set and the form logging to log_. Tests load a configuration with
// SetConfig, work the controls found by object name, then read the outcome through Built() or
// CheckInvalidInputs().
class HrxTest : public test::ConfigWindowTest {
 protected:
  // The base class is constructed before form_, so its constructor gets a reference to a form that
  // does not exist yet and must not use it there. Calls on the form belong in this body, where it
  // is complete.
  HrxTest() : ConfigWindowTest(form_) {
    form_.SetLogger(log_.Id());
    form_.SetProfi(true);
    form_.UpdateCaption("HRX-1", upp_USB);
    form_.show();
  }
  TQV_FlashVariables Built() { return test::BuiltConfig(form_); }

  // prompter_ and serial_form_ come from the base class, so they are built before the form and
  // outlive it.
  TConfigFormHRX form_{prompter_, serial_form_};
};

TEST_F(HrxTest, ControlsAndAShownConfiguration) {
  EXPECT_EQ(form_.objectName(), "ConfigFormHRX");
  EXPECT_EQ(Group("GbNickName")->title(), "USB Nick name");
  EXPECT_EQ(Group("gbSerialNumberProfi")->title(), "Serial number");
  EXPECT_EQ(Group("gbConfig")->title(), "Configuration");
  EXPECT_EQ(Label("LabelNickNameHint")->text(), "up to 40 english letters, digits and - ");
  EXPECT_EQ(Button("SetSerialBtn")->text(), "Change");
  EXPECT_EQ(Button("UndoConfigBtn")->text(), "Undo changes");
  EXPECT_EQ(Button("WriteConfigBtn")->text(), "Write configuration");
  EXPECT_EQ(form_.WriteConfigButton(), Button("WriteConfigBtn"));

  form_.SetConfig(test::ReadConfig());
  EXPECT_EQ(Edit("NickNameEdit")->text(), "ZRV2-Lab-7");
  EXPECT_EQ(Label("LabelSerialNumber")->text(), "00C0FFEE");
  EXPECT_EQ(form_.windowTitle(), "HRX Configuration: HRX-1 - USB - #00C0FFEE");
  EXPECT_TRUE(Group("GbNickName")->isEnabled());
  EXPECT_FALSE(form_.IsModified());
  EXPECT_EQ(form_.CheckInvalidInputs(), "");

  // A configuration that has only been through Init() must clear what the previous SetConfig
  // showed and lock the groups, so nothing of the first board stays editable.
  TQV_FlashVariables unread;
  unread.Init();
  form_.SetConfig(unread);
  EXPECT_EQ(Edit("NickNameEdit")->text(), "");
  EXPECT_EQ(Label("LabelSerialNumber")->text(), "");
  for (const char* group : {"GbNickName", "gbConfig", "gbSerialNumberProfi"}) {
    EXPECT_FALSE(Group(group)->isEnabled()) << group;
  }
  // The check reads the serial number label, which is empty now, so nothing follows the colon.
  // GetConfig refuses with the same text.
  EXPECT_EQ(form_.CheckInvalidInputs(), "Invalid input Serial number: ");
  TQV_FlashVariables r;
  std::string message;
  EXPECT_FALSE(form_.GetConfig(r, message));
  EXPECT_EQ(message, "Invalid input Serial number: ");
}

TEST_F(HrxTest, OnlySerialNumberAndNickNameAreWritten) {
  TQV_FlashVariables c = test::ReadConfig();
  form_.SetConfig(c);
  TQV_FlashVariables r = Built();
  // WriteMask has one bit per field to be written. With nothing edited it is 0, yet GetConfig
  // still succeeds and hands back the loaded values.
  EXPECT_EQ(r.WriteMask, 0u);
  EXPECT_EQ(r.SerialNumber, c.SerialNumber);
  EXPECT_EQ(r.NickName, c.NickName);
  EXPECT_FALSE(r.WritePassword);
  EXPECT_TRUE(r.Valid);
  EXPECT_EQ(log_.Plain("TConfigFormHRX.GetConfig: no changes"), 1) << log_.Dump();

  QLineEdit* nick = Edit("NickNameEdit");
  nick->setFocus();
  // end(false) moves the cursor without selecting, so the typed keys are appended and do not
  // replace the nick.
  nick->end(false);
  // Keys are judged one at a time: x is taken, the exclamation mark is dropped with a single beep.
  QTest::keyClicks(nick, "x!");
  EXPECT_EQ(nick->text(), "ZRV2-Lab-7x");
  EXPECT_EQ(prompter_.beeps, 1);
  EXPECT_TRUE(IsRed(nick));
  EXPECT_TRUE(Button("WriteConfigBtn")->isEnabled());
  EXPECT_EQ(Built().WriteMask, 0x100u);
  // Escape brings back the loaded nick, which also takes bit 0x100 out of the next mask; the check
  // for exactly 0x1 further down relies on that.
  QTest::keyClick(nick, Qt::Key_Escape);
  EXPECT_EQ(nick->text(), "ZRV2-Lab-7");
  EXPECT_TRUE(IsNormal(nick));

  // The answer must be arranged before the click, because the line after the click already expects
  // the dialog's result.
  test::AnswerSerialDialog("00000042", "12345678");
  QTest::mouseClick(Button("SetSerialBtn"), Qt::LeftButton);
  EXPECT_EQ(Label("LabelSerialNumber")->text(), "00000042");
  EXPECT_TRUE(IsRed(Label("LabelSerialNumber")));
  r = Built();
  EXPECT_EQ(r.WriteMask, 0x1u);
  // The label's text is read as hexadecimal, so "00000042" becomes 0x42 and not 42.
  EXPECT_EQ(r.SerialNumber, 0x42);
  EXPECT_EQ(r.Password, 0xFFFFFFFFu);  // the dialog's password is not for this board

  QTest::mouseClick(Button("UndoConfigBtn"), Qt::LeftButton);
  EXPECT_EQ(Label("LabelSerialNumber")->text(), "00C0FFEE");
  EXPECT_FALSE(form_.IsModified());
}

TEST_F(HrxTest, AMissingNickNameBecomesTheDefault) {
  TQV_FlashVariables c = test::ReadConfig();
  // This stored nick counts as missing. The form puts in the default and treats that as a change,
  // so bit 0x100 is set although nobody typed anything.
  c.NickName = "a0123456789-7";
  form_.SetConfig(c);
  EXPECT_EQ(Edit("NickNameEdit")->text(), "QV-ZRV2");
  EXPECT_TRUE(IsRed(Edit("NickNameEdit")));
  EXPECT_TRUE(form_.IsModified());
  EXPECT_EQ(Built().WriteMask, 0x100u);
}

// As in the ESP board's window: a board's nick outside the rule is kept while it stays, takes
// nothing outside the rule, and a changed one outside it is refused before a run.
TEST_F(HrxTest, ANickOutsideTheRuleIsKeptButTakesNothingOutsideIt) {
  // A null pasted means that the clipboard step is skipped; an empty check means that the form
  // accepts the input.
  struct Case {
    const char* board;
    const char* pasted;  // at the end
    const char* shown;
    const char* check;
  };
  // The space in "Lab 3" is outside the rule. A paste with a forbidden character is dropped whole,
  // including its letters. "-7" is allowed by itself, but it changes the nick to "Lab 3-7", which
  // still holds the space and is therefore refused.
  const Case cases[] = {
      {"Lab 3", nullptr, "Lab 3", ""},
      {"Lab 3", "$(reboot);rm -rf", "Lab 3", ""},
      {"Lab 3", "-7", "Lab 3-7", "Invalid value NickName"},
      {"ZRV2-Lab-7", "$(reboot)", "ZRV2-Lab-7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.board << " + " << (c.pasted ? c.pasted : "nothing"));
    TQV_FlashVariables board = test::ReadConfig();
    board.NickName = c.board;
    form_.SetConfig(board);
    QLineEdit* nick = Edit("NickNameEdit");
    if (c.pasted != nullptr) {
      QGuiApplication::clipboard()->setText(c.pasted);
      nick->end(false);
      nick->paste();
    }
    EXPECT_EQ(nick->text(), c.shown);
    EXPECT_EQ(form_.CheckInvalidInputs(), c.check);
    // In the accepted cases the text is still the loaded one, so even "Lab 3" must give no write
    // bit.
    if (*c.check == '\0') {
      EXPECT_EQ(Built().WriteMask, 0u);
    }
  }
  // With the serial number's problem, joined as the checks join theirs.
  TQV_FlashVariables board = test::ReadConfig();
  board.NickName = "Lab 3";
  form_.SetConfig(board);
  // Setting the label directly gives the check a text that is not a hexadecimal number, and the
  // message quotes it. The pasted x then turns the nick into "Lab 3x", a changed nick with a
  // space, so both problems are reported, serial number first.
  Label("LabelSerialNumber")->setText("xyz");
  QGuiApplication::clipboard()->setText("x");
  Edit("NickNameEdit")->end(false);
  Edit("NickNameEdit")->paste();
  EXPECT_EQ(form_.CheckInvalidInputs(), "Invalid input Serial number: xyz, Invalid value NickName");
}

TEST_F(HrxTest, TheStandardEditionHasNoSerialNumberGroup) {
  // Taken while the fixture's SetProfi(true) still holds, so that the loss of the group shows as a
  // smaller height.
  const int profi_height = form_.height();
  form_.SetProfi(false);
  EXPECT_FALSE(Shows("gbSerialNumberProfi"));
  EXPECT_LT(form_.height(), profi_height);
  // Equal limits mean the user cannot resize the window, so the form has to adjust both when a
  // group disappears.
  EXPECT_EQ(form_.minimumSize(), form_.maximumSize());
  form_.UpdateCaption("HRX-1", upp_LAN);
  EXPECT_FALSE(Shows("GbNickName"));
}

TEST_F(HrxTest, ThePositionIsSavedAndLoadedSilently) {
  TAppSettings settings;
  form_.move(40, 50);
  form_.SaveSettings(settings);
  // Moves the window away from the saved place, so that only LoadSettings can bring it back to 40,
  // 50.
  form_.move(1, 2);
  log_.Mark();
  form_.LoadSettings(settings);
  EXPECT_EQ(form_.pos(), QPoint(40, 50));
  EXPECT_EQ(settings.FindValue("ConfigHRX_Left"), "40");
  EXPECT_EQ(settings.FindValue("ConfigHRX_Top"), "50");
  EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();
}

// ---- Differences ---------------------------------------------------------------------------

class DiffTest : public ::testing::Test {
 protected:
  // The form has to be shown: Qt reports children of a hidden window as not visible, and the
  // scroll bar check would then prove nothing.
  DiffTest() { form_.show(); }
  QTableWidget* List() { return test::FindControl<QTableWidget>(&form_, "ListView1"); }
  // item() returns null for a cell that does not exist, so callers assert the row count before
  // they read a row.
  QStringList Row(int row) {
    QStringList cells;
    for (int column = 0; column < 3; ++column) cells << List()->item(row, column)->text();
    return cells;
  }

  TConfigFormDiff form_;
};

TEST_F(DiffTest, TheTableAsItShows) {
  EXPECT_EQ(form_.objectName(), "ConfigFormDiff");
  EXPECT_EQ(form_.windowTitle(), "ZRV2 Configuration Differences");
  QTableWidget* list = List();
  ASSERT_EQ(list->columnCount(), 3);
  const char* headers[] = {"Name", "Me", "Partner"};
  const int widths[] = {100, 280, 280};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list->horizontalHeaderItem(i)->text(), headers[i]);
    EXPECT_EQ(list->columnWidth(i), widths[i]) << i;
  }
  EXPECT_TRUE(list->showGrid());
  EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_FALSE(list->verticalHeader()->isVisible());
}

TEST_F(DiffTest, IdenticalConfigurationsGiveNoRows) {
  const int height = form_.height();
  form_.ListDifferences(test::ReadConfig(), test::ReadConfig());
  EXPECT_EQ(List()->rowCount(), 0);
  EXPECT_EQ(form_.DiffCount(), 0);
  EXPECT_EQ(form_.DiffMask(), 0u);
  EXPECT_EQ(form_.height(), height);
}

TEST_F(DiffTest, EachDifferingFieldGivesItsRowAndBit) {
  using F = TQV_FlashVariables;
  // change is applied to the partner's copy only; me is the text that ReadConfig() gives for the
  // untouched field.
  struct Case {
    const char* name;
    std::function<void(F&)> change;
    uint32_t bit;
    const char* me;
    const char* partner;
  };
  // The order here is the order of the rows in the list, which is not bit order: CANTxID (0x80)
  // comes before CANRxID (0x40), and NickName (0x100) follows i15. Numbers show as eight
  // hexadecimal digits, so -2 gives FFFFFFFE and 96 gives 00000060. A differing password gets its
  // row, but both columns are masked.
  const Case cases[] = {
      {"SerialNumber", [](F& f) { f.SerialNumber = -2; }, 0x1, "00C0FFEE", "FFFFFFFE"},
      {"Password", [](F& f) { f.Password = 1; }, 0x2, "********", "********"},
      {"IPAddress", [](F& f) { f.IPAddress = "10.0.0.2"; }, 0x4, "192.168.10.20", "10.0.0.2"},
      {"Subnetmask", [](F& f) { f.Subnetmask = "255.0.0.0"; }, 0x8, "255.255.255.0", "255.0.0.0"},
      {"Gateway", [](F& f) { f.Gateway = ""; }, 0x10, "192.168.10.1", ""},
      {"HardFeature32", [](F& f) { f.HardFeature32 = 0x45; }, 0x20, "23012345", "00000045"},
      {"CANTxID", [](F& f) { f.CANTxID = 0x457; }, 0x80, "00000456", "00000457"},
      {"CANRxID", [](F& f) { f.CANRxID = 0x123; }, 0x40, "80000123", "00000123"},
      {"Customer", [](F& f) { f.Customer = 0; }, 0x400, "0000ABCD", "00000000"},
      {"ReservedInt9", [](F& f) { f.ReservedInt9 = 96; }, 0x800, "00000480", "00000060"},
      {"PPI", [](F& f) { f.PPI = 0x90000; }, 0x2000, "0009812C", "00090000"},
      {"FPGA", [](F& f) { f.FPGA = 0; }, 0x4000, "11112222", "00000000"},
      {"i12", [](F& f) { f.i12 = 0; }, 0x8000, "0000000C", "00000000"},
      {"i13", [](F& f) { f.i13 = 0; }, 0x10000, "0000000D", "00000000"},
      {"i14", [](F& f) { f.i14 = 0; }, 0x20000, "0000000E", "00000000"},
      {"i15", [](F& f) { f.i15 = 0; }, 0x40000, "0000000F", "00000000"},
      {"NickName", [](F& f) { f.NickName = "Partner"; }, 0x100, "ZRV2-Lab-7", "Partner"},
      {"ReservedString1", [](F& f) { f.ReservedString1 = "x"; }, 0x1000, "lab bench", "x"},
  };
  // Collects every change of the loop, while partner starts afresh for each case and differs in
  // one field.
  F partner_all = test::ReadConfig();
  for (const Case& c : cases) {
    F partner = test::ReadConfig();
    c.change(partner);
    c.change(partner_all);
    form_.ListDifferences(test::ReadConfig(), partner);
    // The list is not cleared between cases, so a count of 1 also shows that ListDifferences
    // replaces the earlier rows.
    ASSERT_EQ(List()->rowCount(), 1) << c.name;
    EXPECT_EQ(Row(0), QStringList({c.name, c.me, c.partner})) << c.name;
    EXPECT_EQ(form_.DiffMask(), c.bit) << c.name;
    EXPECT_EQ(form_.DiffCount(), 1) << c.name;
  }
  // All of them, in their order; the window grows so that every row shows.
  form_.ListDifferences(test::ReadConfig(), partner_all);
  ASSERT_EQ(List()->rowCount(), 18);
  for (int i = 0; i < 18; ++i) EXPECT_EQ(Row(i)[0], cases[i].name) << i;
  EXPECT_EQ(form_.DiffCount(), 18);
  // Bits 0 to 18 without 0x200, which no row uses: 0x7FFFF - 0x200 = 0x7FDFF, 18 bits for 18 rows.
  EXPECT_EQ(form_.DiffMask(), 0x7FDFFu);
  // 17 pixels per row plus a fixed 28, here 334.
  EXPECT_EQ(form_.height(), 18 * 17 + 28);
  // Lets pending resize and layout events run, so that the geometry read below belongs to the new
  // height.
  QCoreApplication::processEvents();
  // The rectangle is in viewport coordinates, so its bottom can be compared directly with the
  // viewport's height.
  const QRect last = List()->visualItemRect(List()->item(17, 0));
  EXPECT_EQ(List()->rowHeight(17), 17);
  EXPECT_LT(last.bottom(), List()->viewport()->height());
  EXPECT_FALSE(List()->verticalScrollBar()->isVisible());

  form_.ClearDiff();
  EXPECT_EQ(List()->rowCount(), 0);
  EXPECT_EQ(form_.DiffMask(), 0u);
  EXPECT_EQ(form_.DiffCount(), 0);
}

TEST_F(DiffTest, FiveRowsKeepTheHeight) {
  const int height = form_.height();
  TQV_FlashVariables partner = test::ReadConfig();
  // These five fields are not zero in ReadConfig(), so zeroing them gives exactly five rows.
  partner.i12 = partner.i13 = partner.i14 = partner.i15 = partner.FPGA = 0;
  form_.ListDifferences(test::ReadConfig(), partner);
  EXPECT_EQ(form_.DiffCount(), 5);
  EXPECT_EQ(form_.height(), height);
  // The sixth difference is the first for which the height follows the row count: 6 * 17 + 28 =
  // 130. Up to five rows the window keeps the height it had.
  partner.PPI = 0;
  form_.ListDifferences(test::ReadConfig(), partner);
  EXPECT_EQ(form_.height(), 6 * 17 + 28);
}

}  // namespace
}  // namespace qv
