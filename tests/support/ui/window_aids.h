// Aids for window tests on the real widgets, offscreen.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <stdexcept>
#include <string>

namespace qv::test {

// The child of window named name; a missing control fails the test (by an exception, so the
// test stops before using it).
template <typename T>
T* FindControl(const QObject* window, const QString& name) {
  T* control = window->findChild<T*>(name);
  if (control == nullptr) {
    throw std::runtime_error("no control " + name.toStdString() + " of the expected type in " +
                             window->objectName().toStdString());
  }
  return control;
}

// Processes events until done() or about 5 s have passed; done()'s last answer.
template <typename Done>
bool ProcessUntil(Done done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return done();
}

// Answers the next modal window (named name, when given) from the event loop it runs: fn gets
// the window. Gives up after about 5 s: the test fails and the modal window, if any, is
// rejected so that the test does not hang.
inline void AnswerModal(std::function<void(QWidget*)> fn, const QString& name = {},
                        int tries = 500) {
  QTimer::singleShot(10, [fn = std::move(fn), name, tries]() mutable {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && (name.isEmpty() || modal->objectName() == name)) {
      fn(modal);
      return;
    }
    if (tries > 0) {
      AnswerModal(std::move(fn), name, tries - 1);
      return;
    }
    ADD_FAILURE() << "no modal window " << name.toStdString() << " showed";
    if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
  });
}

}  // namespace qv::test
