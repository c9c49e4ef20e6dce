/*
 * Drives the serial number dialog with key presses and mouse clicks on its own controls and reads
 * the results from the fields and from SerialNumber() and Password(). Typing in the serial field
 * or pressing Inc marks the number as changed, and the next timer tick derives the password from
 * it while Default is ticked; the tests call that tick by hand. ShowModal does not return until
 * the dialog closes, so AnswerModal has to be given its actions beforehand. The expected passwords
 * come from the test data, and a recording prompter collects error texts and beeps.
 */
#include "ui/serial_number_form.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "tests/support/ui/recording_prompter.h"
#include "tests/support/ui/window_aids.h"
#include "tests/ui/test_constants.h"
#include "ui/hex_input.h"

namespace qv {
namespace {

using test::FindControl;

// The order of the members matters: the form is built with the prompter, so prompter_ is declared
// before form_ and outlives it.
class SerialNumberTest : public ::testing::Test {
 protected:
  SerialNumberTest() {
    // Gives the form the rule for deriving passwords. Without it Default is unticked and disabled,
    // and the tests on derived passwords could not work.
    form_.SetSerialPasswordXor(test::Hex32(test::TestValue(data_, "SerialPasswordXor")));
  }

  // The controls are found by object name and type, so a renamed control has to be renamed here as
  // well.
  QLineEdit* Serial() { return FindControl<QLineEdit>(&form_, "NumberInput"); }
  QLineEdit* PasswordEdit() { return FindControl<QLineEdit>(&form_, "PasswordInput"); }
  QCheckBox* Default() { return FindControl<QCheckBox>(&form_, "cbDefault"); }
  QPushButton* Button(const char* name) { return FindControl<QPushButton>(&form_, name); }
  // The derived password of a serial number of the data file.
  QString DefaultOf(const QString& serial) {
    for (const auto& row : test::TestRows(data_, "DefaultPassword_")) {
      if (QString::fromStdString(row[0]) == serial) return QString::fromStdString(row[1]);
    }
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
    // empty string returned; the caller's comparison then goes on with that.
    ADD_FAILURE() << "no row for " << serial.toStdString();
    return {};
  }

  TAppSettings data_ = test::LoadTestConstants();
  test::RecordingPrompter prompter_;
  TFormSerialNumber form_{prompter_};
};

TEST_F(SerialNumberTest, ControlsAsTheWindowShowsThem) {
  EXPECT_EQ(form_.objectName(), "FormSerialNumber");
  EXPECT_EQ(form_.windowTitle(), "Unique Serial Number");
  EXPECT_EQ(FindControl<QLabel>(&form_, "LabelSerial")->text(),
            "Please enter unique serial number for your Quiv device\n(up to 8 hex digits):");
  EXPECT_EQ(FindControl<QLabel>(&form_, "LabelPassword")->text(),
            "Please enter unique password for your Quiv device\n(8 hex digits):");
  EXPECT_EQ(Button("IncBtn")->text(), "Inc");
  EXPECT_EQ(Default()->text(), "Default");
  EXPECT_EQ(Default()->toolTip(), "Calculate password out of serial number");
  EXPECT_TRUE(Default()->isChecked());
  EXPECT_EQ(Button("OkBtn")->text(), "Ok");
  EXPECT_TRUE(Button("OkBtn")->isDefault());
  EXPECT_EQ(Button("CancelBtn")->text(), "Cancel");
  EXPECT_EQ(FindControl<QTimer>(&form_, "PasswordTimer")->interval(), 100);
  // The board's password: masked, in clear only while the user types it.
  EXPECT_EQ(PasswordEdit()->echoMode(), QLineEdit::PasswordEchoOnEdit);
}

// The result is padded to eight digits in upper case: "1a" becomes "0000001B". FFFFFFFF wraps to
// zero within 32 bits, and a text that is not hex stays as it was.
TEST_F(SerialNumberTest, IncCountsUpInHexAndWraps) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {{"FFFFFFFF", "00000000"}, {"1a", "0000001B"}, {"0", "00000001"}, {"xyz", "xyz"}};
  for (const Case& c : cases) {
    form_.SetSerialText(c.before);
    QTest::mouseClick(Button("IncBtn"), Qt::LeftButton);
    EXPECT_EQ(Serial()->text(), c.after) << c.before;
  }
}

TEST_F(SerialNumberTest, TheDefaultPasswordFollowsTheSerialNumber) {
  // Typing marks the serial changed; the timer's next tick fills the password.
  form_.SetSerialText("");
  QTest::keyClicks(Serial(), "12345678");
  // All eight digits are in, yet the password is still empty: typing alone does not fill it.
  EXPECT_EQ(PasswordEdit()->text(), "");
  form_.PasswordTimerTimer();
  EXPECT_EQ(PasswordEdit()->text(), DefaultOf("12345678"));

  // Inc changes the serial too.
  form_.SetSerialText("FFFFFFFE");
  QTest::mouseClick(Button("IncBtn"), Qt::LeftButton);
  form_.PasswordTimerTimer();
  EXPECT_EQ(PasswordEdit()->text(), DefaultOf("FFFFFFFF"));

  // Unticking keeps the password; a hand-edited one stays until Default is ticked again.
  Default()->setChecked(false);
  EXPECT_EQ(PasswordEdit()->text(), DefaultOf("FFFFFFFF"));
  PasswordEdit()->clear();
  QTest::keyClicks(PasswordEdit(), "ABCD");
  form_.SetSerialText("00000000");
  // With Default unticked neither this direct call nor the tick after a typed digit may replace
  // "ABCD".
  form_.FillDefaultPassword();  // only while ticked
  QTest::keyClick(Serial(), Qt::Key_0);
  form_.PasswordTimerTimer();
  EXPECT_EQ(PasswordEdit()->text(), "ABCD");
  // Ticking Default derives the password at once; no tick is needed here, unlike after typing.
  QTest::mouseClick(Default(), Qt::LeftButton);
  EXPECT_TRUE(Default()->isChecked());
  EXPECT_EQ(PasswordEdit()->text(), DefaultOf("00000000"));
}

// The timer ticks only while the dialog shows: a digit typed just before the dialog closes is
// seen by no tick.
TEST_F(SerialNumberTest, ADigitTypedJustBeforeTheDialogClosesLeavesNoStalePassword) {
  // OK at once after the digit: the password follows the serial number first.
  form_.SetSerialText("1234567");
  // A password that does not belong to the serial number. If OK took the fields as they stand,
  // this one would be returned.
  form_.SetPasswordText("00000000");
  test::AnswerModal(
      [&](QWidget*) {
        QTest::keyClick(Serial(), Qt::Key_End);  // the text shows selected
        QTest::keyClick(Serial(), Qt::Key_8);
        QTest::mouseClick(Button("OkBtn"), Qt::LeftButton);
      },
      "FormSerialNumber");
  ASSERT_EQ(form_.ShowModal(), mrOk);
  // Checked in the field and through Password(), so that what the user sees and what the caller
  // gets are the same.
  EXPECT_EQ(PasswordEdit()->text(), DefaultOf("12345678"));
  EXPECT_EQ(Hex8(form_.Password()), DefaultOf("12345678"));

  // Cancel at once after the digit; then the board's own serial number and password come in,
  // and its password outlives the next tick.
  test::AnswerModal(
      [&](QWidget*) {
        QTest::keyClick(Serial(), Qt::Key_9);
        QTest::mouseClick(Button("CancelBtn"), Qt::LeftButton);
      },
      "FormSerialNumber");
  // The mark left by the typed 9 must not survive the cancel: the next tick would otherwise
  // replace the password set below with a derived one.
  ASSERT_EQ(form_.ShowModal(), mrCancel);
  form_.SetSerialText("00000020");
  form_.SetPasswordText("11111111");
  test::AnswerModal(
      [&](QWidget*) {
        // Stands for the first timer tick after the dialog is shown again. The texts were set by
        // code and not typed, so Default, though ticked, does not touch the password.
        form_.PasswordTimerTimer();
        EXPECT_EQ(PasswordEdit()->text(), "11111111");
        QTest::mouseClick(Button("OkBtn"), Qt::LeftButton);
      },
      "FormSerialNumber");
  ASSERT_EQ(form_.ShowModal(), mrOk);
  EXPECT_EQ(form_.SerialNumber(), 0x20u);
  EXPECT_EQ(form_.Password(), 0x11111111u);
}

// Without a rule there is nothing to derive from, so neither the direct call nor a typed digit
// with a tick fills the password.
TEST_F(SerialNumberTest, WithoutTheRuleDefaultIsOff) {
  form_.SetSerialPasswordXor(std::nullopt);
  EXPECT_FALSE(Default()->isChecked());
  EXPECT_FALSE(Default()->isEnabled());
  form_.SetSerialText("12345678");
  form_.FillDefaultPassword();
  QTest::keyClick(Serial(), Qt::Key_1);
  form_.PasswordTimerTimer();
  EXPECT_EQ(PasswordEdit()->text(), "");
}

TEST_F(SerialNumberTest, OnlyHexDigitsAndBackspaceAreTyped) {
  for (QLineEdit* edit : {Serial(), PasswordEdit()}) {
    // Set anew for each field, because the Ctrl+C further down can replace the clipboard's
    // content.
    QGuiApplication::clipboard()->setText("12");
    edit->clear();
    prompter_.Clear();
    // "a", "1" and "F" are taken with their case kept; "G", "-" and the blank are refused with a
    // beep each, which makes the three beeps. Pasting "12" then gives "a1F12", and Backspace
    // leaves "a1F1".
    QTest::keyClicks(edit, "a1G-F ");
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);  // an editing shortcut: pastes
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    // End also drops the selection made by Ctrl+A; otherwise Backspace would clear the whole
    // field.
    QTest::keyClick(edit, Qt::Key_End);  // no character: not judged
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClick(edit, Qt::Key_Left);
    QTest::keyClick(edit, Qt::Key_Home);
    EXPECT_EQ(edit->text(), "a1F1");
    EXPECT_EQ(prompter_.beeps, 3);
  }
}

// One fault per case gives one error and puts the focus on the field at fault. Default is ticked,
// but an empty password set by code is reported and not filled in. Nine digits are too many, and a
// blank inside the number is invalid.
TEST_F(SerialNumberTest, OkChecksBothFields) {
  struct Case {
    const char* serial;
    const char* password;
    const char* error;
    const char* focus;
  } cases[] = {
      {"", "1234", "unique serial number input missing", "NumberInput"},
      {"12", "", "unique password input missing", "PasswordInput"},
      {"123456789", "1234", "unique serial number input invalid", "NumberInput"},
      {"12", "12 4", "unique password input invalid", "PasswordInput"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    prompter_.Clear();
    form_.SetSerialText(c.serial);
    form_.SetPasswordText(c.password);
    test::AnswerModal(
        [&](QWidget*) {
          QTest::mouseClick(Button("OkBtn"), Qt::LeftButton);
          EXPECT_TRUE(form_.isVisible());  // stays open
          EXPECT_EQ(form_.focusWidget(), FindControl<QLineEdit>(&form_, c.focus));
          // OK was refused, so the dialog has to be closed another way or ShowModal would not
          // return.
          QTest::mouseClick(Button("CancelBtn"), Qt::LeftButton);
        },
        "FormSerialNumber");
    EXPECT_EQ(form_.ShowModal(), mrCancel);
    ASSERT_EQ(prompter_.Errors().size(), 1u);
    EXPECT_EQ(prompter_.Errors()[0], c.error);
  }
}

TEST_F(SerialNumberTest, EnterAcceptsAValidEntry) {
  // With Default ticked, the typed serial number would replace the password "5" with a derived
  // one.
  Default()->setChecked(false);
  form_.SetSerialText("");
  form_.SetPasswordText("");
  test::AnswerModal(
      [&](QWidget*) {
        EXPECT_EQ(form_.focusWidget(), Serial());
        QTest::keyClicks(Serial(), "c0ffee");
        QTest::keyClicks(PasswordEdit(), "5");
        // Return in a text field presses the default button, Ok. Fewer than eight digits are
        // accepted in both fields: "5" is read as 5.
        QTest::keyClick(Serial(), Qt::Key_Return);
      },
      "FormSerialNumber");
  EXPECT_EQ(form_.ShowModal(), mrOk);
  EXPECT_TRUE(prompter_.boxes.empty());
  EXPECT_EQ(form_.SerialNumber(), 0xC0FFEEu);
  EXPECT_EQ(form_.Password(), 5u);
}

}  // namespace
}  // namespace qv
