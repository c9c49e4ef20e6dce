/*
 * Connects the device classes with a library reached through a table of entry points that may be
 * unset, and translates its error codes into text and QV_Result values. TBQWLib ties a library id
 * to that table and enters itself under an integer handle in a locked registry, so that callers
 * holding only the handle can still ask for error text. TBQWDevice calls through its TBQWLib and
 * records each outcome in the device state. A missing entry point gives an error code or 0 instead
 * of a call.
 */
#include "devicelib/bqw_binding.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "devicelib/logger.h"

namespace qv {
namespace {

struct TBQWErrorEntry {
  int32_t code;
  const char* text;
  QV_Result result;
};

// Several library codes share QV_BQW_Error, so the result alone does not identify the code.
// EcCommandIgnored has an empty text here; SetError supplies the wording for it.
constexpr TBQWErrorEntry kBQWErrors[] = {
    {EcNoError, "EcNoError", QV_No_Err},
    {EcBufferTooSmall, "EcBufferTooSmall", QV_BQW_BufferToSmall},
    {EcBadFormat, "EcBadFormat", QV_Err_BadFormat},
    {EcLibIdNotFound, "EcLibIdNotFound", QV_BQW_LibIdNotFound},
    {EcLastError, "EcLastError", QV_BQW_LastError},
    {EcSystemError, "EcSystemError", QV_System_Err},
    {EcAlreadyConnected, "EcAlreadyConnected", QV_BQW_Error},
    {EcNotBQWDevice, "EcNotBQWDevice", QV_BQW_Error},
    {EcNotConnected, "EcNotConnected", QV_BQW_Error},
    {EcError, "EcError", QV_BQW_Error},
    {EcTimedOut, "EcTimedOut", QV_Err_RequestTimeout},
    {EcConnectionRefused, "EcConnectionRefused", QV_Err_ConnectFailed},
    {EcClosed, "EcClosed", QV_Err_Disconnected},
    {EcDataLoss, "EcDataLoss", QV_Err_DataTransferInterrupted},
    {EcCommandIgnored, "", QV_CmdIgnored},
};

const TBQWErrorEntry* FindBQWError(int32_t code) {
  for (const auto& entry : kBQWErrors) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// The buffer's characters up to the first NUL, all of them when there is none.
std::string CharBufferToString(const char* buffer, size_t size) {
  // The search stops at the buffer's size, so a text that fills it without a closing NUL is not
  // read past its end.
  const char* end = std::find(buffer, buffer + size, '\0');
  return std::string(buffer, end);
}

int32_t CallGetErrorText(const TBQWEntryPoints::TGetErrorText& entry, uint32_t lib_id,
                         char (&buffer)[kBQWErrorTextSize], std::string& text) {
  text.clear();
  if (!entry) return EcError;
  // Ends the buffer before the call, so that an entry which writes nothing yields an empty text
  // and not the one from an earlier call.
  buffer[0] = '\0';
  const int32_t code = entry(lib_id, buffer, static_cast<uint32_t>(kBQWErrorTextSize));
  text = CharBufferToString(buffer, kBQWErrorTextSize);
  return code;
}

// Live library objects by handle, so that an integer handle is looked up, never dereferenced.
struct TBQWLibRegistry {
  struct Entry {
    uint32_t lib_id;
    // Not owned: it points at the table the TBQWLib uses, so the entry must leave the registry
    // before that object is gone.
    const TBQWEntryPoints* entries;
  };
  std::mutex lock;
  std::unordered_map<TBQWHandle, Entry> libs;
  // Handles count upward and are not reused after an object is destroyed, so an old handle is not
  // found instead of reaching a newer object.
  TBQWHandle next = 1;
};

TBQWLibRegistry& LibRegistry() {
  static TBQWLibRegistry registry;
  return registry;
}

}  // namespace

std::string BQWErrorToText(int32_t code) {
  const TBQWErrorEntry* entry = FindBQWError(code);
  return entry != nullptr ? entry->text : "";
}

QV_Result BQWErrorToResult(int32_t code) {
  const TBQWErrorEntry* entry = FindBQWError(code);
  // A code missing from the table still becomes an error, never a success.
  return entry != nullptr ? entry->result : QV_BQW_Error;
}

std::string BQWDataToText(const TBQWData& data) {
  std::string text =
      fmt::format("{}, {}, {}, {}", data.Value1, data.Value2, data.RowCount, data.RowLength);
  // Without a positive row count and length there are no rows to print, only the four header
  // numbers.
  if (data.RowCount <= 0 || data.RowLength <= 0) return text;
  const int64_t length = data.RowLength;
  for (int64_t row = 0; row < data.RowCount; ++row) {
    const int64_t start = row * length;
    // The counts come from the record itself and may claim more than Rows holds, so output stops
    // at kBQWRowBytes, in the middle of a row if need be. Row length 16 puts row 2 at bytes 16 to
    // 31.
    if (start >= static_cast<int64_t>(kBQWRowBytes)) break;
    const int64_t end = std::min(start + length, static_cast<int64_t>(kBQWRowBytes));
    text += fmt::format(" ({}): ", row + 1);
    for (int64_t i = start; i < end; ++i) text += fmt::format("{:02X}", data.Rows[i]);
  }
  return text;
}

bool BQWDataRowLength16(const TBQWData& data) {
  return data.RowLength == 16;
}

TBQWEntryPoints& BQWEntryPoints() {
  static TBQWEntryPoints entries;
  return entries;
}

void BQWUnbind() {
  TBQWEntryPoints& e = BQWEntryPoints();
  e.GetErrorText = nullptr;
  e.GetLastErrorValue = nullptr;
  e.GetSystemErrorValue = nullptr;
  e.GetData = nullptr;
  e.Others.fill(nullptr);
  // Released last, after the entry points are cleared, so that none of them is left pointing into
  // a module that may be unloaded.
  e.Module.reset();
}

TBQWLib::TBQWLib(uint32_t lib_id, int32_t logger_id, const TBQWEntryPoints& entries)
    : lib_id_(lib_id), logger_id_(logger_id), entries_(entries) {
  TBQWLibRegistry& r = LibRegistry();
  std::lock_guard guard(r.lock);
  handle_ = r.next++;
  r.libs.emplace(handle_, TBQWLibRegistry::Entry{lib_id_, &entries_});
}

TBQWLib::~TBQWLib() {
  {
    TBQWLibRegistry& r = LibRegistry();
    std::lock_guard guard(r.lock);
    // Taken out under the lock, so that BQWGetErrorText either finds a live entry or none at all.
    r.libs.erase(handle_);
  }
  Log(logger_id_, fmt::format("TBQWLib.Destroy lib_id={}", lib_id_));
}

int32_t TBQWLib::GetErrorText(std::string& text) {
  return CallGetErrorText(entries_.GetErrorText, lib_id_, error_text_, text);
}

uint32_t TBQWLib::GetLastErrorValue() const {
  return entries_.GetLastErrorValue ? entries_.GetLastErrorValue(lib_id_) : 0;
}

uint32_t TBQWLib::GetSystemErrorValue() const {
  return entries_.GetSystemErrorValue ? entries_.GetSystemErrorValue(lib_id_) : 0;
}

int32_t TBQWLib::GetData(TBQWData& data) {
  if (!entries_.GetData) return EcError;
  // The library fills a zeroed local record, and the caller's data changes only on success. The
  // log line shows the record on failure too.
  TBQWData record{};
  const int32_t code = entries_.GetData(lib_id_, &record);
  Log(logger_id_, "TBQWLib.GetData=" + BQWDataToText(record));
  if (code == EcNoError) data = record;
  return code;
}

int32_t BQWGetErrorText(TBQWHandle handle, std::string& text) {
  text.clear();
  uint32_t lib_id = 0;
  TBQWEntryPoints::TGetErrorText entry;
  {
    TBQWLibRegistry& r = LibRegistry();
    std::lock_guard guard(r.lock);
    const auto it = r.libs.find(handle);
    if (it == r.libs.end()) return EcLibIdNotFound;
    // Id and entry point are copied while the lock is held, so nothing in the registry is used
    // after it is released.
    lib_id = it->second.lib_id;
    entry = it->second.entries->GetErrorText;
  }
  // Called outside the lock with a buffer of its own.
  char buffer[kBQWErrorTextSize];
  return CallGetErrorText(entry, lib_id, buffer, text);
}

// Records the outcome of a library call in the device state, with success clearing the last error.
// The error text is fetched right away, before another call to the library can replace it.
void TBQWDevice::SetError(int32_t code) {
  if (code == EcNoError) {
    state_.ClearLastError();
    return;
  }
  std::string text;
  int32_t text_code = EcNoError;
  if (code == EcCommandIgnored) {
    text = "Command ignored";
  } else {
    text_code = lib_.GetErrorText(text);
  }
  const std::string name = state_.DeviceName();
  const int32_t logger = state_.DeviceLoggerID();
  Log(logger, name + ".SetError(" + BQWErrorToText(code) + ") Text=" + text);
  // A failure to get the text is only logged; the original code is still recorded below.
  if (text_code != EcNoError) {
    LogError(logger, name + ".SetError: GetErrorText failed " + BQWErrorToText(text_code));
  }
  uint32_t sub_code = 0;
  // Each extra value is asked for only with the code it belongs to. The system error goes into the
  // state as sub code, while last_error_value_ keeps its old value for other codes.
  if (code == EcSystemError) sub_code = lib_.GetSystemErrorValue();
  if (code == EcLastError) last_error_value_ = lib_.GetLastErrorValue();
  state_.SetLastError(BQWErrorToResult(code), sub_code, text);
}

QV_Result TBQWDevice::GetData(TBQWData& data) {
  try {
    const int32_t code = lib_.GetData(data);
    SetError(code);
    // Read back after SetError, so the caller gets what the device state now holds.
    const QV_Result result = state_.GetLastError();
    if (code == EcNoError) {
      // Updated only on success, so a failed call keeps the row count of the last good record.
      row_count_ = data.RowCount;
      // A device without a logger has no stream logger either.
      const int32_t logger = state_.DeviceLoggerID();
      Log(StreamLoggerId(logger), BQWDataToText(data));
    }
    return result;
  } catch (const std::exception& e) {
    LogException(state_.DeviceLoggerID(), state_.DeviceName() + ".GetData failed", e);
    // The exception ends here as a result value; this path does not set the last error in the
    // device state.
    return QV_Err_Exception;
  }
}

}  // namespace qv
