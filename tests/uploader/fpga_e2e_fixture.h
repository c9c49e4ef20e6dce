// The FPGA update end to end: a simulated board of one side with its firmware version and its
// FPGA codes, the uploader with that side chosen, the board's version (and, where a test says
// so, its FPGA codes) read as the window reads them when the device is chosen.
#pragma once

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "devicelib/text_utils.h"
#include "tests/uploader/engine_e2e_fixture.h"
#include "tests/uploader/test_fpga.h"

namespace qv::test {

inline constexpr uint32_t kUserCode2TQ = 0x22111701;  // the board's: a first design of the 2TQ
inline constexpr uint32_t kUserCode3TQ = 0x22111731;
inline constexpr uint32_t kBoardSerial = 0x1A2B3C4D;
// The board's hard features (NVS item 5): a board with a dynamic address.
inline constexpr uint32_t kBoardHardFeatures = 0x00010001;

struct TFpgaIds {
  std::string DeviceId;
  std::string UserCode;
  std::string Type;
};

class FpgaE2E : public EngineE2E {
 protected:
  // The checks' timing of a chosen board; the FPGA waits end as soon as the board answers, so
  // they keep the span a loaded machine needs (a USB command queued behind another goes out
  // only at the USB thread's next step); only a silent board waits one out.
  static Timing FpgaTiming() {
    Timing t = CheckTiming();
    t.FpgaIDReadMs = 2500;
    t.FpgaIDPollMs = 5;
    t.FpgaActionMs = 2500;
    t.FpgaActionPollMs = 5;
    return t;
  }

  sim::BoardCore& Core(TUp_ProcessorType side) {
    return side == upp_USB ? usb_board_->Core() : *lan_core_;
  }

  // The side's board at the firmware version (e.g. 125), changed as the test needs, the
  // uploader, the side chosen, its version and its hard features read; the messages and log
  // lines so far are dropped.
  void UseBoard(TUp_ProcessorType side, int version = 125,
                const std::function<void(sim::BoardState&)>& change = {},
                const Timing& timing = FpgaTiming()) {
    sim::BoardState state = VersionState(version, side == upp_USB ? "W2" : "J2");
    state.hard_feature = kBoardHardFeatures;
    if (change) change(state);
    if (side == upp_USB) {
      AddUsbBoard().Core().SetState(state);
    } else {
      AddLanBoard();
      lan_core_->SetState(state);
    }
    MakeUploader(timing);
    if (side == upp_USB) {
      SelectUsb();
    } else {
      SelectLan();
    }
    ASSERT_EQ(uploader_->OpenDevice(side, false, true), 0) << log_.Dump();
    ASSERT_EQ(uploader_->GetDeviceFirmwareVersion(side), 0) << log_.Dump();
    // The open reads the hard features the device does not know yet, and a USB command queued
    // meanwhile goes out only behind that answer. Once known, no later open reads them again
    // ahead of the command a test waits for, whenever the board's answer came.
    ASSERT_TRUE(Eventually([&] { return uploader_->GetDevice(side)->HardFeature32() != 0; }, 10000))
        << log_.Dump();
    uploader_->CloseDevice(side, false);
    // What a test checks comes after the device was chosen.
    host_.Clear();
    log_.Mark();
  }

  void ReadVersion(TUp_ProcessorType side) {
    ASSERT_EQ(uploader_->OpenDevice(side, false, true), 0) << log_.Dump();
    ASSERT_EQ(uploader_->GetDeviceFirmwareVersion(side), 0) << log_.Dump();
    uploader_->CloseDevice(side, false);
  }

  // The FPGA codes read as the window reads them: the side opened, GetFpgaIDs, closed.
  int32_t ReadIds(TUp_ProcessorType side) {
    EXPECT_EQ(uploader_->OpenDevice(side, false, true), 0) << log_.Dump();
    const int32_t result = uploader_->GetFpgaIDs(side, ids_.DeviceId, ids_.UserCode, ids_.Type);
    uploader_->CloseDevice(side, false);
    return result;
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = files_.File(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The commands the side's board received, in hexadecimal, from the count given on.
  std::vector<std::string> CommandsHex(TUp_ProcessorType side, size_t from = 0) {
    const std::vector<std::string> commands = Core(side).Commands();
    std::vector<std::string> out;
    for (size_t i = from; i < commands.size(); ++i) out.push_back(BytesToHex(commands[i]));
    return out;
  }
  // Only the FPGA commands (0x85 'F' and 0x85 'D' ...) and the resets among them.
  std::vector<std::string> FpgaCommandsHex(TUp_ProcessorType side, size_t from = 0) {
    std::vector<std::string> out;
    for (const std::string& c : CommandsHex(side, from)) {
      if (c.rfind("8546", 0) == 0 || c.rfind("8544", 0) == 0 || c == "8550" || c == "8551") {
        out.push_back(c);
      }
    }
    return out;
  }

  TempDir files_;
  TFpgaIds ids_;
};

}  // namespace qv::test
