// An IFileChooser for window tests: records every request and answers from a script (a file
// name, or nothing for Cancel), so no file dialog ever opens. A recorded request's
// ChosenFilter pointer is only valid during the call.
#pragma once

#include <QString>
#include <deque>
#include <optional>
#include <vector>

#include "ui/file_chooser.h"

namespace qv::test {

class RecordingFileChooser : public IFileChooser {
 public:
  struct Request {
    bool save;
    TFileDialogRequest request;
  };

  // The next scripted answer; a request with none left fails the test and is cancelled.
  std::optional<QString> OpenFile(QWidget* parent, const TFileDialogRequest& request) override;
  std::optional<QString> SaveFile(QWidget* parent, const TFileDialogRequest& request) override;

  void AnswerNext(std::optional<QString> file) { answers.push_back(std::move(file)); }
  // The filter the user switches to before choosing the next file; without one the request's
  // selected filter stays.
  void ChooseFilterNext(QString filter) { chosen_filters.push_back(std::move(filter)); }

  std::vector<Request> requests;
  std::deque<std::optional<QString>> answers;
  std::deque<QString> chosen_filters;

 private:
  std::optional<QString> Answer(const TFileDialogRequest& request);
};

}  // namespace qv::test
