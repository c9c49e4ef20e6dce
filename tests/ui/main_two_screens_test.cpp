// Placement on two screens (the test's offscreen configuration): A 1920x1080 at 0,0 and B
// 1280x600 right of it. The offscreen platform frames a window with 2 pixels on each side.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "tests/ui/main_form_aids.h"

namespace qv {
namespace {

class MainFormTwoScreens : public test::MainFormTest {};

TEST_F(MainFormTwoScreens, OnTheSecondScreenTheWindowIsCutAndTheDialogsPulledIn) {
  ASSERT_EQ(QGuiApplication::screens().size(), 2);
  WriteSettings({"Main_Left=2000", "Main_Top=50", "Debug_Log=True", "Debug_ErrorOnly=False"});
  Start();
  // The whole frame fits the screen's height.
  EXPECT_EQ(Main().pos(), QPoint(2000, 0));
  EXPECT_EQ(Main().frameGeometry(), QRect(2000, 0, 704, 600));
  EXPECT_EQ(Main().height(), 596);
  EXPECT_EQ(LogExact("TMainForm.LosGehts Monitor 1 rect=1920,0,1280,600"), 1) << LogDump();
  EXPECT_EQ(LogExact("TMainForm.LosGehts  h(632) >= rect.Height(600) -> h=600 t=0"), 1)
      << LogDump();
  EXPECT_EQ(LogExact("TMainForm.LosGehts SetBounds 2000,0,700,596"), 1) << LogDump();
  const int esp = Windows().ConfigFormESP.width();
  EXPECT_EQ(Windows().ConfigFormESP.pos(), QPoint(3200 - esp, 0));
  EXPECT_EQ(Windows().MessagesForm.pos(), QPoint(2600, 0));
  CloseAndEnd();
  EXPECT_THAT(SettingsText(), ::testing::HasSubstr("Main_Left=2000\nMain_Top=0\n"));
}

TEST_F(MainFormTwoScreens, AWindowOffEveryScreenComesBackOnTheNearest) {
  WriteSettings({"Main_Left=-3000", "Main_Top=2000", "Debug_Log=True", "Debug_ErrorOnly=False"});
  Start();
  EXPECT_EQ(Main().pos(), QPoint(0, 448));
  EXPECT_EQ(Main().size(), QSize(700, 628));
  EXPECT_EQ(Main().frameGeometry().bottom() + 1, 1080) << "the whole frame comes in";
  EXPECT_EQ(LogExact("TMainForm.LosGehts Monitor 0 rect=0,0,1920,1080"), 1) << LogDump();
  EXPECT_EQ(LogCount("WARN:  TMainForm.LosGehts outside rect(-3000,2000,704,632) -> l=0 t=448"), 1)
      << LogDump();
  EXPECT_EQ(Windows().ConfigFormESP.pos(), QPoint(700, 448));
}

}  // namespace
}  // namespace qv
