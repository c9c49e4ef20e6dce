// The report reader's handler choice, command queue and command step, device-error check,
// pending typed reports and version parsers.
#include "devicelib/report_device.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "devicelib/device_info.h"
#include "devicelib/text_utils.h"
#include "tests/devicelib/report_test_records.h"
#include "tests/support/fake_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"

namespace qv::test {
namespace {

using namespace std::string_literals;
using R = TQV_ReportDevice;
using Target = FakeDevice::Target;

// A device logger and, right after it, the stream logger of the same source.
class ReportReaderTest : public ::testing::Test {
 protected:
  // Readers log under the source ID and, for the stream, under the next one. The members register
  // in declaration order, so log_ has to come directly before stream_; a logger created between
  // them would leave stream_ watching the wrong ID.
  void SetUp() override { ASSERT_EQ(stream_.Id(), log_.Id() + 1); }

  // The reader holds a reference to the device, so it goes first, before the old device is
  // replaced. The peer is stored before Reader() builds a new reader, because the constructor
  // chooses its handlers from type and peer. References returned earlier by Device() or Reader()
  // are dangling after this call.
  FakeDevice& Device(TQV_DeviceType type = QV_HID, TQV_PeerType peer = QV_Peer_ESP) {
    reader_.reset();
    dev_ = std::make_unique<FakeDevice>(type, log_.Id());
    dev_->StorePeerType(peer);
    return *dev_;
  }
  // The reader is built on first use, so a test can still arrange the device before the handlers
  // are chosen. Later calls return the same reader, with its queue, turn and version fields, until
  // Device() is called again. Without a device of its own a test gets an HID device with an ESP
  // peer.
  TQV_ReportDevice& Reader() {
    if (!dev_) Device();
    if (!reader_) reader_ = std::make_unique<TQV_ReportDevice>(*dev_);
    return *reader_;
  }
  // The assertion returns only from this helper. A refused feed marks the test as failed, but the
  // test body runs on.
  void Feed(const std::string& bytes) { ASSERT_TRUE(dev_->Feed(Target::Receive, bytes)); }

  // The order matters for destruction: reader_ goes before dev_, which it refers to, and both go
  // before the log captures and the clock they were used with.
  ScopedManualClock clock_;
  LogCapture log_;
  LogCapture stream_;
  std::unique_ptr<FakeDevice> dev_;
  std::unique_ptr<TQV_ReportDevice> reader_;
};

// ---- Creation and handler choice -----------------------------------------------------------

TEST(ReportDeviceCreate, HandlersFollowDeviceTypeAndPeer) {
  // One row of the choice: device type and peer go in, the four handler slots come out. A nullptr
  // slot means that the reader has no handler for that operation.
  struct Case {
    TQV_DeviceType type;
    TQV_PeerType peer;
    R::TTextHandler get;
    R::TTextHandler command;
    R::TStructHandler get_struct;
    R::TCommandStructHandler command_struct;
    bool ignore_format_error;
  };
  const TQV_PeerType cf = QV_Peer_Coldfire;
  const TQV_PeerType esp = QV_Peer_ESP;
  // The peer changes the choice for serial, HID and binary file devices, which are listed with
  // both peers. For a Coldfire peer the text slot gets a reader of its own, while the typed slot
  // gets UnknownGetReportStruct. A CDC device starts with the USB reader while its peer is still
  // unknown. The first format error is forgiven at the start for HID, CDC and remote devices only.
  const Case cases[] = {
      {QV_Serial, esp, &R::ESPGetReport, &R::BaseProcessCommand, &R::ESPGetReportStruct,
       &R::BaseProcessCommandStruct, false},
      {QV_Serial, cf, &R::SerialGetReport, &R::ProcessCommandSerial, &R::UnknownGetReportStruct,
       &R::BaseProcessCommandStruct, false},
      {QV_HID, esp, &R::ESPGetReport, &R::BaseProcessCommand, &R::ESPGetReportStruct,
       &R::BaseProcessCommandStruct, true},
      {QV_HID, cf, &R::USBGetReport, &R::BaseProcessCommand, &R::UnknownGetReportStruct,
       &R::BaseProcessCommandStruct, true},
      {QV_CDC, QV_Peer_unknown, &R::USBGetReport, &R::BaseProcessCommand,
       &R::UnknownGetReportStruct, &R::BaseProcessCommandStruct, true},
      {QV_Remote, esp, &R::ESPGetReport, &R::BaseProcessCommand, &R::ESPGetReportStruct,
       &R::BaseProcessCommandStruct, true},
      {QV_BinFile, esp, &R::ESPGetReport, &R::FileProcessCommand, &R::ESPGetReportStruct,
       &R::FileProcessCommandStruct, false},
      {QV_BinFile, cf, &R::FileGetBinReport, &R::FileProcessCommand, &R::UnknownGetReportStruct,
       &R::FileProcessCommandStruct, false},
      {QV_TxtFile, esp, &R::FileGetTextReport, &R::FileProcessCommand, nullptr,
       &R::FileProcessCommandStruct, false},
      {QV_TCP_Device, esp, &R::TCPGetReport, &R::BaseProcessCommand, nullptr, nullptr, false},
      {QV_TCP_Archive, cf, &R::TCPArchiveGetReport, &R::BaseProcessCommand, nullptr, nullptr,
       false},
      {QV_Simul, esp, &R::DemoGetReport, &R::DemoProcessCommand, &R::DemoGetReportStruct,
       &R::DemoProcessCommandStruct, false},
      {QV_BQWDevice, esp, nullptr, nullptr, &R::BQWGetReportStruct, &R::BaseProcessCommandStruct,
       false},
      {QV_RawFile, esp, nullptr, nullptr, nullptr, nullptr, false},
      {QV_CAN_Tarvo, esp, nullptr, nullptr, nullptr, nullptr, false},
      {QV_FPGAUSB, esp, nullptr, nullptr, nullptr, nullptr, false},
      {QV_FPGANet, cf, nullptr, nullptr, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DeviceTypeToText(c.type) + " " + PeerTypeToText(c.peer));
    // The logger ID 7 is arbitrary; it only has to come back from LoggerID() below.
    FakeDevice dev(c.type, 7);
    dev.StorePeerType(c.peer);
    TQV_ReportDevice reader(dev);
    // Member function pointers have no readable printout, so they are compared inside EXPECT_TRUE,
    // and the trace above tells which row failed.
    EXPECT_TRUE(reader.GetReportHandler() == c.get);
    EXPECT_TRUE(reader.ProcessCommandHandler() == c.command);
    EXPECT_TRUE(reader.GetReportStructHandler() == c.get_struct);
    EXPECT_TRUE(reader.ProcessCommandStructHandler() == c.command_struct);
    EXPECT_EQ(reader.IgnoreNextFormatError(), c.ignore_format_error);
    // CDC gets twice the buffer size of the other types: 0x100000 is 1 MiB, 0x80000 is 512 KiB.
    EXPECT_EQ(reader.BoardBufferSize(), c.type == QV_CDC ? 0x100000u : 0x80000u);
    EXPECT_EQ(reader.Name(), "TQV_ReportDevice[-1]");
    EXPECT_EQ(reader.LoggerID(), 7);
    EXPECT_TRUE(reader.ReportTurn());
    EXPECT_FALSE(reader.VersionReceived());
    EXPECT_FALSE(reader.ReportLog());
  }
}

// A raw file device leaves all four handler slots empty, see the table above, and calling through
// a null member pointer is undefined behaviour. Each entry point must therefore check its slot and
// answer with an error: as result and text in the text form, as an rk_Error report in the typed
// form.
TEST_F(ReportReaderTest, EmptySlotsAnswerInternalErrorInsteadOfCallingNothing) {
  Device(QV_RawFile);
  std::string text;
  EXPECT_EQ(Reader().GetReport(text), QV_DLL_internalError);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(Reader().ProcessCommand(text), QV_DLL_internalError);

  TQV_ReportStruct report;
  EXPECT_EQ(Reader().GetReportStruct(report), QV_DLL_internalError);
  EXPECT_EQ(report.Kind, rk_Error);
  EXPECT_EQ(report.Result, QV_DLL_internalError);
  // Clearing removes the error left by GetReportStruct, so that the checks below can only be met
  // by ProcessCommandStruct itself.
  ReportStructClear(report);
  Reader().ProcessCommandStruct(report);
  EXPECT_EQ(report.Kind, rk_Error);
  EXPECT_EQ(report.Result, QV_DLL_internalError);
  EXPECT_EQ(log_.Errors("TQV_ReportDevice[-1].GetReport: no handler"), 1) << log_.Dump();
  EXPECT_EQ(log_.Errors("TQV_ReportDevice[-1].ProcessCommandStruct: no handler"), 1);
}

// A CDC reader is created before the peer is known and so starts with the USB handler. The test
// changes the peer under a living reader and expects the handler to be swapped inside GetReport,
// by the same call that already delivers the first ESP message.
TEST_F(ReportReaderTest, UsbReaderHandsAnEspBoardToTheEspReader) {
  Device(QV_CDC, QV_Peer_unknown);
  // The old content shows that a call with nothing to read empties the text instead of leaving the
  // previous report in it.
  std::string text = "old";
  EXPECT_EQ(Reader().GetReport(text), QV_No_Err);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(Reader().GetReportHandler() == &R::USBGetReport);

  dev_->StorePeerType(QV_Peer_ESP);
  Feed(Message(0x7F21, "7F21: lost"));
  EXPECT_EQ(Reader().GetReport(text), QV_No_Err);
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, the 7F21 of the text would become part of the second escape.
  EXPECT_EQ(text,
            "\x7F\x21"
            "7F21: lost");
  EXPECT_TRUE(Reader().GetReportHandler() == &R::ESPGetReport);
  EXPECT_EQ(log_.Plain("TQV_ReportDevice[-1].USBGetReport umschalten auf ESP"), 1);
}

// Both calls go through the base class reference, which is all that a source sees of the reader,
// and the option has to arrive at the device behind it.
TEST_F(ReportReaderTest, SourceReachesTheDeviceThroughItsReader) {
  TSourceReportReader& source_side = Reader();
  EXPECT_EQ(source_side.DevicePeerType(), QV_Peer_ESP);
  source_side.SetDeviceOpt7019(true);
  EXPECT_TRUE(dev_->Opt7019());
}

// ---- SendCommand -----------------------------------------------------------------------------

TEST_F(ReportReaderTest, SendCommandSendsOrQueues) {
  // One state of the device at the moment of SendCommand. The command is either written at once or
  // put in the queue, and the log line has to name the reason.
  struct Case {
    const char* name;
    TQV_PeerType peer;
    std::function<void(FakeDevice&, ManualClock&)> arrange;
    bool written_now;
    std::string line;  // the log line's text after the reader's name
  };
  // A new device does not send at once, so every row that is to get past this first condition
  // switches it on.
  const auto ready = [](FakeDevice& d, ManualClock&) { d.StoreSendAtOnce(true); };
  const Case cases[] = {
      {"ready, empty queue", QV_Peer_ESP, ready, true, ".SendCommand: 850A"},
      {"device not sending at once", QV_Peer_ESP, [](FakeDevice&, ManualClock&) {}, false,
       ".SendCommand: add to CmdList=850A"},
      {"ESP delay down to 1 ms is dropped", QV_Peer_ESP,
       [](FakeDevice& d, ManualClock& c) {
         // 100 ms were set and 99 have passed, which leaves 1 ms. For an ESP peer with no response
         // awaited such a rest does not hold the command back.
         d.StoreSendAtOnce(true);
         d.SetDelayNextCmdMs(100);
         c.Advance(99);
       },
       true, ".SendCommand: 850A"},
      {"ESP delay 1 ms while a response is awaited", QV_Peer_ESP,
       [](FakeDevice& d, ManualClock& c) {
         // The same rest of 1 ms, but with a response awaited: now the delay is kept, and the
         // command is queued with the delay as the reason.
         d.StoreSendAtOnce(true);
         d.SetCmdResponse(crt_readNVS);
         d.SetDelayNextCmdMs(100);
         c.Advance(99);
       },
       false, ".SendCommand: delay cmd for 1 -> add to CmdList=850A"},
      {"ESP delay still running", QV_Peer_ESP,
       [](FakeDevice& d, ManualClock& c) {
         // 100 - 70 leaves 30 ms, too much to drop, so the command is queued and the log shows the
         // 30.
         d.StoreSendAtOnce(true);
         d.SetDelayNextCmdMs(100);
         c.Advance(70);
       },
       false, ".SendCommand: delay cmd for 30 -> add to CmdList=850A"},
      {"Coldfire answer that ends the delay missing", QV_Peer_Coldfire,
       [](FakeDevice& d, ManualClock& c) {
         // With a Coldfire peer the delay does not end by time alone. 500 ms after a delay of 100
         // ms was set, the rest is still reported as 1 ms and the command is queued.
         d.StoreSendAtOnce(true);
         d.SetDelayNextCmdMs(100);
         c.Advance(500);
       },
       false, ".SendCommand: delay cmd for 1 -> add to CmdList=850A"},
      {"response awaited", QV_Peer_ESP,
       [](FakeDevice& d, ManualClock&) {
         // No delay is set here, so the awaited response itself is the reason that gets logged.
         d.StoreSendAtOnce(true);
         d.SetCmdResponse(crt_readNVS);
       },
       false, ".SendCommand: Wait CmdResponse readNVS -> add to CmdList=850A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice& dev = Device(QV_HID, c.peer);
    c.arrange(dev, *clock_);
    log_.Mark();
    std::string command = "\x85\x0A"s;
    EXPECT_EQ(Reader().SendCommand(command), QV_No_Err);
    // The argument is also the way an error text comes back, as the failed write test shows, so on
    // success it must stay as it was.
    EXPECT_EQ(command, "\x85\x0A"s);
    EXPECT_EQ(dev.Written().size(), c.written_now ? 1u : 0u);
    EXPECT_EQ(Reader().CmdCount(), c.written_now ? 0u : 1u);
    EXPECT_EQ(log_.Plain("TQV_ReportDevice[-1]" + c.line), 1) << log_.Dump();
  }
  // The dropped ESP delay is gone from the device as well, and what was left of it (half a
  // millisecond here) passed before the command went.
  FakeDevice& dev = Device(QV_HID, QV_Peer_ESP);
  // The arrangement resembles the third row, but with a rest below a millisecond, which a count in
  // whole milliseconds cannot show. The time is therefore taken in microseconds.
  dev.StoreSendAtOnce(true);
  const uint64_t set_us = GetTickUs();
  dev.SetDelayNextCmdMs(100);
  clock_->AdvanceUs(99500);
  std::string command = "\x85\x0A"s;
  Reader().SendCommand(command);
  EXPECT_EQ(dev.GetDelayNextCmdMs(), 0);
  // 99500 us were advanced by hand; the missing 500 must come from SendCommand itself, which waits
  // out the rest before it writes.
  EXPECT_GE(GetTickUs() - set_us, 100000u);
}

// Order goes before speed: as long as older commands are queued, a new one joins the end, even if
// the device could take it at once.
TEST_F(ReportReaderTest, CommandsLeaveInTheOrderTheyWereGiven) {
  FakeDevice& dev = Device(QV_HID, QV_Peer_ESP);
  std::string a = "A", b = "B", c = "C";
  // The device does not send at once yet, so A and B are queued.
  Reader().SendCommand(a);
  Reader().SendCommand(b);
  dev.StoreSendAtOnce(true);
  Reader().SendCommand(c);  // ready now, but the queue goes first
  EXPECT_TRUE(dev.Written().empty());
  EXPECT_EQ(Reader().CmdList(), (std::vector<std::string>{"A", "B", "C"}));

  std::string text;
  // One command step writes one command, so three steps are needed to empty the queue.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Reader().BaseProcessCommand(text), QV_No_Err);
  EXPECT_EQ(dev.Written(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(Reader().CmdCount(), 0u);
}

// GetReport alternates between reading and the command step. When it has nothing to read and a
// command is queued, it gives the next turn to the command step. A command sent between those two
// calls must not overtake the queued one.
TEST_F(ReportReaderTest, CommandWaitsWhileTheReaderOwesTheCommandTurn) {
  FakeDevice& dev = Device(QV_HID, QV_Peer_ESP);
  std::string a = "A";
  Reader().SendCommand(a);
  std::string text;
  Reader().GetReport(text);  // nothing to read; the queued command gets the next turn
  EXPECT_FALSE(Reader().ReportTurn());

  dev.StoreSendAtOnce(true);
  std::string b = "B";
  Reader().SendCommand(b);
  // The 42 is the hex form of the command B.
  EXPECT_EQ(log_.Plain("TQV_ReportDevice[-1].SendCommand: Command is running -> add to CmdList=42"),
            1);
  EXPECT_EQ(Reader().GetReport(text), QV_No_Err);  // the command step
  // Only A has left: the step takes one command, B stays queued, and the turn goes back to
  // reading.
  EXPECT_EQ(dev.Written(), std::vector<std::string>{"A"});
  EXPECT_TRUE(Reader().ReportTurn());
}

// The first two bytes, 85 12, name the command and the four that follow are its parameter, here a
// password. Error texts and log lines may show the first two bytes only. If the device set an
// error, its text is returned; otherwise the reader makes up a text of its own with the shortened
// command.
TEST_F(ReportReaderTest, FailedWriteReturnsAnErrorWithOrWithoutDeviceError) {
  const std::string login = "\x85\x12\x12\x34\x56\x78"s;
  for (const bool device_sets_error : {true, false}) {
    SCOPED_TRACE(device_sets_error ? "device error" : "no device error");
    FakeDevice& dev = Device(QV_HID, QV_Peer_ESP);
    dev.StoreSendAtOnce(true);
    dev.FailNextWrites(1, device_sets_error);
    std::string command = login;
    EXPECT_EQ(Reader().SendCommand(command), QV_WriteError);
    if (device_sets_error) {
      EXPECT_EQ(command, "FakeDevice: write failed");
    } else {
      EXPECT_NE(command, login);
      EXPECT_NE(command.find("8512..."), std::string::npos) << command;
    }
    EXPECT_EQ(command.find("12345678"), std::string::npos) << "password in " << command;
    EXPECT_EQ(dev.LastError(), QV_No_Err) << "the error is taken";
    EXPECT_EQ(Reader().CmdCount(), 0u) << "a failed command is not queued again";
  }
  // Nothing was marked in this test, so the lines of both rounds are searched, including those
  // written by the successful path up to the write.
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find("12345678"), std::string::npos) << line;
  }
}

// Sending a version request resets VersionReceived, so that the answer is evaluated like a first
// one. Queuing the request is enough for that; a failed write is not, since no answer will follow
// it.
TEST_F(ReportReaderTest, VersionRequestMakesTheNextVersionCountAgain) {
  FakeDevice& dev = Device(QV_HID, QV_Peer_ESP);
  dev.StoreSendAtOnce(true);
  std::string text;
  // Brings the reader into the state that each row starts from. The assertion inside returns from
  // the lambda only.
  const auto receive_version = [&] {
    Feed(VersionMessage(kVersion114));
    Reader().GetReport(text);
    ASSERT_TRUE(Reader().VersionReceived());
  };
  struct Case {
    std::string command;
    bool send_at_once;
    bool fail_write;
    bool cleared;
  };
  // Only a command of exactly one byte, 81 or 01, is a request. The s suffix matters for the row
  // with a zero byte: without it the string would end at the zero and turn into the one-byte
  // request.
  const Case cases[] = {
      {"\x81"s, true, false, true},      {"\x01"s, true, false, true},
      {"\x01"s, false, false, true},      // only queued
      {"\x85\x81"s, true, false, false},  // a two-byte command is no version request
      {"\x81\x00"s, true, false, false}, {"\x81"s, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(BytesToHex(c.command));
    // The row that only queues leaves its command behind. In the next row it would take a turn of
    // GetReport or push the new command into the queue, so the queue is emptied first.
    Reader().DeleteCommands();
    receive_version();
    dev.StoreSendAtOnce(c.send_at_once);
    if (c.fail_write) dev.FailNextWrites(1, true);
    std::string command = c.command;
    Reader().SendCommand(command);
    EXPECT_EQ(Reader().VersionReceived(), !c.cleared);
  }
}

TEST_F(ReportReaderTest, DeleteCommandsEmptiesTheQueue) {
  Device(QV_HID, QV_Peer_ESP);
  std::string a = "A", b = "B";
  Reader().SendCommand(a);
  Reader().SendCommand(b);
  Reader().DeleteCommands();
  EXPECT_EQ(Reader().CmdCount(), 0u);
  // The number in the line is the count of commands thrown away.
  EXPECT_EQ(log_.Plain("TQV_ReportDevice[-1].DeleteCommands 2"), 1);
  log_.Mark();
  Reader().DeleteCommands();
  EXPECT_EQ(log_.Plain("DeleteCommands"), 0) << "an empty queue logs nothing";
}

// ---- Command step ----------------------------------------------------------------------------

TEST_F(ReportReaderTest, WrittenCommandReachesDeviceAndStreamLogUnlessTheDeviceLogsItItself) {
  // Whether the reader logs a written command depends on type and peer. For serial devices the
  // peer decides: logged with Coldfire, not with ESP.
  struct Case {
    TQV_DeviceType type;
    TQV_PeerType peer;
    bool logged;
  };
  const Case cases[] = {
      {QV_HID, QV_Peer_ESP, true},          {QV_CDC, QV_Peer_ESP, false},
      {QV_Remote, QV_Peer_Coldfire, false}, {QV_Serial, QV_Peer_ESP, false},
      {QV_Serial, QV_Peer_Coldfire, true},  {QV_BinFile, QV_Peer_ESP, true},
      {QV_TCP_Device, QV_Peer_ESP, true},   {QV_TCP_Archive, QV_Peer_ESP, true},
      {QV_CAN_Tarvo, QV_Peer_ESP, false},   {QV_Simul, QV_Peer_ESP, false},
  };
  for (const Case& c : cases) {
    for (const bool typed : {false, true}) {
      SCOPED_TRACE(DeviceTypeToText(c.type) + " " + PeerTypeToText(c.peer) +
                   (typed ? " typed" : " text"));
      FakeDevice& dev = Device(c.type, c.peer);
      std::string command = "\x85\x0A"s;
      // The new device does not send at once, so this only fills the queue and the write is left
      // to the command step below.
      Reader().SendCommand(command);
      log_.Mark();
      stream_.Mark();
      if (typed) {
        TQV_ReportStruct report;
        Reader().BaseProcessCommandStruct(report);
        // A typed step that wrote its command has nothing to report, so the report stays empty.
        EXPECT_EQ(report.Kind, rk_None);
      } else {
        std::string text;
        EXPECT_EQ(Reader().BaseProcessCommand(text), QV_No_Err);
      }
      EXPECT_EQ(dev.Written(), std::vector<std::string>{"\x85\x0A"s});
      // The command goes to both loggers or to neither; the second one is the logger with the next
      // ID.
      EXPECT_EQ(log_.Plain("{850A}"), c.logged ? 1 : 0) << log_.Dump();
      EXPECT_EQ(stream_.Plain("{850A}"), c.logged ? 1 : 0) << stream_.Dump();
    }
  }
}

// While an NVS answer is awaited, the command step sends nothing from the queue. After the time
// limit it looks at the device's last command: if that was a read it is sent again and the wait
// goes on, otherwise the wait is ended so that the queue can move later.
TEST_F(ReportReaderTest, MissingNVSAnswerRepeatsTheReadOrGivesUpTheWait) {
  struct Case {
    bool typed;
    std::string last;
    bool repeated;
  };
  // 85 45 and 85 47 are accepted for a repeat, whatever parameters follow. 85 10 is not, and so
  // its wait is given up.
  const Case cases[] = {
      {false, "\x85\x45\x05"s, true}, {false, "\x85\x47\x01\x02"s, true},
      {false, "\x85\x10"s, false},    {true, "\x85\x45\x05"s, true},
      {true, "\x85\x10"s, false},
  };
  for (const Case& c : cases) {
    const std::string op = c.typed ? "BaseProcessCommandStruct" : "BaseProcessCommand";
    SCOPED_TRACE(op + " " + BytesToHex(c.last));
    FakeDevice& dev = Device(QV_HID, QV_Peer_ESP);
    log_.Mark();
    // Writing directly to the device makes this its last command without using the reader's queue.
    // ClearWritten then empties the record, so that anything found in it later is a repeat.
    ASSERT_TRUE(dev.DeviceWrite(c.last));
    dev.ClearWritten();
    dev.SetCmdResponse(crt_readNVS);
    std::string queued = "Q";
    Reader().SendCommand(queued);
    const auto step = [&] {
      if (c.typed) {
        TQV_ReportStruct report;
        Reader().BaseProcessCommandStruct(report);
      } else {
        std::string text;
        Reader().BaseProcessCommand(text);
      }
    };
    // The limit is 500 ms in the typed step and 600 ms in the text step, and it must be exceeded:
    // at 600 the step still waits, at 601 it acts. The clock runs on from row to row, so the wait
    // is counted from the set-up of this row.
    clock_->Advance(c.typed ? 500 : 600);
    step();
    EXPECT_TRUE(dev.Written().empty()) << "the limit itself is no time-out yet";
    EXPECT_EQ(log_.Plain("TQV_ReportDevice[-1]." + op + ": Wait CmdResponse readNVS"), 1);

    log_.Mark();
    clock_->Advance(1);
    step();
    EXPECT_EQ(log_.Errors("TQV_ReportDevice[-1]." + op +
                          " NVS missing, last command=" + BytesToHex(c.last)),
              1)
        << log_.Dump();
    if (c.repeated) {
      EXPECT_EQ(dev.Written(), std::vector<std::string>{c.last});
      EXPECT_EQ(log_.Plain("TQV_ReportDevice[-1]." + op + " repeat last command"), 1);
      // After a repeat the wait stays in force, because the answer is still due.
      EXPECT_EQ(dev.CmdResponse(), crt_readNVS);
    } else {
      EXPECT_TRUE(dev.Written().empty());
      EXPECT_EQ(log_.Errors("TQV_ReportDevice[-1]." + op + " invalid last command -> ignore"), 1);
      EXPECT_EQ(dev.CmdResponse(), crt_none);
    }
    // Even the step that gives up the wait writes nothing from the queue; Q has to wait for a
    // later step.
    EXPECT_EQ(Reader().CmdList(), std::vector<std::string>{"Q"}) << "the queue waits";
    EXPECT_TRUE(Reader().ReportTurn());
  }
}

// A transport may hold the repeat until the earlier answer came, so the device's last command
// stays the first request: the reader asks again once per wait, not on every step.
TEST_F(ReportReaderTest, AMissingNVSAnswerIsAskedForAgainOncePerWaitWhileTheRepeatIsHeld) {
  // The typed and the text step have separate limits, so the same timeline is run with each of
  // them, scaled by its own wait.
  for (const bool typed : {false, true}) {
    const std::string op = typed ? "BaseProcessCommandStruct" : "BaseProcessCommand";
    const uint64_t wait = typed ? 500 : 600;
    SCOPED_TRACE(op);
    FakeDevice& dev = Device(QV_HID, QV_Peer_ESP);
    const std::string read = "\x85\x45\x05"s;
    ASSERT_TRUE(dev.DeviceWrite(read));
    dev.ClearWritten();
    dev.SetCmdResponse(crt_readNVS);
    dev.SetHoldsWrites(true);
    const auto step = [&] {
      if (typed) {
        TQV_ReportStruct report;
        Reader().BaseProcessCommandStruct(report);
      } else {
        std::string text;
        Reader().BaseProcessCommand(text);
      }
    };
    // Traced with a wait of 600: 601 ms give the first repeat. After it 1 + 300 + 299 = 600 ms
    // pass without another one, and 1 ms more gives the second. The next step after 1 ms stays
    // quiet, and 601 ms later the third follows. The time must count from the last repeat, not
    // from the first request, or each step after the first 601 ms would ask again.
    const struct {
      uint64_t advance;
      size_t repeats;
    } steps[] = {
        {wait + 1, 1},  // the first repeat
        {1, 1},
        {wait / 2, 1},
        {wait / 2 - 1, 1},  // the limit since the repeat is no time-out yet
        {1, 2},
        {1, 2},
        {wait + 1, 3},
    };
    for (const auto& s : steps) {
      clock_->Advance(s.advance);
      step();
      EXPECT_EQ(dev.Written().size(), s.repeats) << "after " << s.advance << " ms more";
    }
    for (const std::string& w : dev.Written()) EXPECT_EQ(w, read);
  }
}

// The counterpart of the failed SendCommand for commands that leave the queue later. Both forms
// must return the same result and text, and the log must show only the first two bytes of the
// command.
TEST_F(ReportReaderTest, FailedWriteInTheCommandStepIsReportedWithoutTheParameters) {
  const std::string login = "\x85\x12\x12\x34\x56\x78"s;
  struct Case {
    bool typed;
    bool device_sets_error;
  };
  for (const Case c :
       {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
    const std::string op = c.typed ? "BaseProcessCommandStruct" : "BaseProcessCommand";
    SCOPED_TRACE(op + (c.device_sets_error ? " device error" : " no device error"));
    FakeDevice& dev = Device(QV_HID, QV_Peer_ESP);
    std::string command = login;
    // Only queued, as the new device does not send at once. The prepared write failure is
    // therefore met by the command step and not by SendCommand.
    Reader().SendCommand(command);
    dev.FailNextWrites(1, c.device_sets_error);
    log_.Mark();
    // Both forms are brought to one result and one text here, so that the checks below serve for
    // either.
    QV_Result result = QV_No_Err;
    std::string text;
    if (c.typed) {
      TQV_ReportStruct report;
      Reader().BaseProcessCommandStruct(report);
      ASSERT_EQ(report.Kind, rk_Error);
      result = report.Result;
      text = ReportStructErrorText(report);
    } else {
      result = Reader().BaseProcessCommand(text);
    }
    EXPECT_EQ(result, QV_WriteError);
    if (c.device_sets_error) {
      EXPECT_EQ(text, "FakeDevice: write failed");
    }
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(log_.Plain("TQV_ReportDevice[-1]." + op + ": cmd=8512..."), 1) << log_.Dump();
    // The error line ends with the same text that the caller receives.
    EXPECT_EQ(log_.Errors("TQV_ReportDevice[-1]." + op + ": 8512... failed(QV_WriteError)=" + text),
              1)
        << log_.Dump();
    for (const std::string& line : log_.Lines()) {
      EXPECT_EQ(line.find("12345678"), std::string::npos) << line;
    }
    EXPECT_EQ(text.find("12345678"), std::string::npos);
    // The command was taken from the queue before the write failed and is not put back, so it is
    // not tried again.
    EXPECT_EQ(Reader().CmdCount(), 0u);
  }
}

// ---- Device error ----------------------------------------------------------------------------

TEST_F(ReportReaderTest, DeviceErrorIsTakenOnceAndOverflowOrReconnectForgiveTheNextFormatError) {
  // The first two results mean that bytes may have been lost, so the next frame can be damaged
  // without a new fault. The other three leave format errors reportable.
  const QV_Result results[] = {QV_Err_ReceiveBufferOverflow, QV_Err_Reconnected,
                               QV_DeviceNotConnected, QV_No_Err_Recovered, QV_System_Err};
  for (const QV_Result r : results) {
    SCOPED_TRACE(ResultToText(r));
    FakeDevice& dev = Device(QV_TCP_Device, QV_Peer_ESP);
    // A TCP device is used because its reader starts without forgiveness. With HID the flag would
    // be set from the start and the check below would prove nothing.
    ASSERT_FALSE(Reader().IgnoreNextFormatError());
    dev.SetLastError(r, 5, "device says so");
    std::string text = "before";
    EXPECT_EQ(Reader().CheckDeviceError(text), r);
    EXPECT_EQ(text, "device says so");
    EXPECT_EQ(dev.LastError(), QV_No_Err);
    EXPECT_EQ(dev.LastErrorText(), "");
    EXPECT_EQ(Reader().IgnoreNextFormatError(),
              r == QV_Err_ReceiveBufferOverflow || r == QV_Err_Reconnected);
    text = "kept";
    // The first call took the error from the device. The second one finds none and must leave the
    // text alone.
    EXPECT_EQ(Reader().CheckDeviceError(text), QV_No_Err);
    EXPECT_EQ(text, "kept");
  }
}

// ---- Pending typed reports -------------------------------------------------------------------

TEST_F(ReportReaderTest, PendingReportsKeepSixteenInOrderAndRefuseMore) {
  // The header serves as a serial number, so that the order can be checked when the reports are
  // taken out again.
  TQV_ReportStruct report;
  for (uint16_t i = 1; i <= 16; ++i) {
    ReportStructSetMessage(report, i, 0, "");
    EXPECT_TRUE(Reader().PutReportStruct(report));
  }
  ReportStructSetMessage(report, 17, 0, "");
  EXPECT_FALSE(Reader().PutReportStruct(report));
  EXPECT_EQ(log_.Errors("TQV_ReportDevice[-1].PutReportStruct"), 1);
  EXPECT_EQ(Reader().PendingReportCount(), 16u);
  // Reading back 1 to 16 also shows that the refused report 17 did not overwrite the oldest one.
  for (uint16_t i = 1; i <= 16; ++i) {
    Reader().TakeReportStruct(report);
    EXPECT_EQ(report.Header, i);
  }
  Reader().TakeReportStruct(report);
  EXPECT_EQ(report.Kind, rk_None) << "an empty ring gives a cleared report";
}

TEST_F(ReportReaderTest, PendingReportsStayInOrderAcrossTheWrap) {
  TQV_ReportStruct report;
  uint16_t next_in = 1, next_out = 1;
  // Each round puts in five and takes out four, so one more stays behind every time. In the
  // twelfth round 11 + 5 = 16 reports are held, exactly the capacity, and 12 remain. The 60
  // reports put in take the ring of 16 past its end several times.
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 5; ++i) {
      ReportStructSetMessage(report, next_in++, 0, "");
      ASSERT_TRUE(Reader().PutReportStruct(report));
    }
    for (int i = 0; i < 4; ++i) {
      Reader().TakeReportStruct(report);
      ASSERT_EQ(report.Header, next_out++);
    }
  }
  EXPECT_EQ(Reader().PendingReportCount(), 12u);
}

// ---- Version parsers -------------------------------------------------------------------------

std::string P01(std::string_view text) {
  // The two header bytes of a version report, 70 hex (the letter p) and 01, in front of its text.
  // Recorded text reports show the same header as the four digits 7001.
  return "p\x01"s + std::string(text);
}

TEST_F(ReportReaderTest, EspVersionReportFillsTheFieldsAndTheDevice) {
  FakeDevice& dev = Device(QV_HID, QV_Peer_ESP);
  // The hardware feature is not taken from the ESP version text: the fields copy what the device
  // already has.
  dev.SetHardFeature(0x1234);
  ASSERT_TRUE(Reader().ESPExtractFirmware(P01(kVersion114)));
  const TQV_VersionFields& v = Reader().VersionFields();
  EXPECT_EQ(v.VersionString, kVersion114);
  EXPECT_EQ(v.HardFeatureString, "HRX3");
  EXPECT_EQ(v.FWHardFeature, 0x1234);
  EXPECT_EQ(v.FWSerialNumber, 0x1A2B3C4D);
  EXPECT_EQ(v.FWUserID, 1);
  EXPECT_EQ(v.FWString, "W2-1.14_2025-07-21");
  EXPECT_EQ(v.FWMajor, 1);
  EXPECT_EQ(v.FWMinor, 14);
  // Major times 100 plus minor: 1 * 100 + 14.
  EXPECT_EQ(v.FWVersionNumber, 114);
  EXPECT_EQ(v.FWVersionText, "1.14");
  EXPECT_EQ(v.FWDate, "2025-07-21");
  EXPECT_EQ(v.FPGAText, "210315.01");
  EXPECT_EQ(v.FWIPText, "192.168.1.20");

  EXPECT_EQ(dev.GetCFUserID(), 1);
  EXPECT_EQ(dev.ESPFirmwareMajor(), 1);
  EXPECT_EQ(dev.ESPFirmwareMinor(), 14);
  EXPECT_EQ(dev.FirmwareVersionNumber(), 114);
  EXPECT_EQ(dev.IsNewESPFirmware(), 1);
  EXPECT_EQ(dev.FPGAVersion(), "210315.01");
  EXPECT_TRUE(dev.IsHRX());
  EXPECT_EQ(dev.SerialNumberValue(), 0x1A2B3C4D);
  // An assertion, since the next line dereferences the optional.
  ASSERT_TRUE(dev.GetDeviceInfo().has_value());
  EXPECT_EQ(dev.GetDeviceInfo()->IPText(), "192.168.1.20");
  EXPECT_TRUE(Reader().ESPState().FZRVMeasIntervalEnd);
  EXPECT_EQ(log_.Plain("TQV_ReportDevice[-1].ESPExtractFirmware -> FlagVersion=1"), 1);
  EXPECT_EQ(log_.Plain("TQV_ReportDevice[-1].ESPExtractFirmware -> FZRVMeasIntervalEnd"), 1);
  EXPECT_EQ(log_.Plain("TQV_ReportDevice[-1].ESPExtractFirmware set IP in DeviceInfo="), 1);
}

TEST_F(ReportReaderTest, EspVersionReportTable) {
  // What one payload must leave in the fields. The marks for missing values are -1 for version and
  // serial number, 255 for the user and an empty text for the rest. A report can fill some fields
  // and still not count.
  struct Case {
    std::string payload;
    bool counts;
    int32_t number;
    int32_t serial;
    uint8_t user;
    std::string fpga;
    std::string ip;
    const char* error;  // an error line that must be written, or nullptr
  };
  // A valid firmware part, for the rows that are about one of the other parts.
  const std::string fw = " / FW: W2-1.14_2025-07-21";
  // A report counts once major and minor are both valid; faults in serial number, user, HW or IP
  // only leave that field empty. With minor x4 the number stays at 1 * 100 = 100 but does not
  // count. For 21474836.48 the major still fits, as 2147483600, but adding 48 gives 2147483648,
  // one above the int32 maximum, so the minor is blamed. Serial FFFFFFFF equals -1 as int32 and so
  // means none, without an error. User 256 does not fit in a byte. HW and IP need their prefixes.
  const Case cases[] = {
      {P01("HRX3 / 1A2B3C4D 1"), false, -1, 0x1A2B3C4D, 1, "", "", nullptr},
      {P01("HRX3"), false, -1, -1, 255, "", "", nullptr},
      {P01("   \r\n"), false, -1, -1, 255, "", "", "ESPExtractFirmware: empty VersionString"},
      {P01("HRX3 / 1A2B3C4D 1 / W2-1.14_2025"), false, -1, 0x1A2B3C4D, 1, "", "",
       "ESPExtractFirmware invalid FW=W2-1.14_2025"},
      {P01("HRX3 / 1 1 / FW: W2-x.14_d"), false, -1, 1, 1, "", "",
       "ESPExtractFirmware: invalid major=x"},
      {P01("HRX3 / 1 1 / FW: W2-1.x4_d"), false, 100, 1, 1, "", "",
       "ESPExtractFirmware: invalid minor=x4_d"},
      // A major or minor too large for the version number gives no version number.
      {P01("HRX3 / 1 1 / FW: W2-99999999.14_d"), false, -1, 1, 1, "", "",
       "ESPExtractFirmware: invalid major=99999999"},
      {P01("HRX3 / 1 1 / FW: W2-99999999999.14_d"), false, -1, 1, 1, "", "",
       "ESPExtractFirmware: invalid major=99999999999"},
      {P01("HRX3 / 1 1 / FW: W2-1.99999999999_d"), false, -1, 1, 1, "", "",
       "ESPExtractFirmware: invalid minor=99999999999_d"},
      {P01("HRX3 / 1 1 / FW: W2-21474836.48_d"), false, -1, 1, 1, "", "",
       "ESPExtractFirmware: invalid minor=48_d"},
      {P01("HRX3 / FFFFFFFF 1" + fw), true, 114, -1, 1, "", "", nullptr},
      {P01("HRX3 / 1A2B3C4Z 1" + fw), true, 114, -1, 1, "", "",
       "ESPExtractFirmware invalid SerialNumber=1A2B3C4Z"},
      {P01("HRX3 / 1A2B3C4D 256" + fw), true, 114, 0x1A2B3C4D, 255, "", "",
       "ESPExtractFirmware invalid UserID=256"},
      {P01("HRX3 / 1A2B3C4D" + fw), true, 114, 0x1A2B3C4D, 255, "", "",
       "ESPExtractFirmware invalid UserID="},
      {P01("HRX3 / 1A2B3C4D 1" + fw + " / 210315.01"), true, 114, 0x1A2B3C4D, 1, "", "",
       "ESPExtractFirmware invalid HW=210315.01"},
      {P01("HRX3 / 1A2B3C4D 1" + fw + " / HW: 210315.01 / IP: 1401A8ZZ"), true, 114, 0x1A2B3C4D, 1,
       "210315.01", "", "ESPExtractFirmware invalid IP=IP: 1401A8ZZ"},
      {P01("HRX3 / 1A2B3C4D 1" + fw + " / HW: 210315.01 / 1401A8C0"), true, 114, 0x1A2B3C4D, 1,
       "210315.01", "", "ESPExtractFirmware invalid IP=1401A8C0"},
      {P01("  HRX3 / 1A2B3C4D 1" + fw + " / HW:  210315.01 \r\n\0"s), true, 114, 0x1A2B3C4D, 1,
       "210315.01", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(BytesToHex(c.payload));
    Device(QV_HID, QV_Peer_ESP);
    EXPECT_EQ(Reader().ESPExtractFirmware(c.payload), c.counts);
    const TQV_VersionFields& v = Reader().VersionFields();
    EXPECT_EQ(v.FWVersionNumber, c.number);
    EXPECT_EQ(v.FWSerialNumber, c.serial);
    EXPECT_EQ(v.FWUserID, c.user);
    EXPECT_EQ(v.FPGAText, c.fpga);
    EXPECT_EQ(v.FWIPText, c.ip);
    if (c.error) {
      EXPECT_EQ(log_.Errors(c.error), 1) << log_.Dump();
    }
    // Only a counted version reaches the device, and only a real serial number and user.
    EXPECT_EQ(dev_->FirmwareVersionNumber(), c.counts ? c.number : 0);
    EXPECT_EQ(dev_->SerialNumberValue(), c.counts ? c.serial : -1);
    EXPECT_EQ(dev_->GetCFUserID(), c.counts ? c.user : 255);
    // The next row counts its error lines from here. Several rows expect similar texts, which
    // would otherwise add up.
    log_.Mark();
  }
}

TEST_F(ReportReaderTest, EspVersionSetsTheIntervalEndFromVersionOnePointEleven) {
  // The two versions lie on either side of the limit, one without the flag and one with it.
  for (const auto& [text, end] : {std::pair{kVersion110, false}, std::pair{kVersion112, true}}) {
    Device(QV_HID, QV_Peer_ESP);
    ASSERT_TRUE(Reader().ESPExtractFirmware(P01(text)));
    EXPECT_EQ(Reader().ESPState().FZRVMeasIntervalEnd, end) << text;
  }
}

// A good version first, then reports the parsers must refuse by their header: a wrong first byte,
// a header cut short, a wrong second byte and a text line with another number. A refusal has to
// come before any field is reset, or the values of the first report would be lost.
TEST_F(ReportReaderTest, VersionParsersIgnoreOtherReportsAndKeepTheFields) {
  ASSERT_TRUE(Reader().ESPExtractFirmware(P01(kVersion114)));
  EXPECT_FALSE(Reader().ESPExtractFirmware("q\x01"s + std::string(kVersion114)));
  EXPECT_FALSE(Reader().ESPExtractFirmware("p"));
  EXPECT_FALSE(Reader().ExtractFirmware("p\x02VERSION ZRV: 60 CF 1"));
  EXPECT_FALSE(Reader().ExtractFirmwareVersionDateTextReport("7016;250"));
  EXPECT_EQ(Reader().VersionFields().FWVersionNumber, 114);
  EXPECT_EQ(Reader().VersionFields().VersionString, kVersion114);
}

TEST_F(ReportReaderTest, ColdfireVersionReportTable) {
  // The feature is 0x8000 when the kind is not known; the other marks for missing values are the
  // same as in the ESP table.
  struct Case {
    std::string text;
    bool counts;
    uint16_t feature;
    int32_t number;
    std::string date;
    std::string fpga;
    int32_t serial;
    std::string ip;
    uint8_t user;
  };
  // The version number decides which later parts are read: the serial number from 40 on (39
  // ignores it) and the IP from 50 on (49 ignores it). An unknown kind such as XYZ still counts,
  // with feature 0x8000. If the number is unreadable, a valid user is enough to count, as User7
  // shows against Userx. Without the colon after the kind, or without VERSION in front, nothing is
  // taken.
  const Case cases[] = {
      {"VERSION ZRK: 72 US CF 150603 x/210315.01", true, 0x2007, 72, "150603", "210315.01", -1, "",
       255},
      {"VERSION ZRK: 72 US CF 150603 x", true, 0x2007, 72, "150603", "", -1, "", 255},
      {"VERSION ZRV: 60 CF 150603\r\n", true, 0x0001, 60, "150603", "", -1, "", 255},
      {"VERSION ZR60: 60 CF 150603", true, 0x0008, 60, "150603", "", -1, "", 255},
      {"VERSION PQD: 60 F CF 150603", true, 0x4002, 60, "150603", "", -1, "", 255},
      {"VERSION RawZRV: 60 CF 150603", true, 0x0001, 60, "150603", "", -1, "", 255},
      {"VERSION XYZ: 60 CF 150603", true, 0x8000, 60, "150603", "", -1, "", 255},
      {"VERSION ZRV: 40 CF 150603 /210315.01/ xyz / 00C0FFEE", true, 0x0001, 40, "150603",
       "210315.01", 0x00C0FFEE, "", 255},
      {"VERSION ZRV: 39 CF 150603 /210315.01/ xyz / 00C0FFEE", true, 0x0001, 39, "150603",
       "210315.01", -1, "", 255},
      {"VERSION ZRV: 50 CF 150603 /210315.01/ 00C0FFEE / 192.168.1.20 / x", true, 0x0001, 50,
       "150603", "210315.01", 0x00C0FFEE, "192.168.1.20", 255},
      {"VERSION ZRV: 49 CF 150603 /210315.01/ 00C0FFEE / 192.168.1.20 / x", true, 0x0001, 49,
       "150603", "210315.01", 0x00C0FFEE, "", 255},
      {"VERSION ZRV: 60 CF 150603 User3", true, 0x0001, 60, "150603", "", -1, "", 3},
      {"VERSION ZRV: x CF 150603 Userx", false, 0x0001, -1, "150603", "", -1, "", 255},
      {"VERSION ZRV: x CF 150603 User7", true, 0x0001, -1, "150603", "", -1, "", 7},
      {"VERSION ZRK 72 US", false, 0x8000, -1, "", "", -1, "", 255},
      {"ZRK: 72 US CF 150603", false, 0x8000, -1, "", "", -1, "", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeDevice& dev = Device(QV_CDC, QV_Peer_Coldfire);
    EXPECT_EQ(Reader().ExtractFirmware(P01(c.text)), c.counts);
    const TQV_VersionFields& v = Reader().VersionFields();
    EXPECT_EQ(v.FWHardFeature, c.feature);
    EXPECT_EQ(v.FWVersionNumber, c.number);
    EXPECT_EQ(v.FWDate, c.date);
    EXPECT_EQ(v.FPGAText, c.fpga);
    EXPECT_EQ(v.FWSerialNumber, c.serial);
    EXPECT_EQ(v.FWIPText, c.ip);
    EXPECT_EQ(v.FWUserID, c.user);
    if (c.counts) {
      // This can be -1 as well: the User7 row counts without a version number, and the device
      // receives the same value as the fields.
      EXPECT_EQ(dev.FirmwareVersionNumber(), c.number);
      EXPECT_EQ(dev.FPGAVersion(), c.fpga);
      EXPECT_EQ(dev.SerialNumberValue(), c.serial);
      EXPECT_EQ(dev.GetCFUserID(), c.user);
      // The device info is dereferenced only in rows with a serial number.
      if (c.serial != -1) {
        EXPECT_EQ(dev.GetDeviceInfo()->IPText(), c.ip);
      }
    }
    // A recognised kind reaches the device even if the line does not count, as in the Userx row.
    // Only rows with neither a known kind nor a counted version are left out.
    if (v.FWHardFeature != 0x8000 || c.counts) {
      EXPECT_EQ(dev.HardFeature(), c.feature);
    }
  }
  // Checked after the loop and over all rows, so each message must come from exactly one of them:
  // the last row and the Userx row.
  EXPECT_EQ(log_.Errors("ExtractFirmware: unknown version string=ZRK: 72 US CF 150603"), 1);
  EXPECT_EQ(log_.Errors("ExtractFirmware: ExtractUserID failed"), 1);
}

// The parser for recorded text files takes much less from the line than ExtractFirmware. Its
// header is four hex digits in plain text instead of two bytes.
TEST_F(ReportReaderTest, RecordedVersionLineTakesKindNumberAndDateOnly) {
  struct Case {
    std::string text;
    bool counts;
    uint16_t feature;
    int32_t number;
    std::string date;
  };
  // The second row carries FPGA version, serial number, IP and user as well, and the checks below
  // expect them to stay unset. With the number xx the kind and date are still filled in, but the
  // version does not count.
  const Case cases[] = {
      {"7001VERSION ZRV: 60 CF 150603", true, 0x0001, 60, "150603"},
      {"7001VERSION  ZRK: 72 US CF 150603 x/210315.01/ a / 00C0FFEE / 1.2.3.4 User3", true, 0x2007,
       72, "150603"},
      {"7001VERSION ZRV: xx CF 150603", false, 0x0001, -1, "150603"},
      {"7001VERSION ZRV 60", false, 0x8000, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeDevice& dev = Device(QV_TxtFile, QV_Peer_Coldfire);
    EXPECT_EQ(Reader().ExtractFirmwareVersionDateTextReport(c.text), c.counts);
    const TQV_VersionFields& v = Reader().VersionFields();
    EXPECT_EQ(v.FWHardFeature, c.feature);
    EXPECT_EQ(v.FWVersionNumber, c.number);
    EXPECT_EQ(v.FWDate, c.date);
    EXPECT_EQ(v.FPGAText, "");
    EXPECT_EQ(v.FWSerialNumber, -1);
    EXPECT_EQ(v.FWUserID, 255);
    // A version that does not count leaves the device at its initial 0, although the field holds
    // -1.
    EXPECT_EQ(dev.FirmwareVersionNumber(), c.counts ? c.number : 0);
  }
  // The log line has no space between VERSION and the kind. It is expected once, from the first
  // row.
  EXPECT_EQ(log_.Plain("TQV_ReportDevice[-1].GetReport: VERSIONZRV: 60 CF 150603"), 1);
  EXPECT_EQ(log_.Plain("TQV_ReportDevice[-1].ExtractFirmwareVersionDateTextReport Version: 60 "
                       "Date: 150603 HardFeature=0001"),
            1)
      << log_.Dump();
}

}  // namespace
}  // namespace qv::test
