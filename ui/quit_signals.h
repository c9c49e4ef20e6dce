// SIGTERM, SIGINT and SIGHUP as events of the GUI thread's loop, so that a signal to end the
// program takes the window's close path instead of ending the process where it stands (a board
// half-written, the settings unsaved). The handler only writes the signal's number into a pipe;
// a socket notifier reads it on the GUI thread and hands each signal on. The signal calls live
// here and nowhere else.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace qv {

class TQuitSignals : public QObject {
 public:
  using TOnSignal = std::function<void(int signal)>;
  // One a process. Installs the handlers; when the pipe or a handler cannot be made the signals
  // keep their default action (Installed() false, the reason in Error()).
  explicit TQuitSignals(TOnSignal on_signal, QObject* parent = nullptr);
  // The signals' earlier actions come back before the pipe goes.
  ~TQuitSignals() override;
  TQuitSignals(const TQuitSignals&) = delete;
  TQuitSignals& operator=(const TQuitSignals&) = delete;

  // Signals are taken from the start; they are handed on from this call on (before it, they
  // wait in the pipe).
  void Listen();

  // From now on until the process ends the signals are ignored (the program's end after its
  // windows are gone: a signal then would only change its exit code). Children started later
  // would inherit that: none may be.
  void IgnoreFromNow();

  bool Installed() const { return FInstalled; }
  const std::string& Error() const { return FError; }

  // "SIGTERM", "SIGINT", "SIGHUP", else the number.
  static std::string Name(int signal);

 private:
  void Drain();
  void Restore();

  TOnSignal FOnSignal;
  int FRead = -1;
  int FWrite = -1;
  bool FInstalled = false;
  std::string FError;
  std::unique_ptr<QSocketNotifier> FNotifier;
  struct TSaved;
  std::unique_ptr<TSaved> FSaved;
};

}  // namespace qv
