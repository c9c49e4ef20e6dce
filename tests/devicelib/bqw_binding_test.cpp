/*
 * Tests the layers above a device library that is reached through a table of function slots: error
 * code mapping, the text form of data records, TBQWLib with its integer handles, and TBQWDevice on
 * top. FakeLibrary fills the slots with lambdas that note their arguments and answer from its
 * fields, while FakeDeviceState receives the errors a device reports. A test sets those fields,
 * makes a call, and compares the results, the stored error and the log. Log text is fetched after
 * the last logged call, because fetching it closes the file. The unbind test fills the shared
 * table and leaves it empty again.
 */
#include "devicelib/bqw_binding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "devicelib/logger.h"
#include "tests/support/disk_space.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A logger writing into a file of its own; Text() closes it and returns what was written.
class LogFile {
 public:
  // The process number and the tag keep test processes that run side by side, and several logs in
  // one test, from sharing a file.
  explicit LogFile(const std::string& tag)
      : id_(LogCreate()),
        path_(fs::temp_directory_path() /
              ("qv_bqw_" + std::to_string(getpid()) + "_" + tag + ".txt")) {
    LogOpen(id_, path_.string(), false);
  }
  ~LogFile() { fs::remove(path_); }
  int id() const { return id_; }
  std::string Text() {
    LogOpen(id_, "", false);
    // Binary mode keeps the \r\n that the tests search for. If the file does not exist the stream
    // stays closed, nothing is copied and the result is an empty string.
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  // Declared first, so it is in place before LogCreate and LogOpen run and is destroyed after the
  // other members.
  test::PlentyOfDiskSpace disk_;
  int id_;
  fs::path path_;
};

// Codes 0 to 13 have a name. Code 20 has a result of its own but no name, and its neighbours 19
// and 21 as well as 14 and -1 fall back to QV_BQW_Error with an empty text.
TEST(BQWErrors, TextAndResultOfEveryCode) {
  struct Case {
    int32_t code;
    const char* text;
    QV_Result result;
  } cases[] = {
      {0, "EcNoError", QV_No_Err},
      {1, "EcBufferTooSmall", QV_BQW_BufferToSmall},
      {2, "EcBadFormat", QV_Err_BadFormat},
      {3, "EcLibIdNotFound", QV_BQW_LibIdNotFound},
      {4, "EcLastError", QV_BQW_LastError},
      {5, "EcSystemError", QV_System_Err},
      {6, "EcAlreadyConnected", QV_BQW_Error},
      {7, "EcNotBQWDevice", QV_BQW_Error},
      {8, "EcNotConnected", QV_BQW_Error},
      {9, "EcError", QV_BQW_Error},
      {10, "EcTimedOut", QV_Err_RequestTimeout},
      {11, "EcConnectionRefused", QV_Err_ConnectFailed},
      {12, "EcClosed", QV_Err_Disconnected},
      {13, "EcDataLoss", QV_Err_DataTransferInterrupted},
      {14, "", QV_BQW_Error},
      {19, "", QV_BQW_Error},
      {20, "", QV_CmdIgnored},
      {21, "", QV_BQW_Error},
      {-1, "", QV_BQW_Error},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BQWErrorToText(c.code), c.text) << c.code;
    EXPECT_EQ(BQWErrorToResult(c.code), c.result) << c.code;
  }
}

// Each row byte holds its own index, so the hex text shows which offset a row was read from: with
// rows of 3 bytes the second one must read 030405.
TBQWData MakeData(uint64_t v1, uint64_t v2, int32_t count, int32_t length) {
  TBQWData d{};
  d.Value1 = v1;
  d.Value2 = v2;
  d.RowCount = count;
  d.RowLength = length;
  for (size_t i = 0; i < kBQWRowBytes; ++i) d.Rows[i] = static_cast<uint8_t>(i);
  return d;
}

// A count or length of zero or less prints the four numbers and no rows. Three rows of 30 bytes
// use 60 of the 64 held, so the third shows the last 4 bytes, which are 8 digits.
TEST(BQWDataToText, ShowsRowsButNeverPastTheBytesHeld) {
  // Two digits per byte, so byte k starts at character 2 * k and the second row of 16 bytes starts
  // at character 32.
  const std::string all64 =
      "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
      "202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F";
  struct Case {
    TBQWData data;
    std::string expected;
  } cases[] = {
      {MakeData(1, 18446744073709551615u, 2, 3),
       "1, 18446744073709551615, 2, 3 (1): 000102 (2): 030405"},
      {MakeData(0, 0, 0, 16), "0, 0, 0, 16"},
      {MakeData(0, 0, -3, 16), "0, 0, -3, 16"},
      {MakeData(0, 0, 4, 0), "0, 0, 4, 0"},
      {MakeData(0, 0, 2, -8), "0, 0, 2, -8"},
      // Five rows of 16 claimed, four fit.
      {MakeData(5, 6, 5, 16),
       "5, 6, 5, 16 (1): " + all64.substr(0, 32) + " (2): " + all64.substr(32, 32) +
           " (3): " + all64.substr(64, 32) + " (4): " + all64.substr(96, 32)},
      // A row longer than the block shows the bytes held.
      {MakeData(0, 0, 1, 100), "0, 0, 1, 100 (1): " + all64},
      {MakeData(0, 0, 2147483647, 2147483647), "0, 0, 2147483647, 2147483647 (1): " + all64},
      // A last row that crosses the end is cut at it.
      {MakeData(0, 0, 3, 30), "0, 0, 3, 30 (1): " + all64.substr(0, 60) + " (2): " +
                                  all64.substr(60, 60) + " (3): " + all64.substr(120, 8)},
  };
  // With count and length both 2147483647 the product does not fit 32 bits, so this case catches a
  // bound that is calculated that way.
  for (const auto& c : cases) EXPECT_EQ(BQWDataToText(c.data), c.expected);
}

TEST(BQWDataToText, RowLength16) {
  EXPECT_TRUE(BQWDataRowLength16(MakeData(0, 0, 1, 16)));
  EXPECT_FALSE(BQWDataRowLength16(MakeData(0, 0, 1, 8)));
  // Count and length are swapped here to catch a check that looks at the row count.
  EXPECT_FALSE(BQWDataRowLength16(MakeData(0, 0, 16, 1)));
}

// Records what the library was called with and answers as told.
struct FakeLibrary {
  // Filled by GetErrorText and GetData only; the two value getters leave no trace here.
  std::vector<uint32_t> lib_ids;
  std::vector<uint32_t> sizes;
  std::string error_bytes;  // copied into the buffer as they are
  int32_t error_code = EcNoError;
  TBQWData data = MakeData(7, 8, 2, 2);
  int32_t data_code = EcNoError;
  bool data_throws = false;
  uint32_t last_error_value = 0;
  uint32_t system_error_value = 0;

  // The lambdas hold this, so the fake must stay in place and outlive the calls made through the
  // entries. Fields changed later take effect at the next call.
  TBQWEntryPoints Entries() {
    TBQWEntryPoints e;
    e.GetErrorText = [this](uint32_t lib_id, char* buffer, uint32_t size) {
      lib_ids.push_back(lib_id);
      sizes.push_back(size);
      // Copies no more than the buffer holds and adds no terminator, so a test that wants a nul
      // must put it into error_bytes.
      std::memcpy(buffer, error_bytes.data(), std::min<size_t>(size, error_bytes.size()));
      return error_code;
    };
    e.GetLastErrorValue = [this](uint32_t) { return last_error_value; };
    e.GetSystemErrorValue = [this](uint32_t) { return system_error_value; };
    // The record is written even when data_code is an error, which lets the tests see whether
    // TBQWLib hands a failed record on.
    e.GetData = [this](uint32_t lib_id, TBQWData* out) {
      lib_ids.push_back(lib_id);
      if (data_throws) throw std::runtime_error("data fetch broke");
      *out = data;
      return data_code;
    };
    return e;
  }
};

TEST(TBQWLib, ErrorTextStopsAtTheFirstNulOrTakesTheWholeBuffer) {
  FakeLibrary fake;
  const TBQWEntryPoints entries = fake.Entries();
  TBQWLib lib(42, -1, entries);
  std::string text;

  // The length 22 is 11 characters, the nul and 10 more behind it; without it the string would
  // stop at the nul and the stale tail would not be tested.
  fake.error_bytes = std::string("Device busy\0stale tail", 22);
  fake.error_code = EcTimedOut;
  EXPECT_EQ(lib.GetErrorText(text), EcTimedOut);
  EXPECT_EQ(text, "Device busy");
  EXPECT_EQ(fake.lib_ids.back(), 42u);
  EXPECT_EQ(fake.sizes.back(), 1024u);

  // Fills the 1024 byte buffer with no nul in it, so a search for the end that ignores the size
  // would run past the buffer.
  fake.error_bytes = std::string(1024, 'x');
  fake.error_code = EcNoError;
  EXPECT_EQ(lib.GetErrorText(text), EcNoError);
  EXPECT_EQ(text, std::string(1024, 'x'));

  // The same through the integer handle.
  fake.error_bytes = std::string("by handle\0", 10);
  EXPECT_EQ(BQWGetErrorText(lib.Handle(), text), EcNoError);
  EXPECT_EQ(text, "by handle");
  EXPECT_EQ(fake.lib_ids.back(), 42u);
}

TEST(TBQWLib, UnknownHandlesAreRefusedNotDereferenced) {
  FakeLibrary fake;
  const TBQWEntryPoints entries = fake.Entries();
  TBQWHandle gone = 0;
  {
    // Lives only in this block, so that gone is a handle that was valid once and no longer is.
    TBQWLib lib(1, -1, entries);
    gone = lib.Handle();
    EXPECT_NE(gone, 0u);
  }
  std::string text = "left over";
  for (TBQWHandle h : {gone, TBQWHandle{0}, TBQWHandle{123456789}}) {
    EXPECT_EQ(BQWGetErrorText(h, text), EcLibIdNotFound) << h;
    EXPECT_EQ(text, "");
  }
  // None of the three refused handles led to a call into the library.
  EXPECT_TRUE(fake.lib_ids.empty());
}

TEST(TBQWLib, EmptySlotsGiveErrorsInsteadOfCalls) {
  const TBQWEntryPoints empty;  // as in this program: nothing loaded
  TBQWLib lib(3, -1, empty);
  std::string text = "left over";
  EXPECT_EQ(lib.GetErrorText(text), EcError);
  EXPECT_EQ(text, "");
  EXPECT_EQ(BQWGetErrorText(lib.Handle(), text), EcError);
  EXPECT_EQ(lib.GetLastErrorValue(), 0u);
  EXPECT_EQ(lib.GetSystemErrorValue(), 0u);
  // Starts with recognisable values, so the comparison below shows that a failed GetData leaves
  // the caller's record as it was.
  TBQWData data = MakeData(1, 2, 3, 4);
  EXPECT_EQ(lib.GetData(data), EcError);
  EXPECT_EQ(BQWDataToText(data), BQWDataToText(MakeData(1, 2, 3, 4)));

  // The program's own binding is empty as well.
  TBQWLib bound(4, -1);
  EXPECT_EQ(bound.GetErrorText(text), EcError);
}

TEST(TBQWLib, GetDataCopiesOnlyOnSuccessAndLogsEveryRecord) {
  LogFile log("getdata");
  FakeLibrary fake;
  const TBQWEntryPoints entries = fake.Entries();
  {
    // Must be destroyed before the log is read, since its destructor writes the Destroy line
    // looked for below.
    TBQWLib lib(9, log.id(), entries);
    TBQWData out = MakeData(0, 0, 0, 0);

    fake.data = MakeData(11, 12, 1, 2);
    fake.data_code = EcDataLoss;
    EXPECT_EQ(lib.GetData(out), EcDataLoss);
    // The fake did deliver Value1 = 11 together with the error, so the 0 shows that the record was
    // held back.
    EXPECT_EQ(out.Value1, 0u);

    fake.data = MakeData(21, 22, 1, 2);
    fake.data_code = EcNoError;
    EXPECT_EQ(lib.GetData(out), EcNoError);
    EXPECT_EQ(out.Value1, 21u);
    EXPECT_EQ(out.Value2, 22u);
    EXPECT_EQ(fake.lib_ids.back(), 9u);
  }
  const std::string text = log.Text();
  // The failed record is in the log although the caller never got it.
  EXPECT_NE(text.find("TBQWLib.GetData=11, 12, 1, 2 (1): 0001\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("TBQWLib.GetData=21, 22, 1, 2 (1): 0001\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("TBQWLib.Destroy lib_id=9\r\n"), std::string::npos) << text;
}

TEST(BQWUnbind, EmptiesEverySlotAndUnloadsTheLibrary) {
  FakeLibrary fake;
  TBQWEntryPoints& bound = BQWEntryPoints();
  // Replaces the whole table, Module included, so it has to come before the module is set. The
  // entries point into fake, a local, and BQWUnbind below removes them before it goes away.
  bound = fake.Entries();
  // The plus turns the lambda into a plain function pointer, so the slots are not null before the
  // unbind.
  bound.Others.fill(+[] {});
  int unloads = 0;
  // The deleter stands for the unloading and counts how often it runs.
  bound.Module = std::shared_ptr<void>(&unloads, [](void* p) { ++*static_cast<int*>(p); });

  TBQWLib lib(5, -1);
  std::string text;
  fake.error_bytes = std::string("bound\0", 6);
  EXPECT_EQ(lib.GetErrorText(text), EcNoError);
  EXPECT_EQ(text, "bound");

  BQWUnbind();
  // The module went away while lib still exists, so lib holds no reference that would keep it
  // loaded.
  EXPECT_EQ(unloads, 1);
  EXPECT_FALSE(bound.GetErrorText || bound.GetLastErrorValue || bound.GetSystemErrorValue ||
               bound.GetData);
  for (auto slot : bound.Others) EXPECT_EQ(slot, nullptr);
  // lib was made while the table was filled and now fails, so it looks at the shared table at the
  // time of the call.
  EXPECT_EQ(lib.GetErrorText(text), EcError);
  BQWUnbind();  // nothing left to unload
  EXPECT_EQ(unloads, 1);
}

// The base device's side: name, loggers and last error.
struct FakeDeviceState : TBQWDeviceState {
  int32_t logger = -1;
  // Tells a real ClearLastError from a SetLastError that passes QV_No_Err.
  int clears = 0;
  QV_Result result = QV_No_Err;
  uint32_t code = 0;
  std::string text;

  std::string DeviceName() const override { return "BQWDev"; }
  int32_t DeviceLoggerID() const override { return logger; }
  void ClearLastError() override {
    ++clears;
    result = QV_No_Err;
    code = 0;
    text.clear();
  }
  void SetLastError(QV_Result r, uint32_t c, const std::string& t) override {
    result = r;
    code = c;
    text = t;
  }
  QV_Result GetLastError() const override { return result; }
};

TEST(TBQWDevice, SetErrorMapsCodesAndFetchesTexts) {
  LogFile log("seterror");
  FakeLibrary fake;
  fake.error_bytes = std::string("lib says no\0", 12);
  fake.last_error_value = 0xABCD;
  fake.system_error_value = 111;
  const TBQWEntryPoints entries = fake.Entries();
  TBQWLib lib(2, -1, entries);
  FakeDeviceState state;
  state.logger = log.id();
  TBQWDevice device(state, lib);

  device.SetError(EcTimedOut);
  EXPECT_EQ(state.result, QV_Err_RequestTimeout);
  EXPECT_EQ(state.text, "lib says no");
  // The fake would offer 111 as system error value; it is used for EcSystemError only, as the next
  // step shows.
  EXPECT_EQ(state.code, 0u);

  device.SetError(EcSystemError);
  EXPECT_EQ(state.result, QV_System_Err);
  EXPECT_EQ(state.code, 111u);

  device.SetError(EcLastError);
  EXPECT_EQ(state.result, QV_BQW_LastError);
  EXPECT_EQ(device.LastErrorValue(), 0xABCDu);

  const size_t calls = fake.lib_ids.size();
  device.SetError(EcCommandIgnored);
  EXPECT_EQ(state.result, QV_CmdIgnored);
  EXPECT_EQ(state.text, "Command ignored");
  EXPECT_EQ(fake.lib_ids.size(), calls);  // no text asked of the library

  // The text fetch now fails, yet the result still follows the code given to SetError, EcClosed,
  // and not the failed fetch, which only adds an ERROR line to the log.
  fake.error_code = EcLibIdNotFound;
  device.SetError(EcClosed);
  EXPECT_EQ(state.result, QV_Err_Disconnected);

  device.SetError(EcNoError);
  // Still one: the earlier SetError calls did not clear, only EcNoError does.
  EXPECT_EQ(state.clears, 1);
  EXPECT_EQ(state.result, QV_No_Err);

  const std::string text = log.Text();
  // The parentheses hold the code's name; they are empty for the ignored command, which has none.
  for (const char* line : {
           "BQWDev.SetError(EcTimedOut) Text=lib says no\r\n",
           "BQWDev.SetError(EcSystemError) Text=lib says no\r\n",
           "BQWDev.SetError() Text=Command ignored\r\n",
           "BQWDev.SetError(EcClosed) Text=lib says no\r\n",
           "ERROR: BQWDev.SetError: GetErrorText failed EcLibIdNotFound\r\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("GetErrorText failed EcNoError"), std::string::npos);
}

TEST(TBQWDevice, GetDataKeepsRowsLogsTheStreamAndTurnsFailuresIntoResults) {
  LogFile device_log("device");
  LogFile stream_log("stream");
  // The device logs its records to the logger after its own, id + 1, so the two logs must be
  // created in this order and directly one after the other.
  ASSERT_EQ(stream_log.id(), device_log.id() + 1);
  FakeLibrary fake;
  fake.error_bytes = std::string("closed\0", 7);
  const TBQWEntryPoints entries = fake.Entries();
  TBQWLib lib(2, -1, entries);
  FakeDeviceState state;
  state.logger = device_log.id();
  TBQWDevice device(state, lib);
  TBQWData out{};

  fake.data = MakeData(100, 200, 3, 2);
  EXPECT_EQ(device.GetData(out), QV_No_Err);
  EXPECT_EQ(device.RowCount(), 3);
  EXPECT_EQ(out.Value2, 200u);

  fake.data = MakeData(1, 1, 9, 9);
  fake.data_code = EcClosed;
  EXPECT_EQ(device.GetData(out), QV_Err_Disconnected);
  // The failed record claimed 9 rows; the count and the caller's record stay those of the last
  // success.
  EXPECT_EQ(device.RowCount(), 3);
  EXPECT_EQ(out.Value1, 100u);
  EXPECT_EQ(state.text, "closed");

  // The exception is raised inside the library call and must come back as a result instead of
  // leaving GetData; its message goes to the device log.
  fake.data_throws = true;
  EXPECT_EQ(device.GetData(out), QV_Err_Exception);

  EXPECT_NE(stream_log.Text().find("100, 200, 3, 2 (1): 0001 (2): 0203 (3): 0405\r\n"),
            std::string::npos);
  const std::string text = device_log.Text();
  EXPECT_NE(text.find("ERROR: BQWDev.GetData failed\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("data fetch broke"), std::string::npos) << text;
}

// The stream log has the device logger's id plus one, so with -1 for no logger an unguarded sum
// would write to logger 0. The test therefore needs id 0 for itself and stops if it gets another.
TEST(TBQWDevice, WithoutALoggerNothingGoesToLoggerZero) {
  LogFile zero("zero");
  ASSERT_EQ(zero.id(), 0);
  FakeLibrary fake;
  const TBQWEntryPoints entries = fake.Entries();
  TBQWLib lib(2, -1, entries);
  FakeDeviceState state;  // logger -1
  TBQWDevice device(state, lib);
  TBQWData out{};
  EXPECT_EQ(device.GetData(out), QV_No_Err);
  EXPECT_EQ(zero.Text(), "");  // nothing written: the file is deleted at its close
}

}  // namespace
}  // namespace qv
