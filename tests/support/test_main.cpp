// The main of the tests: GoogleTest, with the fake-program folder first on PATH before any
// thread starts.
#include <gtest/gtest.h>

#include "tests/support/fake_programs.h"

int main(int argc, char** argv) {
  const qv::test::FakeProgramFolder fakes;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
