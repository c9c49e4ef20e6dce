// Export and import of a configuration as a name=value file ("Write INI...", "Read INI...").
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QClipboard>
#include <QGuiApplication>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "tests/support/fake_programs.h"
#include "tests/ui/config_test_aids.h"

namespace qv {
namespace {

using test::IsRed;

// The fixture works the window as a user does: it clicks the real buttons, while files_ stands in
// for the file dialog and prompter_ collects the message boxes. Tests then read back the widgets,
// the record from Built() and the bytes on disk.
class EspIniTest : public test::EspWindowTest {
 protected:
  // Each test starts from the same loaded board, whose export is kReadConfigFile. Tests that loop
  // over cases call SetConfig again, so that one case does not leak into the next.
  void SetUp() override { form_.SetConfig(test::ReadConfig()); }

  // The texts of every edit and label, the ticks and list indexes: what a user sees.
  std::map<std::string, std::string> Display() {
    // The key is the object name, so widgets that share a name, or have none, fall into one entry
    // and the last one found wins.
    std::map<std::string, std::string> shown;
    for (QLineEdit* e : form_.findChildren<QLineEdit*>()) {
      shown[e->objectName().toStdString()] = e->text().toStdString();
    }
    for (QLabel* l : form_.findChildren<QLabel*>()) {
      shown[l->objectName().toStdString()] = l->text().toStdString();
    }
    for (QAbstractButton* b : form_.findChildren<QAbstractButton*>()) {
      // A plain push button has no state to compare, so only checkable ones are recorded.
      if (b->isCheckable()) shown[b->objectName().toStdString()] = b->isChecked() ? "1" : "0";
    }
    for (QComboBox* c : form_.findChildren<QComboBox*>()) {
      shown[c->objectName().toStdString()] = std::to_string(c->currentIndex());
    }
    return shown;
  }

  void WriteIni(const std::string& file) {
    // The answer must be queued before the click: mouseClick delivers its events before it
    // returns, so the dialog is asked for within the next line.
    files_.AnswerNext(QString::fromStdString(file));
    QTest::mouseClick(Button("WriteIniBtn"), Qt::LeftButton);
  }
  void ReadIni(const std::string& file) {
    files_.AnswerNext(QString::fromStdString(file));
    QTest::mouseClick(Button("ReadIniBtn"), Qt::LeftButton);
  }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    // Binary mode keeps "\r\n" and other bytes as given. The stream is a temporary, so the file is
    // flushed and closed at the end of this statement, before an import opens it.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Bytes(const std::string& path) {
    return test::ReadFileBytes(path).value_or("<missing>");
  }

  test::TempDir dir_;
};

// ReadConfig as the export writes it.
constexpr char kReadConfigFile[] =
    "IpAddress=192.168.10.20\n"
    "Subnetmask=255.255.255.0\n"
    "Gateway=192.168.10.1\n"
    "CANrx=2147483939\n"
    "CANtx=1110\n"
    "NickName=ZRV2-Lab-7\n"
    "HardFeature=69\n"
    "HardFeature32=587277125\n"
    "Customer=43981\n"
    "Reserved=1152\n"
    "ReservedString=lab bench\n"
    "PPI=622892\n"
    "INI_Version=0\n";

TEST_F(EspIniTest, ExportWritesTheTwelveKeysInTheirOrder) {
  const std::string file = dir_.File("QV_FW-Uploader_Lab.ini");
  // A file created with mode 0666 under umask 027 ends up as 0640. The umask belongs to the whole
  // process, so it is put back right after the export, before an assertion can leave the test
  // early.
  const mode_t old_mask = ::umask(027);
  WriteIni(file);
  ::umask(old_mask);
  // The word struct is needed because the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking with 07777 drops the file type but keeps the set-id and sticky bits, so a stray one of
  // those would fail here too.
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // a new export is as shared as the umask lets it
  // This has to be an ASSERT, as the lines below index element 0.
  ASSERT_EQ(files_.requests.size(), 1u);
  EXPECT_TRUE(files_.requests[0].save);
  // This is the name the window suggests; the file is written under the name the dialog answered
  // with, which differs here.
  EXPECT_EQ(files_.requests[0].request.FileName, "QV_FW-Uploader_Standard.ini");
  EXPECT_EQ(files_.requests[0].request.Filter,
            "QV_FW-Uploader ini files (QV_FW-Uploader*.ini);;all ini files (*.ini)");
  // Numbers are written in decimal: CANrx 2147483939 is 0x80000123, the ID 0x123 with bit 31 set
  // for an extended ID, and CANtx 1110 is 0x456. Twelve values come first and INI_Version closes
  // the file.
  EXPECT_EQ(Bytes(file), kReadConfigFile);
  EXPECT_TRUE(prompter_.boxes.empty());
  // The export builds the record, which finds nothing changed.
  EXPECT_EQ(log_.Plain("TConfigFormESP.GetConfig: no changes"), 1) << log_.Dump();
}

TEST_F(EspIniTest, ImportShowsTheFileAndLeavesSerialNumberAndPasswordAlone) {
  const std::string file = dir_.File("QV_FW-Uploader_Lab.ini");
  WriteIni(file);
  // Taken while the first board is still loaded, this record is the reference for the fields
  // compared after the import.
  const TQV_FlashVariables exported = Built();

  // The second board differs from the file, so a field that the import failed to set would show up
  // below. Clear() comes first because it would otherwise wipe the values set after it.
  TQV_FlashVariables other;
  other.Clear();
  other.Valid = true;
  other.WritePassword = true;
  other.SerialNumber = 0x0BEEF001;
  other.Password = 0x0000FEED;
  other.NickName = "Other";
  other.HardFeature32 = 0x00000001;
  other.HardFeature = 0x0001;
  form_.SetConfig(other);
  ReadIni(file);
  EXPECT_TRUE(prompter_.boxes.empty());
  EXPECT_FALSE(files_.requests.back().save);
  EXPECT_TRUE(form_.IsModified());
  // Red marks a value that differs from the loaded board, here the second one and not the board
  // the file came from.
  EXPECT_TRUE(IsRed(Edit("GatewayEdit")));
  // The file's HardFeature is 69, or 0x45 = 0x40 + 0x04 + 0x01. The second board has only 0x01, so
  // the 0x40 box changes and turns red.
  EXPECT_TRUE(IsRed(Box("Cb_0x40")));
  // HardFeature32 is 587277125, or 0x23012345: bits 8 to 23 give 0123 and bits 24 to 31 give 23,
  // while the low byte 45 is the same as in HardFeature.
  EXPECT_EQ(Edit("HardFeature8_23Edit")->text(), "0123");
  EXPECT_EQ(Edit("HardFeature24_31Edit")->text(), "23");
  EXPECT_TRUE(Radio("RbStaticIP")->isChecked());

  const TQV_FlashVariables r = Built();
  // Serial number and password come from the board now loaded, since the file carries neither; the
  // fields after them must equal the first board's.
  EXPECT_EQ(r.SerialNumber, other.SerialNumber);
  EXPECT_EQ(r.Password, other.Password);
  EXPECT_EQ(r.IPAddress, exported.IPAddress);
  EXPECT_EQ(r.Subnetmask, exported.Subnetmask);
  EXPECT_EQ(r.Gateway, exported.Gateway);
  EXPECT_EQ(r.CANRxID, exported.CANRxID);
  EXPECT_EQ(r.CANTxID, exported.CANTxID);
  EXPECT_EQ(r.NickName, exported.NickName);
  EXPECT_EQ(r.HardFeature, exported.HardFeature);
  EXPECT_EQ(r.HardFeature32, exported.HardFeature32);
  EXPECT_EQ(r.Customer, exported.Customer);
  EXPECT_EQ(r.ReservedInt9, exported.ReservedInt9);
  EXPECT_EQ(r.ReservedString1, exported.ReservedString1);
  EXPECT_EQ(r.PPI, exported.PPI);
  // The reference clock and the start condition are not in the file.
  EXPECT_EQ(List("ComboHard")->currentIndex(), 0);
  EXPECT_TRUE(Radio("RbHardDefault")->isChecked());

  // Exported again, the file is the same to the byte.
  const std::string again = dir_.File("again.ini");
  // The form now holds another serial number and password, so equal bytes also show that neither
  // reaches the file.
  WriteIni(again);
  EXPECT_EQ(Bytes(again), Bytes(file));
}

TEST_F(EspIniTest, ImportReadsDefaultsHexAndTheBaudRate) {
  const std::string file = dir_.File("partial.ini");
  // The "$" prefix marks hexadecimal, and lines may end in "\r\n". The keys left out must take
  // their defaults, not the values of the loaded board.
  WriteFile(file, "HardFeature=$08\r\nReserved=96\r\nCANtx=-1\r\n");
  ReadIni(file);
  EXPECT_TRUE(prompter_.boxes.empty());
  EXPECT_EQ(Edit("IpAddressEdit")->text(), "");
  EXPECT_EQ(Edit("CANRxIDEdit")->text(), "7FFFFFFF");  // missing: all bits
  EXPECT_TRUE(Box("cbCANRxExtended")->isChecked());
  // CANtx=-1 sets all 32 bits. Bit 31 goes to the extended tick, and the remaining 0x7FFFFFFF is
  // shown as the ID.
  EXPECT_EQ(Edit("CANTxIDEdit")->text(), "7FFFFFFF");
  EXPECT_TRUE(Box("Cb_0x08")->isChecked());
  EXPECT_FALSE(Box("Cb_0x40")->isChecked());
  // Reserved holds the baud rate in hundreds: 96 gives 9600 here, and the same 96 appears as
  // hexadecimal 60 in the NVS edit below.
  EXPECT_EQ(Edit("BaudRateEdit")->text(), "9600");
  EXPECT_EQ(Edit("NVSInt9Edit")->text(), "00000060");
  EXPECT_EQ(List("comboPPIInterval")->currentIndex(), 9);  // the default 1 s, offset 0
  EXPECT_EQ(Edit("PPIoffsetEdit")->text(), "0");
  EXPECT_FALSE(Box("CbPPIuser")->isChecked());
  // Importing reads a file; it never writes or adds to one.
  EXPECT_EQ(Bytes(file), "HardFeature=$08\r\nReserved=96\r\nCANtx=-1\r\n");
}

// The export writes the nick a board holds as it is, also one the window would not give it;
// imported again, such a nick is not taken and the board keeps its own.
TEST_F(EspIniTest, TheExportWritesTheBoardsNickAsItIs) {
  // The flag tells whether the import takes the nick. The export has to write it in both cases.
  const std::pair<const char*, bool> nicks[] = {
      {"Bench-3", true},
      {"ZRV2_Lab", false},
      {"Lab 3", false},
      {"my host!", false},
      {"forty characters with blanks and _ ok ..", false},
  };
  for (const auto& [nick, taken] : nicks) {
    SCOPED_TRACE(nick);
    TQV_FlashVariables board = test::ReadConfig();
    board.NickName = nick;
    form_.SetConfig(board);
    const std::string file = dir_.File("QV_FW-Uploader_Nick.ini");
    WriteIni(file);
    // The line breaks on both sides tie the match to a whole line, so a shortened or lengthened
    // nick would not be found.
    EXPECT_NE(Bytes(file).find(std::string("\nNickName=") + nick + "\n"), std::string::npos);

    prompter_.Clear();
    ReadIni(file);
    std::vector<QString> errors;
    if (!taken) errors.push_back(QString::fromStdString("Invalid value NickName in " + file));
    // Comparing the whole list demands exactly one message for a refused nick and none for a taken
    // one.
    EXPECT_EQ(prompter_.Errors(), errors);
    // The nick is the same whether it was imported or kept, so the message above is what tells the
    // two outcomes apart.
    EXPECT_EQ(Edit("NickNameEdit")->text(), nick);
    EXPECT_EQ(Edit("HostNameEdit")->text(), nick);
    // The file matches the board it was exported from, so there is nothing to write even when its
    // nick is refused.
    EXPECT_EQ(Built().WriteMask, 0u);
  }
}

// What the import gives a board as its nick (its DHCP host name on the LAN side) is what the
// nick edits take: ASCII letters, digits and '-', at most 40 bytes, not beginning with '-'. A
// nick outside that is left out and named; the file's other values are imported.
TEST_F(EspIniTest, AnImportTakesOnlyANickTheNickEditsTake) {
  std::string umlauts;
  for (int i = 0; i < 40; ++i) umlauts += "\xC3\xBC";  // "ü": 40 characters, 80 bytes
  // The nicks are std::string because one holds a NUL byte; it is built with its length, 5, as a
  // plain literal would end after "Lab". The lengths meet the limit from both sides: 40 times 'x'
  // is taken, while four times "abcdefghij" plus "X" is 41 and refused.
  const std::pair<std::string, bool> cases[] = {
      {"Bench-3", true},
      {std::string(40, 'x'), true},
      {"0815", true},
      {"lab-", true},
      {std::string("Lab\0x", 5), false},
      {"Lab\tA", false},
      {"Lab\x1B[2J", false},
      {umlauts, false},
      {umlauts.substr(0, 40), false},  // 40 bytes, but no ASCII
      {"Lab\xE4", false},              // Latin-1
      {"$(reboot);rm -rf", false},
      {"-oDebug", false},
      {"abcdefghijabcdefghijabcdefghijabcdefghijX", false},
      {"ZRV2_Lab", false},
  };
  const std::string file = dir_.File("QV_FW-Uploader_Nick.ini");
  std::string content = kReadConfigFile;
  // The changed gateway proves that the other values are imported when the nick is refused. 21 is
  // the length of the old line with its line break. The new line is two bytes longer, so nick_at
  // must be searched for after this step.
  content.replace(content.find("Gateway=192.168.10.1\n"), 21, "Gateway=192.168.10.254\n");
  const size_t nick_at = content.find("NickName=ZRV2-Lab-7\n");
  for (const auto& [nick, taken] : cases) {
    SCOPED_TRACE(::testing::PrintToString(nick));
    // The replacement works on a copy, so content stays intact and nick_at holds for each case; 20
    // is the length of the old nick line with its line break.
    WriteFile(file, std::string(content).replace(nick_at, 20, "NickName=" + nick + "\n"));
    form_.SetConfig(test::ReadConfig());
    prompter_.Clear();
    ReadIni(file);
    EXPECT_EQ(Edit("GatewayEdit")->text(), "192.168.10.254");
    EXPECT_TRUE(IsRed(Edit("GatewayEdit")));
    const std::string shown = taken ? nick : "ZRV2-Lab-7";
    EXPECT_EQ(Edit("NickNameEdit")->text().toStdString(), shown);
    EXPECT_EQ(Edit("HostNameEdit")->text().toStdString(), shown);
    std::vector<QString> errors;
    if (!taken) errors.push_back(QString::fromStdString("Invalid value NickName in " + file));
    EXPECT_EQ(prompter_.Errors(), errors);
    const TQV_FlashVariables r = Built();
    EXPECT_EQ(r.NickName, shown);
    // The gateway differs from the board in each case. The nick adds its bit only when taken, as
    // none of the taken nicks equals the board's.
    EXPECT_EQ(r.WriteMask, taken ? fwb_Gateway | fwb_NickName : fwb_Gateway);

    // Pasted, the edit takes the same nicks.
    QLineEdit* edit = Edit("NickNameEdit");
    // A known text makes a refused paste visible: the edit must keep it whole, not drop the bad
    // characters and take the rest.
    edit->setText("before");
    QGuiApplication::clipboard()->setText(QString::fromStdString(nick));
    // With everything selected the paste replaces the text. Without this it would be inserted
    // beside "before", and a nick of 40 characters would exceed the limit.
    edit->selectAll();
    edit->paste();
    EXPECT_EQ(edit->text().toStdString(), taken ? nick : "before");
  }
}

// "Clear configuration" asks for an erase; an import after it asks for its values instead.
TEST_F(EspIniTest, AnImportAfterClearConfigurationWritesTheImportedValues) {
  const std::string file = dir_.File("QV_FW-Uploader_Lab.ini");
  // The export comes before the clear, so the file holds the board's values and not the cleared
  // ones.
  WriteIni(file);
  QTest::mouseClick(Button("ClearBtn"), Qt::LeftButton);
  // Without a pending erase the rest of the test would prove nothing, so it stops here.
  ASSERT_TRUE(form_.ClearAllRequested());
  ReadIni(file);
  EXPECT_TRUE(prompter_.boxes.empty());
  EXPECT_FALSE(form_.ClearAllRequested());
  EXPECT_EQ(form_.CheckInvalidInputs(), "");
  // The count is read after the CheckInvalidInputs call above, which would have logged this line
  // if the erase were still pending.
  EXPECT_EQ(log_.Plain("TConfigFormESP.CheckInvalidInputs -> clear all"), 0) << log_.Dump();
  EXPECT_TRUE(form_.IsModified());
  const TQV_FlashVariables r = Built();
  EXPECT_FALSE(r.ClearAll);
  EXPECT_EQ(r.Gateway, "192.168.10.1");
  EXPECT_EQ(r.NickName, "ZRV2-Lab-7");
  // This is the file's decimal 2147483939, with the extended bit 31 kept.
  EXPECT_EQ(r.CANRxID, 0x80000123u);
}

// After "Clear configuration" the serial number and the password show zeros, and the file holds
// neither: the import shows the board's own again, so a run writes only what the file changes.
TEST_F(EspIniTest, AfterClearConfigurationAnImportWritesOnlyWhatTheFileChanges) {
  const std::string same = dir_.File("QV_FW-Uploader_Lab.ini");
  WriteIni(same);
  std::string content = Bytes(same);
  content.replace(content.find("Gateway=192.168.10.1\n"), 21, "Gateway=192.168.10.254\n");
  const std::string gateway = dir_.File("gateway.ini");
  WriteFile(gateway, content);
  // This edit builds on the content with the new gateway, so bad_nick.ini has both changes. Its
  // expected mask is therefore the gateway alone, not 0.
  content.replace(content.find("NickName=ZRV2-Lab-7\n"), 20, "NickName=my host!\n");
  const std::string bad_nick = dir_.File("bad_nick.ini");
  WriteFile(bad_nick, content);
  struct Case {
    std::string file;
    uint32_t mask;
    std::vector<QString> errors;
  };
  const Case cases[] = {
      {same, 0, {}},
      {gateway, fwb_Gateway, {}},
      {bad_nick, fwb_Gateway, {QString::fromStdString("Invalid value NickName in " + bad_nick)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    form_.SetConfig(test::ReadConfig());
    QTest::mouseClick(Button("ClearBtn"), Qt::LeftButton);
    // The zeros are checked first, as the board's numbers seen after the import would otherwise
    // not show that it restored them.
    ASSERT_EQ(Label("LabelSerialNumber")->text(), "00000000");
    ASSERT_EQ(Edit("PasswordEdit")->text(), "00000000");
    prompter_.Clear();
    ReadIni(c.file);
    EXPECT_EQ(prompter_.Errors(), c.errors);
    EXPECT_EQ(Label("LabelSerialNumber")->text(), "00C0FFEE");
    EXPECT_TRUE(test::IsNormal(Label("LabelSerialNumber")));
    EXPECT_TRUE(form_.windowTitle().endsWith(" - #00C0FFEE")) << form_.windowTitle().toStdString();
    EXPECT_EQ(Edit("PasswordEdit")->text(), "13572468");
    EXPECT_TRUE(test::IsNormal(Edit("PasswordEdit")));
    EXPECT_EQ(Edit("NickNameEdit")->text(), "ZRV2-Lab-7");
    // A nick taken from the file is red after a clear even though it equals the board's; a refused
    // one goes back to the board's value in the normal colour.
    EXPECT_EQ(test::IsNormal(Edit("NickNameEdit")), !c.errors.empty());  // kept, not imported
    // The gateway is red for same.ini too, where the mask is 0. After a clear the colour shows
    // what was imported, while WriteMask compares with the board.
    EXPECT_TRUE(IsRed(Edit("GatewayEdit")));
    EXPECT_TRUE(form_.IsModified());

    const TQV_FlashVariables r = Built();
    EXPECT_FALSE(r.ClearAll);
    EXPECT_EQ(r.SerialNumber, 0x00C0FFEE);
    EXPECT_EQ(r.Password, 0x13572468u);
    EXPECT_EQ(r.NickName, "ZRV2-Lab-7");
    EXPECT_EQ(r.WriteMask, c.mask);
  }
}

// What the user sets after "Clear configuration" (a serial number and password with "Change",
// a typed password or nick) is theirs: an import after it keeps it, and the run writes it.
TEST_F(EspIniTest, AnImportAfterClearKeepsWhatTheUserSetSinceTheClear) {
  const std::string same = dir_.File("QV_FW-Uploader_Lab.ini");
  WriteIni(same);
  std::string content = Bytes(same);
  content.replace(content.find("NickName=ZRV2-Lab-7\n"), 20, "NickName=my host!\n");
  const std::string bad_nick = dir_.File("bad_nick.ini");
  WriteFile(bad_nick, content);
  struct Case {
    const char* what;
    std::function<void()> set;
    // This is a reference, so a case must name a string that outlives the list, as same and
    // bad_nick do; a path built in place could be left dangling.
    const std::string& file;
    const char* serial;
    const char* password;
    const char* nick;
    uint32_t mask;
  };
  const Case cases[] = {
      {"nothing", [] {}, same, "00C0FFEE", "13572468", "ZRV2-Lab-7", 0},
      {"Change",
       [this] {
         // The answer is arranged before the click that opens the dialog, in the same order as
         // with the file dialog.
         test::AnswerSerialDialog("0BEEF001", "0000FEED");
         QTest::mouseClick(Button("SetSerialBtn"), Qt::LeftButton);
       },
       same, "0BEEF001", "0000FEED", "ZRV2-Lab-7", fwb_SerialNumber | fwb_Password},
      {"a typed password", [this] { test::Retype(Edit("PasswordEdit"), "2468ACE0"); }, same,
       "00C0FFEE", "2468ACE0", "ZRV2-Lab-7", fwb_Password},
      {"a paste the nick refuses, and a file whose nick is refused",
       [this] {
         // A refused paste does not count as something the user set, so this case expects the
         // board's nick and a mask of 0.
         QGuiApplication::clipboard()->setText("$(reboot)");
         Edit("NickNameEdit")->selectAll();
         Edit("NickNameEdit")->paste();
       },
       bad_nick, "00C0FFEE", "13572468", "ZRV2-Lab-7", 0},
      {"a typed nick, and a file whose nick is refused",
       [this] { test::Retype(Edit("NickNameEdit"), "Bench-3"); }, bad_nick, "00C0FFEE", "13572468",
       "Bench-3", fwb_NickName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    form_.SetConfig(test::ReadConfig());
    QTest::mouseClick(Button("ClearBtn"), Qt::LeftButton);
    ASSERT_EQ(Label("LabelSerialNumber")->text(), "00000000");
    // The user's step has to lie between the clear and the import: SetConfig or the clear would
    // overwrite it if it came earlier.
    c.set();
    prompter_.Clear();
    ReadIni(c.file);
    EXPECT_EQ(Label("LabelSerialNumber")->text(), c.serial);
    EXPECT_EQ(Edit("PasswordEdit")->text(), c.password);
    EXPECT_EQ(Edit("NickNameEdit")->text(), c.nick);
    // The expected colour follows from the mask: a number the user set is red, one restored from
    // the board is not.
    EXPECT_EQ(IsRed(Label("LabelSerialNumber")), (c.mask & fwb_SerialNumber) != 0);
    EXPECT_EQ(IsRed(Edit("PasswordEdit")), (c.mask & fwb_Password) != 0);
    const TQV_FlashVariables r = Built();
    EXPECT_FALSE(r.ClearAll);
    // The record keeps the serial number as a signed 32-bit value, hence the cast; the expected
    // texts are hexadecimal, so 0BEEF001 is read in base 16.
    EXPECT_EQ(r.SerialNumber, static_cast<int32_t>(std::stoul(c.serial, nullptr, 16)));
    EXPECT_EQ(r.Password, std::stoul(c.password, nullptr, 16));
    EXPECT_EQ(r.NickName, c.nick);
    EXPECT_EQ(r.WriteMask, c.mask);
  }
}

// A bad value rejects the whole file, unlike a bad nick, which is only left out. In can.ini a
// valid address precedes the bad CANtx, so fields filled in while reading would show up as a
// change.
TEST_F(EspIniTest, ABadFileChangesNothing) {
  struct Case {
    const char* file;
    const char* content;  // nullptr: no file
    std::string message;
  };
  // 4294967296 is 2^32, one more than 32 bits can hold. In serial.ini the keys Password,
  // SerialNumber and INI_Version do not count as configuration values, so the file is treated like
  // one without any.
  const Case cases[] = {
      {"can.ini", "IpAddress=10.1.1.1\nCANtx=xyz\n", "Invalid value CANtx in "},
      {"hard.ini", "HardFeature=4294967296\n", "Invalid value HardFeature in "},
      {"ppi.ini", "PPI=$F0000\n", "Invalid value PPI in "},
      {"missing.ini", nullptr, "Cannot read "},
      // None of the configuration's values: every field would take its default.
      {"empty.ini", "", "No configuration values in "},
      {"garbage.ini",
       "\x7F"
       "ELF\x02\x01\x01\n\xFF\xFE=\x01\x02",
       "No configuration values in "},
      {"serial.ini", "Password=12345678\nSerialNumber=00C0FFEE\nINI_Version=0\n",
       "No configuration values in "},
      {"settings.ini", "Debug_Log=True\nIPCount=1\nIP_0=192.0.2.5\n",
       "No configuration values in "},
  };
  for (const Case& c : cases) {
    const std::string file = dir_.File(c.file);
    if (c.content) WriteFile(file, c.content);
    form_.SetConfig(test::ReadConfig());
    // The snapshot is taken after the board is loaded and before the import, so a difference can
    // only come from the import.
    const auto before = Display();
    prompter_.Clear();
    ReadIni(file);
    EXPECT_EQ(Display(), before) << c.file;
    EXPECT_FALSE(form_.IsModified()) << c.file;
    EXPECT_EQ(prompter_.Errors(), std::vector<QString>{QString::fromStdString(c.message + file)})
        << c.file;
    if (c.content) {
      EXPECT_EQ(Bytes(file), c.content) << c.file;
    } else {
      // A failed import must not create the file it could not read.
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  }
}

// An editor may leave a byte-order mark in front and blanks around an address: the import takes
// the values without them.
TEST_F(EspIniTest, AnImportTakesNoByteOrderMarkAndNoBlanksAroundAnAddress) {
  // The mark sits directly before the first key. If it were kept as part of the name, IpAddress
  // would not be recognised. The second case puts a space or a tab before a value, after it or on
  // both sides.
  const struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"a byte-order mark",
       "\xEF\xBB\xBFIpAddress=10.1.1.1\r\nSubnetmask=255.0.0.0\r\n"
       "Gateway=10.0.0.1\r\n"},
      {"blanks", "IpAddress= 10.1.1.1\nSubnetmask=255.0.0.0 \nGateway=\t10.0.0.1 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir_.File("QV_FW-Uploader_Blank.ini");
    WriteFile(file, c.content);
    form_.SetConfig(test::ReadConfig());
    prompter_.Clear();
    ReadIni(file);
    EXPECT_TRUE(prompter_.boxes.empty());
    EXPECT_EQ(Edit("IpAddressEdit")->text(), "10.1.1.1");
    EXPECT_EQ(Edit("SubnetmaskEdit")->text(), "255.0.0.0");
    EXPECT_EQ(Edit("GatewayEdit")->text(), "10.0.0.1");
    // An empty result means that no input is rejected, so the imported addresses can also be used
    // for a run.
    EXPECT_EQ(form_.CheckInvalidInputs(), "");
    EXPECT_EQ(Bytes(file), c.content);  // read, never written
  }
}

// An export file's name may be as long as the system lets a name be (255 bytes).
TEST_F(EspIniTest, AnExportMayBearANameAsLongAsTheSystemAllows) {
  // These lengths leave 7, 6 and 0 bytes below the limit of 255, so an export that needed a longer
  // name beside the target would fail on the last at the latest.
  for (size_t length : {248u, 249u, 255u}) {
    SCOPED_TRACE(length);
    // 18 is the 14 bytes of "QV_FW-Uploader" plus the 4 of ".ini"; for 255 that leaves 237 times
    // 'n'.
    const std::string file = dir_.File("QV_FW-Uploader" + std::string(length - 18, 'n') + ".ini");
    prompter_.Clear();
    WriteIni(file);
    EXPECT_TRUE(prompter_.boxes.empty());
    EXPECT_EQ(Bytes(file), kReadConfigFile);
    WriteIni(file);  // and over an export of that name
    EXPECT_TRUE(prompter_.boxes.empty());
    EXPECT_EQ(Bytes(file), kReadConfigFile);
  }
}

TEST_F(EspIniTest, AnExportThatCannotBeWrittenSaysSo) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string folder;
    std::string message;
  };
  const std::string missing_folder = dir_.File("no/such/folder");
  // The first case fails on the input, before a file is involved, so its message names the field.
  // In the second, a line break would spread one value over two lines of a name=value file.
  const Case cases[] = {
      {"a text that is no number", [&] { Edit("PPIoffsetEdit")->setText("x"); }, dir_.Path(),
       "Invalid input PPI offset: x"},
      {"a line break in the reserved string", [&] { Edit("NVSString1Edit")->setText("a\nb"); },
       dir_.Path(), "Cannot write "},
      {"a folder that does not exist", [] {}, missing_folder, "Cannot write "},
  };
  for (const Case& c : cases) {
    form_.SetConfig(test::ReadConfig());
    // The change follows SetConfig, which would otherwise overwrite it with the board's values.
    c.change();
    prompter_.Clear();
    const std::string file = c.folder + "/export.ini";
    WriteIni(file);
    std::string expected = c.message;
    // Only the write errors name the file; the input error is already complete.
    if (expected == "Cannot write ") expected += file;
    EXPECT_EQ(prompter_.Errors(), std::vector<QString>{QString::fromStdString(expected)}) << c.what;
    // A failed export must leave no file behind, not even an empty or partial one.
    EXPECT_FALSE(std::filesystem::exists(file)) << c.what;
  }
  // Cancelled: nothing happens.
  prompter_.Clear();
  // An answer without a value stands for a cancelled dialog. Each button needs its own, queued
  // before its click.
  files_.AnswerNext(std::nullopt);
  QTest::mouseClick(Button("WriteIniBtn"), Qt::LeftButton);
  files_.AnswerNext(std::nullopt);
  QTest::mouseClick(Button("ReadIniBtn"), Qt::LeftButton);
  EXPECT_TRUE(prompter_.boxes.empty());
  EXPECT_FALSE(form_.IsModified());
}

}  // namespace
}  // namespace qv
