// The common part of the two configuration windows (the ESP board's and the HRX variant's):
// the shown configuration every change is judged against, the modified flag, the caption with
// the device's name, side and serial number, the serial-number, nick-name and command groups,
// and the window position in the settings file. The windows never talk to a device: the main
// window hands them a configuration to show and takes the one they build.
//
// Non-modal top-level widgets, GUI thread only. Every handler runs under a slot guard.
//
// How the main window uses one, in its order: made with the program's other windows; SetLogger
// once the main log exists; LoadSettings and WriteConfigButton (wired to Start) at LosGehts. At
// each device read, SetConfig with an empty record and UpdateCaption before it, SetConfig with
// the read record after it. IsModified lets Start offer a configuration run; DisableUI holds the
// input while the run goes, EnableUI gives it back when the run does not begin (the read after a
// run shows and enables again). SaveSettings, then close, when the main window closes.
#pragma once

#include <QWidget>
#include <string>
#include <string_view>
#include <vector>

#include "ui/slot_guard.h"
#include "uploader/common_types.h"
#include "uploader/flash_variables.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qv {

class IPrompter;
class TAppSettings;
class TFormSerialNumber;

class TConfigFormBase : public QWidget {
  Q_OBJECT

 public:
  // Logs into the main log from now on; lines kept until now are written first.
  void SetLogger(int log_id);
  int LogId() const { return FLogId; }

  // True while the window holds changes; the main window offers a configuration run only then.
  bool IsModified() const { return FModified; }
  // The configuration last given to SetConfig.
  const TQV_FlashVariables& ShownConfig() const { return FShown; }
  // The main window gives it the click handler of its Start button.
  QPushButton* WriteConfigButton() const { return WriteConfigBtn; }

  // Caption := the caption at creation, ": ", text, " - ", the side, " - #" and the serial
  // number; the nick-name group shows for the USB side only.
  void UpdateCaption(const QString& text, TUp_ProcessorType side);
  TUp_ProcessorType ShownSide() const { return FSide; }

  // The window's position, "<prefix>_Left" and "<prefix>_Top", its size unchanged.
  void LoadSettings(TAppSettings& settings);
  void SaveSettings(TAppSettings& settings);

  // Shows the record (or clears the display for one that was not read) and judges every
  // change against it from now on. An empty or factory nick name is replaced by "QV-ZRV2".
  void SetConfig(const TQV_FlashVariables& config);
  // The input groups; the main window disables them while a configuration run is active.
  void DisableUI();
  void EnableUI();
  void UndoConfigBtnClick();

  // Marks the window modified and enables Undo and Write.
  void SetModified();
  // Clears the flag, disables Undo and Write and returns every value to the normal colour.
  void ClearModified();

 protected:
  // prefix: the settings keys' ("ConfigESP"); log_position: whether moving is logged.
  TConfigFormBase(const char* name, const char* class_name, const char* caption,
                  const char* settings_prefix, bool log_position, IPrompter& prompter,
                  TFormSerialNumber& serial_form, QWidget* parent);

  // "<class>.<text>" into the main log, or kept until SetLogger when it is not known yet.
  void LogLine(std::string_view text);
  void LogOrKeep(std::string_view text);
  IPrompter& Prompter() const { return FGuard.Prompter(); }
  std::string ClassName() const { return FClassName; }
  std::string Bounds() const;

  // Every value back to the normal colour (true) or all red and the window modified (false).
  virtual void SetChangedColor(bool normal) = 0;
  virtual void ShowConfig(const TQV_FlashVariables& config) = 0;
  virtual void ClearDisplay() = 0;
  // The groups DisableUI and EnableUI switch.
  virtual void SetGroupsEnabled(bool enabled);
  // The nick-name edits, and the one whose text is written on the shown side.
  virtual std::vector<QLineEdit*> NickNameEdits() const = 0;
  virtual QLineEdit* ShownNickNameEdit() const = 0;
  // A read configuration was shown by SetConfig.
  virtual void ConfigShown() {}
  // The side has changed (UpdateCaption).
  virtual void SideChanged() {}

  // The record gets its write mask; with nothing to write that is logged and the window is no
  // longer modified.
  void FinishConfig(TQV_FlashVariables& config, uint32_t mask);

  // The serial number text and the caption's " - #<serial>" follow the record's serial.
  void ShowSerialNumber(int32_t serial_number);
  // Red or normal text; red also marks the window modified.
  void Mark(QWidget* widget, bool changed);
  // Judges a key typed into a nick-name edit: letters, digits, '-' and backspace pass (red);
  // Escape restores the shown nick name; anything else beeps. True drops the key.
  bool NickNameKey(QLineEdit* edit, QChar key);
  // Runs the serial-number dialog on LabelSerialNumber's text (and password_edit's, when given);
  // OK shows its serial number (and password) in red and gives true.
  bool RunSerialDialog(QLineEdit* password_edit);

  TSlotGuard FGuard;
  TFormSerialNumber& FSerialForm;
  int FLogId = -1;
  TQV_FlashVariables FShown;
  bool FModified = false;
  bool FProfi = false;
  TUp_ProcessorType FSide = upp_USB;
  QString FSerialText;
  QString FCaptionBase;

  QGroupBox* gbSerialNumberProfi;
  QLabel* LabelSerialNumber;
  QPushButton* SetSerialBtn;
  QGroupBox* GbNickName;
  QLineEdit* NickNameEdit;
  QLabel* LabelNickNameHint;
  QGroupBox* gbConfig;
  QPushButton* UndoConfigBtn;
  QPushButton* WriteConfigBtn;

 private:
  std::string FClassName;
  std::string FSettingsPrefix;
  bool FLogPosition;
  std::vector<std::string> FPendingLog;
};

}  // namespace qv
