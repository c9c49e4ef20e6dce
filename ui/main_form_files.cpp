// The firmware and FPGA file choice of the main window (professional edition): the recent
// files that fit, the file dialog's filter, the name checks and the hand-over to the engine.
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QStringList>
#include <algorithm>

#include "devicelib/logger.h"
#include "devicelib/types.h"
#include "ui/file_chooser.h"
#include "ui/file_rules.h"
#include "ui/i_uploader.h"
#include "ui/main_form.h"
#include "ui/messages_form.h"
#include "ui/prompter.h"
#include "uploader/uploader.h"

namespace qv {
namespace {

// Folds case through QString, so letters outside ASCII are lowered too. The result serves only for
// matching; lists, log lines and the engine get the path as it was written.
std::string Lower(const std::string& path) {
  return QString::fromStdString(path).toLower().toStdString();
}

}  // namespace

// No selection (index -1) yields an empty string, which CheckFilename takes as nothing chosen and,
// after a rejection, passes on to the engine.
QString TMainForm::ComboFileText() const {
  return ComboFile->currentIndex() < 0 ? QString() : ComboFile->currentText();
}

// The index is read back from the box instead of storing the argument, so FComboFileIndex holds
// what the box really accepted. A change of the selection that bypasses this method leaves the two
// out of step.
void TMainForm::SetComboFileIndex(int index) {
  ComboFile->setCurrentIndex(index);
  FComboFileIndex = ComboFile->currentIndex();
}

// Has to run before UpdateComboFile when function or device change, as the firmware list is
// filtered by FilterIndex. The board is asked for J1 only when a LAN device is present; otherwise
// the kind stays None.
void TMainForm::UpdateFileFilter() {
  TLanBoardKind lan = TLanBoardKind::None;
  if (FUpdater->HasDevice(upp_LAN)) {
    lan = FUpdater->IsJ1Board() ? TLanBoardKind::J1 : TLanBoardKind::Other;
  }
  const std::optional<TFileFilter> filter =
      FileFilterFor(FFunction, FProfi, FUpdater->IsHRXDevice(), FSubFunction, lan,
                    FUpdater->GetFpgaInfo().FpgaType);
  // Without a filter for this combination the dialog keeps its previous filter, extension and
  // index.
  if (!filter) return;
  FOpenDialog.Filter = filter->Filter;
  FOpenDialog.DefaultExt = filter->DefaultExt;
  // The index counts from 1. It is reset because the old one may point past the end of the new
  // filter or at an unrelated entry.
  FOpenDialog.FilterIndex = 1;
  Log(FLogId, "TMainForm.UpdateFileFilter " + filter->Filter);
}

// Rebuilds the visible list from FFiles, which itself stays untouched: a path that does not fit
// now can reappear with another device or function. FFileExts is refilled on the way, and the FPGA
// name checks read it later, so it must be current before they run. For functions other than
// firmware and FPGA both stay empty.
void TMainForm::UpdateComboFile() {
  ComboFile->clear();
  FFileExts.clear();
  if (FFunction == ft_firmware) {
    FFileExts = {".bin"};
    const bool hrx = FUpdater->IsHRXDevice();
    for (const std::string& path : FFiles) {
      if (!FirmwareFileFits(Lower(path), FOpenDialog.FilterIndex, hrx, FSubFunction)) continue;
      Log(FLogId, "TMainForm.UpdateComboFile add " + path);
      ComboFile->addItem(QString::fromStdString(path));
    }
  } else if (FFunction == ft_fpga) {
    FFileExts = FpgaFileExts(FUpdater->GetFpgaInfo().FpgaType, FProfi);
    for (const std::string& path : FFiles) {
      const std::string ext = FileExtension(Lower(path));
      if (std::find(FFileExts.begin(), FFileExts.end(), ext) == FFileExts.end()) {
        Log(FLogId, "TMainForm.UpdateComboFile ignore " + path);
        continue;
      }
      Log(FLogId, "TMainForm.UpdateComboFile add " + path);
      ComboFile->addItem(QString::fromStdString(path));
    }
  }
  // Qt makes the first entry current; nobody chose it.
  SetComboFileIndex(-1);
}

// The group ends 20 pixels below the FPGA panel, or below the panel's top edge when that is
// hidden. With y 60 and height 40 this gives 120, or 80 with the panel hidden.
void TMainForm::UpdateFileGroupHeight() {
  if (GbFile->isHidden()) return;
  const int bottom =
      PnlFileFpga->isHidden() ? PnlFileFpga->y() : PnlFileFpga->y() + PnlFileFpga->height();
  GbFile->setFixedHeight(bottom + 20);
}

void TMainForm::SelectFile() {
  Log(FLogId, std::string(kAsteriskLine));
  Log(FLogId, "TMainForm.SelectFile");
  // The result is not needed: the check reports a refusal itself. It runs before UpdateControls
  // because it may clear the selection.
  CheckFilename(true);
  ClearFileInfo();
  UpdateControls();
}

// Returns false when the chosen file must not be used. Most refusals also clear the selection, and
// the engine is then given the empty name. With interactive false, name mismatches go to the log
// and no question is asked. A nested call returns true without checking anything.
bool TMainForm::CheckFilename(bool interactive) {
  // Not while a handler changes the controls itself (this check included).
  if (FBusy) return true;
  FBusy = true;
  // Releases FBusy on every way out, early returns and exceptions included; a flag left set would
  // turn all later checks into an unchecked true.
  struct TBusyReset {
    bool& busy;
    ~TBusyReset() { busy = false; }
  } busy_reset{FBusy};

  // Nothing chosen, or a function without a file: nothing to check.
  const std::string name = ComboFileText().toLower().toStdString();
  // This return also skips the hand-over below, so the engine keeps the file it had.
  if (name.empty() || FFunction == ft_config || FFunction == ft_factory) return true;

  // The name against the device and connection.
  bool result = true;
  TNeededName need;
  if (FFunction == ft_firmware) {
    need = FirmwareNameNeeds(name, FUpdater->IsHRXDevice(), FSubFunction, FUpdater->IsJ1Board());
  } else if (FFunction == ft_fpga) {
    need = FpgaNameNeeds(name, FUpdater->GetFpgaInfo().FpgaType, FFileExts, FOpenDialog.DefaultExt);
  }
  if (!need.Needed.empty()) {
    const std::string refused = "File name does not match. Needed: " + need.Needed;
    if (need.Strict) {
      if (interactive) {
        AddMessage(refused, 3);
      } else {
        LogError(FLogId, "TMainForm.CheckFilename: " + refused);
      }
      result = false;
    } else {
      LogError(FLogId, "TMainForm.CheckFilename File name may not match. Needed: " + need.Needed);
      // A doubtful name passes only by the user's Yes; without interaction nobody can be asked, so
      // it is refused.
      const bool go_on =
          interactive &&
          FPrompter.AskYesNo(this,
                             QString::fromStdString("File name may not match. Needed: " +
                                                    need.Needed + "\r\nDo you want to continue?"),
                             FTitle);
      if (!go_on) {
        if (interactive) AddMessage(refused, 3);
        result = false;
      }
    }
    if (!result) SetComboFileIndex(-1);
  }

  // The built-in update's file name and the version the board already runs (only a file
  // that passed the checks above).
  if (result && !FProfi && FFunction == ft_firmware) {
    // A single element is an error text to show. Any other result must hold at least three: major,
    // minor and date, the first two numeric, since std::stoi throws on text that is no number.
    const std::vector<std::string> parts = SplitFirmwareFilename(name);
    if (parts.size() == 1) {
      AddMessage(parts[0], 3);
      SetComboFileIndex(-1);
      result = false;
    } else {
      // With both boards selected, only the USB side's version is compared.
      const TUp_ProcessorType side =
          FSubFunction == con_Both || FSubFunction == con_USB ? upp_USB : upp_LAN;
      const TUp_VersionInfo vi = FUpdater->GetVersionInfo(side);
      std::string date = vi.DateText;
      // The file name carries its date without dashes, so 12-34-56 is compared as 123456.
      date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
      if (std::stoi(parts[0]) == vi.Major && std::stoi(parts[1]) == vi.Minor && parts[2] == date) {
        AddMessage("Firmware already loaded: " + vi.FirmwareText, 1);
        // Unlike the refusals above, this one leaves the selection standing, so the file still
        // goes to the engine.
        result = false;
      }
    }
  }

  // The engine gets what is chosen now: after a rejection nothing, so that it drops its
  // file.
  const std::string file = ComboFileText().toStdString();
  if (FFunction == ft_fpga) {
    FUpdater->SetFpgaFileName(file);
    // The setter's outcome is seen only here: an empty FileName means that the engine holds no
    // file.
    if (FUpdater->GetFpgaInfo().FileName.empty()) {
      // The engine knows its kinds by lower-case extensions only and drops any other without
      // a word, while the name checks above ignore the case.
      const QString ext = QString::fromStdString(FileExtension(file));
      if (ext != ext.toLower()) {
        const std::string refused =
            "FPGA file " + file + " not accepted: the extension must be lower case";
        if (interactive) {
          AddMessage(refused, 4);
        } else {
          LogError(FLogId, "TMainForm.CheckFilename: " + refused);
        }
      }
      SetComboFileIndex(-1);
      result = false;
    }
  } else if (FUpdater->SetFWFileName(file, FSubFunction == con_Both) != 0) {
    SetComboFileIndex(-1);
    result = false;
  }
  return result;
}

std::vector<std::string> TMainForm::SplitFirmwareFilename(const std::string& name) {
  // The qualifier is needed: inside the class the plain name finds this one-argument member, which
  // hides the free function.
  return qv::SplitFirmwareFilename(name, FLogId);
}

void TMainForm::ClearFileInfo() {
  for (QLabel* label : {LblFileFPGAtype, LblFileDeviceID, LblFileUserCode}) {
    label->setText("unknown");
  }
}

void TMainForm::DisplayFpgaFileInfo() {
  const TUp_FpgaInfo info = FUpdater->GetFpgaInfo();
  LblFileFPGAtype->setText(QString::fromStdString(FPGATypeToText(info.FileKind)));
  LblFileDeviceID->setText(QString::fromStdString(info.FileDeviceID));
  LblFileUserCode->setText(QString::fromStdString(info.FileUserCode));
}

void TMainForm::BtnBrowseClick() {
  const QString filter = QString::fromStdString(ToQtFilter(FOpenDialog.Filter));
  const QStringList filters = filter.split(";;");
  QString chosen_filter;
  TFileDialogRequest request;
  request.Folder = QString::fromStdString(FOpenDialog.InitialDir);
  request.FileName = QString::fromStdString(FOpenDialog.FileName);
  request.Filter = filter;
  // FilterIndex counts from 1, the list from 0. value() returns an empty string for an index out
  // of range, where operator[] would not be allowed.
  request.SelectedFilter = filters.value(FOpenDialog.FilterIndex - 1);
  request.ChosenFilter = &chosen_filter;
  request.DefaultSuffix = QString::fromStdString(FOpenDialog.DefaultExt);
  const std::optional<QString> chosen = FFileChooser.OpenFile(this, request);
  // A cancelled dialog changes neither the recent files nor the selection.
  if (!chosen) return;
  // Picking the second filter gives index 1 and FilterIndex 2. This must precede UpdateComboFile,
  // which filters firmware by it; an unknown filter text keeps the old index.
  if (const int index = filters.indexOf(chosen_filter); index >= 0) {
    FOpenDialog.FilterIndex = index + 1;
  }
  const std::string path = chosen->toStdString();
  Log(FLogId, "TMainForm.BtnBrowseClick " + path);
  FOpenDialog.FileName = path;
  // Removing before inserting moves a known path to the front without a duplicate: a, b, c with c
  // browsed becomes c, a, b.
  FFiles.erase(std::remove(FFiles.begin(), FFiles.end(), path), FFiles.end());
  FFiles.insert(FFiles.begin(), path);
  UpdateComboFile();
  // First among the recent files, the browsed file is the list's first entry when it fits.
  if (ComboFile->count() > 0 && ComboFile->itemText(0) == *chosen) {
    // The index must be set first, as SelectFile checks whatever the box shows as current.
    SetComboFileIndex(0);
    SelectFile();
    return;
  }
  // One that does not fit is refused as a chosen file is: nothing else is chosen in its place.
  AddMessage("File name does not match. Needed: " + BrowsedFileNeeds(Lower(path)), 3);
  ClearFileInfo();
  UpdateControls();
}

// Names what a browsed file lacks, for the refusal message. The name check can find nothing wrong
// with a file the list left out, so each branch has a fallback and the message does not end empty.
std::string TMainForm::BrowsedFileNeeds(const std::string& name) const {
  if (FFunction == ft_firmware) {
    const bool hrx = FUpdater->IsHRXDevice();
    const bool j1 = FUpdater->IsJ1Board();
    const TNeededName need = FirmwareNameNeeds(name, hrx, FSubFunction, j1);
    // The list looks for the board code with its "_", the check only for the code.
    return need.Needed.empty() ? FirmwareCodeNeeds(hrx, FSubFunction, j1) : need.Needed;
  }
  const TNeededName need =
      FpgaNameNeeds(name, FUpdater->GetFpgaInfo().FpgaType, FFileExts, FOpenDialog.DefaultExt);
  if (!need.Needed.empty()) return need.Needed;
  std::string patterns;
  // Extensions carry their dot, so .a and .b become *.a;*.b.
  for (const std::string& ext : FFileExts) patterns += (patterns.empty() ? "*" : ";*") + ext;
  return patterns;
}

void TMainForm::ComboFileChange() {
  SelectFile();
}

void TMainForm::ComboFileClick() {
  ListChosen(ComboFile, FComboFileIndex, FComboFileIndex, &TMainForm::ComboFileChange);
}

void TMainForm::BtnFileInfoClick() {
  Log(FLogId, std::string(kAsteriskLine));
  Log(FLogId, "TMainForm.BtnFileInfoClick ");
  const std::string file = ComboFileText().toStdString();
  const std::optional<std::vector<std::string>> lines = FUpdater->GetFpgaFileInfo(file);
  TMessagesForm* messages = FWindows.MessagesForm;
  if (lines) {
    // The labels read the engine's record, so they are filled only after GetFpgaFileInfo has
    // succeeded, and even when there is no messages window. On failure they keep their text.
    DisplayFpgaFileInfo();
    if (messages) {
      messages->AddMessage(std::string(kAsteriskLine), 2);
      messages->AddMessage("FPGA file infos (" + file + "):", 2);
      for (const std::string& line : *lines) messages->AddMessage(line, 2);
    }
  } else if (messages) {
    messages->AddMessage("No FPGA file infos for file " + file, 5);
  }
  ShowMessagesForm();
}

}  // namespace qv
