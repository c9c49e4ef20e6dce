// The ESP transmit-report stream as the report reader turns it into texts and typed reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "devicelib/report_device.h"
#include "devicelib/text_utils.h"
#include "tests/devicelib/report_test_records.h"
#include "tests/support/fake_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/secret_forms.h"

namespace qv::test {
namespace {

using namespace std::string_literals;
using Target = FakeDevice::Target;
using Texts = std::vector<std::string>;
using ::testing::IsEmpty;

// Record types of measurements, whose low four bits select the interval. In the typed form the
// type becomes the upper byte of the header, so 0x03 gives 0x0300.
constexpr uint8_t kInterval10 = 0x03;   // interval index 3: 10 ms
constexpr uint8_t kInterval20 = 0x04;   // 20 ms
constexpr uint8_t kInterval200 = 0x07;  // 200 ms

// The first two bytes, 0x70 and 0x01, are the report header. The typed form gives them as Header
// 0x7001 and keeps them out of its data, which is why the typed test compares from the third byte
// on.
const std::string kVersionText114 =
    "p\x01VERSION HRX3 / # 1A2B3C4D User 1 / W2-1.14_2025-07-21 / HW: 210315.01 / IP: "
    "192.168.1.20";

// Text of a sequence fault as the reader reports it, with header 0x7FF4 in front of the message.
std::string Fault(std::string_view text) {
  return "\x7F\xF4"s + std::string(text);
}

// Puts a reader on top of a fake device whose receive buffer the tests fill with records. Feed
// adds bytes, Next makes one text call, and Drain and DrainStruct call until nothing is left. The
// logs and the clock live for the whole test, whereas NewReader replaces device and reader, so log
// counts run on over several readers unless Mark is called.
class EspStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device is given only the id of log_, and the recording tests expect its stream log under
    // the following id. This holds as long as log_ is declared directly before stream_.
    ASSERT_EQ(stream_.Id(), log_.Id() + 1);
    NewReader();
  }

  void NewReader(TQV_DeviceType type = QV_HID) {
    // The reader was built on the old device and has to go before that device is replaced.
    reader_.reset();
    dev_ = std::make_unique<FakeDevice>(type, log_.Id());
    dev_->StorePeerType(QV_Peer_ESP);
    reader_ = std::make_unique<TQV_ReportDevice>(*dev_);
  }
  // A reader that has parsed the board's version report.
  void NewReaderWithVersion(std::string_view version, TQV_DeviceType type = QV_HID) {
    NewReader(type);
    Feed(VersionMessage(version));
    // This call takes the version report out of the way, so the next call of a test sees its own
    // record. It also counts as the first report, from which the heartbeat supervision measures
    // its time.
    ASSERT_FALSE(Next().empty());
    ASSERT_TRUE(reader_->VersionReceived());
  }

  void Feed(const std::string& bytes) { ASSERT_TRUE(dev_->Feed(Target::Receive, bytes)); }

  // Makes exactly one call. An empty text is a valid outcome: the record was dropped, is still
  // incomplete, or the call was spent on sending a queued command.
  std::string Next(QV_Result expected = QV_No_Err) {
    std::string text;
    EXPECT_EQ(reader_->GetReport(text), expected) << text;
    return text;
  }
  // Every non-empty text until the buffer and the saved reports are used up.
  Texts Drain() {
    Texts texts;
    // An empty text alone does not end the loop, because dropped records give one too; the buffer
    // and the saved reports must both be empty. The limit of 1000 calls turns a reader that never
    // gets there, for example with half a record in the buffer, into a failure instead of a hang.
    for (int i = 0; i < 1000; ++i) {
      std::string text;
      EXPECT_EQ(reader_->GetReport(text), QV_No_Err) << text;
      if (!text.empty()) {
        texts.push_back(text);
      } else if (dev_->ReceiveCount() == 0 && reader_->SavedReportCount() == 0) {
        return texts;
      }
    }
    ADD_FAILURE() << "the reader does not come to an end";
    return texts;
  }
  std::vector<TQV_ReportStruct> DrainStruct() {
    std::vector<TQV_ReportStruct> reports;
    for (int i = 0; i < 1000; ++i) {
      TQV_ReportStruct report;
      // Unlike Drain, the result is not checked here, so error reports such as a restored
      // connection end up in the list and the tests look at them there.
      reader_->GetReportStruct(report);
      if (report.Kind != rk_None) {
        reports.push_back(report);
      } else if (dev_->ReceiveCount() == 0 && reader_->PendingReportCount() == 0) {
        return reports;
      }
    }
    ADD_FAILURE() << "the reader does not come to an end";
    return reports;
  }

  ScopedManualClock clock_;
  LogCapture log_;
  LogCapture stream_;
  std::unique_ptr<FakeDevice> dev_;
  // Declared after dev_ so that it is destroyed first, while its device still exists.
  std::unique_ptr<TQV_ReportDevice> reader_;
};

// Hex, because the texts begin with header bytes that do not print.
std::string Printable(const Texts& texts) {
  std::string s;
  for (const std::string& t : texts) s += BytesToHex(t) + "\n";
  return s;
}

// ---- Version messages ------------------------------------------------------------------------

TEST_F(EspStreamTest, VersionMessageIsReEmittedInTheOlderVersionForm) {
  Feed(VersionMessage(kVersion114));
  EXPECT_EQ(Next(), kVersionText114);
  EXPECT_EQ(log_.Plain("TQV_ReportDevice[-1].ESPGetReport FirmwareVersion=1.14 -> 114 "
                       "Date=2025-07-21 Feature=0000 FPGAVersion=210315.01 "
                       "SerialNumber=0x1A2B3C4D IP=192.168.1.20 User-ID=1"),
            1)
      << log_.Dump();
  EXPECT_TRUE(reader_->VersionReceived());

  // Firmware 1.10 sends no address, and the text then ends after the HW part without a trailing
  // separator.
  NewReader();
  Feed(VersionMessage(kVersion110));
  EXPECT_EQ(Next(), "p\x01VERSION HRX3 / # 1A2B3C4D User 1 / W2-1.10_2024-01-02 / HW: 210315.01"s);
}

TEST_F(EspStreamTest, RepeatedVersionGivesNothingUntilTheNextVersionRequest) {
  Feed(VersionMessage(kVersion114));
  // The second message is taken from the buffer without giving a text, since Drain only ends once
  // the buffer is empty and still returns a single entry.
  Feed(VersionMessage(kVersion114));
  EXPECT_EQ(Drain(), Texts{kVersionText114});

  std::string request = "\x01"s;  // queued: the device does not send at once
  reader_->SendCommand(request);
  ASSERT_EQ(reader_->CmdCount(), 1u);
  Feed(VersionMessage(kVersion114));
  // The request is still queued when this version arrives. It lets the version through once more
  // and is then removed from the queue, as its answer is already there.
  EXPECT_EQ(Next(), kVersionText114);
  EXPECT_EQ(reader_->CmdCount(), 0u) << "the answered version request is not sent any more";
  EXPECT_EQ(log_.Plain("ESPGetReport version received -> delete version cmd"), 1);
}

TEST_F(EspStreamTest, InvalidVersionAsksAgainAndPassesTheTextOn) {
  Feed(VersionMessage("HRX3 / 1A2B3C4D 1"));
  EXPECT_EQ(Next(), "p\x01HRX3 / 1A2B3C4D 1"s);
  // The request is written to the device during the call itself and does not wait in the queue.
  EXPECT_EQ(dev_->Written(), Texts{"\x01"s});
  EXPECT_FALSE(reader_->VersionReceived());
  EXPECT_EQ(log_.Errors("ESPGetReport invalid version string -> send cmd"), 1);
}

TEST_F(EspStreamTest, InvalidVersionIsAskedForAgainAtMostThreeTimesPerOpen) {
  const char* given_up = "version request given up after 3 invalid answers";
  // One invalid version message per step, after a reopen of the device where marked.
  const struct {
    // The table runs through two openings of the port. The first three invalid answers each cause
    // a new request, the fourth writes the line that it is given up, and the fifth is silent.
    // Reopening starts the count again, so steps six to eight ask and step nine gives up a second
    // time.
    bool reopen;
    bool asks;
    int given_up_lines;  // so far
  } steps[] = {
      {false, true, 0}, {false, true, 0}, {false, true, 0}, {false, false, 1}, {false, false, 1},
      {true, true, 1},  {false, true, 1}, {false, true, 1}, {false, false, 2},
  };
  for (const bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "typed form" : "text form");
    NewReader();
    std::string error;
    ASSERT_TRUE(dev_->OpenPort(error));
    // The expected line counts start at 0 for each form, so lines written during the run of the
    // other form must not be counted.
    log_.Mark();
    int n = 0;
    for (const auto& step : steps) {
      SCOPED_TRACE(++n);
      if (step.reopen) {
        dev_->ClosePort();
        ASSERT_TRUE(dev_->OpenPort(error));
      }
      // Leaves only what this step writes, so that an unwanted request shows up in the step that
      // caused it.
      dev_->ClearWritten();
      Feed(VersionMessage("HRX3 / 1A2B3C4D 1"));
      if (typed) {
        TQV_ReportStruct report;
        reader_->GetReportStruct(report);
      } else {
        EXPECT_EQ(Next(), "p\x01HRX3 / 1A2B3C4D 1"s);
      }
      EXPECT_EQ(dev_->Written(), step.asks ? Texts{"\x01"s} : Texts{});
      EXPECT_EQ(log_.Errors(given_up), step.given_up_lines) << log_.Dump();
      EXPECT_FALSE(reader_->VersionReceived());
    }
    // Three requests before the reopen and three after it. The steps that give up do not write
    // this line.
    EXPECT_EQ(log_.Errors(typed ? "CheckESP_Version invalid version string -> send cmd"
                                : "ESPGetReport invalid version string -> send cmd"),
              6);
  }
}

// ---- Conversion of every record kind ---------------------------------------------------------

TEST_F(EspStreamTest, EveryRecordKindHasItsText) {
  struct Case {
    const char* name;
    std::string record;
    std::string text;
    // Null where the record alone decides the text. Otherwise it runs after the version was read
    // and before the record is fed, to set the last command, on which the header of a tools answer
    // depends.
    void (*arrange)(FakeDevice&);
  };
  // Five bytes on purpose: an answer of exactly four bytes is given under header 0x7019 instead of
  // 0x7901.
  const std::string payload5 = "\x11\x22\x33\x44\x55"s;
  const std::string heartbeat = Heartbeat(0x10, 0x10);
  const std::string dummy = Record('z', 0x1234, 0, Values64({7}));
  // Each expected text is the two header bytes followed by the converted payload. 't' values keep
  // only their low 32 bits, so 0x1122334455667788 becomes 55667788. Heartbeat values are written
  // low word first, so 1 becomes 00000001;00000000. In 'x' records the low byte of the word is the
  // letter and the high byte the item, so 0x0200 | 'b' is NVS b 2. A kind without a conversion is
  // given as hex from the type byte on, without the magic.
  const Case cases[] = {
      // Flags bits 0-1 (scrambler 2) and 2-3 (1) make the header byte 0x60 from firmware 1.14.
      {"measurement", Record(0x05, 99, 0x06, Doubles({1.5, -2.25})), MeasurementText(0x05, 0x60),
       nullptr},
      {"'w' values", Record('w', 0, 0, Values64({0x0102030405060708})),
       "\x79\x00"s + Values64({0x0102030405060708}), nullptr},
      {"time stamp", Timestamp(300, 7), StampText(7), nullptr},
      {"time stamp off the 100 ms step", Timestamp(350, 7), "", nullptr},
      {"message", Message(0x7F21, "7F21: gone"),
       "\x7F\x21"
       "7F21: gone"s,
       nullptr},
      {"NVS b 0", Record('x', 'b', 0, Counted("abc")),
       "\x79\x01"
       "abc"s,
       nullptr},
      {"NVS b 2", Record('x', 0x0200 | 'b', 0, Counted("abc")),
       "\x79\x02"
       "abc"s,
       nullptr},
      {"NVS i 5", Record('x', 0x0500 | 'i', 0, Counted("abc")),
       "\x70\x19"
       "abc"s,
       nullptr},
      {"status 7020", Record('s', 0x3A, 0x06, ""), "\x70\x20\x3A\x60"s, nullptr},
      {"'t' values", Record('t', 0, 0, Values64({0x1122334455667788, 5})),
       "q\x00 55667788 00000005"s, nullptr},
      {"status FF", Status(0xFF), "\x70\x22"s, nullptr},
      {"status FE", Status(0xFE),
       "\x7F\xFA"
       "Too many users"s,
       nullptr},
      {"status FD", Status(0xFD), "\x7E\xFE"s, nullptr},
      {"status FB", Status(0xFB), "\x7E\xFD"s, nullptr},
      {"status FC", Status(0xFC),
       "\x7F\xF2"
       "Transmit Buffer Overflow"s,
       nullptr},
      {"heartbeat", heartbeat, "\x7E\xFF;00000001;00000000;00000002;00000000;00000010;00000010"s,
       nullptr},
      {"other kind", dummy, "\x7F "s + BytesToHex(dummy.substr(4)), nullptr},
      {"tools answer of 4 bytes", Record('q', 0, 0, Counted("\x01\x02\x03\x04"s)),
       "p\x19\x01\x02\x03\x04"s, nullptr},
      {"tools answer", Record('q', 0, 0, Counted(payload5)), "y\x01"s + payload5, nullptr},
      {"tools answer to an FHR request", Record('q', 0, 0, Counted(payload5)), "y\x02"s + payload5,
       [](FakeDevice& d) {
         // The literal is split because E and b are hex digits and would otherwise be read as part
         // of the \x85 escape.
         d.SetLastCommand(
             "\x85"
             "Eb\x01"s);
       }},
      {"tools answer after another command", Record('q', 0, 0, Counted(payload5)),
       "y\x01"s + payload5, [](FakeDevice& d) { d.SetLastCommand("\x85\x38"s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewReaderWithVersion(kVersion114);
    if (c.arrange) c.arrange(*dev_);
    Feed(c.record);
    EXPECT_EQ(BytesToHex(Next()), BytesToHex(c.text));
    // Holds for the dropped time stamp as well: a record that gives no text must still leave the
    // buffer completely.
    EXPECT_EQ(dev_->ReceiveCount(), 0u);
  }
}

// ---- Measurement supervision -----------------------------------------------------------------

struct Meas {
  uint8_t type;
  // FPGA time in ms. It runs from 0 to 19999 and then starts again at 0.
  uint16_t t;
};

TEST_F(EspStreamTest, MeasurementsMustFollowEachOtherByOneInterval) {
  struct Case {
    const char* name;
    std::string_view version;
    std::vector<Meas> stream;
    Texts expected;
  };
  const std::string m10 = MeasurementText(kInterval10);
  const std::string m20 = MeasurementText(kInterval20);
  const std::string m60 = MeasurementText(0x60);
  // Firmware 1.14 marks the end of an interval, so 10 ms values end in 9, while 1.10 marks the
  // start and they end in 0. The next time must be the last one plus the interval: after 119 it is
  // 129, and after 19999 it is 20009 - 20000 = 9. A first value off the grid is compared with the
  // grid point below it, so 105 gives expected=100. The measurement itself is still delivered
  // after its fault.
  const Case cases[] = {
      {"interval end, in sequence", kVersion114, {{3, 109}, {3, 119}, {3, 129}}, {m10, m10, m10}},
      {"interval end, a gap",
       kVersion114,
       {{3, 109}, {3, 119}, {3, 139}},
       {m10, m10, Fault("FPGA time Error, expected=129 found=139"), m10}},
      {"FPGA time wraps at 20000", kVersion114, {{3, 19989}, {3, 19999}, {3, 9}}, {m10, m10, m10}},
      {"start off the interval",
       kVersion114,
       {{3, 105}},
       {Fault("FPGA time Error, expected=100 found=105"), m10}},
      {"type 0x60 counts FPGA time 0 as 19999",
       kVersion114,
       {{0x60, 19999}, {0x60, 0}, {0x60, 1}},
       {m60, m60, m60}},
      {"a mode change starts a new sequence", kVersion114, {{3, 109}, {4, 139}}, {m10, m20}},
      {"interval start, in sequence",
       kVersion110,
       {{3, 100}, {3, 110}, {3, 120}},
       {StampText(1), m10, m10, m10}},
      {"interval start, a gap",
       kVersion110,
       {{3, 100}, {3, 110}, {3, 130}},
       {StampText(1), m10, m10, Fault("FPGA time Error, expected=120 found=130"), m10}},
      {"interval start, a gap onto a 100 ms step",
       kVersion110,
       {{3, 100}, {3, 110}, {3, 200}},
       {StampText(1), m10, m10, Fault("FPGA time Error, expected=120 found=200"), StampText(2),
        m10}},
      {"interval start, start off the interval",
       kVersion110,
       {{3, 105}},
       {Fault("FPGA time Error, expected=100 found=105"), m10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewReaderWithVersion(c.version);
    // Done for each case, so the count after the loop covers only the last one, even though an
    // earlier case also starts at 105.
    log_.Mark();
    for (const Meas& m : c.stream) Feed(Measurement(m.type, m.t));
    const Texts texts = Drain();
    EXPECT_EQ(texts, c.expected) << Printable(texts);
  }
  EXPECT_EQ(log_.Errors("TQV_ReportDevice[-1].ESPGetReport falscher Startwert: FPGA time Error, "
                        "expected=100 found=105 ms=10 aInt=5"),
            1)
      << log_.Dump();
}

TEST_F(EspStreamTest, ModeChangeIsLoggedAndTheSequenceRestarts) {
  NewReaderWithVersion(kVersion114);
  Feed(Measurement(kInterval10, 109));
  Feed(Measurement(kInterval20, 119));  // aligned for 20 ms, not one interval after 109
  Feed(Measurement(kInterval20, 149));
  const Texts texts = Drain();
  ASSERT_EQ(texts.size(), 4u) << Printable(texts);
  // The new sequence starts at 119 and its interval is 20 ms, so the next expected time is 139.
  // The fault is the third text, after the two measurements that were in order.
  EXPECT_EQ(texts[2], Fault("FPGA time Error, expected=139 found=149"));
  EXPECT_EQ(log_.Plain("ESPGetReport ModeRate changed old=03 new=04"), 1);
}

TEST_F(EspStreamTest, MeasurementWithoutAnIntervalIsPassedOnUnchecked) {
  NewReaderWithVersion(kVersion114);
  // The times 5 and 7 fit no grid and no common step, so any check of them would give a fault.
  Feed(Measurement(0x0E, 5));  // interval indexes 14 and 15 name no interval
  Feed(Measurement(0x0E, 7));
  const Texts texts = Drain();
  EXPECT_EQ(texts, (Texts{MeasurementText(0x0E), MeasurementText(0x0E)})) << Printable(texts);
}

TEST_F(EspStreamTest, MeasurementsBeforeTheVersionAreDropped) {
  Feed(Measurement(kInterval10, 109));
  EXPECT_EQ(Next(), "");
  // The record is taken from the buffer although it gives no text. Left there, it would block
  // everything behind it.
  EXPECT_EQ(dev_->ReceiveCount(), 0u);
  EXPECT_EQ(log_.Plain("ESPGetReport no version string -> ignore measurement"), 1);
}

TEST_F(EspStreamTest, TimeStampsAreSynthesisedBelowFirmwareOnePointFourteen) {
  struct Case {
    const char* name;
    std::string_view version;
    uint8_t type;
    uint16_t t;
    uint32_t flags;
    Texts expected;
  };
  const std::string m10 = MeasurementText(kInterval10);
  // With interval-start times the stamp number comes from the time itself, 200 / 100 = 2, and
  // stands before the measurement. With interval-end times 199 is the last value of its step, so
  // the stamp follows the measurement; flags of 41 give stamp 42. From 1.14 on none is made, as a
  // second stamp would repeat the one the board sends.
  const Case cases[] = {
      {"1.10, interval start: the stamp opens the step",
       kVersion110,
       kInterval10,
       200,
       0,
       {StampText(2), m10}},
      {"1.10, not on a 100 ms step", kVersion110, kInterval10, 210, 0, {m10}},
      {"1.10, intervals above 100 ms carry no stamp",
       kVersion110,
       kInterval200,
       200,
       0,
       {MeasurementText(kInterval200)}},
      {"1.12, interval end: the stamp closes the step",
       kVersion112,
       kInterval10,
       199,
       41,
       {m10, StampText(42)}},
      {"1.14 sends its own stamps", kVersion114, kInterval10, 199, 0, {m10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewReaderWithVersion(c.version);
    Feed(Measurement(c.type, c.t, c.flags));
    const Texts texts = Drain();
    EXPECT_EQ(texts, c.expected) << Printable(texts);
  }
}

TEST_F(EspStreamTest, DeviceTimeFollowsStampsAndMeasurements) {
  NewReaderWithVersion(kVersion114);
  EXPECT_EQ(reader_->DeviceTime().DeviceMs, -1);
  // 19 is a valid interval end, so the value is accepted, but without a stamp there is nothing to
  // relate it to and the time stays at -1.
  Feed(Measurement(kInterval10, 19));
  Drain();
  EXPECT_EQ(reader_->DeviceTime().DeviceMs, -1) << "no time before the first stamp";
  Feed(Timestamp(100, 50));
  EXPECT_EQ(Next(), StampText(50));
  EXPECT_EQ(reader_->DeviceTime().DeviceMs, 5000);
  Feed(Measurement(kInterval10, 109));
  Drain();
  // Stamps count steps of 100 ms, so stamp 50 is 5000 ms. The measurement at 109 lies 9 ms after
  // the stamp at 100, which gives 5009.
  EXPECT_EQ(reader_->DeviceTime().DeviceMs, 5009);
  EXPECT_EQ(dev_->Statistics().FirstDeviceCounter, 5000) << "the board's running time";
}

TEST_F(EspStreamTest, StampOffTheStepIsDroppedAndRestartsTheSequence) {
  NewReaderWithVersion(kVersion114);
  Feed(Measurement(kInterval10, 109));
  // 150 is no multiple of 100, so the stamp gives no text. It still ends the sequence: after 109
  // the value at 139 would otherwise be a fault with expected=119.
  Feed(Timestamp(150, 3));
  Feed(Measurement(kInterval10, 139));  // no sequence error: the sequence starts anew
  const Texts texts = Drain();
  EXPECT_EQ(texts, (Texts{MeasurementText(kInterval10), MeasurementText(kInterval10)}))
      << Printable(texts);
}

// ---- Messages, status and heartbeats ---------------------------------------------------------

TEST_F(EspStreamTest, OverflowStatusAndItsMessageCountOnce) {
  NewReaderWithVersion(kVersion114);
  // The board announces an overflow by the status and then by the message. The status is counted
  // and shown, and the message directly after it is swallowed, so one overflow raises ResetCount
  // by one.
  Feed(Status(0xFC));
  Feed(Message(0x7FF2, "Transmit Buffer Overflow"));
  EXPECT_EQ(Drain(), Texts{"\x7F\xF2"
                           "Transmit Buffer Overflow"s});
  EXPECT_EQ(dev_->Statistics().DeviceBufferAmount.ResetCount, 1);
  EXPECT_EQ(log_.Plain("ESPGetReport StatusTBO -> ignore 7FF2 Transmit Buffer Overflow"), 1);

  Feed(Message(0x7FF2, "Transmit Buffer Overflow"));  // alone: counted and shown
  EXPECT_EQ(Next(),
            "\x7F\xF2"
            "Transmit Buffer Overflow"s);
  EXPECT_EQ(dev_->Statistics().DeviceBufferAmount.ResetCount, 2);

  // Here the message does not follow. The status is counted all the same, and the next record, a
  // heartbeat, brings out the error line about the missing 7FF2.
  Feed(Status(0xFC));
  Feed(Heartbeat());
  Drain();
  EXPECT_EQ(log_.Errors("ESPGetReport Status TransmitBufferOverflow ohne 7FF2"), 1);
  EXPECT_EQ(dev_->Statistics().DeviceBufferAmount.ResetCount, 3);
}

TEST_F(EspStreamTest, MessagesAndStatusThatBreakTheSequence) {
  // Each of these stands for a point where measurement may have been interrupted, so the time
  // before it says nothing about the time after it. The jump from 109 to 139 then has to pass
  // without the fault that it gives otherwise.
  for (const std::string& breaker :
       {Message(0x7020, "x"), Message(0x7022, ""), Message(0x7F21, "x"), Message(0x7F51, "x"),
        Message(0x7FF8, ""), Message(0x7FF9, ""), Message(0x7FF2, "x"), Status(0xFC)}) {
    // The four bytes after the magic are type, value count and word, enough to tell the cases
    // apart.
    SCOPED_TRACE(BytesToHex(breaker.substr(4, 4)));
    NewReaderWithVersion(kVersion114);
    Feed(Measurement(kInterval10, 109));
    Feed(breaker);
    Feed(Measurement(kInterval10, 139));
    const Texts texts = Drain();
    ASSERT_EQ(texts.size(), 3u) << Printable(texts);
    EXPECT_EQ(texts[2], MeasurementText(kInterval10)) << "no sequence error after the break";
  }
}

TEST_F(EspStreamTest, HeartbeatsWithoutDataWarnOnceUntilDataComesAgain) {
  NewReaderWithVersion(kVersion114);  // the first report arms the supervision
  const std::string hb = "\x7E\xFF;00000001;00000000;00000002;00000000;00000010;00000010"s;
  const std::string warning =
      "\x7F\xF7"
      "Device does not send measurement data: Please check reference!"s;
  // The limit is exclusive: at exactly 5000 ms the heartbeat comes alone, and one millisecond
  // later the warning precedes it.
  clock_->Advance(5000);
  Feed(Heartbeat());
  EXPECT_EQ(Drain(), Texts{hb});
  clock_->Advance(1);
  Feed(Heartbeat());
  EXPECT_EQ(Drain(), (Texts{warning, hb}));
  EXPECT_EQ(log_.Errors("ESPGetReport.Heartbeat: no measurement/timestamp received -> 7FF7"), 1);
  clock_->Advance(20000);
  Feed(Heartbeat());
  EXPECT_EQ(Drain(), Texts{hb}) << "given once";

  // A time stamp counts as data. It restarts the 5 s and allows the warning to be given again.
  Feed(Timestamp(100, 1));  // data again
  EXPECT_EQ(Drain(), Texts{StampText(1)});
  clock_->Advance(5000);
  Feed(Heartbeat());
  EXPECT_EQ(Drain(), Texts{hb});
  clock_->Advance(1);
  Feed(Heartbeat());
  EXPECT_EQ(Drain(), (Texts{warning, hb}));
}

TEST_F(EspStreamTest, DataKeepsTheHeartbeatQuiet) {
  NewReaderWithVersion(kVersion114);
  clock_->Advance(4000);
  Feed(Measurement(kInterval10, 109));
  Drain();
  // This is 9000 ms after the version but only 5000 ms after the measurement, so the quiet
  // heartbeat shows that the measurement moved the start of the waiting time.
  clock_->Advance(5000);
  Feed(Heartbeat());
  EXPECT_EQ(Drain().size(), 1u) << "5 s after the measurement";
  clock_->Advance(1);
  Feed(Heartbeat());
  EXPECT_EQ(Drain().size(), 2u);
}

TEST_F(EspStreamTest, HeartbeatWarningNamesTheReferenceClockAfterAZeroStamp) {
  NewReaderWithVersion(kVersion114);
  // A stamp of 0 at FPGA time 0 selects the longer text, which names the reference clock and asks
  // for a new power-up.
  Feed(Timestamp(0, 0));
  Drain();
  clock_->Advance(5001);
  Feed(Heartbeat());
  const Texts texts = Drain();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0],
            "\x7F\xF7"
            "Device does not send measurement data: Please check reference clock and re-power!"s);
}

TEST_F(EspStreamTest, HeartbeatSupervisionIsQuietInToolsModeAndWhileMeasurementIsStopped) {
  NewReaderWithVersion(kVersion114);
  dev_->ContextTool(true);
  clock_->Advance(6000);
  Feed(Heartbeat());
  EXPECT_EQ(Drain().size(), 1u) << "tools mode";

  // A new device is needed here, because the tools mode was set on the old one.
  NewReaderWithVersion(kVersion114);
  Feed(Message(0x7FF9, ""));
  Drain();
  clock_->Advance(6000);
  Feed(Heartbeat());
  EXPECT_EQ(Drain().size(), 1u) << "measurement stopped";
  // The 6000 ms have already passed and 7FF8 does not count as data, so the heartbeat warns
  // without a further step of the clock. The three texts are the 7FF8 message, the warning and the
  // heartbeat.
  Feed(Message(0x7FF8, ""));
  Feed(Heartbeat());
  EXPECT_EQ(Drain().size(), 3u) << "measurement running again: the warning comes";
}

TEST_F(EspStreamTest, HeartbeatPointersGiveTheBoardBufferFill) {
  struct Case {
    std::string record;
    uint32_t amount;
  };
  // The fill is write pointer minus read pointer in words of 4 bytes: 0x100 - 0x40 = 0xC0 words,
  // or 768 bytes. If the write pointer is behind, the buffer size is added: 0x10 - 0x1FFF0 +
  // 0x20000 = 0x20 words, or 128 bytes.
  const Case cases[] = {
      {Heartbeat(0x100, 0x40), 0xC0 * 4},
      // Wrapped: BoardBufferSize 0x80000 bytes is 0x20000 words.
      {Heartbeat(0x10, 0x1FFF0), 0x20 * 4},
      {Record('}', 0, 0, Values64({1, 2})), 77},  // too short: the fill stays
  };
  for (const Case& c : cases) {
    NewReaderWithVersion(kVersion114);
    // A start value that no pointer pair here produces, so that the heartbeat without pointers can
    // be seen to leave the fill alone.
    dev_->SetDeviceBufferAmount(77);
    Feed(c.record);
    Drain();
    EXPECT_EQ(dev_->GetDeviceBufferAmount(), c.amount) << BytesToHex(c.record);
  }
  EXPECT_EQ(log_.Plain("ReadTransmitReport Heartbeat WritePtr=00000010 ReadPtr=0001FFF0 "
                       "Result=00000020"),
            1)
      << log_.Dump();
}

// ---- Reading the buffer ----------------------------------------------------------------------

TEST_F(EspStreamTest, HeaderWithoutItsValuesTakesNothingUntilTheRestArrives) {
  NewReaderWithVersion(kVersion114);
  const std::string record = Measurement(kInterval10, 109);
  // 20 bytes are the 16-byte header and 4 of the 16 bytes that its two values need. Had the reader
  // taken the header at once, the rest could no longer be matched to it.
  Feed(record.substr(0, 20));
  EXPECT_EQ(Next(), "");
  EXPECT_EQ(dev_->ReceiveCount(), 20u);
  EXPECT_EQ(log_.Errors("ReadTransmitReport Header=Magic: ZRV2 Type: 0x03 ValueCount: 2"), 1)
      << log_.Dump();
  Feed(record.substr(20));
  EXPECT_EQ(Next(), MeasurementText(kInterval10));
  EXPECT_EQ(dev_->ReceiveCount(), 0u);
}

TEST_F(EspStreamTest, BadHeaderIsDroppedUpToTheNextRecord) {
  const std::string good = Message(0x7F21, "ok");
  const std::string good_text = "\x7F\x21ok"s;
  std::string too_many = good;
  // Byte 5 is the value count, and 24 is the highest one accepted.
  too_many[5] = 25;
  struct Case {
    const char* name;
    std::string junk;
  };
  const Case cases[] = {
      {"bytes before a record", "0123456789abcdefXYZ"},
      {"a value count above 24", too_many},
      // One byte of junk, then an empty record of kind 0 (dropped: no version yet).
      {"a magic that starts one byte late", "ZZRV2" + std::string(12, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewReader();
    Feed(c.junk + good);
    std::string text;
    // The first call reports the dropped bytes as an error with a text. The calls after it must be
    // free of errors, since Drain expects that, and must end with the good record.
    EXPECT_EQ(reader_->GetReport(text), QV_Err_BadFormat);
    EXPECT_FALSE(text.empty());
    Texts texts = Drain();
    EXPECT_EQ(texts.back(), good_text) << Printable(texts);
  }
  // The log is not marked between the cases, so this is at least one line for each of the three.
  EXPECT_GE(log_.Errors("ReadTransmitReport invalid Header="), 3);
}

TEST_F(EspStreamTest, ResynchronisationKeepsATailThatMayStartTheNextRecord) {
  const std::string good = Message(0x7F21, "ok");
  Feed(std::string(30, 'x') + "ZR");
  std::string text;
  EXPECT_EQ(reader_->GetReport(text), QV_Err_BadFormat);
  // Of 32 bytes the 30 x are dropped and ZR stays, as it may be the first half of the magic ZRV2.
  // The next feed brings the record from its third byte on, which is only readable with these two
  // still in place.
  EXPECT_EQ(dev_->ReceiveCount(), 2u);
  Feed(good.substr(2));
  EXPECT_EQ(Next(), "\x7F\x21ok"s);
}

TEST_F(EspStreamTest, DeviceErrorsReachTheCallerAndResetTheSupervision) {
  struct Case {
    QV_Result result;
    std::string text;
    bool error_line;
  };
  // For an overflow the caller gets a fixed text and only the log keeps the device's own one. The
  // end of a file is a normal end and goes to the plain log, not to the errors.
  const Case cases[] = {
      {QV_Err_ReceiveBufferOverflow, "Buffer cleared after buffer overflow", true},
      {QV_DeviceNotConnected, "gone", true},
      {QV_Err_EndOfFile, "gone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ResultToText(c.result));
    NewReaderWithVersion(kVersion114);
    Feed(Measurement(kInterval10, 109));
    Drain();
    // Makes sure there is a running sequence, as a reset could not be seen otherwise.
    ASSERT_NE(reader_->ESPState().LastFPGATime, -1);
    log_.Mark();
    dev_->SetLastError(c.result, 0, "gone");
    EXPECT_EQ(Next(c.result), c.text);
    const std::string line = "ReadTransmitReport Header DeviceError(" + ResultToText(c.result) +
                             ")=" + (c.result == QV_Err_ReceiveBufferOverflow ? "gone" : c.text);
    EXPECT_EQ(log_.Errors(line), c.error_line ? 1 : 0) << log_.Dump();
    EXPECT_EQ(log_.Plain(line), c.error_line ? 0 : 1);
    // An overflow and a lost connection both break the measurement sequence, whereas the end of a
    // file leaves it as it is. Only the lost connection also clears the tick of the first report,
    // from which the heartbeat supervision starts.
    EXPECT_EQ(reader_->ESPState().LastFPGATime == -1, c.result != QV_Err_EndOfFile);
    EXPECT_EQ(reader_->ESPState().FirstReportTick == 0, c.result == QV_DeviceNotConnected);
  }
}

TEST_F(EspStreamTest, RestoredConnectionIsReportedBeforeEverythingItCameWith) {
  NewReaderWithVersion(kVersion110);
  Feed(Measurement(kInterval10, 100));
  Feed(Measurement(kInterval10, 110));
  Drain();
  dev_->SetLastError(QV_No_Err_Recovered, 0, "connection restored");
  // One record gives three texts here. They must follow the restored connection in the order
  // fault, stamp, measurement, and none may be lost because the first call was used for the
  // notice.
  Feed(Measurement(kInterval10, 200));  // expected 120, and a stamp is due
  EXPECT_EQ(Next(QV_No_Err_Recovered), "connection restored");
  const Texts texts = Drain();
  EXPECT_EQ(texts, (Texts{Fault("FPGA time Error, expected=120 found=200"), StampText(2),
                          MeasurementText(kInterval10)}))
      << Printable(texts);
}

TEST_F(EspStreamTest, PasswordAnswerIsMaskedInTheLowLevelDump) {
  NewReaderWithVersion(kVersion114);
  dev_->SetLowLevelLog(true);
  log_.Mark();
  Feed(Record('x', 0x0100 | 'i', 0, Counted("secret")));
  Feed(Record('x', 0x0200 | 'i', 0, Counted("plain")));
  Drain();
  EXPECT_EQ(log_.Plain("ReadTransmitReport Magic: ZRV2 Type: 0x78 ValueCount: 1 NVS i 1"), 1);
  EXPECT_EQ(log_.Plain(" Values: ********"), 1) << log_.Dump();
  // The dump shows the whole value: length byte 05, the five letters, and two zero bytes that fill
  // it up to 8. Only item 1 of the letter i is masked, so item 2 must appear in full.
  EXPECT_EQ(log_.Plain(" Values: 0x05706C61696E0000"), 1) << log_.Dump();
  for (const std::string& line : log_.Lines()) {
    // Looks for the hex form of the text as well as the plain one, since the dump writes values in
    // hex.
    EXPECT_EQ(line.find("736563726574"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

// The answer to reading NVS item 1 carries the board password; a record without a text form of
// its own reaches the caller as its hex text, which the log never shows on any path.
TEST_F(EspStreamTest, PasswordAnswerReachesTheCallerButNoLogLine) {
  const std::string password = "Pw7!";
  const std::string answer = Record('x', 0x0100 | 'i', 0, Counted(password));
  const std::string answer_hex = BytesToHex(std::string_view(answer).substr(4));
  struct Case {
    const char* name;
    TQV_DeviceType type;
    // Called after NewReader, so the captured fixture members refer to the device and reader of
    // the current case.
    std::function<std::string()> run;  // what the caller gets
    std::string expected;
  } cases[] = {
      {"text form after a restored connection", QV_HID,
       [&] {
         // The restored connection makes the reader hold the record back for a later call, a path
         // on which its hex text must stay out of the log too.
         dev_->SetLastError(QV_No_Err_Recovered, 0, "connection restored");
         Feed(answer);
         EXPECT_EQ(Next(QV_No_Err_Recovered), "connection restored");
         return Next();
       },
       "\x7F "s + answer_hex},
      {"typed form after a restored connection", QV_HID,
       [&] {
         dev_->SetLastError(QV_No_Err_Recovered, 0, "connection restored");
         Feed(answer);
         const std::vector<TQV_ReportStruct> reports = DrainStruct();
         EXPECT_EQ(reports.size(), 2u);
         EXPECT_EQ(reports.front().Result, QV_No_Err_Recovered);
         EXPECT_EQ(reports.back().Header, 0x7F20);
         return ReportStructData(reports.back());
       },
       answer_hex},
      {"a recording, whose records go to the stream log", QV_BinFile,
       [&] {
         Feed(answer);
         return Next();
       },
       "\x7F "s + answer_hex},
      {"a record that lost the start of its magic", QV_HID,
       [&] {
         // The bad header holds the first two password bytes; the rest is dropped unseen.
         Feed(answer.substr(3));
         Next(QV_Err_BadFormat);
         // With three bytes missing, the header starts at the last magic byte 0x32, followed by
         // type, count and the low byte of the word. The line ends its dump there, before the
         // bytes of the payload.
         EXPECT_EQ(log_.Errors("invalid Header=32780169"), 1) << log_.Dump();
         EXPECT_EQ(log_.Errors(BytesToHex(password.substr(0, 2))), 0) << log_.Dump();
         return Next();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewReader(c.type);
    dev_->SetLowLevelLog(true);
    log_.Mark();
    stream_.Mark();
    EXPECT_EQ(BytesToHex(c.run()), BytesToHex(c.expected));
    EXPECT_THAT(LinesShowing(log_.Dump() + stream_.Dump(), password), IsEmpty());
    // Without this the case would also pass if nothing at all had been logged.
    EXPECT_GT(log_.Lines().size() + stream_.Lines().size(), 0u) << "the record is still logged";
  }
}

TEST_F(EspStreamTest, QueuedCommandTakesEveryOtherCall) {
  NewReaderWithVersion(kVersion114);
  std::string a = "A", b = "B";
  reader_->SendCommand(a);
  reader_->SendCommand(b);
  // Both commands and both messages are waiting from the start, so the calls have to alternate:
  // message 1, command A, message 2, command B. Neither a full buffer nor a long queue can hold up
  // the other.
  Feed(Message(0x7F21, "1"));
  Feed(Message(0x7F21, "2"));
  EXPECT_EQ(Next(),
            "\x7F\x21"
            "1"s);
  EXPECT_EQ(Next(), "");  // the command step
  EXPECT_EQ(dev_->Written(), Texts{"A"});
  EXPECT_EQ(Next(),
            "\x7F\x21"
            "2"s);
  EXPECT_EQ(Next(), "");
  EXPECT_EQ(dev_->Written(), (Texts{"A", "B"}));
  // The last call was a command step, so the turn has gone back to the reports.
  EXPECT_TRUE(reader_->ReportTurn());
}

TEST_F(EspStreamTest, RecordingsLogEveryRecordToTheStreamLog) {
  NewReaderWithVersion(kVersion114, QV_BinFile);
  // The version record of a recording is logged as well, so counting starts after it.
  stream_.Mark();
  Feed(Message(0x7F21, "ok"));
  Drain();
  EXPECT_EQ(stream_.Lines().size(), 1u) << stream_.Dump();
  // The line shows the magic ZRV2 in hex, the type 0x70, the value count and the word.
  EXPECT_EQ(stream_.Plain("5A525632 70 01 x7F21"), 1) << stream_.Dump();
}

// ---- Typed form ------------------------------------------------------------------------------

TEST_F(EspStreamTest, TypedReportOfEveryRecordKind) {
  struct Case {
    const char* name;
    std::string record;
    uint8_t kind;
    uint16_t header;
    std::string data;  // empty: not compared
  };
  const std::string dummy = Record('z', 0x1234, 0, Values64({7}));
  // Header holds the two bytes that the text form puts in front, for example 0x7019 for a
  // four-byte tools answer, and the data comes without them. Numbers are given as values instead
  // of text, so the heartbeat has three 64-bit values, the third with the write pointer in its low
  // and the read pointer in its high half.
  const Case cases[] = {
      {"tools answer of 4 bytes", Record('q', 0, 0, Counted("\x01\x02\x03\x04"s)), rk_Message,
       0x7019, "\x01\x02\x03\x04"s},
      {"tools values", Record('q', 0, 0, Counted("\x00\x00\x00\x0A\x00\x00\x00\x14"s)), rk_Double,
       0x7901, ""},
      {"measurement", Record(0x05, 99, 0x06, Doubles({1.5, -2.25})), rk_Double, 0x0560,
       Doubles({1.5, -2.25})},
      {"'w' values", Record('w', 0, 0, Doubles({3.0})), rk_Double, 0x7900, Doubles({3.0})},
      {"'t' values", Record('t', 0, 0, Values64({0x1122334455667788})), rk_Message, 0x7100,
       " 55667788"},
      {"time stamp", Timestamp(300, 7), rk_Message, 0x7016, "\x00\x00\x00\x07"s},
      {"message", Message(0x7F21, "x"), rk_Message, 0x7F21, "x"},
      {"NVS b 0", Record('x', 'b', 0, Counted("\x00\x00\x00\x0A"s)), rk_Double, 0x7901, ""},
      {"NVS i 5", Record('x', 0x0500 | 'i', 0, Counted("abcd")), rk_Message, 0x7019, "abcd"},
      {"status 7020", Record('s', 0x3A, 0x06, ""), rk_Message, 0x7020, "\x3A\x60"s},
      {"status FF", Status(0xFF), rk_Message, 0x7022, ""},
      {"status FE", Status(0xFE), rk_Message, 0x7FFA, "Too many users"},
      {"status FD", Status(0xFD), rk_Message, 0x7EFE, ""},
      {"status FB", Status(0xFB), rk_Message, 0x7EFD, ""},
      {"status FC", Status(0xFC), rk_Message, 0x7FF2, "Transmit Buffer Overflow"},
      {"heartbeat", Heartbeat(0x10, 0x20), rk_Int32, 0x7EFF, Values64({1, 2, 0x0000002000000010})},
      {"other kind", dummy, rk_Message, 0x7F20, BytesToHex(dummy.substr(4))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewReaderWithVersion(kVersion114);
    Feed(c.record);
    TQV_ReportStruct report;
    EXPECT_EQ(reader_->GetReportStruct(report), QV_No_Err);
    EXPECT_EQ(report.Kind, c.kind);
    EXPECT_EQ(report.Header, c.header);
    if (!c.data.empty()) {
      EXPECT_EQ(BytesToHex(ReportStructData(report)), BytesToHex(c.data));
    }
  }
}

TEST_F(EspStreamTest, TypedToolsValuesAfterANonFHRCommandStayValues) {
  NewReaderWithVersion(kVersion114);
  // A last command is known but is no FHR request, so the answer must keep header 0x7901 and its
  // numeric kind instead of taking the 0x7902 form.
  dev_->SetLastCommand("\x85\x38"s);
  Feed(Record('q', 0, 0, Counted("\x00\x00\x00\x0A\x00\x00\x00\x14"s)));
  TQV_ReportStruct report;
  EXPECT_EQ(reader_->GetReportStruct(report), QV_No_Err);
  EXPECT_EQ(report.Kind, rk_Double);
  EXPECT_EQ(report.Header, 0x7901);
}

TEST_F(EspStreamTest, TypedVersionIsReportedOnceAndAnInvalidOneAsksAgain) {
  Feed(VersionMessage(kVersion114));
  Feed(VersionMessage(kVersion114));
  const auto reports = DrainStruct();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Header, 0x7001);
  EXPECT_EQ(ReportStructData(reports[0]), kVersionText114.substr(2));

  NewReader();
  Feed(VersionMessage("HRX3"));
  TQV_ReportStruct report;
  reader_->GetReportStruct(report);
  EXPECT_EQ(report.Header, 0x7001);
  // The typed form rebuilds the text from the parsed fields, so missing parts show their defaults,
  // serial number FFFFFFFF and user 255. The text form passes the received text on unchanged.
  EXPECT_EQ(ReportStructData(report), "VERSION HRX3 / # FFFFFFFF User 255 /  / HW: ");
  EXPECT_EQ(dev_->Written(), Texts{"\x01"s});
}

TEST_F(EspStreamTest, TypedMeasurementFaultsStampsAndRecovery) {
  struct Case {
    const char* name;
    std::string_view version;
    std::vector<uint16_t> times;
    bool recovered_before_last;
    // 0 stands for the error report of the restored connection, which is checked by its result and
    // text instead of a header.
    std::vector<uint16_t> headers;  // of the reports after the first measurements
  };
  const uint16_t meas = kInterval10 << 8;
  // The order matches the text form except for a gap that lands on a 100 ms step: from 110 to 200
  // the typed form gives the fault and the measurement but no stamp.
  const Case cases[] = {
      {"fault first, no stamp", kVersion110, {100, 110, 200}, false, {0x7FF4, meas}},
      {"interval start: stamp first", kVersion110, {190, 200}, false, {0x7016, meas}},
      {"interval end: measurement first", kVersion112, {189, 199}, false, {meas, 0x7016}},
      {"recovery before a fault", kVersion110, {100, 110, 200}, true, {0, 0x7FF4, meas}},
      {"recovery before a stamp", kVersion110, {190, 200}, true, {0, 0x7016, meas}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewReader();
    Feed(VersionMessage(c.version));
    for (size_t i = 0; i + 1 < c.times.size(); ++i) Feed(Measurement(kInterval10, c.times[i]));
    const size_t before = DrainStruct().size();
    // At least the version and one report for each measurement but the last. Stamps may add to
    // that, hence no exact number.
    ASSERT_GE(before, c.times.size());
    if (c.recovered_before_last) dev_->SetLastError(QV_No_Err_Recovered, 0, "restored");
    Feed(Measurement(kInterval10, c.times.back()));
    const auto reports = DrainStruct();
    ASSERT_EQ(reports.size(), c.headers.size());
    for (size_t i = 0; i < reports.size(); ++i) {
      if (c.headers[i] == 0) {
        EXPECT_EQ(reports[i].Kind, rk_Error);
        EXPECT_EQ(reports[i].Result, QV_No_Err_Recovered);
        EXPECT_EQ(ReportStructErrorText(reports[i]), "restored");
      } else {
        EXPECT_EQ(reports[i].Header, c.headers[i]) << i;
      }
    }
  }
}

TEST_F(EspStreamTest, TypedFaultNamesTheExpectedTime) {
  NewReaderWithVersion(kVersion114);
  Feed(Measurement(kInterval10, 109));
  Feed(Measurement(kInterval10, 139));
  const auto reports = DrainStruct();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].Header, 0x7FF4);
  // 109 plus one interval of 10 ms is 119. The fault stands between the two measurements, and the
  // late one is still delivered.
  EXPECT_EQ(ReportStructData(reports[1]), "FPGA time Error, expected=119 found=139");
  EXPECT_EQ(log_.Errors("CheckESP_ZRVMeasurement: FPGA time Error, expected=119 found=139"), 1);
}

TEST_F(EspStreamTest, TypedHeartbeatWarnsEvenInToolsMode) {
  NewReaderWithVersion(kVersion114);
  // The text form stays quiet in this mode, so the two forms must not be made to share this
  // condition.
  dev_->ContextTool(true);
  clock_->Advance(5001);
  Feed(Heartbeat());
  const auto reports = DrainStruct();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Header, 0x7FF7);
  EXPECT_EQ(ReportStructData(reports[0]),
            "Device does not send measurement data: Please check reference!");
  EXPECT_EQ(reports[1].Header, 0x7EFF);
  EXPECT_EQ(log_.Errors("CheckESP_Heartbeat: no measurement/timestamp received -> 7FF7"), 1);
}

TEST_F(EspStreamTest, TypedFHRAnswerGoesToTheDeviceFHRRead) {
  NewReaderWithVersion(kVersion114);
  dev_->SetLastCommand(
      "\x85"
      "Eb\x01"s);
  Feed(Record('q', 0, 0, Counted("\x05\x00\x00\x07"s + "\x01"s)));
  TQV_ReportStruct report;
  reader_->GetReportStruct(report);
  EXPECT_EQ(report.Header, 0x7902);
  // The data is the hex text of the first four payload bytes; the fifth is not part of it. The
  // last command turns the answer into header 0x7902, where it would otherwise be 0x7901.
  EXPECT_EQ(ReportStructData(report), "05000007");
}

TEST_F(EspStreamTest, TypedOverflowPairCountsOnce) {
  NewReaderWithVersion(kVersion114);
  Feed(Status(0xFC));
  Feed(Message(0x7FF2, "Transmit Buffer Overflow"));
  const auto reports = DrainStruct();
  // The message after the status is swallowed as in the text form, leaving one report and one
  // count.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Header, 0x7FF2);
  EXPECT_EQ(dev_->Statistics().DeviceBufferAmount.ResetCount, 1);
}

TEST_F(EspStreamTest, TypedDeviceErrorBecomesAnErrorReport) {
  dev_->SetLastError(QV_DeviceNotConnected, 0, "gone");
  TQV_ReportStruct report;
  // The error is given twice, as the result of the call and as a report with its text, and needs
  // no version before it.
  EXPECT_EQ(reader_->GetReportStruct(report), QV_DeviceNotConnected);
  EXPECT_EQ(report.Kind, rk_Error);
  EXPECT_EQ(ReportStructErrorText(report), "gone");
}

// ---- BQW devices -----------------------------------------------------------------------------

class FakeBQWDevice : public FakeDevice, public TQV_BQWSource {
 public:
  FakeBQWDevice() : FakeDevice(QV_BQWDevice) {}
  // On failure the block stays untouched and the text is left on the device as its last error,
  // where the reader picks it up. On success the same block is given on every call until a test
  // changes it.
  QV_Result GetBQWBlock(TBlock& block) override {
    if (fail != QV_No_Err) {
      SetLastError(fail, 0, "library failed");
      return fail;
    }
    block = next;
    return QV_No_Err;
  }
  QV_Result fail = QV_No_Err;
  TBlock next;
};

TEST(BQWReader, ReadsBlocksOfADeviceServedByTheAuxiliaryLibrary) {
  FakeBQWDevice dev;
  TQV_ReportDevice reader(dev);
  TQV_ReportStruct report;
  EXPECT_EQ(reader.GetReportStruct(report), QV_No_Err);
  // A block in its initial state has no kind and counts as no report, not as an error.
  EXPECT_EQ(report.Kind, rk_None) << "no values yet";

  dev.next.Header = 0x0123;
  dev.next.Kind = rk_Double;
  dev.next.Count = 2;
  dev.next.Doubles = {1.0, 2.0};
  dev.next.TimeMs = 123456;
  EXPECT_EQ(reader.GetReportStruct(report), QV_No_Err);
  EXPECT_EQ(report.Kind, rk_Double);
  EXPECT_EQ(report.Header, 0x0123);
  EXPECT_EQ(report.Time, 123456);
  EXPECT_EQ(ReportStructValueCount(report), 2);

  dev.fail = QV_BQW_BufferToSmall;
  // The library's code for a buffer that is too small is translated into the reader's own overflow
  // code, while the text comes through unchanged.
  EXPECT_EQ(reader.GetReportStruct(report), QV_Err_ReceiveBufferOverflow);
  EXPECT_EQ(report.Kind, rk_Error);
  EXPECT_EQ(ReportStructErrorText(report), "library failed");
}

TEST(BQWReader, RefusesADeviceThatIsNoBQWSource) {
  // The type says BQW but the object does not implement TQV_BQWSource. The reader can still be
  // built on it; the mismatch shows as an error report on the first read.
  FakeDevice dev(QV_BQWDevice);
  TQV_ReportDevice reader(dev);
  TQV_ReportStruct report;
  EXPECT_EQ(reader.GetReportStruct(report), QV_DLL_internalError);
  EXPECT_EQ(report.Kind, rk_Error);
  EXPECT_EQ(ReportStructErrorText(report), "no BQW device");
}

}  // namespace
}  // namespace qv::test
