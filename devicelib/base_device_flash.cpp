// The two multi-step reads run over the command channel: the Coldfire flash read of the
// serial number and the FHR data read.
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "devicelib/base_device.h"
#include "devicelib/byte_order.h"
#include "devicelib/device_commands.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"

namespace qv {
namespace {

constexpr size_t kSerialNumberOffset = 48;  // 0-based offset of the 4 serial-number bytes
// Two 8-byte doubles and one flag byte.
constexpr size_t kFHRItemSize = 17;
constexpr size_t kFHRItemsPerSlice = 6;
// The slice number comes first, then six items: 1 + 6 * 17 = 103 bytes. Four slices make 24 items.
constexpr size_t kFHRSliceBytes = 1 + kFHRItemsPerSlice * kFHRItemSize;
// With this bit set in the 16-bit feature word, an answer starting with 0xFF means that the board
// has no data ready yet; without it, the same answer means an empty flash.
constexpr uint16_t kHardFeatureNoDataReady = 0x4000;

double ReadLEDouble(std::string_view s, size_t pos) {
  uint64_t bits = 0;
  // The least significant byte comes first whatever the byte order of the host, so 00 00 00 00 00
  // 00 F0 3F reads as 1.0.
  for (size_t i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(ByteAt(s, pos + i)) << (8 * i);
  return std::bit_cast<double>(bits);
}

// Lets one thread at a time run a flash step; a second caller goes away at once instead of
// waiting behind a write.
class TBusyFlag {
 public:
  // exchange returns the old value: false means that the flag was free and now belongs to this
  // object.
  explicit TBusyFlag(std::atomic<bool>& flag) : flag_(flag), owner_(!flag.exchange(true)) {}
  ~TBusyFlag() {
    // Only the owner clears the flag; otherwise a caller that was turned away would release it
    // while the first is still working.
    if (owner_) flag_.store(false);
  }
  TBusyFlag(const TBusyFlag&) = delete;
  TBusyFlag& operator=(const TBusyFlag&) = delete;
  bool Owner() const { return owner_; }

 private:
  std::atomic<bool>& flag_;
  const bool owner_;
};

}  // namespace

// ---- Flash read ------------------------------------------------------------------------------

void TQV_BaseDevice::ReadFlash() {
  // Each call moves the read on by one step and returns without waiting for the answer, so the
  // caller has to call again until the status is 3. The checks come first, so a refused call
  // leaves the status untouched.
  if (device_type_ != QV_CDC && device_type_ != QV_Remote) {
    LogError(logger_id_, "TQV_BaseDevice.ReadFlash not supported for device type " +
                             DeviceTypeToText(device_type_));
    return;
  }
  const TQV_PeerType peer = peer_type_.load();
  if (peer != QV_Peer_Coldfire) {
    LogError(logger_id_,
             "TQV_BaseDevice.ReadFlash not supported for peer type " + PeerTypeToText(peer));
    return;
  }
  const int32_t firmware = firmware_version_number_.load();
  if (firmware < 19) {
    LogError(logger_id_,
             fmt::format("TQV_BaseDevice.ReadFlash not supported FirmwareVersion={}", firmware));
    return;
  }
  // Has to be a named local: the flag is held until the method returns and is then released by the
  // destructor on every path.
  TBusyFlag busy(read_flash_busy_);
  if (!busy.Owner()) return;
  Log(logger_id_, fmt::format("TQV_BaseDevice.ReadFlash status={}", read_flash_status_.load()));
  ReadFlashStep();
  Log(logger_id_, fmt::format("TQV_BaseDevice.ReadFlash END status={}", read_flash_status_.load()));
}

// Status 0 sends the request, 1 looks for the answer, 2 waits for it and 3 means done, where
// further calls do nothing. A failure goes back to 0, so the next call starts over with a new
// request.
void TQV_BaseDevice::ReadFlashStep() {
  switch (read_flash_status_.load()) {
    case 0: {
      // Bytes left from earlier answers must go before the request, or step 1 would take them for
      // flash data. The cleared mark is taken back right after, since a buffer with that mark set
      // refuses a read.
      tools_buffer_->Clear();
      tools_buffer_->TakeBufferCleared();
      serial_number_known_.store(false);
      read_flash_amount_.store(kFlashReadAmount);
      const std::string command = FlashReadCmd(kFlashAddress, kFlashReadAmount);
      // The status is already 1 when the request goes out and returns to 0 only when the write
      // fails, which makes the next call send it again.
      read_flash_status_.store(1);
      Log(logger_id_, "{" + CmdToLogText(command) + "}");
      if (DeviceWrite(command)) {
        // The time limit in step 2 counts from here, not from the first wait.
        read_flash_tick_.store(GetTickMs());
      } else {
        read_flash_status_.store(0);
        LogError(logger_id_,
                 "TQV_BaseDevice.ReadFlash Block1 failed: ErrorCode=" + ResultToText(LastError()));
      }
      return;
    }
    case 1: {
      const uint32_t held = tools_buffer_->Count();
      if (held >= kFlashReadAmount) {
        std::string block;
        std::string chunk;
        // Only the newest complete block counts.
        while (tools_buffer_->Count() >= kFlashReadAmount) {
          tools_buffer_->ReadAnsiString(chunk, kFlashReadAmount);
          // A refused read takes nothing out of the buffer, so without this the loop could go on
          // forever.
          if (chunk.empty()) break;
          block = std::move(chunk);
        }
        if (block.size() != kFlashReadAmount) {
          // The buffer refused the read (its cleared state was set meanwhile): ask again.
          read_flash_status_.store(0);
          return;
        }
        read_flash_status_.store(3);
        Log(logger_id_, "TQV_BaseDevice.ReadFlash ToolsBuffer=" + BytesToHex(block));
        // The four bytes are big-endian: 00 01 E2 40 gives 123456.
        const auto serial = static_cast<int32_t>(ReadBE32(block, kSerialNumberOffset));
        // Stored directly and not through SetSerialNumberValue, which returns early for an
        // unchanged number and would leave the known flag, cleared in step 0, unset.
        serial_number_value_.store(serial);
        Log(logger_id_, "TQV_BaseDevice.ReadFlash SerialNumberValue=" +
                            IntToHexText(static_cast<uint32_t>(serial), 8));
        serial_number_known_.store(true);
      } else if (held > 0) {
        Log(logger_id_, fmt::format("TQV_BaseDevice.ReadFlash failed Amount={}, requested={}", held,
                                    kFlashReadAmount));
        // A partial block found at the first look is discarded and requested anew. Step 2, in
        // contrast, lets a partial block grow until the time limit.
        read_flash_status_.store(0);
      } else {
        read_flash_status_.store(2);
        Log(logger_id_, "TQV_BaseDevice.ReadFlash start wait Amount=0");
      }
      return;
    }
    case 2: {
      Log(logger_id_, fmt::format("TQV_BaseDevice.ReadFlash wait for Amount={}", kFlashReadAmount));
      const uint32_t held = tools_buffer_->Count();
      if (held >= kFlashReadAmount) {
        read_flash_status_.store(1);
        // Runs step 1 at once instead of at the next call. Step 1 does not call back, so this goes
        // one level deep, and the busy flag is still held by ReadFlash.
        ReadFlashStep();
      } else if (TicksSince(read_flash_tick_.load()) > kFlashWaitTimeoutMs) {
        LogError(logger_id_,
                 fmt::format("TQV_BaseDevice.ReadFlash wait Failed Amount={}, requested={}", held,
                             kFlashReadAmount));
        read_flash_status_.store(0);
      } else {
        // The status stays 2, so the next call looks again.
        LogError(logger_id_, fmt::format("TQV_BaseDevice.ReadFlash wait again, Amount={}", held));
      }
      return;
    }
    default:
      return;
  }
}

// ---- FHR read --------------------------------------------------------------------------------

int32_t TQV_BaseDevice::FHRReadCount() const {
  std::lock_guard lock(fhr_mutex_);
  return fhr_read_count_;
}

int32_t TQV_BaseDevice::LastFHRReadCount() const {
  std::lock_guard lock(fhr_mutex_);
  return last_fhr_read_count_;
}

TFHRSettings TQV_BaseDevice::FHRSettings() const {
  std::lock_guard lock(fhr_mutex_);
  return fhr_settings_;
}

// The caller must already hold fhr_mutex_. A last count of -1 matches no valid count, so the next
// read starts at slice 1 without being taken for a repeat.
void TQV_BaseDevice::EndFHRReadLocked() {
  fhr_read_count_ = 0;
  last_fhr_read_count_ = -1;
  fhr_report_device_ = nullptr;
}

void TQV_BaseDevice::DetachFHRReportDevice(const TQV_CommandSender* report_device) {
  std::lock_guard lock(fhr_mutex_);
  // The null test matters because fhr_report_device_ is null when no read is running, and a null
  // argument would match it. The pointer is not owned, so a sender has to be detached before it is
  // destroyed.
  if (report_device != nullptr && fhr_report_device_ == report_device) EndFHRReadLocked();
}

// Requests the next slice. The count is the number of slices already received, 0 to 3, and
// Check7902Report raises it and calls here again until slice 4 has arrived.
bool TQV_BaseDevice::ReadFHRData(TQV_CommandSender* report_device) {
  int32_t count = 0;
  bool repeat = false;
  {
    std::lock_guard lock(fhr_mutex_);
    fhr_report_device_ = report_device;
    count = fhr_read_count_;
    // The same count as at the last request means that its slice never arrived.
    repeat = last_fhr_read_count_ == count;
    if (count < 0 || count > 3) {
      // An invalid count fails this call only; the next one begins again with slice 1.
      fhr_read_count_ = 0;
      last_fhr_read_count_ = -1;
    }
  }
  Log(logger_id_, fmt::format("TQV_BaseDevice.ReadFHRData: FHRReadCount={}", count));
  if (count < 0 || count > 3) {
    LogError(logger_id_,
             fmt::format("TQV_BaseDevice.ReadFHRData failed: invalid FHRReadCount={}", count));
    return false;
  }
  if (report_device == nullptr) {
    LogError(logger_id_, "TQV_BaseDevice.ReadFHRData failed: no report device");
    return false;
  }
  // Slices are numbered from 1, so a count of 2 asks for slice 3.
  std::string command =
      FHRReadCmd(peer_type_.load() == QV_Peer_ESP, static_cast<uint8_t>(count + 1));
  if (repeat) {
    LogError(logger_id_, fmt::format("TQV_BaseDevice.ReadFHRData repeat FHRReadCount={}", count));
    // A Coldfire delay that waits for the lost answer is given up.
    if (GetDelayNextCmdMs() == 1) SetDelayNextCmdMs(0);
  }
  // Sent with fhr_mutex_ released, so that Check7902Report can take it if the answer is handled
  // meanwhile.
  const QV_Result result = report_device->SendCommand(command);
  {
    std::lock_guard lock(fhr_mutex_);
    // Recorded even when sending failed, so the next attempt counts as a repeat.
    last_fhr_read_count_ = count;
  }
  return result == QV_No_Err;
}

// The first byte decides what the answer is: 0xFF for no data, 1 to 4 for a slice, anything else
// for an empty FRAM or raw words. The result stays empty for an empty payload and while further
// slices or a repeat are due.
void TQV_BaseDevice::Check7902Report(std::string& result, std::string_view payload) {
  result.clear();
  Log(logger_id_, "TQV_BaseDevice.Check7902Report " + BytesToHex(payload));

  if (payload.empty()) {
    LogError(logger_id_, "TQV_BaseDevice.Check7902Report empty payload");
    {
      std::lock_guard lock(fhr_mutex_);
      EndFHRReadLocked();
    }
    // The answer is in, so the delay that holds back the next command is dropped.
    SetDelayNextCmdMs(0);
    return;
  }

  const uint8_t b = ByteAt(payload, 0);
  if (b == 0xFF) {
    if (hard_feature_.load() & kHardFeatureNoDataReady) {
      // The board had no data ready yet: ask for the same slice again.
      TQV_CommandSender* device = nullptr;
      int32_t count = 0;
      {
        std::lock_guard lock(fhr_mutex_);
        fhr_settings_.FormatSettings = format_settings_;
        device = fhr_report_device_;
        count = fhr_read_count_;
      }
      if (device != nullptr) {
        LogError(logger_id_, fmt::format("TQV_BaseDevice.Check7902Report repeat read {}", count));
        SetDelayNextCmdMs(0);
        // The count has not changed, so the same slice is requested. The call stands outside the
        // locked block because ReadFHRData takes fhr_mutex_ itself.
        ReadFHRData(device);
      }
      return;
    }
    {
      std::lock_guard lock(fhr_mutex_);
      fhr_settings_.FormatSettings = format_settings_;
      // Starts from initial settings, so that the reported text shows nothing of an earlier read.
      InitFHRSettings(fhr_settings_);
      UpdateFHRSettings(fhr_settings_);
      result = "7902; " + FHRSettingsToText(fhr_settings_);
      EndFHRReadLocked();
    }
    Log(logger_id_, "TQV_BaseDevice.Check7902Report empty Flash Result=" + result);
    SetDelayNextCmdMs(0);
    return;
  }

  if (b >= 1 && b <= 4) {
    Log(logger_id_, fmt::format("TQV_BaseDevice.Check7902Report slice={}", b));
    SetDelayNextCmdMs(0);
    const std::string_view slice = payload.substr(0, kFHRSliceBytes);
    // Bytes beyond 103 were cut off above, which limits this to six items. In a shorter answer
    // only whole items count: 40 bytes give 39 / 17 = 2. The payload is not empty here, so the
    // subtraction cannot wrap.
    const size_t items = (slice.size() - 1) / kFHRItemSize;
    TQV_CommandSender* device = nullptr;
    {
      std::lock_guard lock(fhr_mutex_);
      fhr_settings_.FormatSettings = format_settings_;
      // The first slice clears the items of the previous read; later slices add to what is there.
      if (b == 1) InitFHRSettings(fhr_settings_);
      for (size_t j = 0; j < items; ++j) {
        const size_t at = 1 + j * kFHRItemSize;
        // Slice 2 fills items 6 to 11, and the last item of slice 4 is number 23.
        TFHRItem& item = fhr_settings_.Items[(b - 1) * kFHRItemsPerSlice + j];
        item.Value1 = ReadLEDouble(slice, at);
        item.Value2 = ReadLEDouble(slice, at + 8);
        item.Flag = ByteAt(slice, at + 16) != 0;
      }
      if (b == 4) {
        UpdateFHRSettings(fhr_settings_);
        result = "7902; " + FHRSettingsToText(fhr_settings_);
        EndFHRReadLocked();
      } else {
        device = fhr_report_device_;
        // Once slice 2 is stored the count is 2, which makes the next request ask for slice 3.
        // Without a report device the read was detached, and nothing more is requested.
        if (device != nullptr) fhr_read_count_ = b;
      }
    }
    if (b == 4) {
      Log(logger_id_, "TQV_BaseDevice.Check7902Report Result=" + result);
    } else if (device != nullptr) {
      Log(logger_id_, fmt::format("TQV_BaseDevice.Check7902Report next read {}", b));
      ReadFHRData(device);
    }
    return;
  }

  // Looks only at the bytes after the first, so 05 00 00 counts as empty, and so does an answer of
  // a single byte.
  const bool empty_fram = payload.find_first_not_of('\0', 1) == std::string_view::npos;
  {
    std::lock_guard lock(fhr_mutex_);
    fhr_settings_.FormatSettings = format_settings_;
    if (empty_fram) {
      InitFHRSettings(fhr_settings_);
      UpdateFHRSettings(fhr_settings_);
      result = "7902; " + FHRSettingsToText(fhr_settings_);
    } else {
      result = "7902;";
      // Only whole big-endian words are shown: of 10 bytes, the last 2 are left out.
      for (size_t pos = 0; pos + 4 <= payload.size(); pos += 4) {
        result += " " + IntToHexText(ReadBE32(payload, pos), 8);
      }
    }
    // Either answer ends the read: nothing follows it.
    EndFHRReadLocked();
  }
  Log(logger_id_, std::string("TQV_BaseDevice.Check7902Report ") +
                      (empty_fram ? "empty FRAM Result=" : "Result=") + result);
  SetDelayNextCmdMs(0);
}

}  // namespace qv
