/*
 * Lets the user pick one address for a host name that has several. The caller sets the host name
 * and the addresses, runs the dialog and reads the pick back from the checked radio button.
 * Checking a button enables OK, and refilling the list disables it again.
 */
#include "ui/select_ip_form.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace qv {

TFormSelectIPFromHost::TFormSelectIPFromHost(IPrompter& prompter, QWidget* parent)
    : TModalDialog("FormSelectIPFromHost", "TFormSelectIPFromHost", prompter, parent) {
  setWindowTitle("Select IP");
  Label1 = Control<QLabel>("Label1");
  Label1->setWordWrap(true);
  rgIPs = Control<QGroupBox>("rgIPs", "IPs");
  FItemsLayout = new QVBoxLayout(rgIPs);
  FItems = new QButtonGroup(this);
  FItems->setExclusive(true);
  OkBtn = Control<QPushButton>("OkBtn", "Ok");
  OkBtn->setEnabled(false);
  CancelBtn = Control<QPushButton>("CancelBtn", "Cancel");

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Label1);
  // The stretch of 1 gives spare height to the address group, not to the label or the buttons.
  layout->addWidget(rgIPs, 1);
  layout->addLayout(ButtonRow(OkBtn, CancelBtn));

  // toggled(true) only: a switch also reports the old button's toggled(false).
  connect(FItems, &QButtonGroup::idToggled, this,
          FGuard.guarded("rgIPsClick", [this](int, bool checked) {
            if (checked) rgIPsClick();
          }));
  connect(OkBtn, &QPushButton::clicked, this, FGuard.guarded("OkBtnClick", [this] { done(mrOk); }));
  connect(CancelBtn, &QPushButton::clicked, this,
          FGuard.guarded("CancelBtnClick", [this] { reject(); }));
}

void TFormSelectIPFromHost::SetHostName(const std::string& host) {
  Label1->setText(QString::fromStdString(host) +
                  " is not a unique host name. Please select IP address.");
}

void TFormSelectIPFromHost::SetIPs(const std::vector<std::string>& ips) {
  // buttons() returns a list of its own, so removing from the group does not disturb the loop.
  for (QAbstractButton* old : FItems->buttons()) {
    FItems->removeButton(old);
    delete old;  // a child of rgIPs; the group no longer refers to it
  }
  int id = 0;
  for (const std::string& ip : ips) {
    auto* item = new QRadioButton(QString::fromStdString(ip), rgIPs);
    FItemsLayout->addWidget(item);
    FItems->addButton(item, id++);
  }
  // The new buttons start unchecked, so a pick made in an earlier list no longer counts.
  OkBtn->setEnabled(false);
}

std::string TFormSelectIPFromHost::GetSelectedIP() const {
  // Null while nothing is checked, which becomes the empty string.
  const QAbstractButton* picked = FItems->checkedButton();
  return picked ? picked->text().toStdString() : std::string();
}

void TFormSelectIPFromHost::rgIPsClick() {
  OkBtn->setEnabled(true);
}

}  // namespace qv
