// The upload engine's one object: the device of each side (USB: an entry of its own list of
// enumerated boards; LAN: a device the window hands over), one report reader per side, what it
// learned of each side, the progress records, the cancel flags, the worker of each side and
// the host it reports to. The window creates it at start-up and keeps it to the end.
//
// What a caller does, in order: create it with a logger, the host and (in tests) a Timing;
// pick devices (EnumUsbDevices, GetUsbDeviceEntry, SetUsbDevice, SetNetDevice); run the
// synchronous checks on the GUI thread (OpenDevice, ReadStatus, CloseDevice); start a run
// (DoFactoryBoth, DoFactoryPartition, ...), which returns 3 at once; then poll
// GetThreadRunning and GetProgressSnapshot until GetThreadRunning is false. The USB hotplug
// registration calls USBAttached and USBDetached (unregister before freeing the uploader).
//
// The runs of the later parts are methods of this class in files of their own: a start
// operation prepares the state on the GUI thread (RefuseWhileBusy first, then progress,
// password, ClearCancel), starts the side's worker with StartWorker and returns 3; the body
// opens the side (OpenDevice), sends (WriteDevice, WaitCmdsSend), moves its progress slots
// (ProgressStart/Add/Done/Failed), and after a failure resets the board (DoReset), which waits
// for the restart (WaitDeviceReadyUsb, WaitDeviceReadyNet).
//
// Threads: the GUI thread selects devices, starts runs, polls and cancels; a worker per side
// runs a body; the hotplug thread calls USBAttached/USBDetached. Device changes are refused
// while a worker exists, so the device and report-reader fields change only when no worker
// runs. Progress slots are under one lock (GetProgressSnapshot copies them); the cancel flags,
// the no-interrupt flags, the wait state, the last result and the reset choice are atomic; the
// device information and the strings workers write are under one state lock, and read-outs are
// copies. No lock is held while calling the host or a device.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devicelib/event.h"
#include "devicelib/report_device.h"
#include "uploader/common_types.h"
#include "uploader/firmware_info.h"
#include "uploader/flash_variables.h"
#include "uploader/fpga_file.h"
#include "uploader/image_crypt.h"
#include "uploader/timing.h"
#include "uploader/up_log.h"
#include "uploader/up_thread.h"
#include "uploader/uploader_host.h"

namespace qv {

class TQV_BaseDevice;
class TQV_LocalDeviceList;
class TQV_UsbDevice;

// The hotplug wait's states, by the names the log shows.
enum TUp_WaitState : uint8_t {
  waitNotSet = 0,
  waitDetachAttach = 1,    // waiting for the board to leave the bus
  waitDetachedAttach = 2,  // it left; waiting for it to come back
  waitAttached = 3,        // it came back
};

// The line of 61 asterisks that frames opens and resets; a run's steps use the one of 50.
inline constexpr std::string_view kAsteriskLine =
    "*************************************************************";
inline constexpr std::string_view kAsteriskLine50 =
    "**************************************************";

// The text of the result code -9.
inline constexpr std::string_view kDeviceMissingText = "Quiv device missing";
inline constexpr std::string_view kCanceledText = "Canceled by user";

class TQV_Uploader {
 public:
  TQV_Uploader(int32_t log_id, UploaderHost& host, const Timing& timing = {});
  // Ends a worker that is left (see the source), then frees the devices, each report reader
  // before its device.
  ~TQV_Uploader();
  TQV_Uploader(const TQV_Uploader&) = delete;
  TQV_Uploader& operator=(const TQV_Uploader&) = delete;

  // ---- Settings ------------------------------------------------------------------------------
  // Handed to each device when it is set or opened.
  void SetLowLevelLog(bool on);
  bool LowLevelLog() const { return FLowLevelLog.load(); }
  void SetProfessional(bool on);
  bool Professional() const { return FProfessional.load(); }
  // The image key of the settings (32 hex digits); never logged.
  bool SetImageKey(std::string_view hex) { return FImageCrypt.SetImageKey(hex); }
  const Timing& GetTiming() const { return FTiming; }
  const std::string& LogName() const { return FLog.LogName; }
  int32_t LogId() const { return FLog.LogId; }

  // ---- Device selection (GUI thread) ---------------------------------------------------------
  // A new list of the ESP boards; the current USB device is unset first. While a worker
  // exists: nothing changes and the current count is returned.
  int32_t EnumUsbDevices(bool report_errors);
  // nullptr without a list or outside it.
  TQV_UsbDevice* GetUsbDeviceEntry(int32_t index) const;
  // The USB device (not owned: an entry of the list, or a test's device); the one before is
  // closed first when it is open. Refused while a worker exists.
  void SetUsbDevice(TQV_BaseDevice* device);
  // The LAN device, owned from now on (a refused one is freed). Refused while a worker exists.
  void SetNetDevice(std::unique_ptr<TQV_BaseDevice> device);
  // nullptr for a side without a device and for any value that is no side.
  TQV_BaseDevice* GetDevice(uint8_t side) const;
  // The side's report reader; with create, made over the device when there is none yet.
  TQV_ReportDevice* GetReportDevice(uint8_t side, bool create);
  void SetPassword(std::string_view password);
  // Whether a password is stored (the password itself is never handed out or logged).
  bool PasswordSet() const;
  // Whether the stored password is this one (compared here, so it is never handed out).
  bool PasswordIs(std::string_view password) const;
  // A LAN device is set and its firmware is newer than 1.00.
  bool GetLoginNeeded() const;

  // ---- Device information (copies) -----------------------------------------------------------
  TUp_DeviceInfo GetDeviceInfo(TUp_ProcessorType side) const;
  TQV_FlashVariables GetFlashVariables(TUp_ProcessorType side) const;
  TQV_FlashVariables GetPartnerFlashVariables(TUp_ProcessorType side) const;
  TUp_VersionInfo GetVersionInfo(TUp_ProcessorType side) const;
  int32_t GetFirmwareVersionNumber(TUp_ProcessorType side) const;
  bool IsJ1Board() const;    // of the LAN side
  bool IsHRXDevice() const;  // of the USB side
  std::string GetUsbDeviceIP() const;
  static TUp_ProcessorType PartnerProcessor(TUp_ProcessorType side) {
    return qv::PartnerProcessor(side);
  }

  // What the runs leave (copies).
  int32_t LastResult() const { return FLastResult.load(); }
  std::string OpenError() const;
  std::string UsbName() const;
  std::string DeviceName() const;
  std::string UsbNameNeu() const;
  std::string ConfigHostName() const;
  std::string ConfigAddress() const;
  void SetConfigHostName(std::string_view name);
  void SetConfigAddress(std::string_view address);

  // ---- Device operations (GUI thread or the side's worker) -----------------------------------
  // 0, -2 (the open failed) or -9 (no device).
  int32_t OpenDevice(TUp_ProcessorType side, bool tools_mode, bool report_errors);
  void CloseDevice(TUp_ProcessorType side, bool show_wait);
  void ClearDeviceOpen(TUp_ProcessorType side);
  // One command, repeated once after a time-out; 0, 1 (cancelled) or a negative code.
  int32_t WriteDevice(TQV_BaseDevice& device, std::string_view command);
  // The same, and a command the side's report reader queued behind the pacing delay of the
  // command before goes out before it returns (a close would drop it): for the commands of a
  // run that the board must have received before the next step.
  int32_t WriteDeviceNow(TQV_BaseDevice& device, std::string_view command);
  // Waits until the device has sent its pending commands; 0, 1, -3 or -10.
  int32_t WaitCmdsSend(TQV_BaseDevice& device);
  // Sends the status command (0x85 'B', or 'H' for the partner board, + data) and reads the
  // tools answer of the expected length; empty on failure (LastResult says why).
  std::string ReadStatus(TQV_BaseDevice& device, bool partner, std::string_view data,
                         uint32_t expected_length);

  // ---- Workers and cancel --------------------------------------------------------------------
  // False only on the first poll after both workers were freed; frees one ended worker a poll.
  bool GetThreadRunning();
  bool ThreadRunning() { return GetThreadRunning(); }
  // A worker of the side exists (running or ended, not freed yet).
  bool WorkerExists(TUp_ProcessorType side) const;
  // What each side's worker of the last run returned, by side; nothing for a side the run did
  // not start or whose worker is not freed yet (all are once GetThreadRunning is false).
  TUp_RunResults GetRunResults() const;
  // Starts the side's worker with the body; 3. Refused (-8) while that side has a worker.
  int32_t StartWorker(TUp_ProcessorType side, bool blowed, TUp_ThreadMethod body);
  // The user's cancel: all three flags and the hotplug wait's event; refused with a warning
  // while a step that must not be interrupted runs on either side or while every running
  // worker's board restarts after its switch, and only logged while no worker exists and no
  // check runs on the GUI thread (the flags would spoil the next read).
  void SetCancelUpdate();
  // Clears every cancel flag (a run's start); ClearSideCancel only the side's (a run that
  // goes on, e.g. to its reset, after a cancel).
  void ClearCancel();
  void ClearSideCancel(TUp_ProcessorType side);
  // A side without a worker loses its cancel; the common flag stays while a side's is set.
  void UpdateCancel();
  // The cancel flag of the device's side (the common flag for a device on no side); never set
  // for a side whose board restarts after its switch.
  bool CancelRequested(const TQV_BaseDevice* device) const;
  bool CancelRequested(TUp_ProcessorType side) const;
  // A worker runs on a side a cancel applies to.
  bool CancelTakerRunning() const;
  // A step that must not be interrupted runs on the side (the board programs its image).
  void SetNoInterrupt(TUp_ProcessorType side, bool on);
  bool NoInterrupt() const;
  // "<operation> refused: busy" as an error line and true while a worker exists, or while a
  // check on the GUI thread lets the window handle its events (a call from that handling would
  // free the reader in use).
  bool RefuseWhileBusy(std::string_view operation) const;

  // ---- Progress ------------------------------------------------------------------------------
  TUp_ProgressArray GetProgressSnapshot() const;
  // Slot 1 saved into 14, slots 0-6 cleared; slot 8 saved into 15, slots 7-13 cleared.
  void ClearProgressUsb();
  void ClearProgressLan();
  // The run's records of both sides: write config, transmit, program and reset.
  void ClearProgressRun();
  void ProgressStart(TUp_ProcessorType side, TUp_ProgressStep step, int32_t total);
  void ProgressAdd(TUp_ProcessorType side, TUp_ProgressStep step, int32_t count);
  void ProgressDone(TUp_ProcessorType side, TUp_ProgressStep step);
  void ProgressFailed(TUp_ProcessorType side, TUp_ProgressStep step);
  void ProgressSetState(TUp_ProcessorType side, TUp_ProgressStep step, TUp_ProgressState state);

  // ---- USB hotplug wait ----------------------------------------------------------------------
  // On the hotplug thread; they never block. They match by vendor and product ID only.
  void USBAttached(uint16_t vid, uint16_t pid);
  void USBDetached(uint16_t vid, uint16_t pid);
  // Up to steps waits of one step each on the hotplug event, moving the USB "Reset" record;
  // true when the event came and no cancel of the USB side was asked for.
  bool WaitEvent(int32_t steps);
  TUp_WaitState WaitState() const { return FWaitState.load(); }
  // The first step of the USB restart wait: the event reset and the state waitDetachAttach,
  // before the restart command goes out, so that a board that leaves the bus the moment it
  // takes the command is seen.
  void ArmUsbRestartWait();

  // ---- Restarts ------------------------------------------------------------------------------
  // Resets the side's board (opening it first when it is closed) and waits for its restart;
  // 0 or a code, reported as "Reset <side> failed: <text>".
  int32_t DoReset(TUp_ProcessorType side);
  // The LAN board goes down and comes back; 0, 1 or -16.
  int32_t WaitDeviceReadyNet();
  // The USB board leaves the bus and comes back (the wait armed before its restart command);
  // 0, 1, -9 or -16.
  int32_t WaitDeviceReadyUsb();
  // The next reset uses the newer reset command (once).
  void SetResetQ(bool on);
  bool ResetQ() const { return FResetQ.load(); }

  // ---- Factory partition ---------------------------------------------------------------------
  // Start operations (GUI thread): 3.
  int32_t DoFactoryBoth();
  int32_t DoFactoryPartition(TUp_ProcessorType side);
  // The worker body.
  int32_t DoFactoryThread(TUp_ProcessorType side, bool blowed);

  // ---- Firmware update ------------------------------------------------------------------------
  // The image a run sends: a combined LAN+USB file split when it is chosen, a single file read
  // when its run starts, or the built-in image decrypted when its run starts. The starts and
  // the image helpers run on the GUI thread; the starts and SetFWFileName are refused (-8)
  // while a worker exists, since the workers read the streams they would replace.
  //
  // The chosen file: 0, -1 (not found), -8 (an empty or too short file, not a combined file
  // though one is required or its name says it is one, or a combined file with an empty part
  // or a part its board cannot take) or -7 (a combined file that does not split).
  int32_t SetFWFileName(const std::string& file_name, bool mixed_required);
  std::string FileName() const { return FFileName; }
  // A copy of the side's image; nullopt while there is none.
  std::optional<std::string> ImageStream(TUp_ProcessorType side) const;
  // Start operations: 3, or the code of a failed preparation (-1, -8; 0 when both boards run
  // the built-in image already).
  int32_t DoUpdate(TUp_ProcessorType side);
  int32_t DoUpdateBoth();
  int32_t DoUpdateStream();
  // Image helpers over the foundations (the built-in information, the combined format, the
  // decryption); each logs what it does once.
  bool ReadFirmwareInfo();
  std::string GetFirmwareResourceText();
  // The built-in combined image, with its information read; nullopt when none is embedded.
  std::optional<std::string> GetFirmwareStream();
  int32_t CheckMixedFile(const std::string& file_name);
  int32_t CheckMixedStream(std::string_view stream);
  // Split FFileName (DoUnMix) or a stream into both image streams; a split that fails leaves
  // no stream and shows its text.
  int32_t DoUnMix();
  int32_t DoUnMixStream(std::string_view stream);
  bool ExtractCryptInfo();
  std::optional<std::string> Decrypt(std::string_view stream, const TUp_CryptHeader& header);
  bool BuildImageKey(uint32_t key_value);
  static void StreamDeleteHead(std::string& stream, size_t count);

  // The worker body: open, transmit, program, switch, restart; after a failure past the open
  // the board is reset. 0 or a code.
  int32_t DoUpdateThread(TUp_ProcessorType side, bool blowed);
  // Sends an image to the side's open board: USB code blocks of 128 bytes (for a blowed image
  // then the unpack command and its ready wait), LAN one block transfer in pieces of 1440
  // bytes. 0, 1 (cancelled) or a code. The FPGA run sends its own stream through it.
  int32_t TransmitESPCode(TUp_ProcessorType side, std::string_view stream, bool blowed);
  // The board's answer to an unpack or program command: 0, 1 (cancelled), -6 (none) or -7
  // (fault); a failure is shown. Moves the side's "Program" record.
  int32_t WaitESPReady(TQV_BaseDevice& device);
  // Bytes of the last image sent to the side.
  int32_t BytesSent(TUp_ProcessorType side) const { return FBytesSent[side].load(); }

  // The side's no-interrupt flag while it lives (the board programs an image): every cancel is
  // refused meanwhile, and the flag goes with the scope however the step ends.
  class NoInterruptScope {
   public:
    NoInterruptScope(TQV_Uploader& uploader, TUp_ProcessorType side)
        : FUploader(uploader), FSide(side) {
      FUploader.SetNoInterrupt(FSide, true);
    }
    ~NoInterruptScope() { FUploader.SetNoInterrupt(FSide, false); }
    NoInterruptScope(const NoInterruptScope&) = delete;
    NoInterruptScope& operator=(const NoInterruptScope&) = delete;

   private:
    TQV_Uploader& FUploader;
    const TUp_ProcessorType FSide;
  };

  // The side's restart flag while it lives (its board was switched to the partition it just
  // programmed and restarts into it): no cancel applies to the side meanwhile, since the board
  // restarts all the same, and one made meanwhile goes with the scope.
  class RestartScope {
   public:
    RestartScope(TQV_Uploader& uploader, TUp_ProcessorType side)
        : FUploader(uploader), FSide(side) {
      FUploader.FRestarting[FSide].store(true);
    }
    ~RestartScope() {
      FUploader.FRestarting[FSide].store(false);
      FUploader.ClearSideCancel(FSide);
    }
    RestartScope(const RestartScope&) = delete;
    RestartScope& operator=(const RestartScope&) = delete;

   private:
    TQV_Uploader& FUploader;
    const TUp_ProcessorType FSide;
  };

  // ---- Synchronous checks (GUI thread, while no worker exists) -------------------------------
  // They let the window handle its pending events between polls; meanwhile every device
  // change, enumeration, start and nested check is refused (RefuseWhileBusy).
  //
  // The board's version report, read from the open side: 0 or a code; fills the side's
  // Version.
  int32_t GetDeviceFirmwareVersion(TUp_ProcessorType side);
  // The board's configuration with the reader its firmware needs, and from 1.25 on both boards
  // its partner's through it: 0 or a code; fills Flash and PartnerFlash.
  int32_t GetDeviceFlash(TUp_ProcessorType side);
  // The name or address the side's partner board is known by (stored once found), or empty.
  std::string GetPartnerName(TUp_ProcessorType side);
  // The first address of the host that answers ping, or empty.
  std::string GetIPviaHost(const std::string& host);
  // The address answers ping.
  bool CheckIP(const std::string& ip);
  // False only when the USB and the LAN device are known to be different devices.
  bool CheckSameDevice();
  // The trimmed nick name of the last configuration and the address the LAN board answers at
  // after it.
  std::vector<std::string> GetConfigAddresses();
  // A side whose configuration was read through the other board gets that read's progress
  // back; true when it did.
  bool RestoreReadConfigProgress(TUp_ProcessorType side);
  // Before a run: 0 when it may go on, -17 when the user declined other users, or an open or
  // read failure.
  int32_t CheckConnectedUser();
  int32_t CheckConnectedUserOf(TUp_ProcessorType side, bool partner, bool partner_unknown);

  // ---- Configuration: reading (GUI thread, inside GetDeviceFlash) ----------------------------
  // The board's own NVS: queued (from 1.09), item by item (older), the HRX variant's two items.
  int32_t ReadFlashESP(TUp_ProcessorType side);
  int32_t ReadFlashESPAlt(TUp_ProcessorType side);
  int32_t ReadFlashHRX(TUp_ProcessorType side);
  // The partner board's NVS through this side into its PartnerFlash; quiet: the partner's
  // version is not known, a failure is only logged.
  int32_t ReadFlashESPPartner(TUp_ProcessorType side, bool quiet);

  // ---- Configuration: single NVS commands ----------------------------------------------------
  // value is all ones (-1) unless the read succeeded.
  int32_t NVSReadInteger(TQV_BaseDevice& device, uint8_t item, uint32_t& value);
  // prefix: 0x85 'E' 's' or 0x85 'G' 's' (NVSReadStringPrefix); text as the board sent it.
  int32_t NVSReadString(TQV_BaseDevice& device, std::string_view prefix, uint8_t item,
                        std::string& text);
  // Sent without awaiting an answer; 0, 1 (cancelled), -3 or -8 (a text too long for one
  // command).
  int32_t NVSWriteInteger(TQV_BaseDevice& device, uint8_t item, uint32_t value);
  int32_t NVSWriteString(TQV_BaseDevice& device, uint8_t item, std::string_view text);
  int32_t NVSClear(TQV_BaseDevice& device);

  // ---- Configuration: the run ----------------------------------------------------------------
  // Starts the side's configuration run with the record (3); -8 while a worker exists, when a
  // LAN board is to be erased without a valid erased-board address, or when an item the mask
  // selects is longer than a board takes (nothing is sent then, the board keeps running).
  int32_t DoConfig(TUp_ProcessorType side, const TQV_FlashVariables& record);
  // The worker body: where the board answers after its restart, open, WriteFlashESP, reset.
  int32_t DoConfigThread(TUp_ProcessorType side, bool blowed);
  // Writes the items of FFlashVariables that its mask selects into the side's board.
  int32_t WriteFlashESP(TUp_ProcessorType side);
  // The configuration the last run wrote (the nick name as sent).
  TQV_FlashVariables GetConfigFlashVariables() const;
  // Where a LAN board answers after its NVS was erased (a setting; its value belongs to the
  // board's firmware). Anything but a dotted IPv4 address counts as not configured; an address
  // is kept in dotted decimal form.
  void SetErasedBoardAddress(std::string_view address);
  std::string ErasedBoardAddress() const;

  // ---- FPGA update ---------------------------------------------------------------------------
  // The chosen FPGA file or the built-in image, the board's FPGA codes and the erase, program
  // and verify run. Everything but the worker body runs on the GUI thread; while a worker
  // exists SetFpgaFileName and GetFpgaFileInfo change nothing, and GetFpgaIDs, DoFpga and
  // DoFpgaStream give -8. The image a run sends is its own reference: nothing the GUI thread
  // does meanwhile reaches it.
  //
  // The maker's "_blow" table, a data file (the setting BlowTableFile); an empty path or a file
  // that does not parse leaves none (the reason is logged), and "_blow" file information fails.
  void SetBlowTableFile(const std::string& path);
  // Loads the file (a per-serial file decrypted); GetFpgaInfo().FileName is empty afterwards
  // when it is not usable.
  void SetFpgaFileName(const std::string& file_name);
  // The file loaded as SetFpgaFileName does, then its header dump (a "_blow" file unscrambled
  // in a copy); nullopt for an Altera file, an unusable file or a header that does not read.
  std::optional<std::vector<std::string>> GetFpgaFileInfo(const std::string& file_name);
  // A copy: the device's codes and type, and what the chosen file holds.
  TUp_FpgaInfo GetFpgaInfo() const;
  // The built-in image's user code as "221117.01"; empty when no usable image information is
  // embedded.
  std::string GetFpgaResourceText();
  // Reads the board's FPGA codes from the open side: 0 or a code, and the three texts
  // ("unknown" when not read).
  int32_t GetFpgaIDs(TUp_ProcessorType side, std::string& device_id, std::string& user_code,
                     std::string& fpga_type);
  // Start operations: 3, or -8 when the file or the built-in image does not fit the device (a
  // message says why), -1 when no image is built in.
  int32_t DoFpga(TUp_ProcessorType side, const std::string& file_name, bool erase, bool program,
                 bool verify);
  int32_t DoFpgaStream(TUp_ProcessorType side, uint8_t file_kind, bool erase, bool program,
                       bool verify);
  // The worker body: open, send the image, erase / program / verify, reset after an erase or a
  // program (else the side is closed). 0 or a code.
  int32_t DoFpgaThread(TUp_ProcessorType side, bool blowed,
                       const std::shared_ptr<const std::string>& image);
  // The host's question box: kAnswerYes or kAnswerNo.
  int AskYesNo(const std::string& text, const std::string& caption);
  bool StaplAvailable() const { return FStaplAvailable; }
  // The actions of the last FPGA run started: 1 erase, 2 program, 4 verify.
  uint8_t FpgaActions() const { return FFpgaActions.load(); }

  // ---- Messages and the wait window ----------------------------------------------------------
  // To the host, on the calling thread; nothing for an empty text.
  void DoMessage(std::string_view text, uint8_t kind);
  // Only on the GUI thread; elsewhere nothing.
  void ShowSplash(std::string_view text, int32_t log_id);
  void HideSplash();

 private:
  // ---- Firmware update ----
  // A run's preparation on the GUI thread: no newer reset chosen, steps 3 to 6 cleared, the
  // configuration record initialised, the password to the LAN device (hand_password), the asterisk
  // line, the message, the cancel flags cleared.
  void BeginRun(bool hand_password, std::string_view message);
  void FreeImageStreams();
  std::optional<std::string>& StreamSlot(TUp_ProcessorType side);
  // Whether the images of the sides asked for may go to their boards; the first that may not
  // is shown (kind 4) and logged as op's refusal. what names the images; single: each is a
  // single file rather than a part of a combined one.
  bool ImagesMayGo(std::string_view op, bool usb, bool lan, const std::string& what, bool single);
  // The refusal shown (kind 4) and logged as op's.
  void Refuse(std::string_view op, const std::string& refusal);
  int32_t StartUpdateWorker(TUp_ProcessorType side, bool blowed);
  // DoUpdateThread's steps from the program command to the restart wait.
  int32_t ProgramAndSwitch(TUp_ProcessorType side, TQV_BaseDevice& device);
  // Its end on every exit: the reset after a failure past the open, the version forgotten.
  void EndUpdateRun(TUp_ProcessorType side, bool reset);
  int32_t TransmitBlocks(TUp_ProcessorType side, TQV_BaseDevice& device, std::string_view stream);

  // ---- FPGA update ----
  // The built-in image into FFpgaStream (unless it holds it already) and its information;
  // true when both are there.
  bool LoadFpgaStream();
  // "FpgaInfo" once: the user code line and the serial lines; true when it is usable.
  bool ReadFpgaInfo();
  std::optional<std::string> DecryptFpga(std::string_view body);
  // Whether an image reads as the kind FFpgaInfo gives (a scrambled MicroSemi image, blowed,
  // unscrambled in a copy when the table is there); false with the reason.
  bool FpgaImageReadable(std::string_view image, bool blowed, std::string& reason) const;
  bool BuildFpgaKey(int32_t serial_number) { return FImageCrypt.BuildFpgaKey(serial_number); }
  // The code reads; 0, 1 (cancelled) or a code; ReadFPGA_UserCodeFromESP also -8 and -22.
  int32_t ReadFPGA_CodesFromESP(TUp_ProcessorType side);
  int32_t ReadFPGA_DeviceCodeFromESP(TUp_ProcessorType side);
  int32_t ReadFPGA_UserCodeFromESP(TUp_ProcessorType side);
  // A status and a 32-bit code after 0x85 'D' and the code's byte (the device and user code
  // reads); 0, 1 or -21.
  int32_t ReadFpgaStatusCode(TUp_ProcessorType side, std::string_view op, uint8_t action,
                             uint32_t& code);
  // Reads reports until tools data arrive, the time is up or a cancel comes; moves the side's
  // record of the step. 0 (data or none), 1 (cancelled) or -9.
  struct TUp_FpgaWait {
    std::string_view Op;
    TUp_ProgressStep Step;
    uint32_t LimitMs;
    uint32_t PauseMs;
    // An action's answer: every report is logged, and a pass without one takes the receive
    // buffer's "cleared" flag.
    bool Action;
  };
  int32_t WaitFpgaToolsData(TUp_ProcessorType side, const TUp_FpgaWait& wait, std::string& data,
                            uint64_t& elapsed_ms);
  // A code read's command (the tools buffer emptied first) and its wait on the "Read IDs"
  // record; the answer is logged.
  int32_t AskFpgaCodes(TUp_ProcessorType side, std::string_view op, std::string_view command,
                       std::string& data, uint64_t& elapsed_ms);
  // How a code read's answer came: long enough for its size, too short (logged "<op> invalid
  // response" and shown), or not at all (logged "<op> timeout").
  enum class TFpgaAnswer : uint8_t { Whole, Invalid, None };
  TFpgaAnswer ClassifyFpgaAnswer(std::string_view op, const std::string& data, size_t size);
  // The answer to an erase, program or verify command: 0, 1, -10 or -21, the status text of a
  // failure and the answer's value. Moves the side's "Program" record.
  int32_t ReadFPGA_Response(TUp_ProcessorType side, std::string& error_text, uint32_t& value);
  // One action of the run: its command and answer, and the message of its failure.
  struct TUp_FpgaActionStep {
    uint8_t Bit;                // in FFpgaActions
    uint8_t Code;               // after 0x85 'D'
    std::string_view Name;      // "Erase"
    std::string_view Noun;      // "erase", as in "Response to erase command missing"
    std::string_view Progress;  // the message when it starts
  };
  int32_t DoFpgaAction(TUp_ProcessorType side, TQV_BaseDevice& device,
                       const TUp_FpgaActionStep& step);
  // The run's end: the reset after an erase or a program, else the side closed.
  int32_t EndFpgaRun(TUp_ProcessorType side, int32_t result);
  // The question of a board-variant warning; true for Yes.
  bool AskFpgaWarning(const std::string& warning);
  int32_t StartFpgaWorker(TUp_ProcessorType side, bool blowed);

  // Counts itself in a depth counter while it lives.
  class TDepthScope {
   public:
    explicit TDepthScope(std::atomic<int>& depth) : FDepth(depth) { FDepth.fetch_add(1); }
    ~TDepthScope() { FDepth.fetch_sub(1); }
    TDepthScope(const TDepthScope&) = delete;
    TDepthScope& operator=(const TDepthScope&) = delete;

   private:
    std::atomic<int>& FDepth;
  };
  // Lets the window handle its pending events (GUI thread only); re-entrant calls of the
  // operations that RefuseWhileBusy guards are refused meanwhile.
  void PumpEvents();
  // A check's step: pending events, then a pause.
  void PollPause(uint32_t ms);

  // The queued read of the own or the partner's NVS (ReadFlashESP, ReadFlashESPPartner).
  int32_t ReadFlashQueued(TUp_ProcessorType side, bool partner, bool quiet);
  // One integer answer of the queued read into answer; the error the device reported.
  int32_t WaitQueuedAnswer(TUp_ProcessorType side, bool partner, uint8_t item, std::string& answer);
  // s0 and s1 into the record, each a progress step of the column; on failure the item's
  // message.
  int32_t ReadNvsStrings(TQV_BaseDevice& device, bool partner, TUp_ProcessorType column,
                         TQV_FlashVariables& flash, std::string& message);
  // s0 or s1 into the record, cut at its first zero byte; 0 or the read's code.
  int32_t ReadStringItem(TQV_BaseDevice& device, bool partner, uint8_t item, std::string& field);
  // The answer of a single NVS read in the tools buffer, polled for until it comes, the wait
  // ends, the device reports a hardware fault or a cancel comes; with read_stream_byte each
  // poll first reads one byte of the stream (the older boards' item-by-item read).
  struct TToolsAnswer {
    std::string Bytes;
    QV_Result Error = QV_No_Err;  // the last error the device reported meanwhile
    uint64_t ElapsedMs = 0;
    bool Canceled = false;
    // A missing or wrong answer: a hardware fault, else a read error.
    int32_t FailureCode() const {
      return Error == QV_HardwareFault ? upr_HardwareFault : upr_ReadError;
    }
  };
  TToolsAnswer AwaitToolsAnswer(TQV_BaseDevice& device, std::string_view op, bool read_stream_byte);
  // The end of an item-by-item read (the older boards', the HRX variant's): the record stored,
  // valid on success, else the failure shown unless cancelled.
  int32_t FinishItemRead(TUp_ProcessorType side, std::string_view op, int32_t result,
                         const std::string& message, TQV_FlashVariables& flash);
  // What the tools buffer holds from before the first command of a read goes, once no answer
  // of an earlier read may still come: of the device's last read, or of an earlier request of
  // an item among the read commands (answered alike, it would be taken for this read's).
  void DropStaleToolsData(TQV_BaseDevice& device, std::string_view op,
                          const std::vector<std::string>& reads);
  // After a read that failed: the device no longer waits for the NVS answer, so that the next
  // command is sent instead of being held behind it.
  void GiveUpNVSAnswer(TQV_BaseDevice& device, std::string_view op);
  // The records the readers fill, under the state lock.
  void StoreFlash(TUp_ProcessorType side, bool partner, const TQV_FlashVariables& flash);
  // The number of integer items a read or write of the board's own NVS covers.
  int32_t OwnItemCount(TUp_ProcessorType side) const;
  // The side's LAN restart address and USB name after a configuration run.
  void PrepareConfigTargets(TUp_ProcessorType side, TQV_FlashVariables& record,
                            const TUp_DeviceInfo& info);
  // The connected-users check between its set-up and the closing (the caller's): opens the USB
  // side (the LAN side without one); a USB board from firmware 1.25 on tells its partner's
  // users when the LAN board's firmware is 1.25 or more or not known; otherwise the LAN side
  // tells its own and, from 1.25 on, its partner's.
  int32_t CheckConnectedUserSteps();
  // Log lines: a text that begins with "." gets the uploader's name in front.
  void LogLine(std::string_view text) const;
  void LogErrorLine(std::string_view text) const;

  // The side the device belongs to; nullopt-like -1 for a device on no side.
  int SideOf(const TQV_BaseDevice* device) const;
  // The cancel message, UpdateCancel and 1.
  int32_t Canceled();
  std::string NetAddressText(TQV_BaseDevice& device) const;
  // A command after which the board restarts (switch, reset, factory), sent with WriteDevice
  // or, with now, WriteDeviceNow; the side's USB restart wait is armed before it goes out and
  // disarmed when it did not (a later detach is then not taken for this restart).
  int32_t SendRestartCmd(TUp_ProcessorType side, TQV_BaseDevice& device, std::string_view command,
                         bool now);
  void DisarmUsbRestartWait();
  // The wait after the restart command: LAN or USB.
  int32_t WaitDeviceReady(TUp_ProcessorType side);
  // A pause in steps that a cancel of the side ends; false when it was cancelled.
  bool CancellablePause(TUp_ProcessorType side, uint32_t ms, uint32_t step_ms);
  // One try of the LAN wait: true when the board answered ping.
  bool PingTry(const std::string& ip, bool wait_out_failure, int32_t count, bool answer_is_error);
  bool WaitPingSuccess(const std::string& ip);
  // Frees ended workers (GUI thread).
  void FreeThread(std::unique_ptr<TUp_Thread>& slot, std::string_view line);
  void EndWorkersForShutDown();
  void SetProgress(int slot, const std::function<void(TUp_Progress&)>& change);
  void InitDeviceInfo(TUp_ProcessorType side);
  // The side's report reader slot.
  std::unique_ptr<TQV_ReportDevice>& ReportSlot(TUp_ProcessorType side);
  // The stored password to the LAN device, when it is one (a run's start).
  void HandPasswordToLan();
  // What the restart waits look for, set after a run's open: the USB name expected back, no
  // host name, the LAN device's address (empty without one).
  void PrepareRestartTargets();

  const Timing FTiming;
  UploaderHost& FHost;

  // ---- Fields ----
  std::atomic<bool> FProfessional{false};
  // Written by the start operations before a worker runs; FStateLock.
  TQV_FlashVariables FFlashVariables;
  TUp_ImageCrypt FImageCrypt;  // the crypt headers, the decryptor and the image key
  TUp_BuiltInFirmware FBuiltInFirmware;
  TUp_LogTarget FLog;  // FLogName and FLogId
  std::atomic<bool> FLowLevelLog{false};
  std::array<TUp_DeviceInfo, 2> FDeviceInfo;  // FStateLock
  std::atomic<int32_t> FLastResult{0};
  std::string FOpenError;  // FStateLock
  std::string FPassword;   // FStateLock; never logged
  std::unique_ptr<TQV_BaseDevice> FNetDevice;
  std::unique_ptr<TQV_ReportDevice> FNetReport;
  std::atomic<uint16_t> FServerPort{0};
  std::unique_ptr<TQV_LocalDeviceList> FUsbDevices;
  TQV_BaseDevice* FUsbDevice = nullptr;
  std::unique_ptr<TQV_ReportDevice> FUsbReport;
  std::atomic<bool> FCancel{false};
  std::atomic<bool> FCancelUsb{false};
  std::atomic<bool> FCancelLan{false};
  std::array<std::atomic<bool>, 2> FNoInterrupt{};
  std::array<std::atomic<bool>, 2> FRestarting{};  // RestartScope
  std::unique_ptr<TUp_Thread> FUsbThread;          // FThreadLock
  std::unique_ptr<TUp_Thread> FLanThread;          // FThreadLock
  TUp_RunResults FRunResults;                      // FThreadLock
  std::string FConfigHostName;                     // FStateLock
  std::string FConfigAddress;                      // FStateLock
  std::atomic<bool> FResetQ{false};
  TUp_ProgressArray FProgress;  // FProgressLock
  std::string FUsersText;       // FStateLock
  std::string FDeviceName;      // FStateLock
  std::string FUsbName;         // FStateLock
  std::string FUsbNameNeu;      // FStateLock
  TQV_Event FWaitEvent{"FWaitEvent"};
  std::atomic<TUp_WaitState> FWaitState{waitNotSet};
  std::string FErasedBoardAddress;  // FStateLock; empty: not configured
  // Depth of the window's event handling inside a check (GUI thread only).
  std::atomic<int> FPumpDepth{0};
  // Checks under way on the GUI thread (version, configuration, FPGA codes, connected users):
  // with none and no worker a cancel has nothing to end.
  std::atomic<int> FChecksRunning{0};
  // The chosen file (GUI thread) and the image of each side: replaced only while no worker
  // exists, read by the workers.
  std::string FFileName;
  bool FFileSplit = false;  // FFileName is a combined file, split into both streams
  std::optional<std::string> FLanStream;
  std::optional<std::string> FUsbStream;
  std::array<std::atomic<int32_t>, 2> FBytesSent{};

  // ---- FPGA update (GUI thread; the worker gets its image and reads FFpgaInfo and
  // FFpgaActions, which change only while no worker exists) ----
  const bool FStaplAvailable = StaplPlayerInit() == 0;
  TUp_FpgaInfo FFpgaInfo;
  uint32_t FFpgaResourceUserCode = 0;
  std::string FFpgaResourceText;
  bool FFpgaBuiltIn = false;  // FFpgaStream holds the built-in image
  std::string FFpgaCryptStream;
  std::atomic<uint8_t> FFpgaActions{0};
  std::shared_ptr<const std::string> FFpgaStream;
  // The serial lines of "FpgaInfo" once it was read and is usable.
  std::optional<std::vector<std::string>> FFpgaInfoLines;
  bool FFpgaInfoRead = false;
  std::optional<TUp_BlowTable> FBlowTable;

  mutable std::mutex FStateLock;
  mutable std::mutex FProgressLock;
  mutable std::mutex FThreadLock;  // the workers and their results; never held while joining
};

// "VID_" + vendor + "&PID_" + product (4 upper-case hex digits each) + "#" + the serial number
// with every blank replaced by "_".
std::string UsbNameText(uint16_t vid, uint16_t pid, std::string_view serial);

// An image the board unpacks itself: the full file name holds "_Blow" after its first
// character.
bool IsBlowedFileName(std::string_view file_name);

}  // namespace qv
