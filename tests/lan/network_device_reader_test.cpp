// The report reader over a LAN device against the simulated LAN board, as the upload engine
// uses it: the version the board greets a data connection with, commands sent while the caller
// keeps reading, a tools answer, reports split across reads or behind lost sync, and a Coldfire
// board's frames.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "devicelib/device_commands.h"
#include "devicelib/report_device.h"
#include "sim/cdc_block.h"
#include "sim/esp_report.h"
#include "sim/esp_version.h"
#include "tests/lan/network_device_fixture.h"

namespace qv::test {
namespace {

class LanReaderTest : public LanDeviceTest {
 protected:
  // An ESP board that names its version; the device opened against it.
  void OpenEsp(const sim::EspVersion& version) {
    StartBoard(sim::BoardKind::Esp);
    sim::BoardState state = core_->State();
    state.version = version;
    state.users_table = kUsersTable;
    core_->SetState(state);
    device_->SetPeer(QV_Peer_ESP);
    OpenOk(*device_);
    ASSERT_TRUE(board_->WaitForDataConnection(1, 3000));
  }

  // Calls GetReport until done holds, each text kept; false when it never did.
  bool PumpUntil(TQV_ReportDevice& reader, const std::function<bool()>& done,
                 std::vector<std::string>* texts = nullptr) {
    return Eventually([&] {
      std::string text;
      reader.GetReport(text);
      if (texts != nullptr && !text.empty()) texts->push_back(text);
      return done();
    });
  }

  const std::string kUsersTable =
      std::string("\x00\x00\x00\x01\x7F\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00", 16);
};

TEST_F(LanReaderTest, TheGreetingVersionIsReadAndAQueuedCommandGoesOutWhileTheCallerReads) {
  sim::EspVersion version;
  version.board = "J2";
  version.major = 1;
  version.minor = 31;
  version.serial = 0x0BADCAFE;
  OpenEsp(version);
  TQV_ReportDevice reader(*device_);
  ASSERT_TRUE(PumpUntil(reader, [&] { return reader.VersionReceived(); })) << log_.Dump();
  EXPECT_EQ(reader.VersionFields().FWMajor, 1);
  EXPECT_EQ(reader.VersionFields().FWMinor, 31);
  EXPECT_EQ(static_cast<uint32_t>(reader.VersionFields().FWSerialNumber), 0x0BADCAFEu);

  // Two commands in a row: the first goes out at once, the second waits in the reader's queue
  // behind the first's pacing delay and goes out only once the delay has passed while the
  // caller keeps reading. The delay is long and the clock jumps over it, so the held command is
  // seen held whatever the machine's load.
  TQV_LanTimings t = timings_;
  t.NvsDelayMs = 60000;
  SetTimings(t);
  const size_t before = core_->Commands().size();
  std::string first = NVSWriteIntegerCmd(5, 1);
  std::string second(kCmdReadConnectedUsers);
  ASSERT_EQ(reader.SendCommand(first), QV_No_Err);
  ASSERT_EQ(reader.SendCommand(second), QV_No_Err);
  EXPECT_EQ(reader.CmdCount(), 1u);
  ASSERT_TRUE(Eventually([&] { return core_->Commands().size() >= before + 1; })) << log_.Dump();
  for (int i = 0; i < 5; ++i) {
    std::string text;
    reader.GetReport(text);
  }
  EXPECT_EQ(reader.CmdCount(), 1u);
  EXPECT_EQ(core_->Commands().size(), before + 1);
  clock_.Jump(60000);
  std::vector<std::string> texts;
  ASSERT_TRUE(PumpUntil(
      reader, [&] { return reader.CmdCount() == 0 && core_->Commands().size() >= before + 2; },
      &texts))
      << log_.Dump();
  const std::vector<std::string> commands = core_->Commands();
  EXPECT_EQ(commands[before], first);
  EXPECT_EQ(commands[before + 1], second);

  // The board answers the second with its users table, as tools data.
  ASSERT_TRUE(Eventually([&] { return device_->ToolsBuffer().Count() >= 16; })) << log_.Dump();
  std::string tools;
  device_->ToolsRead(tools, 16);
  EXPECT_EQ(tools, kUsersTable);
}

TEST_F(LanReaderTest, AReportSplitAcrossReadsAndOneBehindGarbageReachTheReaderWhole) {
  sim::EspVersion version;
  version.board = "J2";
  OpenEsp(version);
  TQV_ReportDevice reader(*device_);
  ASSERT_TRUE(PumpUntil(reader, [&] { return reader.VersionReceived(); })) << log_.Dump();

  const std::string text = "Hallo Welt";
  const std::string report =
      sim::EncodeEspReport(sim::EspTextReport(sim::kEspMessage, 0x7101, text, 1));
  // Half a report, then its rest and garbage the stream skips to the next report's magic.
  ASSERT_TRUE(board_->SendData(report.substr(0, 10)));
  std::string got;
  reader.GetReport(got);
  ASSERT_TRUE(board_->SendData(report.substr(10) + "xyz" + report));
  std::vector<std::string> texts;
  ASSERT_TRUE(PumpUntil(
      reader, [&] { return texts.size() >= 3; }, &texts))
      << log_.Dump();
  // The lost sync is reported between the two, as an error message of its own.
  const std::vector<std::string> expected = {"\x71\x01" + text,
                                             "\x7F\x21"
                                             "7F21: Read error on Network. Data lost!",
                                             "\x71\x01" + text};
  EXPECT_EQ(texts, expected);
}

TEST_F(LanReaderTest, AColdfireBoardsFramesReachTheReaderOneByOneInTheirOrder) {
  // The Coldfire reader looks at the byte after each frame through the device's PeekChar.
  StartBoard(sim::BoardKind::Coldfire);
  device_->SetPeer(QV_Peer_Coldfire);
  OpenOk(*device_);
  ASSERT_TRUE(board_->WaitForDataConnection(1, 3000));
  TQV_ReportDevice reader(*device_);

  sim::CdcBlock block;
  block.write_ptr = sim::CdcWritePtrForUser(1);
  block.read_ptr = 100;
  block.payload = sim::EncodeDeviceFrame("AB") + sim::EncodeDeviceFrame("CDE");
  ASSERT_TRUE(board_->SendData(sim::EncodeCdcBlock(block)));
  std::vector<std::string> texts;
  ASSERT_TRUE(PumpUntil(
      reader, [&] { return texts.size() >= 2; }, &texts))
      << log_.Dump();
  EXPECT_EQ(texts, (std::vector<std::string>{"AB", "CDE"}));
  std::string more;
  reader.GetReport(more);
  EXPECT_EQ(more, "");
}

// The fake ping answers the board's address only while its marker file is there.
class LanReaderPingTest : public LanReaderTest {
 protected:
  TempDir markers_;
  FakeProgram ping_{"ping", {{"FAKE_PING_MARKER_DIR", markers_.Path()}}};
};

// ping's answer has several lines; the queued command's failure that quotes it is one line of
// the log, in the log's columns.
TEST_F(LanReaderPingTest, AQueuedCommandThatFailsOnAFailedPingIsOneLogLine) {
  StartBoard(sim::BoardKind::Esp);
  std::ofstream(markers_.File(ip_)).put('\n');
  device_->SetPeer(QV_Peer_ESP);
  OpenOk(*device_);
  ASSERT_TRUE(board_->WaitForDataConnection(1, 3000));
  TQV_ReportDevice reader(*device_);

  // A command the board leaves unanswered makes the next one ping first; that one waits in the
  // reader's queue behind a pacing delay, and the board stops answering ping meanwhile.
  TQV_LanTimings t = timings_;
  t.AnswerTimeoutMs = 100;
  SetTimings(t);
  board_->Script(sim::LanRequestKind::Cmd, {sim::LanAnswer::Silence()});
  std::string first = NVSWriteIntegerCmd(5, 1);
  ASSERT_EQ(reader.SendCommand(first), QV_Err_RequestTimeout);
  device_->SetDelayNextCmdMs(60000);
  std::string second(kCmdReadConnectedUsers);
  ASSERT_EQ(reader.SendCommand(second), QV_No_Err);
  ASSERT_EQ(reader.CmdCount(), 1u);
  std::filesystem::remove(markers_.File(ip_));
  clock_.Jump(60000);
  log_.Mark();
  ASSERT_TRUE(Eventually([&] {
    std::string text;
    reader.GetReport(text);
    return log_.Errors(" failed(") > 0;
  })) << log_.Dump();

  const std::string ping = "PING " + ip_ + " (" + ip_ + ") 56(84) bytes of data.  --- " + ip_ +
                           " ping statistics --- 1 packets transmitted, 0 received, 100% packet "
                           "loss, time 0ms ";
  const std::vector<std::string> lines = log_.Lines();
  int failures = 0;
  for (const std::string& line : lines) {
    ASSERT_GE(line.size(), 30u) << log_.Dump();
    EXPECT_EQ(line[12], ' ') << line;
    EXPECT_EQ(line[29], ' ') << line;
    if (line.find("packets transmitted") == std::string::npos) continue;
    if (line.find("No connection to network device " + ip_ + ": " + ping) != std::string::npos) {
      EXPECT_NE(line.find("ERROR: "), std::string::npos) << line;
      EXPECT_NE(line.find(" failed("), std::string::npos) << line;
      ++failures;
    } else {
      // The device's own line about the ping.
      EXPECT_NE(line.find(".CheckIP(" + ip_ + "): Ping failed ("), std::string::npos) << line;
    }
  }
  EXPECT_EQ(failures, 1) << log_.Dump();
}

}  // namespace
}  // namespace qv::test
