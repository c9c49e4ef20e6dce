// The reset after a failed run and the waits for a board's restart: over USB the board leaves
// the bus and comes back (the hotplug wait), over the LAN it stops and resumes answering ping.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "devicelib/base_device.h"
#include "devicelib/device_commands.h"
#include "devicelib/ping.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "lan/ns_lookup.h"
#include "uploader/uploader.h"

namespace qv {
namespace {

// WaitDeviceReadyUsb logs this and puts it in a blocking question when the board has left the bus
// but has not come back before the wait ran out.
constexpr std::string_view kInstallText =
    "Device will be installed. Please confirm when installation has finished";

}  // namespace

// The choice holds for one reset only: DoReset takes it with an exchange that puts it back to
// false.
void TQV_Uploader::SetResetQ(bool on) {
  LogLine(fmt::format(".SetResetQ: {} -> {}", BoolText(FResetQ.load()), BoolText(on)));
  FResetQ.store(on);
}

// Returns true once the whole time has passed and false on a cancel, which is checked first, so a
// pending cancel wins even with ms 0. Each sleep is the shorter of the step and the rest: 250 ms
// in steps of 100 sleeps 100, 100 and 50. A step of 0 is raised to 1 to keep the loop from
// spinning.
bool TQV_Uploader::CancellablePause(TUp_ProcessorType side, uint32_t ms, uint32_t step_ms) {
  const uint64_t start = GetTickMs();
  for (;;) {
    if (CancelRequested(side)) return false;
    const uint64_t elapsed = TicksSince(start);
    if (elapsed >= ms) return true;
    SleepMs(std::min<uint64_t>(std::max<uint32_t>(step_ms, 1), ms - elapsed));
  }
}

int32_t TQV_Uploader::SendRestartCmd(TUp_ProcessorType side, TQV_BaseDevice& device,
                                     std::string_view command, bool now) {
  // Armed before the write because the board may leave the bus before the write returns, and
  // USBDetached ignores a detach while the state is waitNotSet. A failed write disarms again, so
  // that a later unplugging is not taken for this restart.
  if (side == upp_USB) ArmUsbRestartWait();
  const int32_t result = now ? WriteDeviceNow(device, command) : WriteDevice(device, command);
  if (side == upp_USB && result != upr_NoError) DisarmUsbRestartWait();
  return result;
}

int32_t TQV_Uploader::WaitDeviceReady(TUp_ProcessorType side) {
  return side == upp_LAN ? WaitDeviceReadyNet() : WaitDeviceReadyUsb();
}

int32_t TQV_Uploader::DoReset(TUp_ProcessorType side) {
  const std::string target = TargetText(side);
  LogLine(kAsteriskLine);
  // The choice is this reset's alone, whatever the open gives.
  const bool newer = FResetQ.exchange(false);
  int32_t result = upr_NoError;
  TQV_BaseDevice* device = GetDevice(side);
  if (device == nullptr || !device->IsActive()) {
    LogLine(".DoReset: OpenDevice");
    result = OpenDevice(side, true, false);
    // Read again, as the pointer fetched before the open may have been null.
    device = GetDevice(side);
  }
  if (result == upr_NoError && device != nullptr) {
    LogLine(".DoReset: Send reset cmd");
    result = SendRestartCmd(side, *device, newer ? kCmdResetQ : kCmdReset, true);
    if (result == upr_NoError) {
      LogLine(".DoReset wait commands send");
      // The command must be out before the wait for the restart begins, since WaitDeviceReadyUsb
      // starts by closing the device. If it does not get out, that wait never runs, so the USB
      // state is disarmed here.
      result = WaitCmdsSend(*device);
      if (result == upr_NoError) {
        result = WaitDeviceReady(side);
      } else if (side == upp_USB) {
        DisarmUsbRestartWait();
      }
    }
  }
  // A cancel is returned like a failure but raises no message.
  if (result != upr_NoError && result != upr_Canceled) {
    DoMessage("Reset " + target + " failed: " + ResultCodeText(result), 3);
  }
  if (device != nullptr && device->IsActive()) CloseDevice(side, false);
  return result;
}

// ---- USB -------------------------------------------------------------------------------------

void TQV_Uploader::ArmUsbRestartWait() {
  // The event is reset before the state is armed: a signal left by an earlier cancel would end the
  // new wait at once, and a reset after arming could wipe out the signal of a board that is
  // already back.
  FWaitEvent.ResetEvent();
  FWaitState.store(waitDetachAttach);
  LogLine(".WaitDeviceReadyUsb WaitState=waitDetachAttach");
}

void TQV_Uploader::DisarmUsbRestartWait() {
  FWaitState.store(waitNotSet);
  LogLine(".WaitDeviceReadyUsb WaitState=waitNotSet: restart command not sent");
}

int32_t TQV_Uploader::WaitDeviceReadyUsb() {
  // Armed before the restart command went out: the board may have left the bus already.
  LogLine(kAsteriskLine);
  CloseDevice(upp_USB, false);
  WaitEvent(FTiming.UsbRestartSteps);

  int32_t result = upr_NoError;
  // The state tells more than WaitEvent's result, which is not used: waitDetachAttach means the
  // board never left the bus, waitDetachedAttach that it left and did not return. With
  // waitAttached the result stays upr_NoError.
  const TUp_WaitState state = FWaitState.load();
  if (CancelRequested(upp_USB)) {
    result = Canceled();
  } else if (state == waitDetachAttach) {
    LogErrorLine("WaitDeviceReadyUsb reset failed");
    result = upr_NoReset;
  } else if (state == waitDetachedAttach) {
    LogLine(kInstallText);
    FHost.ConfirmBlocking(std::string(kInstallText));
    result = upr_DeviceMissing;
  }
  if (result != upr_NoError) {
    LogLine("WaitDeviceReadyUsb after USB reset -> wait 5s");
    CancellablePause(upp_USB, FTiming.UsbRestartFailPauseMs, FTiming.WaitEventStepMs);
  }
  LogLine("Waiting USB finished");
  return result;
}

// ---- LAN -------------------------------------------------------------------------------------

bool TQV_Uploader::PingTry(const std::string& ip, bool wait_out_failure, int32_t count,
                           bool answer_is_error) {
  const uint64_t start = GetTickMs();
  std::string output;
  const bool answered = PingHost(ip, FTiming.PingTimeoutMs, output, nullptr, FLog.LogId);
  const std::string count_text = fmt::format(" count={}", count);
  if (answered) {
    const std::string line = ".WaitDeviceReadyNet Ping ok" + count_text;
    // answer_is_error swaps the log levels. While the board should go down, an answer is the
    // unwanted outcome; while it should come back, the failed ping is.
    if (answer_is_error) {
      LogErrorLine(line);
    } else {
      LogLine(line);
    }
    return true;
  }
  const std::string line =
      ".WaitDeviceReadyNet Ping failed:" + ReplaceCRLF(output, ' ') + count_text;
  if (answer_is_error) {
    LogLine(line);
  } else {
    LogErrorLine(line);
  }
  // ping gives up at once where there is no route (a board cabled directly that restarts):
  // the rest of its time-out is waited out, so the tries keep the span they stand for.
  const uint64_t elapsed = TicksSince(start);
  // With a time-out of 1000 ms and a ping that fails after 50, the pause is 950. The comparison
  // also keeps the subtraction from going below zero.
  if (wait_out_failure && elapsed < FTiming.PingTimeoutMs) {
    CancellablePause(upp_LAN, static_cast<uint32_t>(FTiming.PingTimeoutMs - elapsed),
                     FTiming.PingWaitStepMs);
  }
  return false;
}

bool TQV_Uploader::WaitPingSuccess(const std::string& ip) {
  LogLine(".WaitDeviceReadyNet wait for ping success IP=" + ip);
  ProgressStart(upp_LAN, ustep_Reset, FTiming.PingTries);
  if (ip.empty()) {
    // Nothing to ping: the tries would only wait out their time-outs.
    LogErrorLine(".WaitDeviceReadyNet no address to ping");
    return false;
  }
  bool answered = false;
  for (int32_t count = 1; count <= FTiming.PingTries && !answered && !CancelRequested(upp_LAN);
       ++count) {
    ProgressAdd(upp_LAN, ustep_Reset, 1);
    // The last try does not wait out its failure, as no other follows it: with 3 tries, only the
    // first two do.
    answered = PingTry(ip, count < FTiming.PingTries, count, false);
  }
  return answered;
}

// Works in two phases, first until a ping fails, then until one is answered. Without the first, a
// board that has the command but is still up would answer and pass for restarted.
int32_t TQV_Uploader::WaitDeviceReadyNet() {
  const std::string ip = FNetDevice ? FNetDevice->GetIPAddress() : std::string();
  LogLine(".WaitDeviceReadyNet wait for ping failure IP=" + ip);
  ProgressStart(upp_LAN, ustep_Reset, FTiming.PingTries);

  // The board goes down.
  bool answered = true;
  for (int32_t count = 1; count <= FTiming.PingTries && answered && !CancelRequested(upp_LAN);
       ++count) {
    ProgressAdd(upp_LAN, ustep_Reset, 1);
    // One failed ping is enough to end this phase, so its time-out is not waited out.
    answered = PingTry(ip, false, count, true);
    if (answered) SleepMs(FTiming.PingAnswerPauseMs);
  }

  // Stays upr_NoReset when the board never stops answering, when the name gives no address and
  // when no candidate answers.
  int32_t result = upr_NoReset;
  if (CancelRequested(upp_LAN)) {
    result = Canceled();
  } else if (answered) {
    LogErrorLine(".WaitDeviceReadyNet reset failed: no ping failure");
    DoMessage("LAN device reset failed", 4);
  } else {
    // The board comes back, under its configured name or at its address.
    LogLine(".WaitDeviceReadyNet -> close connection");
    CloseDevice(upp_LAN, false);
    const std::string host_name = ConfigHostName();
    // A host name may give several addresses, each tried with the full number of pings. The
    // configured address is used only when no name is set.
    std::vector<std::string> candidates;
    if (!host_name.empty()) {
      std::string error;
      if (auto addresses = NsLookup(host_name, error)) candidates = std::move(*addresses);
      if (candidates.empty()) {
        LogErrorLine(".WaitDeviceReadyNet no address for " + host_name + ": " + error);
      }
    } else {
      candidates.push_back(ConfigAddress());
    }
    for (const std::string& candidate : candidates) {
      LogLine(".WaitDeviceReadyNet IP=" + candidate);
      if (WaitPingSuccess(candidate)) {
        SetConfigAddress(candidate);
        result = upr_NoError;
        break;
      }
      // WaitPingSuccess returns false for a cancel too, so this comes before the candidate is
      // reported as missing.
      if (CancelRequested(upp_LAN)) {
        result = Canceled();
        break;
      }
      LogErrorLine(".WaitDeviceReadyNet no ping success for IP=" + candidate);
      DoMessage("No device IP " + candidate + "...", 4);
    }
  }
  if (result == upr_NoError) {
    ProgressDone(upp_LAN, ustep_Reset);
  } else {
    ProgressFailed(upp_LAN, ustep_Reset);
  }
  return result;
}

}  // namespace qv
