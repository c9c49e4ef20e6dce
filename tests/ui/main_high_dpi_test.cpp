// Start on one 2560x1440 screen of 144 pixels per inch (the test's offscreen configuration),
// with Qt's scaling off: the window has the screen's pixel density.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QRadioButton>
#include <QScreen>
#include <QTableWidget>

#include "tests/ui/main_form_aids.h"

namespace qv {
namespace {

class MainFormHighDpi : public test::MainFormTest {};

TEST_F(MainFormHighDpi, TheStartUpLogsTheWindowsPixelDensity) {
  ASSERT_EQ(QGuiApplication::screens().size(), 1);
  ASSERT_EQ(qRound(QGuiApplication::primaryScreen()->logicalDotsPerInch()), 144);
  WriteSettings(test::kLogOn);
  Start();
  EXPECT_EQ(Main().logicalDpiX(), 144);
  EXPECT_EQ(LogExact("TMainForm.LosGehts Self.PixelsPerInch=144, mon.PixelsPerInch=144"), 1)
      << LogDump();
}

// The grid's widths grow by 144/96, its font by its own metrics: the captions still fit.
TEST_F(MainFormHighDpi, EveryStepCaptionShowsWhole) {
  Start();
  auto* grid = Ctl<QTableWidget>("GridProgress");
  const QFontMetrics metrics(grid->font());
  EXPECT_GE(grid->columnWidth(0), 120);
  for (const char* function : {"RbFirmware", "RbConfig", "RbFpga", "RbFactory"}) {
    Ctl<QRadioButton>(function)->setChecked(true);
    for (int row = 1; row < 7; ++row) {
      const QString caption = grid->item(row, 0)->text();
      EXPECT_LE(3 + metrics.horizontalAdvance(caption), grid->columnWidth(0))
          << caption.toStdString();
    }
  }
  EXPECT_GE(grid->columnWidth(2), 200);
  EXPECT_GE(grid->columnWidth(5), 200);
}

}  // namespace
}  // namespace qv
