// The board password on the data connection: the board answers the read of NVS item 1 there,
// and whatever the stream parser dumps around that answer never shows the password, while the
// tools buffer still gets it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/esp_report.h"
#include "tests/lan/network_device_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/secret_forms.h"

namespace qv::test {
namespace {

using ::testing::IsEmpty;

const std::string kPassword = "Pw7!";

std::string PasswordAnswer() {
  return sim::EncodeEspReport(sim::EspNvsReport('i', 1, kPassword, 1));
}

std::string Measurement() {
  sim::EspReport r;
  r.type = 0x01;
  r.values = std::string(16, 'm');
  return sim::EncodeEspReport(r);
}

// The parser is fed directly: each call is one read of the data connection, with what the
// previous read left unparsed in front.
TEST(LanSecrets, ThePasswordAnswerReachesTheToolsBufferButNoLogLine) {
  const std::string answer = PasswordAnswer();
  // A record that announces 5 values, cut after 24 of its bytes by the end of the board's ring;
  // the answer starts there.
  sim::EspReport cut;
  cut.type = 0x01;
  cut.buffer_ptr = 0x1FFFE;
  cut.values = std::string(40, 'c');
  const std::string cut_bytes = sim::EncodeEspReport(cut).substr(0, 24);
  std::string bad_header = answer.substr(0, 16);
  bad_header[5] = 30;  // no record has 30 values
  struct Case {
    const char* name;
    std::vector<std::string> reads;
  } cases[] = {
      {"the answer alone", {answer}},
      {"garbage in front", {"junk" + answer}},
      {"a bad header in front", {bad_header + answer}},
      {"split across two reads", {answer.substr(0, 19), answer}},
      {"in a record cut by the ring's end", {cut_bytes + answer + Measurement()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture main;
    LogCapture stream;
    ASSERT_EQ(stream.Id(), main.Id() + 1);
    LanTestDevice device(main.Id(), -1, nullptr, false, "127.0.0.9", "");
    device.SetPeer(QV_Peer_ESP);
    device.SetLowLevelLog(true);
    device.AwaitNVSRead(
        std::string("\x85"
                    "Ei\x01",
                    4));
    for (const std::string& bytes : c.reads) device.ServerExecute_ESP(bytes);
    std::string tools;
    device.ToolsBuffer().ReadAnsiString(tools, device.ToolsBuffer().Count());
    EXPECT_EQ(tools, kPassword);
    EXPECT_THAT(LinesShowing(main.Dump() + stream.Dump(), kPassword), IsEmpty());
    EXPECT_GE(stream.Plain("i 1"), 1) << "the answer is still in the stream log\n" << stream.Dump();
  }
}

}  // namespace
}  // namespace qv::test
