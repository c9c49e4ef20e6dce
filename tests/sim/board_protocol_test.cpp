// The simulated board's answers, its measurement streams and its stream faults, checked with
// its own encoders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devicelib/text_utils.h"
#include "sim/board_core.h"
#include "sim/cdc_block.h"
#include "sim/esp_report.h"
#include "tests/sim/board_test_util.h"
#include "tests/support/manual_clock.h"

namespace qv::sim {
namespace {

using ::testing::IsEmpty;
using wire::Drain;
using wire::Frame;
using wire::Records;

// Gives the board the values its answers are compared with below; SetState replaces the whole
// state, so the tests call it before they open a link.
void Configure(BoardCore& core) {
  BoardState state;
  state.version_text = "VERSION 1.20";
  state.hard_feature = 0x11223344;
  // The explicit length of 16 is needed because the literal starts with NUL; without it the string
  // would end up empty.
  state.users_table = std::string("\0\0\0\x02\0\0\0\x02\0\0\0\0\0\0\0\0", 16);
  core.SetState(state);
}

TEST(BoardProtocol, EspAnswersTheCommandsItKnows) {
  BoardCore core;
  Configure(core);
  const LinkId link = core.OpenLink();

  // The byte after BE is the user number less one, so 01 registers user 2. Frame puts the length
  // byte in front.
  core.ReceiveFrame(link, Frame("\xBE\x01"));
  const EspReport cleared = EspStatusReport(kEspStatusBufferCleared, 2);
  const EspReport version = EspTextReport(kEspMessage, 0x7001, "VERSION 1.20", 2);
  uint32_t ptr = 0;
  // Both records are expected in a single chunk, with the second one's pointer following on from
  // the first, which starts at 0 on a new board.
  EXPECT_EQ(Drain(core, link), std::vector<std::string>{Records(ptr, {cleared, version})});
  EXPECT_TRUE(core.UserRegistered(2));
  EXPECT_EQ(core.CurrentUser(), 2);
  ptr = core.NextBufferPtr();

  core.ReceiveFrame(link, Frame("\x85\x28"));  // switch to user 1
  core.ReceiveFrame(link, Frame("\x81"));
  // The last argument is the user named in the record's header. It was 2 before the switch and
  // must be 1 now.
  EXPECT_EQ(Drain(core, link), std::vector<std::string>{Records(
                                   ptr, {EspTextReport(kEspMessage, 0x7001, "VERSION 1.20", 1)})});
  ptr = core.NextBufferPtr();

  // The literal is split because E is a hex digit: written together, \x85E would be read as one
  // escape that is too large for a char. The B command below is split for the same reason.
  core.ReceiveFrame(link, Frame("\x85"
                                "Ei\x05"));
  // Integer 5 is answered from hard_feature, lowest byte first: 0x11223344 goes out as 44 33 22
  // 11.
  EXPECT_EQ(Drain(core, link),
            std::vector<std::string>{
                Records(ptr, {EspNvsReport('i', 5, std::string("\x44\x33\x22\x11", 4), 1)})});
  ptr = core.NextBufferPtr();

  core.ReceiveFrame(link, Frame("\x85"
                                "B\x01"));
  EXPECT_EQ(Drain(core, link),
            std::vector<std::string>{
                Records(ptr, {EspTextReport(kEspToolsData, 0, core.State().users_table, 1)})});

  core.ReceiveFrame(link, Frame("\x85\x10"));
  EXPECT_TRUE(core.ToolsMode());
  core.ReceiveFrame(link, Frame("\x85\x11"));
  EXPECT_FALSE(core.ToolsMode());
  // The unpack command shares 85 27 with the switch but carries a size.
  core.ReceiveFrame(link, Frame(std::string("\x85\x26\x00\x00\x00\x00", 6) + "0123456789"));
  // The size 0x0A is the ten bytes of the code block just sent. If the board took this for the
  // switch, the current user would no longer be 1.
  core.ReceiveFrame(link, Frame(std::string("\x85\x27\x00\x00\x00\x0A", 6)));
  EXPECT_EQ(core.CurrentUser(), 1);
  core.ReceiveFrame(link, Frame("\x85\x29"));
  core.ReceiveFrame(link, Frame("\x85\x60"));
  EXPECT_FALSE(core.UserRegistered(2));
  EXPECT_THAT(core.Violations(), IsEmpty());
}

TEST(BoardProtocol, AFifthUserIsRefused) {
  BoardCore core;
  Configure(core);
  const LinkId link = core.OpenLink();
  // BE without a number takes a free slot, so four of them register users 1 to 4.
  for (int i = 0; i < 4; ++i) core.ReceiveFrame(link, Frame("\xBE"));
  for (uint8_t u = 1; u <= 4; ++u) EXPECT_TRUE(core.UserRegistered(u));
  // Throws away the answers to the four registrations, so that the next drain holds the refusal
  // alone.
  Drain(core, link);
  const uint32_t ptr = core.NextBufferPtr();
  core.ReceiveFrame(link, Frame("\xBE"));
  EXPECT_EQ(Drain(core, link),
            std::vector<std::string>{Records(ptr, {EspStatusReport(kEspStatusTooManyUsers, 1)})});
  core.ReceiveFrame(link, Frame("\xBE\x04"));  // no slot 5
  EXPECT_EQ(Drain(core, link).size(), 1u);
}

TEST(BoardProtocol, MeasurementStreamsAndResume) {
  test::ScopedManualClock clock;
  BoardCore core;
  Configure(core);
  const LinkId link = core.OpenLink();
  core.SetMeasurementStream(1, 10);
  core.SetMeasurementStream(3, 20);
  // A stream alone sends nothing; it needs a registered user with a link to carry it.
  EXPECT_FALSE(core.TakeOutput(link, 4096).has_value()) << "nobody registered";
  core.SetUserRegistered(1, true, link);
  core.SetUserRegistered(3, true, link);
  // In 40 ms the 10 ms stream of user 1 yields four records and the 20 ms stream of user 3 yields
  // two.
  clock->Advance(40);
  const std::vector<std::string> chunks = Drain(core, link);
  const std::string all = chunks.empty() ? "" : chunks[0] + (chunks.size() > 1 ? chunks[1] : "");
  // Four records of user 1 and two of user 3, each pointer following the one before.
  ASSERT_EQ(chunks.size(), 2u);
  // A 16-byte header and two values of 8 bytes each.
  const size_t record = 16 + 16;
  EXPECT_EQ(all.size(), 6 * record);
  // Byte 14 is the third byte of the little-endian pointer word. Its upper half holds the user
  // number less one: 0 for user 1, 2 for user 3.
  EXPECT_EQ(ByteAt(all, 14) >> 4, 0x00);               // user bits of user 1
  EXPECT_EQ(ByteAt(all, 4 * record + 14) >> 4, 0x02);  // user 3
  // Pointers count 32-bit words, so a 32-byte record moves them on by 8, and six records end at
  // 48.
  EXPECT_EQ(core.NextBufferPtr(), 6u * 8u);

  // The resume replays from the pointer asked for.
  core.ReceiveFrame(link, Frame(std::string("\x04\x73\x00\x00\x00\x10", 6)));
  const std::vector<std::string> replay = Drain(core, link);
  ASSERT_EQ(replay.size(), 1u);
  // Pointer 0x10 is 16 words or 64 bytes, which skips two records. The other four must come back
  // byte for byte, user 3's included.
  EXPECT_EQ(replay[0], all.substr(2 * record));
}

// A board that lost its host keeps its users: the resume on the host's new link replays from
// the pointer and carries the stream of the users whose link is gone along behind it.
TEST(BoardProtocol, AResumeOnANewLinkCarriesTheStreamOfUsersWhoseLinkIsGone) {
  test::ScopedManualClock clock;
  BoardCore core;
  Configure(core);
  const LinkId lost = core.OpenLink();
  const LinkId other = core.OpenLink();
  core.SetMeasurementStream(1, 10);
  core.SetMeasurementStream(2, 10);
  core.SetUserRegistered(1, true, lost);
  core.SetUserRegistered(2, true, other);
  clock->Advance(10);
  ASSERT_EQ(Drain(core, lost).size(), 1u);
  ASSERT_EQ(Drain(core, other).size(), 1u);
  const uint32_t head = core.NextBufferPtr();
  // Closing the link does not unregister user 1, whose stream now has no link to go out on.
  core.CloseLink(lost);

  // At the head of the buffer nothing is replayed; the stream follows.
  const LinkId link = core.OpenLink();
  core.ReceiveFrame(link, Frame("\x04\x73" + wire::BE32(head)));
  EXPECT_THAT(Drain(core, link), IsEmpty());
  clock->Advance(10);
  const std::vector<std::string> stream = Drain(core, link);
  ASSERT_EQ(stream.size(), 1u);
  // The record starts at head itself, so the resume used up no buffer space.
  EXPECT_EQ(stream[0], Records(head, {EspMeasurementReport(0x06, std::vector<double>{2, 1}, 1)}));
  // A user whose link is still there keeps it.
  EXPECT_EQ(Drain(core, other).size(), 1u);
  EXPECT_TRUE(core.Violations().empty());
}

TEST(BoardProtocol, StreamFaultsDistortTheNextRecordOnly) {
  const EspReport report = EspMeasurementReport(0x06, std::vector<double>{1.5, 2.5}, 1);
  const std::string plain = Records(0, {report});
  struct Case {
    const char* what;
    void (*set)(StreamFaults&);
    // Expected chunks, built from the 32-byte plain record. A header in the values leaves just the
    // 16 header bytes, while a split at 5 gives chunks of 5 and 27 bytes.
    std::vector<std::string> chunks;
  } cases[] = {
      {"garbage before", [](StreamFaults& f) { f.garbage_before = "xyz"; }, {"xyz" + plain}},
      {"second magic",
       [](StreamFaults& f) { f.second_magic = true; },
       {plain.substr(0, 8) + plain}},
      {"header in values",
       [](StreamFaults& f) { f.header_in_values = true; },
       {plain.substr(0, 16)}},
      {"pointer moved", [](StreamFaults& f) { f.pointer_skip = 4; }, {Records(4, {report})}},
      {"repeated", [](StreamFaults& f) { f.repeat = true; }, {plain + plain}},
      {"split", [](StreamFaults& f) { f.split_at = 5; }, {plain.substr(0, 5), plain.substr(5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardCore core;
    const LinkId link = core.OpenLink();
    StreamFaults faults;
    c.set(faults);
    core.SetStreamFaults(faults);
    core.EmitEspReport(link, report);
    EXPECT_EQ(Drain(core, link), c.chunks);
    // Used up: the next record goes out as it is.
    const uint32_t next = core.NextBufferPtr();
    // The pointer was read back from the board because a fault can move it, as the skip of 4 does.
    core.EmitEspReport(link, report);
    EXPECT_EQ(Drain(core, link), std::vector<std::string>{Records(next, {report})});
  }
}

TEST(BoardProtocol, ColdfireStreamsOneBlockPerTransfer) {
  test::ScopedManualClock clock;
  BoardCore core(BoardIdentity{.kind = BoardKind::Coldfire});
  const LinkId link = core.OpenLink();
  core.ReceiveFrame(link, Frame("\xBE\x01"));
  EXPECT_TRUE(core.UserRegistered(2));
  EXPECT_FALSE(core.TakeOutput(link, 64).has_value()) << "a Coldfire board does not answer it";
  core.SetMeasurementStream(2, 100);
  clock->Advance(200);
  const std::vector<std::string> chunks = Drain(core, link);
  ASSERT_EQ(chunks.size(), 2u);
  for (const std::string& block : chunks) {
    ASSERT_EQ(block.size(), 32u + 64u);
    EXPECT_EQ(BytesToHex(block.substr(0, 4)), "BFBFBFBF");
    // WritePtr's user bits name user 2 and the position is not 0.
    const uint32_t write_ptr = (ByteAt(block, 20) << 24) | (ByteAt(block, 21) << 16) |
                               (ByteAt(block, 22) << 8) | ByteAt(block, 23);
    // The user number less one sits above the 17-bit position, so user 2 shows as 1.
    EXPECT_EQ((write_ptr >> 17) & 3, 1u);
    EXPECT_NE(write_ptr & 0x1FFFF, 0u);
  }
}

}  // namespace
}  // namespace qv::sim
