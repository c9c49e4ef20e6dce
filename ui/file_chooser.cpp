#include "ui/file_chooser.h"

#include <QDir>
#include <QFileDialog>

namespace qv {
namespace {

// The filter as it was given. With its group hidden the dialog may answer with the text it
// shows: the filter's text before its last "(...)".
QString FullNameFilter(const QStringList& filters, const QString& selected) {
  if (filters.contains(selected)) return selected;
  for (const QString& filter : filters) {
    const qsizetype group = filter.lastIndexOf('(');
    if (filter.endsWith(')') && group >= 0 && filter.left(group).simplified() == selected) {
      return filter;
    }
  }
  return selected;
}

std::optional<QString> Run(QWidget* parent, const TFileDialogRequest& request,
                           QFileDialog::AcceptMode mode) {
  QFileDialog dialog(parent, request.Caption, request.Folder, request.Filter);
  // The descriptions often name their patterns already: the group each filter ends with is
  // what the dialog filters by, not what it shows.
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  dialog.setAcceptMode(mode);
  dialog.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile
                                                     : QFileDialog::AnyFile);
  if (!request.DefaultSuffix.isEmpty()) dialog.setDefaultSuffix(request.DefaultSuffix);
  if (!request.FileName.isEmpty()) dialog.selectFile(request.FileName);
  if (!request.SelectedFilter.isEmpty()) dialog.selectNameFilter(request.SelectedFilter);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  if (request.ChosenFilter != nullptr) {
    *request.ChosenFilter = FullNameFilter(dialog.nameFilters(), dialog.selectedNameFilter());
  }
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
