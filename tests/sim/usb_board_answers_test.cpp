// What a host sees of the simulated USB board through real libusb (umockdev): the answers to
// the NVS, partner, image and FPGA commands on the bulk IN pipe, and what the board kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "devicelib/byte_order.h"
#include "sim/board_core.h"
#include "sim/esp_report.h"
#include "sim/esp_version.h"
#include "sim/sha256.h"
#include "sim/usb/usb_board.h"
#include "tests/sim/board_test_util.h"
#include "tests/support/log_capture.h"
#include "usb/usb_backend.h"
#include "usb/usb_classes.h"
#include "usb/usb_ids.h"

namespace qv::sim {
namespace {

using ::testing::IsEmpty;

// Sends framed commands to a simulated USB board through the real device class and compares the
// bytes it answers with records built by the test. Each test runs on a fresh testbed whose board
// shares its core with the fixture, so state can be set and inspected directly. Expected() carries
// the record position from one answer to the next; it must therefore be called once for each batch
// of answers, in the order the board sends them.
class UsbBoardAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed_ = std::make_unique<SimUsbTestbed>();
    BoardState s;
    s.version = EspVersion{};
    s.SetNvsInteger(0, 0x00012345);
    s.SetNvsString(0, "Bench 7");
    core_->SetState(s);
    board_ = &testbed_->AddBoard(core_);
    cdc_ = std::make_unique<TQV_LibUsbDeviceCDC>(log_.Id(), kEspressifVendorId, kEspressifProductId,
                                                 core_->Identity().serial);
    cdc_->SetTimeouts({0, 100, 20, 0});
  }
  // The device is closed before the USB library shuts down, and the testbed with its simulated bus
  // goes last, when nothing uses it any more.
  void TearDown() override {
    cdc_.reset();
    UsbShutdown();
    EXPECT_THAT(core_->Violations(), IsEmpty());
    testbed_.reset();
  }

  void Send(std::string_view command) {
    uint32_t sent = 0;
    ASSERT_TRUE(cdc_->Write(wire::Frame(command), sent));
    // The frame adds one byte in front of the command, its length.
    EXPECT_EQ(sent, command.size() + 1);
  }
  // Reads until n bytes came or a read brings nothing.
  std::string Receive(size_t n) {
    std::string got;
    std::array<uint8_t, 512> buffer{};
    // A read may bring several records or part of one, so the result can be longer than n; the
    // caller's comparison then shows the surplus.
    while (got.size() < n) {
      uint32_t count = 0;
      if (!cdc_->Read(buffer, count) || count == 0) break;
      got.append(reinterpret_cast<const char*>(buffer.data()), count);
    }
    return got;
  }
  // Sends the command and reads what the board answered.
  std::string Exchange(std::string_view command, const std::string& expected) {
    // The expected text serves only for its length here. Comparing it is left to the caller.
    Send(command);
    return Receive(expected.size());
  }

  test::LogCapture log_;
  std::unique_ptr<SimUsbTestbed> testbed_;
  std::shared_ptr<BoardCore> core_ = std::make_shared<BoardCore>();
  SimUsbBoard* board_ = nullptr;
  std::unique_ptr<TQV_LibUsbDeviceCDC> cdc_;
  uint32_t ptr_ = 0;

  std::string Expected(std::vector<EspReport> records) {
    return wire::Records(ptr_, std::move(records), &ptr_);
  }
};

TEST_F(UsbBoardAnswersTest, NvsAndPartnerReadsAnswerOnTheBulkPipe) {
  BoardCore lan;
  BoardState ls;
  ls.SetNvsString(0, "lanboard");
  lan.SetState(ls);
  LinkPartners(*core_, lan);

  // The first command brings two records, and later answers continue from the position after both.
  std::string want =
      Expected({EspStatusReport(kEspStatusBufferCleared, 1),
                EspTextReport(kEspMessage, 0x7001, EspVersionText(EspVersion{}, 1), 1)});
  EXPECT_EQ(Exchange("\xBE", want), want);
  want = Expected({EspNvsReport('i', 0, LE32Bytes(0x00012345), 1)});
  EXPECT_EQ(Exchange(std::string("\x85"
                                 "Ei\x00",
                                 4),
                     want),
            want);
  want = Expected({EspNvsReport('s', 0, "Bench 7", 1)});
  EXPECT_EQ(Exchange(std::string("\x85"
                                 "Es\x00",
                                 4),
                     want),
            want);
  // 'G' reads the linked partner: string 0 is "lanboard" there, while the same slot on this board
  // holds "Bench 7".
  want = Expected({EspNvsReport('s', 0, "lanboard", 1)});
  EXPECT_EQ(Exchange(std::string("\x85"
                                 "Gs\x00",
                                 4),
                     want),
            want);

  // A write changes what the next read answers.
  Send(std::string("\x85%i\x02", 4) + LE32Bytes(0x0B00007F));
  // The write itself brings no record, so the position moves on only for this read. The value
  // travels low byte first, as 7F 00 00 0B.
  want = Expected({EspNvsReport('i', 2, LE32Bytes(0x0B00007F), 1)});
  EXPECT_EQ(Exchange("\x85"
                     "Ei\x02",
                     want),
            want);
  core_->SetPartner(nullptr);  // lan goes first
}

TEST_F(UsbBoardAnswersTest, CodeBlocksProgramAndFpgaActions) {
  std::string image(300, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);
  core_->UpdateState([&](BoardState& s) { s.fpga_image_sha256 = Sha256Hex(image); });
  // Gives blocks of 128, 128 and 44 bytes at addresses 0, 128 and 256.
  for (uint32_t at = 0; at < image.size(); at += 128) {
    Send(wire::CodeBlock(at, image.substr(at, 128)));
  }
  EXPECT_EQ(core_->ImageSha256(), Sha256Hex(image));
  // The last frame starts with its length 0x32, which is 50: two command bytes, four address bytes
  // and 44 of data. The address 256 follows high byte first, as 00 00 01 00.
  EXPECT_EQ(BytesToHex(core_->FrameBytes().back().substr(0, 7)), "32852600000100");

  std::string want = Expected({EspStatusReport(0xFD, 1)});
  EXPECT_EQ(Exchange(wire::Program(300), want), want);
  // The byte after 'D' is the number of bytes asked for, and five zero bytes come back. The
  // literal is split because 'D' would otherwise count as part of the hex escape.
  want = Expected({EspTextReport(kEspToolsData, 0, std::string(5, '\0'), 1)});
  EXPECT_EQ(Exchange("\x85"
                     "D\x05",
                     want),
            want);
  want = Expected(
      {EspTextReport(kEspToolsData, 0, LE32Bytes(kFpgaUserCode) + LE32Bytes(kFpgaDeviceCode), 1)});
  EXPECT_EQ(Exchange("\x85"
                     "F",
                     want),
            want);

  // A command the board refuses fails its transfer and is not taken.
  core_->SetAnswer(wire::Program(300), CommandAnswer{.uses = 1, .refused = true});
  uint32_t sent = 0;
  EXPECT_FALSE(cdc_->Write(wire::Frame(wire::Program(300)), sent));
  EXPECT_THAT(core_->RefusedCommands(), ::testing::ElementsAre(wire::Program(300)));
  // The same command was taken earlier in this test, so only the last entry is checked; it is
  // still the 'F' command.
  EXPECT_NE(core_->Commands().back(), wire::Program(300));
}

}  // namespace
}  // namespace qv::sim
