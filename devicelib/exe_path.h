#pragma once

#include <string>

namespace qv {

// Full path of the running executable, and its folder with a trailing '/'.
std::string ExecutablePath();
std::string ExecutableFolder();

}  // namespace qv
