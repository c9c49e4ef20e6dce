// The FPGA message window: a list of the FPGA run's messages that the user can clear and save
// as "Message.txt" in the log folder. Not modal; its list grows until cleared.
#pragma once

#include <QWidget>
#include <cstdint>
#include <string>

#include "ui/slot_guard.h"

class QPushButton;

namespace qv {

class IPrompter;
class TAppSettings;
class TMessageListWidget;

class TMessagesForm : public QWidget {
  Q_OBJECT

 public:
  explicit TMessagesForm(IPrompter& prompter, QWidget* parent = nullptr);

  void SetLogId(int log_id);
  // The folder for "Message.txt", ending in "/".
  void SetSaveDir(const std::string& dir) { FSaveDir = dir; }

  // text is UTF-8; line breaks become blanks. Kind 3 also shows an error box.
  void AddMessage(const std::string& text, uint8_t kind);
  void LoadSettings(TAppSettings& settings);
  void SaveSettings(TAppSettings& settings) const;

  void BtnClearClick();
  void BtnSaveClick();

  int LogId() const { return FLogId; }
  const std::string& SaveDir() const { return FSaveDir; }

 private:
  int FLogId = -1;
  std::string FSaveDir;
  TSlotGuard FGuard;
  TMessageListWidget* ListBox;
  QPushButton* BtnClear;
  QPushButton* BtnSave;
};

}  // namespace qv
