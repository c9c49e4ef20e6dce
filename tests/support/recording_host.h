// The upload engine's host for tests: it records every call with the thread it came from and
// answers at once. The thread that creates it is the GUI thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "uploader/uploader_host.h"

namespace qv::test {

class RecordingHost : public UploaderHost {
 public:
  enum class CallKind : uint8_t {
    Message,
    Partner,
    AskYesNo,
    ConfirmBlocking,
    ShowSplash,
    HideSplash,
    ProcessPendingEvents,
  };
  struct Call {
    CallKind Kind;
    std::string Text;  // the message, question, box or splash text
    int Value = 0;     // a message's kind, a partner's flag, a splash's logger ID
    bool OnGuiThread = false;
  };
  struct Message {
    std::string Text;
    int Kind = 0;
    bool operator==(const Message&) const = default;
  };

  RecordingHost() : gui_thread_(std::this_thread::get_id()) {}

  void OnMessage(const std::string& text, uint8_t kind) override {
    Record(CallKind::Message, text, kind);
  }
  void OnPartner(bool sender_is_uploader) override {
    Record(CallKind::Partner, {}, sender_is_uploader ? 1 : 0);
  }
  int AskYesNo(const std::string& text, const std::string& caption) override {
    Record(CallKind::AskYesNo, text + " | " + caption, 0);
    std::lock_guard lock(mutex_);
    return yes_no_answer_;
  }
  void ConfirmBlocking(const std::string& text) override {
    Record(CallKind::ConfirmBlocking, text, 0);
  }
  void ShowSplash(const std::string& text, int32_t log_id) override {
    Record(CallKind::ShowSplash, text, log_id);
  }
  void HideSplash() override { Record(CallKind::HideSplash, {}, 0); }
  // Runs the hook set with SetOnProcessEvents (e.g. a simulator step), then records.
  void ProcessPendingEvents() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = on_process_events_;
    }
    if (hook) hook();
    Record(CallKind::ProcessPendingEvents, {}, 0);
  }
  bool IsGuiThread() const override { return std::this_thread::get_id() == gui_thread_; }

  void SetYesNoAnswer(int answer) {
    std::lock_guard lock(mutex_);
    yes_no_answer_ = answer;
  }
  void SetOnProcessEvents(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_process_events_ = std::move(hook);
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> Calls(CallKind kind) const {
    std::vector<Call> out;
    for (const Call& c : Calls()) {
      if (c.Kind == kind) out.push_back(c);
    }
    return out;
  }
  std::vector<Message> Messages() const {
    std::vector<Message> out;
    for (const Call& c : Calls(CallKind::Message)) out.push_back({c.Text, c.Value});
    return out;
  }
  bool HasMessage(const std::string& text, int kind) const {
    for (const Message& m : Messages()) {
      if (m.Text == text && m.Kind == kind) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Waits (real time, bounded) until a message with the text came.
  bool WaitForMessage(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const Call& c : calls_) {
        if (c.Kind == CallKind::Message && c.Text == text) return true;
      }
      return false;
    });
  }

 private:
  void Record(CallKind kind, std::string text, int value) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(Call{kind, std::move(text), value, IsGuiThread()});
    }
    changed_.notify_all();
  }

  const std::thread::id gui_thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  int yes_no_answer_ = kAnswerYes;
  std::function<void()> on_process_events_;
};

// How a failing test shows a message.
inline void PrintTo(const RecordingHost::Message& m, std::ostream* os) {
  *os << "{\"" << m.Text << "\", " << m.Kind << "}";
}

}  // namespace qv::test
