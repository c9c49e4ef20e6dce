// The open and save file dialogs as the windows use them. Windows get one through their
// constructor; the program passes the Qt form, window tests a recording one that answers from a
// script (tests/support/ui).
#pragma once

#include <QString>
#include <optional>

class QWidget;

namespace qv {

struct TFileDialogRequest {
  QString Caption;
  QString Folder;          // initial folder; empty for the dialog's own choice
  QString FileName;        // proposed file name (save) or preselected file
  QString Filter;          // Qt form: "ini files (*.ini);;all files (*)"
  QString DefaultSuffix;   // added to a typed name without extension, without the dot
  QString SelectedFilter;  // the filter of Filter shown first; empty for the first
  // When set, receives the filter in use when the user chose the file.
  QString* ChosenFilter = nullptr;
};

class IFileChooser {
 public:
  virtual ~IFileChooser() = default;
  // The chosen file, or nothing when the user cancelled.
  virtual std::optional<QString> OpenFile(QWidget* parent, const TFileDialogRequest& request) = 0;
  virtual std::optional<QString> SaveFile(QWidget* parent, const TFileDialogRequest& request) = 0;
};

class TQtFileChooser : public IFileChooser {
 public:
  std::optional<QString> OpenFile(QWidget* parent, const TFileDialogRequest& request) override;
  std::optional<QString> SaveFile(QWidget* parent, const TFileDialogRequest& request) override;
};

}  // namespace qv
