// The USB text reader of Coldfire boards (CDC, HID and LAN): frame decoding, its tolerances and
// errors, the switches to the ESP and demo readers, version de-duplication and the device time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "devicelib/cdc_header.h"
#include "devicelib/report_device.h"
#include "devicelib/ring_buffer.h"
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

// A frame read as the good frame that clears the first-error forgiveness of a fresh reader.
const std::string kAB = HexBytes("00 04 41 42 79 BF");

// Feeds hand-made and generated frames into a fake device and checks what the text reader returns,
// what it leaves in the buffer and what it logs. A frame is an escape count E, a length L, L - 2
// data bytes, a checksum and an end byte, which makes E + L + 1 bytes before the end. The fixture
// makes the device and then the reader on first use, so a test can prepare the device before it
// reads. Reader state carries over from one read to the next, and most error cases therefore call
// Arm() first to use up the forgiveness of a fresh reader.
class UsbReaderTest : public ::testing::Test {
 protected:
  // The two captures must have neighbouring ids, which depends on log_ being declared directly
  // before stream_.
  void SetUp() override { ASSERT_EQ(stream_.Id(), log_.Id() + 1); }

  // type_ is looked at only when the device is made; a later change has no effect until Fresh()
  // has dropped the device.
  FakeDevice& Dev() {
    if (!dev_) dev_ = std::make_unique<FakeDevice>(type_, log_.Id());
    return *dev_;
  }
  R& Reader() {
    if (!reader_) reader_ = std::make_unique<R>(Dev());
    return *reader_;
  }
  void Feed(const std::string& bytes) { ASSERT_TRUE(Dev().Feed(Target::Receive, bytes)); }
  // Reads the good frame kAB, so that the next format error is reported.
  void Arm() {
    // An ASSERT in a helper leaves only the helper. After a failure here the calling test still
    // runs on, with a reader that may not be armed.
    Feed(kAB);
    std::string text;
    ASSERT_EQ(Reader().GetReport(text), QV_No_Err);
    ASSERT_EQ(text, "AB");
    ASSERT_FALSE(Reader().IgnoreNextFormatError());
  }
  QV_Result Read(std::string& text) { return Reader().GetReport(text); }
  // A new device and reader; the reader goes first, it refers to the device.
  void Fresh() {
    reader_.reset();
    dev_.reset();
  }

  ScopedManualClock clock_;
  LogCapture log_;
  LogCapture stream_;
  TQV_DeviceType type_ = QV_CDC;
  std::unique_ptr<FakeDevice> dev_;
  // Must stay declared after dev_: members are destroyed in reverse order, so the reader goes
  // before the device it refers to.
  std::unique_ptr<R> reader_;
};

// ---- One frame in, what comes out --------------------------------------------------------------

struct FrameCase {
  const char* name;
  bool armed;  // a good frame was read before
  std::string in;
  QV_Result result;
  std::string text;
  uint32_t left;  // bytes still held afterwards
  // The next read first skips up to a frame end. This is set after a bad checksum or a 0xBE, but
  // not after an end byte inside the body, because that byte already was the boundary.
  bool missing_bf;
  // The report was handed out before its end byte arrived, so the next read drops one end byte if
  // it comes first.
  bool ignore_next_bf;
};

TEST_F(UsbReaderTest, FrameTable) {
  // An escaped length: data of L - 2 bytes 0x01, its checksum worked out by hand.
  const auto escaped_length = [](uint8_t length, uint8_t checksum) {
    // A byte from 0xBC to 0xBF travels as 0xBC followed by the byte plus 4, so the length 0xBC
    // becomes BC C0 and E is 1. The checksum brings the unescaped length and data to 0 modulo 256:
    // 0xBC + 186 * 1 = 0x176, which gives 0x8A.
    return "\x01\xBC"s + static_cast<char>(length + 4) + std::string(length - 2, '\x01') +
           static_cast<char>(checksum) + "\xBF"s;
  };
  // The 7-bit rule by its numbers: 04 + 81 + 00 = 85 asks for 7B, and FB differs only in bit 7,
  // which is accepted because 81 has bit 7 set. With 01 as first byte the sum asks for FB, and 7B
  // is refused. After a bad checksum just the end byte is left, while a 0xBE or an early end stops
  // the reader right behind that byte.
  const std::vector<FrameCase> cases = {
      {"plain frame, end dropped", false, HexBytes("00 05 41 42 43 35 BF"), QV_No_Err, "ABC", 0,
       false, false},
      {"escaped data byte", false, HexBytes("01 04 BC C1 00 3F BF"), QV_No_Err, "\xBD\x00"s, 0,
       false, false},
      {"alternative end byte", false, HexBytes("00 05 41 42 43 35 BD"), QV_No_Err, "ABC", 0, false,
       false},
      {"end byte not there yet", false, HexBytes("00 05 41 42 43 35"), QV_No_Err, "ABC", 0, false,
       true},
      {"next byte is no end", true, HexBytes("00 05 41 42 43 35 07"), QV_No_Err, "ABC", 1, false,
       false},
      {"incomplete frame waits", false, HexBytes("00 05 41 42 43"), QV_No_Err, "", 5, false, false},
      {"only the escape count", false, HexBytes("00"), QV_No_Err, "", 1, false, false},
      {"first bad checksum forgiven", false, HexBytes("00 05 41 42 43 36 BF"), QV_No_Err, "", 1,
       true, false},
      {"bad checksum after a good frame", true, HexBytes("00 05 41 42 43 36 BF"), QV_Err_BadFormat,
       "GetReport: CheckSum error", 1, true, false},
      {"7-bit rule when bit 7 of the first byte is set", true, HexBytes("00 04 81 00 FB BF"),
       QV_No_Err, "\x81\x00"s, 0, false, false},
      {"full rule otherwise", true, HexBytes("00 04 01 00 7B BF"), QV_Err_BadFormat,
       "GetReport: CheckSum error", 1, true, false},
      {"escape in the last position", true, HexBytes("01 04 41 42 00 BC BF"), QV_Err_BadFormat,
       "GetReport: CheckSum error", 1, true, false},
      {"0xBE in the body", true, HexBytes("00 05 41 BE 43 35 BF"), QV_Err_BadFormat,
       "GetReport: received illegal $BE", 3, true, false},
      {"0xBE is not forgiven", false, HexBytes("00 05 41 BE 43 35 BF"), QV_Err_BadFormat,
       "GetReport: received illegal $BE", 3, true, false},
      {"frame end in the body", true, HexBytes("00 05 41 BF 43 35 BF"), QV_Err_BadFormat,
       "GetReport: unexpected end character received", 3, false, false},
      {"first frame end in the body forgiven", false, HexBytes("00 05 41 BD 43 35 BF"), QV_No_Err,
       "", 3, false, false},
      {"frame end where the length belongs", true, HexBytes("00 BF 00 04 41 42"), QV_Err_BadFormat,
       "GetReport: unexpected end character received", 4, false, false},
      {"escaped length 0xBC", true, escaped_length(0xBC, 0x8A), QV_No_Err, std::string(186, '\x01'),
       0, false, false},
      {"escaped length 0xBD", true, escaped_length(0xBD, 0x88), QV_No_Err, std::string(187, '\x01'),
       0, false, false},
      {"escaped length 0xBE", true, escaped_length(0xBE, 0x86), QV_No_Err, std::string(188, '\x01'),
       0, false, false},
      {"escaped length 0xBF", true, escaped_length(0xBF, 0x84), QV_No_Err, std::string(189, '\x01'),
       0, false, false},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgiveness and the skip flags would otherwise leak from one case into the next.
    Fresh();
    if (c.armed) Arm();
    Feed(c.in);
    // The preset shows whether the reader empties the text when it has no report to give.
    std::string text = "stale";
    EXPECT_EQ(Read(text), c.result);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(Dev().ReceiveCount(), c.left);
    EXPECT_EQ(Reader().FrameState().MissingBF, c.missing_bf);
    EXPECT_EQ(Reader().FrameState().IgnoreNextBF, c.ignore_next_bf);
  }
}

// 256 data bytes give L = 258 = 0x102, of which one byte carries only 02. Real lengths start at 4,
// so the low values are free to stand for 256 and more.
TEST_F(UsbReaderTest, LengthByteTwoWaitsForTwoHundredFiftyEightBytes) {
  const std::string data(256, '\x11');
  const std::string frame = MakeDeviceFrame(data);
  ASSERT_EQ(frame.substr(0, 2), HexBytes("00 02"));
  // E + 259 bytes make the frame before its end: one short of them waits.
  Feed(frame.substr(0, 258));
  std::string text;
  EXPECT_EQ(Read(text), QV_No_Err);
  EXPECT_EQ(text, "");
  EXPECT_EQ(Dev().ReceiveCount(), 258u);
  // The last two bytes, checksum and end. Nothing was taken while the frame was incomplete, so the
  // reader starts again from its header.
  Feed(frame.substr(258));
  EXPECT_EQ(Read(text), QV_No_Err);
  EXPECT_EQ(text, data);
  EXPECT_EQ(Dev().ReceiveCount(), 0u);
}

TEST_F(UsbReaderTest, EndByteThatCameLaterIsDroppedFirst) {
  Feed(HexBytes("00 05 41 42 43 35"));
  std::string text;
  ASSERT_EQ(Read(text), QV_No_Err);
  ASSERT_EQ(text, "ABC");
  EXPECT_EQ(log_.Plain(".USBGetReport.ignoreNextBF"), 1);
  // Without the drop, the late 0xBF would be read as the escape count of the next frame.
  Feed("\xBF"s + kAB);
  EXPECT_EQ(Read(text), QV_No_Err);
  EXPECT_EQ(text, "AB");
  EXPECT_EQ(Dev().ReceiveCount(), 0u);

  // A byte that is no end stays: it starts the next frame.
  Feed(HexBytes("00 05 41 42 43 35"));
  ASSERT_EQ(Read(text), QV_No_Err);
  // This frame starts with 00, which is no end byte. Dropping it blindly would shift the whole
  // frame by one.
  Feed(kAB);
  Reader().SetReportLog(true);
  EXPECT_EQ(Read(text), QV_No_Err);
  EXPECT_EQ(text, "AB");
  EXPECT_EQ(log_.Plain("ignoreNextBF: NICHT überlesen=00"), 1);
}

TEST_F(UsbReaderTest, AfterAFormatErrorTheReaderSkipsToTheNextFrameEnd) {
  Arm();
  // A frame cut short: its checksum fails on the bytes that follow, up to the next end.
  Feed(HexBytes("00 05 41 42 43 36") + HexBytes("11 22 33 BD") + kAB);
  std::string text;
  // The error takes the six bytes of the broken frame and leaves 11 22 33 BD and kAB. The next
  // call skips the three bytes and their end, and still returns the good frame in the same call.
  EXPECT_EQ(Read(text), QV_Err_BadFormat);
  EXPECT_EQ(Read(text), QV_No_Err);
  EXPECT_EQ(text, "AB");
  EXPECT_EQ(Dev().ReceiveCount(), 0u);
  EXPECT_EQ(log_.Errors(".USBGetReport.missingBF überlesen (3): 112233"), 1) << log_.Dump();
}

TEST_F(UsbReaderTest, SkippedRunIsLoggedWithItsCountButOnlyItsHead) {
  Arm();
  Feed(HexBytes("00 05 41 42 43 36") + std::string(1000, '\x11') + "\xBF"s + kAB);
  std::string text;
  EXPECT_EQ(Read(text), QV_Err_BadFormat);
  EXPECT_EQ(Read(text), QV_No_Err);
  EXPECT_EQ(text, "AB");
  const std::vector<std::string> lines = log_.Lines();
  // Found by its count; the iterator is dereferenced below, so a missing line has to end the test
  // here.
  const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("missingBF überlesen (1000): ") != std::string::npos;
  });
  ASSERT_NE(line, lines.end()) << log_.Dump();
  // 512 hex digits are 256 bytes. A run of 514 digits would mean that one more byte was logged.
  EXPECT_NE(line->find(std::string(512, '1') + " ..."), std::string::npos);
  EXPECT_EQ(line->find(std::string(514, '1')), std::string::npos);
}

TEST_F(UsbReaderTest, DeviceErrorComesBeforeTheFormatError) {
  Arm();
  Dev().SetLastError(QV_DeviceNotConnected, 0, "Verbindung weg");
  Feed(HexBytes("00 05 41 42 43 36 BF"));
  std::string text;
  EXPECT_EQ(Read(text), QV_DeviceNotConnected);
  EXPECT_EQ(text, "Verbindung weg");
  // The format error is hidden from the caller but not forgotten: the next read still has to skip
  // to the frame end.
  EXPECT_TRUE(Reader().FrameState().MissingBF);
  EXPECT_EQ(Dev().LastError(), QV_No_Err);
}

TEST_F(UsbReaderTest, NothingToReadGivesTheDeviceError) {
  std::string text;
  EXPECT_EQ(Read(text), QV_No_Err);
  Dev().SetLastError(QV_Err_ReceiveBufferOverflow, 0, "overflow");
  EXPECT_EQ(Read(text), QV_Err_ReceiveBufferOverflow);
  EXPECT_EQ(text, "overflow");
  EXPECT_EQ(log_.Errors(".USBGetReport.DeviceError(QV_Err_ReceiveBufferOverflow)=overflow"), 1)
      << log_.Dump();
}

TEST_F(UsbReaderTest, OverflowForgivesTheNextFormatErrorAgain) {
  // Uses up the first forgiveness, so that the empty result below can only come from the overflow.
  // The same bad frame gives a checksum error in FrameTable when the reader is armed.
  Arm();
  Dev().SetLastError(QV_Err_ReceiveBufferOverflow, 0, "overflow");
  std::string text;
  ASSERT_EQ(Read(text), QV_Err_ReceiveBufferOverflow);
  Feed(HexBytes("00 05 41 42 43 36 BF"));
  EXPECT_EQ(Read(text), QV_No_Err);
  EXPECT_EQ(text, "");
  EXPECT_EQ(log_.Plain(".USBGetReport.IgnoreNextFormatError"), 1);
}

// ---- Encoder and decoder
// -------------------------------------------------------------------------

TEST_F(UsbReaderTest, EveryFrameLengthComesBackAsItWasFramed) {
  // The fixed seed repeats the engine's numbers everywhere, but the standard leaves the algorithm
  // of uniform_int_distribution open, so the bytes may differ between standard libraries.
  std::mt19937 rng(1234);
  // Heavy in the bytes that need escaping.
  std::uniform_int_distribution<int> pick(0, 9);
  const auto byte = [&] {
    const int k = pick(rng);
    // Half of the draws give 0xBC to 0xBF, with 0xBC twice as likely as the others because k = 0
    // and k = 4 both map to it.
    return static_cast<char>(k < 5 ? 0xBC + k % 4 : rng() & 0xFF);
  };
  Arm();
  for (size_t length = kMinDeviceFrameData; length <= kMaxDeviceFrameData; ++length) {
    std::string data;
    for (size_t i = 0; i < length; ++i) data.push_back(byte());
    const std::string frame = MakeDeviceFrame(data);
    // The writer signals data that it cannot frame with an empty string.
    ASSERT_FALSE(frame.empty()) << length;
    Feed(frame);
    std::string text;
    ASSERT_EQ(Read(text), QV_No_Err) << length;
    ASSERT_EQ(text, data) << length;
    // One reader serves all lengths, so a byte left over here would spoil the next round.
    ASSERT_EQ(Dev().ReceiveCount(), 0u) << length;
  }
}

TEST_F(UsbReaderTest, FrameWriterAgreesWithHandWrittenFrames) {
  EXPECT_EQ(MakeDeviceFrame("AB"), kAB);
  // 0xBD goes out as BC C1, but the checksum counts it unescaped: 04 + BD + 00 = C1, and 100 - C1
  // = 3F.
  EXPECT_EQ(MakeDeviceFrame("\xBD\x00"s), HexBytes("01 04 BC C1 00 3F BF"));
  EXPECT_EQ(MakeDeviceFrame(std::string(186, '\x01')),
            "\x01\xBC\xC0"s + std::string(186, '\x01') + "\x8A\xBF"s);
  // L is 191 = 0xBF, escaped as BC C3. The checksum follows from 0xBF + 189 = 0x17C, which gives
  // 0x84.
  EXPECT_EQ(MakeDeviceFrame(std::string(189, '\x01')),
            "\x01\xBC\xC3"s + std::string(189, '\x01') + "\x84\xBF"s);
}

TEST_F(UsbReaderTest, StreamInRandomPiecesGivesEveryFrameInOrder) {
  std::mt19937 rng(99);
  std::vector<std::string> sent;
  std::string stream;
  for (int i = 0; i < 300; ++i) {
    // 2 to 257 bytes, so no report is empty and an empty text below can only mean that no frame is
    // ready.
    std::string data(2 + rng() % 256, '\0');
    for (char& c : data) c = static_cast<char>(rng() % 3 == 0 ? 0xBC + rng() % 4 : rng());
    sent.push_back(data);
    stream += MakeDeviceFrame(data);
  }
  std::vector<std::string> got;
  std::string text;
  for (size_t at = 0; at < stream.size();) {
    // A piece can end inside a header, an escape pair or just before an end byte, or hold several
    // frames.
    const size_t piece = std::min<size_t>(1 + rng() % 300, stream.size() - at);
    Feed(stream.substr(at, piece));
    at += piece;
    ASSERT_EQ(Read(text), QV_No_Err);
    if (!text.empty()) got.push_back(text);
  }
  // Each call returns at most one report, so frames pile up when a piece holds several. The bound
  // ends the loop if a frame was lost.
  for (int i = 0; i < 1000 && got.size() < sent.size(); ++i) {
    ASSERT_EQ(Read(text), QV_No_Err);
    if (!text.empty()) got.push_back(text);
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(Dev().ReceiveCount(), 0u);
}

// ---- The buffer cleared while a frame is read -------------------------------------------------

TEST_F(UsbReaderTest, BufferClearedBetweenThePeeksIsNoticedAndNothingIsTaken) {
  // Three bytes of a frame that needs six: the header can be read, the body cannot.
  Dev().SetBlockingIO(true);
  Feed(HexBytes("00 05 41"));
  // The second peek finds too little; meanwhile the transport clears the buffer, the reader
  // side takes the state and new bytes arrive.
  bool once = false;
  Dev().SetOnCheckThreadEnd([&](FakeDevice& d) {
    // The hook may run more than once, and a second clear would throw away the new frame.
    if (once) return;
    once = true;
    d.ReceiveBuffer().Clear();
    // With the cleared state already taken, the reader can notice the change only by the header,
    // which was 00 05 and is now 00 04.
    d.TakeBufferCleared();
    d.Feed(Target::Receive, kAB);
  });
  std::string text = "stale";
  EXPECT_EQ(Read(text), QV_No_Err);
  EXPECT_EQ(text, "");
  EXPECT_EQ(log_.Errors(".USBGetReport.escLenStr(0005) stimmt nicht mehr. Wurde Puffer gelöscht? "
                        "s=0004414279BF"),
            1)
      << log_.Dump();
  EXPECT_EQ(Dev().ReceiveCount(), kAB.size());
  EXPECT_EQ(Read(text), QV_No_Err);
  EXPECT_EQ(text, "AB");
}

// Clears the buffer and writes new bytes right after the peek of peek_count bytes.
class ClearingDevice : public FakeDevice {
 public:
  using FakeDevice::FakeDevice;
  // The base call comes first, so the caller holds the old bytes while the buffer already has the
  // new ones. Emptying fresh makes this happen once.
  void PeekData(std::string& out, uint32_t count) override {
    FakeDevice::PeekData(out, count);
    if (count == peek_count && !fresh.empty()) {
      ReceiveBuffer().Clear();
      Feed(Target::Receive, fresh);
      fresh.clear();
    }
  }
  uint32_t peek_count = 0;
  std::string fresh;
};

TEST_F(UsbReaderTest, ClearDuringThePeekTakesNothingOfTheNewBytes) {
  LogCapture log;
  ClearingDevice dev(QV_CDC, log.Id());
  R reader(dev);
  dev.Feed(Target::Receive, HexBytes("00 05 41 42 43 35 BF"));
  // E + L + 1 = 0 + 5 + 1, the peek of the whole frame before its end.
  dev.peek_count = 6;
  dev.fresh = kAB;
  std::string text;
  EXPECT_EQ(reader.GetReport(text), QV_No_Err);
  // The peeked frame is valid, yet it is given up. Taking its six bytes now would remove exactly
  // the six bytes of kAB that replaced it.
  EXPECT_EQ(text, "");
  EXPECT_EQ(dev.ReceiveCount(), kAB.size());
  EXPECT_EQ(log.Errors("Wurde Puffer gelöscht?"), 1);
  // The reader noticed the clear without using up the state, which is still there for its regular
  // taker.
  EXPECT_TRUE(dev.TakeBufferCleared());
  EXPECT_EQ(reader.GetReport(text), QV_No_Err);
  EXPECT_EQ(text, "AB");
}

TEST(UsbReaderClearCount, SkipIsRefusedOnlyAfterAClearThatDroppedBytes) {
  TCircularBuffer buffer(-1, nullptr, 64, true);
  const uint64_t empty_clear = buffer.ClearCount();
  buffer.Clear();  // nothing held: nothing lost
  EXPECT_EQ(buffer.ClearCount(), empty_clear);
  buffer.Write("abcdef");
  // The caller notes the count before it peeks and hands it back when it skips; an unchanged count
  // means that the bytes are still the ones it saw.
  const uint64_t before = buffer.ClearCount();
  EXPECT_TRUE(buffer.SkipUnlessCleared(2, before));
  buffer.Clear();
  // Taking the state does not reset the count, so the skip below is refused although three bytes
  // are held.
  buffer.TakeBufferCleared();
  buffer.Write("xyz");
  EXPECT_FALSE(buffer.SkipUnlessCleared(2, before));
  EXPECT_EQ(buffer.Count(), 3u);
  // The clear count is current here, but four bytes are more than the three held.
  EXPECT_FALSE(buffer.SkipUnlessCleared(4, buffer.ClearCount()));
  EXPECT_TRUE(buffer.SkipUnlessCleared(3, buffer.ClearCount()));
}

// ---- Handler switches
// ----------------------------------------------------------------------------

TEST_F(UsbReaderTest, EspPeerHandsTheStreamToTheEspReader) {
  // The peer becomes known after the reader was made.
  ASSERT_EQ(Reader().GetReportHandler(), &R::USBGetReport);
  Dev().StorePeerType(QV_Peer_ESP);
  std::string text;
  // The switch happens inside a read, not when the peer type is stored, so one call is needed
  // before the handler changes.
  Reader().GetReport(text);
  EXPECT_EQ(Reader().GetReportHandler(), &R::ESPGetReport);
  EXPECT_EQ(log_.Plain(".USBGetReport umschalten auf ESP"), 1);
}

TEST_F(UsbReaderTest, QueuedCommandTakesTheNextTurn) {
  Arm();
  std::string command = "\x85\x41"s;
  ASSERT_EQ(Reader().SendCommand(command), QV_No_Err);  // queued: the device sends nothing at once
  Feed(kAB + kAB);
  std::string text;
  // A report ends the turn when a command is queued, even though a second frame is already
  // waiting. The next call writes the command, and the one after it reads that frame.
  EXPECT_EQ(Read(text), QV_No_Err);
  EXPECT_EQ(text, "AB");
  EXPECT_FALSE(Reader().ReportTurn());
  EXPECT_EQ(Read(text), QV_No_Err);
  EXPECT_EQ(Dev().Written(), std::vector<std::string>{command});
  EXPECT_TRUE(Reader().ReportTurn());
  EXPECT_EQ(Read(text), QV_No_Err);
  EXPECT_EQ(text, "AB");
}

// ---- Version reports and the command delay ----------------------------------------------------

TEST_F(UsbReaderTest, SecondVersionReportUpdatesTheFieldsButComesBackEmpty) {
  Arm();
  const std::string v72 = "p\x01VERSION ZRK: 72 US CF 150603 x/210315.01 / User1"s;
  const std::string v73 = "p\x01VERSION ZRK: 73 US CF 150604 x/210315.02 / User1"s;
  Reader().SetReportLog(true);
  Feed(MakeDeviceFrame(v72));
  std::string text;
  EXPECT_EQ(Read(text), QV_No_Err);
  EXPECT_EQ(text, v72);
  EXPECT_TRUE(Reader().VersionReceived());
  EXPECT_EQ(log_.Plain(".USBGetReport FirmwareVersion=72, Feature=2007, Date=150603, "
                       "FPGAVersion=210315.01"),
            1)
      << log_.Dump();

  Feed(MakeDeviceFrame(v73));
  EXPECT_EQ(Read(text), QV_No_Err);
  // Empty text with QV_No_Err looks to the caller like having nothing to read; only the version
  // fields show the update.
  EXPECT_EQ(text, "");
  EXPECT_EQ(Reader().VersionFields().FWVersionNumber, 73);
  EXPECT_EQ(log_.Plain(".USBGetReport Ignore multiple version string: "), 1);

  // A version request, even one still queued, makes the next one count again.
  std::string request = "\x01"s;
  // The request still waits for its turn when the report is read, so queueing alone must lift the
  // suppression.
  Reader().SendCommand(request);
  Feed(MakeDeviceFrame(v72));
  EXPECT_EQ(Read(text), QV_No_Err);
  EXPECT_EQ(text, v72);
}

TEST_F(UsbReaderTest, ReportLogShowsTheRawFrameOfEveryReport) {
  Reader().SetReportLog(true);
  Feed(HexBytes("00 05 41 42 43 35 BF"));
  std::string text;
  ASSERT_EQ(Read(text), QV_No_Err);
  EXPECT_EQ(log_.Plain("               0005 4142 4335"), 1) << log_.Dump();
}

TEST_F(UsbReaderTest, ScaledValuesMessageEndsTheCommandDelay) {
  Dev().StorePeerType(QV_Peer_Coldfire);
  // While this delay runs, a queued command for a Coldfire peer is held back. The message 79 01
  // ends it early.
  Dev().SetDelayNextCmdMs(500);
  Feed(MakeDeviceFrame("\x79\x01\x00\x00"s));
  std::string text;
  EXPECT_EQ(Read(text), QV_No_Err);
  EXPECT_EQ(Dev().GetDelayNextCmdMs(), 0);
  EXPECT_EQ(log_.Plain(".USBGetReport 7901 -> reset cmd delay"), 1);
}

// ---- Device time -------------------------------------------------------------------------------

TEST_F(UsbReaderTest, TimeStampAndMeasurementsGiveTheDeviceTime) {
  std::vector<int64_t> times;
  std::string text;
  // An ASSERT leaves only the lambda. A failed read then adds no time, and the comparison of the
  // whole list fails too.
  const auto read = [&](const std::string& data) {
    Feed(MakeDeviceFrame(data));
    ASSERT_EQ(Read(text), QV_No_Err);
    ASSERT_EQ(text, data);  // the header stays in the report
    times.push_back(Reader().DeviceTime().DeviceMs);
  };
  read("\x06\x00\x01\x02"s);  // a measurement before any time stamp: no time
  // Header 70 16 counts tenths of a second: 0x32 = 50, so 5000 ms.
  read("\x70\x16\x00\x00\x00\x32"s);
  // The first measurement after a stamp has the time of the stamp itself, and each further one
  // adds an interval: 5000, 5100, 5200.
  for (int i = 0; i < 3; ++i) read("\x06\x00\x01\x02"s);  // interval index 6: 100 ms
  // Without its top bit the header is 70 15, which counts whole seconds: 0x19 = 25, so 25000 ms,
  // or 250 in Counter100ms.
  read("\xF0\x15\x00\x00\x00\x19"s);                      // bit 15 does not count
  read("\x03\x00\x01\x02"s);
  read("\x03\x00\x01\x02"s);  // index 3: 10 ms
  EXPECT_EQ(times, (std::vector<int64_t>{-1, 5000, 5000, 5100, 5200, 25000, 25000, 25010}));
  EXPECT_EQ(Reader().DeviceTime().Counter100ms, 250u);
}

TEST_F(UsbReaderTest, ShortTextsLeaveTheDeviceTimeAlone) {
  R& reader = Reader();
  // Positions count from 1, so 3 below skips the two leading characters.
  reader.CheckTimestamps("\x70\x16\x00\x00\x00\x32"s, 1);
  ASSERT_EQ(reader.DeviceTime().DeviceMs, 5000);
  // No text, half a header, a stamp with three of its four counter bytes, and a header without a
  // counter.
  for (const std::string& s : {""s, "\x70"s, "\x70\x16\x00\x00\x01"s, "\x70\x15"s}) {
    reader.CheckTimestamps(s, 1);
    EXPECT_EQ(reader.DeviceTime().DeviceMs, 5000) << BytesToHex(s);
  }
  // A header beyond the text's end, and one at a later position.
  reader.CheckTimestamps("\x06\x00"s, 2);
  // From position 2 only one byte is left, which is no header, so it must not count as a
  // measurement either.
  EXPECT_EQ(reader.DeviceTime().ReportsSinceTimestamp, 0u);
  reader.CheckTimestamps("xx\x70\x16\x00\x00\x00\x0A"s, 3);
  EXPECT_EQ(reader.DeviceTime().DeviceMs, 1000);
}

TEST_F(UsbReaderTest, TypedReaderGivesNothingForColdfireAndHandsEspOn) {
  TQV_ReportStruct report;
  // The old error shows that the call resets the struct even when it has nothing to deliver.
  ReportStructSetError(report, QV_Err_BadFormat, "old");
  EXPECT_EQ(Reader().GetReportStruct(report), QV_No_Err);
  EXPECT_EQ(ReportStructKind(report), rk_None);

  Dev().StorePeerType(QV_Peer_ESP);
  // As with the text reader, the switch takes place during the call. Reading and command handling
  // must change together.
  Reader().GetReportStruct(report);
  EXPECT_EQ(Reader().GetReportStructHandler(), &R::ESPGetReportStruct);
  EXPECT_EQ(Reader().ProcessCommandStructHandler(), &R::BaseProcessCommandStruct);
  EXPECT_EQ(log_.Plain(".UnknownGetReportStruct umhängen auf ESP"), 1);
}

}  // namespace
}  // namespace qv::test
