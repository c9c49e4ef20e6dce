// Hands work from any thread to the GUI thread. The functions wait in a queue under a std::mutex
// and the GUI thread is woken by a queued call that carries nothing: the Qt libraries are not
// built for the thread sanitizer, so work posted inside a Qt event would read as a data race
// there. The queue's lock gives the order: functions run in the order they were handed over,
// so those of one thread keep theirs.
#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

#include "ui/slot_guard.h"

namespace qv {

class TGuiQueue : public QObject {
  Q_OBJECT

 public:
  // Create on the GUI thread. Each function runs under guard. Threads that hand work over must
  // end before the queue is destroyed; what is still queued then is dropped.
  explicit TGuiQueue(TSlotGuard guard, QObject* parent = nullptr);

  // Any thread; never blocks on the GUI thread.
  void RunOnGui(std::function<void()> fn);

  // Runs what is queued now (the GUI thread's wake calls it; tests may too).
  void Drain();

 private:
  TSlotGuard guard_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool wake_pending_ = false;
};

}  // namespace qv
