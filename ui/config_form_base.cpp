/*
 * Builds the controls both configuration windows share and tracks whether their values differ from
 * the record in FShown. SetConfig stores that record, has the derived class display it through
 * ShowConfig or ClearDisplay, and then drops the marks. Edits pass through Mark, which colours a
 * widget and, for a change, turns on Undo and Write. Undo displays FShown again, so FShown must
 * stay untouched by edits.
 */
#include "ui/config_form_base.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "devicelib/logger.h"
#include "ui/app_settings.h"
#include "ui/config_common.h"
#include "ui/key_input.h"
#include "ui/modal_dialog.h"
#include "ui/prompter.h"
#include "ui/serial_number_form.h"

namespace qv {

TConfigFormBase::TConfigFormBase(const char* name, const char* class_name, const char* caption,
                                 const char* settings_prefix, bool log_position,
                                 IPrompter& prompter, TFormSerialNumber& serial_form,
                                 QWidget* parent)
    : QWidget(parent, Qt::Window),
      FGuard(class_name, prompter),
      FSerialForm(serial_form),
      FClassName(class_name),
      FSettingsPrefix(settings_prefix),
      FLogPosition(log_position) {
  setObjectName(name);
  setWindowTitle(caption);
  FCaptionBase = caption;

  gbSerialNumberProfi = new QGroupBox("Serial number", this);
  gbSerialNumberProfi->setObjectName("gbSerialNumberProfi");
  LabelSerialNumber = new QLabel(gbSerialNumberProfi);
  LabelSerialNumber->setObjectName("LabelSerialNumber");
  SetSerialBtn = new QPushButton("Change", gbSerialNumberProfi);
  SetSerialBtn->setObjectName("SetSerialBtn");

  GbNickName = new QGroupBox("USB Nick name", this);
  GbNickName->setObjectName("GbNickName");
  NickNameEdit = new QLineEdit(GbNickName);
  NickNameEdit->setObjectName("NickNameEdit");
  SetNickNameValidator(NickNameEdit);
  LabelNickNameHint = new QLabel("up to 40 english letters, digits and - ", GbNickName);
  LabelNickNameHint->setObjectName("LabelNickNameHint");

  gbConfig = new QGroupBox("Configuration", this);
  gbConfig->setObjectName("gbConfig");
  UndoConfigBtn = new QPushButton("Undo changes", gbConfig);
  UndoConfigBtn->setObjectName("UndoConfigBtn");
  WriteConfigBtn = new QPushButton("Write configuration", gbConfig);
  WriteConfigBtn->setObjectName("WriteConfigBtn");
  // Set directly here, because ClearModified calls the pure virtual SetChangedColor, which cannot
  // reach the derived class during construction.
  UndoConfigBtn->setEnabled(false);
  WriteConfigBtn->setEnabled(false);

  FShown.Clear();
}

void TConfigFormBase::LogLine(std::string_view text) {
  Log(FLogId, FClassName + "." + std::string(text));
}

// A negative FLogId means that no log is known yet, so the finished line waits in FPendingLog
// until SetLogger writes it.
void TConfigFormBase::LogOrKeep(std::string_view text) {
  const std::string line = FClassName + "." + std::string(text);
  if (FLogId < 0) {
    FPendingLog.push_back(line);
  } else {
    Log(FLogId, line);
  }
}

// The kept lines go out in the order they came; clearing them afterwards keeps a second call from
// logging them twice.
void TConfigFormBase::SetLogger(int log_id) {
  FLogId = log_id;
  FGuard.SetLogId(log_id);
  for (const std::string& line : FPendingLog) Log(FLogId, line);
  FPendingLog.clear();
}

std::string TConfigFormBase::Bounds() const {
  return ControlBoundsText(x(), y(), width(), height());
}

// Builds the title anew from FCaptionBase, so repeated calls do not pile up tails. The serial
// number is the one ShowSerialNumber stored last, and FSide is set before SideChanged runs, so an
// override can read it.
void TConfigFormBase::UpdateCaption(const QString& text, TUp_ProcessorType side) {
  FSide = side;
  const QString tail =
      ": " + text + " - " + QString::fromStdString(TargetText(side)) + " - #" + FSerialText;
  setWindowTitle(FCaptionBase + tail);
  LogLine("UpdateCaption " + tail.toStdString());
  GbNickName->setVisible(side == upp_USB);
  SideChanged();
}

void TConfigFormBase::LoadSettings(TAppSettings& settings) {
  if (FLogPosition) LogLine("LoadSettings Bounds=" + Bounds());
  // The present position serves as the default, so a missing or invalid setting leaves the window
  // where it is.
  const int32_t left = settings.ReadInteger(FSettingsPrefix + "_Left", x());
  const int32_t top = settings.ReadInteger(FSettingsPrefix + "_Top", y());
  if (FLogPosition) {
    LogLine("LoadSettings SetBounds: l=" + std::to_string(left) + ", t=" + std::to_string(top));
  }
  move(left, top);
  if (FLogPosition) LogLine("LoadSettings END Bounds=" + Bounds());
}

void TConfigFormBase::SaveSettings(TAppSettings& settings) {
  settings.WriteInteger(FSettingsPrefix + "_Left", x());
  settings.WriteInteger(FSettingsPrefix + "_Top", y());
}

void TConfigFormBase::SetModified() {
  FModified = true;
  UndoConfigBtn->setEnabled(true);
  WriteConfigBtn->setEnabled(true);
}

void TConfigFormBase::ClearModified() {
  FModified = false;
  UndoConfigBtn->setEnabled(false);
  WriteConfigBtn->setEnabled(false);
  SetChangedColor(true);
}

// The cast shows the bit pattern, so 10 gives 0000000A and -1 gives FFFFFFFF. Only the caption's
// part from " - #" on is replaced.
void TConfigFormBase::ShowSerialNumber(int32_t serial_number) {
  const QString text = HexText(static_cast<uint32_t>(serial_number), 8);
  if (text != FSerialText) {
    QString caption = windowTitle();
    const qsizetype cut = caption.indexOf(" - #");
    if (cut >= 0) caption.truncate(cut);
    setWindowTitle(caption + " - #" + text);
    FSerialText = text;
  }
  // Set even when the serial is unchanged: RunSerialDialog alters the label but not FSerialText,
  // and an undo must still restore it.
  LabelSerialNumber->setText(text);
}

// Unmarking leaves FModified alone, since other widgets may still hold changes.
void TConfigFormBase::Mark(QWidget* widget, bool changed) {
  SetTextMarked(widget, changed);
  if (changed) SetModified();
}

void TConfigFormBase::SetConfig(const TQV_FlashVariables& config) {
  LogLine("SetConfig");
  FShown = config;
  if (config.Valid) {
    ShowConfig(config);
  } else {
    ClearDisplay();
  }
  // Must follow the display, to drop marks set while it was filled, and precede the default nick
  // name, whose mark has to stay.
  ClearModified();
  if (!config.Valid) return;
  if (NeedsDefaultNickName(config.NickName)) {
    // Every nick-name edit gets the default, but only the shown side's is marked. FShown keeps the
    // board's own name, so the default counts as a change.
    for (QLineEdit* edit : NickNameEdits()) edit->setText(kDefaultNickName);
    Mark(ShownNickNameEdit(), true);
    LogLine("SetConfig NickName old=" + config.NickName + " new=" + kDefaultNickName);
  }
  ConfigShown();
}

void TConfigFormBase::UndoConfigBtnClick() {
  ShowConfig(FShown);
  ClearModified();
}

void TConfigFormBase::FinishConfig(TQV_FlashVariables& config, uint32_t mask) {
  config.WriteMask = mask;
  if (mask != 0) return;
  LogLine("GetConfig: no changes");
  ClearModified();
}

// Runs before the edit has applied the key: false lets the edit process it, true means it was
// dealt with here. Length is not checked here.
bool TConfigFormBase::NickNameKey(QLineEdit* edit, QChar key) {
  const char16_t c = key.unicode();
  if (c == kKeyEscape) {
    edit->setText(QString::fromStdString(FShown.NickName));
    Mark(edit, false);
    return true;
  }
  // A paste passes: the edit's validator takes only a nick name's characters.
  const bool passes = c == kKeyBackspace || c == kKeyPaste || IsNickNameCharacter(key);
  if (!passes) {
    Prompter().Beep();
    return true;
  }
  Mark(edit, true);
  return false;
}

// The dialog is shared between windows, so its fields are filled anew on each run. The default
// password goes in first and a non-empty password_edit then overrides it. Cancelling leaves this
// window's values as they were.
bool TConfigFormBase::RunSerialDialog(QLineEdit* password_edit) {
  FSerialForm.SetSerialText(LabelSerialNumber->text());
  FSerialForm.FillDefaultPassword();
  if (password_edit != nullptr && !password_edit->text().isEmpty()) {
    FSerialForm.SetPasswordText(password_edit->text());
  }
  FSerialForm.SetOwner(this);
  if (FSerialForm.ShowModal() != mrOk) return false;
  LabelSerialNumber->setText(HexText(FSerialForm.SerialNumber(), 8));
  Mark(LabelSerialNumber, true);
  if (password_edit != nullptr) {
    password_edit->setText(HexText(FSerialForm.Password(), 8));
    Mark(password_edit, true);
  }
  return true;
}

// Disabling a group also disables the widgets inside it; enabling it gives them back, except those
// disabled on their own.
void TConfigFormBase::SetGroupsEnabled(bool enabled) {
  for (QWidget* group : {static_cast<QWidget*>(GbNickName), static_cast<QWidget*>(gbConfig),
                         static_cast<QWidget*>(gbSerialNumberProfi)}) {
    group->setEnabled(enabled);
  }
}

void TConfigFormBase::DisableUI() {
  LogLine("DisableUI");
  SetGroupsEnabled(false);
  UndoConfigBtn->setEnabled(false);
  WriteConfigBtn->setEnabled(false);
}

void TConfigFormBase::EnableUI() {
  LogLine("EnableUI");
  SetGroupsEnabled(true);
}

}  // namespace qv
