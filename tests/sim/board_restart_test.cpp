// What the simulated board starts with after a restart (the firmware it switched to, the USB
// serial string and the LAN address its NVS names) and its power fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devicelib/byte_order.h"
#include "sim/board_core.h"
#include "sim/esp_report.h"
#include "tests/sim/board_test_util.h"
#include "tests/support/manual_clock.h"

namespace qv::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using wire::BoardExchange;
using wire::CodeBlock;
using wire::Program;
using wire::Unpack;

// The value goes lowest byte first: 0xABCDE is sent as DE BC 0A 00.
std::string WriteInteger(uint8_t n, uint32_t value) {
  return std::string("\x85%i") + static_cast<char>(n) + LE32Bytes(value);
}

// The text is sent with its NUL and padded with NULs to at least 40 bytes: "Bench 7" takes 8 bytes
// and gets 32 more. A text of 40 characters or more is not cut but grows by its terminator.
std::string WriteString(uint8_t n, std::string text) {
  text.push_back('\0');
  text.resize(std::max<size_t>(text.size(), 40), '\0');
  return std::string("\x85%s") + static_cast<char>(n) + text;
}

// The lengths are given so that the constants equal the command bytes the board logs. The switch
// starts programmed firmware at the restart; the two resets just restart.
const std::string kSwitch("\x85\x32", 2);
const std::string kReset("\x85\x50", 2);
const std::string kResetQ("\x85\x51", 2);

// The board runs 1.20 and has 1.32 ready as the version its programming would produce, so Number()
// tells them apart as 120 and 132.
BoardState Versions() {
  BoardState s;
  s.version = EspVersion{};
  s.version->minor = 20;
  s.programmed_version = EspVersion{};
  s.programmed_version->minor = 32;
  return s;
}

// The board leaves (as a front-end would carry it out) and comes back.
void Restart(BoardCore& core) {
  // The steps depend on each other: the host closing makes the leave due, and having left makes
  // the return due. A failed ASSERT here ends only this helper, and the calling test carries on.
  core.HostClosed();
  ASSERT_TRUE(core.RestartLeaveDue());
  core.RestartLeft();
  ASSERT_TRUE(core.RestartReturnDue());
  core.RestartReturned();
}

TEST(BoardRestart, RunsTheProgrammedFirmwareOnlyAfterASwitchToIt) {
  const std::string image(200, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> commands;
    // Left empty, the board answers the program command in its usual way; the other cases make it
    // report status 0xFB or stay silent.
    CommandAnswer program;
    int version;
  } cases[] = {
      {"programmed, switched", {Program(200), kSwitch}, {}, 132},
      {"switched without programming", {kSwitch}, {}, 120},
      {"programmed, then reset", {Program(200), kReset}, {}, 120},
      {"programming failed", {Program(200), kSwitch}, CommandAnswer{.status = 0xFB}, 120},
      {"programming never answered", {Program(200), kSwitch}, CommandAnswer{.none = true}, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardCore core;
    core.SetState(Versions());
    core.SetAnswer(Program(200), c.program);
    BoardExchange x(core);
    // The 200 bytes go as blocks of 128 and 72. Each case sends them, including those that never
    // program, so receiving an image is shown not to change the firmware.
    x.Send(CodeBlock(0, image.substr(0, 128)));
    x.Send(CodeBlock(128, image.substr(128)));
    for (const std::string& command : c.commands) x.Send(command);
    EXPECT_EQ(core.State().version->Number(), 120) << "nothing changes before the restart";
    Restart(core);
    EXPECT_EQ(core.State().version->Number(), c.version);
    EXPECT_EQ(core.State().image, image) << "the board keeps what it received";
    // A second restart keeps what the first one started.
    x.Send(kReset);
    // The first switch must not be undone by a plain reset, nor may a case that stayed at 120 move
    // to 132 late.
    Restart(core);
    EXPECT_EQ(core.State().version->Number(), c.version);
    EXPECT_THAT(core.Violations(), IsEmpty());
  }
}

TEST(BoardRestart, RunsItsFactoryFirmwareAfterAStartOfTheFactoryPartition) {
  const std::string factory("\x85\x31", 2);
  struct Case {
    const char* what;
    std::string command;
    bool has_factory;
    // 102 is factory version 1.02. The switch case stays at 120 because nothing was programmed
    // before it, although a programmed version is known.
    int version;
  } cases[] = {
      {"factory partition", factory, true, 102},
      {"factory partition, none known", factory, false, 120},
      {"reset", kReset, true, 120},
      {"switch", kSwitch, true, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardCore core;
    BoardState state = Versions();
    if (c.has_factory) {
      state.factory_version = EspVersion{};
      state.factory_version->minor = 2;
      state.factory_version->date = "2024-03-11";
    }
    core.SetState(state);
    BoardExchange x(core);
    x.Send(c.command);
    EXPECT_EQ(core.State().version->Number(), 120) << "nothing changes before the restart";
    Restart(core);
    EXPECT_EQ(core.State().version->Number(), c.version);
    // A reset keeps what the restart started.
    x.Send(kReset);
    Restart(core);
    EXPECT_EQ(core.State().version->Number(), c.version);
    EXPECT_THAT(core.Violations(), IsEmpty());
  }
}

TEST(BoardRestart, RecordsEveryRestartCommand) {
  BoardCore core;
  BoardExchange x(core);
  x.Send(kResetQ);
  Restart(core);
  x.Send(kSwitch);
  Restart(core);
  x.Send(kReset);
  // The last reset is in the log without a Restart after it, so commands are recorded on arrival.
  EXPECT_THAT(core.RestartCommandLog(), ElementsAre(kResetQ, kSwitch, kReset));
}

TEST(BoardRestart, TheUsbSerialFollowsAWrittenSerialNumberOrNickName) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    // The serial number is written as eight hex digits, followed by an underscore and the nick
    // name if there is one: 0xABCDE with "x" gives 000ABCDE_x. Writes that change neither value
    // leave the identity's own serial in place.
    std::string serial;
  } cases[] = {
      {"new nick", {WriteString(0, "Bench 7")}, "00012345_Bench 7"},
      {"new serial, no nick", {WriteInteger(0, 0xABCDE)}, "000ABCDE"},
      {"both", {WriteInteger(0, 0xABCDE), WriteString(0, "x")}, "000ABCDE_x"},
      {"the same values again", {WriteInteger(0, 0x12345), WriteString(0, "")}, "1A2B3C4D"},
      {"other items only", {WriteInteger(3, 7), WriteString(1, "r")}, "1A2B3C4D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardCore core;
    // Gives integer 0 a known start value, so that the case writing 0x12345 again really changes
    // nothing.
    core.UpdateState([](BoardState& s) { s.SetNvsInteger(0, 0x12345); });
    BoardExchange x(core);
    for (const std::string& write : c.writes) x.Send(write);
    EXPECT_EQ(core.Identity().serial, "1A2B3C4D") << "until the restart";
    x.Send(kReset);
    Restart(core);
    EXPECT_EQ(core.Identity().serial, c.serial);
    EXPECT_THAT(core.Violations(), IsEmpty());
  }
}

TEST(BoardRestart, TheLanAddressFollowsTheNvs) {
  const std::string here = "127.0.0.5";
  struct Case {
    const char* what;
    std::string erased_address;
    std::vector<std::string> commands;
    // Integer 2 holds the address with its first octet lowest: 0x0B00007F is 7F 00 00 0B, or
    // 127.0.0.11. It counts only while integer 5 has 0x40 set; with 0x00 the board keeps the
    // address it was claimed at.
    std::string address;
  } cases[] = {
      {"erased", "127.0.0.9", {"\x85$"}, "127.0.0.9"},
      {"erased, no erased-board address", "", {"\x85$"}, here},
      {"static", "", {WriteInteger(2, 0x0B00007F), WriteInteger(5, 0x40)}, "127.0.0.11"},
      {"dynamic", "", {WriteInteger(2, 0x0B00007F), WriteInteger(5, 0x00)}, here},
      {"erased after a static write",
       "127.0.0.9",
       {WriteInteger(2, 0x0B00007F), WriteInteger(5, 0x40), "\x85$"},
       "127.0.0.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardCore core;
    core.UpdateState([&](BoardState& s) { s.erased_lan_address = c.erased_address; });
    EXPECT_TRUE(core.ClaimLanAddress(here));
    EXPECT_FALSE(core.ClaimLanAddress("127.0.0.6")) << "the first front-end has it";
    BoardExchange x(core);
    for (const std::string& command : c.commands) x.Send(command);
    x.Send(kReset);
    Restart(core);
    EXPECT_EQ(core.LanAddress(), c.address);
    // The address it left is recorded even when the board comes back at the same one.
    EXPECT_EQ(core.LanLeftFrom(), here);
    EXPECT_THAT(core.Violations(), IsEmpty());
  }
}

TEST(BoardPowerFail, TheBoardVanishesAtTheArmedPointAndReturnsWithItsOldFirmware) {
  test::ScopedManualClock clock;
  const std::string image(300, 'y');  // three code blocks, the last of 44 bytes
  using At = PowerFail::At;
  struct Case {
    const char* what;
    PowerFail plan;
    size_t commands_seen;  // of: three blocks, unpack, program, switch; the fatal one included
    // The count in AfterBlocks is of blocks stored. With 0 the first block is seen but not kept;
    // with 1 the power goes once its 128 bytes are in, still on the first command.
    size_t image_bytes;
  } cases[] = {
      {"after 0 blocks", {At::AfterBlocks, 0}, 1, 0},
      {"after 1 block", {At::AfterBlocks, 1}, 1, 128},
      {"after all blocks", {At::AfterBlocks, 3}, 3, 300},
      {"at the unpack", {At::Unpack, 0}, 4, 300},
      {"at the program command", {At::Program, 0}, 5, 300},
      {"while programming", {At::Programming, 0}, 5, 300},
      {"at the switch", {At::Switch, 0}, 6, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardCore core;
    core.SetState(Versions());
    // The delayed answer leaves a gap between taking the program command and finishing it, which
    // the "while programming" case needs for its fail.
    core.SetAnswer("\x85\x30", CommandAnswer{.delay_ms = 1000});
    core.ArmPowerFail(c.plan);
    BoardExchange x(core);
    const std::vector<std::string> commands = {CodeBlock(0, image.substr(0, 128)),
                                               CodeBlock(128, image.substr(128, 128)),
                                               CodeBlock(256, image.substr(256)),
                                               Unpack(300),
                                               Program(300),
                                               kSwitch};
    std::string answers;
    // The commands keep coming after the power is gone; the count below shows that the board takes
    // no more of them.
    for (const std::string& command : commands) {
      answers += x.Send(command);
      if (c.plan.at == At::Programming && command == commands[4]) {
        EXPECT_FALSE(core.PoweredOff()) << "the program command is taken";
        // The time must pass before the loop sends the switch. In the other cases the clock stands
        // still, so the program answer is not due yet even when the switch arrives.
        clock->Advance(1000);
        answers += x.Output();
      }
    }
    EXPECT_TRUE(core.PoweredOff());
    EXPECT_TRUE(core.Faults().unplugged);
    EXPECT_EQ(core.Commands().size(), c.commands_seen) << "nothing after the fail";
    EXPECT_EQ(core.State().image.size(), c.image_bytes);
    // In these three cases the power lasts beyond the unpack, so its 0xFD status is the one answer
    // that got out.
    const bool unpacked =
        c.plan.at == At::Program || c.plan.at == At::Programming || c.plan.at == At::Switch;
    const std::string expected = unpacked ? x.Expected({EspStatusReport(0xFD, 1)}) : "";
    EXPECT_EQ(answers, expected) << "no program answer, no restart";
    EXPECT_THAT(core.RestartCommandLog(), IsEmpty());

    // Off its transport until the power returns, whatever the restart plan says.
    ASSERT_TRUE(core.RestartLeaveDue());
    // No HostClosed is needed here, as the power fail itself makes the leave due.
    core.RestartLeft();
    EXPECT_TRUE(core.PowerCycle());
    // Having left is not enough after a power fail: the return becomes due only once PowerReturn
    // has been called.
    EXPECT_FALSE(core.RestartReturnDue());
    core.PowerReturn();
    EXPECT_FALSE(core.Faults().unplugged);
    ASSERT_TRUE(core.RestartReturnDue());
    core.RestartReturned();
    EXPECT_FALSE(core.PowerCycle());
    EXPECT_EQ(core.State().version->Number(), 120);

    // Used up: a fresh transfer goes through.
    BoardExchange y(core);
    // The new exchange has its own link and takes its pointer from the board as it is now. The
    // 1000 ms answer is still set, so the program command gives nothing at once.
    for (size_t i = 0; i < 3; ++i) y.Send(commands[i]);
    EXPECT_EQ(y.Send(Program(300)), "");
    clock->Advance(1000);
    EXPECT_EQ(y.Output(), y.Expected({EspStatusReport(0xFD, 1)}));
    EXPECT_FALSE(core.PoweredOff());
    EXPECT_THAT(core.Violations(), IsEmpty());
  }
}

TEST(BoardPowerFail, LanBlocksFailAfterTheirPieces) {
  using At = PowerFail::At;
  // 5000 bytes: three full pieces of 1440 and a last one of 680.
  const size_t length = 3 * 1440 + 680;  // four pieces
  struct Case {
    PowerFail plan;
    size_t bytes_kept;
    bool block_end_answered;
  } cases[] = {
      {{At::AfterBlocks, 0}, 0, false},    {{At::AfterBlocks, 1}, 1440, false},
      {{At::AfterBlocks, 3}, 4320, false}, {{At::AfterBlocks, 4}, length, false},
      {{At::BlockEnd, 0}, length, false},  {{At::Never, 0}, length, true},
  };
  for (const Case& c : cases) {
    // The cases have no text, so the trace is a number: the point times ten plus the block count.
    SCOPED_TRACE(static_cast<int>(c.plan.at) * 10 + static_cast<int>(c.plan.blocks));
    BoardCore core;
    core.ArmPowerFail(c.plan);
    core.ImageBlockStart(0, length);
    // Delivered in pieces that do not keep to the 1440-byte steps.
    const std::string data(length, 'z');
    // The board has to count its own 1440-byte pieces. With a fail after one, the second delivery
    // covers bytes 1000 to 1999 and just its first 440 are kept.
    for (size_t at = 0; at < length; at += 1000) core.ImageBlockData(data.substr(at, 1000));
    EXPECT_EQ(core.State().image.size(), c.bytes_kept);
    // Must come before the PoweredOff check, because in the BlockEnd case this call is what sets
    // off the fail.
    EXPECT_EQ(core.ImageBlockEnd(), c.block_end_answered);
    EXPECT_EQ(core.PoweredOff(), !c.block_end_answered);
  }
}

}  // namespace
}  // namespace qv::sim
