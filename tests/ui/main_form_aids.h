// The program's windows for a test: in a folder of its own (the settings file and Debug/ land
// there), with the scripted engine, prompter and file chooser, a USB backend without boards
// and the fake nslookup first on PATH (no test asks the machine's resolver).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QString>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan/ns_lookup.h"
#include "tests/support/disk_space.h"
#include "tests/support/fake_programs.h"
#include "tests/support/ui/fake_uploader.h"
#include "tests/support/ui/recording_file_chooser.h"
#include "tests/support/ui/recording_prompter.h"
#include "tests/support/ui/recording_usb_backend.h"
#include "tests/support/ui/window_aids.h"
#include "ui/program_windows.h"
#include "ui/uploader_adapter.h"
#include "uploader/timing.h"

namespace qv::test {

inline constexpr char kStandardTitle[] = "Quiv ZRV2 Uploader";
inline constexpr char kProfiTitle[] = "Quiv ZRV2 Uploader Profi";
inline constexpr char kFpgaTitle[] = "Quiv ZRV2 Uploader FPGA";
inline constexpr char kProfiFpgaTitle[] = "Quiv ZRV2 Uploader Profi FPGA";

// The settings lines that switch the main log on and keep every file of it.
inline const std::vector<std::string> kLogOn = {"Debug_Log=True", "Debug_ErrorOnly=False"};

class MainFormTest : public ::testing::Test {
 protected:
  ~MainFormTest() override { windows_.reset(); }

  std::string SettingsPath() const { return dir_.File("QV_ZRV2_Uploader.ini"); }

  // The settings file as the program finds it, one line each (LF).
  void WriteSettings(const std::vector<std::string>& lines) {
    std::ofstream out(SettingsPath(), std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
  }
  std::string SettingsText() const { return ReadFileBytes(SettingsPath()).value_or(""); }

  // Makes the eleven windows and runs the program's start (show, LosGehts).
  TMainForm& Start(const char* title = kStandardTitle,
                   std::function<void(FakeUploader&)> setup = nullptr) {
    windows_ = std::make_unique<TProgramWindows>(
        title, dir_.Path(), FakeUploader::Factory(&fake_, std::move(setup)), Prompter(), files_,
        [](const std::string& host, std::string& error, uint64_t deadline_ms) {
          return NsLookup(host, error, deadline_ms);
        });
    windows_->Start();
    return Main();
  }
  // Only the main window's constructor (FormCreate), the others made but not started.
  TMainForm& Create(const char* title = kStandardTitle,
                    std::function<void(FakeUploader&)> setup = nullptr) {
    windows_ = std::make_unique<TProgramWindows>(
        title, dir_.Path(), FakeUploader::Factory(&fake_, std::move(setup)), Prompter(), files_,
        [](const std::string& host, std::string& error, uint64_t deadline_ms) {
          return NsLookup(host, error, deadline_ms);
        });
    return Main();
  }
  // With the real engine (its waits shortened) instead of the scripted one.
  TMainForm& StartWithEngine(const char* title = kStandardTitle) {
    windows_ = std::make_unique<TProgramWindows>(
        title, dir_.Path(),
        [](int32_t log_id, UploaderHost& host, const TEditionFlags&) {
          return std::make_unique<TUploaderAdapter>(log_id, host, Timing{}.Scaled(0.01));
        },
        Prompter(), files_, nullptr);
    windows_->Start();
    return Main();
  }
  TMainForm& Main() { return *windows_->MainForm; }
  // The windows' prompter: the recording one, or Qt's boxes when a test set real_boxes_.
  IPrompter& Prompter() { return real_boxes_ ? *real_boxes_ : static_cast<IPrompter&>(prompter_); }
  TProgramWindows& Windows() { return *windows_; }

  // What the user's close does, then the program's end.
  void CloseAndEnd() {
    Main().close();
    windows_.reset();
    fake_ = nullptr;
  }

  template <typename T>
  T* Ctl(const char* name) {
    return FindControl<T>(&Main(), name);
  }

  // The lines of the main log file (their text, from column 31), empty without one.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    const std::string debug = dir_.File("Debug");
    if (!std::filesystem::exists(debug)) return lines;
    for (const auto& entry : std::filesystem::directory_iterator(debug)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("QV_ZRV2_Uploader_", 0) != 0) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line.size() > 30 ? line.substr(30) : std::string());
      }
    }
    return lines;
  }
  // Lines that begin with text.
  int LogCount(const std::string& text) const {
    int n = 0;
    for (const std::string& line : LogLines()) n += line.rfind(text, 0) == 0;
    return n;
  }
  // Lines that are exactly text.
  int LogExact(const std::string& text) const {
    const std::vector<std::string> lines = LogLines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
  }
  std::string LogDump() const {
    std::string all;
    for (const std::string& line : LogLines()) all += line + "\n";
    return all;
  }

  TempDir dir_;
  FakeProgram nslookup_{"nslookup"};
  PlentyOfDiskSpace disk_;
  RecordingUsbBackend usb_;
  RecordingPrompter prompter_;
  std::unique_ptr<IPrompter> real_boxes_;  // set before Start
  RecordingFileChooser files_;
  FakeUploader* fake_ = nullptr;
  std::unique_ptr<TProgramWindows> windows_;
};

}  // namespace qv::test
