/*
 * Runs real programs such as sh, printf and ls through RunChildProcess and checks the result it
 * hands back: whether the child started, how it ended, what it printed and which error text came
 * with it. Some tests first change this process itself, its standard input, environment or signal
 * handling, because a child inherits those; standard input and signals are put back before the
 * results are checked. The tests of deadlines and cancelling let the child write its own pid to a
 * file, so that /proc can show afterwards whether the process is gone.
 */
#include "devicelib/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/owned_fd.h"
#include "tests/support/fake_programs.h"

namespace qv {
namespace {

using ::testing::HasSubstr;

TEST(RunChildProcess, PassesEveryArgumentUnchangedWithoutAShell) {
  // printf reuses its format for each remaining argument, so each one comes back closed by a bar
  // and the empty one shows up as "||". A shell in between would expand $HOME and the star and
  // split the command at the semicolon.
  const TChildResult r = RunChildProcess({"printf", "%s|", "a b", "", "$HOME", "x;y", "*", "-n"});
  EXPECT_TRUE(r.Started);
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Output, "a b||$HOME|x;y|*|-n|");
}

TEST(RunChildProcess, CapturesStandardOutputOnlyAndTheExitStatus) {
  // The text sent to standard error must turn up neither in Output nor in Error, and a nonzero
  // exit status alone does not count as an error.
  const TChildResult r = RunChildProcess({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(r.Started);
  EXPECT_EQ(r.ExitStatus, 3);
  EXPECT_EQ(r.Output, "out\n");
  EXPECT_EQ(r.Error, "");
}

TEST(RunChildProcess, MissingProgramIsNotStarted) {
  const TChildResult r = RunChildProcess({"qv-no-such-program"});
  EXPECT_FALSE(r.Started);
  // The errno of the failed start is handed back as a number, while the text names the program.
  // ExitStatus stays -1 because no program ever ran that could have given one.
  EXPECT_EQ(r.ErrorCode, ENOENT);
  EXPECT_THAT(r.Error, HasSubstr("qv-no-such-program"));
  EXPECT_EQ(r.ExitStatus, -1);

  // An empty argument list names no program, so it must be refused rather than read past its end.
  EXPECT_FALSE(RunChildProcess({}).Started);
}

TEST(RunChildProcess, ChildGetsNoDescriptorOfTheParentAndReadsDevNull) {
  // Descriptors opened without close-on-exec, as a careless library might.
  TOwnedFd plain(fcntl(STDERR_FILENO, F_DUPFD, 50));
  // No SOCK_CLOEXEC here, so this socket would survive an exec unless the runner closes it.
  TOwnedFd sock(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(plain.Valid());
  ASSERT_TRUE(sock.Valid());
  // Standard input of the test is a pipe nobody writes to: a child that inherited it would
  // wait for ever.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The write end stays open in this process, so a read from the pipe blocks instead of seeing end
  // of file.
  TOwnedFd pipe_read(p[0]), pipe_write(p[1]);
  TOwnedFd saved_stdin(dup(STDIN_FILENO));
  ASSERT_EQ(dup2(pipe_read.Get(), STDIN_FILENO), STDIN_FILENO);

  const TChildResult fds = RunChildProcess({"ls", "/proc/self/fd"});
  const TChildResult in = RunChildProcess({"readlink", "/proc/self/fd/0"});
  TChildOptions short_run;
  // If cat did read from the pipe, this deadline would end it after 5 s and TimedOut would show
  // the fault.
  short_run.DeadlineMs = 5000;
  const TChildResult cat = RunChildProcess({"cat"}, short_run);
  // Restored before the first ASSERT below, since a failing ASSERT returns at once and would leave
  // later tests with the pipe as standard input.
  dup2(saved_stdin.Get(), STDIN_FILENO);

  ASSERT_EQ(fds.ExitStatus, 0) << fds.Error;
  std::set<int> open;
  std::string_view rest = fds.Output;
  // Turns the listing into a set of numbers, one per line: "0\n1\n2\n3\n" becomes {0, 1, 2, 3}. A
  // set makes the order of the listing irrelevant.
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    const std::string_view item = rest.substr(0, lf);
    // A line that is not a number leaves -1 here, which then makes the comparison of the sets
    // fail.
    int n = -1;
    std::from_chars(item.data(), item.data() + item.size(), n);
    open.insert(n);
    // Without a closing newline the whole rest is dropped, so the loop ends in that case too.
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  // 0-2, and the one ls opens to read the folder.
  EXPECT_EQ(open, (std::set<int>{0, 1, 2, 3}));
  EXPECT_EQ(in.Output, "/dev/null\n");
  EXPECT_FALSE(cat.TimedOut);
  EXPECT_EQ(cat.ExitStatus, 0);
}

TEST(RunChildProcess, ExtraEnvironmentReplacesInheritedEntries) {
  test::ScopedEnv replaced("QV_TEST_REPLACED", "old");
  test::ScopedEnv kept("QV_TEST_KEPT", "kept");
  TChildOptions options;
  // The first entry collides with an inherited name and the second sets a further variable. grep
  // counts the lines env prints for the first name, so the expected 1 means the new value took the
  // place of the old one instead of being listed beside it.
  options.ExtraEnv = {"QV_TEST_REPLACED=new", "LC_ALL=C"};
  const TChildResult r =
      RunChildProcess({"sh", "-c",
                       "printf '%s,%s,%s,' \"$QV_TEST_REPLACED\" \"$QV_TEST_KEPT\" \"$LC_ALL\"; "
                       "env | grep -c '^QV_TEST_REPLACED='"},
                      options);
  EXPECT_EQ(r.Output, "new,kept,C,1\n");
}

TEST(RunChildProcess, ChildStartsWithDefaultSignalHandling) {
  // Blocked and ignored signals of the parent survive an exec unless the runner resets them.
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // The mask belongs to the calling thread, and a child started from this thread inherits it.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);

  // The shell sends SIGTERM to itself. Were the signal still blocked, it would stay pending and
  // the shell would go on to print "survived".
  const TChildResult killed = RunChildProcess({"sh", "-c", "kill -TERM $$; echo survived"});
  const TChildResult ignored = RunChildProcess({"grep", "^SigIgn", "/proc/self/status"});

  // Both settings are undone before the checks, because an ASSERT that fails leaves the function
  // early.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  EXPECT_EQ(killed.Output, "");
  // A child ended by a signal has no exit status, hence -1, and the error text carries the signal
  // number instead; 15 is SIGTERM.
  EXPECT_EQ(killed.ExitStatus, -1);
  EXPECT_FALSE(killed.TimedOut);
  EXPECT_THAT(killed.Error, HasSubstr("signal 15"));
  ASSERT_EQ(ignored.ExitStatus, 0);
  // The line reads "SigIgn:", a tab and then a hexadecimal mask, so the digits start one past the
  // tab.
  const size_t tab = ignored.Output.find('\t');
  ASSERT_NE(tab, std::string::npos) << ignored.Output;
  // All bits start as ones, so a parse that fails leaves the SIGPIPE bit set and the test fails
  // rather than passing by accident.
  uint64_t mask = ~uint64_t{0};
  std::from_chars(ignored.Output.data() + tab + 1, ignored.Output.data() + ignored.Output.size(),
                  mask, 16);
  // Signal n is bit n-1 of the mask. SIGPIPE is 13, so bit 12, value 0x1000, has to be clear.
  EXPECT_EQ(mask & (uint64_t{1} << (SIGPIPE - 1)), 0u) << ignored.Output;
}

TEST(RunChildProcess, HangingChildIsKilledAtTheDeadlineAndReaped) {
  test::TempDir dir;
  const std::string pid_file = dir.File("pid");
  // The second script closes its standard output, so the runner sees end of output long before the
  // child ends and must still keep to the deadline while waiting for the exit. Thanks to exec,
  // sleep takes over the shell's process, so the pid in the file is that of the process to be
  // killed.
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"sleeps", "echo $$ > " + pid_file + "; echo started; exec sleep 30"},
      {"closes its output, then sleeps", "echo $$ > " + pid_file + "; exec >&-; exec sleep 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the previous case would let this one check the wrong pid.
    std::filesystem::remove(pid_file);
    TChildOptions options;
    options.DeadlineMs = 300;
    const TChildResult r = RunChildProcess({"sh", "-c", c.script}, options);
    EXPECT_TRUE(r.Started);
    EXPECT_TRUE(r.TimedOut);
    EXPECT_EQ(r.ExitStatus, -1);
    EXPECT_THAT(r.Error, HasSubstr("killed"));
    const auto pid_text = test::ReadFileBytes(pid_file);
    ASSERT_TRUE(pid_text.has_value());
    // echo ends the pid with a newline, which must not become part of the /proc path.
    const std::string pid = pid_text->substr(0, pid_text->find('\n'));
    // Reaped: not even a zombie is left.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << pid;
  }
  TChildOptions options;
  options.DeadlineMs = 300;
  // Output that arrived before the deadline is kept although the child was killed.
  EXPECT_EQ(RunChildProcess({"sh", "-c", "echo started; exec sleep 30"}, options).Output,
            "started\n");
}

TEST(RunChildProcess, CancelKillsARunningChildAndStopsLaterStarts) {
  test::TempDir dir;
  const std::string pid_file = dir.File("pid");
  TChildCancel cancel;
  TChildOptions options;
  options.DeadlineMs = 60000;
  options.Cancel = &cancel;
  // Waits for the pid file before it cancels, so the cancel meets a child that is already running
  // and not one yet to be started.
  std::thread canceller([&] {
    while (!test::ReadFileBytes(pid_file).has_value()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    cancel.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // The pid goes to a temporary name first and mv renames it, so the polling thread never finds a
  // file that exists but is still empty. "started" is printed before that and is therefore in the
  // pipe when the cancel comes.
  const TChildResult r = RunChildProcess({"sh", "-c",
                                          "echo started; echo $$ > " + pid_file + ".tmp; mv " +
                                              pid_file + ".tmp " + pid_file + "; exec sleep 60"},
                                         options);
  canceller.join();
  // 30 s is half of both the sleep and the deadline, so an earlier return can come only from the
  // cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(r.Started);
  EXPECT_TRUE(r.Cancelled);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, -1);
  EXPECT_THAT(r.Error, HasSubstr("cancelled"));
  EXPECT_EQ(r.Output, "started\n");
  const auto pid_text = test::ReadFileBytes(pid_file);
  ASSERT_TRUE(pid_text.has_value());
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid_text->substr(0, pid_text->find('\n'))));

  // Cancelled stays cancelled: nothing is started any more.
  const TChildResult later = RunChildProcess({"sh", "-c", "echo $$ > " + pid_file}, options);
  // The same options carry the token that was used above, so the refusal comes from the token's
  // lasting state.
  EXPECT_FALSE(later.Started);
  EXPECT_TRUE(later.Cancelled);

  // A token that was never cancelled changes nothing.
  TChildCancel unused;
  TChildOptions plain;
  plain.Cancel = &unused;
  const TChildResult ok = RunChildProcess({"printf", "x"}, plain);
  EXPECT_EQ(ok.ExitStatus, 0);
  EXPECT_FALSE(ok.Cancelled);
  EXPECT_EQ(ok.Output, "x");
}

TEST(RunChildProcess, EndsWhenTheChildEndsEvenIfItsOwnChildKeepsThePipeOpen) {
  TChildOptions options;
  options.DeadlineMs = 3000;
  // The background sleep inherits the output pipe and holds it open for 6 s, twice the deadline. A
  // runner that waited for end of file would time out, so the end of the direct child has to be
  // enough.
  const TChildResult r = RunChildProcess({"sh", "-c", "sleep 6 2>/dev/null & echo done"}, options);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_EQ(r.Output, "done\n");
}

TEST(RunChildProcess, OutputPastTheCapIsDrainedSoTheChildEnds) {
  TChildOptions options;
  options.OutputCap = 64 * 1024;
  options.DeadlineMs = 5000;
  // 4194304 bytes are 64 times the cap. If reading stopped at the cap, the pipe would fill up,
  // head would block in its write and the deadline would strike.
  const TChildResult r = RunChildProcess({"head", "-c", "4194304", "/dev/zero"}, options);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, 0);
  // The kept part is exactly the first 65536 bytes. Count and character build the expected string
  // because NUL bytes cannot come from a plain literal.
  EXPECT_EQ(r.Output, std::string(64 * 1024, '\0'));
}

TEST(RunChildProcess, RunsFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 5;
  // Sized before the threads start, and each thread appends to its own element, so no lock is
  // needed.
  std::vector<std::vector<std::string>> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &outputs] {
      for (int i = 0; i < kRuns; ++i) {
        outputs[t].push_back(
            RunChildProcess({"printf", "%s", std::to_string(t) + "-" + std::to_string(i)}).Output);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRuns; ++i) {
      // Each thread runs its children one after the other, so the order is fixed: outputs[3][2]
      // has to be "3-2". Output mixed up between children running at the same time would show
      // here.
      EXPECT_EQ(outputs[t][i], std::to_string(t) + "-" + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace qv
