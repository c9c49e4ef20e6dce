// Enumeration failures that real devices cannot be made to show here (the tests run as root):
// access denied and a failing device search, through a fake enumerator on the backend seam.
// Also the texts of the layer's exception.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/usb/log_texts.h"
#include "usb/usb_backend.h"
#include "usb/usb_device.h"
#include "usb/usb_enum.h"
#include "usb/usb_hotplug.h"
#include "usb/usb_ids.h"

namespace qv::test {
namespace {

using ::testing::SizeIs;

// A found device whose string reads either answer or throw the given error.
class FakeCandidate final : public IUsbCandidate {
 public:
  FakeCandidate(std::string serial, int open_error)
      : serial_(std::move(serial)), error_(open_error) {}
  std::string ReadString(UsbStringKind which) override {
    // Zero stands for success, as in libusb. Any other code makes every string read throw, so the
    // candidate fails at the first one.
    if (error_ != 0) throw UsbError(error_, "Open");
    // The product and manufacturer reads give a fixed "x", so tests tell devices apart by serial
    // number.
    return which == UsbStringKind::SerialNumber ? serial_ : "x";
  }

 private:
  std::string serial_;
  int error_;
};

// Devices per identity; an identity listed in failing_searches throws on the search.
class FakeBackend final : public IUsbBackend, public IUsbEnumerator, public IHotplugSource {
 public:
  // Constructing the fake installs it as the process-wide backend, so it must exist before the
  // code under test runs. The destructor clears the pointer again, which would otherwise dangle
  // into the next test.
  FakeBackend() { SetUsbBackend(this); }
  ~FakeBackend() override { SetUsbBackend(nullptr); }

  std::map<std::pair<uint16_t, uint16_t>, std::vector<std::pair<std::string, int>>> devices;
  // Pairs of vendor and product id, compared with the arguments of FindDevices.
  std::vector<std::pair<uint16_t, uint16_t>> failing_searches;
  bool hotplug = false;
  // Holds the arrival callback given to Register, so a test can fire an arrival by calling it.
  THotplugEvent arrived;

  // Enumeration reads strings through the candidates and needs no port, so both open calls throw.
  std::unique_ptr<ICdcPort> OpenCdc(int, uint16_t, uint16_t, const std::string&) override {
    throw UsbError("not here");
  }
  std::unique_ptr<IHidPort> OpenHid(int, uint16_t, uint16_t, const std::string&) override {
    throw UsbError("not here");
  }
  IUsbEnumerator& Enumerator() override { return *this; }
  IHotplugSource& Hotplug() override { return *this; }

  // Four distinct numbers show a swapped field in the logged version text.
  TUsbVersion GetVersion() override { return {1, 2, 3, 4}; }
  bool HasHotplug() override { return hotplug; }
  std::vector<std::unique_ptr<IUsbCandidate>> FindDevices(uint16_t vid, uint16_t pid) override {
    // The failure list is checked first, so an identity that is in both lists throws and its
    // devices are not returned.
    for (const auto& f : failing_searches) {
      if (f == std::make_pair(vid, pid)) throw UsbError(kUsbErrorNoMem, "GetDeviceList");
    }
    std::vector<std::unique_ptr<IUsbCandidate>> found;
    // Indexing the map adds an empty entry for an unknown identity, so a search without prepared
    // devices gives an empty list and no error.
    for (const auto& [serial, error] : devices[{vid, pid}]) {
      found.push_back(std::make_unique<FakeCandidate>(serial, error));
    }
    return found;
  }

  bool Register(THotplugEvent a, THotplugEvent) override {
    // The callback is kept even when hotplug is false and the result says that registration
    // failed. The second callback, for removals, is dropped.
    arrived = std::move(a);
    return hotplug;
  }
  void Unregister() override { arrived = nullptr; }
};

const std::pair<uint16_t, uint16_t> kEspressif{kEspressifVendorId, kEspressifProductId};
const std::pair<uint16_t, uint16_t> kMakerEsp{kMakerVendorId, kEspBoardProductId};
const std::pair<uint16_t, uint16_t> kColdfire{kMakerVendorId, kColdfireProductId};
const std::pair<uint16_t, uint16_t> kOldHid{kMakerOldVendorId, kOldHidProductId};
const std::pair<uint16_t, uint16_t> kBootloader{kMakerOldVendorId, kOldBootloaderProductId};
const std::pair<uint16_t, uint16_t> kNewHid{kMakerVendorId, kHidProductId};

// Runs one of the enumeration functions and gives the serial numbers of the devices it created, in
// creation order. error_text is passed through, so the caller sees both how an old text is treated
// and the new one.
std::vector<std::string> Enumerate(
    const std::function<void(int, std::string&, const TUsbDeviceCreate&)>& enumeration, int log,
    std::string& error_text) {
  std::vector<std::string> serials;
  enumeration(log, error_text,
              [&serials](const TQV_UsbDeviceDescription& d) { serials.push_back(d.SerialNumber); });
  return serials;
}

TEST(EnumSeam, AccessDeniedHasItsOwnTextExceptForHidDevices) {
  LogCapture log;
  FakeBackend fake;
  // B sits between two denied devices, so the test also shows that a denial does not end the loop.
  fake.devices[kEspressif] = {{"A", kUsbErrorAccess}, {"B", 0}, {"C", kUsbErrorAccess}};
  fake.devices[kOldHid] = {{"H", kUsbErrorAccess}};
  const std::string denied = "Access to USB device denied. Please check membership in group root";

  std::string error_text;
  EXPECT_THAT(Enumerate(QV_EnumCDCDevices_Linux, log.Id(), error_text),
              ::testing::ElementsAre("B"));
  // The denials of A and C are joined with "; " although their texts are equal; duplicates are not
  // merged.
  EXPECT_EQ(error_text, denied + "; " + denied);
  EXPECT_THAT(Matching(log, "ERROR: " + denied), SizeIs(2));

  // error_text still holds the two denials here. The expected value has none of them, so an
  // enumeration must start with an empty text.
  EXPECT_THAT(Enumerate(QV_EnumHIDDevices_Linux, log.Id(), error_text), ::testing::IsEmpty());
  EXPECT_EQ(error_text, "QV_EnumHIDDevices_Linux Exception(ELibUsb) Open: LIBUSB_ERROR_ACCESS");
}

TEST(EnumSeam, AFailedSearchIsReportedAndTheOtherIdentitiesAreStillSearched) {
  LogCapture log;
  FakeBackend fake;
  // The CDC search goes Coldfire, maker ESP, Espressif, so the failures surround the one search
  // that succeeds.
  fake.failing_searches = {kColdfire, kEspressif};
  fake.devices[kMakerEsp] = {{"M", 0}};
  std::string error_text;
  EXPECT_THAT(Enumerate(QV_EnumCDCDevices_Linux, log.Id(), error_text),
              ::testing::ElementsAre("M"));
  EXPECT_EQ(
      error_text,
      "QV_EnumCDCDevices_Linux FindDevices failed; QV_EnumCDCDevices_Linux FindDevices failed");
  // Each failure is logged with the error text as it stands at that point.
  EXPECT_THAT(Matching(log, "ERROR: QV_EnumCDCDevices_Linux FindDevices failed"), SizeIs(2));
  EXPECT_THAT(Matching(log, "EXCEP: "), SizeIs(2));
}

TEST(EnumSeam, AFailedHidSearchReplacesTheErrorText) {
  LogCapture log;
  FakeBackend fake;
  // In search order: H fails to open and sets the text, the bootloader search fails and replaces
  // it, then N fails to open and is appended after "; ". Nothing of H is left, while OK is still
  // found.
  fake.devices[kOldHid] = {{"H", kUsbErrorIo}};
  fake.failing_searches = {kBootloader};
  fake.devices[kNewHid] = {{"N", kUsbErrorIo}, {"OK", 0}};
  std::string error_text;
  EXPECT_THAT(Enumerate(QV_EnumHIDDevices_Linux, log.Id(), error_text),
              ::testing::ElementsAre("OK"));
  EXPECT_EQ(error_text,
            "QV_EnumHIDDevices_Linux FindDevices failed; "
            "QV_EnumHIDDevices_Linux Exception(ELibUsb) Open: LIBUSB_ERROR_IO");
}

TEST(EnumSeam, TheFirstEnumerationOfTheProcessLogsTheVersion) {
  LogCapture log;
  FakeBackend fake;
  std::string error_text;
  // The version is expected from the first call alone, hence the HID name in the text. This needs
  // a process in which nothing has enumerated before.
  Enumerate(QV_EnumHIDDevices_Linux, log.Id(), error_text);
  Enumerate(QV_EnumCDCDevices_Linux, log.Id(), error_text);
  EXPECT_THAT(Matching(log, "LibUsb version"),
              ::testing::ElementsAre("QV_EnumHIDDevices_Linux LibUsb version: 1.2.3.4"));
}

TEST(EnumSeam, HotplugGoesThroughTheBackend) {
  FakeBackend fake;
  EXPECT_FALSE(LibUsbHasHotplug());
  // The fake's Register returns this flag, so it must be set before the registration below can
  // succeed.
  fake.hotplug = true;
  EXPECT_TRUE(LibUsbHasHotplug());
  int calls = 0;
  EXPECT_TRUE(RegisterHotplugCallback([&calls](uint16_t, uint16_t) { ++calls; }, nullptr));
  fake.arrived(1, 2);
  EXPECT_EQ(calls, 1);
  UnregisterHotplugCallback();
  // The fake empties its stored callback in Unregister, so an empty one proves that the call
  // reached the backend.
  EXPECT_FALSE(fake.arrived);
}

// Two boards of one kind differ by their serial numbers alone.
TEST(LocalDeviceList, IndexOfFindsABoardByItsIdentityAndWholeSerialNumber) {
  const auto description = [](uint16_t vid, uint16_t pid, std::string serial) {
    TQV_UsbDeviceDescription d;
    d.VID = vid;
    d.PID = pid;
    d.SerialNumber = std::move(serial);
    return d;
  };
  const auto make = [](const TQV_UsbDeviceDescription& d) {
    return TQV_UsbDevice::Create(-1, -1, nullptr, false, d);
  };
  auto list = TQV_LocalDeviceList::Create(-1);
  // The first serial number is a prefix of the second, so a comparison by prefix or by length of
  // the shorter text would pick the wrong board.
  list->Add(make(description(kEspressifVendorId, kEspressifProductId, "1A2B")));
  list->Add(make(description(kEspressifVendorId, kEspressifProductId, "1A2B3C")));

  // "1A2B3" lies between the two stored serial numbers and must match neither. The last two cases
  // change only the vendor or only the product id of a stored board.
  struct Case {
    TQV_UsbDeviceDescription asked;
    int32_t index;
  } cases[] = {
      {description(kEspressifVendorId, kEspressifProductId, "1A2B"), 0},
      {description(kEspressifVendorId, kEspressifProductId, "1A2B3C"), 1},
      {description(kEspressifVendorId, kEspressifProductId, "1A2B3"), -1},
      {description(kEspressifVendorId, kEspressifProductId, ""), -1},
      {description(kMakerVendorId, kEspressifProductId, "1A2B"), -1},
      {description(kEspressifVendorId, kEspBoardProductId, "1A2B3C"), -1},
  };
  for (const auto& c : cases) {
    // A new object is asked for, so a match has to come from the values and not from the pointer.
    const auto other = make(c.asked);
    EXPECT_EQ(list->IndexOf(other.get()), c.index) << c.asked.SerialNumber;
  }
  EXPECT_EQ(list->IndexOf(list->GetItem(1)), 1);
  EXPECT_EQ(list->IndexOf(nullptr), -1);
}

TEST(UsbError, NamesItsClassAndOperation) {
  const UsbError coded(kUsbErrorTimeout, "Read");
  EXPECT_STREQ(coded.what(), "Read: LIBUSB_ERROR_TIMEOUT");
  // The literal pins the constant to libusb's own number for a time-out.
  EXPECT_EQ(coded.Code(), -7);
  EXPECT_STREQ(coded.ClassName(), "ELibUsb");
  // An error made from text alone has code 0 and reports the general class name.
  const UsbError generic("LibUsb: More than one QV_USB device found.");
  EXPECT_EQ(generic.Code(), 0);
  EXPECT_STREQ(generic.ClassName(), "EUSBError");
  // WithText keeps the given text unchanged, without the libusb error name, yet the nonzero code
  // still selects the class name ELibUsb.
  const UsbError plain = UsbError::WithText(kUsbErrorNoDevice, "LibUsb: QV_USB device not found.");
  EXPECT_STREQ(plain.what(), "LibUsb: QV_USB device not found.");
  EXPECT_STREQ(plain.ClassName(), "ELibUsb");
  EXPECT_EQ(ExceptionClassName(coded), "ELibUsb");
  EXPECT_EQ(ExceptionClassName(std::out_of_range("x")), "std::out_of_range");

  LogCapture log;
  // The EXCEP line carries the class name and the exception's text; the message passed here is not
  // part of it.
  LogException(log.Id(), "open failed", UsbError(kUsbErrorAccess, "Open"));
  EXPECT_THAT(Matching(log, "EXCEP: "),
              ::testing::ElementsAre("EXCEP: ELibUsb Open: LIBUSB_ERROR_ACCESS"));
}

}  // namespace
}  // namespace qv::test
