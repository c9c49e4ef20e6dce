#include "ui/about_form.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "tests/support/ui/recording_prompter.h"
#include "tests/support/ui/window_aids.h"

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

}  // namespace
}  // namespace qv
