// The main of window tests: GoogleTest inside a QApplication. Without a display the tests run
// offscreen (the test's environment sets it too, so test discovery never needs a display). The
// environment is complete before the application starts: the fake-program folder first on
// PATH.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "tests/support/fake_programs.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const qv::test::FakeProgramFolder fakes;
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
