// The window's synchronous checks of a chosen device against the simulated boards: the
// firmware version, the configuration of the board and of its partner, the partner's name,
// whether both sides are one device and the users connected to it.
#include <optional>

#include "sim/esp_report.h"
#include "tests/uploader/engine_e2e_fixture.h"

namespace qv::test {
namespace {

using Kind = RecordingHost::CallKind;
using ::testing::IsEmpty;

class CheckE2E : public EngineE2E {
 protected:
  // One board on the side with the state, the uploader, the side selected and open as the
  // window opens it for its checks (no tools mode, errors reported).
  void OpenOneBoard(TUp_ProcessorType side, const sim::BoardState& state,
                    const sim::BoardIdentity& lan_identity = {}) {
    if (side == upp_USB) {
      AddUsbBoard().Core().SetState(state);
    } else {
      AddLanBoard({}, lan_identity);
      lan_core_->SetState(state);
    }
    MakeUploader();
    if (side == upp_USB) {
      SelectUsb();
    } else {
      SelectLan();
    }
    ASSERT_EQ(uploader_->OpenDevice(side, false, true), 0) << log_.Dump();
  }

  sim::BoardCore& Core(TUp_ProcessorType side) {
    return side == upp_USB ? usb_board_->Core() : *lan_core_;
  }

  std::vector<RecordingHost::Message> MessagesOfKind(int kind) const {
    std::vector<RecordingHost::Message> out;
    for (const auto& m : host_.Messages()) {
      if (m.Kind == kind) out.push_back(m);
    }
    return out;
  }
};

// ---- Firmware version ------------------------------------------------------------------------

class SideTest : public CheckE2E, public ::testing::WithParamInterface<TUp_ProcessorType> {};

std::string SideName(const ::testing::TestParamInfo<TUp_ProcessorType>& info) {
  return TargetText(info.param);
}

TEST_P(SideTest, TheVersionReportFillsTheSidesVersion) {
  const TUp_ProcessorType side = GetParam();
  {
    sim::BoardState state = VersionState(125, side == upp_USB ? "W2" : "J2");
    if (side == upp_LAN) state.version->ip = "192.168.1.20";
    OpenOneBoard(side, state);
    ASSERT_EQ(uploader_->GetDeviceFirmwareVersion(side), 0) << log_.Dump();

    const TUp_VersionInfo v = uploader_->GetVersionInfo(side);
    const std::string fw = side == upp_USB ? "W2-1.25_2025-07-21" : "J2-1.25_2025-07-21";
    EXPECT_EQ(v.Major, 1);
    EXPECT_EQ(v.Minor, 25);
    EXPECT_EQ(uploader_->GetFirmwareVersionNumber(side), 125);
    EXPECT_EQ(v.DateText, "2025-07-21");
    EXPECT_EQ(v.FirmwareText, fw);
    EXPECT_EQ(v.HardwareText, "221117.01");
    EXPECT_EQ(v.VariantText, "ZRV2");
    EXPECT_EQ(v.IPText, side == upp_USB ? "-" : "192.168.1.20");
    EXPECT_EQ(v.SerialNumber, 0x1A2B3C4D);
    ASSERT_GE(v.VersionText.size(), 4u);
    EXPECT_EQ(v.VersionText.substr(0, 4), "ZRV2") << v.VersionText;
    EXPECT_NE(v.VersionText.find(fw), std::string::npos) << v.VersionText;
    EXPECT_EQ(host_.Messages(),
              (std::vector<RecordingHost::Message>{
                  {"Firmware version: " + v.VersionText, side == upp_USB ? 7 : 8}}));
    EXPECT_EQ(Slot(side, ustep_ReadVersion).State, ups_Done);
    EXPECT_EQ(Slot(side, ustep_ReadVersion).Total, 100);
    EXPECT_EQ(Matching(log_, "TQV_Uploader.GetDeviceFirmwareVersion Device=").size(), 1u);
    EXPECT_EQ(Matching(log_, TargetText(side) + ": Reading firmware version...").size(), 1u);
    uploader_->CloseDevice(side, false);
  }
}

INSTANTIATE_TEST_SUITE_P(Board, SideTest, ::testing::Values(upp_USB, upp_LAN), SideName);

struct VersionFailure {
  const char* name;
  TUp_ProcessorType side;
  // What the board does on the request of its version report.
  sim::CommandAnswer answer;
  int32_t result;
  std::optional<RecordingHost::Message> message;  // the one message shown, <side> replaced
  bool clock_flag;
  uint64_t lan_silence_ms = 0;  // the LAN device's no-data limit (0: as it is)
};

void PrintTo(const VersionFailure& c, std::ostream* os) {
  *os << c.name;
}

class VersionFailureTest : public CheckE2E, public ::testing::WithParamInterface<VersionFailure> {};

const sim::EspReport kTooManyUsers =
    sim::EspTextReport(sim::kEspMessage, 0x7FFA, "Too many users", 1);
const sim::EspReport kClockError =
    sim::EspTextReport(sim::kEspMessage, 0x7FF9, "Reference clock error", 1);
const sim::EspReport kDebugLine = sim::EspTextReport(sim::kEspDebug, 0, "debug", 1);

// Over USB the board's version report completes the registration, so nothing can come before
// it there; these records come first over the LAN.
TEST_P(VersionFailureTest, EndsWithItsCodeAndMessage) {
  const VersionFailure& c = GetParam();
  if (c.side == upp_USB) {
    AddUsbBoard().Core().SetState(VersionState(125, "W2"));
    usb_board_->Core().SetAnswer(sim::kVersionAnswer, c.answer);
  } else {
    AddLanBoard();
    lan_core_->SetState(VersionState(125, "J2"));
    lan_core_->SetAnswer(sim::kVersionAnswer, c.answer);
  }
  MakeUploader();
  if (c.side == upp_USB) {
    SelectUsb();
  } else {
    SelectLan();
    if (c.lan_silence_ms != 0) {
      TQV_LanTimings t = FastLanTimings();
      t.ReceiveSilenceMs = c.lan_silence_ms;
      lan_device_->SetTimings(t);
    }
  }
  ASSERT_EQ(uploader_->OpenDevice(c.side, false, true), 0) << log_.Dump();
  host_.Clear();

  EXPECT_EQ(uploader_->GetDeviceFirmwareVersion(c.side), c.result) << log_.Dump();
  if (c.result == 0) {
    const auto messages = host_.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Text.rfind("Firmware version: ", 0), 0u) << messages[0].Text;
    EXPECT_EQ(messages[0].Kind, c.side == upp_USB ? 7 : 8);
  } else if (c.message) {
    std::string text = c.message->Text;
    if (text.rfind("<side>", 0) == 0) text.replace(0, 6, TargetText(c.side));
    EXPECT_EQ(host_.Messages(), (std::vector<RecordingHost::Message>{{text, c.message->Kind}}));
  } else {
    EXPECT_THAT(host_.Messages(), IsEmpty());
  }
  EXPECT_EQ(uploader_->GetDevice(c.side)->ReferenceClockError(), c.clock_flag);
  EXPECT_EQ(Slot(c.side, ustep_ReadVersion).State, c.result == 0 ? ups_Done : ups_Failed);
  EXPECT_EQ(uploader_->GetVersionInfo(c.side).VersionText.empty(), c.result != 0);
}

const sim::CommandAnswer kSilent{.none = true};
const std::string kTimeoutText = "<side>: Reading firmware failed: Timeout";
const std::string kNoDataText =
    "Device does not send measurement data: Please check measurement hardware!";

INSTANTIATE_TEST_SUITE_P(
    Board, VersionFailureTest,
    ::testing::Values(
        VersionFailure{"LanTooManyUsers", upp_LAN, {.before = {kTooManyUsers}}, -17, {}, false},
        // The clock error is remembered, but the version that follows counts.
        VersionFailure{"LanClockErrorThenVersion", upp_LAN, {.before = {kClockError}}, 0, {}, true},
        VersionFailure{"LanClockErrorWithoutVersion",
                       upp_LAN,
                       {.none = true, .before = {kClockError}},
                       -19,
                       RecordingHost::Message{"Reference clock error", 3},
                       true},
        VersionFailure{"UsbSilent", upp_USB, kSilent, -10, RecordingHost::Message{kTimeoutText, 3},
                       false},
        VersionFailure{"LanSilent", upp_LAN, kSilent, -10, RecordingHost::Message{kTimeoutText, 3},
                       false},
        // Data came, then none for longer than the device allows: its hardware fault.
        VersionFailure{"LanNoDataAfterALine",
                       upp_LAN,
                       {.none = true, .before = {kDebugLine}},
                       -20,
                       RecordingHost::Message{kNoDataText, 3},
                       false,
                       100}),
    [](const ::testing::TestParamInfo<VersionFailure>& info) { return info.param.name; });

TEST_F(CheckE2E, AColdfireBoardIsNoZrv2Device) {
  sim::BoardIdentity coldfire;
  coldfire.kind = sim::BoardKind::Coldfire;
  AddLanBoard({}, coldfire);
  lan_board_->SetStreamIntervalMs(20);
  MakeUploader();
  SelectLan();
  ASSERT_EQ(uploader_->OpenDevice(upp_LAN, false, true), 0) << log_.Dump();
  ASSERT_TRUE(Eventually([&] { return lan_device_->PeerType() == QV_Peer_Coldfire; }));
  host_.Clear();

  EXPECT_EQ(uploader_->GetDeviceFirmwareVersion(upp_LAN), -8);
  EXPECT_EQ(
      host_.Messages(),
      (std::vector<RecordingHost::Message>{{lan_board_->Ip() + " is not an ZRV2 device", 4}}));
  EXPECT_EQ(uploader_->GetFirmwareVersionNumber(upp_LAN), -1);
}

// ---- The window's events during a check -----------------------------------------------------

TEST_F(CheckE2E, WhileACheckLetsTheWindowHandleEventsChangesStartsAndChecksAreRefused) {
  AddUsbBoard().Core().SetState(VersionState(125, "W2"));
  usb_board_->Core().SetAnswer(sim::kVersionAnswer, kSilent);
  MakeUploader();
  SelectUsb();
  ASSERT_EQ(uploader_->OpenDevice(upp_USB, false, true), 0);
  TQV_BaseDevice* device = uploader_->GetDevice(upp_USB);
  std::vector<int32_t> inner;
  host_.SetOnProcessEvents([&] {
    if (!inner.empty()) return;
    inner.push_back(uploader_->EnumUsbDevices(true));
    uploader_->SetUsbDevice(nullptr);
    inner.push_back(uploader_->DoFactoryPartition(upp_USB));
    inner.push_back(uploader_->GetDeviceFirmwareVersion(upp_USB));
    // The user's cancel is what the events are handled for.
    uploader_->SetCancelUpdate();
  });

  EXPECT_EQ(uploader_->GetDeviceFirmwareVersion(upp_USB), 1);
  EXPECT_EQ(inner, (std::vector<int32_t>{1, -8, -8}));
  EXPECT_EQ(uploader_->GetDevice(upp_USB), device);
  EXPECT_FALSE(uploader_->GetThreadRunning());
  for (const char* operation :
       {"EnumUsbDevices", "SetUsbDevice", "DoFactoryPartition", "GetDeviceFirmwareVersion"}) {
    EXPECT_EQ(Matching(log_, std::string(operation) + " refused: busy").size(), 1u) << operation;
  }
  EXPECT_EQ(host_.Messages(), (std::vector<RecordingHost::Message>{{"Canceled by user", 0}}));
  for (const auto& call : host_.Calls(Kind::ProcessPendingEvents)) EXPECT_TRUE(call.OnGuiThread);

  // Once the check is over, the next one runs.
  host_.SetOnProcessEvents({});
  EXPECT_EQ(uploader_->GetDeviceFirmwareVersion(upp_USB), -10);
  EXPECT_GE(host_.Calls(Kind::ProcessPendingEvents).size(), 2u);
}

}  // namespace
}  // namespace qv::test
