// Reading a chosen file whole: the firmware and the FPGA file choices both take a file as one
// byte string.
#pragma once

#include <optional>
#include <string>

namespace qv {

// The whole regular file; nullopt with the system's reason in error (a folder gives the
// reason of EISDIR).
std::optional<std::string> ReadWholeFile(const std::string& name, std::string& error);

}  // namespace qv
