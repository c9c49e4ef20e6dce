/*
 * Drives the address input window and the window that picks one of several addresses, through
 * keys, clicks and direct calls of CheckRemoteIP. A table stands in for the name lookup, except in
 * one test that runs the real lookup against a fake nslookup. The fixture owns both windows and
 * hands the selection window to the input form, which opens it when a name does not give exactly
 * one address. A modal window holds up its caller, so each test sets up the answer first and then
 * makes the call that opens the window; what the window showed is kept in the fixture for checks
 * afterwards.
 */
#include "ui/ip_input_form.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <map>

#include "lan/ns_lookup.h"
#include "tests/support/fake_programs.h"
#include "tests/support/log_capture.h"
#include "tests/support/ui/recording_prompter.h"
#include "tests/support/ui/window_aids.h"
#include "ui/select_ip_form.h"

namespace qv {
namespace {

using test::FindControl;
using List = std::vector<std::string>;

// Answers from a table; counts the lookups.
struct FakeLookup {
  // Three outcomes: a list with addresses, an empty list (the lookup worked but found none) and
  // nullopt with the error text set. The deadline argument is ignored.
  std::optional<List> operator()(const std::string& host, std::string& error, uint64_t) {
    ++calls;
    const auto it = answers.find(host);
    // A host missing from the table fails just like one entered with nullopt, such as zrv-slow.
    if (it == answers.end() || !it->second) {
      error = error_text;
      return std::nullopt;
    }
    return it->second;
  }
  std::map<std::string, std::optional<List>> answers = {
      {"zrv-one", List{"10.1.2.3"}}, {"zrv-two", List{"10.2.0.1", "10.2.0.2"}},
      {"zrv-none", List{}},          {"zrv-slow", std::nullopt},
      {"Gateway", List{"10.3.0.1"}}, {"ppi", List{"10.3.0.2"}},
  };
  std::string error_text = "Error: nslookup timed out";
  int calls = 0;
};

class IpInputTest : public ::testing::Test {
 protected:
  // Without the log id of log_, the form's lines would not be found by the log checks of the
  // tests.
  IpInputTest() { form_.SetLogId(log_.Id()); }

  QLineEdit* Edit() { return FindControl<QLineEdit>(&form_, "RemoteIP"); }
  QString ErrorLabel() { return FindControl<QLabel>(&form_, "LabelRemoteIPError")->text(); }
  QColor TextColor() { return Edit()->palette().color(QPalette::Text); }

  // Picks address index in the selection window (or cancels it for -1) when it shows.
  void AnswerSelection(int index) {
    // This only sets up the answer; the function runs later, inside CheckRemoteIP, when the window
    // shows. That is why index is captured by value.
    test::AnswerModal(
        [this, index](QWidget*) {
          auto* ok = FindControl<QPushButton>(&select_, "OkBtn");
          // Read before any click, so that it tells the state in which the window opened.
          selection_ok_enabled_ = ok->isEnabled();
          selection_label_ = FindControl<QLabel>(&select_, "Label1")->text();
          const auto items =
              FindControl<QGroupBox>(&select_, "rgIPs")->findChildren<QRadioButton*>();
          // The list of an earlier showing must go first, or a second answer in the same test
          // would add to it.
          selection_items_.clear();
          for (QRadioButton* item : items) selection_items_.push_back(item->text().toStdString());
          if (index < 0) {
            QTest::mouseClick(FindControl<QPushButton>(&select_, "CancelBtn"), Qt::LeftButton);
            return;
          }
          // On the button's circle: a radio button takes clicks on its circle and text only.
          QRadioButton* item = items.at(index);
          QTest::mouseClick(item, Qt::LeftButton, {}, QPoint(6, item->height() / 2));
          // Choosing an address is what enables OK; the click below would do nothing on a disabled
          // button.
          EXPECT_TRUE(ok->isEnabled());
          QTest::mouseClick(ok, Qt::LeftButton);
        },
        "FormSelectIPFromHost");
  }

  test::LogCapture log_;
  test::RecordingPrompter prompter_;
  FakeLookup lookup_;
  TFormSelectIPFromHost select_{prompter_};
  // The lambda reaches lookup_ through this, so a test that changes error_text or resets calls
  // acts on the very object the form asks.
  TFormIpInput form_{prompter_, select_, [this](const std::string& h, std::string& e, uint64_t d) {
                       return lookup_(h, e, d);
                     }};
  // Starts as true, so that a false seen by a test can only come from an answered selection
  // window.
  bool selection_ok_enabled_ = true;
  QString selection_label_;
  List selection_items_;
};

// The object names matter beyond looks: FindControl and AnswerModal find the windows and controls
// by them throughout these tests.
TEST_F(IpInputTest, ControlsAsTheWindowsShowThem) {
  EXPECT_EQ(form_.objectName(), "FormIpInput");
  EXPECT_EQ(form_.windowTitle(), "Connect to Remote Device");
  EXPECT_EQ(FindControl<QLabel>(&form_, "LabelRemoteIP")->text(), "Device IP or ZRV2 host name:");
  EXPECT_EQ(ErrorLabel(), "");
  auto* ok = FindControl<QPushButton>(&form_, "btn_ok");
  EXPECT_EQ(ok->text(), "Ok");
  EXPECT_TRUE(ok->isDefault());
  EXPECT_EQ(FindControl<QPushButton>(&form_, "btn_cancel")->text(), "Cancel");

  EXPECT_EQ(select_.objectName(), "FormSelectIPFromHost");
  EXPECT_EQ(select_.windowTitle(), "Select IP");
  EXPECT_EQ(FindControl<QGroupBox>(&select_, "rgIPs")->title(), "IPs");
  EXPECT_EQ(FindControl<QPushButton>(&select_, "OkBtn")->text(), "Ok");
  EXPECT_TRUE(FindControl<QPushButton>(&select_, "OkBtn")->isDefault());
  EXPECT_EQ(FindControl<QPushButton>(&select_, "CancelBtn")->text(), "Cancel");
}

// A window manager shows the title in bold beside its icon and buttons; a dialog as narrow as
// its controls had it cut ("Conne… evice").
TEST_F(IpInputTest, TheDialogIsWideEnoughForItsTitleBar) {
  // Shown first, because the layout settles the window's real width when it shows.
  form_.show();
  QFont bold = form_.font();
  bold.setBold(true);
  const int title = QFontMetrics(bold).horizontalAdvance(form_.windowTitle());
  EXPECT_GE(form_.width(), title + kTitleBarButtonsWidth);
  EXPECT_GE(form_.minimumWidth(), title + kTitleBarButtonsWidth) << "a user cannot cut it either";
  form_.hide();
}

TEST_F(IpInputTest, CheckRemoteIPTakesAnAddressOrLooksUpAName) {
  struct Case {
    const char* text;
    int pick;  // selection window: the address to pick, -1 to cancel, -2 when none shows
    bool ok;
    const char* host;
    const char* ip;
    const char* error;
    // Zero where the text is settled without a lookup: addresses, names refused as "invalid IP"
    // such as dev1, and reserved names.
    int lookups;
  } cases[] = {
      {"", -2, false, "", "", "", 0},
      {"10.0.0.1", -2, true, "", "10.0.0.1", "", 0},
      // ping would read 010 as octal: the address in the form every reader takes alike.
      {"10.0.0.010", -2, true, "", "10.0.0.10", "", 0},
      {"010.000.000.001", -2, true, "", "10.0.0.1", "", 0},
      {"dev1", -2, false, "", "", "invalid IP", 0},
      {"zrv.lan", -2, false, "", "", "invalid IP", 0},
      {"zrv-one", -2, true, "zrv-one", "10.1.2.3", "", 1},
      {"zrv-two", 1, true, "", "10.2.0.2", "", 1},
      {"zrv-two", -1, false, "", "", "IP not selected", 1},
      {"zrv-none", -1, false, "", "", "IP not selected", 1},
      {"zrv-slow", -2, false, "", "", "Error: nslookup timed out", 1},
      {"function", -2, false, "", "", "reserved host name", 0},
      {"LOGINTOKENCONST", -2, false, "", "", "reserved host name", 0},
      // Keys of the export files never stand in the program's settings file.
      {"Gateway", -2, true, "Gateway", "10.3.0.1", "", 1},
      {"ppi", -2, true, "ppi", "10.3.0.2", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    lookup_.calls = 0;
    // The counts below are for this case alone; zrv-two runs twice, and the lines of its first run
    // would spoil the count for its second.
    log_.Mark();
    // zrv-none needs an answer too: an empty list opens the selection window, whereas a failed
    // lookup does not.
    if (c.pick != -2) AnswerSelection(c.pick);
    EXPECT_EQ(form_.CheckRemoteIP(c.text), c.ok);
    EXPECT_EQ(form_.DeviceHost(), c.host);
    EXPECT_EQ(form_.DeviceIP(), c.ip);
    EXPECT_EQ(form_.ErrorText(), c.error);
    EXPECT_EQ(ErrorLabel(), c.error);
    EXPECT_EQ(lookup_.calls, c.lookups);
    // The call, and for a name that gave its address the name's address.
    const bool looked_up = c.ok && c.lookups > 0;
    EXPECT_EQ(log_.Plain(std::string("TFormIpInput.CheckRemoteIP ") + c.text), looked_up ? 2 : 1)
        << log_.Dump();
    // For a case without an address this searches for the bare arrow, so a failed check must not
    // log one at all.
    EXPECT_EQ(log_.Plain(std::string(" -> ") + c.ip), looked_up ? 1 : 0) << log_.Dump();
    if (!c.ok && *c.error && std::string(c.error) != "invalid IP") {
      EXPECT_EQ(log_.Errors(c.text), 1) << log_.Dump();
    }
  }
}

TEST_F(IpInputTest, SeveralAddressesArePickedWithOkDisabledUntilThen) {
  AnswerSelection(0);
  ASSERT_TRUE(form_.CheckRemoteIP("zrv-two"));
  // The value recorded before the pick; by now OK has been enabled and clicked.
  EXPECT_FALSE(selection_ok_enabled_);
  EXPECT_EQ(selection_label_, "zrv-two is not a unique host name. Please select IP address.");
  EXPECT_EQ(selection_items_, (List{"10.2.0.1", "10.2.0.2"}));
  EXPECT_EQ(form_.DeviceIP(), "10.2.0.1");
  // A host with no address offers an empty choice.
  AnswerSelection(-1);
  EXPECT_FALSE(form_.CheckRemoteIP("zrv-none"));
  // Empty although the first showing had two entries, so the window must drop the buttons of the
  // previous host.
  EXPECT_TRUE(selection_items_.empty());
  EXPECT_EQ(log_.Errors("TFormIpInput.CheckRemoteIP zrv-none IP not selected"), 1);
}

// What a lookup or the user wrote may look like markup; the labels show it as it stands.
TEST_F(IpInputTest, TheLookupsErrorAndTheHostNameShowAsWrittenNotAsMarkup) {
  lookup_.error_text = "<b style='color:green'>Connected</b>";
  EXPECT_FALSE(form_.CheckRemoteIP("zrv-slow"));
  auto* error = FindControl<QLabel>(&form_, "LabelRemoteIPError");
  EXPECT_EQ(error->text(), "<b style='color:green'>Connected</b>");
  // text() returns the string as it was set even when the label renders it as markup, so the
  // format is what proves the plain display.
  EXPECT_EQ(error->textFormat(), Qt::PlainText);

  select_.SetHostName("<h1>zrv</h1>");
  auto* label = FindControl<QLabel>(&select_, "Label1");
  EXPECT_EQ(label->text(), "<h1>zrv</h1> is not a unique host name. Please select IP address.");
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

// The real lookup through a fake nslookup: loopback answers are left out.
TEST_F(IpInputTest, TheRealLookupThroughAFakeNslookup) {
  const test::FakeProgram nslookup("nslookup",
                                   {{"FAKE_NSLOOKUP_OUTPUT",
                                     "Server:\t\t127.0.0.53\nAddress:\t127.0.0.53#53\n\n"
                                     "Name:\tzrv-lab\nAddress: 127.0.0.1\nName:\tzrv-lab\n"
                                     "Address: 192.168.7.9\n"}});
  TFormIpInput form(prompter_, select_, NsLookup);
  ASSERT_TRUE(form.CheckRemoteIP("zrv-lab"));
  EXPECT_EQ(form.DeviceHost(), "zrv-lab");
  EXPECT_EQ(form.DeviceIP(), "192.168.7.9");
}

TEST_F(IpInputTest, KeysFollowTheInputRules) {
  form_.SetIpInput("old");
  EXPECT_EQ(log_.Plain("TFormIpInput.SetIpInput old"), 1);
  Edit()->clear();
  QTest::keyClicks(Edit(), "10,0_a#B");
  // The comma became a dot and the underscore a hyphen, while # was refused.
  EXPECT_EQ(Edit()->text(), "10.0-aB");
  EXPECT_EQ(TextColor(), QColor(Qt::red));
  // The one beep is for #; replaced characters make none.
  EXPECT_EQ(prompter_.beeps, 1);
  EXPECT_EQ(log_.Errors("RemoteIPKeyPress: ungültiges Zeichen=#"), 1) << log_.Dump();
  QTest::keyClick(Edit(), Qt::Key_Backspace);
  QTest::keyClick(Edit(), Qt::Key_Left);
  // The log gives a control key by its place in the alphabet: B is #2. C would be #3, which must
  // not appear because copying is let through.
  QTest::keyClick(Edit(), Qt::Key_B, Qt::ControlModifier);  // a control key: refused
  QTest::keyClick(Edit(), Qt::Key_C, Qt::ControlModifier);  // an editing shortcut: passes
  EXPECT_EQ(Edit()->text(), "10.0-a");
  EXPECT_EQ(prompter_.beeps, 2);
  EXPECT_EQ(log_.Errors("RemoteIPKeyPress: ungültiges Zeichen=#2"), 1) << log_.Dump();
  EXPECT_EQ(log_.Errors("RemoteIPKeyPress: ungültiges Zeichen=#3"), 0) << log_.Dump();

  // A paste follows the same rules.
  QGuiApplication::clipboard()->setText("x,y_z 1");
  Edit()->clear();
  QTest::keyClick(Edit(), Qt::Key_V, Qt::ControlModifier);
  // Comma and underscore are replaced and the blank is dropped; that one refusal takes the beeps
  // from 2 to 3.
  EXPECT_EQ(Edit()->text(), "x.y-z1");
  EXPECT_EQ(prompter_.beeps, 3);
  // Text that arrives without a key (the context menu's paste) too, silently.
  Edit()->clear();
  // insert() sends no key event, so this text has to be corrected by something other than the key
  // handling.
  Edit()->insert("a,b c");
  EXPECT_EQ(Edit()->text(), "a.bc");
}

TEST_F(IpInputTest, EscapeAndCancelRestoreTheLastAcceptedInput) {
  form_.SetIpInput("10.0.0.7");
  // Taken before any typing, to compare with the colour after the cancel.
  const QColor normal = TextColor();
  test::AnswerModal(
      [&](QWidget*) {
        QTest::keyClicks(Edit(), "99");
        QTest::keyClick(Edit(), Qt::Key_Escape);
      },
      "FormIpInput");
  EXPECT_EQ(form_.ShowModal(), mrCancel);
  EXPECT_EQ(Edit()->text(), "10.0.0.7");
  EXPECT_EQ(TextColor(), normal);
  test::AnswerModal(
      [&](QWidget*) {
        QTest::keyClicks(Edit(), "99");
        QTest::mouseClick(FindControl<QPushButton>(&form_, "btn_cancel"), Qt::LeftButton);
      },
      "FormIpInput");
  EXPECT_EQ(form_.ShowModal(), mrCancel);
  EXPECT_EQ(Edit()->text(), "10.0.0.7");
  // Neither cancelled entry may replace the accepted input, or the next cancel would restore the
  // wrong text.
  EXPECT_EQ(form_.OldInput(), "10.0.0.7");
}

TEST_F(IpInputTest, EnterChecksOnceAndClosesOnSuccess) {
  form_.SetIpInput("");
  test::AnswerModal(
      [&](QWidget*) {
        QTest::keyClicks(Edit(), "zrv-slow");
        QTest::keyClick(Edit(), Qt::Key_Return);
        EXPECT_TRUE(form_.isVisible());
        // Enter could reach both the edit and the default OK button; a second lookup here would
        // mean that it was handled twice.
        EXPECT_EQ(lookup_.calls, 1);
        EXPECT_EQ(prompter_.beeps, 1);
        EXPECT_EQ(log_.Errors("RemoteIPKeyPress.Enter: ungültigeEingabe=zrv-slow"), 1)
            << log_.Dump();
        QTest::mouseClick(FindControl<QPushButton>(&form_, "btn_ok"), Qt::LeftButton);
        EXPECT_TRUE(form_.isVisible());  // OK checks again and stays open
        EXPECT_EQ(lookup_.calls, 2);
        Edit()->clear();
        QTest::keyClicks(Edit(), "zrv-one");
        // The keypad's Enter this time, where the failed try used Return: both keys must start the
        // check.
        QTest::keyClick(Edit(), Qt::Key_Enter);
      },
      "FormIpInput");
  EXPECT_EQ(form_.ShowModal(), mrOk);
  EXPECT_EQ(lookup_.calls, 3);  // once for the Enter, not again through the default button
  EXPECT_EQ(form_.DeviceIP(), "10.1.2.3");
  EXPECT_EQ(form_.OldInput(), "zrv-one");
  // The log line shows host and address together, as the name gave exactly one address.
  EXPECT_EQ(log_.Plain("RemoteIPKeyPress.Enter: FDeviceHost=zrv-one FDeviceIP=10.1.2.3"), 1)
      << log_.Dump();
}

TEST_F(IpInputTest, OkKeepsWhatItAccepted) {
  form_.SetIpInput("");
  test::AnswerModal(
      [&](QWidget*) {
        QTest::keyClicks(Edit(), "10.9.8.7");
        QTest::mouseClick(FindControl<QPushButton>(&form_, "btn_ok"), Qt::LeftButton);
      },
      "FormIpInput");
  EXPECT_EQ(form_.ShowModal(), mrOk);
  EXPECT_EQ(form_.DeviceIP(), "10.9.8.7");
  // Accepting through the button must update the remembered input just as Enter does in the test
  // before.
  EXPECT_EQ(form_.OldInput(), "10.9.8.7");
}

}  // namespace
}  // namespace qv
