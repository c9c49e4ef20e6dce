// The ESP configuration window as a user sees it: its controls, what a shown configuration
// looks like, the red marking of changes, the key filters, the editions and firmware versions,
// the caption and the window position.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLayout>
#include <QMimeData>
#include <functional>
#include <string>

#include "tests/ui/config_test_aids.h"
#include "ui/app_settings.h"

namespace qv {
namespace {

using test::IsNormal;
using test::IsRed;
using test::Retype;

// Starts without a shown configuration, because these tests choose for themselves what is shown,
// on which side and in which edition.
class EspViewTest : public test::EspWindowTest {};

// Collects the item texts in list order. Order matters because the configuration stores positions
// in these lists, not texts.
QStringList Items(const QComboBox* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
  return items;
}

TEST_F(EspViewTest, ControlsCarryTheirCaptionsHintsAndItems) {
  EXPECT_EQ(form_.objectName(), "ConfigFormESP");
  EXPECT_FALSE(form_.isModal());
  // Object names and captions are compared exactly, so the leading blank of the hardware title is
  // part of what is expected.
  const std::pair<const char*, const char*> groups[] = {
      {"gbIP", "IP configuration"},
      {"gbCAN", "CAN"},
      {"gbSerialNumberProfi", "Serial number"},
      {"gbPassword", "Password"},
      {"GbHardFeatureProfi", " Hardware Configuration:"},
      {"GbHard0_7", "Bits 7..0"},
      {"GbHardFeature_8_23", "Bits 23..8"},
      {"GbHardFeature_24_31", "Bits 31..24"},
      {"GbRefClock", "Reference clock monitoring"},
      {"GbHard24_31", "Start condition"},
      {"gbSerial", "Serial"},
      {"GbPPI", "PPI"},
      {"GbNickName", "USB Nick name"},
      {"gbCustomerProfi", "Customer"},
      {"gbReservedProfi", "Reserved: defined but unused"},
      {"gbConfig", "Configuration"},
  };
  for (const auto& [name, title] : groups) EXPECT_EQ(Group(name)->title(), title) << name;
  const std::pair<const char*, const char*> buttons[] = {
      {"RbDynamicIP", "dynamic IP address (DHCP)"},
      {"RbStaticIP", "static IP address"},
      {"cbCANRxExtended", "Extended Format"},
      {"cbCANTxExtended", "Extended Format"},
      {"SetSerialBtn", "Change"},
      {"Cb_0x01", "ZRV"},
      {"Cb_0x02", "PQD"},
      {"Cb_0x04", "TLH"},
      {"Cb_0x08", "Serial"},
      {"Cb_0x10", "not OR"},
      {"Cb_0x20", "CAN"},
      {"Cb_0x40", "static IP"},
      {"Cb_0x80", "Bit 7"},
      {"ClearHWBtn", "Clear Features"},
      {"RbHardDefault", "default"},
      {"RbHardUser", "User defined"},
      {"CbPPIuser", "User dependend"},
      {"ClearBtn", "Clear configuration"},
      {"UndoConfigBtn", "Undo changes"},
      {"WriteIniBtn", "Write INI..."},
      {"ReadIniBtn", "Read INI..."},
      {"ForceBtn", "Force configuration"},
      {"WriteConfigBtn", "Write configuration"},
  };
  for (const auto& [name, text] : buttons) {
    // QAbstractButton is the common base of push buttons, radio buttons and check boxes, so one
    // table covers all three.
    EXPECT_EQ(Get<QAbstractButton>(name)->text(), text) << name;
  }
  for (int bit = 0; bit < 8; ++bit) {
    // Builds the name from the bit's value as two hex digits: bit 3 gives Cb_0x08 and bit 6 gives
    // Cb_0x40.
    const QString name = QString("Cb_0x%1").arg(1 << bit, 2, 16, QChar('0'));
    // Each switch box carries its own mask in the Tag property, so a box and its bit can be
    // matched without a table.
    EXPECT_EQ(form_.findChild<QCheckBox*>(name)->property("Tag").toInt(), 1 << bit);
  }
  // LabelNicknameHint and LabelNickNameHint are two different labels: object names are compared
  // with regard to case, and renaming one to match the other would make the lookup ambiguous.
  const std::pair<const char*, const char*> labels[] = {
      {"LabelHostName", "ZRV2 host name"},
      {"LabelIpAddress", "IP address"},
      {"LabelSubnetmask", "Subnetmask"},
      {"LabelGateway", "Standard gateway"},
      {"LabelNicknameHint", "up to 40 english letters, digits and - "},
      {"LabelNickNameHint", "up to 40 english letters, digits and - "},
      {"LabelCANRxID", "CAN Receive ID"},
      {"LabelCANTxID", "CAN Transmit ID"},
      {"LabelPasswordHint", "(changeable via USB only)"},
      {"LabelHard8_23Hint", "Bits 17,16: RefClock monitoring"},
      {"LabelWarningHard24_31", "Not used with versions < 1.09"},
      {"LabelMonitoring", "Monitoring"},
      {"LabelReportmode", "Reportmode"},
      {"LabelReportintervall", "Reportintervall"},
      {"LabelBaudRate", "Baud rate"},
      {"LabelPPIInterval", "Interval"},
      {"LabelPPIoffset", "Offset [ms]"},
      {"LabelNVSInt9", "BaudRate/100"},
      {"LabelNVSString1", "NVS-String1"},
      {"LabelNVSInt11", "FPGA User Code"},
  };
  for (const auto& [name, text] : labels) EXPECT_EQ(Label(name)->text(), text) << name;
  const std::pair<const char*, const char*> hints[] = {
      {"HostNameEdit", "Host name of Quiv ZRV2 device, permitted characters: a..z, A..Z, 0..9, -"},
      {"IpAddressEdit", "must be quad-dotted-decimal notation"},
      {"SubnetmaskEdit", "must be quad-dotted-decimal notation"},
      {"GatewayEdit", "must be quad-dotted-decimal notation"},
      {"PasswordEdit", "Password for remote login; 8 hex chars"},
      {"BaudRateEdit", "must be a multiple of 100"},
      {"ClearBtn", "Set all configuration values to $FF"},
      {"ForceBtn", "Force configuration to be written, even if nothing has been changed"},
  };
  for (const auto& [name, hint] : hints) EXPECT_EQ(Get<QWidget>(name)->toolTip(), hint) << name;
  for (int item = 11; item <= 15; ++item) {
    EXPECT_NE(form_.findChild<QLabel*>(QString("NVSInt%1Lbl").arg(item)), nullptr) << item;
  }

  EXPECT_EQ(Items(List("ComboHard")), QStringList({"RefError=off", "RefError=1", "RefError=2"}));
  EXPECT_EQ(Items(List("ComboHardMode")),
            QStringList({"Phase", "Phase average", "Frequency", "Frequency averge",
                         "Phase difference", "Phase avg difference"}));
  // The blanks in front pad the numbers and belong to the item texts. Index 9 is 1 s and index 13
  // is 20 s, the same positions the start byte and the PPI value use.
  const QStringList intervals = {"   1 ms", "   2 ms", "   5 ms", "  10 ms", "  20 ms",
                                 "  50 ms", "100 ms",  "200 ms",  "500 ms",  "   1 s",
                                 "   2 s",  "   5 s",  " 10 s",   " 20 s"};
  EXPECT_EQ(Items(List("ComboHardIntervall")), intervals);
  // The PPI list replaces the first interval by "no PPI" and keeps the other positions, so index 9
  // means 1 s in both lists.
  EXPECT_EQ(Items(List("comboPPIInterval")), QStringList{"no PPI"} + intervals.mid(1));
  // Lengths are kept by validators, which leave text set by code alone.
  for (const char* name : {"HostNameEdit", "IpAddressEdit", "NickNameEdit"}) {
    // 32767 is QLineEdit's default, so no length is set on the edit itself. A length set there
    // would cut a longer text silently where a validator refuses it.
    EXPECT_EQ(Edit(name)->maxLength(), 32767) << name;
    EXPECT_NE(Edit(name)->validator(), nullptr) << name;
  }
}

TEST_F(EspViewTest, AShownConfigurationFillsEveryControl) {
  TQV_FlashVariables c = test::ReadConfig();
  form_.SetConfig(c);
  // Most numbers are shown in hex with leading zeros, but offset and baud rate in decimal.
  // NVS-Int9 and the baud rate show the same item twice: 0x480 is 1152, and 1152 * 100 is 115200.
  const std::pair<const char*, const char*> edits[] = {
      {"IpAddressEdit", "192.168.10.20"}, {"SubnetmaskEdit", "255.255.255.0"},
      {"GatewayEdit", "192.168.10.1"},    {"CANRxIDEdit", "00000123"},
      {"CANTxIDEdit", "00000456"},        {"PasswordEdit", "13572468"},
      {"HostNameEdit", "ZRV2-Lab-7"},     {"NickNameEdit", "ZRV2-Lab-7"},
      {"HardFeature8_23Edit", "0123"},    {"HardFeature24_31Edit", "0023"},
      {"CustomerEdit", "0000ABCD"},       {"NVSInt9Edit", "00000480"},
      {"NVSString1Edit", "lab bench"},    {"PPIoffsetEdit", "300"},
      {"BaudRateEdit", "115200"},  // the professional edition shows it without Serial
  };
  for (const auto& [name, text] : edits) EXPECT_EQ(Edit(name)->text(), text) << name;
  EXPECT_EQ(Label("LabelSerialNumber")->text(), "00C0FFEE");
  EXPECT_TRUE(Box("cbCANRxExtended")->isChecked());
  EXPECT_FALSE(Box("cbCANTxExtended")->isChecked());
  // 0x45 is 0100 0101 in binary, so bits 0, 2 and 6 are ticked, listed here from the lowest bit
  // up.
  const bool ticked[] = {true, false, true, false, false, false, true, false};  // 0x45
  for (int bit = 0; bit < 8; ++bit) {
    const QString name = QString("Cb_0x%1").arg(1 << bit, 2, 16, QChar('0'));
    EXPECT_EQ(form_.findChild<QCheckBox*>(name)->isChecked(), ticked[bit]) << bit;
  }
  // Follows from bit 6 of the switches, the static IP box; the address edits are enabled only with
  // it.
  EXPECT_TRUE(Radio("RbStaticIP")->isChecked());
  EXPECT_TRUE(Edit("IpAddressEdit")->isEnabled());
  EXPECT_TRUE(Label("LabelGateway")->isEnabled());
  // Bits 17 and 16 of 0x23012345 hold 1, which is the list position.
  EXPECT_EQ(List("ComboHard")->currentIndex(), 1);
  EXPECT_TRUE(Radio("RbHardUser")->isChecked());
  // The start byte 0x23 splits into its two digits: 2 is the report mode and 3 the report
  // interval.
  EXPECT_EQ(List("ComboHardMode")->currentIndex(), 2);
  EXPECT_EQ(List("ComboHardIntervall")->currentIndex(), 3);
  EXPECT_TRUE(List("ComboHardMode")->isEnabled());
  EXPECT_TRUE(Box("CbPPIuser")->isChecked());
  // Position 9 is the 1 s interval, against which the offset of 300 ms is valid.
  EXPECT_EQ(List("comboPPIInterval")->currentIndex(), 9);
  EXPECT_EQ(Label("NVSInt11Lbl")->text(), "11112222");
  EXPECT_EQ(Label("NVSInt15Lbl")->text(), "0000000F");
  EXPECT_FALSE(Shows("LabelPasswordHint"));
  EXPECT_FALSE(form_.IsModified());
  EXPECT_FALSE(Button("WriteConfigBtn")->isEnabled());
  // Goes through every line edit of the window, so an edit added later is covered as well.
  for (QLineEdit* edit : form_.findChildren<QLineEdit*>()) {
    EXPECT_TRUE(IsNormal(edit)) << edit->objectName().toStdString();
  }

  // The start condition: 0 is the default with its lists disabled, 127 shows as 0.
  c.HardFeature32 = 0x00012345;
  form_.SetConfig(c);
  EXPECT_TRUE(Radio("RbHardDefault")->isChecked());
  // With the default start condition the disabled lists still show a choice, mode 1 and interval
  // 9, "Phase average" and 1 s, although the stored byte is 0.
  EXPECT_EQ(List("ComboHardMode")->currentIndex(), 1);
  EXPECT_EQ(List("ComboHardIntervall")->currentIndex(), 9);
  EXPECT_FALSE(List("ComboHardMode")->isEnabled());
  EXPECT_EQ(Edit("HardFeature24_31Edit")->text(), "0000");
  // 0x7F would split into mode 7 and interval 15, which neither list has; the window treats it as
  // user defined and shows the first item of both.
  c.HardFeature32 = 0x7F012345;
  form_.SetConfig(c);
  EXPECT_TRUE(Radio("RbHardUser")->isChecked());
  EXPECT_EQ(List("ComboHardMode")->currentIndex(), 0);
  EXPECT_EQ(List("ComboHardIntervall")->currentIndex(), 0);
  // An erased store's switches (0xFF) show as none; the password where it was not read.
  c.HardFeature = 0xFFFF;
  c.HardFeature32 = 0x000300FF;
  c.WritePassword = false;
  form_.SetConfig(c);
  for (QCheckBox* box : Group("GbHard0_7")->findChildren<QCheckBox*>()) {
    EXPECT_FALSE(box->isChecked()) << box->objectName().toStdString();
  }
  // Bit 6 counts as clear along with the rest of the erased switches, so the window falls back to
  // the dynamic address and disables the address edits.
  EXPECT_TRUE(Radio("RbDynamicIP")->isChecked());
  EXPECT_FALSE(Edit("IpAddressEdit")->isEnabled());
  EXPECT_EQ(List("ComboHard")->currentIndex(), 1);  // 3 counts as 1
  EXPECT_EQ(Edit("PasswordEdit")->text(), "");
  EXPECT_FALSE(Edit("PasswordEdit")->isEnabled());
  EXPECT_TRUE(Shows("LabelPasswordHint"));
}

TEST_F(EspViewTest, AConfigurationNotReadLeavesEverythingEmptyAndDisabled) {
  // Fills the window first, so that a text left over from an earlier configuration would show up
  // in the checks below.
  form_.SetConfig(test::ReadConfig());
  TQV_FlashVariables unread;
  // The record stays as Init leaves it, without setting Valid, and that is what makes the window
  // treat it as not read.
  unread.Init();
  form_.SetConfig(unread);
  for (QLineEdit* edit : form_.findChildren<QLineEdit*>()) {
    EXPECT_EQ(edit->text(), "") << edit->objectName().toStdString();
  }
  EXPECT_EQ(Label("LabelSerialNumber")->text(), "");
  EXPECT_EQ(Label("NVSInt12Lbl")->text(), "");
  // Minus one is Qt's index for no item chosen.
  EXPECT_EQ(List("ComboHard")->currentIndex(), -1);
  EXPECT_TRUE(Radio("RbHardDefault")->isChecked());
  for (QGroupBox* group : form_.findChildren<QGroupBox*>()) {
    if (group->parentWidget()->inherits("QGroupBox")) continue;  // inside a disabled group
    EXPECT_FALSE(group->isEnabled()) << group->objectName().toStdString();
  }
  EXPECT_FALSE(Button("WriteConfigBtn")->isEnabled());
  EXPECT_FALSE(form_.IsModified());
}

TEST_F(EspViewTest, AMissingNickNameBecomesTheDefaultInRed) {
  // An empty name and two names of one pattern, with and without a further character, are all
  // replaced by the default.
  for (const char* nick : {"", "a0123456789x", "a0123456789"}) {
    for (const TUp_ProcessorType side : {upp_USB, upp_LAN}) {
      TQV_FlashVariables c = test::ReadConfig();
      c.NickName = nick;
      form_.UpdateCaption("ZRV2", side);
      form_.SetConfig(c);
      // Both edits receive the default, but only the one that can be edited on the current side is
      // marked.
      QLineEdit* shown = Edit(side == upp_LAN ? "HostNameEdit" : "NickNameEdit");
      QLineEdit* other = Edit(side == upp_LAN ? "NickNameEdit" : "HostNameEdit");
      EXPECT_EQ(shown->text(), "QV-ZRV2") << nick;
      EXPECT_EQ(other->text(), "QV-ZRV2") << nick;
      EXPECT_TRUE(IsRed(shown)) << nick;
      EXPECT_FALSE(IsRed(other)) << nick;
      EXPECT_TRUE(form_.IsModified());
      // The default differs from the name on the board, so the nick bit is set without the user
      // having typed anything.
      EXPECT_EQ(Mask(), 0x100u) << nick;
    }
  }
  // Two lines, one for each side; the shorter name does not match because its text has no "x"
  // before the blank.
  EXPECT_EQ(log_.Plain("TConfigFormESP.SetConfig NickName old=a0123456789x new=QV-ZRV2"), 2)
      << log_.Dump();
}

TEST_F(EspViewTest, TheSerialGroupAndAMissingBaudRate) {
  TQV_FlashVariables c = test::ReadConfig();
  // The switches are held in two fields, and both get the Serial bit so that the configuration
  // agrees with itself.
  c.HardFeature32 |= 0x08;
  c.HardFeature |= 0x08;
  // Zero counts as missing when Serial is on: 115200 is filled in, shown in red and marked for
  // writing under 0x800.
  c.ReservedInt9 = 0;
  form_.SetConfig(c);
  EXPECT_EQ(Edit("BaudRateEdit")->text(), "115200");
  EXPECT_TRUE(IsRed(Edit("BaudRateEdit")));
  EXPECT_TRUE(form_.IsModified());
  EXPECT_EQ(log_.Plain("TConfigFormESP.SetConfig BaudRate old=0 new=115200"), 1) << log_.Dump();
  EXPECT_EQ(Mask(), 0x800u);

  // The standard edition ties the serial group to the Serial switch and leaves the baud rate empty
  // while it is off, whereas the professional edition shows the rate in either case.
  form_.SetProfi(false);
  c = test::ReadConfig();  // Serial off
  form_.SetConfig(c);
  EXPECT_FALSE(Shows("gbSerial"));
  EXPECT_EQ(Edit("BaudRateEdit")->text(), "");
  c.HardFeature32 |= 0x08;
  c.HardFeature |= 0x08;
  form_.SetConfig(c);
  EXPECT_TRUE(Shows("gbSerial"));
  EXPECT_EQ(Edit("BaudRateEdit")->text(), "115200");
  // This time the rate comes from the board, 1152 * 100, so nothing was replaced and nothing needs
  // writing.
  EXPECT_FALSE(form_.IsModified());
}

// ---- Change marking and key filters -------------------------------------------------------

class EspMarkingTest : public test::EspWindowTest {
 protected:
  void SetUp() override { form_.SetConfig(test::ReadConfig()); }
};

TEST_F(EspMarkingTest, TypingMarksTheEditAndEnablesWriting) {
  QLineEdit* edit = Edit("CANRxIDEdit");
  edit->setFocus();
  // Moves the cursor to the end without selecting, so the typed character is added and does not
  // replace the text.
  edit->end(false);
  QTest::keyClicks(edit, "a");
  EXPECT_EQ(edit->text(), "00000123a");
  EXPECT_TRUE(IsRed(edit));
  EXPECT_TRUE(form_.IsModified());
  EXPECT_TRUE(Button("WriteConfigBtn")->isEnabled());
  EXPECT_TRUE(Button("UndoConfigBtn")->isEnabled());
  EXPECT_FALSE(IsRed(Edit("CANTxIDEdit")));
}

TEST_F(EspMarkingTest, KeyFiltersLetThroughWhatTheFieldHolds) {
  // Keys typed after the shown text, the text expected then, and how often the window beeps: one
  // beep for each refused character.
  struct Case {
    const char* edit;
    const char* typed;
    const char* result;  // after typing at the end of the shown text
    int beeps;
  };
  // In "1a" the 1 is taken and the letter refused with one beep. A comma in an address is turned
  // into a dot, so ",5" gives ".5" without a beep. The reserved string takes characters that the
  // nick refuses.
  const Case cases[] = {
      {"CANRxIDEdit", "G", "00000123", 1},          {"CANRxIDEdit", "aF9", "00000123aF9", 0},
      {"PasswordEdit", "x", "13572468", 1},         {"CustomerEdit", " ", "0000ABCD", 1},
      {"IpAddressEdit", "1a", "192.168.10.201", 1}, {"IpAddressEdit", ",5", "192.168.10.20.5", 0},
      {"HostNameEdit", "-x9!", "ZRV2-Lab-7-x9", 1}, {"NickNameEdit", "_", "ZRV2-Lab-7", 1},
      {"BaudRateEdit", "5.", "1152005", 1},         {"PPIoffsetEdit", "-1", "3001", 1},
      {"NVSString1Edit", "!?", "lab bench!?", 0},
  };
  form_.UpdateCaption("ZRV2", upp_LAN);  // the host name is edited on the LAN side
  for (const Case& c : cases) {
    form_.SetConfig(test::ReadConfig());
    // The prompter counts on over all cases, so the counter is reset for each one.
    prompter_.beeps = 0;
    QLineEdit* edit = Edit(c.edit);
    edit->setFocus();
    edit->end(false);
    QTest::keyClicks(edit, c.typed);
    EXPECT_EQ(edit->text(), c.result) << c.edit << " " << c.typed;
    EXPECT_EQ(prompter_.beeps, c.beeps) << c.edit << " " << c.typed;
  }
  // Keys that give no character pass unjudged; a refused one leaves the colour alone.
  form_.SetConfig(test::ReadConfig());
  prompter_.beeps = 0;
  QLineEdit* edit = Edit("CANTxIDEdit");
  // Ends with the cursor before the last digit, so Delete removes the 6 of "00000456". The first
  // four keys only move the cursor, and none of the five may beep.
  for (Qt::Key key : {Qt::Key_Home, Qt::Key_Right, Qt::Key_End, Qt::Key_Left, Qt::Key_Delete}) {
    QTest::keyClick(edit, key);
  }
  EXPECT_EQ(edit->text(), "0000045");
  EXPECT_EQ(prompter_.beeps, 0);
  QTest::keyClick(edit, Qt::Key_G);
  EXPECT_EQ(prompter_.beeps, 1);
}

TEST_F(EspMarkingTest, EscapeRestoresTheShownValue) {
  struct Case {
    const char* edit;
    const char* restored;
  };
  // What Escape brings back is the shown value, with one difference in form: the start byte
  // returns as "23" while SetConfig wrote "0023". Both read as the same number.
  const Case cases[] = {
      {"CANRxIDEdit", "00000123"},        {"PasswordEdit", "13572468"},
      {"HardFeature8_23Edit", "0123"},    {"HardFeature24_31Edit", "23"},  // two digits
      {"CustomerEdit", "0000ABCD"},       {"NVSInt9Edit", "00000480"},
      {"IpAddressEdit", "192.168.10.20"}, {"GatewayEdit", "192.168.10.1"},
      {"NickNameEdit", "ZRV2-Lab-7"},     {"BaudRateEdit", "115200"},
      {"PPIoffsetEdit", "300"},
  };
  for (const Case& c : cases) {
    QLineEdit* edit = Edit(c.edit);
    // A single 1 is allowed by the filter of each edit in the table and differs from each shown
    // value, so one input serves all cases.
    Retype(edit, "1");
    ASSERT_TRUE(IsRed(edit)) << c.edit;
    QTest::keyClick(edit, Qt::Key_Escape);
    EXPECT_EQ(edit->text(), c.restored) << c.edit;
    EXPECT_TRUE(IsNormal(edit)) << c.edit;
  }
  // The CAN identifiers take their extended box back as well.
  Box("cbCANRxExtended")->click();
  ASSERT_TRUE(IsRed(Box("cbCANRxExtended")));
  // Escape is pressed in the edit but must also reset the box beside it, because identifier and
  // extended format are stored as one item.
  QTest::keyClick(Edit("CANRxIDEdit"), Qt::Key_Escape);
  EXPECT_TRUE(Box("cbCANRxExtended")->isChecked());
  EXPECT_TRUE(IsNormal(Box("cbCANRxExtended")));
  // Every edit was restored by now, so the record must not differ from the shown one in any item,
  // whatever the form of the restored text.
  EXPECT_EQ(Mask(), 0u);
}

TEST_F(EspMarkingTest, CopyAndPasteAreKeptButAPastedHostNameMustBeOne) {
  QLineEdit* host = Edit("HostNameEdit");
  form_.UpdateCaption("ZRV2", upp_LAN);
  QGuiApplication::clipboard()->setText("my host!");
  host->setFocus();
  host->selectAll();
  QTest::keyClick(host, Qt::Key_V, Qt::ControlModifier);  // the filter does not pass Ctrl+V
  EXPECT_EQ(host->text(), "ZRV2-Lab-7");
  host->selectAll();
  // Calls paste directly and so goes round the key filter; here it is the validator that refuses
  // the blank and the exclamation mark. The old text stays whole and is not shortened to the valid
  // part.
  host->paste();  // the context menu's paste
  EXPECT_EQ(host->text(), "ZRV2-Lab-7");
  QGuiApplication::clipboard()->setText("Bench-3");
  host->selectAll();
  host->paste();
  EXPECT_EQ(host->text(), "Bench-3");

  // Numbers may be pasted; the checks report what they hold.
  QLineEdit* can = Edit("CANTxIDEdit");
  QGuiApplication::clipboard()->setText("12 34");
  can->setFocus();
  can->selectAll();
  QTest::keyClick(can, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(can->text(), "12 34");
  EXPECT_TRUE(IsRed(can));
  // The blank stands between the digits and makes the number invalid; only then do the checks
  // speak up, as the paste itself was accepted.
  EXPECT_EQ(form_.CheckInvalidInputs(), "Invalid input CAN Transmit ID: 12 34");
}

// Boards hold nicks outside the rule ("Lab 3", "ZRV2_Lab"): such a nick shows as it is and is
// not written while it stays. What the user adds to any nick, typed or pasted, is what the rule
// lets a nick hold; and a changed nick that still breaks the rule is refused by the checks.
TEST_F(EspMarkingTest, ANickOutsideTheRuleIsKeptButTakesNothingOutsideIt) {
  // How the input reaches the edit. Pasting over replaces the whole nick, while the two ways at
  // the end keep what the board had and add to it.
  enum How { kNone, kPasteOver, kPasteAtEnd, kTypeAtEnd };
  // The check member is the message expected from CheckInvalidInputs; when it is empty the test
  // goes on and builds the record.
  struct Case {
    std::string board;
    How how;
    std::string input;
    std::string shown;
    const char* check;
  };
  // Together with the five characters of "Lab 3" this makes exactly 40, the longest nick allowed,
  // and one more character makes 41.
  const std::string y35(35, 'y');
  // A paste that breaks the rule is refused as a whole. An allowed addition to "Lab 3" is taken,
  // but the changed nick still contains the blank and is refused by the checks. Two backspaces
  // remove " 3" and leave "Lab", which fits the rule and may be written.
  const Case cases[] = {
      {"ZRV2-Lab-7", kPasteOver, "$(reboot);rm -rf", "ZRV2-Lab-7", ""},
      {"ZRV2-Lab-7", kPasteOver, std::string(50, 'x'), "ZRV2-Lab-7", ""},
      {"ZRV2-Lab-7", kPasteOver, "Bench-3", "Bench-3", ""},
      {"Lab 3", kNone, "", "Lab 3", ""},
      {"Lab 3", kPasteOver, "$(reboot);rm -rf", "Lab 3", ""},
      {"Lab 3", kPasteAtEnd, ";reboot", "Lab 3", ""},
      {"Lab 3", kPasteOver, std::string(50, 'x'), "Lab 3", ""},
      {"Lab 3", kPasteAtEnd, y35, "Lab 3" + y35, "Invalid value NickName"},  // 40
      {"Lab 3", kPasteAtEnd, y35 + "y", "Lab 3", ""},                        // 41
      {"Lab 3", kPasteOver, "Bench-3", "Bench-3", ""},
      {"Lab 3", kTypeAtEnd, "x!", "Lab 3x", "Invalid value NickName"},
      {"Lab 3" + y35, kTypeAtEnd, "zz", "Lab 3" + y35, ""},  // no room: refused, unchanged
      {"Lab 3", kTypeAtEnd, "\b\b", "Lab", ""},
      {"ZRV2_Lab", kPasteOver, "-oDebug", "ZRV2_Lab", ""},
      {"ZRV2_Lab", kPasteAtEnd, "-7", "ZRV2_Lab-7", "Invalid value NickName"},
  };
  for (const TUp_ProcessorType side : {upp_USB, upp_LAN}) {
    form_.UpdateCaption("ZRV2", side);
    // The nick is edited in a different control on each side, and both must follow the same rule.
    QLineEdit* nick = Edit(side == upp_LAN ? "HostNameEdit" : "NickNameEdit");
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << TargetText(side) << " " << c.board << " + "
                                      << testing::PrintToString(c.input));
      TQV_FlashVariables board = test::ReadConfig();
      board.NickName = c.board;
      form_.SetConfig(board);
      EXPECT_EQ(nick->text().toStdString(), c.board);  // shown as it is
      nick->setFocus();
      QGuiApplication::clipboard()->setText(QString::fromStdString(c.input));
      if (c.how == kPasteOver) {
        nick->selectAll();
        nick->paste();
      } else if (c.how == kPasteAtEnd) {
        nick->end(false);
        nick->paste();
      } else if (c.how == kTypeAtEnd) {
        nick->end(false);
        QTest::keyClicks(nick, QString::fromStdString(c.input));
      }
      EXPECT_EQ(nick->text().toStdString(), c.shown);
      // Takes the focus away from the nick, so that finding it there after the checks proves they
      // moved it.
      Edit("CustomerEdit")->setFocus();
      EXPECT_EQ(form_.CheckInvalidInputs(), c.check);
      if (*c.check != '\0') {
        EXPECT_EQ(form_.focusWidget(), nick);
        // A refused nick ends the case here; the record is built only for input the checks accept.
        continue;
      }
      const TQV_FlashVariables r = Built();
      EXPECT_EQ(r.NickName, c.shown);
      // The nick bit depends on whether the shown name still equals the board's, so an odd name
      // that was left alone is not written back.
      EXPECT_EQ(r.WriteMask, c.shown == c.board ? 0u : uint32_t{fwb_NickName});
    }
  }
}

TEST_F(EspMarkingTest, TheStaticIPSwitchAndTheRadioPairStayInStep) {
  QCheckBox* box = Box("Cb_0x40");
  // The shown switches have 0x40 set, so the first click turns it off. A click is used because it
  // runs the handlers as a user's click does, which setChecked alone would not.
  box->click();  // off
  EXPECT_TRUE(Radio("RbDynamicIP")->isChecked());
  EXPECT_FALSE(Edit("IpAddressEdit")->isEnabled());
  EXPECT_FALSE(Label("LabelSubnetmask")->isEnabled());
  EXPECT_TRUE(IsRed(box));
  EXPECT_TRUE(IsRed(Radio("RbDynamicIP")));
  box->click();  // back as shown
  EXPECT_TRUE(Radio("RbStaticIP")->isChecked());
  EXPECT_TRUE(Edit("IpAddressEdit")->isEnabled());
  EXPECT_TRUE(IsNormal(box));
  // Red means different from the shown configuration, not touched, so going back clears the mark
  // on the box and on both radios.
  EXPECT_TRUE(IsNormal(Radio("RbStaticIP")));
  EXPECT_TRUE(IsNormal(Radio("RbDynamicIP")));

  // The same change from the other end: the radio must untick the box and mark it as well.
  Radio("RbDynamicIP")->click();
  EXPECT_FALSE(box->isChecked());
  EXPECT_TRUE(IsRed(box));
  EXPECT_TRUE(IsRed(Radio("RbDynamicIP")));
  EXPECT_FALSE(Edit("GatewayEdit")->isEnabled());
  Radio("RbStaticIP")->click();
  EXPECT_TRUE(box->isChecked());
  EXPECT_TRUE(IsNormal(Radio("RbStaticIP")));

  // "Clear Features" clears every switch, so the dynamic address follows.
  QTest::mouseClick(Button("ClearHWBtn"), Qt::LeftButton);
  EXPECT_TRUE(Radio("RbDynamicIP")->isChecked());
  // The two hex edits become empty, not "0000"; GetConfig counts an empty hardware edit as zero.
  EXPECT_EQ(Edit("HardFeature8_23Edit")->text(), "");
  EXPECT_EQ(Edit("HardFeature24_31Edit")->text(), "");
  // Bit 0 was ticked in 0x45 and is now clear, hence red.
  EXPECT_TRUE(IsRed(Box("Cb_0x01")));
  EXPECT_FALSE(Box("Cb_0x04")->isChecked());
  EXPECT_TRUE(IsNormal(Box("Cb_0x02")));  // it was clear already
}

TEST_F(EspMarkingTest, BoxesListsAndTheStartConditionTurnRedWhenChanged) {
  Box("CbPPIuser")->click();
  EXPECT_TRUE(IsRed(Box("CbPPIuser")));
  Box("CbPPIuser")->click();
  EXPECT_TRUE(IsNormal(Box("CbPPIuser")));
  EXPECT_FALSE(IsRed(List("ComboHard")));
  test::PickNext(List("ComboHard"));
  EXPECT_TRUE(IsRed(List("ComboHard")));
  Radio("RbHardDefault")->click();
  // Both radios of the pair turn red, as choosing one changes the other with it.
  EXPECT_TRUE(IsRed(Radio("RbHardDefault")));
  EXPECT_TRUE(IsRed(Radio("RbHardUser")));
  EXPECT_FALSE(List("ComboHardMode")->isEnabled());
  Radio("RbHardUser")->click();
  EXPECT_TRUE(IsNormal(Radio("RbHardDefault")));
  EXPECT_TRUE(IsNormal(Radio("RbHardUser")));
  // The lists are enabled again together with the user defined start condition.
  EXPECT_TRUE(List("ComboHardIntervall")->isEnabled());
}

TEST_F(EspMarkingTest, AListRunsItsHandlerOnlyForAnotherItem) {
  QComboBox* list = List("comboPPIInterval");
  // Qt sends activated also when the current item is picked again, so the window itself has to
  // compare the index before it marks anything.
  emit list->activated(list->currentIndex());  // the shown item picked again
  EXPECT_FALSE(IsRed(list));
  EXPECT_FALSE(form_.IsModified());
  test::PickNext(list);
  EXPECT_TRUE(IsRed(list));
}

TEST_F(EspMarkingTest, UndoShowsTheConfigurationAgain) {
  Retype(Edit("GatewayEdit"), "10.0.0.1");
  Box("Cb_0x80")->click();
  // Undo shows the last configuration again, which resets texts, ticks and colours in one go and
  // then disables the button itself.
  QTest::mouseClick(Button("UndoConfigBtn"), Qt::LeftButton);
  EXPECT_EQ(Edit("GatewayEdit")->text(), "192.168.10.1");
  EXPECT_FALSE(Box("Cb_0x80")->isChecked());
  EXPECT_TRUE(IsNormal(Edit("GatewayEdit")));
  EXPECT_TRUE(IsNormal(Box("Cb_0x80")));
  EXPECT_FALSE(form_.IsModified());
  EXPECT_FALSE(Button("UndoConfigBtn")->isEnabled());
}

TEST_F(EspMarkingTest, TheSerialDialogSetsSerialNumberAndPassword) {
  // The answer is arranged before the click because the click opens the dialog, which has to find
  // it ready.
  test::AnswerSerialDialog("1234abcd", "0BADF00D");
  QTest::mouseClick(Button("SetSerialBtn"), Qt::LeftButton);
  // The lower-case input appears as eight upper-case digits, the form the label has for a serial
  // number that was read.
  EXPECT_EQ(Label("LabelSerialNumber")->text(), "1234ABCD");
  EXPECT_EQ(Edit("PasswordEdit")->text(), "0BADF00D");
  EXPECT_TRUE(IsRed(Label("LabelSerialNumber")));
  EXPECT_TRUE(IsRed(Edit("PasswordEdit")));
  const TQV_FlashVariables r = Built();
  EXPECT_EQ(r.SerialNumber, 0x1234ABCD);
  EXPECT_EQ(r.Password, 0x0BADF00Du);
  // Bit 0x1 is the serial number and 0x2 the password; the dialog changes both in one step.
  EXPECT_EQ(r.WriteMask, 0x3u);

  form_.SetConfig(test::ReadConfig());
  // With false as the last argument the entered values are not taken over, so label and modified
  // flag stay as they were.
  test::AnswerSerialDialog("1", "2", false);
  QTest::mouseClick(Button("SetSerialBtn"), Qt::LeftButton);
  EXPECT_EQ(Label("LabelSerialNumber")->text(), "00C0FFEE");
  EXPECT_FALSE(form_.IsModified());
}

// ---- Editions, versions, caption, position ------------------------------------------------

TEST_F(EspViewTest, EditionAndFirmwareVersionChooseWhatShows) {
  struct Expect {
    bool clear_enabled, ppi, hardware, warning_flag, start;
  };
  for (const bool profi : {false, true}) {
    // Versions on both sides of each step: clearing is enabled from 108, the hardware group from
    // 109, and PPI from 114, with 113 as the last one without it.
    for (const int version : {107, 108, 109, 113, 114}) {
      form_.SetProfi(profi);
      form_.SetConfig(test::ReadConfig());
      // Set after the configuration, so the version must change a window that is already filled.
      form_.SetFirmwareVersion(version);
      // Lets pending layout events run, since the size compared at the end follows from the groups
      // now shown.
      QCoreApplication::processEvents();
      const std::string what = (profi ? "Profi " : "standard ") + std::to_string(version);
      EXPECT_EQ(Button("ClearBtn")->isEnabled(), version >= 108) << what;
      EXPECT_EQ(Shows("GbPPI"), version >= 114) << what;
      EXPECT_EQ(Shows("NVSInt11Lbl"), profi && version >= 114) << what;
      EXPECT_EQ(Shows("NVSInt15Lbl"), profi && version >= 114) << what;
      EXPECT_EQ(Shows("GbHardFeatureProfi"), profi && version >= 109) << what;
      if (profi) {
        // Below 109 the professional edition still shows the start condition but with a warning
        // beside it, while the standard edition hides the whole group. The label is therefore
        // tested only with the professional edition.
        EXPECT_EQ(Label("LabelWarningHard24_31")->isHidden(), version >= 109) << what;
      }
      EXPECT_EQ(Shows("GbHard24_31"), profi || version >= 109) << what;
      for (const char* name : {"SetSerialBtn", "ClearBtn", "ForceBtn", "ReadIniBtn", "WriteIniBtn",
                               "gbCustomerProfi", "gbReservedProfi"}) {
        // These controls depend on the edition alone. "Clear configuration" appears twice in the
        // test: the edition decides whether it shows, the version whether it is enabled.
        EXPECT_EQ(Shows(name), profi) << what << " " << name;
      }
      EXPECT_TRUE(Shows("UndoConfigBtn")) << what;
      EXPECT_TRUE(Shows("WriteConfigBtn")) << what;
      // Equal limits mean the user cannot resize the window; they have to be set anew whenever the
      // visible groups change.
      EXPECT_EQ(form_.minimumSize(), form_.maximumSize()) << what;
    }
  }
}

TEST_F(EspViewTest, TheStandardEditionEndsAtTheIPGroup) {
  // Taken before the edition changes, while the window still has its professional width.
  const int profi_width = form_.width();
  form_.SetProfi(false);
  QCoreApplication::processEvents();
  QGroupBox* ip = Group("gbIP");
  // The group may lie inside other widgets, so its right edge is converted to the window's own
  // coordinates before it is compared.
  const int ip_right = ip->mapTo(&form_, QPoint(ip->width(), 0)).x();
  EXPECT_LT(form_.width(), profi_width);
  // The window ends at the IP group plus the right margin of its layout, with no empty space left
  // by the hidden groups.
  EXPECT_EQ(form_.width(), ip_right + form_.layout()->contentsMargins().right());
  EXPECT_EQ(form_.minimumWidth(), form_.maximumWidth());
}

TEST_F(EspViewTest, TheCaptionShowsDeviceSideAndSerialNumber) {
  TQV_FlashVariables c = test::ReadConfig();
  form_.SetConfig(c);
  form_.UpdateCaption("ZRV2 #17", upp_LAN);
  EXPECT_EQ(form_.windowTitle(), "ZRV2 Configuration: ZRV2 #17 - LAN - #00C0FFEE");
  EXPECT_EQ(log_.Plain("TConfigFormESP.UpdateCaption : ZRV2 #17 - LAN - #00C0FFEE"), 1)
      << log_.Dump();
  // On the LAN side the name is edited as the host name and the USB nick name group is hidden; the
  // end of the test expects the reverse for USB.
  EXPECT_TRUE(Edit("HostNameEdit")->isEnabled());
  EXPECT_FALSE(Shows("GbNickName"));
  // Padded to eight hex digits, 0x2A becomes 0000002A.
  c.SerialNumber = 0x2A;
  form_.SetConfig(c);
  EXPECT_EQ(form_.windowTitle(), "ZRV2 Configuration: ZRV2 #17 - LAN - #0000002A");
  // Showing the same configuration twice must not add the serial number to the caption a second
  // time.
  form_.SetConfig(c);
  EXPECT_EQ(form_.windowTitle(), "ZRV2 Configuration: ZRV2 #17 - LAN - #0000002A");
  form_.UpdateCaption("ZRV2 #18", upp_USB);
  EXPECT_FALSE(Edit("HostNameEdit")->isEnabled());
  EXPECT_TRUE(Shows("GbNickName"));
}

// Builds the window without the fixture, because the time before SetLogger is what matters here.
TEST(EspWindow, LinesWrittenBeforeTheLoggerIsKnownComeFirst) {
  test::LogCapture log;
  test::RecordingPrompter prompter;
  test::RecordingFileChooser files;
  // The window takes the serial number dialog by reference, so the dialog is declared first and is
  // destroyed after the window.
  TFormSerialNumber serial(prompter);
  TConfigFormESP form(prompter, files, serial);
  EXPECT_TRUE(log.Lines().empty());
  // The lines held back since construction are handed over now, so the one from FormCreate appears
  // although no logger was known at the time.
  form.SetLogger(log.Id());
  EXPECT_EQ(log.Plain("TConfigFormESP.FormCreate Bounds="), 1) << log.Dump();
  EXPECT_EQ(form.windowTitle(), "ZRV2 Configuration");
  form.show();
  QCoreApplication::processEvents();
  // At least one line: how many resize events a window receives when it is shown depends on the
  // platform.
  EXPECT_GE(log.Plain("TConfigFormESP.FormResize Bounds="), 1) << log.Dump();
}

TEST_F(EspViewTest, SavedPositionIsLoadedAgain) {
  TAppSettings settings;
  form_.move(123, 77);
  form_.SaveSettings(settings);
  // The position is kept as decimal text under two keys.
  EXPECT_EQ(settings.FindValue("ConfigESP_Left"), "123");
  EXPECT_EQ(settings.FindValue("ConfigESP_Top"), "77");
  const QSize size = form_.size();
  // Moves away from the saved place, so that being back at 123,77 can only come from loading.
  form_.move(5, 6);
  log_.Mark();
  form_.LoadSettings(settings);
  EXPECT_EQ(form_.pos(), QPoint(123, 77));
  // Loading changes the position only; the size follows from edition and version.
  EXPECT_EQ(form_.size(), size);
  // The position is logged before and after the move, which is why the old 5,6 appears first and
  // 123,77 at the end.
  EXPECT_EQ(log_.Plain("TConfigFormESP.LoadSettings Bounds=5,6,"), 1) << log_.Dump();
  EXPECT_EQ(log_.Plain("TConfigFormESP.LoadSettings SetBounds: l=123, t=77"), 1) << log_.Dump();
  EXPECT_EQ(log_.Plain("TConfigFormESP.LoadSettings END Bounds=123,77,"), 1) << log_.Dump();
  // Missing keys default to where the window stands, and are added.
  TAppSettings empty;
  form_.LoadSettings(empty);
  EXPECT_EQ(form_.pos(), QPoint(123, 77));
  // Loading also writes: the default used for a missing key is stored in the settings, here the
  // current left edge.
  EXPECT_EQ(empty.FindValue("ConfigESP_Left"), "123");
}

}  // namespace
}  // namespace qv
