// Text from a board or a file as the main window shows it: in the message list one line, in a
// message box with only our own line breaks; control characters neither break, hide nor act,
// and bytes that are no text show as "\xHH". The boxes are Qt's own, read as they are up.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <string>

#include "tests/ui/main_form_aids.h"
#include "ui/message_list.h"
#include "ui/messages_form.h"
#include "ui/prompter.h"

namespace qv {
namespace {

using namespace std::string_literals;

class ShownTexts : public test::MainFormTest {
 protected:
  void StartWithBoxes() {
    real_boxes_ = std::make_unique<TQtPrompter>(test::kStandardTitle);
    Start();
  }
  // The last line of the main window's list, or of the FPGA message window's.
  QString LastLine(bool fpga_window = false) {
    const TMessageListWidget* list =
        fpga_window ? test::FindControl<TMessageListWidget>(&Windows().MessagesForm, "ListBox")
                    : Ctl<TMessageListWidget>("ListBox");
    return list->count() == 0 ? QString() : list->item(list->count() - 1)->text();
  }
  // Runs show, answers the box it opens with its default button and returns the box's text as
  // the user reads it (without the break chances the box adds to long runs).
  QString BoxText(const std::function<void()>& show) {
    QString text;
    bool shown = false;
    test::AnswerModal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      shown = true;
      text = box->text();
      EXPECT_EQ(box->textFormat(), Qt::PlainText);
      box->defaultButton()->click();
    });
    show();
    EXPECT_TRUE(shown);
    return text.remove(QChar(0x200B));
  }
};

const std::string kForged = "16:00:00.000 0000000000000001 LAN: Programming finished ok (FORGED)";

// What a board's text holds, and how the window shows it.
const struct {
  const char* name;
  std::string outside;
  std::string shown;
} kCharacters[] = {
    {"NUL", "users=\0\0!"s, "users=\\x00\\x00!"},
    {"BEL", "ping\x07", "ping\\x07"},
    {"ESC", "\x1B[2J\x1B]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
    {"CR", "bu\r" + kForged, "bu " + kForged},
    {"LF", "bu\n" + kForged, "bu " + kForged},
    {"tab", "a\tb", "a b"},
    {"line separator", "bu\xE2\x80\xA8" + kForged, "bu " + kForged},
    {"paragraph separator", "bu\xE2\x80\xA9" + kForged, "bu " + kForged},
    {"DEL", "x\x7Fy", "x\\x7Fy"},
    {"C1 controls: CSI and NEL",
     "\xC2\x9B"
     "31m red\xC2\x85"
     "next",
     "\\xC2\\x9B31m red\\xC2\\x85next"},
    {"bytes that are no UTF-8",
     "a\xFF"
     "b\xC3",
     "a\\xFFb\\xC3"},
    {"a backslash", "C:\\temp\\x1B", "C:\\temp\\x1B"},
    {"UTF-8 stays",
     "Gr\xC3\xB6\xC3\x9F"
     "e \xE2\x82\xAC",
     "Gr\xC3\xB6\xC3\x9F"
     "e \xE2\x82\xAC"},
};

TEST_F(ShownTexts, ABoardsTextShowsAsOneLineInTheListAndInTheErrorBox) {
  StartWithBoxes();
  for (const auto& c : kCharacters) {
    SCOPED_TRACE(c.name);
    // The engine's error message with the board's answer in it, as it reports it.
    const std::string prefix = "Transmit LAN code failed: Request CMD.... 0A failed: ";
    const std::string shown = prefix + c.shown;
    const QString box = BoxText([&] { Main().OnMessage(prefix + c.outside, 3); });
    EXPECT_EQ(box.toStdString(), shown);
    EXPECT_EQ(LastLine().toStdString(), shown);
    // A status line.
    Main().OnMessage("Firmware version: " + c.outside, 8);
    EXPECT_EQ(Ctl<TMessageListWidget>("ListBox")->item(1)->text().toStdString(),
              "LAN: Firmware version: " + c.shown);
    // The FPGA message window's list.
    Main().OnMessage("Programming FPGA: " + c.outside, 9);
    EXPECT_EQ(LastLine(true).toStdString(), "Programming FPGA: " + c.shown);
  }
}

TEST_F(ShownTexts, OurOwnLineBreaksStayInABoxAndOnlyThere) {
  StartWithBoxes();
  // The engine's refusal of an FPGA image, three lines of its own.
  const std::string refusal =
      "FPGA upload rejected\r\nFPGA UserCode 00000002 does not match device FPGA user code "
      "00000003\r\nPlease contact the manufacturer.";
  EXPECT_EQ(BoxText([&] { Main().OnMessage(refusal, 3); }).toStdString(),
            "FPGA upload rejected\nFPGA UserCode 00000002 does not match device FPGA user code "
            "00000003\nPlease contact the manufacturer.");
  EXPECT_EQ(LastLine().toStdString(),
            "FPGA upload rejected  FPGA UserCode 00000002 does not match device FPGA user code "
            "00000003  Please contact the manufacturer.");

  // A question of the engine's keeps its lines; the board's part in a line stays in it.
  int answer = 0;
  const QString question = BoxText([&] {
    answer = Main().AskYesNo(
        "FPGA file zrv\x1B[8m.dat may not match device ZRV board ZRV2_2TQ\r\nDo you want to "
        "continue?",
        "FPGA\xE2\x80\xA8update");
  });
  EXPECT_EQ(question.toStdString(),
            "FPGA file zrv\\x1B[8m.dat may not match device ZRV board ZRV2_2TQ\nDo you want to "
            "continue?");
  EXPECT_EQ(answer, kAnswerNo);

  // Lines shown in a list stay one line, whoever adds them.
  auto* list = Ctl<TMessageListWidget>("ListBox");
  list->AddLine("first\nsecond\xE2\x80\xA8third", 0);
  EXPECT_EQ(LastLine().toStdString(), "first second third");
  list->SetLineText(list->count() - 1, "a\r\nb");
  EXPECT_EQ(LastLine().toStdString(), "a  b");
}

// A box the windows show themselves (a file's name, an exception's text) is shaped as well.
TEST(ShownBoxes, AWindowsOwnBoxShowsControlCharactersAsTheListDoes) {
  TQtPrompter prompter("Quiv ZRV2 Uploader");
  QString text;
  test::AnswerModal([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    text = box->text();
    box->defaultButton()->click();
  });
  prompter.ShowError(nullptr, QString::fromUtf8("Cannot read /tmp/a\x1B"
                                                "b\tc\xE2\x80\xA8.ini\r\n"
                                                "Line 2\nstill line 2\xC2\x85"));
  EXPECT_EQ(text.toStdString(), "Cannot read /tmp/a\\x1Bb c .ini\nLine 2 still line 2\\xC2\\x85");
}

}  // namespace
}  // namespace qv
