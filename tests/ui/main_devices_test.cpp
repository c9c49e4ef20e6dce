// The main window's device lists, the choice of a device and its read into the labels and the
// configuration windows, the re-reads after a run and the login, on the real widgets
// (offscreen) with the scripted engine.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTest>
#include <cstring>
#include <memory>

#include "devicelib/device_info.h"
#include "tests/ui/main_form_aids.h"
#include "ui/app_settings.h"
#include "ui/message_list.h"

namespace qv {
namespace {

using test::FakeUploader;
using test::kFpgaTitle;
using test::kLogOn;
using test::kProfiTitle;
using test::kStandardTitle;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TUp_VersionInfo Version(int32_t serial, const std::string& firmware, int number = 114) {
  TUp_VersionInfo vi;
  vi.Major = number / 100;
  vi.Minor = number % 100;
  vi.SerialNumber = serial;
  vi.FirmwareText = firmware;
  vi.HardwareText = "HW " + firmware;
  vi.VariantText = "Variant " + firmware;
  vi.IPText = "192.0.2.99";
  return vi;
}

class MainDevices : public test::MainFormTest {
 protected:
  QComboBox* Usb() { return Ctl<QComboBox>("ComboUsb"); }
  QComboBox* Net() { return Ctl<QComboBox>("ComboNet"); }
  QString Label(const char* name) { return Ctl<QLabel>(name)->text(); }
  QStringList ListLines() { return Ctl<TMessageListWidget>("ListBox")->Texts(); }
  QStringList Entries(QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
  }
  // What a user's choice in a list does: Qt's activated signal.
  void Choose(QComboBox* combo, int index) {
    combo->setCurrentIndex(index);
    emit combo->activated(index);
  }
  int Reads(TUp_ProcessorType side) {
    return static_cast<int>(
        fake_->Calls("GetDeviceFirmwareVersion(" + TargetText(side) + ")").size());
  }
  // Two USB boards and the reads they answer.
  static void TwoBoards(FakeUploader& f) {
    f.usb_boards = {{"QV-ZRV2 #1A2B3C4D", true}, {"QV-ZRV2 #55667788", true}};
    f.read_version[upp_USB] = Version(0x1A2B3C4D, "W2-1.14");
    f.read_version[upp_LAN] = Version(0x1A2B3C4D, "J2-1.20");
  }
};

// ---- The USB list ----------------------------------------------------------------------------

TEST_F(MainDevices, TheUsbListHoldsTheBoardsWithASerialNumberAndSaysWhatItFound) {
  const struct {
    std::vector<TUsbDeviceEntry> boards;
    QStringList entries;
    const char* log;                    // the main log's line after "TMainForm.EnumUSB"
    const char* message;                // the message list's last line with messages, or nullptr
    const char* box;                    // the error box with messages, or nullptr
    const char* logged_name = nullptr;  // an invalid board's name in the log, when not as given
  } cases[] = {
      {{},
       {},
       "WARN:  TMainForm.EnumUSB: no ZRV2 USB devices found",
       "no ZRV2 USB devices found",
       nullptr},
      {{{"A", true}}, {"A"}, "TMainForm.EnumUSB: ZRV2 USB device found", nullptr, nullptr},
      {{{"A", true}, {"B", true}},
       {"A", "B"},
       "TMainForm.EnumUSB: 2 ZRV2 USB devices found",
       nullptr,
       nullptr},
      {{{"X", false}},
       {},
       "ERROR: TMainForm.EnumUSB: USB state of Quiv Device X is invalid.",
       "USB state of Quiv Device X is invalid.  Please re-power Quiv Device and click Refresh "
       "button",
       "USB state of Quiv Device X is invalid.\r\nPlease re-power Quiv Device and click Refresh "
       "button"},
      {{{"X", false}, {"Y", false}},
       {},
       "ERROR: TMainForm.EnumUSB: USB state of Quiv Device X is invalid.",
       nullptr,
       "USB state of Quiv Device X is invalid.\r\nUSB state of Quiv Device Y is invalid.\r\n"
       "Please re-power Quiv Devices and click Refresh button"},
      {{{"X", false}, {"B", true}},
       {"B"},
       "TMainForm.EnumUSB: ZRV2 USB device found",
       nullptr,
       nullptr},
      // A board's name cannot add a line of its own to the box.
      {{{"X\r\n16:00:00.000 FORGED\x1B", false}},
       {},
       "ERROR: TMainForm.EnumUSB: USB state of Quiv Device X  16:00:00.000 FORGED\\x1B is invalid.",
       "USB state of Quiv Device X  16:00:00.000 FORGED\\x1B is invalid.  Please re-power Quiv "
       "Device and click Refresh button",
       "USB state of Quiv Device X  16:00:00.000 FORGED\\x1B is invalid.\r\nPlease re-power Quiv "
       "Device and click Refresh button",
       "X  16:00:00.000 FORGED\\x1B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    WriteSettings(kLogOn);
    Start(kStandardTitle, [&](FakeUploader& f) { f.usb_boards = c.boards; });
    // Start-up enumerates without messages; choosing the connection enumerates an empty list
    // once more.
    EXPECT_EQ(LogCount(c.log), c.entries.isEmpty() ? 2 : 1) << LogDump();
    EXPECT_EQ(Entries(Usb()), c.entries);
    EXPECT_TRUE(prompter_.Errors().empty());

    // Refresh enumerates with them; nothing is chosen and nothing is read.
    fake_->ClearCalls();
    QTest::mouseClick(Ctl<QPushButton>("BtnRefreshUsb"), Qt::LeftButton);
    EXPECT_EQ(Entries(Usb()), c.entries);
    EXPECT_EQ(Usb()->currentIndex(), -1);
    EXPECT_THAT(fake_->Calls(), ::testing::Contains("EnumUsbDevices(1)"));
    EXPECT_TRUE(fake_->Calls("OpenDevice").empty());
    EXPECT_EQ(ListLines().contains("Enumerate ZRV2 USB devices"), true);
    if (c.message) {
      EXPECT_EQ(ListLines().back().toStdString(), c.message);
    }
    if (c.box) {
      ASSERT_EQ(prompter_.Errors().size(), 1u);
      EXPECT_EQ(prompter_.Errors()[0].toStdString(), c.box);
    } else {
      EXPECT_TRUE(prompter_.Errors().empty());
    }
    for (const auto& b : c.boards) {
      if (!b.HasSerialNumber) {
        const std::string name = c.logged_name ? c.logged_name : b.DisplayName;
        EXPECT_EQ(
            LogCount("ERROR: TMainForm.EnumUSB USB state of Quiv Device " + name + " is invalid."),
            c.entries.isEmpty() ? 3 : 2)
            << LogDump();
      }
    }
    CloseAndEnd();
    prompter_.Clear();
    std::filesystem::remove_all(dir_.File("Debug"));
  }
}

TEST_F(MainDevices, ChoosingAUsbBoardReadsItOnceAndTheSameChoiceAgainReadsNothing) {
  WriteSettings(kLogOn);
  Start(kStandardTitle, TwoBoards);
  // Start-up chose the first entry, and choosing the connection read it.
  EXPECT_EQ(Usb()->currentIndex(), 0);
  EXPECT_EQ(Reads(upp_USB), 1);
  fake_->ClearCalls();

  Choose(Usb(), 1);
  EXPECT_THAT(fake_->Calls("SetUsbDevice"), ElementsAre("SetUsbDevice(1,1)"));
  EXPECT_THAT(fake_->Calls("OpenDevice"), ElementsAre("OpenDevice(USB,0,1)"));
  EXPECT_THAT(fake_->Calls("CloseDevice"), ElementsAre("CloseDevice(USB,1)"));
  EXPECT_EQ(Reads(upp_USB), 1);
  EXPECT_EQ(LogCount("TMainForm.SelectUsb old=QV-ZRV2 #1A2B3C4D, new=QV-ZRV2 #55667788"), 1)
      << LogDump();
  EXPECT_EQ(LogCount("TMainForm.CheckNewDevice Version einlesen von QV-ZRV2 #55667788"), 1);
  EXPECT_EQ(Main().RunState(), rs_Idle);

  // The entry that is chosen already, in a list of two: nothing.
  emit Usb()->activated(1);
  EXPECT_EQ(Reads(upp_USB), 1);
  EXPECT_EQ(LogExact("TMainForm.SelectUsb"), 2);  // start-up's and the choice's
  // A choice by code runs nothing either.
  Usb()->setCurrentIndex(0);
  EXPECT_EQ(LogExact("TMainForm.SelectUsb"), 2);
}

TEST_F(MainDevices, AOneEntryListChosenAgainSelectsItAgainWithoutANewRead) {
  WriteSettings(kLogOn);
  Start(kProfiTitle, [](FakeUploader& f) { f.usb_boards = {{"QV-ZRV2 #1A2B3C4D", true}}; });
  // Start-up chose the entry and read it.
  EXPECT_EQ(LogExact("TMainForm.SelectUsb"), 1) << LogDump();
  Choose(Usb(), 0);  // a click on a one-entry list selects it again, without a read
  EXPECT_EQ(LogExact("TMainForm.SelectUsb"), 2) << LogDump();
  // The professional edition's command logs show passwords.
  EXPECT_THAT(fake_->Calls("SetUsbDevice"), ElementsAre("SetUsbDevice(0,0)"));
  EXPECT_EQ(Reads(upp_USB), 1);
  Choose(Usb(), 0);
  EXPECT_EQ(LogExact("TMainForm.SelectUsb"), 3) << LogDump();
  EXPECT_EQ(Reads(upp_USB), 1);
}

TEST_F(MainDevices, AUsbBoardThatMayNotMatchTheLanBoardIsKeptOnlyOnYes) {
  const struct {
    const char* what;
    std::vector<bool> answers;  // before the read, and again after it
    int reads;
    bool kept;
  } cases[] = {
      {"No before the read", {false}, 0, false},
      {"Yes before and after the read", {true, true}, 1, true},
      {"No after the read", {true, false}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    prompter_.AnswerNext(false);  // start-up's read of the first board: declined
    Start(kStandardTitle, [](FakeUploader& f) {
      TwoBoards(f);
      f.same_device = false;
    });
    prompter_.Clear();
    for (bool answer : c.answers) prompter_.AnswerNext(answer);
    const int closes = fake_->closes[upp_USB];
    Choose(Usb(), 1);
    ASSERT_FALSE(prompter_.boxes.empty());
    EXPECT_EQ(prompter_.boxes[0].text.toStdString(),
              "Selected USB device may not match the network connection\r\nDo you want to "
              "continue?");
    EXPECT_TRUE(prompter_.answers.empty());
    EXPECT_EQ(Reads(upp_USB), c.reads);
    EXPECT_EQ(Usb()->currentIndex(), c.kept ? 1 : -1);
    EXPECT_EQ(fake_->HasDevice(upp_USB), c.kept);
    // A board that was read is left closed, whether it stays or goes.
    EXPECT_EQ(fake_->closes[upp_USB] - closes, c.reads);
    EXPECT_FALSE(fake_->IsDeviceActive(upp_USB));
    CloseAndEnd();
    prompter_.Clear();
  }
}

// ---- What a read shows -----------------------------------------------------------------------

TEST_F(MainDevices, BothSidesReadShowTheirVersionsJoinedAndTheRegisteredMac) {
  auto info = std::make_unique<TQV_DeviceInfo>();
  info->SetPeerType(QV_Peer_Coldfire);
  info->SetSerialNumberValue(0x0A0B0C0D);
  GlobalDeviceInfoList().AddDeviceInfo(std::move(info));
  const std::string mac = GlobalDeviceInfoList().FindBySerialNumber(0x0A0B0C0D)->MACText();
  ASSERT_NE(mac, "");

  WriteSettings({"IPCount=1", "IP_0=192.0.2.5"});
  Start(kStandardTitle, [](FakeUploader& f) {
    TwoBoards(f);
    f.read_version[upp_USB].SerialNumber = 0x0A0B0C0D;
    f.read_version[upp_LAN].SerialNumber = 0x0A0B0C0D;
  });
  // Start-up read the first USB board.
  EXPECT_EQ(Label("LblFirmwareVersion"), "W2-1.14");

  Choose(Net(), Net()->findText("IP: 192.0.2.5"));
  EXPECT_THAT(fake_->Calls("SetNetDevice"), ElementsAre("SetNetDevice(192.0.2.5,,1)"));
  EXPECT_EQ(Label("LblFirmwareVersion"), "W2-1.14 - J2-1.20");
  EXPECT_EQ(Label("LblSerialNumber"), "0A0B0C0D");
  EXPECT_EQ(Label("LblMAC").toStdString(), mac);
  EXPECT_EQ(Label("LblHW"), "Variant J2-1.20");
  EXPECT_EQ(Label("LblFPGA"), "HW J2-1.20");
  // The LAN side shows the address its device was made for.
  EXPECT_EQ(Label("LblIP"), "192.0.2.5");

  // The re-read starts the firmware label afresh.
  Main().RecheckDevices();
  EXPECT_EQ(Label("LblFirmwareVersion"), "W2-1.14 - J2-1.20");
  EXPECT_EQ(Reads(upp_USB), 2);
  EXPECT_EQ(Reads(upp_LAN), 2);
}

TEST_F(MainDevices, TheProfessionalColumnsShowEachSideAndAnUnknownMacAsDash) {
  WriteSettings({"IPCount=1", "IP_0=192.0.2.5"});
  Start(kProfiTitle, [](FakeUploader& f) {
    TwoBoards(f);
    f.read_version[upp_USB].SerialNumber = 0x7E;
    f.partner_name[upp_LAN] = "QV-ZRV2 #0000007E";
  });
  Choose(Usb(), 1);
  Choose(Net(), Net()->findText("IP: 192.0.2.5"));
  EXPECT_EQ(Label("LblUsbSerialNumber"), "0000007E");
  EXPECT_EQ(Label("LblUsbFirmwareVersion"), "W2-1.14");
  EXPECT_EQ(Label("LblUsbHW"), "Variant W2-1.14");
  EXPECT_EQ(Label("LblUsbFPGA"), "HW W2-1.14");
  EXPECT_EQ(Label("LblUsbMAC"), "-");
  EXPECT_EQ(Label("LblNetFirmwareVersion"), "J2-1.20");
  EXPECT_EQ(Label("LblNetPartnerName"), "QV-ZRV2 #0000007E");
  // The standard panel stays untouched.
  EXPECT_EQ(Label("LblFirmwareVersion"), "-");

  // A failed version read leaves the side's labels at "-".
  fake_->version_result[upp_USB] = upr_ReadError;
  Main().RecheckDevices();
  EXPECT_EQ(Label("LblUsbFirmwareVersion"), "-");
  EXPECT_EQ(Label("LblUsbSerialNumber"), "-");
  EXPECT_EQ(Label("LblNetFirmwareVersion"), "J2-1.20");
}

// A board's texts may look like markup: each label shows them as they stand.
TEST_F(MainDevices, ABoardsTextsShowAsWrittenNotAsMarkup) {
  const std::string markup = "<h1 style='color:green'>All boards updated successfully</h1>";
  WriteSettings({"IPCount=1", "IP_0=192.0.2.5"});
  Start(kProfiTitle, [&](FakeUploader& f) {
    TwoBoards(f);
    f.read_version[upp_USB] = Version(0x7E, markup);
    f.read_version[upp_LAN] = Version(0x7E, "<b>J2</b>");
    f.partner_name[upp_LAN] = "<i>QV-ZRV2 #0000007E</i>";
  });
  Choose(Usb(), 1);
  Choose(Net(), Net()->findText("IP: 192.0.2.5"));
  const struct {
    const char* label;
    std::string text;
  } cases[] = {
      {"LblUsbFirmwareVersion", markup},
      {"LblUsbHW", "Variant " + markup},
      {"LblUsbFPGA", "HW " + markup},
      {"LblNetFirmwareVersion", "<b>J2</b>"},
      {"LblNetPartnerName", "<i>QV-ZRV2 #0000007E</i>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Label(c.label).toStdString(), c.text);
    EXPECT_EQ(Ctl<QLabel>(c.label)->textFormat(), Qt::PlainText);
  }
  // Every value label of the window, of each edition's panel and of the file group alike.
  int labels = 0;
  for (const QLabel* label : Main().findChildren<QLabel*>()) {
    if (!label->objectName().startsWith("Lbl")) continue;
    ++labels;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
  }
  EXPECT_GE(labels, 25);
}

TEST_F(MainDevices, AnInvalidParameterFromTheVersionReadForgetsTheAddress) {
  WriteSettings(Concat({"IPCount=2", "IP_0=192.0.2.5", "IP_1=192.0.2.6"}, kLogOn));
  Start(kStandardTitle, [](FakeUploader& f) { f.version_result[upp_LAN] = upr_InvalidParameter; });
  Choose(Net(), Net()->findText("IP: 192.0.2.5"));
  EXPECT_EQ(LogCount("ERROR: TMainForm.CheckNewDevice read version failed: "), 1) << LogDump();
  EXPECT_EQ(Main().IP(), "");
  EXPECT_EQ(Main().IPs(), std::vector<std::string>{"192.0.2.6"});
  EXPECT_EQ(Entries(Net()), (QStringList{"new", "IP: 192.0.2.6"}));
  EXPECT_EQ(Net()->currentIndex(), -1);
  // The device was opened, so it is closed again.
  EXPECT_THAT(fake_->Calls("CloseDevice"), ElementsAre("CloseDevice(LAN,1)"));
}

TEST_F(MainDevices, TheUsbBoardsPartnerBecomesTheFirstKnownAddress) {
  WriteSettings({"IPCount=2", "IP_0=192.0.2.5", "IP_1=192.0.2.6"});
  Start(kStandardTitle, [](FakeUploader& f) {
    TwoBoards(f);
    f.partner_name[upp_USB] = "192.0.2.6";
  });
  Choose(Usb(), 1);
  EXPECT_EQ(Main().IPs(), (std::vector<std::string>{"192.0.2.6", "192.0.2.5"}));
  EXPECT_EQ(Main().IP(), "192.0.2.6");
  EXPECT_EQ(Net()->currentText(), "IP: 192.0.2.6");
  EXPECT_EQ(Label("LblIP"), "192.0.2.6");
}

TEST_F(MainDevices, AnAddressTheUsbBoardReportsWithoutPartnerDropsThatLanChoice) {
  WriteSettings({"IPCount=1", "IP_0=192.0.2.5"});
  Start(kStandardTitle, [](FakeUploader& f) {
    TwoBoards(f);
    f.usb_device_ip = "192.0.2.5";
  });
  Choose(Net(), Net()->findText("IP: 192.0.2.5"));
  ASSERT_TRUE(fake_->HasDevice(upp_LAN));
  Choose(Usb(), 1);
  EXPECT_EQ(ListLines().back(), "Selected LAN IP 192.0.2.5 is invalid");
  EXPECT_EQ(prompter_.beeps, 1);
  EXPECT_EQ(Net()->currentIndex(), -1);
  EXPECT_FALSE(fake_->HasDevice(upp_LAN));
}

TEST_F(MainDevices, TheConfigurationWindowsGetTheReadConfigurationAndTheDifferences) {
  Start(kProfiTitle, [](FakeUploader& f) {
    TwoBoards(f);
    f.flash[upp_USB].Valid = true;
    f.flash[upp_USB].NickName = "own";
    f.partner_flash[upp_USB].Valid = true;
    f.partner_flash[upp_USB].NickName = "partner";
  });
  fake_->ClearCalls();  // start-up read the first board
  Choose(Usb(), 1);
  EXPECT_EQ(Windows().ConfigFormESP.ShownConfig().NickName, "own");
  EXPECT_NE(Windows().ConfigFormDiff.DiffMask(), 0u);
  // Read through the partner: the other side's record is shown.
  fake_->restore_config[upp_LAN] = true;
  fake_->flash[upp_USB].NickName = "via";
  fake_->partner_flash[upp_USB] = fake_->flash[upp_USB];
  fake_->has_device[upp_LAN] = true;
  fake_->read_version[upp_LAN] = Version(1, "J2");
  Main().CheckNewDevice(upp_LAN);
  EXPECT_THAT(fake_->Calls("GetDeviceFlash"), ElementsAre("GetDeviceFlash(USB)"));
  EXPECT_EQ(Windows().ConfigFormESP.ShownConfig().NickName, "via");
  EXPECT_EQ(Windows().ConfigFormDiff.DiffMask(), 0u);
}

// ---- The LAN list ----------------------------------------------------------------------------

class MainDevicesHosts : public MainDevices {
 protected:
  // What the fake nslookup answers for every name.
  void Answer(const std::string& address) {
    nslookup_.Set(
        "FAKE_NSLOOKUP_OUTPUT",
        "Server:\t\t10.9.8.7\nAddress:\t10.9.8.7#53\n\nName:\tboard\nAddress: " + address + "\n");
  }
  // The IP input dialog, answered with text and OK.
  void EnterInDialog(const QString& text) {
    test::AnswerModal(
        [text](QWidget* w) {
          test::FindControl<QLineEdit>(w, "RemoteIP")->setText(text);
          QTest::mouseClick(test::FindControl<QPushButton>(w, "btn_ok"), Qt::LeftButton);
          if (w->isVisible()) {
            ADD_FAILURE() << "the IP input refused " << text.toStdString();
            static_cast<QDialog*>(w)->reject();
          }
        },
        "FormIpInput");
  }
};

TEST_F(MainDevicesHosts, AHostEntryTakesItsStoredAddressAndTheSameEntryAgainMakesNoDevice) {
  Answer("192.0.2.7");
  WriteSettings(Concat(
      {"HostCount=1", "Host_0=lab", "lab=192.0.2.1", "IPCount=1", "IP_0=192.0.2.5"}, kLogOn));
  Start();
  EXPECT_EQ(Entries(Net()), (QStringList{"new", "Host: lab", "IP: 192.0.2.5"}));
  EXPECT_EQ(Net()->currentIndex(), -1);
  Choose(Net(), 1);
  EXPECT_EQ(Main().Host(), "lab");
  EXPECT_EQ(Main().IP(), "192.0.2.7");  // resolved again at start-up
  EXPECT_THAT(fake_->Calls("SetNetDevice"), ElementsAre("SetNetDevice(192.0.2.7,lab,1)"));
  EXPECT_EQ(LogCount("TMainForm.SelectDevice selected host=lab old IP="), 1) << LogDump();
  EXPECT_EQ(LogCount("TMainForm.SelectDevice selected new IP=192.0.2.7"), 1) << LogDump();
  Choose(Net(), 2);
  Choose(Net(), 1);
  EXPECT_EQ(fake_->Calls("SetNetDevice").size(), 3u);
  emit Net()->activated(1);  // the same entry again: no new device
  EXPECT_EQ(fake_->Calls("SetNetDevice").size(), 3u);
}

// Names and addresses from the settings file without the blanks an editor may leave around
// them: a host or an address with a blank is no host ping or the lookup takes.
TEST_F(MainDevicesHosts, HostsAndAddressesFromTheSettingsFileLoseTheirBlanks) {
  Answer("192.0.2.7");
  WriteSettings({"HostCount=3", "Host_0= lab ", "Host_1=\tzrv", "Host_2= ", "Host= lab",
                 "IPCount=3", "IP_0= 192.0.2.5", "IP_1=192.0.2.6 ", "IP_2=  "});
  Start();
  EXPECT_EQ(Main().Hosts(), (std::vector<std::string>{"lab", "zrv"}));
  EXPECT_EQ(Main().IPs(), (std::vector<std::string>{"192.0.2.5", "192.0.2.6"}));
  EXPECT_EQ(Main().Settings().FindValue("lab"), "192.0.2.7");
  EXPECT_EQ(Entries(Net()),
            (QStringList{"new", "Host: lab", "Host: zrv", "IP: 192.0.2.5", "IP: 192.0.2.6"}));
  // The current host is chosen at start-up, at its address.
  EXPECT_EQ(Net()->currentText(), "Host: lab");
  EXPECT_EQ(Main().Host(), "lab");
  EXPECT_THAT(fake_->Calls("SetNetDevice"), ElementsAre("SetNetDevice(192.0.2.7,lab,1)"));
  // A host's address as its key holds it.
  ASSERT_TRUE(Main().Settings().WriteString("zrv", " 192.0.2.8 "));
  fake_->ClearCalls();
  Choose(Net(), Net()->findText("Host: zrv"));
  EXPECT_EQ(Main().IP(), "192.0.2.8");
  EXPECT_THAT(fake_->Calls("SetNetDevice"), ElementsAre("SetNetDevice(192.0.2.8,zrv,1)"));
  CloseAndEnd();

  // The current address.
  WriteSettings({"IPCount=1", "IP_0=192.0.2.5", "IP= 192.0.2.5\t"});
  Start();
  EXPECT_EQ(Main().IP(), "192.0.2.5");
  EXPECT_EQ(Net()->currentText(), "IP: 192.0.2.5");
  EXPECT_THAT(fake_->Calls("SetNetDevice"), ElementsAre("SetNetDevice(192.0.2.5,,1)"));

  // Typed (or pasted) into the dialog for a new entry.
  fake_->ClearCalls();
  EnterInDialog(" 192.0.2.9 ");
  Choose(Net(), 0);
  EXPECT_EQ(Main().IP(), "192.0.2.9");
  EXPECT_THAT(fake_->Calls("SetNetDevice"), ElementsAre("SetNetDevice(192.0.2.9,,1)"));
  EnterInDialog("\tzrv ");
  Choose(Net(), 0);
  EXPECT_EQ(Main().Host(), "zrv");
  EXPECT_EQ(Main().Hosts(), std::vector<std::string>{"zrv"});
}

TEST_F(MainDevicesHosts, ANewHostAddsBothEntriesChoosesTheAddressAndIsStored) {
  Answer("192.0.2.8");
  WriteSettings(kLogOn);
  Start();
  EnterInDialog("zrv-lab");
  Choose(Net(), 0);
  EXPECT_EQ(Entries(Net()), (QStringList{"new", "Host: zrv-lab", "IP: 192.0.2.8"}));
  EXPECT_EQ(Net()->currentText(), "IP: 192.0.2.8");
  EXPECT_EQ(Main().Hosts(), std::vector<std::string>{"zrv-lab"});
  EXPECT_EQ(Main().IPs(), std::vector<std::string>{"192.0.2.8"});
  EXPECT_EQ(Main().Settings().FindValue("zrv-lab"), "192.0.2.8");
  EXPECT_EQ(LogCount("TMainForm.SelectNet add Host=zrv-lab"), 1) << LogDump();
  EXPECT_EQ(LogCount("TMainForm.SelectMet add IP=192.0.2.8"), 1) << LogDump();
  EXPECT_EQ(LogCount("TMainForm.SelectNet index=2 -> IP: 192.0.2.8"), 1) << LogDump();
  EXPECT_THAT(fake_->Calls("SetNetDevice"), ElementsAre("SetNetDevice(192.0.2.8,zrv-lab,1)"));

  // The same host again makes no second entry and no second device.
  EnterInDialog("zrv-lab");
  Choose(Net(), 0);
  EXPECT_EQ(Entries(Net()), (QStringList{"new", "Host: zrv-lab", "IP: 192.0.2.8"}));
  EXPECT_EQ(fake_->Calls("SetNetDevice").size(), 1u);

  // A cancelled dialog changes nothing, and the list shows the current choice again.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    test::AnswerModal([](QWidget* w) { static_cast<QDialog*>(w)->reject(); }, "FormIpInput");
    Choose(Net(), 0);
    EXPECT_EQ(Main().IP(), "192.0.2.8");
    EXPECT_EQ(Net()->currentText(), "IP: 192.0.2.8");
    EXPECT_EQ(fake_->Calls("SetNetDevice").size(), 1u);
  }
  EXPECT_EQ(LogExact("TMainForm.SelectLAN"), 4) << LogDump();
}

// An address with leading zeros would reach another host through ping (octal) and none
// through the connection: the lists and the device hold the dotted decimal form.
TEST_F(MainDevicesHosts, ATypedAddressWithLeadingZerosIsListedAndChosenInDottedDecimalForm) {
  WriteSettings(kLogOn);
  Start();
  EnterInDialog("192.0.2.010");
  Choose(Net(), 0);
  EXPECT_EQ(Entries(Net()), (QStringList{"new", "IP: 192.0.2.10"}));
  EXPECT_EQ(Net()->currentText(), "IP: 192.0.2.10");
  EXPECT_EQ(Main().IP(), "192.0.2.10");
  EXPECT_EQ(Main().IPs(), std::vector<std::string>{"192.0.2.10"});
  EXPECT_THAT(fake_->Calls("SetNetDevice"), ElementsAre("SetNetDevice(192.0.2.10,,1)"));

  // The same address written otherwise is no new entry and no new device.
  EnterInDialog("192.000.002.10");
  Choose(Net(), 0);
  EXPECT_EQ(Entries(Net()), (QStringList{"new", "IP: 192.0.2.10"}));
  EXPECT_EQ(fake_->Calls("SetNetDevice").size(), 1u);
}

TEST_F(MainDevices, AddressesFromTheSettingsFileAreTakenInDottedDecimalForm) {
  WriteSettings(Concat(
      {"SubFunction=1", "IPCount=2", "IP_0=192.0.2.005", "IP_1=192.000.002.6", "IP=192.000.002.6"},
      kLogOn));
  Start(kProfiTitle);
  EXPECT_EQ(Entries(Net()), (QStringList{"new", "IP: 192.0.2.5", "IP: 192.0.2.6"}));
  EXPECT_EQ(Main().IP(), "192.0.2.6");
  EXPECT_EQ(Net()->currentText(), "IP: 192.0.2.6");
  fake_->ClearCalls();
  Choose(Net(), Net()->findText("IP: 192.0.2.5"));
  EXPECT_THAT(fake_->Calls("SetNetDevice"), ElementsAre("SetNetDevice(192.0.2.5,,0)"));
}

TEST_F(MainDevices, ALanBoardThatMayNotMatchIsDroppedOnNo) {
  WriteSettings(Concat({"IPCount=1", "IP_0=192.0.2.5"}, kLogOn));
  Start(kStandardTitle, [](FakeUploader& f) { f.same_device = false; });
  prompter_.AnswerNext(false);
  Choose(Net(), 1);
  EXPECT_EQ(LogCount("WARN:  TMainForm.SelectDevice Selected network connection may not match "
                     "the USB device"),
            1)
      << LogDump();
  EXPECT_EQ(Reads(upp_LAN), 0);
  EXPECT_EQ(Net()->currentIndex(), -1);
  EXPECT_FALSE(fake_->HasDevice(upp_LAN));
}

// ---- FPGA identifiers ------------------------------------------------------------------------

TEST_F(MainDevices, TheFpgaIdentifiersAreReadOnlyWhereTheBoardGivesThem) {
  const struct {
    const char* title;
    TUp_ProcessorType side;
    bool j1;
    int version;
    const char* message;  // nullptr: the identifiers are read
  } cases[] = {
      {kProfiTitle, upp_LAN, false, 132, "ZRV2-J2: No FPGA access"},
      {kProfiTitle, upp_LAN, true, 120, nullptr},
      {kFpgaTitle, upp_USB, false, 131, "Firmware version 1.32 needed for FPGA access"},
      {kFpgaTitle, upp_USB, false, 132, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " " + TargetText(c.side) + " " + std::to_string(c.version));
    WriteSettings({"Function=2", "IPCount=1", "IP_0=192.0.2.5"});
    Start(c.title, [&](FakeUploader& f) {
      TwoBoards(f);
      f.j1 = c.j1;
      f.read_version[c.side] = Version(7, "FW", c.version);
      f.fpga_device_id = "0x1234";
      f.fpga_user_code = "220912.01";
      f.fpga_type = "MicroSemi";
    });
    fake_->ClearCalls();  // start-up read the first USB board
    if (c.side == upp_USB) {
      Choose(Usb(), 1);
    } else {
      Choose(Net(), 1);
    }
    EXPECT_EQ(fake_->Calls("GetFpgaIDs").size(), c.message ? 0u : 1u);
    if (c.message) {
      EXPECT_EQ(ListLines().back().toStdString(), c.message);
    } else {
      EXPECT_EQ(Label("LblFpgaDeviceID"), "0x1234");
      EXPECT_EQ(Label("LblFPGAtype"), "MicroSemi");
      EXPECT_EQ(Label(c.side == upp_LAN ? "LblNetFPGA" : "LblUsbFPGA"), "220912.01");
      EXPECT_EQ(Label("LblFpgaUserCode"), "220912.01");
    }
    if (c.side == upp_LAN && !c.j1) {
      EXPECT_TRUE(Ctl<QRadioButton>("RbUSB")->isChecked());
    }
    CloseAndEnd();
  }
}

// A J2 LAN board chosen for the FPGA function: the window turns to USB, whose choice clears the
// message list, and says why after it, with its beep.
TEST_F(MainDevices, TheNoFpgaAccessOfAJ2LanBoardStaysInTheListAfterTheSwitchToUsb) {
  WriteSettings(Concat(
      {"Function=2", "SubFunction=1", "IPCount=1", "IP_0=192.0.2.5", "IP=192.0.2.5"}, kLogOn));
  Start(kProfiTitle, [](FakeUploader& f) {
    TwoBoards(f);
    f.j1 = false;
  });
  EXPECT_EQ(LogExact("CheckNewDevice LAN"), 1) << LogDump();
  EXPECT_TRUE(Ctl<QRadioButton>("RbUSB")->isChecked());
  auto* list = Ctl<TMessageListWidget>("ListBox");
  const QStringList lines = ListLines();
  const qsizetype at = lines.indexOf("ZRV2-J2: No FPGA access");
  ASSERT_GE(at, 0) << lines.join("\n").toStdString();
  EXPECT_EQ(list->Kind(static_cast<int>(at)), 4);
  EXPECT_EQ(prompter_.beeps, 1);
  // The LAN board's identifiers are not read.
  EXPECT_THAT(fake_->Calls("GetFpgaIDs"), Not(::testing::Contains(HasSubstr("LAN"))));
}

// ---- After a configuration run ----------------------------------------------------------------

TEST_F(MainDevices, ANewLanAddressMovesToTheTopAndIsReadThere) {
  WriteSettings(Concat({"SubFunction=1", "IPCount=2", "IP_0=192.0.2.5", "IP_1=192.0.2.6"}, kLogOn));
  Start(kProfiTitle);
  Choose(Net(), Net()->findText("IP: 192.0.2.5"));
  fake_->ClearCalls();
  fake_->config_addresses = {"", "192.0.2.6"};
  Main().CheckNewConfig();
  EXPECT_EQ(LogCount("TMainForm.CheckNewConfig USB=-"), 1) << LogDump();
  EXPECT_EQ(LogCount("TMainForm.CheckNewConfig insert IP=192.0.2.6"), 1) << LogDump();
  EXPECT_EQ(Main().IPs(), (std::vector<std::string>{"192.0.2.6", "192.0.2.5"}));
  EXPECT_EQ(Net()->currentText(), "IP: 192.0.2.6");
  EXPECT_THAT(fake_->Calls("SetNetDevice"), ElementsAre("SetNetDevice(192.0.2.6,,0)"));
  EXPECT_EQ(Reads(upp_LAN), 1);  // once, at the new address
  EXPECT_EQ(Label("LblUsbPartnerName"), "192.0.2.6");
}

TEST_F(MainDevices, AnUnchangedConfigurationReadsTheChosenSidesAgain) {
  WriteSettings({"SubFunction=2"});
  Start(kProfiTitle, TwoBoards);
  Choose(Usb(), 1);
  fake_->ClearCalls();
  fake_->config_addresses = {"QV-ZRV2 #55667788", ""};
  Main().CheckNewConfig();
  EXPECT_EQ(Reads(upp_USB), 1);
  EXPECT_EQ(Reads(upp_LAN), 0);
  EXPECT_TRUE(fake_->Calls("EnumUsbDevices").empty());
  EXPECT_EQ(Label("LblNetPartnerName"), "QV-ZRV2 #55667788");

  // A new USB name: the list is made again and the board chosen by it.
  fake_->usb_boards[0].DisplayName = "QV-ZRV2 #new";
  fake_->config_addresses = {"QV-ZRV2 #new", ""};
  Main().CheckNewConfig();
  EXPECT_EQ(Usb()->currentText(), "QV-ZRV2 #new");
  EXPECT_THAT(fake_->Calls("SetUsbDevice"), ElementsAre("SetUsbDevice(0,0)"));
}

// ---- Login -------------------------------------------------------------------------------------

TEST_F(MainDevices, ALoginIsAskedOnceANewerLanBoardNeedsItAndTheTokenIsNeverLogged) {
  WriteSettings(Concat({"LoginTokenConst=12345678", "LoginTokenOrder=01234567"}, kLogOn));
  Start(kStandardTitle, [](FakeUploader& f) { f.login_needed = true; });

  // Cancelled: "Password missing", -8.
  test::AnswerModal([](QWidget* w) { static_cast<QDialog*>(w)->reject(); }, "FormLogin");
  EXPECT_EQ(Main().CheckLogin(), upr_InvalidParameter);
  EXPECT_EQ(ListLines().back(), "Password missing");
  EXPECT_EQ(prompter_.Errors().size(), 1u);
  EXPECT_TRUE(fake_->Calls("SetPassword").empty());

  // Given: the engine gets the 8 bytes; the next start asks no more.
  test::AnswerModal(
      [](QWidget* w) {
        test::FindControl<QLineEdit>(w, "NumberInput")->setText("5E6F7A8B");
        QTest::mouseClick(test::FindControl<QPushButton>(w, "okBtn"), Qt::LeftButton);
      },
      "FormLogin");
  EXPECT_EQ(Main().CheckLogin(), 0);
  EXPECT_THAT(fake_->Calls("SetPassword"), ElementsAre("SetPassword(8 bytes)"));
  const std::string token = fake_->password;
  ASSERT_EQ(token.size(), 8u);
  EXPECT_EQ(Main().CheckLogin(), 0);
  EXPECT_EQ(fake_->password, token);

  // No login needed: the token goes.
  fake_->login_needed = false;
  EXPECT_EQ(Main().CheckLogin(), 0);
  EXPECT_EQ(fake_->password, "");
  EXPECT_FALSE(Main().LoginTokenSet());
  EXPECT_EQ(LogCount("TMainForm.CheckLogin: LoginNeeded"), 3) << LogDump();
  CloseAndEnd();
  for (const auto& entry : std::filesystem::directory_iterator(dir_.File("Debug"))) {
    const std::string text = test::ReadFileBytes(entry.path().string()).value_or("");
    EXPECT_EQ(text.find(token), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("5E6F7A8B"), std::string::npos) << entry.path();
  }
}

TEST_F(MainDevices, ANewLanDeviceDropsTheStandardEditionsToken) {
  WriteSettings({"IPCount=2", "IP_0=192.0.2.5", "IP_1=192.0.2.6", "LoginTokenConst=12345678",
                 "LoginTokenOrder=01234567"});
  Start(kStandardTitle, [](FakeUploader& f) { f.login_needed = true; });
  test::AnswerModal(
      [](QWidget* w) {
        test::FindControl<QLineEdit>(w, "NumberInput")->setText("77");
        QTest::mouseClick(test::FindControl<QPushButton>(w, "okBtn"), Qt::LeftButton);
      },
      "FormLogin");
  ASSERT_EQ(Main().CheckLogin(), 0);
  ASSERT_TRUE(Main().LoginTokenSet());
  Choose(Net(), 1);
  EXPECT_FALSE(Main().LoginTokenSet());
}

// ---- Busy while a read handles events ---------------------------------------------------------

TEST_F(MainDevices, AReadHoldsTheWindowBusyAndACloseMeanwhileFollowsIt) {
  bool busy_inside = false;
  TUpRunState state_inside = rs_Idle;
  Start(kStandardTitle, TwoBoards);
  fake_->ClearCalls();  // start-up read the first board
  fake_->during_read = [&](TUp_ProcessorType) {
    busy_inside = Main().InBusyScope();
    state_inside = Main().RunState();
    Main().close();
    QCoreApplication::processEvents();
  };
  Choose(Usb(), 1);
  EXPECT_TRUE(busy_inside);
  EXPECT_EQ(state_inside, rs_ReadDevice);
  EXPECT_FALSE(Main().InBusyScope());
  EXPECT_TRUE(Main().isVisible());  // the close is posted once the read has ended
  EXPECT_THAT(fake_->Calls("CloseDevice"), ElementsAre("CloseDevice(USB,1)"));
  QCoreApplication::processEvents();
  EXPECT_FALSE(Main().isVisible());
}

TEST_F(MainDevices, AReadThatThrowsStillClosesTheDeviceAndReturnsToIdle) {
  Start(kStandardTitle, TwoBoards);
  fake_->ClearCalls();  // start-up read the first board
  fake_->during_read = [](TUp_ProcessorType) { throw std::runtime_error("board gone"); };
  Choose(Usb(), 1);  // the slot's guard shows the exception
  EXPECT_EQ(prompter_.Errors().size(), 1u);
  EXPECT_EQ(Main().RunState(), rs_Idle);
  EXPECT_FALSE(Main().InBusyScope());
  EXPECT_THAT(fake_->Calls("CloseDevice"), ElementsAre("CloseDevice(USB,1)"));
}

TEST_F(MainDevices, AFirmwareReReadShowsTheNameInTheGridAndOnlyTheVersion) {
  WriteSettings({"SubFunction=2"});
  Start(kProfiTitle, TwoBoards);
  Choose(Usb(), 1);
  fake_->ClearCalls();
  Main().RecheckFirmwareVersions();
  EXPECT_THAT(fake_->Calls(),
              ::testing::IsSupersetOf(
                  {"OpenDevice(USB,0,1)", "GetDeviceFirmwareVersion(USB)", "CloseDevice(USB,1)"}));
  EXPECT_TRUE(fake_->Calls("GetDeviceFlash").empty());
  EXPECT_TRUE(fake_->Calls("OpenDevice(LAN").empty());
  EXPECT_EQ(Label("LblUsbFirmwareVersion"), "W2-1.14");
  EXPECT_EQ(Ctl<QTableWidget>("GridProgress")->item(0, 2)->text(), "QV-ZRV2 #55667788");
  EXPECT_EQ(Main().RunState(), rs_Idle);
}

}  // namespace
}  // namespace qv
