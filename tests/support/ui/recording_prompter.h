// An IPrompter for window tests: records every box and beep and answers questions from a
// script, so no box ever opens.
#pragma once

#include <QString>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "ui/prompter.h"

namespace qv::test {

class RecordingPrompter : public IPrompter {
 public:
  enum class Kind { Error, Message, Question };
  struct Box {
    Kind kind;
    QString text;
    QString caption;  // questions only
  };

  void ShowError(QWidget* parent, const QString& text) override;
  void ShowMessage(QWidget* parent, const QString& text) override;
  // The next scripted answer; a question with no answer left fails the test and gets No.
  bool AskYesNo(QWidget* parent, const QString& text, const QString& caption) override;
  void Beep() override { ++beeps; }

  void AnswerNext(bool yes) { answers.push_back(yes); }
  // The texts of the boxes of one kind, in order.
  std::vector<QString> Texts(Kind kind) const;
  std::vector<QString> Errors() const { return Texts(Kind::Error); }
  void Clear();

  std::vector<Box> boxes;
  std::deque<bool> answers;
  int beeps = 0;
  // Called as each box shows (after it is recorded): what else is on the screen then.
  std::function<void(const Box&)> on_box;

 private:
  void Record(Box box);
};

}  // namespace qv::test
