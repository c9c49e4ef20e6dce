/*
 * Answers file dialogs from queues filled by the test, keeping each request before answering it,
 * so unscripted ones are listed too.
 */
#include "tests/support/ui/recording_file_chooser.h"

#include <gtest/gtest.h>

namespace qv::test {

std::optional<QString> RecordingFileChooser::Answer(const TFileDialogRequest& request) {
  if (answers.empty()) {
    ADD_FAILURE() << "unscripted file dialog";
    // ADD_FAILURE does not leave the function, and front() needs an element, so a Cancel is
    // queued.
    answers.push_back(std::nullopt);
  }
  std::optional<QString> file = std::move(answers.front());
  answers.pop_front();
  // A Cancel leaves the caller's filter untouched and keeps any queued filter for the next chosen
  // file.
  if (file && request.ChosenFilter != nullptr) {
    *request.ChosenFilter = request.SelectedFilter;
    if (!chosen_filters.empty()) {
      *request.ChosenFilter = chosen_filters.front();
      chosen_filters.pop_front();
    }
  }
  return file;
}

std::optional<QString> RecordingFileChooser::OpenFile(QWidget*, const TFileDialogRequest& request) {
  requests.push_back({false, request});
  return Answer(request);
}

std::optional<QString> RecordingFileChooser::SaveFile(QWidget*, const TFileDialogRequest& request) {
  requests.push_back({true, request});
  return Answer(request);
}

}  // namespace qv::test
