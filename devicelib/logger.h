// Loggers addressed by integer ID. An ID that names no logger makes every call a no-op, so
// code may log before or without a configured logger.
//
// The registry is created on first use and shut down explicitly by LogShutdown() at the end
// of main, after every thread is joined; a call after shut-down does nothing.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "devicelib/date_time.h"

namespace qv {

enum TLogType : uint8_t {
  logUnlimited = 0,
  logOverwrite = 1,
  logCreateNew = 2,
};

constexpr uint32_t kDefaultLogSizeLimit = 20971520;
constexpr double kMinFreeDiskPercent = 10.0;
constexpr int kRecentLineCount = 1000;

struct TDiskSpace {
  int64_t Total = 0;
  int64_t Free = 0;
  std::string Error;
};

class TLogger;

// A device's loggers lie side by side: its own ID, then its stream log (ID + 1) and the debug
// log of its decoded reports (ID + 2). A device without a logger (a negative ID) has neither.
inline int StreamLoggerId(int id) {
  return id < 0 ? -1 : id + 1;
}
inline int DebugLoggerId(int id) {
  return id < 0 ? -1 : id + 2;
}

// -1 after shut-down.
int LogCreate();
// Valid until LogShutdown().
TLogger* LogGet(int id);

// Every entry is one line of plain text in the file (devicelib/one_line.h): CR, LF and tab
// become blanks; other control characters, U+2028, U+2029, bytes that are not valid UTF-8 and the
// backslash become escapes; valid UTF-8 stays. Each raw write is one such text of its own.
void Log(int id, std::string_view text);
void LogWarn(int id, std::string_view text);
void LogError(int id, std::string_view text);
// Error line, then "EXCEP: <type> <what>", then "ExceptAdr: <site>".
void LogException(int id, std::string_view text, const std::exception& e,
                  std::source_location where = std::source_location::current());

// An exception that gives its own class name, the one the system's texts show (the USB
// layer's "ELibUsb" and "EUSBError").
class TNamedException {
 public:
  virtual ~TNamedException() = default;
  virtual const char* ClassName() const = 0;
};
// The class name of an exception in "EXCEP: " lines and error texts: its own name when it gives
// one, else its demangled type name.
std::string ExceptionClassName(const std::exception& e);
void LogWriteRaw(int id, std::string_view bytes);
void LogEndLine(int id);
bool LogIsOpen(int id);

void LogOpen(int id, const std::string& file_name, bool error_log);
std::string LogOpenError(int id);
void LogSetType(int id, TLogType type, uint32_t limit);
void LogSetHeaderLines(int id, std::unique_ptr<std::vector<std::string>> lines);
// The header list, as a copy taken under the logger's lock; a line of it is changed through
// LogSetHeaderLine.
std::vector<std::string> LogGetObject(int id);
void LogSetHeaderLine(int id, size_t index, const std::string& line);
void LogSetExceptionLog(int id, bool on);
void LogSetFolder(int id, const std::string& folder);
std::string LogTypeToText(uint8_t type);

void GetDiskSpace(TDiskSpace& space, const std::string& file_name);
double DiskFreePercent(const std::string& file_name);

// Writes "LogUnit.finalization" to logger 0, destroys every logger and ends the registry.
void LogShutdown();

// Test hooks. nullptr restores the default.
using TDiskSpaceQuery = std::function<void(TDiskSpace&, const std::string& folder)>;
void SetDiskSpaceQuery(TDiskSpaceQuery query);

}  // namespace qv
