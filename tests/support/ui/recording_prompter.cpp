/*
 * Funnels each box through Record, which stores it and then runs the test's hook. A question looks
 * for its scripted answer only after that, so the hook can still queue one with AnswerNext.
 */
#include "tests/support/ui/recording_prompter.h"

#include <gtest/gtest.h>

namespace qv::test {

void RecordingPrompter::Record(Box box) {
  boxes.push_back(std::move(box));
  if (on_box) on_box(boxes.back());
}

void RecordingPrompter::ShowError(QWidget*, const QString& text) {
  Record({Kind::Error, text, {}});
}

void RecordingPrompter::ShowMessage(QWidget*, const QString& text) {
  Record({Kind::Message, text, {}});
}

bool RecordingPrompter::AskYesNo(QWidget*, const QString& text, const QString& caption) {
  Record({Kind::Question, text, caption});
  if (answers.empty()) {
    ADD_FAILURE() << "unscripted question: " << text.toStdString();
    return false;
  }
  const bool yes = answers.front();
  answers.pop_front();
  return yes;
}

std::vector<QString> RecordingPrompter::Texts(Kind kind) const {
  std::vector<QString> texts;
  for (const Box& box : boxes) {
    if (box.kind == kind) texts.push_back(box.text);
  }
  return texts;
}

// on_box stays set, so boxes shown after a clear still reach the hook.
void RecordingPrompter::Clear() {
  boxes.clear();
  answers.clear();
  beeps = 0;
}

}  // namespace qv::test
