#include "devicelib/logger.h"

#include <cxxabi.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "devicelib/log_file.h"
#include "devicelib/never_destroyed.h"
#include "devicelib/one_line.h"
#include "devicelib/sys_thread.h"
#include "devicelib/text_utils.h"

namespace qv {
namespace {

constexpr size_t kPrefixWidth = 30;
constexpr size_t kThreadColumn = 13;
// Error-log files rotate after more than half an hour (1/48 day).
constexpr uint64_t kErrorLogTimeLimitMs = 30 * 60 * 1000;
constexpr char kErrorLogTimeLimitText[] = "half an hour";
constexpr char kStars[] = "*********************************************************";
static_assert(sizeof(kStars) == 58);
constexpr char kCRLF[] = "\r\n";
// Upper bound of "_N" suffixes tried for one time-stamped name.
constexpr int kMaxNameSuffix = 100000;

constexpr int64_t kMsPerDay = 86400000;

// The time of a line: a key that is equal for two times exactly when they agree down to the
// millisecond, and the milliseconds of its day.
struct TLineTime {
  int64_t key;
  int64_t ms_of_day;
};

TLineTime LineTime(TDateTime now) {
  if (now >= 0 && now < 1e7) {  // every date the clock gives; spares the calendar per line
    const int64_t ms = std::llround(now * static_cast<double>(kMsPerDay));
    return {ms, ms % kMsPerDay};
  }
  const TDateTimeParts p = DecodeDateTime(now);
  const int64_t ms_of_day =
      ((int64_t{p.Hour} * 60 + p.Minute) * 60 + p.Second) * 1000 + p.MilliSecond;
  // Negative, apart from every key of the common case.
  const int64_t day = (int64_t{p.Year} * 13 + p.Month) * 32 + p.Day;
  return {-1 - (day * kMsPerDay + ms_of_day), ms_of_day};
}

// An entry's text stays one line of the file whatever it holds: a board's message or a child's
// output could otherwise start lines of their own, forged time columns included, act on the
// terminal that shows the file, or make grep call the file binary.
void AppendOneLine(std::string_view text, std::string& out) {
  qv::AppendOneLine(text, TOneLineForm::Log, out);
}

void PutDigits(char* at, int value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

std::string DemangledTypeName(const std::exception& e) {
  const char* raw = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(raw, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(raw);
}

std::string SiteText(const std::source_location& where) {
  const char* file = where.file_name();
  if (where.line() == 0 || file == nullptr || *file == '\0') return "unknown";
  std::string text = file;
  text += ':';
  text += std::to_string(where.line());
  const char* function = where.function_name();
  if (function != nullptr && *function != '\0') {
    text += ' ';
    text += function;
  }
  return text;
}

std::string FolderOf(const std::string& file_name) {
  const size_t slash = file_name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file_name.substr(0, slash);
}

// Position of the extension's dot in the file-name part of a path, or the end.
size_t ExtensionPos(const std::string& name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name.size();
  return dot;
}

struct TDiskQueryHook {
  std::mutex mutex;
  TDiskSpaceQuery query;
};

void StatvfsQuery(TDiskSpace& space, const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "statvfs " + folder);
  }
  space.Total = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
  // What an unprivileged user may still fill, not the root reserve.
  space.Free = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

}  // namespace

std::string ExceptionClassName(const std::exception& e) {
  if (const auto* named = dynamic_cast<const TNamedException*>(&e)) return named->ClassName();
  return DemangledTypeName(e);
}

class TLogger {
 public:
  explicit TLogger(int id) : id_(id), recent_(kRecentLineCount) {}
  ~TLogger();
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  void Line(std::string_view prefix, std::string_view text, bool is_error);
  void Exception(std::string_view text, const std::exception& e, const std::source_location& where);
  void WriteRawLine(std::string_view bytes);
  void EndLine();
  bool IsOpen();
  void Open(const std::string& name, bool error_log);
  std::string OpenError();
  void SetType(TLogType type, uint32_t limit);
  void SetHeaderLines(std::unique_ptr<std::vector<std::string>> lines);
  std::vector<std::string> HeaderLines();
  void SetHeaderLine(size_t index, const std::string& line);
  void SetExceptionLog(bool on);
  void SetFolder(const std::string& folder);

 private:
  // Everything below runs with mutex_ held.
  void WriteLineLocked(std::string_view prefix, std::string_view text, bool is_error);
  void SetFileName(const std::string& name);
  bool OpenFile();
  bool OpenFileSteps();
  void CloseFile();
  std::string MakeFileName(const std::string& name);
  std::string ReserveFileName(const std::string& name, bool& reserved);
  void CheckLimits();
  void FormatLine(std::string_view prefix, std::string_view text, bool crlf, std::string& out);
  void WriteRaw(std::string_view bytes, bool line_complete);
  void WriteFormatted(std::string_view text);
  void AddRecentLine(std::string_view prefix, std::string_view text);
  void ClearLastLine();

  const int id_;
  std::recursive_mutex mutex_;
  TLogFile file_;
  // Set while a limit test runs, and while opening or closing lines are written: a rotation
  // started from inside an open or a close would close the file being set up.
  bool in_limits_ = false;
  std::string requested_name_;
  std::string actual_name_;
  // A file created for the next rotation, so that the "Continue in" line names it exactly.
  std::string reserved_name_;
  bool nothing_written_ = false;
  uint64_t last_thread_ = 0;
  int64_t last_time_ = INT64_MIN;
  bool raw_line_open_ = false;
  TDateTime open_time_ = 0;
  bool error_log_ = false;
  std::string open_error_;
  bool file_error_ = false;
  std::string previous_name_;
  bool previous_error_ = false;
  std::unique_ptr<std::vector<std::string>> header_lines_;
  uint32_t limit_ = 0;
  TLogType type_ = logUnlimited;
  bool settings_changed_ = false;
  std::vector<std::string> recent_;
  size_t recent_pos_ = 0;
  bool recent_wrapped_ = false;
  bool exception_log_ = false;
  std::string folder_;
  std::string line_buf_;
};

TLogger::~TLogger() {
  std::lock_guard lock(mutex_);
  try {
    WriteLineLocked("", "TLogger.Destroy(" + std::to_string(id_) + ")", false);
    SetFileName("");
  } catch (const std::exception&) {
  }
  recent_.clear();
  header_lines_.reset();
}

void TLogger::Line(std::string_view prefix, std::string_view text, bool is_error) {
  std::lock_guard lock(mutex_);
  WriteLineLocked(prefix, text, is_error);
}

void TLogger::WriteLineLocked(std::string_view prefix, std::string_view text, bool is_error) {
  if (file_.IsOpen()) {
    // The flag belongs to the file the line goes into, even when this line ends that file.
    if (is_error) file_error_ = true;
    line_buf_.clear();
    if (raw_line_open_) line_buf_ += kCRLF;
    raw_line_open_ = false;
    FormatLine(prefix, text, true, line_buf_);
    WriteRaw(line_buf_, true);
  } else if (exception_log_) {
    AddRecentLine(prefix, text);
  }
}

void TLogger::Exception(std::string_view text, const std::exception& e,
                        const std::source_location& where) {
  std::lock_guard lock(mutex_);
  // One lock over all three lines keeps them together and last in the dump.
  WriteLineLocked("ERROR: ", text, true);
  WriteLineLocked("EXCEP: ", ExceptionClassName(e) + " " + e.what(), false);
  WriteLineLocked("ExceptAdr: ", SiteText(where), false);
  if (file_.IsOpen() || !exception_log_) return;

  const std::string name = folder_ + "ExceptionLog_" + std::to_string(id_) + "_" +
                           FormatDateTime("yyyymmdd_hhnnss.zzz", Now()) + ".txt";
  std::string dump;
  auto add = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      dump += recent_[i];
      dump += '\n';
    }
  };
  if (recent_wrapped_) add(recent_pos_, recent_.size());
  add(0, recent_pos_);
  WriteWholeFile(name, dump);  // a dump that cannot be written is given up
}

void TLogger::WriteRawLine(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!file_.IsOpen()) return;
  if (raw_line_open_) {
    line_buf_.clear();
    AppendOneLine(bytes, line_buf_);
    WriteRaw(line_buf_, false);
    return;
  }
  line_buf_.clear();
  FormatLine("", bytes, false, line_buf_);
  raw_line_open_ = true;
  WriteRaw(line_buf_, false);
}

void TLogger::EndLine() {
  std::lock_guard lock(mutex_);
  if (!file_.IsOpen() || !raw_line_open_) return;
  raw_line_open_ = false;
  WriteRaw(kCRLF, true);
}

bool TLogger::IsOpen() {
  std::lock_guard lock(mutex_);
  return file_.IsOpen();
}

void TLogger::Open(const std::string& name, bool error_log) {
  std::lock_guard lock(mutex_);
  if (!name.empty()) error_log_ = error_log;
  SetFileName(name);
}

std::string TLogger::OpenError() {
  std::lock_guard lock(mutex_);
  return open_error_;
}

void TLogger::SetType(TLogType type, uint32_t limit) {
  std::lock_guard lock(mutex_);
  if (type == logUnlimited) {
    limit = 0;
  } else if (limit == 0) {
    limit = kDefaultLogSizeLimit;
  }
  if (type != type_ || limit != limit_) settings_changed_ = true;
  type_ = type;
  limit_ = limit;
}

void TLogger::SetHeaderLines(std::unique_ptr<std::vector<std::string>> lines) {
  std::lock_guard lock(mutex_);
  header_lines_ = std::move(lines);
}

std::vector<std::string> TLogger::HeaderLines() {
  std::lock_guard lock(mutex_);
  return header_lines_ ? *header_lines_ : std::vector<std::string>{};
}

void TLogger::SetHeaderLine(size_t index, const std::string& line) {
  std::lock_guard lock(mutex_);
  if (header_lines_ && index < header_lines_->size()) (*header_lines_)[index] = line;
}

void TLogger::SetExceptionLog(bool on) {
  std::lock_guard lock(mutex_);
  exception_log_ = on;
}

void TLogger::SetFolder(const std::string& folder) {
  std::string bare = folder;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  if (!bare.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(bare, ec);  // a missing folder shows when a dump fails
  }
  std::lock_guard lock(mutex_);
  folder_ = bare.empty() || bare.back() == '/' ? bare : bare + "/";
}

void TLogger::SetFileName(const std::string& name) {
  if (name == requested_name_ && !settings_changed_) {
    // Nothing to do, so nothing failed: a close after a refused open must not repeat its error.
    open_error_.clear();
    return;
  }
  const bool was_open = file_.IsOpen();
  const bool nothing_written = nothing_written_;
  const bool closed_error = file_error_;
  const std::string closed_name = actual_name_;
  CloseFile();
  requested_name_ = name;
  if (OpenFile()) settings_changed_ = false;
  if (!name.empty()) return;

  // A close: drop what error-log mode does not keep and files holding only opening lines.
  if (error_log_ && !previous_name_.empty() && !previous_error_) {
    RemoveFile(previous_name_);
    previous_name_.clear();
  }
  if (!was_open) return;
  if (error_log_ && !closed_error) {
    RemoveFile(closed_name);
    actual_name_.clear();
  } else if (nothing_written) {
    RemoveFile(closed_name);
  }
}

bool TLogger::OpenFile() {
  open_error_.clear();
  const std::string reserved = std::exchange(reserved_name_, std::string());
  if (requested_name_.empty()) {
    RemoveFile(reserved);
    return true;
  }
  const double free_percent = DiskFreePercent(requested_name_);
  bool ok = false;
  if (free_percent < kMinFreeDiskPercent) {
    open_error_ = "Insufficient free disk space (" + PercentToText(free_percent) +
                  "), Logfile not created: " + requested_name_;
    RemoveFile(reserved);
  } else {
    bool created = !reserved.empty();
    try {
      actual_name_ = created ? reserved : ReserveFileName(MakeFileName(requested_name_), created);
      ok = OpenFileSteps();
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) {
      open_error_ = "Logfile not created: " + actual_name_;
      file_.Close();
      if (created) RemoveFile(actual_name_);
    }
  }
  if (!ok) {
    requested_name_.clear();
    actual_name_.clear();
  }
  return ok;
}

bool TLogger::OpenFileSteps() {
  if (!file_.Open(actual_name_)) return false;
  file_error_ = false;
  open_time_ = Now();
  ClearLastLine();
  raw_line_open_ = false;

  const bool saved = std::exchange(in_limits_, true);
  WriteFormatted(DateTimeToStr(Now()) + " Log file opened: " + actual_name_);
  WriteFormatted("ID=" + std::to_string(id_) + ", SizeLimit=" + std::to_string(limit_) +
                 ", Type=" + LogTypeToText(type_) + ", errorLog=" + BoolText(error_log_));
  if (header_lines_) {
    for (const std::string& line : *header_lines_) WriteFormatted(line);
  }
  in_limits_ = saved;
  nothing_written_ = true;
  // A write error drops the file: an open whose opening lines did not get written failed.
  return file_.IsOpen();
}

void TLogger::CloseFile() {
  if (file_.IsOpen()) {
    const std::string closed = "Log file closed, " + DateTimeToStr(Now());
    std::string block;
    if (raw_line_open_ || type_ == logOverwrite) block += kCRLF;
    raw_line_open_ = false;
    if (type_ == logOverwrite) {
      // The frame marks where the newest data ends in a file that restarts at its beginning.
      block.append(kStars).append(kCRLF).append(kStars).append(kCRLF);
      FormatLine("", closed, true, block);
      block.append(kStars).append(kCRLF).append(kStars).append(kCRLF);
    } else {
      FormatLine("", closed, true, block);
    }
    const bool saved = std::exchange(in_limits_, true);
    WriteRaw(block, true);
    in_limits_ = saved;
  }
  file_.Close();
  ClearLastLine();
  raw_line_open_ = false;
}

std::string TLogger::MakeFileName(const std::string& name) {
  if (type_ != logCreateNew) return name;
  const size_t ext = ExtensionPos(name);
  return name.substr(0, ext) + "_" + FormatDateTime("yyyymmdd_hhnnss", Now()) + name.substr(ext);
}

// Two files opened within one second get the same time stamp; the later one must not empty
// the earlier, so it gets the first free "_N" before the extension.
std::string TLogger::ReserveFileName(const std::string& name, bool& reserved) {
  reserved = false;
  if (type_ != logCreateNew) return name;
  const size_t ext = ExtensionPos(name);
  std::string candidate = name;
  for (int n = 1; n <= kMaxNameSuffix; ++n) {
    const TCreateResult result = CreateNewFile(candidate);
    reserved = result == TCreateResult::Created;
    if (result != TCreateResult::Exists) return candidate;  // a failure shows at the open
    candidate = name.substr(0, ext) + "_" + std::to_string(n) + name.substr(ext);
  }
  return candidate;
}

void TLogger::CheckLimits() {
  if (in_limits_ || !file_.IsOpen()) return;
  const TDateTime now = Now();
  const bool time_reached = error_log_ && type_ != logOverwrite && now > open_time_ &&
                            MsBetween(open_time_, now) > kErrorLogTimeLimitMs;
  const bool size_reached = type_ != logUnlimited && file_.Position() >= limit_;
  if (!time_reached && !size_reached) return;

  in_limits_ = true;
  if (size_reached) {
    WriteFormatted("LogSizeLimit (" + std::to_string(limit_) + ") reached " + DateTimeToStr(now));
  } else {
    WriteFormatted(std::string("LogTimeLimit (") + kErrorLogTimeLimitText + ") reached " +
                   DateTimeToStr(now));
  }

  if (type_ == logOverwrite) {
    if (file_.IsOpen() && !file_.Restart()) file_.Close();
    ClearLastLine();
    WriteFormatted("Log file overwritten: " + actual_name_ + ", " + DateTimeToStr(now));
    in_limits_ = false;
    return;
  }

  bool reserved = false;
  const std::string next = ReserveFileName(MakeFileName(requested_name_), reserved);
  WriteFormatted("Continue in next Log file: " + next);
  if (time_reached) {
    if (!previous_name_.empty()) {
      if (file_error_ || previous_error_) {
        WriteFormatted("keep Previous logfile: " + previous_name_ + " ErrorOccurred: actual=" +
                       BoolText(file_error_) + " Previous=" + BoolText(previous_error_));
      } else if (RemoveFile(previous_name_)) {
        WriteFormatted("Previous logfile deleted: " + previous_name_);
      } else {
        WriteFormatted("Previous logfile delete failed: " + previous_name_);
      }
    }
    previous_name_ = actual_name_;
    previous_error_ = file_error_;
  }
  const std::string requested = requested_name_;
  SetFileName("");
  if (reserved) reserved_name_ = next;
  SetFileName(requested);
  in_limits_ = false;
}

void TLogger::FormatLine(std::string_view prefix, std::string_view text, bool crlf,
                         std::string& out) {
  const TLineTime t = LineTime(Now());
  const uint64_t thread = CurrentThreadNumber();
  const size_t start = out.size();
  out.append(kPrefixWidth, ' ');
  char* p = out.data() + start;
  if (t.key != last_time_) {
    const int ms = static_cast<int>(t.ms_of_day);
    PutDigits(p, ms / 3600000, 2);
    p[2] = ':';
    PutDigits(p + 3, ms / 60000 % 60, 2);
    p[5] = ':';
    PutDigits(p + 6, ms / 1000 % 60, 2);
    p[8] = '.';
    PutDigits(p + 9, ms % 1000, 3);
  }
  if (thread != last_thread_) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) p[kThreadColumn + i] = kHex[(thread >> (60 - 4 * i)) & 0xF];
  }
  last_time_ = t.key;
  last_thread_ = thread;
  out.append(prefix);
  AppendOneLine(text, out);
  if (crlf) out.append(kCRLF);
}

void TLogger::WriteRaw(std::string_view bytes, bool line_complete) {
  if (!file_.IsOpen()) return;
  if (!file_.Write(bytes)) {
    // Without a working file the logger carries on as if none were open.
    file_.Close();
    return;
  }
  nothing_written_ = false;
  if (line_complete) CheckLimits();
}

void TLogger::WriteFormatted(std::string_view text) {
  std::string line;
  FormatLine("", text, true, line);
  WriteRaw(line, true);
}

void TLogger::AddRecentLine(std::string_view prefix, std::string_view text) {
  std::string& slot = recent_[recent_pos_];
  slot.clear();
  FormatLine(prefix, text, false, slot);
  if (++recent_pos_ == recent_.size()) {
    recent_pos_ = 0;
    recent_wrapped_ = true;
  }
}

void TLogger::ClearLastLine() {
  last_thread_ = 0;
  last_time_ = INT64_MIN;
}

namespace {

// The registry is never destroyed: static destructors of other files may still log while
// the program exits, and must then find a live lock and an empty list instead of freed
// memory. LogShutdown() frees the loggers themselves, which closes their files.
struct TLogRegistry {
  std::mutex mutex;
  std::vector<std::unique_ptr<TLogger>> loggers;
  bool shut_down = false;
};

TLogRegistry& Registry() {
  return NeverDestroyed<TLogRegistry>();
}

TLogger* Find(int id) {
  TLogRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  if (r.shut_down || id < 0 || static_cast<size_t>(id) >= r.loggers.size()) return nullptr;
  return r.loggers[static_cast<size_t>(id)].get();
}

// Logging never throws into its caller; a line that cannot be built (out of memory) is lost.
template <class F>
void WithLogger(int id, F&& f) {
  try {
    if (TLogger* logger = Find(id)) f(*logger);
  } catch (const std::exception&) {
  }
}

}  // namespace

int LogCreate() {
  TLogRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  if (r.shut_down) return -1;
  const int id = static_cast<int>(r.loggers.size());
  r.loggers.push_back(std::make_unique<TLogger>(id));
  return id;
}

TLogger* LogGet(int id) {
  return Find(id);
}

void Log(int id, std::string_view text) {
  WithLogger(id, [&](TLogger& l) { l.Line("", text, false); });
}

void LogWarn(int id, std::string_view text) {
  WithLogger(id, [&](TLogger& l) { l.Line("WARN:  ", text, false); });
}

void LogError(int id, std::string_view text) {
  WithLogger(id, [&](TLogger& l) { l.Line("ERROR: ", text, true); });
}

void LogException(int id, std::string_view text, const std::exception& e,
                  std::source_location where) {
  WithLogger(id, [&](TLogger& l) { l.Exception(text, e, where); });
}

void LogWriteRaw(int id, std::string_view bytes) {
  WithLogger(id, [&](TLogger& l) { l.WriteRawLine(bytes); });
}

void LogEndLine(int id) {
  WithLogger(id, [&](TLogger& l) { l.EndLine(); });
}

bool LogIsOpen(int id) {
  bool open = false;
  WithLogger(id, [&](TLogger& l) { open = l.IsOpen(); });
  return open;
}

void LogOpen(int id, const std::string& file_name, bool error_log) {
  WithLogger(id, [&](TLogger& l) { l.Open(file_name, error_log); });
}

std::string LogOpenError(int id) {
  std::string text;
  WithLogger(id, [&](TLogger& l) { text = l.OpenError(); });
  return text;
}

void LogSetType(int id, TLogType type, uint32_t limit) {
  WithLogger(id, [&](TLogger& l) { l.SetType(type, limit); });
}

void LogSetHeaderLines(int id, std::unique_ptr<std::vector<std::string>> lines) {
  WithLogger(id, [&](TLogger& l) { l.SetHeaderLines(std::move(lines)); });
}

std::vector<std::string> LogGetObject(int id) {
  std::vector<std::string> lines;
  WithLogger(id, [&](TLogger& l) { lines = l.HeaderLines(); });
  return lines;
}

void LogSetHeaderLine(int id, size_t index, const std::string& line) {
  WithLogger(id, [&](TLogger& l) { l.SetHeaderLine(index, line); });
}

void LogSetExceptionLog(int id, bool on) {
  WithLogger(id, [&](TLogger& l) { l.SetExceptionLog(on); });
}

void LogSetFolder(int id, const std::string& folder) {
  WithLogger(id, [&](TLogger& l) { l.SetFolder(folder); });
}

std::string LogTypeToText(uint8_t type) {
  switch (type) {
    case logUnlimited:
      return "logUnlimited";
    case logOverwrite:
      return "logOverwrite";
    case logCreateNew:
      return "logCreateNew";
    default:
      return std::to_string(type);
  }
}

void GetDiskSpace(TDiskSpace& space, const std::string& file_name) {
  space.Error.clear();
  space.Total = 0;
  space.Free = 0;
  TDiskSpaceQuery query;
  {
    TDiskQueryHook& hook = NeverDestroyed<TDiskQueryHook>();
    std::lock_guard lock(hook.mutex);
    query = hook.query;
  }
  try {
    const std::string folder = FolderOf(file_name);
    if (query) {
      query(space, folder);
    } else {
      StatvfsQuery(space, folder);
    }
  } catch (const std::exception& e) {
    space.Error = DemangledTypeName(e) + ": " + e.what();
  }
}

double DiskFreePercent(const std::string& file_name) {
  TDiskSpace space;
  GetDiskSpace(space, file_name);
  if (!space.Error.empty()) return 0;
  // A total of 0 gives NaN, which compares as enough free space.
  return static_cast<double>(space.Free) / static_cast<double>(space.Total) * 100.0;
}

void LogShutdown() {
  Log(0, "LogUnit.finalization");
  std::vector<std::unique_ptr<TLogger>> loggers;
  {
    TLogRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    if (r.shut_down) return;
    r.shut_down = true;
    loggers.swap(r.loggers);
  }
  for (auto& logger : loggers) logger.reset();
}

void SetDiskSpaceQuery(TDiskSpaceQuery query) {
  TDiskQueryHook& hook = NeverDestroyed<TDiskQueryHook>();
  std::lock_guard lock(hook.mutex);
  hook.query = std::move(query);
}

}  // namespace qv
