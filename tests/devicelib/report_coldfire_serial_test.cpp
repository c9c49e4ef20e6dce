// The acknowledged serial byte protocol (a scripted conversation on a manual clock), the TCP
// records and the TCP archive records.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devicelib/report_device.h"
#include "devicelib/text_utils.h"
#include "tests/support/byte_strings.h"
#include "tests/support/fake_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"

namespace qv::test {
namespace {

using namespace std::string_literals;
using Target = FakeDevice::Target;
using R = TQV_ReportDevice;
using Writes = std::vector<std::string>;

class SerialReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(stream_.Id(), log_.Id() + 1); }

  void Feed(const std::string& bytes) { ASSERT_TRUE(dev_.Feed(Target::Receive, bytes)); }
  // One call; the text it gave, the bytes it wrote.
  std::string Read(QV_Result expected = QV_No_Err) {
    std::string text;
    EXPECT_EQ(reader_.GetReport(text), expected);
    return text;
  }
  Writes Written() {
    Writes w = dev_.Written();
    dev_.ClearWritten();
    return w;
  }
  std::string StreamLog() const {
    std::string all;
    for (const std::string& line : stream_.Lines()) all += line;
    return all;
  }

  ScopedManualClock clock_;
  LogCapture log_;
  LogCapture stream_;
  FakeDevice dev_{QV_Serial, log_.Id()};
  R reader_{dev_};
};

const std::string kABC = HexBytes("05 41 42 43 35 BD");

TEST_F(SerialReaderTest, EveryFrameEndIsAnswered) {
  Feed(kABC);
  EXPECT_EQ(Read(), "ABC");
  EXPECT_EQ(Written(), Writes{"\xBD"});

  // A bad checksum is answered with the end byte's bit 0 cleared and the frame is dropped.
  Feed(HexBytes("05 41 42 43 36 BD"));
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(Written(), Writes{"\xBC"});
  EXPECT_EQ(log_.Errors(".SerialGetReport LEN or CHK error: LenFound=5 LenClaimed=5 ChkFound=1 "
                        "ChkClaimed=54"),
            1)
      << log_.Dump();

  // The board repeats its end: it missed the answer, which is sent again. Another end byte
  // without a frame gets its own negative answer.
  Feed(HexBytes("BD"));
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(Written(), Writes{"\xBC"});
  Feed(HexBytes("BF"));
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(Written(), Writes{"\xBE"});

  // Escaped bytes, and the other end byte.
  Feed(HexBytes("04 BC C1 00 3F BF"));
  EXPECT_EQ(Read(), "\xBD\x00"s);
  EXPECT_EQ(Written(), Writes{"\xBF"});

  // The raw stream as the stream logger shows it; the reader's logger has it too.
  const std::string stream = StreamLog();
  EXPECT_NE(stream.find("0541424335BD{LaBD}"), std::string::npos) << stream;
  EXPECT_NE(stream.find("0541424336BD{LABC}BD{lABC}"), std::string::npos) << stream;
  EXPECT_NE(stream.find("BF{ofBE}04BCC1003FBF{LaBF}"), std::string::npos) << stream;
  EXPECT_NE(log_.Dump().find("{LaBD}"), std::string::npos);
}

TEST_F(SerialReaderTest, QueuedCommandGoesOutByteByByteAgainstItsEcho) {
  std::string command = "\x85\x42"s;
  ASSERT_EQ(reader_.SendCommand(command), QV_No_Err);  // queued: the device sends nothing at once
  EXPECT_EQ(Written(), Writes{});

  // The command's first byte answers the frame instead of the end byte.
  Feed(kABC);
  EXPECT_EQ(Read(), "ABC");
  EXPECT_EQ(Written(), Writes{"\x85"});
  EXPECT_FALSE(reader_.ReportTurn());
  EXPECT_EQ(reader_.CmdCount(), 0u);

  // Nothing echoed yet; then a repeated end, which is ignored, and the echo.
  EXPECT_EQ(Read(), "");
  Feed(HexBytes("BD 85"));
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(Written(), Writes{"B"});
  EXPECT_EQ(log_.Plain(".ProcessCommandSerial Ignore LastEOL [BD]"), 1);

  // A wrong echo: the whole command again.
  Feed(HexBytes("43"));
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(Written(), Writes{"\x85"});
  EXPECT_EQ(log_.Errors(".ProcessCommandSerial EchoErr->{85}"), 1);
  EXPECT_FALSE(reader_.ReportTurn());

  // The complete echo: the frame's answer follows and reports are read again.
  Feed(HexBytes("85 42"));
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(Written(), (Writes{"B", "\xBD"}));
  EXPECT_TRUE(reader_.ReportTurn());
  EXPECT_FALSE(reader_.SerialState().CommandAnswer);

  // A command that the board answers (first byte 0x80 or above, not 0x85).
  command = "\x92"s;
  reader_.SendCommand(command);
  Feed(kABC);
  EXPECT_EQ(Read(), "ABC");
  Feed(HexBytes("92"));
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(Written(), (Writes{"\x92", "\xBD"}));
  EXPECT_TRUE(reader_.SerialState().CommandAnswer);
}

TEST_F(SerialReaderTest, CommandWaitsWhileTheDeviceDelaysCommands) {
  dev_.StorePeerType(QV_Peer_Coldfire);
  dev_.SetDelayNextCmdMs(100);
  std::string command = "\x85\x42"s;
  reader_.SendCommand(command);
  Feed(kABC);
  EXPECT_EQ(Read(), "ABC");
  EXPECT_EQ(Written(), Writes{"\xBD"});
  EXPECT_TRUE(reader_.ReportTurn());
  EXPECT_EQ(reader_.CmdCount(), 1u);
}

TEST_F(SerialReaderTest, SilentBoardIsPolledAfterOneSecond) {
  // The first idle read starts the clock.
  EXPECT_EQ(Read(), "");
  Feed(HexBytes("05 41"));
  EXPECT_EQ(Read(), "");
  clock_->Advance(1000);
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(Written(), Writes{});
  clock_->Advance(1);
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(Written(), Writes{"\xBC"});
  EXPECT_NE(StreamLog().find("<BC>"), std::string::npos);
  // The partial frame was given up: a whole frame reads as itself.
  Feed(kABC);
  EXPECT_EQ(Read(), "ABC");
  // The poll restarts the second.
  clock_->Advance(1001);
  EXPECT_EQ(Read(), "");
  Written();
  clock_->Advance(999);
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(Written(), Writes{});
}

TEST_F(SerialReaderTest, FailedWritesGiveTheDeviceErrorText) {
  dev_.FailNextWrites(1, true);
  Feed(kABC);
  std::string text;
  EXPECT_EQ(reader_.GetReport(text), QV_WriteError);
  EXPECT_EQ(text, "FakeDevice: write failed");
  EXPECT_EQ(log_.Errors(".SerialGetReport LastEOL=BD"), 1) << log_.Dump();
  EXPECT_EQ(dev_.LastError(), QV_No_Err);

  // An interrupted transfer keeps its own result.
  dev_.SetLastError(QV_Err_DataTransferInterrupted, 0, "interrupted");
  dev_.FailNextWrites(1, false);
  Feed(kABC);
  EXPECT_EQ(reader_.GetReport(text), QV_Err_DataTransferInterrupted);
  EXPECT_EQ(text, "interrupted");

  // A failed poll.
  clock_->Advance(1001);
  dev_.FailNextWrites(1, true);
  EXPECT_EQ(reader_.GetReport(text), QV_WriteError);
  EXPECT_EQ(log_.Errors(".SerialGetReport BC"), 1);
}

TEST_F(SerialReaderTest, IllegalByteAndOverlongFrame) {
  Feed(HexBytes("BE"));
  EXPECT_EQ(Read(QV_Err_BadFormat), "SerialGetReport: received illegal $BE");
  EXPECT_EQ(log_.Errors("### SerialGetReport: received illegal $BE"), 1);

  Feed("\x05"s + std::string(260, 'A') + "\xBD"s);
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(log_.Errors(".SerialGetReport too many bytes received: 261, maximal length: 260"), 1);
  EXPECT_EQ(Written(), Writes{"\xBC"});
  Feed(kABC);
  EXPECT_EQ(Read(), "ABC");
}

TEST_F(SerialReaderTest, EspBoardGetsTheEspReaders) {
  dev_.StorePeerType(QV_Peer_ESP);
  Read();
  EXPECT_EQ(reader_.GetReportHandler(), &R::ESPGetReport);
  EXPECT_EQ(reader_.ProcessCommandHandler(), &R::BaseProcessCommand);
  EXPECT_EQ(log_.Plain(".SerialGetReport umschalten auf ESP"), 1);
}

// ---- TCP records -------------------------------------------------------------------------------

struct TcpStep {
  std::string feed;
  QV_Result result;
  std::string text;
  QV_Result device_error = QV_No_Err;  // left in the device before the read
};

TEST(TcpReader, RecordTable) {
  const std::string no_tcp = "GetReport: Format error, no TCP string: ";
  const struct {
    const char* name;
    std::vector<TcpStep> steps;
    uint32_t left = 0;  // bytes held at the end
  } cases[] = {
      {"whole record",
       {{"\x01"
         "12\x02"
         "abcdefghijkl",
         QV_No_Err, "abcdefghijkl"}}},
      {"split over two segments",
       {{"\x01"
         "12\x02"
         "abcde",
         QV_No_Err, ""},
        {"fghijkl", QV_No_Err, "abcdefghijkl"}}},
      {"head split before its length end",
       {{"\x01"
         "1",
         QV_No_Err, ""},
        {"2\x02"
         "abcdefghijkl",
         QV_No_Err, "abcdefghijkl"}}},
      {"record shorter than the head",
       {{"\x01"
         "1\x02"
         "A",
         QV_No_Err, "A"}}},
      {"two records",
       {{"\x01"
         "1\x02"
         "A\x01"
         "1\x02"
         "B",
         QV_No_Err, "A"},
        {"", QV_No_Err, "B"}}},
      {"no length end within 8 bytes, then a record",
       {{"\x01"
         "12abcdefgh",
         QV_Err_BadFormat,
         no_tcp + "\x01"
                  "12abcde"},
        {"\x01"
         "3\x02"
         "xyz",
         QV_No_Err, "xyz"}}},
      {"bytes before the start",
       {{"xy\x01"
         "3\x02"
         "abc",
         QV_Err_BadFormat,
         no_tcp + "xy\x01"
                  "3\x02"
                  "abc"},
        {"", QV_No_Err, "abc"}}},
      {"length is no number",
       {{"\x01"
         "1x\x02"
         "abcd",
         QV_Err_BadFormat,
         no_tcp + "\x01"
                  "1x\x02"
                  "abcd"}},
       8},
      {"length missing",
       {{"\x01\x02"
         "abcdef",
         QV_Err_BadFormat,
         no_tcp + "\x01\x02"
                  "abcdef"}},
       8},
      // A device error is reported while the reader holds a part of a record.
      {"device error while a short head is held",
       {{"\x01"
         "12",
         QV_WriteError, "board gone", QV_WriteError},
        {"\x02"
         "abcdefghijkl",
         QV_No_Err, "abcdefghijkl"}}},
      {"device error while a record is incomplete",
       {{"\x01"
         "12\x02"
         "abcde",
         QV_WriteError, "board gone", QV_WriteError},
        {"fghijkl", QV_No_Err, "abcdefghijkl"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice dev(QV_TCP_Device);
    R reader(dev);
    for (const TcpStep& step : c.steps) {
      dev.Feed(Target::Receive, step.feed);
      if (step.device_error != QV_No_Err) dev.SetLastError(step.device_error, "board gone");
      std::string text;
      EXPECT_EQ(reader.GetReport(text), step.result);
      EXPECT_EQ(text, step.text);
    }
    EXPECT_EQ(dev.ReceiveCount(), c.left);
  }
}

TEST(TcpReader, SkippedBytesAreLoggedAndTheTimeStampCounts) {
  LogCapture log;
  FakeDevice dev(QV_TCP_Device, log.Id());
  R reader(dev);
  dev.Feed(Target::Receive,
           "\x01"
           "12abcdefgh"
           "\x01"
           "6\x02"
           "\x70\x16\x00\x00\x00\x32"s);
  std::string text;
  EXPECT_EQ(reader.GetReport(text), QV_Err_BadFormat);
  EXPECT_EQ(log.Errors(".TCPGetReport.FormatError i01=1, i02=0, s=0131326162636465"), 1)
      << log.Dump();
  EXPECT_EQ(reader.GetReport(text), QV_No_Err);
  EXPECT_EQ(text, "\x70\x16\x00\x00\x00\x32"s);
  EXPECT_EQ(reader.DeviceTime().DeviceMs, 5000);
  EXPECT_EQ(log.Errors(".TCPGetReport.missingBF überlesen (11): 0131326162636465666768"), 1);

  // A length that is no number is shown as it came.
  dev.Feed(Target::Receive,
           "\x01"
           "1x\x02"
           "abcd");
  EXPECT_EQ(reader.GetReport(text), QV_Err_BadFormat);
  EXPECT_EQ(log.Errors(".TCPGetReport.FormatError sub(len)=1x"), 1) << log.Dump();
}

// Empties the buffer before the peek of a whole record.
class VanishingDevice : public FakeDevice {
 public:
  using FakeDevice::FakeDevice;
  void PeekData(std::string& out, uint32_t count) override {
    if (count == vanish_at) ReceiveBuffer().Clear();
    FakeDevice::PeekData(out, count);
  }
  uint32_t vanish_at = 0;
};

TEST(TcpReader, RecordThatVanishesWhileReadIsAFormatError) {
  VanishingDevice dev(QV_TCP_Device);
  R reader(dev);
  dev.Feed(Target::Receive,
           "\x01"
           "12\x02"
           "abcdefghijkl");
  dev.vanish_at = 16;
  std::string text;
  EXPECT_EQ(reader.GetReport(text), QV_Err_BadFormat);
  EXPECT_EQ(text,
            "GetReport: Format error, not enough bytes: \x01"
            "12\x02"
            "abcd");
  EXPECT_TRUE(reader.FrameState().MissingBF);
}

TEST(TcpArchiveReader, LengthByteThenTheRecord) {
  FakeDevice dev(QV_TCP_Archive);
  R reader(dev);
  std::string text;
  EXPECT_EQ(reader.GetReport(text), QV_No_Err);
  dev.Feed(Target::Receive,
           "\x03"
           "abc\x05"
           "ab");
  EXPECT_EQ(reader.GetReport(text), QV_No_Err);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(reader.GetReport(text), QV_Err_BadFormat);
  EXPECT_EQ(text, "GetReport: Format error, not enough bytes. Expected: 5");
  EXPECT_EQ(dev.ReceiveCount(), 3u);
  dev.Feed(Target::Receive, "cde");
  EXPECT_EQ(reader.GetReport(text), QV_No_Err);
  EXPECT_EQ(text, "abcde");
}

}  // namespace
}  // namespace qv::test
