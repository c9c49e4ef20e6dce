#include "ui/app_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "devicelib/logger.h"
#include "devicelib/owned_fd.h"
#include "devicelib/text_utils.h"
#include "ui/settings_keys.h"

namespace qv {
namespace {

// A name as it may go into a log line: control bytes shown as \xNN.
std::string LoggedName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// '$' and 1..max_digits hex digits, as an unsigned bit pattern. (from_chars of an unsigned
// type takes digits only: no sign, no blank, no prefix.)
std::optional<uint64_t> ParseDollarHex(std::string_view text, size_t max_digits) {
  const std::string_view digits = text.substr(1);
  if (digits.empty() || digits.size() > max_digits) return std::nullopt;
  uint64_t value = 0;
  if (!ParseWhole(digits, value, 16)) return std::nullopt;
  return value;
}

// An optional sign and decimal digits within int64 range.
std::optional<int64_t> ParseSignedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  if (!ParseWhole(text, magnitude, 10)) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

// 0 for a regular file; the error for anything else, which the list neither reads nor replaces.
int NotRegularError(mode_t mode) {
  if (S_ISREG(mode)) return 0;
  return S_ISDIR(mode) ? EISDIR : TAppSettings::kNotRegularFile;
}

// Reads the whole file; errno on failure.
int ReadWholeFile(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The folder part of a path, with its '/'; empty for a bare name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

constexpr int kMaxLinkHops = 40;  // the kernel's own limit

// The file a chain of symbolic links ends at, so that a save replaces that file and the links
// stay links. A path that is no link (or not there yet) is its own target. Returns errno.
int ResolveLinks(const std::string& file_name, std::string& target) {
  std::string path = file_name;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      target = path;
      return 0;
    }
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) >= link.size()) return ENAMETOOLONG;
    link.resize(static_cast<size_t>(n));
    path = link.starts_with('/') ? link : FolderOf(path) + link;
  }
  return ELOOP;
}

// The temporary file's name takes at most this many bytes of the target's: a target name near
// the file system's limit (255 bytes) leaves room for the random part.
constexpr size_t kTemporaryStemBytes = 32;

// The start of the target's own name, cut at a character boundary (UTF-8), that the temporary
// file's name begins with.
std::string TemporaryStem(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string_view name =
      std::string_view(target).substr(slash == std::string::npos ? 0 : slash + 1);
  size_t cut = std::min(name.size(), kTemporaryStemBytes);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return FolderOf(target) + std::string(name.substr(0, cut));
}

// A new file beside target, named by the start of target's name, "." and six random letters.
// O_EXCL: an existing name, or a link planted under it, is never opened. Returns errno.
int CreateTemporary(const std::string& target, mode_t mode, std::string& temp, TOwnedFd& fd) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  const std::string stem = TemporaryStem(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = stem + ".";
    for (int i = 0; i < 6; ++i) temp += kLetters[pick(random)];
    fd.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.Valid()) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Whether this user may write the file, by its mode as the user reads it: a file made
// read-only is not replaced although its folder would let a rename do so. The kernel lets root
// write anything (and access() says so), so root counts as the kernel counts it for running a
// program: any write bit will do. Returns errno, 0 when writable.
int CheckWritable(const std::string& path, const struct stat& st) {
  if (::geteuid() != 0) {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
  }
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 ? 0 : EACCES;
}

// Gives the temporary file the old file's owner and group where they differ. Another user's
// file stays theirs or is not saved (errno). The user's own file keeps its group where the user
// may give it that group, else it takes the user's, as a file made anew would.
int KeepOwner(int fd, const struct stat& old) {
  struct stat made {};
  if (::fstat(fd, &made) != 0) return errno;
  if (made.st_uid == old.st_uid && made.st_gid == old.st_gid) return 0;
  if (::fchown(fd, old.st_uid, old.st_gid) == 0) return 0;
  return made.st_uid == old.st_uid ? 0 : errno;
}

// The file itself rewritten, where its folder refuses a new file. The new length is reserved
// first, so that a full disk fails the save before a byte of the old file changes; then the new
// bytes go over the old ones and the file is cut to their length.
int WriteInPlace(const std::string& target, std::string_view bytes, mode_t new_mode) {
  // Read and write: where the file system cannot reserve room itself, the C library's stand-in
  // reads the file's blocks to find the holes.
  TOwnedFd fd(::open(target.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, new_mode));
  if (!fd.Valid()) return errno;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return errno;
  if (const int error = NotRegularError(st.st_mode); error != 0) return error;
  const auto length = static_cast<off_t>(bytes.size());
  if (length > 0) {
    int error = 0;
    do {
      error = ::posix_fallocate(fd.Get(), 0, length);
    } while (error == EINTR);
    if (error != 0) {
      // Whatever the reserve added goes again; the old bytes were never touched.
      [[maybe_unused]] const int restored = ::ftruncate(fd.Get(), st.st_size);
      return error;
    }
  }
  int error = WriteAll(fd.Get(), bytes);
  if (error == 0 && ::ftruncate(fd.Get(), length) != 0) error = errno;
  if (error == 0 && ::fsync(fd.Get()) != 0) error = errno;
  if (error == 0 && ::close(fd.Release()) != 0) error = errno;
  return error;
}

// Replaces the content of the file the name leads to in one step: written in full into a
// temporary file of the target's folder, synced, then renamed over the target. A reader never
// sees half a file, and a failed write leaves the old file as it was. Only a regular file the
// user may write, or a missing one, is replaced. An existing file keeps its mode, a new one gets
// new_mode less the umask. Only where the folder refuses the temporary file for want of
// permission is the file written in place (in_place). Returns errno, 0 on success.
int ReplaceFile(const std::string& file_name, std::string_view bytes, mode_t new_mode,
                bool& in_place) {
  in_place = false;
  std::string target;
  if (const int error = ResolveLinks(file_name, target); error != 0) return error;
  struct stat st {};
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return errno;
  if (exists) {
    // A rename would put a regular file in place of a device or a FIFO.
    if (const int error = NotRegularError(st.st_mode); error != 0) return error;
    if (const int error = CheckWritable(target, st); error != 0) return error;
  }

  std::string temp;
  TOwnedFd fd;
  // Owner only until the old file's mode is copied over.
  if (const int error = CreateTemporary(target, exists ? S_IRUSR | S_IWUSR : new_mode, temp, fd);
      error != 0) {
    // Any other failure (a full disk among them) keeps the old file as it was.
    if (error != EACCES && error != EPERM) return error;
    in_place = true;
    return WriteInPlace(target, bytes, new_mode);
  }
  int error = 0;
  // The file stays its owner's and its group's, also after a save by root: made anew, it
  // would be root's, and its owner's next save would be refused. Where the owner cannot be kept
  // the save fails (before the mode, as a change of owner clears set-ID bits).
  if (exists) error = KeepOwner(fd.Get(), st);
  if (error == 0 && exists && ::fchmod(fd.Get(), st.st_mode & 07777) != 0) error = errno;
  if (error == 0) error = WriteAll(fd.Get(), bytes);
  if (error == 0 && ::fsync(fd.Get()) != 0) error = errno;
  if (error == 0 && ::close(fd.Release()) != 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    fd.Close();
    ::unlink(temp.c_str());
    return error;
  }
  // The rename itself reaches the disk with the folder; a failure here loses nothing written.
  const std::string folder = FolderOf(target);
  TOwnedFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) ::fsync(dir.Get());
  return 0;
}

}  // namespace

std::optional<int32_t> ParseSettingsInteger(std::string_view text) {
  if (!text.empty() && text[0] == '$') {
    const auto pattern = ParseDollarHex(text, 8);
    if (!pattern) return std::nullopt;
    return static_cast<int32_t>(static_cast<uint32_t>(*pattern));
  }
  const auto value = ParseSignedDecimal(text);
  if (!value || *value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*value);
}

std::optional<uint32_t> ParseSettingsDWord(std::string_view text) {
  if (!text.empty() && text[0] == '$') {
    const auto pattern = ParseDollarHex(text, 16);
    if (!pattern) return std::nullopt;
    return static_cast<uint32_t>(*pattern);
  }
  const auto value = ParseSignedDecimal(text);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(static_cast<uint64_t>(*value));
}

bool TAppSettings::LoadFromFile(const std::string& file_name, bool create_missing) {
  FFileName = file_name;
  FLastFileError = 0;
  FUnreadable = false;
  // Something other than a regular file is not opened at all: opening a device (a tty's DTR
  // line resets some boards) or a FIFO has effects of its own.
  struct stat named {};
  if (::stat(file_name.c_str(), &named) == 0) {
    if (const int error = NotRegularError(named.st_mode); error != 0) {
      FLastFileError = error;
      FUnreadable = true;
      return false;
    }
  }
  // Checked again once open, as the name may change meanwhile: without blocking (a FIFO would
  // wait for a writer) and without a controlling terminal (a tty must not become the program's).
  TOwnedFd fd(::open(file_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) {
    const int open_error = errno;
    if (open_error != ENOENT || !create_missing) {
      FLastFileError = open_error;
      // Something stands under the name: its content is unknown, not absent.
      struct stat st {};
      FUnreadable = open_error != ENOENT && ::lstat(file_name.c_str(), &st) == 0;
      return false;
    }
    TOwnedFd created(
        ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NewFileMode()));
    if (!created.Valid()) {
      FLastFileError = errno;
      return false;
    }
    FLines.clear();
    FIndex.clear();
    return true;
  }
  struct stat st {};
  int error = ::fstat(fd.Get(), &st) == 0 ? NotRegularError(st.st_mode) : errno;
  std::string text;
  if (error == 0) error = ReadWholeFile(fd.Get(), text);
  if (error != 0) {
    FLastFileError = error;
    FUnreadable = true;
    return false;
  }
  // A byte-order mark some editors put in front would become part of the first name.
  constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
  if (text.starts_with(kUtf8Bom)) text.erase(0, kUtf8Bom.size());
  FLines = SplitLines(text);
  Reindex();
  return true;
}

std::string TAppSettings::LastFileErrorText() const {
  return FLastFileError == kNotRegularFile ? "Not a regular file" : std::strerror(FLastFileError);
}

bool TAppSettings::Save() {
  WriteInteger(keys::INI_Version, INI_Version);
  if (FFileName.empty()) {
    FLastFileError = ENOENT;
    return false;
  }
  if (FUnreadable) {
    // The list never held what the file holds: written, it would replace all of it.
    LogWarn(FLogId, "TAppSettings.Save " + FFileName + ": not saved, the file could not be read");
    return false;
  }
  std::string text;
  for (const std::string& line : FLines) {
    text += line;
    text += '\n';
  }
  bool in_place = false;
  FLastFileError = ReplaceFile(FFileName, text, NewFileMode(), in_place);
  if (in_place) {
    LogWarn(FLogId, "TAppSettings.Save " + FFileName + ": no temporary file beside it, " +
                        (FLastFileError == 0 ? "written in place" : "writing in place failed"));
  }
  return FLastFileError == 0;
}

mode_t TAppSettings::NewFileMode() const {
  return FAccess == TNewFileAccess::OwnerOnly
             ? S_IRUSR | S_IWUSR
             : S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
}

bool TAppSettings::SaveAs(const std::string& file_name) {
  FFileName = file_name;
  FUnreadable = false;
  return Save();
}

int TAppSettings::IndexOf(std::string_view name) const {
  const auto found = FIndex.find(keys::FoldedKeyName(name));
  return found == FIndex.end() ? -1 : static_cast<int>(found->second);
}

void TAppSettings::Append(std::string_view name, std::string_view value) {
  FLines.push_back(std::string(name) + "=" + std::string(value));
  FIndex.emplace(keys::FoldedKeyName(name), FLines.size() - 1);
}

void TAppSettings::Reindex() {
  FIndex.clear();
  for (size_t i = 0; i < FLines.size(); ++i) {
    const std::string_view line = FLines[i];
    const size_t eq = line.find('=');
    // emplace keeps the first line of a name.
    if (eq != std::string_view::npos) FIndex.emplace(keys::FoldedKeyName(line.substr(0, eq)), i);
  }
}

std::optional<std::string> TAppSettings::FindValue(std::string_view name) const {
  const int i = IndexOf(name);
  if (i < 0) return std::nullopt;
  const std::string& line = FLines[static_cast<size_t>(i)];
  return line.substr(line.find('=') + 1);
}

std::vector<std::string> TAppSettings::NumberedValues(std::string_view prefix,
                                                      int32_t count) const {
  std::vector<std::pair<int64_t, std::string_view>> found;
  for (const std::string& text : FLines) {
    const std::string_view line = text;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq <= prefix.size()) continue;
    const std::string_view name = line.substr(0, eq);
    if (!keys::SameKeyName(name.substr(0, prefix.size()), prefix)) continue;
    // The number as NumberedKey writes it: no sign, no leading zero. So each number stands
    // for one name.
    const std::string_view number = name.substr(prefix.size());
    int64_t index = 0;
    if ((number.size() > 1 && number[0] == '0') || !ParseWhole(number, index, 10) || index < 0 ||
        index >= count) {
      continue;
    }
    found.emplace_back(index, line.substr(eq + 1));
  }
  // In the order of the numbers; of lines with one name the first counts, as for FindValue.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> values;
  values.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    if (i == 0 || found[i].first != found[i - 1].first) values.emplace_back(found[i].second);
  }
  return values;
}

bool TAppSettings::Refused(std::string_view name, std::string_view value) const {
  if (!name.empty() && name.find('=') == std::string_view::npos && !HasLineBreakOrNul(name) &&
      !HasLineBreakOrNul(value)) {
    return false;
  }
  LogError(FLogId, "TAppSettings.WriteString " + LoggedName(name) + ": refused");
  return true;
}

void TAppSettings::AddDefault(std::string_view name, std::string_view value) {
  if (Refused(name, value)) return;
  Append(name, value);
}

std::string TAppSettings::ReadString(std::string_view name, std::string_view default_value) {
  if (auto value = FindValue(name)) return *value;
  AddDefault(name, default_value);
  return std::string(default_value);
}

bool TAppSettings::ReadBool(std::string_view name, bool default_value) {
  if (auto value = FindValue(name)) return *value == "True";
  AddDefault(name, BoolText(default_value));
  return default_value;
}

template <typename T>
bool TAppSettings::TryReadNumber(std::string_view name, T default_value, T& value,
                                 std::optional<T> (*parse)(std::string_view),
                                 std::string_view getter) {
  value = default_value;
  const auto text = FindValue(name);
  if (!text) {
    AddDefault(name, std::to_string(default_value));
    return true;
  }
  const std::optional<T> parsed = parse(*text);
  if (!parsed) {
    LogWarn(FLogId,
            "TAppSettings." + std::string(getter) + " " + LoggedName(name) + ": invalid number");
    return false;
  }
  value = *parsed;
  return true;
}

bool TAppSettings::TryReadInteger(std::string_view name, int32_t default_value, int32_t& value) {
  return TryReadNumber(name, default_value, value, &ParseSettingsInteger, "ReadInteger");
}

bool TAppSettings::TryReadDWord(std::string_view name, uint32_t default_value, uint32_t& value) {
  return TryReadNumber(name, default_value, value, &ParseSettingsDWord, "ReadDWord");
}

int32_t TAppSettings::ReadInteger(std::string_view name, int32_t default_value) {
  int32_t value = default_value;
  TryReadInteger(name, default_value, value);
  return value;
}

uint32_t TAppSettings::ReadDWord(std::string_view name, uint32_t default_value) {
  uint32_t value = default_value;
  TryReadDWord(name, default_value, value);
  return value;
}

bool TAppSettings::WriteString(std::string_view name, std::string_view value) {
  if (Refused(name, value)) return false;
  const int i = IndexOf(name);
  if (i < 0) {
    if (!value.empty()) Append(name, value);
    return true;
  }
  std::string& line = FLines[static_cast<size_t>(i)];
  if (std::string_view(line).substr(line.find('=') + 1) != value) {
    line = std::string(name) + "=" + std::string(value);
  }
  return true;
}

bool TAppSettings::WriteBool(std::string_view name, bool value) {
  return WriteString(name, BoolText(value));
}

bool TAppSettings::WriteInteger(std::string_view name, int32_t value) {
  return WriteString(name, std::to_string(value));
}

bool TAppSettings::WriteDWord(std::string_view name, uint32_t value) {
  return WriteString(name, std::to_string(value));
}

void TAppSettings::DeleteKey(std::string_view name) {
  if (IndexOf(name) < 0) return;
  std::erase_if(FLines, [name](const std::string& line) {
    const size_t eq = line.find('=');
    return eq != std::string::npos && keys::SameKeyName(std::string_view(line).substr(0, eq), name);
  });
  Reindex();
}

}  // namespace qv
