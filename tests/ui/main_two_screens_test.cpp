// Placement on two screens (the test's offscreen configuration): A 1920x1080 at 0,0 and B
// 1280x600 right of it. The offscreen platform frames a window with 2 pixels on each side.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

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

// The IP input, login and About dialogs open over the main window, on its screen, by each of
// their ways in (the LAN list's "new" entry, a run that needs a login, the Help menu), and the
// main window is their transient parent.
TEST_F(MainFormTwoScreens, TheDialogsOpenOverTheMainWindowOnItsScreen) {
  const struct {
    const char* stored_left;
    const char* screen;
  } places[] = {{"Main_Left=2000", "B"}, {"Main_Left=100", "A"}};
  for (const auto& place : places) {
    SCOPED_TRACE(place.stored_left);
    WriteSettings({place.stored_left, "Main_Top=50", "Debug_Log=True"});
    Start(test::kProfiTitle);
    struct Seen {
      QString name, screen;
      QPoint centre;
      bool owned = false;
    };
    std::vector<Seen> seen;
    auto answer = [&](const char* name) {
      test::AnswerModal(
          [&](QWidget* w) {
            const QWindow* handle = w->windowHandle();
            seen.push_back(
                {w->objectName(), w->screen()->name(), w->frameGeometry().center(),
                 handle != nullptr && handle->transientParent() == Main().windowHandle()});
            static_cast<QDialog*>(w)->reject();
          },
          name);
    };
    answer("FormAbout");
    Main().MenuClick(Main().findChild<QAction*>("cmdAbout"));
    answer("FormIpInput");
    auto* net = Ctl<QComboBox>("ComboNet");
    const int new_entry = net->findText("new");
    ASSERT_GE(new_entry, 0);
    net->setCurrentIndex(new_entry);
    Main().SelectLAN();
    answer("FormLogin");
    fake_->login_needed = true;
    Main().CheckLogin();
    ASSERT_EQ(seen.size(), 3u);
    const QPoint centre = Main().frameGeometry().center();
    for (const Seen& s : seen) {
      SCOPED_TRACE(s.name.toStdString());
      EXPECT_EQ(s.screen, place.screen);
      EXPECT_LE((s.centre - centre).manhattanLength(), 4)
          << s.centre.x() << "," << s.centre.y() << " not over " << centre.x() << "," << centre.y();
      EXPECT_TRUE(s.owned);
    }
    CloseAndEnd();
  }
}

}  // namespace
}  // namespace qv
