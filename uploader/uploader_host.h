// Everything the upload engine asks of the program around it: the window implements it, tests
// use a recording host (tests/support/recording_host.h). The engine knows no window and no
// GUI library; it reaches the user only through this interface, its messages and its progress
// snapshots.
//
// Threads: OnMessage comes from any thread (a worker included) and must never block; the
// window hands the message to its GUI thread. ConfirmBlocking comes from a worker only: the
// GUI thread shows the box and the worker waits until it is closed; once the program's
// shut-down has begun it must return at once (the GUI thread may be joining that worker). The
// others are called on the GUI thread only. The host outlives the uploader.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// AskYesNo's answers, as the message box gives them.
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

class UploaderHost {
 public:
  virtual ~UploaderHost() = default;

  // A message of kind 0-8 (see TQV_Uploader::DoMessage); never an empty text.
  virtual void OnMessage(const std::string& text, uint8_t kind) = 0;
  // Raised just before a partner board's configuration is read: sender_is_uploader is true when
  // the LAN side's partner is read (the USB column is marked), false for the USB side's.
  virtual void OnPartner(bool sender_is_uploader) = 0;
  // A question box; kAnswerYes or kAnswerNo.
  virtual int AskYesNo(const std::string& text, const std::string& caption) = 0;
  // Worker only: a box with the text, shown by the GUI thread; returns when it was closed.
  virtual void ConfirmBlocking(const std::string& text) = 0;
  // The wait window, painted at once; GUI thread only.
  virtual void ShowSplash(const std::string& text, int32_t log_id) = 0;
  virtual void HideSplash() = 0;
  // Lets the GUI handle what is pending (a repaint, a click on Cancel); GUI thread only.
  virtual void ProcessPendingEvents() = 0;
  virtual bool IsGuiThread() const = 0;
};

}  // namespace qv
