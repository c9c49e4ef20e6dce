// The choice among the addresses of a host name that resolved to more than one.
#pragma once

#include <string>
#include <vector>

#include "ui/modal_dialog.h"

class QButtonGroup;
class QGroupBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace qv {

class TFormSelectIPFromHost : public TModalDialog {
  Q_OBJECT

 public:
  explicit TFormSelectIPFromHost(IPrompter& prompter, QWidget* parent = nullptr);

  void SetHostName(const std::string& host);
  // One radio button per address, in order; OK is disabled until one is picked.
  void SetIPs(const std::vector<std::string>& ips);
  // The picked address; empty when none is.
  std::string GetSelectedIP() const;

  void rgIPsClick();

 private:
  QLabel* Label1;
  QGroupBox* rgIPs;
  QVBoxLayout* FItemsLayout;
  QButtonGroup* FItems;
  QPushButton* OkBtn;
  QPushButton* CancelBtn;
};

}  // namespace qv
