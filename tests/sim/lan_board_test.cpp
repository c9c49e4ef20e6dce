// The simulated LAN board: request parsing, scripted answers, the connection back to the
// program and block data, driven through raw sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "devicelib/byte_order.h"
#include "lan/tcp_socket.h"
#include "sim/board_core.h"
#include "sim/esp_report.h"
#include "sim/esp_version.h"
#include "sim/lan_board.h"
#include "sim/lan_request.h"
#include "sim/sha256.h"
#include "tests/sim/board_test_util.h"
#include "tests/support/fake_programs.h"

namespace qv::sim {
namespace {

// Checks the request parser on plain byte strings, then drives a simulated board over real
// loopback sockets. The tests write raw requests on a command connection, read the answer lines,
// and compare them with what the board front-end and its core recorded. Scripts, holds and faults
// are set before the request that should meet them. Data connections run the other way: a test
// listens, names its own endpoint in CONNECT and accepts the board's connection. The board acts
// asynchronously, so tests wait for recorded requests, open connections or the core's down state
// before they check anything that depends on them.
std::string Endpoint(int a, int b, int c, int d, uint16_t port) {
  return {static_cast<char>(a),
          static_cast<char>(b),
          static_cast<char>(c),
          static_cast<char>(d),
          ':',
          static_cast<char>(port >> 8),
          static_cast<char>(port & 0xFF)};
}

// Low byte first, each cast keeping eight bits: 1440 is 0x05A0 and becomes A0 05 00 00.
std::string LE32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

TEST(LanRequestParser, TakesEveryRequestByItsKeyword) {
  // Both port bytes are above 0x7F, so a parser that read them as signed chars would come to a
  // different port number.
  const std::string ep = Endpoint(127, 0, 0, 1, 0xA1F4);
  struct Case {
    std::string bytes;
    LanRequestKind kind;
    char user;
    bool endpoint;
    std::string command;
    uint32_t length;
    uint32_t address;
  };
  // The byte after the seven-character keyword is the user. An endpoint, if there is one, follows
  // it directly. CMD then has a space, a count byte and that many command bytes; the block
  // requests have a space, the length and the address. Fields that a kind doesn't carry are
  // expected empty or zero.
  const Case cases[] = {
      {"CONNECT " + ep + "\r\n", LanRequestKind::Connect, ' ', true, "", 0, 0},
      {"CONNECT2\r\n", LanRequestKind::Connect, '2', false, "", 0, 0},
      {"DISCONN1" + ep + "\r\n", LanRequestKind::Disconnect, '1', true, "", 0, 0},
      {"TRYBABY0\r\n", LanRequestKind::Try, '0', false, "", 0, 0},
      {"CMD.... " + ep + " " + std::string("\x02\x85\x10", 3), LanRequestKind::Cmd, ' ', true,
       std::string("\x85\x10", 2), 0, 0},
      {"CMD....  " + std::string("\x01\x01", 2), LanRequestKind::Cmd, ' ', false, "\x01", 0, 0},
      {"BLK.... " + ep + " " + LE32(1440) + LE32(0x10000), LanRequestKind::Block, ' ', true, "",
       1440, 0x10000},
      {"BLO....  " + LE32(7) + LE32(9), LanRequestKind::Block, ' ', false, "", 7, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    LanRequest r;
    size_t used = 0;
    std::string problem;
    // Every proper prefix waits for more; the whole request is taken, a following one left.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      // The same result object goes through all the prefixes and into the final parse, so an
      // incomplete attempt must leave nothing behind that would show up in the fields checked
      // below.
      ASSERT_EQ(ParseLanRequest(c.bytes.substr(0, n), r, used, problem), LanParse::Incomplete) << n;
    }
    ASSERT_EQ(ParseLanRequest(c.bytes + "CONNECT", r, used, problem), LanParse::Done) << problem;
    // For "CONNECT2\r\n" this is 10, although 17 bytes were offered; the caller drops exactly this
    // many before it parses again.
    EXPECT_EQ(used, c.bytes.size());
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.user, c.user);
    EXPECT_EQ(r.has_endpoint, c.endpoint);
    if (c.endpoint) {
      EXPECT_EQ(r.endpoint_ip, "127.0.0.1");
      EXPECT_EQ(r.endpoint_port, 0xA1F4);
    }
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.block_length, c.length);
    EXPECT_EQ(r.block_address, c.address);
    // Only the BLO case has an 'O' as its third byte, so every other row expects the flag to be
    // false.
    EXPECT_EQ(r.encrypted, c.bytes[2] == 'O');
  }
  // The explicit length keeps the zero bytes inside the address. The '-' stands where the colon
  // belongs. The other two fail in the keyword itself, and "HELLO" does so although it is shorter
  // than any keyword: a mismatch is reported at once rather than waited out.
  const std::string bad_endpoint = "CONNECT " + std::string("\x7F\x00\x00\x01-\x01\x02\r\n", 9);
  for (const std::string& bad : {std::string("HELLO"), bad_endpoint, std::string("CMD...x")}) {
    LanRequest r;
    size_t used = 0;
    std::string problem;
    EXPECT_EQ(ParseLanRequest(bad, r, used, problem), LanParse::Bad) << bad;
    EXPECT_FALSE(problem.empty());
  }
}

class LanBoardTest : public ::testing::Test {
 public:
  // Needs board_ to be empty. The core is replaced first and the search below is skipped when a
  // board exists, so an old board would be left with a reference to a destroyed core. The
  // assertion at the end leaves only this function, not the test that called it.
  void Start(BoardKind kind = BoardKind::Esp, const std::string& ping_marker_dir = {}) {
    BoardIdentity id;
    id.kind = kind;
    core_ = std::make_unique<BoardCore>(id);
    // Each test in a subnet of its own: a board that restarts gives its address up for a
    // moment, and a test process running alongside must not take it meanwhile.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The remainder 0 to 199 gives a third octet from 10 to 209. Two test names may still share a
    // subnet; the search over the last octet then keeps them apart.
    subnet_ = "127.0." + std::to_string(10 + std::hash<std::string>{}(info->name()) % 200) + ".";
    // The first address whose start succeeds is kept. If .200 is taken, that board object is
    // dropped at the end of the round and .201 is tried, up to .253.
    for (int n = 200; n < 254 && !board_; ++n) {
      LanBoardOptions o;
      o.ip = subnet_ + std::to_string(n);
      o.ping_marker_dir = ping_marker_dir;
      auto b = std::make_unique<LanBoard>(*core_, o);
      std::string error;
      if (b->Start(error)) board_ = std::move(b);
    }
    ASSERT_TRUE(board_);
  }
  void TearDown() override {
    // Stopped first, so that violations noted up to the very end are included. A test that
    // provokes violations on purpose resets board_ beforehand, which skips the core's check as
    // well.
    if (board_) {
      board_->Stop();
      EXPECT_THAT(board_->Violations(), ::testing::IsEmpty());
      EXPECT_THAT(core_->Violations(), ::testing::IsEmpty());
    }
  }
  std::unique_ptr<TTcpClient> Connect() {
    auto c = std::make_unique<TTcpClient>(board_->Ip(), board_->Port());
    EXPECT_TRUE(c->Connect().ok());
    return c;
  }
  // A failed read comes back as its message in angle brackets, so a comparison with an expected
  // answer shows the reason for the failure.
  static std::string Line(TTcpConnection& c) {
    std::string line;
    const TIoResult r = c.ReadLine(line, 2000);
    return r.ok() ? line : "<" + r.Message + ">";
  }

  // The board refers to the core, so the core is declared first and is destroyed after it.
  std::unique_ptr<BoardCore> core_;
  std::unique_ptr<LanBoard> board_;
  std::string subnet_;
};

TEST_F(LanBoardTest, AnswersFromTheScriptThenOk) {
  Start();
  board_->Script(LanRequestKind::Cmd, {LanAnswer::Line("fe"), LanAnswer::Line("bu")});
  auto c = Connect();
  const std::string cmd = "CMD....  " + std::string("\x01\x01", 2);
  // Each request takes one scripted answer; with both used up, the third and fourth get the
  // default "ok".
  for (const char* expected : {"fe", "bu", "ok", "ok"}) {
    ASSERT_TRUE(c->WriteAll(cmd).ok());
    EXPECT_EQ(Line(*c), expected);
  }
  // The commands reached the board core as frames.
  EXPECT_EQ(core_->FrameBytes().size(), 4u);

  board_->Script(LanRequestKind::Try, {LanAnswer::Close()});
  ASSERT_TRUE(c->WriteAll("TRYBABY \r\n").ok());
  EXPECT_EQ(Line(*c), "<Connection closed by peer>");

  board_->Script(LanRequestKind::Disconnect, {LanAnswer::Reset()});
  // A new connection is needed because the scripted close ended the first one.
  auto d = Connect();
  ASSERT_TRUE(d->WriteAll("DISCONN \r\n").ok());
  std::string line;
  const TIoResult r = d->ReadLine(line, 2000);
  EXPECT_EQ(r.Status, TIoStatus::Failed);
  // A reset has to reach the client as a connection error, distinct from the orderly close checked
  // above.
  EXPECT_EQ(r.Errno, ECONNRESET);
  // One list in order of arrival across both connections, including the requests that got no
  // answer line.
  EXPECT_EQ(board_->RequestNames(),
            (std::vector<std::string>{"CMD", "CMD", "CMD", "CMD", "TRYBABY", "DISCONN"}));
}

// Each script is used up separately. The first 85 7A command takes "no" from the two-byte prefix
// although 85 matches too; 85 10 takes "bu". The next 85 7A takes "de". By then both prefix
// scripts are empty, so the fourth command falls through to the kind's "fe" and the last one to
// the default.
TEST_F(LanBoardTest, AnswersCommandsByTheirPrefixBeforeTheKindsScript) {
  Start();
  board_->Script(LanRequestKind::Cmd, {LanAnswer::Line("fe")});
  board_->ScriptCommand(std::string("\x85", 1), {LanAnswer::Line("bu")});
  board_->ScriptCommand(std::string("\x85\x7A", 2), {LanAnswer::Line("no"), LanAnswer::Line("de")});
  auto c = Connect();
  const auto cmd = [](std::string_view command) {
    return "CMD....  " + std::string(1, static_cast<char>(command.size())) + std::string(command);
  };
  const std::string other("\x85\x7A\x01", 3);
  const std::string tools("\x85\x10", 2);
  const std::pair<std::string, const char*> steps[] = {
      {other, "no"}, {tools, "bu"}, {other, "de"}, {other, "fe"}, {tools, "ok"}};
  for (const auto& [command, expected] : steps) {
    ASSERT_TRUE(c->WriteAll(cmd(command)).ok());
    EXPECT_EQ(Line(*c), expected);
  }
}

TEST_F(LanBoardTest, HoldsTheAnswersOfOneKindOnly) {
  Start();
  board_->HoldAnswers(LanRequestKind::Block, true);
  auto c = Connect();
  ASSERT_TRUE(c->WriteAll("CMD....  " + std::string("\x01\x01", 2)).ok());
  EXPECT_EQ(Line(*c), "ok");
  ASSERT_TRUE(c->WriteAll("BLK....  " + LE32(10) + LE32(0)).ok());
  // The request is known to have arrived before the silence is tested, so the timeout below shows
  // the hold and not a slow delivery.
  ASSERT_TRUE(board_->WaitForRequests(LanRequestKind::Block, 1, 2000));
  std::string line;
  EXPECT_EQ(c->ReadLine(line, 200).Status, TIoStatus::TimedOut);
  board_->HoldAnswers(LanRequestKind::Block, false);
  EXPECT_EQ(Line(*c), "ok");
  // The block's end waits while its own kind is held.
  board_->HoldAnswers(LanRequestKind::BlockEnd, true);
  // These ten bytes complete the announced length, which is what triggers the second answer of a
  // block.
  ASSERT_TRUE(c->WriteAll(std::string(10, 'x')).ok());
  EXPECT_EQ(c->ReadLine(line, 200).Status, TIoStatus::TimedOut);
  board_->HoldAnswers(LanRequestKind::BlockEnd, false);
  EXPECT_EQ(Line(*c), "ok");
  EXPECT_EQ(board_->BlockData(), std::string(10, 'x'));
}

TEST_F(LanBoardTest, ARefusedCommandIsAnsweredFeAndNotTaken) {
  Start();
  const std::string program = wire::Program(0);  // of the empty buffer
  // The first two bytes serve as the prefix, so each program command takes one entry: silence,
  // then "bu", then the default.
  board_->ScriptCommand(program.substr(0, 2), {LanAnswer::Silence(), LanAnswer::Line("bu")});
  // With one use, only the first 85 32 is refused; the second is answered normally.
  core_->SetAnswer("\x85\x32", CommandAnswer{.uses = 1, .refused = true});
  auto cmd = [](std::string_view command) {
    return "CMD....  " + std::string(1, static_cast<char>(command.size())) + std::string(command);
  };
  auto c = Connect();
  ASSERT_TRUE(c->WriteAll(cmd("\x85\x10")).ok());
  EXPECT_EQ(Line(*c), "ok");
  ASSERT_TRUE(c->WriteAll(cmd(program)).ok());
  // Taken, not just recorded: else the second connection's command may take the silence.
  ASSERT_TRUE(board_->WaitForAnswers(LanRequestKind::Cmd, 2, 2000));
  auto d = Connect();  // the first connection waits for an answer that never comes
  ASSERT_TRUE(d->WriteAll(cmd(program)).ok());
  EXPECT_EQ(Line(*d), "bu");
  ASSERT_TRUE(d->WriteAll(cmd(program)).ok());
  EXPECT_EQ(Line(*d), "ok");
  ASSERT_TRUE(d->WriteAll(cmd("\x85\x32")).ok());
  EXPECT_EQ(Line(*d), "fe");
  ASSERT_TRUE(d->WriteAll(cmd("\x85\x32")).ok());
  EXPECT_EQ(Line(*d), "ok");
  // Six commands were sent and five are listed. A scripted silence or "bu" changes only the answer
  // line, so all three program commands count as taken, while the refused 85 32 appears in the
  // other list.
  EXPECT_THAT(core_->Commands(),
              ::testing::ElementsAre("\x85\x10", program, program, program, "\x85\x32"));
  EXPECT_THAT(core_->RefusedCommands(), ::testing::ElementsAre("\x85\x32"));
}

TEST_F(LanBoardTest, ConnectsBackFromItsOwnAddressAndStreams) {
  for (const BoardKind kind : {BoardKind::Esp, BoardKind::Coldfire}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // The second round needs a new board for the other kind, and Start keeps an existing one.
    board_.reset();
    Start(kind);
    TTcpListener program;
    // Port 0 lets the system choose a free port, which is then passed on in the CONNECT request.
    ASSERT_TRUE(program.Listen(0, "127.0.0.1").ok());
    auto c = Connect();
    ASSERT_TRUE(c->WriteAll("CONNECT1" + Endpoint(127, 0, 0, 1, program.Port()) + "\r\n").ok());
    EXPECT_EQ(Line(*c), "ok");
    TOwnedFd fd;
    ASSERT_TRUE(program.Accept(fd, 2000).ok());
    TTcpConnection data(std::move(fd));
    // The board has to bind its outgoing socket to its own address; otherwise the system would
    // pick the source address and a program couldn't tell boards apart by their peer.
    EXPECT_EQ(data.PeerAddress().Ip, board_->Ip());
    // Accept can return before the board counts the connection as open, so sending waits for the
    // board's side too.
    ASSERT_TRUE(board_->WaitForDataConnection(1, 2000));

    ASSERT_TRUE(board_->SendData("queued"));
    std::string got;
    ASSERT_TRUE(data.ReceiveSome(got, 6, 2000).ok());
    EXPECT_EQ(got, "queued");
    // Streaming begins only here, so the six queued bytes above can't be mixed with stream data.
    board_->SetStreamIntervalMs(10);
    ASSERT_TRUE(data.ReceiveSome(got, 4, 2000).ok());
    EXPECT_EQ(got, kind == BoardKind::Esp ? std::string("ZRV2") : std::string(4, '\xBF'));

    // DISCONN for that endpoint ends the data connection.
    ASSERT_TRUE(c->WriteAll("DISCONN1" + Endpoint(127, 0, 0, 1, program.Port()) + "\r\n").ok());
    EXPECT_EQ(Line(*c), "ok");
    EXPECT_TRUE(board_->WaitForNoDataConnection(2000));
    std::string rest;
    TIoResult r;
    // Stream bytes sent before the DISCONN may still be on their way, so they are read off until a
    // receive fails. The check after the loop tells a clean close from a timeout or a reset.
    do {
      r = data.ReceiveSome(rest, 65536, 2000);
    } while (r.ok());
    EXPECT_EQ(r.Status, TIoStatus::Closed);
  }
}

TEST_F(LanBoardTest, KeepsBlockBytesAndAnswersTheirEnd) {
  Start();
  board_->Script(LanRequestKind::BlockEnd, {LanAnswer::Line("ok")});
  auto c = Connect();
  std::string data(5000, '\0');
  // Since 7 is odd, the values repeat only after 256 bytes. A piece of 1440 bytes isn't a multiple
  // of that, so a lost or swapped piece changes the data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(c->WriteAll("BLK....  " + LE32(5000) + LE32(0)).ok());
  EXPECT_EQ(Line(*c), "ok");
  // The pieces of 1440 and 3560 bytes add up to the announced 5000. How the data is split over
  // writes must not matter, and only the full length brings the second answer.
  ASSERT_TRUE(c->WriteAll(data.substr(0, 1440)).ok());
  ASSERT_TRUE(c->WriteAll(data.substr(1440)).ok());
  EXPECT_EQ(Line(*c), "ok");
  EXPECT_EQ(board_->BlockData(), data);

  // A board that resets in the middle of a block.
  board_->SetBlockFault(LanBlockFault{100, LanBlockFault::kNever});
  auto d = Connect();
  ASSERT_TRUE(d->WriteAll("BLK....  " + LE32(5000) + LE32(0)).ok());
  EXPECT_EQ(Line(*d), "ok");
  (void)d->WriteAll(data);
  // The reset may already hit the write above, so its result is ignored and the error is looked
  // for here.
  std::string line;
  EXPECT_EQ(d->ReadLine(line, 2000).Errno, ECONNRESET);
  // The count runs on over both blocks: 5000 from the first and 100 from the one that was cut off.
  EXPECT_EQ(board_->BlockBytes(), 5100u);
}

// Waits in short real steps until the condition holds, for at most about five seconds.
template <class Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 5000 && !condition(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The condition runs once more after it held, so it must be repeatable and must stay true; one
  // that flips back would be reported as failed.
  return condition();
}

bool Exists(const std::string& path) {
  return std::filesystem::exists(path);
}

TEST_F(LanBoardTest, PingAliasesStayOnLoopbackOrTheDocumentationRange) {
  test::TempDir markers;
  Start(BoardKind::Esp, markers.Path());
  board_->AddPingAlias("192.0.2.7");
  EXPECT_TRUE(Exists(markers.File("192.0.2.7")));
  EXPECT_TRUE(board_->Violations().empty());
  // A private address, a neighbour of the documentation range 192.0.2.x, an address with an octet
  // missing, and a name: each is turned down with one violation and no marker file.
  for (const char* outside : {"10.0.0.1", "192.0.3.7", "192.0.2", "host"}) {
    board_->AddPingAlias(outside);
    EXPECT_FALSE(Exists(markers.File(outside))) << outside;
  }
  EXPECT_EQ(board_->Violations().size(), 4u);
  // Stopping removes the markers of aliases as well. It is called here because the reset below
  // leaves nothing for TearDown to stop.
  board_->Stop();
  EXPECT_FALSE(Exists(markers.File("192.0.2.7")));
  board_.reset();  // its violations are this test's
}

TEST_F(LanBoardTest, RestartsOnceTheRestartCommandsConnectionIsClosed) {
  test::TempDir markers;
  Start(BoardKind::Esp, markers.Path());
  board_->AddPingAlias("127.0.1.9");
  const std::string marker = markers.File(board_->Ip());
  const std::string alias = markers.File("127.0.1.9");
  EXPECT_TRUE(Exists(marker));
  EXPECT_TRUE(Exists(alias));

  auto c = Connect();
  // The count byte 2 and the command 85 50, which asks for the restart.
  ASSERT_TRUE(c->WriteAll("CMD....  " + std::string("\x02\x85\x50", 3)).ok());
  EXPECT_EQ(Line(*c), "ok");
  // The board stays while the program holds the request's connection.
  EXPECT_TRUE(board_->Listening());
  EXPECT_TRUE(Exists(marker));
  c.reset();

  // The core is told last that the board left, after the listening ended.
  ASSERT_TRUE(Eventually([&] { return core_->Down(); }));
  EXPECT_FALSE(board_->Listening());
  EXPECT_FALSE(Exists(marker));
  EXPECT_FALSE(Exists(alias));
  TTcpClient refused(board_->Ip(), board_->Port());
  EXPECT_FALSE(refused.Connect().ok());

  // A ping that found the board down (as the fake ping notes it) lets it come back.
  std::ofstream(alias + ".refused").flush();
  // The note lies under the alias, not the board's main address; either name of the board will do.
  ASSERT_TRUE(Eventually([&] { return !core_->Down(); }));
  EXPECT_TRUE(board_->Listening());
  EXPECT_TRUE(Exists(marker));
  EXPECT_TRUE(Exists(alias));
  // The note is used up when the board returns, so it can't stand for a ping during a later
  // restart.
  EXPECT_FALSE(Exists(alias + ".refused"));
  auto again = Connect();
  ASSERT_TRUE(again->WriteAll("CMD....  " + std::string("\x01\x01", 2)).ok());
  EXPECT_EQ(Line(*again), "ok");
  EXPECT_EQ(core_->Restarts(), 1);

  board_->Stop();
  EXPECT_FALSE(Exists(marker));
}

// A program's side of one board: the command connection and the data connection the board
// opened back after "CONNECT".
class LanProgram {
 public:
  // Listening comes before CONNECT, because the request names the port and the board connects to
  // it. The constructor returns only when the answer was read and both sides see the data
  // connection, so tests can send commands straight away.
  LanProgram(LanBoardTest& test, char user) {
    EXPECT_TRUE(listener_.Listen(0, "127.0.0.1").ok());
    // Read before the request, so that the wait below is for this connection and not for an
    // earlier one: with none made so far, it waits for the first.
    const int made = test.board_->DataConnectionsMade();
    command_ = test.Connect();
    EXPECT_TRUE(command_
                    ->WriteAll("CONNECT" + std::string(1, user) +
                               Endpoint(127, 0, 0, 1, listener_.Port()) + "\r\n")
                    .ok());
    EXPECT_EQ(test.Line(*command_), "ok");
    TOwnedFd fd;
    EXPECT_TRUE(listener_.Accept(fd, 2000).ok());
    data_ = std::make_unique<TTcpConnection>(std::move(fd));
    // Commands go to the board's newest data connection once it counts as open.
    EXPECT_TRUE(test.board_->WaitForDataConnection(made + 1, 2000));
  }
  TTcpConnection& Command() { return *command_; }
  // Exactly n bytes from the data connection, or what came within 2 s.
  std::string Data(size_t n) {
    std::string got;
    // A receive may bring only part of the data. Asking for just the missing bytes leaves later
    // records unread, and the 2000 ms apply to each receive anew.
    while (got.size() < n) {
      std::string more;
      if (!data_->ReceiveSome(more, n - got.size(), 2000).ok()) break;
      got += more;
    }
    return got;
  }
  // Whatever the data connection brings within a short window.
  std::string DataWithin(uint64_t window_ms) {
    std::string got;
    (void)data_->ReceiveWithin(got, window_ms, 65536);
    return got;
  }
  // Leaves the answer line unread; the test reads it from Command() when it is due.
  void Cmd(std::string_view command) {
    EXPECT_TRUE(command_
                    ->WriteAll("CMD....  " + std::string(1, static_cast<char>(command.size())) +
                               std::string(command))
                    .ok());
  }

 private:
  TTcpListener listener_;
  std::unique_ptr<TTcpClient> command_;
  std::unique_ptr<TTcpConnection> data_;
};

EspVersion LanVersion(const std::string& ip) {
  EspVersion v;
  v.board = "J2";
  v.ip = ip;
  return v;
}

TEST_F(LanBoardTest, GreetsWithTheVersionForTheConnectingUser) {
  Start();
  // Set after Start, which determines the address, and before the connection, since the greeting
  // is sent when the program connects.
  core_->UpdateState([&](BoardState& s) { s.version = LanVersion(board_->Ip()); });
  LanProgram program(*this, '1');
  // User '1' appears as 2 in the text and in the record; user '0' appears as 1 in the tests below.
  const std::string version = EspVersionText(LanVersion(board_->Ip()), 2);
  const std::string expected = wire::Records(0, {EspTextReport(kEspMessage, 0x7001, version, 2)});
  EXPECT_EQ(program.Data(expected.size()), expected);
  // The expected text came from the same formatter the state is meant for, so a fixed piece of it
  // is checked separately.
  EXPECT_THAT(version, ::testing::HasSubstr(" 2 / FW: J2-1.25"));
}

TEST_F(LanBoardTest, AnswersACommandOnTheDataConnectionAfterItsOk) {
  Start();
  core_->UpdateState([](BoardState& s) { s.SetNvsInteger(3, 0xC0A80105); });
  LanProgram program(*this, '0');
  // Held only after the program is set up, because its constructor waits for the "ok" to CONNECT.
  board_->HoldAnswers(true);
  // The literal is split because a hex escape takes every hex digit that follows: "\x85E" would be
  // read as one number.
  program.Cmd(
      std::string("\x85"
                  "Ei\x03"));
  ASSERT_TRUE(board_->WaitForRequests(LanRequestKind::Cmd, 1, 2000));
  // No version was put into the state, so there is no greeting either that could arrive here.
  EXPECT_EQ(program.DataWithin(50), "") << "nothing before the answer line";
  board_->HoldAnswers(false);
  EXPECT_EQ(Line(program.Command()), "ok");
  const std::string expected = wire::Records(0, {EspNvsReport('i', 3, LE32Bytes(0xC0A80105), 1)});
  EXPECT_EQ(program.Data(expected.size()), expected);
  EXPECT_THAT(core_->Commands(), ::testing::ElementsAre("\x85"
                                                        "Ei\x03"));
}

TEST_F(LanBoardTest, ASilentBoardSendsNothingOnItsDataConnection) {
  Start();
  core_->UpdateState([&](BoardState& s) { s.version = LanVersion(board_->Ip()); });
  // Silent before the connection is made, so the greeting is held back along with the later
  // answer.
  core_->SetFaults(FaultPlan{.silent = true});
  LanProgram program(*this, '0');
  program.Cmd(
      std::string("\x85"
                  "Ei\x00",
                  4));
  EXPECT_EQ(Line(program.Command()), "ok") << "the command connection still answers";
  EXPECT_EQ(program.DataWithin(50), "");
  core_->SetFaults(FaultPlan{});
  const std::string version = EspVersionText(LanVersion(board_->Ip()), 1);
  // The records keep the order in which they arose, greeting first. Integer 0 was never set, so it
  // reads as the erased value.
  const std::string expected =
      wire::Records(0, {EspTextReport(kEspMessage, 0x7001, version, 1),
                        EspNvsReport('i', 0, LE32Bytes(kNvsErasedInteger), 1)});
  EXPECT_EQ(program.Data(expected.size()), expected) << "what waited goes out when it speaks";
}

TEST_F(LanBoardTest, BlockDataBecomesTheImageBuffer) {
  Start();
  auto c = Connect();
  std::string image(4000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + 1);
  ASSERT_TRUE(c->WriteAll("BLO....  " + LE32(4000) + LE32(0)).ok());
  EXPECT_EQ(Line(*c), "ok");
  // Three writes of 1440, 1440 and 1120 bytes; substr shortens the last one.
  for (size_t at = 0; at < image.size(); at += 1440) {
    ASSERT_TRUE(c->WriteAll(image.substr(at, 1440)).ok());
  }
  EXPECT_EQ(Line(*c), "ok");
  // The hash is that of the bytes as sent: BLO sets the encrypted flag but leaves the data
  // unchanged.
  EXPECT_EQ(core_->ImageSha256(), Sha256Hex(image));
  EXPECT_EQ(board_->Requests(LanRequestKind::Block).at(0).encrypted, true);
}

TEST_F(LanBoardTest, AMovedBoardComesUpAtItsNewAddressOnceSeenDown) {
  test::TempDir markers;
  Start(BoardKind::Esp, markers.Path());
  // The erased-board address, where a second front-end of the same board stands by: the first
  // address of the subnet that no board of another process holds (its start takes the hold).
  LanBoardOptions o;
  o.ping_marker_dir = markers.Path();
  std::unique_ptr<LanBoard> moved_board;
  for (int n = 200; n < 254 && !moved_board; ++n) {
    o.ip = subnet_ + std::to_string(n);
    // The board under test holds this address already. Start succeeds on another one although that
    // front-end doesn't listen yet.
    if (o.ip == board_->Ip()) continue;
    auto b = std::make_unique<LanBoard>(*core_, o);
    std::string error;
    if (b->Start(error)) moved_board = std::move(b);
  }
  ASSERT_TRUE(moved_board);
  LanBoard& moved = *moved_board;
  core_->UpdateState([&](BoardState& s) { s.erased_lan_address = o.ip; });
  EXPECT_FALSE(moved.Listening());
  EXPECT_FALSE(Exists(markers.File(o.ip)));

  auto c = Connect();
  // Answered at once, but the address changes only with the restart that the next command asks
  // for.
  ASSERT_TRUE(c->WriteAll("CMD....  " + std::string("\x02\x85$", 3)).ok());
  EXPECT_EQ(Line(*c), "ok");
  ASSERT_TRUE(c->WriteAll("CMD....  " + std::string("\x02\x85\x50", 3)).ok());
  EXPECT_EQ(Line(*c), "ok");
  c.reset();
  ASSERT_TRUE(Eventually([&] { return core_->Down(); }));
  EXPECT_FALSE(board_->Listening());
  EXPECT_FALSE(moved.Listening()) << "up only once a ping found the old address down";

  std::ofstream(markers.File(board_->Ip()) + ".refused").flush();
  ASSERT_TRUE(Eventually([&] { return !core_->Down(); }));
  // Both front-ends share one core, and after the restart only the one at the core's current
  // address listens.
  EXPECT_TRUE(moved.Listening());
  EXPECT_FALSE(board_->Listening());
  EXPECT_TRUE(Exists(markers.File(o.ip)));
  EXPECT_FALSE(Exists(markers.File(board_->Ip())));
  EXPECT_EQ(core_->LanAddress(), o.ip);
  TTcpClient there(o.ip, 1024);
  ASSERT_TRUE(there.Connect().ok());
  ASSERT_TRUE(there.WriteAll("CMD....  " + std::string("\x01\x01", 2)).ok());
  EXPECT_EQ(Line(there), "ok");
  // TearDown knows only board_, so this front-end is stopped and checked here.
  moved.Stop();
  EXPECT_TRUE(moved.Violations().empty());
}

TEST_F(LanBoardTest, APowerFailInABlockEndsEveryConnectionUntilThePowerReturns) {
  test::TempDir markers;
  Start(BoardKind::Esp, markers.Path());
  // Blocks are counted in pieces of 1440 bytes within the one announced transfer, so power goes
  // after 2880 of the 5000 bytes and the end-of-block answer is never due.
  core_->ArmPowerFail(PowerFail{PowerFail::At::AfterBlocks, 2});
  auto c = Connect();
  ASSERT_TRUE(c->WriteAll("BLK....  " + LE32(5000) + LE32(0)).ok());
  EXPECT_EQ(Line(*c), "ok");
  (void)c->WriteAll(std::string(5000, 'b'));
  std::string line;
  // Either a close or a reset is accepted, depending on how far the client's write had got.
  EXPECT_FALSE(c->ReadLine(line, 2000).ok()) << "no end-of-block answer: " << line;
  ASSERT_TRUE(Eventually([&] { return core_->Down(); }));
  EXPECT_FALSE(board_->Listening());
  EXPECT_FALSE(Exists(markers.File(board_->Ip())));
  TTcpClient refused(board_->Ip(), board_->Port());
  EXPECT_FALSE(refused.Connect().ok());
  EXPECT_EQ(core_->State().image.size(), 2u * 1440u);

  // Back with the power, without waiting for a ping.
  core_->PowerReturn();
  ASSERT_TRUE(Eventually([&] { return !core_->Down(); }));
  EXPECT_TRUE(board_->Listening());
  EXPECT_TRUE(Exists(markers.File(board_->Ip())));
  auto again = Connect();
  ASSERT_TRUE(again->WriteAll("CMD....  " + std::string("\x01\x01", 2)).ok());
  EXPECT_EQ(Line(*again), "ok");
}

// A private network address is refused at the start, with the address in the error text, so the
// simulation can't be reached from other machines.
TEST(LanBoard, ListensOnlyOnLoopback) {
  BoardCore core;
  LanBoardOptions o;
  o.ip = "192.168.1.20";
  LanBoard board(core, o);
  std::string error;
  EXPECT_FALSE(board.Start(error));
  EXPECT_EQ(error, "not a loopback address: 192.168.1.20");
}

}  // namespace
}  // namespace qv::sim
