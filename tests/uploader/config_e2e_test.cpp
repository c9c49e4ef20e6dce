// The configuration run end to end: what reaches the simulated board's NVS for each write mask,
// the reset that follows and where the board answers after its restart.
#include <fmt/format.h>

#include "devicelib/ipv4.h"
#include "tests/support/secret_forms.h"
#include "tests/uploader/engine_e2e_fixture.h"
#include "tests/uploader/nvs_test_data.h"

namespace qv::test {
namespace {

using Kind = RecordingHost::CallKind;
using ::testing::IsEmpty;

// i5 without the static-IP bit: the LAN board keeps its address across a restart.
constexpr uint32_t kDynamicFeatures = 0x00010001;
constexpr uint32_t kStaticIpBit = 0x40;

std::string LE32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// The value a write of item n sends, read from the record's field for it.
uint32_t FieldOf(const TQV_FlashVariables& r, int n) {
  const uint32_t values[16] = {static_cast<uint32_t>(r.SerialNumber),
                               r.Password,
                               r.IPAddressValue,
                               r.SubnetmaskValue,
                               r.GatewayValue,
                               r.HardFeature32,
                               r.CANTxID,
                               r.CANRxID,
                               r.Customer,
                               r.ReservedInt9,
                               r.PPI,
                               r.FPGA,
                               r.i12,
                               r.i13,
                               r.i14,
                               r.i15};
  return values[n];
}

// The NVS writes a board should take for items named "i<n>" or "s<n>", as the board's table
// gives them: integers least significant byte first, texts filled with zero bytes to 40.
std::vector<std::string> ExpectedWrites(const TQV_FlashVariables& r,
                                        const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    const int n = std::stoi(item.substr(1));
    std::string command = std::string("\x85%") + item[0] + static_cast<char>(n);
    if (item[0] == 'i') {
      command += LE32(FieldOf(r, n));
    } else {
      std::string text = n == 0 ? r.NickName : r.ReservedString1;
      if (n == 0 && text.size() < 40) text.push_back('\0');
      if (text.size() < 40) text.resize(40, '\0');
      command += text;
    }
    out.push_back(command);
  }
  return out;
}

class ConfigRunTest : public EngineE2E {
 protected:
  void TearDown() override {
    UnregisterHotplugCallback();
    uploader_.reset();
    for (auto& board : moved_) board->Stop();
    moved_.clear();
    EngineE2E::TearDown();
  }

  // The board on the side, its version and configuration read and the side closed again, as
  // the window does when the board is chosen.
  void ChooseBoard(TUp_ProcessorType side, int version, const std::string& board,
                   const std::string& variant = "ZRV2", uint32_t features = kDynamicFeatures) {
    sim::BoardState state = VersionState(version, board);
    state.version->variant = variant;
    PutNvs(state, kOwnNvs);
    state.hard_feature = features;
    UseBoardWithState(side, state);
    ASSERT_EQ(uploader_->OpenDevice(side, false, true), 0) << log_.Dump();
    ASSERT_EQ(uploader_->GetDeviceFirmwareVersion(side), 0) << log_.Dump();
    ASSERT_EQ(uploader_->GetDeviceFlash(side), 0) << log_.Dump();
    uploader_->CloseDevice(side, true);
    host_.Clear();
    from_ = Core(side).Commands().size();
  }

  sim::BoardCore& Core(TUp_ProcessorType side) {
    return side == upp_USB ? usb_board_->Core() : *lan_core_;
  }

  // The configuration read, with the mask the run is to write.
  TQV_FlashVariables Record(TUp_ProcessorType side, uint32_t mask) const {
    TQV_FlashVariables r = uploader_->GetFlashVariables(side);
    r.WriteMask = mask;
    return r;
  }

  // Runs the configuration as the window does; the worker's result text.
  std::string RunConfig(TUp_ProcessorType side, const TQV_FlashVariables& record) {
    EXPECT_EQ(uploader_->DoConfig(side, record), 3);
    EXPECT_TRUE(RunToEnd()) << log_.Dump();
    const std::string head = "TUp_Thread.Execute " + TargetText(side) + ", Result=";
    const auto lines = Matching(log_, head);
    if (lines.size() != 1) return "no result line";
    return lines[0].substr(lines[0].find(head) + head.size());
  }

  std::vector<std::string> Writes(TUp_ProcessorType side) {
    return CommandsSince(Core(side), from_, "%$");
  }
  std::vector<std::string> Resets(TUp_ProcessorType side) {
    return CommandsSince(Core(side), from_, "PQ");
  }

  // A second front-end of the LAN board, where it answers once a restart moved it there: on the
  // first loopback address after the board's that no board of another process holds, so that
  // the address stays this test's from here on. Its address; empty when none was free.
  std::string AddMovedLanBoard() {
    const std::string ip = lan_board_->Ip();
    const int last = std::stoi(ip.substr(ip.rfind('.') + 1));
    for (int offset = 1; offset < 250; ++offset) {
      sim::LanBoardOptions options;
      options.ip = "127.0.0." + std::to_string(2 + (last - 2 + offset) % 250);
      options.ping_marker_dir = markers_.Path();
      auto board = std::make_unique<sim::LanBoard>(*lan_core_, options);
      std::string error;
      if (board->Start(error)) {
        moved_.push_back(std::move(board));
        return options.ip;
      }
    }
    ADD_FAILURE() << "no free 127.0.0.N for the moved board";
    return {};
  }

  std::vector<RecordingHost::Message> Errors() const {
    std::vector<RecordingHost::Message> out;
    for (const auto& m : host_.Messages()) {
      if (m.Kind == 3) out.push_back(m);
    }
    return out;
  }

  size_t from_ = 0;
  std::vector<std::unique_ptr<sim::LanBoard>> moved_;
};

const std::string kResetP("\x85P");
const std::string kResetQ("\x85Q");

// ---- What the mask writes --------------------------------------------------------------------

struct WriteCase {
  const char* name;
  TUp_ProcessorType side;
  int version;
  uint32_t mask;
  std::string nick;      // "-": as read
  size_t reserved_size;  // 0: as read
  std::vector<std::string> items;
  const char* result;
  const char* error;  // the one kind-3 message, "" for none
};

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.name;
}

class MaskTest : public ConfigRunTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(MaskTest, SendsTheSelectedItemsInTheirOrderThenResets) {
  const WriteCase& c = GetParam();
  ChooseBoard(c.side, c.version, c.side == upp_USB ? "W2" : "J2");
  TQV_FlashVariables r = Record(c.side, c.mask);
  // New values everywhere, so that each write shows.
  r.SerialNumber = 0x1A2B3C4D;  // the USB board keeps its name
  r.Password = 0x0BADCAFE;
  r.IPAddressValue = 0x0A01A8C0;
  r.IPAddress = "192.168.1.10";
  r.SubnetmaskValue = 0x0000FFFF;
  r.GatewayValue = 0x0101A8C0;
  r.HardFeature32 = 0x00020003;
  r.HardFeature = 0x0003;
  r.CANTxID = 0x00000111;
  r.CANRxID = 0x80000222;
  r.Customer = 0xC0FFEE77;
  r.ReservedInt9 = 384;
  r.PPI = 0x00055555;
  r.FPGA = 0x22111702;
  r.i12 = 0x12121212;
  r.i13 = 0x13131313;
  r.i14 = 0x14141414;
  r.i15 = 0x15151515;
  if (c.nick != "-") r.NickName = c.nick;
  if (c.reserved_size != 0) r.ReservedString1 = std::string(c.reserved_size, 'r');

  EXPECT_EQ(RunConfig(c.side, r), c.result) << log_.Dump();
  r.NickName = c.nick != "-" ? c.nick : "ABC";
  EXPECT_EQ(Writes(c.side), ExpectedWrites(r, c.items));
  // The reset follows, chosen by the version: from 1.14 the newer one.
  EXPECT_EQ(Resets(c.side), std::vector<std::string>{c.version >= 114 ? kResetQ : kResetP});
  if (*c.error != '\0') {
    EXPECT_EQ(Errors(), (std::vector<RecordingHost::Message>{{c.error, 3}}));
  } else {
    EXPECT_THAT(Errors(), IsEmpty());
  }
  EXPECT_EQ(Slot(c.side, ustep_WriteConfig).State,
            std::string(c.result) == "No error" ? ups_Done : ups_Failed);
  EXPECT_EQ(Slot(c.side, ustep_Reset).State, ups_Done);
  // A worker never lets the window handle its events.
  EXPECT_THAT(host_.Calls(Kind::ProcessPendingEvents), IsEmpty());
  if (c.reserved_size == 251 && c.side == upp_USB) {
    // One frame: the length byte 255 and the whole command.
    const auto frames = usb_board_->Core().FrameBytes();
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const std::string& f) {
                              return f.size() == 256 && static_cast<uint8_t>(f[0]) == 255;
                            }),
              1);
  }
}

const std::vector<std::string> kTenItemWrite = {"i0", "i1", "i2", "i3", "i4", "i5",
                                                "i6", "i7", "s0", "i8", "s1"};
std::vector<std::string> AllSixteen() {
  std::vector<std::string> all = kTenItemWrite;
  for (const char* i : {"i9", "i10", "i11", "i12", "i13", "i14", "i15"}) all.push_back(i);
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Write, MaskTest,
    ::testing::Values(
        WriteCase{"ReceiveIdIsItemSeven", upp_USB, 114, 0x40, "-", 0, {"i7"}, "No error", ""},
        WriteCase{"TransmitIdIsItemSix", upp_LAN, 114, 0x80, "-", 0, {"i6"}, "No error", ""},
        WriteCase{"AllAt114", upp_USB, 114, 0x7FFFF, "-", 0, AllSixteen(), "No error", ""},
        WriteCase{"AllAt113StopAfterTheSecondString", upp_USB, 113, 0x7FFFF, "-", 0, kTenItemWrite,
                  "No error", ""},
        WriteCase{"PortSendsNothing", upp_LAN, 125, 0x200, "-", 0, {}, "No error", ""},
        // The standard edition did not read the LAN board's password: it is not written.
        WriteCase{"PasswordNotReadOverTheLan", upp_LAN, 125, 0x3, "-", 0, {"i0"}, "No error", ""},
        WriteCase{"NickOfTenIsTerminatedAndFilled",
                  upp_USB,
                  125,
                  0x100,
                  "ten chars!",
                  0,
                  {"s0"},
                  "No error",
                  ""},
        WriteCase{"NickOf39GetsItsZero",
                  upp_LAN,
                  125,
                  0x100,
                  std::string(39, 'n'),
                  0,
                  {"s0"},
                  "No error",
                  ""},
        WriteCase{
            "NickOf40AsItIs", upp_USB, 125, 0x100, std::string(40, 'n'), 0, {"s0"}, "No error", ""},
        WriteCase{"TextOf251InOneCommand", upp_USB, 125, 0x1000, "-", 251, {"s1"}, "No error", ""},
        WriteCase{"NickOf251InOneCommand",
                  upp_LAN,
                  125,
                  0x100,
                  std::string(251, 'n'),
                  0,
                  {"s0"},
                  "No error",
                  ""},
        // Only what the mask selects must fit.
        WriteCase{"ALongTextNotSelectedIsNoHindrance",
                  upp_USB,
                  125,
                  0x80,
                  "-",
                  300,
                  {"i6"},
                  "No error",
                  ""}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

// ---- A record that cannot be written whole ---------------------------------------------------

struct UnwritableCase {
  const char* name;
  TUp_ProcessorType side;
  int version;
  uint32_t mask;
  size_t nick_size;      // 0: as read
  size_t reserved_size;  // 0: as read
  const char* error;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) {
  *os << c.name;
}

class UnwritableTest : public ConfigRunTest,
                       public ::testing::WithParamInterface<UnwritableCase> {};

// Written in part, the board would restart with a configuration nobody chose: the items
// before the one that cannot go (CAN Tx, Customer) must not be written either.
TEST_P(UnwritableTest, IsRefusedBeforeAnythingIsSentAndTheBoardIsNotRestarted) {
  const UnwritableCase& c = GetParam();
  ChooseBoard(c.side, c.version, c.side == upp_USB ? "W2" : "J2");
  TQV_FlashVariables r = Record(c.side, c.mask);
  r.CANTxID = 0x00000111;
  r.Customer = 0xC0FFEE77;
  if (c.nick_size != 0) r.NickName = std::string(c.nick_size, 'n');
  if (c.reserved_size != 0) r.ReservedString1 = std::string(c.reserved_size, 'r');

  EXPECT_EQ(uploader_->DoConfig(c.side, r), -8);
  EXPECT_FALSE(uploader_->GetThreadRunning());
  EXPECT_EQ(host_.Messages(), (std::vector<RecordingHost::Message>{{c.error, 3}}));
  EXPECT_EQ(Matching(log_, std::string(".DoConfig ") + c.error).size(), 1u) << log_.Dump();
  // Not a write, not a reset, not even the open.
  EXPECT_EQ(Core(c.side).Commands().size(), from_);
  EXPECT_EQ(Core(c.side).State().NvsInteger(6), kOwnNvs.Items[6]);
  EXPECT_EQ(Slot(c.side, ustep_WriteConfig).State, ups_None);

  // The same record with texts that fit goes through.
  if (c.nick_size != 0) r.NickName = "short nick";
  if (c.reserved_size != 0) r.ReservedString1 = "short text";
  EXPECT_EQ(RunConfig(c.side, r), "No error") << log_.Dump();
  if (c.nick_size != 0) {
    EXPECT_EQ(Core(c.side).State().NvsString(0), "short nick");
  }
  if (c.reserved_size != 0) {
    EXPECT_EQ(Core(c.side).State().NvsString(1), "short text");
  }
  EXPECT_EQ(Resets(c.side).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Write, UnwritableTest,
    ::testing::Values(
        UnwritableCase{"TextOf252IsRefused", upp_LAN, 125, 0x1000, 0, 252,
                       "Writing ReservedString1 failed: text longer than 251 bytes"},
        UnwritableCase{"TextAfterOtherItemsOverUsb", upp_USB, 114, 0x80 | 0x400 | 0x1000, 0, 300,
                       "Writing ReservedString1 failed: text longer than 251 bytes"},
        UnwritableCase{"TextAfterOtherItemsOverTheLan", upp_LAN, 125, 0x80 | 0x400 | 0x1000, 0, 252,
                       "Writing ReservedString1 failed: text longer than 251 bytes"},
        UnwritableCase{"NickNameOverUsb", upp_USB, 125, 0x80 | 0x100 | 0x400, 252, 0,
                       "Writing nick name failed: text longer than 251 bytes"},
        // A board with ten items: the nick name comes before the text that cannot go.
        UnwritableCase{"BothTextsTheFirstNamed", upp_LAN, 113, 0x80 | 0x100 | 0x1000, 400, 400,
                       "Writing nick name failed: text longer than 251 bytes"}),
    [](const ::testing::TestParamInfo<UnwritableCase>& info) { return info.param.name; });

// ---- Where the board answers after the run -----------------------------------------------------

// An address as the user may type it: "127.0.0.12" and "127.00.000.012" are one host, though
// ping would read 012 as octal.
std::string Typed(const std::string& ip, bool leading_zeros) {
  if (!leading_zeros) return ip;
  return "127.00.000.0" + ip.substr(ip.rfind('.') + 1);
}

class AwaitedAddressTest : public ConfigRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AwaitedAddressTest, AStaticLanBoardMovedToAnotherStaticAddressIsAwaitedThere) {
  ChooseBoard(upp_LAN, 125, "J2", "ZRV2", kDynamicFeatures | kStaticIpBit);
  const std::string moved_ip = AddMovedLanBoard();
  ASSERT_FALSE(moved_ip.empty());
  TQV_FlashVariables r = Record(upp_LAN, 0x4 | 0x20 | 0x100);
  // As the configuration window builds it from the typed text.
  r.IPAddress = Typed(moved_ip, GetParam());
  r.IPAddressValue = StrToIP(r.IPAddress);
  r.HardFeature32 = kDynamicFeatures | kStaticIpBit;
  r.HardFeature = static_cast<uint16_t>(r.HardFeature32);
  r.NickName = "box";

  EXPECT_EQ(RunConfig(upp_LAN, r), "No error") << log_.Dump();
  EXPECT_EQ(lan_core_->LanAddress(), moved_ip);
  EXPECT_EQ(uploader_->ConfigAddress(), moved_ip);
  EXPECT_EQ(uploader_->GetConfigAddresses(), (std::vector<std::string>{"box", moved_ip}));
  EXPECT_EQ(Matching(log_, "DoConfigThread static IP=" + moved_ip).size(), 1u);
  EXPECT_THAT(Errors(), IsEmpty());
}

TEST_F(ConfigRunTest, AStaticLanBoardMadeDynamicIsLookedUpByItsNickName) {
  ChooseBoard(upp_LAN, 125, "J2", "ZRV2", kDynamicFeatures | kStaticIpBit);
  // The name service knows the board under its new host name; ping finds it there.
  nslookup_.Set("FAKE_NSLOOKUP_OUTPUT",
                "Server:\t\t127.0.0.53\nAddress:\t127.0.0.53#53\n\nName:\tnewhost\n"
                "Address: 192.0.2.7\n");
  lan_board_->AddPingAlias("192.0.2.7");
  TQV_FlashVariables r = Record(upp_LAN, 0x20 | 0x100);
  r.HardFeature32 = kDynamicFeatures;
  r.HardFeature = static_cast<uint16_t>(kDynamicFeatures);
  r.NickName = "newhost";

  EXPECT_EQ(RunConfig(upp_LAN, r), "No error") << log_.Dump();
  EXPECT_EQ(uploader_->ConfigHostName(), "newhost");
  EXPECT_EQ(uploader_->ConfigAddress(), "192.0.2.7");
  EXPECT_EQ(uploader_->GetConfigAddresses(), (std::vector<std::string>{"newhost", "192.0.2.7"}));
  EXPECT_EQ(Matching(log_, "DoConfigThread dynamic IP, new host=newhost").size(), 1u);
  EXPECT_THAT(Errors(), IsEmpty());
}

TEST_P(AwaitedAddressTest, AnErasedLanBoardIsAwaitedAtTheErasedBoardAddress) {
  ChooseBoard(upp_LAN, 125, "J2");
  const std::string erased_ip = AddMovedLanBoard();
  ASSERT_FALSE(erased_ip.empty());
  lan_core_->UpdateState([&](sim::BoardState& state) { state.erased_lan_address = erased_ip; });
  uploader_->SetErasedBoardAddress(Typed(erased_ip, GetParam()));
  EXPECT_EQ(uploader_->ErasedBoardAddress(), erased_ip);
  TQV_FlashVariables r = Record(upp_LAN, 0x7FFFF);
  r.ClearAll = true;

  EXPECT_EQ(RunConfig(upp_LAN, r), "No error") << log_.Dump();
  EXPECT_EQ(Writes(upp_LAN), std::vector<std::string>{"\x85$"});
  EXPECT_EQ(lan_core_->State().NvsInteger(0), sim::kNvsErasedInteger);
  EXPECT_EQ(uploader_->ConfigAddress(), erased_ip);
  EXPECT_EQ(uploader_->GetConfigAddresses()[1], erased_ip);
  EXPECT_EQ(Matching(log_, "DoConfigThread ESP cleared IPAddress changed: " + erased_ip).size(),
            1u);
  EXPECT_EQ(Slot(upp_LAN, ustep_WriteConfig).Total, 1);
  EXPECT_THAT(Errors(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Address, AwaitedAddressTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithLeadingZeros" : "AsGiven";
                         });

TEST_F(ConfigRunTest, AnEraseWithoutTheErasedBoardAddressIsRefusedAndSendsNothing) {
  ChooseBoard(upp_LAN, 125, "J2");
  uploader_->SetErasedBoardAddress("not an address");
  TQV_FlashVariables r = Record(upp_LAN, 0);
  r.ClearAll = true;
  EXPECT_EQ(uploader_->DoConfig(upp_LAN, r), -8);
  EXPECT_FALSE(uploader_->GetThreadRunning());
  EXPECT_EQ(host_.Messages(),
            (std::vector<RecordingHost::Message>{{"Erased-board address not configured", 3}}));
  EXPECT_EQ(lan_core_->Commands().size(), from_);
}

TEST_F(ConfigRunTest, AUsbNickNameWithABlankGivesTheNameTheBoardComesBackUnder) {
  ChooseBoard(upp_USB, 125, "W2");
  TQV_FlashVariables r = Record(upp_USB, 0x100);
  r.NickName = "my box";
  EXPECT_EQ(RunConfig(upp_USB, r), "No error") << log_.Dump();
  EXPECT_EQ(uploader_->UsbNameNeu(), "VID_303A&PID_4001#1A2B3C4D_my_box");
  EXPECT_EQ(uploader_->ConfigAddress(), "");

  // The window lists the boards anew and opens the one that came back.
  uploader_->SetUsbDevice(nullptr);
  SelectUsb();
  ASSERT_EQ(uploader_->OpenDevice(upp_USB, false, true), 0) << log_.Dump();
  EXPECT_EQ(uploader_->UsbName(), uploader_->UsbNameNeu());
  uploader_->CloseDevice(upp_USB, false);
}

struct ResetChoice {
  const char* name;
  TUp_ProcessorType side;
  int version;
  const char* board;
  const char* variant;
  bool newer;
  sim::RestartPlan plan = {};  // how the board restarts after the reset
};

void PrintTo(const ResetChoice& c, std::ostream* os) {
  *os << c.name;
}

class ResetChoiceTest : public ConfigRunTest, public ::testing::WithParamInterface<ResetChoice> {};

TEST_P(ResetChoiceTest, TheNewerResetFrom114ButNotForTheFirstLanBoardOrTheHrx) {
  const ResetChoice& c = GetParam();
  ChooseBoard(c.side, c.version, c.board, c.variant);
  Core(c.side).SetRestartPlan(c.plan);
  TQV_FlashVariables r = Record(c.side, 0);
  if (c.side == upp_USB) {
    // A static address in the record: the LAN board of the device would answer there, but
    // the HRX variant has none.
    r.HardFeature |= kStaticIpBit;
    r.IPAddress = "127.0.0.9";
  }
  EXPECT_EQ(RunConfig(c.side, r), "No error") << log_.Dump();
  EXPECT_EQ(Resets(c.side), std::vector<std::string>{c.newer ? kResetQ : kResetP});
  EXPECT_THAT(Writes(c.side), IsEmpty());
  EXPECT_FALSE(uploader_->ResetQ());
  EXPECT_THAT(Errors(), IsEmpty());
  EXPECT_EQ(Slot(c.side, ustep_Reset).State, ups_Done);
  if (c.side == upp_USB) {
    const bool hrx = std::string(c.variant) == "HRX3";
    EXPECT_EQ(uploader_->GetConfigAddresses(),
              (std::vector<std::string>{"ABC", hrx ? "" : "127.0.0.9"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Board, ResetChoiceTest,
    ::testing::Values(ResetChoice{"Usb114", upp_USB, 114, "W2", "ZRV2", true},
                      ResetChoice{"Usb113", upp_USB, 113, "W2", "ZRV2", false},
                      // Off the bus the moment it takes the reset, before
                      // the program knows the command went out.
                      ResetChoice{"Usb114LeavesAtTheReset", upp_USB, 114, "W2", "ZRV2", true,
                                  sim::RestartPlan{sim::RestartPlan::Leave::AtCommand}},
                      ResetChoice{"UsbHrx", upp_USB, 125, "W2", "HRX3", false},
                      ResetChoice{"LanJ1", upp_LAN, 125, "J1", "ZRV2", false},
                      ResetChoice{"LanJ2", upp_LAN, 114, "J2", "ZRV2", true}),
    [](const ::testing::TestParamInfo<ResetChoice>& info) { return info.param.name; });

TEST_F(ConfigRunTest, TheNewerResetChosenForARunWhoseBoardDidNotOpenIsNotLeftForTheNextReset) {
  ChooseBoard(upp_USB, 114, "W2");
  usb_board_->Unplug();
  EXPECT_EQ(RunConfig(upp_USB, Record(upp_USB, 0x40)), "Open error") << log_.Dump();
  EXPECT_THAT(Resets(upp_USB), IsEmpty());
  EXPECT_FALSE(uploader_->ResetQ());

  // The board is back; the next reset is the plain one.
  usb_board_->Replug();
  ASSERT_EQ(uploader_->StartWorker(
                upp_USB, false,
                [this](TUp_ProcessorType side, bool) { return uploader_->DoReset(side); }),
            3);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();
  EXPECT_EQ(Resets(upp_USB), std::vector<std::string>{kResetP});
}

TEST_F(ConfigRunTest, ACancelDuringTheWriteEndsItQuietlyAndTheBoardIsResetAllTheSame) {
  ChooseBoard(upp_LAN, 125, "J2");
  // The board holds its answers from the first write on: the run waits for that answer.
  lan_board_->HoldAnswersFromCommand("\x85%");
  ASSERT_EQ(uploader_->DoConfig(upp_LAN, Record(upp_LAN, 0x7FFFF)), 3);
  ASSERT_TRUE(ServiceUntil([&] { return !Writes(upp_LAN).empty(); }));
  uploader_->SetCancelUpdate();
  lan_board_->HoldAnswers(false);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();

  EXPECT_EQ(Matching(log_, "TUp_Thread.Execute LAN, Result=Canceled by user").size(), 1u);
  EXPECT_EQ(Writes(upp_LAN).size(), 1u);
  EXPECT_EQ(Resets(upp_LAN), std::vector<std::string>{kResetQ});
  EXPECT_EQ(host_.Messages(), (std::vector<RecordingHost::Message>{{"Canceled by user", 0}}));
  EXPECT_EQ(Slot(upp_LAN, ustep_WriteConfig).State, ups_Failed);
  EXPECT_EQ(Slot(upp_LAN, ustep_Reset).State, ups_Done);
}

TEST_F(ConfigRunTest, AConfigurationIsRefusedWhileAWorkerRuns) {
  ChooseBoard(upp_LAN, 125, "J2");
  lan_board_->HoldAnswers(true);
  ASSERT_EQ(uploader_->DoConfig(upp_LAN, Record(upp_LAN, 0x1)), 3);
  EXPECT_EQ(uploader_->DoConfig(upp_LAN, Record(upp_LAN, 0x2)), -8);
  EXPECT_EQ(Matching(log_, "DoConfig refused: busy").size(), 1u);
  lan_board_->HoldAnswers(false);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();
  EXPECT_EQ(Writes(upp_LAN).size(), 1u);
}

// ---- The board secret -------------------------------------------------------------------------

class SecretLogTest : public ConfigRunTest {
 protected:
  // The devices' stream logger follows their own.
  LogCapture stream_;
};

TEST_F(SecretLogTest, APasswordReadByEveryReaderAndWrittenShowsInNoLog) {
  ASSERT_EQ(stream_.Id(), log_.Id() + 1) << "loggers must be consecutive";
  const uint32_t usb_password = kOwnNvs.Items[1];
  const uint32_t lan_password = kPartnerNvs.Items[1];
  const uint32_t usb_new = 0x0BADCAFE;
  const uint32_t lan_new = 0x0CAFEBAD;
  sim::BoardState usb = VersionState(125, "W2");
  PutNvs(usb, kOwnNvs);
  usb.hard_feature = kDynamicFeatures;
  AddUsbBoard().Core().SetState(usb);
  AddLanBoard();
  sim::BoardState lan = VersionState(125, "J2");
  PutNvs(lan, kPartnerNvs);
  lan.hard_feature = kDynamicFeatures;
  lan_core_->SetState(lan);
  sim::LinkPartners(usb_board_->Core(), *lan_core_);
  MakeUploader(CheckTiming());
  // The professional edition reads and writes the password on both sides.
  uploader_->SetProfessional(true);
  uploader_->SetLowLevelLog(true);
  SelectUsb();
  SelectLan();

  // Each board's own read and its partner's through it (both at 1.25), then the item-by-item
  // read of an older USB board.
  for (const TUp_ProcessorType side : {upp_LAN, upp_USB}) {
    ASSERT_EQ(uploader_->OpenDevice(side, false, true), 0) << log_.Dump();
    ASSERT_EQ(uploader_->GetDeviceFirmwareVersion(side), 0);
  }
  for (const TUp_ProcessorType side : {upp_LAN, upp_USB}) {
    ASSERT_EQ(uploader_->GetDeviceFlash(side), 0) << log_.Dump();
    EXPECT_EQ(uploader_->GetFlashVariables(side).Password,
              side == upp_USB ? usb_password : lan_password);
    EXPECT_EQ(uploader_->GetPartnerFlashVariables(side).Password,
              side == upp_USB ? lan_password : usb_password);
    uploader_->CloseDevice(side, true);
  }
  usb_board_->Core().UpdateState([](sim::BoardState& s) { s.version->minor = 8; });
  ASSERT_EQ(uploader_->OpenDevice(upp_USB, false, true), 0);
  ASSERT_EQ(uploader_->GetDeviceFirmwareVersion(upp_USB), 0);
  ASSERT_EQ(uploader_->GetDeviceFlash(upp_USB), 0) << log_.Dump();
  EXPECT_EQ(Matching(log_, "TQV_Uploader.ReadFlashESPAlt USB").size(), 1u);
  EXPECT_EQ(uploader_->GetFlashVariables(upp_USB).Password, usb_password);
  uploader_->CloseDevice(upp_USB, false);

  // A new password written on both sides.
  for (const TUp_ProcessorType side : {upp_USB, upp_LAN}) {
    TQV_FlashVariables r = uploader_->GetFlashVariables(side);
    r.WriteMask = 0x2;
    r.Password = side == upp_USB ? usb_new : lan_new;
    EXPECT_EQ(RunConfig(side, r), "No error") << log_.Dump();
    EXPECT_EQ(Core(side).State().NvsInteger(1), side == upp_USB ? usb_new : lan_new);
  }

  // Both logs hold the answers' dumps, the secret's values hidden.
  EXPECT_NE(stream_.Text().find("   i 1 "), std::string::npos);
  EXPECT_NE(stream_.Text().find("********"), std::string::npos);
  EXPECT_NE(log_.Text().find("NVS i 1"), std::string::npos);
  const std::string text = log_.Text() + stream_.Text();
  for (const uint32_t secret : {usb_password, lan_password, usb_new, lan_new}) {
    const std::vector<std::string> hits = LinesShowingWord(text, secret);
    EXPECT_THAT(hits, IsEmpty()) << fmt::format("{:08X}", secret);
  }
  EXPECT_GE(Matching(log_, ".NVSWriteInteger nr=1 data=********").size(), 2u);
}

}  // namespace
}  // namespace qv::test
