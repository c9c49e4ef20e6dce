// The board's password shows in its own edit, masked, and nowhere else: not in the log, not in a
// message, not in the differences list.
#include <gtest/gtest.h>

#include <QTableWidget>
#include <algorithm>
#include <cctype>
#include <string>

#include "tests/support/fake_programs.h"
#include "tests/support/secret_forms.h"
#include "tests/ui/config_test_aids.h"
#include "ui/config_form_diff.h"

namespace qv {
namespace {

using test::Retype;

class EspSecretTest : public test::EspWindowTest {};

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST_F(EspSecretTest, ASessionShowsThePasswordOnlyInItsEdit) {
  constexpr uint32_t kPassword = 0x5EC2E7A1;
  TQV_FlashVariables shown = test::ReadConfig();
  shown.Password = kPassword;
  TQV_FlashVariables partner = shown;
  partner.Password = 0x11111111;
  form_.SetConfig(shown);
  form_.SetPartnerConfig(partner);
  EXPECT_EQ(test::FindControl<QLineEdit>(&form_, "PasswordEdit")->text(), "5EC2E7A1");

  // A password text the checks refuse, the built record, an edit and its undo.
  QLineEdit* password = Edit("PasswordEdit");
  password->setText("5ec2e7a1z");
  std::string messages = form_.CheckInvalidInputs();
  TQV_FlashVariables r;
  std::string message;
  EXPECT_FALSE(form_.GetConfig(r, message));
  messages += "\n" + message;
  Retype(password, "5EC2E7A2");
  r = Built();
  EXPECT_EQ(r.PasswordBE, 0xA2E7C25Eu);
  QTest::keyClick(password, Qt::Key_Escape);
  r = Built();
  EXPECT_EQ(r.Password, kPassword);

  // Export and import, the serial dialog with the password, the differences list.
  test::TempDir dir;
  const std::string file = dir.File("QV_FW-Uploader_Secret.ini");
  files_.AnswerNext(QString::fromStdString(file));
  QTest::mouseClick(Button("WriteIniBtn"), Qt::LeftButton);
  files_.AnswerNext(QString::fromStdString(file));
  QTest::mouseClick(Button("ReadIniBtn"), Qt::LeftButton);
  test::AnswerSerialDialog("00C0FFEE", "5EC2E7A1");
  QTest::mouseClick(Button("SetSerialBtn"), Qt::LeftButton);
  form_.GetConfig(r, message);
  messages += "\n" + message;
  TConfigFormDiff diff;
  diff.ListDifferences(form_.ShownConfig(), form_.PartnerConfig());
  ASSERT_EQ(diff.DiffCount(), 1);
  auto* table = test::FindControl<QTableWidget>(&diff, "ListView1");
  std::string cells;
  for (int column = 0; column < 3; ++column) {
    cells += table->item(0, column)->text().toStdString() + "\n";
  }
  EXPECT_EQ(cells, "Password\n********\n********\n");
  for (const auto& box : prompter_.boxes) messages += "\n" + box.text.toStdString();

  const std::string file_text = test::ReadFileBytes(file).value_or("");
  const std::string le("\xA1\xE7\xC2\x5E", 4);
  const std::string be("\x5E\xC2\xE7\xA1", 4);
  for (const auto& [what, text] : {std::pair<const char*, std::string>{"log", log_.Dump()},
                                   {"messages", messages},
                                   {"cells", cells},
                                   {"export file", file_text}}) {
    for (const std::string& secret : {le, be}) {
      EXPECT_EQ(test::LinesShowing(Upper(text), secret), std::vector<std::string>{}) << what;
    }
    EXPECT_EQ(Upper(text).find("5EC2E7A1"), std::string::npos) << what;
  }
  EXPECT_GT(log_.Plain("TConfigFormESP.GetConfig Password"), 0) << log_.Dump();
  EXPECT_NE(messages.find("Invalid input Password: ********"), std::string::npos) << messages;
}

// Whether an edit shows its text masked: as many of one sign that is no letter or digit.
bool Masked(const QLineEdit* edit) {
  const QString shown_text = edit->displayText();
  return !shown_text.isEmpty() && shown_text.size() == edit->text().size() &&
         shown_text.count(shown_text.front()) == shown_text.size() &&
         !shown_text.front().isLetterOrNumber();
}

// The window shows the password as the login box does: masked, in clear only while typed.
TEST_F(EspSecretTest, ThePasswordShowsMaskedExceptWhileTheUserTypesIt) {
  TQV_FlashVariables shown = test::ReadConfig();
  shown.Password = 0x5EC2E7A1;
  form_.SetConfig(shown);
  QLineEdit* password = Edit("PasswordEdit");
  QLineEdit* other = Edit("CustomerEdit");
  auto masked = [](const QLineEdit* edit) { return Masked(edit); };
  EXPECT_EQ(password->echoMode(), QLineEdit::PasswordEchoOnEdit);
  EXPECT_EQ(password->text(), "5EC2E7A1");
  EXPECT_TRUE(masked(password)) << password->displayText().toStdString();

  // Focus leaves an edit only in the active window.
  form_.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form_));
  Retype(password, "5EC2E7A2");
  EXPECT_EQ(password->displayText(), "5EC2E7A2");  // what is typed is seen
  other->setFocus();
  ASSERT_TRUE(other->hasFocus());
  EXPECT_TRUE(masked(password)) << password->displayText().toStdString();
  // The value, its marking and its writing are those of any edit.
  EXPECT_TRUE(test::IsRed(password));
  EXPECT_EQ(Built().Password, 0x5EC2E7A2u);

  // Shown again by Undo and by the next read: masked.
  QTest::mouseClick(Button("UndoConfigBtn"), Qt::LeftButton);
  EXPECT_EQ(password->text(), "5EC2E7A1");
  EXPECT_TRUE(masked(password)) << password->displayText().toStdString();
  form_.SetConfig(test::ReadConfig());
  EXPECT_EQ(password->text(), "13572468");
  EXPECT_TRUE(masked(password)) << password->displayText().toStdString();
}

// "Change" hands the board's password to the serial-number dialog: masked there as well, in
// clear only while the user types it.
TEST_F(EspSecretTest, TheSerialDialogShowsTheBoardsPasswordMasked) {
  TQV_FlashVariables shown = test::ReadConfig();
  shown.Password = 0x5EC2E7A1;
  form_.SetConfig(shown);
  QString given;
  bool masked = false;
  bool clear_while_typed = false;
  test::AnswerModal(
      [&](QWidget* w) {
        auto* password = test::FindControl<QLineEdit>(w, "PasswordInput");
        given = password->text();
        masked = Masked(password);
        w->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(w));
        password->setFocus();
        password->selectAll();
        QTest::keyClicks(password, "5EC2E7A2");
        clear_while_typed = password->displayText() == "5EC2E7A2";
        QTest::mouseClick(test::FindControl<QPushButton>(w, "CancelBtn"), Qt::LeftButton);
      },
      "FormSerialNumber");
  QTest::mouseClick(Button("SetSerialBtn"), Qt::LeftButton);
  EXPECT_EQ(given, "5EC2E7A1");
  EXPECT_TRUE(masked);
  EXPECT_TRUE(clear_while_typed);
  EXPECT_EQ(Edit("PasswordEdit")->text(), "5EC2E7A1");  // cancelled
}

}  // namespace
}  // namespace qv
