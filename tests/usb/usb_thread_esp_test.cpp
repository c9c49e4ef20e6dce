// The ESP reader on the seam: what the board sends against what the users get.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/secret_forms.h"
#include "tests/usb/usb_thread_fixture.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Two values make a measurement of 32 bytes, a 16-byte header and 2 x 8 bytes of values. Several
// expected numbers below, such as "expected=32", depend on this length.
const std::vector<double> kValues = {1.25, 2.5};

// The message the thread puts into a user's stream for a fault of its own: code 7F21, the text
// behind "7F21: ", no position and user bits.
std::string InjectedError(std::string_view text) {
  return sim::EncodeEspReport(
      sim::EspTextReport(sim::kEspMessage, 0x7F21, "7F21: " + std::string(text), 1));
}

// A thread on an ESP board whose owner has registered in slot 1.
class EspWorld {
 public:
  // A reconnected thread skips the registration even if register_owner is set, and
  // garbage_before_registration has no effect unless the owner registers.
  struct Options {
    bool register_owner = true;
    bool reconnected_thread = false;
    uint32_t reconnect_at = 0;  // the owner's read position for a reconnected thread
    std::string garbage_before_registration{};
  };
  explicit EspWorld(Options o) : logs_(), rig_() {
    FakeUserSetup setup = rig_.Setup(&logs_);
    setup.user_id = 1;
    owner_ = &rig_.AddUser(setup);
    // The owner looks as it would after an earlier session: slot known, registered, with a read
    // position. The board's next position is set to the same value, so the next report is the one
    // the owner waits for. All of this is in place before the port opens.
    if (o.reconnected_thread) {
      owner_->SetCFUserID(1);
      owner_->SetLoginState(TLoginState::registered);
      owner_->StoreReadPosition(o.reconnect_at);
      rig_.core->SetNextBufferPtr(o.reconnect_at);
    }
    rig_.Open(*owner_, false, o.reconnected_thread);
    logs_.main.Mark();
    if (o.register_owner && !o.reconnected_thread) {
      if (!o.garbage_before_registration.empty()) {
        // Set before the login command is sent, because the answer to it must be the first thing
        // received after opening.
        sim::StreamFaults f;
        f.garbage_before = o.garbage_before_registration;
        rig_.core->SetStreamFaults(f);
      }
      owner_->SetCmdResponse(crt_login);
      owner_->DeviceWrite("\xBE\x00");
      Send();
      // One read is enough here because the board's login answers arrive together.
      rig_.thread->ReadESP();
      EXPECT_EQ(rig_.thread->DeviceAt(1), owner_);
      // Received also empties the buffer. Rows therefore compare just what arrives after the
      // registration, and the registration's own bytes stay available through Registration.
      registration_ = owner_->Received();
    }
  }

  UsbThreadRig& Rig() { return rig_; }
  TQV_UsbThread& Thread() { return *rig_.thread; }
  FakeUsbUser& Owner() { return *owner_; }
  LoggerPair& Logs() { return logs_; }
  const std::string& Registration() const { return registration_; }

  // Sends what is queued, letting command delays pass.
  void Send() {
    // At most 100 steps of 1 ms, so a command whose delay is longer than that stays pending
    // instead of hanging the test.
    for (int i = 0; i < 100 && Thread().GetPendingCmdsCount() > 0; ++i) {
      Thread().SendNextCommand();
      rig_.Clock().Advance(1);
    }
  }
  void Read(int times = 1) {
    for (int i = 0; i < times; ++i) Thread().ReadESP();
  }
  // The board sends the record; returns the record as a user gets it.
  std::string Emit(sim::EspReport r, const sim::StreamFaults& faults = {}) {
    // The faults are replaced on every call, so a plain Emit also removes those of the call
    // before. The position that the board assigns is copied into the record; without it the
    // returned bytes would not match what a user receives. The returned record is the undamaged
    // one, whatever faults were applied on the way.
    rig_.core->SetStreamFaults(faults);
    r.buffer_ptr = rig_.core->EmitEspReport(rig_.Link(), r);
    return sim::EncodeEspReport(r);
  }
  std::string Measurement(uint8_t user = 1, const sim::StreamFaults& faults = {}) {
    return Emit(sim::EspMeasurementReport(0x06, kValues, user), faults);
  }

 private:
  LoggerPair logs_;
  UsbThreadRig rig_;
  FakeUsbUser* owner_ = nullptr;
  std::string registration_;
};

// Starts from a fault-free set and lets the caller switch on a single fault, so a row shows
// nothing but the fault it is about.
sim::StreamFaults Faults(const std::function<void(sim::StreamFaults&)>& set) {
  sim::StreamFaults f;
  set(f);
  return f;
}

// The loop compares the owner's stream and the thread's state. Tools buffers, read positions and
// failed reconnects are checked inside run.
struct EspRow {
  const char* what;
  EspWorld::Options options;
  // Sends and reads; returns the bytes the owner must have received.
  std::function<std::string(EspWorld&)> run;
  // Stands for data loss as a whole: when true, the loop also expects the owner's DataLoss mark,
  // the format error code and its text; when false, no mark and code 0.
  bool ends;
  std::string line;  // a line of the thread's log ("" for none)
  // Chooses between error lines and plain lines, so a row also pins how serious the thread
  // considers the event.
  bool line_is_error;
};

TEST(UsbThreadEsp, BytesInEffectOut) {
  const std::vector<EspRow> rows = {
      {"garbage before the first magic right after opening",
       {.garbage_before_registration = "12345"},
       [](EspWorld& w) {
         // Five stray bytes before the first magic are skipped because nothing has been received
         // yet. The registration completing is the proof; its bytes were already taken out, so the
         // row itself expects an empty stream.
         EXPECT_FALSE(w.Registration().empty());
         return std::string();
       },
       false,
       "TQV_UsbThread.ReadESPCheckHeader first receive: skip 5 bytes before magic",
       false},
      {"first garbage that ends in the start of the magic",
       {.garbage_before_registration = "0123456789ABCD"},
       [](EspWorld& w) {
         // The 14 garbage bytes and the first two bytes of the magic fill the 16 bytes of one
         // header, so the magic is cut at that boundary. The reader must keep its start and still
         // complete the registration.
         EXPECT_FALSE(w.Registration().empty());
         return std::string();
       },
       false,
       "TQV_UsbThread.ReadESPCheckHeader first receive -> ignore bytes =3031",
       false},
      {"garbage later loses data",
       {},
       [](EspWorld& w) {
         // The same kind of garbage as right after opening, but now a stream is running. Skipped
         // bytes could have been a report, so the thread ends with data loss.
         w.Measurement(1, Faults([](auto& f) { f.garbage_before = "xyz"; }));
         w.Read();
         return std::string();
       },
       true,
       "TQV_UsbThread.ReadESPCheckHeader: skip 3 bytes before magic",
       true},
      {"a report split over two reads is delivered once, after the second",
       {},
       [](EspWorld& w) {
         // The first read holds the header and 4 of the 16 value bytes, 20 of 32. The reader keeps
         // them and delivers nothing until the rest arrives.
         const std::string r = w.Measurement(1, Faults([](auto& f) { f.split_at = 20; }));
         w.Read();
         EXPECT_EQ(w.Owner().ReceiveBuffer().Count(), 0u);
         w.Read();
         return r;
       },
       false,
       "TQV_UsbThread.ReadESP: Too less bytes expected=32 read=20",
       false},
      {"a second magic 8 bytes in loses data",
       {},
       [](EspWorld& w) {
         // The first 8 bytes are the start of a report that never finished. Outside a reconnect,
         // that means lost data.
         w.Measurement(1, Faults([](auto& f) { f.second_magic = true; }));
         w.Read();
         return std::string();
       },
       true,
       "TQV_UsbThread.ReadESPCheckHeader second magic: skip 8 bytes: ",
       true},
      {"a second magic during a reconnect is skipped",
       {},
       [](EspWorld& w) {
         // During a reconnect a broken-off report is expected, so the same 8 bytes are skipped
         // with a plain log line and the report behind them is delivered whole.
         w.Owner().SetReconnected(true);
         const std::string r = w.Measurement(1, Faults([](auto& f) { f.second_magic = true; }));
         w.Read();
         return r;
       },
       false,
       "TQV_UsbThread.ReadESPCheckHeader reconnected second magic: skip 8 bytes: ",
       false},
      {"a header inside the values loses data",
       {},
       [](EspWorld& w) {
         // The values of the first report are missing and a new header stands in their place. The
         // 16 skipped bytes are the length of the header in front of them.
         w.Measurement(1, Faults([](auto& f) { f.header_in_values = true; }));
         w.Measurement();
         w.Read(2);
         return std::string();
       },
       true,
       "TQV_UsbThread.ReadESPCheckValues: found header in values[1] -> skip 16 bytes: ",
       true},
      {"a header inside the values during a reconnect: the next report counts",
       {},
       [](EspWorld& w) {
         // The cut report is skipped without an error, and the stream continues with the complete
         // one. Just that second report is expected by the owner.
         w.Owner().SetReconnected(true);
         w.Measurement(1, Faults([](auto& f) { f.header_in_values = true; }));
         // The cut report moved the board on; the next one is where the reader expects it.
         w.Owner().StoreReadPosition(w.Rig().core->NextBufferPtr());
         const std::string r = w.Measurement();
         w.Read(2);
         return r;
       },
       false,
       "TQV_UsbThread.ReadESPCheckValues: reconnected header in values[1]",
       false},
      {"a wrong pointer outside a reconnect is delivered with a warning",
       {},
       [](EspWorld& w) {
         // Taken before the read, which moves the position on. The skip of 0x20 is as much as four
         // measurements, since one measurement advances the position by 8. The text depends on
         // this value, so the row checks its log line here and leaves line empty.
         const uint32_t expected = w.Owner().ReadPosition();
         const std::string r = w.Measurement(1, Faults([](auto& f) { f.pointer_skip = 0x20; }));
         w.Read();
         EXPECT_EQ(w.Logs().main.Plain(fmt::format("BufferPtr[1]: expected=0x{:05X} found=0x{:05X}",
                                                   expected, expected + 0x20)),
                   1);
         return r;
       },
       false,
       "",
       false},
      {"a wrong pointer during a reconnect is dropped",
       {},
       [](EspWorld& w) {
         // The same wrong pointer that is merely warned about otherwise drops the report here. No
         // failure is recorded yet, as the time allowed for the reconnect has not run out.
         w.Owner().SetReconnected(true);
         w.Measurement(1, Faults([](auto& f) { f.pointer_skip = 0x20; }));
         w.Read();
         EXPECT_THAT(w.Owner().ReconnectFailed(), IsEmpty());
         return std::string();
       },
       false,
       "TQV_UsbThread.ReadESPCheckRepeatAddr BufferPtr[1]: ignore report during reconnect",
       true},
      {"still no report at the position 1000 ms after the resume: reconnect failed",
       {},
       [](EspWorld& w) {
         // Sending the resume command starts the time limit. One millisecond past 1000, a report
         // at the wrong position makes the thread record a failed reconnect exactly once, where
         // the same report earlier would just be dropped.
         w.Owner().SetReconnected(true);
         // A position the board no longer holds: nothing is repeated.
         w.Owner().DeviceWrite(std::string("\x04\x73\x00\x00\x10\x00", 6));
         w.Send();
         w.Rig().Clock().Advance(1001);
         w.Measurement(1, Faults([](auto& f) { f.pointer_skip = 0x20; }));
         w.Read();
         EXPECT_THAT(w.Owner().ReconnectFailed(), ElementsAre(std::pair(false, false)));
         return std::string();
       },
       false,
       "TQV_UsbThread.SendCommandIntern: ESP repeat addr -> start timeout",
       false},
      {"after a reconnect the report at the read position ends it; its repeat is dropped",
       {.register_owner = false, .reconnected_thread = true, .reconnect_at = 0x100},
       [](EspWorld& w) {
         // The board sends the report twice. The first copy is at 0x100, where the owner waits,
         // and ends the reconnect; the second lies behind the new read position and is dropped, so
         // the report is expected once.
         const std::string r = w.Measurement(1, Faults([](auto& f) { f.repeat = true; }));
         w.Read();
         EXPECT_FALSE(w.Thread().IsReconnected());
         return r;
       },
       false,
       "TQV_UsbThread.ReadESPCheckRepeatAddr BufferPtr[1]: ignore repeated report",
       true},
      {"before the read position a reconnect drops reports",
       {.register_owner = false, .reconnected_thread = true, .reconnect_at = 0x100},
       [](EspWorld& w) {
         // One measurement advances the position by 8. The first report is at 0xF8 and is dropped,
         // the second is at 0x100, the owner's read position, and ends the reconnect.
         w.Rig().core->SetNextBufferPtr(0xF8);
         w.Measurement();
         const std::string r = w.Measurement();
         w.Read(2);
         EXPECT_FALSE(w.Thread().IsReconnected());
         return r;
       },
       false,
       "BufferPtr[1]: ignore report during reconnect",
       true},
      {"a board-side user without a slot here is dropped",
       {},
       [](EspWorld& w) {
         // The report is dropped, but the owner's read position still has to follow the board.
         // Otherwise the owner's next report would look like a jump in the pointer.
         w.Measurement(7);
         const uint32_t next = w.Rig().core->NextBufferPtr();
         w.Read();
         EXPECT_EQ(w.Owner().ReadPosition(), next);
         return std::string();
       },
       false,
       "TQV_UsbThread.ReadESP: userId=7 has no slot -> ignore report",
       true},
      {"debug and dummy reports are not delivered, tools data goes to the tools buffer",
       {},
       [](EspWorld& w) {
         // The two kinds that carry tools data are appended to the same buffer in the order of
         // arrival, so "tool" and "jtag" come out joined. Four records need four reads.
         w.Emit(sim::EspTextReport(sim::kEspDebug, 0, "dbg", 1));
         w.Emit(sim::EspTextReport(sim::kEspDummy, 0, "", 1));
         w.Emit(sim::EspTextReport(sim::kEspToolsData, 0, "tool", 1));
         w.Emit(sim::EspTextReport(sim::kEspJtag, 0, "jtag", 1));
         w.Read(4);
         EXPECT_EQ(w.Owner().Tools(), "tooljtag");
         return std::string();
       },
       false,
       "TQV_UsbThread.ReadESPProcessReport Dummy data ###",
       false},
      {"a full receive buffer: the user is told, the buffer reset and the report written again",
       {},
       [](EspWorld& w) {
         // The 8 free bytes cannot hold a report of 32. The filler is given up, not the new
         // report, which must then stand alone in the buffer.
         TCircularBuffer& buffer = w.Owner().ReceiveBuffer();
         EXPECT_TRUE(buffer.Write(std::string(buffer.Size() - 8, 'x')));
         const std::string r = w.Measurement();
         w.Read();
         EXPECT_EQ(w.Owner().Overflows(), 1);
         return r;
       },
       false,
       "",
       false},
      {"a full tools buffer keeps the newest answer",
       {},
       [](EspWorld& w) {
         TCircularBuffer& tools = w.Owner().ToolsBuffer();
         EXPECT_TRUE(tools.Write(std::string(tools.Size() - 2, 'x')));
         w.Emit(sim::EspTextReport(sim::kEspToolsData, 0, "tool", 1));
         w.Read();
         EXPECT_EQ(w.Owner().Tools(), "tool");
         EXPECT_EQ(w.Owner().Overflows(), 0) << "the receive buffer did not overflow";
         return std::string();
       },
       false,
       "TQV_UsbThread: tools buffer overflow -> buffer cleared",
       true},
      {"a buffer-cleared status empties the user's buffer",
       {},
       [](EspWorld& w) {
         // The bytes are put in directly to stand for data not yet fetched. The status must
         // discard them and leave a mark for the user, without being delivered itself.
         w.Owner().ReceiveBuffer().Write("held");
         w.Emit(sim::EspStatusReport(sim::kEspStatusBufferCleared, 1));
         w.Read();
         EXPECT_TRUE(w.Owner().ReceiveBuffer().TakeBufferCleared());
         return std::string();
       },
       false,
       "TQV_UsbThread.ReadESPProcessReport TransmitReport BufferCleared ###",
       false},
  };
  for (const EspRow& row : rows) {
    SCOPED_TRACE(row.what);
    EspWorld w(row.options);
    const std::string expected = row.run(w);
    EXPECT_EQ(BytesToHex(w.Owner().Received()), BytesToHex(expected));
    EXPECT_EQ(w.Thread().Terminated(), row.ends);
    EXPECT_EQ(w.Owner().DataLoss(), row.ends);
    if (row.ends) {
      EXPECT_EQ(w.Thread().GetLastErrorCode(), kUsbThreadFormatError);
      EXPECT_EQ(w.Thread().GetLastErrorText(), "Read error on USB. Data lost!");
    } else {
      EXPECT_EQ(w.Thread().GetLastErrorCode(), 0u);
    }
    if (!row.line.empty()) {
      // A line logged with the wrong severity fails the row, as just one of the two counts is
      // consulted.
      const int n =
          row.line_is_error ? w.Logs().main.Errors(row.line) : w.Logs().main.Plain(row.line);
      EXPECT_GE(n, 1) << w.Logs().main.Dump();
    }
  }
}

TEST(UsbThreadEsp, LoginMovesTheUserIntoItsSlot) {
  LoggerPair logs;
  UsbThreadRig rig;
  FakeUserSetup setup = rig.Setup(&logs);
  FakeUsbUser& a = rig.AddUser(setup);
  rig.Open(a);
  a.SetCmdResponse(crt_login);
  ASSERT_TRUE(a.DeviceWrite("\xBE"));
  // The two answers in two reads: after the first the user waits for the version.
  sim::StreamFaults split;
  // The buffer-cleared status is 16 bytes long, so the cut falls exactly between it and the
  // version message, and the state halfway through the login becomes visible.
  split.split_at = 16;
  rig.core->SetStreamFaults(split);
  rig.thread->SendNextCommand();
  EXPECT_THAT(BytesToHex(rig.Frames().at(0)), "01BE");

  rig.thread->ReadESP();
  EXPECT_EQ(a.LoginState(), TLoginState::waitVersion);
  EXPECT_EQ(rig.thread->DeviceAt(1), nullptr);
  // The board already knows user 1 while slot 1 here is still empty, which makes it look like an
  // orphan. The thread holds the disconnect back while any user is new; sending it now would cut
  // off the login in progress.
  EXPECT_THAT(rig.thread->GetMissingDisconnects(), ElementsAre("UserID=1"));
  EXPECT_EQ(a.ReceiveBuffer().Count(), 0u) << "the buffer-cleared status is not delivered";
  EXPECT_EQ(rig.thread->GetPendingCmdsCount(), 0) << "no disconnect while a user is new";

  rig.thread->ReadESP();
  EXPECT_EQ(a.LoginState(), TLoginState::registered);
  EXPECT_EQ(rig.thread->DeviceAt(1), &a);
  EXPECT_EQ(a.GetCFUserID(), 1);
  EXPECT_EQ(a.CmdResponse(), crt_none);
  EXPECT_THAT(rig.thread->NewDevices(), IsEmpty());
  EXPECT_THAT(rig.thread->GetMissingDisconnects(), IsEmpty());
  EXPECT_EQ(logs.main.Plain("TQV_UsbThread.ReadESP Login ok: -> reset wait CmdResponse crt_login"),
            1);
  sim::EspReport version = sim::EspTextReport(sim::kEspMessage, 0x7001, "VERSION 1.20 ZRV2", 1);
  // Positions advance by one for every 4 bytes: the 16-byte status before this message occupied 0
  // to 3.
  version.buffer_ptr = 4;
  EXPECT_EQ(BytesToHex(a.Received()), BytesToHex(sim::EncodeEspReport(version)));
}

TEST(UsbThreadEsp, TooManyUsersStatusMarksTheFirstNewUserNotYetMarked) {
  UsbThreadRig rig;
  FakeUsbUser& a = rig.AddUser(rig.Setup());
  FakeUsbUser& b = rig.AddUser(rig.Setup());
  FakeUsbUser& c = rig.AddUser(rig.Setup());
  rig.Open(a);
  rig.Join(b);
  rig.Join(c);
  // With A marked beforehand, the first status has to pass over it and mark B, and the second has
  // to pass over both and mark C. No user has a slot yet, so the order of joining is all the
  // thread can go by.
  a.SetTooManyUsersFlag(true);
  rig.QueueEsp(sim::EspStatusReport(sim::kEspStatusTooManyUsers, 1));
  rig.thread->ReadESP();
  EXPECT_TRUE(b.TooManyUsers());
  EXPECT_FALSE(c.TooManyUsers());
  EXPECT_GT(b.ReceiveBuffer().Count(), 0u);
  rig.QueueEsp(sim::EspStatusReport(sim::kEspStatusTooManyUsers, 1));
  rig.thread->ReadESP();
  EXPECT_TRUE(c.TooManyUsers());
}

TEST(UsbThreadEsp, HardwareFeatureAnswerReachesEveryUserAndIsDeliveredOnlyWithOpt7019) {
  for (const bool opt7019 : {false, true}) {
    SCOPED_TRACE(opt7019 ? "Opt7019 on" : "Opt7019 off");
    EspWorld w({});
    FakeUserSetup second = w.Rig().Setup();
    second.user_id = 2;
    FakeUsbUser& b = w.Rig().AddUser(second);
    w.Rig().Join(b);
    ASSERT_TRUE(b.DeviceWrite("\xBE\x01"));
    w.Send();
    w.Read();
    ASSERT_EQ(w.Thread().DeviceAt(2), &b);
    // Empties B's stream of its registration before the feature answer is requested.
    b.Received();
    w.Owner().SetOpt7019(opt7019);

    // This queues the request; the flag stays set until the answer has been read. The frame is 04
    // for the length, then 85 45 69 05. Both users take over the feature value, although one
    // request was sent, while the delivery into the owner's stream depends on Opt7019.
    w.Thread().RequestHardFeature();
    EXPECT_TRUE(w.Thread().HardFeatureRequested());
    w.Send();
    EXPECT_EQ(BytesToHex(w.Rig().Frames().back()),
              "048545690"
              "5");
    w.Read();
    EXPECT_FALSE(w.Thread().HardFeatureRequested());
    EXPECT_EQ(w.Owner().HardFeature32(), 0x00C0FFEEu);
    EXPECT_EQ(b.HardFeature32(), 0x00C0FFEEu);
    EXPECT_EQ(w.Owner().Received().empty(), !opt7019);
  }
}

TEST(UsbThreadEsp, ConnectedUsersBecomeAUsersMessage) {
  EspWorld w({});
  sim::BoardState state = w.Rig().core->State();
  // The table is mostly zero bytes, so its length of 16 is given explicitly.
  state.users_table = std::string("\0\0\0\x02\0\0\0\x03\0\0\0\0\xC0\xA8\x01\x14", 16);
  w.Rig().core->SetState(state);
  ASSERT_TRUE(w.Owner().DeviceWrite("\x85\x42\x01"));
  w.Send();
  // The flag is set between sending the command and reading the answer, and is what lets the
  // thread recognise the tools data as a users table. The table then takes two ways: unchanged
  // into the tools buffer, and wrapped in a message into the stream.
  EXPECT_TRUE(w.Thread().ConnectedUsersExpected());
  w.Read();
  EXPECT_FALSE(w.Thread().ConnectedUsersExpected());
  EXPECT_EQ(w.Owner().Tools(), state.users_table);
  // The message 0x7030 with the table, as the report reader gets it.
  sim::EspReport users = sim::EspTextReport(sim::kEspMessage, 0x7030, state.users_table, 1);
  EXPECT_EQ(BytesToHex(w.Owner().Received()), BytesToHex(sim::EncodeEspReport(users)));
}

TEST(UsbThreadEsp, AwaitedResponsesEndWithTheMatchingReport) {
  // A measurement whose header carries the type's nibbles (mode high, interval low) and the
  // scrambler bits.
  const auto measurement = [](uint8_t type, uint8_t scrambler) {
    // For type 0x56 the mode nibble is 5 and the interval nibble 6. Command 0x45 waits for mode 5,
    // so 0x56 ends the wait and 0x36 does not; command 0x26 waits for interval 6 in the same way.
    sim::EspReport r = sim::EspMeasurementReport(type, kValues, 1);
    r.scrambler = scrambler;
    return r;
  };
  // A command puts the user into a waiting state, and answer lets the board send one record. after
  // is crt_none where that record must end the wait, or the waiting state itself where it must
  // not.
  struct Case {
    const char* what;
    std::string command;
    std::function<std::string(EspWorld&)> answer;
    TCmdResponseType after;
    // Matters for the scrambler alone: a change against the last header seen ends the wait, while
    // an unchanged one has to be the scrambler asked for. -1 means no header was seen before the
    // command.
    int scrambler_before = -1;  // a measurement with this scrambler came before the command
  } cases[] = {
      {"interval: the header's interval nibble", "\x26",
       [](EspWorld& w) { return w.Emit(sim::EspMeasurementReport(0x06, kValues, 1)); }, crt_none},
      {"interval: another interval keeps waiting", "\x26",
       [](EspWorld& w) { return w.Emit(sim::EspMeasurementReport(0x05, kValues, 1)); },
       crt_interval},
      {"a 7020 status ends a mode wait", "\x45",
       [](EspWorld& w) { return w.Emit(sim::EspStatusReport(0x45, 1)); }, crt_none},
      {"a 7020 status does not end a channel wait", "\x31",
       [](EspWorld& w) { return w.Emit(sim::EspStatusReport(0x45, 1)); }, crt_channel},
      {"a measurement ends a channel wait", "\x31",
       [](EspWorld& w) { return w.Emit(sim::EspMeasurementReport(0x06, kValues, 1)); }, crt_none},
      {"mode: the header's mode nibble", "\x45",
       [&](EspWorld& w) { return w.Emit(measurement(0x56, 0)); }, crt_none},
      {"mode: another mode keeps waiting", "\x45",
       [&](EspWorld& w) { return w.Emit(measurement(0x36, 0)); }, crt_mode},
      {"scrambler: the first header shows the one asked for", "\x5E",
       [&](EspWorld& w) { return w.Emit(measurement(0x06, 1)); }, crt_none},
      {"scrambler: a first header with another one keeps waiting", "\x5E",
       [&](EspWorld& w) { return w.Emit(measurement(0x06, 2)); }, crt_scrambler},
      {"scrambler: a changed one ends the wait", "\x5F",
       [&](EspWorld& w) { return w.Emit(measurement(0x06, 2)); }, crt_none, 0},
      {"scrambler: the same one ends the wait when it was asked for", "\x5E",
       [&](EspWorld& w) { return w.Emit(measurement(0x06, 1)); }, crt_none, 1},
      {"scrambler: the same one keeps waiting when another was asked for", "\x5F",
       [&](EspWorld& w) { return w.Emit(measurement(0x06, 1)); }, crt_scrambler, 1},
      {"phase reset: any measurement", "\x0A",
       [&](EspWorld& w) { return w.Emit(measurement(0x31, 3)); }, crt_none},
      {"the NVS record of the item read ends the read", "\x85\x45\x69\x01",
       [](EspWorld& w) {
         // The item's letter and number must both match the command, here 'i' and 1. The record
         // goes to the tools buffer, so nothing is expected in the stream.
         w.Emit(sim::EspNvsReport('i', 1, "nvsi", 1));
         return std::string();
       },
       crt_none},
      {"an NVS record of another item ends no read", "\x85\x45\x69\x01",
       [](EspWorld& w) {
         w.Emit(sim::EspNvsReport('i', 2, "nvsi", 1));
         return std::string();
       },
       crt_readNVS},
      {"a 7020 status ends no NVS read", "\x85\x45\x69\x01",
       [](EspWorld& w) { return w.Emit(sim::EspStatusReport(0x45, 1)); }, crt_readNVS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EspWorld w({});
    if (c.scrambler_before >= 0) {
      w.Emit(measurement(0x06, static_cast<uint8_t>(c.scrambler_before)));
      w.Read();
      // Removes the earlier measurement, so that the comparison at the end covers the answer
      // alone.
      w.Owner().Received();
    }
    // The board answers no NVS read itself: the case's records are all that come.
    w.Rig().core->SetAnswer(std::string("\x85\x45", 2), sim::CommandAnswer{.none = true});
    ASSERT_TRUE(w.Owner().DeviceWrite(c.command));
    w.Send();
    // Makes sure a wait has really begun; otherwise the cases that end in crt_none would pass
    // without testing anything.
    EXPECT_NE(w.Owner().CmdResponse(), crt_none);
    const std::string expected = c.answer(w);
    w.Read();
    EXPECT_EQ(w.Owner().CmdResponse(), c.after);
    EXPECT_EQ(BytesToHex(w.Owner().Received()), BytesToHex(expected));
  }
}

TEST(UsbThreadEsp, StartPhaseDisconnectsOrphanedUsers10MsApart) {
  LoggerPair logs;
  UsbThreadRig rig;
  FakeUsbUser& a = rig.AddUser(rig.Setup(&logs));
  // Users of an earlier session are still registered on the board and streaming.
  rig.core->SetMeasurementStream(2, 10);
  rig.core->SetMeasurementStream(3, 10);
  rig.Open(a);
  // Registered on the board after the port was opened and without any user object here, which
  // makes 2 and 3 orphans. The clock step of 10 then makes their first measurements due.
  rig.core->SetUserRegistered(2, true, rig.Link());
  rig.core->SetUserRegistered(3, true, rig.Link());
  rig.Clock().Advance(10);
  rig.thread->Execute();  // ends by itself once the board is quiet

  std::vector<std::string> hex;
  const std::vector<sim::ReceivedFrame> frames = rig.core->Frames();
  for (const auto& f : frames) hex.push_back(BytesToHex(f.bytes));
  // Each orphan takes a pair of frames: 85 29 for user 2 or 85 2A for user 3, then 85 60.
  EXPECT_THAT(hex, ElementsAre("028529", "028560", "02852A", "028560"));
  ASSERT_EQ(frames.size(), 4u);
  // At least 5 ms lie within a pair and at least 10 ms between the end of one pair and the start
  // of the next. Ticks come from the simulated clock, so the gaps do not depend on the machine's
  // speed.
  EXPECT_GE(frames[1].tick_ms - frames[0].tick_ms, 5u);
  EXPECT_GE(frames[2].tick_ms - frames[1].tick_ms, 10u);
  EXPECT_FALSE(rig.core->UserRegistered(2));
  EXPECT_FALSE(rig.core->UserRegistered(3));
  EXPECT_EQ(a.ReceiveBuffer().Count(), 0u) << "orphans' data is dropped";
  EXPECT_EQ(logs.main.Plain("TQV_UsbThread.Execute: checkMissingDisconnects END"), 1);
  EXPECT_EQ(rig.thread->GetLastErrorCode(), 110u);
}

TEST(UsbThreadEsp, OrphansAfterTheStartPhaseAreDisconnectedOnceNoUserIsNew) {
  EspWorld w({});
  // B joins but never logs in, so it stays new and blocks disconnects for as long as it is
  // attached.
  FakeUsbUser& b = w.Rig().AddUser(w.Rig().Setup());
  w.Rig().Join(b);
  w.Measurement(3);
  w.Read();
  EXPECT_THAT(w.Thread().GetMissingDisconnects(), ElementsAre("UserID=3"));
  EXPECT_EQ(w.Thread().GetPendingCmdsCount(), 0) << "a user is still new";
  // B is taken off the thread before it is destroyed, so the thread holds no pointer to a dead
  // user. The next report of user 3 then finds no new user left, and the disconnect is queued;
  // that is why the list of missing ones is empty before anything is sent.
  w.Thread().RemoveDevice(&b);
  w.Rig().Destroy(b);
  w.Measurement(3);
  w.Read();
  EXPECT_THAT(w.Thread().GetMissingDisconnects(), IsEmpty());
  w.Send();
  const std::vector<std::string> frames = w.Rig().Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(BytesToHex(frames[frames.size() - 2]), "02852A");
  EXPECT_EQ(BytesToHex(frames.back()), "028560");

  // A master that closed while others stayed is spared once.
  EspWorld v({});
  // The second user keeps the thread in use after the owner has gone.
  FakeUserSetup second = v.Rig().Setup();
  second.user_id = 2;
  FakeUsbUser& c = v.Rig().AddUser(second);
  v.Rig().Join(c);
  ASSERT_TRUE(c.DeviceWrite("\xBE\x01"));
  v.Send();
  v.Read();
  v.Thread().RemoveDevice(&v.Owner());
  // Bit 0 stands for slot 1. The first late report for that slot clears the bit instead of listing
  // the user as an orphan, as data may still be on its way when a user closes.
  EXPECT_EQ(v.Thread().ClosedDevices(), 0x01);
  v.Measurement(1);
  v.Read();
  EXPECT_EQ(v.Thread().ClosedDevices(), 0x00);
  EXPECT_THAT(v.Thread().GetMissingDisconnects(), IsEmpty());
}

TEST(UsbThreadEsp, SimulatedDataLossEndsTheThreadWithAMessage) {
  EspWorld w({});
  w.Thread().SimulateDataLoss();
  // The board has sent nothing, so the message in the owner's stream comes from the thread itself.
  w.Read();
  EXPECT_TRUE(w.Thread().Terminated());
  EXPECT_EQ(BytesToHex(w.Owner().Received()), BytesToHex(InjectedError("Simulate data loss")));
}

TEST(UsbThreadEsp, ToolsModeReadsOneReportAtATimeAndKeepsFormatErrorsPending) {
  UsbThreadRig rig;
  FakeUserSetup setup = rig.Setup();
  setup.tools_mode = true;
  FakeUsbUser& a = rig.AddUser(setup);
  // State and ID are set by hand, so the user counts as registered without a login exchange.
  a.SetLoginState(TLoginState::registered);
  a.SetCFUserID(1);
  rig.Open(a);
  rig.thread->SetReportReadTries(1);
  // Both reports are waiting before the first read. Finding "one" alone after it shows that a read
  // stops after a single report.
  rig.QueueEsp(sim::EspTextReport(sim::kEspToolsData, 0, "one", 1));
  rig.QueueEsp(sim::EspTextReport(sim::kEspToolsData, 0, "two", 1));
  EXPECT_TRUE(rig.thread->Read());
  EXPECT_EQ(a.Tools(), "one");
  EXPECT_TRUE(rig.thread->Read());
  EXPECT_EQ(a.Tools(), "two");

  // Garbage in tools mode: the error waits for the next delivered report and the thread goes on.
  rig.Queue("junk");
  EXPECT_TRUE(rig.thread->Read());
  rig.QueueEsp(sim::EspMeasurementReport(0x06, kValues, 1));
  EXPECT_TRUE(rig.thread->Read());
  EXPECT_TRUE(rig.thread->Read());
  EXPECT_EQ(rig.thread->GetLastErrorCode(), 0u);
  const std::string error = InjectedError("Read error on USB. Data lost!");
  // Compares the beginning of the stream alone: the error message must come first, and the
  // measurement that brought it out follows.
  EXPECT_EQ(BytesToHex(a.Received().substr(0, error.size())), BytesToHex(error));
}

TEST(UsbThreadEsp, TheBoardPasswordReachesTheToolsBufferButNoLog) {
  const std::string password = "S3cret";
  for (const bool tools_mode : {false, true}) {
    SCOPED_TRACE(tools_mode ? "tools mode" : "stream");
    // The owner and the user that gets the answer log separately, so both logs have to be
    // searched.
    LoggerPair owner_logs;
    LoggerPair user_logs;
    UsbThreadRig rig;
    FakeUserSetup setup = rig.Setup(&owner_logs);
    setup.tools_mode = tools_mode;
    FakeUsbUser& a = rig.AddUser(setup);
    a.SetLoginState(TLoginState::registered);
    a.SetCFUserID(1);
    rig.Open(a);
    // A second user with a logger of its own gets the answer; both log at the lowest level.
    FakeUserSetup second = rig.Setup(&user_logs);
    second.tools_mode = tools_mode;
    FakeUsbUser& b = rig.AddUser(second);
    rig.Join(b);
    b.SetLoginState(TLoginState::registered);
    b.SetCFUserID(2);
    // The lowest level is where raw bytes may be written out, so without it the checks below would
    // prove little.
    a.SetLowLevelLog(true);
    b.SetLowLevelLog(true);
    // The second user asked for it.
    b.AwaitNVSRead(
        std::string("\x85"
                    "Ei\x01",
                    4));
    rig.QueueEsp(sim::EspNvsReport('i', 1, password, 2));
    if (tools_mode) {
      rig.thread->SetReportReadTries(1);
      EXPECT_TRUE(rig.thread->Read());
    } else {
      rig.thread->ReadESP();
    }
    ASSERT_EQ(rig.thread->DeviceAt(2), &b);
    EXPECT_EQ(b.Tools(), password);
    for (const LoggerPair* logs : {&owner_logs, &user_logs}) {
      const std::string all = logs->All();
      // Looks for the hex form as well as the plain text, because dumps write bytes in hex.
      EXPECT_THAT(all, Not(HasSubstr(BytesToHex(password)))) << all;
      EXPECT_THAT(all, Not(HasSubstr(password))) << all;
      // Guards against an empty log, in which the two checks before it would pass for no reason.
      EXPECT_THAT(all, HasSubstr("NVS i 1")) << "the answer itself is still logged";
    }
  }
}

// A stream fault next to the password answer makes the thread dump the bytes it holds; no dump
// shows the password, and wherever the thread reads on, the tools buffer still gets it.
TEST(UsbThreadEsp, ThePasswordAnswerNextToAStreamFaultReachesNoLog) {
  const std::string password = "Pw7!";
  // A header that is none: 30 values.
  const std::string bad_header =
      Bytes({'Z', 'R', 'V', '2', 0x78, 30, 'i', 1, 0, 0, 0, 0, 0, 0, 0, 0});
  struct Row {
    const char* what;
    bool tools_mode;
    bool reconnected;
    sim::StreamFaults faults;
    int reads;
    // Whether the answer is in the tools buffer after the given number of reads. Where it is false
    // the answer is lost along with the fault, and the buffer must be empty.
    bool delivered;
  };
  // The outcome depends on the mode. Garbage in the stream ends the thread at the first read, a
  // reconnect throws away the held bytes, and tools mode reads on and still delivers. The split at
  // 19 falls three bytes behind the 16-byte header, inside the password, so a dump of the
  // incomplete report would already show part of it.
  const Row rows[] = {
      {"garbage in front in the stream", false, false,
       Faults([](auto& f) { f.garbage_before = "junk"; }), 1, false},
      {"garbage in front during a reconnect: the held bytes go", false, true,
       Faults([](auto& f) { f.garbage_before = "junk"; }), 2, false},
      {"garbage in front in tools mode", true, false,
       Faults([](auto& f) { f.garbage_before = "junk"; }), 2, true},
      {"a bad header in front", false, false,
       Faults([&](auto& f) { f.garbage_before = bad_header; }), 1, false},
      {"a bad header in front in tools mode", true, false,
       Faults([&](auto& f) { f.garbage_before = bad_header; }), 2, false},
      {"split across two reads", false, false, Faults([](auto& f) { f.split_at = 19; }), 2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LoggerPair logs;
    UsbThreadRig rig;
    FakeUserSetup setup = rig.Setup(&logs);
    setup.tools_mode = row.tools_mode;
    FakeUsbUser& a = rig.AddUser(setup);
    a.SetLoginState(TLoginState::registered);
    a.SetCFUserID(1);
    a.SetLowLevelLog(true);
    rig.Open(a);
    rig.thread->SetReportReadTries(1);
    // The comma expression gives both branches the type bool, which the conditional operator needs
    // because ReadESP is called for its effect alone.
    const auto read = [&] { row.tools_mode ? rig.thread->Read() : (rig.thread->ReadESP(), true); };
    // A first report: what follows is no longer the first receive after opening.
    rig.QueueEsp(sim::EspMeasurementReport(0x06, kValues, 1));
    read();
    a.SetReconnected(row.reconnected);
    // Set after the first report has been read, so the fault hits the password answer and not the
    // report before it.
    rig.core->SetStreamFaults(row.faults);
    a.AwaitNVSRead(
        std::string("\x85"
                    "Ei\x01",
                    4));
    rig.QueueEsp(sim::EspNvsReport('i', 1, password, 1));
    for (int i = 0; i < row.reads; ++i) read();
    EXPECT_EQ(a.Tools(), row.delivered ? password : "");
    // Comparing the list of offending lines with an empty one makes a failure print the lines
    // themselves.
    EXPECT_THAT(LinesShowing(logs.All(), password), IsEmpty());
  }
}

}  // namespace
}  // namespace qv::test
