// The program's name and version. The application title is chosen at build time (the cache
// variable QV_APP_TITLE) and handed to the windows by main; the edition words in it decide the
// professional and FPGA editions.
#pragma once

namespace qv {

inline constexpr char kApplicationName[] = "QV_ZRV2_Uploader";  // settings and log file names
inline constexpr char kProgramVersion[] = "1.0.0";
inline constexpr char kProgramDate[] = "2026-07-21";

}  // namespace qv
