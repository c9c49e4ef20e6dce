/*
 * Builds the program's windows, links them to each other and starts the main window. The
 * constructor sets the owners and gives MainForm its pointers, Start passes on the log id and
 * device constants that MainForm holds, and the destructor takes the main window down ahead of the
 * others.
 */
#include "ui/program_windows.h"

namespace qv {

TProgramWindows::TProgramWindows(const QString& title, const std::string& exe_dir,
                                 TUploaderFactory factory, IPrompter& prompter, IFileChooser& files,
                                 TNsLookupFunction lookup)
    : Boxes(prompter),
      MainForm(std::make_unique<TMainForm>(title, exe_dir, std::move(factory), Boxes, files)),
      ConfigFormDiff(),
      ConfigFormESP(Boxes, files, FormSerialNumber),
      ConfigFormHRX(Boxes, FormSerialNumber),
      FormAbout(Boxes),
      FormIpInput(Boxes, FormSelectIPFromHost, std::move(lookup)),
      FormLogin(Boxes),
      FormSplash(true),
      FormSelectIPFromHost(Boxes),
      FormSerialNumber(Boxes),
      MessagesForm(Boxes) {
  Boxes.SetWaitWindow(&FormSplash);
  // The dialogs open over the window they are opened from.
  FormAbout.SetOwner(MainForm.get());
  FormIpInput.SetOwner(MainForm.get());
  FormLogin.SetOwner(MainForm.get());
  FormSelectIPFromHost.SetOwner(&FormIpInput);
  FormSerialNumber.SetOwner(MainForm.get());
  TMainFormWindows windows;
  windows.ConfigFormDiff = &ConfigFormDiff;
  windows.ConfigFormESP = &ConfigFormESP;
  windows.ConfigFormHRX = &ConfigFormHRX;
  windows.FormAbout = &FormAbout;
  windows.FormIpInput = &FormIpInput;
  windows.FormLogin = &FormLogin;
  windows.FormSplash = &FormSplash;
  windows.FormSelectIPFromHost = &FormSelectIPFromHost;
  windows.FormSerialNumber = &FormSerialNumber;
  windows.MessagesForm = &MessagesForm;
  // MainForm gets plain pointers to members of this object, which keeps ownership of them.
  MainForm->SetWindows(windows);
}

TProgramWindows::~TProgramWindows() {
  // FormSelectIPFromHost is not in this list because its owner is FormIpInput, not MainForm.
  for (TModalDialog* dialog : std::initializer_list<TModalDialog*>{&FormAbout, &FormIpInput,
                                                                   &FormLogin, &FormSerialNumber}) {
    dialog->SetOwner(nullptr);
  }
  // MainForm goes first, while the windows it points to still exist; the other members are
  // destroyed only after this body ends.
  MainForm.reset();
}

void TProgramWindows::Start() {
  // The log id and constants are handed out before show() and LosGehts(), so the dialogs have them
  // before the main window can open one.
  const int32_t log_id = MainForm->LogId();
  ConfigFormESP.SetLogger(log_id);
  ConfigFormHRX.SetLogger(log_id);
  FormIpInput.SetLogId(log_id);
  MessagesForm.SetLogId(log_id);
  const TDeviceConstants& constants = MainForm->DeviceConstants();
  FormLogin.SetTokenConstants(constants.LoginToken);
  FormSerialNumber.SetSerialPasswordXor(constants.SerialPasswordXor);
  MainForm->ChooseStoredScreen();
  MainForm->show();
  MainForm->LosGehts();
}

}  // namespace qv
