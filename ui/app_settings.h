// The settings store: a list of name=value lines kept in memory and written to a text file on
// request. The program keeps one for its own settings file; the configuration dialog uses
// short-lived ones to export and import a device configuration.
//
// A line's name is the text before its first '='; a line without '=' is kept and matches no
// name; the first line with a name wins. Names compare ignoring ASCII case, values exactly.
// Typed getters add a missing name with its default, so every setting the program has asked for
// stands in the file after the next save. GUI thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

// Who may read a file the list creates: whoever the umask lets (an export), or its owner
// alone (the program's own settings, which hold the maker's device constants).
enum class TNewFileAccess { Shared, OwnerOnly };

class TAppSettings {
 public:
  static constexpr int32_t INI_Version = 0;

  // log_id: where refused writes and invalid numbers are logged; -1 for nowhere.
  explicit TAppSettings(int log_id = -1, TNewFileAccess access = TNewFileAccess::Shared)
      : FLogId(log_id), FAccess(access) {}

  // LastFileError for a name that leads to something other than a regular file or a folder
  // (a FIFO, a device, a socket).
  static constexpr int kNotRegularFile = -1;

  // Remembers the file name and clears the last file error. A missing file is created empty
  // (0666 less the umask, or 0600 for OwnerOnly) unless create_missing is false. When the file
  // cannot be created or read the last file error takes errno, the list stays as it was and
  // the result is false; else the list is replaced by the file's lines (LF or CRLF; a UTF-8
  // byte-order mark in front is dropped, so a save writes none). Only a regular file is read,
  // and opening never waits (a FIFO, a device). A file that is there but cannot be read (no
  // permission, an I/O error, not a regular file) makes the list Unreadable: Save then never
  // writes over it.
  bool LoadFromFile(const std::string& file_name, bool create_missing = true);
  // Writes "INI_Version", then the whole list (LF line ends). A symbolic link is followed and
  // stays: its target is replaced by a temporary file of the target's folder (named by at most
  // 32 bytes of the target's name and 7 more, so any name the system allows can be saved) once
  // that is written in full and synced. Only a regular file that the user may write (by its
  // mode, for root as well), or a missing one, is replaced; anything else fails the save and
  // stays. An existing file keeps its mode, its owner and its group (saved by root as well);
  // another user's file whose owner cannot be kept is not saved (EPERM), and the user's own file
  // takes the user's group where its own is not the user's to give. A new one is made as by
  // LoadFromFile. Where the folder refuses the temporary file for want of permission, the file
  // is written in place, its new length reserved first (a warning is logged); any other failure
  // leaves the old file as it was. On failure the list stays as it was, the last file error
  // holds errno and the result is false; the caller reports it. After an Unreadable load
  // nothing is written and the last file error stays the load's.
  bool Save();
  // Names the file to write (which ends Unreadable), then Save.
  bool SaveAs(const std::string& file_name);

  std::string ReadString(std::string_view name, std::string_view default_value);
  // True exactly for "True".
  bool ReadBool(std::string_view name, bool default_value);
  // A value that is not a number gives the default, keeps its text and logs a warning.
  int32_t ReadInteger(std::string_view name, int32_t default_value);
  uint32_t ReadDWord(std::string_view name, uint32_t default_value);
  // As the getters above, but false for a value that is not a number (value := default).
  // Decimal with an optional sign, or '$' and hex digits: 32 bits for an integer (1-8 digits,
  // taken as the bit pattern); 64 bits for a DWord (1-16 digits), of which the low 32 count.
  bool TryReadInteger(std::string_view name, int32_t default_value, int32_t& value);
  bool TryReadDWord(std::string_view name, uint32_t default_value, uint32_t& value);
  // The value, or nothing when the name is missing; adds no line.
  std::optional<std::string> FindValue(std::string_view name) const;
  // The values of the names prefix + i (i in decimal) for 0 <= i < count, in the order of i,
  // as FindValue gives them; an i that no line names is left out, and the ones after it count.
  // Looks at each line once, however large count is. Adds no line.
  std::vector<std::string> NumberedValues(std::string_view prefix, int32_t count) const;

  // Changes the line only when the value differs (a missing name counts as empty, so an empty
  // value adds nothing). Refuses a name that is empty or holds '=', and CR, LF or NUL anywhere
  // (they would forge other lines): false, nothing changes, and a line naming the key (never the
  // value) is logged.
  bool WriteString(std::string_view name, std::string_view value);
  bool WriteBool(std::string_view name, bool value);
  bool WriteInteger(std::string_view name, int32_t value);
  bool WriteDWord(std::string_view name, uint32_t value);
  // Deletes every line whose name equals name, ignoring ASCII case.
  void DeleteKey(std::string_view name);

  const std::string& FileName() const { return FFileName; }
  int LastFileError() const { return FLastFileError; }
  // The last file error as a text for the user: the system's, or "Not a regular file".
  std::string LastFileErrorText() const;
  // The last load found its file but could not read it.
  bool Unreadable() const { return FUnreadable; }
  const std::vector<std::string>& Lines() const { return FLines; }

 private:
  // Index of the first line named name, or -1; no scan of the list.
  int IndexOf(std::string_view name) const;
  // Appends name=value (a name not yet in the list).
  void Append(std::string_view name, std::string_view value);
  // The index of names anew, after lines were replaced or deleted.
  void Reindex();
  // Adds name=value for a getter's default; refused like WriteString.
  void AddDefault(std::string_view name, std::string_view value);
  bool Refused(std::string_view name, std::string_view value) const;
  // The Try... getters: the value parsed by parse; getter names the getter in the warning.
  template <typename T>
  bool TryReadNumber(std::string_view name, T default_value, T& value,
                     std::optional<T> (*parse)(std::string_view), std::string_view getter);
  // The mode a created file asks for (the umask applies).
  mode_t NewFileMode() const;

  int FLogId;
  TNewFileAccess FAccess;
  std::string FFileName;
  int FLastFileError = 0;
  bool FUnreadable = false;
  std::vector<std::string> FLines;
  // Folded name -> the index of its first line, for every line with a name.
  std::unordered_map<std::string, size_t> FIndex;
};

// The settings getters' number forms, for texts that are not in a settings list.
std::optional<int32_t> ParseSettingsInteger(std::string_view text);
std::optional<uint32_t> ParseSettingsDWord(std::string_view text);

}  // namespace qv
