/*
 * Drives the remote login dialog through its real widgets and checks its labels, which passwords
 * it takes, and the token it builds from one. The fixture loads the device constants but leaves
 * them out of the form, so a test that wants a login to succeed must hand them over with
 * SetTokenConstants first. Run plays the user inside the modal loop. Source and Word then take a
 * token apart again, so the expected bytes can be worked out from the password and the constant.
 */
#include "ui/login_form.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "tests/support/log_capture.h"
#include "tests/support/secret_forms.h"
#include "tests/support/ui/recording_prompter.h"
#include "tests/support/ui/window_aids.h"
#include "tests/ui/test_constants.h"
#include "ui/device_constants.h"

namespace qv {
namespace {

using test::FindControl;

class LoginTest : public ::testing::Test {
 protected:
  LoginTest() {
    form_.SetLogId(log_.Id());
    constants_ = LoadDeviceConstants(data_, -1);
    // Source dereferences this, so a failure here explains the ones that follow.
    EXPECT_TRUE(constants_.LoginToken);
  }

  QLineEdit* Input() { return FindControl<QLineEdit>(&form_, "NumberInput"); }
  QPushButton* Ok() { return FindControl<QPushButton>(&form_, "okBtn"); }

  // Shows the dialog, lets act run in it and returns the modal result; a dialog still open
  // afterwards is cancelled (and counted).
  int Run(const std::function<void()>& act) {
    // Tells a refused OK from a closed dialog, since the reject below ends a refused showing as
    // mrCancel too.
    stayed_open_ = false;
    // Set up before ShowModal, which does not return until the dialog is closed.
    test::AnswerModal(
        [&](QWidget*) {
          act();
          if (form_.isVisible()) {
            stayed_open_ = true;
            form_.reject();
          }
        },
        "FormLogin");
    return form_.ShowModal();
  }

  // The token's source bytes, undoing the devices' order.
  std::array<uint8_t, 8> Source(const TByteArray& token) {
    std::array<uint8_t, 8> source{};
    // Token byte i was taken from source byte Order[i], so it goes back there: with Order[0] = 3,
    // token byte 0 lands in source[3]. Order must name each of 0 to 7 once, or some source bytes
    // stay zero.
    for (size_t i = 0; i < 8; ++i) source[constants_.LoginToken->Order[i]] = token.at(i);
    return source;
  }
  static uint32_t Word(const std::array<uint8_t, 8>& b, size_t at) {
    // Lowest byte first: 78 56 34 12 gives 0x12345678. The top byte is cast because shifting a
    // promoted int by 24 could reach its sign bit. At most 4 is valid for at.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  }

  TAppSettings data_ = test::LoadTestConstants();
  TDeviceConstants constants_;
  test::LogCapture log_;
  test::RecordingPrompter prompter_;
  // Declared after the prompter it is built with, so it is also destroyed before it.
  TFormLogin form_{prompter_};
  bool stayed_open_ = false;
};

TEST_F(LoginTest, ControlsAsTheWindowShowsThem) {
  EXPECT_EQ(form_.objectName(), "FormLogin");
  EXPECT_EQ(form_.windowTitle(), "Remote login");
  EXPECT_EQ(FindControl<QLabel>(&form_, "LabelPrompt")->text(),
            "Please enter password for remote login\nat your Quiv device (8 hex digits):");
  EXPECT_EQ(Input()->echoMode(), QLineEdit::Password);  // a remote-login secret
  EXPECT_EQ(Ok()->text(), "Ok");
  EXPECT_TRUE(Ok()->isDefault());
  EXPECT_EQ(FindControl<QPushButton>(&form_, "cancelBtn")->text(), "Cancel");
}

TEST_F(LoginTest, WithoutTheTokenConstantsLoginIsRefused) {
  // A valid password, so the refusal can only come from the absent constants.
  EXPECT_TRUE(form_.SetPassword("1234ABCD"));
  EXPECT_EQ(Run([&] { QTest::mouseClick(Ok(), Qt::LeftButton); }), mrCancel);
  EXPECT_TRUE(stayed_open_);
  EXPECT_EQ(prompter_.Errors(), std::vector<QString>{"Remote login not configured"});
  EXPECT_TRUE(form_.GetLoginToken().empty());
}

TEST_F(LoginTest, ThePasswordIsCheckedAndKept) {
  form_.SetTokenConstants(constants_.LoginToken);
  EXPECT_EQ(Run([&] {
              EXPECT_EQ(form_.focusWidget(), Input());
              QTest::mouseClick(Ok(), Qt::LeftButton);
              Input()->setText("12 4");  // as a paste could leave it
              QTest::mouseClick(Ok(), Qt::LeftButton);
            }),
            mrCancel);
  EXPECT_TRUE(stayed_open_);
  EXPECT_EQ(prompter_.Errors(),
            (std::vector<QString>{"Password input missing", "Password input invalid"}));

  // Not hex, empty, and nine digits, one more than fits.
  EXPECT_FALSE(form_.SetPassword("zz"));
  EXPECT_FALSE(form_.SetPassword(""));
  EXPECT_FALSE(form_.SetPassword("123456789"));
  EXPECT_EQ(Input()->text(), "12 4");  // unchanged
  // Fewer than eight digits are enough; the value is read as a plain hex number.
  EXPECT_TRUE(form_.SetPassword("c0ffee"));
  EXPECT_EQ(Input()->text(), "c0ffee");
  EXPECT_EQ(form_.Password(), 0xC0FFEEu);

  prompter_.Clear();
  QGuiApplication::clipboard()->setText("2");
  EXPECT_EQ(Run([&] {
              // The f and the 1 stay and the paste adds 2, giving f12. Return then presses Ok, the
              // default button.
              Input()->clear();
              QTest::keyClicks(Input(), "fg1X");  // g and X beep
              QTest::keyClick(Input(), Qt::Key_V, Qt::ControlModifier);  // pastes
              QTest::keyClick(Input(), Qt::Key_Return);
            }),
            mrOk);
  EXPECT_EQ(prompter_.beeps, 2);
  EXPECT_EQ(form_.Password(), 0xF12u);
  // The dialog keeps its password for the next showing.
  EXPECT_EQ(Run([&] { QTest::mouseClick(Ok(), Qt::LeftButton); }), mrOk);
  EXPECT_EQ(form_.Password(), 0xF12u);
}

TEST_F(LoginTest, TheTokenMixesThePasswordWithTheConstantInTheDevicesOrder) {
  form_.SetTokenConstants(constants_.LoginToken);
  const std::string password = test::TestValue(data_, "ProfiLoginPassword");
  ASSERT_TRUE(form_.SetPassword(password));
  const TByteArray first = form_.GetLoginToken();
  const TByteArray second = form_.GetLoginToken();
  for (const TByteArray* token : {&first, &second}) {
    ASSERT_EQ(token->size(), 8u);
    const auto source = Source(*token);
    // With a constant of 0x12345678, the password c0ffee would give 0x12F4A996.
    EXPECT_EQ(Word(source, 0), test::Hex32(password) ^ constants_.LoginToken->Const);
    EXPECT_LE(Word(source, 4), 0x7FFFFFFEu);
  }
  // The random part is drawn anew for each token.
  EXPECT_NE(Word(Source(first), 4), Word(Source(second), 4));
}

TEST_F(LoginTest, TokenBytesTravelAsBytesAndNeverReachTheLog) {
  form_.SetTokenConstants(constants_.LoginToken);
  const std::string password = test::TestValue(data_, "NulLfPassword");
  EXPECT_EQ(Run([&] {
              Input()->clear();
              QTest::keyClicks(Input(), QString::fromStdString(password));
              QTest::mouseClick(Ok(), Qt::LeftButton);
            }),
            mrOk);
  const TByteArray token = form_.GetLoginToken();
  ASSERT_EQ(token.size(), 8u);
  const auto source = Source(token);
  // The test password is chosen so that its XOR with the constant holds NUL and line feed bytes,
  // which text handling would cut short or alter.
  EXPECT_EQ(std::vector<uint8_t>(source.begin(), source.begin() + 4),
            (std::vector<uint8_t>{0x00, 0x0A, 0x00, 0x0A}));
  const std::string log = log_.Dump();
  EXPECT_EQ(log.find(password), std::string::npos) << log;
  EXPECT_TRUE(test::LinesShowing(log, ByteArrayToString(token)).empty()) << log;
}

}  // namespace
}  // namespace qv
