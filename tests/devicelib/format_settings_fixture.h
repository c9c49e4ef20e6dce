// Format settings with English and German separators, and a fixture that puts the English
// ones back as the default after each test, so no test sees another's separators.
#pragma once

#include <gtest/gtest.h>

#include "devicelib/format_settings.h"

namespace qv::test {

inline TFormatSettings English() {
  TFormatSettings fs;
  fs.DecimalSeparator = '.';
  fs.ThousandSeparator = ',';
  return fs;
}

inline TFormatSettings German() {
  TFormatSettings fs;
  fs.DecimalSeparator = ',';
  fs.ThousandSeparator = '.';
  return fs;
}

class DefaultFormat : public ::testing::Test {
 protected:
  void SetUp() override { SetDefaultFormatSettings(English()); }
  void TearDown() override { SetDefaultFormatSettings(English()); }
};

}  // namespace qv::test
