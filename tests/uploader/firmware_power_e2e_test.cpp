// A board whose power fails at any point of a firmware update: after every number of code
// blocks or LAN pieces, and at the unpack, the program command, while programming, at the end
// of the block transfer and at the switch. The run must fail, say so and end with nothing left
// open or running; once the power is back, a fresh run must succeed.
#include "tests/uploader/firmware_e2e_fixture.h"

namespace qv::test {
namespace {

using At = sim::PowerFail::At;

struct PowerCase {
  std::string name;
  TUp_ProcessorType side;
  bool blowed;
  sim::PowerFail fail;
};

void PrintTo(const PowerCase& c, std::ostream* os) {
  *os << c.name;
}

// Eleven code blocks, the last one short; five LAN pieces, the last one short.
constexpr size_t kUsbImageSize = 10 * 128 + 50;
constexpr size_t kUsbBlocks = 11;
constexpr size_t kLanImageSize = 4 * 1440 + 100;
constexpr size_t kLanPieces = 5;

std::vector<PowerCase> PowerCases() {
  std::vector<PowerCase> cases;
  for (const bool blowed : {false, true}) {
    const std::string kind = blowed ? "UsbBlowed" : "UsbPlain";
    for (size_t k = 0; k <= kUsbBlocks; ++k) {
      cases.push_back(
          {kind + "After" + std::to_string(k) + "Blocks", upp_USB, blowed, {At::AfterBlocks, k}});
    }
    if (blowed) cases.push_back({kind + "AtTheUnpack", upp_USB, blowed, {At::Unpack, 0}});
    cases.push_back({kind + "AtTheProgramCommand", upp_USB, blowed, {At::Program, 0}});
    cases.push_back({kind + "WhileProgramming", upp_USB, blowed, {At::Programming, 0}});
    cases.push_back({kind + "AtTheSwitch", upp_USB, blowed, {At::Switch, 0}});
  }
  for (size_t k = 0; k <= kLanPieces; ++k) {
    cases.push_back(
        {"LanAfter" + std::to_string(k) + "Pieces", upp_LAN, false, {At::AfterBlocks, k}});
  }
  cases.push_back({"LanAtTheBlockEnd", upp_LAN, false, {At::BlockEnd, 0}});
  cases.push_back({"LanAtTheProgramCommand", upp_LAN, false, {At::Program, 0}});
  cases.push_back({"LanWhileProgramming", upp_LAN, false, {At::Programming, 0}});
  cases.push_back({"LanAtTheSwitch", upp_LAN, false, {At::Switch, 0}});
  return cases;
}

class PowerFailure : public FirmwareE2E, public ::testing::WithParamInterface<PowerCase> {
 protected:
  bool FailureShown() const {
    for (const auto& m : host_.Messages()) {
      if (m.Kind == 3 || m.Kind == 4) return true;
    }
    return false;
  }
};

TEST_P(PowerFailure, FailsTheRunAndAFreshRunSucceedsOnceThePowerIsBack) {
  const PowerCase& c = GetParam();
  // The run's own waits: the fresh run after it goes through the same engine, and a board
  // coming back twice from its restarts (the blowed runs) may take more than a failing run's
  // short restart wait on a loaded machine.
  UseBoard(c.side, kOldVersion, RunTiming());
  Core(c.side).ArmPowerFail(c.fail);
  const size_t size = c.side == upp_USB ? kUsbImageSize : kLanImageSize;
  ASSERT_EQ(StartSingle(c.side, RandomImage(size, 41), c.blowed), 3);
  ASSERT_TRUE(RunToEnd()) << "the run hangs\n" << log_.Dump();

  const std::string result = ResultText(c.side);
  EXPECT_NE(result, "No error") << log_.Dump();
  EXPECT_NE(result, "") << "the worker logged no result";
  EXPECT_TRUE(FailureShown()) << ::testing::PrintToString(host_.Messages());
  EXPECT_FALSE(uploader_->GetDevice(c.side)->PortOpen());
  EXPECT_TRUE(NoRecordRunning()) << ::testing::PrintToString(uploader_->GetProgressSnapshot());
  EXPECT_FALSE(uploader_->NoInterrupt());
  EXPECT_TRUE(Core(c.side).PoweredOff()) << "the power fail never fired";

  // The power returns: the board is found and chosen again, and takes a whole new image. The
  // board is back only once its front-end has taken it off and brought it up again: the run
  // can end before the board was taken off (still plugged, still listening), and a LAN board
  // listens a moment before it answers ping.
  Core(c.side).PowerReturn();
  ASSERT_TRUE(ServiceUntil([&] { return !Core(c.side).PowerCycle(); }));
  if (c.side == upp_USB) {
    ASSERT_TRUE(usb_board_->Plugged());
    SelectUsb();
  } else {
    ASSERT_TRUE(lan_board_->Listening());
    SelectLan();
  }
  ReadVersion(c.side);
  log_.Mark();
  host_.Clear();
  const std::string image = RandomImage(size, 42);
  ASSERT_EQ(StartSingle(c.side, image, c.blowed), 3);
  ASSERT_TRUE(RunToEnd()) << log_.Dump();
  EXPECT_EQ(ResultText(c.side), "No error") << log_.Dump();
  EXPECT_EQ(sim::Sha256Hex(Core(c.side).State().image), sim::Sha256Hex(image));
}

INSTANTIATE_TEST_SUITE_P(Sweep, PowerFailure, ::testing::ValuesIn(PowerCases()),
                         [](const ::testing::TestParamInfo<PowerCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace qv::test
