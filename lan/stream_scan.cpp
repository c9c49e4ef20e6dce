/*
 * Locates headers in raw bytes, tells from them which kind of peer is sending, and cuts device
 * output into frames. BytesBeforeFirstHeader tries PeerTypeOfHeader at candidate offsets, while
 * the two magic searches look past the current position for the next place to resume. No state is
 * kept between calls.
 */
#include "lan/stream_scan.h"

#include "devicelib/cdc_header.h"
#include "devicelib/text_utils.h"
#include "devicelib/transmit_report.h"

namespace qv {

TQV_PeerType PeerTypeOfHeader(std::string_view bytes) {
  TCDCHeaderBlock header;
  if (ParseCDCHeader(bytes, header) == 0) return QV_Peer_Coldfire;
  TTransmitReport report;
  if (TransmitReportFromString(report, bytes, true)) return QV_Peer_ESP;
  return QV_Peer_unknown;
}

size_t BytesBeforeFirstHeader(std::string_view bytes, TQV_PeerType& peer) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Only a magic can start a header; the full check runs there alone.
    const uint8_t b = ByteAt(bytes, i);
    if (b != 0xBF && b != static_cast<uint8_t>(kTransmitReportMagic[0])) continue;
    peer = PeerTypeOfHeader(bytes.substr(i));
    if (peer != QV_Peer_unknown) return i;
  }
  peer = QV_Peer_unknown;
  return bytes.size();
}

size_t NextCdcMagic(std::string_view bytes) {
  if (bytes.size() < 2) return bytes.size();
  // Starting at 1 steps over a magic at the front, so a caller skipping by the result always
  // advances.
  const size_t at = bytes.find(kCdcMagicBytes, 1);
  return at == std::string_view::npos ? bytes.size() : at;
}

TEspMagicSearch FindEspMagicInWindow(std::string_view bytes, size_t from) {
  TEspMagicSearch out;
  if (from >= bytes.size()) return out;
  const size_t end = std::min(bytes.size(), from + kEspMagicWindow);
  out.Window = end - from;
  // A magic that starts inside the window counts even when it ends behind it: dropping it
  // with the window would lose the report.
  for (size_t at = bytes.find(kTransmitReportMagic, from + 1);
       at != std::string_view::npos && at < end; at = bytes.find(kTransmitReportMagic, at + 1)) {
    if (EspMagicAt(bytes, at)) {
      out.Found = true;
      out.Skip = at - from;
      return out;
    }
  }
  constexpr size_t kKeep = kTransmitReportMagic.size() - 1;
  // Where the window reaches the end of the data, its last kKeep bytes may be the start of a magic
  // still arriving, so a longer window leaves them unskipped.
  out.Skip = end == bytes.size() && out.Window > kKeep ? out.Window - kKeep : out.Window;
  return out;
}

TReopenBlock CheckBlockAfterReopen(uint32_t read_position, uint32_t byte_count,
                                   uint32_t read_address) {
  // With position 1000 and count 200, address 1200 fits, 1000 is a repeat and 1100 is lost. A zero
  // count at an equal address fits, as this test runs first.
  if (read_position + byte_count == read_address) return TReopenBlock::Fits;
  if (read_address == read_position) return TReopenBlock::Repeated;
  return TReopenBlock::Lost;
}

// The pieces are views into the caller's buffer and must not outlive it.
std::vector<std::string_view> SplitDeviceFrames(std::string_view bytes) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (ByteAt(bytes, i) == kDeviceFrameEnd) {
      pieces.push_back(bytes.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  // An unterminated tail becomes the last piece, so the pieces joined give back the input.
  if (start < bytes.size()) pieces.push_back(bytes.substr(start));
  return pieces;
}

}  // namespace qv
