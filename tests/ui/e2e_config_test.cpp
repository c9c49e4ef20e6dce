// The configuration run through the main window and the configuration dialog against the
// simulated boards: a changed subnet mask written from the dialog's write button, over USB in
// the standard edition and over the LAN in the professional edition.
#include "tests/ui/e2e_window_fixture.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string LE32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

struct ConfigCase {
  const char* name;
  const char* title;
  TUp_ProcessorType side;
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigWindow : public WindowRunE2E, public ::testing::WithParamInterface<ConfigCase> {
 protected:
  sim::BoardCore& Core(TUp_ProcessorType side) {
    return side == upp_USB ? usb_board_->Core() : *lan_core_;
  }
  // The NVS commands (store, erase all) the board took from the count given on.
  std::vector<std::string> NvsWrites(TUp_ProcessorType side, size_t from) {
    std::vector<std::string> out;
    const std::vector<std::string> commands = Core(side).Commands();
    for (size_t i = from; i < commands.size(); ++i) {
      const std::string& c = commands[i];
      if (c.size() >= 2 && c[0] == '\x85' && (c[1] == '%' || c[1] == '$')) out.push_back(c);
    }
    return out;
  }
};

TEST_P(ConfigWindow, AChangedSubnetMaskIsWrittenAsItsOneItemAndShownAfterTheRestart) {
  const ConfigCase& c = GetParam();
  const bool lan = c.side == upp_LAN;
  AddDevice(true, lan);
  WriteSettings(lan ? LanSettings() : std::vector<std::string>{});
  Start(c.title);
  ASSERT_TRUE(WaitForIdle());

  // The configuration function; outside the professional edition it goes over USB by itself.
  Click("RbConfig");
  ASSERT_TRUE(WaitForIdle());
  if (lan) {
    Click("RbLAN");
    ASSERT_TRUE(WaitForIdle());
  }
  EXPECT_TRUE(Ctl<QRadioButton>(lan ? "RbLAN" : "RbUSB")->isChecked());
  TConfigFormESP& dialog = windows_->ConfigFormESP;
  ASSERT_TRUE(dialog.isVisible());
  EXPECT_THAT(dialog.windowTitle().toStdString(), ::testing::HasSubstr(lan ? " - LAN" : " - USB"));
  auto* mask = FindControl<QLineEdit>(&dialog, "SubnetmaskEdit");
  auto* write = FindControl<QPushButton>(&dialog, "WriteConfigBtn");
  EXPECT_EQ(mask->text(), "255.255.255.0");
  // Nothing changed yet: nothing to write.
  EXPECT_FALSE(write->isEnabled());
  EXPECT_FALSE(StartEnabled());

  TypeOver(mask, "255.255.0.0");
  EXPECT_TRUE(write->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return StartEnabled(); }));
  const size_t from = Core(c.side).Commands().size();
  ASSERT_TRUE(Run(write));

  // One write of item 3, the mask's first octet in the least significant byte.
  EXPECT_THAT(NvsWrites(c.side, from),
              ElementsAre(std::string("\x85%i\x03", 4) + LE32(0x0000FFFF)));
  EXPECT_EQ(Core(c.side).State().NvsInteger(3), 0x0000FFFFu);
  EXPECT_EQ(Core(c.side).Restarts(), 1);
  const int column = lan ? kLanStateColumn : kUsbStateColumn;
  EXPECT_EQ(Captions(), (QStringList{"Read version", "Read config", "Write config", "Reset"}));
  EXPECT_EQ(RunEndStateOf(column, "Write config"), "Done");
  EXPECT_EQ(RunEndStateOf(column, "Reset"), "Done");
  // "Write config" no longer shows once the board is read again: the run says it.
  EXPECT_THAT(ListLines(),
              ::testing::Contains(QString(lan ? "LAN: " : "USB: ") + "Configuration written"));
  EXPECT_THAT(RedLines(), IsEmpty());
  EXPECT_THAT(boxes_, IsEmpty());
  // The board was read again after the write: the mask item among the reads.
  const std::vector<std::string> commands = Core(c.side).Commands();
  const auto written = std::find_if(commands.begin() + static_cast<std::ptrdiff_t>(from),
                                    commands.end(), [](const std::string& command) {
                                      return command.rfind(std::string("\x85%i\x03", 4), 0) == 0;
                                    });
  ASSERT_NE(written, commands.end());
  EXPECT_NE(std::find(written, commands.end(),
                      std::string("\x85"
                                  "Ei\x03",
                                  4)),
            commands.end());
  // The dialog shows what the board holds after its restart; nothing is changed, so neither
  // the dialog nor Start writes again until a field changes.
  EXPECT_EQ(mask->text(), "255.255.0.0");
  EXPECT_FALSE(write->isEnabled());
  EXPECT_FALSE(StartEnabled());
  TypeOver(mask, "255.255.255.0");
  EXPECT_TRUE(write->isEnabled());
  EXPECT_TRUE(WaitFor([&] { return StartEnabled(); }));

  windows_.reset();
  ExpectCleanLogs();
}

INSTANTIATE_TEST_SUITE_P(Window, ConfigWindow,
                         ::testing::Values(ConfigCase{"UsbStandard", kStandardTitle, upp_USB},
                                           ConfigCase{"LanProfessional", kProfiTitle, upp_LAN}),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace qv::test
