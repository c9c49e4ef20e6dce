/*
 * Drives the logger through its free functions, which address a logger by an integer id, and
 * compares the files it leaves byte by byte or line by line. The fixture pins the clock, the
 * free-disk share and the date formats, so that time stamps and file names can be written out in
 * full. The tests go from line layout and escaping to opening, closing and deleting files, then to
 * rotation by size and by time, and to the dump of recent lines after an exception. The shut-down
 * test works in a child process, because a logger set that is shut down stays so.
 */
#include "devicelib/logger.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/format_settings.h"
#include "tests/devicelib/log_test_files.h"

namespace qv::test {

// Declared outside the unnamed namespace below, so that its type name reaches the log as plain
// "qv::test::DeviceFault".
struct DeviceFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace {

using namespace std::string_literals;

// Width of the prefix columns: 12 for the time, a blank, 16 hex digits of thread, a blank.
const std::string kBlank30(30, ' ');
const std::string kStars(57, '*');

std::string Numbered(const char* word, int n, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %0*d", word, digits, n);
  return buf;
}

// Gives each test a folder and a pinned clock, and closes its loggers afterwards. TearDown runs
// before the members are destroyed, so the closing lines are still written with the fixed clock
// and into an existing folder.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = DefaultFormatSettings();
    TFormatSettings fs;
    // Expected texts such as "2026-07-21 10:15:00" rest on these two formats.
    fs.ShortDateFormat = "yyyy-mm-dd";
    fs.LongTimeFormat = "hh:nn:ss";
    SetDefaultFormatSettings(fs);
  }
  void TearDown() override {
    // An empty name closes the file. The logger itself remains, so ids go on growing from test to
    // test and expected texts have to be built from the id.
    for (int id : ids_) LogOpen(id, "", false);
    SetDefaultFormatSettings(saved_settings_);
  }
  int NewLogger() {
    const int id = LogCreate();
    ids_.push_back(id);
    return id;
  }

  TempFolder dir_;
  // Must follow dir_: members are destroyed in reverse order, so the clock and disk hooks are
  // taken back first and the folder goes last.
  FixedClockAndDisk clock_{At(10, 15, 0, 250)};

 private:
  TFormatSettings saved_settings_;
  std::vector<int> ids_;
};

TEST_F(LoggerTest, LineLayoutBlanksRepeatedTimeAndThread) {
  const int id = NewLogger();
  const std::string path = dir_.File("Layout.txt");
  LogOpen(id, path, false);
  ASSERT_TRUE(LogIsOpen(id)) << LogOpenError(id);

  const std::string main_thread = ThreadHex();
  Log(id, "first");
  LogWarn(id, "second");
  std::string other_thread;
  // Joined at once, so the line of the other thread has a fixed place between the second and the
  // raw one.
  std::thread([&] {
    other_thread = ThreadHex();
    LogError(id, "third");
  }).join();
  // One millisecond is enough to make the time appear again in the next line.
  clock_.Set(At(10, 15, 0, 251));
  LogWriteRaw(id, "raw ");
  // The s suffix keeps the zero byte and what follows; as a plain C string the text would end
  // after "b".
  LogWriteRaw(id, "b\0tes"s);
  // An ordinary entry first ends the raw line still open, so "fourth" gets a line of its own.
  Log(id, "fourth");
  LogWriteRaw(id, "tail");
  LogEndLine(id);
  // With no raw line open this call adds nothing; the expected text has no empty line at its end.
  LogEndLine(id);

  ASSERT_NE(main_thread, other_thread);
  // A time or thread equal to that of the line above is left blank. "third" has 13 blanks and then
  // its thread, as only the thread changed; the raw line shows both again.
  const std::string expected = "10:15:00.250 " + main_thread +
                               " 2026-07-21 10:15:00 Log file opened: " + path + "\r\n" + kBlank30 +
                               "ID=" + std::to_string(id) +
                               ", SizeLimit=0, Type=logUnlimited, errorLog=False\r\n" +  //
                               kBlank30 + "first\r\n" +                                  //
                               kBlank30 + "WARN:  second\r\n" +                          //
                               std::string(13, ' ') + other_thread + " ERROR: third\r\n" +
                               "10:15:00.251 " + main_thread + " raw b\\x00tes\r\n" +  //
                               kBlank30 + "fourth\r\n" +                               //
                               kBlank30 + "tail\r\n";
  EXPECT_EQ(ReadFile(path), expected);
}

// A text may come from a board or a child process: whatever it holds, the entry is one line in
// the columns, so that nothing in it can pose as a line of its own or make the file binary.
TEST_F(LoggerTest, AnEntryIsOneLineWhateverItsTextHolds) {
  const std::string forged = "10:15:00.250 0000000000000001 Programming finished ok (FORGED)";
  // CR and LF each become one blank, so a CR LF leaves two; a tab becomes one as well. Other
  // control bytes and malformed UTF-8 turn into \xNN with upper-case hex digits, byte by byte, and
  // a backslash is doubled.
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"CR LF between lines", "first\r\nsecond", "first  second"},
      {"a lone LF and a lone CR", "a\nb\rc", "a b c"},
      {"line ends at the end", "answer\r\n", "answer  "},
      {"a forged line behind the text", "board says\r\n" + forged, "board says  " + forged},
      {"zero bytes", "users=\0\0!"s, "users=\\x00\\x00!"},
      {"ESC, the last control byte and DEL", "\x1B[2J\x1F\x7F", "\\x1B[2J\\x1F\\x7F"},
      {"a tab", "a\tb", "a b"},
      {"blank and tilde, the printable ends", " ~ ", " ~ "},
      // Valid UTF-8 stays, from the first two-byte to the last four-byte character.
      {"UTF-8 of every length",
       "Größe € \xF0\x9F\x98\x80 \xC2\xA0\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       "Größe € \xF0\x9F\x98\x80 \xC2\xA0\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      // Bytes that form no character are escaped one by one, so that the file stays text.
      {"a byte that never starts a character",
       "a\xFF"
       "b",
       "a\\xFF"
       "b"},
      {"a lone continuation byte", "x\x80y", "x\\x80y"},
      {"a character cut short", "\xE2\x82 und \xC3", "\\xE2\\x82 und \\xC3"},
      {"a character cut at the end of the text", "ok\xF0\x9F\x98", "ok\\xF0\\x9F\\x98"},
      {"overlong forms", "\xC0\xAF\xE0\x80\xAF", "\\xC0\\xAF\\xE0\\x80\\xAF"},
      {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      // C1 controls act on a terminal as their 7-bit forms do (C2 9B is CSI).
      {"C1 controls, first and last",
       "\xC2\x9B"
       "2J \xC2\x80\xC2\x9F",
       "\\xC2\\x9B"
       "2J \\xC2\\x80\\xC2\\x9F"},
      // Editors and viewers break lines at the Unicode separators.
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a\\xE2\\x80\\xA8"
       "b\\xE2\\x80\\xA9"
       "c"},
      // The backslash is escaped itself: a text cannot pose as an escape.
      {"a backslash and a forged escape", "C:\\temp \\x1B", "C:\\\\temp \\\\x1B"},
  };
  const int id = NewLogger();
  const std::string path = dir_.File("OneLine.txt");
  LogOpen(id, path, false);
  ASSERT_TRUE(LogIsOpen(id)) << LogOpenError(id);
  // A second logger with no file: it keeps its lines in memory, and the exception below writes
  // them to the dump folder.
  const int ring = NewLogger();
  LogSetExceptionLog(ring, true);
  LogSetFolder(ring, dir_.path() + "/dumps");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = FileLines(path).size();
    Log(id, c.text);
    LogWarn(id, c.text);
    LogError(id, c.text);
    LogWriteRaw(id, c.text);
    LogWriteRaw(id, c.text);  // the open raw line goes on
    LogEndLine(id);
    const auto lines = FileLines(path);
    // Five writes but four lines: the two raw pieces share one.
    ASSERT_EQ(lines.size(), before + 4);
    EXPECT_EQ(TextOf(lines[before]), c.shown);
    EXPECT_EQ(TextOf(lines[before + 1]), "WARN:  " + c.shown);
    EXPECT_EQ(TextOf(lines[before + 2]), "ERROR: " + c.shown);
    EXPECT_EQ(TextOf(lines[before + 3]), c.shown + c.shown);
    Log(ring, c.text);
  }
  // The recent lines of a logger without a file are dumped one a line as well.
  LogException(ring, "boom", DeviceFault("bad\r\nvalue"));
  const auto dumped = SplitLines(ReadFile(dir_.path() + "/dumps/ExceptionLog_" +
                                          std::to_string(ring) + "_20260721_101500.250.txt"),
                                 "\n");
  // The exception adds three lines of its own: the message, the exception's type and text, and the
  // place.
  ASSERT_EQ(dumped.size(), std::size(cases) + 3);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(TextOf(dumped[i]), cases[i].shown);
  EXPECT_EQ(TextOf(dumped[std::size(cases) + 1]), "EXCEP: qv::test::DeviceFault bad  value");

  // Nothing but whole CR LF line ends and printable text is left in the file.
  const std::string all = ReadFile(path);
  // A CR must have its LF right behind it, and the pair is skipped together. A lone LF therefore
  // reaches the range test below and fails there.
  for (size_t i = 0; i < all.size(); ++i) {
    // As a signed char, the bytes of a UTF-8 character would be negative and fail the test against
    // 0x20.
    const auto b = static_cast<unsigned char>(all[i]);
    if (b == '\r') {
      ASSERT_LT(i + 1, all.size());
      ASSERT_EQ(all[i + 1], '\n') << i;
      ++i;
      continue;
    }
    ASSERT_TRUE(b >= 0x20 && b != 0x7F) << "byte " << int{b} << " at " << i;
  }
}

TEST_F(LoggerTest, DiskFreePercentOfEmptyDiskAndFailingQuery) {
  const std::string any = dir_.File("Any.txt");

  // With a total of 0 there is no percentage, so the result is NaN, and the logger treats it as
  // unknown rather than as full.
  SetDiskSpaceQuery([](TDiskSpace& s, const std::string&) { s.Total = 0; });
  EXPECT_TRUE(std::isnan(DiskFreePercent(any)));
  const int id = NewLogger();
  LogOpen(id, any, false);
  EXPECT_TRUE(LogIsOpen(id)) << "a disk of unknown size counts as having room";

  SetDiskSpaceQuery(
      [](TDiskSpace&, const std::string&) { throw std::runtime_error("device gone"); });
  TDiskSpace space;
  // A stale value, to show that a failed query resets the total to 0 instead of leaving it.
  space.Total = 5;
  GetDiskSpace(space, any);
  EXPECT_EQ(space.Error, "std::runtime_error: device gone");
  EXPECT_EQ(space.Total, 0);
  // A failed query counts as 0 % free, unlike the empty disk above, and so the logger refuses to
  // create the file.
  EXPECT_EQ(DiskFreePercent(any), 0.0);
  const std::string failed = dir_.File("Failed.txt");
  LogOpen(id, failed, false);
  EXPECT_FALSE(LogIsOpen(id));
  EXPECT_EQ(LogOpenError(id),
            "Insufficient free disk space (0.00%), Logfile not created: " + failed);

  // Null brings back the real query of the file system.
  SetDiskSpaceQuery(nullptr);
  GetDiskSpace(space, dir_.File("missing/x.txt"));
  // rfind at position 0 tests for a prefix; the rest of the message is worded by the system.
  EXPECT_EQ(space.Error.rfind("std::system_error: ", 0), 0u) << space.Error;
  EXPECT_EQ(DiskFreePercent(dir_.File("missing/x.txt")), 0.0);
  GetDiskSpace(space, any);
  // The same object still held the error of the missing folder; a query that succeeds has to clear
  // it.
  EXPECT_EQ(space.Error, "");
  EXPECT_GT(space.Total, 0);
  EXPECT_LE(space.Free, space.Total);
}

// Cuts the four characters of ".txt" and puts the stamp before them: "Type0.txt" becomes
// "Type0_20260721_101500.txt". The path must end in ".txt".
std::string Stamped(const std::string& path, const std::string& stamp) {
  return path.substr(0, path.size() - 4) + "_" + stamp + ".txt";
}

TEST_F(LoggerTest, SetTypeDefaultsAndReopenOnChange) {
  // A limit of 0 stands for the default of 20 * 1024 * 1024 = 20971520 bytes, except for
  // logUnlimited, which drops any given limit and reports 0.
  struct Case {
    TLogType type;
    uint32_t limit;
    const char* settings;
  } cases[] = {
      {logCreateNew, 0, "SizeLimit=20971520, Type=logCreateNew"},
      {logUnlimited, 5000, "SizeLimit=0, Type=logUnlimited"},
      {logOverwrite, 0, "SizeLimit=20971520, Type=logOverwrite"},
      {logOverwrite, 4096, "SizeLimit=4096, Type=logOverwrite"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const int id = NewLogger();
    LogSetType(id, c.type, c.limit);
    std::string path = dir_.File("Type" + std::to_string(n++) + ".txt");
    LogOpen(id, path, false);
    // This type puts the opening time into the name, so the file is not found under the name
    // passed in.
    if (c.type == logCreateNew) path = Stamped(path, "20260721_101500");
    // The logger is still open here: its lines must be in the file without a close.
    const auto lines = FileLines(path);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(TextOf(lines[1]),
              "ID=" + std::to_string(id) + ", " + c.settings + ", errorLog=False");
  }
  // A value with no type name is given as its number.
  EXPECT_EQ(LogTypeToText(3), "3");

  // The same name again keeps the file unless the type or the limit changed.
  const int id = NewLogger();
  const std::string path = dir_.File("Same.txt");
  LogOpen(id, path, false);
  Log(id, "kept");
  LogOpen(id, path, false);
  LogSetType(id, logUnlimited, 123);  // still unlimited, limit still 0: no change
  LogOpen(id, path, false);
  auto lines = FileLines(path);
  // Two opening lines and "kept": neither repeated open wrote anything.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(TextOf(lines[2]), "kept");
  // Setting the type alone leaves the file as it is; the next open with the same name compares the
  // settings and starts the file again.
  LogSetType(id, logOverwrite, 0);
  LogOpen(id, path, false);
  lines = FileLines(path);
  ASSERT_EQ(lines.size(), 2u) << "the file starts afresh";
  EXPECT_NE(lines[1].find("Type=logOverwrite"), std::string::npos);
}

TEST_F(LoggerTest, FileLifecycle) {
  enum Step { kInfo, kError };
  // The kept flag tells whether the path exists after closing. An open_error that isn't empty
  // means that the open itself must fail, with that text followed by the path.
  struct Case {
    const char* name;
    double free_percent;
    bool error_log;
    std::vector<Step> steps;
    bool kept;
    const char* open_error = "";  // after the name
    const char* path = nullptr;   // instead of a new file in the test folder
  } cases[] = {
      {"opening lines only: deleted at close", 50, false, {}, false},
      {"one line keeps the file", 50, false, {kInfo}, true},
      {"error-log mode keeps a file with an error", 50, true, {kInfo, kError}, true},
      {"error-log mode drops a file without one", 50, true, {kInfo, kInfo}, false},
      {"10 % free is enough", 10.0, false, {kInfo}, true},
      {"9.99 % free gives no file",
       9.99,
       false,
       {kInfo},
       false,
       "Insufficient free disk space (9.99%), Logfile not created: "},
      // The device node itself is never removed.
      {"opening lines that cannot be written give no file",
       50,
       false,
       {kInfo},
       true,
       "Logfile not created: ",
       "/dev/full"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the open, because the free share decides there whether a file is created. 9.99
    // becomes 99900 of 1000000 bytes and falls short; 10.0 is exactly at the bound and passes.
    clock_.SetFreePercent(c.free_percent);
    const int id = NewLogger();
    const std::string path = c.path ? c.path : dir_.File("Life" + std::to_string(n++) + ".txt");
    LogOpen(id, path, c.error_log);
    if (*c.open_error != '\0') {
      EXPECT_FALSE(LogIsOpen(id));
      // False for the full disk, where no file may appear, and true for /dev/full, a device that
      // accepts an open but fails each write for lack of space.
      EXPECT_EQ(FileExists(path), c.kept);
      EXPECT_EQ(LogOpenError(id), c.open_error + path);
    } else {
      EXPECT_TRUE(LogIsOpen(id));
      EXPECT_EQ(LogOpenError(id), "");
    }
    // The steps also run when the open failed: logging then must do no harm and create no file.
    for (Step s : c.steps) {
      if (s == kInfo) Log(id, "info");
      if (s == kError) LogError(id, "fault");
    }
    // Closing decides the fate of the file: it goes if it holds just the opening lines or, in
    // error-log mode, no error.
    LogOpen(id, "", false);
    EXPECT_FALSE(LogIsOpen(id));
    EXPECT_EQ(FileExists(path), c.kept);
  }
}

// Compares the full text after the 30 prefix columns; a line that merely contains the text doesn't
// count.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (TextOf(line) == text) return true;
  }
  return false;
}

// The size test runs after ordinary lines only: a rotation from inside the opening or the
// closing lines would leave a stray file behind.
TEST_F(LoggerTest, OpeningAndClosingLinesStartNoRotation) {
  const int tiny = NewLogger();
  // Fifty bytes are less than the first opening line with its 30 columns, so a size test during
  // the open would rotate at once.
  LogSetType(tiny, logCreateNew, 50);
  LogOpen(tiny, dir_.File("Tiny.txt"), false);
  ASSERT_EQ(dir_.Names(), std::set<std::string>{"Tiny_20260721_101500.txt"});
  EXPECT_EQ(FileLines(dir_.File("Tiny_20260721_101500.txt")).size(), 2u);
  LogOpen(tiny, "", false);

  const int id = NewLogger();
  // The default limit leaves room for the opening lines and one entry; the limit is tightened
  // further down, while the file is open.
  LogSetType(id, logCreateNew, 0);
  const std::string path = dir_.File("Edge_20260721_101500.txt");
  LogOpen(id, dir_.File("Edge.txt"), false);
  Log(id, "some line");
  // A limit just above the current size: the closing line crosses it.
  LogSetType(id, logCreateNew, static_cast<uint32_t>(ReadFile(path).size() + 10));
  // The closing line takes 30 + 36 + 2 = 68 bytes and so passes the ten bytes that are left.
  LogOpen(id, "", false);
  // Tiny's file is gone as well, since it held nothing but opening lines.
  EXPECT_EQ(dir_.Names(), (std::set<std::string>{"Edge_20260721_101500.txt"}));
  EXPECT_EQ(TextOf(FileLines(path).back()), "Log file closed, 2026-07-21 10:15:00");
}

TEST_F(LoggerTest, OverwriteRestartsAtTheBeginningOfTheSameFile) {
  const int id = NewLogger();
  LogSetType(id, logOverwrite, 1000);
  const std::string path = dir_.File("Ring.txt");
  LogOpen(id, path, false);
  // Each line takes 30 + 7 + 2 = 39 bytes, so forty of them make 1560 and must pass the limit of
  // 1000.
  for (int i = 1; i <= 40; ++i) Log(id, Numbered("line", i, 2));

  const auto lines = FileLines(path);
  ASSERT_GE(lines.size(), 4u);
  // The newest lines start the file; the first shows time and thread again.
  EXPECT_EQ(lines[0], "10:15:00.250 " + ThreadHex() + " Log file overwritten: " + path +
                          ", 2026-07-21 10:15:00");
  const int first = std::atoi(TextOf(lines[1]).c_str() + 5);
  // A first number of 1 would mean that the file had not started over.
  ASSERT_GT(first, 1);
  for (int i = first; i <= 40; ++i) {
    ASSERT_EQ(TextOf(lines[static_cast<size_t>(i - first + 1)]), Numbered("line", i, 2));
  }
  // The older data follows and ends where the limit was reached.
  EXPECT_EQ(TextOf(lines.back()), "LogSizeLimit (1000) reached 2026-07-21 10:15:00");
  // The line just before the limit notice precedes the first one at the top, so no entry was lost
  // at the restart.
  EXPECT_EQ(TextOf(lines[lines.size() - 2]), Numbered("line", first - 1, 2));
  // The limit is tested after a line is written, so the file may pass it by that line and the
  // notice: 39 + 79 = 118 bytes, within the allowance of 200.
  EXPECT_LT(ReadFile(path).size(), 1000u + 200u);

  LogOpen(id, "", false);
  // On closing, an empty line and rows of stars set off the closing line, because older data
  // follows it in the file. Hence the search instead of a look at the end.
  const std::string frame = "line 40\r\n\r\n" + kStars + "\r\n" + kStars + "\r\n" + kBlank30 +
                            "Log file closed, 2026-07-21 10:15:00\r\n" + kStars + "\r\n" + kStars +
                            "\r\n";
  EXPECT_NE(ReadFile(path).find(frame), std::string::npos);
}

TEST_F(LoggerTest, CreateNewNeverReusesANameOpenedInTheSameSecond) {
  const int id = NewLogger();
  LogSetType(id, logCreateNew, 400);
  const std::string base = dir_.File("Log.txt");
  LogOpen(id, base, false);
  // Rotate into a fifth file, then give that file a line of its own.
  int count = 0;
  while (dir_.Names().size() < 5 && count < 1000) Log(id, Numbered("line", ++count, 3));
  // Without an entry of its own the fifth file would hold opening lines only and be deleted at the
  // close.
  Log(id, Numbered("line", ++count, 3));
  LogOpen(id, "", false);
  // The clock stands still, so the time stamp is the same as before and a new number has to keep
  // the names apart.
  LogOpen(id, base, false);  // reopened within the same second
  Log(id, "after reopen");
  LogOpen(id, "", false);

  const auto names = dir_.Names();
  // Five files from the rotation and one from the reopen.
  ASSERT_EQ(names.size(), 6u);
  std::vector<std::string> files;
  for (size_t k = 0; k < names.size(); ++k) {
    // The first file has the bare time stamp, the later ones add _1 to _5; this order is also the
    // order of writing.
    files.push_back(k == 0 ? "Log_20260721_101500.txt"
                           : "Log_20260721_101500_" + std::to_string(k) + ".txt");
    ASSERT_EQ(names.count(files.back()), 1u) << files.back();
  }
  std::vector<std::string> logged;
  for (size_t k = 0; k < files.size(); ++k) {
    SCOPED_TRACE(files[k]);
    const auto lines = FileLines(dir_.File(files[k]));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(TextOf(lines[0]), "2026-07-21 10:15:00 Log file opened: " + dir_.File(files[k]));
    bool continued = false;
    for (const std::string& line : lines) {
      const std::string text = TextOf(line);
      // Collects the test's own entries over all files in sequence and leaves out the opening,
      // limit and closing lines.
      if (text.rfind("line ", 0) == 0 || text == "after reopen") logged.push_back(text);
      if (text.rfind("Continue in next Log file: ", 0) == 0) {
        continued = true;
        EXPECT_EQ(text, "Continue in next Log file: " + dir_.File(files[k + 1]));
      }
    }
    // Only the last file of the rotation run and the reopened one end without continuing.
    EXPECT_EQ(continued, k + 2 < files.size());
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= count; ++i) expected.push_back(Numbered("line", i, 3));
  expected.push_back("after reopen");
  EXPECT_EQ(logged, expected) << "no line lost, none written twice";
}

TEST_F(LoggerTest, ErrorLogRotatesEveryHalfHourAndKeepsFilesWithErrors) {
  const int id = NewLogger();
  // The default size limit is far away, so in this test time alone starts a new file.
  LogSetType(id, logCreateNew, 0);
  const std::string base = dir_.File("Err.txt");
  const std::string f1 = dir_.File("Err_20260721_100000.txt");
  const std::string f2 = dir_.File("Err_20260721_103000.txt");
  const std::string f3 = dir_.File("Err_20260721_110000.txt");
  clock_.Set(At(10, 0, 0, 0));
  LogOpen(id, base, true);
  clock_.Set(At(10, 10, 0, 0));
  LogError(id, "first fault");
  // Exactly thirty minutes after the open: the limit must be passed, not just reached, so there is
  // still one file.
  clock_.Set(At(10, 30, 0, 0));
  Log(id, "exactly half an hour");
  EXPECT_EQ(dir_.Names(), std::set<std::string>{"Err_20260721_100000.txt"});

  // One millisecond more. The line still goes into the old file, and then the new one is opened,
  // named after 10:30:00.
  clock_.Set(At(10, 30, 0, 1));
  Log(id, "past half an hour");
  clock_.Set(At(10, 45, 0, 0));
  Log(id, "quiet");
  // This error line ends its file: it must still count for that file.
  clock_.Set(At(11, 0, 0, 2));
  LogError(id, "late fault");
  // Again one millisecond past the limit. The file of 11:00:00 gets this line, has no error and is
  // dropped at the change; the one opened after it goes at the close for the same reason.
  clock_.Set(At(11, 30, 0, 3));
  Log(id, "no fault");
  LogOpen(id, "", false);

  // The second file is here only because of "late fault", its last entry.
  EXPECT_EQ(dir_.Names(),
            (std::set<std::string>{"Err_20260721_100000.txt", "Err_20260721_103000.txt"}));
  const auto first = FileLines(f1);
  EXPECT_TRUE(Contains(first, "past half an hour"));
  EXPECT_TRUE(Contains(first, "LogTimeLimit (half an hour) reached 2026-07-21 10:30:00"));
  EXPECT_TRUE(Contains(first, "Continue in next Log file: " + f2));
  const auto second = FileLines(f2);
  EXPECT_TRUE(Contains(second, "ERROR: late fault"));
  EXPECT_TRUE(Contains(second, "Continue in next Log file: " + f3));
  EXPECT_TRUE(Contains(
      second, "keep Previous logfile: " + f1 + " ErrorOccurred: actual=True Previous=True"));
}

TEST_F(LoggerTest, ExceptionDumpHoldsTheRecentLinesOldestFirst) {
  // Neither level of this folder exists yet; the dump has to create both. It is set here with a
  // slash at the end and further down without one, and both must lead to the same place.
  const std::string folder = dir_.path() + "/dumps/sub";
  const int id = NewLogger();
  LogSetExceptionLog(id, true);
  LogSetFolder(id, folder + "/");
  for (int i = 0; i < 1005; ++i) Log(id, Numbered("line", i, 4));
  // Taken here and passed on, so that the expected line number comes from the same object as the
  // logged one.
  const auto here = std::source_location::current();
  LogException(id, "boom", DeviceFault("bad value"), here);

  const std::string name = "ExceptionLog_" + std::to_string(id) + "_20260721_101500.250.txt";
  ASSERT_TRUE(FileExists(folder + "/" + name));
  const auto lines = SplitLines(ReadFile(folder + "/" + name), "\n");
  // 1005 entries and three lines of the exception make 1008, of which the latest 1000 remain.
  ASSERT_EQ(lines.size(), 1000u);
  // 1008 lines went into the ring of 1000: the oldest 8 are gone.
  for (int i = 8; i < 1005; ++i) {
    ASSERT_EQ(TextOf(lines[static_cast<size_t>(i - 8)]), Numbered("line", i, 4));
  }
  EXPECT_EQ(TextOf(lines[997]), "ERROR: boom");
  EXPECT_EQ(TextOf(lines[998]), "EXCEP: qv::test::DeviceFault bad value");
  // The site names the file relative to the source tree, with its line and function.
  EXPECT_EQ(TextOf(lines[999]), "ExceptAdr: tests/devicelib/logger_test.cpp:" +
                                    std::to_string(here.line()) + " " + here.function_name());

  // Before the ring wraps the dump holds only what was logged; a site may be unknown.
  const int small = NewLogger();
  LogSetExceptionLog(small, true);
  LogSetFolder(small, folder);
  Log(small, "only line");
  clock_.Set(At(10, 15, 1, 0));
  // A default-made source_location names no file, which the dump reports as "unknown".
  LogException(small, "boom", std::out_of_range("index"), std::source_location());
  const auto few = SplitLines(
      ReadFile(folder + "/ExceptionLog_" + std::to_string(small) + "_20260721_101501.000.txt"),
      "\n");
  ASSERT_EQ(few.size(), 4u);
  EXPECT_EQ(TextOf(few[0]), "only line");
  EXPECT_EQ(TextOf(few[2]), "EXCEP: std::out_of_range index");
  EXPECT_EQ(TextOf(few[3]), "ExceptAdr: unknown");

  // With a file open the lines go there and nothing is dumped.
  const int with_file = NewLogger();
  LogSetExceptionLog(with_file, true);
  LogSetFolder(with_file, folder);
  LogOpen(with_file, dir_.File("Open.txt"), false);
  LogException(with_file, "boom", DeviceFault("x"));
  // The two dumps made above; a third would mean that the logger with an open file wrote one too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            2);
  EXPECT_TRUE(Contains(FileLines(dir_.File("Open.txt")), "EXCEP: qv::test::DeviceFault x"));
}

TEST_F(LoggerTest, IdsThatNameNoLoggerDoNothing) {
  // Ids are handed out in sequence, so the newest one plus 1 is the first that names no logger.
  const int count = NewLogger() + 1;
  const std::string path = dir_.File("Nobody.txt");
  // A negative id, the first one past the end and the largest int: both ends of the range test,
  // and a value where adding to the id would overflow.
  for (int id : {-1, count, INT_MAX}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(LogGet(id), nullptr);
    LogOpen(id, path, false);
    Log(id, "x");
    LogError(id, "x");
    LogException(id, "x", std::runtime_error("x"));
    LogSetHeaderLines(id, std::make_unique<std::vector<std::string>>(1, "h"));
    EXPECT_FALSE(LogIsOpen(id));
    EXPECT_EQ(LogOpenError(id), "");
    EXPECT_TRUE(LogGetObject(id).empty());
  }
  EXPECT_FALSE(FileExists(path));
  // One less is a valid id, so the bound is not drawn too tight.
  EXPECT_NE(LogGet(count - 1), nullptr);
}

using LoggerDeathTest = LoggerTest;

// GoogleTest runs suites whose names end in DeathTest before the others, so logger 0 may not exist
// yet and is created first if need be.
TEST_F(LoggerDeathTest, ShutdownWritesFinalLinesThenIgnoresEveryCall) {
  while (LogGet(0) == nullptr) LogCreate();
  const int other = LogCreate();
  const std::string p0 = dir_.File("Zero.txt");
  const std::string p1 = dir_.File("Other.txt");
  // The shut-down happens in a child process; this one keeps its loggers.
  EXPECT_EXIT(
      {
        LogSetType(0, logUnlimited, 0);
        LogOpen(0, p0, false);
        LogOpen(other, p1, false);
        LogShutdown();
        Log(other, "after shut-down");
        LogShutdown();
        const bool ignored = LogCreate() == -1 && LogGet(0) == nullptr && !LogIsOpen(other);
        std::exit(ignored ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Read by the parent after the child has ended. std::exit does not unwind the stack, so the
  // child leaves the test folder in place.
  const auto zero = FileLines(p0);
  ASSERT_GE(zero.size(), 3u);
  // Logger 0 gets one line more than the others: the notice that the shut-down has begun.
  EXPECT_EQ(TextOf(zero[zero.size() - 3]), "LogUnit.finalization");
  EXPECT_EQ(TextOf(zero[zero.size() - 2]), "TLogger.Destroy(0)");
  EXPECT_EQ(TextOf(zero.back()), "Log file closed, 2026-07-21 10:15:00");
  const auto last = FileLines(p1);
  // Two opening lines, the destroy line and the closing line. The exact count also shows that the
  // entry logged after the shut-down was dropped.
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(TextOf(last[2]), "TLogger.Destroy(" + std::to_string(other) + ")");
}

}  // namespace
}  // namespace qv::test
