// Where the running program lies (from /proc/self/exe): the log folder and the about text use
// it.
#pragma once

#include <string>

namespace qv {

// Full path of the running executable, and its folder with a trailing '/'.
std::string ExecutablePath();
std::string ExecutableFolder();

}  // namespace qv
