// The IP address or host-name input for a new LAN connection. A dotted IPv4 address is taken
// as it is; a name of letters and '-' is looked up, and when it gives several addresses the
// user picks one.
//
// How the main window uses it, in its order: SetLogId at the start; when the user chooses "new"
// in the LAN list, SetIpInput with the current host or address, ShowModal and, on OK,
// DeviceHost and DeviceIP.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/modal_dialog.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace qv {

class TFormSelectIPFromHost;

// NsLookup's form (lan/ns_lookup.h): the addresses, or nothing with the reason in error.
using TNsLookupFunction = std::function<std::optional<std::vector<std::string>>(
    const std::string& host, std::string& error, uint64_t deadline_ms)>;

class TFormIpInput : public TModalDialog {
  Q_OBJECT

 public:
  // select: the window that offers several addresses; lookup: NsLookup or a test's fake.
  TFormIpInput(IPrompter& prompter, TFormSelectIPFromHost& select, TNsLookupFunction lookup,
               QWidget* parent = nullptr);

  void SetIpInput(const std::string& text);
  // Results in FDeviceHost, FDeviceIP and FErrorText.
  bool CheckRemoteIP(const std::string& text);

  const std::string& DeviceHost() const { return FDeviceHost; }
  const std::string& DeviceIP() const { return FDeviceIP; }
  const std::string& ErrorText() const { return FErrorText; }
  const std::string& OldInput() const { return FOldInput; }

  // Key handler of RemoteIP; true drops the key.
  bool RemoteIPKeyPress(QChar key);
  void btn_okClick();
  void btn_cancelClick();
  void reject() override;  // also restores the last accepted input

 private:
  void SetInputColor(bool changed);
  // The key rules for one typed or pasted character: the character to insert, or nothing
  // (beep and error line) for one that is refused.
  std::optional<QChar> AcceptedCharacter(QChar key);
  void RefuseCharacter(QChar key);
  void PasteFollowingKeyRules();

  TFormSelectIPFromHost& FSelect;
  TNsLookupFunction FLookup;
  std::string FOldInput;
  std::string FDeviceHost;
  std::string FDeviceIP;
  std::string FErrorText;
  QLineEdit* RemoteIP;
  QLabel* LabelRemoteIPError;
  QPushButton* btn_ok;
  QPushButton* btn_cancel;
};

}  // namespace qv
