/*
 * Feeds messages to a real TMessagesForm and checks where each one ends up: a row in the list, a
 * line in the log, or an error box caught by the recording prompter. The fixture gives every test
 * a fresh window, already tied to a captured log and a temporary save directory. The later tests
 * cover painting, scrolling, saving to Message.txt and carrying the position through the settings.
 */
#include "ui/messages_form.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QImage>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include "tests/support/fake_programs.h"
#include "tests/support/log_capture.h"
#include "tests/support/ui/recording_prompter.h"
#include "tests/support/ui/window_aids.h"
#include "ui/app_settings.h"
#include "ui/message_list.h"

namespace qv {
namespace {

using test::FindControl;

class MessagesFormTest : public ::testing::Test {
 protected:
  MessagesFormTest() {
    form_.SetLogId(log_.Id());
    form_.SetSaveDir(dir_.Path() + "/");
  }
  TMessageListWidget* List() { return FindControl<TMessageListWidget>(&form_, "ListBox"); }
  // Counts log lines that contain the text; a line with several hits still counts once.
  int Lines(const std::string& text) const {
    int n = 0;
    for (const std::string& line : log_.Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  test::TempDir dir_;
  test::LogCapture log_;
  test::RecordingPrompter prompter_;
  // Declared last so that the prompter it is given already exists, and so that the form is
  // destroyed before it.
  TMessagesForm form_{prompter_};
};

TEST_F(MessagesFormTest, ControlsAsTheWindowShowsThem) {
  EXPECT_EQ(form_.objectName(), "MessagesForm");
  EXPECT_EQ(form_.windowTitle(), "Quiv FPGA Messages");
  EXPECT_TRUE(form_.isWindow());
  EXPECT_EQ(FindControl<QPushButton>(&form_, "BtnClear")->text(), "Clear Messages");
  EXPECT_EQ(FindControl<QPushButton>(&form_, "BtnSave")->text(), "Save Messages");
  EXPECT_EQ(List()->count(), 0);
}

// Kind 42 has no style of its own and must come out like 9: plain, black and not logged.
TEST_F(MessagesFormTest, EachKindIsLoggedAndShownItsWay) {
  struct Case {
    uint8_t kind;
    const char* log_prefix;  // nullptr: not logged
    const char* shown;
    bool bold;
    QColor color;
  } cases[] = {
      {0, "", "m0", false, Qt::black},        {1, "", "m1", true, Qt::black},
      {2, "", "m2", false, Qt::black},        {3, "ERROR: ", "m3", true, Qt::red},
      {4, "ERROR: ", "m4", true, Qt::red},    {5, "ERROR: ", "m5", false, Qt::red},
      {6, "WARN:  ", "m6", true, Qt::blue},   {7, "", "USB: m7", false, Qt::black},
      {8, "", "LAN: m8", false, Qt::black},   {9, nullptr, "m9", false, Qt::black},
      {42, nullptr, "m42", false, Qt::black},
  };
  // The list's own font may already be fixed pitch on some systems, so only kind 2 is strictly
  // required to be.
  const QFontInfo normal(List()->font());
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.kind));
    // Hides the lines of earlier kinds; without it the zero count for kinds 9 and 42 would fail.
    log_.Mark();
    const std::string text = "m" + std::to_string(c.kind);
    form_.AddMessage(text, c.kind);
    const int row = List()->count() - 1;
    QListWidgetItem* item = List()->item(row);
    EXPECT_EQ(item->text(), c.shown);
    EXPECT_EQ(List()->Kind(row), c.kind);
    EXPECT_EQ(item->data(TMessageListWidget::KindRole).toInt(), c.kind);
    EXPECT_EQ(item->font().bold(), c.bold);
    EXPECT_EQ(item->foreground().color(), c.color);
    const QFontInfo font(item->font());
    EXPECT_EQ(font.fixedPitch(), c.kind == 2 || normal.fixedPitch());
    if (c.log_prefix) {
      EXPECT_EQ(Lines(c.log_prefix + std::string("TMessagesForm.AddMessage ") + text), 1)
          << log_.Dump();
    } else {
      EXPECT_EQ(Lines("TMessagesForm.AddMessage"), 0) << log_.Dump();
    }
  }
  // Only kind 3 shows a box.
  EXPECT_EQ(prompter_.Errors(), std::vector<QString>{"m3"});
  // Adding rows must not select one.
  EXPECT_EQ(List()->currentRow(), -1);
}

// The box keeps the CR LF breaks our texts write; a lone LF is none of ours.
TEST_F(MessagesFormTest, LineBreaksBecomeBlanksButTheBoxKeepsOurs) {
  form_.AddMessage("FPGA\r\nerase failed\n", 3);
  // CR and LF each turn into one blank, hence two after FPGA and one at the end.
  EXPECT_EQ(List()->item(0)->text(), "FPGA  erase failed ");
  EXPECT_EQ(prompter_.Errors(), std::vector<QString>{"FPGA\r\nerase failed "});
  EXPECT_EQ(log_.Errors("TMessagesForm.AddMessage FPGA  erase failed "), 1) << log_.Dump();
}

// A selected line keeps its kind's colour on the highlight.
TEST_F(MessagesFormTest, ASelectedLineKeepsItsColour) {
  form_.resize(300, 200);
  form_.show();
  // Clearing first leaves one selected row, so the red counted comes from that kind alone.
  auto red_pixels = [&](uint8_t kind) {
    List()->clear();
    form_.AddMessage("WWWWWWWWWWWWWWWW", kind);
    List()->setCurrentRow(0);
    const QImage image = List()->viewport()->grab().toImage();
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor p = image.pixelColor(x, y);
        // The margins let blended glyph edges count as red while black, white and blue stay out.
        n += p.red() > 180 && p.green() < 90 && p.blue() < 90;
      }
    }
    return n;
  };
  EXPECT_GT(red_pixels(5), 20);
  // The control: black text on the same highlight gives no red, so the count above comes from the
  // text.
  EXPECT_EQ(red_pixels(0), 0);
}

TEST_F(MessagesFormTest, ALongLineWidensTheScrollRangeAndTheLastLineShows) {
  form_.resize(300, 120);
  form_.show();
  // Thirty rows overflow a window 120 pixels high, so the last one shows only if the list scrolled
  // to it.
  for (int i = 0; i < 30; ++i) form_.AddMessage("line " + std::to_string(i), 0);
  form_.AddMessage(std::string(200, 'W'), 2);
  QCoreApplication::processEvents();
  EXPECT_GT(List()->horizontalScrollBar()->maximum(), 0);
  const QRect last = List()->visualItemRect(List()->item(List()->count() - 1));
  // The row of 200 letters is wider than the viewport, so it can only intersect it.
  EXPECT_TRUE(List()->viewport()->rect().intersects(last));
}

TEST_F(MessagesFormTest, SaveWritesTheLinesAndClearEmptiesTheList) {
  form_.AddMessage("first", 0);
  form_.AddMessage("second", 6);
  QTest::mouseClick(FindControl<QPushButton>(&form_, "BtnSave"), Qt::LeftButton);
  // Rows are written as shown, one per line, without the log's "WARN:  " for kind 6.
  EXPECT_EQ(test::ReadFileBytes(dir_.File("Message.txt")), "first\nsecond\n");
  QTest::mouseClick(FindControl<QPushButton>(&form_, "BtnClear"), Qt::LeftButton);
  EXPECT_EQ(List()->count(), 0);
  QTest::mouseClick(FindControl<QPushButton>(&form_, "BtnSave"), Qt::LeftButton);
  EXPECT_EQ(test::ReadFileBytes(dir_.File("Message.txt")), "");  // overwritten
  EXPECT_TRUE(prompter_.boxes.empty());
}

TEST_F(MessagesFormTest, AFailedSaveIsShownAndLogged) {
  // This subdirectory is never created, so the file cannot be opened.
  form_.SetSaveDir(dir_.File("missing") + "/");
  form_.AddMessage("kept", 0);
  form_.BtnSaveClick();
  const std::string path = dir_.File("missing") + "/Message.txt";
  ASSERT_EQ(prompter_.Errors().size(), 1u);
  const std::string shown = prompter_.Errors()[0].toStdString();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(shown.rfind("Save Messages failed: " + path + ": ", 0), 0u) << shown;
  EXPECT_GT(shown.size(), ("Save Messages failed: " + path + ": ").size());  // with a reason
  EXPECT_EQ(log_.Errors(shown), 1) << log_.Dump();
  // The failure is not added as a row, and the unsaved message stays.
  EXPECT_EQ(List()->count(), 1);
}

TEST_F(MessagesFormTest, ThePositionTravelsThroughTheSettings) {
  TAppSettings settings;
  form_.move(40, 60);
  form_.LoadSettings(settings);  // missing: the current position, and the keys are added
  EXPECT_EQ(form_.pos(), QPoint(40, 60));
  EXPECT_EQ(settings.FindValue("Messages_Left"), "40");
  // Differs from the 40 that loading stored, so saving must replace existing keys.
  form_.move(123, 45);
  form_.SaveSettings(settings);
  EXPECT_EQ(settings.FindValue("Messages_Left"), "123");
  EXPECT_EQ(settings.FindValue("Messages_Top"), "45");
  TMessagesForm other(prompter_);
  other.LoadSettings(settings);
  EXPECT_EQ(other.pos(), QPoint(123, 45));
  EXPECT_EQ(other.size(), form_.size());  // the size stays
}

}  // namespace
}  // namespace qv
