/*
 * Collects messages in a window of their own, logs them as they arrive and saves the listed lines
 * to a text file on request. AddMessage picks the log level and any prefix from the kind, then
 * hands the line to ListBox. The button clicks run through FGuard, which also supplies the
 * prompter for error boxes.
 */
#include "ui/messages_form.h"

#include <QFile>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "ui/app_settings.h"
#include "ui/message_list.h"
#include "ui/prompter.h"
#include "ui/settings_keys.h"
#include "ui/shown_text.h"

namespace qv {

TMessagesForm::TMessagesForm(IPrompter& prompter, QWidget* parent)
    : QWidget(parent, Qt::Window), FGuard("TMessagesForm", prompter) {
  setObjectName("MessagesForm");
  setWindowTitle("Quiv FPGA Messages");
  resize(600, 400);

  ListBox = new TMessageListWidget(this);
  auto* panel = new QWidget(this);
  panel->setObjectName("PanelBottom");
  BtnClear = new QPushButton("Clear Messages", panel);
  BtnClear->setObjectName("BtnClear");
  BtnSave = new QPushButton("Save Messages", panel);
  BtnSave->setObjectName("BtnSave");
  auto* buttons = new QHBoxLayout(panel);
  buttons->addStretch();
  buttons->addWidget(BtnClear);
  buttons->addWidget(BtnSave);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(ListBox, 1);
  layout->addWidget(panel);

  connect(BtnClear, &QPushButton::clicked, this,
          FGuard.guarded("BtnClearClick", [this] { BtnClearClick(); }));
  connect(BtnSave, &QPushButton::clicked, this,
          FGuard.guarded("BtnSaveClick", [this] { BtnSaveClick(); }));
}

void TMessagesForm::SetLogId(int log_id) {
  FLogId = log_id;
  FGuard.SetLogId(log_id);
}

void TMessagesForm::AddMessage(const std::string& text, uint8_t kind) {
  std::string s = ReplaceCRLF(text, ' ');
  const std::string line = "TMessagesForm.AddMessage " + s;
  if (kind <= 2) {
    Log(FLogId, line);
  } else if (kind <= 5) {
    LogError(FLogId, line);
  } else if (kind == 6) {
    LogWarn(FLogId, line);
  } else if (kind == 7 || kind == 8) {
    Log(FLogId, line);
    // The prefix is added after logging, so for kind 7 the list shows "USB: " before the text
    // while the log line goes without it.
    s = (kind == 7 ? "USB: " : "LAN: ") + s;
  }
  // A kind above 8 matches no branch: it is listed but not logged here.
  ListBox->AddLine(ShownLine(s), kind);
  // The box is given the original text, not s, in which line breaks are already blanks.
  if (kind == 3) FGuard.Prompter().ShowError(this, ShownText(text));
}

void TMessagesForm::BtnClearClick() {
  ListBox->clear();
}

void TMessagesForm::BtnSaveClick() {
  const QString path = QString::fromStdString(FSaveDir) + "Message.txt";
  QByteArray bytes;
  for (const QString& line : ListBox->Texts()) bytes += line.toUtf8() + '\n';
  QFile file(path);
  // write() may only fill QFile's buffer, so a full disk can first show at flush(); all three
  // steps have to succeed. An empty list writes 0 of 0 bytes and counts as saved.
  const bool saved = file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                     file.write(bytes) == bytes.size() && file.flush();
  if (saved) {
    file.close();
    return;
  }
  const QString text = "Save Messages failed: " + path + ": " + file.errorString();
  LogError(FLogId, text.toStdString());
  FGuard.Prompter().ShowError(this, text);
}

void TMessagesForm::LoadSettings(TAppSettings& settings) {
  const int left = settings.ReadInteger(keys::Messages_Left, x());
  const int top = settings.ReadInteger(keys::Messages_Top, y());
  move(left, top);
}

void TMessagesForm::SaveSettings(TAppSettings& settings) const {
  // For a window x() and y() include the frame, as move() expects, so saving and loading in turn
  // does not shift it.
  settings.WriteInteger(keys::Messages_Left, x());
  settings.WriteInteger(keys::Messages_Top, y());
}

}  // namespace qv
