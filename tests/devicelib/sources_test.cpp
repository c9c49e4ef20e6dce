/*
 * Exercises the registry of sources through InitSources, AddSource, GetSource and DoneSources,
 * together with the logs and recordings that each source holds. The fixture starts the registry
 * before a test and ends it afterwards, so a test finds source 0 already present with its loggers.
 * Registry, logger ids, default logger and device info list are process-wide, so the order
 * DoneSources, then LogShutdown is part of every clean-up. Log files really land in the
 * executable's folder; the tests find them by name, read them after closing, and compare their
 * text.
 */
#include "devicelib/sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/device_info.h"
#include "devicelib/exe_path.h"
#include "devicelib/logger.h"
#include "devicelib/types.h"
#include "tests/support/disk_space.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Reads the bytes untranslated, so a search for "\r\n" sees exactly what was written. A file that
// cannot be opened yields an empty string, which then fails the caller's text check.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Files in the executable's folder whose names start with prefix.
std::set<fs::path> FilesStartingWith(const std::string& prefix) {
  std::set<fs::path> found;
  for (const auto& entry : fs::directory_iterator(ExecutableFolder())) {
    // With a start position of 0, rfind can match only at the beginning of the name, which makes
    // this a starts-with test.
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.insert(entry.path());
  }
  return found;
}

// Log names unique to this process; the test programs share the executable's folder.
std::string UniqueName(const std::string& tag) {
  // Process 4711 and tag "Dev1" give "srctest4711Dev1". An empty tag gives just the part common to
  // all names of this process, which TearDown searches for.
  return "srctest" + std::to_string(getpid()) + tag;
}

// Takes the place of the device behind a source: a test sets peer to choose the board, and the
// option calls are kept in the order they arrive. Sources are handed a plain pointer to a local
// object, so each test detaches it with SetReportReader(nullptr) before it goes out of scope.
class FakeReader : public TSourceReportReader {
 public:
  uint8_t peer = QV_Peer_unknown;
  std::vector<bool> opt7019_calls;
  uint8_t DevicePeerType() const override { return peer; }
  void SetDeviceOpt7019(bool on) override { opt7019_calls.push_back(on); }
};

class SourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { InitSources(); }
  // The registry goes first so that the log files are closed before they are removed. Ids go on
  // counting across DoneSources, while the tests expect to begin at 0, so LogShutdown has to
  // follow each test.
  void TearDown() override {
    DoneSources();
    for (const auto& f : FilesStartingWith("QV_")) {
      if (f.filename().string().find(UniqueName("")) != std::string::npos) fs::remove(f);
    }
    LogShutdown();
  }
  // The reference is good only until DoneSources, after which GetSource(0) returns null.
  TSourceItem& Source0() {
    TSourceItem* s = GetSource(0);
    EXPECT_NE(s, nullptr);
    return *s;
  }

 private:
  // As a member it is constructed before SetUp and destroyed after TearDown, so it spans every log
  // a test opens.
  test::PlentyOfDiskSpace disk_;
};

const std::string kVersionLine =
    "QV-DLL Version: 21.2.4 26-06-03, ReportLog=False, LowLevelLog=False";

// SetUp has already started the registry, so the second InitSources and InitFirstSource must both
// find source 0 and add nothing. A second source would show up in GetSource(1).
TEST_F(SourcesTest, StartUpCreatesSourceZeroWithTheFirstThreeLoggers) {
  InitSources();
  EXPECT_EQ(InitFirstSource(), 0);
  TSourceItem& s = Source0();
  EXPECT_EQ(s.Index(), 0);
  EXPECT_EQ(s.DeviceLoggerID(), 0);
  EXPECT_EQ(s.StreamLoggerID(), 1);
  EXPECT_EQ(s.StreamDbgLoggerID(), 2);
  EXPECT_EQ(GetDefaultLoggerID(), 0);
  EXPECT_EQ(s.Name(), "TSourceItem[0]");
  EXPECT_EQ(s.LogFolder(), ExecutableFolder());
  EXPECT_EQ(s.LogFolder().back(), '/');
  EXPECT_EQ(s.DeviceVersion, "Device Version not received yet");
  EXPECT_FALSE(s.Opt7019());
  EXPECT_FALSE(s.ReportLog);
  EXPECT_FALSE(s.LowLevelLog);
  EXPECT_EQ(GetSource(1), nullptr);
  EXPECT_EQ(GetSource(-1), nullptr);

  // The lists are the headings of the loggers. The stream logger has one entry more than the
  // device logger, the board's column heading, which is empty while no reader is attached; the
  // debug logger has none.
  EXPECT_EQ(LogGetObject(0), (std::vector<std::string>{kVersionLine, ""}));
  EXPECT_EQ(LogGetObject(1), (std::vector<std::string>{kVersionLine, "", ""}));
  EXPECT_TRUE(LogGetObject(2).empty());

  EXPECT_EQ(AddSource(), 1);
  ASSERT_NE(GetSource(1), nullptr);
  EXPECT_EQ(GetSource(1)->Name(), "TSourceItem[1]");
  // A source takes three ids in a row, so source 1 begins at 3. The default logger stays with
  // source 0.
  EXPECT_EQ(GetSource(1)->DeviceLoggerID(), 3);
  EXPECT_EQ(GetSource(1)->StreamLoggerID(), 4);
  EXPECT_EQ(GetSource(2), nullptr);
  EXPECT_EQ(GetDefaultLoggerID(), 0);
}

TEST_F(SourcesTest, LibraryVersionIsAFixedNulTerminatedText) {
  const char* v = GetLibraryVersion();
  EXPECT_EQ(std::strlen(v), 15u);
  EXPECT_STREQ(v, "21.2.4 26-06-03");
  // Compares pointers, not text: repeated calls must return the same storage.
  EXPECT_EQ(v, GetLibraryVersion());
}

TEST_F(SourcesTest, DeviceLogGoesToItsFileInTheExecutableFolder) {
  const std::string name = UniqueName("Dev1");
  const fs::path file = ExecutableFolder() + "QV_DLL_LOG_" + name + ".txt";
  TSourceItem& s = Source0();
  EXPECT_EQ(s.SetDeviceLog(true, name, true), "");
  EXPECT_TRUE(s.DeviceErrorLog());
  EXPECT_TRUE(LogIsOpen(s.DeviceLoggerID()));
  EXPECT_TRUE(fs::exists(file));
  LogError(s.DeviceLoggerID(), "device line");
  // Switching the log off closes the file before it is read, so the checks do not depend on when
  // the logger writes its lines out.
  EXPECT_EQ(s.SetDeviceLog(false, "", false), "");
  EXPECT_FALSE(LogIsOpen(s.DeviceLoggerID()));
  const std::string text = ReadFile(file);
  EXPECT_NE(text.find(kVersionLine + "\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("device line"), std::string::npos) << text;
}

TEST_F(SourcesTest, StreamLogsOpenBothFilesAndTakeTheReadersHeadingForTheNextFile) {
  TSourceItem& s = Source0();
  const std::string name = UniqueName("Str");
  EXPECT_EQ(s.SetStreamLogs(true, name, false), "");
  EXPECT_FALSE(s.StreamErrorLog());
  EXPECT_TRUE(LogIsOpen(s.StreamLoggerID()));
  EXPECT_TRUE(LogIsOpen(s.StreamDbgLoggerID()));
  // Stream file names go on after the log name, so they are looked up by prefix and counted
  // instead of being tested as one fixed path.
  EXPECT_EQ(FilesStartingWith("QV_Stream_LOG_" + name + "_").size(), 1u);
  EXPECT_EQ(FilesStartingWith("QV_StreamDbg_LOG_" + name + "_").size(), 1u);

  FakeReader reader;
  reader.peer = QV_Peer_ESP;
  s.SetReportReader(&reader);
  // The first opening happened without a reader. Attaching one and opening again under the same
  // name rebuilds the heading, whose third entry turns from empty into the ESP columns, while the
  // device logger's heading stays as it was.
  EXPECT_EQ(s.SetStreamLogs(true, name, false), "");
  EXPECT_EQ(LogGetObject(s.StreamLoggerID()),
            (std::vector<std::string>{kVersionLine, "", kESPStreamLogHeader}));
  EXPECT_EQ(LogGetObject(s.DeviceLoggerID()), (std::vector<std::string>{kVersionLine, ""}));

  EXPECT_EQ(s.SetStreamLogs(false, "", false), "");
  EXPECT_FALSE(LogIsOpen(s.StreamLoggerID()));
  EXPECT_FALSE(LogIsOpen(s.StreamDbgLoggerID()));
  s.SetReportReader(nullptr);
}

TEST_F(SourcesTest, StreamLogHeadingFollowsTheReadersBoard) {
  TSourceItem& s = Source0();
  EXPECT_EQ(s.GetStreamLogHeader(), "");
  FakeReader reader;
  s.SetReportReader(&reader);
  struct Case {
    uint8_t peer;
    std::string heading;
  } cases[] = {
      {QV_Peer_unknown, ""},
      {QV_Peer_Coldfire,
       "Magic     Size      ByteCount Offset    Flags     WritePtr  ReadPtr   Reserved"},
      {QV_Peer_ESP, "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values"},
      {QV_Peer_BQW, ""},
      {4, ""},
  };
  // The heading is worked out from the reader at each call, so changing peer is enough and the
  // reader need not be attached again.
  for (const auto& c : cases) {
    reader.peer = c.peer;
    EXPECT_EQ(s.GetStreamLogHeader(), c.heading) << int(c.peer);
  }
  s.SetReportReader(nullptr);
}

TEST_F(SourcesTest, LogNamesThatCouldSteerThePathAreRefused) {
  TSourceItem& s = Source0();
  const std::string ok = UniqueName("Ok");
  ASSERT_EQ(s.SetDeviceLog(true, ok, false), "");
  // shown is the name as the message repeats it: control bytes and 0x7F become \x and two
  // upper-case hex digits, so "\r\n" reads \x0D\x0A, while slashes and backslashes stay as they
  // are. The name with a NUL needs an explicit length, or the literal would end at "a".
  struct Case {
    std::string name;
    std::string shown;
  } cases[] = {
      {"../x", "../x"},
      {"a/b", "a/b"},
      {"/etc/passwd", "/etc/passwd"},
      {"a\\b", "a\\b"},
      {"..", ".."},
      {"x..y", "x..y"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"line\r\nbreak", "line\\x0D\\x0Abreak"},
      {"tab\t", "tab\\x09"},
      {"del\x7F", "del\\x7F"},
  };
  for (const auto& c : cases) {
    // The refused calls pass true for the error flag while the stored flags are false, so a flag
    // saved before the name check would be noticed below.
    EXPECT_EQ(s.SetDeviceLog(true, c.name, true), "Invalid log name: " + c.shown);
    EXPECT_EQ(s.SetStreamLogs(true, c.name, true), "Invalid log name: " + c.shown);
  }
  // A refusal opens and closes nothing, and keeps the stored flags.
  EXPECT_TRUE(LogIsOpen(s.DeviceLoggerID()));
  EXPECT_FALSE(s.DeviceErrorLog());
  EXPECT_FALSE(LogIsOpen(s.StreamLoggerID()));
  EXPECT_FALSE(s.StreamErrorLog());

  // Two dots in a row are refused even inside a name, but single dots, blanks and bytes above 0x7F
  // pass.
  for (const std::string name : {"Dev.1", "Gerät-2", "a b", "."}) {
    EXPECT_EQ(CheckLogName(name), "") << name;
  }
}

TEST_F(SourcesTest, LogOpenFailsOnANearlyFullDisk) {
  // Replaces the disk query for this test: 99 of 1000 free, or 9.9 percent, must count as too
  // little.
  SetDiskSpaceQuery([](TDiskSpace& space, const std::string&) {
    space.Total = 1000;
    space.Free = 99;
  });
  TSourceItem& s = Source0();
  // Only the start of the message is compared, since the text inside the parentheses is not fixed
  // here.
  EXPECT_EQ(
      s.SetDeviceLog(true, UniqueName("Dev1"), false).rfind("Insufficient free disk space (", 0),
      0u);
  EXPECT_FALSE(LogIsOpen(s.DeviceLoggerID()));
  EXPECT_EQ(
      s.SetStreamLogs(true, UniqueName("S"), false).rfind("Insufficient free disk space (", 0), 0u);
  EXPECT_FALSE(LogIsOpen(s.StreamLoggerID()));

  // Switching the refused logs off succeeds and says so.
  EXPECT_EQ(s.SetDeviceLog(false, "", false), "");
  EXPECT_EQ(s.SetStreamLogs(false, "", false), "");
}

TEST_F(SourcesTest, Opt7019IsLoggedOnChangeAndPassedToTheReader) {
  TSourceItem& s = Source0();
  const std::string name = UniqueName("Opt");
  ASSERT_EQ(s.SetDeviceLog(true, name, false), "");
  s.SetOpt7019(true);  // no reader yet
  FakeReader reader;
  s.SetReportReader(&reader);
  // Sets the value the source already has. The log must keep a single True line, yet the reader
  // ends with {true, false} from the calls made while it was attached.
  s.SetOpt7019(true);
  s.SetOpt7019(false);
  EXPECT_FALSE(s.Opt7019());
  EXPECT_EQ(reader.opt7019_calls, (std::vector<bool>{true, false}));
  s.SetReportReader(nullptr);
  s.SetDeviceLog(false, "", false);

  const std::string text = ReadFile(ExecutableFolder() + "QV_DLL_LOG_" + name + ".txt");
  const size_t first = text.find("TSourceItem[0].SetOpt7019=True\r\n");
  EXPECT_NE(first, std::string::npos) << text;
  // Searching from one past the first hit finds a repeated line, if there is one.
  EXPECT_EQ(text.find("TSourceItem[0].SetOpt7019=True", first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("TSourceItem[0].SetOpt7019=False\r\n"), std::string::npos) << text;
}

TEST_F(SourcesTest, RecordingsCloseOnlyWhenOpen) {
  TSourceItem& s = Source0();
  const std::string name = UniqueName("Rec");
  ASSERT_EQ(s.SetDeviceLog(true, name, false), "");
  const fs::path tcp = fs::temp_directory_path() / (name + "_tcp.bin");
  const fs::path data = fs::temp_directory_path() / (name + "_data.bin");

  // The result tells whether a recording was open: false here, true once ReportData has been
  // opened, and false again after it was stopped. CloseTcpLog on a closed file must likewise leave
  // no log line.
  EXPECT_FALSE(s.StopSaveReportData());
  s.CloseTcpLog();
  s.TcpLog.open(tcp);
  s.TcpLogCounters = {1, 2, 3, 4};
  s.ReportData.open(data);
  s.ReportData << "kept";
  s.CloseTcpLog();
  EXPECT_FALSE(s.TcpLog.is_open());
  EXPECT_EQ(s.TcpLogCounters, (std::array<uint32_t, 4>{0, 0, 0, 0}));
  EXPECT_TRUE(s.StopSaveReportData());
  EXPECT_FALSE(s.ReportData.is_open());
  EXPECT_FALSE(s.StopSaveReportData());
  EXPECT_EQ(ReadFile(data), "kept");
  s.SetDeviceLog(false, "", false);

  const std::string text = ReadFile(ExecutableFolder() + "QV_DLL_LOG_" + name + ".txt");
  // Equal first and last positions mean one occurrence at most. They are also equal when the text
  // is missing, so the check after it is needed to prove exactly one.
  EXPECT_EQ(text.find("TSourceItem.CloseTcpLog"), text.rfind("TSourceItem.CloseTcpLog")) << text;
  EXPECT_NE(text.find("TSourceItem.CloseTcpLog"), std::string::npos) << text;
  EXPECT_EQ(text.find("StopSaveReportData"), text.rfind("StopSaveReportData")) << text;
  EXPECT_NE(text.find("StopSaveReportData"), std::string::npos) << text;
  fs::remove(tcp);
  fs::remove(data);
}

TEST_F(SourcesTest, ExceptionOnTheDefaultLoggerWithoutAFileWritesADump) {
  // Dumps share the folder with other test programs, so a new one is recognised by two things: it
  // was absent before the call, and it contains this process's marker. It is removed here because
  // TearDown only looks at names starting with QV_.
  const std::set<fs::path> before = FilesStartingWith("ExceptionLog_0_");
  const std::string marker = UniqueName("dump marker");
  LogException(GetDefaultLoggerID(), marker, std::runtime_error("boom"));
  std::vector<fs::path> mine;
  for (const auto& f : FilesStartingWith("ExceptionLog_0_")) {
    if (!before.count(f) && ReadFile(f).find(marker) != std::string::npos) mine.push_back(f);
  }
  ASSERT_EQ(mine.size(), 1u);
  // parent_path drops the final slash that ExecutableFolder keeps.
  EXPECT_EQ(mine[0].parent_path().string() + "/", ExecutableFolder());
  fs::remove(mine[0]);
}

TEST_F(SourcesTest, DoneSourcesClosesEverySourceAndAllowsANewStart) {
  const std::string name0 = UniqueName("Done0");
  const std::string name1 = UniqueName("Done1");
  TSourceItem& s0 = Source0();
  ASSERT_EQ(s0.SetDeviceLog(true, name0, false), "");
  ASSERT_EQ(AddSource(), 1);
  TSourceItem& s1 = *GetSource(1);
  ASSERT_EQ(s1.SetDeviceLog(true, name1, false), "");
  ASSERT_EQ(s1.SetStreamLogs(true, name1, false), "");
  Log(s1.StreamLoggerID(), "stream line");
  const fs::path data = fs::temp_directory_path() / (name1 + "_data.bin");
  s1.ReportData.open(data);

  DoneSources();
  EXPECT_EQ(GetSource(0), nullptr);
  // These are the loggers that had files: 0 is the device log of source 0, 3 the device log of
  // source 1, and 4 and 5 its two stream logs.
  for (int id : {0, 3, 4, 5}) EXPECT_FALSE(LogIsOpen(id)) << id;
  const std::string text0 = ReadFile(ExecutableFolder() + "QV_DLL_LOG_" + name0 + ".txt");
  // The count of 2 is written to source 0's own file, so that log must still be open when the list
  // is being destroyed. In the same way source 1 has to stop its recording before its device log
  // closes, or the line checked below would be lost.
  EXPECT_NE(text0.find("TMultiList.Destroy, count=2\r\n"), std::string::npos) << text0;
  const std::string text1 = ReadFile(ExecutableFolder() + "QV_DLL_LOG_" + name1 + ".txt");
  EXPECT_NE(text1.find("StopSaveReportData"), std::string::npos) << text1;
  fs::remove(data);

  // A second start builds a fresh source 0 on new loggers.
  InitSources();
  ASSERT_NE(GetSource(0), nullptr);
  // The two earlier sources used ids 0 to 5, and numbering goes on without LogShutdown, so the new
  // source 0 starts at 6 and the default logger moves with it.
  EXPECT_EQ(GetSource(0)->DeviceLoggerID(), 6);
  EXPECT_EQ(GetDefaultLoggerID(), 6);
  EXPECT_EQ(GetSource(1), nullptr);
}

std::unique_ptr<TQV_DeviceInfo> InfoWithSerial(int32_t serial) {
  auto info = std::make_unique<TQV_DeviceInfo>();
  info->SetSerialNumberValue(serial);
  return info;
}

TEST_F(SourcesTest, TheRegistryOwnsTheDeviceInfoList) {
  ASSERT_GE(GlobalDeviceInfoList().AddDeviceInfo(InfoWithSerial(0x1234)), 0);
  EXPECT_EQ(GlobalDeviceInfoList().Count(), 1u);
  // InitSources on a running registry leaves the list alone; it takes DoneSources and a new start
  // to empty it.
  InitSources();
  EXPECT_EQ(GlobalDeviceInfoList().Count(), 1u);
  DoneSources();
  InitSources();
  EXPECT_EQ(GlobalDeviceInfoList().Count(), 0u);
  EXPECT_FALSE(GlobalDeviceInfoList().FindBySerialNumber(0x1234).has_value());
}

// Uses no fixture, because SetUp would start the registry before the list is first touched. The
// same address afterwards shows that start-up takes over the existing list instead of building
// another. The test therefore has to end the registry and the logs itself.
TEST(SourcesStartUp, ADeviceInfoListUsedBeforeStartUpIsKept) {
  TQV_DeviceInfoList& early = GlobalDeviceInfoList();
  ASSERT_GE(early.AddDeviceInfo(InfoWithSerial(0x77)), 0);
  InitSources();
  EXPECT_EQ(&GlobalDeviceInfoList(), &early);
  EXPECT_TRUE(GlobalDeviceInfoList().FindBySerialNumber(0x77).has_value());
  DoneSources();
  EXPECT_EQ(GlobalDeviceInfoList().Count(), 0u);
  DoneSources();
  LogShutdown();
}

TEST_F(SourcesTest, AFailureWhileFreeingIsLoggedAndEveryFileStillCloses) {
  const std::string name = UniqueName("Fail");
  TSourceItem& s = Source0();
  ASSERT_EQ(s.SetDeviceLog(true, name, false), "");
  ASSERT_EQ(s.SetStreamLogs(true, name, false), "");
  Log(s.StreamLoggerID(), "stream line");
  // A recording that cannot be flushed at its close (a full disk).
  s.ReportData.open("/dev/full");
  ASSERT_TRUE(s.ReportData.is_open());
  // The few bytes stay in the stream's buffer, as /dev/full refuses data only when it is written
  // out. The failure thus comes at the close inside DoneSources, and the exception mask set next
  // turns it into a throw.
  s.ReportData << "lost";
  s.ReportData.exceptions(std::ios::failbit | std::ios::badbit);

  EXPECT_NO_THROW(DoneSources());
  for (int id : {0, 1, 2}) EXPECT_FALSE(LogIsOpen(id)) << id;
  const std::string text = ReadFile(ExecutableFolder() + "QV_DLL_LOG_" + name + ".txt");
  // The failure is reported in the source's own device log, so that file must outlive the failed
  // freeing and still be closed at the end.
  EXPECT_NE(text.find("ERROR: Free ManagementList failed\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("EXCEP: "), std::string::npos) << text;
}

TEST_F(SourcesTest, ConcurrentAddSourcesGetDistinctSlotsWithAdjacentLoggers) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 8;
  // Sized up front so that each thread appends only to its own inner vector and needs no lock for
  // it.
  std::vector<std::vector<int32_t>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&got, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const int32_t index = AddSource();
          got[t].push_back(index);
          // The lock is held from the lookup to the last use of the pointer, while other threads
          // are adding sources.
          LockSources();
          TSourceItem* s = GetSource(index);
          // An ASSERT would return from the lambda with the lock still held, so this is an EXPECT
          // followed by a null test.
          EXPECT_NE(s, nullptr);
          if (s != nullptr) {
            EXPECT_EQ(s->Index(), index);
          }
          UnlockSources();
        }
      });
    }
  }
  std::set<int32_t> indices;
  for (const auto& list : got) indices.insert(list.begin(), list.end());
  // The jthreads were joined at the end of the block above. Source 0 exists already, so 4 times 8
  // calls must give 1 to 32; 32 distinct values with those ends leave no gap.
  EXPECT_EQ(indices.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(*indices.begin(), 1);
  EXPECT_EQ(*indices.rbegin(), kThreads * kPerThread);
  for (int32_t i : indices) {
    const TSourceItem* s = GetSource(i);
    ASSERT_NE(s, nullptr);
    // Adjacent ids show that no other thread got a logger in between while one source was taking
    // its three.
    EXPECT_EQ(s->StreamLoggerID(), s->DeviceLoggerID() + 1);
    EXPECT_EQ(s->StreamDbgLoggerID(), s->DeviceLoggerID() + 2);
  }
}

}  // namespace
}  // namespace qv
