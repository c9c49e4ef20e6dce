// The main window's run control without Qt: the names of functions and connections, the steps
// each function shows in the progress grid, which controls are usable, which start operation
// Start runs, and what a tick of the progress timer does. The window gathers the facts, these
// decide, the window carries the decision out; tests drive them directly.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/main_form_types.h"
#include "uploader/common_types.h"

namespace qv {

// The Start caption and the logs' name of a function; the connection's name.
std::string GetFunctionName(uint8_t function);
std::string GetConnectionName(uint8_t connection);

// ---- The progress grid's rows ------------------------------------------------------------------
constexpr int kProgressGridRows = 7;  // the header row and six step rows

// The steps a function shows, in row order (the LAN side's slots are the same steps + 7).
const std::vector<TUp_ProgressStep>& FunctionSteps(TUpFunction function);
// The step shown in a row (1-6) for the function; nullopt for the header row and rows past the
// function's steps.
std::optional<TUp_ProgressStep> StepOfRow(TUpFunction function, int row);
// Column 0's caption of a row (1-6): the step's name, "-" for a row without a step.
std::string RowCaption(TUpFunction function, int row);
// The percent a step's cell shows and its bar is drawn at. A finished step shows 100: the
// engine ends some steps before their count is reached (a version read counts time-out ticks,
// a restart wait its tries), and a step at 2 % reads as one that stopped early. A record's own
// Position and Total stay as the engine set them.
int64_t GridPercent(const TUp_Progress& record);

// Colours as 0xRRGGBB (the original values are BGR: cream $F0FBFF is 0xFFFBF0).
constexpr uint32_t kColorCream = 0xFFFBF0;
constexpr uint32_t kColorLightGreen = 0x90EE90;
constexpr uint32_t kColorSilver = 0xC0C0C0;
constexpr uint32_t kColorGreen = 0x008000;

// ---- Which controls are usable ------------------------------------------------------------------
struct TControlFacts {
  bool Idle = true;  // no run state and not busy
  TUpFunction Function = ft_firmware;
  bool Profi = false;
  bool HrxDevice = false;       // the engine has a USB device of the HRX variant
  bool HrxReported = false;     // the engine reports the USB device as HRX (IsHRXDevice)
  bool RbBothSelected = false;  // the radio button's own tick
  int UsbEntries = 0;           // entries in ComboUsb
  bool DeviceSelected = false;  // IsDeviceSelected
  // The run Start would begin takes both sides (NeedsBothSides), and which of them were opened
  // and read since their device was chosen.
  bool BothRun = false;
  bool UsbRead = false;
  bool LanRead = false;
  bool FileTextEmpty = true;  // ComboFile's text
  bool EspModified = false;
  bool HrxModified = false;
  bool FpgaActionTicked = false;  // erase, program or verify
};

enum TForcedConnection : uint8_t { fc_None, fc_USB, fc_LAN };

struct TControlStates {
  bool GbFunction = false;
  // RbBoth's own enabled flag (its group may be disabled as well).
  bool RbBoth = false;
  bool ClearComboNet = false;         // ComboNet loses its selection (index -1)
  TForcedConnection Force = fc_None;  // RbBoth is selected but disabled: select this one
  bool GbDevice = false;
  bool FileControls = false;  // GbFile, ComboFile, BtnBrowse
  bool BtnFileInfo = false;
  bool BtnStart = false;  // PnlAction is cream while Start is usable
};

TControlStates DecideControls(const TControlFacts& facts);

// ---- What Start runs
// ------------------------------------------------------------------------------
enum TStartOperation : uint8_t {
  so_UpdateStream,
  so_Update,
  so_UpdateBoth,
  so_Config,
  so_FpgaStream,
  so_Fpga,
  so_FactoryPartition,
  so_FactoryBoth,
};

struct TStartPlan {
  TUpRunState State = rs_Idle;
  std::string FunctionLine;   // "TMainForm.BtnStartClick ft_firmware" (none for factory)
  std::string OperationLine;  // "TMainForm.BtnStartClick DoUpdate(Net)"
  TStartOperation Operation = so_UpdateStream;
  TUp_ProcessorType Side = upp_USB;  // where the operation takes one
};

// isNet := the connection is not USB; Both counts as LAN where one side is needed.
TStartPlan PlanStart(const TEditionFlags& edition, TUpFunction function, TUpConnection connection);

// Whether the run Start would begin updates both boards. It may start only once both were read:
// a side that was not would fail at once while the other board is updated.
bool NeedsBothSides(const TEditionFlags& edition, TUpFunction function, TUpConnection connection);
// The message that names the sides a run on both boards lacks; empty when it lacks none.
std::string MissingSidesText(TUpFunction function, bool usb_read, bool lan_read);

// ---- What a run that did its work says ------------------------------------------------------
// The run's work as done: "Firmware update done", "Configuration written", "FPGA programmed and
// verified" (the FPGA actions the run does), "Factory partition started".
std::string RunDoneText(TUpFunction function, bool erase, bool program, bool verify);
// "USB: <done>" and "LAN: <done>" for each side the run started that returned 0, whatever the
// other side did: a board updated while its partner failed is shown as updated.
std::vector<std::string> RunDoneLines(const TUp_RunResults& results, const std::string& done);

// ---- The progress timer
// --------------------------------------------------------------------------- What the window reads
// for one tick. The two questions are asked only when the tick needs them (GetThreadRunning frees
// an ended worker).
struct TRunTick {
  TUp_ProgressArray Progress{};
  bool UsbActive = false;
  bool LanActive = false;
  bool ModalOpen = false;  // a modal box is up: the run's end waits
  uint64_t NowMs = 0;
  std::function<bool()> ThreadRunning;
  std::function<bool()> TokenHeld;  // the engine still holds the window's login token
};

struct TRunLogLine {
  bool Warning = false;
  std::string Text;
};

struct TRunActions {
  bool UpdateGrid = false;             // the records changed: show Progress()
  std::optional<bool> UsbPanelActive;  // light green or button face, only on a change
  std::optional<bool> LanPanelActive;
  std::vector<TRunLogLine> Log;
  std::vector<TUp_ProcessorType> Close;  // sides still active 10 s after the run's end
  bool StopTimer = false;
  // The run that ended (3-6): the run state is idle now, the controls follow, then its check.
  std::optional<TUpRunState> Ended;
  bool ResetToken = false;
};

class TRunController {
 public:
  // A device that stays active this long after the workers ended is closed.
  static constexpr uint64_t kStillActiveLimitMs = 10000;

  TUpRunState RunState() const { return FRunState; }
  void SetRunState(TUpRunState state) { FRunState = state; }
  bool LastRun() const { return FLastRun; }
  void SetLastRun(bool on);
  const std::array<TUp_Progress, kProgressSideSlots>& Progress() const { return FProgress; }
  // Takes slots 0-13 of the records.
  void SetProgress(const TUp_ProgressArray& progress);

  // One tick of the progress timer.
  TRunActions Tick(const TRunTick& tick);

 private:
  TUpRunState FRunState = rs_Idle;
  bool FLastRun = false;
  std::array<TUp_Progress, kProgressSideSlots> FProgress{};
  bool FUsbPanel = false;
  bool FLanPanel = false;
  std::optional<uint64_t> FActiveSince;  // first tick after the end with a side still active
};

}  // namespace qv
