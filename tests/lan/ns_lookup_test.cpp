/*
 * Checks how NsLookup and NsLookupSingleIP turn the text printed by nslookup into a list of IPv4
 * addresses, an error text, or both. The fixture gives a fake nslookup its output, exit status and
 * hang switch through Set, and the fake leaves its arguments and environment in two files that the
 * tests read back. A returned list, even an empty one, means the program was started, while no
 * list means the host was refused or the program was not found.
 */
#include "lan/ns_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_programs.h"

namespace qv {
namespace {

using List = std::vector<std::string>;

// The machine's resolver is never asked: a fake nslookup comes first on PATH.
class NsLookupWithFake : public ::testing::Test {
 protected:
  // Holds no value while the file does not exist, which is how a test can tell that the fake was
  // not started. A new run replaces the text of the run before.
  std::optional<std::string> Argv() const { return test::ReadFileBytes(argv_file_); }

  // Must stay the first member: the two paths are built from it and nslookup_ is given those
  // paths, and members are initialised in the order they are declared.
  test::TempDir dir_;
  std::string argv_file_ = dir_.File("argv");
  std::string env_file_ = dir_.File("env");
  test::FakeProgram nslookup_{
      "nslookup", {{"FAKE_NSLOOKUP_ARGV", argv_file_}, {"FAKE_NSLOOKUP_ENV", env_file_}}};
  // A foreign locale in the caller's environment, so that finding LC_ALL=C in the fake's
  // environment proves NsLookup replaced it for the child.
  test::ScopedEnv locale_{"LC_ALL", "de_DE.UTF-8"};
};

// The resolver's own address in the head, IPv6 answers and loopback answers must all stay out of
// the list. NXDOMAIN with exit status 1 is an empty list and not an error.
TEST_F(NsLookupWithFake, TakesTheIPv4AnswersOfTheOutput) {
  struct Case {
    const char* name;
    std::string output;
    const char* exit_status;
    List expected;
  } cases[] = {
      {"loopback resolver",
       "Server:\t\t127.0.0.53\nAddress:\t127.0.0.53#53\n\nNon-authoritative answer:\n"
       "Name:\tzrv2-board.lan\nAddress: 192.168.10.20\n\n",
       "0",
       {"192.168.10.20"}},
      {"resolver on the LAN",
       "Server:\t\t192.168.1.1\nAddress:\t192.168.1.1#53\n\nName:\tzrv2-board.lan\n"
       "Address: 192.168.1.50\n\n",
       "0",
       {"192.168.1.50"}},
      {"two A records, in output order",
       "Server:\t\t192.168.1.1\nAddress:\t192.168.1.1#53\n\nName:\tzrv2-board.lan\n"
       "Address: 10.0.0.9\nName:\tzrv2-board.lan\nAddress: 10.0.0.3\n\n",
       "0",
       {"10.0.0.9", "10.0.0.3"}},
      {"AAAA records",
       "Server:\t\t127.0.0.53\nAddress:\t127.0.0.53#53\n\nName:\tzrv2-board.lan\n"
       "Address: 10.1.2.3\nName:\tzrv2-board.lan\nAddress: fe80::1\n"
       "Name:\tzrv2-board.lan\nAddress: 2001:db8::5\n\n",
       "0",
       {"10.1.2.3"}},
      {"no answer",
       "Server:\t\t127.0.0.53\nAddress:\t127.0.0.53#53\n\n"
       "** server can't find zrv2-board.lan: NXDOMAIN\n\n",
       "1",
       {}},
      {"loopback answer",
       "Server:\t\t127.0.0.53\nAddress:\t127.0.0.53#53\n\nName:\tlocalhost\n"
       "Address: 127.0.0.1\n",
       "0",
       {}},
      {"CR LF line ends", "Name:\tzrv2-board.lan\r\nAddress: 10.4.5.6\r\n", "0", {"10.4.5.6"}},
      {"no output", "", "0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nslookup_.Set("FAKE_NSLOOKUP_OUTPUT", c.output);
    nslookup_.Set("FAKE_NSLOOKUP_EXIT", c.exit_status);
    // Filled beforehand to show that a successful lookup clears the text.
    std::string error = "left over";
    const auto list = NsLookup("zrv2-board.lan", error);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, c.expected);
    EXPECT_EQ(error, "");
    EXPECT_EQ(Argv(), "zrv2-board.lan\n");  // the host is the only argument
    EXPECT_EQ(test::ReadFileBytes(env_file_), "LC_ALL=C\n");
  }
}

// Two addresses give the empty string just as none does, so the caller cannot tell an ambiguous
// name from an unknown one.
TEST_F(NsLookupWithFake, SingleIPOnlyForExactlyOneAddress) {
  nslookup_.Set("FAKE_NSLOOKUP_OUTPUT", "Name: a\nAddress: 10.0.0.9\n");
  EXPECT_EQ(NsLookupSingleIP("zrv2-board"), "10.0.0.9");
  nslookup_.Set("FAKE_NSLOOKUP_OUTPUT", "Address: 10.0.0.9\nAddress: 10.0.0.3\n");
  EXPECT_EQ(NsLookupSingleIP("zrv2-board"), "");
  nslookup_.Set("FAKE_NSLOOKUP_OUTPUT", "** server can't find zrv2-board: NXDOMAIN\n");
  EXPECT_EQ(NsLookupSingleIP("zrv2-board"), "");
  EXPECT_EQ(NsLookupSingleIP("-zrv2-board"), "");
}

TEST_F(NsLookupWithFake, HangingLookupIsKilledAtTheDeadline) {
  nslookup_.Set("FAKE_NSLOOKUP_OUTPUT", "Name: a\nAddress: 10.0.0.9\n");
  nslookup_.Set("FAKE_NSLOOKUP_HANG", "1");
  std::string error;
  const auto list = NsLookup("zrv2-board", error, 300);
  // A time-out still returns a list, an empty one, so here the error text is what tells it from a
  // name without addresses.
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, List{});
  EXPECT_EQ(error, "Error: nslookup timed out");
}

TEST_F(NsLookupWithFake, RefusesHostsThatCouldChangeTheCommand) {
  // The literal with \x7F is split because the following 'a' is a hex digit and would become part
  // of the escape. 254 characters is one more than the longest name accepted below.
  const std::string refused[] = {
      "",
      "-type=any",
      "-",
      "board 127.0.0.1",
      "board\t",
      "board\n",
      "bo\x7F"
      "ard",
      std::string(254, 'a'),
  };
  // Must run before the accepted hosts: their runs create the argument file, and its absence is
  // what is checked here.
  for (const auto& host : refused) {
    SCOPED_TRACE(host);
    std::string error;
    EXPECT_FALSE(NsLookup(host, error).has_value());
    EXPECT_EQ(error, "Error: invalid host name");
    EXPECT_FALSE(Argv().has_value()) << "nslookup was run";
  }
  for (const std::string& host :
       {std::string("zrv2_board"), std::string("board.local"), std::string(253, 'a')}) {
    SCOPED_TRACE(host);
    std::string error;
    EXPECT_TRUE(NsLookup(host, error).has_value());
    EXPECT_EQ(Argv(), host + "\n");
  }
}

// Does without the fixture, whose fake would be found: PATH is a single empty directory here.
TEST(NsLookup, MissingProgramGivesNoList) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.Path());
  std::string error;
  EXPECT_FALSE(NsLookup("zrv2-board", error).has_value());
  EXPECT_EQ(error, "Error: executable nslookup not found");
  EXPECT_EQ(NsLookupSingleIP("zrv2-board"), "");
}

}  // namespace
}  // namespace qv
