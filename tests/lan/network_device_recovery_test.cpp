// Recovery of a silent LAN stream against the simulated board: the silence rule, the TRYBABY
// request and its answers, the reopen with the same user slot, the planned reopen after a
// reset command, and a device destroyed while its request hangs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sim/cdc_block.h"
#include "sim/esp_report.h"
#include "tests/lan/network_device_fixture.h"

namespace qv::test {
namespace {

using sim::LanAnswer;
using sim::LanRequestKind;
using ::testing::HasSubstr;
using Names = std::vector<std::string>;

std::string EspMeasurement(uint32_t n, uint8_t user = 1) {
  sim::EspReport r;
  r.type = 0x01;
  r.flags = n;
  r.user_id = user;
  r.values = std::string(24, static_cast<char>('A' + n % 26));
  return sim::EncodeEspReport(r);
}

std::string CdcBlock(const std::string& frames, uint32_t read_ptr, uint8_t user) {
  sim::CdcBlock b;
  b.size = 64;
  b.write_ptr = sim::CdcWritePtrForUser(user);
  b.read_ptr = read_ptr;
  b.payload = frames;
  return sim::EncodeCdcBlock(b);
}

class RecoveryTest : public LanDeviceTest {
 protected:
  static constexpr uint64_t kSilenceMs = 10000;

  void SetUp() override {
    LanDeviceTest::SetUp();
    TQV_LanTimings t = FastLanTimings();
    t.AnswerTimeoutMs = 300;
    t.ResetReopenDelayEspMs = 300;
    t.ResetReopenDelayOtherMs = 100;
    SetTimings(t);
  }
  // Opens against a board of the kind that sends one report (or block) as user, read at once,
  // and then nothing; recovery is on.
  void OpenStreaming(sim::BoardKind kind, uint8_t user = 1) {
    log_.Mark();
    StartBoard(kind);
    const bool esp = kind == sim::BoardKind::Esp;
    device_->SetPeer(esp ? QV_Peer_ESP : QV_Peer_Coldfire);
    OpenOk(*device_);
    ASSERT_TRUE(board_->WaitForDataConnection(1, 3000));
    first_ =
        esp ? EspMeasurement(1, user) : CdcBlock(sim::EncodeDeviceFrame("\x01\x01"), 100, user);
    const size_t n = esp ? first_.size() : sim::EncodeDeviceFrame("\x01\x01").size();
    device_->SetLowLevelLog(true);
    ASSERT_TRUE(board_->SendData(first_));
    ASSERT_TRUE(Eventually([&] { return device_->ReceiveBuffer().Count() == n; }));
    std::string out;
    device_->DeviceRead(out, static_cast<uint32_t>(n));
    ASSERT_EQ(out.size(), n);
    ASSERT_EQ(device_->GetCFUserID(), user);
    // The data server counts what it delivers as work in progress until its parse has ended,
    // and holds off the silence meanwhile; its next read, which finds nothing, comes after.
    constexpr std::string_view kEmptyRead = ".ServerExecute: received len=0";
    const int empty_reads = log_.Plain(kEmptyRead);
    ASSERT_TRUE(Eventually([&] { return log_.Plain(kEmptyRead) > empty_reads; })) << log_.Dump();
    device_->SetLowLevelLog(false);
    device_->SetAutoRecover(true);
  }

  // One read after a silence beyond the limit.
  std::string SilentRead() {
    clock_.Jump(kSilenceMs + 1);
    std::string out;
    device_->DeviceRead(out, 1);
    return out;
  }

  // Waits until n TRYBABY requests have ended on the device's side.
  bool TriesDone(int n) {
    return Eventually([&] { return log_.Plain("TTCPThread.Execute END") >= n; }, 5000);
  }

  std::string first_;
};

TEST_F(RecoveryTest, SilenceUpToTheLimitIsNoTimeOutLongerSilenceIs) {
  OpenStreaming(sim::BoardKind::Esp);
  device_->SetAutoRecover(false);
  std::string out;
  clock_.Jump(kSilenceMs - 1000);
  device_->DeviceRead(out, 1);
  EXPECT_EQ(device_->LastError(), QV_No_Err);
  EXPECT_FALSE(device_->ReceiveTimeExceeded());

  // Without recovery the reader is told that no data comes.
  clock_.Jump(2000);
  device_->DeviceRead(out, 1);
  EXPECT_EQ(device_->LastError(), QV_HardwareFault);
  EXPECT_EQ(device_->LastErrorText(),
            "NetworkDevice does not send measurement data: Please check measurement hardware!");

  // With it, the board is asked whether it still knows this program.
  device_->SetAutoRecover(true);
  device_->DeviceRead(out, 1);
  EXPECT_EQ(device_->LastError(), QV_Err_DataTransferInterrupted);
  EXPECT_EQ(device_->LastErrorText(), "Network device: Data transfer interrupted. Please wait...");
  ASSERT_TRUE(board_->WaitForRequests(LanRequestKind::Try, 1, 3000));
  EXPECT_EQ(board_->RequestNames(), (Names{"CONNECT", "TRYBABY"}));
}

TEST_F(RecoveryTest, ABoardThatStopsInTheMiddleOfAReportIsSilent) {
  OpenStreaming(sim::BoardKind::Esp);
  ASSERT_TRUE(board_->SendData(EspMeasurement(2).substr(0, 20)));
  ASSERT_TRUE(Eventually([&] { return log_.Plain("TransmitReport too small, Length=20") == 1; }));
  clock_.Jump(kSilenceMs + 1);
  EXPECT_TRUE(device_->ReceiveTimeExceeded());
  EXPECT_EQ(log_.Errors("ReceiveTimeExceeded BUT unprocessedBytes"), 0);
}

TEST_F(RecoveryTest, TheTryAnswerDecidesBetweenWaitingAndReopening) {
  struct Case {
    const char* name;
    LanAnswer answer;
    QV_Result result;  // after the step that evaluates the answer
    const char* text;
    bool reopened;
  } cases[] = {
      {"ok", LanAnswer::Line("ok"), QV_No_Err, "", false},
      {"repeat", LanAnswer::Line("fe3"), QV_Err_RepeatRequest,
       "Network device: Data transfer interrupted (1). Please wait...", false},
      {"empty answer", LanAnswer::Line(""), QV_Err_RequestTimeout,
       "Network device: Data transfer interrupted (1). Please wait...", false},
      {"no answer", LanAnswer::Silence(), QV_Err_RequestTimeout,
       "Network device: Data transfer interrupted (1). Please wait...", false},
      {"connection closed", LanAnswer::Close(), QV_Err_RequestFailed,
       "Network device: Data transfer interrupted (1). Please wait...", false},
      {"denied", LanAnswer::Line("ab"), QV_No_Err, "", true},
      {"unknown answer", LanAnswer::Line("xy"), QV_No_Err, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenStreaming(sim::BoardKind::Esp);
    board_->Script(LanRequestKind::Try, {c.answer});
    SilentRead();
    ASSERT_TRUE(TriesDone(1)) << log_.Dump();
    SilentRead();
    EXPECT_EQ(device_->LastError(), c.result);
    EXPECT_EQ(device_->LastErrorText(), c.text);
    EXPECT_TRUE(device_->PortOpen());
    // A board that no longer knows this program holds no slot to free: no DISCONN.
    const Names expected =
        c.reopened ? Names{"CONNECT", "TRYBABY", "CONNECT"} : Names{"CONNECT", "TRYBABY"};
    EXPECT_EQ(board_->RequestNames(), expected);
    device_.reset();
    board_->Stop();
  }
}

TEST_F(RecoveryTest, TwoOkAnswersWithoutDataReopenWithTheSameUserSlot) {
  OpenStreaming(sim::BoardKind::Coldfire, /*user=*/3);
  SilentRead();
  EXPECT_EQ(device_->LastError(), QV_Err_DataTransferInterrupted);
  ASSERT_TRUE(TriesDone(1)) << log_.Dump();
  SilentRead();  // "ok": the board still knows this program
  EXPECT_EQ(device_->LastError(), QV_No_Err);
  EXPECT_EQ(log_.Plain("##### RecoverFromTCPError END, Verbindung besteht noch #####"), 1);
  SilentRead();
  EXPECT_EQ(device_->LastError(), QV_Err_DataTransferInterrupted);
  ASSERT_TRUE(TriesDone(2)) << log_.Dump();
  SilentRead();  // "ok" again, still no data: closed and opened again
  EXPECT_EQ(device_->LastError(), QV_No_Err);
  EXPECT_TRUE(device_->PortOpen());
  EXPECT_EQ(board_->RequestNames(), (Names{"CONNECT", "TRYBABY", "TRYBABY", "DISCONN", "CONNECT"}));
  const auto tries = board_->Requests(LanRequestKind::Try);
  EXPECT_EQ(tries[0].user, '2');
  const auto connects = board_->Requests(LanRequestKind::Connect);
  EXPECT_EQ(connects[0].user, ' ');
  EXPECT_EQ(connects[1].user, '2');  // user 3 again

  // The first block after the reopen continues the stream.
  ASSERT_TRUE(board_->WaitForDataConnection(2, 3000));
  const std::string frame = sim::EncodeDeviceFrame("\x01\x02");
  ASSERT_TRUE(board_->SendData(CdcBlock(frame, 100 + static_cast<uint32_t>(frame.size()), 3)));
  ASSERT_TRUE(Eventually([&] { return device_->ReceiveBuffer().Count() == frame.size(); }));
  EXPECT_EQ(log_.Plain("### CDC-Header-Block after reconnect "), 1);
  EXPECT_EQ(log_.Plain("### CDC-Header-Block fits"), 1);
}

TEST_F(RecoveryTest, AnUnansweredTryCountsUpUntilDataComesAgain) {
  OpenStreaming(sim::BoardKind::Esp);
  board_->SetDefaultAnswer(LanRequestKind::Try, LanAnswer::Silence());
  for (int count = 1; count <= 4; ++count) {
    SCOPED_TRACE(count);
    SilentRead();
    // The request is still waiting for its answer.
    SilentRead();
    EXPECT_EQ(log_.Plain("##### RecoverFromTCPError END, TryIsRunning #####"), count);
    ASSERT_TRUE(TriesDone(count)) << log_.Dump();
    SilentRead();
    EXPECT_EQ(device_->LastError(), QV_Err_RequestTimeout);
    EXPECT_EQ(device_->LastErrorText(),
              "Network device: Data transfer interrupted (" + std::to_string(count) + "). " +
                  (count > 3 ? "Please check device and network." : "Please wait..."));
  }
  EXPECT_EQ(board_->Requests(LanRequestKind::Try).size(), 4u);
  EXPECT_EQ(board_->Requests(LanRequestKind::Connect).size(), 1u);

  ASSERT_TRUE(board_->SendData(EspMeasurement(2)));
  std::string out;
  ASSERT_TRUE(Eventually([&] {
    device_->DeviceRead(out, 40);
    return !out.empty();
  }));
  EXPECT_EQ(out, EspMeasurement(2));
  EXPECT_EQ(device_->LastError(), QV_No_Err);
}

TEST_F(RecoveryTest, ADataConnectionTheBoardDroppedIsOpenedAgainAfterTheSilence) {
  OpenStreaming(sim::BoardKind::Coldfire, /*user=*/2);
  board_->DropDataConnections();
  ASSERT_TRUE(Eventually([&] { return !device_->PortOpen(); }));
  EXPECT_EQ(device_->LastError(), QV_Err_Disconnected);
  std::string out;
  device_->DeviceRead(out, 1);  // not silent long enough yet
  EXPECT_FALSE(device_->PortOpen());
  SilentRead();
  EXPECT_EQ(log_.Plain(".RecoverFromTCPError connection for measurement data already closed"), 1);
  EXPECT_TRUE(device_->PortOpen());
  EXPECT_EQ(device_->LastError(), QV_No_Err);
  EXPECT_EQ(board_->RequestNames(), (Names{"CONNECT", "DISCONN", "CONNECT"}));
  EXPECT_EQ(board_->Requests(LanRequestKind::Connect)[1].user, '1');
  EXPECT_TRUE(board_->Requests(LanRequestKind::Try).empty());
}

TEST_F(RecoveryTest, AfterAResetCommandTheDeviceIsReopenedAfterTheBoardsRestartTime) {
  struct Case {
    sim::BoardKind kind;
    const char* wait;
  } cases[] = {
      {sim::BoardKind::Esp, "TQV_BaseDevice.WaitSleep(300) finished"},
      {sim::BoardKind::Coldfire, "TQV_BaseDevice.WaitSleep(100) finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    OpenStreaming(c.kind);
    ASSERT_TRUE(device_->DeviceWrite(std::string("\x85\x50", 2)));
    ASSERT_TRUE(device_->ResetCmdSet());
    // A read that finds nothing from a board told to reset counts as a silence at once.
    ASSERT_TRUE(Eventually([&] { return log_.Errors(".ServerExecute: device resetted") > 0; }));
    EXPECT_TRUE(device_->ReceiveTimeExceeded());
    SilentRead();
    EXPECT_EQ(device_->LastError(), QV_Err_DeviceResetted);
    EXPECT_EQ(device_->LastErrorText(), "Device Resetted");
    EXPECT_EQ(board_->RequestNames(), (Names{"CONNECT", "CMD"}));
    SilentRead();
    // The restarted board holds no slot to free.
    EXPECT_EQ(board_->RequestNames(), (Names{"CONNECT", "CMD", "CONNECT"}));
    EXPECT_EQ(log_.Plain(c.wait), 1);
    EXPECT_EQ(device_->LastError(), QV_No_Err);
    EXPECT_FALSE(device_->ResetCmdSet());
    EXPECT_TRUE(device_->PortOpen());
    device_.reset();
    board_->Stop();
  }
}

// The board carried out a reset command sent over an earlier connection by the time the device
// is opened again: the new connection's quiet moments are no sign of that reset.
TEST_F(RecoveryTest, AnOpenAfterAResetCommandTakesNoQuietReadForTheReset) {
  OpenStreaming(sim::BoardKind::Esp);
  device_->SetAutoRecover(false);
  device_->SetLowLevelLog(true);
  ASSERT_TRUE(device_->DeviceWrite(std::string("\x85\x50", 2)));
  ASSERT_TRUE(device_->ResetCmdSet());
  device_->ClosePort();
  log_.Mark();
  OpenOk(*device_);
  EXPECT_FALSE(device_->ResetCmdSet());
  // The data server's reads that find nothing.
  ASSERT_TRUE(Eventually([&] { return log_.Plain(".ServerExecute: received len=0") >= 2; }));
  EXPECT_EQ(log_.Errors(".ServerExecute: device resetted"), 0);
  EXPECT_FALSE(device_->ReceiveTimeExceeded());
  std::string out;
  device_->DeviceRead(out, 1);
  EXPECT_EQ(device_->LastError(), QV_No_Err) << device_->LastErrorText();
}

TEST_F(RecoveryTest, AFailedReopenLeavesTheDeviceClosed) {
  struct Case {
    const char* name;
    std::vector<LanAnswer> connects;  // answers after the first CONNECT
    QV_Result result;
    std::string text;
    size_t connect_requests;
  } cases[] = {
      {"refused",
       {LanAnswer::Line("no")},
       QV_Err_RequestDenied,
       "Network device lost, connection closed!",
       2},
      // Four opens of four CONNECT attempts each, every one answered "busy".
      {"busy", std::vector<LanAnswer>(16, LanAnswer::Line("ta")), QV_Err_RepeatRequest,
       "failed - command execution denied", 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenStreaming(sim::BoardKind::Esp);
    board_->Script(LanRequestKind::Try, {LanAnswer::Line("ab")});
    board_->Script(LanRequestKind::Connect, c.connects);
    SilentRead();
    ASSERT_TRUE(TriesDone(1)) << log_.Dump();
    SilentRead();
    EXPECT_FALSE(device_->PortOpen());
    EXPECT_EQ(device_->LastError(), c.result);
    EXPECT_THAT(device_->LastErrorText(), HasSubstr(c.text));
    EXPECT_EQ(board_->Requests(LanRequestKind::Connect).size(), c.connect_requests);
    device_.reset();
    board_->Stop();
  }
}

TEST_F(RecoveryTest, ToolsModeNeverRecovers) {
  log_.Mark();
  StartBoard(sim::BoardKind::Esp);
  device_->SetPeer(QV_Peer_ESP);
  device_->ContextTool(true);
  OpenOk(*device_);
  device_->SetAutoRecover(true);
  const Names opened = board_->RequestNames();
  SilentRead();
  EXPECT_TRUE(device_->RecoverFromTCPError());
  EXPECT_EQ(device_->LastError(), QV_No_Err);
  EXPECT_EQ(board_->RequestNames(), opened);
  EXPECT_EQ(log_.Plain("TTCPThread"), 0);
}

TEST_F(RecoveryTest, DestroyingTheDeviceEndsAHangingTryAtOnce) {
  TempDir dir;
  const std::string hang_file = dir.File("hang");
  const std::string argv_file = dir.File("argv");
  const FakeProgram ping("ping",
                         {{"FAKE_PING_HANG_FILE", hang_file}, {"FAKE_PING_ARGV", argv_file}});
  struct Case {
    const char* name;
    bool ping_hangs;  // else the board does not answer
  } cases[] = {{"board silent", false}, {"ping hangs", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TQV_LanTimings t = FastLanTimings();
    t.AnswerTimeoutMs = 60000;
    t.PingTimeoutMs = 60000;
    SetTimings(t);
    OpenStreaming(sim::BoardKind::Esp);
    board_->SetDefaultAnswer(LanRequestKind::Try, LanAnswer::Silence());
    std::filesystem::remove(argv_file);
    if (c.ping_hangs) std::fclose(std::fopen(hang_file.c_str(), "w"));
    SilentRead();
    if (c.ping_hangs) {
      // The arguments are written before the hang file is looked at: only the hanging mark
      // tells that this ping hangs.
      ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(hang_file + ".hanging"); }));
      // Only the request's ping hangs; the close's own ping answers.
      std::filesystem::remove(hang_file);
    } else {
      ASSERT_TRUE(board_->WaitForRequests(LanRequestKind::Try, 1, 3000));
    }
    const auto start = std::chrono::steady_clock::now();
    device_.reset();
    // Far below what the request would wait for by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(board_->RequestNames().back(), "DISCONN");
    board_->Stop();
  }
}

}  // namespace
}  // namespace qv::test
