// The book of a device's NVS reads: which answer a read takes and which are dropped, and how
// long an answer of an earlier request is expected, for a transport that sends at once (LAN)
// and one that queues its commands and holds a repeat back until the answer before it (USB).
#include "devicelib/nvs_reads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::test {
namespace {

constexpr uint64_t kWaitMs = 1000;
constexpr uint16_t kI3 = 'i' | 3 << 8;
constexpr uint16_t kI4 = 'i' | 4 << 8;

TEST(NVSReads, TheItemOfAReadCommandIsItsKeyAndIndex) {
  EXPECT_EQ(NVSCommandItem(std::string("\x85"
                                       "Ei\x03",
                                       4)),
            kI3);
  // An own and a partner read of an item are answered alike.
  EXPECT_EQ(NVSCommandItem(std::string("\x85"
                                       "Gi\x03",
                                       4)),
            kI3);
  EXPECT_EQ(NVSCommandItem(std::string("\x85"
                                       "Es\x01",
                                       4)),
            's' | 1 << 8);
  EXPECT_EQ(NVSCommandItem(std::string("\x85"
                                       "Ei",
                                       3)),
            0);
}

TEST(NVSReads, OnlyTheOpenReadsFirstAnswerOfItsItemIsTaken) {
  using enum TNVSReads::TFate;
  enum class Op { Send, SendQueued, QueueRepeat, Answer, AnswerOther, AnswerUnawaited, Pass };
  using enum Op;
  struct Step {
    Op op;
    uint64_t at;              // tick of the step
    TNVSReads::TFate fate{};  // for the answers
    bool result = false;      // Send: asked again; SendQueued: awaits an answer
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool may_come_at_end;  // an answer of the item may still come after the last step
  } cases[] = {
      {"one request, one answer", {{Send, 0, {}, false}, {Answer, 10, Taken}}, false},
      {"asked again: the first answer is taken, the second dropped",
       {{Send, 0, {}, false}, {Send, 600, {}, true}, {Answer, 700, Taken}, {Answer, 710, Surplus}},
       false},
      {"asked again, one answer lost: the other may come until its wait is over",
       {{Send, 0, {}, false}, {Send, 600, {}, true}, {Answer, 610, Taken}},
       true},
      {"answered twice", {{Send, 0, {}, false}, {Answer, 10, Taken}, {Answer, 11, Stray}}, false},
      {"an answer of another item is not taken",
       {{Send, 0, {}, false}, {AnswerOther, 5, Stray}, {Answer, 10, Taken}},
       false},
      {"an answer while none is awaited is not taken",
       {{Send, 0, {}, false}, {AnswerUnawaited, 10, Surplus}},
       false},
      {"an answer after its wait is nobody's",
       {{Send, 0, {}, false}, {Answer, kWaitMs + 1, Stray}},
       false},
      {"a new read of the item after one that was answered twice over",
       {{Send, 0, {}, false},
        {Send, 600, {}, true},
        {Answer, 610, Taken},
        {Pass, 610 + kWaitMs + 1},
        {Send, 610 + kWaitMs + 2, {}, false},
        {Answer, 610 + kWaitMs + 3, Taken}},
       false},
      {"queued: a repeat held back until the answer awaits none",
       {{SendQueued, 0, {}, true},
        {QueueRepeat, 600},
        {Answer, 700, Taken},
        {SendQueued, 701, {}, false},
        {Answer, 710, Surplus}},
       false},
      {"queued: a repeat that goes out while its read is open awaits the answer",
       {{SendQueued, 0, {}, true},
        {QueueRepeat, 600},
        {SendQueued, 601, {}, true},
        {Answer, 610, Taken},
        {Answer, 620, Surplus}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNVSReads reads;
    uint64_t last = 0;
    for (const Step& s : c.steps) {
      last = s.at;
      switch (s.op) {
        case Send:
          EXPECT_EQ(reads.Sent(kI3, s.at, kWaitMs), s.result);
          break;
        case SendQueued:
          EXPECT_EQ(reads.SentQueued(kI3, s.at, kWaitMs), s.result);
          break;
        case QueueRepeat:
          reads.QueuedRepeat(kI3);
          break;
        case Answer:
          EXPECT_EQ(reads.Arrived(kI3, true, s.at, kWaitMs), s.fate);
          break;
        case AnswerOther:
          EXPECT_EQ(reads.Arrived(kI4, true, s.at, kWaitMs), s.fate);
          break;
        case AnswerUnawaited:
          EXPECT_EQ(reads.Arrived(kI3, false, s.at, kWaitMs), s.fate);
          break;
        case Pass:
          break;
      }
    }
    EXPECT_EQ(reads.AnswerMayCome(kI3, last, kWaitMs), c.may_come_at_end);
    EXPECT_FALSE(reads.AnswerMayCome(kI3, last + kWaitMs + 1, kWaitMs));
  }
}

TEST(NVSReads, ARequestThatDidNotGoOutAwaitsNothing) {
  TNVSReads reads;
  EXPECT_FALSE(reads.Sent(kI3, 0, kWaitMs));
  // The repeat is refused: the first request's answer is still the read's.
  EXPECT_TRUE(reads.Sent(kI3, 600, kWaitMs));
  reads.Unsent(kI3, true);
  EXPECT_EQ(reads.Arrived(kI3, true, 700, kWaitMs), TNVSReads::TFate::Taken);
  EXPECT_FALSE(reads.AnswerMayCome(kI3, 700, kWaitMs));
  // A new read that did not go out leaves no read open.
  EXPECT_FALSE(reads.Sent(kI4, 800, kWaitMs));
  reads.Unsent(kI4, false);
  EXPECT_EQ(reads.Arrived(kI4, true, 810, kWaitMs), TNVSReads::TFate::Stray);
  // Forgotten: nothing is expected any more.
  reads.Sent(kI3, 900, kWaitMs);
  reads.Forget();
  EXPECT_FALSE(reads.AnswerMayCome(kI3, 900, kWaitMs));
  EXPECT_EQ(reads.Arrived(kI3, true, 910, kWaitMs), TNVSReads::TFate::Stray);
}

}  // namespace
}  // namespace qv::test
