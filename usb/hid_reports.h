// The HID side of a USB device: the open HID board, its report state, and its HID thread.
//
// Input report as read (n bytes, report number included):
//   [0] report number 0, [1] L = payload length + 8, [2 .. ] payload,
//   [n-9] write pointer (4 bytes, MSB first), [n-5] read pointer (4 bytes, MSB first; its
//   low 16 bits are the report counter), [n-1] unused.
// A message with L > n - 3 continues in the following reports (their bytes 2 to n - 2).
// Output report as written: report number 0, then 128 bytes of length-prefixed commands,
// zero-padded.
//
// Outside tools mode the HID thread calls HIDReadReport and HIDWriteReport on its own thread;
// the board and the report state are then the thread's alone: the device's thread touches them
// only with the thread parked or gone (HIDOpen and HIDClose park it). In tools mode everything
// runs on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "usb/hid_thread.h"
#include "usb/usb_backend.h"

namespace qv {

class TQV_BaseDevice;

// What the HID side needs of its USB device beyond the base device.
class IHidReportUser {
 public:
  virtual ~IHidReportUser() = default;
  virtual std::string GetDisplayName() const = 0;
  virtual uint16_t VID() const = 0;
  virtual uint16_t PID() const = 0;
  virtual std::string SerialNumber() const = 0;
  // The board is gone: last error 12.
  virtual void SetDeviceNotConnected() = 0;
  // The open's error line appears once until the device's last error is cleared.
  virtual bool HidOpenErrorLogged() const = 0;
  virtual void SetHidOpenErrorLogged() = 0;
};

class THIDReportAccess {
 public:
  static constexpr uint16_t kNoCounter = 0xFFFF;
  // Report lengths of the family's boards, report number included, until a board is open.
  static constexpr uint32_t kDefaultReportLength = 129;
  // The smallest report that holds the two header bytes and the trailer.
  static constexpr uint32_t kMinReportLength = 11;

  // device and user are the same USB device; neither is owned.
  THIDReportAccess(TQV_BaseDevice& device, IHidReportUser& user);
  // Ends the HID thread, then closes the board.
  ~THIDReportAccess();
  THIDReportAccess(const THIDReportAccess&) = delete;
  THIDReportAccess& operator=(const THIDReportAccess&) = delete;

  // Opens and resets the board; on failure last error 3 with sub-code 6. A HID thread is
  // parked first (as after a failed read), here and in HIDClose: it must not use the board
  // while it is replaced.
  bool HIDOpen();
  // Ends a running HID thread and creates a new one suspended, or wakes a parked one.
  void HIDOpenThread();
  // Frees the board; always true.
  bool HIDClose();
  void HIDCloseThread();
  // One input report into the report buffer.
  bool HIDReadOneReport(uint32_t& count);
  // HIDReadOneReport, and a log line for a report equal to the one before.
  bool HIDReadReportChecked(uint32_t& count);
  // One unpacked report: a length byte, the payload, and whatever followed it up to the
  // trailer. The HID thread's read function.
  bool HIDReadReport(std::string& data);
  // One output report of the report size (zero-padded). The HID thread's write function.
  bool HIDWriteReport(const std::string& data);
  // Tools mode: up to count payload bytes.
  void HIDRead(std::string& data, uint32_t count);
  // Tools mode: sends the command with every pending byte.
  bool HIDWrite(const std::string& command);
  uint32_t GetHIDReportSize() const { return output_report_length_ - 1; }

  bool IsOpen() const { return port_ != nullptr; }
  // The HID thread; nullptr when none.
  THIDThread* HidThread() const { return hid_thread_.get(); }

  uint16_t LastCounter() const { return last_counter_; }
  uint32_t InputReportLength() const { return input_report_length_; }

 private:
  // Ends the thread and joins it; reads in progress stop between transfers.
  void EndThread();
  // Parks a HID thread, stopping a read in progress between transfers.
  void ParkThread();
  std::string ReportDump(uint32_t count) const;
  void RefuseByteCount(uint32_t count);

  TQV_BaseDevice& device_;
  IHidReportUser& user_;
  const int32_t logger_id_;

  std::unique_ptr<IHidPort> port_;
  std::unique_ptr<THIDThread> hid_thread_;
  // Set while the thread is being ended: a message spread over several reports stops.
  std::atomic<bool> stop_reading_{false};

  // The report state.
  std::string report_buffer_;
  uint32_t input_report_length_ = kDefaultReportLength;
  uint32_t output_report_length_ = kDefaultReportLength;
  uint16_t last_counter_ = kNoCounter;
  std::string last_payload_;
  std::string pending_write_;
  std::string last_report_dump_;
};

}  // namespace qv
