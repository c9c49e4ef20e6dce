// The thread's lifecycle, its users, the command queue and the sending of frames.
#include "usb/usb_thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include "devicelib/base_device.h"
#include "devicelib/cmd_log_text.h"
#include "devicelib/device_commands.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"

namespace qv {
namespace {

// Written by LogTerminated to the stream log after Terminate, so that log shows where the thread
// gave up.
constexpr std::string_view kTerminatedLine =
    "############################## TERMINATED ##############################";
// Entries that belong to no user hold this text plus a digit instead of a frame, for example
// UserID=3. The sender cuts the prefix off by its length, so such an entry must be at least that
// long.
constexpr std::string_view kDisconnectPrefix = "UserID=";

bool IsResumeOfUserCmd(std::string_view command) {
  const uint8_t letter = CmdLetter(command);
  return letter >= kLetterResumeUserFirst && letter <= kLetterResumeUserLast;
}

}  // namespace

// Puts the command's length in front as one byte: the three characters abc become the four bytes
// 03 61 62 63. The frame is cleared first, so after a refusal (empty or too long) the caller holds
// an empty string and no old content. The length limit has to stay within what one byte can hold.
bool MakeUsbCommandFrame(std::string_view command, std::string& frame) {
  frame.clear();
  if (command.empty() || command.size() > kMaxUsbCommandLength) return false;
  frame.reserve(command.size() + 1);
  frame.push_back(static_cast<char>(command.size()));
  frame.append(command);
  return true;
}

namespace {

// The thread's own short commands, framed.
std::string Framed(std::string_view command) {
  // The result of the framing is not passed on: a command of invalid length comes back as an empty
  // string, which AddCommand refuses when a user is given.
  std::string frame;
  MakeUsbCommandFrame(command, frame);
  return frame;
}

}  // namespace

// ---- Creation and destruction ---------------------------------------------------------------

TQV_UsbThread::TQV_UsbThread(IUsbThreadUser* owner, bool isReconnected, bool CreateSuspended)
    : logger_id_(owner->LoggerID()),
      FOwner(owner),
      display_name_(owner->GetDisplayName()),
      vid_(owner->VID()),
      pid_(owner->PID()),
      serial_(owner->SerialNumber()),
      is_esp_(owner->PeerType() == QV_Peer_ESP),
      tools_mode_(owner->ToolsMode()),
      isReconnected_(isReconnected),
      read_buffer_(kReadBufferSize) {
  // The owner starts as a new user without a slot and as the target of the first command.
  // DeviceCount_ is not raised here but in Create, once the board is open.
  FNewDevices.push_back(owner);
  target_user_ = owner;
  LogT(Level::Info,
       fmt::format("TQV_UsbThread created, isReconnected={}, CreateSuspended={}, "
                   "FOwner {}",
                   BoolText(isReconnected), BoolText(CreateSuspended), owner->ToString()));
  // The limit counts read time-outs, not milliseconds. A limit of 10 with a read time-out of 100
  // ms means 1000 ms of silence, which is the product logged below; tools mode stretches it by its
  // factor.
  FTimeoutCountLimit = is_esp_ ? kEspTimeoutCountLimit : kColdfireTimeoutCountLimit;
  if (tools_mode_) FTimeoutCountLimit *= kToolsModeLimitFactor;
  LogT(Level::Info,
       fmt::format("TQV_UsbThread created, FTimeoutCountLimit={} -> {}ms", FTimeoutCountLimit,
                   static_cast<uint64_t>(FTimeoutCountLimit) * owner->ReadTimeoutMs()));
}

// Returns an object even when the open failed; the caller learns of it through the terminated
// state and the owner's error. The constructor does no USB work, so the open can fail without an
// exception from it.
std::shared_ptr<TQV_UsbThread> TQV_UsbThread::Create(IUsbThreadUser* owner, bool isReconnected,
                                                     bool CreateSuspended) {
  std::shared_ptr<TQV_UsbThread> thread(new TQV_UsbThread(owner, isReconnected, CreateSuspended));
  if (thread->OpenUSB()) {
    // The owner is counted only after a successful open, while AddDevice counts each later user at
    // once.
    std::lock_guard lock(thread->mutex_);
    ++thread->DeviceCount_;
  } else {
    thread->LogT(Level::Error, "TQV_UsbThread.Create open failed -> terminate");
    std::lock_guard lock(thread->mutex_);
    // The owner is taken out of every place the thread could reach it from: the list, the target
    // and, through owner_present_, Owner().
    thread->FNewDevices.clear();
    thread->target_user_ = nullptr;
    // The owner keeps the open's error and frees the thread; nothing here touches it again.
    thread->owner_present_ = false;
    thread->Terminate();
  }
  // A thread whose open failed is started too. Being terminated it reads nothing, finds no
  // orphaned users and skips the main loop, so Execute ends by itself and WaitForEnd works as
  // usual.
  if (!CreateSuspended) thread->Start();
  return thread;
}

void TQV_UsbThread::Start() {
  {
    std::lock_guard lock(end_mutex_);
    // Set before the thread exists. If the thread set it itself, a WaitForEnd right after Start
    // could find it false and report an end that has not happened.
    running_ = true;
  }
  thread_ = TSysThread([this] {
    Execute();
    // The flag changes and the waiters are woken under the lock that WaitForEnd holds while
    // testing it, so the wake-up cannot fall between its test and its wait.
    std::lock_guard lock(end_mutex_);
    running_ = false;
    end_cv_.notify_all();
  });
}

TQV_UsbThread::~TQV_UsbThread() {
  // The thread must have ended before anything is torn down, as Execute uses the members until its
  // last line.
  TerminateAndJoin();
  LogT(Level::Info, "TQV_UsbThread.Destroy");
  std::shared_ptr<ICdcPort> port;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but released after it, so that closing the board holds up nobody
    // who waits for the mutex.
    port = std::move(FLibDeviceCDC);
  }
  // Closing the port resets the board.
  port.reset();
}

void TQV_UsbThread::TerminateAndJoin() {
  Terminate();
  // A thread cannot join itself. When the last reference is dropped on the thread's own stack,
  // only the terminate request is made.
  if (thread_.Joinable() && !thread_.IsCurrent()) thread_.Join();
}

// Waits for Execute to finish without joining. The result is false when the time runs out first;
// the thread object still has to be joined by TerminateAndJoin.
bool TQV_UsbThread::WaitForEnd(uint32_t timeout_ms) {
  std::unique_lock lock(end_mutex_);
  return TickSource().WaitFor(end_cv_, lock, timeout_ms, [this] { return !running_; });
}

uint32_t TQV_UsbThread::GetLastErrorCode() const {
  // The error has its own mutex, so it can be read while another thread holds mutex_ for longer
  // work. Code and text are fetched by separate calls and may belong to different errors if one is
  // set in between.
  std::lock_guard lock(error_mutex_);
  return last_error_code_;
}

std::string TQV_UsbThread::GetLastErrorText() const {
  std::lock_guard lock(error_mutex_);
  return last_error_text_;
}

void TQV_UsbThread::SetLastError(uint32_t code, std::string text) {
  std::lock_guard lock(error_mutex_);
  last_error_code_ = code;
  last_error_text_ = std::move(text);
}

// Resets whatever error is stored, not just a format error; FormatErrorPending tells the two apart
// beforehand.
void TQV_UsbThread::ClearFormatError() {
  std::lock_guard lock(error_mutex_);
  last_error_code_ = 0;
  last_error_text_.clear();
}

bool TQV_UsbThread::FormatErrorPending() const {
  std::lock_guard lock(error_mutex_);
  return last_error_code_ == kUsbThreadFormatError;
}

// ---- Logging ---------------------------------------------------------------------------------

namespace {

// A negative id stands for no logger and the line is dropped. The level arrives as the number of
// the Level enum: 0 is a plain line, 1 a warning and any other number an error, so the order of
// that enum matters here.
void Emit(int32_t id, int level, std::string_view text) {
  if (id < 0) return;
  switch (level) {
    case 0:
      Log(id, text);
      break;
    case 1:
      LogWarn(id, text);
      break;
    default:
      LogError(id, text);
      break;
  }
}

}  // namespace

void TQV_UsbThread::LogT(Level level, std::string_view text) {
  Emit(LoggerId(), static_cast<int>(level), text);
}

void TQV_UsbThread::LogU(IUsbThreadUser* user, Level level, std::string_view text) {
  const int32_t id = LoggerId();
  Emit(id, static_cast<int>(level), text);
  // Without this comparison a user that shares the thread's logger, as the owner normally does,
  // would get the line twice.
  if (user != nullptr && user->LoggerID() != id) {
    Emit(user->LoggerID(), static_cast<int>(level), text);
  }
}

void TQV_UsbThread::LogS(Level level, std::string_view text) {
  const int32_t id = LoggerId();
  Emit(StreamLoggerId(id), static_cast<int>(level), text);
}

void TQV_UsbThread::LogUS(IUsbThreadUser* user, Level level, std::string_view text) {
  LogS(level, text);
  // The sign is tested on the user's own id, before StreamLoggerId maps it, because Emit gets to
  // see only the mapped one.
  if (user != nullptr && user->LoggerID() != LoggerId() && user->LoggerID() >= 0) {
    Emit(StreamLoggerId(user->LoggerID()), static_cast<int>(level), text);
  }
}

void TQV_UsbThread::LogTerminated() {
  LogS(Level::Error, kTerminatedLine);
}

// How a command is shown depends on the user, so the sender formats it if there is one, then the
// owner. The free function serves when no user is left.
std::string TQV_UsbThread::CmdLogText(IUsbThreadUser* user, std::string_view frame) const {
  if (user != nullptr) return user->CmdToLogText(frame);
  if (IUsbThreadUser* owner = Owner()) return owner->CmdToLogText(frame);
  return qv::CmdToLogText(frame, true);
}

// The error is stored before Terminate, so that whoever notices the terminated state already finds
// the reason for it. Keep that order in each path that ends the thread.
void TQV_UsbThread::EndWithError(uint32_t code, const std::string& text, bool as_error_line) {
  SetLastError(code, text);
  LogT(as_error_line ? Level::Error : Level::Info, "TQV_UsbThread: " + text);
  Terminate();
  LogTerminated();
}

void TQV_UsbThread::EndWithReadFailure(uint32_t code, const std::string& detail,
                                       std::string_view line_prefix) {
  SetLastError(code, fmt::format("Reading from USB failed: ({})={}", code, detail));
  // The thread's own text is the fallback. With an owner present the error is also stored there,
  // and its wording is what gets logged.
  std::string text = GetLastErrorText();
  if (IUsbThreadUser* owner = Owner()) {
    owner->SetSystemError(code, "Reading from USB failed", detail);
    text = owner->LastErrorText();
  }
  LogT(Level::Error, std::string(line_prefix) + text + " ###");
  Terminate();
  LogTerminated();
}

// ---- Users -----------------------------------------------------------------------------------

IUsbThreadUser* TQV_UsbThread::Owner() const {
  // FOwner keeps its old pointer after the last user has left, so owner_present_ decides. Use this
  // method and test for null before calling anything on the owner.
  return owner_present_ ? FOwner : nullptr;
}

void TQV_UsbThread::LogFDevices() {
  // AddDevice and RemoveDevice call this with mutex_ already held, so the mutex has to be
  // recursive. The slots run from 1 to 4, matching the user ids; index 0 is not used.
  std::lock_guard lock(mutex_);
  for (int i = 1; i <= 4; ++i) {
    LogT(Level::Info, fmt::format("TQV_UsbThread.FDevices[{}]={}", i,
                                  FDevices[i] ? FDevices[i]->GetStatusText() : "nil"));
  }
}

void TQV_UsbThread::LogFNewDevices() {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < FNewDevices.size(); ++i) {
    LogT(Level::Info, fmt::format("TQV_UsbThread.FNewDevices[{}]={}", i,
                                  FNewDevices[i] ? FNewDevices[i]->GetStatusText() : "nil"));
  }
}

// The user enters as new, without a slot. DeviceCount_ covers slots and new users together: two
// users in slots and one new one give 3.
int32_t TQV_UsbThread::AddDevice(IUsbThreadUser* user) {
  std::lock_guard lock(mutex_);
  FNewDevices.push_back(user);
  ++DeviceCount_;
  LogT(Level::Info, fmt::format("TQV_UsbThread.AddDevice: Count={}, NewCount={}, Device={}",
                                DeviceCount_, FNewDevices.size(), user->GetStatusText()));
  LogFDevices();
  LogFNewDevices();
  return DeviceCount_;
}

// Slots are searched upwards here and downwards in HighestSlotUser. The one named by except is
// passed over, so a leaving user cannot become its own successor. Both expect mutex_ to be held.
IUsbThreadUser* TQV_UsbThread::FirstSlotUser(IUsbThreadUser* except) const {
  for (int i = 1; i <= 4; ++i) {
    if (FDevices[i] != nullptr && FDevices[i] != except) return FDevices[i];
  }
  return nullptr;
}

IUsbThreadUser* TQV_UsbThread::HighestSlotUser(IUsbThreadUser* except) const {
  for (int i = 4; i >= 1; --i) {
    if (FDevices[i] != nullptr && FDevices[i] != except) return FDevices[i];
  }
  return nullptr;
}

// Makes another user the master when the owner leaves. The caller holds mutex_ and has already
// taken the leaving user out of its list. With take_position the successor also carries on at the
// read position where the old owner stopped.
void TQV_UsbThread::HandOver(IUsbThreadUser* leaving, IUsbThreadUser* successor,
                             bool take_position) {
  if (successor == nullptr && !FNewDevices.empty()) {
    // Every remaining user is still new: the one that came last becomes the master.
    successor = FNewDevices.back();
  }
  if (successor == nullptr) return;
  FOwner = successor;
  // The logger changes with the owner, and it does so before the next line, so the news of the
  // change appears in the new owner's log.
  logger_id_.store(successor->LoggerID());
  LogT(Level::Info, "TQV_UsbThread.RemoveDevice: neuer FOwner=" + successor->GetStatusText());
  if (!take_position) return;
  successor->SetReadPosition(leaving->ReadPosition());
  const uint8_t cf = leaving->GetCFUserID();
  // One bit per board user id, the lowest for id 1: id 3 sets 1 << 2, logged as 04, and id 1
  // leaving later makes it 05. Other ids have no bit, and the test keeps the shift from going
  // negative for 0.
  if (cf >= 1 && cf <= 4) FClosedDevices |= static_cast<uint8_t>(1u << (cf - 1));
  LogT(Level::Info,
       fmt::format("TQV_UsbThread.RemoveDevice: FClosedDevices={:02X}", FClosedDevices));
}

// Looks for the user in the slots, then among the new users, then as an owner that is in neither,
// and lowers the count for the place where it was found. After that its commands and the pointers
// to it are removed. Returns how many users are left; with 0 the thread is asked to close.
int32_t TQV_UsbThread::RemoveDevice(IUsbThreadUser* user) {
  std::lock_guard lock(mutex_);
  const std::string status = user->GetStatusText();
  LogT(Level::Info, "TQV_UsbThread.RemoveDevice(" + status + "): Suche FDevices");
  // Noted up front because HandOver changes FOwner, after which the comparison would no longer
  // tell.
  const bool was_owner = owner_present_ && user == FOwner;
  bool found = false;
  for (int i = 1; i <= 4; ++i) {
    if (FDevices[i] != user) continue;
    found = true;
    FDevices[i] = nullptr;
    --DeviceCount_;
    LogT(Level::Info,
         fmt::format("TQV_UsbThread.RemoveDevice(FDevices): DeviceCount={}, NewCount={}, Device={}",
                     DeviceCount_, FNewDevices.size(), status));
    // The search goes on after a hit. Comparing FOwner again prevents a second handover once a
    // successor is in place.
    if (DeviceCount_ > 0 && was_owner && FOwner == user) {
      // An owner that had a slot passes on its read position, and its id is marked in
      // FClosedDevices. The two handovers further down pass false and leave both alone.
      HandOver(user, FirstSlotUser(user), true);
    }
  }
  if (!found) {
    LogT(Level::Info, "TQV_UsbThread.RemoveDevice(" + status + "): Suche FNewDevices");
    // The decrement inside the condition lets an unsigned index count down through 0 without
    // wrapping in the loop body.
    for (size_t i = FNewDevices.size(); i-- > 0;) {
      if (FNewDevices[i] != user) continue;
      found = true;
      FNewDevices.erase(FNewDevices.begin() + static_cast<std::ptrdiff_t>(i));
      --DeviceCount_;
      LogT(Level::Info,
           fmt::format("TQV_UsbThread.RemoveDevice(FNewDevices): DeviceCount={}, NewCount={}, "
                       "Device={}",
                       DeviceCount_, FNewDevices.size(), status));
      if (DeviceCount_ > 0 && was_owner) HandOver(user, HighestSlotUser(nullptr), false);
      break;
    }
  }
  if (!found && was_owner) {
    // An owner in neither list may or may not have been counted, so the count is kept from going
    // below zero.
    if (DeviceCount_ > 0) --DeviceCount_;
    LogT(Level::Info,
         fmt::format("TQV_UsbThread.RemoveDevice=FOwner: DeviceCount={}, NewCount={}, Device={}",
                     DeviceCount_, FNewDevices.size(), status));
    if (DeviceCount_ > 0) HandOver(user, HighestSlotUser(user), false);
  }

  // Nothing may reach the user after it left: its queued commands go, and it is no longer the
  // target of a switch or of tools data.
  for (size_t i = queue_.size(); i-- > 0;) {
    if (queue_[i].user != user) continue;
    LogT(Level::Info, fmt::format("Delete cmd[{}] {}", i, user->CmdToLogText(queue_[i].frame)));
    RemoveQueued(i);
  }
  // With no target the next ordinary command from any user differs from it, which forces a switch
  // before that command goes out.
  if (target_user_ == user) target_user_ = nullptr;
  if (tools_data_user_ == user) tools_data_user_ = nullptr;

  if (DeviceCount_ <= 0) {
    DeviceCount_ = 0;
    LogT(Level::Info, "TQV_UsbThread.RemoveDevice: last device -> Close");
    // Close only raises a request, so the port stays open on return. From the next line on Owner()
    // gives null, and the loop runs on without touching the departed user.
    Close();
    owner_present_ = false;
  }
  LogFDevices();
  LogFNewDevices();
  return DeviceCount_;
}

void TQV_UsbThread::SetDeviceResetted() {
  std::lock_guard lock(mutex_);
  LogT(Level::Info, "TQV_UsbThread.SetDeviceResetted");
  for (int i = 1; i <= 4; ++i) {
    if (FDevices[i] != nullptr) FDevices[i]->SetDeviceResetted();
  }
  for (IUsbThreadUser* user : FNewDevices) user->SetDeviceResetted();
  // From here on the thread counts as freshly started instead of reconnected.
  isReconnected_.store(false);
}

// Tells whether this thread serves the board the user asks for. Vendor id, product id and serial
// number are compared with the values taken from the first owner at creation, so they hold whoever
// owns the thread now. Without an owner the answer is no.
bool TQV_UsbThread::HasDevice(IUsbThreadUser* user) {
  std::lock_guard lock(mutex_);
  IUsbThreadUser* owner = Owner();
  const bool has = owner != nullptr && user->VID() == vid_ && user->PID() == pid_ &&
                   user->SerialNumber() == serial_;
  // A side effect of the query: a user that matches a board shared by several users is told so
  // before it joins.
  if (has && owner->MultiUSB()) user->SetMultiUSB();
  const std::string line =
      fmt::format("TQV_UsbThread.HasDevice({}) {}", user->GetStatusText(), BoolText(has));
  if (user->LoggerID() >= 0) Log(user->LoggerID(), line);
  return has;
}

IUsbThreadUser* TQV_UsbThread::GetOwner() {
  std::lock_guard lock(mutex_);
  return FOwner;
}

int32_t TQV_UsbThread::DeviceCount() {
  std::lock_guard lock(mutex_);
  return DeviceCount_;
}

IUsbThreadUser* TQV_UsbThread::DeviceAt(int slot) {
  if (slot < 1 || slot > 4) return nullptr;
  std::lock_guard lock(mutex_);
  return FDevices[slot];
}

std::vector<IUsbThreadUser*> TQV_UsbThread::NewDevices() {
  std::lock_guard lock(mutex_);
  // The caller gets a copy of the list and can walk it without the lock. The users it points to
  // may leave in the meantime.
  return FNewDevices;
}

std::vector<std::string> TQV_UsbThread::GetMissingDisconnects() {
  std::lock_guard lock(mutex_);
  return MissingDisconnects;
}

uint8_t TQV_UsbThread::ClosedDevices() {
  std::lock_guard lock(mutex_);
  return FClosedDevices;
}

bool TQV_UsbThread::IgnoreDataUntilStreamInterrupted(int user_id) const {
  if (user_id < 1 || user_id > 4) return false;
  // The flags are atomic and need no lock, so the reader can ask for each packet without waiting
  // for a sender.
  return IgnoreDataUntilStreamInterrupted_[user_id].load();
}

// ---- The board -------------------------------------------------------------------------------

bool TQV_UsbThread::Open_Linux() {
  // Called from OpenUSB with mutex_ held and the owner still present, which is why FOwner is used
  // directly.
  IUsbThreadUser* owner = FOwner;
  LogT(Level::Info, "TQV_UsbThread.Open_Linux");
  std::unique_ptr<ICdcPort> port;
  try {
    port =
        UsbBackend().OpenCdc(owner->LoggerID(), owner->VID(), owner->PID(), owner->SerialNumber());
    // A failed reset counts as a failed open. The port is freed here and the exception passed on,
    // so the outer handler reports both cases in the same way.
    try {
      port->Reset();
      LogT(Level::Info, "LibUsb QV_CDC device reset");
    } catch (const std::exception& e) {
      LogException(LoggerId(), "LibUsb QV_CDC device reset failed -> Free LibDeviceCDC", e);
      port.reset();
      throw;
    }
  } catch (const std::exception& e) {
    LogException(LoggerId(), "TQV_UsbThread.Open_Linux failed", e);
    owner->SetSystemError(6,
                          "Error open Quiv device \"" + owner->GetDisplayName() + "\": ", e.what());
    // The marked error line appears for the first failure only, so repeated attempts do not fill
    // the log with it. The owner's error is set each time.
    if (!open_error_reported_) LogT(Level::Error, "### " + owner->LastErrorText() + " ###");
    open_error_reported_ = true;
    if (port) {
      LogT(Level::Error, "TQV_UsbThread.Open_Linux create failed -> Free LibDeviceCDC");
      port.reset();
    }
    return false;
  }
  // The member is set only after both open and reset have succeeded; a port found there has been
  // through both.
  FLibDeviceCDC = std::move(port);
  return true;
}

// Succeeds only if the port opens and also accepts the owner's time-outs. If the time-outs are
// refused the port is dropped again, so a false result leaves no half-prepared port behind.
bool TQV_UsbThread::OpenUSB() {
  bool ok = false;
  {
    std::lock_guard lock(mutex_);
    if (Open_Linux()) {
      if (FOwner->SetTimeouts(FLibDeviceCDC.get())) {
        FOwner->ClearLastError();
        ok = true;
      } else {
        LogT(Level::Error, "TQV_UsbThread.OpenUSB failed -> Free LibDeviceCDC");
        FLibDeviceCDC.reset();
      }
    }
  }
  // Left-over bytes of an earlier connection must not be joined to the first bytes of the new one,
  // where they would look like the start of a packet. This happens whether or not the open
  // succeeded.
  FremainingData.clear();
  stream_tail_.clear();
  if (ok) LogT(Level::Info, "TQV_UsbThread.OpenUSB ok");
  return ok;
}

void TQV_UsbThread::CloseUSB() {
  LogT(Level::Info, "TQV_UsbThread.CloseUSB");
  std::shared_ptr<ICdcPort> port;
  {
    std::lock_guard lock(mutex_);
    // Users of the port fetch their own reference through LibDeviceCDC, so emptying the member
    // stops new reads and writes but does not pull the port away from one in progress.
    port = std::move(FLibDeviceCDC);
    FLibDeviceCDC.reset();
  }
  // A read in progress holds its own reference; the last one closes and resets the board.
  port.reset();
  LogT(Level::Info, "TQV_UsbThread.CloseUSB Handle closed " + display_name_);
}

bool TQV_UsbThread::GetUSBOpened() {
  std::lock_guard lock(mutex_);
  if (!FLibDeviceCDC) return false;
  LogT(Level::Info, "TQV_UsbThread.GetUSBOpened True");
  return true;
}

std::shared_ptr<ICdcPort> TQV_UsbThread::LibDeviceCDC() {
  std::lock_guard lock(mutex_);
  return FLibDeviceCDC;
}

// Returns the number of bytes now in read_buffer_. A 0 can mean no port, a time-out, a read that
// made way for a command, or a failure; only the failure has also terminated the thread.
uint32_t TQV_UsbThread::ReadUSB(uint32_t n) {
  std::shared_ptr<ICdcPort> port = LibDeviceCDC();
  if (!port) {
    LogT(Level::Error, "TQV_UsbThread.ReadUSB: FLibDeviceCDC = nil");
    return 0;
  }
  // The request is raised to kMinReadSize and then capped at the buffer size, so n = 0 still asks
  // for the minimum and a huge n cannot run past read_buffer_.
  const uint32_t want = std::min<uint32_t>(std::max(n, kMinReadSize), kReadBufferSize);
  uint32_t got = 0;
  // Read without the lock, because it may block until its time-out and users must be able to queue
  // commands meanwhile.
  const bool ok = ReadPort(*port, std::span<uint8_t>(read_buffer_.data(), want), got);
  std::lock_guard lock(mutex_);
  if (!ok) {
    EndWithReadFailure(static_cast<uint32_t>(port->GetLastErrorCode()), port->GetLastErrorText(),
                       "TQV_UsbThread.ReadUSB Buffer ");
    return 0;
  }
  // The port was closed or replaced during the read. What arrived belongs to the old connection
  // and is discarded.
  if (FLibDeviceCDC != port) {
    LogT(Level::Error, "TQV_UsbThread.ReadUSB after Read: FLibDeviceCDC = nil");
    return 0;
  }
  return std::min(got, want);
}

// ---- Commands --------------------------------------------------------------------------------

bool TQV_UsbThread::AddCommand(const std::string& frame, IUsbThreadUser* user) {
  std::shared_ptr<ICdcPort> port;
  {
    std::lock_guard lock(mutex_);
    // A user's frame must carry its own length: a first byte of 3 needs a size of 4. A command
    // that could not be framed arrives empty and is refused here too. Entries without a user are
    // plain text such as UserID=3 and skip the test.
    if (user != nullptr && (frame.empty() || ByteAt(frame, 0) != frame.size() - 1)) {
      LogU(user, Level::Error,
           fmt::format("TQV_UsbThread.AddCommand: command too long ({} bytes)",
                       frame.empty() ? 0 : frame.size() - 1));
      return false;
    }
    // The id increases with each entry and identifies it for good, while its index changes
    // whenever something in front is removed.
    queue_.push_back(Command{frame, user, next_command_id_++});
    // A copy of the queue's size that SendNextCommand can test without the lock; it must be
    // updated with every change of the queue.
    pending_count_.store(static_cast<int32_t>(queue_.size()));
    if (!tools_mode_) {
      if (user != nullptr) {
        LogT(Level::Info, fmt::format("TQV_UsbThread.AddCommand: {} ({})",
                                      user->CmdToLogText(frame), user->GetStatusText()));
      } else {
        LogT(Level::Info, "TQV_UsbThread.AddCommand: " + frame);
      }
      // Only set outside tools mode. In tools mode the caller sends by itself and there is no read
      // of the loop to wake, so the port stays null.
      port = FLibDeviceCDC;
    }
  }
  // The running thread's read makes way for it once its time has come.
  if (port) port->WakeRead();
  return true;
}

// Use this for removing entries, as an erase on the queue alone would leave pending_count_ too
// high. The caller holds mutex_.
void TQV_UsbThread::RemoveQueued(size_t index) {
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(index));
  pending_count_.store(static_cast<int32_t>(queue_.size()));
}

TCmdResponseType TQV_UsbThread::FrontHeldForResponse() const {
  if (queue_.empty() || queue_.front().user == nullptr) return crt_none;
  const TCmdResponseType awaited = queue_.front().user->CmdResponse();
  // A login wait is reported as no hold, although HeldForAnswer still keeps back everything except
  // the registration during it.
  return awaited == crt_login ? crt_none : awaited;
}

// Gives up on an answer that did not come in time by discarding the command that waits for it. The
// front entry blocks those of all users behind it, so dropping it lets the queue move on. The
// caller holds mutex_.
void TQV_UsbThread::DropHeldCommand(std::string_view who, TCmdResponseType held) {
  if (queue_.empty()) return;
  const Command& front = queue_.front();
  LogT(Level::Error, fmt::format("{}: wait CmdResponse {} expired -> drop cmd {}", who,
                                 CmdTypeToText(held), CmdLogText(front.user, front.frame)));
  RemoveQueued(0);
}

bool TQV_UsbThread::QueueHolds(const std::string& text) const {
  for (const Command& c : queue_) {
    // Only entries without a user are compared. A user's frame that happened to contain the same
    // bytes does not count as the same request.
    if (c.user == nullptr && c.frame == text) return true;
  }
  return false;
}

void TQV_UsbThread::RequestHardFeature() {
  LogT(Level::Info, "TQV_UsbThread.RequestHardFeature");
  {
    std::lock_guard lock(mutex_);
    IUsbThreadUser* owner = Owner();
    if (owner == nullptr) return;
    // Set before the command can go out, so that its answer finds the request pending.
    hard_feature_requested_.store(true);
    AddCommand(Framed(kCmdReadHardFeature), owner);
  }
  // In tools mode no loop empties the queue, so the caller sends at once. The lock is released
  // first because sending can pause and block.
  if (tools_mode_) SendNext();
}

void TQV_UsbThread::Close() {
  {
    std::lock_guard lock(mutex_);
    for (int i = 1; i <= 4; ++i) {
      if (FDevices[i] != nullptr && FDevices[i]->LoggerID() >= 0) {
        Log(FDevices[i]->LoggerID(), "TQV_UsbThread.Close -> terminate on timeout");
      }
    }
  }
  // Only a request: the thread is not terminated here, and the port stays open.
  close_requested_.store(true);
}

void TQV_UsbThread::DeleteCommands(IUsbThreadUser* user) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return;
  LogT(Level::Info,
       fmt::format("TQV_UsbThread.DeleteCommands {} for {}", queue_.size(), user->GetStatusText()));
  for (size_t i = queue_.size(); i-- > 0;) {
    if (queue_[i].user != user) continue;
    if (queue_[i].id == sending_id_) {
      // Already on its way to the board: it stays pending until its write has ended.
      LogT(Level::Info,
           fmt::format("Keep cmd[{}] {}: being sent", i, user->CmdToLogText(queue_[i].frame)));
      continue;
    }
    LogT(Level::Info, fmt::format("Delete cmd[{}] {}", i, user->CmdToLogText(queue_[i].frame)));
    RemoveQueued(i);
  }
}

// Works in three steps: wait out or respect the delay, decide under the lock what happens to the
// front entry, then write without the lock. True means that the frame was written. False covers an
// empty queue, a running delay, a held entry and a dropped or failed one. At most one entry is
// handled per call.
bool TQV_UsbThread::SendNextCommand() {
  if (pending_count_.load() == 0) return false;
  // What a send needs is taken under the lock; the pauses and the writes run without it, so
  // that a write hanging until its time-out holds up no user's AddCommand, DeleteCommands or
  // RemoveDevice. Only the sending thread (the user's own in tools mode) gets here.
  uint32_t pause_ms = 0;
  bool last_ms = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    if (IUsbThreadUser* owner = Owner()) {
      // With 50 ms left the thread returns so that the loop can go on reading and come back later.
      // In tools mode there is no such loop, so the call sleeps the 50 ms and then sends. A
      // Coldfire board's 1 takes the same path as larger values.
      const int32_t d = owner->GetDelayNextCmdMs();
      if (d == 1 && is_esp_) {
        last_ms = true;
      } else if (d > 0) {
        LogT(Level::Info, fmt::format("TQV_UsbThread.SendNextCommand: delay cmd ms={}", d));
        if (!tools_mode_) return false;
        pause_ms = static_cast<uint32_t>(d);
      }
    }
  }
  if (last_ms) {
    // Less than a millisecond is left: it is waited out, not cut short.
    SleepMs(1);
    std::lock_guard lock(mutex_);
    if (IUsbThreadUser* owner = Owner()) owner->SetDelayNextCmdMs(0);
  }
  if (pause_ms > 0) SleepMs(pause_ms);

  enum class Step { Drop, Keep, Disconnect, Send };
  Step step = Step::Drop;
  bool do_switch = false;
  uint8_t disconnect_id = 0;
  Command entry;
  {
    std::lock_guard lock(mutex_);
    // The queue was unlocked during the pause, so it may have been emptied since the first look.
    if (queue_.empty()) return false;
    // The entry stays queued while it is sent and is taken off by its number afterwards:
    // DeleteCommands may remove it meanwhile.
    entry = queue_.front();
    IUsbThreadUser* user = entry.user;
    const std::string& frame = entry.frame;
    if (user == nullptr) {
      uint32_t n = 0;
      const std::string_view digits = std::string_view(frame).substr(kDisconnectPrefix.size());
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The whole rest must be a number from 1 to 4: UserID=3 gives 3, while UserID=3x and
      // UserID=5 are rejected. A rejected entry keeps the step Drop and is removed below, so it
      // cannot block the queue.
      if (ec == std::errc() && ptr == digits.data() + digits.size() && n >= 1 && n <= 4) {
        step = Step::Disconnect;
        disconnect_id = static_cast<uint8_t>(n);
      } else {
        LogT(Level::Error, "TQV_UsbThread.SendNextCommand: invalid entry " + frame);
      }
    } else if (frame.size() <= 1) {
      LogT(Level::Error, "TQV_UsbThread.SendNextCommand: cmd is empty");
    } else {
      const std::string_view command = std::string_view(frame).substr(1);
      const uint8_t b = ByteAt(command, 0);
      if (HeldForAnswer(entry)) {
        // The entry stays at the front and nothing behind it is tried, not even for other users,
        // so the order of the queue is kept.
        step = Step::Keep;
        if (user->LoggerID() >= 0) {
          Log(user->LoggerID(), "TQV_UsbThread.SendNextCommand: wait CmdResponse " +
                                    CmdTypeToText(user->CmdResponse()));
        }
      } else {
        if (command.starts_with(kCmdReadConnectedUsers)) {
          // Set before the frame goes out, so that even a very quick answer finds it expected.
          connected_users_expected_.store(true);
          LogU(user, Level::Info, "TQV_UsbThread.SendNextCommand -> ReadConnectedUsers");
        }
        const std::string log_text = user->CmdToLogText(frame);
        LogT(Level::Info, fmt::format("TQV_UsbThread.SendNextCommand: {} ({})", log_text,
                                      user->GetStatusText()));
        const bool is_stop = IsStopCmd(command);
        // A user beyond the board's limit may still register and stop. Its other commands are
        // dropped without being written.
        if (user->TooManyUsers() && b != kCmdRegistration && !is_stop) {
          LogT(Level::Error,
               fmt::format("TQV_UsbThread.SendNextCommand TooManyUsers, Kdo abweisen: {} ({})",
                           log_text, user->GetStatusText()));
        } else {
          step = Step::Send;
          // Marks the entry for DeleteCommands, which leaves it queued until ForgetQueued has seen
          // the end of the write.
          sending_id_ = entry.id;
          // Stop and resume switch even if the user is already the target; a registration does not
          // switch. Other commands switch when the target differs or a disconnect moved the board
          // away. Example: the target is A and user 3 was disconnected, so A's next command
          // switches although the target still says A.
          if (is_stop || IsResumeOfUserCmd(command)) {
            do_switch = true;
          } else if (b == kCmdRegistration) {
            do_switch = false;
          } else {
            do_switch = target_user_ != user || disconnect_user_id_ != 0;
            disconnect_user_id_ = 0;
          }
          if (do_switch) {
            LogT(Level::Info, "TQV_UsbThread.SendNextCommand switch to: " + user->GetStatusText());
          }
        }
      }
    }
  }

  bool sent = false;
  try {
    if (step == Step::Disconnect) {
      sent = SendCommandDisconnect(disconnect_id);
    } else if (step == Step::Send) {
      // If the switch fails the command is not sent, since the board would take it for the wrong
      // user.
      const bool switched = !do_switch || SwitchToUser(entry.user);
      if (switched) sent = SendCommandIntern(entry.user, entry.frame);
    }
  } catch (const std::exception& e) {
    LogException(LoggerId(), "TQV_UsbThread.SendNextCommand failed", e);
    // The mark and the entry are cleared before the exception goes on to Execute or SendNext,
    // which end the thread.
    ForgetQueued(entry.id);
    throw;
  }
  // Everything except a held entry leaves the queue, including a command whose write failed;
  // nothing is retried from here.
  if (step != Step::Keep) ForgetQueued(entry.id);
  return sent;
}

bool TQV_UsbThread::HeldForAnswer(const Command& entry) {
  // Empty and userless entries count as not held, so that SendNextCommand gets to send or drop
  // them.
  if (entry.user == nullptr || entry.frame.size() <= 1) return false;
  const TCmdResponseType waiting = entry.user->CmdResponse();
  // A user waiting for its login still sends its registration.
  const bool registration = ByteAt(entry.frame, 1) == kCmdRegistration;
  return waiting != crt_none && !(waiting == crt_login && registration);
}

// Tells a read how soon it should make way for the front entry: 0 means at once, a positive value
// is the wait in milliseconds, and -1 means no time can be given because the queue is empty or an
// answer is awaited. front_id is not written when the queue is empty. The caller holds mutex_.
int64_t TQV_UsbThread::MsUntilFrontMayGo(uint64_t& front_id) {
  if (queue_.empty()) return -1;
  front_id = queue_.front().id;
  if (HeldForAnswer(queue_.front())) return -1;
  IUsbThreadUser* owner = Owner();
  const int32_t d = owner != nullptr ? owner->GetDelayNextCmdMs() : 0;
  if (d <= 0) return 0;
  // The last millisecond of an ESP board's delay is waited out by the sender; a Coldfire
  // board's 1 waits for the answer that ends the delay.
  if (d == 1) return is_esp_ ? 0 : -1;
  return d;
}

// Reads like a plain Read with its time-out, but returns early and empty when a queued command
// becomes due, so that commands need not wait for a silent board. The same thread reads and sends,
// so a long read would otherwise delay them. False means that the port failed.
bool TQV_UsbThread::ReadPort(ICdcPort& port, std::span<uint8_t> buffer, uint32_t& got) {
  read_made_way_ = false;
  // Until the main loop starts, queued user commands are not sent, so making way for them would
  // gain nothing.
  if (!paced_reads_) return port.Read(buffer, got);
  const TUsbTimeouts t = port.GetTimeouts();
  // The time-out grows with the buffer: 1 ms per byte, 64 bytes and a constant of 100 give 164 ms.
  // The 64-bit arithmetic keeps large values from wrapping.
  const uint64_t limit = uint64_t{t.ReadTimeoutMultiplier} * buffer.size() + t.ReadTimeoutConstant;
  const uint64_t start = GetTickMs();
  for (;;) {
    // Measured from the start of the read, so being woken many times does not stretch the
    // time-out.
    const uint64_t elapsed = TicksSince(start);
    const uint64_t left = elapsed < limit ? limit - elapsed : 0;
    uint64_t front_id = 0;
    int64_t next = -1;
    {
      std::lock_guard lock(mutex_);
      next = MsUntilFrontMayGo(front_id);
    }
    // An entry the sender did not take after the last read made way for it is not made way
    // for at once again: the loop would spin.
    if (next == 0 && front_id == made_way_for_) next = -1;
    // With 100 ms left and a command due in 30, the wait is 30 and the read makes way. If the
    // command is due in 100 or more, the read simply runs into its ordinary time-out.
    const bool for_command = next >= 0 && static_cast<uint64_t>(next) < left;
    const uint64_t wait = for_command ? static_cast<uint64_t>(next) : left;
    bool woken = false;
    if (!port.WaitRead(buffer, static_cast<uint32_t>(wait), got, woken)) return false;
    // Received data comes first, even if a command woke the read at the same moment.
    if (got > 0) return true;
    // A command was queued: its time is looked at again.
    if (woken && !Terminated()) continue;
    if (for_command) {
      // Marks this empty result as making way, so that it can be told from a real time-out of the
      // board.
      read_made_way_ = true;
      made_way_for_ = front_id;
    }
    return true;
  }
}

// Removes the entry by id, as its index may have changed during the write. Finding nothing is
// normal when the user left in the meantime.
void TQV_UsbThread::ForgetQueued(uint64_t id) {
  std::lock_guard lock(mutex_);
  if (sending_id_ == id) sending_id_ = 0;
  for (size_t i = 0; i < queue_.size(); ++i) {
    if (queue_[i].id == id) {
      RemoveQueued(i);
      return;
    }
  }
}

// Compares pointers only and calls nothing on the user, so it can be asked about one that has
// already left. It checks the owner, the slots and the new users; the caller holds mutex_.
bool TQV_UsbThread::IsUser(IUsbThreadUser* user) const {
  if (user == nullptr) return false;
  if (owner_present_ && FOwner == user) return true;
  for (int i = 1; i <= 4; ++i) {
    if (FDevices[i] == user) return true;
  }
  return std::find(FNewDevices.begin(), FNewDevices.end(), user) != FNewDevices.end();
}

// Points the board at the user its next commands are meant for. True also means that no switch was
// needed, because the board is not shared or the user has no id; false means that the user left or
// the frame could not be sent.
bool TQV_UsbThread::SwitchToUser(IUsbThreadUser* user) {
  uint8_t id = 255;
  {
    std::lock_guard lock(mutex_);
    IUsbThreadUser* owner = Owner();
    if (owner == nullptr || !owner->MultiUSB()) return true;
    if (!IsUser(user)) return false;
    id = user->GetCFUserID();
    // 255 stands for no id. The id from the board comes first, then the user's own, and if both
    // are missing there is nothing to switch to.
    if (id == 255) id = user->UserID();
  }
  if (id == 255) return true;
  // The board gets a pause on both sides of the switch frame, and both are spent without the lock.
  SleepMs(kUserSwitchPauseMs);
  const bool ok = SendCommandIntern(user, Framed(UserSwitchCmd(id)));
  if (ok) {
    {
      std::lock_guard lock(mutex_);
      // A user that left during the switch is no target.
      if (IsUser(user)) target_user_ = user;
    }
    SleepMs(kUserSwitchPauseMs);
  }
  return ok;
}

// Stops a user that is no longer connected here: the board is first switched to its id and then
// given a stop, which applies to the current user. If the switch fails no stop is sent, as it
// would hit somebody else.
bool TQV_UsbThread::SendCommandDisconnect(uint8_t user_id) {
  LogT(Level::Info, fmt::format("TQV_UsbThread.SendCommandDisconnect switch to user {}", user_id));
  // Sent without a user, so no user's state is changed by these two frames.
  bool ok = SendCommandIntern(nullptr, Framed(UserSwitchCmd(user_id)));
  if (ok) {
    {
      std::lock_guard lock(mutex_);
      // Remembers that the board no longer points at target_user_; the next ordinary command sees
      // this and switches back.
      disconnect_user_id_ = user_id;
    }
    SleepMs(kUserSwitchPauseMs);
    LogT(Level::Info, "TQV_UsbThread.SendCommandDisconnect send stop");
    ok = SendCommandIntern(nullptr, Framed(kCmdStop));
  }
  return ok;
}

// Writes one complete frame and then updates the state that depends on it: ignored data, expected
// stop, delay, tools data and awaited answer. This follow-up runs only after a complete write,
// under the lock. A missing port gives false without ending the thread, while a failed or partial
// write ends it.
bool TQV_UsbThread::SendCommandIntern(IUsbThreadUser* user, const std::string& frame) {
  std::shared_ptr<ICdcPort> port;
  std::string log_text;
  {
    std::lock_guard lock(mutex_);
    // The user may have left since the entry was copied from the queue, so its pointer is checked
    // before anything is called on it.
    if (user != nullptr && !IsUser(user)) {
      LogT(Level::Info, "TQV_UsbThread.SendCommandIntern: user left, frame not sent");
      return false;
    }
    log_text = CmdLogText(user, frame);
    port = FLibDeviceCDC;
    if (!port) {
      if (user != nullptr) {
        user->SetSystemError(0, "Sending command(" + log_text + ")  failed", "FLibDeviceCDC = nil");
      }
      return false;
    }
  }
  // Written without the lock (see SendNextCommand); a closing thread's port stays alive while
  // this reference holds it.
  uint32_t written = 0;
  const bool wrote = port->Write(frame, written);

  std::lock_guard lock(mutex_);
  if (user != nullptr && !IsUser(user)) {
    // It left during the write: nothing reaches it any more.
    LogT(Level::Info, "TQV_UsbThread.SendCommandIntern: user left during the write");
    user = nullptr;
  }
  IUsbThreadUser* owner = Owner();
  if (!wrote) {
    CommandWriteFailed(user, *port, log_text);
    return false;
  }
  // A partial write leaves the board in the middle of a frame, for example 3 of 4 bytes, and
  // whatever followed would be taken as the rest. The thread therefore ends instead of going on.
  if (written < frame.size()) {
    EndWithError(kUsbThreadTimeoutError,
                 fmt::format("Sending command Timeout, requested={}, written={}, data={}",
                             frame.size(), written, log_text),
                 true);
    return false;
  }

  LogU(user, Level::Info, "{" + log_text + "}");
  LogUS(user, Level::Info, "{" + log_text + "}");
  // A lone length byte carries no command, so there is nothing to follow up.
  if (frame.size() < 2) return true;
  const std::string command = frame.substr(1);
  // Commands that make the board drop the user's buffered data.
  if (ClearsBoardData(command) && user != nullptr) IgnoreDataOfClearedUser(user);
  NoteStopOrReset(user, owner, command);
  if (owner != nullptr) DelayAfterCommand(*owner, command);

  if (ByteAt(command, 0) == kCmdEspResume && command.size() > 1 &&
      ByteAt(command, 1) == kLetterResume) {
    LogT(Level::Info, "TQV_UsbThread.SendCommandIntern: ESP repeat addr -> start timeout");
    // The time of this request; the wait for the repeated data is measured from here.
    repeat_addr_tick_.store(GetTickMs());
  }
  if (IsToolsDataCmd(command)) {
    // Tools data is credited to the user the board was last switched to, not to the sender of this
    // frame.
    tools_data_user_ = target_user_;
    LogT(Level::Info, fmt::format("TQV_UsbThread.SendCommandIntern: ToolsData expected, userid={}",
                                  target_user_ != nullptr ? target_user_->GetCFUserID() : 255));
  }
  if (user != nullptr) {
    user->SetLastCommand(command);
    // Only ESP boards have their further commands held back until the answer has come.
    if (is_esp_) AwaitAnswerTo(*user, command);
  }
  return true;
}

// Ends the thread after a failed write. The thread keeps the error even when the user has left
// during the write and is passed as null; a user that is still there gets it too, and its wording
// is then logged. The caller holds mutex_.
void TQV_UsbThread::CommandWriteFailed(IUsbThreadUser* user, ICdcPort& port,
                                       const std::string& log_text) {
  const auto code = static_cast<uint32_t>(port.GetLastErrorCode());
  const std::string detail = port.GetLastErrorText();
  const std::string text = "Sending command(" + log_text + ")  failed";
  SetLastError(code, fmt::format("{}: ({})={}", text, code, detail));
  std::string error_text = GetLastErrorText();
  if (user != nullptr) {
    user->SetSystemError(code, text, detail);
    error_text = user->LastErrorText();
  }
  LogU(user, Level::Error, "TQV_UsbThread: " + error_text);
  Terminate();
  LogTerminated();
}

void TQV_UsbThread::IgnoreDataOfClearedUser(IUsbThreadUser* user) {
  // Such a user gets neither the flag nor the emptied buffer.
  if (user->TooManyUsers()) {
    LogT(Level::Info, "TQV_UsbThread.SendCommandIntern: TooManyUsers -> Do not ignore data");
    return;
  }
  const uint8_t n = user->GetCFUserID();
  if (n >= 1 && n <= 4) {
    // The flag covers data that the board sent before it handled the command and that is still on
    // its way; clearing the buffer below covers what has already arrived.
    IgnoreDataUntilStreamInterrupted_[n].store(true);
    LogT(Level::Info,
         fmt::format("TQV_UsbThread.SendCommandIntern: IgnoreDataUntilStreamInterrupted[{}]", n));
  }
  user->ReceiveBuffer().Clear();
}

void TQV_UsbThread::NoteStopOrReset(IUsbThreadUser* user, IUsbThreadUser* owner,
                                    std::string_view command) {
  const uint8_t b1 = CmdLetter(command);  // 0 unless a 0x85 command
  const bool is_reset = IsResetCmd(command);
  if (is_reset) {
    LogT(Level::Info, "TQV_UsbThread.SendCommandIntern ResetCmdSent");
    if (owner != nullptr) owner->SetResetCmdSet();
  }
  if (is_reset || b1 == kLetterStop) {
    if (user != nullptr) {
      LogT(Level::Info,
           "TQV_UsbThread.SendCommandIntern: Stop/Reset gesendet (" + user->GetStatusText() + ")");
      user->SetStopSent();
      // Only the owner's stop makes the thread expect the board to stop. Another user's stop is
      // noted for that user alone.
      if (user == owner) stop_expected_.store(true);
    } else {
      LogT(Level::Info, "TQV_UsbThread.SendCommandIntern: Stop/Reset gesendet (target = nil)");
    }
  } else if (!is_esp_ && b1 == kLetterProgram) {
    // On a Coldfire board the program command ends the stream as well, so the stop is expected
    // although none was sent.
    stop_expected_.store(true);
  }
  if (is_esp_ && b1 == kLetterSwitchPartition) stop_expected_.store(true);
}

// Sets the pause before the next command, at the owner, because that is where SendNextCommand and
// the reads look it up. The special cases come before the general ESP one: an NVS write on an ESP
// board gets kNvsDelayMs, not kEspCommandDelayMs. Tools data letters on an ESP board get no delay.
void TQV_UsbThread::DelayAfterCommand(IUsbThreadUser& owner, std::string_view command) {
  const uint8_t b = ByteAt(command, 0);
  const uint8_t b1 = CmdLetter(command);  // 0 unless a 0x85 command
  if (!is_esp_ &&
      (b1 == kLetterFram || b1 == kLetterFramRead || b == kCmdFramWrite || b == kCmdFramRead)) {
    LogT(Level::Info, "TQV_UsbThread.SendCommandIntern: FRAM access -> delay next command");
    owner.SetDelayNextCmdMs(kFramDelayMs);
  } else if (b1 == kLetterNVSWrite) {
    LogT(Level::Info, "TQV_UsbThread.SendCommandIntern: NVS access -> delay next command");
    owner.SetDelayNextCmdMs(kNvsDelayMs);
  } else if (is_esp_ && b1 == kLetterSwitchPartition) {
    LogT(Level::Info, "TQV_UsbThread.SendCommandIntern: switch partition -> delay next command");
    owner.SetDelayNextCmdMs(kSwitchPartitionDelayMs);
  } else if (is_esp_ && !(b1 >= kLetterToolsDataFirst && b1 <= kLetterToolsDataLast)) {
    LogT(Level::Info, "TQV_UsbThread.SendCommandIntern: ESP -> delay next command");
    owner.SetDelayNextCmdMs(kEspCommandDelayMs);
  }
}

// Sets the answer the user now waits for, after which HeldForAnswer keeps its further commands
// queued. The order of the tests matters: with an invalid scrambler no wait may begin, and
// NVSReadSent is asked only for NVS reads.
void TQV_UsbThread::AwaitAnswerTo(IUsbThreadUser& user, const std::string& command) {
  const uint16_t header = user.ZRVReportHeader();
  const auto awaited = AwaitedAnswer(command, header);
  if (awaited.InvalidScrambler) {
    LogT(Level::Info, fmt::format("TQV_UsbThread.SendCommandIntern: Header={:04X} invalid "
                                  "scrambler cmd -> no wait CmdResponse",
                                  header));
  } else if (awaited.Kind == crt_readNVS && !user.NVSReadSent(command)) {
    // A repeat held back until its read's answer came: its own answer is dropped.
    LogT(Level::Info, "TQV_UsbThread.SendCommandIntern: NVS read already answered -> no wait");
  } else if (awaited.Kind != crt_none) {
    user.SetCmdResponse(awaited.Kind);
    if (awaited.Kind == crt_channel) {
      LogT(Level::Info, "TQV_UsbThread.SendCommandIntern: IsChannelCmd -> wait CmdResponse=" +
                            CmdTypeToText(crt_channel));
    } else if (awaited.Kind == crt_readNVS) {
      LogT(Level::Info, "TQV_UsbThread.SendCommandIntern: IsReadNVSCmd -> wait CmdResponse=" +
                            CmdTypeToText(crt_readNVS));
    }
  }
}

// ---- The loop --------------------------------------------------------------------------------

void TQV_UsbThread::ReadOnce() {
  if (is_esp_) {
    ReadESP();
  } else {
    ReadCDCBlock();
  }
}

// Runs in two phases. After a fresh start it first disconnects users that the board still lists
// from before; then the main loop sends and reads in turn until the thread is terminated. User
// commands stay queued during the first phase.
void TQV_UsbThread::Execute() {
  try {
    checkMissingDisconnects_.store(!isReconnected_.load());
    if (checkMissingDisconnects_.load()) {
      LogT(Level::Info, "TQV_UsbThread.Execute: start checkMissingDisconnects");
      while (checkMissingDisconnects_.load()) {
        // After termination the remaining entries are still worked off, but nothing is read any
        // more.
        if (!Terminated()) ReadOnce();
        // As in SendNextCommand: decided under the lock, paused and sent without it.
        std::string entry;
        uint32_t pause_ms = 0;
        bool last_ms = false;
        bool wait = false;
        {
          std::lock_guard lock(mutex_);
          if (MissingDisconnects.empty()) {
            LogT(Level::Info,
                 "TQV_UsbThread.Execute: no orphaned users -> reset checkMissingDisconnects");
            checkMissingDisconnects_.store(false);
            // Goes back to the loop's condition, which is now false, and so leaves the first
            // phase.
            continue;
          }
          IUsbThreadUser* owner = Owner();
          const int32_t d = owner != nullptr ? owner->GetDelayNextCmdMs() : 0;
          if (d == 1) {
            // A Coldfire board's missing answer, or the last millisecond of an ESP board's
            // delay, which is waited out.
            last_ms = is_esp_;
            // The owner needs no null test here, because d is 0 without one.
            if (!last_ms) owner->SetDelayNextCmdMs(0);
          } else if (d > 0) {
            LogT(Level::Info, fmt::format("TQV_UsbThread.Execute: delay cmd ms={}", d));
            wait = true;
            // Normally the next read passes the time. A terminated thread no longer reads and
            // would spin here, so it sleeps the delay instead.
            if (Terminated()) pause_ms = static_cast<uint32_t>(d);
          }
          if (!wait) entry = MissingDisconnects.front();
        }
        if (wait) {
          if (pause_ms > 0) SleepMs(pause_ms);
          continue;
        }
        if (last_ms) {
          SleepMs(1);
          std::lock_guard lock(mutex_);
          if (IUsbThreadUser* owner = Owner()) owner->SetDelayNextCmdMs(0);
        }
        LogT(Level::Info, "TQV_UsbThread.Execute: MissingDisconnects=" + entry);
        uint32_t n = 0;
        const std::string_view digits = std::string_view(entry).substr(kDisconnectPrefix.size());
        std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // UserID=2 gives 2. Text that is not a number leaves n at 0, so nothing is sent, but the
        // entry is still removed below and cannot keep the loop going.
        if (n >= 1 && n <= 4) SendCommandDisconnect(static_cast<uint8_t>(n));
        std::lock_guard lock(mutex_);
        // Only this loop takes entries off the front; the reader adds behind them.
        if (!MissingDisconnects.empty() && MissingDisconnects.front() == entry) {
          MissingDisconnects.erase(MissingDisconnects.begin());
        }
        // Leaves a gap before the next disconnect; the passes in between only read.
        if (IUsbThreadUser* owner = Owner()) owner->SetDelayNextCmdMs(kOrphanDisconnectDelayMs);
      }
      LogT(Level::Info,
           "TQV_UsbThread.Execute: checkMissingDisconnects END -> reset last cmd delay");
      std::lock_guard lock(mutex_);
      // The delay after the last disconnect would otherwise hold up the first user command of the
      // main loop.
      if (IUsbThreadUser* owner = Owner()) owner->SetDelayNextCmdMs(0);
    }
    LogT(Level::Info, "TQV_UsbThread.Execute start main loop");
    // From here on the same loop sends queued commands, so its reads may be cut short for them.
    paced_reads_ = true;
    while (!Terminated()) {
      SendNextCommand();
      // Sending can end the thread, for example after a failed write, and then no further read is
      // started.
      if (!Terminated()) ReadOnce();
    }
    LogT(Level::Info, "TQV_UsbThread.Execute terminated");
  } catch (const std::exception& e) {
    // Caught here so that Start's function gets to clear running_ and wake those in WaitForEnd.
    // The error is stored before Terminate, as elsewhere.
    LogException(LoggerId(), "TQV_UsbThread.Execute failed", e);
    SetLastError(kUsbThreadExceptionError, e.what());
    Terminate();
    LogTerminated();
  }
}

// One read on the caller's own thread, outside the loop of Execute. An ESP board gets up to
// report_read_tries_ attempts until a report is complete; a Coldfire board gets a single block.
// The result tells whether the thread can still be used, not whether data came.
bool TQV_UsbThread::Read() {
  try {
    LogT(Level::Info, "TQV_UsbThread.Read");
    if (is_esp_) {
      const int32_t tries = report_read_tries_.load();
      for (int32_t i = 0; i < tries && !Terminated(); ++i) {
        if (ReadESPOneReport()) break;
      }
    } else {
      ReadCDCBlock();
    }
  } catch (const std::exception& e) {
    LogException(LoggerId(), "TQV_UsbThread.Read failed", e);
    SetLastError(kUsbThreadExceptionError, e.what());
    Terminate();
    LogTerminated();
    return false;
  }
  return !Terminated();
}

// Sends at most one entry on the caller's thread. The result says whether the thread is still
// usable: a held or delayed command gives true with sent set to false. After an exception sent is
// not written, so the caller should preset it.
bool TQV_UsbThread::SendNext(bool* sent) {
  try {
    const bool written = SendNextCommand();
    if (sent != nullptr) *sent = written;
  } catch (const std::exception& e) {
    LogException(LoggerId(), "TQV_UsbThread.SendNext failed", e);
    SetLastError(kUsbThreadExceptionError, e.what());
    Terminate();
    LogTerminated();
    return false;
  }
  return !Terminated();
}

void TQV_UsbThread::SimulateDataLoss() {
  LogT(Level::Info, "TQV_UsbThread.SimulateDataLoss");
  simulate_data_loss_.store(true);
}

}  // namespace qv
