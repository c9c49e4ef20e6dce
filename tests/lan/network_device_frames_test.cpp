// Request frames, their display texts, the answer table and the device's small texts, without
// a board.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "lan/network_device.h"
#include "tests/lan/network_device_fixture.h"
#include "tests/support/byte_strings.h"
#include "tests/support/log_capture.h"

namespace qv::test {
namespace {

// Checks what the device builds and says on its own: the exact bytes of a request, the display
// text made alongside them, the result read from an answer, the list of missed disconnects, error
// texts and log lines. No connection is opened; the fixture sets the server address and port by
// hand, and both go into the frames as the endpoint. The list of missed disconnects is shared by
// the whole program, so it is cleared before use.
class FramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetMissingDisconnects().Clear();
    device_.ServerIP("127.0.0.1");
    // 0xA1F4 is port 41460. Its two bytes differ, so a swapped order shows in the frames.
    device_.SetServerPort(0xA1F4);
  }
  LogCapture log_;
  LanTestDevice device_{log_.Id(), -1, nullptr, false, "127.0.0.9", "zrv2-host"};
};

TEST_F(FramesTest, GoldenFramesForLocalEndpointAndNoUser) {
  std::string bytes;
  std::string display;
  device_.BuildRequest("CONNECT", bytes, display);
  // Seven letters, the user character (blank for no user), four address bytes, a colon, the port
  // with its high byte first and CR LF make 17 bytes. The display text writes the endpoint in hex
  // and leaves out the line end.
  EXPECT_EQ(bytes, Bytes({0x43, 0x4F, 0x4E, 0x4E, 0x45, 0x43, 0x54, 0x20, 0x7F, 0x00, 0x00, 0x01,
                          0x3A, 0xA1, 0xF4, 0x0D, 0x0A}));
  EXPECT_EQ(display, "CONNECT 7F0000013AA1F4");

  device_.BuildCmdRequest(Bytes({0x01}), bytes, display);
  // After the endpoint come a blank, a length byte and the command itself. There is no line end,
  // so the length byte alone tells where the command stops.
  EXPECT_EQ(bytes, Bytes({0x43, 0x4D, 0x44, 0x2E, 0x2E, 0x2E, 0x2E, 0x20, 0x7F, 0x00, 0x00, 0x01,
                          0x3A, 0xA1, 0xF4, 0x20, 0x01, 0x01}));
  EXPECT_EQ(display, "CMD.... 7F0000013AA1F4 0101");

  device_.BuildBlockRequest(1440, 0, false, bytes, display);
  // Length and address take four bytes each, lowest first: 1440 is 0x05A0 and goes out as A0 05 00
  // 00. The port before them keeps its high byte first.
  EXPECT_EQ(bytes, Bytes({0x42, 0x4C, 0x4B, 0x2E, 0x2E, 0x2E, 0x2E, 0x20, 0x7F, 0x00, 0x00, 0x01,
                          0x3A, 0xA1, 0xF4, 0x20, 0xA0, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(display, "BLK.... 7F0000013AA1F4 1440 0");
}

TEST_F(FramesTest, BlockRequestIsLittleEndianAndNamesEncryptedData) {
  std::string bytes;
  std::string display;
  // This address lies above 2^31, so a signed conversion would put a negative number into the
  // display text.
  device_.BuildBlockRequest(0x00100000, 0xA0B0C0D0, true, bytes, display);
  EXPECT_EQ(bytes.substr(0, 8), "BLO.... ");
  EXPECT_EQ(bytes.substr(15), Bytes({0x20, 0x00, 0x00, 0x10, 0x00, 0xD0, 0xC0, 0xB0, 0xA0}));
  EXPECT_EQ(display, "BLO.... 7F0000013AA1F4 1048576 2695938256");
}

TEST_F(FramesTest, UserCharacterComesFromTheRightUserID) {
  struct Case {
    uint8_t user_id;
    uint8_t cf_user_id;
    char connect;
    char disconnect;
  };
  // User 1 gives '0' and user 4 gives '3'; 255 stands for no user and gives a blank. CONNECT takes
  // the ID from SetUserID, DISCONN and TRYBABY the one from SetCFUserID, and the unequal pairs
  // reveal a mix-up.
  for (const Case& c : {Case{1, 4, '0', '3'}, Case{4, 1, '3', '0'}, Case{255, 2, ' ', '1'},
                        Case{2, 255, '1', ' '}}) {
    SCOPED_TRACE(static_cast<int>(c.user_id));
    device_.SetUserID(c.user_id);
    device_.SetCFUserID(c.cf_user_id);
    std::string bytes;
    std::string display;
    device_.BuildRequest("CONNECT", bytes, display);
    EXPECT_EQ(bytes[7], c.connect);
    device_.BuildRequest("DISCONN", bytes, display);
    EXPECT_EQ(bytes[7], c.disconnect);
    device_.BuildRequest("TRYBABY", bytes, display);
    EXPECT_EQ(bytes[7], c.disconnect);
    EXPECT_EQ(display.substr(0, 8), std::string("TRYBABY") + c.disconnect);
  }
}

// The server address alone decides about the endpoint: unset or with three parts it is left out,
// while port 0 is sent as two zero bytes.
TEST(Frames, WithoutAFourPartServerAddressNoEndpointIsSentButAZeroPortIs) {
  LogCapture log;
  LanTestDevice device(log.Id(), -1, nullptr, false, "127.0.0.9", "");
  std::string bytes;
  std::string display;
  device.BuildRequest("CONNECT", bytes, display);
  EXPECT_EQ(bytes, "CONNECT \r\n");
  device.BuildCmdRequest(Bytes({0x01}), bytes, display);
  EXPECT_EQ(bytes, Bytes({'C', 'M', 'D', '.', '.', '.', '.', ' ', ' ', 0x01, 0x01}));
  device.BuildBlockRequest(1, 2, false, bytes, display);
  // Seven letters, the user character and the separator make 9 bytes; length and address add 8.
  EXPECT_EQ(bytes.size(), 17u);

  device.ServerIP("127.0.0");
  device.BuildRequest("DISCONN", bytes, display);
  EXPECT_EQ(bytes.size(), 10u);

  // Before the system chose a port, the endpoint still carries port 0.
  device.ServerIP("10.1.2.3");
  device.BuildRequest("DISCONN", bytes, display);
  EXPECT_EQ(bytes.substr(8, 7), Bytes({10, 1, 2, 3, ':', 0, 0}));
}

TEST_F(FramesTest, LoginAndHiddenParametersStayOutOfTheDisplayText) {
  const std::string token = "\x31\x32\x33\x34\x35\x36\x37\x38";  // "12345678"
  std::string bytes;
  std::string display;
  device_.BuildCmdRequest(std::string("\x85\x12", 2) + token, bytes, display);
  // The length byte 0x0A counts the two command bytes and the eight of the token. The frame
  // carries the token in full, while the display text stops after the command bytes.
  EXPECT_EQ(bytes.substr(16), std::string("\x0A\x85\x12", 3) + token);
  EXPECT_EQ(display, "CMD.... 7F0000013AA1F4 0A8512...");

  // The explicit 6 keeps the zero bytes, at which a plain literal would end. With the eight bytes
  // that follow, the length is 14, shown as 0E.
  const std::string code = std::string("\x85\x26\x00\x00\x10\x00", 6) + std::string(8, '\x55');
  device_.BuildCmdRequest(code, bytes, display);
  EXPECT_NE(display.find("55555555"), std::string::npos);
  // Gives other commands the cut that the login gets without this switch.
  device_.SetHideCmdParams(true);
  device_.BuildCmdRequest(code, bytes, display);
  EXPECT_EQ(display, "CMD.... 7F0000013AA1F4 0E8526...");
}

TEST(LanAnswers, EveryAnswerGivesItsResultForEveryRequest) {
  using K = TLanRequestKind;
  struct Row {
    const char* answer;
    QV_Result connect, disconnect, cmd, block_start, block_stop;
  };
  const Row rows[] = {
      {"ok", QV_No_Err, QV_No_Err, QV_No_Err, QV_No_Err, QV_No_Err},
      {"", QV_Err_RequestTimeout, QV_Err_RequestTimeout, QV_Err_RequestTimeout,
       QV_Err_RequestTimeout, QV_Err_RequestTimeout},
      {"sv", QV_Err_AlreadyConnected, QV_Err_RequestDenied, QV_Err_RequestDenied,
       QV_Err_RequestDenied, QV_Err_RequestDenied},
      {"ta", QV_Err_RepeatRequest, QV_Err_RequestDenied, QV_Err_RequestDenied, QV_Err_RequestDenied,
       QV_Err_RequestDenied},
      {"fe", QV_Err_RepeatRequest, QV_Err_RepeatRequest, QV_Err_RepeatRequest, QV_Err_RepeatRequest,
       QV_Err_RequestDenied},
      {"fe03 busy", QV_Err_RepeatRequest, QV_Err_RepeatRequest, QV_Err_RepeatRequest,
       QV_Err_RepeatRequest, QV_Err_RequestDenied},
      {"bu", QV_Err_RequestDenied, QV_Err_RequestDenied, QV_Err_RepeatRequest, QV_Err_RepeatRequest,
       QV_Err_RequestDenied},
      {"ab", QV_TooManyUser, QV_Err_RequestDenied, QV_Err_RequestDenied, QV_Err_RequestDenied,
       QV_Err_RequestDenied},
      {"OK", QV_Err_RequestDenied, QV_Err_RequestDenied, QV_Err_RequestDenied, QV_Err_RequestDenied,
       QV_Err_RequestDenied},
      {"oka", QV_Err_RequestDenied, QV_Err_RequestDenied, QV_Err_RequestDenied,
       QV_Err_RequestDenied, QV_Err_RequestDenied},
  };
  // ok has to match exactly, so OK and oka are denials, while fe counts as a prefix and "fe03
  // busy" is still a repeat. Other answers depend on the request: ta means repeat for a CONNECT,
  // bu for a command or a block start.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.answer);
    EXPECT_EQ(LanAnswerResult(K::Connect, r.answer), r.connect);
    EXPECT_EQ(LanAnswerResult(K::Disconnect, r.answer), r.disconnect);
    // Try has no column of its own and must give the same results as a disconnect.
    EXPECT_EQ(LanAnswerResult(K::Try, r.answer), r.disconnect);
    EXPECT_EQ(LanAnswerResult(K::Cmd, r.answer), r.cmd);
    EXPECT_EQ(LanAnswerResult(K::BlockStart, r.answer), r.block_start);
    EXPECT_EQ(LanAnswerResult(K::BlockStop, r.answer), r.block_stop);
  }
}

TEST(MissingDisconnects, AUserIDMatchesOnlyItsOwnEntries) {
  NetMissingDisconnects().Clear();
  EXPECT_EQ(MissingDisconnectEntry(2, 0xA1F4), "UserID=2Port=A1F4");
  // 25 and 255 begin with the digit 2 as well, so a match that did not run up to "Port" would take
  // them too.
  NetMissingDisconnects().Add("UserID=25Port=0001");
  NetMissingDisconnects().Add(MissingDisconnectEntry(2, 0x00AB));
  NetMissingDisconnects().Add("UserID=255Port=0002");
  NetMissingDisconnects().Add(MissingDisconnectEntry(2, 0x1234));
  const auto taken = NetMissingDisconnects().TakeUser(2);
  EXPECT_EQ(taken.Taken, (std::vector<std::string>{"UserID=2Port=00AB", "UserID=2Port=1234"}));
  ASSERT_EQ(taken.Remaining.size(), 2u);
  // Before the take the list held users 25, 2, 255 and 2. The entry of 255 is now the second one
  // left and carries 2, its index in that list.
  EXPECT_EQ(taken.Remaining[1].first, 2u);
  EXPECT_EQ(NetMissingDisconnects().Entries(),
            (std::vector<std::string>{"UserID=25Port=0001", "UserID=255Port=0002"}));
  NetMissingDisconnects().Clear();
}

TEST_F(FramesTest, SmallTextsOfTheDevice) {
  // 101 and 113 are the Linux codes for an unreachable network and an unreachable host and get
  // texts of their own; 111 keeps its number and the system's text.
  EXPECT_EQ(device_.SocketError(101, "Network is unreachable"), "No connection to network");
  EXPECT_EQ(device_.SocketError(113, "No route to host"), "No connection to network device");
  EXPECT_EQ(device_.SocketError(111, "Connection refused"),
            "NetworkDevice.SocketError(111): Connection refused");
  EXPECT_EQ(log_.Errors("NetworkDevice.SocketError=111 -> NetworkDevice.SocketError(111)"), 1);

  EXPECT_EQ(device_.DeviceAddress(), "127.0.0.9:1024");
  EXPECT_EQ(device_.ToString(), "QV_Network: Device=127.0.0.9:1024, PeerType=unknown");
  device_.SetPeer(QV_Peer_ESP);
  EXPECT_EQ(device_.ToString(), "QV_Network: Device=127.0.0.9:1024, PeerType=ESP, Host=zrv2-host");
  device_.SetPeer(QV_Peer_Coldfire);
  EXPECT_EQ(device_.ToString(), "QV_Network: Device=127.0.0.9:1024, PeerType=Coldfire");
  EXPECT_EQ(device_.GetServerAddress(), "127.0.0.1:41460");
}

TEST(Frames, ThePasswordIsNeverLogged) {
  LogCapture log;
  LanTestDevice device(log.Id(), -1, nullptr, false, "127.0.0.9", "");
  device.SetCryptPassword("s3cr3t-token");
  device.SetCryptPassword("s3cr3t-token");
  device.SetCryptPassword("other-token");
  // Three calls give two lines, because setting the same password again logs nothing.
  EXPECT_EQ(log.Plain("TQV_NetworkDevice.SetCryptPassword"), 2);
  const std::string all = log.Dump();
  EXPECT_EQ(all.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(all.find("other-token"), std::string::npos);
}

// A close that throws, as a library may.
class ThrowingCloseDevice : public LanTestDevice {
 public:
  using LanTestDevice::LanTestDevice;
  // Shuts down here, while the object is still a ThrowingCloseDevice: in the base destructor the
  // virtual call would reach the base's ClosePort, which is not the one that throws.
  ~ThrowingCloseDevice() override { ShutDownDevice(); }
  bool ClosePort() override { throw std::runtime_error("close broke"); }
};

TEST(Frames, AFailingCloseDoesNotStopTheDestruction) {
  LogCapture log;
  { ThrowingCloseDevice device(log.Id(), -1, nullptr, false, "127.0.0.9", ""); }
  // The exception is caught and logged and the destruction goes on. If it left the destructor, it
  // would end the program.
  EXPECT_EQ(log.Errors("TQV_NetworkDevice.Destroy: ClosePort failed"), 1);
  EXPECT_EQ(log.Plain("TQV_NetworkDevice Destroyed"), 1);
}

TEST(Frames, SetServerPortTakesAPortOnlyWhileNoneIsSet) {
  LogCapture log;
  LanTestDevice device(log.Id(), -1, nullptr, false, "127.0.0.9", "");
  EXPECT_EQ(device.GetServerAddress(), "0.0.0.0:0");
  device.SetServerPort(43017);
  EXPECT_EQ(device.ServerPort(), 43017);
  device.SetServerPort(5000);
  // The first port stays. A different one is logged as an error and ignored, while the same one
  // again raises no error.
  EXPECT_EQ(device.ServerPort(), 43017);
  EXPECT_EQ(log.Errors(".SetServerPort failed, already running"), 1);
  device.SetServerPort(43017);
  EXPECT_EQ(log.Errors(".SetServerPort failed, already running"), 1);
  EXPECT_EQ(log.Plain(".SetServerPort: old=43017, new=5000"), 1);
  EXPECT_EQ(device.GetServerAddress(), "0.0.0.0:43017");
}

}  // namespace
}  // namespace qv::test
