// The single commands on a board's non-volatile store (NVS): read an integer or a string item
// (the answer arrives in the device's tools buffer), write one, erase all. They write to the
// device directly, not through the report reader's queue.
//
// Item 1 is the board's login secret: its value never shows in a line of this file.
#include <fmt/format.h>

#include <algorithm>

#include "devicelib/base_device.h"
#include "devicelib/byte_order.h"
#include "devicelib/device_commands.h"
#include "devicelib/secret_bytes.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "uploader/uploader.h"

namespace qv {
namespace {

constexpr std::string_view kHiddenValue = "********";

std::string ValueText(uint8_t item, uint32_t value) {
  return item == kNVSItemPassword ? std::string(kHiddenValue) : IntToHexText(value, 8);
}

// A string item as it may be logged: up to its first zero byte.
std::string_view UpToZero(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

// A write counts as failed when the device says so or when it left an error: USB refuses some
// writes (no thread, a command too long) without setting one.
bool WriteFailed(TQV_BaseDevice& device, const std::string& command) {
  const bool written = device.DeviceWrite(command);
  return !written || device.LastError() != QV_No_Err;
}

}  // namespace

int32_t TQV_Uploader::NVSReadInteger(TQV_BaseDevice& device, uint8_t item, uint32_t& value) {
  LogLine(fmt::format(".NVSReadInteger nr={}", item));
  value = 0xFFFFFFFF;
  const std::string command = NVSReadIntegerCmd(item);
  DropStaleToolsData(device, ".NVSReadInteger", {command});
  if (WriteFailed(device, command)) {
    LogLine(".NVSReadInteger write cmd failed");
    return upr_WriteError;
  }
  TToolsAnswer answer = AwaitToolsAnswer(device, ".NVSReadInteger", true);
  if (answer.Canceled) return Canceled();
  LogLine(fmt::format(".NVSReadInteger Len={}, elapsedTicks={}", answer.Bytes.size(),
                      answer.ElapsedMs));
  if (answer.Bytes.size() != 4) return answer.FailureCode();
  value = ReadLE32(answer.Bytes, 0);
  WipeBytes(answer.Bytes);
  LogLine(".NVSReadInteger=" + ValueText(item, value));
  return upr_NoError;
}

int32_t TQV_Uploader::NVSReadString(TQV_BaseDevice& device, std::string_view prefix, uint8_t item,
                                    std::string& text) {
  LogLine(fmt::format(".NVSReadString nr={}", item));
  text.clear();
  const std::string command = std::string(prefix) + static_cast<char>(item);
  DropStaleToolsData(device, ".NVSReadString", {command});
  if (WriteFailed(device, command)) {
    LogLine(".NVSReadString write cmd failed");
    return upr_WriteError;
  }
  TToolsAnswer answer = AwaitToolsAnswer(device, ".NVSReadString", false);
  if (answer.Canceled) return Canceled();
  LogLine(fmt::format(".NVSReadString({})={}, elapsedTicks={}", answer.Bytes.size(),
                      UpToZero(answer.Bytes), answer.ElapsedMs));
  if (answer.Bytes.empty()) {
    LogLine(".NVSReadString failed");
    return answer.FailureCode();
  }
  if (answer.Bytes.front() == '\0') {
    LogLine(".NVSReadString empty string");
    return upr_NoError;
  }
  text = std::move(answer.Bytes);
  return upr_NoError;
}

int32_t TQV_Uploader::NVSWriteInteger(TQV_BaseDevice& device, uint8_t item, uint32_t value) {
  LogLine(fmt::format(".NVSWriteInteger nr={} data={}", item, ValueText(item, value)));
  if (CancelRequested(&device)) {
    LogLine(".NVSWriteInteger CancelUser");
    return Canceled();
  }
  std::string command = NVSWriteIntegerCmd(item, value);
  const bool failed = WriteFailed(device, command);
  WipeBytes(command);
  if (failed) {
    LogLine(".NVSWriteInteger write cmd failed");
    return upr_WriteError;
  }
  return upr_NoError;
}

int32_t TQV_Uploader::NVSWriteString(TQV_BaseDevice& device, uint8_t item, std::string_view text) {
  LogLine(fmt::format(".NVSWriteString nr={} data={}", item, UpToZero(text)));
  if (CancelRequested(&device)) {
    LogLine(".NVSWriteString CancelUser");
    return Canceled();
  }
  if (text.size() > kNVSStringMaxLength) {
    LogLine(fmt::format(".NVSWriteString text too long ({} bytes)", text.size()));
    return upr_InvalidParameter;
  }
  if (WriteFailed(device, NVSWriteStringCmd(item, text))) {
    LogLine(".NVSWriteString write cmd failed");
    return upr_WriteError;
  }
  return upr_NoError;
}

int32_t TQV_Uploader::NVSClear(TQV_BaseDevice& device) {
  LogLine(".NVSClear");
  if (WriteFailed(device, std::string(kCmdNVSClear))) {
    LogLine(".NVSWClear write cmd failed");
    return upr_WriteError;
  }
  return upr_NoError;
}

TQV_Uploader::TToolsAnswer TQV_Uploader::AwaitToolsAnswer(TQV_BaseDevice& device,
                                                          std::string_view op,
                                                          bool read_stream_byte) {
  TToolsAnswer answer;
  std::string ignored;
  const uint64_t start = GetTickMs();
  do {
    // Waits once for data when none is buffered; the byte itself is not used.
    if (read_stream_byte) device.DeviceRead(ignored, 1);
    device.ToolsReadAll(answer.Bytes);
    if (!answer.Bytes.empty()) break;
    if (const QV_Result now = device.LastError(); now != QV_No_Err) {
      answer.Error = now;
      LogLine(fmt::format("{} errorCode={}", op, ResultToText(now)));
      if (now == QV_HardwareFault) break;
    }
    PollPause(FTiming.NVSPollMs);
  } while (TicksSince(start) <= FTiming.NVSAnswerWaitMs && !CancelRequested(&device));
  answer.ElapsedMs = TicksSince(start);
  if (answer.Bytes.empty() && CancelRequested(&device)) {
    LogLine(std::string(op) + " CancelUser");
    answer.Canceled = true;
  }
  return answer;
}

void TQV_Uploader::GiveUpNVSAnswer(TQV_BaseDevice& device, std::string_view op) {
  // A read being written when its commands were deleted still goes out, and the answer of the
  // last one sent may be on its way: it is awaited as long as an answer may take from its
  // command on, so that it cannot land in the next read. One that has not come by then never
  // will (a board without its partner sends none).
  const uint64_t start = GetTickMs();
  const auto answer_may_come = [&] {
    return device.CmdResponse() == crt_readNVS &&
           TicksSince(device.LastCommandTick()) <= FTiming.NVSAnswerWaitMs;
  };
  while ((device.GetPendingCmdsCount() > 0 || answer_may_come()) &&
         TicksSince(start) <= FTiming.NVSAnswerWaitMs) {
    PollPause(FTiming.NVSPollMs);
  }
  if (device.CmdResponse() != crt_readNVS) return;
  LogLine(std::string(op) + " NVS answer given up");
  device.SetCmdResponse(crt_none);
}

void TQV_Uploader::DropStaleToolsData(TQV_BaseDevice& device, std::string_view op,
                                      const std::vector<std::string>& reads) {
  // An answer still on its way (an earlier read that ended early) would land in this read:
  // a command that was already being written when the read ended goes out all the same, and
  // its answer is awaited once it is out.
  const auto answer_may_come = [&] {
    return std::any_of(reads.begin(), reads.end(),
                       [&](const std::string& read) { return device.NVSAnswerMayCome(read); });
  };
  const uint64_t start = GetTickMs();
  while ((device.CmdResponse() == crt_readNVS || device.GetPendingCmdsCount() > 0 ||
          answer_may_come()) &&
         TicksSince(start) <= FTiming.NVSAnswerWaitMs && !CancelRequested(&device)) {
    PollPause(FTiming.NVSPollMs);
  }
  std::string stale;
  device.ToolsReadAll(stale);
  if (stale.empty()) return;
  // Not shown: it may be the answer to a read of the secret.
  LogErrorLine(fmt::format("{} stale tools data dropped: {} bytes", op, stale.size()));
  WipeBytes(stale);
}

}  // namespace qv
