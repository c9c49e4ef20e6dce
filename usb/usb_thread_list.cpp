// The process-wide list of USB reader threads.
#include "usb/usb_thread_list.h"

#include <algorithm>

#include "devicelib/logger.h"

namespace qv {

// Keeps shared ownership of the reader threads in one mutex-guarded vector. Searches walk a copy
// of it, so threads are questioned after the mutex is released. A device either joins a running
// thread that accepts it or starts a new one, which stays listed until it is removed by address.
TQV_UsbThreadList& TQV_UsbThreadList::Instance() {
  static TQV_UsbThreadList list;
  return list;
}

// The copied pointers keep each thread alive for the caller's loop even if RemoveThread erases it
// meanwhile.
std::vector<std::shared_ptr<TQV_UsbThread>> TQV_UsbThreadList::Snapshot() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::shared_ptr<TQV_UsbThread> TQV_UsbThreadList::GetThread(IUsbThreadUser* device,
                                                            bool isReconnected,
                                                            bool CreateSuspended, bool* joined) {
  if (joined != nullptr) *joined = false;
  for (const std::shared_ptr<TQV_UsbThread>& thread : Snapshot()) {
    if (thread->Terminated() || !thread->HasDevice(device)) continue;
    // HasDevice marked the device when the board's master may share it.
    if (!device->MultiUSB()) return nullptr;
    thread->AddDevice(device);
    if (joined != nullptr) *joined = true;
    return thread;
  }
  std::shared_ptr<TQV_UsbThread> thread =
      TQV_UsbThread::Create(device, isReconnected, CreateSuspended);
  std::lock_guard lock(mutex_);
  // A thread whose open failed is listed too; the Terminated test makes later searches skip it.
  threads_.push_back(thread);
  return thread;
}

// Unlike GetThread, this does not skip terminated threads, and the first match decides.
bool TQV_UsbThreadList::CheckThread(IUsbThreadUser* device) {
  for (const std::shared_ptr<TQV_UsbThread>& thread : Snapshot()) {
    if (!thread->HasDevice(device)) continue;
    Log(device->LoggerID(), "TQV_UsbThreadList.CheckThread HasDevice");
    return thread->GetUSBOpened();
  }
  return false;
}

void TQV_UsbThreadList::RemoveThread(const TQV_UsbThread* thread) {
  std::shared_ptr<TQV_UsbThread> removed;
  {
    std::lock_guard lock(mutex_);
    // With two entries i takes 1, then 0; an empty list gives no pass.
    for (size_t i = threads_.size(); i-- > 0;) {
      if (threads_[i].get() != thread) continue;
      removed = std::move(threads_[i]);
      threads_.erase(threads_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  // A last reference is dropped outside the lock.
}

// Compares addresses without dereferencing the argument.
bool TQV_UsbThreadList::Contains(const TQV_UsbThread* thread) const {
  std::lock_guard lock(mutex_);
  return std::any_of(threads_.begin(), threads_.end(),
                     [thread](const auto& t) { return t.get() == thread; });
}

int32_t TQV_UsbThreadList::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(threads_.size());
}

}  // namespace qv
