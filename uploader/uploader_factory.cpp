// Switching a board back to its factory firmware partition, over USB, the LAN or both.
#include "devicelib/base_device.h"
#include "devicelib/device_commands.h"
#include "devicelib/secret_bytes.h"
#include "lan/network_device.h"
#include "uploader/uploader.h"

namespace qv {

// Copies FPassword under FStateLock but calls the device after the lock is released, so
// SetCryptPassword never runs with the state locked. The cast yields null for a missing device as
// well as for one of another type, and both cases return quietly.
void TQV_Uploader::HandPasswordToLan() {
  auto* lan = dynamic_cast<TQV_NetworkDevice*>(FNetDevice.get());
  if (lan == nullptr) return;
  std::string password;
  {
    std::lock_guard lock(FStateLock);
    password = FPassword;
  }
  lan->SetCryptPassword(password);
  // Only the local copy is wiped; FPassword stays for later runs.
  WipeBytes(password);
}

void TQV_Uploader::PrepareRestartTargets() {
  // Fetched before the lock is taken, so the device call runs outside it; without a LAN device the
  // address is empty.
  const std::string ip = FNetDevice ? FNetDevice->GetIPAddress() : std::string();
  std::lock_guard lock(FStateLock);
  FUsbNameNeu = FUsbName;
  FConfigHostName.clear();
  FConfigAddress = ip;
}

int32_t TQV_Uploader::DoFactoryBoth() {
  if (RefuseWhileBusy("DoFactoryBoth")) return upr_InvalidParameter;
  LogLine(".DoFactoryBoth");
  // One BeginRun serves both sides and comes before either worker starts, because it clears the
  // cancel and progress state that a running worker would depend on.
  BeginRun(true, "Switch back to factory partition...");
  const auto body = [this](TUp_ProcessorType side, bool blowed) {
    return DoFactoryThread(side, blowed);
  };
  StartWorker(upp_USB, false, body);
  StartWorker(upp_LAN, false, body);
  return upr_ThreadRunning;
}

int32_t TQV_Uploader::DoFactoryPartition(TUp_ProcessorType side) {
  if (RefuseWhileBusy("DoFactoryPartition")) return upr_InvalidParameter;
  const std::string target = TargetText(side);
  LogLine(".DoFactoryPartition " + target);
  // Only a LAN run hands the password over.
  BeginRun(side == upp_LAN, target + ": Switch back to factory partition...");
  return StartWorker(
      side, false, [this](TUp_ProcessorType s, bool blowed) { return DoFactoryThread(s, blowed); });
}

int32_t TQV_Uploader::DoFactoryThread(TUp_ProcessorType side, bool /*blowed*/) {
  const std::string target = TargetText(side);
  LogLine(".DoFactoryThread " + target);
  int32_t result = OpenDevice(side, true, true);
  if (result != upr_NoError) return result;  // OpenDevice has reported it
  // Must precede the restart command, while the names and address from before the restart are
  // still there to record.
  PrepareRestartTargets();

  TQV_BaseDevice& device = *GetDevice(side);
  result = SendRestartCmd(side, device, kCmdFactoryPartition, false);
  // Skipped when the command failed, so that the first error is the one reported and returned.
  if (result == upr_NoError) result = WaitDeviceReady(side);
  // A cancel ends the run as well, and the side must end closed; only a failure is shown (the
  // cancel showed its own message).
  if (result != upr_NoError) {
    if (result < upr_NoError) {
      DoMessage(target + ": Switch back to Factory Partition failed: " + ResultCodeText(result), 3);
    }
    if (device.IsActive()) {
      LogLine(".DoFactoryThread " + target + " -> close connection");
      CloseDevice(side, false);
    }
  }
  return result;
}

}  // namespace qv
