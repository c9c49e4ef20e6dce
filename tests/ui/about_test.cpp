#include "ui/about_form.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <functional>

#include "tests/support/ui/recording_prompter.h"
#include "tests/support/ui/window_aids.h"
#include "ui/prompter.h"

namespace qv {
namespace {

using test::FindControl;

TEST(AboutTest, TitleVersionAndCopyright) {
  test::RecordingPrompter prompter;
  TFormAbout form(prompter);
  EXPECT_EQ(form.objectName(), "FormAbout");
  EXPECT_EQ(form.Firma(), "Quiv");
  form.SetTitel("Quiv ZRV2 Uploader");
  form.SetVersion("1.0.0");
  form.SetCopyrightDatum("2026");
  EXPECT_EQ(form.windowTitle(), "About Quiv ZRV2 Uploader");
  EXPECT_EQ(form.Titel(), "Quiv ZRV2 Uploader");
  EXPECT_EQ(FindControl<QLabel>(&form, "LabelTitel")->text(), "Quiv ZRV2 Uploader");
  EXPECT_EQ(FindControl<QLabel>(&form, "LabelVersion")->text(), "Version 1.0.0");
  EXPECT_EQ(FindControl<QLabel>(&form, "LabelCopyright")->text(),
            QString::fromUtf8("Copyright \u00A9 2026 Quiv"));
  auto* ok = FindControl<QPushButton>(&form, "okBtn");
  EXPECT_EQ(ok->text(), "Ok");
  test::AnswerModal([&](QWidget*) { QTest::mouseClick(ok, Qt::LeftButton); }, "FormAbout");
  EXPECT_EQ(form.ShowModal(), mrOk);
}

// A window manager shows a title in bold beside its icon and buttons; a window as narrow as
// its controls had it cut ("About Q… er Profi", "Quiv Z… r Profi"). The About box and a box
// with a short text are as wide as their whole title needs, for each edition's title.
TEST(AboutTest, TheAboutBoxAndShortBoxesShowTheirWholeTitle) {
  for (const char* title :
       {"Quiv ZRV2 Uploader", "Quiv ZRV2 Uploader Profi", "Quiv ZRV2 Uploader FPGA"}) {
    SCOPED_TRACE(title);
    test::RecordingPrompter prompter;
    TFormAbout form(prompter);
    form.SetTitel(title);
    int shown_width = 0;
    test::AnswerModal(
        [&](QWidget* w) {
          shown_width = w->width();
          w->close();
        },
        "FormAbout");
    form.ShowModal();
    EXPECT_GE(shown_width, TitleBarWidth(form));
    EXPECT_GE(form.minimumWidth(), TitleBarWidth(form)) << "a user cannot cut it either";

    TQtPrompter boxes(title);
    const std::function<void()> shows[] = {
        [&] { boxes.ShowError(nullptr, "No"); },
        [&] { boxes.ShowMessage(nullptr, "Ok"); },
        [&] { boxes.AskYesNo(nullptr, "Go?", title); },
    };
    for (const auto& show : shows) {
      int box_width = -1;
      int box_needs = 0;
      test::AnswerModal([&](QWidget* w) {
        box_width = w->width();
        box_needs = TitleBarWidth(*w);
        static_cast<QDialog*>(w)->reject();
      });
      show();
      EXPECT_GE(box_width, box_needs);
    }
  }
}

}  // namespace
}  // namespace qv
