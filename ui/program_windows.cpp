#include "ui/program_windows.h"

namespace qv {

TProgramWindows::TProgramWindows(const QString& title, const std::string& exe_dir,
                                 TUploaderFactory factory, IPrompter& prompter, IFileChooser& files,
                                 TNsLookupFunction lookup)
    : MainForm(std::make_unique<TMainForm>(title, exe_dir, std::move(factory), prompter, files)),
      ConfigFormDiff(),
      ConfigFormESP(prompter, files, FormSerialNumber),
      ConfigFormHRX(prompter, FormSerialNumber),
      FormAbout(prompter),
      FormIpInput(prompter, FormSelectIPFromHost, std::move(lookup)),
      FormLogin(prompter),
      FormSplash(true),
      FormSelectIPFromHost(prompter),
      FormSerialNumber(prompter),
      MessagesForm(prompter) {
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
  MainForm->SetWindows(windows);
}

TProgramWindows::~TProgramWindows() {
  MainForm.reset();
}

void TProgramWindows::Start() {
  const int32_t log_id = MainForm->LogId();
  ConfigFormESP.SetLogger(log_id);
  ConfigFormHRX.SetLogger(log_id);
  FormIpInput.SetLogId(log_id);
  MessagesForm.SetLogId(log_id);
  const TDeviceConstants& constants = MainForm->DeviceConstants();
  FormLogin.SetTokenConstants(constants.LoginToken);
  FormSerialNumber.SetSerialPasswordXor(constants.SerialPasswordXor);
  MainForm->show();
  MainForm->LosGehts();
}

}  // namespace qv
