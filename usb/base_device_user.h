// A base device that the USB reader thread can use: the members of the thread's view
// (IUsbThreadUser) that are the base device's own state, forwarded once here; the USB device
// adds the rest. What only the reader thread sets (read position, last command, report header,
// hardware feature word, users table, received-byte count, start state) is protected here, so
// that the thread reaches it through its view of the user and no caller of a device can.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "devicelib/base_device.h"
#include "devicelib/tick.h"
#include "usb/usb_user.h"

namespace qv {

class TQV_BaseDeviceUsbUser : public TQV_BaseDevice, public IUsbThreadUser {
 public:
  using TQV_BaseDevice::TQV_BaseDevice;

  // ---- Identity and settings ----
  int32_t LoggerID() const override { return TQV_BaseDevice::LoggerID(); }
  std::string CmdToLogText(std::string_view command) const override {
    return TQV_BaseDevice::CmdToLogText(command);
  }
  TQV_PeerType PeerType() const override { return TQV_BaseDevice::PeerType(); }
  bool ToolsMode() const override { return TQV_BaseDevice::ToolsMode(); }
  uint32_t ReadTimeoutMs() const override { return TQV_BaseDevice::ReadTimeoutMs(); }
  bool ReferenceClockError() const override { return TQV_BaseDevice::ReferenceClockError(); }
  bool LowLevelLog() const override { return TQV_BaseDevice::LowLevelLog(); }
  bool Opt7019() const override { return TQV_BaseDevice::Opt7019(); }
  int32_t FirmwareVersionNumber() const override { return TQV_BaseDevice::FirmwareVersionNumber(); }
  uint8_t IsNewESPFirmware() const override { return TQV_BaseDevice::IsNewESPFirmware(); }
  void WaitSleep(uint32_t ms) override { TQV_BaseDevice::WaitSleep(ms); }

  // ---- Board-side state ----
  uint8_t UserID() const override { return TQV_BaseDevice::UserID(); }
  uint8_t GetCFUserID() const override { return TQV_BaseDevice::GetCFUserID(); }
  void SetCFUserID(uint8_t id) override { TQV_BaseDevice::SetCFUserID(id); }
  uint32_t ReadPosition() const override { return TQV_BaseDevice::ReadPosition(); }
  TCmdResponseType CmdResponse() const override { return TQV_BaseDevice::CmdResponse(); }
  void SetCmdResponse(TCmdResponseType kind) override { TQV_BaseDevice::SetCmdResponse(kind); }
  std::string LastCommand() const override { return TQV_BaseDevice::LastCommand(); }
  bool NVSReadSent(std::string_view command) override {
    return NVSReads().SentQueued(NVSCommandItem(command), GetTickMs(), NVSAnswerWaitMs());
  }
  bool TakeNVSAnswer(uint16_t item, bool awaiting) override {
    return NVSReads().Arrived(item, awaiting, GetTickMs(), NVSAnswerWaitMs()) ==
           TNVSReads::TFate::Taken;
  }
  uint16_t ZRVReportHeader() const override { return TQV_BaseDevice::ZRVReportHeader(); }
  uint32_t HardFeature32() const override { return TQV_BaseDevice::HardFeature32(); }
  TDeviceStartState DeviceStartState() const override { return TQV_BaseDevice::DeviceStartState(); }
  int32_t ReadFlashStatus() const override { return TQV_BaseDevice::ReadFlashStatus(); }
  void ReadFlash() override { TQV_BaseDevice::ReadFlash(); }

  // ---- Events, errors and buffers ----
  void ClearLastError() override { TQV_BaseDevice::ClearLastError(); }
  std::string LastErrorText() const override { return TQV_BaseDevice::LastErrorText(); }
  TCircularBuffer& ReceiveBuffer() override { return TQV_BaseDevice::ReceiveBuffer(); }
  TCircularBuffer& ToolsBuffer() override { return TQV_BaseDevice::ToolsBuffer(); }
  void SaveBinaryData(std::string_view bytes) override { TQV_BaseDevice::SaveBinaryData(bytes); }

 protected:
  // ---- What only the reader thread sets, through its view of the user ----
  void SetReadPosition(uint32_t position) override { StoreReadPosition(position); }
  void SetLastCommand(const std::string& command) override {
    TQV_BaseDevice::SetLastCommand(command);
  }
  void SetZRVReportHeader(uint16_t word) override { TQV_BaseDevice::SetZRVReportHeader(word); }
  void SetHardFeature32(uint32_t word) override { TQV_BaseDevice::SetHardFeature32(word); }
  void CheckTimeStampBytes(std::string_view received) override {
    TQV_BaseDevice::CheckTimeStampBytes(received);
  }
  void SetUserConnected(std::string_view table) override {
    TQV_BaseDevice::SetUserConnected(table);
  }
  void AddReceivedBytes(int64_t count) override { TQV_BaseDevice::AddReceivedBytes(count); }
};

}  // namespace qv
