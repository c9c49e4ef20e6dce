// Binding of the auxiliary access library through which devices of type 13 could be served.
//
// This program never loads that library: there is no file and no signature set to load it
// soundly, so every entry point stays empty. Each call checks its slot and returns EcError
// instead of calling through an empty one. A TBQWLib takes its entry table by injection, so
// a table of fakes can stand in for the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "devicelib/types.h"

namespace qv {

// Error codes of the auxiliary library.
enum TBQWError : int32_t {
  EcNoError = 0,
  EcBufferTooSmall = 1,
  EcBadFormat = 2,
  EcLibIdNotFound = 3,
  EcLastError = 4,
  EcSystemError = 5,
  EcAlreadyConnected = 6,
  EcNotBQWDevice = 7,
  EcNotConnected = 8,
  EcError = 9,
  EcTimedOut = 10,
  EcConnectionRefused = 11,
  EcClosed = 12,
  EcDataLoss = 13,
  EcCommandIgnored = 20,
};

std::string BQWErrorToText(int32_t code);  // "" for 20 and unknown codes
QV_Result BQWErrorToResult(int32_t code);

inline constexpr size_t kBQWRowBytes = 64;

// One data block as the library's data fetch fills it.
struct TBQWData {
  uint64_t Value1;
  uint64_t Value2;
  int32_t RowCount;
  int32_t RowLength;  // bytes per row
  uint8_t Rows[kBQWRowBytes];
};
static_assert(std::is_standard_layout_v<TBQWData> && std::is_trivially_copyable_v<TBQWData>);
static_assert(sizeof(TBQWData) == 88);
static_assert(offsetof(TBQWData, Value1) == 0 && offsetof(TBQWData, Value2) == 8 &&
              offsetof(TBQWData, RowCount) == 16 && offsetof(TBQWData, RowLength) == 20 &&
              offsetof(TBQWData, Rows) == 24);

// The rows shown are cut to the 64 bytes held, whatever count and length claim.
std::string BQWDataToText(const TBQWData& data);
bool BQWDataRowLength16(const TBQWData& data);

inline constexpr size_t kBQWErrorTextSize = 1024;

// The library's 21 entry points. The four this program calls are typed; an empty slot is
// never called.
struct TBQWEntryPoints {
  using TGetErrorText = std::function<int32_t(uint32_t lib_id, char* buffer, uint32_t size)>;
  using TGetValue = std::function<uint32_t(uint32_t lib_id)>;
  using TGetData = std::function<int32_t(uint32_t lib_id, TBQWData* data)>;
  using TUntyped = void (*)();

  static constexpr size_t kSlotCount = 21;

  TGetErrorText GetErrorText;
  TGetValue GetLastErrorValue;
  TGetValue GetSystemErrorValue;
  TGetData GetData;
  // Entry points this program does not call.
  std::array<TUntyped, kSlotCount - 4> Others{};

  // The loaded library; resetting it unloads the library. Empty in this program.
  std::shared_ptr<void> Module;
};

// The program's binding, empty unless something fills it.
TBQWEntryPoints& BQWEntryPoints();
// Empties every slot and unloads the library when it is loaded (program end).
void BQWUnbind();

// Integer handle of a TBQWLib; never a pointer. 0 names no library object.
using TBQWHandle = uint64_t;

class TBQWLib {
 public:
  // The entry table must outlive the object.
  TBQWLib(uint32_t lib_id, int32_t logger_id, const TBQWEntryPoints& entries = BQWEntryPoints());
  ~TBQWLib();
  TBQWLib(const TBQWLib&) = delete;
  TBQWLib& operator=(const TBQWLib&) = delete;

  uint32_t LibID() const { return lib_id_; }
  int32_t LoggerID() const { return logger_id_; }
  TBQWHandle Handle() const { return handle_; }

  int32_t GetErrorText(std::string& text);
  uint32_t GetLastErrorValue() const;  // 0 without the entry point
  uint32_t GetSystemErrorValue() const;
  // data changes only when the library returns EcNoError.
  int32_t GetData(TBQWData& data);

 private:
  uint32_t lib_id_;
  int32_t logger_id_;
  char error_text_[kBQWErrorTextSize] = {};
  const TBQWEntryPoints& entries_;
  TBQWHandle handle_;
};

// The library object behind handle is looked up among the live ones; an unknown handle gives
// EcLibIdNotFound and an empty text.
int32_t BQWGetErrorText(TBQWHandle handle, std::string& text);

// What a device served by the library needs of its base device: its name and logger for the
// log lines, and its last error (result, sub-code and text are set together).
class TBQWDeviceState {
 public:
  virtual std::string DeviceName() const = 0;
  virtual int32_t DeviceLoggerID() const = 0;  // its stream logger is the next one
  virtual void ClearLastError() = 0;
  virtual void SetLastError(QV_Result result, uint32_t code, const std::string& text) = 0;
  virtual QV_Result GetLastError() const = 0;

 protected:
  ~TBQWDeviceState() = default;
};

// What the typed report reader calls on a device served by the library.
class TBQWDataSource {
 public:
  virtual QV_Result GetData(TBQWData& data) = 0;

 protected:
  ~TBQWDataSource() = default;
};

// The error setter and data fetch of a device served by the library.
class TBQWDevice : public TBQWDataSource {
 public:
  // Both must outlive the object.
  TBQWDevice(TBQWDeviceState& state, TBQWLib& lib) : state_(state), lib_(lib) {}

  void SetError(int32_t code);
  QV_Result GetData(TBQWData& data) override;

  int32_t RowCount() const { return row_count_; }
  uint32_t LastErrorValue() const { return last_error_value_; }  // kept after EcLastError

 private:
  TBQWDeviceState& state_;
  TBQWLib& lib_;
  int32_t row_count_ = 0;
  uint32_t last_error_value_ = 0;
};

}  // namespace qv
