// The made-up device constants of data/device_constants.ini, read at run time so that no
// binary holds them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "devicelib/text_utils.h"
#include "ui/app_settings.h"

namespace qv::test {

inline std::string TestConstantsFile() {
  return std::string(QV_UI_TEST_DATA) + "/device_constants.ini";
}

// A load failure fails the calling test through EXPECT, but the settings are returned all the
// same, so the lookups after it report their own missing keys.
inline TAppSettings LoadTestConstants() {
  TAppSettings settings;
  EXPECT_TRUE(settings.LoadFromFile(TestConstantsFile(), false)) << TestConstantsFile();
  return settings;
}

// A missing key fails the test and gives an empty string, so the caller runs on.
inline std::string TestValue(const TAppSettings& settings, const std::string& key) {
  const auto value = settings.FindValue(key);
  EXPECT_TRUE(value.has_value()) << key;
  return value.value_or("");
}

inline uint32_t Hex32(const std::string& text) {
  uint32_t value = 0;
  EXPECT_TRUE(ParseWhole(std::string_view(text), value, 16)) << text;
  return value;
}

// The blank-separated fields of the numbered rows prefix_0, prefix_1, ...
inline std::vector<std::vector<std::string>> TestRows(const TAppSettings& settings,
                                                      const std::string& prefix) {
  // Rows are sought until the first missing number: with rows 0, 1 and 3 the last is not read. The
  // prefix must bring its own underscore.
  std::vector<std::vector<std::string>> rows;
  for (int i = 0;; ++i) {
    const auto value = settings.FindValue(prefix + std::to_string(i));
    if (!value) break;
    std::istringstream fields(*value);
    // Added before the fields are read, so a blank value still gives an empty row and the indices
    // match the key numbers.
    rows.emplace_back();
    for (std::string field; fields >> field;) rows.back().push_back(field);
  }
  EXPECT_FALSE(rows.empty()) << "no rows " << prefix;
  return rows;
}

}  // namespace qv::test
