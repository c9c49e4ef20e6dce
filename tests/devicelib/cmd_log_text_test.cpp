/*
 * Checks how CmdToLogText writes command bytes as hex for a log and cuts certain commands short
 * with three dots, so that their payload stays out of the text.
 */
#include "devicelib/cmd_log_text.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/byte_strings.h"

namespace qv {
namespace {

using test::Bytes;

TEST(CmdToLogText, ShowsOnlyWhatIsNotSecret) {
  // With hide off, 85 25 69 01 is still cut after its four leading bytes while 85 25 69 02 is
  // shown whole. 85 26 is cut only when hide is set.
  struct Case {
    std::string command;
    bool hide;
    std::string expected;
  } cases[] = {
      {Bytes({0x85, 0x12, 0x12, 0x34, 0x56, 0x78}), true, "8512..."},
      {Bytes({0x85, 0x12, 0x12, 0x34, 0x56, 0x78}), false, "8512..."},  // login: always cut
      {Bytes({0x85, 0x25, 0x69, 0x01, 0xAA, 0xBB, 0xCC, 0xDD}), false, "85256901..."},
      {Bytes({0x85, 0x25, 0x69, 0x02, 0x11, 0x22, 0x33, 0x44}), false, "8525690211223344"},
      {Bytes({0x85, 0x26, 0x00, 0x00, 0x00, 0x80, 0x41}), true, "8526..."},
      {Bytes({0x85, 0x26, 0x00, 0x00, 0x00, 0x80, 0x41}), false, "85260000008041"},
      {Bytes({0x02, 0x85, 0x20, 0x07}), true,
       "028520..."},  // found anywhere, not only at the start
      {Bytes({0x01}), true, "01"},
      {Bytes({0x85, 0x45, 0x69, 0x05}), true, "85456905"},
      {std::string(), true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CmdToLogText(c.command, c.hide), c.expected);
  }
}

TEST(CmdToLogText, PasswordBytesThatLookLikeACodeCommandDoNotMoveTheCut) {
  // A login token whose bytes contain 85 20 / 85 26 / 85 3E must still be cut after 85 12.
  const std::string login = Bytes({0x85, 0x12, 0x41, 0x85, 0x26, 0x42, 0x85, 0x3E, 0x43, 0x44});
  // 85 26 starts at the fourth byte. A cut made there would give "8512418526..." and show the
  // token byte 41.
  EXPECT_EQ(CmdToLogText(login, true), "8512...");
  EXPECT_EQ(CmdToLogText(login, false), "8512...");
}

}  // namespace
}  // namespace qv
