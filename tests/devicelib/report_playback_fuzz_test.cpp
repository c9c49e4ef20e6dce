// Random byte streams through a simulation device into the demo reader, text and typed form:
// no crash, no exception, no call that neither takes bytes nor comes to rest, and the records
// are always found again.
#include <gtest/gtest.h>

#include "devicelib/report_device.h"
#include "tests/devicelib/stream_fuzz.h"
#include "tests/support/fake_device.h"
#include "tests/support/manual_clock.h"

namespace qv::test {
namespace {

using Target = FakeDevice::Target;

// Strings demo records together, some intact and some damaged, so the reader meets both plausible
// and broken input. Four of the eight cases in Stream() add the record unchanged.
class DemoStreamMaker : public RandomDraws {
 public:
  using RandomDraws::RandomDraws;

  // Favours FB and FC, the bytes a record ID is made of, so that junk often looks like the start
  // of a record.
  char Byte() { return static_cast<char>(OneIn(3) ? 0xFB + Below(2) : Below(256)); }
  std::string Junk(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = Byte();
    return s;
  }

  // A record is FB FB FB, then FB for values or FC for a message, a big-endian code, a count byte
  // and the data. The count means 8-byte values in the first kind and single bytes in the second;
  // it stays at 255 or less so that it fits its byte.
  std::string Record() {
    static const uint16_t kCodes[] = {0x7001, 0x7015, 0x7016, 0x7901, 0x7902, 0x7020, 0x0600};
    const bool values = OneIn(2);
    std::string s(3, '\xFB');
    s.push_back(values ? '\xFB' : '\xFC');
    const uint16_t code = OneIn(4) ? static_cast<uint16_t>(Below(65536)) : kCodes[Below(7)];
    s.push_back(static_cast<char>(code >> 8));
    s.push_back(static_cast<char>(code & 0xFF));
    const uint32_t n = values ? Below(OneIn(8) ? 256 : 25) : Below(OneIn(4) ? 256 : 80);
    s.push_back(static_cast<char>(n));
    return s + Junk(values ? 8 * n : n);
  }

  std::string Stream() {
    std::string s;
    const int chunks = 1 + static_cast<int>(Below(6));
    for (int i = 0; i < chunks; ++i) {
      std::string r = Record();
      switch (Below(8)) {
        case 0:
          s += Junk(Below(300));
          break;
        case 1:
          // The cut removes at least the last byte, so the length promised by the count is not met
          // by this chunk alone.
          s += r.substr(0, Below(static_cast<uint32_t>(r.size())));
          break;
        case 2:
          r[Below(4)] = Byte();
          s += r;
          break;
        case 3:
          s += std::string(Below(12), '\xFB') + r;
          break;
        default:
          s += r;
          break;
      }
    }
    return s;
  }
};

TEST(DemoStreamFuzz, RandomStreamsNeitherCrashNorHangNorLoseTheRecords) {
  ScopedManualClock clock;
  FakeDevice dev(QV_Simul);
  dev.StoreDemoData(true);
  DemoStreamMaker make(20261217);
  // Enough to finish the longest record a stream may have begun, then records to find.
  std::string sync_feed(2100, '\0');
  // The longest record takes 7 + 255 * 8 = 2047 bytes, which the 2100 zeros outlast.
  for (int i = 0; i < 3; ++i) sync_feed += "\xFB\xFB\xFB\xFC\x70\x20\x04SYNC";

  constexpr int kStreams = 100000;
  int stuck = 0;
  int lost = 0;
  for (int n = 0; n < kStreams; ++n) {
    ClearForNextStream(dev);
    TQV_ReportDevice reader(dev);
    if (make.OneIn(2)) reader.SetReportLog(true);
    const std::string bytes = make.Stream();
    if (bytes.empty()) continue;
    ASSERT_TRUE(dev.Feed(Target::Receive, bytes));
    const bool typed = n % 2 == 1;

    // Brings both forms to one text. An error becomes "error", so that it is not mistaken for an
    // empty, resting read.
    const auto read = [&](std::string& text) {
      if (!typed) return reader.GetReport(text);
      TQV_ReportStruct report;
      const QV_Result result = reader.GetReportStruct(report);
      text = ReportStructKind(report) == rk_None ? std::string() : ReportStructData(report);
      if (ReportStructKind(report) == rk_Error) text = "error";
      return result;
    };
    const bool rests = ComesToRest(bytes, [&](int) {
      if (make.OneIn(200)) dev.SetLastError(QV_Err_ReceiveBufferOverflow, "fuzz");
      const uint32_t before = dev.ReceiveCount();
      std::string text;
      const QV_Result result = read(text);
      // Rest means no error, no text and no bytes taken, all in the same call.
      return result == QV_No_Err && text.empty() && dev.ReceiveCount() == before;
    });
    if (!rests) ++stuck;

    // Remainders 0 and 1 go on, so the search for records covers one text stream and one typed
    // stream in every eight.
    if (n % 8 >= 2) continue;
    ASSERT_TRUE(dev.Feed(Target::Receive, sync_feed));
    bool found = false;
    for (int i = 0; i < 100 && !found; ++i) {
      std::string text;
      read(text);
      // The text form keeps the two header bytes in front of the data, the typed form does not.
      found = text == (typed ? "SYNC" : "\x70\x20SYNC");
    }
    if (!found) ++lost;
  }
  EXPECT_EQ(stuck, 0) << "streams whose reading never came to rest";
  EXPECT_EQ(lost, 0) << "streams after which the records were not found again";
}

}  // namespace
}  // namespace qv::test
