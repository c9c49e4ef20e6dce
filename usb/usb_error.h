// The USB layer's exception and the libusb result codes the upper layers compare with.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "devicelib/logger.h"

namespace qv {

// libusb's result codes (the values are libusb's own; the layer checks that they agree).
inline constexpr int kUsbSuccess = 0;
inline constexpr int kUsbErrorIo = -1;
inline constexpr int kUsbErrorInvalidParam = -2;
inline constexpr int kUsbErrorAccess = -3;
inline constexpr int kUsbErrorNoDevice = -4;
inline constexpr int kUsbErrorNotFound = -5;
inline constexpr int kUsbErrorBusy = -6;
inline constexpr int kUsbErrorTimeout = -7;
inline constexpr int kUsbErrorOverflow = -8;
inline constexpr int kUsbErrorPipe = -9;
inline constexpr int kUsbErrorInterrupted = -10;
inline constexpr int kUsbErrorNoMem = -11;
inline constexpr int kUsbErrorNotSupported = -12;
inline constexpr int kUsbErrorOther = -99;

// libusb's name of a result code, e.g. "LIBUSB_ERROR_TIMEOUT".
std::string UsbErrorName(int code);

// A failure of the USB layer. Its class name goes into texts the user and the logs see:
// "ELibUsb" for a failure with a libusb code, "EUSBError" for one without.
class UsbError : public std::runtime_error, public TNamedException {
 public:
  // Message "<operation>: <libusb error name>".
  UsbError(int code, const std::string& operation);
  // A failure without a libusb code.
  explicit UsbError(const std::string& message);
  // A failure with a libusb code whose message stands as given.
  static UsbError WithText(int code, const std::string& message);

  int Code() const { return code_; }
  const char* ClassName() const override { return code_ != 0 ? "ELibUsb" : "EUSBError"; }

 private:
  struct Plain {};
  UsbError(Plain, int code, const std::string& message);
  int code_;
};

}  // namespace qv
