// zrv2-sim's device mode: both boards of one simulated ZRV2 device in this process, the USB
// board behind umockdev's emulated usbdevfs (the process runs under umockdev-wrapper) and the
// LAN board on its own 127.0.0.N, so that the real program in another process can update it.
//
// The two boards share one serial number, nick name and password, each answers the other's
// partner commands, and the USB board reports the LAN board's static address. Every testbed
// call (the boards' unplug and re-plug at a restart included) runs on the calling thread's loop;
// umockdev's worker thread runs the emulation itself.
//
// What a program or a test reads from outside:
// - the testbed file: the testbed folder (UMOCKDEV_DIR for the program), written once both
//   boards are up; its presence says the device is ready;
// - the record file, rewritten whenever it changes: the LAN address, the demo images' and the
//   boards' image SHA-256, the restarts and every command each board took (RecordText);
// - the demo file: the combined firmware file whose images the boards then hold;
// - the demo FPGA file: a DAT file the boards' FPGA takes.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>

#include "sim/board_core.h"
#include "sim/demo_device.h"
#include "sim/demo_image.h"

namespace qv::sim {

struct DeviceOptions {
  std::string ip = "auto";  // 127.0.0.N, or "auto": the first free one from 127.0.0.200 on
  std::string testbed_file;
  std::string record_file;
  std::string demo_file;       // empty: none is written
  std::string demo_fpga_file;  // the demo's FPGA file; empty: none is written
  std::string ping_marker_dir;
  uint64_t stream_interval_ms = 0;
};

// The record file's text: "key value" lines.
std::string RecordText(const std::string& ip, const DemoFirmware& demo, const BoardCore& usb,
                       const BoardCore& lan);

// Runs the device until one of the stop signals (blocked by the caller) arrives; the exit code.
int RunDevice(const DeviceOptions& options, const sigset_t& stop_signals);

}  // namespace qv::sim
