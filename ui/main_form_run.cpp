// Device selection and run control of the main window. Start-up calls these handlers; so far
// each logs its entry, and the two choice handlers take the choice their sender stands for so
// that the settings keep it.
#include <QComboBox>
#include <QRadioButton>

#include "devicelib/logger.h"
#include "ui/main_form.h"

namespace qv {

void TMainForm::FunctionClick(QObject* sender) {
  Log(FLogId, "TMainForm.FunctionClick");
  if (sender == RbFirmware) {
    FFunction = ft_firmware;
  } else if (sender == RbConfig) {
    FFunction = ft_config;
  } else if (sender == RbFpga) {
    FFunction = ft_fpga;
  } else if (sender == RbFactory) {
    FFunction = ft_factory;
  }
}

void TMainForm::SelectDeviceClick(QObject* sender) {
  Log(FLogId, "TMainForm.SelectDeviceClick");
  if (sender == RbBoth) {
    FSubFunction = con_Both;
  } else if (sender == RbUSB) {
    FSubFunction = con_USB;
  } else if (sender == RbLAN) {
    FSubFunction = con_LAN;
  }
}

void TMainForm::UpdateControls() {
  Log(FLogId, "TMainForm.UpdateControls");
}

void TMainForm::ClearProgress(TUp_ProcessorType side) {
  Log(FLogId, "TMainForm.ClearProgress " + TargetText(side));
}

void TMainForm::ShowPartnerCaption(bool sender_assigned) {
  Log(FLogId,
      std::string("TMainForm.ShowPartnerCaption sender=") + (sender_assigned ? "uploader" : "nil"));
}

void TMainForm::BtnStartClick() {
  Log(FLogId, "TMainForm.BtnStartClick");
}

}  // namespace qv
