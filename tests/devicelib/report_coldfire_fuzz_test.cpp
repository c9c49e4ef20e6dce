// Random byte streams through a device into the USB text reader: no crash, no exception, no
// call that neither takes bytes nor comes to rest, and the stream is always found again.
#include <gtest/gtest.h>

#include "devicelib/cdc_header.h"
#include "devicelib/report_device.h"
#include "tests/devicelib/stream_fuzz.h"
#include "tests/support/fake_device.h"
#include "tests/support/manual_clock.h"

namespace qv::test {
namespace {

using Target = FakeDevice::Target;

// Builds pseudo-random streams out of whole, cut and damaged frames plus junk, and drives a CDC
// device and its report reader with them. For each stream that is not empty, the test feeds the
// bytes, reads until the reader comes to rest, then feeds good frames and looks for one of them.
// The device serves the whole run and is cleared between streams, while the reader is new each
// time. Failures of both kinds are counted and checked after the last stream.
class FrameStreamMaker : public RandomDraws {
 public:
  using RandomDraws::RandomDraws;

  // Mostly the bytes that frames are made of.
  char Byte() {
    return static_cast<char>(OneIn(3) ? 0xBC + Below(4) : (OneIn(4) ? Below(4) : Below(256)));
  }
  std::string Junk(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = Byte();
    return s;
  }
  std::string Frame() {
    std::string data = Junk(2 + Below(OneIn(4) ? 256 : 20));
    std::string frame = MakeDeviceFrame(data);
    // The fallback keeps the frame non-empty, because Stream() draws an index below its size and
    // writes to that byte.
    if (frame.empty()) frame = MakeDeviceFrame("ok");
    return frame;
  }

  std::string Stream() {
    std::string s;
    const int chunks = 1 + static_cast<int>(Below(6));
    for (int i = 0; i < chunks; ++i) {
      std::string f = Frame();
      // Draws 4 to 7 pass the frame on undamaged. Junk and a cut frame can both have length 0, so
      // the whole stream may come out empty.
      switch (Below(8)) {
        case 0:
          s += Junk(Below(40));
          break;
        case 1:
          s += f.substr(0, Below(static_cast<uint32_t>(f.size())));
          break;
        case 2:
          f[Below(static_cast<uint32_t>(f.size()))] = Byte();
          s += f;
          break;
        case 3:
          f[0] = static_cast<char>(Below(256));
          s += f;
          break;
        default:
          s += f;
          break;
      }
    }
    return s;
  }
};

TEST(UsbFrameFuzz, RandomStreamsNeitherCrashNorHangNorLoseTheStream) {
  ScopedManualClock clock;
  FakeDevice dev(QV_CDC);
  FrameStreamMaker make(20261216);
  const std::string sync = MakeDeviceFrame("SYNC");
  // The leading 0xBF ends a frame or a skip left open by the stream. A leftover header can claim
  // at most 255 + 259 + 1 = 515 bytes before its end, so 600 bytes are enough to complete it.
  std::string sync_feed = "\xBF";
  while (sync_feed.size() < 600) sync_feed += sync;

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

    const bool rests = ComesToRest(bytes, [&](int) {
      if (make.OneIn(200)) {
        dev.SetLastError(make.OneIn(2) ? QV_Err_Reconnected : QV_Err_ReceiveBufferOverflow, "fuzz");
      }
      const uint32_t before = dev.ReceiveCount();
      std::string text;
      const QV_Result result = reader.GetReport(text);
      if (make.OneIn(20)) {
        TQV_ReportStruct report;
        reader.GetReportStruct(report);
      }
      // The count is compared after the typed call as well, so bytes taken by either reader mean
      // that there is no rest yet.
      return result == QV_No_Err && text.empty() && dev.ReceiveCount() == before;
    });
    if (!rests) ++stuck;

    // Whatever state the stream left, frames that follow an end byte are read again.
    ASSERT_TRUE(dev.Feed(Target::Receive, sync_feed));
    bool found = false;
    for (int i = 0; i < 300 && !found; ++i) {
      std::string text;
      reader.GetReport(text);
      found = text == "SYNC";
    }
    if (!found) ++lost;
  }
  EXPECT_EQ(stuck, 0) << "streams whose reading never came to rest";
  EXPECT_EQ(lost, 0) << "streams after which the frames were not found again";
}

}  // namespace
}  // namespace qv::test
