// The fixture of the USB tests against real libusb: it plugs simulated boards into umockdev
// before libusb starts, shuts libusb down after, and checks that no board saw a malformed
// frame.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/board_core.h"
#include "sim/usb/usb_board.h"
#include "tests/usb/log_texts.h"
#include "usb/usb_backend.h"

namespace qv::test {

// Each test process gets one testbed and, through the USB layer, one libusb context.
class UsbSimTest : public ::testing::Test {
 protected:
  void SetUp() override { testbed_ = std::make_unique<sim::SimUsbTestbed>(); }

  void TearDown() override {
    UsbShutdown();
    for (const auto& core : cores_) {
      EXPECT_TRUE(core->Violations().empty())
          << "board " << core->Identity().serial << ": " << core->Violations().front();
    }
    testbed_.reset();
  }

  sim::SimUsbBoard& AddBoard(const sim::BoardIdentity& identity,
                             sim::UsbBoardOptions options = {}) {
    cores_.push_back(std::make_shared<sim::BoardCore>(identity));
    return testbed_->AddBoard(cores_.back(), std::move(options));
  }

  static sim::BoardIdentity Board(sim::BoardKind kind, uint16_t vid, uint16_t pid,
                                  std::string serial) {
    sim::BoardIdentity id;
    id.kind = kind;
    id.vid = vid;
    id.pid = pid;
    id.serial = std::move(serial);
    return id;
  }

  LogCapture log_;
  std::unique_ptr<sim::SimUsbTestbed> testbed_;
  std::vector<std::shared_ptr<sim::BoardCore>> cores_;
};

}  // namespace qv::test
