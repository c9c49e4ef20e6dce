// The main window: the program's one controller. It owns the upload engine (through IUploader),
// the settings file and the main and stream loggers; it decides the edition from the
// application title, restores the previous run's state at start-up and saves it at close. It
// is the engine's host: messages from a worker reach the GUI thread through its queue, a
// worker's confirmation box is shown by the GUI thread, the wait window through FormSplash.
//
// How a caller and Qt drive it: constructor -> FormCreate -> LosGehts -> close -> FormDestroy.
// - The constructor builds the controls and runs FormCreate: the edition, the log folder and
//   the loggers, the engine, the settings file and what it holds, hotplug, the edition's
//   controls.
// - The caller hands over the other windows (SetWindows), shows the window and calls LosGehts:
//   the stored place, the dialogs beside it, the device lists, the last function and
//   connection. From then on Qt runs the handlers and the engine calls the host members.
// - A close (closeEvent, FormClose) saves the settings and closes the other windows; while a
//   read is busy it is put off until that ends; during a run the user is asked first, and a
//   confirmed close cancels the run where it may be cancelled and waits for its end.
// - The destructor runs FormDestroy: hotplug off, the workers waited for, the engine freed.
//
// Where things are: the constructor, the controls and FormCreate in main_form.cpp; LosGehts,
// close, FormDestroy and the settings file's lists in main_form_lifecycle.cpp; messages, the
// menu and the engine's host in main_form_messages.cpp; device selection, the device reads and
// the login before a run in main_form_devices.cpp; the firmware and FPGA file choice in
// main_form_files.cpp; run control (function and connection, which controls are usable, Start,
// the progress timer) in main_form_run_control.cpp, its decisions in run_control.h; the
// progress grid in main_form_grid.cpp.
//
// GUI thread only, except the UploaderHost members the engine calls from a worker (OnMessage,
// ConfirmBlocking) and the hotplug callbacks, which go straight to the engine.
#pragma once

#include <QMainWindow>
#include <QMargins>
#include <QRect>
#include <QString>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ui/busy_depth.h"
#include "ui/device_constants.h"
#include "ui/main_form_types.h"
#include "ui/run_control.h"
#include "ui/slot_guard.h"
#include "uploader/common_types.h"
#include "uploader/flash_variables.h"
#include "uploader/uploader_host.h"

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QTimer;

namespace qv {

class IFileChooser;
class IPrompter;
class IUploader;
class TAppSettings;
class TConfigFormDiff;
class TConfigFormESP;
class TConfigFormHRX;
class TFormAbout;
class TFormIpInput;
class TFormLogin;
class TFormSelectIPFromHost;
class TFormSerialNumber;
class TGuiQueue;
class TMessageListWidget;
class TMessagesForm;
class TWaitWindow;

// Makes the engine for the window: logger ID, the window as host, the edition.
using TUploaderFactory = std::function<std::unique_ptr<IUploader>(
    int32_t log_id, UploaderHost& host, const TEditionFlags& edition)>;

// The program's other windows; the main window uses them from LosGehts on (its constructor
// touches none).
struct TMainFormWindows {
  TConfigFormDiff* ConfigFormDiff = nullptr;
  TConfigFormESP* ConfigFormESP = nullptr;
  TConfigFormHRX* ConfigFormHRX = nullptr;
  TFormAbout* FormAbout = nullptr;
  TFormIpInput* FormIpInput = nullptr;
  TFormLogin* FormLogin = nullptr;
  TWaitWindow* FormSplash = nullptr;
  TFormSelectIPFromHost* FormSelectIPFromHost = nullptr;
  TFormSerialNumber* FormSerialNumber = nullptr;
  TMessagesForm* MessagesForm = nullptr;
};

// The file dialog between two uses, in the filter form "desc|patterns|...".
struct TOpenDialogState {
  std::string Filter = "ESP-Binary (*.bin)|*.bin";
  std::string DefaultExt;
  int FilterIndex = 1;  // 1-based: the filter pair in use
  std::string InitialDir;
  std::string FileName;  // the file chosen last
};

class TMainForm : public QMainWindow, public UploaderHost {
  Q_OBJECT

 public:
  static constexpr int kDesignWidth = 700;
  static constexpr int kDesignHeight = 628;
  static constexpr int kDesignPixelsPerInch = 96;

  // title: the application title (the edition words in it); exe_dir: the folder of the
  // settings file and of "Debug", with or without the trailing '/'.
  TMainForm(const QString& title, const std::string& exe_dir, TUploaderFactory factory,
            IPrompter& prompter, IFileChooser& files);
  ~TMainForm() override;  // FormDestroy

  void SetWindows(const TMainFormWindows& windows);

  // ---- Start-up and shut-down ----------------------------------------------------------------
  // Before the window is first shown: it goes to the screen of its stored place (LosGehts
  // then places it there).
  void ChooseStoredScreen();
  void LosGehts();
  void FormClose();
  // A signal to end the program: the open dialogs cancelled, then the close as one answered
  // Yes (a run is cancelled where it may be and waited for); a close under way goes on as it is.
  void CloseOnSignal(const std::string& signal_name);
  void SaveSettings();
  void FormDestroy();
  void FormResize();
  void UsbRegister();
  void UsbUnregister();

  // Sets the run state. Back at idle with a close pending, the close is posted instead of
  // whatever would follow; true then (the caller skips the post-run check).
  bool SetRunState(TUpRunState state);
  // Holds the window busy while it lives: a close waits, and the outermost scope refreshes the
  // enabled states on entering and leaving (Start and the groups are off while busy).
  class TBusyScope {
   public:
    explicit TBusyScope(TMainForm& form) : FScope(form.FBusyDepth) {}

   private:
    TBusyDepth::TScope FScope;
  };
  // Whether a busy scope is open.
  bool InBusyScope() const { return FBusyDepth.Busy(); }

  // ---- Messages and the menu -----------------------------------------------------------------
  // text in UTF-8; kinds as the engine's messages (0-9).
  void AddMessage(const std::string& text, uint8_t kind);
  void MenuClick(QAction* sender);
  void ShowConfigForm();
  void ShowMessagesForm();
  void BtnCancelClick();
  // Deletes every line after the two status lines.
  void ClearMessages();

  // ---- Device selection and the device reads -------------------------------------------------
  // The USB list afresh (no entry chosen); its length.
  int EnumUSB(bool show_messages);
  void SelectUsb();
  // The LAN list afresh: the current address's entry chosen, else the current host's.
  void EnumLAN();
  void SelectLAN();
  // Reads the side's device once (version, configuration, FPGA identifiers) into the labels
  // and the configuration windows.
  void CheckNewDevice(TUp_ProcessorType side);
  // Reads the side's firmware version again (after a firmware or factory run).
  void CheckFirmwareVersion(TUp_ProcessorType side);
  void RecheckDevices();
  void RecheckFirmwareVersions();
  // After a configuration run: the boards under their new name and address.
  void CheckNewConfig();
  // 0, or -8 when the LAN board needs a login password and none was given.
  int32_t CheckLogin();
  void DisplayUpdateDeviceInfo(TUp_ProcessorType side);
  void DisplayUpdateDeviceConfig(TUp_ProcessorType side, bool via_partner);
  void ClearDeviceInfo(TUp_ProcessorType side);
  void ClearConfigForms();
  void ComboUsbChange();
  void ComboNetChange();
  void ComboUsbClick();
  void ComboNetClick();
  void BtnRefreshUsbClick();

  // ---- Run control ---------------------------------------------------------------------------
  void FunctionClick(QObject* sender);
  void SelectDeviceClick(QObject* sender);
  void SelectFpgaActionClick();
  void ConfigTimerTimer();
  // Which controls are usable, the forced connection and ComboNet's cleared choice included.
  void UpdateControls();
  // Only the enabled states (a busy scope's start and end).
  void UpdateEnabledStates();
  // The engine has a device for every side the connection needs.
  bool IsDeviceSelected() const;
  void BtnStartClick();
  void ProgressTimerTimer();

  // ---- The progress grid ---------------------------------------------------------------------
  void SetProgressStepNames();
  void ClearProgress(TUp_ProcessorType side);
  void UpdateProgressGrid(const std::array<TUp_Progress, kProgressSideSlots>& progress);
  // sender_assigned: the engine read the LAN side's partner (the USB column is marked).
  void ShowPartnerCaption(bool sender_assigned);
  // The record a grid cell shows: by the column's side and the row's step; empty without one.
  TUp_Progress GridRecord(int column, int row) const;

  // ---- Firmware and FPGA files ---------------------------------------------------------------
  void UpdateFileFilter();
  void UpdateComboFile();
  void UpdateFileGroupHeight();
  void SelectFile();
  // True when the chosen file is acceptable or there is nothing to check; interactive: messages
  // and questions, else log lines only.
  bool CheckFilename(bool interactive);
  std::vector<std::string> SplitFirmwareFilename(const std::string& name);
  void ClearFileInfo();
  void DisplayFpgaFileInfo();
  void BtnBrowseClick();
  // The pattern a browsed file the recent-file list leaves out does not match (name lower-cased).
  std::string BrowsedFileNeeds(const std::string& name) const;
  void ComboFileChange();
  void ComboFileClick();
  void BtnFileInfoClick();

  // ---- UploaderHost --------------------------------------------------------------------------
  void OnMessage(const std::string& text, uint8_t kind) override;
  void OnPartner(bool sender_is_uploader) override;
  int AskYesNo(const std::string& text, const std::string& caption) override;
  void ConfirmBlocking(const std::string& text) override;
  void ShowSplash(const std::string& text, int32_t log_id) override;
  void HideSplash() override;
  void ProcessPendingEvents() override;
  bool IsGuiThread() const override;

  // ---- State ---------------------------------------------------------------------------------
  const QString& Title() const { return FTitle; }
  bool Profi() const { return FProfi; }
  bool Fpga() const { return FFpga; }
  int32_t LogId() const { return FLogId; }
  int32_t StreamLogId() const { return FStreamLogId; }
  int32_t CurrentDPI() const { return FCurrentDPI; }
  double Factor() const { return FFactor; }
  const std::string& ExeDir() const { return FExeDir; }
  const std::string& DebugDir() const { return FDebugDir; }
  const std::vector<std::string>& Files() const { return FFiles; }
  const std::vector<std::string>& FileExts() const { return FFileExts; }
  const std::vector<std::string>& Hosts() const { return FHosts; }
  const std::string& Host() const { return FHost; }
  const std::vector<std::string>& IPs() const { return FIPs; }
  const std::string& IP() const { return FIP; }
  TUpFunction Function() const { return FFunction; }
  TUpConnection SubFunction() const { return FSubFunction; }
  TUpRunState RunState() const { return FRun.RunState(); }
  bool LastRun() const { return FRun.LastRun(); }
  bool ProgressTimerActive() const;
  bool ClosePending() const { return FClosePending; }
  // Set while a handler changes controls itself; handlers that find it set skip their work.
  bool Busy() const { return FBusy; }
  void SetBusy(bool on) { FBusy = on; }
  // Whether a login token is held (the token itself is never handed out).
  bool LoginTokenSet() const { return !FLoginToken.empty(); }
  const TDeviceConstants& DeviceConstants() const { return FConstants; }
  const TOpenDialogState& OpenDialog() const { return FOpenDialog; }
  TAppSettings& Settings() { return *FSettings; }
  IUploader& Uploader() { return *FUpdater; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  void FormCreate();
  // One function a group, called in the order of the window from top to bottom.
  void BuildControls();
  void BuildMenu();
  void BuildFunctionGroup();
  void BuildDeviceGroup();
  void BuildDeviceInfoGroup();
  void BuildFpgaGroup();
  void BuildFileGroup();
  void BuildProgressGroup();
  void BuildMessagesGroup();
  void ConnectHandlers();
  QGroupBox* Group(const char* name, const char* caption);
  template <typename T, typename... Args>
  T* Control(const char* name, QWidget* parent, Args&&... args);
  // A caption label and its value label ("-") in a grid row of a panel.
  QLabel* InfoRow(QWidget* panel, int row, int column, const char* caption, const char* name);
  void ApplyEdition();
  void PlaceProgressLabels();
  void FitDescriptionColumn();
  // Start as wide as its caption needs, 20 px left of Cancel.
  void PlaceStartButton();
  void LogMonitors();
  // The window manager's frame around the window; none before it framed it, or without one.
  QMargins FrameMargins() const;
  // The frame fitted to the start-up's work area once it shows (FFitFrame).
  void FitFrameToArea();
  // The window's size limits handed to the window system once more, in its screen's pixels.
  void ResendSizeLimits();
  // Puts the window's frame at frame_at, on whichever screen that lies.
  void PlaceFrame(QPoint frame_at);
  // The frame's place the settings file keeps; the window's own where it keeps none.
  QPoint StoredPosition();
  // The steps of LosGehts. Where the placement put the window (its frame's position, its own
  // size) and the work area it placed it on.
  struct TStartPlace {
    QRect Bounds;
    QRect Area;
  };
  TStartPlace StartPlacement();
  void StartDialogs(const TStartPlace& place);
  void StartDevices();
  void StartFunctionAndConnection();
  void StartLoginPassword();
  void StartGrowth(const TStartPlace& place);
  // Opens the logger's file (a header line first) or closes it.
  void SwitchLog(int32_t log_id, bool on, const std::string& file_name);
  // The settings file's numbered lists: the count under count_key, the entries under prefix
  // and their index. Reading hands each entry that is not empty to take, in order, up to the
  // count or the first missing entry.
  void ReadSettingsList(std::string_view count_key, std::string_view prefix,
                        const std::function<void(const std::string&)>& take);
  void WriteSettingsList(std::string_view count_key, std::string_view prefix,
                         const std::vector<std::string>& list);
  // Whether a close may go on now; else it is put off until the run or read ends (a run only
  // when the user says so), or dropped.
  bool MayCloseNow();
  void BeginShutDown();
  void PostPendingClose();
  // The outermost busy scope was entered (busy) or left.
  void BusyChanged(bool busy);
  // Line row of the list := a status line (kinds 7, 8), see AddMessage.
  void SetStatusLine(int row, const QString& text, uint8_t kind);
  // The rule of the three lists: a user's choice (index) runs the list's change handler when
  // it changed the entry last set; choosing the one entry of a list again selects it again
  // (the click handlers pass the last index).
  void ListChosen(const QComboBox* list, int index, int& last_index, void (TMainForm::*change)());
  // The reads themselves: true when the side's device was opened and read.
  bool ReadNewDevice(TUp_ProcessorType side);
  bool ReadFirmwareVersion(TUp_ProcessorType side);
  // The side's device is chosen and was read since.
  bool SideRead(TUp_ProcessorType side) const;
  // A read of the side failed: nothing of the board read before stays shown, and a run on both
  // boards says which it lacks.
  void ReadFailed(TUp_ProcessorType side);
  // Both sides may not be one board: true when they are or the user keeps the device anyway,
  // else the side's list shows no choice and its device is dropped.
  bool KeepDevicePair(TUp_ProcessorType side, bool log_question);
  void SetComboFileIndex(int index);
  // A choice made by code: remembered, so that the next choice of the user compares with it.
  void SetComboUsbIndex(int index);
  void SetComboNetIndex(int index);
  std::string ComboUsbText() const;
  std::string ComboNetText() const;
  // The LAN entry of the current address, else of the current host; -1 without one.
  int CurrentNetEntry() const;
  // Overwritten, then emptied.
  void ClearLoginToken();
  QString ComboFileText() const;
  TControlFacts ControlFacts() const;
  void ApplyControls(bool full);
  int32_t StartOperation(const TStartPlan& plan);
  // The run's end: idle, the controls, then its check posted (a pending close instead).
  void EndRun(TUpRunState state);
  void PostRunCheck(TUpRunState state);
  void SetPanelColor(QWidget* panel, bool active);

  // ---- Fields, in the order of the window's state ----
  bool FFpga = false;
  bool FProfi = false;
  TQV_FlashVariables FConfig;
  bool FBusy = false;
  int32_t FLogId = -1;
  int32_t FStreamLogId = -1;
  std::string FLoginToken;  // bytes; never logged
  int32_t FCurrentDPI = kDesignPixelsPerInch;
  std::vector<std::string> FFileExts;
  std::vector<std::string> FFiles;
  TUpFunction FFunction = ft_firmware;
  TUpConnection FSubFunction = con_Both;
  std::vector<std::string> FHosts;
  std::string FHost;
  std::vector<std::string> FIPs;
  std::string FIP;
  std::string FDebugDir;
  std::string FExeDir;
  std::unique_ptr<TAppSettings> FSettings;
  TRunController FRun;  // FRunState, FLastRun, FProgress
  std::unique_ptr<IUploader> FUpdater;

  // ---- What the window needs besides ----
  const QString FTitle;
  const TEditionFlags FEdition;
  TUploaderFactory FFactory;
  IPrompter& FPrompter;
  IFileChooser& FFileChooser;
  TSlotGuard FGuard;
  const std::thread::id FGuiThread;
  TGuiQueue* FGuiQueue = nullptr;  // a child: it drops what is queued when the window goes
  TMainFormWindows FWindows;
  TDeviceConstants FConstants;
  TOpenDialogState FOpenDialog;
  double FFactor = 1.0;
  TBusyDepth FBusyDepth{[this](bool busy) { BusyChanged(busy); }};
  bool FClosePending = false;
  bool FCloseAsking = false;  // the question of a close during a run is open
  bool FCloseConfirmed = false;  // a signal asked for the close: no question
  // Where the start-up placed the window (its frame's position, its own size) while it had no
  // frame yet, and the work area it placed it on.
  struct TFrameFit {
    QRect Area;
    QRect Placed;
  };
  std::optional<TFrameFit> FFitFrame;
  int FComboFileIndex = -1;  // the index the user or the code last set
  int FComboUsbIndex = -1;
  int FComboNetIndex = -1;
  bool FHotplugRegistered = false;
  // Held from a run's end until its posted check has run.
  std::unique_ptr<TBusyScope> FPostRunBusy;
  // What the run started last did, said at its end by each side that did it (RunDoneText).
  std::string FRunDone;
  // Per side (USB, LAN): its device was opened and read since it was chosen.
  std::array<bool, 2> FSideRead{};

  // A worker's confirmation box: it waits until the GUI thread closed the box, or until the
  // shut-down begins.
  std::atomic<bool> FShuttingDown{false};
  std::mutex FConfirmMutex;
  std::condition_variable FConfirmDone;

  // ---- Controls, by their names ----
  QAction* cmdExit;
  QAction* cmdShowConfig;
  QAction* cmdShowFpgaMessages;
  QAction* cmdDebugLog;
  QAction* cmdDebugStream;
  QAction* cmdDebugErrorOnly;
  QAction* cmdLowLevelLog;
  QAction* cmdAbout;

  QGroupBox* GbFunction;
  QWidget* PnlFunction;
  QRadioButton* RbFirmware;
  QRadioButton* RbConfig;
  QRadioButton* RbFpga;
  QRadioButton* RbFactory;
  QWidget* PnlSub;
  QRadioButton* RbBoth;
  QRadioButton* RbUSB;
  QRadioButton* RbLAN;

  QGroupBox* GbDevice;
  QWidget* PnlUsb;
  QComboBox* ComboUsb;
  QPushButton* BtnRefreshUsb;
  QWidget* PnlLan;
  QComboBox* ComboNet;

  QGroupBox* GbDeviceInfo;
  QWidget* PnlInfoProfi;
  QLabel* LblUsbSerialNumber;
  QLabel* LblUsbHW;
  QLabel* LblUsbPartnerName;
  QLabel* LblUsbFirmwareVersion;
  QLabel* LblUsbFPGA;
  QLabel* LblUsbMAC;
  QLabel* LblNetSerialNumber;
  QLabel* LblNetHW;
  QLabel* LblNetPartnerName;
  QLabel* LblNetFirmwareVersion;
  QLabel* LblNetFPGA;
  QLabel* LblNetMAC;
  QWidget* PnlDeviceInfo;
  QLabel* LblSerialNumber;
  QLabel* LblHW;
  QLabel* LblIP;
  QLabel* LblFirmwareVersion;
  QLabel* LblFPGA;
  QLabel* LblMAC;
  QWidget* PnlInfoFPGA;
  QLabel* LblFpgaHW;
  QLabel* LblFpgaSerialNumber;
  QLabel* LblFpgaFirmwareVersion;

  QGroupBox* GbFpga;
  QLabel* LblFPGAtype;
  QLabel* LblFpgaDeviceID;
  QLabel* LabelFpgaUserCode;  // the "FPGA Code" caption
  QLabel* LblFpgaUserCode;
  QCheckBox* CbFpgaErase;
  QCheckBox* CbFpgaProgram;
  QCheckBox* CbFpgaVerify;

  QGroupBox* GbFile;
  QComboBox* ComboFile;
  QPushButton* BtnBrowse;
  QWidget* PnlFileFpga;
  QLabel* LblFileFPGAtype;
  QLabel* LblFileDeviceID;
  QLabel* LblFileUserCode;
  QPushButton* BtnFileInfo;

  QGroupBox* GbProgress;
  QWidget* PnlProgressLabels;
  QLabel* LblProgressUsb;
  QLabel* LblProgressLan;
  QTableWidget* GridProgress;
  QWidget* PnlAction;
  QPushButton* BtnStart;
  QPushButton* BtnCancel;

  QGroupBox* GbMessages;
  TMessageListWidget* ListBox;

  QTimer* ProgressTimer;
  QTimer* ConfigTimer;
};

}  // namespace qv
