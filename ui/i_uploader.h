// The main window's one way to the upload engine. The program passes an adapter over
// TQV_Uploader (ui/uploader_adapter.h); window tests a scriptable fake (tests/support/ui), so
// they run without boards. No Qt here: the engine's own types cross it.
//
// Threads: USBAttached and USBDetached come from the hotplug thread and never block; everything
// else is called on the GUI thread. The window frees the object only while GetThreadRunning is
// false, and unregisters the hotplug callbacks first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uploader/common_types.h"
#include "uploader/flash_variables.h"
#include "uploader/fpga_file.h"

namespace qv {

// A USB list entry as the window shows it.
struct TUsbDeviceEntry {
  std::string DisplayName;
  bool HasSerialNumber = false;
};

class IUploader {
 public:
  virtual ~IUploader() = default;

  // ---- Settings ------------------------------------------------------------------------------
  // The professional edition: the built-in firmware text is empty then.
  virtual void SetProfessional(bool on) = 0;
  // Handed to every device the engine uses.
  virtual void SetLowLevelLog(bool on) = 0;
  // The maker's values from the settings file, as they stand; the engine checks them. Never
  // logged here.
  virtual void SetImageKey(const std::string& hex) = 0;
  virtual void SetErasedBoardAddress(const std::string& address) = 0;
  virtual void SetBlowTableFile(const std::string& path) = 0;

  // ---- Built-in images -----------------------------------------------------------------------
  // "W2: <usb>  J2: <lan>" of the embedded firmware; empty without it or in the professional
  // edition.
  virtual std::string GetFirmwareResourceText() = 0;
  // The user code text of the embedded FPGA image; empty without it.
  virtual std::string GetFpgaResourceText() = 0;

  // ---- USB hotplug (hotplug thread) ----------------------------------------------------------
  virtual void USBAttached(uint16_t vid, uint16_t pid) = 0;
  virtual void USBDetached(uint16_t vid, uint16_t pid) = 0;

  // ---- Runs ----------------------------------------------------------------------------------
  // False only once no worker exists (each poll frees one that ended).
  virtual bool GetThreadRunning() = 0;
  // The user's cancel; the engine refuses it with a message while the board programs.
  virtual void SetCancelUpdate() = 0;
  // Before a run: 0 when it may go on (the engine asks about other users itself).
  virtual int32_t CheckConnectedUser() = 0;
  // Whether the engine still holds this login password (it drops one the board refused).
  virtual bool HoldsPassword(const std::string& password) const = 0;
  // A copy of every progress record, taken whole.
  virtual TUp_ProgressArray GetProgressSnapshot() const = 0;
  // What each side's worker of the last run returned (0: it did its work); nothing for a side
  // the run did not start. Complete once GetThreadRunning is false.
  virtual TUp_RunResults GetRunResults() const = 0;

  // Start operations, GUI thread: 3 once the side's worker runs, else a result code whose reason
  // the engine has reported through its messages.
  virtual int32_t DoUpdateStream() = 0;  // the built-in image, both sides as the engine decides
  virtual int32_t DoUpdate(TUp_ProcessorType side) = 0;
  virtual int32_t DoUpdateBoth() = 0;
  virtual int32_t DoConfig(TUp_ProcessorType side, const TQV_FlashVariables& record) = 0;
  virtual int32_t DoFpga(TUp_ProcessorType side, const std::string& file_name, bool erase,
                         bool program, bool verify) = 0;
  // The built-in FPGA image of the file kind (TUp_FpgaFileKind).
  virtual int32_t DoFpgaStream(TUp_ProcessorType side, uint8_t file_kind, bool erase, bool program,
                               bool verify) = 0;
  virtual int32_t DoFactoryPartition(TUp_ProcessorType side) = 0;
  virtual int32_t DoFactoryBoth() = 0;

  // ---- What the engine knows of the devices ---------------------------------------------------
  virtual bool HasDevice(TUp_ProcessorType side) const = 0;
  virtual bool IsHRXDevice() const = 0;  // of the USB side
  virtual bool IsJ1Board() const = 0;    // of the LAN side
  virtual TUp_VersionInfo GetVersionInfo(TUp_ProcessorType side) const = 0;
  // The side has a device whose port is open or that holds received bytes.
  virtual bool IsDeviceActive(TUp_ProcessorType side) const = 0;
  // Closes the side's device (a run's end that left it open).
  virtual void CloseDevice(TUp_ProcessorType side) = 0;
  // The engine forgets the side's device; refused by the engine while a worker exists.
  virtual void DropDevice(TUp_ProcessorType side) = 0;

  // ---- Firmware and FPGA files ----------------------------------------------------------------
  // 0 when the file is taken (mixed_required: only a combined LAN+USB file); an empty name
  // drops the file the engine holds.
  virtual int32_t SetFWFileName(const std::string& file, bool mixed_required) = 0;
  // Loads the FPGA file; GetFpgaInfo().FileName is empty afterwards when it is not usable.
  virtual void SetFpgaFileName(const std::string& file) = 0;
  // The file's information lines, or nothing.
  virtual std::optional<std::vector<std::string>> GetFpgaFileInfo(const std::string& file) = 0;
  // The device's FPGA codes and type, and what the chosen FPGA file holds.
  virtual TUp_FpgaInfo GetFpgaInfo() const = 0;

  // ---- Device selection and the reads of a chosen device (GUI thread) ------------------------
  // The reads let the window handle its events while they wait; meanwhile the engine refuses
  // every device change, enumeration, start and nested read.
  //
  // A new list of the USB boards (the current USB device is dropped first); its length.
  virtual int32_t EnumUsbDevices(bool report_errors) = 0;
  // The list entry at index, nothing outside the list.
  virtual std::optional<TUsbDeviceEntry> GetUsbDeviceEntry(int32_t index) const = 0;
  // The list index of the USB device, -1 without one.
  virtual int32_t GetUsbDeviceIndex() const = 0;
  // The entry at index becomes the USB device; hide_cmd_params: its command logs hide
  // passwords.
  virtual void SetUsbDevice(int32_t index, bool hide_cmd_params) = 0;
  // A LAN device for the address (and host name, or empty) with the window's logger, owned by
  // the engine from now on.
  virtual void SetNetDevice(const std::string& ip, const std::string& host,
                            bool hide_cmd_params) = 0;
  // The name the side's device is shown by (a LAN device by its host name, else its address);
  // empty without one.
  virtual std::string GetDeviceDisplayName(TUp_ProcessorType side) const = 0;
  // The address of the LAN device; empty without one.
  virtual std::string GetNetDeviceIP() const = 0;
  // False only when the USB and the LAN device are known to be different devices.
  virtual bool CheckSameDevice() = 0;
  // 0, -2 (the open failed) or -9 (no device).
  virtual int32_t OpenDevice(TUp_ProcessorType side, bool tools_mode, bool report_errors) = 0;
  // show_wait: a LAN device's close shows the wait window.
  virtual void CloseDevice(TUp_ProcessorType side, bool show_wait) = 0;
  // The reads of the open side: 0 or a result code.
  virtual int32_t GetDeviceFirmwareVersion(TUp_ProcessorType side) = 0;
  virtual int32_t GetDeviceFlash(TUp_ProcessorType side) = 0;
  // 0 and the board's FPGA identifiers, or a result code.
  virtual int32_t GetFpgaIDs(TUp_ProcessorType side, std::string& device_id, std::string& user_code,
                             std::string& fpga_type) = 0;
  // The side's configuration taken over from the same device read through the other side.
  virtual bool RestoreReadConfigProgress(TUp_ProcessorType side) = 0;
  virtual TQV_FlashVariables GetFlashVariables(TUp_ProcessorType side) const = 0;
  virtual TQV_FlashVariables GetPartnerFlashVariables(TUp_ProcessorType side) const = 0;
  // The name or address the side's partner board is known by, or empty.
  virtual std::string GetPartnerName(TUp_ProcessorType side) = 0;
  // The address the USB board reported that no partner answers at; empty when none.
  virtual std::string GetUsbDeviceIP() const = 0;
  // After a configuration run: the USB board's new name and the LAN board's address.
  virtual std::vector<std::string> GetConfigAddresses() = 0;
  virtual int32_t GetFirmwareVersionNumber(TUp_ProcessorType side) const = 0;
  // A LAN device is set and its firmware is newer than 1.00.
  virtual bool GetLoginNeeded() const = 0;
  // The login token's bytes (empty: none); never logged.
  virtual void SetPassword(const std::string& password) = 0;
};

}  // namespace qv
