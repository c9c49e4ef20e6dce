// The runs on both boards through the main window against the simulated boards: such a run
// starts only once both boards were read, and the status lines and the grid follow a change of
// the connection after a run.
#include <QAbstractItemView>
#include <QImage>

#include "tests/ui/e2e_window_fixture.h"
#include "tests/uploader/test_image.h"

namespace qv::test {
namespace {

using ::testing::Contains;

// An address no board answers at (the fake ping finds no marker for it).
constexpr char kNoBoardIp[] = "127.0.0.250";

class BothWindow : public WindowRunE2E {
 protected:
  // Both boards at the old version; the LAN list holds the board's address and, after it, one
  // where no board answers. The professional edition started and both boards read.
  void StartBoth(const char* title = kProfiTitle) {
    AddDevice(true, true);
    // A LAN board that is not yet known to be another board's partner is taken.
    answer_question_ = [](QMessageBox* box) {
      QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
    };
    WriteSettings({"IPCount=2", "IP_0=" + lan_board_->Ip(), std::string("IP_1=") + kNoBoardIp,
                   "IP=" + lan_board_->Ip()});
    Start(title);
    ASSERT_TRUE(WaitForIdle()) << ListLines().join("\n").toStdString();
  }

  // The user chooses the entry of a list in its open list, also the one it shows already.
  void ChooseInList(const char* name, int index) {
    auto* combo = Ctl<QComboBox>(name);
    ASSERT_TRUE(combo->isVisible() && combo->isEnabled()) << name;
    ASSERT_LT(index, combo->count()) << name;
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    ASSERT_TRUE(WaitFor([&] { return view->isVisible(); }, 5)) << name;
    const QRect at = view->visualRect(view->model()->index(index, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at.center());
    ASSERT_TRUE(WaitForIdle()) << ListLines().join("\n").toStdString();
    ASSERT_EQ(combo->currentIndex(), index) << name;
  }
  void ChooseNoBoardAddress() { ChooseInList("ComboNet", 2); }
  void ChooseLanBoard() { ChooseInList("ComboNet", 1); }

  QString StatusLine(int row) { return ListLines().value(row); }
  // The green pixels of a cell's bar as the grid paints it now.
  int BarPixels(int row, int column) {
    const QImage image = Grid()->viewport()->grab().toImage();
    const QRect cell = Grid()->visualItemRect(Grid()->item(row, column));
    int n = 0;
    for (int x = cell.left(); x <= cell.right(); ++x) {
      n += image.pixelColor(x, cell.center().y()) == QColor(0x00, 0x80, 0x00);
    }
    return n;
  }
};

// ---- A run on both boards needs both read ------------------------------------------------------

struct MissingCase {
  const char* name;
  const char* title;     // the edition
  const char* function;  // the radio button
  bool usb_missing;      // else the LAN board is
  const char* message;
};

void PrintTo(const MissingCase& c, std::ostream* os) {
  *os << c.name;
}

class BothRunRefused : public BothWindow, public ::testing::WithParamInterface<MissingCase> {};

// The board that was not read keeps Start off, and the list says which it is; once it is read
// the run may start.
TEST_P(BothRunRefused, UntilBothBoardsWereReadAndSaysWhichIsMissing) {
  const MissingCase& c = GetParam();
  const bool profi = std::string(c.title) == kProfiTitle;
  StartBoth(c.title);
  if (std::string(c.function) != "RbFirmware") {
    Click(c.function);
    ASSERT_TRUE(WaitForIdle()) << ListLines().join("\n").toStdString();
  }
  ASSERT_TRUE(Ctl<QRadioButton>("RbBoth")->isChecked());
  auto* files = Ctl<QComboBox>("ComboFile");
  const std::string file = data_.File("J2_W2_1_30_250721.bin");
  std::ofstream(file, std::ios::binary) << MixImages(std::string(3000, 'L'), std::string(900, 'U'));
  // The board read at the start-up fails its next read: the USB board, listed afresh and
  // chosen, sends nothing but errors (a board that does is listed, and its read fails); the LAN
  // board is chosen at an address where none answers.
  if (c.usb_missing) {
    usb_board_->Core().SetFaults({.in_error = true});
    Click("BtnRefreshUsb");
    ASSERT_TRUE(WaitForIdle());
    ChooseInList("ComboUsb", 0);
  } else {
    ChooseNoBoardAddress();
  }
  // The file is chosen: only the missing board keeps Start off.
  if (files->isVisible()) {
    chooser_.AnswerNext(QString::fromStdString(file));
    Click("BtnBrowse");
    ASSERT_EQ(files->currentText().toStdString(), file);
  }

  // Refused: Start is off, the list and its box say which board is missing.
  EXPECT_FALSE(StartEnabled());
  EXPECT_THAT(RedLines(), Contains(QString(c.message))) << ListLines().join("\n").toStdString();
  EXPECT_THAT(boxes_, Contains(std::string(c.message)));
  // The missing side shows nothing of a board; the standard edition's shared firmware label
  // shows the other board's version only.
  if (c.usb_missing) {
    EXPECT_EQ(StatusLine(0), "USB: -");
    if (profi) {
      EXPECT_EQ(Label("LblUsbFirmwareVersion"), "-");
      EXPECT_EQ(Label("LblUsbPartnerName"), "-");
    } else {
      EXPECT_EQ(Label("LblFirmwareVersion"), "J2-1.14_2025-07-21");
    }
  } else {
    EXPECT_EQ(StatusLine(1), "LAN: -");
    if (profi) {
      for (const char* label : {"LblNetSerialNumber", "LblNetHW", "LblNetPartnerName",
                                "LblNetFirmwareVersion", "LblNetFPGA", "LblNetMAC"}) {
        EXPECT_EQ(Label(label), "-") << label;
      }
    } else {
      EXPECT_EQ(Label("LblFirmwareVersion"), "W2-1.14_2025-07-21");
    }
    EXPECT_TRUE(StatusLine(0).startsWith("USB: Firmware version: ")) << StatusLine(0).toStdString();
  }
  KeepScreenshot(&Main(), std::string("both_run_refused_") + c.name);
  EXPECT_EQ(Main().RunState(), rs_Idle);

  // The missing board read: the run may start.
  if (c.usb_missing) {
    usb_board_->Core().SetFaults({});
    ChooseInList("ComboUsb", 0);
  } else {
    ChooseLanBoard();
  }
  EXPECT_TRUE(StatusLine(0).startsWith("USB: Firmware version: ")) << StatusLine(0).toStdString();
  EXPECT_TRUE(StatusLine(1).startsWith("LAN: Firmware version: ")) << StatusLine(1).toStdString();
  // A newly read board takes the file choice back, as every read does: it is chosen again.
  if (files->isVisible()) PickEntry(files, 0);
  EXPECT_TRUE(StartEnabled()) << ListLines().join("\n").toStdString() << "\nfile "
                              << files->currentText().toStdString();
}

const MissingCase kMissingCases[] = {
    {"firmware_lan", kProfiTitle, "RbFirmware", false,
     "LAN board not read: Update Firmware needs both boards"},
    {"firmware_usb", kProfiTitle, "RbFirmware", true,
     "USB board not read: Update Firmware needs both boards"},
    {"factory_lan", kProfiTitle, "RbFactory", false,
     "LAN board not read: Reset to factory partition needs both boards"},
    {"factory_usb", kProfiTitle, "RbFactory", true,
     "USB board not read: Reset to factory partition needs both boards"},
    // The standard edition's update from its built-in image goes to both boards.
    {"standard_firmware_lan", kStandardTitle, "RbFirmware", false,
     "LAN board not read: Update Firmware needs both boards"},
    {"standard_firmware_usb", kStandardTitle, "RbFirmware", true,
     "USB board not read: Update Firmware needs both boards"},
};
INSTANTIATE_TEST_SUITE_P(FunctionAndSide, BothRunRefused, ::testing::ValuesIn(kMissingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A run on one side needs only that side: the other board's failed read holds nothing back.
TEST_F(BothWindow, ARunOnTheUsbSideAloneStartsWhateverTheLanBoardDid) {
  StartBoth();
  Click("RbFactory");
  ASSERT_TRUE(WaitForIdle());
  ChooseNoBoardAddress();
  EXPECT_FALSE(StartEnabled());
  Click("RbUSB");
  ASSERT_TRUE(WaitForIdle());
  EXPECT_TRUE(StartEnabled()) << ListLines().join("\n").toStdString();
  EXPECT_EQ(StatusLine(1), "LAN: -");
}

// ---- The connection changed after a run --------------------------------------------------------

// After a run on both boards the user takes one side, then both again: each cell that shows "-"
// has no bar, and the status line of a board that is still read shows that board.
TEST_F(BothWindow, AConnectionChangeAfterARunShowsTheBoardsStillReadAndNoBarWithoutARecord) {
  StartBoth();
  Click("RbFactory");
  ASSERT_TRUE(WaitForIdle());
  ASSERT_TRUE(Run());
  const QString usb_line = StatusLine(0);
  const QString lan_line = StatusLine(1);
  ASSERT_TRUE(usb_line.startsWith("USB: Firmware version: ")) << usb_line.toStdString();
  ASSERT_TRUE(lan_line.startsWith("LAN: Firmware version: ")) << lan_line.toStdString();
  ASSERT_GT(BarPixels(1, 2), 0) << "the USB side's version read is shown full";

  const struct {
    const char* button;
    QString usb, lan;  // the status lines afterwards
  } steps[] = {
      {"RbUSB", usb_line, "LAN: -"},
      {"RbBoth", usb_line, lan_line},
      {"RbLAN", "USB: -", lan_line},
      {"RbBoth", usb_line, lan_line},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.button);
    Click(step.button);
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(StatusLine(0), step.usb);
    EXPECT_EQ(StatusLine(1), step.lan);
    for (int row = 1; row <= 3; ++row) {
      for (const int bar : {2, 5}) {
        if (Cell(row, bar) == "-") {
          EXPECT_EQ(BarPixels(row, bar), 0) << "row " << row << " column " << bar;
        } else if (Cell(row, bar - 1) == "Done") {
          EXPECT_GT(BarPixels(row, bar), 0) << "row " << row << " column " << bar;
        }
      }
    }
  }
  KeepScreenshot(&Main(), "both_connection_changed_after_run");
}

}  // namespace
}  // namespace qv::test
