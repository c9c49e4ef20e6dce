// Opening and closing against the simulated LAN board: CONNECT scripts, the board's connection
// back, tools mode, closes whose DISCONN fails or that the board does not answer ping for, and
// the reads' silence rule.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "devicelib/text_utils.h"
#include "tests/lan/network_device_fixture.h"

namespace qv::test {
namespace {

using sim::LanAnswer;
using sim::LanRequestKind;

// Opens and closes devices over TCP against the simulated board and checks the result from both
// ends: the device's state and error text, and the requests the board recorded. The table tests
// start a fresh board and device for each case, script the board's answers, act, and then destroy
// the device before they stop the board, since the destruction closes the port and may still talk
// to it. The list of missed disconnects carries a slot from a failed close to a later CONNECT and
// outlives the device, so tests that count its entries clear it first. Rules that depend on long
// times are tested by jumping the fixture's clock.
std::string Slot(int a, int b, int c, int d) {
  return {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

using Names = std::vector<std::string>;

class OpenTest : public LanDeviceTest {};

TEST_F(OpenTest, OpenAndCloseOnTheHappyPath) {
  for (const sim::BoardKind kind : {sim::BoardKind::Esp, sim::BoardKind::Coldfire}) {
    SCOPED_TRACE(static_cast<int>(kind));
    StartBoard(kind);
    // StartBoard sets the kind of the simulated board but not what the device takes it for, so the
    // two are matched by hand.
    device_->SetPeer(kind == sim::BoardKind::Esp ? QV_Peer_ESP : QV_Peer_Coldfire);
    OpenOk(*device_);
    EXPECT_TRUE(device_->PortOpen());
    EXPECT_TRUE(device_->GetServerActive());
    EXPECT_NE(device_->ConnectTick(), 0u);

    // CONNECT told the board where to connect back, and the board's connection is the one used.
    const auto connect = board_->Requests(LanRequestKind::Connect);
    ASSERT_EQ(connect.size(), 1u);
    // No user ID has been set, so the user character is blank.
    EXPECT_EQ(connect[0].user, ' ');
    EXPECT_TRUE(connect[0].has_endpoint);
    EXPECT_EQ(connect[0].endpoint_ip, "127.0.0.1");
    EXPECT_EQ(connect[0].endpoint_port, device_->ServerPort());
    // A search backwards from position 0 finds the text at the very beginning or not at all, so
    // this checks the prefix. The board's port after the colon is not known in advance.
    EXPECT_EQ(device_->DataConnectionBindingText().rfind("Peer=" + ip_ + ":", 0), 0u);

    EXPECT_TRUE(device_->ClosePort());
    EXPECT_FALSE(device_->PortOpen());
    EXPECT_FALSE(device_->GetServerActive());
    EXPECT_EQ(board_->RequestNames(), (Names{"CONNECT", "DISCONN"}));
    // The board sees the end of its data connection a little later than the device, hence a wait
    // and not a plain check.
    EXPECT_TRUE(board_->WaitForNoDataConnection(2000));
    // The DISCONN was answered, so no slot is left for a later CONNECT to free.
    EXPECT_TRUE(NetMissingDisconnects().Empty());

    // Nothing more to do on a closed device, nor on an open one.
    EXPECT_TRUE(device_->ClosePort());
    OpenOk(*device_);
    // The second call finds the port open and sends nothing: the board counts two CONNECTs in all,
    // one from the first open and one from the reopen.
    OpenOk(*device_);
    EXPECT_EQ(board_->Requests(LanRequestKind::Connect).size(), 2u);
    device_.reset();
    board_->Stop();
  }
}

TEST_F(OpenTest, ConnectScripts) {
  const std::string table =
      Slot(127, 0, 0, 1) + Slot(0, 0, 0, 2) + Slot(0, 0, 0, 0) + Slot(0, 0, 0, 3);
  const std::string users = "Connected: 127.0.0.1     USB     ---     CAN     ";
  struct Case {
    const char* name;
    // Used up in order, one for each CONNECT. After the last one the board answers normally, which
    // is why the single sv still ends in an open port: the second CONNECT gets an ok that is not
    // scripted.
    std::vector<LanAnswer> answers;
    // Whether the board opens its data connection after the CONNECT. Without it even an ok answer
    // ends in a failed open, and the device takes its CONNECT back with a DISCONN.
    bool connect_back;
    bool ok;
    // The requests the board must have seen, in order. A missing repeat shows here as well as one
    // too many.
    Names requests;
    QV_Result result;
    std::string text;          // <A> stands for the device address
    bool port_closed = false;  // the board's command port takes no connection
  };
  // Line adds a line end of two bytes, which the lengths in the names include. 254 characters make
  // 256 bytes and are still a whole answer; 255 characters put the LF at byte 257, and the answer
  // is refused as too long.
  const Case cases[] = {
      {"three repeats then ok",
       {LanAnswer::Line("ta"), LanAnswer::Line("fe"), LanAnswer::Line("ta"), LanAnswer::Line("ok")},
       true,
       true,
       Names{"CONNECT", "CONNECT", "CONNECT", "CONNECT"},
       QV_No_Err,
       ""},
      {"four repeats",
       {LanAnswer::Line("fe"), LanAnswer::Line("fe"), LanAnswer::Line("fe1"),
        LanAnswer::Line("fe")},
       true,
       false,
       Names{"CONNECT", "CONNECT", "CONNECT", "CONNECT"},
       QV_Err_RepeatRequest,
       "Connect to <A> failed - command execution denied"},
      {"already connected",
       {LanAnswer::Line("sv")},
       true,
       true,
       Names{"CONNECT", "DISCONN", "CONNECT"},
       QV_No_Err,
       ""},
      {"all slots taken, with the users",
       {LanAnswer::Line("ab", table)},
       true,
       false,
       Names{"CONNECT"},
       QV_TooManyUser,
       "CONNECT-Request to <A> failed: Too many users. " + users},
      {"all slots taken",
       {LanAnswer::Line("ab")},
       true,
       false,
       Names{"CONNECT"},
       QV_TooManyUser,
       "CONNECT-Request to <A> failed: Too many users"},
      {"empty answer",
       {LanAnswer::Line("")},
       true,
       false,
       Names{"CONNECT"},
       QV_Err_RequestTimeout,
       "CONNECT-Request timed out"},
      {"no answer",
       {LanAnswer::Silence()},
       true,
       false,
       Names{"CONNECT"},
       QV_Err_RequestTimeout,
       "CONNECT-Request timed out"},
      {"refused",
       {LanAnswer::Line("bu")},
       true,
       false,
       Names{"CONNECT"},
       QV_Err_RequestDenied,
       "CONNECT-Request to <A> failed: bu"},
      // CONNECT takes an answer of up to 256 bytes, its line end included.
      {"answer of 255 bytes",
       {LanAnswer::Line(std::string(253, 'x'))},
       true,
       false,
       Names{"CONNECT"},
       QV_Err_RequestDenied,
       "CONNECT-Request to <A> failed: " + std::string(253, 'x')},
      {"answer of 256 bytes",
       {LanAnswer::Line(std::string(254, 'x'))},
       true,
       false,
       Names{"CONNECT"},
       QV_Err_RequestDenied,
       "CONNECT-Request to <A> failed: " + std::string(254, 'x')},
      {"answer of 257 bytes, its LF past the limit",
       {LanAnswer::Line(std::string(255, 'x'))},
       true,
       false,
       Names{"CONNECT"},
       QV_Err_RequestDenied,
       "CONNECT-Request to <A> failed: answer too long"},
      {"answer of 258 bytes",
       {LanAnswer::Line(std::string(256, 'x'))},
       true,
       false,
       Names{"CONNECT"},
       QV_Err_RequestDenied,
       "CONNECT-Request to <A> failed: answer too long"},
      {"answer of 4 KB",
       {LanAnswer::Line(std::string(4094, 'x'))},
       true,
       false,
       Names{"CONNECT"},
       QV_Err_RequestDenied,
       "CONNECT-Request to <A> failed: answer too long"},
      {"a long answer, then closed",
       {LanAnswer::LineThenClose(std::string(300, 'x'))},
       true,
       false,
       Names{"CONNECT"},
       QV_Err_RequestDenied,
       "CONNECT-Request to <A> failed: answer too long"},
      {"257 bytes without a line end",
       {LanAnswer::Bytes(std::string(257, 'x'))},
       true,
       false,
       Names{"CONNECT"},
       QV_Err_RequestDenied,
       "CONNECT-Request to <A> failed: answer too long"},
      // Without a line end an answer within the limit is none.
      {"256 bytes without a line end",
       {LanAnswer::Bytes(std::string(256, 'x'))},
       true,
       false,
       Names{"CONNECT"},
       QV_Err_RequestTimeout,
       "CONNECT-Request timed out"},
      // What follows a whole answer within the limit is not part of it.
      {"ok, then more bytes than the limit",
       {LanAnswer::Line("ok", std::string(1000, 'x'))},
       true,
       true,
       Names{"CONNECT"},
       QV_No_Err,
       ""},
      {"an answer ending at the limit, then more",
       {LanAnswer::Line(std::string(254, 'y'), std::string(10, 'x'))},
       true,
       false,
       Names{"CONNECT"},
       QV_Err_RequestDenied,
       "CONNECT-Request to <A> failed: " + std::string(254, 'y')},
      {"closed",
       {LanAnswer::Close()},
       true,
       false,
       Names{"CONNECT"},
       QV_Err_RequestFailed,
       "CONNECT-Request failed: TCP-connection closed"},
      // A board that ends the connection right after its answer has still answered.
      {"ok, then closed",
       {LanAnswer::LineThenClose("ok")},
       true,
       true,
       Names{"CONNECT"},
       QV_No_Err,
       ""},
      {"refused, then closed",
       {LanAnswer::LineThenClose("ta"), LanAnswer::Line("ok")},
       true,
       true,
       Names{"CONNECT", "CONNECT"},
       QV_No_Err,
       ""},
      {"no connection back",
       {},
       false,
       false,
       Names{"CONNECT", "DISCONN"},
       QV_Err_RequestFailed,
       "No Data connection to <IP>. Please check firewall settings"},
      // Refused is no answer to repeat: one attempt.
      {"command port closed",
       {},
       true,
       false,
       Names{},
       QV_Err_ConnectFailed,
       "NetworkDevice.SocketError(111): Connection refused",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new board for each case starts with an empty list of requests, so the names compared below
    // belong to this case alone.
    StartBoard(sim::BoardKind::Esp, c.connect_back);
    board_->Script(LanRequestKind::Connect, c.answers);
    // Closed after the board has started, because StartBoard needs the port to find a free
    // address.
    if (c.port_closed) board_->CloseCommandPort(true);
    log_.Mark();
    std::string error;
    EXPECT_EQ(device_->OpenPort(error), c.ok);
    EXPECT_EQ(device_->PortOpen(), c.ok);
    EXPECT_EQ(board_->RequestNames(), c.requests);
    if (!c.ok) {
      std::string text = c.text;
      // The address depends on the test's name and on what other tests occupy, so the table holds
      // a placeholder that is filled in here.
      if (size_t at = text.find("<A>"); at != std::string::npos) text.replace(at, 3, Address());
      if (size_t at = text.find("<IP>"); at != std::string::npos) text.replace(at, 4, ip_);
      EXPECT_EQ(device_->LastError(), c.result);
      EXPECT_EQ(device_->LastErrorText(), text);
      // The text handed back by OpenPort and the one stored in the device must be the same.
      EXPECT_EQ(error, text);
      // A failed open leaves no server behind.
      EXPECT_FALSE(device_->GetServerActive());
      if (c.port_closed) {
        EXPECT_EQ(log_.Errors(".StartData.Connect failed: " + text), 1);
        // The refused connect is not tried again and no connection reaches the board.
        EXPECT_EQ(board_->CommandConnections(), 0);
      }
    }
    // Four requests occur in the two repeat cases, and all four are CONNECTs. The device makes
    // four attempts at most: an ok at the fourth opens the port, a fourth fe fails the open.
    if (c.requests.size() == 4) {
      const auto sent = board_->Requests(LanRequestKind::Connect);
      // Starts at 1 because each request is measured against the one before it; the device has to
      // leave at least 100 ms between attempts.
      for (size_t i = 1; i < sent.size(); ++i)
        EXPECT_GE(sent[i].tick_ms - sent[i - 1].tick_ms, 100u);
    }
    device_.reset();
    board_->Stop();
  }
}

TEST_F(OpenTest, ASlotStillHeldByAnOlderConnectionIsFreedFirst) {
  StartBoard();
  // User 2 asks for its slot; the board says it is taken by this very program's address.
  device_->SetUserID(2);
  // Belongs to user 25, whose ID begins with the same digit. It must still be in the list at the
  // end.
  NetMissingDisconnects().Add("UserID=25Port=0001");
  NetMissingDisconnects().Add("UserID=2Port=1234");
  const std::string table =
      Slot(0, 0, 0, 2) + Slot(127, 0, 0, 1) + Slot(0, 0, 0, 0) + Slot(0, 0, 0, 0);
  // The same ab answer fails the open in ConnectScripts, where the device has no user ID and no
  // missed disconnect. Here the device finds its own address in its own slot and an old port in
  // the list, so it can free the slot and try again.
  board_->Script(LanRequestKind::Connect, {LanAnswer::Line("ab", table)});
  OpenOk(*device_);
  EXPECT_EQ(board_->RequestNames(), (Names{"CONNECT", "DISCONN", "CONNECT"}));
  const auto requests = board_->Requests();
  EXPECT_EQ(requests[0].user, '1');
  // The DISCONN names the old connection's user and port; the next CONNECT the current port.
  EXPECT_EQ(requests[1].user, '1');
  // 0x1234 comes from the list entry: the DISCONN has to name the endpoint of the old connection,
  // not the port of the server now running.
  EXPECT_EQ(requests[1].endpoint_port, 0x1234);
  EXPECT_EQ(requests[2].endpoint_port, device_->ServerPort());
  // The entry that was used is gone, so the same old connection is not disconnected twice.
  EXPECT_EQ(NetMissingDisconnects().Entries(), std::vector<std::string>{"UserID=25Port=0001"});
}

TEST_F(OpenTest, AnAddressWrittenWithLeadingZerosReachesTheBoardThere) {
  StartBoard();
  // The socket layer refuses "127.000.000.0N" and ping would read a leading 0 as octal.
  const std::string padded = "127.000.000.0" + ip_.substr(ip_.rfind('.') + 1);
  // A second device beside the fixture's, for the same board. As a local it is destroyed at the
  // end of the test body, before TearDown stops the board.
  LanTestDevice device(log_.Id(), -1, nullptr, false, padded, "");
  // NewDevice would have passed on the fixture's timings; a device made by hand has to be given
  // them.
  device.SetTimings(timings_);
  EXPECT_EQ(device.GetIPAddress(), ip_);
  OpenOk(device);
  EXPECT_EQ(board_->Requests(LanRequestKind::Connect).size(), 1u);
  EXPECT_EQ(device.DataConnectionBindingText().rfind("Peer=" + ip_ + ":", 0), 0u);
  EXPECT_TRUE(device.ClosePort());
  EXPECT_EQ(log_.Errors(""), 0) << log_.Dump();
}

TEST_F(OpenTest, AnUnreachableBoardIsNeitherOpenedNorSentAnything) {
  StartBoard();
  // From here to the end of the test the device's ping fails, although the board is running and
  // would take a connection.
  UnreachableByPing no_ping;
  std::string error;
  EXPECT_FALSE(device_->OpenPort(error));
  EXPECT_EQ(device_->LastError(), QV_Err_ConnectFailed);
  // The error handed to the caller keeps the line ends of ping's output, unlike the log line
  // checked below.
  EXPECT_EQ(error, "No connection to network device " + ip_ +
                       ": PING x\n\n1 packets transmitted, 0 received\n");
  // The ping comes before any connection and before the server is started, so neither must have
  // happened.
  EXPECT_EQ(board_->CommandConnections(), 0);
  EXPECT_FALSE(device_->GetServerActive());
  // In the log ping's output is one line, its line ends blanks.
  EXPECT_EQ(log_.Errors(".CheckIP(" + ip_ +
                        "): Ping failed (PING x  1 packets transmitted, 0 received ) after ticks="),
            1)
      << log_.Dump();
  // The output of ping must not turn up in a second log line, whoever passes the error on.
  for (const std::string& line : log_.Lines()) {
    if (line.find("packets transmitted") == std::string::npos) continue;
    EXPECT_NE(line.find(".CheckIP("), std::string::npos) << line;
  }
}

TEST_F(OpenTest, CloseWhileTheBoardDoesNotAnswerPing) {
  struct Case {
    const char* name;
    uint8_t cf_user;
    bool reset_sent;
    size_t entries;
  };
  // A slot is remembered when the user ID is known. It is not for 255, which names no slot, nor
  // after a reset command, even though the ID is known there.
  for (const Case& c : {Case{"user slot known", 2, false, 1}, Case{"no user slot", 255, false, 0},
                        Case{"after a reset command", 2, true, 0}}) {
    SCOPED_TRACE(c.name);
    // The first case leaves an entry behind, which would otherwise be counted in the next one.
    NetMissingDisconnects().Clear();
    StartBoard();
    OpenOk(*device_);
    device_->SetCFUserID(c.cf_user);
    if (c.reset_sent) {
      ASSERT_TRUE(device_->DeviceWrite(std::string("\x85\x50", 2)));
    }
    // Counts the CONNECT and, in the last case, the reset command. An unchanged count after the
    // close shows that no DISCONN was sent.
    const size_t before = board_->Requests().size();
    {
      // The inner block limits the failing ping to the close; the reopen further down needs a ping
      // that works.
      UnreachableByPing no_ping;
      // Returns false because the board was not told, yet the port counts as closed afterwards.
      EXPECT_FALSE(device_->ClosePort());
    }
    EXPECT_FALSE(device_->PortOpen());
    EXPECT_EQ(board_->Requests().size(), before);
    ASSERT_EQ(NetMissingDisconnects().Entries().size(), c.entries);
    if (c.entries == 1) {
      // The entry names the port the CONNECT announced, as a later DISCONN has to repeat that
      // endpoint to free the slot.
      EXPECT_EQ(NetMissingDisconnects().Entries()[0],
                MissingDisconnectEntry(2, device_->ServerPort()));
    }
    // The server keeps running for the next open; the data connection is ended.
    EXPECT_TRUE(device_->GetServerActive());
    EXPECT_TRUE(board_->WaitForNoDataConnection(2000));
    // Opening again works without a new device, even though the last close reported a failure.
    OpenOk(*device_);
    device_.reset();
    board_->Stop();
  }
}

TEST_F(OpenTest, ACloseWhoseDisconnectFailsLeavesTheSlotForALaterConnect) {
  struct Case {
    const char* name;
    std::vector<LanAnswer> answers;
    // How many DISCONNs reach the board: one for most answers, four when it keeps asking for a
    // repeat, none when its port is closed.
    size_t disconns;
    QV_Result result;
    std::string text;    // <D> stands for the DISCONN's display text
    // The prefix tells the stages apart: no connection at all, a connection that broke, or an
    // answer that was a refusal or did not come.
    const char* logged;  // the error line: this, then the text
    bool reset_sent = false;
    // One entry is the rule for a failed DISCONN. After a reset command there is none, whatever
    // the board answered.
    size_t entries = 1;
    bool port_closed = false;        // the board's command port takes no connection
    uint64_t answer_timeout_ms = 0;  // 0: the fixture's
  };
  const Case cases[] = {
      {"refused",
       {LanAnswer::Line("xx")},
       1,
       QV_Err_RequestDenied,
       "Request <D> failed: xx",
       ".StopData "},
      {"already connected",
       {LanAnswer::Line("sv")},
       1,
       QV_Err_RequestDenied,
       "Request <D> failed: sv",
       ".StopData "},
      {"busy for a CONNECT",
       {LanAnswer::Line("ta")},
       1,
       QV_Err_RequestDenied,
       "Request <D> failed: ta",
       ".StopData "},
      {"busy for a command",
       {LanAnswer::Line("bu")},
       1,
       QV_Err_RequestDenied,
       "Request <D> failed: bu",
       ".StopData "},
      {"all slots taken",
       {LanAnswer::Line("ab")},
       1,
       QV_Err_RequestDenied,
       "Request <D> failed: ab",
       ".StopData "},
      {"empty answer",
       {LanAnswer::Line("")},
       1,
       QV_Err_RequestTimeout,
       "Request <D> timed out",
       ".StopData "},
      {.name = "no answer",
       .answers = {LanAnswer::Silence()},
       .disconns = 1,
       .result = QV_Err_RequestTimeout,
       .text = "Request <D> timed out",
       .logged = ".StopData ",
       .answer_timeout_ms = 200},
      {"closed",
       {LanAnswer::Close()},
       1,
       QV_Err_RequestFailed,
       "DISCONN-Request failed: TCP connection closed",
       ".StopData failed: "},
      {"reset",
       {LanAnswer::Reset()},
       1,
       QV_Err_RequestFailed,
       "Connection reset by peer",
       ".StopData failed: "},
      {"four repeats",
       {LanAnswer::Line("fe"), LanAnswer::Line("fe"), LanAnswer::Line("fe"), LanAnswer::Line("fe")},
       4,
       QV_Err_RepeatRequest,
       "repeat DISCONN-Request(fe)",
       ".StopData "},
      {.name = "command port closed",
       .answers = {},
       .disconns = 0,
       .result = QV_Err_ConnectFailed,
       .text = "NetworkDevice.SocketError(111): Connection refused",
       .logged = ".StopData.Connect failed: ",
       .port_closed = true},
      {"refused after a reset command",
       {LanAnswer::Line("xx")},
       1,
       QV_Err_RequestDenied,
       "Request <D> failed: xx",
       ".StopData ",
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetMissingDisconnects().Clear();
    // Set before StartBoard, which creates the device with the timings stored in the fixture.
    // Starting from FastLanTimings on each pass also removes the 200 ms of the silent case.
    TQV_LanTimings t = FastLanTimings();
    if (c.answer_timeout_ms != 0) t.AnswerTimeoutMs = c.answer_timeout_ms;
    SetTimings(t);
    StartBoard();
    OpenOk(*device_);
    // Known from here on, user 2 gives the DISCONN its character '1' and lets the failed close
    // leave an entry.
    device_->SetCFUserID(2);
    if (c.reset_sent) {
      ASSERT_TRUE(device_->DeviceWrite(std::string("\x85\x50", 2)));
    }
    // Scripted after the open, so the answers are there for the DISCONN of the close below.
    board_->Script(LanRequestKind::Disconnect, c.answers);
    if (c.port_closed) board_->CloseCommandPort(true);
    const size_t before = board_->Requests().size();
    log_.Mark();
    EXPECT_FALSE(device_->ClosePort());
    EXPECT_FALSE(device_->PortOpen());
    EXPECT_EQ(device_->LastError(), c.result);
    std::string text = c.text;
    if (size_t at = text.find("<D>"); at != std::string::npos) {
      // User 2, and the endpoint the CONNECT announced.
      text.replace(at, 3, fmt::format("DISCONN17F0000013A{:04X}", device_->ServerPort()));
    }
    EXPECT_EQ(device_->LastErrorText(), text);
    // Each of the four repeat answers is logged. With the command port closed no DISCONN goes out,
    // but the failed connect still gives one line, hence the minimum of 1.
    EXPECT_EQ(log_.Errors(c.logged + text), std::max<size_t>(c.disconns, 1));
    // No second DISCONN from the server's stop.
    EXPECT_EQ(board_->Requests().size(), before + c.disconns);
    EXPECT_EQ(board_->Requests(LanRequestKind::Disconnect).size(), c.disconns);
    ASSERT_EQ(NetMissingDisconnects().Entries().size(), c.entries);
    if (c.entries == 1) {
      EXPECT_EQ(NetMissingDisconnects().Entries()[0],
                MissingDisconnectEntry(2, device_->ServerPort()));
    }
    // Here the server is stopped in spite of the failure, while a close that ping already rules
    // out leaves it running.
    EXPECT_FALSE(device_->GetServerActive());
    EXPECT_TRUE(board_->WaitForNoDataConnection(2000));
    device_.reset();
    board_->Stop();
  }
  NetMissingDisconnects().Clear();
}

TEST_F(OpenTest, ToolsModeClearsLogsInAndLeaves) {
  const std::string login = std::string("\x85\x12", 2) + "pw-1";
  for (const sim::BoardKind kind : {sim::BoardKind::Coldfire, sim::BoardKind::Esp}) {
    SCOPED_TRACE(static_cast<int>(kind));
    StartBoard(kind);
    device_->SetPeer(kind == sim::BoardKind::Esp ? QV_Peer_ESP : QV_Peer_Coldfire);
    // Set before the open, so that the commands of tools mode are part of it.
    device_->ContextTool(true);
    device_->SetCryptPassword("pw-1");
    OpenOk(*device_);
    std::vector<std::string> expected;
    // A Coldfire board gets the command 0x80 ahead of the login, an ESP board does not; the rest
    // of the sequence is the same for both.
    if (kind == sim::BoardKind::Coldfire) expected.emplace_back("\x80", 1);
    expected.push_back(login);
    expected.emplace_back("\x85\x10", 2);
    std::vector<std::string> commands;
    for (const auto& r : board_->Requests(LanRequestKind::Cmd)) commands.push_back(r.command);
    EXPECT_EQ(commands, expected);

    EXPECT_TRUE(device_->ClosePort());
    const auto cmds = board_->Requests(LanRequestKind::Cmd);
    // The close sends one more command, 85 11, and then the DISCONN. The order matters, as the
    // board takes the command while the device is still connected.
    EXPECT_EQ(cmds.back().command, std::string("\x85\x11", 2));
    EXPECT_EQ(board_->RequestNames().back(), "DISCONN");
    device_.reset();
    board_->Stop();
  }
}

TEST_F(OpenTest, ARefusedLoginFailsTheOpenAndStopsTheServer) {
  StartBoard(sim::BoardKind::Coldfire);
  device_->SetPeer(QV_Peer_Coldfire);
  device_->ContextTool(true);
  device_->SetCryptPassword("wrong");
  // The first answer is for 0x80, which goes to a Coldfire board before the login; the second
  // refuses the login. With an ESP peer the ok would answer the login instead.
  board_->Script(LanRequestKind::Cmd, {LanAnswer::Line("ok"), LanAnswer::Line("pw")});
  std::string error;
  EXPECT_FALSE(device_->OpenPort(error));
  EXPECT_EQ(error, "Login failed: invalid password");
  EXPECT_FALSE(device_->PortOpen());
  EXPECT_FALSE(device_->GetServerActive());
  // The CONNECT had succeeded, so the failed open has to give the slot back with a DISCONN.
  EXPECT_EQ(board_->RequestNames(), (Names{"CONNECT", "CMD", "CMD", "DISCONN"}));
  // The refused password must not appear in the log either.
  EXPECT_EQ(log_.Dump().find("wrong"), std::string::npos);
}

TEST_F(OpenTest, TheFirstVersionCommandAfterConnectIsNotSentToAnEspBoard) {
  StartBoard();
  device_->SetPeer(QV_Peer_ESP);
  OpenOk(*device_);
  // Reports success although nothing is sent. The exception holds for one command: the same byte
  // goes out the second time.
  EXPECT_TRUE(device_->DeviceWrite(std::string("\x01", 1)));
  EXPECT_TRUE(board_->Requests(LanRequestKind::Cmd).empty());
  EXPECT_TRUE(device_->DeviceWrite(std::string("\x01", 1)));
  EXPECT_EQ(board_->Requests(LanRequestKind::Cmd).size(), 1u);
}

TEST_F(OpenTest, TheCloseCommandEndsTheDataConnectionOfAnEspBoard) {
  StartBoard();
  device_->SetPeer(QV_Peer_ESP);
  // With a user ID known, a connection that ends without a DISCONN could leave an entry, so the
  // empty list at the end means something.
  device_->SetCFUserID(2);
  OpenOk(*device_);
  EXPECT_TRUE(device_->DeviceWrite(std::string("\x05", 1)));
  // The command is carried out by the device itself, which ends the data connection instead of
  // sending a CMD.
  EXPECT_TRUE(board_->Requests(LanRequestKind::Cmd).empty());
  EXPECT_TRUE(board_->WaitForNoDataConnection(2000));
  // The device learns of the end of the connection after DeviceWrite has returned, so its state is
  // polled.
  EXPECT_TRUE(Eventually([&] { return !device_->PortOpen(); }));
  EXPECT_TRUE(Eventually([&] { return !device_->GetServerActive(); }));
  EXPECT_EQ(device_->LastError(), QV_Err_Disconnected);
  // The end was asked for: no user slot is left behind.
  EXPECT_TRUE(NetMissingDisconnects().Empty());
}

TEST_F(OpenTest, ADisconnectIsDueUntilOneIsAnsweredWhateverTheEarlierResult) {
  StartBoard();
  OpenOk(*device_);
  // An earlier repeat answer leaves its result behind ...
  board_->Script(LanRequestKind::Cmd, {LanAnswer::Line("fe"), LanAnswer::Line("fe"),
                                       LanAnswer::Line("fe"), LanAnswer::Line("fe")});
  // (A command the board answers with its answer line alone: a version report on the stream
  // would make the device ask for the hardware features, and that request takes an answer.)
  EXPECT_FALSE(device_->DeviceWrite(std::string("\x85\x40", 2)));
  // The rest of the test depends on this leftover result, so it stops here if the four fe answers
  // did not produce it.
  ASSERT_EQ(device_->LastError(), QV_Err_RepeatRequest);
  // ... and a forced close makes the disconnect due: one answered DISCONN is enough.
  device_->ContextTool(true);
  // Switching to tools mode on an open device closes and reopens it, so the port is open again
  // afterwards.
  EXPECT_TRUE(device_->PortOpen());
  // The four CMDs are the attempts at the refused command. One DISCONN and one CONNECT follow for
  // the reopen, and the last CMD belongs to tools mode.
  EXPECT_EQ(board_->RequestNames(),
            (Names{"CONNECT", "CMD", "CMD", "CMD", "CMD", "DISCONN", "CONNECT", "CMD"}));
}

TEST_F(OpenTest, AReopenRightAfterACloseGetsTheSamePort) {
  StartBoard();
  OpenOk(*device_);
  const uint16_t port = device_->ServerPort();
  ASSERT_TRUE(device_->ClosePort());
  OpenOk(*device_);
  // The device keeps its port number across the close, so the board is told the same endpoint as
  // before.
  EXPECT_EQ(device_->ServerPort(), port);
  ASSERT_TRUE(device_->ClosePort());

  // A new object for the same board is told the port of the last open.
  device_ = NewDevice();
  // Has to come before the open: a device takes a port as long as it has none.
  device_->SetServerPort(port);
  OpenOk(*device_);
  EXPECT_EQ(board_->Requests(LanRequestKind::Connect).back().endpoint_port, port);
}

TEST_F(OpenTest, AColdfireBoardIsReopenedOnceADayAndAnEspBoardIsNot) {
  // 24 hours of 3600 s each, in milliseconds.
  constexpr uint64_t kDayMs = 86400000;
  for (const TQV_PeerType peer : {QV_Peer_Coldfire, QV_Peer_ESP}) {
    SCOPED_TRACE(static_cast<int>(peer));
    // The simulated board is of the same kind in both passes; the daily reopen depends on the peer
    // type set in the device.
    StartBoard();
    device_->SetPeer(peer);
    OpenOk(*device_);
    std::string out;
    // Stops one second short of the day. Real time keeps running on top of the jump, so that
    // second is also the slack for a slow machine.
    clock_.Jump(kDayMs - 1000);
    device_->DeviceRead(out, 1);
    EXPECT_EQ(board_->RequestNames(), Names{"CONNECT"});
    // Together the jumps make one day and 1 ms since the open, which is past the limit however
    // little real time has gone by.
    clock_.Jump(1001);
    // The read is what notices the time and reopens the device; the jump alone does nothing.
    device_->DeviceRead(out, 1);
    EXPECT_TRUE(device_->PortOpen());
    const Names expected =
        peer == QV_Peer_Coldfire ? Names{"CONNECT", "DISCONN", "CONNECT"} : Names{"CONNECT"};
    EXPECT_EQ(board_->RequestNames(), expected);
    device_.reset();
    board_->Stop();
  }
}

TEST_F(OpenTest, ReadsReportABoardThatSendsNothing) {
  constexpr uint64_t kSilenceMs = 10000;
  StartBoard();
  OpenOk(*device_);
  std::string out;
  // Right after the open an empty read is no error yet, because the silence has not lasted long
  // enough.
  device_->DeviceRead(out, 4);
  EXPECT_EQ(device_->LastError(), QV_No_Err);
  // One millisecond past the 10 s, so the next read has to report the silence.
  clock_.Jump(kSilenceMs + 1);
  device_->DeviceRead(out, 4);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(device_->LastError(), QV_HardwareFault);
  EXPECT_EQ(device_->LastErrorText(),
            "NetworkDevice does not send measurement data: Please check measurement hardware!");

  // Tools mode does not watch the stream.
  device_->ClearLastError();
  device_->ContextTool(true);
  // The same jump as before, with the error cleared: a fault found now could come from this
  // silence alone.
  clock_.Jump(kSilenceMs + 1);
  device_->DeviceRead(out, 4);
  EXPECT_EQ(device_->LastError(), QV_No_Err);
}

}  // namespace
}  // namespace qv::test
