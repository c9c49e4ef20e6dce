// Every operation through the program's real windows against the simulated boards: the main
// window of an edition with the real engine from its uploader factory (shortened waits), a
// folder of its own as the executable's folder (settings file, Debug/), the USB board through
// umockdev and the LAN board on its own 127.0.0.N, the fake ping and nslookup first on PATH.
//
// The test acts only as a user does: QTest input on the named controls, the real message boxes
// of the program's prompter answered with OK by a GUI-thread timer (a question as the test
// says), the real login dialog answered with the password. It reads what the user sees (grid cells, the message list, the
// labels, the boxes), what the boards recorded, and the log files. Another GUI-thread timer
// carries out the boards' queued unplug and re-plug while the window handles its events.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devicelib/text_utils.h"
#include "sim/sha256.h"
#include "tests/support/secret_forms.h"
#include "tests/support/ui/recording_file_chooser.h"
#include "tests/support/ui/window_aids.h"
#include "tests/uploader/engine_e2e_fixture.h"
#include "tests/uploader/nvs_test_data.h"
#include "ui/app_settings.h"
#include "ui/config_form_esp.h"
#include "ui/message_list.h"
#include "ui/program_windows.h"
#include "ui/prompter.h"
#include "ui/uploader_adapter.h"
#include "uploader/resources.h"
#include "uploader/uploader.h"

// Failure messages show the texts as the user reads them.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace qv::test {

inline constexpr char kStandardTitle[] = "Quiv ZRV2 Uploader";
inline constexpr char kProfiTitle[] = "Quiv ZRV2 Uploader Profi";
inline constexpr char kFpgaTitle[] = "Quiv ZRV2 Uploader FPGA";

// The sanitizers slow the program and the simulated boards down several times over.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kWaitScale = 4;
#else
inline constexpr int kWaitScale = 1;
#endif

// The columns of the progress grid: each side's state column.
inline constexpr int kUsbStateColumn = 1;
inline constexpr int kLanStateColumn = 4;

// The test's device constants (made up, read at run time so that no binary holds them).
inline TAppSettings TestDeviceConstants() {
  TAppSettings settings;
  const std::string file = std::string(QV_UI_TEST_DATA) + "/device_constants.ini";
  EXPECT_TRUE(settings.LoadFromFile(file, false)) << file;
  return settings;
}

inline uint32_t HexWord(const std::string& text) {
  uint32_t value = 0;
  EXPECT_TRUE(ParseWhole(std::string_view(text), value, 16)) << text;
  return value;
}

// The ways a secret byte string could show in a log: each run of `window` bytes of it, in
// either byte order, as raw bytes and as hex text in either case, with or without blanks
// between the bytes. Six bytes never turn up by chance in a log full of hex dumps.
inline std::vector<std::string> SecretRunForms(const std::string& secret, size_t window = 6) {
  std::vector<std::string> forms;
  const std::string reversed(secret.rbegin(), secret.rend());
  for (const std::string* bytes : {&secret, &reversed}) {
    for (size_t i = 0; i + window <= bytes->size(); ++i) {
      const std::string piece = bytes->substr(i, window);
      forms.push_back(piece);
      std::string plain = BytesToHex(piece);
      std::string spaced;
      for (size_t k = 0; k < plain.size(); k += 2) {
        if (k > 0) spaced.push_back(' ');
        spaced.append(plain, k, 2);
      }
      for (const bool lower : {false, true}) {
        std::string p = plain;
        std::string s = spaced;
        if (lower) {
          for (std::string* t : {&p, &s}) {
            for (char& c : *t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          }
        }
        forms.push_back(p);
        forms.push_back(s);
      }
    }
  }
  return forms;
}

// What the boards' NVS holds: a configuration the dialog takes as it stands (static addresses,
// neither serial nor CAN, a PPI offset within its interval). Items 1 (password) and 2 (the
// address) are set per board.
inline const NvsContent kUsbNvs{
    {0x1A2B3C4D, 0, 0, 0x00FFFFFF, 0x0100007F, 0x00000040, 0x00000123, 0x80000456, 0xC0FFEE01, 1152,
     0x00090064, 0x22111701, 12, 13, 14, 15},
    "ZRV-USB",
    "usb"};
inline const NvsContent kLanNvs{
    {0x1A2B3C4D, 0, 0, 0x00FFFFFF, 0x0100007F, 0x00000040, 0x00000123, 0x80000456, 0xC0FFEE01, 1152,
     0x00090064, 0x22111701, 12, 13, 14, 15},
    "ZRV-LAN",
    "lan"};

class WindowRunE2E : public EngineE2E {
 protected:
  // The firmware the boards run before an update, and the one they run once switched to it.
  static constexpr int kOldVersion = 114;
  static constexpr int kNewVersion = 130;

  void TearDown() override {
    answerer_.stop();
    service_.stop();
    windows_.reset();
    SetProgramResources(nullptr);
    EngineE2E::TearDown();
    KeepLogsOfAFailure();
  }

  // With QV_E2E_KEEP_LOGS naming a folder, a failed test leaves its log files there (in a
  // folder named after the test), for a run that failed only now and then.
  void KeepLogsOfAFailure() {
    const char* keep = std::getenv("QV_E2E_KEEP_LOGS");
    if (keep == nullptr || *keep == '\0' || !HasFailure()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    std::error_code error;
    const std::filesystem::path target = std::filesystem::path(keep) / name;
    std::filesystem::create_directories(target, error);
    std::filesystem::copy(dir_.File("Debug"), target,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing,
                          error);
  }

  // ---- The boards -------------------------------------------------------------------------------

  // A board state at a version (e.g. 114) that runs `programmed` once switched to its new
  // image, with the NVS of the tests and the secret password given.
  static sim::BoardState BoardAt(int version, int programmed, const std::string& board,
                                 const NvsContent& nvs, uint32_t password) {
    sim::BoardState state = VersionState(version, board);
    sim::EspVersion after = *state.version;
    after.major = programmed / 100;
    after.minor = programmed % 100;
    state.programmed_version = after;
    PutNvs(state, nvs);
    state.SetNvsInteger(1, password);
    return state;
  }

  // One device: its USB board (serial 1A2B3C4D, nick name ZRV-USB) and, when asked, its LAN board
  // on its own 127.0.0.N; the USB board reports the LAN board's address and the two answer for each
  // other, so the window takes them for one device.
  void AddDevice(bool usb, bool lan, int usb_version = kOldVersion, int lan_version = kOldVersion,
                 int usb_programmed = kNewVersion, int lan_programmed = kNewVersion) {
    if (lan) {
      AddLanBoard();
      sim::BoardState state = BoardAt(lan_version, lan_programmed, "J2", kLanNvs, kLanPassword);
      state.SetNvsInteger(2, AddressValue(lan_board_->Ip()));
      lan_core_->SetState(state);
    }
    if (usb) {
      sim::BoardState state = BoardAt(usb_version, usb_programmed, "W2", kUsbNvs, kUsbPassword);
      if (lan) {
        state.version->ip = lan_board_->Ip();
        state.SetNvsInteger(2, AddressValue(lan_board_->Ip()));
      } else {
        state.SetNvsInteger(2, AddressValue("127.0.0.1"));
      }
      // A board with a nick name carries it in its USB serial string.
      AddUsbBoard({}, "1A2B3C4D_" + kUsbNvs.Nick).Core().SetState(state);
    }
    if (usb && lan) sim::LinkPartners(usb_board_->Core(), *lan_core_);
  }

  // A dotted address as the NVS holds it: the first octet in the least significant byte.
  static uint32_t AddressValue(const std::string& dotted) {
    uint32_t value = 0;
    int shift = 0;
    size_t at = 0;
    while (at <= dotted.size() && shift < 32) {
      const size_t dot = std::min(dotted.find('.', at), dotted.size());
      value |= static_cast<uint32_t>(std::stoul(dotted.substr(at, dot - at))) << shift;
      shift += 8;
      at = dot + 1;
    }
    return value;
  }

  // ---- Settings and the program's start ---------------------------------------------------------

  // The settings file the program finds beside its executable: every log switched on and kept
  // whole, the device constants, and the test's own lines after them.
  void WriteSettings(const std::vector<std::string>& lines) {
    std::ofstream out(dir_.File("QV_ZRV2_Uploader.ini"), std::ios::binary | std::ios::trunc);
    out << "Debug_Log=True\nDebug_Stream=True\nLowLevelLog=True\nDebug_ErrorOnly=False\n";
    for (const char* key :
         {"LoginTokenConst", "LoginTokenOrder", "SerialPasswordXor", "ProfiLoginPassword"}) {
      out << key << '=' << Constant(key) << '\n';
    }
    for (const std::string& line : lines) out << line << '\n';
  }
  std::string Constant(const std::string& key) const {
    return constants_.FindValue(key).value_or("");
  }
  // The settings lines that make the LAN board the known and current address.
  std::vector<std::string> LanSettings() const {
    return {"IPCount=1", "IP_0=" + lan_board_->Ip(), "IP=" + lan_board_->Ip()};
  }

  // The engine's waits for these runs: short, but every wait that ends as soon as a board
  // answers keeps the span a loaded machine (or a sanitizer) needs.
  static Timing WindowTiming() {
    Timing t = CheckTiming();
    t.ReadySteps = 30;
    t.VersionReadMs = 5000;
    t.FpgaIDReadMs = 2500;
    t.FpgaIDPollMs = 5;
    t.FpgaActionMs = 2500;
    t.FpgaActionPollMs = 5;
    // The wait for a restarting LAN board to stop answering ping ends when it does: the
    // pause between answered pings keeps its real length, so that the tries span the seconds
    // a loaded machine may take to let the board go.
    t.PingAnswerPauseMs = Timing{}.PingAnswerPauseMs;
    return t;
  }
  static TQV_LanTimings WindowLanTimings() {
    TQV_LanTimings t = E2ELanTimings();
    t.AnswerTimeoutMs = 2000 * kWaitScale;
    return t;
  }

  // The program's windows of the edition named by the title, started as the program starts
  // them; the timers that answer the boxes and carry out the boards' restarts run from here on.
  TMainForm& Start(const char* title) {
    prompter_ = std::make_unique<TQtPrompter>(title);
    windows_ = std::make_unique<TProgramWindows>(
        title, dir_.Path(),
        [this](int32_t log_id, UploaderHost& host, const TEditionFlags&) {
          return std::make_unique<TUploaderAdapter>(log_id, host, timing_, WindowLanTimings());
        },
        *prompter_, chooser_, nullptr);
    QObject::connect(&service_, &QTimer::timeout, [this] { testbed_->ServiceRestarts(); });
    service_.start(1);
    QObject::connect(&answerer_, &QTimer::timeout, [this] { AnswerModalWindow(); });
    answerer_.start(10);
    QObject::connect(Grid()->model(), &QAbstractItemModel::dataChanged, [this] { KeepRunGrid(); });
    windows_->Start();
    return Main();
  }
  TMainForm& Main() { return *windows_->MainForm; }
  TQV_Uploader& Engine() { return static_cast<TUploaderAdapter&>(Main().Uploader()).Engine(); }
  // The engine's waits of the windows started from now on.
  Timing timing_ = WindowTiming();

  // ---- The user's input -------------------------------------------------------------------------

  template <typename T>
  T* Ctl(const char* name) {
    return FindControl<T>(&Main(), name);
  }

  // A mouse click where the user clicks a button: on a radio button's or check box's indicator.
  static void Click(QAbstractButton* button) {
    ASSERT_TRUE(button->isVisible()) << button->objectName().toStdString() << " is hidden";
    ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString() << " is disabled";
    QPoint at = button->rect().center();
    QStyleOptionButton option;
    option.initFrom(button);
    if (qobject_cast<QRadioButton*>(button) != nullptr) {
      at = button->style()
               ->subElementRect(QStyle::SE_RadioButtonIndicator, &option, button)
               .center();
    } else if (qobject_cast<QCheckBox*>(button) != nullptr) {
      at = button->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, button).center();
    }
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, at);
  }
  void Click(const char* name) { Click(Ctl<QAbstractButton>(name)); }

  // Chooses an entry of a closed drop-down list with the keyboard: Home for the first, then
  // Down to the entry. Each key that moves the choice is the user's choice.
  static void PickEntry(QComboBox* combo, int index) {
    ASSERT_TRUE(combo->isVisible() && combo->isEnabled()) << combo->objectName().toStdString();
    ASSERT_LT(index, combo->count()) << combo->objectName().toStdString();
    QTest::keyClick(combo, Qt::Key_Home);
    for (int i = 0; i < index; ++i) QTest::keyClick(combo, Qt::Key_Down);
    ASSERT_EQ(combo->currentIndex(), index);
  }

  // Replaces the text of an edit as a user does: End, Shift+Home, then the new text typed.
  static void TypeOver(QLineEdit* edit, const QString& text) {
    ASSERT_TRUE(edit->isVisible() && edit->isEnabled()) << edit->objectName().toStdString();
    QTest::mouseClick(edit, Qt::LeftButton);
    QTest::keyClick(edit, Qt::Key_End);
    QTest::keyClick(edit, Qt::Key_Home, Qt::ShiftModifier);
    QTest::keyClicks(edit, text);
    ASSERT_EQ(edit->text(), text);
  }

  // ---- Waiting ----------------------------------------------------------------------------------

  // Lets the window handle its events until the condition holds; false after the deadline.
  static bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > seconds * 1000 * kWaitScale) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
  }

  // Nothing runs or waits: idle, no busy scope, the progress timer off, no box up.
  bool Idle() {
    return Main().RunState() == rs_Idle && !Main().InBusyScope() && !Main().ProgressTimerActive() &&
           QApplication::activeModalWidget() == nullptr;
  }
  bool WaitForIdle() {
    return WaitFor([this] { return Idle(); });
  }

  // Presses Start (or the button given) and waits for the run and its check to end. False when
  // no run started or it never ended.
  bool Run(QAbstractButton* button = nullptr) {
    if (button == nullptr) button = Ctl<QPushButton>("BtnStart");
    for (QStringList& cells : run_grid_) cells.clear();
    for (QStringList& cells : run_percents_) cells.clear();
    Click(button);
    if (Main().RunState() == rs_Idle) {
      ADD_FAILURE() << "no run started:\n" << ListLines().join("\n").toStdString();
      return false;
    }
    if (!WaitForIdle()) {
      ADD_FAILURE() << "the run never ended:\n" << ListLines().join("\n").toStdString();
      return false;
    }
    return true;
  }

  // ---- What the user sees -----------------------------------------------------------------------

  QTableWidget* Grid() { return Ctl<QTableWidget>("GridProgress"); }
  QString Cell(int row, int column) { return Grid()->item(row, column)->text(); }
  // Column 0's captions and a side's state cells of the rows that have a step.
  QStringList Captions() {
    QStringList out;
    for (int row = 1; row < Grid()->rowCount() && Cell(row, 0) != "-"; ++row) out << Cell(row, 0);
    return out;
  }
  QStringList States(int column) {
    QStringList out;
    for (int row = 1; row <= Captions().size(); ++row) out << Cell(row, column);
    return out;
  }
  QString StateOf(int column, const QString& caption) {
    const int row = static_cast<int>(Captions().indexOf(caption)) + 1;
    return row > 0 ? Cell(row, column) : QString("no row ") + caption;
  }
  // The state cells of a side as the run left them. The re-read after a run reads the firmware
  // version anew, which starts the run's steps afresh; what a run ended with is what the grid
  // showed while the run was on.
  QStringList RunEndStates(int column) { return run_grid_[column == kUsbStateColumn ? 0 : 1]; }
  void KeepRunGrid() {
    const TUpRunState state = Main().RunState();
    if (state == rs_Firmware || state == rs_Factory || state == rs_Config || state == rs_Fpga) {
      run_grid_[0] = States(kUsbStateColumn);
      run_grid_[1] = States(kLanStateColumn);
      run_percents_[0] = States(kUsbStateColumn + 2);
      run_percents_[1] = States(kLanStateColumn + 2);
    }
  }
  QString RunEndStateOf(int column, const QString& caption) {
    const qsizetype row = Captions().indexOf(caption);
    const QStringList states = RunEndStates(column);
    return row >= 0 && row < states.size() ? states[row] : QString("no row ") + caption;
  }
  QStringList run_grid_[2];
  QStringList run_percents_[2];  // each side's percent cells, beside run_grid_

  // Every step shown Done shows 100 %, both as the run left the grid and in the grid now.
  void ExpectEveryDoneStepAtAHundred() {
    for (int side = 0; side < 2; ++side) {
      const int column = side == 0 ? kUsbStateColumn : kLanStateColumn;
      const struct {
        const char* when;
        QStringList states, percents;
      } grids[] = {{"at the run's end", run_grid_[side], run_percents_[side]},
                   {"now", States(column), States(column + 2)}};
      for (const auto& grid : grids) {
        for (qsizetype row = 0; row < grid.states.size(); ++row) {
          if (grid.states[row] != "Done") continue;
          EXPECT_EQ(grid.percents.value(row), "100")
              << (side == 0 ? "USB " : "LAN ") << Captions().value(row).toStdString() << " "
              << grid.when;
        }
      }
    }
  }

  TMessageListWidget* List() { return Ctl<TMessageListWidget>("ListBox"); }
  QStringList ListLines() { return List()->Texts(); }
  // The lines of the list shown in red (kinds 3 to 5).
  QStringList RedLines() {
    QStringList out;
    for (int row = 0; row < List()->count(); ++row) {
      if (TMessageListWidget::ColorForKind(List()->Kind(row)) == QColor(Qt::red)) {
        out << List()->item(row)->text();
      }
    }
    return out;
  }
  QString Label(const char* name) { return Ctl<QLabel>(name)->text(); }
  bool StartEnabled() { return Ctl<QPushButton>("BtnStart")->isEnabled(); }

  // ---- Boxes ------------------------------------------------------------------------------------

  // The texts of the message boxes that showed, in order; each was answered with OK.
  std::vector<std::string> boxes_;
  // The questions (boxes with Yes and No) that showed, in order, each answered by
  // answer_question_; without it a question fails the test.
  std::vector<std::string> questions_;
  std::function<void(QMessageBox*)> answer_question_;
  // The password the user types into the login dialog when it shows (empty: Cancel).
  std::string login_password_;
  int logins_ = 0;

  // The modal window up now, answered as the user would: a message box with OK, the login
  // dialog with the password. Anything else is left to the test.
  void AnswerModalWindow() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == answering_) return;
    answering_ = modal;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      if (box->button(QMessageBox::Yes) != nullptr && answer_question_) {
        questions_.push_back(box->text().toStdString());
        answer_question_(box);
        return;
      }
      boxes_.push_back(box->text().toStdString());
      QAbstractButton* ok = box->button(QMessageBox::Ok);
      if (ok == nullptr) {
        ADD_FAILURE() << "a box without OK: " << box->text().toStdString();
        ok = box->button(QMessageBox::No);
      }
      if (ok != nullptr) QTest::mouseClick(ok, Qt::LeftButton);
    } else if (modal->objectName() == "FormLogin") {
      ++logins_;
      if (login_password_.empty()) {
        QTest::mouseClick(FindControl<QPushButton>(modal, "cancelBtn"), Qt::LeftButton);
      } else {
        QLineEdit* input = FindControl<QLineEdit>(modal, "NumberInput");
        QTest::keyClicks(input, QString::fromStdString(login_password_));
        QTest::mouseClick(FindControl<QPushButton>(modal, "okBtn"), Qt::LeftButton);
      }
    }
  }

  // ---- Screenshots ------------------------------------------------------------------------------

  // Keeps what the window shows as the test's artefact, <folder>/<name>.png, beside the
  // window-manager tests' screenshots.
  static void KeepScreenshot(QWidget* window, const std::string& name) {
    std::error_code error;
    std::filesystem::create_directories(QV_UI_ARTEFACTS, error);
    const QString file = QString::fromStdString(std::string(QV_UI_ARTEFACTS) + "/" + name + ".png");
    EXPECT_TRUE(window->grab().save(file)) << file.toStdString();
  }

  // ---- The log files ----------------------------------------------------------------------------

  // The names of the files in Debug/ and all their bytes.
  std::vector<std::string> LogFileNames() const {
    std::vector<std::string> names;
    const std::string debug = dir_.File("Debug");
    if (!std::filesystem::exists(debug)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(debug)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string LogFiles() const {
    std::string all;
    for (const std::string& name : LogFileNames()) {
      all += ReadFileBytes(dir_.File("Debug/" + name)).value_or("");
    }
    return all;
  }

  // The 8 token bytes the program sent the LAN board to log in (a command ending in them): the
  // token's password bytes stand where the token order puts them.
  std::string SentLoginToken(uint32_t password) const {
    const uint32_t xored = password ^ HexWord(Constant("LoginTokenConst"));
    const std::string order = Constant("LoginTokenOrder");
    for (const auto& request : lan_board_->Requests(sim::LanRequestKind::Cmd)) {
      const std::string& c = request.command;
      if (c.size() < 8 || order.size() != 8) continue;
      const std::string token = c.substr(c.size() - 8);
      bool fits = true;
      for (size_t i = 0; i < 8 && fits; ++i) {
        const int source = order[i] - '0';
        if (source < 4) fits = static_cast<uint8_t>(token[i]) == ((xored >> (8 * source)) & 0xFF);
      }
      if (fits) return token;
    }
    return {};
  }

  // Every run ends with no exception logged and no secret in any log file: the device
  // constants, the boards' passwords, the login passwords and tokens, the image keys. Both
  // log files exist. Call after the windows are gone.
  void ExpectCleanLogs(std::vector<std::string> secret_bytes = {}) {
    // The login tokens the LAN board got for the passwords the user had.
    for (const std::string& password : {Constant("ProfiLoginPassword"), login_password_}) {
      if (lan_board_ && !password.empty()) {
        const std::string token = SentLoginToken(HexWord(password));
        if (!token.empty()) secret_bytes.push_back(token);
      }
    }
    const std::vector<std::string> names = LogFileNames();
    EXPECT_THAT(names, ::testing::Contains(::testing::StartsWith("QV_ZRV2_Uploader")));
    EXPECT_THAT(names, ::testing::Contains(::testing::StartsWith("Stream_QV_ZRV2_Uploader")));
    const std::string logs = LogFiles();
    EXPECT_EQ(logs.find("EXCEP: "), std::string::npos) << logs.substr(logs.find("EXCEP: "), 300);
    std::vector<uint32_t> words = {kUsbPassword, kLanPassword};
    for (const char* key : {"LoginTokenConst", "SerialPasswordXor", "ProfiLoginPassword"}) {
      words.push_back(HexWord(Constant(key)));
    }
    for (const uint32_t word : words) {
      EXPECT_THAT(LinesShowingWord(logs, word), ::testing::IsEmpty()) << std::hex << word;
    }
    EXPECT_EQ(logs.find(Constant("LoginTokenOrder")), std::string::npos);
    for (const std::string& secret : secret_bytes) {
      EXPECT_THAT(LinesShowingAny(logs, SecretRunForms(secret)), ::testing::IsEmpty())
          << BytesToHex(secret);
    }
  }

  // The boards' login passwords (NVS item 1): secrets that no log may show.
  static constexpr uint32_t kUsbPassword = 0x6E3A19D7;
  static constexpr uint32_t kLanPassword = 0x2C8B54F1;

  TempDir dir_;   // the executable's folder
  TempDir data_;  // the user's files
  TAppSettings constants_ = TestDeviceConstants();
  std::unique_ptr<TQtPrompter> prompter_;
  RecordingFileChooser chooser_;
  QTimer service_;
  QTimer answerer_;
  QPointer<QWidget> answering_;
  std::unique_ptr<TProgramWindows> windows_;
};

}  // namespace qv::test
