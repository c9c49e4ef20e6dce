// Recorded streams and the demo stream: the binary recording's format detection, text
// recordings with their device time, commands dropped by recordings, the demo records with
// their resynchronisation, and the demo command handlers.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "devicelib/cdc_header.h"
#include "devicelib/report_device.h"
#include "devicelib/text_utils.h"
#include "tests/devicelib/report_test_records.h"
#include "tests/support/byte_strings.h"
#include "tests/support/fake_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"

namespace qv::test {
namespace {

using namespace std::string_literals;
using Target = FakeDevice::Target;
using R = TQV_ReportDevice;

// The process id in the name keeps test processes running side by side from overwriting each
// other's files. The stream is a temporary, so it is flushed and closed before the path is
// returned.
std::filesystem::path WriteFile(const std::string& name, const std::string& bytes) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("qv_playback_" + std::to_string(::getpid()) + "_" + name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A binary recording: the file's bytes in the receive buffer, the flag of a seen time stamp.
class FakeBinFile : public FakeDevice, public TQV_FileDevice {
 public:
  // The whole file goes into the receive buffer here, so the recording is not read from disk again
  // later.
  FakeBinFile(const std::filesystem::path& path, int32_t logger_id)
      : FakeDevice(QV_BinFile, logger_id) {
    Feed(Target::Receive, ReadFile(path));
  }
  // Only counts the calls, so that a test can tell how many times the reader announced a format.
  void StreamFormatDetected() override { ++formats_detected; }
  int formats_detected = 0;
};

// A text recording: a read with a count of 0 hands out the file's next line.
class FakeTextFile : public FakeDevice {
 public:
  FakeTextFile(const std::filesystem::path& path, int32_t logger_id)
      : FakeDevice(QV_TxtFile, logger_id) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines_.push_back(line);
  }
  // Once the lines are used up this gives an empty string and sets no error; a test that wants the
  // end of the file reported sets that error itself. Reads with any other count go to the base
  // class.
  void DeviceRead(std::string& out, uint32_t count) override {
    if (count != 0) return FakeDevice::DeviceRead(out, count);
    out = next_ < lines_.size() ? lines_[next_++] : std::string();
  }

 private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

// A serial frame written by hand: length, data, checksum, escapes, end.
std::string SerialFrame(std::string_view data, uint8_t end = 0xBD) {
  // The length counts itself and the checksum as well as the data, so "ABC" gives 5.
  std::string body(1, static_cast<char>(data.size() + 2));
  body += data;
  uint8_t sum = 0;
  for (char c : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  // The negated sum makes all bytes from the length to the checksum add up to 0 modulo 256. For
  // "ABC", 05 + 41 + 42 + 43 is CB and the checksum is 35.
  body.push_back(static_cast<char>(-sum));
  std::string frame;
  for (char c : body) {
    const auto b = static_cast<uint8_t>(c);
    // Bytes BC to BF become BC followed by the byte plus 4, for example BD becomes BC C1. Length
    // and checksum are escaped too, so the end byte, which is appended unescaped, cannot appear
    // earlier in the frame.
    if (b >= 0xBC && b <= 0xBF) {
      frame.push_back('\xBC');
      frame.push_back(static_cast<char>(b + 4));
    } else {
      frame.push_back(c);
    }
  }
  frame.push_back(static_cast<char>(end));
  return frame;
}

const std::string kColdfireVersion = "p\x01VERSION ZRK: 72 US CF 150603 x/210315.01"s;
// Header 7016 with the big-endian number 50, which the tests expect as 5000 ms of device time. The
// s suffix is needed because a plain literal would end at the first zero byte.
const std::string kStamp50 = "\x70\x16\x00\x00\x00\x32"s;
const std::string kMeasurement = "\x06\x00\x01\x02"s;

class PlaybackTest : public ::testing::Test {
 protected:
  // The devices are given the id of log_; the fixture insists that stream_ holds the id right
  // after it.
  void SetUp() override { ASSERT_EQ(stream_.Id(), log_.Id() + 1); }
  void TearDown() override {
    // The same path can be listed several times, as BinFile() reuses one file name. Removing a
    // file that is already gone returns false and does not throw.
    for (const auto& path : files_) std::filesystem::remove(path);
  }
  // Replaces the recording and its reader. The old reader goes first because it was built on the
  // old device, which is destroyed when bin_ is assigned. The reference returned is valid until
  // the next call.
  FakeBinFile& BinFile(const std::string& bytes) {
    reader_.reset();
    files_.push_back(WriteFile("rec.bin", bytes));
    bin_ = std::make_unique<FakeBinFile>(files_.back(), log_.Id());
    reader_ = std::make_unique<R>(*bin_);
    return *bin_;
  }

  ScopedManualClock clock_;
  LogCapture log_;
  LogCapture stream_;
  std::vector<std::filesystem::path> files_;
  // Declared before reader_, so that at the end of a test the reader is destroyed before the
  // device it was built on.
  std::unique_ptr<FakeBinFile> bin_;
  std::unique_ptr<R> reader_;
};

// ---- Binary recordings ---------------------------------------------------------------------

TEST_F(PlaybackTest, RecordingFormatIsDetectedWithoutLosingTheFirstReport) {
  // Each case makes a single GetReport() call, which has to recognise the format, switch the
  // handler and still hand out the first report. The serial cases expect two format notices, the
  // others one.
  const std::string esp_header_too_many_values =
      "ZRV2p\x19"s + std::string(10, '\0') + std::string(64, '\x11');
  const struct {
    const char* name;
    std::string recording;
    R::TTextHandler reader;
    TQV_PeerType peer;
    std::string first;  // the first report, or its beginning for the ESP reader
    int formats_detected;
  } cases[] = {
      {"ESP transmit reports",
       VersionMessage(kVersion114) + Timestamp(0, 5) + Measurement(0x03, 100), &R::ESPGetReport,
       QV_Peer_ESP, "p\x01VERSION HRX3", 1},
      {"Coldfire frames",
       MakeDeviceFrame(kColdfireVersion) + MakeDeviceFrame(kStamp50) +
           MakeDeviceFrame(kMeasurement),
       &R::USBGetReport, QV_Peer_Coldfire, kColdfireVersion, 1},
      {"Coldfire frames after a broken one",
       HexBytes("00 05 41 42 43 36 BF") + MakeDeviceFrame(kColdfireVersion) +
           MakeDeviceFrame(kStamp50),
       &R::USBGetReport, QV_Peer_Coldfire, kColdfireVersion, 1},
      {"serial frames",
       SerialFrame("ABC") + SerialFrame(kStamp50) + SerialFrame(kMeasurement) + SerialFrame("xy"),
       &R::SerialGetReport, QV_Peer_Coldfire, "ABC", 2},
      {"a header with too many values is no ESP stream",
       esp_header_too_many_values + SerialFrame("ABC"), &R::SerialGetReport, QV_Peer_Coldfire, "",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBinFile& dev = BinFile(c.recording);
    std::string text;
    reader_->GetReport(text);
    EXPECT_EQ(reader_->GetReportHandler(), c.reader);
    EXPECT_EQ(dev.PeerType(), c.peer);
    // Compares only as many characters as the case gives. An empty expectation therefore checks
    // nothing about the text, as in the last case.
    EXPECT_EQ(text.substr(0, c.first.size()), c.first);
    EXPECT_EQ(dev.formats_detected, c.formats_detected);
    if (c.peer == QV_Peer_ESP) {
      EXPECT_EQ(reader_->GetReportStructHandler(), &R::ESPGetReportStruct);
      EXPECT_EQ(reader_->ProcessCommandStructHandler(), &R::BaseProcessCommandStruct);
    }
  }
  // The log gathers all five cases, so these are totals: the question is asked once per case, and
  // the answers are one ESP, two USB and two serial. "no CF-USB" appears for the two serial cases.
  EXPECT_EQ(log_.Plain(".FileGetBinReport: Binärdaten von ESP, USB oder seriell?"), 5);
  EXPECT_EQ(log_.Plain(".FileGetBinReport: Umschalten auf ESP-Binärdaten"), 1);
  EXPECT_EQ(log_.Plain(".FileGetBinReport: Umschalten auf USB-Binärdaten"), 2);
  EXPECT_EQ(log_.Plain(".FileGetBinReport - no CF-USB"), 2);
  EXPECT_EQ(log_.Plain(".FileGetBinReport: Umschalten auf serielle Binärdaten"), 2);
}

TEST_F(PlaybackTest, RecordingIsReadToItsEndByTheReaderChosen) {
  BinFile(MakeDeviceFrame(kColdfireVersion) + MakeDeviceFrame(kStamp50) +
          MakeDeviceFrame(kMeasurement) + MakeDeviceFrame(kMeasurement));
  std::vector<std::string> texts;
  std::vector<int64_t> times;
  // Six calls for four reports leave room for calls that return no text, which are passed over
  // below.
  for (int i = 0; i < 6; ++i) {
    std::string text;
    ASSERT_EQ(reader_->GetReport(text), QV_No_Err);
    if (text.empty()) continue;
    texts.push_back(text);
    times.push_back(reader_->DeviceTime().DeviceMs);
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{kColdfireVersion, kStamp50, kMeasurement, kMeasurement}));
  // There is no device time before the first stamp, hence -1. The stamp of 50 sets 5000 ms, the
  // first measurement after it keeps that time and the second adds 100 ms.
  EXPECT_EQ(times, (std::vector<int64_t>{-1, 5000, 5000, 5100}));
  EXPECT_TRUE(bin_->TimestampReceived());
  EXPECT_EQ(log_.Plain("FileDevice.SetTimestampReceived"), 1);
}

TEST_F(PlaybackTest, EspRecordingNotesItsTimeStamp) {
  BinFile(VersionMessage(kVersion114) + Timestamp(0, 5) + Timestamp(0, 6));
  std::string text;
  for (int i = 0; i < 4; ++i) reader_->GetReport(text);
  EXPECT_TRUE(bin_->TimestampReceived());
  // The recording holds two time stamps, but the note is made only for the first.
  EXPECT_EQ(log_.Plain("FileDevice.SetTimestampReceived"), 1);
}

// Neither an empty buffer nor a device error may settle the format: the detecting handler stays in
// place, and data that arrives afterwards is still recognised.
TEST_F(PlaybackTest, EmptyRecordingDecidesNothingYet) {
  FakeBinFile& dev = BinFile("");
  std::string text;
  EXPECT_EQ(reader_->GetReport(text), QV_No_Err);
  EXPECT_EQ(reader_->GetReportHandler(), &R::FileGetBinReport);
  dev.SetLastError(QV_Err_EndOfFile, 0, "end of file");
  EXPECT_EQ(reader_->GetReport(text), QV_Err_EndOfFile);
  // With an error, the text carries the device's message in place of a report.
  EXPECT_EQ(text, "end of file");
  EXPECT_EQ(log_.Plain(".FileGetBinReport - ESP, ReadTransmitReport failed QV_Err_EndOfFile: "
                       "end of file"),
            1)
      << log_.Dump();
  dev.Feed(Target::Receive, SerialFrame("ABC"));
  EXPECT_EQ(reader_->GetReport(text), QV_No_Err);
  EXPECT_EQ(text, "ABC");
  // The same count as for a serial recording that had its data from the start, so the two earlier
  // calls announced nothing.
  EXPECT_EQ(dev.formats_detected, 2);
}

TEST_F(PlaybackTest, CommandsToARecordingAreDropped) {
  BinFile(MakeDeviceFrame(kColdfireVersion) + MakeDeviceFrame(kStamp50));
  std::string command = "\x85\x41"s;
  ASSERT_EQ(reader_->SendCommand(command), QV_No_Err);
  std::string text;
  ASSERT_EQ(reader_->GetReport(text), QV_No_Err);
  EXPECT_EQ(text, kColdfireVersion);
  // Reports and commands take turns. The first call gave a report, so the next one is the
  // command's: it returns no text, consumes the command and passes the turn back to the reports.
  EXPECT_FALSE(reader_->ReportTurn());
  EXPECT_EQ(reader_->GetReport(text), QV_No_Err);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(reader_->ReportTurn());
  EXPECT_EQ(log_.Plain(".FileProcessCommand: ignore 8541"), 1);
  EXPECT_EQ(reader_->GetReport(text), QV_No_Err);
  EXPECT_EQ(text, kStamp50);
  // The dropped command must not reach the device either.
  EXPECT_TRUE(bin_->Written().empty());

  command = "\x85\x42"s;
  reader_->SendCommand(command);
  TQV_ReportStruct report;
  // An old error is put in first, so that rk_None below shows that the call cleared the report.
  ReportStructSetError(report, QV_Err_BadFormat, "old");
  reader_->ProcessCommandStruct(report);
  EXPECT_EQ(ReportStructKind(report), rk_None);
  EXPECT_EQ(log_.Plain(".FileProcessCommandStruct: ignore 8542"), 1);
  // Both commands have left the queue although neither was carried out.
  EXPECT_EQ(reader_->CmdCount(), 0u);
}

// ---- Text recordings -------------------------------------------------------------------------

TEST_F(PlaybackTest, TextRecordingGivesItsLinesAndFollowsTheDeviceTime) {
  // The order matters, as each line's expected time depends on the lines before it. The lines also
  // mix the separators ';', ':' and space, and three of them are malformed.
  const std::vector<std::string> lines = {
      "7001VERSION ZRK: 72 US CF 150603 x/210315.01",
      "0600;1.5",
      "7016;250",
      "0600;1.5",
      "0600 2.5",
      "F015:25",
      "0300;7",
      "xyz",
      "70G6;1",
      "7016;abc",
      "0300;7",
  };
  std::string file;
  for (const std::string& line : lines) file += line + "\n";
  files_.push_back(WriteFile("rec.txt", file));
  FakeTextFile dev(files_.back(), log_.Id());
  dev.SetLowLevelLog(true);
  R reader(dev);
  reader.SetReportLog(true);
  std::vector<int64_t> times;
  for (const std::string& line : lines) {
    std::string text;
    ASSERT_EQ(reader.GetReport(text), QV_No_Err);
    // Each line comes back unchanged, the malformed ones included; a bad line only leaves the
    // device time as it was.
    EXPECT_EQ(text, line);
    times.push_back(reader.DeviceTime().DeviceMs);
  }
  // Stamp 7016;250 sets 250 * 100 = 25000 ms. The first 0600 after it keeps that time, the second
  // adds 100. F015:25 counts as 7015 with 250 and sets the time back to 25000. The first 0300
  // keeps it, the three malformed lines do not touch it, and the second 0300 adds 10.
  EXPECT_EQ(times, (std::vector<int64_t>{-1, -1, 25000, 25000, 25100, 25000, 25000, 25000, 25000,
                                         25000, 25010}));
  // The counter still holds the last stamp, while DeviceMs has moved on with the measurements.
  EXPECT_EQ(reader.DeviceTime().Counter100ms, 250u);
  EXPECT_EQ(dev.HardFeature(), 0x2007);
  EXPECT_EQ(log_.Plain(".FileGetTextReport FirmwareVersion=72, Feature=2007, Date=150603"), 1)
      << log_.Dump();
  EXPECT_EQ(log_.Plain(".CheckTimestampsTextReport 7016=250 FDeviceMs=25.000"), 1);
  EXPECT_EQ(log_.Plain(".CheckTimestampsTextReport 7015=250 FDeviceMs=25.000"), 1);
  EXPECT_EQ(log_.Plain(".CheckTimestampsTextReport Measurement ms=100 FDeviceMs=25.100"), 1);
  // One error for each of xyz, 70G6;1 and 7016;abc.
  EXPECT_EQ(log_.Errors(".CheckTimestampsTextReport invalid"), 3);
  EXPECT_EQ(log_.Plain("               7016;250"), 1);

  // The end of the recording: nothing, then the device's error.
  std::string text;
  // Running out of lines is not an error by itself; the reader reports one only after the device
  // has set it.
  EXPECT_EQ(reader.GetReport(text), QV_No_Err);
  dev.SetLastError(QV_Err_EndOfFile, 0, "end of file");
  EXPECT_EQ(reader.GetReport(text), QV_Err_EndOfFile);
  EXPECT_EQ(log_.Errors(".FileGetTextReport.DeviceError(QV_Err_EndOfFile)=end of file"), 1);
}

// ---- Demo stream -----------------------------------------------------------------------------

std::string BE16(uint16_t v) {
  // Braces around two chars build a string of exactly these two characters, high byte first.
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// Builds a values record: four FB, the header, a count of values and then 8 little-endian bytes
// per double. Two values give 4 + 2 + 1 + 16 = 23 bytes. The tests cut these strings at offset 4
// for the header and 7 for the data.
std::string DemoValues(uint16_t header, std::initializer_list<double> values) {
  std::string s = HexBytes("FB FB FB FB") + BE16(header);
  s.push_back(static_cast<char>(values.size()));
  for (double v : values) s += LE(std::bit_cast<uint64_t>(v), 8);
  return s;
}

// Builds a message record, whose ID ends in FC. The count is in bytes and has a single byte to fit
// in, so the data may be at most 255 bytes long.
std::string DemoMessage(uint16_t code, std::string_view bytes) {
  std::string s = HexBytes("FB FB FB FC") + BE16(code);
  s.push_back(static_cast<char>(bytes.size()));
  return s + std::string(bytes);
}

class DemoTest : public ::testing::Test {
 protected:
  // Turns the demo data on before each test; a test that needs a stream without it turns it off
  // again.
  void SetUp() override { dev_.StoreDemoData(true); }
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
  void Feed(const std::string& bytes) { ASSERT_TRUE(dev_.Feed(Target::Receive, bytes)); }
  // Starts from "stale", so that an expected empty text proves that the reader cleared the string.
  std::string Read(QV_Result expected = QV_No_Err) {
    std::string text = "stale";
    EXPECT_EQ(reader_.GetReport(text), expected);
    return text;
  }
  TQV_ReportStruct ReadStruct() {
    TQV_ReportStruct report;
    reader_.GetReportStruct(report);
    return report;
  }

  ScopedManualClock clock_;
  LogCapture log_;
  // Needs the id of log_ and is needed by reader_, so the order of these members must stay.
  FakeDevice dev_{QV_Simul, log_.Id()};
  R reader_{dev_};
};

TEST_F(DemoTest, ValuesAndMessageRecords) {
  reader_.SetReportLog(true);
  const std::string values = DemoValues(0x0600, {1.5, -2.25});
  Feed(values + DemoMessage(0x7016, "\x00\x00\x00\x32"s) + values + values);
  // The report is the header followed by the data; the four ID bytes and the count byte at offset
  // 6 are left out.
  EXPECT_EQ(Read(), values.substr(4, 2) + values.substr(7));
  EXPECT_EQ(reader_.DeviceTime().DeviceMs, -1);
  EXPECT_EQ(Read(), "\x70\x16\x00\x00\x00\x32"s);
  EXPECT_EQ(reader_.DeviceTime().DeviceMs, 5000);
  Read();
  Read();
  // The stamp set 5000 ms, the first values record after it kept that time and this second one
  // adds 100 ms.
  EXPECT_EQ(reader_.DeviceTime().DeviceMs, 5100);
  // The same values record was read three times, once before the stamp and twice after it.
  EXPECT_EQ(log_.Plain("               " + DemoValuesToText(values)), 3);
  EXPECT_EQ(log_.Plain("               7016; 50"), 1) << log_.Dump();

  Feed(DemoMessage(0x7001, "VERSION PQD: 12 CF 150603"));
  EXPECT_EQ(Read(), "\x70\x01VERSION PQD: 12 CF 150603"s);
  EXPECT_EQ(reader_.VersionFields().FWHardFeature, 0x4003);
  EXPECT_EQ(dev_.HardFeature(), 0x4003);
  EXPECT_EQ(log_.Plain(".DemoGetReport VERSION PQD: 12 CF 150603"), 1);
  Feed(DemoMessage(0x7001, "VERSION ZRV: 12 CF 150603"));
  Read();
  // A later version message replaces the feature set by the earlier one.
  EXPECT_EQ(dev_.HardFeature(), 0x4001);

  Feed(DemoMessage(0x7902, "\x05\x00\x00\x07"s));
  // Records with code 7902 come out as readable text, the code and then the bytes in hex, not as
  // raw bytes like the others.
  EXPECT_EQ(Read(), "7902; 05000007");
  EXPECT_EQ(log_.Plain(".DemoGetReport -> 7902=7902; 05000007"), 1);
}

TEST_F(DemoTest, IncompleteRecordWaitsAndADeviceErrorIsReported) {
  const std::string record = DemoValues(0x0600, {1.5});
  // Ten bytes are the 7 of the head and 3 of the 8 of the value. They must stay in the buffer
  // through both the empty read and the error, or the rest fed below could not complete the
  // record.
  Feed(record.substr(0, 10));
  EXPECT_EQ(Read(), "");
  dev_.SetLastError(QV_DeviceNotConnected, 0, "weg");
  EXPECT_EQ(Read(QV_DeviceNotConnected), "weg");
  EXPECT_EQ(log_.Errors(".DemoGetReport.DeviceError(QV_DeviceNotConnected)=weg"), 1);
  Feed(record.substr(10));
  EXPECT_EQ(Read(), "\x06\x00"s + record.substr(7));
}

TEST_F(DemoTest, WrongIdIsFollowedByTheNextRecord) {
  const std::string values = DemoValues(0x0600, {1.5});
  Feed(HexBytes("12 34") + values);
  // The first call only reports the bad ID and turns resynchronisation on. The search for the next
  // ID is left to the following call.
  EXPECT_EQ(Read(QV_Err_BadFormat), "");
  EXPECT_TRUE(reader_.DemoResync());
  EXPECT_EQ(log_.Plain(".DemoGetReport falsche Kennung: 1234FBFB"), 1);
  // The two bytes go, the record is read in the same call.
  EXPECT_EQ(Read(), "\x06\x00"s + values.substr(7));
  EXPECT_FALSE(reader_.DemoResync());
  // The 17 is what the buffer held, 2 stray bytes and a record of 4 + 2 + 1 + 8 = 15. The hex
  // shows the stray bytes and the ID after them.
  EXPECT_EQ(log_.Errors(".DemoGetReport missingKennung überlesen (17): 1234FBFBFBFB"), 1)
      << log_.Dump();
}

TEST_F(DemoTest, ResyncAcrossAWindowOfJunk) {
  // The length is chosen so that a four-byte ID behind it takes up bytes 257 to 260.
  const std::string junk(256, '\x11');
  const std::string message = DemoMessage(0x7020, "Z");
  // Junk, then a message record: the junk goes and the record is read in the same call.
  Feed(junk + message);
  EXPECT_EQ(Read(QV_Err_BadFormat), "");
  EXPECT_EQ(Read(), "\x70\x20Z"s);
  EXPECT_EQ(dev_.ReceiveCount(), 0u);

  // Junk, then a values record whose ID ends the 260 bytes looked at: the ID goes with the
  // junk and the search goes on at the next call.
  Feed(junk + DemoValues(0x0600, {1.5}) + message);
  EXPECT_EQ(Read(QV_Err_BadFormat), "");
  EXPECT_EQ(Read(), "");
  EXPECT_TRUE(reader_.DemoResync());
  // What remains is the values record without its ID, 2 header bytes, the count and 8 data bytes,
  // followed by the whole message.
  EXPECT_EQ(dev_.ReceiveCount(), 3u + 8u + message.size());
  // The 11 leftover bytes contain no ID, so they are skipped and the message is found in the same
  // call.
  EXPECT_EQ(Read(), "\x70\x20Z"s);
}

// When more FB bytes come in a row than an ID needs, the last ones belong to the record. In the
// first case six FB precede the FC and only the last three are part of the ID; in the second there
// are seven and the last four count.
TEST_F(DemoTest, RunsOfTheIdByteKeepTheIdBeforeTheRecord) {
  const std::string message = DemoMessage(0x7020, "Z");
  const std::string values = DemoValues(0x0600, {1.5});
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"long run before a message ID end", "\x01"s + HexBytes("FB FB FB") + message, "\x70\x20Z"s},
      {"long run before a values header", "\x01"s + HexBytes("FB FB FB") + values,
       "\x06\x00"s + values.substr(7)},
      {"a run too short for an ID is passed over", HexBytes("FB FB 00 00 00 00 00 00") + message,
       "\x70\x20Z"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed(c.bytes);
    EXPECT_EQ(Read(QV_Err_BadFormat), "");
    EXPECT_EQ(Read(), c.text);
    // Nothing may be left over, also because the next case uses the same device and reader.
    EXPECT_EQ(dev_.ReceiveCount(), 0u);
  }
}

TEST_F(DemoTest, TypedRecords) {
  const std::string values = DemoValues(0x0600, {1.5, -2.25});
  Feed(DemoMessage(0x7016, "\x00\x00\x00\x32"s) + values + values);
  TQV_ReportStruct report = ReadStruct();
  EXPECT_EQ(ReportStructKind(report), rk_Message);
  EXPECT_EQ(report.Header, 0x7016);
  EXPECT_EQ(report.Time, 5000);
  // Skips the first values record, which still has the time of the stamp; the second one, read
  // next, is 100 ms later.
  ReadStruct();
  report = ReadStruct();
  EXPECT_EQ(ReportStructKind(report), rk_Double);
  EXPECT_EQ(report.Header, 0x0600);
  ASSERT_EQ(ReportStructValueCount(report), 2);
  EXPECT_EQ(ReportStructDouble(report, 1), -2.25);
  EXPECT_EQ(report.Time, 5100);

  Feed(DemoMessage(0x7001, "VERSION PQD: 12"));
  report = ReadStruct();
  EXPECT_EQ(ReportStructKind(report), rk_Message);
  EXPECT_EQ(ReportStructData(report), "VERSION PQD: 12");
  EXPECT_EQ(dev_.HardFeature(), 0x4003);
  EXPECT_EQ(log_.Plain(".DemoGetReportStruct Version VERSION PQD: 12"), 1);

  // Such a message is turned into numbers, three bytes for each value, so 72 bytes give 24 values.
  Feed(DemoMessage(0x7901, std::string(24 * 3, '\x01')));
  report = ReadStruct();
  EXPECT_EQ(ReportStructKind(report), rk_Double);
  EXPECT_EQ(report.Header, 0x7901);
  EXPECT_EQ(ReportStructValueCount(report), 24);

  Feed(DemoMessage(0x7902, "\x05\x00\x00\x07"s));
  report = ReadStruct();
  EXPECT_EQ(ReportStructKind(report), rk_Message);
  // The typed form has the code in Header, so the data is just the hex digits, without the "7902;
  // " of the text form.
  EXPECT_EQ(ReportStructData(report), "05000007");

  // Seven bytes without an ID: the first read reports the error, the second discards them all and
  // returns an empty report.
  Feed(HexBytes("12 34 56 78 00 00 00"));
  report = ReadStruct();
  EXPECT_EQ(ReportStructKind(report), rk_Error);
  EXPECT_EQ(report.Result, QV_Err_BadFormat);
  EXPECT_EQ(ReportStructErrorText(report), "missing demo ID");
  EXPECT_EQ(log_.Plain(".DemoGetReportStruct falsche Kennung: 12345678"), 1);
  EXPECT_EQ(ReportStructKind(ReadStruct()), rk_None);
  EXPECT_EQ(log_.Errors(".DemoGetReportStruct missingKennung überlesen (7)"), 1);

  dev_.SetLastError(QV_DeviceNotConnected, 0, "weg");
  report = ReadStruct();
  EXPECT_EQ(ReportStructKind(report), rk_Error);
  EXPECT_EQ(report.Result, QV_DeviceNotConnected);
  EXPECT_EQ(log_.Errors(".DemoGetReportStruct.DeviceError(QV_DeviceNotConnected)=weg"), 1);
}

TEST_F(DemoTest, WithoutDemoDataTheStreamGoesElsewhere) {
  dev_.StoreDemoData(false);
  Feed(MakeDeviceFrame("AB"));
  // The demo reader hands over to the USB reader within this call, so the frame that revealed the
  // change is not lost.
  EXPECT_EQ(Read(), "AB");
  EXPECT_EQ(reader_.GetReportHandler(), &R::USBGetReport);
  EXPECT_EQ(log_.Plain(".DemoGetReport umschalten auf CDC-Daten"), 1);

  // The typed reader has nothing to hand over to: its slot is emptied for good.
  TQV_ReportStruct report;
  EXPECT_EQ(reader_.GetReportStruct(report), QV_DLL_internalError);
  EXPECT_EQ(reader_.GetReportStructHandler(), nullptr);
  EXPECT_EQ(log_.Plain(".DemoGetReportStruct umschalten auf nil"), 1);
  // A second call with the empty slot must still fill in an error report and return, instead of
  // calling through the null handler.
  EXPECT_EQ(reader_.GetReportStruct(report), QV_DLL_internalError);
  EXPECT_EQ(ReportStructKind(report), rk_Error);

  LogCapture log;
  FakeDevice esp(QV_Simul, log.Id());
  // Set before the reader is built. With an ESP peer the typed demo reader does have a successor,
  // unlike in the case above.
  esp.StorePeerType(QV_Peer_ESP);
  R esp_reader(esp);
  esp_reader.GetReportStruct(report);
  EXPECT_EQ(esp_reader.GetReportStructHandler(), &R::ESPGetReportStruct);
  EXPECT_EQ(log.Plain(".DemoGetReportStruct umschalten auf ESP"), 1);
}

TEST_F(DemoTest, CommandsGoToTheSimulationOrAreRefused) {
  std::string command = "\x85\x41"s;
  reader_.SendCommand(command);
  Feed(DemoMessage(0x7020, "Z") + DemoMessage(0x7020, "Y"));
  EXPECT_EQ(Read(), "\x70\x20Z"s);
  // This call is the command's turn, so it returns no text although record Y is already waiting; Y
  // comes with the next call.
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(dev_.Written(), std::vector<std::string>{command});
  EXPECT_EQ(Read(), "\x70\x20Y"s);

  // A CDC device with demo data has a demo reader but no demo commands.
  LogCapture log;
  FakeDevice cdc(QV_CDC, log.Id());
  // Has to come before the reader is built, so that it starts out with the demo reader.
  cdc.StoreDemoData(true);
  R reader(cdc);
  reader.SendCommand(command);
  cdc.Feed(Target::Receive, DemoMessage(0x7020, "Z"));
  std::string text;
  EXPECT_EQ(reader.GetReport(text), QV_No_Err);
  EXPECT_EQ(reader.GetReport(text), QV_DLL_internalError);
  EXPECT_EQ(text, "Commands not supported");
  // The refusal uses up the command's turn, so the next call is for a report again and nothing was
  // written to the device.
  EXPECT_TRUE(reader.ReportTurn());
  EXPECT_TRUE(cdc.Written().empty());

  TQV_ReportStruct report;
  // Called directly, so the refusal is checked in typed form regardless of which handler the
  // reader has chosen.
  reader.DemoProcessCommandStruct(report);
  EXPECT_EQ(ReportStructKind(report), rk_Error);
  EXPECT_EQ(report.Result, QV_DLL_internalError);
  EXPECT_EQ(ReportStructErrorText(report), "Commands not supported");
  EXPECT_EQ(log.Errors("TQV_ReportDevice.DemoProcessCommandStruct no demo device -> Commands not "
                       "supported"),
            1);
}

}  // namespace
}  // namespace qv::test
