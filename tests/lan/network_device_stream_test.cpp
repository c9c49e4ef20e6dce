// The data connection's stream against the simulated LAN board over loopback: ESP reports and
// Coldfire blocks as the receive and tools buffers get them, the board kind learnt from the
// stream, lost sync, the awaited answer, a read that fails, the first block after a reopen, and
// a buffer nobody empties.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/device_commands.h"
#include "devicelib/text_utils.h"
#include "sim/cdc_block.h"
#include "sim/esp_report.h"
#include "tests/lan/network_device_fixture.h"

namespace qv::test {
namespace {

using sim::LanRequestKind;
using ::testing::HasSubstr;

// A measurement report; n makes each one different.
std::string EspMeasurement(uint32_t n, int values = 3, uint8_t user = 1) {
  sim::EspReport r;
  r.type = 0x01;
  r.flags = n;
  r.user_id = user;
  r.values = std::string(8 * values, static_cast<char>('A' + n % 26));
  return sim::EncodeEspReport(r);
}

std::string Frame(std::string_view data) {
  return sim::EncodeDeviceFrame(data);
}

// A Coldfire block whose read pointer is read_ptr and whose payload is frames.
std::string CdcBlock(const std::string& frames, uint32_t read_ptr, uint32_t flags = 0,
                     uint8_t user = 1, uint32_t size = 64) {
  sim::CdcBlock b;
  b.size = size;
  b.flags = flags;
  b.write_ptr = sim::CdcWritePtrForUser(user);
  b.read_ptr = read_ptr;
  b.payload = frames;
  return sim::EncodeCdcBlock(b);
}

class StreamTest : public LanDeviceTest {
 protected:
  // Opens against a board of the kind; the device learns the kind from the stream unless
  // known is set.
  void Open(sim::BoardKind kind, bool known = true) {
    log_.Mark();
    StartBoard(kind);
    if (known) {
      device_->SetPeer(kind == sim::BoardKind::Esp ? QV_Peer_ESP : QV_Peer_Coldfire);
    }
    OpenOk(*device_);
    ASSERT_TRUE(board_->WaitForDataConnection(1, 3000));
  }

  void Send(std::string bytes) { ASSERT_TRUE(board_->SendData(std::move(bytes))); }

  // Waits until the receive buffer holds at least n bytes, then takes everything it holds.
  std::string Received(size_t n) {
    EXPECT_TRUE(Eventually([&] { return device_->ReceiveBuffer().Count() >= n; }))
        << "held " << device_->ReceiveBuffer().Count() << " of " << n << "\n"
        << log_.Dump();
    std::string out;
    device_->ReceiveBuffer().ReadAnsiString(out, device_->ReceiveBuffer().Count());
    return out;
  }

  // Takes what the receive buffer gets until it ends with tail: a report behind lost sync comes
  // after the error report, in a write of its own.
  std::string ReceivedThrough(const std::string& tail) {
    std::string got;
    EXPECT_TRUE(Eventually([&] {
      std::string more;
      device_->ReceiveBuffer().ReadAnsiString(more, device_->ReceiveBuffer().Count());
      got += more;
      return got.size() >= tail.size() &&
             got.compare(got.size() - tail.size(), tail.size(), tail) == 0;
    })) << "got "
        << BytesToHex(got) << "\n"
        << log_.Dump();
    return got;
  }

  bool Logged(std::string_view text) {
    return Eventually([&] { return log_.Plain(text) + log_.Errors(text) > 0; });
  }
};

// ---- ESP ---------------------------------------------------------------------------------------

TEST_F(StreamTest, EspReportSplitOverTwoReadsArrivesWhole) {
  Open(sim::BoardKind::Esp);
  const std::string report = EspMeasurement(1);
  ASSERT_EQ(report.size(), 40u);
  device_->SetLowLevelLog(true);
  Send(report.substr(0, 20));
  ASSERT_TRUE(Logged("TransmitReport too small, Length=20 needed=40 -> remaining data ###"));
  // The next read that finds nothing comes after that read's parse has ended.
  log_.Mark();
  ASSERT_TRUE(Logged(".ServerExecute: received len=0"));
  EXPECT_EQ(device_->ReceiveBuffer().Count(), 0u);
  Send(report.substr(20));
  EXPECT_EQ(Received(40), report);
}

TEST_F(StreamTest, EspGarbageAfterTheFirstReportBecomesAnErrorReportBeforeTheNextGoodOne) {
  struct Case {
    const char* name;
    bool after_first_report;
  } cases[] = {{"before the first report", false}, {"after the first report", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(sim::BoardKind::Esp);
    if (c.after_first_report) {
      Send(EspMeasurement(1));
      EXPECT_EQ(Received(40), EspMeasurement(1));
    }
    // More than one search window of garbage: the first window is dropped whole.
    const std::string good = EspMeasurement(2);
    Send(std::string(300, 'g') + good);
    ASSERT_TRUE(Logged("Magic on pos=93"));
    std::string got = ReceivedThrough(good);
    if (c.after_first_report) {
      ASSERT_GT(got.size(), good.size());
      const std::string error_report = got.substr(0, got.size() - good.size());
      EXPECT_EQ(error_report.substr(0, 5), "ZRV2p");
      EXPECT_EQ(ByteAt(error_report, 6) | ByteAt(error_report, 7) << 8, 0x7F21);
      EXPECT_THAT(error_report, HasSubstr("Read error on Network. Data lost!"));
      got = got.substr(error_report.size());
    }
    EXPECT_EQ(got, good);
    device_.reset();
    board_->Stop();
  }
}

TEST_F(StreamTest, EspReportWhoseMagicEndsPastTheSearchWindowIsKept) {
  Open(sim::BoardKind::Esp);
  Send(EspMeasurement(1));
  EXPECT_EQ(Received(40), EspMeasurement(1));
  // 206 bytes of garbage: the magic starts inside the first window and ends behind it.
  Send(std::string(206, 'g') + EspMeasurement(2));
  const std::string got = ReceivedThrough(EspMeasurement(2));
  ASSERT_GE(got.size(), 40u);
  EXPECT_EQ(got.substr(got.size() - 40), EspMeasurement(2));
}

TEST_F(StreamTest, EspReportBehindGarbageThatEndsAReadWithAPartOfItsMagic) {
  Open(sim::BoardKind::Esp);
  Send(EspMeasurement(1));
  EXPECT_EQ(Received(40), EspMeasurement(1));
  const std::string next = EspMeasurement(2);
  Send(std::string(50, 'g') + next.substr(0, 2));
  ASSERT_TRUE(Logged("TransmitReport Magic Rest="));
  Send(next.substr(2));
  const std::string got = ReceivedThrough(next);
  ASSERT_GE(got.size(), 40u);
  EXPECT_EQ(got.substr(got.size() - 40), next);
}

TEST_F(StreamTest, TheBoardKindIsLearntFromTheFirstCompleteHeader) {
  struct Case {
    sim::BoardKind kind;
    std::string first;
    TQV_PeerType peer;
    std::string payload;  // what the receive buffer gets of first
  } cases[] = {
      {sim::BoardKind::Esp, EspMeasurement(1), QV_Peer_ESP, EspMeasurement(1)},
      {sim::BoardKind::Coldfire, CdcBlock(Frame("\x01\x02"), 100), QV_Peer_Coldfire,
       Frame("\x01\x02")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Open(c.kind, /*known=*/false);
    device_->SetLowLevelLog(true);
    // Ten bytes are no header: dropped, and the kind stays unknown.
    Send(c.first.substr(0, 10));
    ASSERT_TRUE(Logged(".ServerExecute: received len=10"));
    ASSERT_TRUE(Logged(".ServerExecute: 10 bytes before the first header dropped"));
    EXPECT_EQ(device_->PeerType(), QV_Peer_unknown);
    // Garbage in front of a whole header in one read: dropped up to the header.
    Send("garbage\xBF\xBFZRV" + c.first);
    EXPECT_EQ(Received(c.payload.size()), c.payload);
    EXPECT_EQ(device_->PeerType(), c.peer);
    if (c.peer == QV_Peer_ESP) {
      // The first ESP report asks the board for its hardware-feature word, on a connection of
      // its own.
      ASSERT_TRUE(board_->WaitForRequests(LanRequestKind::Cmd, 1, 3000));
      EXPECT_EQ(board_->Requests(LanRequestKind::Cmd)[0].command,
                std::string("\x85\x45\x69\x05", 4));
      EXPECT_TRUE(Logged("TTCPThread(ReadHardFeature).Execute -> ok"));
    } else {
      EXPECT_TRUE(board_->Requests(LanRequestKind::Cmd).empty());
    }
    device_.reset();
    board_->Stop();
  }
}

TEST_F(StreamTest, AReportAcrossTheBoardsRingEndYieldsToTheReportThatStartsInIt) {
  Open(sim::BoardKind::Esp);
  // The first report announces 3 values, but the board's ring wrapped after 24 of its bytes
  // and the next report starts there.
  sim::EspReport cut;
  cut.type = 0x01;
  cut.buffer_ptr = 0x1FFFE;
  cut.values = std::string(24, 'c');
  const std::string cut_bytes = sim::EncodeEspReport(cut).substr(0, 24);
  sim::EspReport next;
  next.type = 0x02;
  next.buffer_ptr = 0x4;
  next.values = std::string(16, 'n');
  const std::string next_bytes = sim::EncodeEspReport(next);
  Send(cut_bytes + next_bytes);
  EXPECT_EQ(Received(next_bytes.size()), next_bytes);
  EXPECT_EQ(log_.Errors("NetworkDevice TransmitReport on buffer limit contains second magic at "
                        "position 25"),
            1);
}

TEST_F(StreamTest, TheHardwareFeatureAnswerIsPassedOnOnlyWithOpt7019) {
  for (const bool opt7019 : {false, true}) {
    SCOPED_TRACE(opt7019);
    Open(sim::BoardKind::Esp, /*known=*/false);
    sim::BoardState state = core_->State();
    state.hard_feature = 0x12345678;
    core_->SetState(state);
    device_->SetOpt7019(opt7019);
    // The first report makes the device ask for the word; the board answers on the stream.
    Send(EspMeasurement(1));
    ASSERT_TRUE(board_->WaitForRequests(LanRequestKind::Cmd, 1, 3000));
    EXPECT_EQ(board_->Requests(LanRequestKind::Cmd)[0].command, std::string("\x85\x45\x69\x05", 4));
    ASSERT_TRUE(Eventually([&] { return device_->HardFeature32() == 0x12345678u; }));
    Send(EspMeasurement(2));
    const std::string got = Received(80);
    ASSERT_GE(got.size(), 80u);
    EXPECT_EQ(got.substr(0, 40), EspMeasurement(1));
    EXPECT_EQ(got.substr(got.size() - 40), EspMeasurement(2));
    const std::string between = got.substr(40, got.size() - 80);
    if (opt7019) {
      ASSERT_EQ(between.size(), 24u);
      EXPECT_EQ(between.substr(0, 8), std::string("ZRV2x\x01\x69\x05", 8));
      EXPECT_EQ(between.substr(17, 4), "\x78\x56\x34\x12");
    } else {
      EXPECT_EQ(between, "");
    }
    EXPECT_TRUE(Logged("NetworkDevice HardFeature Received 0x12345678"));
    EXPECT_EQ(device_->CmdResponse(), crt_none);
    EXPECT_EQ(device_->ToolsBuffer().Count(), 0u);

    // Only the awaited answer is the word: a later one, which no read asked for, is dropped.
    Send(sim::EncodeEspReport(sim::EspNvsReport('i', 5, std::string("\x01\x00\x00\x00", 4), 1)));
    EXPECT_TRUE(Logged(".ServerExecute_ESP NVS answer i5 not awaited -> dropped"));
    EXPECT_EQ(device_->ToolsBuffer().Count(), 0u);
    EXPECT_EQ(device_->HardFeature32(), 0x12345678u);
    device_.reset();
    board_->Stop();
  }
}

TEST_F(StreamTest, AHardwareFeatureRequestThatFailsAwaitsNoAnswer) {
  // A board that takes the request but never answers it on the stream.
  Open(sim::BoardKind::Coldfire, /*known=*/false);
  board_->Script(LanRequestKind::Cmd, {sim::LanAnswer::Close()});
  Send(EspMeasurement(1));
  ASSERT_TRUE(Logged("TTCPThread(ReadHardFeature).Execute END"));
  EXPECT_EQ(device_->PeerType(), QV_Peer_ESP);
  EXPECT_TRUE(
      Logged(".ReadHardFeature failed: ReadHardFeature Connected failed: TCP connection "
             "closed"));
  EXPECT_EQ(device_->CmdResponse(), crt_none);
}

TEST_F(StreamTest, ToolsDataGoesToTheToolsBufferAndTheUsersTableBecomesAReport) {
  const std::string table("\x00\x00\x00\x01\x7F\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00", 16);
  // The raw tools record of ESP boards carries its bytes without a length byte.
  sim::EspReport raw;
  raw.type = sim::kEspRawTools;
  raw.values = table;
  struct Case {
    sim::BoardKind kind;
    std::string tools;   // a tools answer carrying the table
    std::string answer;  // what the board sends after the users query; empty: its own answer
    std::string users;   // what the receive buffer gets for it
  } cases[] = {
      {sim::BoardKind::Coldfire, CdcBlock(table, 10, sim::kCdcFlagToolsData),
       CdcBlock(table, 26, sim::kCdcFlagToolsData), Frame("p0" + table)},
      {sim::BoardKind::Esp, sim::EncodeEspReport(raw), "",
       sim::EncodeEspReport(sim::EspTextReport(sim::kEspMessage, 0x7030, table, 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Open(c.kind);
    sim::BoardState state = core_->State();
    state.users_table = table;
    core_->SetState(state);
    Send(c.tools);
    ASSERT_TRUE(Eventually([&] { return device_->ToolsBuffer().Count() == 16; }));
    std::string tools;
    device_->ToolsRead(tools, 16);
    EXPECT_EQ(tools, table);
    EXPECT_EQ(device_->ReceiveBuffer().Count(), 0u);

    // Asked for the connected users, the answer also reaches the report reader.
    ASSERT_TRUE(device_->DeviceWrite(std::string("\x85\x42\x01", 3)));
    if (!c.answer.empty()) Send(c.answer);
    EXPECT_EQ(Received(c.users.size()), c.users);
    device_->ToolsRead(tools, 16);
    EXPECT_EQ(tools, table);
    device_.reset();
    board_->Stop();
  }
}

TEST_F(StreamTest, EspBufferClearedStatusDropsWhatWasHeld) {
  Open(sim::BoardKind::Esp);
  Send(EspMeasurement(1));
  ASSERT_TRUE(Eventually([&] { return device_->ReceiveBuffer().Count() == 40; }));
  Send(sim::EncodeEspReport(sim::EspStatusReport(sim::kEspStatusBufferCleared, 1)) +
       EspMeasurement(2));
  ASSERT_TRUE(Logged("### NetworkDevice TransmitReport BufferCleared ###"));
  EXPECT_TRUE(Eventually([&] { return device_->ReceiveBuffer().Count() == 40; }));
  EXPECT_TRUE(device_->TakeBufferCleared());
  EXPECT_EQ(Received(40), EspMeasurement(2));
}

TEST_F(StreamTest, ACommandThatDropsReportsKeepsWhatFollowsTheBoardsClearedMark) {
  TQV_LanTimings t = FastLanTimings();
  t.AnswerTimeoutMs = 10000;
  SetTimings(t);
  Open(sim::BoardKind::Esp);
  Send(EspMeasurement(1));
  ASSERT_TRUE(Eventually([&] { return device_->ReceiveBuffer().Count() == 40; }));

  // The board clears its buffer for the command and streams on before its answer line comes.
  board_->HoldAnswers(true);
  std::atomic<bool> written{false};
  std::thread writer([&] { written = device_->DeviceWrite(std::string("\x90\x01", 2)); });
  EXPECT_TRUE(board_->WaitForRequests(LanRequestKind::Cmd, 1, 5000));
  Send(sim::EncodeEspReport(sim::EspStatusReport(sim::kEspStatusBufferCleared, 1)) +
       EspMeasurement(2));
  EXPECT_TRUE(Logged("### NetworkDevice TransmitReport BufferCleared ###"));
  EXPECT_TRUE(Eventually([&] { return device_->ReceiveBuffer().Count() == 40; }));
  board_->HoldAnswers(false);
  writer.join();
  EXPECT_TRUE(written);

  // What came after the board's cleared mark is what the command asked for: it stays.
  EXPECT_TRUE(device_->TakeBufferCleared());
  EXPECT_EQ(Received(40), EspMeasurement(2));
}

TEST_F(StreamTest, AMeasurementConfirmsTheAwaitedInterval) {
  Open(sim::BoardKind::Esp);
  device_->SetLastCommand("\x43");
  device_->SetCmdResponse(crt_interval);
  auto measurement = [](uint8_t type) {
    sim::EspReport r;
    r.type = type;
    r.values = std::string(8, 'm');
    return sim::EncodeEspReport(r);
  };
  Send(measurement(0x02));
  EXPECT_EQ(Received(24), measurement(0x02));
  EXPECT_EQ(device_->CmdResponse(), crt_interval);
  Send(measurement(0x03));
  EXPECT_EQ(Received(24), measurement(0x03));
  // The record's data comes before the awaited state is settled.
  EXPECT_TRUE(Eventually([&] { return device_->CmdResponse() == crt_none; }));
  EXPECT_EQ(device_->ZRVReportHeader() >> 8, 0x03);
  EXPECT_TRUE(Logged(".ServerExecute_ESP ZRVMeasurement, interval ok: Cmd=43, Header=03"));
}

TEST_F(StreamTest, AStatusRecordEndsTheAwaitedAnswerUnlessAChannelOrAnNVSAnswerIsAwaited) {
  Open(sim::BoardKind::Esp);
  struct Case {
    const char* name;
    uint16_t status;
    TCmdResponseType awaited;
    TCmdResponseType after;
  } cases[] = {
      {"interval", 0x43, crt_interval, crt_none},
      {"mode", 0x43, crt_mode, crt_none},
      {"scrambler", 0x43, crt_scrambler, crt_none},
      {"phase reset", 0x43, crt_PhaseReset, crt_none},
      {"last header status", 0xEF, crt_mode, crt_none},
      {"channel", 0x43, crt_channel, crt_channel},
      {"NVS answer", 0x43, crt_readNVS, crt_readNVS},
      {"a status above the header range", 0xF0, crt_mode, crt_mode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_->SetCmdResponse(c.awaited);
    const std::string status = sim::EncodeEspReport(sim::EspStatusReport(c.status, 1));
    Send(status);
    // The record reaches the reader after its bookkeeping.
    EXPECT_EQ(Received(status.size()), status);
    EXPECT_EQ(device_->CmdResponse(), c.after);
  }
  EXPECT_TRUE(Logged(".ServerExecute_ESP TransmitReport Is7020 old: CmdResponse="));
}

// An NVS read asked again may be answered twice, and an own and a partner read of an item are
// answered alike: only the first answer of the item the open read awaits reaches the tools
// buffer, whatever status records come between; every other answer is dropped. While an answer
// of an earlier request of the item may still come, a new read of it must wait.
TEST_F(StreamTest, OnlyTheOpenReadsFirstAnswerOfItsItemIsTaken) {
  enum class Step {
    Ask,          // the read command of the case's item (again while it is awaited)
    AskRefused,   // the same, refused by the board
    Taken,        // its answer comes and reaches the tools buffer
    Dropped,      // its answer comes and is dropped
    OtherItem,    // an answer of the next item comes and is dropped
    Status,       // a 7020 status record, which ends no wait for an NVS answer
    GiveUp,       // the reader gives the awaited answer up
    Reopen,       // the port is closed and opened again
    WaitIsOver,   // the answer wait after the last request passes
    MayCome,      // an answer of an earlier request may still come: a new read must wait
    NoneMayCome,  // none may come any more
  };
  using enum Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"the read takes one answer, the other is dropped, a third is nobody's",
       {Ask, Ask, Taken, MayCome, Dropped, NoneMayCome, Dropped}},
      {"a repeat the board refused expects no answer",
       {Ask, AskRefused, Taken, NoneMayCome, Dropped}},
      {"a reopen", {Ask, Ask, Taken, Reopen, NoneMayCome, Dropped}},
      {"the answer wait is over", {Ask, Ask, Taken, MayCome, WaitIsOver, NoneMayCome, Dropped}},
      {"an answer behind a status record", {Ask, Status, Taken, NoneMayCome}},
      {"a repeat and its answer behind status records",
       {Ask, Status, Ask, Status, Taken, Status, Dropped, NoneMayCome}},
      {"an answer of another item", {Ask, OtherItem, Status, Taken}},
      {"a read given up", {Ask, Ask, GiveUp, MayCome, Dropped, Dropped, NoneMayCome}},
      {"a read given up whose answers never came",
       {Ask, GiveUp, MayCome, WaitIsOver, NoneMayCome, Ask, Taken}},
  };
  TQV_LanTimings t = timings_;
  t.NvsAnswerWaitMs = 1000;
  SetTimings(t);
  Open(sim::BoardKind::Esp);
  uint8_t index = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reads an item of its own, which the board leaves to the test to answer.
    ++index;
    const std::string read = NVSReadIntegerCmd(index, false);
    core_->SetAnswer(read, sim::CommandAnswer{.none = true});
    const auto answer_of = [](uint8_t n) {
      return sim::EncodeEspReport(sim::EspNvsReport('i', n, std::string("\x11\x22\x33\x44"), 1));
    };
    const auto drops = [&] {
      return log_.Plain("-> second answer dropped") + log_.Plain("not awaited -> dropped");
    };
    for (const Step step : c.steps) {
      switch (step) {
        case Ask:
          ASSERT_TRUE(device_->DeviceWrite(read)) << device_->LastErrorText();
          ASSERT_EQ(device_->CmdResponse(), crt_readNVS);
          break;
        case AskRefused:
          board_->Script(LanRequestKind::Cmd, {sim::LanAnswer::Line("no")});
          ASSERT_FALSE(device_->DeviceWrite(read));
          ASSERT_EQ(device_->CmdResponse(), crt_readNVS);
          break;
        case Taken:
        case Dropped:
        case OtherItem: {
          const uint32_t held = device_->ToolsBuffer().Count();
          const int dropped = drops();
          const TCmdResponseType awaited = device_->CmdResponse();
          Send(answer_of(step == OtherItem ? index + 1 : index));
          ASSERT_TRUE(Eventually([&] {
            return device_->ToolsBuffer().Count() > held || drops() > dropped;
          })) << log_.Dump();
          EXPECT_EQ(device_->ToolsBuffer().Count(), held + (step == Taken ? 4 : 0));
          // A dropped answer ends no wait.
          EXPECT_EQ(device_->CmdResponse(), step == Taken ? crt_none : awaited);
          break;
        }
        case Status: {
          const TCmdResponseType awaited = device_->CmdResponse();
          const std::string status = sim::EncodeEspReport(sim::EspStatusReport(0x3A, 1));
          Send(status);
          EXPECT_EQ(Received(status.size()), status);
          ASSERT_EQ(device_->CmdResponse(), awaited);
          break;
        }
        case GiveUp:
          device_->SetCmdResponse(crt_none);
          break;
        case Reopen: {
          const int made = board_->DataConnectionsMade();
          ASSERT_TRUE(device_->ClosePort());
          OpenOk(*device_);
          ASSERT_TRUE(board_->WaitForDataConnection(made + 1, 3000));
          break;
        }
        case WaitIsOver:
          clock_.Jump(t.NvsAnswerWaitMs + 1);
          break;
        case MayCome:
          EXPECT_TRUE(device_->NVSAnswerMayCome(read));
          EXPECT_TRUE(device_->NVSAnswerMayCome(NVSReadIntegerCmd(index, true)));
          break;
        case NoneMayCome:
          EXPECT_FALSE(device_->NVSAnswerMayCome(read));
          break;
      }
    }
    device_->SetCmdResponse(crt_none);
    std::string tools;
    device_->ToolsReadAll(tools);
  }
}

TEST_F(StreamTest, AReadErrorThatEndsNothingIsReportedAndTheStreamGoesOn) {
  Open(sim::BoardKind::Esp);
  // A socket that was never connected fails its reads (ENOTCONN) as a connection lost in some
  // other way than an end or a reset does.
  auto broken = std::make_shared<TTcpConnection>(
      TOwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
  device_->ServerExecute(broken);
  const std::string text =
      "TQV_NetworkDevice.ServerExecute read failed: Transport endpoint is not connected";
  EXPECT_EQ(device_->LastErrorText(), text);
  EXPECT_EQ(device_->LastErrorCode(), static_cast<uint32_t>(ENOTCONN));
  EXPECT_EQ(log_.Errors(text), 1);
  // The data connection is not touched.
  EXPECT_TRUE(device_->PortOpen());
  Send(EspMeasurement(1));
  EXPECT_EQ(Received(40), EspMeasurement(1));
}

TEST_F(StreamTest, OnlyTheCurrentDataConnectionFeedsTheBuffers) {
  Open(sim::BoardKind::Esp);
  Send(EspMeasurement(1));
  EXPECT_EQ(Received(40), EspMeasurement(1));
  // Half a report waits for its rest when the board connects anew.
  Send(EspMeasurement(2).substr(0, 20));
  ASSERT_TRUE(Logged("TransmitReport too small, Length=20"));
  ASSERT_TRUE(device_->StartData());
  ASSERT_TRUE(board_->WaitForDataConnection(2, 3000));
  ASSERT_TRUE(Logged(".ServerConnect: another DeviceDataConnection"));

  // The new connection's stream starts afresh: the half report is not joined to it.
  Send(EspMeasurement(3));
  EXPECT_EQ(Received(40), EspMeasurement(3));
  ASSERT_TRUE(board_->SendDataOnOldest(EspMeasurement(4)));
  ASSERT_TRUE(Logged(".ServerExecute: 40 bytes of another connection dropped"));
  Send(EspMeasurement(5));
  EXPECT_EQ(Received(40), EspMeasurement(5));
}

TEST_F(StreamTest, AFullReceiveBufferIsResetAndTheDataIsReadableAfterwards) {
  const uint32_t buffer = TQV_BaseDevice::kRemoteReceiveBufferSize;
  struct Case {
    sim::BoardKind kind;
    size_t unit;  // bytes one report or block puts into the receive buffer
    const char* held;
  } cases[] = {
      {sim::BoardKind::Esp, 208, "NetworkDevice BufferAmount=2.097.056"},
      {sim::BoardKind::Coldfire, 4096, "NetworkDevice BufferAmount=2.097.152"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Open(c.kind);
    const size_t fit = buffer / c.unit;
    std::string stream;
    for (size_t i = 0; i < fit + 3; ++i) {
      if (c.kind == sim::BoardKind::Esp) {
        stream += EspMeasurement(static_cast<uint32_t>(i), 24);
      } else {
        const std::string payload(c.unit, static_cast<char>('a' + i % 26));
        stream += CdcBlock(payload, static_cast<uint32_t>(i * c.unit), 0, 1, 4096);
      }
    }
    Send(stream);
    // Two mebibytes take a while under a sanitizer; the state is watched, not the long log.
    ASSERT_TRUE(Eventually(
        [&] {
          return device_->LastError() == QV_Err_ReceiveBufferOverflow &&
                 device_->ReceiveBuffer().Count() == 3 * c.unit;
        },
        30000))
        << device_->ReceiveBuffer().Count();
    EXPECT_EQ(log_.Errors("NetworkDevice: Receive buffer overflow, buffer cleared"), 1);
    EXPECT_EQ(log_.Errors(c.held), 1);
    EXPECT_EQ(device_->LastError(), QV_Err_ReceiveBufferOverflow);
    EXPECT_EQ(device_->LastErrorText(), "NetworkDevice: Receive buffer overflow, buffer cleared");
    // Once the reader has taken the cleared state, what came after the reset is there.
    EXPECT_TRUE(device_->TakeBufferCleared());
    std::string out;
    device_->ReceiveBuffer().ReadAnsiString(out, static_cast<uint32_t>(3 * c.unit));
    if (c.kind == sim::BoardKind::Esp) {
      EXPECT_EQ(out, stream.substr(stream.size() - 3 * c.unit));
    } else {
      EXPECT_EQ(out, std::string(c.unit, static_cast<char>('a' + fit % 26)) +
                         std::string(c.unit, static_cast<char>('a' + (fit + 1) % 26)) +
                         std::string(c.unit, static_cast<char>('a' + (fit + 2) % 26)));
    }
    device_.reset();
    board_->Stop();
  }
}

// ---- Coldfire ----------------------------------------------------------------------------------

TEST_F(StreamTest, ColdfireBadHeadersAreDroppedUpToTheNextMagic) {
  sim::CdcBlock inconsistent;
  inconsistent.size = 64;
  inconsistent.offset = 40;
  inconsistent.payload = std::string(30, 'x');  // ends behind the block area
  sim::CdcBlock too_big;
  too_big.size = TQV_BaseDevice::kRemoteReceiveBufferSize + 64;
  sim::CdcBlock whole_block_too_big;  // the area fits, with its header it does not
  whole_block_too_big.size = TQV_BaseDevice::kRemoteReceiveBufferSize;
  struct Case {
    const char* name;
    std::string bad;
  } cases[] = {
      {"payload outside the block area", sim::EncodeCdcHeader(inconsistent) + "junk"},
      {"block area beyond 2 MiB", sim::EncodeCdcHeader(too_big)},
      {"block of more than 2 MiB", sim::EncodeCdcHeader(whole_block_too_big)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(sim::BoardKind::Coldfire);
    const std::string good = Frame("\x01\x05");
    Send(c.bad + CdcBlock(good, 50));
    EXPECT_EQ(Received(good.size()), good);
    EXPECT_EQ(log_.Errors("### NetworkDevice CDC-Header-Block has bad format: ignore="), 1);
    device_.reset();
    board_->Stop();
  }
}

TEST_F(StreamTest, ColdfireBlockReceivedTwiceIsDeliveredOnce) {
  Open(sim::BoardKind::Coldfire);
  const std::string block = CdcBlock(Frame("\x01\x07"), 70);
  Send(block + block + CdcBlock(Frame("\x01\x08"), 74));
  EXPECT_EQ(Received(Frame("\x01\x07").size() + Frame("\x01\x08").size()),
            Frame("\x01\x07") + Frame("\x01\x08"));
  EXPECT_EQ(log_.Errors("### NetworkDevice: received same block -> ignore it"), 1);
}

TEST_F(StreamTest, ColdfireHeaderFlags) {
  const std::string held = Frame("\x01\x01");
  const std::string data = Frame("\x01\x02");
  struct Case {
    const char* name;
    uint32_t flags;
    bool cleared;          // what was held before is dropped
    std::string received;  // what the receive buffer holds after the block (after held)
    std::string tools;
  } cases[] = {
      {"buffer cleared (bit 0)", sim::kCdcFlagBufferCleared, true, data, ""},
      {"tools data (bit 1)", sim::kCdcFlagToolsData, false, "", data},
      {"buffer amount (bit 2)", sim::kCdcFlagBufferAmount | (0x012345u << 8), false,
       Frame(std::string("p!\x01\x23\x45", 5)) + data, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(sim::BoardKind::Coldfire);
    Send(CdcBlock(held, 20));
    ASSERT_TRUE(Eventually([&] { return device_->ReceiveBuffer().Count() == held.size(); }));
    Send(CdcBlock(data, 24, c.flags));
    const std::string marker = Frame("\x01\x09");
    Send(CdcBlock(marker, 28));
    const size_t expected = (c.cleared ? 0 : held.size()) + c.received.size() + marker.size();
    ASSERT_TRUE(Eventually([&] { return device_->ReceiveBuffer().Count() == expected; }))
        << device_->ReceiveBuffer().Count();
    EXPECT_EQ(device_->TakeBufferCleared(), c.cleared);
    EXPECT_EQ(Received(expected), (c.cleared ? "" : held) + c.received + marker);
    std::string tools;
    device_->ToolsReadAll(tools);
    EXPECT_EQ(tools, c.tools);
    device_.reset();
    board_->Stop();
  }
}

TEST_F(StreamTest, ColdfireFirstBlockAfterAReopenIsCheckedAgainstTheReadPosition) {
  const std::string first = Frame("\x01\x11");  // read pointer 1000
  const std::string next = Frame("\x01\x12");
  struct Case {
    const char* name;
    std::string block;     // the first block after the reopen
    bool split;            // it arrives in two reads
    bool cleared;          // what was held is dropped
    std::string received;  // after what was held, before the marker
    const char* error;     // error text, empty for none
  } cases[] = {
      {"continues", CdcBlock(next, 1000 + static_cast<uint32_t>(next.size())), false, false, next,
       ""},
      {"repeated", CdcBlock(first, 1000), false, false, "", ""},
      {"repeated, in two reads", CdcBlock(first, 1000), true, false, "", ""},
      {"lost", CdcBlock(next, 5000), false, true, next, "Data lost! Data transfer restarted"},
      {"lost, the board restarted", CdcBlock(next, 0x10000 + static_cast<uint32_t>(next.size())),
       false, true, next, "Data lost! Device restarted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(sim::BoardKind::Coldfire);
    Send(CdcBlock(first, 1000));
    ASSERT_TRUE(Eventually([&] { return device_->ReceiveBuffer().Count() == first.size(); }));

    // A day later: the daily reopen.
    clock_.Jump(86400001);
    std::string none;
    device_->DeviceRead(none, 200);
    ASSERT_TRUE(board_->WaitForDataConnection(2, 3000));
    ASSERT_TRUE(device_->PortOpen());
    device_->ClearLastError();

    if (c.split) {
      Send(c.block.substr(0, 40));
      ASSERT_TRUE(Logged("### NetworkDevice: too less data received, Length=40"));
      Send(c.block.substr(40));
    } else {
      Send(c.block);
    }
    // Only the first block is checked.
    const std::string marker = Frame("\x01\x13");
    Send(CdcBlock(marker, 60000));
    const size_t expected = (c.cleared ? 0 : first.size()) + c.received.size() + marker.size();
    ASSERT_TRUE(Eventually([&] { return device_->ReceiveBuffer().Count() == expected; }))
        << device_->ReceiveBuffer().Count() << "\n"
        << log_.Dump();
    EXPECT_EQ(device_->TakeBufferCleared(), c.cleared);
    EXPECT_EQ(Received(expected), (c.cleared ? "" : first) + c.received + marker);
    EXPECT_EQ(device_->LastErrorText(), c.error);
    EXPECT_EQ(device_->LastError(), *c.error ? QV_Err_Reconnected : QV_No_Err);
    EXPECT_EQ(log_.Plain("### CDC-Header-Block after requested reconnect "), 1);
    device_.reset();
    board_->Stop();
  }
}

}  // namespace
}  // namespace qv::test
