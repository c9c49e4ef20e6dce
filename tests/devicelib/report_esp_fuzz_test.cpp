// Random byte streams through a device into the ESP reader, text and typed form: no crash, no
// exception, no call that neither takes bytes nor comes to rest.
#include <gtest/gtest.h>

#include "devicelib/report_device.h"
#include "tests/devicelib/report_test_records.h"
#include "tests/devicelib/stream_fuzz.h"
#include "tests/support/fake_device.h"
#include "tests/support/manual_clock.h"

namespace qv::test {
namespace {

using Target = FakeDevice::Target;

// Builds one random input per Stream call by joining an optional version record with one to six
// chunks. Drawing mostly from kTypes and kWords makes records reach the reader's own branches,
// while the junk, cut and bad-header chunks disturb the search for the next record. The draws
// follow from the seed given to the constructor, so a fixed seed gives the same streams again and
// a changed order of draws gives different ones.
class StreamMaker : public RandomDraws {
 public:
  using RandomDraws::RandomDraws;

  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(Below(256));
    return s;
  }

  // Mostly well-formed records with random fields, some junk, cuts and bad headers.
  std::string Stream() {
    std::string s;
    if (!OneIn(4)) s += VersionMessage(OneIn(3) ? RandomVersion() : std::string(kVersion110));
    const int chunks = 1 + static_cast<int>(Below(6));
    for (int i = 0; i < chunks; ++i) {
      switch (Below(10)) {
        case 0:
          s += Bytes(Below(40));
          break;
        case 1: {
          std::string r = RandomRecord();
          // The cut length is at most size - 1, so the record is never whole and the next chunk
          // starts where the reader still expects its rest.
          s += r.substr(0, Below(static_cast<uint32_t>(r.size())));
          break;
        }
        case 2: {
          std::string r = RandomRecord();
          // Byte 5 is the value count. 25 + Below(231) gives 25 to 255, always above the 24 values
          // a header may announce.
          r[5] = static_cast<char>(25 + Below(231));
          s += r;
          break;
        }
        default:
          s += RandomRecord();
          break;
      }
    }
    return s;
  }

 private:
  std::string RandomVersion() {
    static const char* const kParts[] = {
        "HRX3", "1A2B3C4D 1", "FFFFFFFF 300", "FW: W2-1.1", "FW: -.", "FW: W2-9999999999.99999999",
        "HW: ", "IP: xyz",    "IP: 1401A8C0", " / ",        "",       "\x01\xFF"};
    std::string v;
    const int n = static_cast<int>(Below(7));
    for (int i = 0; i < n; ++i) v += std::string(kParts[Below(std::size(kParts))]) + " / ";
    if (OneIn(2)) v += Bytes(Below(20));
    // 180 characters stay below the 192 bytes that 24 values of 8 bytes can hold.
    return v.substr(0, 180);
  }

  std::string RandomRecord() {
    static const uint8_t kTypes[] = {0x00, 0x03, 0x05, 0x0E, 0x1F, 0x60, 0x6F, 'p', 'q',
                                     'r',  's',  't',  'v',  'w',  'x',  'y',  'z', '}'};
    static const uint16_t kWords[] = {
        0,    99,   100,  109,  19999, 0x7001, 0x7020, 0x7022, 0x7F21, 0x7FF2, 0x7FF8, 0x7FF9,
        0xFF, 0xFE, 0xFD, 0xFC, 0xFB,  0x3A,   'b',    0x0162, 0x0569, 0x0169, 0xFFFF};
    // The literals 18 and 23 are the lengths of kTypes and kWords and must change with them.
    const uint8_t type = OneIn(8) ? static_cast<uint8_t>(Below(256)) : kTypes[Below(18)];
    const uint16_t word = OneIn(4) ? static_cast<uint16_t>(Below(65536)) : kWords[Below(23)];
    const uint32_t flags = OneIn(2) ? Below(64) : static_cast<uint32_t>(rng_());
    const uint32_t values = OneIn(3) ? Below(25) : Below(4);
    std::string payload = Bytes(values * 8);
    // Counted payloads start with a length byte. Half of the payloads get one below their own
    // size, for example 0 to 23 for three values; the others keep a random byte that may claim
    // more than is there. An empty payload has no first byte to set.
    if (!payload.empty() && OneIn(2))
      payload[0] = static_cast<char>(Below(static_cast<uint32_t>(payload.size())));
    return Record(type, word, flags, payload, static_cast<uint32_t>(rng_()));
  }
};

TEST(EspStreamFuzz, RandomStreamsNeitherCrashNorHang) {
  ScopedManualClock clock;
  FakeDevice dev(QV_HID);
  dev.StorePeerType(QV_Peer_ESP);
  StreamMaker make(20260721);
  constexpr int kStreams = 100000;
  int stuck = 0;
  for (int n = 0; n < kStreams; ++n) {
    ClearForNextStream(dev);
    dev.ClearWritten();
    // A new reader per stream starts without a version or a measurement sequence, while the device
    // and the clock are shared by all streams.
    TQV_ReportDevice reader(dev);
    const std::string bytes = make.Stream();
    if (bytes.empty()) continue;
    ASSERT_TRUE(dev.Feed(Target::Receive, bytes));
    const int mode = n % 3;  // text, typed, or both in turn

    const bool rests = ComesToRest(bytes, [&](int call) {
      // Steps of up to 11999 ms can pass the 5 s limit of the heartbeat supervision.
      if (make.OneIn(50)) clock->Advance(make.Below(12000));
      if (make.OneIn(200)) {
        dev.SetLastError(make.OneIn(2) ? QV_No_Err_Recovered : QV_Err_ReceiveBufferOverflow,
                         "fuzz");
      }
      const uint32_t before = dev.ReceiveCount();
      QV_Result result = QV_No_Err;
      bool produced = false;
      bool waiting = false;
      if (mode == 0 || (mode == 2 && call % 2 == 0)) {
        std::string text;
        result = reader.GetReport(text);
        produced = !text.empty();
        waiting = reader.SavedReportCount() > 0;
      } else {
        TQV_ReportStruct report;
        result = reader.GetReportStruct(report);
        produced = report.Kind != rk_None;
        waiting = reader.PendingReportCount() > 0;
      }
      // A call is at rest when it gives no error and no report, leaves none waiting in the form
      // just used, and takes no bytes. An incomplete record left in the buffer therefore counts as
      // rest.
      return result == QV_No_Err && !produced && !waiting && dev.ReceiveCount() == before;
    });
    if (!rests) ++stuck;
  }
  EXPECT_EQ(stuck, 0) << "streams whose reading never came to rest";
}

}  // namespace
}  // namespace qv::test
