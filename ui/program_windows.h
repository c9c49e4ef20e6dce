// The program's eleven windows in the order they are made: the main window first, its
// constructor before any other window exists. Destroying the set destroys the main window
// first (its engine may still show the wait window), then the others in reverse order.
#pragma once

#include <QString>
#include <memory>
#include <string>

#include "ui/about_form.h"
#include "ui/box_prompter.h"
#include "ui/config_form_diff.h"
#include "ui/config_form_esp.h"
#include "ui/config_form_hrx.h"
#include "ui/ip_input_form.h"
#include "ui/login_form.h"
#include "ui/main_form.h"
#include "ui/messages_form.h"
#include "ui/select_ip_form.h"
#include "ui/serial_number_form.h"
#include "ui/splash_form.h"

namespace qv {

class IFileChooser;
class IPrompter;

class TProgramWindows {
 public:
  // The prompter and the file chooser outlive the windows.
  TProgramWindows(const QString& title, const std::string& exe_dir, TUploaderFactory factory,
                  IPrompter& prompter, IFileChooser& files, TNsLookupFunction lookup);
  ~TProgramWindows();
  TProgramWindows(const TProgramWindows&) = delete;
  TProgramWindows& operator=(const TProgramWindows&) = delete;

  // Before the event loop: the main logger to the four dialogs that log into it, the devices'
  // constants to the login and serial-number dialogs, then the main window shown and its
  // start-up sequence.
  void Start();

  // The prompter every window shows its boxes through: the wait window leaves before a box.
  TBoxPrompter Boxes;
  // Declared in the order of making; the references the ESP, HRX and IP dialogs take to windows
  // made after them are only used once all exist.
  std::unique_ptr<TMainForm> MainForm;
  TConfigFormDiff ConfigFormDiff;
  TConfigFormESP ConfigFormESP;
  TConfigFormHRX ConfigFormHRX;
  TFormAbout FormAbout;
  TFormIpInput FormIpInput;
  TFormLogin FormLogin;
  TWaitWindow FormSplash;
  TFormSelectIPFromHost FormSelectIPFromHost;
  TFormSerialNumber FormSerialNumber;
  TMessagesForm MessagesForm;
};

}  // namespace qv
