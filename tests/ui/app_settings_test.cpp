#include "ui/app_settings.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <string>

#include "devicelib/owned_fd.h"
#include "tests/support/fake_programs.h"
#include "tests/support/log_capture.h"

namespace qv {
namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Bytes(const std::string& path) {
  return test::ReadFileBytes(path).value_or("<missing>");
}

int Warnings(const test::LogCapture& log, const std::string& text) {
  int n = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find("WARN:  ") != std::string::npos && line.find(text) != std::string::npos) ++n;
  }
  return n;
}

class AppSettingsTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::string file_ = dir_.File("QV_ZRV2_Uploader.ini");
  test::LogCapture log_;
};

TEST_F(AppSettingsTest, AGetterAddsItsDefaultAndSaveAppendsTheVersion) {
  TAppSettings s(log_.Id());
  ASSERT_TRUE(s.LoadFromFile(file_));
  EXPECT_EQ(Bytes(file_), "");  // a missing file is created empty
  EXPECT_TRUE(s.ReadBool("Debug_ErrorOnly", true));
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(Bytes(file_), "Debug_ErrorOnly=True\nINI_Version=0\n");
  EXPECT_EQ(s.LastFileError(), 0);
}

TEST_F(AppSettingsTest, NamesIgnoreAsciiCaseAndTheFirstLineWins) {
  WriteFile(file_, "debug_errorONLY=True\nHost=a\nHOST=b\nINI_Version=0\n");
  TAppSettings s(log_.Id());
  ASSERT_TRUE(s.LoadFromFile(file_));
  EXPECT_TRUE(s.ReadBool("Debug_ErrorOnly", false));
  EXPECT_EQ(s.ReadString("host", "x"), "a");
  EXPECT_TRUE(s.WriteString("Host", "c"));
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(Bytes(file_), "debug_errorONLY=True\nHost=c\nHOST=b\nINI_Version=0\n");
}

TEST_F(AppSettingsTest, UnchangedAndEmptyWritesLeaveTheFileAsItWas) {
  const std::string before = "IP=10.0.0.1\nFunction=1\nINI_Version=0\n";
  WriteFile(file_, before);
  TAppSettings s(log_.Id());
  ASSERT_TRUE(s.LoadFromFile(file_));
  EXPECT_TRUE(s.WriteString("IP", "10.0.0.1"));
  EXPECT_TRUE(s.WriteInteger("function", 1));
  EXPECT_TRUE(s.WriteString("Host", ""));  // missing and empty: nothing to add
  EXPECT_FALSE(s.FindValue("Host"));       // looking adds nothing either
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(Bytes(file_), before);
}

TEST_F(AppSettingsTest, ValuesParseAsTheirTypesAndANonNumberGivesTheDefault) {
  struct Case {
    const char* text;
    enum { Bool, Integer, DWord } type;
    int64_t expected;  // for Bool: 1 or 0
    bool valid;
  } cases[] = {
      {"True", Case::Bool, 1, true},
      {"true", Case::Bool, 0, true},
      {"1", Case::Bool, 0, true},
      {"$1F", Case::Integer, 31, true},
      {"$ffffffff", Case::Integer, -1, true},
      {"-2147483648", Case::Integer, -2147483648LL, true},
      {"+7", Case::Integer, 7, true},
      {"2147483648", Case::Integer, 77, false},
      {"12abc", Case::Integer, 77, false},
      {"", Case::Integer, 77, false},
      {" 5", Case::Integer, 77, false},
      {"$", Case::Integer, 77, false},
      {"$123456789", Case::Integer, 77, false},
      {"-$1", Case::Integer, 77, false},
      {"0x1F", Case::Integer, 77, false},
      {"-1", Case::DWord, 4294967295LL, true},
      {"4294967295", Case::DWord, 4294967295LL, true},
      {"4294967296", Case::DWord, 0, true},
      {"$FFFFFFFF00000002", Case::DWord, 2, true},
      {"9223372036854775808", Case::DWord, 77, false},
      {"1e3", Case::DWord, 77, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    WriteFile(file_, std::string("Key=") + c.text + "\n");
    TAppSettings s(log_.Id());
    ASSERT_TRUE(s.LoadFromFile(file_));
    log_.Mark();
    int64_t got = 0;
    bool valid = true;
    switch (c.type) {
      case Case::Bool:
        got = s.ReadBool("Key", true) ? 1 : 0;
        break;
      case Case::Integer: {
        int32_t v = 0;
        valid = s.TryReadInteger("Key", 77, v);
        got = v;
        EXPECT_EQ(int64_t{s.ReadInteger("Key", 77)}, c.expected);
        break;
      }
      case Case::DWord: {
        uint32_t v = 0;
        valid = s.TryReadDWord("Key", 77, v);
        got = v;
        EXPECT_EQ(int64_t{s.ReadDWord("Key", 77)}, c.expected);
        break;
      }
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(s.FindValue("Key"), c.text);  // the text is kept
    const char* method = c.type == Case::DWord ? "TAppSettings.ReadDWord Key: invalid number"
                                               : "TAppSettings.ReadInteger Key: invalid number";
    // One warning per read: the Try form and the plain getter each read once.
    EXPECT_EQ(Warnings(log_, method), c.valid ? 0 : 2) << log_.Dump();
  }
}

TEST_F(AppSettingsTest, AMissingDWordIsAddedAsUnsignedDecimal) {
  TAppSettings s;
  EXPECT_EQ(s.ReadDWord("CANrx", static_cast<uint32_t>(-1)), 4294967295u);
  EXPECT_EQ(s.FindValue("CANrx"), "4294967295");
  EXPECT_EQ(s.ReadInteger("Main_Left", -3), -3);
  EXPECT_EQ(s.FindValue("Main_Left"), "-3");
  EXPECT_EQ(s.ReadString("Host", ""), "");
  EXPECT_EQ(s.FindValue("Host"), "");  // a getter adds even "Host="
}

TEST_F(AppSettingsTest, LinesKeepTheirOrderAcrossLoadWritesAndAdditions) {
  WriteFile(file_, "A=1\r\nno equals sign\r\n=empty name\r\nB=2\r\n\r\nINI_Version=0\r\nC=3");
  TAppSettings s(log_.Id());
  ASSERT_TRUE(s.LoadFromFile(file_));
  EXPECT_EQ(s.ReadString("C", "x"), "3");  // a last line without a line end
  EXPECT_TRUE(s.WriteString("B", "20"));
  EXPECT_EQ(s.ReadString("D", "4"), "4");
  EXPECT_TRUE(s.WriteBool("E", false));
  EXPECT_EQ(s.ReadString("no equals sign", "5"), "5");  // a line without '=' matches nothing
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(Bytes(file_),
            "A=1\nno equals sign\n=empty name\nB=20\n\nINI_Version=0\nC=3\nD=4\nE=False\n"
            "no equals sign=5\n");
}

// An editor may put a UTF-8 byte-order mark in front of the file: it is no part of the first
// name, and a save writes none. Only the mark itself, and only in front, is dropped.
TEST_F(AppSettingsTest, AByteOrderMarkInFrontIsNoPartOfTheFirstName) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> lines;
  } cases[] = {
      {"LF", bom + "LoginTokenConst=12345678\nA=1\n", {"LoginTokenConst=12345678", "A=1"}},
      {"CRLF", bom + "LoginTokenConst=12345678\r\n", {"LoginTokenConst=12345678"}},
      {"the mark alone", bom, {}},
      {"the mark and an empty line", bom + "\n", {""}},
      {"two marks", bom + bom + "A=1\n", {bom + "A=1"}},
      {"a mark further on", "A=1\n" + bom + "B=2\n", {"A=1", bom + "B=2"}},
      {"part of a mark", bom.substr(0, 2) + "A=1\n", {bom.substr(0, 2) + "A=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(file_, c.file);
    TAppSettings s(log_.Id());
    ASSERT_TRUE(s.LoadFromFile(file_));
    EXPECT_EQ(s.Lines(), c.lines);
    if (c.file.find("LoginTokenConst") != std::string::npos) {
      EXPECT_EQ(s.FindValue("LoginTokenConst"), "12345678");
    }
    ASSERT_TRUE(s.Save());
    std::string saved;
    for (const std::string& line : c.lines) saved += line + "\n";
    EXPECT_EQ(Bytes(file_), saved + "INI_Version=0\n");
  }
}

// A stored list's entries below its count, each as its name finds it: a gap ends nothing, the
// order of the lines does not count, and an entry far beyond the number of lines is found.
TEST_F(AppSettingsTest, NumberedValuesAreEveryEntryBelowTheCountInTheirOrder) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const struct Case {
    std::vector<std::string> lines;
    int32_t count;
    std::vector<std::string> values;
  } cases[] = {
      {{"IP_0=a", "IP_2=c"}, 3, {"a", "c"}},
      {{"IP_1=b", "IP_2=c"}, 3, {"b", "c"}},
      {{"IP_2=c", "IP_0=a", "IP_1=b"}, 3, {"a", "b", "c"}},
      {{"IP_0=a", "IP_1=b"}, 1, {"a"}},
      {{"IP_0=a"}, 0, {}},
      {{"IP_0=a"}, -1, {}},
      {{}, kMax, {}},
      {{"IP_0=a", "IP_1=", "IP_2=c"}, 3, {"a", "", "c"}},  // empty ones are the caller's
      {{"ip_1=b", "IP_1=x"}, 2, {"b"}},                    // the first line of a name
      {{"IP_01=x", "IP_-1=x", "IP_+1=x", "IP_1a=x", "IP_=x", "IPCount=3", "IP_1"}, 3, {}},
      {{"IP_2147483646=z", "IP_0=a"}, kMax, {"a", "z"}},
      {{"IP_2147483647=z", "IP_99999999999999999999=y"}, kMax, {}},
      {{"Host_0=h", "IP_0=a", "File_0=f"}, 1, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lines) + " count " + std::to_string(c.count));
    std::string text;
    for (const std::string& line : c.lines) text += line + "\n";
    WriteFile(file_, text);
    TAppSettings s;
    ASSERT_TRUE(s.LoadFromFile(file_));
    EXPECT_EQ(s.NumberedValues("IP_", c.count), c.values);
    EXPECT_EQ(s.Lines(), c.lines);  // adds nothing
  }
}

TEST_F(AppSettingsTest, DeleteKeyDeletesExactlyThatName) {
  TAppSettings s;
  for (const char* line : {"IP", "IPCount", "IP_0", "dev", "device7", "DEV", "dev-2"}) {
    ASSERT_TRUE(s.WriteString(line, "v"));
  }
  s.DeleteKey("IP");
  s.DeleteKey("dev");
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"IPCount=v", "IP_0=v", "device7=v", "dev-2=v"}));
}

TEST_F(AppSettingsTest, LookUpsFollowDeletionsAdditionsAndLoads) {
  WriteFile(file_, "A=1\nb=2\nno name\nB=3\nC=4\n");
  TAppSettings s(log_.Id());
  ASSERT_TRUE(s.LoadFromFile(file_));
  s.DeleteKey("A");  // the lines after it move up
  EXPECT_EQ(s.FindValue("B"), "2");
  EXPECT_TRUE(s.WriteString("C", "40"));
  s.DeleteKey("b");  // both lines of that name
  EXPECT_FALSE(s.FindValue("B"));
  EXPECT_EQ(s.ReadString("c", "x"), "40");
  EXPECT_TRUE(s.WriteString("B", "5"));  // again, at the end
  s.DeleteKey("missing");
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"no name", "C=40", "B=5"}));
  EXPECT_EQ(s.FindValue("b"), "5");

  const std::string other = dir_.File("other.ini");
  WriteFile(other, "Z=1\n");
  ASSERT_TRUE(s.LoadFromFile(other));
  EXPECT_FALSE(s.FindValue("C"));
  EXPECT_EQ(s.FindValue("z"), "1");
}

TEST_F(AppSettingsTest, AWriteThatWouldForgeLinesIsRefused) {
  TAppSettings s(log_.Id());
  ASSERT_TRUE(s.WriteString("File_0", "/tmp/a.bin"));
  const auto before = s.Lines();
  struct Case {
    std::string name;
    std::string value;
  } cases[] = {
      {"File_0", "/tmp/x\nIP=10.6.6.6"},
      {"File_0", "a\rb"},
      {"File_1", std::string("a\0b", 3)},
      {"Bad=Name", "v"},
      {"", "v"},
      {"Line\nBreak", "v"},
  };
  for (const Case& c : cases) {
    log_.Mark();
    EXPECT_FALSE(s.WriteString(c.name, c.value));
    EXPECT_EQ(s.Lines(), before);
    EXPECT_EQ(log_.Errors("TAppSettings.WriteString"), 1) << log_.Dump();
    EXPECT_EQ(log_.Dump().find("10.6.6.6"), std::string::npos);  // never the value
  }
  // A getter's default is refused the same way: returned, not added.
  EXPECT_EQ(s.ReadString("Host", "a\nb"), "a\nb");
  EXPECT_EQ(s.Lines(), before);
}

TEST_F(AppSettingsTest, AFolderThatIsAFileGivesDefaultsAndAFailedSave) {
  const std::string not_a_folder = dir_.File("plain");
  WriteFile(not_a_folder, "x");
  TAppSettings s(log_.Id());
  EXPECT_FALSE(s.LoadFromFile(not_a_folder + "/QV_ZRV2_Uploader.ini"));
  EXPECT_EQ(s.LastFileError(), ENOTDIR);
  EXPECT_FALSE(s.Unreadable());  // nothing there to keep: the save tries
  EXPECT_TRUE(s.ReadBool("Debug_ErrorOnly", true));
  EXPECT_EQ(s.ReadInteger("Function", 0), 0);
  EXPECT_FALSE(s.Save());
  EXPECT_EQ(s.LastFileError(), ENOTDIR);
  EXPECT_EQ(s.Lines().size(), 3u);  // the list stays in memory
}

TEST_F(AppSettingsTest, LoadingWithoutCreatingLeavesTheListAlone) {
  TAppSettings s;
  ASSERT_TRUE(s.WriteString("Host", "a"));
  EXPECT_FALSE(s.LoadFromFile(file_, false));
  EXPECT_EQ(s.LastFileError(), ENOENT);
  EXPECT_FALSE(s.Unreadable());
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_FALSE(s.LoadFromFile(dir_.Path()));  // a folder cannot be read as a file
  EXPECT_EQ(s.LastFileError(), EISDIR);
  EXPECT_EQ(s.Lines(), std::vector<std::string>{"Host=a"});
  EXPECT_EQ(s.FileName(), dir_.Path());
}

// The user nobody and its group; a group nobody is no member of.
constexpr uid_t kNobody = 65534;
constexpr gid_t kOtherGroup = 4242;

// Runs body in a child process and returns its exit code, or 128 + the signal that ended it.
// As the user nobody when asked, since root passes every permission check. A child that still
// waits after 10 s is ended by its alarm, so a load that blocks fails the test instead of
// hanging it.
int InChild(bool as_nobody, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::alarm(10);
    // Without root's own groups: nobody is no member of them.
    if (as_nobody && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      _exit(100);
    }
    _exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether the user nobody can reach the folder (every folder above it searchable): where the
// system's temporary folder lies below a private one, the checks made as nobody cannot be had.
bool NobodyReaches(const std::string& folder) {
  if (::geteuid() != 0) return true;  // the checks run as this user then
  return InChild(true, [&] { return ::access(folder.c_str(), X_OK) == 0 ? 0 : 1; }) == 0;
}

// What stands in a folder, one entry a line: a file with its mode and bytes, a link with where
// it leads, and the kind of anything else.
std::string Snapshot(const std::string& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string path = entry.path().string();
    struct stat st {};
    std::string line = entry.path().filename().string() + ": ";
    if (::lstat(path.c_str(), &st) != 0) {
      line += "gone";
    } else if (S_ISLNK(st.st_mode)) {
      line += "link to " + std::filesystem::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      line += std::string("file ") + mode + " " + test::ReadFileBytes(path).value_or("?");
    } else if (S_ISFIFO(st.st_mode)) {
      line += "FIFO";
    } else if (S_ISCHR(st.st_mode)) {
      line += "character device " + std::to_string(major(st.st_rdev)) + ":" +
              std::to_string(minor(st.st_rdev));
    } else if (S_ISDIR(st.st_mode)) {
      line += "folder";
    } else {
      line += "other";
    }
    entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  std::string all;
  for (const std::string& line : entries) all += line + "\n";
  return all;
}

// A character device like /dev/null of the test's own: a save that went wrong replaces this
// node, never the machine's. False where no node can be made.
bool MakeNullDevice(const std::string& path) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

TEST_F(AppSettingsTest, AFileThatIsThereButCannotBeReadGivesDefaultsAndIsNeverSavedOver) {
  // A folder anyone may write, so that a save as nobody could replace the file.
  const std::string folder = dir_.File("exe");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::string file = folder + "/QV_ZRV2_Uploader.ini";
  auto in_folder = [&](const char* name) { return folder + "/" + name; };
  const struct Case {
    const char* what;
    std::function<bool()> make;
    bool as_nobody;
    int error;
    const char* text;
  } cases[] = {
      // Writable, but not readable, by anyone but root.
      {"a file its user may not read",
       [&] {
         WriteFile(file, "LoginTokenConst=12345678\nHostCount=1\nHost_0=lab\n");
         return ::chmod(file.c_str(), 0222) == 0;
       },
       true, EACCES, "Permission denied"},
      {"a folder", [&] { return ::mkdir(file.c_str(), 0755) == 0; }, false, EISDIR,
       "Is a directory"},
      {"a FIFO", [&] { return ::mkfifo(file.c_str(), 0666) == 0; }, false,
       TAppSettings::kNotRegularFile, "Not a regular file"},
      {"a link to a FIFO",
       [&] {
         return ::mkfifo(in_folder("fifo").c_str(), 0666) == 0 &&
                ::symlink("fifo", file.c_str()) == 0;
       },
       false, TAppSettings::kNotRegularFile, "Not a regular file"},
      {"a link to a character device",
       [&] { return MakeNullDevice(in_folder("null")) && ::symlink("null", file.c_str()) == 0; },
       false, TAppSettings::kNotRegularFile, "Not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::filesystem::remove_all(entry.path());
    }
    if (!c.make()) {
      // Without the right to make device nodes that row cannot be had here; the others can.
      if (errno == EPERM) {
        std::cout << "not tried here: " << c.what << ": " << std::strerror(errno) << "\n";
        continue;
      }
      ADD_FAILURE() << "cannot make " << c.what << ": " << std::strerror(errno);
      continue;
    }
    if (c.as_nobody && !NobodyReaches(folder)) {
      std::cout << "not tried here: " << c.what << ": nobody cannot reach " << folder << "\n";
      continue;
    }
    const std::string before = Snapshot(folder);
    const int code = InChild(c.as_nobody, [&] {
      TAppSettings s;
      if (s.LoadFromFile(file)) return 1;
      if (!s.Unreadable()) return 2;
      if (s.LastFileError() != c.error || s.LastFileErrorText() != c.text) return 3;
      // Defaults, as for a missing file.
      if (!s.ReadBool("Debug_ErrorOnly", true) || s.ReadInteger("HostCount", 0) != 0) return 4;
      if (s.Save()) return 5;
      if (s.LastFileError() != c.error) return 6;  // the reason stays the load's
      return 0;
    });
    EXPECT_EQ(code, 0) << "1: loaded, 2: not unreadable, 3: error, 4: no defaults, 5: saved, "
                          "6: error after the save, 142: hung";
    EXPECT_EQ(Snapshot(folder), before);
  }

  // A file named anew is written again.
  TAppSettings s;
  EXPECT_FALSE(s.LoadFromFile(folder));
  EXPECT_TRUE(s.Unreadable());
  ASSERT_TRUE(s.SaveAs(dir_.File("chosen.ini")));
  EXPECT_FALSE(s.Unreadable());
  EXPECT_EQ(Bytes(dir_.File("chosen.ini")), "INI_Version=0\n");
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::pair<uid_t, gid_t> OwnerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid};
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The process's umask for one test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(AppSettingsTest, ANewFileTakesTheUmaskUnlessOwnerOnlyAndAnExistingOneKeepsItsMode) {
  const struct {
    mode_t umask;
    TNewFileAccess access;
    bool loaded;  // made by LoadFromFile, else by SaveAs
    mode_t mode;
  } cases[] = {
      {027, TNewFileAccess::Shared, false, 0640},   {000, TNewFileAccess::Shared, false, 0666},
      {022, TNewFileAccess::Shared, true, 0644},    {000, TNewFileAccess::OwnerOnly, false, 0600},
      {000, TNewFileAccess::OwnerOnly, true, 0600}, {077, TNewFileAccess::OwnerOnly, true, 0600},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string file = dir_.File("new" + std::to_string(n++) + ".ini");
    SCOPED_TRACE(file);
    const ScopedUmask mask(c.umask);
    TAppSettings s(-1, c.access);
    if (c.loaded) {
      ASSERT_TRUE(s.LoadFromFile(file));
      EXPECT_EQ(ModeOf(file), c.mode);
    }
    ASSERT_TRUE(s.SaveAs(file));
    EXPECT_EQ(ModeOf(file), c.mode);
    EXPECT_EQ(Bytes(file), "INI_Version=0\n");
  }

  const std::string shared = dir_.File("shared.ini");
  WriteFile(shared, "A=1\n");
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  TAppSettings s(-1, TNewFileAccess::OwnerOnly);
  ASSERT_TRUE(s.LoadFromFile(shared));
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(ModeOf(shared), 0644u);
  EXPECT_EQ(Bytes(shared), "A=1\nINI_Version=0\n");
}

TEST_F(AppSettingsTest, ASymbolicLinkStaysAndTheFileItLeadsToIsSaved) {
  // file_ -> "link2" -> "real/QV_ZRV2_Uploader.ini", relative each, in two folders.
  const std::string real_folder = dir_.File("real");
  ASSERT_TRUE(std::filesystem::create_directory(real_folder));
  const std::string target = real_folder + "/QV_ZRV2_Uploader.ini";
  WriteFile(target, "A=1\n");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // Root saves it through the links: it stays the file of its user.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::symlink("real/QV_ZRV2_Uploader.ini", dir_.File("link2").c_str()), 0);
  ASSERT_EQ(::symlink("link2", file_.c_str()), 0);

  TAppSettings s(log_.Id(), TNewFileAccess::OwnerOnly);
  ASSERT_TRUE(s.LoadFromFile(file_));
  ASSERT_TRUE(s.WriteString("B", "2"));
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(Bytes(target), "A=1\nB=2\nINI_Version=0\n");
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_EQ(OwnerOf(target), root ? std::make_pair(kNobody, gid_t{kNobody})
                                  : std::make_pair(::geteuid(), ::getegid()));
  EXPECT_TRUE(std::filesystem::is_symlink(file_));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("link2")));
  EXPECT_EQ(std::filesystem::read_symlink(file_), "link2");
  EXPECT_EQ(FilesIn(dir_.Path()),
            (std::vector<std::string>{"QV_ZRV2_Uploader.ini", "link2", "real"}));
  EXPECT_EQ(FilesIn(real_folder), std::vector<std::string>{"QV_ZRV2_Uploader.ini"});

  // A link that leads nowhere yet: the file is made where it leads.
  const std::string dangling = dir_.File("dangling.ini");
  ASSERT_EQ(::symlink("real/made.ini", dangling.c_str()), 0);
  TAppSettings fresh;
  ASSERT_TRUE(fresh.SaveAs(dangling));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_EQ(Bytes(real_folder + "/made.ini"), "INI_Version=0\n");

  // A loop of links saves nothing.
  const std::string loop = dir_.File("loop.ini");
  ASSERT_EQ(::symlink("loop.ini", loop.c_str()), 0);
  EXPECT_FALSE(fresh.SaveAs(loop));
  EXPECT_EQ(fresh.LastFileError(), ELOOP);
  EXPECT_TRUE(std::filesystem::is_symlink(loop));
}

// Root passes every permission check: the save runs in a child as the user nobody.
TEST_F(AppSettingsTest, AFileWhoseFolderTakesNoNewFileIsWrittenInPlace) {
  const std::string folder = dir_.File("locked");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string file = folder + "/QV_ZRV2_Uploader.ini";
  WriteFile(file, "A=1\n");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  if (!NobodyReaches(folder)) GTEST_SKIP() << "the user nobody cannot reach " << folder;
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(10);
    TAppSettings s;
    if (!s.LoadFromFile(file)) _exit(11);
    if (!s.WriteString("B", "2")) _exit(12);
    if (!s.Save()) _exit(13);
    // A new file has no place there at all.
    TAppSettings fresh;
    if (fresh.SaveAs(folder + "/new.ini") || fresh.LastFileError() != EACCES) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Bytes(file), "A=1\nB=2\nINI_Version=0\n");
  EXPECT_EQ(ModeOf(file), 0666u);
  EXPECT_EQ(OwnerOf(file), std::make_pair(::geteuid(), ::getegid()));  // this user's, not nobody's
  EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"QV_ZRV2_Uploader.ini"});
}

// The write that crosses the file-size limit returns short and the next one fails with EFBIG.
TEST_F(AppSettingsTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const std::string before = "A=1\nINI_Version=0\n";
  WriteFile(file_, before);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    TAppSettings s;
    if (!s.LoadFromFile(file_)) _exit(10);
    if (!s.WriteString("Big", std::string(10000, 'x'))) _exit(11);
    if (s.Save()) _exit(12);
    _exit(s.LastFileError() == EFBIG ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Bytes(file_), before);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"QV_ZRV2_Uploader.ini"});
}

TEST_F(AppSettingsTest, OnlyARegularFileOrAMissingOneIsSavedOver) {
  const std::string folder = dir_.File("exe");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string file = folder + "/export.ini";
  auto in_folder = [&](const char* name) { return folder + "/" + name; };
  const struct Case {
    const char* what;
    std::function<bool()> make;
    int error;
    const char* text;
  } cases[] = {
      {"a FIFO", [&] { return ::mkfifo(file.c_str(), 0666) == 0; }, TAppSettings::kNotRegularFile,
       "Not a regular file"},
      {"a link to a FIFO",
       [&] {
         return ::mkfifo(in_folder("fifo").c_str(), 0666) == 0 &&
                ::symlink("fifo", file.c_str()) == 0;
       },
       TAppSettings::kNotRegularFile, "Not a regular file"},
      {"a link to a character device",
       [&] { return MakeNullDevice(in_folder("null")) && ::symlink("null", file.c_str()) == 0; },
       TAppSettings::kNotRegularFile, "Not a regular file"},
      {"a link to a folder",
       [&] {
         return ::mkdir(in_folder("sub").c_str(), 0755) == 0 && ::symlink("sub", file.c_str()) == 0;
       },
       EISDIR, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::filesystem::remove_all(entry.path());
    }
    if (!c.make()) {
      // Without the right to make device nodes that row cannot be had here; the others can.
      if (errno == EPERM) {
        std::cout << "not tried here: " << c.what << ": " << std::strerror(errno) << "\n";
        continue;
      }
      ADD_FAILURE() << "cannot make " << c.what << ": " << std::strerror(errno);
      continue;
    }
    const std::string before = Snapshot(folder);
    TAppSettings s(log_.Id());
    ASSERT_TRUE(s.WriteString("IpAddress", "192.0.2.5"));
    EXPECT_FALSE(s.SaveAs(file));
    EXPECT_EQ(s.LastFileError(), c.error);
    EXPECT_EQ(s.LastFileErrorText(), c.text);
    EXPECT_EQ(Snapshot(folder), before);  // no temporary file either
  }
}

TEST_F(AppSettingsTest, AFileItsUserMayNotWriteIsNotReplaced) {
  // A folder anyone may write: the rename of a save would replace any file in it.
  const std::string folder = dir_.File("exe");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::string file = folder + "/QV_ZRV2_Uploader.ini";
  const bool root = ::geteuid() == 0;
  const uid_t me = ::geteuid();
  const gid_t my_group = ::getegid();
  const struct Case {
    mode_t mode;
    uid_t owner;  // root's rows: the file's owner and group; else this user's
    gid_t group;
    bool as_nobody;  // saved by nobody (root only; else by this user)
    int result;      // 0: saved; else the error
    bool group_kept = true;
  } cases[] = {
      {0444, me, my_group, false, EACCES},
      {0400, me, my_group, false, EACCES},
      {0644, me, my_group, false, 0},
      // Root's save needs one write bit, the owner's will do; the file stays the owner's.
      {0644, kNobody, kNobody, false, 0},
      {0664, kNobody, kOtherGroup, false, 0},
      {0640, me, kOtherGroup, false, 0},
      {0444, me, my_group, true, EACCES},
      {0644, me, my_group, true, EACCES},
      {0464, kNobody, kNobody, true, EACCES},
      {0644, kNobody, kNobody, true, 0},
      // Saved anew by nobody, root's file would become nobody's.
      {0666, me, my_group, true, EPERM},
      // Nobody's own file of a group nobody is no member of: its group is not nobody's to give.
      {0666, kNobody, kOtherGroup, true, 0, false},
  };
  const std::string old_text = "Function=1\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << std::dec << " " << c.owner << ":"
                                    << c.group << (c.as_nobody ? " as nobody" : ""));
    const bool others = c.owner != me || c.group != my_group;
    if (!root && (others || c.as_nobody)) continue;
    if (c.as_nobody && !NobodyReaches(folder)) continue;
    std::filesystem::remove(file);
    WriteFile(file, old_text);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (others) {
      ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    }
    const std::string before = Snapshot(folder);
    auto save = [&](const char* function) {
      return InChild(c.as_nobody, [&] {
        TAppSettings s;
        if (!s.LoadFromFile(file)) return 100;
        if (!s.WriteString("Function", function)) return 101;
        if (s.Save()) return 0;
        return s.LastFileError();
      });
    };
    EXPECT_EQ(save("2"), c.result) << "0: saved, 100, 101: set-up, else the error";
    if (c.result == 0) {
      EXPECT_EQ(Bytes(file), "Function=2\nINI_Version=0\n");
      EXPECT_EQ(ModeOf(file), c.mode);
      EXPECT_EQ(OwnerOf(file), std::make_pair(c.owner, c.group_kept ? c.group : kNobody));
      EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"QV_ZRV2_Uploader.ini"});
    } else {
      EXPECT_EQ(Snapshot(folder), before);
      EXPECT_EQ(OwnerOf(file), std::make_pair(c.owner, c.group));
    }
    // Saved by root, nobody's file is still nobody's to save.
    if (c.result == 0 && !c.as_nobody && c.owner == kNobody && c.group == kNobody &&
        NobodyReaches(folder)) {
      const int code = InChild(true, [&] {
        TAppSettings s;
        if (!s.LoadFromFile(file) || !s.WriteString("Function", "3")) return 100;
        return s.Save() ? 0 : s.LastFileError();
      });
      EXPECT_EQ(code, 0) << "nobody's next save: " << std::strerror(code);
      EXPECT_EQ(Bytes(file), "Function=3\nINI_Version=0\n");
      EXPECT_EQ(OwnerOf(file), std::make_pair(c.owner, c.group));
    }
  }
}

// The temporary file's name has a length of its own: a file whose name is as long as the
// system allows (NAME_MAX, 255 bytes) is saved as any other, by rename, never in place. A name
// longer than that is no file at all.
TEST_F(AppSettingsTest, ANameOfAnyLengthTheSystemTakesIsSaved) {
  std::string umlauts = "x";
  while (umlauts.size() + 2 <= 255) umlauts += "\xC3\xBC";  // a cut at 32 bytes splits one
  const std::string before = "A=1\n";
  const struct Case {
    std::string name;
    int error;
  } cases[] = {
      {"n", 0},
      {std::string(32, 'n'), 0},
      {std::string(33, 'n'), 0},
      {std::string(244, 'n') + ".ini", 0},  // 248
      {std::string(245, 'n') + ".ini", 0},  // 249, the first the old temporary name failed
      {std::string(246, 'n') + ".ini", 0},
      {std::string(250, 'n') + ".ini", 0},
      {std::string(251, 'n') + ".ini", 0},  // 255
      {umlauts, 0},
      {std::string(252, 'n') + ".ini", ENAMETOOLONG},  // 256
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    const std::string folder = dir_.File("f" + std::to_string(n++));
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string file = folder + "/" + c.name;
    if (c.error == 0) WriteFile(file, before);
    TAppSettings s(log_.Id());
    EXPECT_EQ(s.LoadFromFile(file, false), c.error == 0);
    ASSERT_TRUE(s.WriteString("B", "2"));
    EXPECT_EQ(s.Save(), c.error == 0);
    EXPECT_EQ(s.LastFileError(), c.error);
    if (c.error == 0) {
      EXPECT_EQ(Bytes(file), "A=1\nB=2\nINI_Version=0\n");
      EXPECT_EQ(FilesIn(folder), std::vector<std::string>{c.name});
      // Saved anew, and again by SaveAs, as the export saves.
      TAppSettings fresh;
      ASSERT_TRUE(fresh.WriteString("C", "3"));
      EXPECT_TRUE(fresh.SaveAs(file));
      EXPECT_EQ(Bytes(file), "C=3\nINI_Version=0\n");
    } else {
      EXPECT_EQ(FilesIn(folder), std::vector<std::string>{});
    }
    EXPECT_EQ(Warnings(log_, "in place"), 0) << log_.Dump();
  }
}

// The file-size limit stands in for a full disk: the write that crosses it fails.
TEST_F(AppSettingsTest, WritingInPlaceReservesTheNewLengthBeforeAByteChanges) {
  const std::string folder = dir_.File("locked");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string file = folder + "/QV_ZRV2_Uploader.ini";
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  if (!NobodyReaches(folder)) GTEST_SKIP() << "the user nobody cannot reach " << folder;
  const std::string constants = "LoginTokenConst=12345678\nImageKey=" + std::string(64, 'k') + "\n";
  const std::string old_text = "Host=" + std::string(3000, 'h') + "\n" + constants;
  const struct Case {
    const char* what;
    std::string host;
    rlim_t size_limit;
  } cases[] = {
      {"shorter", "lab", RLIM_INFINITY},
      {"longer", std::string(3500, 'H'), RLIM_INFINITY},
      {"longer than the disk takes", std::string(5000, 'H'), 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(folder.c_str(), 0755);
    WriteFile(file, old_text);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const int code = InChild(true, [&] {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{c.size_limit, c.size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
      TAppSettings s;
      if (!s.LoadFromFile(file)) return 11;
      if (!s.WriteString("Host", c.host)) return 12;
      if (s.Save()) return 0;
      return s.LastFileError() == EFBIG ? 1 : 13;
    });
    const bool fits = c.size_limit == RLIM_INFINITY;
    EXPECT_EQ(code, fits ? 0 : 1) << "0: saved, 1: failed with EFBIG";
    EXPECT_EQ(Bytes(file),
              fits ? "Host=" + c.host + "\n" + constants + "INI_Version=0\n" : old_text);
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"QV_ZRV2_Uploader.ini"});
  }
  ::chmod(folder.c_str(), 0755);
}

// A real full disk: a small tmpfs, filled up, in a mount namespace of a child process, where
// the machine lets one be made.
TEST_F(AppSettingsTest, AFullDiskLeavesTheOldFileByteForByte) {
  const std::string disk = dir_.File("disk");
  ASSERT_TRUE(std::filesystem::create_directory(disk));
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  const std::string old_text = "Host=" + std::string(3600, 'h') +
                               "\nLoginTokenConst=12345678\nImageKey=" + std::string(64, 'k') +
                               "\n";
  const struct Case {
    const char* what;
    bool inodes_left;
    bool folder_locked;  // takes no new file: the save writes in place, as nobody
  } cases[] = {
      {"no inode and no block left", false, false},
      {"no block left", true, false},
      {"no block left, a folder that takes no new file", true, true},
  };
  constexpr int kNoTmpfs = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int code = InChild(false, [&] {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                  "size=64k,nr_inodes=64,mode=0755") != 0) {
        return kNoTmpfs;
      }
      const std::string folder = disk + "/exe";
      const std::string file = folder + "/QV_ZRV2_Uploader.ini";
      if (::mkdir(folder.c_str(), 0755) != 0) return 20;
      WriteFile(file, old_text);
      if (::chmod(file.c_str(), 0666) != 0) return 21;
      TOwnedFd filler(::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      if (!filler.Valid()) return 22;
      for (int i = 0; !c.inodes_left; ++i) {
        TOwnedFd made(::open((disk + "/" + std::to_string(i)).c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (made.Valid()) continue;
        if (errno != ENOSPC) return 23;
        break;
      }
      const std::string block(4096, 'f');
      while (::write(filler.Get(), block.data(), block.size()) > 0) {
      }
      if (errno != ENOSPC) return 24;
      if (c.folder_locked &&
          (::chmod(folder.c_str(), 0555) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        return 25;
      }
      TAppSettings s;
      if (!s.LoadFromFile(file)) return 26;
      if (!s.WriteString("Host", std::string(6000, 'H'))) return 27;
      if (s.Save()) return 1;
      if (s.LastFileError() != ENOSPC) return 2;
      if (test::ReadFileBytes(file) != old_text) return 3;
      if (FilesIn(folder) != std::vector<std::string>{"QV_ZRV2_Uploader.ini"}) return 4;
      return 0;
    });
    if (code == kNoTmpfs) GTEST_SKIP() << "no tmpfs can be mounted here";
    EXPECT_EQ(code, 0) << "1: saved, 2: not ENOSPC, 3: the old file changed, 4: a file left "
                          "beside it, 20-27: set-up";
  }
}

}  // namespace
}  // namespace qv
