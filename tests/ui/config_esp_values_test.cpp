// The ESP configuration window's checks and the record it builds: what a configuration run
// would send, bit by bit.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <functional>
#include <random>
#include <string>

#include "devicelib/text_utils.h"
#include "tests/ui/config_test_aids.h"

namespace qv {
namespace {

using test::IsRed;
using test::Retype;

// Fixture for the checks and the built record. Each test begins with the same read configuration
// shown, so an expected message or write mask covers only what the test itself changed.
class EspValuesTest : public test::EspWindowTest {
 protected:
  void SetUp() override { form_.SetConfig(test::ReadConfig()); }
};

// ---- CheckInvalidInputs ---------------------------------------------------------------------

TEST_F(EspValuesTest, TheChecksJudgeEachInputAsTheBoardNeedsIt) {
  // One input and the text the checks must return for it; an empty message means the input is
  // accepted. The change is stored as a function because it may run only after the configuration
  // has been shown afresh.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string message;
  };
  // Sets interval and offset together, since the offset's limit depends on the chosen interval.
  // Setting the index by code does not emit Qt's activated signal, so only the values change.
  auto ppi = [this](int index, const char* offset) {
    List("comboPPIInterval")->setCurrentIndex(index);
    Edit("PPIoffsetEdit")->setText(offset);
  };
  // Text set by code passes neither key filter nor validator, which is how these cases get values
  // into an edit that typing would refuse.
  auto text = [this](const char* edit, const char* value) { Edit(edit)->setText(value); };
  // The offset must stay below the interval: index 9 is 1000 ms, so 999 passes and 1000 fails. The
  // 20 s interval ends earlier, at 19998. In the start byte the high digit may reach 5 and the low
  // digit D, so 5D passes while 6D and 5E fail; 7F is accepted as a value of its own.
  const Case cases[] = {
      {"as shown", [] {}, ""},
      {"offset below the interval", [&] { ppi(9, "999"); }, ""},
      {"offset at the interval", [&] { ppi(9, "1000"); }, "PPI offset too large"},
      {"no PPI with offset 1", [&] { ppi(0, "1"); }, "PPI offset too large"},
      {"no PPI with offset 0", [&] { ppi(0, "0"); }, ""},
      {"20 s with 19998", [&] { ppi(13, "19998"); }, ""},
      {"20 s with 19999", [&] { ppi(13, "19999"); }, "PPI offset too large"},
      {"no interval chosen", [&] { ppi(-1, "19998"); }, ""},
      {"offset pasted negative", [&] { ppi(9, "-5"); }, "Invalid input PPI offset: -5"},
      {"offset missing", [&] { ppi(9, ""); }, "Missing input PPI offset"},
      {"start byte 7F", [&] { text("HardFeature24_31Edit", "7F"); }, ""},
      {"start byte 5D", [&] { text("HardFeature24_31Edit", "5D"); }, ""},
      {"start byte 6D", [&] { text("HardFeature24_31Edit", "6D"); },
       "Invalid input ZRV Mode/Interval: 6D"},
      {"start byte 5E", [&] { text("HardFeature24_31Edit", "5E"); },
       "Invalid input ZRV Mode/Interval: 5E"},
      {"start byte 100", [&] { text("HardFeature24_31Edit", "100"); },
       "Invalid input ZRV Mode/Interval: 100"},
      {"start byte missing", [&] { text("HardFeature24_31Edit", ""); },
       "Missing input ZRV Mode/Interval"},
      {"feature word 10000", [&] { text("HardFeature8_23Edit", "10000"); },
       "Invalid input HardFeature32: 10000"},
      {"baud 115250 with Serial",
       [&] {
         // The baud rate is judged only while the Serial box is ticked; the row without Serial
         // accepts the same 115250, which is no multiple of 100.
         Box("Cb_0x08")->setChecked(true);
         text("BaudRateEdit", "115250");
       },
       "Invalid input Baud rate: 115250"},
      {"baud 115250 without Serial", [&] { text("BaudRateEdit", "115250"); }, ""},
      {"baud negative with Serial",
       [&] {
         Box("Cb_0x08")->setChecked(true);
         text("BaudRateEdit", "-100");
       },
       "Invalid input Baud rate: -100"},
      {"9 hex digits", [&] { text("CANRxIDEdit", "123456789"); },
       "Invalid input CAN Receive ID: 123456789"},
      {"transmit ID missing", [&] { text("CANTxIDEdit", ""); }, "Missing input CAN Transmit ID"},
      {"8 hex digits of either case", [&] { text("CustomerEdit", "fFfF0000"); }, ""},
      {"password no hex", [&] { text("PasswordEdit", "13572468X"); },
       "Invalid input Password: ********"},
      {"password missing", [&] { text("PasswordEdit", ""); }, "Missing input Password"},
      {"subnet mask octet 256", [&] { text("SubnetmaskEdit", "255.255.256.0"); },
       "Invalid input Subnetmask: 255.255.256.0"},
      {"gateway missing", [&] { text("GatewayEdit", ""); }, "Missing input Standard gateway"},
      {"NVS-Int9 no hex", [&] { text("NVSInt9Edit", "-1"); }, "Invalid input NVS-Int9: -1"},
      {"serial label empty", [&] { Label("LabelSerialNumber")->clear(); },
       "Invalid input Serial number: "},
  };
  for (const Case& c : cases) {
    // Shows the configuration again before each change, so no text or tick of the previous case
    // can add a second message.
    form_.SetConfig(test::ReadConfig());
    c.change();
    EXPECT_EQ(form_.CheckInvalidInputs(), c.message) << c.what;
  }
  // 20000 is too large whatever the interval.
  for (int index = -1; index < 14; ++index) {
    // The loop starts at -1, no interval chosen, where the table above still accepts 19998.
    form_.SetConfig(test::ReadConfig());
    ppi(index, "20000");
    EXPECT_EQ(form_.CheckInvalidInputs(), "PPI offset too large") << index;
  }
}

TEST_F(EspValuesTest, ThePasswordIsCheckedOnlyOnASideWhereItWasRead) {
  TQV_FlashVariables c = test::ReadConfig();
  // WritePassword false stands for a side that did not deliver the password. The edit is then
  // empty and disabled, and its emptiness must not be reported as a missing input.
  c.WritePassword = false;
  form_.SetConfig(c);
  EXPECT_FALSE(Edit("PasswordEdit")->isEnabled());
  EXPECT_EQ(Edit("PasswordEdit")->text(), "");
  EXPECT_EQ(form_.CheckInvalidInputs(), "");
}

TEST_F(EspValuesTest, ProblemsAreJoinedAndTheFirstControlGetsTheFocus) {
  Edit("IpAddressEdit")->clear();
  Box("Cb_0x08")->setChecked(true);
  // A valid multiple of 100, so that ticking Serial does not bring a baud rate message of its own
  // into the expected text.
  Edit("BaudRateEdit")->setText("115200");
  Box("Cb_0x20")->setChecked(true);
  ASSERT_TRUE(Radio("RbStaticIP")->isChecked());  // Qt does not focus a disabled edit
  // Puts the focus on an edit without a problem, so the later focus check proves that the checks
  // moved it.
  Edit("CustomerEdit")->setFocus();
  EXPECT_EQ(form_.CheckInvalidInputs(),
            "Missing input IP address, Serial and CAN must not be set at the same time");
  // With several problems the focus goes to the control of the first one reported, here the
  // address and not the Serial or CAN box.
  EXPECT_EQ(form_.focusWidget(), Edit("IpAddressEdit"));
  EXPECT_EQ(log_.Plain("TConfigFormESP.CheckInvalidInputs=Missing input IP address, Serial"), 1)
      << log_.Dump();
}

TEST_F(EspValuesTest, AllElevenProblemsComeInTheirOrder) {
  Label("LabelSerialNumber")->setText("S");
  // One bad text for each edit, empty ones giving "Missing" and the others "Invalid". The password
  // is reported as asterisks, so what was typed does not appear in the message.
  const std::pair<const char*, const char*> texts[] = {
      {"PasswordEdit", "P"},        {"IpAddressEdit", "1"},       {"SubnetmaskEdit", ""},
      {"GatewayEdit", "1.2.3"},     {"CANRxIDEdit", "R"},         {"CANTxIDEdit", "T"},
      {"HardFeature8_23Edit", "H"}, {"HardFeature24_31Edit", ""}, {"BaudRateEdit", "12"},
      {"CustomerEdit", "Q"},        {"NVSInt9Edit", "N"},         {"PPIoffsetEdit", "O"},
  };
  for (const auto& [edit, text] : texts) Edit(edit)->setText(text);
  // Serial must be on for the baud rate to be judged, and together with CAN it adds the conflict
  // message. The NVS-Int9 text is still judged here, although GetConfig does not read it while
  // Serial is on.
  Box("Cb_0x08")->setChecked(true);
  Box("Cb_0x20")->setChecked(true);
  EXPECT_EQ(form_.CheckInvalidInputs(),
            "Invalid input Serial number: S, Invalid input Password: ********, "
            "Invalid input IP address: 1, Missing input Subnetmask, "
            "Invalid input Standard gateway: 1.2.3, Invalid input CAN Receive ID: R, "
            "Invalid input CAN Transmit ID: T, Serial and CAN must not be set at the same time, "
            "Invalid input HardFeature32: H, Missing input ZRV Mode/Interval, "
            "Invalid input Baud rate: 12, Invalid input Customer ID: Q, "
            "Invalid input NVS-Int9: N, Invalid input PPI offset: O");
}

TEST_F(EspValuesTest, ClearAllSkipsTheChecks) {
  QTest::mouseClick(Button("ClearBtn"), Qt::LeftButton);
  // This text would be refused in a normal run; after "Clear configuration" the checks return
  // early with an empty message.
  Edit("IpAddressEdit")->setText("nonsense");
  log_.Mark();
  EXPECT_EQ(form_.CheckInvalidInputs(), "");
  EXPECT_EQ(log_.Plain("TConfigFormESP.CheckInvalidInputs -> clear all"), 1) << log_.Dump();
  // The line that carries the result of the checks must be absent, which shows that they were left
  // before judging anything.
  EXPECT_EQ(log_.Plain("TConfigFormESP.CheckInvalidInputs="), 0) << log_.Dump();
}

// ---- GetConfig ------------------------------------------------------------------------------

// The PPI intervals in milliseconds by index.
constexpr uint32_t kIntervalMs[] = {1,   2,   5,    10,   20,   50,    100,
                                    200, 500, 1000, 2000, 5000, 10000, 20000};

// Random configurations as a read leaves them, which the checks accept and which need no
// replacement of nick name or baud rate.
TQV_FlashVariables RandomConfig(std::mt19937& rng) {
  // Draws from lo to hi with both ends included, so the upper bounds below are the largest values
  // wanted and not one past them.
  auto draw = [&](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  TQV_FlashVariables c;
  c.Init();
  c.Valid = true;
  // About half of the configurations come without a password; for those c.Password stays as Init
  // left it, and the window must hand it back unchanged.
  c.WritePassword = draw(0, 1) == 1;
  c.SerialNumber = static_cast<int32_t>(draw(0, 0xFFFFFFFF));
  if (c.WritePassword) c.Password = draw(0, 0xFFFFFFFF);
  // Derives the number from the text, so both forms of an address agree as they must when the
  // record is compared item by item.
  auto address = [&](std::string& text, uint32_t& value) {
    text = std::to_string(draw(0, 255)) + "." + std::to_string(draw(0, 255)) + "." +
           std::to_string(draw(0, 255)) + "." + std::to_string(draw(0, 255));
    value = StrToIP(text);
  };
  address(c.IPAddress, c.IPAddressValue);
  address(c.Subnetmask, c.SubnetmaskValue);
  address(c.Gateway, c.GatewayValue);
  // 0xFF is left out because the window shows such a switch byte as no switch at all, and the
  // record would then differ from what was read.
  uint32_t switches = draw(0, 0xFE);
  // The checks refuse Serial together with CAN, so CAN is dropped when both were drawn: 0x2D
  // becomes 0x0D.
  if ((switches & 0x08) && (switches & 0x20)) switches &= ~0x20u;
  // Roughly one in ten start bytes is 0 and about as many are 127, the two special values. The
  // rest combine a mode of 0 to 5 with an interval of 0 to 13, for example 5 and 13 to 0x5D.
  const uint32_t start = draw(0, 9) == 0   ? 0
                         : draw(0, 9) == 0 ? 127
                                           : draw(0, 5) << 4 | draw(0, 13);
  // Start byte on top, the 16-bit word in the middle, switches at the bottom: 0x23, 0x0123 and
  // 0x45 give 0x23012345.
  c.HardFeature32 = start << 24 | draw(0, 0xFFFF) << 8 | switches;
  // Keeps the lower 16 bits, 0x2345 in that example. The built record carries only the switch byte
  // of it, 0x45, which is why later comparisons mask with 0xFF.
  c.HardFeature = static_cast<uint16_t>(c.HardFeature32);
  c.CANRxID = draw(0, 0xFFFFFFFF);
  c.CANTxID = draw(0, 0xFFFFFFFF);
  static const char kNickChars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";
  // One to 40 characters: an empty name would be replaced by the default, and 40 is the longest a
  // nick may be. The index ends at 62 because the table has 63 characters before its terminating
  // zero.
  const uint32_t nick_length = draw(1, 40);
  for (uint32_t i = 0; i < nick_length; ++i) c.NickName += kNickChars[draw(0, 62)];
  // SetConfig replaces certain names beginning with "a", such as "a0123456789", by the default;
  // that would mark the window as modified before any edit.
  if (c.NickName[0] == 'a') c.NickName[0] = 'b';
  c.Customer = draw(0, 0xFFFFFFFF);
  // Zero is avoided because with Serial on it is replaced by 115200 baud. The upper end is
  // 21474835, whose hundredfold, 2147483500, still fits a signed 32-bit number.
  c.ReservedInt9 = draw(1, (1u << 31) / 100 - 1);
  const uint32_t string_length = draw(0, 20);
  // Codes 32 to 126 are the printable ASCII characters, blank included.
  for (uint32_t i = 0; i < string_length; ++i)
    c.ReservedString1 += static_cast<char>(draw(32, 126));
  const uint32_t index = draw(0, 13);
  // Stays within what the checks accept: 0 without PPI, at most 999 for the 1000 ms interval, and
  // at most 19998 for 20000 ms, because the minimum there is 19999 and one is taken off.
  const uint32_t offset = index == 0 ? 0 : draw(0, std::min(kIntervalMs[index], 19999u) - 1);
  // Interval index from bit 16, user flag in bit 15, offset below it. Index 9 with the flag and
  // offset 300 gives 0x9812C; the largest offset, 19998, stays clear of bit 15.
  c.PPI = index << 16 | draw(0, 1) << 15 | offset;
  c.FPGA = draw(0, 0xFFFFFFFF);
  c.i12 = draw(0, 0xFFFFFFFF);
  c.i13 = draw(0, 0xFFFFFFFF);
  c.i14 = draw(0, 0xFFFFFFFF);
  c.i15 = draw(0, 0xFFFFFFFF);
  return c;
}

// Items of the shown record that a run would send unchanged.
void ExpectItemsKept(const TQV_FlashVariables& r, const TQV_FlashVariables& c) {
  EXPECT_EQ(r.SerialNumber, c.SerialNumber);
  EXPECT_EQ(r.Password, c.Password);
  EXPECT_EQ(r.WritePassword, c.WritePassword);
  EXPECT_EQ(r.IPAddress, c.IPAddress);
  EXPECT_EQ(r.IPAddressValue, c.IPAddressValue);
  EXPECT_EQ(r.Subnetmask, c.Subnetmask);
  EXPECT_EQ(r.SubnetmaskValue, c.SubnetmaskValue);
  EXPECT_EQ(r.Gateway, c.Gateway);
  EXPECT_EQ(r.GatewayValue, c.GatewayValue);
  EXPECT_EQ(r.HardFeature32, c.HardFeature32);
  // The record's HardFeature holds the eight switches alone; the upper byte that was read is not
  // given back here.
  EXPECT_EQ(r.HardFeature, c.HardFeature & 0xFF);
  EXPECT_EQ(r.CANRxID, c.CANRxID);
  EXPECT_EQ(r.CANTxID, c.CANTxID);
  EXPECT_EQ(r.NickName, c.NickName);
  EXPECT_EQ(r.Customer, c.Customer);
  EXPECT_EQ(r.ReservedInt9, c.ReservedInt9);
  EXPECT_EQ(r.ReservedString1, c.ReservedString1);
  EXPECT_EQ(r.PPI, c.PPI);
  EXPECT_EQ(r.FPGA, c.FPGA);
  EXPECT_EQ(r.i12, c.i12);
  EXPECT_EQ(r.i13, c.i13);
  EXPECT_EQ(r.i14, c.i14);
  EXPECT_EQ(r.i15, c.i15);
  EXPECT_TRUE(r.Valid);
  EXPECT_FALSE(r.ClearAll);
}

TEST_F(EspValuesTest, AnUneditedConfigurationGivesBackEveryItemAndNothingToWrite) {
  // The fixed seed draws the same configurations again with the same standard library, so the
  // index in the trace is enough to find a failing one.
  std::mt19937 rng(2207);
  for (int i = 0; i < 200; ++i) {
    const TQV_FlashVariables c = RandomConfig(rng);
    // Alternates the sides because the nick is taken from the host name edit on LAN and from the
    // nick name edit on USB; both ways must give it back.
    form_.UpdateCaption("ZRV2", i % 2 ? upp_LAN : upp_USB);
    form_.SetConfig(c);
    SCOPED_TRACE(i);
    // Checked before the record is built, since building a record without changes clears the
    // modified flag itself and would hide a wrong one.
    ASSERT_FALSE(form_.IsModified());
    ASSERT_EQ(form_.CheckInvalidInputs(), "");
    const TQV_FlashVariables r = Built();
    EXPECT_EQ(r.WriteMask, 0u);
    ExpectItemsKept(r, c);
    // The byte-reversed copies a run may send.
    EXPECT_EQ(r.SerialNumberBE, SwapBytes32(static_cast<uint32_t>(c.SerialNumber)));
    EXPECT_EQ(r.IPAddressBE, SwapBytes32(c.IPAddressValue));
    EXPECT_EQ(r.CANRxIDBE, SwapBytes32(c.CANRxID));
    // Two bytes change places, so switches 0x45 become 0x4500.
    EXPECT_EQ(r.HardFeatureBE, SwapBytes16(c.HardFeature & 0xFF));
    // The record always asks for port 1024, which is 0x0400; with its bytes reversed that is
    // 0x0004.
    EXPECT_EQ(r.PortBE, 4);
    // Ends at the first configuration with a failure, so one broken item is not reported up to 200
    // times.
    if (HasFailure()) break;
  }
}

TEST_F(EspValuesTest, EachChangedControlSetsExactlyItsBit) {
  // A change made by the user, the exact mask expected, and optionally a function that alters the
  // configuration before it is shown. Without one the member is empty and tests as false.
  struct Case {
    const char* what;
    std::function<void()> change;
    uint32_t mask;
    std::function<void(TQV_FlashVariables&)> shown = {};
  };
  // A bit stands for a difference in value, not for an edit being touched: the address with
  // leading zeros gives 0. The lists and the start condition radio at the end also give 0, as
  // picking there leaves the built hardware word as shown. Port 23 gives 0x200 without any edit,
  // because the record asks for 1024.
  const Case cases[] = {
      {"serial number", [&] { Label("LabelSerialNumber")->setText("00C0FFEF"); }, 0x1},
      {"password", [&] { Retype(Edit("PasswordEdit"), "13572469"); }, 0x2},
      {"IP address", [&] { Retype(Edit("IpAddressEdit"), "192.168.10.21"); }, 0x4},
      // The same address: nothing to write.
      {"IP address with leading zeros", [&] { Retype(Edit("IpAddressEdit"), "192.168.010.020"); },
       0},
      {"subnet mask", [&] { Retype(Edit("SubnetmaskEdit"), "255.255.0.0"); }, 0x8},
      {"gateway", [&] { Retype(Edit("GatewayEdit"), "192.168.10.2"); }, 0x10},
      {"feature word", [&] { Retype(Edit("HardFeature8_23Edit"), "0124"); }, 0x20},
      {"start byte", [&] { Retype(Edit("HardFeature24_31Edit"), "24"); }, 0x20},
      {"feature switch", [&] { Box("Cb_0x01")->click(); }, 0x20},
      {"static IP radio", [&] { Radio("RbDynamicIP")->click(); }, 0x20},
      {"receive ID", [&] { Retype(Edit("CANRxIDEdit"), "124"); }, 0x40},
      {"receive extended", [&] { Box("cbCANRxExtended")->click(); }, 0x40},
      {"transmit ID", [&] { Retype(Edit("CANTxIDEdit"), "457"); }, 0x80},
      {"transmit extended", [&] { Box("cbCANTxExtended")->click(); }, 0x80},
      {"USB nick name", [&] { Retype(Edit("NickNameEdit"), "Bench2"); }, 0x100},
      {"host name on the USB side", [&] { Edit("HostNameEdit")->setText("Bench2"); }, 0},
      {"host name on the LAN side",
       [&] {
         // The host name edit is enabled only on the LAN side, and only there is the nick taken
         // from it.
         form_.UpdateCaption("ZRV2", upp_LAN);
         Retype(Edit("HostNameEdit"), "Bench2");
       },
       0x100},
      {"port other than 1024", [] {}, 0x200, [](TQV_FlashVariables& c) { c.Port = 23; }},
      {"customer", [&] { Retype(Edit("CustomerEdit"), "ABCE"); }, 0x400},
      {"NVS-Int9 without Serial", [&] { Retype(Edit("NVSInt9Edit"), "481"); }, 0x800},
      {"NVS-Int9 with Serial", [&] { Retype(Edit("NVSInt9Edit"), "481"); }, 0,
       [](TQV_FlashVariables& c) {
         // Serial on decides where ReservedInt9 comes from: the baud rate edit instead of the
         // NVS-Int9 edit. Both copies of the switches get the bit so that the record agrees with
         // itself.
         c.HardFeature32 |= 0x08;
         c.HardFeature |= 0x08;
       }},
      {"baud rate with Serial", [&] { Retype(Edit("BaudRateEdit"), "9600"); }, 0x800,
       [](TQV_FlashVariables& c) {
         c.HardFeature32 |= 0x08;
         c.HardFeature |= 0x08;
       }},
      {"baud rate without Serial", [&] { Edit("BaudRateEdit")->setText("9600"); }, 0},
      {"reserved string", [&] { Retype(Edit("NVSString1Edit"), "bench"); }, 0x1000},
      {"PPI offset", [&] { Retype(Edit("PPIoffsetEdit"), "301"); }, 0x2000},
      {"PPI user flag", [&] { Box("CbPPIuser")->click(); }, 0x2000},
      {"PPI interval", [&] { test::PickNext(List("comboPPIInterval")); }, 0x2000},
      {"reference clock list", [&] { test::PickNext(List("ComboHard")); }, 0},
      {"report mode list", [&] { test::PickNext(List("ComboHardMode")); }, 0},
      {"report interval list", [&] { test::PickNext(List("ComboHardIntervall")); }, 0},
      {"start condition radio", [&] { Radio("RbHardDefault")->click(); }, 0},
  };
  for (const Case& c : cases) {
    TQV_FlashVariables shown = test::ReadConfig();
    if (c.shown) c.shown(shown);
    // Returns to the USB side, because the LAN case leaves the window there and the following
    // cases would otherwise run on the wrong side.
    form_.UpdateCaption("ZRV2", upp_USB);
    form_.SetConfig(shown);
    c.change();
    EXPECT_EQ(Mask(), c.mask) << c.what;
  }
}

TEST_F(EspValuesTest, TheBuiltRecordTakesTheEditedValues) {
  Retype(Edit("CANRxIDEdit"), "7ff");
  Box("cbCANRxExtended")->click();  // off: the shown receive ID is extended
  // Serial joins the shown switches 0x45 and makes 0x4D; it also makes the baud rate below count.
  Box("Cb_0x08")->click();
  Retype(Edit("BaudRateEdit"), "115250");
  Retype(Edit("IpAddressEdit"), "");
  // Too large for the checks, yet GetConfig takes it, since it refuses only texts that are no
  // number. 70000 cut to 16 bits is 4464, and bit 15 stays reserved for the user flag.
  Retype(Edit("PPIoffsetEdit"), "70000");
  const TQV_FlashVariables r = Built();
  EXPECT_EQ(r.CANRxID, 0x7FFu);
  EXPECT_EQ(r.CANRxIDBE, 0xFF070000u);
  EXPECT_EQ(r.HardFeature, 0x4D);
  EXPECT_EQ(r.HardFeatureBE, 0x4D00);
  EXPECT_EQ(r.HardFeature32, 0x2301234Du);
  EXPECT_EQ(r.ReservedInt9, 1152u);  // 115250 / 100, the remainder dropped
  EXPECT_EQ(r.IPAddress, "");
  // An empty address is built as all ones and does not make GetConfig fail, unlike a malformed
  // one.
  EXPECT_EQ(r.IPAddressValue, 0xFFFFFFFFu);
  EXPECT_EQ(r.IPAddressBE, 0xFFFFFFFFu);
  EXPECT_EQ(r.PPI, (9u << 16) | 0x8000 | (70000 & 0xFFFF & 0x7FFF));
  // No 0x800 although the baud rate was retyped: 115250 / 100 gives 1152, the value the board
  // already holds.
  EXPECT_EQ(r.WriteMask, 0x4u | 0x20 | 0x40 | 0x2000);
  EXPECT_EQ(log_.Plain("TConfigFormESP.GetConfig BaudRate=115250 -> 1152"), 1) << log_.Dump();
  EXPECT_EQ(log_.Plain("TConfigFormESP.GetConfig CANRx=0x000007FF"), 1) << log_.Dump();
  EXPECT_EQ(log_.Plain("TConfigFormESP.GetConfig HardFeature=0x004D"), 1) << log_.Dump();
}

// ping would read "010" as octal: the record holds the form every reader of it takes alike.
TEST_F(EspValuesTest, AnAddressTypedWithLeadingZerosIsBuiltInDottedDecimalForm) {
  Retype(Edit("IpAddressEdit"), "192.168.010.021");
  Retype(Edit("SubnetmaskEdit"), "255.255.000.0");
  Retype(Edit("GatewayEdit"), "192.168.10.02");
  const TQV_FlashVariables r = Built();
  EXPECT_EQ(r.IPAddress, "192.168.10.21");
  EXPECT_EQ(r.IPAddressValue, StrToIP("192.168.10.21"));
  EXPECT_EQ(r.Subnetmask, "255.255.0.0");
  EXPECT_EQ(r.Gateway, "192.168.10.2");
  EXPECT_EQ(r.GatewayValue, StrToIP("192.168.10.2"));
  EXPECT_EQ(r.WriteMask, 0x4u | 0x8 | 0x10);
  EXPECT_EQ(log_.Plain("TConfigFormESP.GetConfig IPAddress=192.168.10.21"), 1) << log_.Dump();
}

// Blanks the key filter refuses can come with a paste: the checks and the record do without them.
TEST_F(EspValuesTest, AnAddressPastedWithBlanksIsBuiltWithoutThem) {
  const std::pair<const char*, const char*> pasted[] = {{"IpAddressEdit", " 192.168.10.21"},
                                                        {"SubnetmaskEdit", "255.255.0.0 "},
                                                        {"GatewayEdit", "\t192.168.10.2 "}};
  for (const auto& [name, text] : pasted) {
    QGuiApplication::clipboard()->setText(text);
    Edit(name)->selectAll();
    Edit(name)->paste();
    // The edit keeps the pasted blanks; they are dropped only when the text is read.
    EXPECT_EQ(Edit(name)->text(), text);
  }
  EXPECT_EQ(form_.CheckInvalidInputs(), "");
  const TQV_FlashVariables r = Built();
  EXPECT_EQ(r.IPAddress, "192.168.10.21");
  EXPECT_EQ(r.Subnetmask, "255.255.0.0");
  EXPECT_EQ(r.Gateway, "192.168.10.2");
  EXPECT_EQ(r.WriteMask, 0x4u | 0x8 | 0x10);
}

TEST_F(EspValuesTest, AHardwareEditThatIsNoNumberCountsAsZero) {
  Edit("HardFeature8_23Edit")->setText("xyz");
  Edit("HardFeature24_31Edit")->clear();
  const TQV_FlashVariables r = Built();
  // The word and the start byte both count as zero, so only the switches 0x45 are left of
  // 0x23012345.
  EXPECT_EQ(r.HardFeature32, 0x45u);
  EXPECT_EQ(r.WriteMask, 0x20u);
}

TEST_F(EspValuesTest, ATextThatIsNoNumberGivesTheCheckTextAndNoRecord) {
  // A text that GetConfig must refuse with the same wording the checks use. The serial_box member
  // is set where the text is read only with Serial on.
  struct Case {
    const char* edit;
    const char* text;
    std::string message;
    bool serial_box = false;
  };
  // The limits lie in the values themselves: nine hex digits do not fit 32 bits, and 2147483648 is
  // one more than a signed 32-bit number holds.
  const Case cases[] = {
      {"PasswordEdit", "13572468X", "Invalid input Password: ********"},
      {"IpAddressEdit", "192.168.x.1", "Invalid input IP address: 192.168.x.1"},
      {"GatewayEdit", "1.2", "Invalid input Standard gateway: 1.2"},
      {"CANTxIDEdit", "", "Missing input CAN Transmit ID"},
      {"CANRxIDEdit", "G", "Invalid input CAN Receive ID: G"},
      {"BaudRateEdit", "fast", "Invalid input Baud rate: fast", true},
      {"CustomerEdit", "123456789", "Invalid input Customer ID: 123456789"},
      {"NVSInt9Edit", "", "Missing input NVS-Int9"},
      {"PPIoffsetEdit", "2147483648", "Invalid input PPI offset: 2147483648"},
  };
  for (const Case& c : cases) {
    form_.SetConfig(test::ReadConfig());
    if (c.serial_box) Box("Cb_0x08")->click();
    Edit(c.edit)->setText(c.text);
    TQV_FlashVariables r;
    std::string message;
    EXPECT_FALSE(form_.GetConfig(r, message)) << c.edit;
    EXPECT_EQ(message, c.message) << c.edit;
  }
  // Texts that are not read do not matter: the baud rate without Serial, NVS-Int9 with it, the
  // password where it was not read.
  TQV_FlashVariables c = test::ReadConfig();
  c.WritePassword = false;
  form_.SetConfig(c);
  Edit("BaudRateEdit")->setText("fast");
  Edit("PasswordEdit")->setText("nonsense");
  // Without a password read, the record repeats the one from the shown configuration and ignores
  // the edit.
  EXPECT_EQ(Built().Password, c.Password);
  Box("Cb_0x08")->click();
  Edit("BaudRateEdit")->setText("9600");
  Edit("NVSInt9Edit")->setText("nonsense");
  // 9600 / 100 is 96; the unreadable NVS-Int9 text does no harm because Serial is on.
  EXPECT_EQ(Built().ReservedInt9, 96u);
}

TEST_F(EspValuesTest, NoChangeLogsItAndClearsTheModifiedFlag) {
  // Forcing turns the controls red and enables writing with every value left as it was, the one
  // way here to be modified with an empty mask.
  form_.ForceBtnClick();
  ASSERT_TRUE(form_.IsModified());
  EXPECT_TRUE(IsRed(Edit("CANRxIDEdit")));
  // Building the record has a side effect: when the mask comes out as 0, the modified flag, the
  // red marks and the write button are all reset, as the next lines expect.
  EXPECT_EQ(Mask(), 0u);  // forcing marks, it changes no value
  EXPECT_FALSE(form_.IsModified());
  EXPECT_FALSE(Button("WriteConfigBtn")->isEnabled());
  EXPECT_TRUE(test::IsNormal(Edit("CANRxIDEdit")));
  EXPECT_EQ(log_.Plain("TConfigFormESP.GetConfig: no changes"), 1) << log_.Dump();
}

TEST_F(EspValuesTest, ClearConfigurationAsksForTheErasureAndUndoTakesItBack) {
  QTest::mouseClick(Button("ClearBtn"), Qt::LeftButton);
  EXPECT_TRUE(form_.IsModified());
  EXPECT_EQ(Edit("CANRxIDEdit")->text(), "00000000");
  EXPECT_TRUE(IsRed(Edit("CANRxIDEdit")));
  EXPECT_TRUE(IsRed(Box("Cb_0x01")));
  EXPECT_EQ(Edit("PasswordEdit")->text(), "00000000");  // the shown side's password rule kept
  EXPECT_EQ(Edit("PPIoffsetEdit")->text(), "300");      // the board's own PPI stays in view
  EXPECT_EQ(Label("NVSInt11Lbl")->text(), "11112222");
  // The erasure is asked for by the ClearAll flag in the record, and the flag lasts until the
  // configuration is shown again, here through Undo.
  EXPECT_TRUE(Built().ClearAll);
  QTest::mouseClick(Button("UndoConfigBtn"), Qt::LeftButton);
  EXPECT_FALSE(form_.IsModified());
  EXPECT_EQ(Edit("CANRxIDEdit")->text(), "00000123");
  EXPECT_TRUE(test::IsNormal(Edit("CANRxIDEdit")));
  EXPECT_FALSE(Built().ClearAll);
  EXPECT_EQ(form_.CheckInvalidInputs(), "");
}

}  // namespace
}  // namespace qv
