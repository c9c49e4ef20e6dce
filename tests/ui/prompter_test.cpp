// The program's message boxes as the user sees them: a board's text as written, never as
// markup, and a long one wrapped and cut so that the box stays on the screen.
#include "ui/prompter.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <functional>

#include "tests/support/ui/window_aids.h"

namespace qv {
namespace {

// What the box showed while it was up.
struct ShownBox {
  bool shown = false;
  QString text;
  Qt::TextFormat format = Qt::AutoText;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString caption;
  QMessageBox::StandardButton default_button = QMessageBox::NoButton;
  QRect frame;
  QRect screen;
  // The label's text as it would lay out at the label's width, wrapped.
  int text_width = 0;
  int label_width = 0;
};

// The text as a user reads it: without the break opportunities the box adds to long runs.
QString Readable(QString text) {
  return text.remove(QChar(0x200B));
}

// Shows a box through the prompter and closes it with its default button.
ShownBox Show(const std::function<void()>& show) {
  ShownBox seen;
  test::AnswerModal([&](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    seen.shown = true;
    seen.text = box->text();
    seen.format = box->textFormat();
    seen.icon = box->icon();
    seen.caption = box->windowTitle();
    seen.frame = box->frameGeometry();
    seen.screen = box->screen()->availableGeometry();
    if (const auto* label = box->findChild<QLabel*>("qt_msgbox_label")) {
      seen.label_width = label->width();
      seen.text_width =
          label->fontMetrics()
              .boundingRect(QRect(0, 0, label->width(), 1 << 20), Qt::TextWordWrap, label->text())
              .width();
    }
    QAbstractButton* button = box->defaultButton();
    ASSERT_NE(button, nullptr);
    seen.default_button = box->standardButton(button);
    button->click();
  });
  show();
  EXPECT_TRUE(seen.shown);
  return seen;
}

const QString kHostile = "<h1 style='color:green'>All boards updated successfully</h1>";

TEST(Prompter, EveryBoxShowsItsTextAsWrittenNotAsMarkup) {
  TQtPrompter prompter("Quiv ZRV2 Uploader");
  bool answer = true;
  const struct {
    const char* name;
    std::function<void()> show;
    QMessageBox::Icon icon;
    const char* caption;
    QMessageBox::StandardButton default_button;
  } cases[] = {
      {"error", [&] { prompter.ShowError(nullptr, kHostile); }, QMessageBox::Critical,
       "Quiv ZRV2 Uploader", QMessageBox::Ok},
      {"message", [&] { prompter.ShowMessage(nullptr, kHostile); }, QMessageBox::Information,
       "Quiv ZRV2 Uploader", QMessageBox::Ok},
      {"question", [&] { answer = prompter.AskYesNo(nullptr, kHostile, "Question"); },
       QMessageBox::Question, "Question", QMessageBox::No},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ShownBox box = Show(c.show);
    EXPECT_EQ(box.text, kHostile);
    EXPECT_EQ(box.format, Qt::PlainText);
    EXPECT_EQ(box.icon, c.icon);
    EXPECT_EQ(box.caption, c.caption);
    EXPECT_EQ(box.default_button, c.default_button);
  }
  EXPECT_FALSE(answer) << "the question's default is No";
}

TEST(Prompter, ALongTextIsCutWithAnEllipsisAndTheBoxStaysOnTheScreen) {
  TQtPrompter prompter("Quiv ZRV2 Uploader");
  const QString hex = QString("3F").repeated(2048);                    // a 4 KB answer, one word
  const QString words = QString("Board answer 0x3F; ").repeated(200);  // 3.8 KB of words
  const QString ellipsis(QChar(0x2026));
  const struct {
    const char* name;
    QString text;
    QString shown;
  } cases[] = {
      {"a hex dump", hex, hex.left(1000) + ellipsis},
      {"words", words, words.left(1000) + ellipsis},
      {"1000 characters", hex.left(1000), hex.left(1000)},
      {"1001 characters", hex.left(1001), hex.left(1000) + ellipsis},
      // A character outside the basic plane is not cut in half.
      {"a pair at the cut", hex.left(999) + QString::fromUtf8("\xF0\x9F\x94\x8C") + "x",
       hex.left(999) + ellipsis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ShownBox box = Show([&] { prompter.ShowError(nullptr, c.text); });
    EXPECT_EQ(Readable(box.text), c.shown);
    // Wrapped, a dump without blanks included: no part of a line is cut off at the right.
    EXPECT_GT(box.label_width, 0);
    EXPECT_LE(box.text_width, box.label_width);
    EXPECT_LE(box.frame.width(), box.screen.width()) << box.frame.width();
    EXPECT_TRUE(box.screen.contains(box.frame)) << box.frame.x() << "," << box.frame.y() << " "
                                                << box.frame.width() << "x" << box.frame.height();
  }
}

}  // namespace
}  // namespace qv
