/*
 * Recognises a combined firmware image by its file name, checks its length against the sizes it
 * declares, and splits it into the LAN and the USB image. CheckMixedStream reads the sizes at
 * their fixed offset, while DoUnMixStream meets them as it walks the chunks and makes its own
 * checks, so neither relies on the other having run. Nothing is kept between calls; results go out
 * through the reference parameters.
 */
#include "uploader/mixed_image.h"

#include <fmt/format.h>

#include <algorithm>

#include "devicelib/byte_order.h"
#include "devicelib/text_utils.h"

namespace qv {
namespace {

// Checks no length itself: both callers first make sure that enough bytes follow at.
int32_t I32LE(std::string_view s, size_t at) {
  return static_cast<int32_t>(ReadLE32(s, at));
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool IsMixedFileName(std::string_view file_name) {
  const size_t slash = file_name.rfind('/');
  std::string name(slash == std::string_view::npos ? file_name : file_name.substr(slash + 1));
  std::transform(name.begin(), name.end(), name.begin(), Lower);
  if (name.find("j2_w2_") != std::string::npos) return true;
  // The search starts at the underscore of the prefix: j2_v3_w2_5.bin matches here,
  // x_j2_v3_w2_5.bin does not.
  return name.starts_with("j2_") && name.find("_w2_", 2) != std::string::npos;
}

bool ReadMixedSizes(std::string_view stream, int32_t& size_net, int32_t& size_usb) {
  if (stream.size() < kMixedMinSize) return false;
  size_net = I32LE(stream, kMixedSizesOffset);
  size_usb = I32LE(stream, kMixedSizesOffset + 4);
  return true;
}

int32_t CheckMixedStream(const TUp_LogTarget& log, std::string_view stream) {
  int32_t size_net = 0;
  int32_t size_usb = 0;
  if (!ReadMixedSizes(stream, size_net, size_usb)) {
    UpLogError(log, fmt::format(".CheckMixedStream file too small: {}", stream.size()));
    return -8;
  }
  UpLog(log, fmt::format(".CheckMixedStream sizeNet={}", size_net));
  UpLog(log, fmt::format(".CheckMixedStream sizeUsb={}", size_usb));
  // A negative size could balance the other one in the sum.
  if (size_net < 0 || size_usb < 0) {
    UpLogError(log, fmt::format(".CheckMixedStream invalid size: sizeNet={} sizeUsb={}", size_net,
                                size_usb));
    return -8;
  }
  // Summed in 64 bits, because two large 32-bit sizes would overflow. Sizes 300 and 120 need 428
  // bytes.
  const int64_t needed = int64_t{size_net} + size_usb + 8;
  if (needed != static_cast<int64_t>(stream.size())) {
    UpLogError(log, fmt::format(".CheckMixedStream invalid size: needed={} found={}", needed,
                                stream.size()));
    return -8;
  }
  UpLog(log, ".CheckMixedStream ok");
  return 0;
}

int32_t DoUnMixStream(const TUp_LogTarget& log, std::string_view stream, std::string& lan,
                      std::string& usb, std::string& error_text, std::string_view file_name) {
  UpLog(log, fmt::format(".DoUnMixStream size={}", stream.size()));
  // The outputs are cleared before the input is read, so stream must not point into lan or usb.
  lan.clear();
  usb.clear();
  error_text.clear();
  int32_t size_net = 0;
  int32_t size_usb = 0;
  // The first pair of chunks is taken before any size is known, so a side declared shorter than
  // 117 bytes ends with a size mismatch below.
  bool first = true;
  size_t pos = 0;

  // One side's next chunk: 117 bytes, but never more than the input has left nor, once the
  // sizes are known, more than the side still misses.
  auto take = [&](std::string& side, int32_t size, const char* name) {
    if (!first && static_cast<int64_t>(side.size()) >= size) return false;
    size_t n = std::min(kMixedChunkSize, stream.size() - pos);
    // Sizes 300 and 120 give the LAN side chunks of 117, 117 and 66 bytes and the USB side 117 and
    // 3. The check above keeps the difference positive, so the cast cannot wrap.
    if (!first) n = std::min<size_t>(n, static_cast<size_t>(size - int64_t(side.size())));
    if (n < kMixedChunkSize) {
      UpLog(log, fmt::format(".DoUnMixStream {} letzter Happen={}", name, n));
    }
    side.append(stream.substr(pos, n));
    pos += n;
    return n > 0;
  };

  while (pos < stream.size()) {
    const bool took_lan = take(lan, size_net, "Net");
    const bool took_usb = take(usb, size_usb, "USB");
    if (first) {
      // Sizes that the input does not hold stay 0.
      if (stream.size() - pos >= 8) {
        size_net = I32LE(stream, pos);
        size_usb = I32LE(stream, pos + 4);
      }
      pos = std::min(pos + 8, stream.size());
      UpLog(log, fmt::format(".DoUnMixStream sizeNet={}", size_net));
      UpLog(log, fmt::format(".DoUnMixStream sizeUsb={}", size_usb));
      // Once neither side takes anything, pos no longer moves, and trailing bytes would keep the
      // loop running forever.
      first = false;
    } else if (!took_lan && !took_usb) {
      break;  // both sides complete: whatever follows belongs to neither
    }
  }

  if (static_cast<int64_t>(lan.size()) != size_net) {
    error_text =
        fmt::format("LAN file failed: size expected={} size found={}", size_net, lan.size());
  } else if (static_cast<int64_t>(usb.size()) != size_usb) {
    error_text =
        fmt::format("USB file failed: size expected={} size found={}", size_usb, usb.size());
  } else if (pos < stream.size()) {
    error_text =
        fmt::format("Combined file failed: {} bytes after both images", stream.size() - pos);
  }
  if (!error_text.empty()) {
    UpLogError(log, ".DoUnMixStream " + error_text);
    lan.clear();
    usb.clear();
    return -7;
  }
  UpLog(log, ".DoUnMixStream ok " + std::string(file_name));
  return 0;
}

}  // namespace qv
