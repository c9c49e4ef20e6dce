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

// 0 when stream is a combined image (at least 242 bytes, both sizes not negative, length
// LAN size + USB size + 8), else -8.
int32_t CheckMixedStream(const TUp_LogTarget& log, std::string_view stream);

// Splits a combined image into its two side images. 0, or -7 with the reason in error_text
// ("LAN file failed: ..."); file_name only names the image in the log.
int32_t DoUnMixStream(const TUp_LogTarget& log, std::string_view stream, std::string& lan,
                      std::string& usb, std::string& error_text, std::string_view file_name);

}  // namespace qv
