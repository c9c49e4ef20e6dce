// The combined LAN+USB firmware image: 117-byte chunks of the LAN and the USB image taken in
// turn, the two image sizes (signed 32-bit, LE) after the first pair of chunks, and no more
// chunks from a side once its image is complete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "uploader/up_log.h"

namespace qv {

constexpr size_t kMixedChunkSize = 117;
constexpr size_t kMixedSizesOffset = 2 * kMixedChunkSize;  // 234
constexpr size_t kMixedMinSize = kMixedSizesOffset + 8;    // 242

// Whether a file is named as a combined image: its name (without the folder, in any case)
// holds "J2_W2_", or begins with "J2_" and holds "_W2_" after it, the names the file dialog
// offers for a two-sided run. Such a file is one, whichever boards a run addresses.
bool IsMixedFileName(std::string_view file_name);

// The LAN and USB image sizes a stream of at least kMixedMinSize bytes declares; false for a
// shorter one.
bool ReadMixedSizes(std::string_view stream, int32_t& size_net, int32_t& size_usb);

// 0 when stream is a combined image (at least 242 bytes, both sizes not negative, length
// LAN size + USB size + 8), else -8.
int32_t CheckMixedStream(const TUp_LogTarget& log, std::string_view stream);

// Splits a combined image into its two side images. 0, or -7 with the reason in error_text
// ("LAN file failed: ..."); file_name only names the image in the log.
int32_t DoUnMixStream(const TUp_LogTarget& log, std::string_view stream, std::string& lan,
                      std::string& usb, std::string& error_text, std::string_view file_name);

}  // namespace qv
