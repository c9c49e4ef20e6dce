#include "ui/gui_queue.h"

#include <QMetaObject>

namespace qv {

TGuiQueue::TGuiQueue(TSlotGuard guard, QObject* parent)
    : QObject(parent), guard_(std::move(guard)) {
  setObjectName("GuiQueue");
}

void TGuiQueue::RunOnGui(std::function<void()> fn) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (wake) QMetaObject::invokeMethod(this, &TGuiQueue::Drain, Qt::QueuedConnection);
}

void TGuiQueue::Drain() {
  {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;  // work handed over from now on wakes again
  }
  // One function at a time, outside the lock: one may open a modal box whose event loop drains
  // the functions after it, and the order stays that of the queue.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    guard_.Run("RunOnGui", fn);
  }
}

}  // namespace qv
