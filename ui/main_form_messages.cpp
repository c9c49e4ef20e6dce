// The main window's message list, its menu and what it does as the engine's host.
#include <QAction>
#include <QCoreApplication>
#include <chrono>
#include <memory>

#include "devicelib/exe_path.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "ui/about_form.h"
#include "ui/config_form_diff.h"
#include "ui/config_form_esp.h"
#include "ui/config_form_hrx.h"
#include "ui/gui_queue.h"
#include "ui/i_uploader.h"
#include "ui/main_form.h"
#include "ui/message_list.h"
#include "ui/messages_form.h"
#include "ui/program_identity.h"
#include "ui/prompter.h"
#include "ui/shown_text.h"
#include "ui/splash_form.h"

namespace qv {
namespace {

constexpr auto kConfirmWaitStep = std::chrono::milliseconds(100);

void ShowWindow(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace

void TMainForm::AddMessage(const std::string& text, uint8_t kind) {
  // Kind 9 belongs to the FPGA message window.
  if (kind == 9) {
    if (FWindows.MessagesForm != nullptr) {
      FWindows.MessagesForm->AddMessage(text, kind);
      ShowMessagesForm();
    }
    return;
  }
  // One line, logged by its kind.
  std::string s = ReplaceCRLF(text, ' ');
  const std::string line = "TMainForm.AddMessage " + s;
  if (kind <= 2 || kind == 7 || kind == 8) {
    Log(FLogId, line);
  } else if (kind <= 5) {
    LogError(FLogId, line);
  } else if (kind == 6) {
    LogWarn(FLogId, line);
  }
  int status_row = -1;
  if (kind == 7) {
    s = "USB: " + s;
    status_row = 0;
  } else if (kind == 8) {
    s = "LAN: " + s;
    status_row = 1;
  }
  // The list widens its scroll range for a long line itself. Kind 4 beeps.
  if (kind == 4) FPrompter.Beep();
  // A status kind replaces its status line; any other kind is a new line. The text comes as
  // bytes: the list shows what of them is no text as "\xHH".
  const QString shown = ShownLine(s);
  if (status_row < 0) {
    ListBox->AddLine(shown, kind);
  } else {
    SetStatusLine(status_row, shown, kind);
  }
  // The last line at the top.
  if (ListBox->count() > 0) {
    ListBox->scrollToItem(ListBox->item(ListBox->count() - 1), QAbstractItemView::PositionAtTop);
  }
  // The error box, with the text's own line breaks.
  if (kind == 3) FPrompter.ShowError(this, ShownText(text));
}

// Lines 0 and 1 are the USB and LAN status lines. After the list was cleared completely either
// may hold another message: only a line of the status kind is replaced, else the status line
// is inserted there (the LAN line after a USB line, made first when missing).
void TMainForm::SetStatusLine(int row, const QString& text, uint8_t kind) {
  if (row == 1 && (ListBox->count() == 0 || ListBox->Kind(0) != 7)) {
    ListBox->InsertLine(0, "USB: -", 7);
  }
  if (row < ListBox->count() && ListBox->Kind(row) == kind) {
    ListBox->SetLineText(row, text);
  } else {
    ListBox->InsertLine(row, text, kind);
  }
}

void TMainForm::ClearMessages() {
  while (ListBox->count() > 2) delete ListBox->takeItem(ListBox->count() - 1);
}

void TMainForm::MenuClick(QAction* sender) {
  if (sender == cmdExit) {
    close();
  } else if (sender == cmdShowConfig) {
    ShowConfigForm();
  } else if (sender == cmdShowFpgaMessages) {
    ShowMessagesForm();
  } else if (sender == cmdDebugLog) {
    SwitchLog(FLogId, cmdDebugLog->isChecked(), FDebugDir + kApplicationName + ".txt");
  } else if (sender == cmdDebugStream) {
    SwitchLog(FStreamLogId, cmdDebugStream->isChecked(),
              FDebugDir + "Stream_" + kApplicationName + ".txt");
  } else if (sender == cmdDebugErrorOnly) {
    // Its tick counts the next time a log file is opened.
  } else if (sender == cmdLowLevelLog) {
    FUpdater->SetLowLevelLog(cmdLowLevelLog->isChecked());
  } else if (sender == cmdAbout && FWindows.FormAbout != nullptr) {
    TFormAbout& about = *FWindows.FormAbout;
    about.SetTitel(FTitle);
    const std::string firmware =
        FProfi || FFpga ? std::string() : FUpdater->GetFirmwareResourceText();
    const std::string fpga = FFpga && !FProfi ? FUpdater->GetFpgaResourceText() : std::string();
    about.SetVersion(QString::fromStdString(std::string(kProgramVersion) +
                                            ",   Date: " + kProgramDate +
                                            EditionVersionSuffix(FEdition, firmware, fpga)));
    about.SetCopyrightDatum(QString(kProgramDate).left(4));
    about.ShowModal();
  }
}

void TMainForm::SwitchLog(int32_t log_id, bool on, const std::string& file_name) {
  if (!on) {
    LogOpen(log_id, "", false);
    return;
  }
  LogSetHeaderLines(
      log_id, std::make_unique<std::vector<std::string>>(std::vector<std::string>{
                  ExecutablePath() + " Version: " + kProgramVersion + " Date: " + kProgramDate}));
  LogOpen(log_id, file_name, cmdDebugErrorOnly->isChecked());
}

void TMainForm::ShowConfigForm() {
  if (FUpdater->IsHRXDevice()) {
    if (FWindows.ConfigFormHRX) ShowWindow(FWindows.ConfigFormHRX);
    return;
  }
  if (FWindows.ConfigFormESP) ShowWindow(FWindows.ConfigFormESP);
  if (FProfi && FWindows.ConfigFormDiff && FWindows.ConfigFormDiff->DiffCount() >= 1) {
    ShowWindow(FWindows.ConfigFormDiff);
  }
}

void TMainForm::ShowMessagesForm() {
  if (FWindows.MessagesForm) ShowWindow(FWindows.MessagesForm);
}

void TMainForm::BtnCancelClick() {
  Log(FLogId, "TMainForm.BtnCancelClick");
  FUpdater->SetCancelUpdate();
}

// ---- UploaderHost ---------------------------------------------------------------------------

void TMainForm::OnMessage(const std::string& text, uint8_t kind) {
  if (IsGuiThread()) {
    AddMessage(text, kind);
    return;
  }
  // A worker does not wait: the GUI thread shows its messages in the order they came.
  FGuiQueue->RunOnGui([this, text, kind] { AddMessage(text, kind); });
}

void TMainForm::OnPartner(bool sender_is_uploader) {
  ShowPartnerCaption(sender_is_uploader);
}

int TMainForm::AskYesNo(const std::string& text, const std::string& caption) {
  return FPrompter.AskYesNo(this, ShownText(text), ShownLine(caption)) ? kAnswerYes : kAnswerNo;
}

void TMainForm::ConfirmBlocking(const std::string& text) {
  auto closed = std::make_shared<bool>(false);  // under FConfirmMutex
  if (FShuttingDown.load()) return;
  FGuiQueue->RunOnGui([this, text, closed] {
    if (!FShuttingDown.load()) FPrompter.ShowMessage(this, ShownText(text));
    {
      std::lock_guard lock(FConfirmMutex);
      *closed = true;
    }
    FConfirmDone.notify_all();
  });
  std::unique_lock lock(FConfirmMutex);
  while (!*closed && !FShuttingDown.load()) FConfirmDone.wait_for(lock, kConfirmWaitStep);
}

void TMainForm::ShowSplash(const std::string& text, int32_t log_id) {
  if (FWindows.FormSplash) FWindows.FormSplash->ShowSplash(text, log_id, this);
}

void TMainForm::HideSplash() {
  if (FWindows.FormSplash) FWindows.FormSplash->HideSplash();
}

void TMainForm::ProcessPendingEvents() {
  QCoreApplication::processEvents();
}

bool TMainForm::IsGuiThread() const {
  return std::this_thread::get_id() == FGuiThread;
}

}  // namespace qv
