/*
 * Pins down the byte queue between a thread that writes and a reader that peeks, reads and skips.
 * Both sides work all or nothing: what does not fit, or is not there in full, moves no bytes. An
 * event tells the reader that data arrived, and a cleared state hides held bytes until
 * TakeBufferCleared acknowledges it. Inserted blocks go between complete frames and may stay
 * pending until a later write brings a frame end. Fill statistic, write tick, log lines and a
 * two-thread run are checked as well.
 */
#include "devicelib/ring_buffer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "devicelib/logger.h"
#include "devicelib/tick.h"
#include "tests/devicelib/log_test_files.h"
#include "tests/support/manual_clock.h"

namespace qv {
namespace {

// std::mt19937 is fully specified, so the same n and seed give the same bytes and a failure can be
// repeated.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  // No frame ends (0xBD, 0xBF), so that inserts in these tests see only the frames they build.
  for (char& c : s) c = static_cast<char>(rng() % 0xBD);
  return s;
}

// Gives an empty string while the cleared state is set, because reads deliver nothing then. Count
// and read are separate calls, so no other thread may read in between.
std::string ReadAll(TCircularBuffer& buffer) {
  std::string out;
  buffer.ReadAnsiString(out, buffer.Count());
  return out;
}

// Waits of 0 ms: 0 while the event is set, 1 when it is clear.
bool IsSet(TQV_Event& event) {
  const bool set = event.WaitFor(0) == 0;
  // A successful wait may consume the signal; setting it again leaves the event as it was found.
  if (set) event.SetEvent();
  return set;
}

// Each TEST_P runs with the constructor's last argument false and true, named Unlocked and Locked
// below. event_ must stay before buffer_: members are destroyed in reverse order, so the event
// outlives the buffer that points to it.
class RingBufferTest : public ::testing::TestWithParam<bool> {
 protected:
  TQV_Event event_;
  TCircularBuffer buffer_{3, &event_, 4096, GetParam()};
};

// 4000 + 96 fills the 4096 bytes exactly, so no slot is held back to tell full from empty. Later
// 4000 + 97 is one byte too many.
TEST_P(RingBufferTest, HoldsExactlySizeBytesAndRefusesMore) {
  const std::string data = Pattern(4097, 1);
  ASSERT_TRUE(buffer_.Write(data.substr(0, 4000)));
  ASSERT_TRUE(buffer_.Write(data.substr(4000, 96)));
  EXPECT_EQ(buffer_.Count(), 4096u);
  EXPECT_FALSE(buffer_.Write(data.substr(4096, 1)));
  EXPECT_EQ(buffer_.Count(), 4096u);
  EXPECT_EQ(ReadAll(buffer_), data.substr(0, 4096));

  // A write that does not fit whole writes nothing.
  ASSERT_TRUE(buffer_.Write(data.substr(0, 4000)));
  EXPECT_FALSE(buffer_.Write(data.substr(0, 97)));
  EXPECT_EQ(ReadAll(buffer_), data.substr(0, 4000));
}

TEST_P(RingBufferTest, PeeksAndReadsInOrderAcrossTheEnd) {
  const std::string data = Pattern(5000, 2);
  ASSERT_TRUE(buffer_.Write(data.substr(0, 3000)));
  std::string out;
  buffer_.ReadAnsiString(out, 3000);
  ASSERT_EQ(out, data.substr(0, 3000));

  // Positions are at 3000 of 4096: this write and every read below cross the end.
  ASSERT_TRUE(buffer_.Write(data.substr(3000, 2000)));
  buffer_.PeekAnsiString(out, 2000);
  EXPECT_EQ(out, data.substr(3000, 2000));
  // 3000 + 1095 = 4095, the last slot. The read of 3 then takes slots 4095, 0 and 1, and 902 bytes
  // remain for the final read.
  ASSERT_TRUE(buffer_.Skip(1095));
  uint8_t first = 0;
  ASSERT_TRUE(buffer_.PeekChar(first));
  EXPECT_EQ(first, static_cast<uint8_t>(data[4095]));
  buffer_.ReadAnsiString(out, 3);  // the last byte of the data, then its first two
  EXPECT_EQ(out, data.substr(4095, 3));
  EXPECT_EQ(ReadAll(buffer_), data.substr(4098));
  EXPECT_EQ(buffer_.Count(), 0u);
}

TEST_P(RingBufferTest, ShortPeeksDeliverNothing) {
  ASSERT_TRUE(buffer_.Write(Pattern(9, 3)));
  // Old content must be gone after a short peek, so that a caller can take an empty string as the
  // sign that too little is held.
  std::string out = "stale";
  buffer_.PeekAnsiString(out, 10);
  EXPECT_EQ(out, "");
  buffer_.ReadAnsiString(out, 10);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(buffer_.Skip(10));
  EXPECT_EQ(buffer_.Count(), 9u);
  buffer_.PeekAnsiString(out, 0);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(buffer_.Skip(9));
  uint8_t b = 0;
  EXPECT_FALSE(buffer_.PeekChar(b));
}

// With reset_on_empty a peek that finds too little resets the event, so the reader's next wait
// blocks until more is written. Without it the event stays set.
TEST_P(RingBufferTest, ShortPeekResetsTheEventOnlyWhileAsked) {
  struct Case {
    bool reset_on_empty;
    bool set_after_short_peek;
  } cases[] = {{true, false}, {false, true}};
  for (const auto& c : cases) {
    buffer_.SetResetOnEmpty(c.reset_on_empty);
    ASSERT_TRUE(buffer_.Write(Pattern(9, 3)));
    ASSERT_TRUE(IsSet(event_));
    std::string out;
    buffer_.PeekAnsiString(out, 10);
    EXPECT_EQ(IsSet(event_), c.set_after_short_peek);
    // Set again, so that the peek into the empty buffer is judged on its own.
    event_.SetEvent();
    uint8_t b;
    ASSERT_TRUE(buffer_.Skip(9));
    EXPECT_FALSE(buffer_.PeekChar(b));
    EXPECT_EQ(IsSet(event_), c.set_after_short_peek);
    // A full peek leaves the event alone.
    ASSERT_TRUE(buffer_.Write("x"));
    buffer_.PeekAnsiString(out, 1);
    EXPECT_TRUE(IsSet(event_));
    buffer_.Clear();
    EXPECT_FALSE(IsSet(event_));  // Clear always resets it
    // Clear dropped the "x" and so set the cleared state, which would hide the data of the next
    // round.
    buffer_.TakeBufferCleared();
  }
}

// Writes are still accepted and counted in the cleared state; only reading is blocked, so the
// reader can notice the break in the stream before it sees newer bytes.
TEST_P(RingBufferTest, ClearedStateHidesEverythingUntilTaken) {
  // Through Clear the held bytes are gone; through SetReceivedDataIgnored they stay.
  for (const bool through_clear : {true, false}) {
    SCOPED_TRACE(through_clear ? "Clear" : "SetReceivedDataIgnored");
    const std::string held = Pattern(100, 4);
    ASSERT_TRUE(buffer_.Write(held));
    if (through_clear) {
      buffer_.Clear();
    } else {
      buffer_.SetReceivedDataIgnored();
    }
    EXPECT_EQ(buffer_.Count(), through_clear ? 0u : 100u);
    ASSERT_TRUE(buffer_.Write("new"));
    uint8_t b = 0;
    std::string out = "stale";
    EXPECT_FALSE(buffer_.PeekChar(b));
    buffer_.PeekAnsiString(out, 1);
    EXPECT_EQ(out, "");
    buffer_.ReadAnsiString(out, 3);
    EXPECT_EQ(out, "");
    EXPECT_EQ(buffer_.Count(), through_clear ? 3u : 103u);

    // The first call reports the state and ends it, so the second returns false and the held bytes
    // become readable.
    EXPECT_TRUE(buffer_.TakeBufferCleared());
    EXPECT_FALSE(buffer_.TakeBufferCleared());
    EXPECT_EQ(ReadAll(buffer_), through_clear ? std::string("new") : held + "new");
  }

  // Clearing an empty buffer drops nothing, so nothing is hidden.
  buffer_.Clear();
  EXPECT_FALSE(buffer_.TakeBufferCleared());
}

// Start counts from 1, so 0 is refused, as is 7 in a string of 6. A refused part returns false and
// adds nothing.
TEST_P(RingBufferTest, WriteAnsiStringTakesAOneBasedPart) {
  struct Case {
    uint32_t start, count;
    bool written;
    std::string held;
  } cases[] = {
      {1, 6, true, "abcdef"}, {3, 2, true, "cd"}, {6, 1, true, "f"},
      {4, 100, true, "def"},  // a count past the end is cut there
      {0, 3, false, ""},      {2, 0, false, ""},  {7, 1, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buffer_.WriteAnsiString("abcdef", c.start, c.count), c.written)
        << c.start << "," << c.count;
    EXPECT_EQ(ReadAll(buffer_), c.held) << c.start << "," << c.count;
  }
  EXPECT_FALSE(buffer_.Write(""));
}

INSTANTIATE_TEST_SUITE_P(LockedAndUnlocked, RingBufferTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Locked" : "Unlocked"; });

// Other sizes are rounded up to the next power of two, and 0 becomes 1.
TEST(TCircularBuffer, SizeIsAPowerOfTwo) {
  struct Case {
    uint32_t asked, size;
  } cases[] = {{4096, 4096}, {1048576, 1048576}, {2097152, 2097152}, {3000, 4096}, {0, 1}};
  for (const auto& c : cases) {
    TCircularBuffer buffer(0, nullptr, c.asked, false);
    EXPECT_EQ(buffer.Size(), c.size);
  }
}

// A count kept in 16 bits would show 200000 as 3392. The requests of 70000 are above that range as
// well.
TEST(TCircularBuffer, CountsAbove65535Bytes) {
  TCircularBuffer buffer(0, nullptr, 1048576, true);
  const std::string data = Pattern(200000, 5);
  ASSERT_TRUE(buffer.Write(data));
  std::string out;
  buffer.ReadAnsiString(out, 70000);
  EXPECT_EQ(out, data.substr(0, 70000));
  ASSERT_TRUE(buffer.Skip(70000));
  EXPECT_EQ(buffer.Count(), 60000u);
  EXPECT_EQ(ReadAll(buffer), data.substr(140000));
}

constexpr char kEnd = '\xBF';
constexpr char kEndAlt = '\xBD';

// A block goes right behind the last frame end held, ahead of any partial frame. If only a partial
// frame is held, it waits: "aa", then "b", frame end, "cc" gives "aab", frame end, block, "cc".
// After SetNoEOL frame ends no longer matter and the block follows all held bytes.
TEST(TCircularBuffer, InsertPlacesBlocksBetweenCompleteFrames) {
  struct Case {
    const char* why;
    std::string held;
    bool no_eol;
    std::string later_write;
    std::string expected;
  } cases[] = {
      {"one frame and half of the next", std::string("aa") + kEnd + "bb", false,
       std::string("b") + kEnd, std::string("aa") + kEnd + "[I]" + "bb" + "b" + kEnd},
      {"the other frame end", std::string("aa") + kEndAlt + "b", false, "",
       std::string("aa") + kEndAlt + "[I]b"},
      {"the last frame end counts", std::string("a") + kEnd + "b" + kEnd + "cc", false, "",
       std::string("a") + kEnd + "b" + kEnd + "[I]cc"},
      {"complete frames only", std::string("aa") + kEnd, false, "x",
       std::string("aa") + kEnd + "[I]x"},
      {"empty buffer", "", false, "x", "[I]x"},
      {"only a partial frame: pending until a frame end", "aa", false,
       std::string("b") + kEnd + "cc", std::string("aab") + kEnd + "[I]cc"},
      {"no frame ends in the stream", std::string("aa") + kEnd + "bb", true, "x",
       std::string("aa") + kEnd + "bb[I]x"},
  };
  for (const auto& c : cases) {
    TQV_Event event;
    TCircularBuffer buffer(0, &event, 4096, true);
    if (c.no_eol) buffer.SetNoEOL();
    // An empty write returns false, so rows without held or later data leave the call out.
    if (!c.held.empty()) {
      ASSERT_TRUE(buffer.Write(c.held)) << c.why;
    }
    event.ResetEvent();
    ASSERT_TRUE(buffer.InsertAnsiString("[I]")) << c.why;
    if (!c.later_write.empty()) {
      ASSERT_TRUE(buffer.Write(c.later_write)) << c.why;
    }
    EXPECT_EQ(ReadAll(buffer), c.expected) << c.why;
  }
}

TEST(TCircularBuffer, InsertWorksAcrossTheEnd) {
  TCircularBuffer buffer(0, nullptr, 16, true);
  ASSERT_TRUE(buffer.Write("0123456789ab"));
  ASSERT_TRUE(buffer.Skip(12));
  ASSERT_TRUE(buffer.Write(std::string("xy") + kEnd + "z1234"));  // the frame end at 14, "z" wraps
  // With the frame end in slot 14, the two inserted bytes belong in slots 15 and 0, and the five
  // bytes behind it move on to slots 1 to 5.
  ASSERT_TRUE(buffer.InsertAnsiString("II"));
  EXPECT_EQ(ReadAll(buffer), std::string("xy") + kEnd + "IIz1234");
  ASSERT_TRUE(buffer.Write(std::string(16, 'f')));
  EXPECT_FALSE(buffer.InsertAnsiString("I"));  // full
}

// A write that releases a pending block needs room for both, or it is refused whole: 8 held + 6
// new + 3 pending = 17 is over 16. On the empty buffer 3 + 14 fails likewise, while 3 + 13 fits
// exactly.
TEST(TCircularBuffer, PendingBlockGoesInWithTheDataOrNotAtAll) {
  TCircularBuffer buffer(0, nullptr, 16, true);
  ASSERT_TRUE(buffer.Write("abcdefgh"));
  ASSERT_TRUE(buffer.InsertAnsiString("[I]"));  // no frame end held: pending

  // Room for the data but not for the pending block as well: nothing is written.
  EXPECT_FALSE(buffer.Write(std::string("12") + kEnd + "345"));
  EXPECT_EQ(buffer.Count(), 8u);
  // A part without a frame end is written; the block stays pending.
  EXPECT_TRUE(buffer.Write("ij"));
  std::string out;
  buffer.ReadAnsiString(out, 10);
  EXPECT_EQ(out, "abcdefghij");

  // Empty buffer: the block goes first, but only when both fit.
  EXPECT_FALSE(buffer.Write(std::string(14, 'x')));
  EXPECT_EQ(buffer.Count(), 0u);
  EXPECT_TRUE(buffer.Write(std::string(13, 'x')));
  EXPECT_EQ(ReadAll(buffer), "[I]" + std::string(13, 'x'));
  // No longer pending.
  ASSERT_TRUE(buffer.Write(std::string("a") + kEnd));
  EXPECT_EQ(ReadAll(buffer), std::string("a") + kEnd);
}

TEST(TCircularBuffer, PendingBlocksNeverOutgrowTheBuffer) {
  TCircularBuffer buffer(0, nullptr, 16, true);
  ASSERT_TRUE(buffer.Write("ab"));
  ASSERT_TRUE(buffer.InsertAnsiString("0123456789"));
  EXPECT_FALSE(buffer.InsertAnsiString("0123456"));  // 10 + 7 pending > 16
  // 10 + 5 = 15 pending bytes pass, although the 2 held ones make it 17: the limit here is on the
  // pending bytes, not on the sum.
  EXPECT_TRUE(buffer.InsertAnsiString("01234"));
  ASSERT_TRUE(buffer.Skip(2));
  // Both blocks go ahead of the data in the order they were inserted, and 15 + 1 fills the buffer.
  ASSERT_TRUE(buffer.Write(std::string(1, kEnd)));
  EXPECT_EQ(buffer.Count(), 16u);
  EXPECT_EQ(ReadAll(buffer), "012345678901234" + std::string(1, kEnd));
}

// PeakSinceZero starts over when the amount returns to 0, OverallPeak does not: after 50, 0, 30
// they are 30 and 50. The peak time moves only when the overall peak grows, so it stays at 45002
// until 60 arrives at 45006.
TEST(TAmountStatistic, TracksPeaks) {
  double now = 45000.0;
  // The lambda refers to the local now, so the source must be removed before the test returns, as
  // the last line does.
  SetNowSource([&] { return now; });
  TAmountStatistic s;
  s.Clear();
  struct Step {
    uint32_t amount;
    uint32_t since_zero, overall;
    double peak_time;
  } steps[] = {
      {10, 10, 10, 45001}, {50, 50, 50, 45002}, {20, 50, 50, 45002},
      {0, 0, 50, 45002},   {30, 30, 50, 45002}, {60, 60, 60, 45006},
  };
  for (const auto& st : steps) {
    now += 1;
    s.SetAmount(st.amount);
    EXPECT_EQ(s.Amount, st.amount);
    EXPECT_EQ(s.PeakSinceZero, st.since_zero) << st.amount;
    EXPECT_EQ(s.OverallPeak, st.overall) << st.amount;
    EXPECT_EQ(s.OverallPeakTime, st.peak_time) << st.amount;
  }
  EXPECT_TRUE(s.PeakChanged);
  // Cleared by hand to show whether the next amount sets it anew; 40 is below the peak of 60 and
  // does not.
  s.PeakChanged = false;
  s.SetAmount(40);
  EXPECT_FALSE(s.PeakChanged);

  now = 46000;
  s.ResetPeak();
  EXPECT_EQ(s.ResetCount, 1);
  EXPECT_EQ(s.ResetTime, 46000);
  EXPECT_EQ(s.OverallPeak, 0u);
  EXPECT_EQ(s.OverallPeakTime, 0);
  EXPECT_TRUE(s.PeakChanged);
  // The peak since zero is kept and becomes the overall peak at the next amount.
  s.SetAmount(5);
  EXPECT_EQ(s.OverallPeak, 60u);
  SetNowSource(nullptr);
}

TEST(TCircularBuffer, FillStatisticFollowsTheCount) {
  TCircularBuffer buffer(0, nullptr, 4096, true);
  ASSERT_TRUE(buffer.Write(std::string(1000, 'a')));
  ASSERT_TRUE(buffer.Skip(600));
  ASSERT_TRUE(buffer.Write(std::string(100, 'a')));
  // 1000 - 600 + 100 = 500 bytes are held, while the peaks keep the 1000 from before the skip. s
  // is a copy, so it has to be fetched again after Reset.
  TAmountStatistic s = buffer.FillStatistic();
  EXPECT_EQ(s.Amount, 500u);
  EXPECT_EQ(s.PeakSinceZero, 1000u);
  EXPECT_EQ(s.OverallPeak, 1000u);

  buffer.Reset();
  s = buffer.FillStatistic();
  EXPECT_EQ(s.Amount, 0u);
  EXPECT_EQ(s.OverallPeak, 0u);
  EXPECT_EQ(s.ResetCount, 1);
  EXPECT_TRUE(buffer.TakeBufferCleared());  // Reset clears held bytes like Clear
}

// Only a successful write moves the tick: 3 held + 14 new bytes exceed 16, so the refused write at
// 5250 leaves 5000 in place.
TEST(TCircularBuffer, RemembersTheTickOfTheLastWrite) {
  test::ScopedManualClock clock(5000);
  TCircularBuffer buffer(0, nullptr, 16, true);
  EXPECT_EQ(buffer.LastWriteTick(), 0u);
  ASSERT_TRUE(buffer.Write("abc"));
  clock->Advance(250);
  EXPECT_FALSE(buffer.Write(std::string(14, 'x')));
  EXPECT_EQ(buffer.LastWriteTick(), 5000u);
  ASSERT_TRUE(buffer.Write("d"));
  EXPECT_EQ(buffer.LastWriteTick(), 5250u);
}

// The buffer's lines go to the logger it was given, each exactly once per event.
TEST(TCircularBuffer, LogsItsStateChanges) {
  test::TempFolder dir;
  test::FixedClockAndDisk clock(test::At(10, 0, 0, 0));
  const int id = LogCreate();
  const std::string path = dir.File("Buffer.txt");
  LogOpen(id, path, false);
  ASSERT_TRUE(LogIsOpen(id)) << LogOpenError(id);
  {
    // The inner block destroys the buffer before the log is read back.
    TQV_Event event;
    TCircularBuffer buffer(id, &event, 0x100000, true);
    buffer.Clear();  // nothing held
    ASSERT_TRUE(buffer.Write("abc"));
    buffer.Clear();  // drops 3 bytes
    uint8_t b;
    std::string out;
    buffer.PeekChar(b);
    buffer.PeekAnsiString(out, 1);
    // Logged under the name PeekAnsiString, so the expected list holds that line twice in a row.
    buffer.ReadAnsiString(out, 1);
    buffer.Clear();  // nothing held, state already set: no line
    ASSERT_TRUE(buffer.TakeBufferCleared());
    buffer.SetReceivedDataIgnored();
    buffer.SetReceivedDataIgnored();  // already set: no line
    buffer.PeekChar(b);
    ASSERT_TRUE(buffer.TakeBufferCleared());
    buffer.PeekChar(b);  // simply empty: no line
    buffer.SetNoEOL();
  }
  std::vector<std::string> texts;
  for (const std::string& line : test::FileLines(path)) {
    const std::string text = test::TextOf(line);
    // Keeps the buffer's own lines, so other output in the log does not disturb the comparison,
    // which also checks the order.
    if (text.find("ircularBuffer") != std::string::npos) texts.push_back(text);
  }
  LogOpen(id, "", false);
  const std::vector<std::string> expected = {
      "CircularBuffer.Create BufferSize=1048576=0x00100000",
      "CircularBuffer.Clear: without set BufferCleared",
      "CircularBuffer.Clear: set BufferCleared",
      "CircularBuffer.PeekChar nichts liefern, BufferCleared",
      "CircularBuffer.PeekAnsiString nichts liefern, BufferCleared",
      "CircularBuffer.PeekAnsiString nichts liefern, BufferCleared",
      "CircularBuffer.SetReceivedDataIgnored: set BufferCleared",
      "CircularBuffer.PeekChar nichts liefern, BufferCleared",
      "CircularBuffer.SetNoEOL",
  };
  EXPECT_EQ(texts, expected);
}

// One transport thread writes, the report reader's thread reads; every byte arrives once, in
// order. A lost wake-up shows as a reader time-out.
TEST(TCircularBuffer, ProducerAndConsumerMoveEveryByteInOrder) {
  for (const bool reset_on_empty : {true, false}) {
    SCOPED_TRACE(reset_on_empty ? "reset on empty" : "no reset on empty");
    // Ten million bytes pass through 1048576, so the positions wrap about nine times, with chunks
    // that can exceed 16 bits.
    constexpr size_t kTotal = 10 * 1000 * 1000;
    constexpr uint32_t kMaxChunk = 70000;
    std::string input(kTotal, '\0');
    std::mt19937 fill(11);
    for (char& c : input) c = static_cast<char>(fill());

    TQV_Event event;
    TCircularBuffer buffer(0, &event, 1048576, true);
    buffer.SetResetOnEmpty(reset_on_empty);
    std::thread writer([&] {
      std::mt19937 rng(12);
      size_t pos = 0;
      while (pos < kTotal) {
        const size_t n = std::min<size_t>(1 + rng() % kMaxChunk, kTotal - pos);
        // A refused write stores nothing, so the same part can be tried again unchanged.
        while (!buffer.WriteAnsiString(input, static_cast<uint32_t>(pos + 1),
                                       static_cast<uint32_t>(n))) {
          std::this_thread::yield();  // full: the reader makes room
        }
        pos += n;
      }
    });

    std::string output;
    output.reserve(kTotal);
    std::mt19937 rng(13);
    std::string chunk;
    int timeouts = 0;
    while (output.size() < kTotal && timeouts == 0) {
      // Capped at what is still to come; a larger request near the end could never be met and
      // would run into the time-out.
      const auto want =
          static_cast<uint32_t>(std::min<size_t>(1 + rng() % kMaxChunk, kTotal - output.size()));
      for (;;) {
        // Reads before waiting, since the bytes may already be there. An empty chunk means fewer
        // than want bytes are held, and those stay in place.
        buffer.ReadAnsiString(chunk, want);
        if (!chunk.empty()) break;
        // The writer always follows a short read with a write, and every write sets the
        // event: any time-out here is a lost signal.
        if (event.WaitFor(10000) != 0) {
          ++timeouts;
          break;
        }
      }
      output += chunk;
    }
    writer.join();
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(output.size(), kTotal);
    // Compared as a bool, because EXPECT_EQ would print both huge strings on a mismatch.
    EXPECT_TRUE(output == input);
  }
}

}  // namespace
}  // namespace qv
