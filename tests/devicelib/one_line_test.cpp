#include "devicelib/one_line.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::test {
namespace {

using namespace std::string_literals;

// The window's form differs from the log's at the Unicode separators, which it shows as blanks,
// and at the backslash, which it shows as it is; everything else comes out alike (the log's
// table is in logger_test). Made again, the window's form stays as it is.
TEST(OneLineTest, TheWindowShowsSeparatorsAsBlanksAndABackslashAsItIs) {
  struct Case {
    const char* name;
    std::string text;
    std::string logged;
    std::string shown;
  } cases[] = {
      {"empty", "", "", ""},
      {"line separator", "a\xE2\x80\xA8z", "a\\xE2\\x80\\xA8z", "a z"},
      {"paragraph separator alone", "\xE2\x80\xA9", "\\xE2\\x80\\xA9", " "},
      {"the characters beside them stay", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA",
       "\xE2\x80\xA7\xE2\x80\xAA"},
      {"a separator cut short", "\xE2\x80", "\\xE2\\x80", "\\xE2\\x80"},
      {"CR LF, tab, NUL, DEL, C1", "1\r\n2\t\0\x7F\xC2\x85"s, "1  2 \\x00\\x7F\\xC2\\x85",
       "1  2 \\x00\\x7F\\xC2\\x85"},
      {"a backslash", "C:\\temp", "C:\\\\temp", "C:\\temp"},
      {"an escape written out", "\\x1B", "\\\\x1B", "\\x1B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OneLineText(c.text, TOneLineForm::Log), c.logged);
    EXPECT_EQ(OneLineText(c.text, TOneLineForm::Window), c.shown);
    EXPECT_EQ(OneLineText(c.shown, TOneLineForm::Window), c.shown);
    std::string appended = "kept ";
    AppendOneLine(c.text, TOneLineForm::Window, appended);
    EXPECT_EQ(appended, "kept " + c.shown);
  }
}

}  // namespace
}  // namespace qv::test
