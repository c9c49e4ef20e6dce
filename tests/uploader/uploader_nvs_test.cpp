// The single NVS commands over a scripted device on a manual clock: the bytes they send, what
// they take as the answer, the failures a device can give, and the board secret (item 1) kept
// out of the log.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devicelib/device_commands.h"
#include "tests/support/byte_strings.h"
#include "tests/uploader/uploader_fixture.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Apart from the cancel case, the tests call the uploader's commands straight on the test's own
// thread; no worker is needed for a single command.
class NvsCommandTest : public UploaderUnitTest {
 protected:
  // The command for which the answer comes into the tools buffer.
  void Answer(const std::string& command, const std::string& bytes) {
    usb_.ScriptAnswer(command, FakeDevice::Target::Tools, bytes);
  }
};

// Each write has to reach the device as one piece: the ElementsAre check takes exactly one written
// string, header and data together. The header is four bytes for integer and string, the last of
// them the item number, and two bytes for the erase.
TEST_F(NvsCommandTest, WritesSendTheTableBytesAndAwaitNothing) {
  struct Case {
    const char* what;
    std::function<int32_t(TQV_Uploader&, TQV_BaseDevice&)> call;
    std::string sent;
    const char* line;
  } cases[] = {
      {"integer, least significant byte first",
       [](TQV_Uploader& u, TQV_BaseDevice& d) { return u.NVSWriteInteger(d, 6, 0x80000123); },
       HexBytes("85 25 69 06 23 01 00 80"), ".NVSWriteInteger nr=6 data=80000123"},
      {"short string filled up to 40",
       [](TQV_Uploader& u, TQV_BaseDevice& d) { return u.NVSWriteString(d, 0, "abc"); },
       HexBytes("85 25 73 00") + "abc" + std::string(37, '\0'), ".NVSWriteString nr=0 data=abc"},
      {"string of 40 as it is",
       [](TQV_Uploader& u, TQV_BaseDevice& d) {
         // Exactly at the fill length, so no zero is added: 4 header bytes and 40 of text make 44.
         return u.NVSWriteString(d, 1, std::string(40, 'n'));
       },
       HexBytes("85 25 73 01") + std::string(40, 'n'), ".NVSWriteString nr=1"},
      {"string of 251: a command of 255",
       [](TQV_Uploader& u, TQV_BaseDevice& d) {
         // The longest text accepted: 4 + 251 = 255 bytes. Above 40 characters the text goes out
         // at its own length, without filling.
         return u.NVSWriteString(d, 1, std::string(251, 'r'));
       },
       HexBytes("85 25 73 01") + std::string(251, 'r'), ".NVSWriteString nr=1"},
      {"erase all", [](TQV_Uploader& u, TQV_BaseDevice& d) { return u.NVSClear(d); },
       HexBytes("85 24"), ".NVSClear"},
  };
  // Written bytes and the log mark start afresh for each case. Two of the string cases look for
  // the same line with nr=1, so without the new mark the second would count 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    usb_.ClearWritten();
    log_.Mark();
    const uint64_t start = clock_->NowMs();
    EXPECT_EQ(c.call(*uploader_, usb_), 0);
    EXPECT_THAT(usb_.Written(), ElementsAre(c.sent));
    // The manual clock has not moved, so the command did not wait for an answer.
    EXPECT_EQ(clock_->NowMs(), start);
    EXPECT_EQ(log_.Plain(c.line), 1) << log_.Dump();
  }
  EXPECT_THAT(host_.Messages(), IsEmpty());
}

// Reads are in the table too: their command has to be written first, so a failure there gives the
// same -3 as a failed write, not the -5 of a missing answer.
TEST_F(NvsCommandTest, AFailedWriteIsAWriteErrorWhetherOrNotTheDeviceLeftAnError) {
  struct Case {
    const char* what;
    std::function<int32_t(TQV_Uploader&, TQV_BaseDevice&)> call;
    const char* line;
  } cases[] = {
      {"integer write",
       [](TQV_Uploader& u, TQV_BaseDevice& d) { return u.NVSWriteInteger(d, 2, 1); },
       ".NVSWriteInteger write cmd failed"},
      {"string write",
       [](TQV_Uploader& u, TQV_BaseDevice& d) { return u.NVSWriteString(d, 0, "x"); },
       ".NVSWriteString write cmd failed"},
      {"erase", [](TQV_Uploader& u, TQV_BaseDevice& d) { return u.NVSClear(d); },
       ".NVSWClear write cmd failed"},
      {"integer read",
       [](TQV_Uploader& u, TQV_BaseDevice& d) {
         uint32_t value = 0;
         return u.NVSReadInteger(d, 2, value);
       },
       ".NVSReadInteger write cmd failed"},
      {"string read",
       [](TQV_Uploader& u, TQV_BaseDevice& d) {
         std::string text;
         return u.NVSReadString(d, NVSReadStringPrefix(false), 0, text);
       },
       ".NVSReadString write cmd failed"},
  };
  for (const Case& c : cases) {
    for (const bool with_error : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (with_error ? " with an error" : " without one"));
      // The device is shared by all rounds; an error left by the round before would turn a round
      // "without one" into the other kind.
      usb_.ClearLastError();
      log_.Mark();
      // Only one write is made to fail, so each round arms its own failure.
      usb_.FailNextWrites(1, with_error);
      EXPECT_EQ(c.call(*uploader_, usb_), -3);
      EXPECT_EQ(log_.Plain(c.line), 1) << log_.Dump();
    }
  }
}

// One byte over the limit: 4 + 252 = 256. Checking the attempts, not just the written bytes, shows
// that the device was not even tried.
TEST_F(NvsCommandTest, ATextTooLongForOneCommandIsRefusedBeforeSending) {
  EXPECT_EQ(uploader_->NVSWriteString(usb_, 1, std::string(252, 'r')), -8);
  EXPECT_THAT(usb_.Attempts(), IsEmpty());
  EXPECT_EQ(log_.Plain(".NVSWriteString text too long (252 bytes)"), 1) << log_.Dump();
}

// The commands run on a worker because a cancel is only logged while nothing runs and would then
// set no flag.
TEST_F(NvsCommandTest, ACancelledWriteSendsNothing) {
  int32_t integer = 0;
  int32_t text = 0;
  RunOnWorker(upp_USB, [&] {
    uploader_->SetCancelUpdate();
    integer = uploader_->NVSWriteInteger(usb_, 0, 5);
    // Set again so that the second command meets a cancel of its own, whatever the first did with
    // the flag.
    uploader_->SetCancelUpdate();
    text = uploader_->NVSWriteString(usb_, 0, "nick");
    return 0;
  });
  // 1 is the result for a cancel. Both variables are read after RunOnWorker has polled for the end
  // of the worker that writes them.
  EXPECT_EQ(integer, 1);
  EXPECT_EQ(text, 1);
  EXPECT_THAT(usb_.Attempts(), IsEmpty());
  EXPECT_EQ(host_.Messages(), (std::vector<RecordingHost::Message>{{"Canceled by user", 0},
                                                                   {"Canceled by user", 0}}));
}

// Only an answer of exactly four bytes counts: 0D 0C 0B 0A gives 0x0A0B0C0D. A shorter, longer or
// absent one fails, and the value then becomes 0xFFFFFFFF instead of keeping what the caller had
// in it.
TEST_F(NvsCommandTest, AnIntegerReadTakesFourBytesLeastSignificantFirst) {
  struct Case {
    const char* what;
    std::string answer;  // empty: none
    QV_Result device_error;
    int32_t result;
    uint32_t value;
    // Zero means that the time is not checked, not that no time may pass.
    uint64_t waited_ms;
  } cases[] = {
      {"four bytes", HexBytes("0D 0C 0B 0A"), QV_No_Err, 0, 0x0A0B0C0D, 0},
      {"three bytes", HexBytes("0D 0C 0B"), QV_No_Err, -5, 0xFFFFFFFF, 0},
      {"five bytes", HexBytes("0D 0C 0B 0A 09"), QV_No_Err, -5, 0xFFFFFFFF, 0},
      {"none within the wait", "", QV_No_Err, -5, 0xFFFFFFFF, 5010},
      {"none and a hardware fault", "", QV_HardwareFault, -20, 0xFFFFFFFF, 0},
  };
  const std::string command = HexBytes("85 45 69 03");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new device for each case, so that no scripted answer, hook or error carries over to the
    // next.
    FakeDevice device(QV_CDC, log_.Id());
    if (!c.answer.empty()) device.ScriptAnswer(command, FakeDevice::Target::Tools, c.answer);
    if (c.device_error != QV_No_Err) {
      // The transport finds the board gone while the read waits.
      device.SetOnCheckThreadEnd([&](FakeDevice& d) { d.SetLastError(c.device_error, "no data"); });
    }
    // Left from an earlier read: dropped before the command goes.
    device.Feed(FakeDevice::Target::Tools, HexBytes("EE EE"));
    log_.Mark();
    // Starts at 0, so that the 0xFFFFFFFF of a failed read must have been written by the command.
    uint32_t value = 0;
    const uint64_t start = clock_->NowMs();
    EXPECT_EQ(uploader_->NVSReadInteger(device, 3, value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_THAT(device.Written(), ElementsAre(command));
    // The wait has to last its full 5000 ms; the upper bound leaves 300 ms over the expected 5010.
    if (c.waited_ms != 0) {
      EXPECT_GE(clock_->NowMs() - start, 5000u);
      EXPECT_LE(clock_->NowMs() - start, c.waited_ms + 300);
    }
    EXPECT_EQ(log_.Plain(".NVSReadInteger nr=3"), 1);
    EXPECT_EQ(log_.Errors(".NVSReadInteger stale tools data dropped: 2 bytes"), 1) << log_.Dump();
    // The length is that of the answer alone: 4 for the good case, not 6, since the two stale
    // bytes were dropped before.
    EXPECT_EQ(log_.Plain(fmt::format(".NVSReadInteger Len={}", c.answer.size())), 1);
    EXPECT_EQ(log_.Plain(".NVSReadInteger=0A0B0C0D"), c.result == 0 ? 1 : 0);
  }
}

// Item 1 is masked in both directions, while the caller still gets the true value from the read.
TEST_F(NvsCommandTest, TheSecretItemShowsOnlyAsStarsInTheLog) {
  Answer(HexBytes("85 45 69 01"), HexBytes("AB E7 C2 5E"));
  uint32_t value = 0;
  EXPECT_EQ(uploader_->NVSReadInteger(usb_, 1, value), 0);
  EXPECT_EQ(value, 0x5EC2E7ABu);
  EXPECT_EQ(uploader_->NVSWriteInteger(usb_, 1, 0x5EC2E7AB), 0);
  EXPECT_EQ(log_.Plain(".NVSReadInteger=********"), 1) << log_.Dump();
  EXPECT_EQ(log_.Plain(".NVSWriteInteger nr=1 data=********"), 1) << log_.Dump();
  // The value is searched as a number and in the byte order it travels in, each in upper and lower
  // case, so that a dump of the raw bytes would be found as well.
  const std::string text = log_.Text();
  for (const char* form : {"5EC2E7AB", "5ec2e7ab", "ABE7C25E", "abe7c25e"}) {
    EXPECT_EQ(text.find(form), std::string::npos) << form;
  }
}

// Only a zero in first place makes the text empty, and that is still a success. A zero further on
// is kept: "ABC", a zero and "xyz" come back as all 7 bytes. The cases give std::string a length
// because a plain literal would end at the first zero.
TEST_F(NvsCommandTest, AStringReadGivesTheAnswerAndAnEmptyTextForALeadingZero) {
  struct Case {
    const char* what;
    std::string answer;
    int32_t result;
    std::string text;
    const char* line;
  } cases[] = {
      {"a text", std::string("ABC\0xyz", 7), 0, std::string("ABC\0xyz", 7),
       ".NVSReadString(7)=ABC"},
      {"a leading zero", std::string("\0tail", 5), 0, "", ".NVSReadString empty string"},
      {"none", "", -5, "", ".NVSReadString failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDevice device(QV_CDC, log_.Id());
    // With no script the device stays silent, which is the case that ends in -5.
    if (!c.answer.empty()) {
      device.ScriptAnswer(HexBytes("85 47 73 01"), FakeDevice::Target::Tools, c.answer);
    }
    log_.Mark();
    // Not empty at first, so that the empty text of the last two cases proves the command cleared
    // it.
    std::string text = "old";
    EXPECT_EQ(uploader_->NVSReadString(device, NVSReadStringPrefix(true), 1, text), c.result);
    EXPECT_EQ(text, c.text);
    EXPECT_THAT(device.Written(), ElementsAre(HexBytes("85 47 73 01")));
    EXPECT_EQ(log_.Plain(c.line), 1) << log_.Dump();
  }
}

}  // namespace
}  // namespace qv::test
