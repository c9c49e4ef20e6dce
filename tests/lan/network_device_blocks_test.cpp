// Block transfers to the simulated LAN board: byte-exact paced chunks, the limits, the answers
// to the start and the stop, and a board that resets or stops reading in the middle.
#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <thread>

#include "devicelib/tick.h"
#include "tests/lan/network_device_fixture.h"

namespace qv::test {
namespace {

using sim::LanAnswer;
using sim::LanRequestKind;

// Runs block transfers against the simulated board and compares what the calls return, the last
// error with its exact text, and what the board recorded. A transfer is a start, chunks passed to
// BlockTransferContinue, then a stop or a cancel; the board's answers and faults are scripted
// beforehand. The pacing test replaces the fixture's clock with one that follows the device and
// the board, so it has to be told both before the transfer and let go of them before they are
// destroyed.
constexpr size_t kChunk = 1440;

// Gives test data in which a lost or misplaced chunk shows. The product alone would repeat every
// 256 bytes; the quotient grows by one every 251 bytes and breaks that period. Byte 0 is 0 and
// byte 1 is 131, while byte 256 is 1 instead of 0 again.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

// A clock that moves only when someone sleeps on it, and a sleep first waits (real time) until
// the board has read every block byte the device wrote. Each chunk then reaches the board at
// the tick it left the device, so the board's ticks show the device's pacing exactly.
class PacedClock final : public TTickSource {
 public:
  uint64_t NowMs() override { return now_.load(); }
  // Gives up after 5 s of real time when the board stops reading, so a broken transfer ends in a
  // failed check and not in a hang. Without a device to follow, the sleep just moves the ticks.
  void SleepMs(uint64_t ms) override {
    if (auto* device = device_.load()) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (board_->BlockBytes() < static_cast<size_t>(device->BlockTotal()) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    now_.fetch_add(ms);
  }
  // Waits in real time. The ticks move by the full time-out if pred is still false at the end; a
  // wait that succeeds costs no ticks and cannot pass for pacing.
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t timeout_ms,
               const std::function<bool()>& pred) override {
    const bool ok = cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
    if (!ok) now_.fetch_add(timeout_ms);
    return ok;
  }
  // board_ is a plain pointer and is written before the atomic store, so a thread that loads this
  // device also sees the board that goes with it.
  void Follow(const TQV_NetworkDevice* device, const sim::LanBoard* board) {
    board_ = board;
    device_.store(device);
  }

 private:
  std::atomic<uint64_t> now_{5000000};
  std::atomic<const TQV_NetworkDevice*> device_{nullptr};
  const sim::LanBoard* board_ = nullptr;
};

class BlocksTest : public LanDeviceTest {
 protected:
  void SetUp() override {
    LanDeviceTest::SetUp();
    StartBoard();
  }
  void TearDown() override {
    // The base TearDown destroys the device and the board while this clock may still be installed,
    // so a sleep there must find no device to follow.
    paced_.Follow(nullptr, nullptr);
    LanDeviceTest::TearDown();
  }
  // Sends data in chunks; false at the first chunk that fails.
  bool SendChunks(const std::string& data, size_t chunk = kChunk) {
    // The last chunk takes what is left: 3000 bytes go out as 1440, 1440 and 120. Empty data sends
    // nothing and counts as success.
    for (size_t at = 0; at < data.size(); at += chunk) {
      if (!device_->BlockTransferContinue(std::string_view(data).substr(at, chunk))) return false;
    }
    return true;
  }

  PacedClock paced_;
};

TEST_F(BlocksTest, ChunksArriveByteExactAndAtLeast20msApart) {
  SetTickSource(&paced_);
  paced_.Follow(device_.get(), board_.get());
  const std::string data = Pattern(100000);
  ASSERT_TRUE(device_->BlockTransferStart(data.size(), 0x10000, false));
  EXPECT_TRUE(SendChunks(data));
  EXPECT_TRUE(device_->BlockTransferStop());

  EXPECT_TRUE(board_->BlockData() == data);
  EXPECT_EQ(device_->BlockTotal(), 100000);
  const auto blk = board_->Requests(LanRequestKind::Block);
  ASSERT_EQ(blk.size(), 1u);
  EXPECT_EQ(blk[0].block_length, 100000u);
  EXPECT_EQ(blk[0].block_address, 0x10000u);

  // Group what the board read into the chunks: no read holds bytes of two chunks.
  std::vector<uint64_t> chunk_ticks;
  size_t offset = 0;
  for (const auto& read : board_->BlockReads()) {
    // A chunk may arrive in several reads; the one that starts at a multiple of 1440 gives the
    // chunk its tick.
    if (offset % kChunk == 0) chunk_ticks.push_back(read.tick_ms);
    // Two reads of 720 bytes pass, while 1000 bytes read at offset 720 would give 1720 and fail.
    EXPECT_LE(offset % kChunk + read.size, kChunk) << "read across a chunk boundary at " << offset;
    offset += read.size;
  }
  // 100000 bytes make 69 full chunks and one of 640, so 70 ticks. This must hold before
  // chunk_ticks[0] is read.
  ASSERT_EQ(chunk_ticks.size(), (data.size() + kChunk - 1) / kChunk);
  EXPECT_GE(chunk_ticks[0] - blk[0].tick_ms, 20u);
  for (size_t i = 1; i < chunk_ticks.size(); ++i) {
    EXPECT_GE(chunk_ticks[i] - chunk_ticks[i - 1], 20u) << "chunk " << i;
  }
}

TEST_F(BlocksTest, OneBlockCoversAtMostOneMebibyte) {
  // 0x100001 is 1048577, one byte over the limit. The device refuses it before it connects, as the
  // count of zero connections shows.
  EXPECT_FALSE(device_->BlockTransferStart(0x100001, 0, false));
  EXPECT_EQ(device_->LastError(), QV_Err_BadFormat);
  EXPECT_EQ(device_->LastErrorText(), "BLOCK too large (1.048.577)");
  EXPECT_EQ(board_->CommandConnections(), 0);

  EXPECT_TRUE(device_->BlockTransferStart(0x100000, 0, true));
  const auto blk = board_->Requests(LanRequestKind::Block);
  ASSERT_EQ(blk.size(), 1u);
  EXPECT_EQ(blk[0].block_length, 0x100000u);
  EXPECT_TRUE(blk[0].encrypted);
  device_->BlockTransferCanceled();
  // The board notices the cut in its own time, possibly after the cancel has returned, so the
  // count is polled.
  EXPECT_TRUE(Eventually([&] { return board_->BlocksCut() == 1; }));
}

TEST_F(BlocksTest, EveryStartAnswerGivesItsResult) {
  // Of the two blanks, the first is the character for no user and the second the separator before
  // the length. No endpoint stands between them, as the device was not opened and has no server
  // address.
  const std::string display = "BLK....  1440 0";
  struct Case {
    const char* name;
    LanAnswer answer;
    QV_Result result;
    std::string text;
  };
  const Case cases[] = {
      {"empty", LanAnswer::Line(""), QV_Err_RequestTimeout, "Request " + display + " timed out"},
      {"silence", LanAnswer::Silence(), QV_Err_RequestTimeout, "Request " + display + " timed out"},
      {"busy", LanAnswer::Line("bu"), QV_Err_RepeatRequest,
       "Block execution denied (busy), please repeat BLOCK"},
      {"repeat", LanAnswer::Line("fe2"), QV_Err_RepeatRequest,
       "Block execution denied (busy), please repeat BLOCK"},
      {"denied", LanAnswer::Line("ta"), QV_Err_RequestDenied, "Request " + display + " failed: ta"},
      {"closed", LanAnswer::Close(), QV_Err_RequestFailed,
       "BlockTransferStart (1440 0) failed: TCP connection closed"},
  };
  // Each start gets a single scripted answer. For bu and fe2 it ends the call with
  // QV_Err_RepeatRequest: the repeat is left to the caller, whereas the device repeats a CONNECT
  // itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only silence waits out the answer time-out, so only there it is short: a board that
    // answers may take longer than that on a loaded machine.
    TQV_LanTimings t = FastLanTimings();
    if (c.answer.kind == LanAnswer::Kind::Silence) t.AnswerTimeoutMs = 150;
    SetTimings(t);
    board_->Script(LanRequestKind::Block, {c.answer});
    EXPECT_FALSE(device_->BlockTransferStart(1440, 0, false));
    EXPECT_EQ(device_->LastError(), c.result);
    EXPECT_EQ(device_->LastErrorText(), c.text);
    // A failed start leaves no transfer behind.
    EXPECT_FALSE(device_->BlockTransferContinue("x"));
    EXPECT_EQ(device_->LastErrorText(), "Can not continue block transfer: not connected to device");
  }
  // Comes after the table because it takes the board away: with nobody listening the connect
  // itself fails, which has a result of its own.
  board_->Stop();
  EXPECT_FALSE(device_->BlockTransferStart(1440, 0, false));
  EXPECT_EQ(device_->LastError(), QV_Err_ConnectFailed);
  EXPECT_EQ(device_->LastErrorText(), "BlockTransferStart (1440 0) failed: Connection refused");
}

TEST_F(BlocksTest, EveryStopAnswerGivesItsResult) {
  struct Case {
    const char* name;
    LanAnswer answer;
    QV_Result result;
    std::string text;
  };
  const Case cases[] = {
      {"ok", LanAnswer::Line("ok"), QV_No_Err, ""},
      {"denied", LanAnswer::Line("crc"), QV_Err_RequestDenied, "Blocktransfer denied: crc"},
      {"repeat is no repeat here", LanAnswer::Line("fe"), QV_Err_RequestDenied,
       "Blocktransfer denied: fe"},
      {"empty", LanAnswer::Line(""), QV_Err_RequestTimeout, "Blocktransfer timed out"},
      {"silence", LanAnswer::Silence(), QV_Err_RequestTimeout, "Blocktransfer timed out"},
      {"closed", LanAnswer::Close(), QV_Err_RequestFailed,
       "Blocktransfer unexpected closed connection"},
      {"reset", LanAnswer::Reset(), QV_Err_RequestFailed,
       "Blocktransfer unexpected closed connection"},
  };
  const std::string data = Pattern(3000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back on each pass, because the silence case leaves its 150 ms behind.
    SetTimings(FastLanTimings());
    board_->Script(LanRequestKind::BlockEnd, {c.answer});
    device_->ClearLastError();
    ASSERT_TRUE(device_->BlockTransferStart(data.size(), 0, false));
    ASSERT_TRUE(SendChunks(data));
    // Only the stop's wait for a silent board is short: the start's answer and a board that
    // answers the stop may take longer on a loaded machine.
    if (c.answer.kind == LanAnswer::Kind::Silence) {
      TQV_LanTimings t = FastLanTimings();
      t.AnswerTimeoutMs = 150;
      SetTimings(t);
    }
    EXPECT_EQ(device_->BlockTransferStop(), c.result == QV_No_Err);
    EXPECT_EQ(device_->LastError(), c.result);
    EXPECT_EQ(device_->LastErrorText(), c.text);
  }
  // The last case has ended its transfer, so this stop finds none and fails as if the connection
  // had been closed.
  EXPECT_FALSE(device_->BlockTransferStop());
  EXPECT_EQ(device_->LastErrorText(), "Blocktransfer unexpected closed connection");
}

TEST_F(BlocksTest, ABoardThatResetsMidTransferGivesAFailureNotACrash) {
  // The board resets after 3000 bytes, which is two chunks and the first 120 bytes of the third.
  // kNever switches off the other fault, a board that stops reading.
  board_->SetBlockFault(sim::LanBlockFault{3000, sim::LanBlockFault::kNever});
  const std::string data = Pattern(20000);
  ASSERT_TRUE(device_->BlockTransferStart(data.size(), 0, false));
  EXPECT_FALSE(SendChunks(data));
  EXPECT_EQ(device_->LastError(), QV_Err_RequestFailed);
  const std::string text = device_->LastErrorText();
  // The text depends on the moment at which the reset reaches the device's socket, so either one
  // is right.
  EXPECT_TRUE(text == "BlockTransferContinue failed: Peer closed TCP connection" ||
              text == "BlockTransferContinue failed: Broken pipe")
      << text;
  EXPECT_FALSE(device_->BlockTransferStop());
  EXPECT_EQ(device_->LastError(), QV_Err_RequestFailed);
  EXPECT_EQ(device_->LastErrorText(), "Blocktransfer unexpected closed connection");
  EXPECT_TRUE(board_->BlockData() == data.substr(0, 3000));
}

TEST_F(BlocksTest, ABoardThatStopsReadingFailsTheChunkAtTheSendTimeOut) {
  TQV_LanTimings t = FastLanTimings();
  t.SendTimeoutMs = 200;
  SetTimings(t);
  board_->SetBlockFault(sim::LanBlockFault{sim::LanBlockFault::kNever, 0});
  ASSERT_TRUE(device_->BlockTransferStart(0x100000, 0, false));
  const std::string mebibyte = Pattern(0x100000);
  bool failed = false;
  // The socket buffers take data even though the board reads none, so the first calls may succeed.
  // Up to 64 MiB are offered to fill them, and the loop ends at the first call that fails.
  for (int i = 0; i < 64 && !failed; ++i) failed = !device_->BlockTransferContinue(mebibyte);
  EXPECT_TRUE(failed);
  EXPECT_EQ(device_->LastError(), QV_Err_RequestFailed);
  EXPECT_EQ(device_->LastErrorText(), "BlockTransferContinue failed: Send timed out");
  device_->BlockTransferCanceled();
}

TEST_F(BlocksTest, ACommandDuringATransferIsRefusedAndLeavesItAlone) {
  const std::string data = Pattern(4000);
  ASSERT_TRUE(device_->BlockTransferStart(data.size(), 0, false));
  ASSERT_TRUE(SendChunks(data.substr(0, 2000)));
  // The device itself refuses the command: the board records no CMD, and the transfer goes on at
  // byte 2000.
  EXPECT_FALSE(device_->DeviceWrite(std::string("\x01", 1)));
  EXPECT_EQ(device_->LastError(), QV_Err_RepeatRequest);
  EXPECT_EQ(device_->LastErrorText(), "Previous Request is running");
  ASSERT_TRUE(SendChunks(data.substr(2000)));
  EXPECT_TRUE(device_->BlockTransferStop());
  EXPECT_TRUE(board_->Requests(LanRequestKind::Cmd).empty());
  EXPECT_TRUE(board_->BlockData() == data);
}

TEST_F(BlocksTest, ADisconnectDuringATransferUsesAClientOfItsOwn) {
  OpenOk(*device_);
  const std::string data = Pattern(4000);
  ASSERT_TRUE(device_->BlockTransferStart(data.size(), 0, false));
  ASSERT_TRUE(SendChunks(data.substr(0, 1440)));
  EXPECT_TRUE(device_->StopData());
  ASSERT_TRUE(SendChunks(data.substr(1440)));
  EXPECT_TRUE(device_->BlockTransferStop());
  EXPECT_TRUE(board_->BlockData() == data);
  const auto blk = board_->Requests(LanRequestKind::Block);
  const auto disconn = board_->Requests(LanRequestKind::Disconnect);
  ASSERT_EQ(blk.size(), 1u);
  ASSERT_EQ(disconn.size(), 1u);
  // Different connections mean that the DISCONN bytes cannot end up inside the block data.
  EXPECT_NE(blk[0].connection, disconn[0].connection);
}

TEST_F(BlocksTest, AContinueWithoutAStartIsRefused) {
  EXPECT_FALSE(device_->BlockTransferContinue("abc"));
  EXPECT_EQ(device_->LastError(), QV_Err_BadFormat);
  EXPECT_EQ(device_->LastErrorText(), "Can not continue block transfer: not connected to device");
  EXPECT_EQ(board_->CommandConnections(), 0);
}

}  // namespace
}  // namespace qv::test
