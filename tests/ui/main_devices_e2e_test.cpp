// The main window's device lists and reads with the real engine against the simulated boards
// (real libusb through umockdev, loopback TCP): what the user sees in the lists, the labels
// and the message list, and what reached the boards. The engine comes through the window's
// uploader factory with shortened waits; a GUI-thread timer carries out the boards' unplug and
// re-plug while the window handles its events.
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/support/ui/recording_file_chooser.h"
#include "tests/support/ui/recording_prompter.h"
#include "tests/support/ui/window_aids.h"
#include "tests/uploader/engine_e2e_fixture.h"
#include "ui/message_list.h"
#include "ui/program_windows.h"
#include "ui/uploader_adapter.h"

namespace qv::test {
namespace {

constexpr char kUsbFirmware[] = "W2-1.14_2025-07-21";  // of kE2EVersionText

class WindowE2E : public EngineE2E {
 protected:
  void TearDown() override {
    service_.stop();
    windows_.reset();
    EngineE2E::TearDown();
  }

  void WriteSettings(const std::vector<std::string>& lines) {
    std::ofstream out(dir_.File("QV_ZRV2_Uploader.ini"), std::ios::binary | std::ios::trunc);
    out << "Debug_Log=True\nDebug_ErrorOnly=False\n";
    for (const std::string& line : lines) out << line << '\n';
  }

  // The program's windows with the real engine; lookup answers the IP dialog's names.
  TMainForm& Start(TNsLookupFunction lookup = nullptr, const char* title = "Quiv ZRV2 Uploader") {
    windows_ = std::make_unique<TProgramWindows>(
        title, dir_.Path(),
        [](int32_t log_id, UploaderHost& host, const TEditionFlags&) {
          return std::make_unique<TUploaderAdapter>(log_id, host, CheckTiming(), FastLanTimings());
        },
        prompter_, files_, std::move(lookup));
    QObject::connect(&service_, &QTimer::timeout, [this] { testbed_->ServiceRestarts(); });
    service_.start(1);
    windows_->Start();
    return Main();
  }
  TMainForm& Main() { return *windows_->MainForm; }

  QComboBox* Usb() { return FindControl<QComboBox>(&Main(), "ComboUsb"); }
  QComboBox* Net() { return FindControl<QComboBox>(&Main(), "ComboNet"); }
  QString Label(const char* name) { return FindControl<QLabel>(&Main(), name)->text(); }
  QStringList ListLines() { return FindControl<TMessageListWidget>(&Main(), "ListBox")->Texts(); }
  QStringList Entries(QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
  }
  void Choose(QComboBox* combo, int index) {
    combo->setCurrentIndex(index);
    emit combo->activated(index);
  }
  // The reads of a newly chosen device, by the window's log.
  int Reads(const char* side) const {
    const std::string all = LogFiles();
    const std::string line = std::string("CheckNewDevice ") + side;
    int n = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) {
      const size_t end = at + line.size();
      n += end < all.size() && (all[end] == '\r' || all[end] == '\n');
    }
    return n;
  }
  // Every byte the window's log files hold.
  std::string LogFiles() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.File("Debug"))) {
      all += ReadFileBytes(entry.path().string()).value_or("");
    }
    return all;
  }
  // The IP input dialog, answered with text and OK.
  void EnterInDialog(const QString& text) {
    AnswerModal(
        [text](QWidget* w) {
          FindControl<QLineEdit>(w, "RemoteIP")->setText(text);
          QTest::mouseClick(FindControl<QPushButton>(w, "btn_ok"), Qt::LeftButton);
          if (w->isVisible()) {
            ADD_FAILURE() << "the IP input refused " << text.toStdString();
            static_cast<QDialog*>(w)->reject();
          }
        },
        "FormIpInput");
  }
  // A LAN board whose version report names the version number, as the USB board's device.
  void AddLanBoardWithVersion(int number) {
    AddLanBoard();
    lan_core_->SetState(VersionState(number, "J2"));
  }

  TempDir dir_;
  RecordingPrompter prompter_;
  RecordingFileChooser files_;
  QTimer service_;
  std::unique_ptr<TProgramWindows> windows_;
};

// ---- The USB list ------------------------------------------------------------------------

struct UsbListCase {
  const char* name;
  int valid, invalid;
  const char* found;  // the main log's count line, or the advice after the invalid names
};

void PrintTo(const UsbListCase& c, std::ostream* os) {
  *os << c.name;
}

class UsbListTest : public WindowE2E, public ::testing::WithParamInterface<UsbListCase> {};

TEST_P(UsbListTest, TheListHoldsTheReadableBoardsAndTheRefreshSaysWhatItFound) {
  const UsbListCase& c = GetParam();
  for (int i = 0; i < c.valid; ++i) AddUsbBoard({}, "1A2B3C4" + std::to_string(i));
  // A board whose descriptor names no serial number.
  for (int i = 0; i < c.invalid; ++i) {
    AddBoard(Board(sim::BoardKind::Esp, kEspressifVendorId, kEspressifProductId, ""));
  }
  WriteSettings({});
  Start();
  EXPECT_EQ(Usb()->count(), c.valid);
  // Start-up chose the first entry, and choosing the connection read it.
  EXPECT_EQ(Usb()->currentIndex(), c.valid > 0 ? 0 : -1);
  EXPECT_EQ(Reads("USB"), c.valid > 0 ? 1 : 0);
  EXPECT_NE(LogFiles().find(c.found), std::string::npos) << LogFiles();

  QTest::mouseClick(FindControl<QPushButton>(&Main(), "BtnRefreshUsb"), Qt::LeftButton);
  EXPECT_EQ(Usb()->count(), c.valid);
  EXPECT_EQ(Usb()->currentIndex(), -1);
  if (c.valid == 0 && c.invalid > 0) {
    ASSERT_EQ(prompter_.Errors().size(), 1u);
    const std::string box = prompter_.Errors()[0].toStdString();
    EXPECT_EQ(std::count(box.begin(), box.end(), '\n'), c.invalid) << box;
    EXPECT_NE(box.find(c.found), std::string::npos) << box;
    EXPECT_NE(box.find("USB state of Quiv Device "), std::string::npos) << box;
  } else {
    EXPECT_TRUE(prompter_.Errors().empty());
  }
  if (c.valid == 0 && c.invalid == 0) {
    EXPECT_EQ(ListLines().back(), "no ZRV2 USB devices found");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Window, UsbListTest,
    ::testing::Values(
        UsbListCase{"None", 0, 0, "no ZRV2 USB devices found"},
        UsbListCase{"One", 1, 0, "TMainForm.EnumUSB: ZRV2 USB device found"},
        UsbListCase{"Two", 2, 0, "TMainForm.EnumUSB: 2 ZRV2 USB devices found"},
        UsbListCase{"OneInvalid", 0, 1, "Please re-power Quiv Device and click Refresh button"},
        UsbListCase{"TwoInvalid", 0, 2, "Please re-power Quiv Devices and click Refresh button"},
        UsbListCase{"OneOfTwoInvalid", 1, 1, "TMainForm.EnumUSB: ZRV2 USB device found"}),
    [](const ::testing::TestParamInfo<UsbListCase>& info) { return info.param.name; });

// ---- Reads -----------------------------------------------------------------------------------

TEST_F(WindowE2E, ChoosingTheUsbBoardReadsItOnceAndTheSameOneEntryAgainReadsNothing) {
  AddUsbBoard();
  WriteSettings({});
  Start();
  ASSERT_EQ(Usb()->count(), 1);
  Choose(Usb(), 0);
  EXPECT_EQ(Reads("USB"), 1);
  EXPECT_EQ(Label("LblSerialNumber"), "1A2B3C4D");
  EXPECT_EQ(Label("LblFirmwareVersion"), kUsbFirmware);
  EXPECT_EQ(Main().RunState(), rs_Idle);
  EXPECT_FALSE(Main().Uploader().IsDeviceActive(upp_USB));  // closed after the read

  const size_t commands = usb_board_->Core().Commands().size();
  Choose(Usb(), 0);  // a click on the one entry: the same device, no new read
  EXPECT_EQ(Reads("USB"), 1);
  EXPECT_EQ(usb_board_->Core().Commands().size(), commands);
}

TEST_F(WindowE2E, ANewAddressIsEnteredReadAndBothVersionsAreJoined) {
  AddUsbBoard();
  AddLanBoardWithVersion(125);
  WriteSettings({});
  Start();
  Choose(Usb(), 0);
  ASSERT_EQ(Label("LblFirmwareVersion"), kUsbFirmware);

  // The boards tell they differ once the LAN board is read: the user goes on.
  prompter_.AnswerNext(true);
  EnterInDialog(QString::fromStdString(lan_board_->Ip()));
  Choose(Net(), 0);
  ASSERT_EQ(prompter_.boxes.size(), 1u);
  EXPECT_EQ(prompter_.boxes[0].text.toStdString(),
            "Selected network connection may not match the USB device\r\nDo you want to "
            "continue?");
  EXPECT_EQ(Net()->currentText().toStdString(), "IP: " + lan_board_->Ip());
  EXPECT_EQ(Main().IPs().front(), lan_board_->Ip());
  EXPECT_EQ(Reads("LAN"), 1);
  EXPECT_EQ(Label("LblFirmwareVersion").toStdString(),
            std::string(kUsbFirmware) + " - J2-1.25_2025-07-21");
  EXPECT_EQ(Label("LblIP").toStdString(), lan_board_->Ip());
  EXPECT_EQ(Main().RunState(), rs_Idle);
}

TEST_F(WindowE2E, AHostEnteredTwiceMakesOneEntryAndOneDevice) {
  AddLanBoardWithVersion(125);
  const std::string ip = lan_board_->Ip();
  WriteSettings({});
  Start([ip](const std::string& host, std::string& error, uint64_t) {
    if (host != "zrv-lab") {
      error = "unknown host";
      return std::optional<std::vector<std::string>>();
    }
    return std::optional<std::vector<std::string>>(std::vector<std::string>{ip});
  });
  EnterInDialog("zrv-lab");
  Choose(Net(), 0);
  EXPECT_EQ(Entries(Net()),
            (QStringList{"new", "Host: zrv-lab", QString::fromStdString("IP: " + ip)}));
  EXPECT_EQ(Reads("LAN"), 1);
  EXPECT_EQ(Main().Uploader().GetDeviceDisplayName(upp_LAN), "zrv-lab");

  EnterInDialog("zrv-lab");
  Choose(Net(), 0);
  EXPECT_EQ(Net()->count(), 3);
  EXPECT_EQ(Reads("LAN"), 1);

  // The host entry takes the address stored under its name.
  Choose(Net(), 1);
  EXPECT_EQ(Main().IP(), ip);
  EXPECT_EQ(Reads("LAN"), 1);
}

TEST_F(WindowE2E, ALanBoardThatMayNotBeTheUsbBoardIsDroppedOnNo) {
  AddUsbBoard();
  AddLanBoardWithVersion(125);
  WriteSettings({"IPCount=1", "IP_0=" + lan_board_->Ip()});
  Start();
  Choose(Usb(), 0);
  // The boards tell they differ once the LAN board is read: the user declines.
  prompter_.AnswerNext(false);
  Choose(Net(), 1);
  ASSERT_EQ(prompter_.boxes.size(), 1u);
  EXPECT_EQ(prompter_.boxes[0].text.toStdString(),
            "Selected network connection may not match the USB device\r\nDo you want to "
            "continue?");
  EXPECT_EQ(Net()->currentIndex(), -1);
  EXPECT_FALSE(Main().Uploader().HasDevice(upp_LAN));
  EXPECT_TRUE(Main().Uploader().HasDevice(upp_USB));
  EXPECT_FALSE(Main().Uploader().IsDeviceActive(upp_LAN));
  // What the board sees: the program signed off after its read and holds no connection.
  EXPECT_TRUE(lan_board_->WaitForNoDataConnection(5000));
  const std::vector<std::string> requests = lan_board_->RequestNames();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back(), "DISCONN");
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "CONNECT"),
            std::count(requests.begin(), requests.end(), "DISCONN"));
}

TEST_F(WindowE2E, AUsbBoardThatMayNotBeTheLanBoardIsClosedAndDroppedOnNo) {
  AddUsbBoard();
  AddLanBoardWithVersion(125);
  WriteSettings({"IPCount=1", "IP_0=" + lan_board_->Ip()});
  Start();
  // The LAN board is kept although it may not be the USB board read at start-up.
  prompter_.AnswerNext(true);
  Choose(Net(), 1);
  ASSERT_EQ(Reads("LAN"), 1);
  ASSERT_EQ(prompter_.boxes.size(), 1u);
  prompter_.Clear();

  // The USB board is listed afresh and chosen: the user goes on and, once it is read, declines.
  QTest::mouseClick(FindControl<QPushButton>(&Main(), "BtnRefreshUsb"), Qt::LeftButton);
  prompter_.AnswerNext(true);
  prompter_.AnswerNext(false);
  const std::string stop("\x02\x85\x60", 3);
  const auto stops = [&] {
    const auto frames = usb_board_->Core().FrameBytes();
    return std::count(frames.begin(), frames.end(), stop);
  };
  const auto stops_before = stops();
  Choose(Usb(), 0);
  EXPECT_EQ(Reads("USB"), 2);
  ASSERT_EQ(prompter_.boxes.size(), 2u);
  for (const auto& box : prompter_.boxes) {
    EXPECT_EQ(box.text.toStdString(),
              "Selected USB device may not match the network connection\r\nDo you want to "
              "continue?");
  }
  EXPECT_EQ(Usb()->currentIndex(), -1);
  EXPECT_FALSE(Main().Uploader().HasDevice(upp_USB));
  EXPECT_TRUE(Main().Uploader().HasDevice(upp_LAN));
  // The board was closed once: it got its stop and its user is gone.
  EXPECT_EQ(stops(), stops_before + 1);
  EXPECT_TRUE(Eventually([&] { return !usb_board_->Core().UserRegistered(1); }));
}

TEST_F(WindowE2E, AnAddressWhereNoZrv2BoardAnswersIsForgotten) {
  sim::BoardIdentity coldfire;
  coldfire.kind = sim::BoardKind::Coldfire;
  AddLanBoard({}, coldfire);
  lan_board_->SetStreamIntervalMs(20);
  WriteSettings({"IPCount=2", "IP_0=192.0.2.5", "IP_1=" + lan_board_->Ip()});
  Start();
  Choose(Net(), 2);
  EXPECT_EQ(Reads("LAN"), 1);
  EXPECT_TRUE(
      ListLines().contains(QString::fromStdString(lan_board_->Ip() + " is not an ZRV2 device")))
      << ListLines().join("\n").toStdString();
  EXPECT_EQ(Main().IP(), "");
  EXPECT_EQ(Main().IPs(), std::vector<std::string>{"192.0.2.5"});
  EXPECT_EQ(Entries(Net()), (QStringList{"new", "IP: 192.0.2.5"}));
  EXPECT_EQ(Label("LblFirmwareVersion"), "-");
  EXPECT_EQ(Main().RunState(), rs_Idle);
}

TEST_F(WindowE2E, ACancelledLoginSaysPasswordMissingAndAGivenTokenIsNeverLogged) {
  AddLanBoardWithVersion(125);
  WriteSettings({"LoginTokenConst=12345678", "LoginTokenOrder=01234567"});
  Start();
  EnterInDialog(QString::fromStdString(lan_board_->Ip()));
  Choose(Net(), 0);
  ASSERT_EQ(Reads("LAN"), 1);

  AnswerModal([](QWidget* w) { static_cast<QDialog*>(w)->reject(); }, "FormLogin");
  EXPECT_EQ(Main().CheckLogin(), upr_InvalidParameter);
  EXPECT_EQ(ListLines().back(), "Password missing");

  AnswerModal(
      [](QWidget* w) {
        FindControl<QLineEdit>(w, "NumberInput")->setText("5E6F7A8B");
        QTest::mouseClick(FindControl<QPushButton>(w, "okBtn"), Qt::LeftButton);
      },
      "FormLogin");
  EXPECT_EQ(Main().CheckLogin(), 0);
  EXPECT_TRUE(Main().LoginTokenSet());
  windows_.reset();
  const std::string logs = LogFiles();
  EXPECT_EQ(logs.find("5E6F7A8B"), std::string::npos);
  EXPECT_EQ(logs.find("5e6f7a8b"), std::string::npos);
}

// ---- FPGA identifiers ------------------------------------------------------------------------

class FpgaIdsTest : public WindowE2E, public ::testing::WithParamInterface<int> {};

TEST_P(FpgaIdsTest, TheFpgaEditionReadsTheBoardsCodesFrom132On) {
  const int version = GetParam();
  AddUsbBoard().Core().SetState(VersionState(version, "W2"));
  WriteSettings({});
  Start(nullptr, "Quiv ZRV2 Uploader FPGA");
  Choose(Usb(), 0);
  if (version < 132) {
    EXPECT_EQ(ListLines().back(), "Firmware version 1.32 needed for FPGA access");
    EXPECT_EQ(Label("LblFPGAtype"), "-");
  } else {
    EXPECT_EQ(Label("LblFPGAtype"), "MicroSemi");
    EXPECT_EQ(Label("LblFpgaDeviceID"), "012341CF");
    EXPECT_EQ(Label("LblFpgaUserCode"), "221117.01");
    EXPECT_EQ(Label("LblFPGA"), "221117.01");
  }
  EXPECT_EQ(Main().RunState(), rs_Idle);
  EXPECT_FALSE(Main().Uploader().IsDeviceActive(upp_USB));
}

INSTANTIATE_TEST_SUITE_P(Window, FpgaIdsTest, ::testing::Values(131, 132));

}  // namespace
}  // namespace qv::test
