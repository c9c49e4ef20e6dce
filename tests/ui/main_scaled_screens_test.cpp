// Placement on two screens of their own scale factors (the test's offscreen configuration and
// QT_SCREEN_SCALE_FACTORS "A=1;B=2"): A 1280x1024 at 0,0 and B right of it, 1920x1600 device
// pixels that make 960x800 at its factor of 2.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <cstdlib>

#include "tests/ui/main_form_aids.h"

namespace qv {
namespace {

// Set while the program is loaded, before main makes the application or any thread starts.
const bool kScaleFactorsSet = setenv("QT_SCREEN_SCALE_FACTORS", "A=1;B=2", 1) == 0;

class MainFormScaledScreens : public test::MainFormTest {};

TEST_F(MainFormScaledScreens, TheWindowKeepsItsPlaceOnEitherScreenOverSeveralStarts) {
  ASSERT_TRUE(kScaleFactorsSet);
  const QList<QScreen*> screens = QGuiApplication::screens();
  ASSERT_EQ(screens.size(), 2);
  ASSERT_EQ(screens[0]->devicePixelRatio(), 1.0);
  ASSERT_EQ(screens[1]->devicePixelRatio(), 2.0);
  ASSERT_EQ(screens[1]->geometry(), QRect(1280, 0, 960, 800));
  const struct { int left, top; } places[] = {{1500, 150}, {1290, 10}, {200, 150}};
  for (const auto& place : places) {
    SCOPED_TRACE(std::to_string(place.left) + "," + std::to_string(place.top));
    WriteSettings(
        {"Main_Left=" + std::to_string(place.left), "Main_Top=" + std::to_string(place.top)});
    for (int start = 1; start <= 3; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      Start();
      EXPECT_EQ(Main().pos(), QPoint(place.left, place.top));
      CloseAndEnd();
      EXPECT_THAT(SettingsText(),
                  ::testing::HasSubstr("Main_Left=" + std::to_string(place.left) +
                                       "\nMain_Top=" + std::to_string(place.top) + "\n"));
    }
  }
}

}  // namespace
}  // namespace qv
