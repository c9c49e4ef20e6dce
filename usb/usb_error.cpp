#include "usb/usb_error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace qv {

UsbError::UsbError(int code, const std::string& operation)
    : std::runtime_error(operation + ": " + UsbErrorName(code)), code_(code) {}

UsbError::UsbError(const std::string& message) : std::runtime_error(message), code_(0) {}

UsbError::UsbError(Plain, int code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

UsbError UsbError::WithText(int code, const std::string& message) {
  return UsbError(Plain{}, code, message);
}

std::string ExceptionClassName(const std::exception& e) {
  if (const auto* usb = dynamic_cast<const UsbError*>(&e)) return usb->ClassName();
  int status = 0;
  const char* mangled = typeid(e).name();
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace qv
