// The simulated board's image buffer (code blocks and block data), its unpack and program
// answers, and its FPGA answers. Checked with the simulator's own encoders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devicelib/byte_order.h"
#include "sim/board_core.h"
#include "sim/esp_report.h"
#include "sim/sha256.h"
#include "tests/sim/board_test_util.h"
#include "tests/support/manual_clock.h"

namespace qv::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using wire::BoardExchange;
using wire::CodeBlock;
using wire::Program;
using wire::Unpack;

// The bytes run 7, 38, 69 and so on, modulo 256, and repeat only after 256 bytes. Two neighbouring
// blocks of 128 therefore differ, and swapping or repeating one changes the image and its digest.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

// Sends the image in code blocks of 128 bytes, the last one shorter.
void SendCodeBlocks(BoardExchange& x, const std::string& image) {
  // 300 bytes go out as blocks at offsets 0, 128 and 256, the last with 44 bytes because substr
  // stops at the end. Code blocks get no answer, hence the empty string. An empty image sends
  // nothing.
  for (size_t at = 0; at < image.size(); at += 128) {
    EXPECT_EQ(x.Send(CodeBlock(static_cast<uint32_t>(at), image.substr(at, 128))), "");
  }
}

BoardState AtVersion(int minor) {
  BoardState s;
  // The version must be filled in before its minor number can be set through it; its other fields
  // keep their defaults.
  s.version = EspVersion{};
  s.version->minor = minor;
  return s;
}

TEST(BoardImage, CodeBlocksFillTheBufferFromOffsetZero) {
  BoardCore core;
  BoardExchange x(core);
  const std::string image = Pattern(300);
  SendCodeBlocks(x, image);
  EXPECT_EQ(core.State().image, image);
  EXPECT_EQ(core.ImageSha256(), Sha256Hex(image));
  EXPECT_THAT(core.Violations(), IsEmpty());
  // A block at offset 0 starts a new image.
  SendCodeBlocks(x, "abc");
  EXPECT_EQ(core.State().image, "abc");
  EXPECT_THAT(core.Violations(), IsEmpty());
}

// Each block must start where the buffer ends. After two blocks of 128 the buffer holds 256, so a
// second block for offset 128 is out of line. In the short block case offset 2 does match the two
// bytes held; it is refused because a block of fewer than 128 bytes has to be the last.
TEST(BoardImage, BlocksOutOfLineAreRecorded) {
  const std::string a = Pattern(128);
  struct Case {
    const char* what;
    std::vector<std::string> commands;
    const char* violation;
  } cases[] = {
      {"gap", {CodeBlock(0, a), CodeBlock(256, a)}, "offset 256 while the buffer holds 128"},
      {"repeat",
       {CodeBlock(0, a), CodeBlock(128, a), CodeBlock(128, a)},
       "offset 128 while the buffer holds 256"},
      {"after a short block", {CodeBlock(0, "xy"), CodeBlock(2, a)}, "after a block of fewer"},
      {"too long", {CodeBlock(0, a + "z")}, "code block of 129 bytes"},
      {"no data", {std::string("\x85\x26\x00\x00\x00\x00", 6)}, "code block without data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardCore core;
    BoardExchange x(core);
    for (const std::string& command : c.commands) x.Send(command);
    // Exactly one violation also shows that the blocks before the bad one were accepted. The
    // assertion stops the test before an empty list is indexed.
    ASSERT_THAT(core.Violations(), SizeIs(1));
    EXPECT_THAT(core.Violations()[0], HasSubstr(c.violation));
  }
}

TEST(BoardImage, BlockDataFillsTheBufferFromItsAddress) {
  BoardCore core;
  const std::string image = Pattern(5000);
  core.ImageBlockStart(0, 5000);
  // Block data is not bound to the 128 bytes of a code block: these pieces have 1440 and 3560
  // bytes.
  core.ImageBlockData(image.substr(0, 1440));
  core.ImageBlockData(image.substr(1440));
  EXPECT_EQ(core.ImageSha256(), Sha256Hex(image));
  // A new start empties the buffer at once, before any data arrives.
  core.ImageBlockStart(0, 10);
  EXPECT_EQ(core.State().image, "");
}

TEST(BoardImage, UnpackAndProgramAnswerByVersionAndPlan) {
  test::ScopedManualClock clock;
  const std::string image = Pattern(300);
  const EspReport ready = EspStatusReport(0xFD, 1);
  const EspReport fault = EspStatusReport(0xFB, 1);
  const EspReport cleared = EspStatusReport(kEspStatusBufferCleared, 1);
  struct Case {
    const char* what;
    int minor;
    // An empty plan leaves the board's normal answer. At minor version 13 a planned status changes
    // nothing, as the board only reports a cleared buffer, but a plan with none still silences it.
    CommandAnswer plan;
    std::string command;
    std::vector<EspReport> answer;
  } cases[] = {
      {"1.14 unpack ready", 14, {}, Unpack(300), {ready}},
      {"1.14 program ready", 14, {}, Program(300), {ready}},
      {"1.14 program fault", 14, CommandAnswer{.status = 0xFB}, Program(300), {fault}},
      {"1.14 only clears its buffer", 14, CommandAnswer{.status = 0xFF}, Program(300), {cleared}},
      {"1.14 silent", 14, CommandAnswer{.none = true}, Program(300), {}},
      {"1.13 clears its buffer", 13, {}, Unpack(300), {cleared}},
      {"1.13 clears its buffer, whatever is asked",
       13,
       CommandAnswer{.status = 0xFB},
       Program(300),
       {cleared}},
      {"1.13 silent", 13, CommandAnswer{.none = true}, Program(300), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardCore core;
    core.SetState(AtVersion(c.minor));
    BoardExchange x(core);
    SendCodeBlocks(x, image);
    // The plan is keyed by the first two command bytes, so it applies whatever size the command
    // carries.
    core.SetAnswer(c.command.substr(0, 2), c.plan);
    EXPECT_EQ(x.Send(c.command), x.Expected(c.answer));
    EXPECT_THAT(core.Violations(), IsEmpty());
  }

  // After a set delay on the tick source.
  BoardCore core;
  core.SetState(AtVersion(14));
  BoardExchange x(core);
  SendCodeBlocks(x, image);
  core.SetAnswer("\x85\x30", CommandAnswer{.delay_ms = 3000});
  EXPECT_EQ(x.Send(Program(300)), "");
  // At 2999 ms nothing may be out yet; the next millisecond reaches the 3000 of the plan and
  // releases the answer.
  clock->Advance(2999);
  EXPECT_EQ(x.Output(), "");
  clock->Advance(1);
  EXPECT_EQ(x.Output(), x.Expected({ready}));

  // A size that is not the buffer's is a fault, and recorded.
  EXPECT_EQ(x.Send(Unpack(299)), x.Expected({fault}));
  ASSERT_THAT(core.Violations(), SizeIs(1));
  EXPECT_THAT(core.Violations()[0], HasSubstr("unpack of 299 bytes while the buffer holds 300"));
  // The user switch shares 85 27 but has no size.
  x.Send("\x85\x28");
  EXPECT_THAT(core.Violations(), SizeIs(1));
}

TEST(BoardFpga, AnswersTheCodeReadsAndActionsInToolsRecords) {
  BoardCore core;
  BoardExchange x(core);
  // Wraps the data as the record expected for user 1.
  auto tools = [](std::string data) { return EspTextReport(kEspToolsData, 0, data, 1); };
  const std::string device = LE32Bytes(kFpgaDeviceCode);
  const std::string user = LE32Bytes(kFpgaUserCode);
  // The literal is split because F and D are hex digits: written together, they would be read as
  // part of the \x85 escape. The answer is eight bytes, the user code and then the device code,
  // each little-endian.
  EXPECT_EQ(x.Send("\x85"
                   "F"),
            x.Expected({tools(user + device)}));
  // A D read answers five bytes: a zero status byte and then the four bytes of the code.
  EXPECT_EQ(x.Send("\x85"
                   "D\x02"),
            x.Expected({tools(std::string(1, '\0') + device)}));
  EXPECT_EQ(x.Send("\x85"
                   "D\x13"),
            x.Expected({tools(std::string(1, '\0') + user)}));
  // Actions answer in the same form, a status and a four-byte word, here all zero.
  for (const char* action : {"\x85"
                             "D\x03",
                             "\x85"
                             "D\x05",
                             "\x85"
                             "D\x06"}) {
    EXPECT_EQ(x.Send(action), x.Expected({tools(std::string(5, '\0'))}));
  }

  // Per command: a status, a length, no answer.
  core.SetAnswer(
      "\x85"
      "D\x03",
      CommandAnswer{.status = 8});
  core.SetAnswer(
      "\x85"
      "D\x05",
      CommandAnswer{.length = 4});
  core.SetAnswer(
      "\x85"
      "D\x06",
      CommandAnswer{.none = true});
  core.SetAnswer(
      "\x85"
      "F",
      CommandAnswer{.length = 7});
  EXPECT_EQ(x.Send("\x85"
                   "D\x03"),
            x.Expected({tools(std::string("\x08\0\0\0\0", 5))}));
  EXPECT_EQ(x.Send("\x85"
                   "D\x05"),
            x.Expected({tools(std::string(4, '\0'))}));
  EXPECT_EQ(x.Send("\x85"
                   "D\x06"),
            "");
  EXPECT_EQ(x.Send("\x85"
                   "F"),
            x.Expected({tools((user + device).substr(0, 7))}));
  x.Send(
      "\x85"
      "D\x07");
  // One in total, so the planned answers above recorded nothing and only the unknown action 07
  // did.
  EXPECT_THAT(core.Violations(), SizeIs(1));
}

TEST(BoardFpga, ActionsAnswerCrcMismatchWhileTheImageMissesItsDigest) {
  BoardCore core;
  const std::string image = Pattern(1000);
  // Setting a digest turns the check on. Without one, as in the test above, actions answer status
  // 0 even though the buffer is empty.
  core.UpdateState([&](BoardState& s) { s.fpga_image_sha256 = Sha256Hex(image); });
  BoardExchange x(core);
  auto action = [&] {
    return x.Send(
        "\x85"
        "D\x05");
  };
  auto answer = [](uint8_t status) {
    return EspTextReport(kEspToolsData, 0, std::string(1, static_cast<char>(status)) + LE32Bytes(0),
                         1);
  };
  // Status 100 is the mismatch, here for a buffer that is still empty.
  EXPECT_EQ(action(), x.Expected({answer(100)}));
  // One byte short is still a mismatch. The last block has 103 bytes, so no further block could
  // follow it; the full image is sent again from offset 0, which starts the buffer afresh.
  SendCodeBlocks(x, image.substr(0, 999));
  EXPECT_EQ(action(), x.Expected({answer(100)}));
  SendCodeBlocks(x, image);
  EXPECT_EQ(action(), x.Expected({answer(0)}));
  EXPECT_THAT(core.Violations(), IsEmpty());
}

}  // namespace
}  // namespace qv::sim
