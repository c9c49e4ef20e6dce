// The simulated board's USB front-end: real libusb in this process talks to a BoardCore
// through umockdev's emulated usbdevfs.
//
// How to use it: the test process runs under umockdev-wrapper; create one SimUsbTestbed
// before anything starts libusb (the testbed redirects /sys and /dev, and libusb reads them
// once when its context starts), add boards, then use the USB layer. Call every member from
// the test's thread; the emulation itself runs on umockdev's worker thread.
//
// A CDC board has configuration 1 with interface 0 (CDC comm, interrupt IN 0x81) and
// interface 1 (CDC data, bulk IN 0x82, bulk OUT 0x02 for ESP boards and 0x03 for Coldfire
// boards). A HID board has interface 0 of class 3 with interrupt IN 0x81 and takes output
// reports by SET_REPORT on the control endpoint. Each OUT transfer and each output report goes
// to the core; each IN transfer takes the next queued chunk of the core's output.
//
// Restarts (the core's RestartPlan): after a restart command the board leaves the bus by
// default once the host has closed it (released the data interface or closed the device),
// and comes back as a fresh device with the same serial number. The emulation only notes
// what is due: the test thread carries the unplug and the re-plug out by calling
// ServiceRestarts (or a board's ServiceRestart) while the host runs, e.g. in the loop that
// waits for the host's worker, so that every testbed call stays on that one thread. A board
// comes back under the core's identity as it is then: a restart after a write of the serial
// number or nick name gives it a new serial string. A board whose plan leaves at the command
// (RestartPlan::Leave::AtCommand) holds back the completion of the command's transfer until
// the test calls HostSawLeave, typically from the loop that sees its hotplug callback report
// the removal: the host then hears of the departure before it learns the command went out. A
// power fail (BoardCore::ArmPowerFail)
// kills every transfer at once ("no device"); ServiceRestarts then unplugs the board, and
// re-plugs it once the test called PowerReturn.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/board_core.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace qv::sim {

struct UsbBoardOptions {
  // A kernel driver bound to the data interface (CDC: 1, HID: 0) at every plug-in, e.g.
  // "cdc_acm": claiming the interface is then refused as busy until the driver is detached.
  std::string kernel_driver;
  // String descriptor indices whose reads stall (1 manufacturer, 2 product, 3 serial).
  std::set<uint8_t> failing_strings;
};

// String descriptor indices the boards use; an empty string gets index 0.
inline constexpr uint8_t kManufacturerStringIndex = 1;
inline constexpr uint8_t kProductStringIndex = 2;
inline constexpr uint8_t kSerialStringIndex = 3;

// What the emulated device saw, in order; Submit* and Discard carry the endpoint, the
// interface requests the interface number.
enum class UsbIoctl : uint8_t {
  Claim,
  ClaimBusy,
  Release,
  Reset,
  DetachDriver,
  SubmitIn,
  SubmitOut,
  SubmitControl,
  Discard,
};

struct UsbIoctlEvent {
  UsbIoctl kind;
  unsigned value;
  bool operator==(const UsbIoctlEvent&) const = default;
};

// A class request with data the host sent on the control pipe (a HID output report).
struct UsbControlOut {
  uint8_t request_type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  std::string data;
};

struct UsbBoardShared;  // state all plug generations of one board share

class SimUsbBoard {
 public:
  // Boards are made by SimUsbTestbed::AddBoard.
  class Key {
    friend class SimUsbTestbed;
    Key() = default;
  };
  SimUsbBoard(Key key, UMockdevTestbed* testbed, std::shared_ptr<BoardCore> core,
              UsbBoardOptions options, int port);
  ~SimUsbBoard();
  SimUsbBoard(const SimUsbBoard&) = delete;
  SimUsbBoard& operator=(const SimUsbBoard&) = delete;

  BoardCore& Core() { return *core_; }
  LinkId Link() const { return link_; }
  const std::string& SysfsPath() const { return syspath_; }

  // Pulls the plug: transfers in flight end as "no device", every descriptor open so far stays
  // dead (later transfers fail the same way), and udev reports the removal.
  void Unplug();
  // Plugs the board in again as a fresh device; descriptors kept open across stay dead.
  void Replug();
  bool Plugged() const { return plugged_; }
  // Carries out the restart step that is due now (an unplug or a re-plug); true when it did.
  bool ServiceRestart();
  // The host has seen the board leave the bus: a restart command's transfer held back until
  // then completes now, as sent. Any thread.
  void HostSawLeave();

  std::vector<UsbIoctlEvent> IoctlLog() const;
  // Every SET_REPORT a HID board took, with its setup fields and data.
  std::vector<UsbControlOut> HidOutputReports() const;
  // Descriptors opened on the device so far, and those still open.
  int OpenCount() const;
  int LiveClients() const;

 private:
  void Plug();
  void Detach();
  // The device's descriptors and udev entry from the core's identity as it is now.
  void Describe();

  UMockdevTestbed* testbed_;
  std::shared_ptr<BoardCore> core_;
  LinkId link_;
  int devnum_;
  std::string devpath_;
  std::string syspath_;
  std::string devnode_;  // under /dev
  std::string description_;
  std::shared_ptr<UsbBoardShared> shared_;
  void* handler_ = nullptr;  // the current generation's ioctl handler (a GObject)
  bool plugged_ = false;
};

class SimUsbTestbed {
 public:
  SimUsbTestbed();
  ~SimUsbTestbed();
  SimUsbTestbed(const SimUsbTestbed&) = delete;
  SimUsbTestbed& operator=(const SimUsbTestbed&) = delete;

  // Plugs a board in on the next port of bus 1; it stays until the testbed ends.
  SimUsbBoard& AddBoard(std::shared_ptr<BoardCore> core, UsbBoardOptions options = {});
  // ServiceRestart of every board; true when any did something.
  bool ServiceRestarts();

 private:
  UMockdevTestbed* testbed_;
  std::vector<std::unique_ptr<SimUsbBoard>> boards_;
};

}  // namespace qv::sim
