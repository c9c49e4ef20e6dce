// The simulated board's NVS: reads answered by 'x' records, writes and the erase, the partner
// board behind it, the connected-users answers, the answer plans a test sets and the version
// report. Checked with the simulator's own encoders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/byte_order.h"
#include "sim/board_core.h"
#include "sim/esp_report.h"
#include "sim/esp_version.h"
#include "tests/sim/board_test_util.h"
#include "tests/support/manual_clock.h"

namespace qv::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using wire::BoardExchange;

std::string Nvs(char op, char key, uint8_t n, std::string_view data = {}) {
  return std::string("\x85") + op + key + static_cast<char>(n) + std::string(data);
}

BoardState Configured() {
  BoardState s;
  s.SetNvsInteger(0, 0x00012345);
  s.SetNvsInteger(2, 0x0500007F);
  s.hard_feature = 0x11223344;
  s.SetNvsString(0, std::string("ABC\0xyz", 7));
  return s;
}

TEST(BoardNvs, ReadsAnswerWithTheItemAsItIsStored) {
  BoardCore core;
  core.SetState(Configured());
  BoardExchange x(core);
  struct Case {
    char key;
    uint8_t n;
    std::string data;
  } cases[] = {
      {'i', 0, LE32Bytes(0x00012345)},
      {'i', 2, LE32Bytes(0x0500007F)},
      {'i', 5, LE32Bytes(0x11223344)},  // the hardware-feature word
      {'i', 3, LE32Bytes(kNvsErasedInteger)},
      {'i', 15, LE32Bytes(kNvsErasedInteger)},
      {'s', 0, std::string("ABC\0xyz", 7)},
      {'s', 1, std::string(1, '\0')},  // an erased string reads as empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.key) + std::to_string(c.n));
    EXPECT_EQ(x.Send(Nvs('E', c.key, c.n)), x.Expected({EspNvsReport(c.key, c.n, c.data, 1)}));
  }
  EXPECT_THAT(core.Violations(), IsEmpty());
  // The hardware-feature request is the read of item i5.
  EXPECT_EQ(x.Send("\x85\x45\x69\x05"),
            x.Expected({EspNvsReport('i', 5, LE32Bytes(0x11223344), 1)}));

  for (const std::string& bad : {Nvs('E', 'i', 16), Nvs('E', 's', 2), Nvs('E', 'x', 0),
                                 std::string("\x85"
                                             "Ei")}) {
    EXPECT_EQ(x.Send(bad), "");
  }
  EXPECT_THAT(core.Violations(), SizeIs(4));
}

TEST(BoardNvs, WritesStoreEraseClearsEverything) {
  BoardCore core;
  core.SetState(Configured());
  BoardExchange x(core);
  EXPECT_EQ(x.Send(Nvs('%', 'i', 7, LE32Bytes(0x00000123))), "") << "writes get no answer";
  EXPECT_EQ(x.Send(Nvs('%', 'i', 5, LE32Bytes(0x00000040))), "");
  std::string nick = "Bench 7";
  nick.push_back('\0');
  nick.resize(40, '\0');
  x.Send(Nvs('%', 's', 0, nick));
  x.Send(Nvs('%', 's', 1, std::string(251, 'r')));  // a longer text goes whole
  BoardState s = core.State();
  EXPECT_EQ(s.NvsInteger(7), 0x123u);
  EXPECT_EQ(s.hard_feature, 0x40u);
  EXPECT_EQ(s.NvsString(0), "Bench 7") << "stored up to its terminating zero";
  EXPECT_EQ(s.NvsString(1), std::string(251, 'r'));
  EXPECT_EQ(x.Send(Nvs('E', 's', 0)), x.Expected({EspNvsReport('s', 0, "Bench 7", 1)}));
  EXPECT_THAT(core.Violations(), IsEmpty());

  // A malformed write is refused and recorded.
  x.Send(Nvs('%', 'i', 8, "\x01\x02\x03"));
  x.Send(Nvs('%', 's', 0, "short"));
  EXPECT_THAT(core.Violations(), SizeIs(2));

  EXPECT_EQ(x.Send("\x85$"), "");
  s = core.State();
  EXPECT_THAT(s.nvs, IsEmpty());
  EXPECT_EQ(s.NvsInteger(0), kNvsErasedInteger);
  EXPECT_EQ(s.hard_feature, kNvsErasedInteger);
  EXPECT_EQ(x.Send(Nvs('E', 's', 0)), x.Expected({EspNvsReport('s', 0, std::string(1, '\0'), 1)}));
}

TEST(BoardNvs, ThePartnerAnswersGAndHAndNoPartnerStaysSilent) {
  BoardCore usb;
  BoardCore lan;
  usb.SetState(Configured());
  BoardState ls;
  ls.SetNvsInteger(0, 0x00054321);
  ls.SetNvsString(0, "lanboard");
  ls.users_table = std::string("\0\0\0\0\x02\0\0\0\x7F\0\0\x01\0\0\0\0", 16);
  ls.partner_info = std::string(
      "20250801"
      "1.26"
      "abcd",
      16);
  lan.SetState(ls);
  BoardExchange x(usb);

  EXPECT_EQ(x.Send(Nvs('G', 'i', 0)), "") << "no partner linked";
  EXPECT_EQ(x.Send("\x85H\x01"), "");

  LinkPartners(usb, lan);
  EXPECT_EQ(x.Send(Nvs('G', 'i', 0)), x.Expected({EspNvsReport('i', 0, LE32Bytes(0x00054321), 1)}));
  EXPECT_EQ(x.Send(Nvs('G', 'i', 9)),
            x.Expected({EspNvsReport('i', 9, LE32Bytes(kNvsErasedInteger), 1)}));
  EXPECT_EQ(x.Send(Nvs('G', 's', 0)), x.Expected({EspNvsReport('s', 0, "lanboard", 1)}));
  EXPECT_EQ(x.Send("\x85H\x01"),
            x.Expected({EspTextReport(kEspToolsData, 0, ls.users_table + ls.partner_info, 1)}));
  // The board's own users.
  EXPECT_EQ(x.Send("\x85"
                   "B\x01"),
            x.Expected({EspTextReport(kEspToolsData, 0, std::string(16, '\0'), 1)}));

  BoardExchange y(lan);
  EXPECT_EQ(y.Send(Nvs('G', 'i', 0)), y.Expected({EspNvsReport('i', 0, LE32Bytes(0x00012345), 1)}));

  // Both boards asking each other at once: neither holds its own lock while it asks.
  auto ask = [](BoardCore& core, LinkId link) {
    for (int i = 0; i < 300; ++i) {
      core.ReceiveFrame(link, wire::Frame(Nvs('G', 'i', 0)));
      wire::Drain(core, link);
    }
  };
  std::thread a(ask, std::ref(usb), x.Link());
  std::thread b(ask, std::ref(lan), y.Link());
  a.join();
  b.join();
  EXPECT_THAT(usb.Violations(), IsEmpty());
  EXPECT_THAT(lan.Violations(), IsEmpty());
}

TEST(BoardNvs, AnswerPlansShapeTheAnswerOfTheCommandsTheyMatch) {
  test::ScopedManualClock clock;
  BoardCore core;
  core.SetState(Configured());
  BoardExchange x(core);
  const std::string i0 = LE32Bytes(0x00012345);

  // A short answer once, then the board answers right again.
  core.SetAnswer(Nvs('E', 'i', 0), CommandAnswer{.length = 3, .uses = 1});
  EXPECT_EQ(x.Send(Nvs('E', 'i', 0)), x.Expected({EspNvsReport('i', 0, i0.substr(0, 3), 1)}));
  EXPECT_EQ(x.Send(Nvs('E', 'i', 0)), x.Expected({EspNvsReport('i', 0, i0, 1)}));

  // A prefix covers every item it starts; the longest prefix wins.
  core.SetAnswer(
      "\x85"
      "Ei",
      CommandAnswer{.none = true});
  core.SetAnswer(Nvs('E', 'i', 2), CommandAnswer{.length = 6});
  EXPECT_EQ(x.Send(Nvs('E', 'i', 0)), "");
  EXPECT_EQ(x.Send(Nvs('E', 'i', 2)),
            x.Expected({EspNvsReport('i', 2, LE32Bytes(0x0500007F) + std::string(2, '\0'), 1)}));
  EXPECT_EQ(x.Send(Nvs('E', 's', 0)),
            x.Expected({EspNvsReport('s', 0, std::string("ABC\0xyz", 7), 1)}))
      << "strings are not covered";
  core.ClearAnswers();

  // A delayed answer goes out once its time has come on the tick source.
  core.SetAnswer(Nvs('E', 'i', 0), CommandAnswer{.delay_ms = 500});
  EXPECT_EQ(x.Send(Nvs('E', 'i', 0)), "");
  clock->Advance(499);
  EXPECT_EQ(x.Output(), "");
  clock->Advance(1);
  EXPECT_EQ(x.Output(), x.Expected({EspNvsReport('i', 0, i0, 1)}));

  // Records sent first carry the user addressed.
  core.SetAnswer(Nvs('E', 'i', 0),
                 CommandAnswer{.before = {EspStatusReport(kEspStatusTooManyUsers, 9)}});
  core.ReceiveFrame(x.Link(), wire::Frame("\x85\x2A"));  // user 3
  EXPECT_EQ(x.Send(Nvs('E', 'i', 0)),
            x.Expected({EspStatusReport(kEspStatusTooManyUsers, 3), EspNvsReport('i', 0, i0, 3)}));
}

TEST(BoardNvs, AnswersWaitWhileTheirLinkIsHeld) {
  BoardCore core;
  core.SetState(Configured());
  BoardExchange x(core);
  core.HoldAnswers(x.Link(), true);
  EXPECT_EQ(x.Send(Nvs('E', 'i', 0)), "");
  core.QueueOutput(x.Link(), "stream");  // what the board streams meanwhile goes on
  EXPECT_EQ(x.Output(), "stream");
  core.HoldAnswers(x.Link(), false);
  EXPECT_EQ(x.Output(), x.Expected({EspNvsReport('i', 0, LE32Bytes(0x00012345), 1)}));

  // An answer plan that holds: its answer and those after it wait for the end of the hold.
  core.SetAnswer(Nvs('E', 'i', 0), CommandAnswer{.hold = true});
  EXPECT_EQ(x.Send(Nvs('E', 'i', 0)), "");
  EXPECT_EQ(x.Send(Nvs('E', 'i', 2)), "");
  core.QueueOutput(x.Link(), "stream");
  EXPECT_EQ(x.Output(), "stream");
  core.HoldAnswers(x.Link(), false);
  EXPECT_EQ(x.Output(), x.Expected({EspNvsReport('i', 0, LE32Bytes(0x00012345), 1),
                                    EspNvsReport('i', 2, LE32Bytes(0x0500007F), 1)}));
}

TEST(BoardVersion, TheReportIsBuiltForTheUserAndShapedByItsPlan) {
  BoardCore core;
  BoardState s;
  s.version = EspVersion{};
  s.version->board = "J2";
  core.SetState(s);
  BoardExchange x(core);
  const std::string v1 = "ZRV2 / 1A2B3C4D 1 / FW: J2-1.25_2025-07-21 / HW: 221117.01";
  const std::string v2 = "ZRV2 / 1A2B3C4D 2 / FW: J2-1.25_2025-07-21 / HW: 221117.01";
  EXPECT_EQ(x.Send("\x01"), x.Expected({EspTextReport(kEspMessage, 0x7001, v1, 1)}));
  EXPECT_EQ(x.Send("\xBE\x01"), x.Expected({EspStatusReport(kEspStatusBufferCleared, 2),
                                            EspTextReport(kEspMessage, 0x7001, v2, 2)}));

  // Too many users instead of the version; a clock error before it.
  core.SetAnswer(
      kVersionAnswer,
      CommandAnswer{
          .none = true, .before = {EspStatusReport(kEspStatusTooManyUsers, 1)}, .uses = 1});
  EXPECT_EQ(x.Send("\x81"), x.Expected({EspStatusReport(kEspStatusTooManyUsers, 2)}));
  const EspReport clock = EspTextReport(kEspMessage, 0x7FF9, "Reference clock error", 1);
  core.SetAnswer(kVersionAnswer, CommandAnswer{.before = {clock}});
  EspReport clock2 = clock;
  clock2.user_id = 2;
  EXPECT_EQ(x.Send("\x01"), x.Expected({clock2, EspTextReport(kEspMessage, 0x7001, v2, 2)}));

  // The greeting of a new connection follows the same plan; without a text there is none.
  const LinkId other = core.OpenLink();
  core.SetLinkUser(other, 4);
  core.SendVersion(other);
  EXPECT_THAT(wire::Drain(core, other), SizeIs(1));
  core.SetState(BoardState{});
  core.SendVersion(other);
  EXPECT_THAT(wire::Drain(core, other), IsEmpty());
  EXPECT_THAT(core.Violations(), IsEmpty());
}

}  // namespace
}  // namespace qv::sim
