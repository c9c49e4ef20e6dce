// CMD requests and device commands against the simulated LAN board: answers, retries,
// pacing, limits and what texts the user gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "devicelib/text_utils.h"
#include "tests/lan/network_device_fixture.h"

namespace qv::test {
namespace {

using sim::LanAnswer;
using sim::LanRequestKind;

// Scripts the board's answers to CMD requests and checks both ends: the result, error text and log
// on the device, and the bytes and arrival times on the board. SendServerCmd makes a single
// attempt and turns the answer into a result, while DeviceWrite is called where repeats and pauses
// matter. Once a script is used up, the board accepts further commands, so tests script only the
// answers that differ. The board's request list grows through a whole test, so the expected counts
// are running totals.
class RequestsTest : public LanDeviceTest {
 protected:
  void SetUp() override {
    LanDeviceTest::SetUp();
    StartBoard();
  }
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& r : board_->Requests(LanRequestKind::Cmd)) out.push_back(r.command);
    return out;
  }
};

// Calls SendServerCmd directly, so even the busy answers "fe17" and "bu" give one request each;
// the repeating is seen only through DeviceWrite. In the display text "0101" the first 01 is the
// command's length and the second its only byte.
TEST_F(RequestsTest, EveryCmdAnswerGivesItsResultAndText) {
  // Without a CONNECT there is no reply endpoint: the display text is "CMD.... " + blank + cmd.
  const std::string display = "CMD....  0101";
  struct Case {
    const char* name;
    LanAnswer answer;
    QV_Result result;
    std::string text;
  };
  // An empty line counts as a time-out, not as a refusal. An overlong answer is cut: of 5000
  // characters, 4096 reach the error text.
  const Case cases[] = {
      {"ok", LanAnswer::Line("ok"), QV_No_Err, ""},
      {"empty line", LanAnswer::Line(""), QV_Err_RequestTimeout,
       "Request " + display + " timed out -> PingNeeded"},
      {"sv", LanAnswer::Line("sv"), QV_Err_RequestDenied, "Request " + display + " failed: sv"},
      {"ta", LanAnswer::Line("ta"), QV_Err_RequestDenied, "Request " + display + " failed: ta"},
      {"fe long", LanAnswer::Line("fe17"), QV_Err_RepeatRequest,
       "Command execution denied (busy), please repeat CMD"},
      {"bu", LanAnswer::Line("bu"), QV_Err_RepeatRequest,
       "Command execution denied (busy), please repeat CMD"},
      {"ab", LanAnswer::Line("ab"), QV_Err_RequestDenied, "Request " + display + " failed: ab"},
      {"other", LanAnswer::Line("what?"), QV_Err_RequestDenied,
       "Request " + display + " failed: what?"},
      {"close", LanAnswer::Close(), QV_Err_RequestFailed,
       "Command (01) failed: TCP connection closed"},
      {"reset", LanAnswer::Reset(), QV_Err_RequestFailed,
       "Command (01) failed: Connection reset by peer"},
      {"too long", LanAnswer::Line(std::string(5000, 'x')), QV_Err_RequestDenied,
       "Request " + display + " failed: " + std::string(4096, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board_->Script(LanRequestKind::Cmd, {c.answer});
    // Removes the previous case's error, so that each result and text checked below comes from
    // this command.
    device_->ClearLastError();
    EXPECT_EQ(device_->SendServerCmd(std::string("\x01", 1)), c.result == QV_No_Err);
    EXPECT_EQ(device_->LastError(), c.result);
    EXPECT_EQ(device_->LastErrorText(), c.text);
    // A timed-out request makes the next one ping first; the board answers ping.
  }
  // One request per case: no answer, not even a busy one or a broken connection, made
  // SendServerCmd send again.
  EXPECT_EQ(board_->Requests(LanRequestKind::Cmd).size(), std::size(cases));
}

TEST_F(RequestsTest, SilenceIsATimeOutAndTheNextCommandPingsFirst) {
  TQV_LanTimings t = FastLanTimings();
  // Keeps the wait for the silent board short.
  t.AnswerTimeoutMs = 100;
  SetTimings(t);
  board_->Script(LanRequestKind::Cmd, {LanAnswer::Silence()});
  EXPECT_FALSE(device_->SendServerCmd(std::string("\x01", 1)));
  EXPECT_EQ(device_->LastError(), QV_Err_RequestTimeout);
  EXPECT_EQ(device_->LastErrorText(), "Request CMD....  0101 timed out -> PingNeeded");

  // The board itself still runs, so the failure below can only come from the ping made after the
  // time-out.
  UnreachableByPing no_ping;
  EXPECT_FALSE(device_->SendServerCmd(std::string("\x02", 1)));
  EXPECT_EQ(device_->LastError(), QV_Err_ConnectFailed);
  EXPECT_EQ(device_->LastErrorText(), "No connection to network device " + ip_ +
                                          ": PING x\n\n1 packets transmitted, 0 received\n");
  // Still only the first command: the failed ping stopped the second before it reached the board.
  EXPECT_EQ(board_->Requests(LanRequestKind::Cmd).size(), 1u);
}

TEST_F(RequestsTest, RepeatAnswersAreTriedFourTimesAtLeast30msApart) {
  // Exactly four busy answers: a fifth try would be accepted by the board and make the write
  // succeed, so the false result also shows that the device gave up in time.
  board_->Script(LanRequestKind::Cmd, {LanAnswer::Line("fe"), LanAnswer::Line("fe01"),
                                       LanAnswer::Line("bu"), LanAnswer::Line("fe")});
  EXPECT_FALSE(device_->DeviceWrite(std::string("\x01", 1)));
  EXPECT_EQ(device_->LastError(), QV_Err_RepeatRequest);
  const auto sent = board_->Requests(LanRequestKind::Cmd);
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 1; i < sent.size(); ++i) {
    // Measured by the arrival times at the board. Only a lower bound is checked, so a slow machine
    // can't fail it.
    EXPECT_GE(sent[i].tick_ms - sent[i - 1].tick_ms, 30u) << i;
  }

  board_->Script(LanRequestKind::Cmd, {LanAnswer::Line("fe"), LanAnswer::Line("ok")});
  EXPECT_TRUE(device_->DeviceWrite(std::string("\x01", 1)));
  // Four requests from before plus two here: the busy one and its accepted repeat.
  EXPECT_EQ(board_->Requests(LanRequestKind::Cmd).size(), 6u);

  // Any other failure is not repeated.
  board_->Script(LanRequestKind::Cmd, {LanAnswer::Line("no")});
  EXPECT_FALSE(device_->DeviceWrite(std::string("\x01", 1)));
  EXPECT_EQ(board_->Requests(LanRequestKind::Cmd).size(), 7u);
}

// The command's length travels in a single byte, at offset 9 of the request, so 255 (0xFF) is the
// largest that fits.
TEST_F(RequestsTest, A255ByteCommandIsSentAnd256AreRefusedWithoutAConnection) {
  std::string longest(255, '\x5A');
  longest[0] = '\x85';
  EXPECT_TRUE(device_->DeviceWrite(longest));
  ASSERT_EQ(Commands(), std::vector<std::string>{longest});
  EXPECT_EQ(ByteAt(board_->Requests()[0].bytes, 9), 0xFF);

  EXPECT_FALSE(device_->DeviceWrite(longest + "\x01"));
  EXPECT_EQ(device_->LastError(), QV_Err_BadFormat);
  EXPECT_EQ(device_->LastErrorText(), "CMD too long (256)");
  // Still the one connection of the accepted command: the length is checked before connecting.
  EXPECT_EQ(board_->CommandConnections(), 1);
}

// The pause depends on the command sent before, not on the one that follows: the follower is the
// same plain 0x01 in each case.
TEST_F(RequestsTest, FramAndNvsCommandsHoldTheNextCommandBack) {
  struct Case {
    std::string command;
    uint64_t gap_ms;
  };
  const Case cases[] = {
      {std::string("\x85\x23\x01\x02", 4), 20}, {std::string("\x85\x43\x01", 3), 20},
      {std::string("\x02\x10", 2), 20},         {std::string("\x03\x10", 2), 20},
      {std::string("\x85\x25\x69\x05", 4), 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(BytesToHex(c.command));
    // Requests of earlier cases stay in the list, so this case's pair sits at before and before +
    // 1.
    const size_t before = board_->Requests(LanRequestKind::Cmd).size();
    ASSERT_TRUE(device_->DeviceWrite(c.command));
    ASSERT_TRUE(device_->DeviceWrite(std::string("\x01", 1)));
    const auto sent = board_->Requests(LanRequestKind::Cmd);
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_GE(sent[before + 1].tick_ms - sent[before].tick_ms, c.gap_ms);
  }
}

// Covers both ways a login can fail, refused by the board and not connected, since each builds its
// own texts.
TEST_F(RequestsTest, TheLoginTokenNeverReachesALogOrAnErrorText) {
  const std::string token = "Tok3nTok3n";
  const std::string login = std::string("\x85\x12", 2) + token;
  board_->Script(LanRequestKind::Cmd, {LanAnswer::Line("no")});
  EXPECT_FALSE(device_->DeviceWrite(login));
  EXPECT_EQ(device_->LastError(), QV_Err_RequestDenied);
  EXPECT_EQ(device_->LastErrorText(), "Login failed: invalid password");
  // The board did get the full token; only the texts are shortened.
  EXPECT_EQ(Commands(), std::vector<std::string>{login});

  // With the board gone the connect fails: the command shows as its log text, not its bytes.
  board_->Stop();
  EXPECT_FALSE(device_->DeviceWrite(login));
  EXPECT_EQ(device_->LastError(), QV_Err_ConnectFailed);
  EXPECT_EQ(device_->LastErrorText(), "Command (8512...) failed: Connection refused");
  // 0C is the length, 2 command bytes plus 10 token bytes = 12; after 8512 the dots stand in for
  // the token.
  EXPECT_EQ(log_.Errors(".SendServerCmd.Connect (0C8512...) failed: Command (8512...)"), 1);
  // The peer is named before the connect, as by every request.
  const std::vector<std::string> lines = log_.Lines();
  const auto named = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(".SendServerCmd: Peer=" + ip_ + ":1024") != std::string::npos;
  });
  const auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(".SendServerCmd.Connect (0C8512...) failed") != std::string::npos;
  });
  // If the Peer line were missing, named would be end() and this would fail as well.
  EXPECT_LT(named, failed);

  // Other commands show their first 10 bytes.
  EXPECT_FALSE(
      device_->DeviceWrite(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B", 11)));
  EXPECT_EQ(device_->LastErrorText(),
            "Command (0102030405060708090A...) failed: Connection refused");

  // Searches the whole log for the token both as hex and as plain text, as either form would give
  // it away.
  const std::string all = log_.Dump();
  EXPECT_EQ(all.find(BytesToHex(token)), std::string::npos) << all;
  EXPECT_EQ(all.find(token), std::string::npos) << all;
}

// The command that sets the flag comes last, because nothing here clears it and an earlier one
// would hide a wrong result for the others.
TEST_F(RequestsTest, ResetCommandsAreNotedAndOtherWritesAreNot) {
  EXPECT_TRUE(device_->DeviceWrite(std::string("\x85\x10", 2)));
  EXPECT_FALSE(device_->ResetCmdSet());
  EXPECT_TRUE(device_->DeviceWrite(std::string("\x85\x50\x00", 3)));
  EXPECT_FALSE(device_->ResetCmdSet());
  EXPECT_TRUE(device_->DeviceWrite(std::string("\x85\x51", 2)));
  EXPECT_TRUE(device_->ResetCmdSet());
}

TEST_F(RequestsTest, ACommandThatDropsReportsClearsWhatWasReceivedBeforeIt) {
  ASSERT_TRUE(device_->ReceiveBuffer().Write("old reports"));
  board_->Script(LanRequestKind::Cmd, {LanAnswer::Line("no")});
  EXPECT_FALSE(device_->DeviceWrite(std::string("\x90\x01", 2)));
  // All 11 bytes of "old reports" are still there: a refused command clears nothing, only an
  // accepted one does.
  EXPECT_EQ(device_->ReceiveBuffer().Count(), 11u);

  EXPECT_TRUE(device_->DeviceWrite(std::string("\x90\x01", 2)));
  EXPECT_EQ(device_->ReceiveBuffer().Count(), 0u);

  // 0x85 and 0xBC-0xBF commands leave received data alone.
  ASSERT_TRUE(device_->ReceiveBuffer().Write("new"));
  EXPECT_TRUE(device_->DeviceWrite(std::string("\x85\x10", 2)));
  EXPECT_TRUE(device_->DeviceWrite(std::string("\xBD", 1)));
  EXPECT_EQ(device_->ReceiveBuffer().Count(), 3u);
}

TEST_F(RequestsTest, EspCommandsSetTheAwaitedResponse) {
  device_->SetPeer(QV_Peer_ESP);
  struct Case {
    std::string command;
    TCmdResponseType awaited;
  };
  const Case cases[] = {
      {std::string("\x0A", 1), crt_PhaseReset},
      {std::string("\x22", 1), crt_interval},
      {std::string("\xC3", 1), crt_mode},
      {std::string("\x51", 1), crt_scrambler},
      {std::string("\x85\x45\x69\x05", 4), crt_readNVS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(BytesToHex(c.command));
    // Without this, the value left by the previous case could pass for this one's.
    device_->SetCmdResponse(crt_none);
    ASSERT_TRUE(device_->SendServerCmd(c.command));
    EXPECT_EQ(device_->CmdResponse(), c.awaited);
    // The stored command is the bare bytes, without the length put in front for sending.
    EXPECT_EQ(device_->LastCommand(), c.command);
  }
  // A refused read-NVS command awaits nothing.
  device_->SetCmdResponse(crt_none);
  board_->Script(LanRequestKind::Cmd, {LanAnswer::Line("no")});
  EXPECT_FALSE(device_->SendServerCmd(std::string("\x85\x45\x69\x05", 4)));
  EXPECT_EQ(device_->CmdResponse(), crt_none);
  // Nor does one that never reached the board.
  board_->Stop();
  EXPECT_FALSE(device_->SendServerCmd(std::string("\x85\x45\x69\x05", 4)));
  EXPECT_EQ(device_->LastError(), QV_Err_ConnectFailed);
  EXPECT_EQ(device_->CmdResponse(), crt_none);
}

}  // namespace
}  // namespace qv::test
