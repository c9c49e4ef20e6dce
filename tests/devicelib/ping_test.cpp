/*
 * Checks how PingHost builds the ping command, judges its result, refuses unfit hosts and reacts
 * to a cancel. Most tests run a fake ping that notes its arguments in a file and takes its output,
 * exit status and other behaviour from named settings. A test then compares that file, the
 * returned flag, the output text and the captured log. The last two tests do without the fake: one
 * hides ping altogether, the other runs the real one.
 */
#include "devicelib/ping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "devicelib/child_process.h"

#include "tests/support/fake_programs.h"
#include "tests/support/log_capture.h"

namespace qv {
namespace {

using ::testing::HasSubstr;

// The member order matters: argv_file_ is built from dir_, and ping_ is given argv_file_. Each
// test gets a new fixture, so no arguments are on file when it starts.
class PingHostWithFake : public ::testing::Test {
 protected:
  // Gives the arguments of the latest run, one to a line, or no value while ping has not run; the
  // tests use the latter as proof that nothing was started.
  std::optional<std::string> Argv() const { return test::ReadFileBytes(argv_file_); }

  test::TempDir dir_;
  std::string argv_file_ = dir_.File("argv");
  test::FakeProgram ping_{"ping", {{"FAKE_PING_ARGV", argv_file_}}};
};

TEST_F(PingHostWithFake, RunsPingWithTheTimeOutInWholeSeconds) {
  // An exact half goes to the even second: 1500 and 2500 both give 2, 3500 gives 4. One
  // millisecond past the half, 2501 gives 3.
  struct Case {
    uint32_t timeout_ms;
    const char* seconds;
  } cases[] = {
      {0, "1"},    {400, "1"},  {500, "1"},  // half of 0 goes to 0, then at least 1
      {1499, "1"}, {1500, "2"}, {2500, "2"}, {2501, "3"}, {3000, "3"}, {3500, "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    std::string output;
    EXPECT_TRUE(PingHost("127.0.0.1", c.timeout_ms, output));
    EXPECT_EQ(Argv(), std::string("-c\n1\n-W\n") + c.seconds + "\n127.0.0.1\n");
  }
}

TEST_F(PingHostWithFake, ReachableOnlyOnStatusZeroWithANonEmptySecondLine) {
  const std::string reply =
      "PING 127.0.0.5 (127.0.0.5) 56(84) bytes of data.\n"
      "64 bytes from 127.0.0.5: icmp_seq=1 ttl=64 time=0.04 ms\n\n"
      "--- 127.0.0.5 ping statistics ---\n";
  // The blank line follows the header directly, so the second line is empty although more text
  // comes later. Counting lines would take this for an answer.
  const std::string no_reply =
      "PING 127.0.0.5 (127.0.0.5) 56(84) bytes of data.\n\n"
      "--- 127.0.0.5 ping statistics ---\n"
      "1 packets transmitted, 0 received, 100% packet loss, time 0ms\n";
  struct Case {
    std::string output;
    const char* exit_status;
    bool reachable;
  } cases[] = {
      {reply, "0", true},
      {reply, "1", false},  // several lines, but no answer
      {reply, "2", false},
      {no_reply, "0", false},
      {"PING 127.0.0.5\n64 bytes", "0", true},  // a second line without its LF still counts
      {"PING 127.0.0.5\n", "0", false},
      {"PING 127.0.0.5", "0", false},
      {"", "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output + " / exit " + c.exit_status);
    ping_.Set("FAKE_PING_OUTPUT", c.output);
    ping_.Set("FAKE_PING_EXIT", c.exit_status);
    // The old text must be replaced even where ping prints nothing, as in the last case.
    std::string output = "left over";
    test::LogCapture log;
    EXPECT_EQ(PingHost("127.0.0.5", 1500, output, nullptr, log.Id()), c.reachable);
    EXPECT_EQ(output, c.output);
    // Status 0 without a second line is logged as unreachable too, so the message can name exit
    // status 0.
    EXPECT_EQ(log.Plain(std::string("PingHost(127.0.0.5): unreachable (exit status ") +
                        c.exit_status + ")"),
              c.reachable ? 0 : 1)
        << log.Dump();
    EXPECT_EQ(log.Errors("PingHost"), 0) << log.Dump();
  }
}

TEST_F(PingHostWithFake, RefusesHostsThatCouldChangeTheCommand) {
  // Among these are an empty host, leading dashes that ping would read as options, blanks, shell
  // characters, a line feed, a non-ASCII letter and a name of 254 characters, one more than the
  // longest accepted below.
  const std::string refused[] = {
      "",      "-f",     "-c100",       "127.0.0.1 -f",        "a;reboot",
      "$(id)", "host\n", "h\xC3\xB6st", std::string(254, 'a'),
  };
  for (const auto& host : refused) {
    SCOPED_TRACE(host);
    test::LogCapture log;
    std::string output = "left over";
    EXPECT_FALSE(PingHost(host, 1000, output, nullptr, log.Id()));
    EXPECT_EQ(output, "");
    // This holds only because no ping has run yet in this test; the accepted hosts, which leave an
    // argument file behind, must come after this loop.
    EXPECT_FALSE(Argv().has_value()) << "ping was run";
    EXPECT_EQ(log.Errors("PingHost: host refused"), 1) << log.Dump();
  }
  const std::string accepted[] = {"board_7.local", "Board-7", std::string(253, 'a')};
  for (const auto& host : accepted) {
    SCOPED_TRACE(host);
    std::string output;
    EXPECT_TRUE(PingHost(host, 1000, output));
    EXPECT_EQ(Argv(), "-c\n1\n-W\n1\n" + host + "\n");
  }
}

// ping reads numbers its own way (a leading 0 as octal, short and hex forms): it gets an
// address only in the form every other part of the program reads alike.
TEST_F(PingHostWithFake, AnAddressGoesToPingInDottedDecimalAndOtherNumberTextsAreRefused) {
  struct Case {
    const char* host;
    const char* argument;
  } sent[] = {
      {"127.0.8.010", "127.0.8.10"},  // ping alone would reach 127.0.8.8
      {"010.000.000.001", "10.0.0.1"}, {"127.0.0.1", "127.0.0.1"},
      {"0xbeef.lab", "0xbeef.lab"},  // a host name with a number-like label
      {"2board.7", "2board.7"},
  };
  for (const auto& c : sent) {
    SCOPED_TRACE(c.host);
    test::LogCapture log;
    std::string output;
    EXPECT_TRUE(PingHost(c.host, 1000, output, nullptr, log.Id()));
    EXPECT_EQ(Argv(), std::string("-c\n1\n-W\n1\n") + c.argument + "\n");
    EXPECT_EQ(log.Errors(""), 0) << log.Dump();
  }
  // Every label here is a number or empty, yet the whole is not four decimal parts of at most 255.
  // One label that is no number, as in 2board.7 above, makes the text a host name.
  for (const char* host : {"127.1", "2130706433", "0x7f.0.0.1", "0X7F000001", "127.0.0.256",
                           "1.2.3.4.5", "127.0.0.1.", "1..2.3", "0x"}) {
    SCOPED_TRACE(host);
    // The hosts sent above left their arguments on file, which would look like a run of ping here.
    std::remove(argv_file_.c_str());
    test::LogCapture log;
    std::string output = "left over";
    EXPECT_FALSE(PingHost(host, 1000, output, nullptr, log.Id()));
    EXPECT_EQ(output, "");
    EXPECT_FALSE(Argv().has_value()) << "ping was run";
    EXPECT_EQ(log.Errors("PingHost: host refused"), 1) << log.Dump();
  }
}

TEST_F(PingHostWithFake, CancelFromAnotherThreadEndsAHangingPingAsUnreachable) {
  const std::string hang_file = dir_.File("hang");
  std::fclose(std::fopen(hang_file.c_str(), "w"));
  ping_.Set("FAKE_PING_HANG_FILE", hang_file);
  // Shared by this thread and the canceller, which holds it by reference, so it must live until
  // the join.
  TChildCancel cancel;
  std::thread canceller([&] {
    // Waits until ping runs (it writes its arguments first), then cancels.
    while (!Argv().has_value()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel.Cancel();
  });
  std::string output = "left over";
  test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  // The time-out alone would let ping run for 5 s and more.
  EXPECT_FALSE(PingHost("127.0.0.1", 5000, output, &cancel, log.Id()));
  // The limit lies below the 5 s time-out, so staying under it shows that the cancel ended the
  // wait. A check that returned from the test here would destroy a thread not yet joined and end
  // the program.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  canceller.join();
  EXPECT_EQ(output, "");
  EXPECT_EQ(log.Plain("PingHost(127.0.0.1): cancelled"), 1) << log.Dump();
}

// The fake's marker mode, on which the simulated LAN board's restarts rest: an address answers
// only while its marker exists, and a refused ping leaves a note the board can see.
TEST_F(PingHostWithFake, MarkerModeAnswersAnAddressOnlyWhileItsMarkerExists) {
  test::TempDir markers;
  ping_.Set("FAKE_PING_MARKER_DIR", markers.Path());
  const std::string marker = markers.File("127.0.0.7");
  const std::string refused = marker + ".refused";
  std::string output;
  EXPECT_FALSE(PingHost("127.0.0.7", 1000, output));
  EXPECT_THAT(output, HasSubstr("0 received"));
  EXPECT_TRUE(test::ReadFileBytes(refused).has_value());

  // The note of the first refusal is cleared, so that the check further down sees only what later
  // pings leave.
  std::remove(refused.c_str());
  std::fclose(std::fopen(marker.c_str(), "w"));
  EXPECT_TRUE(PingHost("127.0.0.7", 1000, output)) << output;
  EXPECT_FALSE(PingHost("127.0.0.8", 1000, output));  // another address has no marker
  EXPECT_FALSE(test::ReadFileBytes(refused).has_value());

  std::remove(marker.c_str());
  EXPECT_FALSE(PingHost("127.0.0.7", 1000, output));
}

TEST(PingHost, MissingPingIsUnreachable) {
  test::TempDir empty;
  // With only an empty folder to search, no ping can be found.
  test::ScopedEnv path("PATH", empty.Path());
  std::string output = "left over";
  test::LogCapture log;
  EXPECT_FALSE(PingHost("127.0.0.1", 1000, output, nullptr, log.Id()));
  EXPECT_EQ(output, "");
  // A ping that cannot be started is logged as an error, while one that ran without an answer gets
  // a plain line.
  EXPECT_EQ(log.Errors("PingHost(127.0.0.1): ping not started"), 1) << log.Dump();
}

// Needs a ping program on the machine and a loopback address that answers it.
TEST(PingHost, RealPingReachesLoopback) {
  std::string output;
  EXPECT_TRUE(PingHost("127.0.0.1", 1000, output)) << output;
  EXPECT_THAT(output, HasSubstr("127.0.0.1"));
}

}  // namespace
}  // namespace qv
