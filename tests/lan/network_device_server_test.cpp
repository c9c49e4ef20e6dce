// The local data server: its port (and one another program holds), which connection becomes
// the data connection, foreign peers, and what the board ending the data connection leads to,
// by itself or told to by a command.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "lan/tcp_socket.h"
#include "tests/lan/network_device_fixture.h"

namespace qv::test {
namespace {

using sim::LanRequestKind;
using Names = std::vector<std::string>;

// Listens on a port below the range the system hands out by itself: once given up, no other
// socket of any program takes it before the device binds it.
uint16_t HoldPortBelowTheSystemsRange(TTcpListener& listener) {
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  for (unsigned port = low / 2; port < low; ++port) {
    if (listener.Listen(static_cast<uint16_t>(port), "127.0.0.1").ok()) {
      return static_cast<uint16_t>(port);
    }
  }
  return 0;
}

class ServerTest : public LanDeviceTest {
 protected:
  // A connection to the device's data server from the given local address.
  std::unique_ptr<TTcpClient> ConnectToServer(const std::string& from) {
    auto c = std::make_unique<TTcpClient>("127.0.0.1", device_->ServerPort());
    c->SetLocalAddress(from);
    c->SetConnectTimeoutMs(2000);
    EXPECT_TRUE(c->Connect().ok());
    return c;
  }
  // Connects from the board's address and waits until the device took it as its data
  // connection.
  std::unique_ptr<TTcpClient> ConnectAsNewestBoardConnection() {
    auto c = ConnectToServer(ip_);
    const std::string peer = "Peer=" + ip_ + ":" + std::to_string(c->LocalAddress().Port) + ",";
    EXPECT_TRUE(
        Eventually([&] { return device_->DataConnectionBindingText().rfind(peer, 0) == 0; }));
    return c;
  }
  // True when the server ended the connection without a byte (a reset when it left what the
  // peer sent unread).
  static bool ClosedWithoutData(TTcpClient& c) {
    std::string bytes;
    const TIoResult r = c.ReceiveSome(bytes, 16, 2000);
    return (r.Status == TIoStatus::Closed || r.Status == TIoStatus::Failed) && bytes.empty();
  }
};

TEST_F(ServerTest, TheChosenPortIsKeptAndAnotherIsRefused) {
  StartBoard();
  EXPECT_TRUE(device_->StartServer());
  EXPECT_TRUE(device_->GetServerActive());
  const uint16_t port = device_->ServerPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(device_->GetServerAddress(), "0.0.0.0:" + std::to_string(port));
  EXPECT_EQ(
      log_.Plain(fmt::format(".StartServer Server started on port: {} = 0x{:04X}", port, port)), 1);
  device_->SetServerPort(5000);
  EXPECT_EQ(device_->ServerPort(), port);
  EXPECT_EQ(log_.Errors(".SetServerPort failed, already running"), 1);
  device_->SetServerPort(port);
  EXPECT_EQ(log_.Errors(".SetServerPort failed, already running"), 1);
  EXPECT_TRUE(device_->StartServer());
  EXPECT_TRUE(device_->StopServer());
  EXPECT_FALSE(device_->GetServerActive());
  EXPECT_TRUE(device_->StopServer());
}

TEST_F(ServerTest, AConnectionFromAnyOtherAddressIsNeverTheDataConnection) {
  StartBoard(sim::BoardKind::Esp, /*connect_back=*/false);
  // The open waits for the board; a stranger connects to the announced port instead.
  std::atomic<bool> stranger_closed{false};
  std::thread stranger([&] {
    ASSERT_TRUE(board_->WaitForRequests(LanRequestKind::Connect, 1, 5000));
    const auto connect = board_->Requests(LanRequestKind::Connect)[0];
    TTcpClient c(connect.endpoint_ip, connect.endpoint_port);
    c.SetLocalAddress("127.0.0.1");
    ASSERT_TRUE(c.Connect().ok());
    (void)c.WriteAll("ZRV2 data from a stranger");
    stranger_closed = ClosedWithoutData(c);
  });
  std::string error;
  EXPECT_FALSE(device_->OpenPort(error));
  stranger.join();
  EXPECT_TRUE(stranger_closed);
  EXPECT_EQ(device_->LastError(), QV_Err_RequestFailed);
  EXPECT_EQ(error, "No Data connection to " + ip_ + ". Please check firewall settings");
  EXPECT_EQ(log_.Errors(".ServerConnect: Peer=127.0.0.1:"), 1);
}

TEST_F(ServerTest, TheNewestBoardConnectionBecomesTheDataConnection) {
  StartBoard();
  OpenOk(*device_);
  const std::string first = device_->DataConnectionBindingText();
  auto second = ConnectAsNewestBoardConnection();

  // The first one's end now changes nothing.
  board_->DropDataConnections();
  ASSERT_TRUE(board_->WaitForNoDataConnection(2000));
  EXPECT_TRUE(
      Eventually([&] { return log_.Errors(".ServerDisconnect: not DeviceDataConnection!") == 1; }));
  EXPECT_TRUE(device_->PortOpen());
  EXPECT_TRUE(device_->GetServerActive());
  EXPECT_EQ(device_->LastError(), QV_No_Err);
  EXPECT_NE(device_->DataConnectionBindingText(), first);
}

TEST_F(ServerTest, ABoardHoldsAtMostFourConnections) {
  StartBoard();
  OpenOk(*device_);
  std::vector<std::unique_ptr<TTcpClient>> more;
  for (int i = 0; i < 4; ++i) more.push_back(ConnectAsNewestBoardConnection());
  // The board's own first connection was the oldest: it is closed, the others stay.
  EXPECT_TRUE(board_->WaitForNoDataConnection(2000));
  for (auto& c : more) EXPECT_TRUE(c->Connected());
  more.push_back(ConnectAsNewestBoardConnection());
  EXPECT_TRUE(ClosedWithoutData(*more[0]));
  EXPECT_TRUE(more[1]->Connected());
  // The one closed here no longer counts, even before its end is handled: the next
  // connection closes the oldest live one.
  more.push_back(ConnectAsNewestBoardConnection());
  EXPECT_TRUE(ClosedWithoutData(*more[1]));
  for (size_t i = 2; i < more.size(); ++i) EXPECT_TRUE(more[i]->Connected()) << i;
}

TEST_F(ServerTest, TheBoardDroppingTheDataConnectionStopsEverything) {
  struct Case {
    const char* name;
    uint8_t cf_user;
    bool reset;  // the board resets the connection instead of closing it
  };
  const Case cases[] = {
      {"closed", 2, false},
      {"closed, no user slot learnt", 255, false},
      // A reset ends the read like a close: it is no read error of the device.
      {"reset", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetMissingDisconnects().Clear();
    StartBoard();
    OpenOk(*device_);
    device_->SetCFUserID(c.cf_user);
    const uint16_t port = device_->ServerPort();
    log_.Mark();
    c.reset ? board_->ResetDataConnections() : board_->DropDataConnections();

    ASSERT_TRUE(board_->WaitForRequests(LanRequestKind::Disconnect, 1, 3000));
    EXPECT_EQ(board_->RequestNames(), (Names{"CONNECT", "DISCONN"}));
    EXPECT_TRUE(Eventually([&] { return !device_->PortOpen(); }));
    EXPECT_TRUE(Eventually([&] { return device_->LastError() == QV_Err_Disconnected; }));
    EXPECT_EQ(device_->LastErrorText(), "");
    EXPECT_EQ(log_.Errors(".ServerExecute read failed"), 0);
    if (c.cf_user == 2) {
      EXPECT_EQ(NetMissingDisconnects().Entries(),
                std::vector<std::string>{MissingDisconnectEntry(2, port)});
    } else {
      // No user slot was ever learnt: nothing to free later.
      EXPECT_TRUE(NetMissingDisconnects().Empty());
    }
    // The server is really gone: its port takes no connection any more.
    EXPECT_TRUE(Eventually([&] {
      TTcpClient probe("127.0.0.1", port);
      return !probe.Connect().ok();
    }));
    EXPECT_FALSE(device_->GetServerActive());

    // And the next open starts it again on the same port.
    OpenOk(*device_);
    EXPECT_EQ(device_->ServerPort(), port);
    device_.reset();
    board_->Stop();
  }
}

TEST_F(ServerTest, AnEndTheBoardWasToldToMakeIsNoSurprise) {
  // Both commands make the board restart: it ends the data connection and frees its user
  // slots by itself.
  struct Case {
    const char* name;
    std::string command;
    bool reset;  // the board resets the connection instead of closing it
  } cases[] = {
      {"factory partition started", std::string("\x85\x31", 2), false},
      {"partition switched", std::string("\x85\x32", 2), false},
      {"partition switched, connection reset", std::string("\x85\x32", 2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetMissingDisconnects().Clear();
    StartBoard();
    device_->SetPeer(QV_Peer_ESP);
    OpenOk(*device_);
    device_->SetCFUserID(2);
    log_.Mark();
    ASSERT_TRUE(device_->DeviceWrite(c.command));
    EXPECT_EQ(log_.Plain(".SendServerCmd: disconnect requested"), 1);
    c.reset ? board_->ResetDataConnections() : board_->DropDataConnections();

    // The device lets the connection go once its end is handled.
    ASSERT_TRUE(Eventually([&] { return device_->DataConnectionBindingText().empty(); }));
    EXPECT_EQ(log_.Plain(".ServerDisconnect: DeviceDataConnection"), 1);
    EXPECT_EQ(log_.Plain(".ServerDisconnect: unexpected"), 0);
    EXPECT_TRUE(device_->PortOpen());
    EXPECT_TRUE(device_->GetServerActive());
    EXPECT_EQ(device_->LastError(), QV_No_Err);
    EXPECT_TRUE(NetMissingDisconnects().Empty());

    // Nothing is left to free: the close sends no DISCONN.
    EXPECT_TRUE(device_->ClosePort());
    EXPECT_FALSE(device_->GetServerActive());
    EXPECT_EQ(board_->RequestNames(), (Names{"CONNECT", "CMD"}));
    EXPECT_TRUE(NetMissingDisconnects().Empty());
    device_.reset();
    board_->Stop();
  }
}

TEST_F(ServerTest, APortTakenByAnotherProgramFailsTheStartAndTheOpen) {
  StartBoard();
  TTcpListener other;
  const uint16_t port = HoldPortBelowTheSystemsRange(other);
  ASSERT_NE(port, 0);
  device_->SetServerPort(port);

  EXPECT_FALSE(device_->StartServer());
  EXPECT_EQ(device_->LastError(), QV_Err_StartServerFailed);
  EXPECT_EQ(device_->LastErrorText(), "Address already in use");
  EXPECT_EQ(log_.Errors(".StartServer.activate failed: Address already in use"), 1);
  EXPECT_FALSE(device_->GetServerActive());

  // The open fails before the board is asked for anything.
  std::string error;
  EXPECT_FALSE(device_->OpenPort(error));
  EXPECT_EQ(error, "Address already in use");
  EXPECT_EQ(device_->LastError(), QV_Err_StartServerFailed);
  EXPECT_FALSE(device_->PortOpen());
  EXPECT_EQ(board_->CommandConnections(), 0);

  // Once the port is free, the server starts on it.
  other.Close();
  ASSERT_NO_FATAL_FAILURE(OpenOk(*device_));
  EXPECT_EQ(device_->ServerPort(), port);
  const auto connects = board_->Requests(LanRequestKind::Connect);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].endpoint_port, port);
}

TEST_F(ServerTest, DestroyingAnOpenDeviceEndsEveryConnection) {
  StartBoard();
  OpenOk(*device_);
  auto extra = ConnectToServer(ip_);
  device_.reset();
  EXPECT_TRUE(ClosedWithoutData(*extra));
  EXPECT_TRUE(board_->WaitForNoDataConnection(2000));
  EXPECT_EQ(board_->RequestNames(), (Names{"CONNECT", "DISCONN"}));
}

}  // namespace
}  // namespace qv::test
