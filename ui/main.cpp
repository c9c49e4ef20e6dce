// The program: the device library's sources and the built-in files first, then the Qt
// application and its eleven windows; shut down in reverse, the logger registry last.
#include <QApplication>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "devicelib/bqw_binding.h"
#include "devicelib/exe_path.h"
#include "devicelib/logger.h"
#include "devicelib/sources.h"
#include "lan/ns_lookup.h"
#include "qv_builtin_resources.h"
#include "ui/file_chooser.h"
#include "ui/program_identity.h"
#include "ui/program_windows.h"
#include "ui/prompter.h"
#include "ui/quit_signals.h"
#include "ui/uploader_adapter.h"
#include "usb/usb_backend.h"

#ifndef QV_APP_TITLE
#error "QV_APP_TITLE must name the application title"
#endif

namespace {

// Debian's Qt serves Wayland less well than X11 (window placement, modal boxes): prefer xcb
// through XWayland, keeping wayland as the fallback, unless the user chose a platform.
void PreferX11UnderWayland() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const bool under_wayland =
      (wayland && *wayland) || (session && std::strcmp(session, "wayland") == 0);
  if (under_wayland) setenv("QT_QPA_PLATFORM", "xcb;wayland", 0);
}

int RunProgram(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(qv::kApplicationName);
  const QString title = QStringLiteral(QV_APP_TITLE);

  qv::TQtPrompter prompter(title);
  qv::TQtFileChooser files;
  // A signal to end the program closes the main window as a user's close would; taken from
  // before the windows exist until after they are gone, handed on once the start-up is done.
  std::unique_ptr<qv::TProgramWindows> windows;
  qv::TQuitSignals quit_signals([&windows](int signal) {
    if (windows) windows->MainForm->CloseOnSignal(qv::TQuitSignals::Name(signal));
  });
  // The windows go before the application; the main window first.
  windows = std::make_unique<qv::TProgramWindows>(
      title, qv::ExecutableFolder(),
      [](int32_t log_id, qv::UploaderHost& host, const qv::TEditionFlags&) {
        return std::make_unique<qv::TUploaderAdapter>(log_id, host);
      },
      prompter, files,
      [](const std::string& host, std::string& error, uint64_t deadline_ms) {
        return qv::NsLookup(host, error, deadline_ms);
      });
  if (!quit_signals.Installed()) {
    qv::LogError(windows->MainForm->LogId(), "main: no close on signals: " + quit_signals.Error());
  }
  windows->Start();
  quit_signals.Listen();
  const int exit_code = QApplication::exec();
  windows.reset();
  quit_signals.IgnoreFromNow();
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  qv::InitSources();
  qv::SetProgramResources(&qv::BuiltInResources());
  PreferX11UnderWayland();
  const int exit_code = RunProgram(argc, argv);
  qv::UsbShutdown();
  qv::BQWUnbind();
  qv::DoneSources();
  qv::SetProgramResources(nullptr);
  qv::LogShutdown();
  return exit_code;
}
