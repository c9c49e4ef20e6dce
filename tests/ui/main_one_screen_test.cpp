// Start and close on one 2560x1440 screen (the test's offscreen configuration): the settings
// file the program writes, byte for byte.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "tests/ui/main_form_aids.h"

namespace qv {
namespace {

class MainFormOneScreen : public test::MainFormTest {};

TEST_F(MainFormOneScreen, StartAndCloseWriteExactlyTheseLines) {
  ASSERT_EQ(QGuiApplication::screens().size(), 1);
  ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 2560, 1440));
  const std::string expected =
      "Debug_Log=False\n"
      "Debug_Stream=False\n"
      "Debug_ErrorOnly=True\n"
      "LowLevelLog=True\n"
      "HostCount=0\n"
      "Host=\n"
      "IPCount=0\n"
      "IP=\n"
      "Main_Left=930\n"
      "Main_Top=406\n"
      "ConfigESP_Left=1630\n"
      "ConfigESP_Top=406\n"
      "ConfigHRX_Left=1630\n"
      "ConfigHRX_Top=406\n"
      "Messages_Left=1630\n"
      "Messages_Top=406\n"
      "Function=0\n"
      "SubFunction=0\n"
      "FileCount=0\n"
      "INI_Version=0\n";
  Start();
  EXPECT_EQ(Main().pos(), QPoint(930, 406));
  EXPECT_EQ(Main().size(), QSize(700, 628));
  CloseAndEnd();
  EXPECT_EQ(SettingsText(), expected);
  // A second run finds everything where it left it.
  Start();
  CloseAndEnd();
  EXPECT_EQ(SettingsText(), expected);
}

}  // namespace
}  // namespace qv
