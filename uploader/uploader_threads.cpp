// Workers, cancel, progress and the USB hotplug wait.
#include <fmt/format.h>

#include <utility>

#include "devicelib/logger.h"
#include "uploader/uploader.h"
#include "usb/usb_ids.h"

namespace qv {

// ---- Workers ---------------------------------------------------------------------------------

bool TQV_Uploader::WorkerExists(TUp_ProcessorType side) const {
  std::lock_guard lock(FThreadLock);
  // A worker that has ended still counts until FreeThread empties its slot.
  return side == upp_LAN ? FLanThread != nullptr : FUsbThread != nullptr;
}

// Returns upr_ThreadRunning when the worker was started. A slot whose worker has ended but was not
// yet freed is refused as busy, so GetThreadRunning must be polled until it has freed that worker.
int32_t TQV_Uploader::StartWorker(TUp_ProcessorType side, bool blowed, TUp_ThreadMethod body) {
  std::lock_guard lock(FThreadLock);
  std::unique_ptr<TUp_Thread>& slot = side == upp_LAN ? FLanThread : FUsbThread;
  if (slot) {
    LogErrorLine("StartWorker " + TargetText(side) + " refused: busy");
    return upr_InvalidParameter;
  }
  // A run starts its workers in one go: the first one forgets the last run's results.
  if (!FUsbThread && !FLanThread) FRunResults = {};
  // Made under the lock, so that the body finds its worker in place.
  slot = std::make_unique<TUp_Thread>(FLog.LogId, side, blowed, std::move(body));
  return upr_ThreadRunning;
}

// The slot is emptied and the result kept under one lock, so GetRunResults has the result as soon
// as the worker is gone from its slot. The join runs without the lock, so others who need it are
// not held up. UpdateCancel comes last, because it clears a side's cancel only when it finds that
// slot empty.
void TQV_Uploader::FreeThread(std::unique_ptr<TUp_Thread>& slot, std::string_view line) {
  std::unique_ptr<TUp_Thread> ended;
  {
    std::lock_guard lock(FThreadLock);
    ended = std::move(slot);
    if (ended) FRunResults[ended->Side()] = ended->Result();  // kept before it said it ended
  }
  LogLine(line);
  ended.reset();  // joins; the thread has only its last line left to write
  UpdateCancel();
}

TUp_RunResults TQV_Uploader::GetRunResults() const {
  std::lock_guard lock(FThreadLock);
  return FRunResults;
}

// More than a query: each call frees at most one ended worker and still returns true. With both
// ended, the first poll frees the LAN worker, the second the USB worker, and the third returns
// false.
bool TQV_Uploader::GetThreadRunning() {
  bool any = false;
  bool lan_ended = false;
  bool usb_ended = false;
  {
    std::lock_guard lock(FThreadLock);
    any = FUsbThread || FLanThread;
    // The USB worker is looked at only when there is no LAN worker, so one that ended earlier
    // stays in its slot until the LAN worker is freed.
    if (FLanThread) {
      lan_ended = !FLanThread->Running();
    } else if (FUsbThread) {
      usb_ended = !FUsbThread->Running();
    }
  }
  if (!any) {
    LogLine(".GetThreadRunning: no threads -> False");
    return false;
  }
  // A run counts as ended only on the first poll after both workers were freed.
  if (lan_ended) {
    FreeThread(FLanThread, ".GetThreadRunning: Free NetThread");
  } else if (usb_ended) {
    FreeThread(FUsbThread, ".GetThreadRunning: Free UsbThread");
  }
  return true;
}

// ---- Cancel ----------------------------------------------------------------------------------

bool TQV_Uploader::NoInterrupt() const {
  // One side that must not be interrupted blocks the cancel for both.
  return FNoInterrupt[upp_USB].load() || FNoInterrupt[upp_LAN].load();
}

void TQV_Uploader::SetNoInterrupt(TUp_ProcessorType side, bool on) {
  FNoInterrupt[side].store(on);
}

void TQV_Uploader::SetCancelUpdate() {
  if (NoInterrupt()) {
    LogLine(".SetCancelUpdate -> ignore");
    DoMessage("Running operation cannot be interrupted", 6);
    return;
  }
  // Running checks can be cancelled without any worker, so they are counted apart from the two
  // slots.
  if (!WorkerExists(upp_USB) && !WorkerExists(upp_LAN) && FChecksRunning.load() == 0) {
    LogLine(".SetCancelUpdate -> nothing running");
    return;
  }
  if (FChecksRunning.load() == 0 && !CancelTakerRunning()) {
    // A board that restarts into its new firmware does so whatever the program does.
    LogLine(".SetCancelUpdate -> ignore, restarting");
    DoMessage("Running operation cannot be interrupted", 6);
    return;
  }
  LogLine(".SetCancelUpdate");
  // The side flags go first: if FCancel were set before them, an UpdateCancel in between would
  // find both clear and drop it again.
  FCancelUsb.store(true);
  FCancelLan.store(true);
  FCancel.store(true);
  // A hotplug wait ends at once.
  FWaitEvent.SetEvent();
}

// Leaves the signal in FWaitEvent alone; ArmUsbRestartWait resets it before the next restart wait.
void TQV_Uploader::ClearCancel() {
  FCancel.store(false);
  FCancelUsb.store(false);
  FCancelLan.store(false);
}

void TQV_Uploader::ClearSideCancel(TUp_ProcessorType side) {
  (side == upp_LAN ? FCancelLan : FCancelUsb).store(false);
  // The other side's cancel keeps the common flag.
  if (!FCancelUsb.load() && !FCancelLan.load()) FCancel.store(false);
}

// Each side's cancel lasts as long as its worker. After a cancel of both, freeing the LAN worker
// clears FCancelLan, while FCancel stays set until the USB worker is freed as well.
void TQV_Uploader::UpdateCancel() {
  if (!WorkerExists(upp_USB)) FCancelUsb.store(false);
  if (!WorkerExists(upp_LAN)) FCancelLan.store(false);
  if (!FCancelUsb.load() && !FCancelLan.load()) FCancel.store(false);
}

// True if at least one running worker would notice a cancel; a side marked in FRestarting does
// not, as CancelRequested hides the flag from it.
bool TQV_Uploader::CancelTakerRunning() const {
  std::lock_guard lock(FThreadLock);
  for (const TUp_ProcessorType side : {upp_USB, upp_LAN}) {
    const std::unique_ptr<TUp_Thread>& worker = side == upp_LAN ? FLanThread : FUsbThread;
    if (worker && worker->Running() && !FRestarting[side].load()) return true;
  }
  return false;
}

bool TQV_Uploader::CancelRequested(TUp_ProcessorType side) const {
  // The flag is only masked during a restart, not cleared, so a cancel still set shows again once
  // FRestarting is off.
  return (side == upp_LAN ? FCancelLan : FCancelUsb).load() && !FRestarting[side].load();
}

bool TQV_Uploader::CancelRequested(const TQV_BaseDevice* device) const {
  const int side = SideOf(device);
  // A device that belongs to neither side follows the common flag.
  return side < 0 ? FCancel.load() : CancelRequested(static_cast<TUp_ProcessorType>(side));
}

// ---- Progress --------------------------------------------------------------------------------

void TQV_Uploader::SetProgress(int slot, const std::function<void(TUp_Progress&)>& change) {
  std::lock_guard lock(FProgressLock);
  // The change runs with FProgressLock held, so it must be brief and must not call another
  // progress method, which would take the same lock.
  change(FProgress[slot]);
}

TUp_ProgressArray TQV_Uploader::GetProgressSnapshot() const {
  std::lock_guard lock(FProgressLock);
  return FProgress;
}

void TQV_Uploader::ClearProgressUsb() {
  std::lock_guard lock(FProgressLock);
  // Copied before the loop, which clears the original along with the other steps.
  FProgress[SavedReadConfigSlot(upp_USB)] = FProgress[ProgressSlot(upp_USB, ustep_ReadConfig)];
  for (int step = 0; step < kProgressStepCount; ++step) FProgress[step].Clear();
}

void TQV_Uploader::ClearProgressLan() {
  std::lock_guard lock(FProgressLock);
  FProgress[SavedReadConfigSlot(upp_LAN)] = FProgress[ProgressSlot(upp_LAN, ustep_ReadConfig)];
  for (int step = 0; step < kProgressStepCount; ++step) {
    // The LAN steps follow the USB steps in the array: with 5 steps per side, USB has 0 to 4 and
    // LAN 5 to 9.
    FProgress[kProgressStepCount + step].Clear();
  }
}

void TQV_Uploader::ClearProgressRun() {
  std::lock_guard lock(FProgressLock);
  for (TUp_ProcessorType side : {upp_USB, upp_LAN}) {
    // Depends on the order of TUp_ProgressStep: whatever lies from ustep_WriteConfig to
    // ustep_Reset, both included, is cleared.
    for (int step = ustep_WriteConfig; step <= ustep_Reset; ++step) {
      FProgress[ProgressSlot(side, static_cast<TUp_ProgressStep>(step))].Clear();
    }
  }
}

void TQV_Uploader::ProgressStart(TUp_ProcessorType side, TUp_ProgressStep step, int32_t total) {
  SetProgress(ProgressSlot(side, step), [total](TUp_Progress& p) { p.Start(total); });
}

void TQV_Uploader::ProgressAdd(TUp_ProcessorType side, TUp_ProgressStep step, int32_t count) {
  SetProgress(ProgressSlot(side, step), [count](TUp_Progress& p) { p.Add(count); });
}

void TQV_Uploader::ProgressDone(TUp_ProcessorType side, TUp_ProgressStep step) {
  SetProgress(ProgressSlot(side, step), [](TUp_Progress& p) { p.Done(); });
}

void TQV_Uploader::ProgressFailed(TUp_ProcessorType side, TUp_ProgressStep step) {
  SetProgress(ProgressSlot(side, step), [](TUp_Progress& p) { p.Failed(); });
}

void TQV_Uploader::ProgressSetState(TUp_ProcessorType side, TUp_ProgressStep step,
                                    TUp_ProgressState state) {
  // Changes the state alone, so the hotplug handlers can mark the board's move while WaitEvent
  // goes on counting in the same slot.
  SetProgress(ProgressSlot(side, step), [state](TUp_Progress& p) { p.State = state; });
}

// ---- USB hotplug wait ------------------------------------------------------------------------

// Both handlers match the board by vendor and product ID only, as the hotplug notification
// gives nothing more: another ESP board that leaves or arrives during a wait is taken for ours.
void TQV_Uploader::USBDetached(uint16_t vid, uint16_t pid) {
  if (!IsEspUsbDevice(vid, pid)) return;
  LogLine(".USBDetached");
  TUp_WaitState state = waitDetachAttach;
  // The state moves on only from waitDetachAttach. Otherwise the exchange puts the actual value
  // into state, which the next branch reads: waitNotSet means nobody is waiting and the detach is
  // passed over.
  if (FWaitState.compare_exchange_strong(state, waitDetachedAttach)) {
    ProgressSetState(upp_USB, ustep_Reset, ups_Detached);
    LogLine(".USBDetached: usb device detached");
    LogLine(kAsteriskLine50);
    LogLine(".USBDetached -> state waitDetachedAttach");
  } else if (state != waitNotSet) {
    LogErrorLine(fmt::format(".USBDetached: unexpected detach of actual usb device, state={}",
                             static_cast<int>(state)));
  }
}

void TQV_Uploader::USBAttached(uint16_t vid, uint16_t pid) {
  if (!IsEspUsbDevice(vid, pid)) return;
  LogLine(".USBAttached FUsbNameNeu=" + UsbNameNeu());
  TUp_WaitState state = waitDetachedAttach;
  // An attach counts only after a detach. The state changes before the event is set, so a
  // WaitEvent woken by it finds waitAttached and does not discard the signal.
  if (FWaitState.compare_exchange_strong(state, waitAttached)) {
    ProgressSetState(upp_USB, ustep_Reset, ups_Attached);
    LogLine(".USBAttached -> state waitAttached");
    LogLine(".USBAttached signal waitEvent");
    FWaitEvent.SetEvent();
  } else if (state != waitNotSet) {
    LogErrorLine(fmt::format(".USBAttached: unexpected waitState: {}", static_cast<int>(state)));
  }
}

// Waits at most steps times WaitEventStepMs and returns true only for an attach without a cancel.
// Progress moves by one for each step begun, the one cut short by the signal included.
bool TQV_Uploader::WaitEvent(int32_t steps) {
  ProgressStart(upp_USB, ustep_Reset, steps);
  bool signalled = false;
  int32_t waited = 0;
  while (waited < steps && !CancelRequested(upp_USB)) {
    signalled = FWaitEvent.WaitFor(FTiming.WaitEventStepMs) == 0;
    ++waited;
    ProgressAdd(upp_USB, ustep_Reset, 1);
    if (signalled && FWaitState.load() != waitAttached && !CancelRequested(upp_USB)) {
      // A cancel's wake-up that does not apply to this wait; the state is read again in case
      // the board arrived meanwhile, its signal taken back with the cancel's.
      FWaitEvent.ResetEvent();
      signalled = FWaitState.load() == waitAttached;
    }
    if (signalled) break;
  }
  bool result = false;
  if (signalled) {
    // Counted in whole steps, so the time is rounded up: a signal during the third step of 500 ms
    // is logged as 1500.
    LogLine(fmt::format("WaitEvent: signaled, ms={}",
                        static_cast<uint64_t>(waited) * FTiming.WaitEventStepMs));
    // SetCancelUpdate sets the same event, so a signal alone does not prove that the board is
    // back.
    result = !CancelRequested(upp_USB);
  } else if (waited >= steps) {
    LogLine("WaitEvent: Timeout");
  }
  if (result) {
    ProgressDone(upp_USB, ustep_Reset);
  } else {
    ProgressFailed(upp_USB, ustep_Reset);
  }
  return result;
}

}  // namespace qv
