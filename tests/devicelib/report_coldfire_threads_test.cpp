// The USB text reader against a transport thread that writes whole frames and now and then
// clears the receive buffer, as a board that dropped its data makes it do.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "devicelib/cdc_header.h"
#include "devicelib/report_device.h"
#include "devicelib/text_utils.h"
#include "tests/support/fake_device.h"

namespace qv::test {
namespace {

std::string SeqData(uint32_t seq) {
  std::string s = "SEQ";
  for (int shift = 24; shift >= 0; shift -= 8)
    s.push_back(static_cast<char>((seq >> shift) & 0xFF));
  // Bytes that need escaping, so that frames differ in length.
  s.append(seq % 7, static_cast<char>(0xBC + seq % 4));
  return s;
}

TEST(UsbReaderThreads, ClearsNeverSplitAFrameNorRepeatOne) {
  constexpr uint32_t kFrames = 20000;
  constexpr uint32_t kClearEvery = 13;
  FakeDevice dev(QV_CDC);
  TQV_ReportDevice reader(dev);
  // A good frame first: from here on every format error is reported.
  dev.Feed(FakeDevice::Target::Receive, MakeDeviceFrame("AB"));
  std::string text;
  ASSERT_EQ(reader.GetReport(text), QV_No_Err);
  ASSERT_EQ(text, "AB");

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint32_t seq = 0; seq < kFrames; ++seq) {
      const std::string frame = MakeDeviceFrame(SeqData(seq));
      // A little ahead of the reader, so that clears meet it in the middle of its work.
      while (dev.ReceiveCount() > 1024) std::this_thread::yield();
      while (!dev.Feed(FakeDevice::Target::Receive, frame)) std::this_thread::yield();
      // The last frames come after the last clear.
      if (seq % kClearEvery == 0 && seq + 100 < kFrames) dev.ReceiveBuffer().Clear();
    }
    done.store(true);
  });

  int64_t last = -1;
  bool failed = false;
  while (!failed && last + 1 < kFrames) {
    // The transport's own check would turn this into a reported loss.
    if (dev.TakeBufferCleared()) continue;
    const QV_Result result = reader.GetReport(text);
    if (result != QV_No_Err) {
      ADD_FAILURE() << "result " << ResultToText(result) << ": " << text;
      failed = true;
    } else if (!text.empty()) {
      const std::string_view t = text;
      uint32_t seq = 0;
      for (int i = 3; i < 7; ++i) seq = seq << 8 | ByteAt(t, i);
      if (t.substr(0, 3) != "SEQ" || text != SeqData(seq) || seq <= last) {
        ADD_FAILURE() << "after " << last << " came " << BytesToHex(text);
        failed = true;
      }
      last = seq;
    } else if (done.load() && dev.ReceiveCount() == 0 && !dev.TakeBufferCleared()) {
      break;
    } else {
      std::this_thread::yield();
    }
  }
  writer.join();
  EXPECT_EQ(last, int64_t{kFrames} - 1);
}

}  // namespace
}  // namespace qv::test
