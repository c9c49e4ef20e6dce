#include "ui/file_chooser.h"

#include <QDir>
#include <QFileDialog>

namespace qv {
namespace {

std::optional<QString> Run(QWidget* parent, const TFileDialogRequest& request,
                           QFileDialog::AcceptMode mode) {
  QFileDialog dialog(parent, request.Caption, request.Folder, request.Filter);
  dialog.setAcceptMode(mode);
  dialog.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile
                                                     : QFileDialog::AnyFile);
  if (!request.DefaultSuffix.isEmpty()) dialog.setDefaultSuffix(request.DefaultSuffix);
  if (!request.FileName.isEmpty()) dialog.selectFile(request.FileName);
  if (!request.SelectedFilter.isEmpty()) dialog.selectNameFilter(request.SelectedFilter);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  if (request.ChosenFilter != nullptr) *request.ChosenFilter = dialog.selectedNameFilter();
  return dialog.selectedFiles().first();
}

}  // namespace

std::optional<QString> TQtFileChooser::OpenFile(QWidget* parent,
                                                const TFileDialogRequest& request) {
  return Run(parent, request, QFileDialog::AcceptOpen);
}

std::optional<QString> TQtFileChooser::SaveFile(QWidget* parent,
                                                const TFileDialogRequest& request) {
  return Run(parent, request, QFileDialog::AcceptSave);
}

}  // namespace qv
