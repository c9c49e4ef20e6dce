// The demo's device (what zrv2-sim --usb serves to scripts/run --simulated) through the real
// windows of the professional edition: its configuration is written back as it was read once a
// field changed, and its boards come back from the factory switch running their factory
// firmware.
#include <fmt/format.h>

#include "sim/demo_device.h"
#include "tests/ui/e2e_window_fixture.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DemoWindow : public WindowRunE2E {
 protected:
  // Both boards of the demo's device, the LAN board at its own 127.0.0.N.
  void AddDemoDevice() {
    AddLanBoard();
    const std::string ip = lan_board_->Ip();
    lan_core_->SetState(sim::DeviceBoardState("J2", ip));
    AddUsbBoard({}, fmt::format("{:08X}_{}", sim::kDeviceSerial, sim::kDeviceNick))
        .Core()
        .SetState(sim::DeviceBoardState("W2", ip));
    sim::LinkPartners(usb_board_->Core(), *lan_core_);
  }
};

TEST_F(DemoWindow, TheConfigurationIsShownAsADeviceHoldsItAndWrittenBackWithOneChange) {
  AddDemoDevice();
  WriteSettings({"Function=1", "SubFunction=2"});
  Start(kProfiTitle);
  ASSERT_TRUE(WaitForIdle());
  ASSERT_TRUE(Ctl<QRadioButton>("RbConfig")->isChecked());
  ASSERT_TRUE(Ctl<QRadioButton>("RbUSB")->isChecked());
  TConfigFormESP& dialog = windows_->ConfigFormESP;
  ASSERT_TRUE(dialog.isVisible());
  const auto text = [&dialog](const char* name) {
    return FindControl<QLineEdit>(&dialog, name)->text().toStdString();
  };
  EXPECT_EQ(text("BaudRateEdit"), "115200");
  EXPECT_EQ(text("PPIoffsetEdit"), "0");
  EXPECT_EQ(FindControl<QComboBox>(&dialog, "comboPPIInterval")->currentText().trimmed(), "1 s");
  EXPECT_EQ(text("CANTxIDEdit"), "00000181");
  EXPECT_EQ(text("CANRxIDEdit"), "00000201");
  EXPECT_EQ(text("SubnetmaskEdit"), "255.0.0.0");

  auto* mask = FindControl<QLineEdit>(&dialog, "SubnetmaskEdit");
  auto* write = FindControl<QPushButton>(&dialog, "WriteConfigBtn");
  TypeOver(mask, "255.255.0.0");
  ASSERT_TRUE(WaitFor([&] { return StartEnabled(); }));
  sim::BoardCore& board = usb_board_->Core();
  const size_t from = board.Commands().size();
  ASSERT_TRUE(Run(write));

  // The one changed item went out, nothing else; the checks found nothing to refuse.
  std::vector<std::string> writes;
  const std::vector<std::string> commands = board.Commands();
  for (size_t i = from; i < commands.size(); ++i) {
    const std::string& c = commands[i];
    if (c.size() >= 2 && c[0] == '\x85' && (c[1] == '%' || c[1] == '$')) writes.push_back(c);
  }
  EXPECT_THAT(writes,
              ElementsAre(std::string("\x85%i\x03", 4) + std::string("\xFF\xFF\x00\x00", 4)));
  EXPECT_EQ(RunEndStateOf(kUsbStateColumn, "Write config"), "Done");
  EXPECT_THAT(RedLines(), IsEmpty());
  EXPECT_THAT(boxes_, IsEmpty());
  EXPECT_EQ(mask->text(), "255.255.0.0");
  windows_.reset();
  ExpectCleanLogs();
}

TEST_F(DemoWindow, BothBoardsComeBackFromTheFactorySwitchRunningTheirFactoryFirmware) {
  AddDemoDevice();
  std::vector<std::string> settings = LanSettings();
  settings.push_back("Function=3");
  WriteSettings(settings);
  Start(kProfiTitle);
  ASSERT_TRUE(WaitForIdle());
  ASSERT_TRUE(Ctl<QRadioButton>("RbFactory")->isChecked());
  ASSERT_TRUE(Ctl<QRadioButton>("RbBoth")->isChecked());
  EXPECT_EQ(Label("LblUsbFirmwareVersion"), "W2-1.14_2025-07-21");
  EXPECT_EQ(Label("LblNetFirmwareVersion"), "J2-1.14_2025-07-21");

  ASSERT_TRUE(Run());
  EXPECT_EQ(RunEndStates(kUsbStateColumn), QStringList(3, "Done"));
  EXPECT_EQ(RunEndStates(kLanStateColumn), QStringList(3, "Done"));
  EXPECT_THAT(RedLines(), IsEmpty());
  EXPECT_THAT(boxes_, IsEmpty());
  // The re-read after the switch shows what the factory partitions run.
  EXPECT_EQ(Label("LblUsbFirmwareVersion"), "W2-1.02_2024-03-11");
  EXPECT_EQ(Label("LblNetFirmwareVersion"), "J2-1.02_2024-03-11");
  windows_.reset();
  ExpectCleanLogs();
}

}  // namespace
}  // namespace qv::test
