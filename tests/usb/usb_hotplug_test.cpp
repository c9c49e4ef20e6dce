// Hotplug notification through real libusb: boards plugged and unplugged in umockdev reach the
// handlers once each, and unregistering ends the hotplug thread before it returns.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/usb/usb_board.h"
#include "tests/support/thread_stack.h"
#include "tests/usb/usb_sim_fixture.h"
#include "usb/usb_device.h"
#include "usb/usb_enum.h"
#include "usb/usb_hotplug.h"
#include "usb/usb_ids.h"

namespace qv::test {
namespace {

using sim::BoardKind;
using Identity = std::pair<uint16_t, uint16_t>;

// Collects the handlers' calls; tests wait on it with a bound, never a fixed sleep.
class HotplugEvents {
 public:
  THotplugEvent Arrived() {
    return [this](uint16_t vid, uint16_t pid) { Add(arrived_, vid, pid); };
  }
  THotplugEvent Left() {
    return [this](uint16_t vid, uint16_t pid) { Add(left_, vid, pid); };
  }
  bool WaitArrived(size_t n) { return Wait(arrived_, n); }
  bool WaitLeft(size_t n) { return Wait(left_, n); }
  std::vector<Identity> arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  std::vector<Identity> left() {
    std::lock_guard lock(mutex_);
    return left_;
  }

 private:
  void Add(std::vector<Identity>& list, uint16_t vid, uint16_t pid) {
    {
      std::lock_guard lock(mutex_);
      list.emplace_back(vid, pid);
    }
    changed_.notify_all();
  }
  bool Wait(std::vector<Identity>& list, size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(3), [&] { return list.size() >= n; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Identity> arrived_;
  std::vector<Identity> left_;
};

// Threads of this process that carry the hotplug thread's name.
int HotplugThreads() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    n += name == kHotplugThreadName;
  }
  closedir(dir);
  return n;
}

class HotplugTest : public UsbSimTest {};

TEST_F(HotplugTest, ArrivalAndRemovalReachTheHandlersOnceEach) {
  sim::SimUsbBoard& present =
      AddBoard(Board(BoardKind::Coldfire, kMakerVendorId, kColdfireProductId, "OLD"));
  HotplugEvents events;
  ASSERT_TRUE(RegisterHotplugCallback(events.Arrived(), events.Left()));

  sim::SimUsbBoard& board =
      AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "NEW"));
  ASSERT_TRUE(events.WaitArrived(1));
  board.Unplug();
  ASSERT_TRUE(events.WaitLeft(1));
  present.Unplug();
  ASSERT_TRUE(events.WaitLeft(2));
  board.Replug();
  ASSERT_TRUE(events.WaitArrived(2));
  UnregisterHotplugCallback();

  const Identity esp{kEspressifVendorId, kEspressifProductId};
  const Identity coldfire{kMakerVendorId, kColdfireProductId};
  // The board present before the registration is not reported as arrived.
  EXPECT_EQ(events.arrived(), (std::vector<Identity>{esp, esp}));
  EXPECT_EQ(events.left(), (std::vector<Identity>{esp, coldfire}));
}

TEST_F(HotplugTest, TheHotplugThreadHasFourMiBOfStackWhateverTheDefaultStackIs) {
  ScopedDefaultStackSize smaller(1024 * 1024);
  ASSERT_TRUE(smaller.Ok());
  HotplugEvents events;
  const THotplugEvent noted = events.Arrived();
  std::atomic<size_t> stack{0};
  ASSERT_TRUE(RegisterHotplugCallback(
      [&](uint16_t vid, uint16_t pid) {
        stack = OwnStackSize();
        noted(vid, pid);
      },
      events.Left()));
  AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "STACK"));
  ASSERT_TRUE(events.WaitArrived(1));
  UnregisterHotplugCallback();
  EXPECT_EQ(stack.load(), kThreadStackSize);
}

// The kernel drops a joined thread's /proc entry a moment after the join returns.
bool HotplugThreadGone() {
  for (int i = 0; i < 500 && HotplugThreads() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return HotplugThreads() == 0;
}

TEST_F(HotplugTest, UnregisteringEndsTheHotplugThread) {
  ASSERT_TRUE(LibUsbHasHotplug());
  HotplugEvents events;
  ASSERT_TRUE(RegisterHotplugCallback(events.Arrived(), events.Left()));
  EXPECT_EQ(HotplugThreads(), 1);
  UnregisterHotplugCallback();
  EXPECT_TRUE(HotplugThreadGone());

  // Registering again works, and a second unregister is harmless.
  ASSERT_TRUE(RegisterHotplugCallback(events.Arrived(), events.Left()));
  AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "AGAIN"));
  ASSERT_TRUE(events.WaitArrived(1));
  UnregisterHotplugCallback();
  UnregisterHotplugCallback();
  EXPECT_TRUE(HotplugThreadGone());
}

// A handler that throws is contained where libusb calls it: the hotplug thread goes on
// handling events, and unregistering ends it as usual.
TEST_F(HotplugTest, AHandlerThatThrowsDoesNotEndTheProgramOrTheHotplugThread) {
  HotplugEvents events;
  const THotplugEvent noted = events.Arrived();
  ASSERT_TRUE(RegisterHotplugCallback(
      [noted](uint16_t vid, uint16_t pid) {
        noted(vid, pid);
        throw std::runtime_error("handler failed");
      },
      events.Left()));
  sim::SimUsbBoard& board =
      AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "THROWS"));
  ASSERT_TRUE(events.WaitArrived(1));
  board.Unplug();
  ASSERT_TRUE(events.WaitLeft(1));
  EXPECT_EQ(HotplugThreads(), 1);
  UnregisterHotplugCallback();
  EXPECT_TRUE(HotplugThreadGone());
}

// A handler still running on another thread that handles events (a HID read, say) when the
// owner unregisters finishes before Unregister returns, so nothing calls into an owner that
// goes away right after.
TEST_F(HotplugTest, UnregisterWaitsForAHandlerRunningOnAnotherThread) {
  LibUsbHotplugSource source;
  std::mutex mutex;
  std::condition_variable entered_cv;
  bool entered = false;
  std::atomic<bool> finished{false};
  int calls = 0;
  ASSERT_TRUE(source.Register(
      [&](uint16_t, uint16_t) {
        ++calls;
        {
          std::lock_guard lock(mutex);
          entered = true;
        }
        entered_cv.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a slow handler
        finished = true;
      },
      nullptr));
  std::thread events_thread([&source] { source.Deliver(true, kEspressifVendorId, 1); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(entered_cv.wait_for(lock, std::chrono::seconds(3), [&] { return entered; }));
  }
  source.Unregister();
  EXPECT_TRUE(finished);
  events_thread.join();
  source.Deliver(true, kEspressifVendorId, 2);  // after Unregister: no handler any more
  EXPECT_EQ(calls, 1);
}

// A board told to restart leaves the bus once the host has closed it and comes back with the
// same serial number; the test thread carries the unplug and the re-plug out.
TEST_F(HotplugTest, ABoardToldToRestartLeavesOnceClosedAndComesBack) {
  sim::SimUsbBoard& board =
      AddBoard(Board(BoardKind::Esp, kEspressifVendorId, kEspressifProductId, "RESTART"));
  HotplugEvents events;
  ASSERT_TRUE(RegisterHotplugCallback(events.Arrived(), events.Left()));
  std::string error_text;
  auto list = QV_EnumEspDevices(log_.Id(), error_text);
  ASSERT_EQ(list->Count(), 1u);
  TQV_UsbDevice& device = *list->GetItem(0);
  device.ContextTool(true);
  ASSERT_TRUE(device.OpenPort(error_text)) << error_text;
  ASSERT_TRUE(device.DeviceWrite(std::string("\x85\x31", 2)));

  // Open: nothing is due yet, however often the test thread looks.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(testbed_->ServiceRestarts());
  EXPECT_TRUE(board.Plugged());
  ASSERT_TRUE(device.ClosePort());
  ASSERT_TRUE(testbed_->ServiceRestarts());  // the unplug
  EXPECT_FALSE(board.Plugged());
  ASSERT_TRUE(events.WaitLeft(1));
  ASSERT_TRUE(testbed_->ServiceRestarts());  // the re-plug
  EXPECT_TRUE(board.Plugged());
  ASSERT_TRUE(events.WaitArrived(1));
  EXPECT_EQ(board.Core().Restarts(), 1);

  // The same device object opens the board that came back.
  ASSERT_TRUE(device.OpenPort(error_text)) << error_text;
  EXPECT_TRUE(device.ClosePort());
  UnregisterHotplugCallback();
}

}  // namespace
}  // namespace qv::test
