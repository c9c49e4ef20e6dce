/*
 * Runs TTcpServer on loopback against real clients and checks how it starts, filters, serves and
 * stops. A handler runs on the thread of its connection, and an optional filter runs on the accept
 * thread before it. The clients bind to different 127.0.0.x addresses, so the server and the tests
 * can tell them apart. Handlers run alongside the test body, so results pass through atomics and
 * are read after an answer, after Eventually or after Stop has joined the threads.
 */
#include "lan/tcp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/thread_stack.h"

namespace qv {
namespace {

// Waits (bounded) until cond holds; the server's threads move on their own.
bool Eventually(const std::function<bool()>& cond) {
  // At least five seconds in steps of one millisecond, so a slow machine gets time while a quick
  // one hardly waits.
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more look, since the condition may have come true during the last sleep.
  return cond();
}

// Answers every line with the line, until the connection ends.
void Echo(const std::shared_ptr<TTcpConnection>& c) {
  std::string line;
  for (;;) {
    const TIoResult r = c->ReadLine(line, 1000);
    // A quiet client has not gone away, so a time-out goes round again; an end, an error or a
    // failed write leaves the loop.
    if (r.Status == TIoStatus::TimedOut) continue;
    if (!r.ok() || !c->WriteAll(line + "\n").ok()) return;
  }
}

std::unique_ptr<TTcpClient> ClientFrom(const std::string& from, uint16_t port) {
  auto c = std::make_unique<TTcpClient>("127.0.0.1", port);
  c->SetLocalAddress(from);
  const TIoResult r = c->Connect();
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A failed connect
  // therefore still returns a client.
  EXPECT_TRUE(r.ok()) << r.Message;
  return c;
}

std::string Ask(TTcpClient& c, const std::string& text) {
  std::string line;
  if (!c.WriteAll(text + "\n").ok() || !c.ReadLine(line, 5000).ok()) return "<none>";
  return line;
}

TEST(TcpServer, ServesEveryConnectionOnItsOwnThread) {
  TTcpServer server(Echo);
  ASSERT_TRUE(server.Start(0).ok());  // all local addresses, a port the system chooses
  ASSERT_TRUE(server.Active());
  ASSERT_NE(server.Port(), 0);

  std::vector<std::unique_ptr<TTcpClient>> clients;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    clients.push_back(ClientFrom(from, server.Port()));
  }
  // Each one answers while the others stay open.
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(Ask(*clients[i], "hello " + std::to_string(i)), "hello " + std::to_string(i));
  }
  EXPECT_EQ(server.ConnectionCount(), 3u);
  std::set<std::string> peers;
  for (const auto& c : server.Connections()) peers.insert(c->PeerAddress().Ip);
  EXPECT_EQ(peers, (std::set<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));

  // The server learns of this when the handler's read ends, on another thread, so the count has to
  // be waited for.
  clients[1]->Disconnect();
  EXPECT_TRUE(Eventually([&] { return server.ConnectionCount() == 2; }));
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return server.ConnectionCount() == 0; }));
}

TEST(TcpServer, RefusedPeerGetsNoThreadAndNoByteIsRead) {
  std::atomic<int> handled{0};
  TTcpServer server(
      [&](const std::shared_ptr<TTcpConnection>& c) {
        ++handled;
        Echo(c);
      },
      [](const TTcpConnection& c) { return c.PeerAddress().Ip == "127.0.0.2"; });
  ASSERT_TRUE(server.Start(0, "127.0.0.1").ok());

  auto foreign = ClientFrom("127.0.0.3", server.Port());
  // The result is ignored because the server may have closed the connection already. The connect
  // itself succeeds for a refused peer too, since the kernel completes it before the server
  // accepts.
  foreign->WriteAll("hello\n");
  std::string line;
  // Checks for "not Ok" and not for Closed: closing a socket with unread bytes can reach the peer
  // as a reset.
  EXPECT_NE(foreign->ReadLine(line, 5000).Status, TIoStatus::Ok);  // closed unanswered
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(server.ConnectionCount(), 0u);

  // An accepted peer after the refused one shows that the accept thread went on.
  auto board = ClientFrom("127.0.0.2", server.Port());
  EXPECT_EQ(Ask(*board, "hello"), "hello");
  EXPECT_EQ(handled.load(), 1);
}

TEST(TcpServer, StopShutsEveryConnectionDownAndJoinsItsThread) {
  std::atomic<int> finished{0};
  std::atomic<int> waiting{0};
  TTcpServer server([&](const std::shared_ptr<TTcpConnection>& c) {
    std::string line;
    ++waiting;
    c->ReadLine(line, 60000);  // ended by the stop, not by this time-out
    // Keeps the handler busy beyond the shutdown, so the count of 3 right after Stop can be relied
    // on only if Stop waits for the threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++finished;
  });
  ASSERT_TRUE(server.Start(0, "127.0.0.1").ok());
  const uint16_t port = server.Port();
  std::vector<std::unique_ptr<TTcpClient>> clients;
  for (const char* from : {"127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
    clients.push_back(ClientFrom(from, port));
  }
  // Stop must find all three handlers running; a connection still in the listen queue would not be
  // counted in finished.
  ASSERT_TRUE(Eventually([&] { return waiting.load() == 3; }));
  // The shared pointers keep the connection objects alive after the server has let go of them.
  const auto held = server.Connections();  // as a device holds its data connection

  server.Stop();
  EXPECT_EQ(finished.load(), 3);  // every handler has returned: the threads were joined
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.ConnectionCount(), 0u);
  for (const auto& c : held) {
    EXPECT_FALSE(c->Connected());
    c->Shutdown();  // still safe on a connection whose thread has ended
  }
  std::string line;
  for (auto& c : clients) EXPECT_EQ(c->ReadLine(line, 5000).Status, TIoStatus::Closed);
  TTcpClient late("127.0.0.1", port);
  // 111 is ECONNREFUSED on Linux: the listening socket is closed too.
  EXPECT_EQ(late.Connect().Errno, 111);

  // The same port is taken again at once.
  ASSERT_TRUE(server.Start(port, "127.0.0.1").ok());
  EXPECT_EQ(server.Port(), port);
  server.Stop();
}

TEST(TcpServer, ShuttingOneConnectionDownEndsOnlyItsHandler) {
  TTcpServer server(Echo);
  ASSERT_TRUE(server.Start(0, "127.0.0.1").ok());
  auto first = ClientFrom("127.0.0.2", server.Port());
  auto second = ClientFrom("127.0.0.3", server.Port());
  // A full round trip on both connections proves that their handlers run and that Connections()
  // will list them.
  ASSERT_EQ(Ask(*first, "a"), "a");
  ASSERT_EQ(Ask(*second, "b"), "b");
  for (const auto& c : server.Connections()) {
    if (c->PeerAddress().Ip == "127.0.0.2") c->Shutdown();
  }
  std::string line;
  EXPECT_EQ(first->ReadLine(line, 5000).Status, TIoStatus::Closed);
  EXPECT_TRUE(Eventually([&] { return server.ConnectionCount() == 1; }));
  EXPECT_EQ(Ask(*second, "still here"), "still here");
}

// A thread that joins itself would wait for ever, so Stop has to notice that it was called from a
// handler and leave that join to a later call.
TEST(TcpServer, StopAskedForByAHandlerDoesNotWaitForItself) {
  TTcpServer* self = nullptr;
  std::atomic<bool> returned{false};
  TTcpServer server([&](const std::shared_ptr<TTcpConnection>& c) {
    std::string line;
    if (c->ReadLine(line, 30000).ok() && line == "stop") {
      self->Stop();  // from its own thread: shuts down without joining
      returned = true;
    } else {
      Echo(c);
    }
  });
  // Set before Start, so no handler can run while the pointer is still null.
  self = &server;
  ASSERT_TRUE(server.Start(0, "127.0.0.1").ok());
  auto other = ClientFrom("127.0.0.3", server.Port());
  auto stopper = ClientFrom("127.0.0.2", server.Port());
  // Both must be registered before the stop, so that the other client is ended as a served
  // connection.
  ASSERT_TRUE(Eventually([&] { return server.ConnectionCount() == 2; }));
  ASSERT_TRUE(stopper->WriteAll("stop\n").ok());
  ASSERT_TRUE(Eventually([&] { return returned.load(); }));
  EXPECT_FALSE(server.Active());
  std::string line;
  EXPECT_EQ(other->ReadLine(line, 5000).Status, TIoStatus::Closed);
  // Called from the test's thread, which can join the handler that asked for the first stop.
  server.Stop();  // the owner joins what is left
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

// An exception that leaves a thread's function ends the whole process, so the server has to catch
// it around the handler. The peer sees an ordinary close, and later clients are still served.
TEST(TcpServer, AHandlerThatThrowsEndsOnlyItsConnection) {
  TTcpServer server([](const std::shared_ptr<TTcpConnection>& c) {
    std::string line;
    if (c->ReadLine(line, 5000).ok() && line == "throw") throw std::runtime_error("bad data");
    c->WriteAll(line + "\n");
  });
  ASSERT_TRUE(server.Start(0, "127.0.0.1").ok());
  auto bad = ClientFrom("127.0.0.2", server.Port());
  bad->WriteAll("throw\n");
  std::string line;
  EXPECT_EQ(bad->ReadLine(line, 5000).Status, TIoStatus::Closed);
  auto good = ClientFrom("127.0.0.3", server.Port());
  EXPECT_EQ(Ask(*good, "fine"), "fine");
}

TEST(TcpServer, StartFailuresAreReported) {
  TTcpServer server(Echo);
  ASSERT_TRUE(server.Start(0, "127.0.0.1").ok());
  // A second start on a running server is refused before the port matters: even port 0, which
  // could get a free one, gives EALREADY.
  EXPECT_EQ(server.Start(0, "127.0.0.1").Errno, EALREADY);

  TTcpServer second(Echo);
  const TIoResult r = second.Start(server.Port(), "127.0.0.1");
  EXPECT_EQ(r.Status, TIoStatus::Failed);
  EXPECT_EQ(r.Errno, EADDRINUSE);
  EXPECT_FALSE(second.Active());
}

TEST(TcpServer, TheAcceptAndConnectionThreadsHaveFourMiBOfStackWhateverTheDefault) {
  // With the default lowered to 1 MiB, a thread that merely took the default could not show the
  // expected size.
  test::ScopedDefaultStackSize smaller(1024 * 1024);
  ASSERT_TRUE(smaller.Ok());
  std::atomic<size_t> accept_stack{0};
  std::atomic<size_t> connection_stack{0};
  TTcpServer server(
      [&](const std::shared_ptr<TTcpConnection>& c) {
        connection_stack = test::OwnStackSize();
        Echo(c);
      },
      [&](const TTcpConnection&) {
        accept_stack = test::OwnStackSize();
        return true;
      });
  ASSERT_TRUE(server.Start(0, "127.0.0.1").ok());
  auto client = ClientFrom("127.0.0.2", server.Port());
  EXPECT_EQ(Ask(*client, "hello"), "hello");
  // Both sizes are stored by now: the filter ran before the handler, and the handler stored its
  // own before it echoed.
  EXPECT_EQ(accept_stack.load(), kThreadStackSize);
  EXPECT_EQ(connection_stack.load(), kThreadStackSize);
}

}  // namespace
}  // namespace qv
