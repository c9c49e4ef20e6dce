// The editing shortcuts in every field whose keys a filter judges: select all, cut, copy,
// undo, redo and paste do in each what they do in a plain edit of the same kind (echo mode,
// validator, length), and none beeps. Only typed characters are judged.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QTest>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/ui/recording_file_chooser.h"
#include "tests/support/ui/recording_prompter.h"
#include "tests/support/ui/window_aids.h"
#include "ui/config_form_esp.h"
#include "ui/config_form_hrx.h"
#include "ui/ip_input_form.h"
#include "ui/login_form.h"
#include "ui/select_ip_form.h"
#include "ui/serial_number_form.h"

namespace qv {
namespace {

using test::FindControl;

// What an edit shows after a shortcut: its text, its selection and the clipboard.
struct Seen {
  QString text;
  QString selected;
  QString clipboard;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "text \"" << s.text.toStdString() << "\", selected \"" << s.selected.toStdString()
             << "\", clipboard \"" << s.clipboard.toStdString() << "\"";
}

struct Shortcut {
  const char* name;
  QKeySequence::StandardKey key;
  // Brings the edit to where the shortcut has something to do (after typing, a selection).
  std::function<void(QLineEdit*)> before;
};

void PressSequence(QLineEdit* edit, const QKeySequence& sequence) {
  const QKeyCombination combination = sequence[0];
  QTest::keyClick(edit, combination.key(), combination.keyboardModifiers());
}

Seen Read(const QLineEdit* edit) {
  return {edit->text(), edit->selectedText(), QGuiApplication::clipboard()->text()};
}

// Every filtered field of the dialogs, each dialog made once.
class KeyShortcutsTest : public ::testing::Test {
 protected:
  KeyShortcutsTest() {
    esp_.SetLogger(log_.Id());
    esp_.SetProfi(true);
    ip_.SetLogId(log_.Id());
    // The address edits take keys with a static address, the host name on the LAN side.
    esp_.UpdateCaption("ZRV2-LAN", upp_LAN);
    FindControl<QAbstractButton>(&esp_, "RbStaticIP")->click();
    for (QWidget* w : std::initializer_list<QWidget*>{&esp_, &hrx_, &ip_, &login_, &serial_}) {
      w->show();
    }
  }

  struct Field {
    std::string name;  // dialog/edit
    QLineEdit* edit;
  };
  std::vector<Field> Fields() {
    std::vector<Field> fields;
    auto add = [&](QWidget* dialog, const char* edit) {
      fields.push_back(
          {dialog->objectName().toStdString() + "/" + edit, FindControl<QLineEdit>(dialog, edit)});
    };
    for (const char* hex : {"PasswordEdit", "CANRxIDEdit", "CANTxIDEdit", "HardFeature8_23Edit",
                            "HardFeature24_31Edit", "CustomerEdit", "NVSInt9Edit"}) {
      add(&esp_, hex);
    }
    for (const char* ip : {"IpAddressEdit", "SubnetmaskEdit", "GatewayEdit"}) add(&esp_, ip);
    for (const char* name : {"HostNameEdit", "NickNameEdit"}) add(&esp_, name);
    for (const char* number : {"BaudRateEdit", "PPIoffsetEdit"}) add(&esp_, number);
    add(&hrx_, "NickNameEdit");
    add(&ip_, "RemoteIP");
    add(&login_, "NumberInput");
    add(&serial_, "NumberInput");
    add(&serial_, "PasswordInput");
    return fields;
  }

  test::LogCapture log_;
  test::RecordingPrompter prompter_;
  test::RecordingFileChooser files_;
  TFormSerialNumber serial_{prompter_};
  TConfigFormESP esp_{prompter_, files_, serial_};
  TConfigFormHRX hrx_{prompter_, serial_};
  TFormSelectIPFromHost select_{prompter_};
  TFormIpInput ip_{prompter_, select_,
                   [](const std::string&, std::string&, uint64_t) { return std::nullopt; }};
  TFormLogin login_{prompter_};
};

TEST_F(KeyShortcutsTest, EditingShortcutsWorkInEveryFilteredField) {
  const Shortcut shortcuts[] = {
      {"select all", QKeySequence::SelectAll, [](QLineEdit* e) { e->end(false); }},
      {"copy", QKeySequence::Copy, [](QLineEdit* e) { e->setSelection(1, 2); }},
      {"cut", QKeySequence::Cut, [](QLineEdit* e) { e->setSelection(1, 2); }},
      {"undo", QKeySequence::Undo, [](QLineEdit* e) { QTest::keyClick(e, Qt::Key_5); }},
      {"redo", QKeySequence::Redo,
       [](QLineEdit* e) {
         QTest::keyClick(e, Qt::Key_5);
         e->undo();
       }},
      {"paste", QKeySequence::Paste, [](QLineEdit* e) { e->end(false); }},
  };
  for (const Field& field : Fields()) {
    for (const Shortcut& shortcut : shortcuts) {
      const QList<QKeySequence> bindings = QKeySequence::keyBindings(shortcut.key);
      ASSERT_FALSE(bindings.isEmpty()) << shortcut.name;
      for (const QKeySequence& binding : bindings) {
        SCOPED_TRACE(field.name + ", " + shortcut.name + " " + binding.toString().toStdString());
        ASSERT_TRUE(field.edit->isEnabled());
        // The same edit without a filter: what the shortcut does there.
        QLineEdit plain;
        plain.setEchoMode(field.edit->echoMode());
        plain.setValidator(field.edit->validator());
        plain.setMaxLength(field.edit->maxLength());
        plain.show();
        const int beeps = prompter_.beeps;
        auto run = [&](QLineEdit* edit) {
          QGuiApplication::clipboard()->setText("56");
          edit->setText("1234");
          shortcut.before(edit);
          PressSequence(edit, binding);
          return Read(edit);
        };
        const Seen want = run(&plain);
        EXPECT_EQ(run(field.edit), want);
        EXPECT_EQ(prompter_.beeps, beeps) << "no beep";
        plain.setValidator(nullptr);  // the field's
      }
    }
  }
}

// What each shortcut does in a plain edit, so that the comparison above compares something.
TEST_F(KeyShortcutsTest, TheShortcutsDoWhatTheirNamesSay) {
  QLineEdit* edit = FindControl<QLineEdit>(&ip_, "RemoteIP");
  edit->setFocus();
  auto press = [&](QKeySequence::StandardKey key) {
    PressSequence(edit, QKeySequence::keyBindings(key).first());
  };
  edit->setText("10.0.0.7");
  press(QKeySequence::SelectAll);
  EXPECT_EQ(edit->selectedText(), "10.0.0.7");
  press(QKeySequence::Copy);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "10.0.0.7");
  press(QKeySequence::Cut);
  EXPECT_EQ(edit->text(), "");
  press(QKeySequence::Undo);
  EXPECT_EQ(edit->text(), "10.0.0.7");
  press(QKeySequence::Redo);
  EXPECT_EQ(edit->text(), "");
  QGuiApplication::clipboard()->setText("10.1");
  press(QKeySequence::Paste);
  EXPECT_EQ(edit->text(), "10.1");
  EXPECT_EQ(prompter_.beeps, 0);
}

}  // namespace
}  // namespace qv
