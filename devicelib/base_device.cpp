/*
 * Implements the transport-independent half of a device: reads from two ring buffers, the pacing
 * delay, the tools-mode switch, the last error and the statistics. Receive reads try the buffer
 * first, then run the transport's CheckThreadEnd, and only without a last error and with blocking
 * on do they wait once and try again. Pacing is a stored delay plus its start time, which
 * SetDelayNextCmdMs writes and GetDelayNextCmdMs and WaitDelayNextCmd read. Strings with the last
 * error, pacing and statistics have separate mutexes, and values are copied out under the lock so
 * that logging and virtual calls come after its release.
 */
#include "devicelib/base_device.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "devicelib/cmd_log_text.h"
#include "devicelib/device_commands.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"

namespace qv {
namespace {

// Longest single sleep of WaitSleep, so that a wait ends close to its time.
constexpr uint64_t kWaitSleepStepMs = 5;

}  // namespace

// A value outside the three listed states gives an empty string, so a log line built from it
// simply ends after its colon.
std::string StartStateToText(uint8_t state) {
  switch (state) {
    case dss_Unknown:
      return "unknown";
    case dss_ColdStart:
      return "ColdStart";
    case dss_WarmStart:
      return "WarmStart";
    default:
      return {};
  }
}

// The initialisers depend on the order of the members in the class: the owned event must exist
// before receive_event_ can point to it, and both before the receive buffer is given that pointer.
// The tools buffer gets no event, so nothing can wait on it.
TQV_BaseDevice::TQV_BaseDevice(TQV_DeviceType device_type, int32_t logger_id, int32_t device_index,
                               TQV_Event* receive_event, bool reset_event_on_empty)
    : logger_id_(logger_id),
      device_index_(device_index),
      device_type_(device_type),
      reset_event_on_empty_(reset_event_on_empty),
      format_settings_(DefaultFormatSettings()),
      owned_event_(receive_event ? nullptr : std::make_unique<TQV_Event>("BaseReceiveEvent")),
      receive_event_(receive_event ? receive_event : owned_event_.get()),
      receive_buffer_(std::make_unique<TCircularBuffer>(
          logger_id, receive_event_,
          device_type == QV_Remote ? kRemoteReceiveBufferSize : kReceiveBufferSize, true)),
      tools_buffer_(std::make_unique<TCircularBuffer>(logger_id, nullptr, kToolsBufferSize, true)) {
  receive_buffer_->SetResetOnEmpty(reset_event_on_empty);
  tools_buffer_->SetResetOnEmpty(reset_event_on_empty);
  fhr_settings_.FormatSettings = format_settings_;
  InitFHRSettings(fhr_settings_);
}

// The port is not closed here: ClosePort is pure virtual and the derived part is already gone, so
// a transport has to close its connection in its own destructor.
TQV_BaseDevice::~TQV_BaseDevice() {
  StopSaveBinaryData();
}

// ---- Virtual operations with a base behaviour ------------------------------------------------

std::string TQV_BaseDevice::ToString() const {
  return "TQV_BaseDevice";
}

std::string TQV_BaseDevice::GetHostName() {
  return {};
}

std::string TQV_BaseDevice::GetIPAddress() {
  return {};
}

void TQV_BaseDevice::SetDeviceStartState(TDeviceStartState state) {
  // The exchange stores and compares in one step, so of several threads setting the same new state
  // only one logs the change.
  if (device_start_state_.exchange(state) != state) {
    Log(logger_id_, "TQV_BaseDevice.SetDeviceStartState: " + StartStateToText(state));
  }
}

void TQV_BaseDevice::SetAutoRecover(bool on) {
  auto_recover_.store(on);
}

void TQV_BaseDevice::SetReferenceClockError(bool on) {
  reference_clock_error_.store(on);
}

int32_t TQV_BaseDevice::GetSerialNumberValue() {
  return serial_number_value_.load();
}

void TQV_BaseDevice::SetLowLevelLog(bool on) {
  if (low_level_log_.exchange(on) != on) {
    Log(logger_id_, std::string("TQV_BaseDevice.SetLowLevelLog ") + BoolText(on));
  }
}

int32_t TQV_BaseDevice::GetPendingCmdsCount() {
  return 0;
}

void TQV_BaseDevice::SetBlockingIO(bool on) {
  if (!port_open_.load()) blocking_io_.store(on);
}

void TQV_BaseDevice::SetReadTimeoutMs(uint32_t ms) {
  read_timeout_ms_.store(ms);
  Log(logger_id_, fmt::format("TQV_BaseDevice.SetReadTimeoutMs: {}", ms));
}

// Only reports the hold; the stored delay stays until SetDelayNextCmdMs(0). With a delay of 50 ms
// and 20,300 us elapsed, (50000 - 20300 + 999) / 1000 gives 30, the remaining 29.7 ms rounded up.
// A negative delay counts as already elapsed: 1 for a Coldfire peer, otherwise 0.
int32_t TQV_BaseDevice::GetDelayNextCmdMs() {
  int32_t delay = 0;
  uint64_t start = 0;
  {
    // Delay and start are copied together, so a new delay is not measured from the start of the
    // previous one.
    std::lock_guard lock(pacing_mutex_);
    delay = delay_next_cmd_ms_;
    start = delay_start_us_;
  }
  if (delay == 0) return 0;
  // Counted in microseconds: whole-millisecond ticks could end the delay up to 1 ms early.
  const uint64_t elapsed_us = MicrosSince(start);
  const uint64_t delay_us = static_cast<uint64_t>(std::max(delay, 0)) * 1000;
  if (delay > 0 && elapsed_us < delay_us) {
    const auto rest = static_cast<int32_t>((delay_us - elapsed_us + 999) / 1000);
    Log(logger_id_, fmt::format("TQV_BaseDevice.GetDelayNextCmdMs={} Device={}", rest, ToString()));
    return rest;
  }
  if (peer_type_.load() == QV_Peer_Coldfire) {
    Log(logger_id_,
        fmt::format("TQV_BaseDevice.GetDelayNextCmdMs report missing {} Device={}", 1, ToString()));
    return 1;
  }
  return 0;
}

void TQV_BaseDevice::SetDelayNextCmdMs(int32_t ms) {
  // ToString is virtual and may take locks of its own, so the text is fetched before pacing_mutex_
  // is taken.
  const std::string device = ToString();
  Log(logger_id_, fmt::format("TQV_BaseDevice.SetDelayNextCmdMs {} Device={}", ms, device));
  if (ms != 0) {
    std::lock_guard lock(pacing_mutex_);
    delay_next_cmd_ms_ = ms;
    delay_start_us_ = GetTickUs();
    return;
  }
  Log(logger_id_, "TQV_BaseDevice.SetDelayNextCmdms delay finished Device=" + device);
  std::lock_guard lock(pacing_mutex_);
  // The start time keeps its old value; both readers of the pair return on a zero delay before
  // they use it.
  delay_next_cmd_ms_ = 0;
}

void TQV_BaseDevice::DeleteCommands() {}

void TQV_BaseDevice::StreamFormatDetected() {}

void TQV_BaseDevice::SetDeviceBufferAmount(uint32_t amount) {
  std::lock_guard lock(statistics_mutex_);
  // Amounts of 10, 40, 0 and 20 in turn leave PeakSinceZero at 20 and OverallPeak at 40, because
  // the zero restarts only the first of the two peaks.
  statistics_.DeviceBufferAmount.SetAmount(amount);
}

// ---- Reading the buffers ---------------------------------------------------------------------

void TQV_BaseDevice::DeviceRead(std::string& out, uint32_t count) {
  out.clear();
  if (count == 0 || count > kMaxReadCount) return;
  receive_buffer_->ReadAnsiString(out, count);
  if (!out.empty()) return;
  // This check has to come before LastError is looked at: a lost connection sets the last error
  // here, and that skips a wait for data that would not come.
  CheckThreadEnd();
  if (LastError() == QV_No_Err && blocking_io_.load() && WaitReceiveEvent()) {
    // The event tells of data, not of enough data: if 10 bytes are wanted and only 4 are held
    // after the wait, out stays empty and the caller has to ask again.
    receive_buffer_->ReadAnsiString(out, count);
  }
}

void TQV_BaseDevice::PeekData(std::string& out, uint32_t count) {
  out.clear();
  if (count == 0) return;
  receive_buffer_->PeekAnsiString(out, count);
  if (!out.empty()) return;
  CheckThreadEnd();
  if (LastError() == QV_No_Err && blocking_io_.load() && WaitReceiveEvent()) {
    receive_buffer_->PeekAnsiString(out, count);
  }
}

bool TQV_BaseDevice::PeekChar(uint8_t& out) {
  if (receive_buffer_->PeekChar(out)) return true;
  // Reached only when the buffer had no character to give, so a caller peeking at buffered data
  // does not pay for the transport's check.
  CheckThreadEnd();
  if (LastError() == QV_No_Err && blocking_io_.load() && WaitReceiveEvent()) {
    return receive_buffer_->PeekChar(out);
  }
  return false;
}

void TQV_BaseDevice::ToolsRead(std::string& out, uint32_t count) {
  out.clear();
  if (count == 0 || count > kMaxReadCount) return;
  tools_buffer_->ReadAnsiString(out, count);
}

void TQV_BaseDevice::ToolsReadAnsiString(std::string& out, uint32_t count) {
  // The qualified name bypasses virtual dispatch: a transport that overrides ToolsRead does not
  // change this method unless it overrides this one too.
  TQV_BaseDevice::ToolsRead(out, count);
}

bool TQV_BaseDevice::SkipReceived(uint32_t count) {
  return receive_buffer_->Skip(count);
}

bool TQV_BaseDevice::IsSameDevice(const TQV_BaseDevice* other) const {
  return other == this;
}

QV_Result TQV_BaseDevice::SimulateDataLoss() {
  return QV_DLL_internalError;
}

bool TQV_BaseDevice::NVSAnswerMayCome(std::string_view command) {
  // The command kind is tested first, so the item is taken only from a command known to be an NVS
  // read. The wait limit is virtual, so a transport can replace the 5000 ms default.
  return IsReadNVSCmd(command) &&
         nvs_reads_.AnswerMayCome(NVSCommandItem(command), GetTickMs(), NVSAnswerWaitMs());
}

bool TQV_BaseDevice::WaitReceiveEvent() {
  return receive_event_->WaitFor(read_timeout_ms_.load()) == 0;
}

void TQV_BaseDevice::ToolsReadAll(std::string& out) {
  out.clear();
  // The count is taken once, so bytes arriving during the loop stay for the next call and a busy
  // writer cannot keep the loop running. With 600 bytes held, the pieces are 255, 255 and 90.
  uint32_t left = tools_buffer_->Count();
  std::string chunk;
  while (left > 0) {
    ToolsRead(chunk, std::min(left, kMaxReadCount));
    // An empty piece means the bytes counted above are no longer available, for instance because
    // another reader took them; without the break, left would not shrink and the loop would not
    // end.
    if (chunk.empty()) break;
    out += chunk;
    // ToolsRead is virtual, so the piece's size is capped at left; the unsigned subtraction then
    // cannot wrap around.
    left -= std::min<uint32_t>(left, static_cast<uint32_t>(chunk.size()));
  }
}

uint32_t TQV_BaseDevice::ReceiveCount() const {
  return receive_buffer_->Count();
}

bool TQV_BaseDevice::IsActive() const {
  // A closed device still counts as active while received bytes are unread, so the rest of a
  // stream can be drained after the close.
  return port_open_.load() || ReceiveCount() > 0;
}

bool TQV_BaseDevice::TakeBufferCleared() {
  return receive_buffer_->TakeBufferCleared();
}

// ---- Waiting ---------------------------------------------------------------------------------

void TQV_BaseDevice::WaitSleep(uint32_t ms) {
  SleepUntilElapsed(GetTickUs(), ms, kWaitSleepStepMs);
  Log(logger_id_, fmt::format("TQV_BaseDevice.WaitSleep({}) finished", ms));
}

// Time since the delay was set counts: a delay of 50 ms set 20 ms ago sleeps about 30 ms. The
// delay is not cleared, so afterwards GetDelayNextCmdMs still returns 1 for a Coldfire peer.
void TQV_BaseDevice::WaitDelayNextCmd() {
  int32_t delay = 0;
  uint64_t start = 0;
  {
    std::lock_guard lock(pacing_mutex_);
    delay = delay_next_cmd_ms_;
    start = delay_start_us_;
  }
  if (delay <= 0) return;
  // One sleep for the rest: every step's wake-up comes late by a little.
  SleepUntilElapsed(start, static_cast<uint64_t>(delay), static_cast<uint64_t>(delay));
  Log(logger_id_, fmt::format("TQV_BaseDevice.WaitDelayNextCmd({}) finished", delay));
}

// ---- Tools mode ------------------------------------------------------------------------------

void TQV_BaseDevice::ContextTool(bool on) {
  const bool old = tools_mode_.load();
  if (old == on) return;
  Log(logger_id_,
      fmt::format("TQV_BaseDevice.ContextTool: old={}, new={}", BoolText(old), BoolText(on)));
  // Remembered before the close, which changes the open state; a port that was closed must not be
  // opened by a mode switch.
  const bool was_open = port_open_.load();
  // Set before ClosePort so that the transport's close can already see it. It is not reset here.
  if (device_type_ == QV_Remote) forced_close_.store(true);
  ClosePort();
  // The mode changes between close and reopen, so one connection does not run in both modes. It
  // stays changed even when the reopen fails.
  tools_mode_.store(on);
  read_position_.store(0);
  if (was_open) {
    std::string error_text;
    OpenPort(error_text);
  }
}

// ---- Last error ------------------------------------------------------------------------------

void TQV_BaseDevice::ClearLastError() {
  {
    std::lock_guard lock(string_mutex_);
    last_error_ = TQV_LastError{};
  }
  // Called after the lock is released: string_mutex_ is not recursive, so an override that asks
  // for LastError would otherwise deadlock.
  LastErrorCleared();
}

TQV_LastError TQV_BaseDevice::TakeLastError() {
  TQV_LastError taken;
  {
    std::lock_guard lock(string_mutex_);
    if (last_error_.Result == QV_No_Err) return taken;
    taken = std::exchange(last_error_, TQV_LastError{});
  }
  LastErrorCleared();
  return taken;
}

void TQV_BaseDevice::SetSystemError(uint32_t code, std::string_view text, std::string_view detail) {
  // Code 5 with text "Open" and detail "failed" is stored as "Open: (5)=failed".
  SetLastError(QV_System_Err, code, fmt::format("{}: ({})={}", text, code, detail));
}

void TQV_BaseDevice::SetOSError(uint32_t code, std::string_view text) {
  SetSystemError(code, text, std::system_category().message(static_cast<int>(code)));
}

void TQV_BaseDevice::SetLastError(QV_Result result, uint32_t code, std::string text) {
  std::lock_guard lock(string_mutex_);
  last_error_.Result = result;
  last_error_.Code = code;
  last_error_.Text = std::move(text);
}

void TQV_BaseDevice::SetLastError(QV_Result result, std::string text) {
  std::lock_guard lock(string_mutex_);
  last_error_.Result = result;
  last_error_.Text = std::move(text);
}

void TQV_BaseDevice::SetLastErrorResult(QV_Result result) {
  std::lock_guard lock(string_mutex_);
  last_error_.Result = result;
}

// Copies result, code and text under one lock. Separate calls of LastError, LastErrorCode and
// LastErrorText can mix two errors when another thread sets one in between.
TQV_LastError TQV_BaseDevice::GetLastError() const {
  std::lock_guard lock(string_mutex_);
  return last_error_;
}

QV_Result TQV_BaseDevice::LastError() const {
  std::lock_guard lock(string_mutex_);
  return last_error_.Result;
}

uint32_t TQV_BaseDevice::LastErrorCode() const {
  std::lock_guard lock(string_mutex_);
  return last_error_.Code;
}

std::string TQV_BaseDevice::LastErrorText() const {
  std::lock_guard lock(string_mutex_);
  return last_error_.Text;
}

// ---- Statistics and the recording stream -----------------------------------------------------

void TQV_BaseDevice::AddReceivedBytes(int64_t count) {
  std::lock_guard lock(statistics_mutex_);
  statistics_.AddReceived(count);
}

uint32_t TQV_BaseDevice::GetDeviceBufferAmount() const {
  std::lock_guard lock(statistics_mutex_);
  return statistics_.DeviceBufferAmount.Amount;
}

TQV_Statistics TQV_BaseDevice::Statistics() const {
  std::lock_guard lock(statistics_mutex_);
  return statistics_;
}

void TQV_BaseDevice::ClearStatistics() {
  std::lock_guard lock(statistics_mutex_);
  statistics_.Clear();
}

void TQV_BaseDevice::ClearDeviceBufferAmount() {
  std::lock_guard lock(statistics_mutex_);
  statistics_.DeviceBufferAmount.Clear();
}

void TQV_BaseDevice::UpdateRunningSince(int64_t ms) {
  bool stored = false;
  {
    std::lock_guard lock(statistics_mutex_);
    // Has to be tested before SetFirstCounter, which may replace the -1; only the call that finds
    // no counter yet is logged, though each call passes its value on.
    stored = statistics_.FirstDeviceCounter == -1;
    statistics_.SetFirstCounter(ms);
  }
  if (stored) Log(logger_id_, fmt::format("TQV_BaseDevice.UpdateRunningSince, ms={}", ms));
}

void TQV_BaseDevice::AddTransmitBufferOverflow() {
  int32_t count = 0;
  {
    std::lock_guard lock(statistics_mutex_);
    // The overflows are counted in the buffer statistic's ResetCount, which its ResetPeak also
    // raises and ClearDeviceBufferAmount sets back to 0. The new value is copied so that it can be
    // logged without the lock.
    count = ++statistics_.DeviceBufferAmount.ResetCount;
  }
  LogError(logger_id_, fmt::format("TQV_BaseDevice.AddTransmitBufferOverflow, Count={}", count));
}

void TQV_BaseDevice::SaveBinaryData(std::string_view /*bytes*/) {}

bool TQV_BaseDevice::StopSaveBinaryData() {
  return false;
}

// ---- Strings ---------------------------------------------------------------------------------

std::string TQV_BaseDevice::LastCommand() const {
  std::lock_guard lock(string_mutex_);
  return last_command_;
}

std::string TQV_BaseDevice::UsersText() const {
  std::lock_guard lock(string_mutex_);
  return users_text_;
}

std::string TQV_BaseDevice::FPGAVersion() const {
  std::lock_guard lock(string_mutex_);
  return fpga_version_;
}

std::string TQV_BaseDevice::DevicePath() const {
  std::lock_guard lock(string_mutex_);
  return device_path_;
}

void TQV_BaseDevice::StoreDevicePath(std::string path) {
  std::lock_guard lock(string_mutex_);
  device_path_ = std::move(path);
}

int32_t TQV_BaseDevice::ESPFirmwareMajor() const {
  std::lock_guard lock(string_mutex_);
  return esp_firmware_major_;
}

int32_t TQV_BaseDevice::ESPFirmwareMinor() const {
  std::lock_guard lock(string_mutex_);
  return esp_firmware_minor_;
}

// ---- Commands --------------------------------------------------------------------------------

std::string TQV_BaseDevice::CmdToLogText(std::string_view command) const {
  // The qv:: is needed: inside the class the plain name finds this one-parameter method, which
  // hides the namespace function with two.
  return qv::CmdToLogText(command, hide_cmd_params_.load());
}

}  // namespace qv
