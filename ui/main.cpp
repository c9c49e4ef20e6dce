// The program: logging and the device library's sources first, then the Qt application and the
// windows; shut down in reverse.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <cstdlib>
#include <cstring>

#include "devicelib/bqw_binding.h"
#include "devicelib/logger.h"
#include "devicelib/sources.h"
#include "ui/program_identity.h"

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

  // Until the main window exists, a window that shows the program runs.
  QMainWindow window;
  window.setObjectName("MainForm");
  window.setWindowTitle(title + "  - " + qv::kProgramVersion + " " + qv::kProgramDate);
  auto* note = new QLabel(title, &window);
  note->setAlignment(Qt::AlignCenter);
  window.setCentralWidget(note);
  window.resize(700, 628);
  window.show();
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  qv::InitSources();
  PreferX11UnderWayland();
  const int exit_code = RunProgram(argc, argv);
  qv::BQWUnbind();
  qv::DoneSources();
  qv::LogShutdown();
  return exit_code;
}
