/*
 * Builds USB exceptions from a code and operation, from a message alone with code 0, or from a
 * code with finished text.
 */
#include "usb/usb_error.h"

namespace qv {

UsbError::UsbError(int code, const std::string& operation)
    : std::runtime_error(operation + ": " + UsbErrorName(code)), code_(code) {}

UsbError::UsbError(const std::string& message) : std::runtime_error(message), code_(0) {}

// The tag separates this from the constructor that appends the error name.
UsbError::UsbError(Plain, int code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

UsbError UsbError::WithText(int code, const std::string& message) {
  return UsbError(Plain{}, code, message);
}

}  // namespace qv
