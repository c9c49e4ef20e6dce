// The Coldfire block reader on the seam: what the board sends against what the users get.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/cdc_block.h"
#include "tests/usb/usb_thread_fixture.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A device frame of measurement data, as the board streams it.
std::string DataFrame(char tag) {
  // The content is four bytes: 'm', the tag, 1 and 2. Tests tell frames apart by the tag alone;
  // 'x' is used for data that must not arrive.
  return sim::EncodeDeviceFrame(std::string("m") + tag + "\x01\x02");
}

// Builds a well-formed block for one slot. The slot travels in bits of write_ptr, next to a
// position, so zeroing write_ptr also takes the slot away. size stays 64 however short the payload
// is; a test that needs another length changes size before it encodes the block.
sim::CdcBlock Block(uint8_t user, std::string payload, uint32_t flags = 0) {
  sim::CdcBlock b;
  b.size = 64;
  b.flags = flags;
  b.write_ptr = sim::CdcWritePtrForUser(user) | 0x100;
  b.read_ptr = 0x80;
  b.payload = std::move(payload);
  return b;
}

// Two users share one thread: A opens the port as owner and B joins. Neither has an ID at first,
// so both count as new until a block or SetCFUserID gives them a slot. The loggers are declared
// before rig_ and are therefore destroyed after it, which keeps the pointers passed to Setup valid
// for the rig's whole life.
class CdcWorld {
 public:
  CdcWorld() : rig_(sim::BoardKind::Coldfire) {
    a_ = &rig_.AddUser(rig_.Setup(&logs_a_));
    b_ = &rig_.AddUser(rig_.Setup(&logs_b_));
    rig_.Open(*a_);
    rig_.Join(*b_);
    logs_a_.main.Mark();
  }
  UsbThreadRig& Rig() { return rig_; }
  TQV_UsbThread& Thread() { return *rig_.thread; }
  FakeUsbUser& A() { return *a_; }
  FakeUsbUser& B() { return *b_; }
  LoggerPair& Logs() { return logs_a_; }
  void Send(const sim::CdcBlock& block) { rig_.Queue(sim::EncodeCdcBlock(block)); }
  void Read(int times = 1) {
    for (int i = 0; i < times; ++i) Thread().ReadCDCBlock();
  }
  // Lets the thread send what is queued.
  void Drain() {
    // Each round moves the simulated clock by 25 so that commands held back by a delay become due.
    // The limit of 100 rounds keeps a command that is never sent from hanging the test; the loop
    // then just returns with it still pending.
    for (int i = 0; i < 100 && Thread().GetPendingCmdsCount() > 0; ++i) {
      Thread().SendNextCommand();
      rig_.Clock().Advance(25);
    }
  }

 private:
  LoggerPair logs_a_;
  LoggerPair logs_b_;
  UsbThreadRig rig_;
  FakeUsbUser* a_ = nullptr;
  FakeUsbUser* b_ = nullptr;
};

// One scenario with its expected outcome. The shared loop looks at user A's stream and the
// thread's final state, so whatever concerns B, the tools buffers or an intermediate state has to
// be checked inside run.
struct CdcRow {
  const char* what;
  // Sends and reads; returns what user A (the first new user, the owner) must have received.
  std::function<std::string(CdcWorld&)> run;
  uint32_t error_code;  // the thread's last error afterwards
  // Separate from error_code, because an error need not end the thread: a bad header leaves
  // kUsbThreadFormatError behind while the thread goes on.
  bool ends;
  // Searched for in A's main log among plain and error lines alike; an empty string skips the
  // check.
  std::string line;
};

TEST(UsbThreadCdc, BytesInEffectOut) {
  // What a user finds in its stream after a block was refused for its header. The '!' also ends
  // the hex escape, so the first byte is 0x7F.
  const std::string error_frame = sim::EncodeDeviceFrame("\x7F!Read error on USB. USB frames lost");
  const std::vector<CdcRow> rows = {
      {"a block with a position moves the first new user into its slot",
       [](CdcWorld& w) {
         // Both users are new and neither asked for an ID. The search starts at the user that
         // joined last, so B takes slot 1 and A must end up with nothing.
         w.Send(Block(1, DataFrame('a')));
         w.Read();
         EXPECT_EQ(w.Thread().DeviceAt(1), &w.B()) << "searched from the last new user";
         EXPECT_EQ(w.B().GetCFUserID(), 1);
         EXPECT_EQ(BytesToHex(w.B().Received()), BytesToHex(DataFrame('a')));
         return std::string();
       },
       0, false, "TQV_UsbThread.ReadCDCBlock FDevices[1]="},
      {"a user that asked for its ID gets that slot",
       [](CdcWorld& w) {
         // The ID is set before the block arrives, so the match on slot 3 wins over the search
         // order that would otherwise pick B.
         w.A().SetCFUserID(3);
         w.Send(Block(3, DataFrame('a')));
         w.Read();
         EXPECT_EQ(w.Thread().DeviceAt(3), &w.A());
         return DataFrame('a');
       },
       0, false, ""},
      {"a block without a position goes to the first new user",
       [](CdcWorld& w) {
         // With both pointers zero the block names no slot. The data then goes to A, the first new
         // user, unlike a block with a position, which is matched from the last one.
         sim::CdcBlock b = Block(1, DataFrame('a'));
         b.write_ptr = 0;
         b.read_ptr = 0;
         w.Send(b);
         w.Read();
         return DataFrame('a');
       },
       0, false, "TQV_UsbThread.ReadCDCBlock CDC-Header-Block: no user -> $FF ###"},
      {"a wrong magic: no data, no end, the next good block brings the error frame",
       [&](CdcWorld& w) {
         // Size 32 lets header and body arrive in a single read, so no rest of the refused block
         // is left to be taken for the next header. The good block afterwards also sets the last
         // error back, which is why the row expects 0 although the format error is seen in
         // between.
         sim::CdcBlock bad = Block(1, DataFrame('x'));
         bad.magic = 0x12345678;
         bad.size = 32;  // one transfer
         w.Send(bad);
         w.Read();
         EXPECT_EQ(w.Thread().GetLastErrorCode(), kUsbThreadFormatError);
         EXPECT_FALSE(w.Thread().Terminated());
         // Without this ID the good block would go to B, and A would see neither the error frame
         // nor the data.
         w.A().SetCFUserID(2);
         w.Send(Block(2, DataFrame('a')));
         w.Read();
         // An empty buffer is a frame boundary: the error frame comes first.
         return error_frame + DataFrame('a');
       },
       0, false, "### ReadCDCBlock: CDC-Header-Block has bad format, BlockData=12345678"},
      {"a first read too short for a header takes the bad-header path",
       [](CdcWorld& w) {
         // The bytes repeat the value that the block magic consists of, so it is the length of 20
         // and not a wrong magic that gets this read refused.
         w.Rig().Queue(std::string(20, '\xBF'));
         w.Read();
         return std::string();
       },
       kUsbThreadFormatError, false, "CDC-Header-Block has bad format"},
      {"a block larger than the block buffer is refused by its header",
       [](CdcWorld& w) {
         sim::CdcBlock big = Block(1, DataFrame('a'));
         // Just the header is queued. A read count of 1 shows that the size is checked before the
         // thread asks for any of the 2048 bytes.
         big.size = 2048;
         w.Rig().Queue(sim::EncodeCdcHeader(big));
         w.Read();
         EXPECT_EQ(w.Rig().Port()->reads.load(), 1) << "no body read";
         return std::string();
       },
       kUsbThreadFormatError, false, "CDC-Header-Block has bad format"},
      {"more bytes than the block holds",
       [](CdcWorld& w) {
         // The body is 16 bytes and 16 zero bytes follow it in the same read, hence requested=16
         // and received=32 in the log. The whole block is discarded, but the thread keeps running.
         w.A().SetCFUserID(1);
         sim::CdcBlock small = Block(1, DataFrame('a'));
         small.size = 16;
         w.Rig().Queue(sim::EncodeCdcBlock(small) + std::string(16, '\0'));
         w.Read();
         return std::string();
       },
       kUsbThreadFormatError, false,
       "### ReadCDCBlock: not enough bytes! requested=16, received=32, BlockData="},
      {"a board that stops in the middle of a block ends the thread",
       [](CdcWorld& w) {
         // The cut leaves the header and the first half of the 64-byte body. The thread then polls
         // for the rest, and each empty read counts towards TimeoutCountLimit; reaching it ends
         // the thread.
         w.Rig().Queue(sim::EncodeCdcBlock(Block(1, DataFrame('a'))).substr(0, 64));
         w.Read();
         EXPECT_EQ(w.Rig().Port()->empty_reads.load(), w.Thread().TimeoutCountLimit());
         return std::string();
       },
       kUsbThreadTimeoutError, true, "TQV_UsbThread: Reading CDC-Block failed"},
      {"the body read fails: the block's user gets the error and the thread ends",
       [](CdcWorld& w) {
         w.B().SetCFUserID(2);
         // The header read brings the header and half the block; the read of the rest fails.
         w.Send(Block(2, DataFrame('a')));
         const auto port = w.Rig().Port();
         // Counts from the reads made so far: with 0 reads done, read 1 still succeeds and read 2
         // is the first to fail. That places the fault between the header and the rest of the
         // body.
         port->fail_from_read.store(port->reads.load() + 2);
         w.Read();
         EXPECT_EQ(w.B().LastErrorText(), "Reading CDC-Block failed: (6)=LIBUSB_ERROR_IO");
         EXPECT_EQ(w.B().LastErrorCode(), 6u);
         EXPECT_EQ(w.A().LastErrorText(), "") << "the owner read the header without a fault";
         EXPECT_EQ(w.B().Received(), "");
         EXPECT_EQ(w.Logs().main.Errors("### BytesToRead=64, BytesRead=0 ###"), 1);
         EXPECT_EQ(w.Logs().stream.Errors("CDC block=BFBFBFBF, 00000040"), 1);
         EXPECT_EQ(w.Logs().stream.Errors("TERMINATED"), 1);
         return std::string();
       },
       6, true, "### Reading CDC-Block failed: (6)=LIBUSB_ERROR_IO ###"},
      {"the board gone in the middle of a block",
       [](CdcWorld& w) {
         w.A().SetCFUserID(1);
         w.Send(Block(1, DataFrame('a')));
         const auto port = w.Rig().Port();
         port->fail_from_read.store(port->reads.load() + 2);
         // libusb's number for a missing device is 4, yet the reported code is 6; the text keeps
         // the libusb name, so the two causes reported as 6 can still be told apart.
         port->fail_read_code.store(4);
         w.Read();
         EXPECT_EQ(w.A().LastErrorText(), "Reading CDC-Block failed: (6)=LIBUSB_ERROR_NO_DEVICE");
         return std::string();
       },
       6, true, "### Reading CDC-Block failed: (6)=LIBUSB_ERROR_NO_DEVICE ###"},
      {"another libusb error in the middle of a block keeps its number",
       [](CdcWorld& w) {
         w.A().SetCFUserID(1);
         w.Send(Block(1, DataFrame('a')));
         const auto port = w.Rig().Port();
         port->fail_from_read.store(port->reads.load() + 2);
         // Unlike 4, code 9 is passed through unchanged, both to the user and as the thread's last
         // error.
         port->fail_read_code.store(9);
         w.Read();
         EXPECT_EQ(w.A().LastErrorCode(), 9u);
         EXPECT_EQ(w.Thread().GetLastErrorText(),
                   "Reading CDC-Block failed: (9)=LIBUSB_ERROR_PIPE");
         return std::string();
       },
       9, true, "### Reading CDC-Block failed: (9)=LIBUSB_ERROR_PIPE ###"},
      {"a full receive buffer: the user is told, the buffer reset and the block written again",
       [](CdcWorld& w) {
         w.A().SetCFUserID(1);
         TCircularBuffer& buffer = w.A().ReceiveBuffer();
         // Leaves 4 bytes free, too few for the frame. After the overflow the filler must be gone
         // and the frame complete, so the expected stream is the frame alone.
         EXPECT_TRUE(buffer.Write(std::string(buffer.Size() - 4, '\xBF')));
         w.Send(Block(1, DataFrame('a')));
         w.Read();
         EXPECT_EQ(w.A().Overflows(), 1);
         return DataFrame('a');
       },
       0, false, "ReadCDCBlock Buffer overflow -> Buffer cleared"},
      {"a full receive buffer for an inserted frame: reset, then frame and block",
       [](CdcWorld& w) {
         w.A().SetCFUserID(1);
         TCircularBuffer& buffer = w.A().ReceiveBuffer();
         EXPECT_TRUE(buffer.Write(std::string(buffer.Size() - 4, '\xBF')));
         // The amount sits in the flags above the low 8 bits and comes out as three bytes, high
         // byte first: 0x1234 becomes 00 12 34. The inserted frame is written first and meets the
         // full buffer, so the block that follows finds room and the overflow is counted once.
         w.Send(Block(1, DataFrame('a'), sim::kCdcFlagBufferAmount | (0x1234u << 8)));
         w.Read();
         EXPECT_EQ(w.A().Overflows(), 1);
         return sim::EncodeDeviceFrame(std::string("p!\x00\x12\x34", 5)) + DataFrame('a');
       },
       0, false, "ReadCDCBlock: Receive buffer overflow, buffer cleared"},
      {"a full tools buffer keeps the newest answer",
       [](CdcWorld& w) {
         w.A().SetCFUserID(1);
         TCircularBuffer& tools = w.A().ToolsBuffer();
         EXPECT_TRUE(tools.Write(std::string(tools.Size() - 2, 'x')));
         // This command makes A the receiver of tools data. It is drained from the queue before
         // the block arrives, because the thread goes by the last such command sent.
         w.A().DeviceWrite("\x85\x3A\x01");
         w.Drain();
         w.Send(Block(1, "answer", sim::kCdcFlagToolsData));
         w.Read();
         EXPECT_EQ(w.A().Tools(), "answer");
         EXPECT_EQ(w.A().Overflows(), 0) << "the receive buffer did not overflow";
         return std::string();
       },
       0, false, "TQV_UsbThread: tools buffer overflow -> buffer cleared"},
      {"tools data goes to whoever sent the last tools-data command",
       [](CdcWorld& w) {
         w.A().SetCFUserID(1);
         w.B().SetCFUserID(2);
         w.B().DeviceWrite("\x85\x3A\x01");
         w.Drain();
         // The block names slot 1, which is A's, but B sent the last tools-data command. The
         // command decides and not the slot.
         w.Send(Block(1, "answer", sim::kCdcFlagToolsData));
         w.Read();
         EXPECT_EQ(w.B().Tools(), "answer");
         EXPECT_EQ(w.A().Tools(), "");
         return std::string();
       },
       0, false, "TQV_UsbThread.ReadCDCBlock ToolsData"},
      {"a buffer amount is inserted as a frame between complete frames",
       [](CdcWorld& w) {
         w.A().SetCFUserID(1);
         w.Send(Block(1, DataFrame('a'), sim::kCdcFlagBufferAmount | (0x1234u << 8)));
         w.Read();
         return sim::EncodeDeviceFrame(std::string("p!\x00\x12\x34", 5)) + DataFrame('a');
       },
       0, false, "### ReadCDCBlock ChannelSelectionData added: "},
      {"the too-many-users message marks the user and keeps its users table",
       [](CdcWorld& w) {
         w.A().SetCFUserID(1);
         // Both strings contain zero bytes and need an explicit length. The 16 table bytes are
         // taken out of the stream and show up in UsersText, so A receives the message without
         // them.
         const std::string message = std::string("\x00\x05\x7F\xFA", 4) + "Too Many Users!!!";
         const std::string table("\0\0\0\x02\0\0\0\x02\0\0\0\0\0\0\0\0", 16);
         w.Send(Block(1, message + table));
         w.Read();
         EXPECT_TRUE(w.A().TooManyUsers());
         EXPECT_THAT(w.A().UsersText(), HasSubstr("USB"));
         return message;
       },
       0, false, "ReadCDCBlock: Too Many Users connected="},
      {"after a bit-7 command the user's data is dropped until its buffer was cleared",
       [](CdcWorld& w) {
         w.A().SetCFUserID(1);
         // Sending a command with bit 7 set starts the dropping. The block that carries the
         // buffer-cleared flag ends it and is itself delivered, so the flag has to be evaluated
         // before the block's data.
         w.A().DeviceWrite("\x81");
         w.Drain();
         EXPECT_TRUE(w.Thread().IgnoreDataUntilStreamInterrupted(1));
         w.Send(Block(1, DataFrame('x')));
         w.Read();
         EXPECT_EQ(w.A().Received(), "");
         w.Send(Block(1, DataFrame('y'), sim::kCdcFlagBufferCleared));
         w.Read();
         EXPECT_FALSE(w.Thread().IgnoreDataUntilStreamInterrupted(1));
         EXPECT_TRUE(w.A().ReceiveBuffer().TakeBufferCleared());
         return DataFrame('y');
       },
       0, false, "ReadCDCBlock: Reset IgnoreDataUntilStreamInterrupted[1]"},
      {"a resumed stream at the wrong address fails the reconnect",
       [](CdcWorld& w) {
         w.A().SetCFUserID(1);
         w.A().SetReconnected(true);
         // The user expects to resume at 0x40 and the board reports 0x1000. The failure is
         // recorded once, but the data is still delivered and the read position follows the board.
         w.A().StoreReadPosition(0x40);
         sim::CdcBlock b = Block(1, DataFrame('a'), sim::kCdcFlagRepeatAddress);
         b.read_ptr = 0x1000;
         w.Send(b);
         w.Read();
         EXPECT_EQ(w.A().ReconnectFailed().size(), 1u);
         EXPECT_EQ(w.A().ReadPosition(), 0x1000u);
         return DataFrame('a');
       },
       0, false, "RepeatAddress failed: expected=00000040, found=00001000"},
      {"the board gone: the read error ends the thread",
       [](CdcWorld& w) {
         // Here the very first read fails, before any header, which gives the text "Reading from
         // USB failed" instead of the one for a broken block.
         w.Rig().core->SetFaults({.unplugged = true});
         w.Read();
         EXPECT_EQ(w.A().LastErrorText(), "Reading from USB failed: (6)=LIBUSB_ERROR_NO_DEVICE");
         return std::string();
       },
       6, true, "### Reading from USB failed: (6)=LIBUSB_ERROR_NO_DEVICE ###"},
  };
  for (const CdcRow& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh world for every row keeps slots, pending commands, buffers and log lines of one
    // scenario out of the next.
    CdcWorld w;
    const std::string expected = row.run(w);
    EXPECT_EQ(BytesToHex(w.A().Received()), BytesToHex(expected));
    EXPECT_EQ(w.Thread().GetLastErrorCode(), row.error_code);
    EXPECT_EQ(w.Thread().Terminated(), row.ends);
    if (!row.line.empty()) {
      EXPECT_GE(w.Logs().main.Plain(row.line) + w.Logs().main.Errors(row.line), 1)
          << w.Logs().main.Dump();
    }
  }
}

TEST(UsbThreadCdc, StartPhaseDisconnectsUsersThatStillStream) {
  UsbThreadRig rig(sim::BoardKind::Coldfire);
  FakeUsbUser& a = rig.AddUser(rig.Setup());
  // User 2 belongs to the board alone; the thread has no user object for it. Its stream has to be
  // due before Execute starts, hence the clock step of 50 that matches the interval.
  rig.core->SetMeasurementStream(2, 50);
  rig.Open(a);
  rig.core->SetUserRegistered(2, true, rig.Link());
  rig.Clock().Advance(50);
  rig.thread->Execute();
  std::vector<std::string> hex;
  for (const std::string& f : rig.Frames()) hex.push_back(BytesToHex(f));
  // Each frame starts with its length. 85 29 disconnects user 2 and 85 60 follows it. Execute runs
  // on the test's own thread and returns once the board is quiet.
  EXPECT_THAT(hex, ElementsAre("028529", "028560"));
  EXPECT_EQ(a.ReceiveBuffer().Count(), 0u);
  EXPECT_FALSE(rig.core->UserRegistered(2));
}

}  // namespace
}  // namespace qv::test
