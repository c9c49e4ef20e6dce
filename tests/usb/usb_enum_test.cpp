// Enumeration through real libusb against simulated boards: search order, the three string
// reads per device, and which failures drop a device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sim/usb/usb_board.h"
#include "tests/usb/usb_sim_fixture.h"
#include "usb/usb_enum.h"
#include "usb/usb_ids.h"

namespace qv::test {
namespace {

using sim::BoardKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Runs the three enumerations over boards added to the simulated bus and checks what reaches the
// creation callback, the error text and the log. A test adds its boards first, then calls Run,
// which picks the enumeration and collects the descriptions; Serials reduces them to serial
// numbers where order is the point. The error text belongs to one run and starts empty each time,
// while the fixture's log gathers lines over all runs of a test.
class EnumTest : public UsbSimTest {
 protected:
  // Runs an enumeration and gives the descriptions it created, in order.
  std::vector<TQV_UsbDeviceDescription> Run(TUsbEnumeration which, std::string& error_text) {
    std::vector<TQV_UsbDeviceDescription> made;
    // The description arrives by reference, so a copy is kept for the checks after the
    // enumeration.
    auto create = [&made](const TQV_UsbDeviceDescription& d) { made.push_back(d); };
    // There is no default branch: a new enumerator without a case here would give an empty list,
    // just like an empty bus.
    switch (which) {
      case TUsbEnumeration::CDC:
        QV_EnumCDCDevices_Linux(log_.Id(), error_text, create);
        break;
      case TUsbEnumeration::ESP:
        QV_EnumEspDevices_Linux(log_.Id(), error_text, create);
        break;
      case TUsbEnumeration::HID:
        QV_EnumHIDDevices_Linux(log_.Id(), error_text, create);
        break;
    }
    return made;
  }
  static std::vector<std::string> Serials(const std::vector<TQV_UsbDeviceDescription>& list) {
    std::vector<std::string> serials;
    for (const auto& d : list) serials.push_back(d.SerialNumber);
    return serials;
  }
};

TEST_F(EnumTest, AnEmptyBusLogsEachIdentitySearchedAndTheVersionOnce) {
  // A leftover text shows that the enumeration clears it even when it finds nothing and has no
  // error to report.
  std::string error_text = "stale";
  EXPECT_THAT(Run(TUsbEnumeration::CDC, error_text), IsEmpty());
  EXPECT_EQ(error_text, "");
  EXPECT_THAT(Run(TUsbEnumeration::ESP, error_text), IsEmpty());
  EXPECT_THAT(Run(TUsbEnumeration::HID, error_text), IsEmpty());
  EXPECT_EQ(error_text, "");

  std::vector<std::string> lines;
  // Keeps the lines that begin with an enumeration's name, so other output in the same log does
  // not disturb the count.
  for (const std::string& t : Texts(log_)) {
    if (t.find("QV_Enum") == 0) lines.push_back(t);
  }
  // One version line, three searches of CDC and two of ESP make six. The HID enumeration logs
  // nothing for an identity it does not find.
  ASSERT_THAT(lines, SizeIs(6));
  // The version comes from the installed libusb, so the test fixes just its 1.0 part.
  EXPECT_THAT(lines[0], ::testing::StartsWith("QV_EnumCDCDevices_Linux LibUsb version: 1.0."));
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
              ElementsAre("QV_EnumCDCDevices_Linux: no Coldfire CDC devices found",
                          "QV_EnumCDCDevices_Linux: no ESP CDC devices found",
                          "QV_EnumCDCDevices_Linux: no Espressif CDC devices found",
                          "QV_EnumEspDevices_Linux: no Espressif Esp devices found",
                          "QV_EnumEspDevices_Linux: no ESP Esp devices found"));
}

TEST_F(EnumTest, FindsBoardsInTheOrderOfTheIdentities) {
  // The boards are added in an order that fits none of the three results, so the expected orders
  // can come only from the search.
  AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "ESPRESSIF"));
  AddBoard(Board(BoardKind::Hid, kMakerVendorId, kHidProductId, "HID-NEW"));
  AddBoard(Board(BoardKind::Esp, kMakerVendorId, kEspBoardProductId, "MAKER-ESP"));
  AddBoard(Board(BoardKind::Hid, kMakerOldVendorId, kOldBootloaderProductId, "BOOT"));
  // Matches none of the searched identities and must be missing from all three lists.
  AddBoard(Board(BoardKind::Esp, 0x1234, 0x5678, "STRANGER"));
  AddBoard(Board(BoardKind::Coldfire, kMakerVendorId, kColdfireProductId, "COLDFIRE"));
  AddBoard(Board(BoardKind::Hid, kMakerOldVendorId, kOldHidProductId, "HID-OLD"));

  std::string error_text;
  const auto cdc = Run(TUsbEnumeration::CDC, error_text);
  EXPECT_THAT(Serials(cdc), ElementsAre("COLDFIRE", "MAKER-ESP", "ESPRESSIF"));
  // ESP looks for the same two ESP identities as CDC but in the opposite order, Espressif first.
  EXPECT_THAT(Serials(Run(TUsbEnumeration::ESP, error_text)),
              ElementsAre("ESPRESSIF", "MAKER-ESP"));
  const auto hid = Run(TUsbEnumeration::HID, error_text);
  EXPECT_THAT(Serials(hid), ElementsAre("HID-OLD", "BOOT", "HID-NEW"));
  EXPECT_EQ(error_text, "");

  const TQV_UsbDeviceDescription& coldfire = cdc[0];
  EXPECT_EQ(coldfire.DeviceType, QV_CDC);
  EXPECT_EQ(coldfire.DevicePath, "");
  EXPECT_EQ(coldfire.VID, kMakerVendorId);
  EXPECT_EQ(coldfire.PID, kColdfireProductId);
  EXPECT_EQ(coldfire.Product, "ZRV2 USB");
  EXPECT_EQ(coldfire.Manufacturer, "Quiv");
  EXPECT_EQ(hid[0].DeviceType, QV_HID);
}

// Each string is read with an open of its own, and a string the device does not name costs
// no open at all.
TEST_F(EnumTest, OpensTheDeviceOnceForEachStringItNames) {
  // The opens equal the number of strings that are not empty: three, then two without a serial
  // number, then none. A device that names nothing is still listed, with empty strings.
  struct Case {
    std::string serial, product, manufacturer;
    int opens;
  } cases[] = {
      {"S1", "P", "M", 3},
      {"", "P", "M", 2},
      {"", "", "", 0},
  };
  for (const Case& c : cases) {
    sim::BoardIdentity id =
        Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, c.serial);
    id.product = c.product;
    id.manufacturer = c.manufacturer;
    sim::SimUsbBoard& board = AddBoard(id);
    std::string error_text;
    const auto found = Run(TUsbEnumeration::ESP, error_text);
    ASSERT_THAT(found, SizeIs(1));
    EXPECT_EQ(found[0].SerialNumber, c.serial);
    EXPECT_EQ(found[0].Product, c.product);
    EXPECT_EQ(found[0].Manufacturer, c.manufacturer);
    EXPECT_EQ(board.OpenCount(), c.opens) << "serial '" << c.serial << "'";
    // Without this the next case would find two boards of the same identity and fail the size
    // check.
    board.Unplug();
  }
}

TEST_F(EnumTest, AFailingStringReadDropsTheDeviceWithAnErrorLineOnly) {
  // The serial number can be read and the product string fails, so one bad string is enough to
  // drop the whole device.
  AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "MUTE"),
           {.kernel_driver = {}, .failing_strings = {sim::kProductStringIndex}});
  AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "FINE"));
  std::string error_text;
  EXPECT_THAT(Serials(Run(TUsbEnumeration::CDC, error_text)), ElementsAre("FINE"));
  // Unlike a failed open, a failed string read stays out of the error text and shows up in the log
  // alone.
  EXPECT_EQ(error_text, "");
  EXPECT_THAT(Matching(log_,
                       "ERROR: QV_EnumCDCDevices_Linux ignore ELibUsb: GetString: "
                       "LIBUSB_ERROR_PIPE"),
              SizeIs(1));
}

TEST_F(EnumTest, ADeviceWhoseCreationFailsIsLeftOutAndReported) {
  AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "A"));
  AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "B"));
  std::string error_text;
  int calls = 0;
  QV_EnumEspDevices_Linux(log_.Id(), error_text, [&calls](const TQV_UsbDeviceDescription&) {
    ++calls;
    // Not a UsbError, so this shows that other standard exceptions from the callback are caught as
    // well.
    throw std::runtime_error("no room");
  });
  // The second call proves that the first exception did not end the enumeration.
  EXPECT_EQ(calls, 2);
  const std::string one = "QV_EnumEspDevices_Linux Exception(std::runtime_error) no room";
  // The text names the exception's class in parentheses, and the two equal failures are both kept.
  EXPECT_EQ(error_text, one + "; " + one);
  EXPECT_THAT(Matching(log_, "ERROR: " + one), SizeIs(2));
}

}  // namespace
}  // namespace qv::test
