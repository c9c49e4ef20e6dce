/*
 * Checks TTcpListener, TTcpClient and TTcpConnection over real loopback sockets: addresses and
 * socket options, connecting, reading by line or by time window, writing, and what happens when
 * either end closes, resets or stalls. Most tests take a connected pair, act on the server end and
 * read the result at the client. Reads share one buffer per connection, so bytes that arrive
 * behind a line wait for the next call of either kind. The status tells a time-out, an orderly end
 * and a failure apart, and a failure carries the errno.
 */
#include "lan/tcp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Exposes the descriptor so the tests can read its flags.
class ProbeClient : public TTcpClient {
 public:
  using TTcpClient::TTcpClient;
  using TTcpConnection::Fd;
};

// The same for the accepted end, which is built from a descriptor and not from an address.
class ProbeConnection : public TTcpConnection {
 public:
  using TTcpConnection::Fd;
  using TTcpConnection::TTcpConnection;
};

// Without this flag a program started by the process would inherit the socket and could hold the
// connection or the port open after this side has closed it.
bool CloseOnExec(int fd) {
  return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(fd, level, name, &value, &len);
  return value;
}

// A client connected over loopback and the accepted other end.
struct Pair {
  // Stays open with the pair, so a test can still ask for its port.
  TTcpListener listener;
  std::unique_ptr<ProbeClient> client;
  std::unique_ptr<ProbeConnection> server;
};

Pair ConnectPair(const std::string& listen_ip = "127.0.0.1",
                 const std::string& connect_ip = "127.0.0.1", const std::string& from = "") {
  Pair p;
  EXPECT_TRUE(p.listener.Listen(0, listen_ip).ok());
  p.client = std::make_unique<ProbeClient>(connect_ip, p.listener.Port());
  if (!from.empty()) p.client->SetLocalAddress(from);
  // Connecting before accepting works on one thread, because the kernel completes the connection
  // and queues it on the listener.
  const TIoResult c = p.client->Connect();
  EXPECT_TRUE(c.ok()) << c.Message;
  TOwnedFd accepted;
  EXPECT_TRUE(p.listener.Accept(accepted, 5000).ok());
  p.server = std::make_unique<ProbeConnection>(std::move(accepted));
  return p;
}

// Port 0 lets the system choose. With the listener gone nothing listens there, so a connect is
// refused.
uint16_t FreePort() {
  TTcpListener l;
  EXPECT_TRUE(l.Listen(0, "127.0.0.1").ok());
  return l.Port();  // closed again when l goes
}

// Resets the connection: the peer gets RST instead of an orderly end.
void ResetAndClose(TOwnedFd& fd) {
  // Linger switched on with a time of zero makes close discard the connection instead of ending it
  // in order.
  linger l{1, 0};
  setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.Close();
}

TEST(TcpSocket, ListenerOnPortZeroReportsItsPortAndBothEndsKnowTheirAddresses) {
  Pair p = ConnectPair("127.0.0.1", "127.0.0.1", "127.0.0.7");
  ASSERT_NE(p.listener.Port(), 0);
  EXPECT_EQ(p.client->PeerAddress().Ip, "127.0.0.1");
  EXPECT_EQ(p.client->PeerAddress().Port, p.listener.Port());
  EXPECT_EQ(p.client->LocalAddress().Ip, "127.0.0.7");
  EXPECT_EQ(p.server->PeerAddress().Ip, "127.0.0.7");
  EXPECT_EQ(p.server->PeerAddress().Port, p.client->LocalAddress().Port);
  EXPECT_EQ(p.server->LocalAddress().Ip, "127.0.0.1");

  // Listening on all addresses: the accepted side sees the address the client dialled, which
  // is what a board is told to connect back to.
  Pair any = ConnectPair("0.0.0.0", "127.0.0.9");
  EXPECT_EQ(any.server->LocalAddress().Ip, "127.0.0.9");
  EXPECT_EQ(any.client->LocalAddress().Ip, "127.0.0.1");
}

TEST(TcpSocket, EverySocketIsCloseOnExecAndTheClientSendsAtOnce) {
  Pair p = ConnectPair();
  EXPECT_TRUE(CloseOnExec(p.listener.Fd()));
  EXPECT_TRUE(CloseOnExec(p.client->Fd()));
  EXPECT_TRUE(CloseOnExec(p.server->Fd()));
  // With Nagle's algorithm off, a short command goes out without waiting for earlier data to be
  // acknowledged.
  EXPECT_EQ(IntOption(p.client->Fd(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_NE(IntOption(p.listener.Fd(), SOL_SOCKET, SO_REUSEADDR), 0);
}

TEST(TcpSocket, ConnectFailuresCarryTheRawErrno) {
  ProbeClient refused("127.0.0.1", FreePort());
  const TIoResult r = refused.Connect();
  EXPECT_EQ(r.Status, TIoStatus::Failed);
  // The number behind the message "Connection refused" on Linux, ECONNREFUSED.
  EXPECT_EQ(r.Errno, 111);
  EXPECT_EQ(r.Message, "Connection refused");
  EXPECT_FALSE(refused.Connected());

  // Host names are never resolved.
  ProbeClient named("localhost", 1024);
  // "localhost" is not a numeric address, so the call fails with EINVAL instead of asking a
  // resolver.
  const TIoResult n = named.Connect();
  EXPECT_EQ(n.Status, TIoStatus::Failed);
  EXPECT_EQ(n.Errno, EINVAL);
}

TEST(TcpSocket, ConnectGivesUpAtItsTimeOut) {
  // A listener whose queue is full drops further connection requests unanswered.
  TOwnedFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(0x7F000001);
  ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Even with a backlog of 0 Linux queues a connection, so the first connects may succeed although
  // nothing is accepted.
  ASSERT_EQ(listen(listener.Get(), 0), 0);
  socklen_t len = sizeof sa;
  // The bind asked for port 0; this fetches the port that was given.
  getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<std::unique_ptr<TTcpClient>> clients;
  TIoResult last;
  // Connects until one times out, four tries at most. The vector keeps the earlier clients open,
  // because closing them could change what the queue holds.
  for (int i = 0; i < 4 && last.Status != TIoStatus::TimedOut; ++i) {
    clients.push_back(std::make_unique<TTcpClient>("127.0.0.1", ntohs(sa.sin_port)));
    clients.back()->SetConnectTimeoutMs(200);
    last = clients.back()->Connect();
  }
  EXPECT_EQ(last.Status, TIoStatus::TimedOut);
  EXPECT_EQ(last.Errno, ETIMEDOUT);
  EXPECT_FALSE(clients.back()->Connected());
}

// A carriage return is dropped only right before the line feed. The cap is 4096 characters without
// the line end: 5000 come out as 4096 and then 904, with no error and no sign that the line was
// cut.
TEST(TcpSocket, ReadLineSplitsAtLineFeedsAndDropsTheCarriageReturn) {
  struct Case {
    const char* name;
    std::string sent;
    std::vector<std::string> lines;
  } cases[] = {
      {"CR LF", "ok\r\n", {"ok"}},
      {"LF only", "ok\n", {"ok"}},
      {"empty line", "\r\n", {""}},
      {"CR inside the line", "a\rb\r\n", {"a\rb"}},
      {"two lines in one write", "ta\r\nfe01\r\n", {"ta", "fe01"}},
      {"line at the cap", std::string(4096, 'x') + "\n", {std::string(4096, 'x')}},
      {"line past the cap",
       std::string(5000, 'y') + "\r\n",
       {std::string(4096, 'y'), std::string(904, 'y')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = ConnectPair();
    ASSERT_TRUE(p.server->WriteAll(c.sent).ok());
    for (const auto& expected : c.lines) {
      std::string line = "left over";
      const TIoResult r = p.client->ReadLine(line, 5000);
      EXPECT_EQ(r.Status, TIoStatus::Ok) << r.Message;
      EXPECT_EQ(line, expected);
    }
    std::string line = "left over";
    // Nothing may be left after the expected lines, and a time-out empties the string instead of
    // leaving the old text.
    EXPECT_EQ(p.client->ReadLine(line, 20).Status, TIoStatus::TimedOut);
    EXPECT_EQ(line, "");
  }
}

TEST(TcpSocket, ReadLineTimeOutKeepsAPartLineAndClosedIsNotATimeOut) {
  Pair p = ConnectPair();
  std::string line;
  ASSERT_TRUE(p.server->WriteAll("o").ok());
  // The "o" is kept in the connection and not handed out, so the next call joins it with "k" to
  // "ok".
  EXPECT_EQ(p.client->ReadLine(line, 50).Status, TIoStatus::TimedOut);
  ASSERT_TRUE(p.server->WriteAll("k\r\nlast\npart").ok());
  EXPECT_TRUE(p.client->ReadLine(line, 5000).ok());
  EXPECT_EQ(line, "ok");
  p.server->Close();
  // The line was complete before the close, so it is still delivered afterwards.
  EXPECT_TRUE(p.client->ReadLine(line, 5000).ok());
  EXPECT_EQ(line, "last");
  // "part" has no line feed and no more can come, so it is dropped and the call reports the end.
  const TIoResult end = p.client->ReadLine(line, 5000);
  EXPECT_EQ(end.Status, TIoStatus::Closed);
  EXPECT_EQ(line, "");
  EXPECT_FALSE(p.client->Connected());
}

TEST(TcpSocket, ReceiveWithinCollectsEverythingOfTheWindow) {
  // The length is given because the text contains zero bytes and would otherwise end at the first.
  const std::string table = std::string("\0\0\0\x02\x7F\0\0\x01\0\0\0\0\0\0\0\0", 16);
  {
    Pair p = ConnectPair();
    ASSERT_TRUE(p.server->WriteAll("ab\r\n").ok());
    // Sends the second part after a pause, so a call that returned with the first bytes would miss
    // it. The result is 4 + 16 = 20 bytes, well under the limit of 256.
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      p.server->WriteAll(table);
    });
    std::string bytes;
    const TIoResult r = p.client->ReceiveWithin(bytes, 500, 256);
    later.join();
    EXPECT_EQ(r.Status, TIoStatus::Ok);
    EXPECT_EQ(bytes, "ab\r\n" + table);
  }
  {
    Pair p = ConnectPair();
    ASSERT_TRUE(p.server->WriteAll(std::string(300, 'z')).ok());
    std::string bytes;
    EXPECT_TRUE(p.client->ReceiveWithin(bytes, 100, 256).ok());
    EXPECT_EQ(bytes, std::string(256, 'z'));  // the rest is read and dropped
    // Of the 300 bytes 44 were dropped, so nothing is left to read. Mind the order of arguments:
    // ReceiveSome takes the limit and then the time-out, ReceiveWithin the window and then the
    // limit.
    EXPECT_EQ(p.client->ReceiveSome(bytes, 100, 20).Status, TIoStatus::TimedOut);
  }
  {
    Pair p = ConnectPair();
    std::string bytes = "left over";
    // An empty window counts as success here, unlike ReceiveSome and ReadLine, which report a
    // time-out.
    EXPECT_TRUE(p.client->ReceiveWithin(bytes, 50, 256).ok());
    EXPECT_EQ(bytes, "");
    ASSERT_TRUE(p.server->WriteAll("ok\r\n").ok());
    p.server->Close();
    // Closed can come with data: what arrived before the end is still handed over, so a caller
    // must look at the bytes as well as the status.
    EXPECT_EQ(p.client->ReceiveWithin(bytes, 5000, 256).Status, TIoStatus::Closed);
    EXPECT_EQ(bytes, "ok\r\n");
  }
}

// The line read may take bytes beyond its line feed from the socket. These must come out first and
// in order, here "rest" under a limit of 4 and then the remaining " of it".
TEST(TcpSocket, ReceiveSomeHandsOutBufferedBytesFirst) {
  Pair p = ConnectPair();
  ASSERT_TRUE(p.server->WriteAll("line\r\nrest of it").ok());
  std::string line;
  ASSERT_TRUE(p.client->ReadLine(line, 5000).ok());
  std::string bytes;
  EXPECT_TRUE(p.client->ReceiveSome(bytes, 4, 5000).ok());
  EXPECT_EQ(bytes, "rest");
  EXPECT_TRUE(p.client->ReceiveSome(bytes, 100, 5000).ok());
  EXPECT_EQ(bytes, " of it");
}

TEST(TcpSocket, WriteAllDeliversLargeDataWhole) {
  Pair p = ConnectPair();
  // Meant to be more than the socket buffers take at once, so WriteAll has to continue after
  // partial sends and needs the reader running beside it.
  std::string data(8 * 1024 * 1024, '\0');
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 gen(7);
  for (auto& c : data) c = static_cast<char>(gen());
  std::string received;
  std::thread reader([&] {
    std::string chunk;
    // A time-out or an end also leaves the loop, so the join below returns even when data is
    // missing.
    while (received.size() < data.size() && p.server->ReceiveSome(chunk, 65536, 5000).ok()) {
      received += chunk;
    }
  });
  const TIoResult w = p.client->WriteAll(data);
  reader.join();
  EXPECT_TRUE(w.ok()) << w.Message;
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(received == data);
}

TEST(TcpSocket, WriteToAPeerThatStopsReadingEndsAtTheSendTimeOut) {
  Pair p = ConnectPair();
  p.client->SetSendTimeoutMs(200);
  // Nobody reads at the other end, so the buffers fill up and the write can go no further. Part of
  // the data has been sent by then.
  const TIoResult w = p.client->WriteAll(std::string(64 * 1024 * 1024, 'b'));
  EXPECT_EQ(w.Status, TIoStatus::TimedOut);
}

TEST(TcpSocket, ResetByThePeerIsReportedWithItsErrnoAndRaisesNoSignal) {
  {
    TTcpListener listener;
    ASSERT_TRUE(listener.Listen(0, "127.0.0.1").ok());
    TTcpClient client("127.0.0.1", listener.Port());
    ASSERT_TRUE(client.Connect().ok());
    TOwnedFd accepted;
    ASSERT_TRUE(listener.Accept(accepted, 5000).ok());
    ResetAndClose(accepted);
    // Without MSG_NOSIGNAL the second write would end the test process with SIGPIPE.
    TIoResult w = client.WriteAll("CMD.... ");
    // The first write may still be taken by the kernel if the reset has not been seen, and the
    // second then fails.
    if (w.ok()) w = client.WriteAll("CMD.... ");
    EXPECT_EQ(w.Status, TIoStatus::Failed);
    // Which of the two comes depends on whether the reset is still pending on the socket or was
    // already reported.
    EXPECT_TRUE(w.Errno == ECONNRESET || w.Errno == EPIPE) << w.Errno;
  }
  {
    TTcpListener listener;
    ASSERT_TRUE(listener.Listen(0, "127.0.0.1").ok());
    TTcpClient client("127.0.0.1", listener.Port());
    ASSERT_TRUE(client.Connect().ok());
    TOwnedFd accepted;
    ASSERT_TRUE(listener.Accept(accepted, 5000).ok());
    ResetAndClose(accepted);
    // Connected() notices the reset, and the next read still reports it as 104.
    for (int i = 0; i < 500 && client.Connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Checking must not use up the pending error, or the read below would find a plain end instead
    // of the reset.
    EXPECT_FALSE(client.Connected());
    std::string line;
    const TIoResult r = client.ReadLine(line, 5000);
    EXPECT_EQ(r.Status, TIoStatus::Failed);
    EXPECT_EQ(r.Errno, 104);
  }
}

TEST(TcpSocket, ShutdownFromAnotherThreadEndsABlockedRead) {
  Pair p = ConnectPair();
  EXPECT_TRUE(p.client->Connected());
  // Written by the reader thread and looked at after the join, so it needs no lock.
  TIoResult result;
  std::thread reader([&] {
    std::string line;
    result = p.client->ReadLine(line, 30000);
  });
  // Gives the reader time to block in its read, the state this test is about.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Shutdown ends the traffic but leaves the descriptor open, so the blocked thread does not have
  // it closed, and its number reused, underneath it.
  p.client->Shutdown();
  reader.join();
  EXPECT_EQ(result.Status, TIoStatus::Closed);
  EXPECT_FALSE(p.client->Connected());
  // The peer sees the end as well.
  std::string line;
  EXPECT_EQ(p.server->ReadLine(line, 5000).Status, TIoStatus::Closed);
}

// One client object goes through three rounds, so Disconnect must leave nothing behind, neither an
// old descriptor nor a closed state, that would spoil the next Connect.
TEST(TcpSocket, ClientConnectsAgainAfterADisconnect) {
  TTcpListener listener;
  ASSERT_TRUE(listener.Listen(0, "127.0.0.1").ok());
  TTcpClient client("127.0.0.1", listener.Port());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(client.Connect().ok());
    TOwnedFd accepted;
    ASSERT_TRUE(listener.Accept(accepted, 5000).ok());
    TTcpConnection server(std::move(accepted));
    ASSERT_TRUE(server.WriteAll("ok\r\n").ok());
    std::string line;
    EXPECT_TRUE(client.ReadLine(line, 5000).ok());
    EXPECT_EQ(line, "ok");
    client.Disconnect();
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(server.ReadLine(line, 5000).Status, TIoStatus::Closed);
  }
}

TEST(TcpSocket, PortCanBeBoundAgainRightAfterAClose) {
  uint16_t port = 0;
  {
    Pair p = ConnectPair();
    port = p.listener.Port();
    // The side that closes first keeps the port in TIME_WAIT.
    p.server->Close();
    std::string line;
    // Waits for the server's close to arrive, so it is certain which side closed first before the
    // pair is destroyed.
    EXPECT_EQ(p.client->ReadLine(line, 5000).Status, TIoStatus::Closed);
  }
  TTcpListener again;
  // Works because the listener sets SO_REUSEADDR, which lets a bind pass over connections in
  // TIME_WAIT.
  const TIoResult r = again.Listen(port, "127.0.0.1");
  EXPECT_TRUE(r.ok()) << r.Message;
  EXPECT_EQ(again.Port(), port);

  TTcpListener busy;
  // The option does not allow two live listeners on the same address and port, so a port in real
  // use is still reported.
  const TIoResult b = busy.Listen(port, "127.0.0.1");
  EXPECT_EQ(b.Status, TIoStatus::Failed);
  EXPECT_EQ(b.Errno, EADDRINUSE);
}

}  // namespace
}  // namespace qv
