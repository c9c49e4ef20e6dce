// The process-wide list of USB reader threads, through which a second device object finds the
// thread of its board. Only the USB device uses it: its open gets (or starts) the thread, its
// recovery looks for one that has the board open, its close and thread check remove an ended
// one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "usb/usb_thread.h"
#include "usb/usb_user.h"

namespace qv {

// Every TQV_UsbThread that a CDC open created and nobody has removed yet, one list for the
// process. The list keeps each thread alive until its master removes it; a thread is removed
// only after it has ended and been joined. Members never call into a thread with the list's
// lock held.
class TQV_UsbThreadList {
 public:
  static TQV_UsbThreadList& Instance();

  // The first live thread that HasDevice accepts the device for: the device joins it when it
  // may share (MultiUSB), else the result is nullptr (refused). Without such a thread a new
  // one is created with the device as its master and appended (terminated when its open
  // failed). joined tells which of the two happened.
  std::shared_ptr<TQV_UsbThread> GetThread(IUsbThreadUser* device, bool isReconnected,
                                           bool CreateSuspended, bool* joined = nullptr);
  // Whether a thread of the device's board has the board open.
  bool CheckThread(IUsbThreadUser* device);
  void RemoveThread(const TQV_UsbThread* thread);
  bool Contains(const TQV_UsbThread* thread) const;
  int32_t Count() const;

 private:
  std::vector<std::shared_ptr<TQV_UsbThread>> Snapshot() const;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<TQV_UsbThread>> threads_;
};

}  // namespace qv
