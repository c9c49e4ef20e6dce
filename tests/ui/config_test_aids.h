// What the configuration-window tests share: a board configuration as a read leaves it, the
// windows with their recording prompter, file chooser and serial-number dialog, and readers
// of what a user sees (texts, red marking, visibility).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <string>

#include "devicelib/ipv4.h"
#include "tests/support/log_capture.h"
#include "tests/support/ui/recording_file_chooser.h"
#include "tests/support/ui/recording_prompter.h"
#include "tests/support/ui/window_aids.h"
#include "ui/config_form_esp.h"
#include "ui/serial_number_form.h"
#include "uploader/flash_variables.h"

namespace qv::test {

// A board configuration as a read leaves it: every item filled, HardFeature the low 16 bits of
// HardFeature32, the IP values matching their texts. Serial interface and CAN both off.
inline TQV_FlashVariables ReadConfig() {
  TQV_FlashVariables c;
  c.Init();
  c.Valid = true;
  c.WritePassword = true;
  c.NickName = "ZRV2-Lab-7";
  c.SerialNumber = 0x00C0FFEE;
  c.Password = 0x13572468;
  c.IPAddress = "192.168.10.20";
  c.IPAddressValue = StrToIP(c.IPAddress);
  c.Subnetmask = "255.255.255.0";
  c.SubnetmaskValue = StrToIP(c.Subnetmask);
  c.Gateway = "192.168.10.1";
  c.GatewayValue = StrToIP(c.Gateway);
  c.HardFeature32 = 0x23012345;  // start byte 0x23, word 0x0123, switches 0x45
  c.HardFeature = 0x2345;
  c.CANRxID = 0x80000123;
  c.CANTxID = 0x00000456;
  c.Customer = 0x0000ABCD;
  c.ReservedInt9 = 1152;
  c.ReservedString1 = "lab bench";
  c.PPI = 0x0009812C;  // interval index 9 (1 s), user flag, offset 300
  c.FPGA = 0x11112222;
  c.i12 = 12;
  c.i13 = 13;
  c.i14 = 14;
  c.i15 = 15;
  return c;
}

// The palette role a widget paints its text with.
inline QPalette::ColorRole TextRole(const QWidget* w) {
  if (qobject_cast<const QLineEdit*>(w)) return QPalette::Text;
  if (qobject_cast<const QComboBox*>(w)) return QPalette::ButtonText;
  return QPalette::WindowText;
}

inline bool IsRed(const QWidget* w) {
  return w->palette().color(TextRole(w)) == QColor(0xFF, 0x00, 0x00);
}

// The text colour of an untouched widget of the same kind in the same state.
inline bool IsNormal(const QWidget* w) {
  const QPalette& palette = w->palette();
  return palette.color(TextRole(w)) ==
         QApplication::palette(w).color(palette.currentColorGroup(), TextRole(w));
}

// Replaces an edit's text as a user does: select all, then type (through the key filters).
inline void Retype(QLineEdit* edit, const QString& text) {
  edit->setFocus();
  edit->selectAll();
  if (text.isEmpty()) {
    QTest::keyClick(edit, Qt::Key_Backspace);
  } else {
    QTest::keyClicks(edit, text);
  }
}

// A user's pick of another item of a list: the key Down moves to the next one.
inline void PickNext(QComboBox* list) {
  QTest::keyClick(list, Qt::Key_Down);
}

// Answers the serial-number dialog with a serial number and password, or cancels it.
inline void AnswerSerialDialog(const QString& serial, const QString& password, bool ok = true) {
  AnswerModal(
      [=](QWidget* w) {
        FindControl<QLineEdit>(w, "NumberInput")->setText(serial);
        FindControl<QLineEdit>(w, "PasswordInput")->setText(password);
        QTest::mouseClick(FindControl<QPushButton>(w, ok ? "OkBtn" : "CancelBtn"), Qt::LeftButton);
      },
      "FormSerialNumber");
}

// The record a window builds; a failure fails the test.
template <typename Window>
TQV_FlashVariables BuiltConfig(Window& form) {
  TQV_FlashVariables r;
  std::string message;
  EXPECT_TRUE(form.GetConfig(r, message)) << message;
  return r;
}

// The collaborators a window is built with, and its controls by name. The fixture that derives
// builds the window (after these members) and hands it over.
class ConfigWindowTest : public ::testing::Test {
 protected:
  explicit ConfigWindowTest(QWidget& window) : window_(window) {}

  template <typename T>
  T* Get(const char* name) {
    return FindControl<T>(&window_, name);
  }
  QLineEdit* Edit(const char* name) { return Get<QLineEdit>(name); }
  QCheckBox* Box(const char* name) { return Get<QCheckBox>(name); }
  QRadioButton* Radio(const char* name) { return Get<QRadioButton>(name); }
  QComboBox* List(const char* name) { return Get<QComboBox>(name); }
  QLabel* Label(const char* name) { return Get<QLabel>(name); }
  QPushButton* Button(const char* name) { return Get<QPushButton>(name); }
  QGroupBox* Group(const char* name) { return Get<QGroupBox>(name); }
  bool Shows(const char* name) { return Get<QWidget>(name)->isVisibleTo(&window_); }

  QWidget& window_;
  LogCapture log_;
  RecordingPrompter prompter_;
  RecordingFileChooser files_;
  TFormSerialNumber serial_form_{prompter_};
};

// The ESP board's window in the professional edition at firmware 1.14, showing the USB side.
class EspWindowTest : public ConfigWindowTest {
 protected:
  EspWindowTest() : ConfigWindowTest(form_) {
    form_.SetLogger(log_.Id());
    form_.SetProfi(true);
    form_.SetFirmwareVersion(114);
    form_.UpdateCaption("ZRV2-USB", upp_USB);
    form_.show();
  }

  TQV_FlashVariables Built() { return BuiltConfig(form_); }
  uint32_t Mask() { return Built().WriteMask; }

  TConfigFormESP form_{prompter_, files_, serial_form_};
};

}  // namespace qv::test
