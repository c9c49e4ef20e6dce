/*
 * Checks the byte strings sent to a board and the code that interprets them. The first tests
 * compare builders and constants with bytes written out by hand, the next ones check which
 * commands the recognising functions accept. The last two cover the wait for an answer:
 * AwaitedAnswer picks the kind of answer from the command and the report header, and
 * CheckMeasurementResponse takes such a kind with an old and a new header and says whether the
 * wait is over. Comparisons mostly go through hex text, so a failure is readable.
 */
#include "devicelib/device_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "devicelib/text_utils.h"
#include "tests/support/byte_strings.h"

namespace qv {
namespace {

using test::Bytes;
using test::HexBytes;
using namespace std::string_literals;

// Each builder against the bytes a board expects, written out by hand.
TEST(DeviceCommands, BuildersGiveTheBoardsBytes) {
  // The byte order differs between commands. Resume, flash and code block addresses go high byte
  // first, so 0x12345 becomes 00 01 23 45, while an NVS integer goes low byte first and 0x0101A8C0
  // becomes C0 A8 01 01. User numbers count from 1 but are sent from 0, so registration of user 2
  // carries 01. A short NVS string is filled with zeros to 40 bytes, "abc" with 37 of them, but a
  // string of 41 bytes is not cut.
  struct Case {
    const char* what;
    std::string built;
    std::string expected;
  } cases[] = {
      {"login", LoginCmd("ab"), HexBytes("85 12 61 62")},
      {"registration user 2", RegistrationCmd(2), Bytes({0xBE, 0x01})},
      {"user switch 3", UserSwitchCmd(3), Bytes({0x85, 0x2A})},
      {"ESP resume", EspResumeCmd(0x12345), HexBytes("04 73 00 01 23 45")},
      {"Coldfire resume user 2", ColdfireResumeCmd(0x75, 0x12345), HexBytes("85 75 00 01 23 45")},
      {"auto recover", AutoRecoverCmd(1), HexBytes("85 72 01")},
      {"NVS read i5", NVSReadIntegerCmd(5), HexBytes("85 45 69 05")},
      {"NVS read partner i15", NVSReadIntegerCmd(15, true), HexBytes("85 47 69 0F")},
      {"NVS read s1", NVSReadStringCmd(1), HexBytes("85 45 73 01")},
      {"NVS read partner s0", NVSReadStringCmd(0, true), HexBytes("85 47 73 00")},
      {"NVS string prefix", NVSReadStringPrefix(false), HexBytes("85 45 73")},
      {"NVS write i2, low byte first", NVSWriteIntegerCmd(2, 0x0101A8C0),
       HexBytes("85 25 69 02 C0 A8 01 01")},
      {"NVS write s0 padded to 40", NVSWriteStringCmd(0, "abc"),
       HexBytes("85 25 73 00 61 62 63") + std::string(37, '\0')},
      {"NVS write s1 of 41 bytes whole", NVSWriteStringCmd(1, std::string(41, 'x')),
       HexBytes("85 25 73 01") + std::string(41, 'x')},
      {"connected users", StatusCmd(false, "\x01"), HexBytes("85 42 01")},
      {"partner connected users", StatusCmd(true, "\x01"), HexBytes("85 48 01")},
      {"flash read", FlashReadCmd(0x7F000, 76), HexBytes("85 40 00 07 F0 00 4C")},
      {"ESP FHR slice 3", FHRReadCmd(true, 3), HexBytes("85 45 62 03")},
      {"Coldfire FHR slice 3", FHRReadCmd(false, 3), HexBytes("03 03")},
      {"code block at 256", CodeBlockCmd(256, "\x11\x22"), HexBytes("85 26 00 00 01 00 11 22")},
      {"unpack", UnpackCmd(300), HexBytes("85 27 00 00 01 2C")},
      {"program", ProgramCmd(300), HexBytes("85 30 00 00 01 2C")},
      {"FPGA erase", FpgaActionCmd(kFpgaErase), HexBytes("85 44 03")},
      {"FPGA program", FpgaActionCmd(kFpgaProgram), HexBytes("85 44 05")},
      {"FPGA verify", FpgaActionCmd(kFpgaVerify), HexBytes("85 44 06")},
      {"FPGA device code", FpgaActionCmd(kFpgaReadDeviceCode), HexBytes("85 44 02")},
      {"FPGA user code", FpgaActionCmd(kFpgaReadUserCode), HexBytes("85 44 13")},
  };
  // Comparing hex text keeps NUL and control bytes visible when a row fails.
  for (const auto& c : cases) EXPECT_EQ(BytesToHex(c.built), BytesToHex(c.expected)) << c.what;
}

TEST(DeviceCommands, FixedCommandsGiveTheBoardsBytes) {
  struct Case {
    // A string_view carries its length, so a comparison covers the whole constant.
    std::string_view command;
    std::string expected;
  } cases[] = {
      {kCmdVersionRequest, HexBytes("01")},
      {kCmdToolsOn, HexBytes("85 10")},
      {kCmdToolsOff, HexBytes("85 11")},
      {kCmdStop, HexBytes("85 60")},
      {kCmdReset, HexBytes("85 50")},
      {kCmdResetQ, HexBytes("85 51")},
      {kCmdSwitchPartition, HexBytes("85 32")},
      {kCmdFactoryPartition, HexBytes("85 31")},
      {kCmdNVSClear, HexBytes("85 24")},
      {kCmdFpgaReadCodes, HexBytes("85 46")},
      {kCmdReadConnectedUsers, HexBytes("85 42 01")},
      {kCmdReadPartnerConnectedUsers, HexBytes("85 48 01")},
      {kCmdReadHardFeature, HexBytes("85 45 69 05")},
      {kCmdRegister, HexBytes("BE")},
  };
  for (const auto& c : cases) EXPECT_EQ(BytesToHex(c.command), BytesToHex(c.expected));
}

TEST(DeviceCommands, RecognisesCommandsByTheirBytes) {
  // Length matters for some of these and not for others. 01 is a version request but 01 00 is not,
  // whereas 85 51 00 still counts as a reset, though not as an exact one. 80 and 81 both clear the
  // board's data, yet only 81 is a version request as well. BB and C0 clear too, while BC, BE and
  // BF do not.
  struct Case {
    std::string command;
    bool version, login, reset, exact_reset, stop, nvs_read, clears;
  } cases[] = {
      // version login reset exact stop nvs clears
      {HexBytes("01"), true, false, false, false, false, false, false},
      {HexBytes("81"), true, false, false, false, false, false, true},
      {HexBytes("80"), false, false, false, false, false, false, true},
      {HexBytes("01 00"), false, false, false, false, false, false, false},
      {HexBytes("85 12 41"), false, true, false, false, false, false, false},
      {HexBytes("85 50"), false, false, true, true, false, false, false},
      {HexBytes("85 51 00"), false, false, true, false, false, false, false},
      {HexBytes("85 60"), false, false, false, false, true, false, false},
      {HexBytes("85 45 69 05"), false, false, false, false, false, true, false},
      {HexBytes("85 47 73 00"), false, false, false, false, false, true, false},
      {HexBytes("85 25 69 05"), false, false, false, false, false, false, false},
      {HexBytes("BE 01"), false, false, false, false, false, false, false},
      {HexBytes("BC"), false, false, false, false, false, false, false},
      {HexBytes("BF"), false, false, false, false, false, false, false},
      {HexBytes("BB"), false, false, false, false, false, false, true},
      {HexBytes("C0"), false, false, false, false, false, false, true},
      {HexBytes("85"), false, false, false, false, false, false, false},
      {"", false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const std::string hex = BytesToHex(c.command);
    EXPECT_EQ(IsVersionRequest(c.command), c.version) << hex;
    EXPECT_EQ(IsLoginCmd(c.command), c.login) << hex;
    EXPECT_EQ(IsResetCmd(c.command), c.reset) << hex;
    EXPECT_EQ(IsExactResetCmd(c.command), c.exact_reset) << hex;
    EXPECT_EQ(IsStopCmd(c.command), c.stop) << hex;
    EXPECT_EQ(IsReadNVSCmd(c.command), c.nvs_read) << hex;
    EXPECT_EQ(ClearsBoardData(c.command), c.clears) << hex;
  }
  // Looks at the beginning only, so a command that goes on after its first byte is accepted here.
  EXPECT_TRUE(StartsAsVersionRequest(HexBytes("80 01")));
  EXPECT_FALSE(StartsAsVersionRequest(HexBytes("02")));
  // This search finds the read behind a leading 04, while IsReadNVSCmd in the next check wants it
  // at the very front.
  EXPECT_TRUE(HoldsNVSRead(HexBytes("04 85 45 69 05")));
  EXPECT_FALSE(IsReadNVSCmd(HexBytes("04 85 45 69 05")));
  // Gives the second byte, here 0x32 or '2', provided the first is 85; otherwise the result is 0.
  EXPECT_EQ(CmdLetter(HexBytes("85 32")), '2');
  EXPECT_EQ(CmdLetter(HexBytes("86 32")), 0);
}

TEST(DeviceCommands, MeasurementChannelAndNVSReadCommands) {
  // The top bit does not change the class: 0A and 8A are both 7020 commands, and BB is ';' (3B)
  // with that bit set. A '?' needs exactly one byte after it, so "?" and "?12" are refused. The
  // literals are split after \x85 because E and F are hex digits and would be read as part of the
  // escape. The s suffix keeps the NUL in the row of two bytes, which would otherwise shrink to
  // the valid single 0A.
  struct Case {
    std::string command;
    bool is7020, channel, read_nvs;
  } cases[] = {
      {"\x0A", true, false, false},
      {"\x8A", true, false, false},
      {"\x20", true, false, false},
      {"\x2F", true, false, false},
      {"\x40", true, false, false},
      {"\xDF", true, false, false},
      {"\x1F", false, false, false},
      {"\x60", false, false, false},
      {"\x0A\x00"s, false, false, false},
      {"0", false, true, false},
      {";", false, true, false},
      {"\xBB", false, true, false},
      {"<", false, false, false},
      {"?1", false, true, false},
      {"\xBF\x01", false, true, false},
      {"?", false, false, false},
      {"?12", false, false, false},
      {"\x85"
       "E",
       false, false, true},
      {"\x85"
       "Ei\x05",
       false, false, true},
      {"\x85"
       "G\x01",
       false, false, true},
      {"\x85"
       "F",
       false, false, false},
      {"E", true, false, false},  // 0x45 is a 7020 command, not an NVS read
      {"", false, false, false},
  };
  // All three functions are asked about each command, so a row also proves that the other classes
  // do not claim it.
  for (const auto& c : cases) {
    EXPECT_EQ(Is7020Cmd(c.command), c.is7020) << BytesToHex(c.command);
    EXPECT_EQ(IsChannelCmd(c.command), c.channel) << BytesToHex(c.command);
    EXPECT_EQ(IsReadNVSCmd(c.command), c.read_nvs) << BytesToHex(c.command);
  }
}

// The answer a command waits for, as both transports decide it.
TEST(AwaitedAnswer, FollowsTheCommandAndTheReportHeader) {
  // Passed where no report has come in yet. It needs its own treatment: its bits 4 and 5 are both
  // set, just as in 0x0030, but a scrambler command is accepted with it.
  constexpr uint16_t kNoHeader = 0xFFFF;
  // For a scrambler command the header decides. 0x0010 and 0x0020 are accepted, while 0x0030 and
  // 0x12F3, both with bits 4 and 5 set, give no awaited answer and raise the invalid flag. A mode
  // or channel command with 0x0030 is not affected.
  struct Case {
    std::string command;
    uint16_t header;
    TCmdResponseType kind;
    bool invalid_scrambler;
  } cases[] = {
      {"\x0A", kNoHeader, crt_PhaseReset, false},
      {"\x8A", kNoHeader, crt_PhaseReset, false},
      {"\x20", kNoHeader, crt_interval, false},
      {"\xAF", kNoHeader, crt_interval, false},
      {"\x40", kNoHeader, crt_mode, false},
      {"\x4F", 0x0030, crt_mode, false},  // the header matters for scramblers only
      {"\x50", kNoHeader, crt_scrambler, false},
      {"\xDF", 0x0010, crt_scrambler, false},
      {"\x5F", 0x0020, crt_scrambler, false},
      {"\x50", 0x0030, crt_none, true},
      {"\xD3", 0x12F3, crt_none, true},
      {"0", kNoHeader, crt_channel, false},
      {"?1", 0x0030, crt_channel, false},
      {"\x85"
       "Ei\x05",
       kNoHeader, crt_readNVS, false},
      {"\x85"
       "Gs\x00",
       0x0030, crt_readNVS, false},
      {"\x85"
       "2",
       kNoHeader, crt_none, false},
      {"\x60", kNoHeader, crt_none, false},
      {"", kNoHeader, crt_none, false},
  };
  for (const auto& c : cases) {
    const auto awaited = AwaitedAnswer(c.command, c.header);
    // The kind alone would not do: crt_none also stands for commands without an answer to wait
    // for, and the flag tells the two apart.
    EXPECT_EQ(awaited.Kind, c.kind) << BytesToHex(c.command) << " header " << c.header;
    EXPECT_EQ(awaited.InvalidScrambler, c.invalid_scrambler) << BytesToHex(c.command);
  }
}

TEST(CheckMeasurementResponse, ConfirmsTheAwaitedCommandByTheNewHeader) {
  // The low digit of the command is compared with a digit of the new header: 43 asks for interval
  // 3 and 0x0300 has it, 22 asks for mode 2 and 0x2100 has it. For scramblers 50, 5E and 5F ask
  // for 0, 1 and 2 in the third digit. After a known header any change of that digit is enough, so
  // 0x0100 to 0x0120 ends the wait although 50 asked for 0. If it stays the same, as from 0x0110
  // to 0x0310, it must be the one asked for: 5E is confirmed and 5F waits on.
  struct Case {
    const char* name;
    TCmdResponseType awaited;
    uint16_t old_header, new_header;
    uint8_t command;
    TCmdResponseType next;
    const char* line;
  } cases[] = {
      {"interval matches", crt_interval, 0x0100, 0x0300, 0x43, crt_none,
       ", interval ok: Cmd=43, Header=0300"},
      {"interval differs", crt_interval, 0x0100, 0x0200, 0x43, crt_interval, ""},
      {"mode matches", crt_mode, 0x0000, 0x2100, 0x22, crt_none, ", mode ok: Cmd=22, Header=2100"},
      {"mode differs", crt_mode, 0x0000, 0x1100, 0x22, crt_mode, ""},
      {"first scrambler P", crt_scrambler, 0xFFFF, 0x0100, 0x50, crt_none,
       ", scrambler ok: old=FFFF, new=0100"},
      {"first scrambler ^", crt_scrambler, 0xFFFF, 0x0110, 0x5E, crt_none,
       ", scrambler ok: old=FFFF, new=0110"},
      {"first scrambler _", crt_scrambler, 0xFFFF, 0x0120, 0x5F, crt_none,
       ", scrambler ok: old=FFFF, new=0120"},
      {"first scrambler not yet", crt_scrambler, 0xFFFF, 0x0110, 0x50, crt_scrambler, ""},
      {"scrambler changed", crt_scrambler, 0x0100, 0x0120, 0x50, crt_none,
       ", scrambler changed: old=0100, new=0120"},
      {"same scrambler asked", crt_scrambler, 0x0110, 0x0310, 0x5E, crt_none,
       ", same scrambler: old=0110, new=0310"},
      {"same scrambler, other asked", crt_scrambler, 0x0110, 0x0310, 0x5F, crt_scrambler, ""},
      {"channel", crt_channel, 0x0000, 0x0000, 0xFF, crt_none, " for channel cmd"},
      {"phase reset", crt_PhaseReset, 0x0000, 0x0000, 0xFF, crt_none, " for phase reset"},
      {"login waits", crt_login, 0x0000, 0x0000, 0xFF, crt_login, ""},
      {"NVS read waits", crt_readNVS, 0x0000, 0x0000, 0xFF, crt_readNVS, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TMeasurementCheck m =
        CheckMeasurementResponse(c.awaited, c.old_header, c.new_header, c.command);
    // crt_none says the wait is over. Otherwise the awaited kind comes back unchanged with an
    // empty line, so the caller can go on waiting with it.
    EXPECT_EQ(m.Next, c.next);
    EXPECT_EQ(m.Line, c.line);
  }
}

}  // namespace
}  // namespace qv
