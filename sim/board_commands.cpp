// The simulated ESP board's NVS, image and FPGA commands. Each is read by its bytes as the
// board's protocol lays them out; NVS values are least significant byte first, the image
// commands' offsets and sizes most significant first.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "devicelib/byte_order.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "sim/board_core.h"
#include "sim/sha256.h"

namespace qv::sim {
namespace {

constexpr uint8_t kCommandPrefix = 0x85;
constexpr size_t kCodeBlockMax = 128;
// A string item shorter than this is filled up with zero bytes on the wire.
constexpr size_t kNvsStringField = 40;
constexpr uint16_t kStatusReady = 0xFD;
constexpr uint16_t kStatusFault = 0xFB;
constexpr uint8_t kFpgaCrcMismatch = 100;

// Integers 0 to 15 and strings 0 and 1 exist. The NVS handler checks this before it touches
// state_, so NvsData relies on a valid n.
bool IsNvsItem(char key, uint8_t n) {
  return (key == 'i' && n <= 15) || (key == 's' && n <= 1);
}

// Without a zero byte find gives npos, and substr then keeps the whole text.
std::string CutAtZero(std::string_view text) {
  return std::string(text.substr(0, text.find('\0')));
}

}  // namespace

// Integer 1 becomes 01 00 00 00. An empty string is sent as one zero byte, so a record has at
// least one data byte.
std::string BoardCore::NvsData(char key, uint8_t n) const {
  if (key == 'i') return LE32Bytes(state_.NvsInteger(n));
  std::string text = state_.NvsString(n);
  return text.empty() ? std::string(1, '\0') : text;
}

// False means the bytes are no NVS command of a known form; true also covers malformed ones, which
// are noted as violations. The caller must hold mutex_, since partner_queries_ is filled here and
// emptied by AskPartner under that lock.
bool BoardCore::HandleNvsCommand(LinkId link, std::string_view c) {
  if (c.size() < 2 || ByteAt(c, 0) != kCommandPrefix) return false;
  switch (c[1]) {
    case 'E':
    case 'G': {
      if (c.size() != 4 || !IsNvsItem(c[2], ByteAt(c, 3))) {
        Violation("NVS read of no item: " + BytesToHex(c));
        return true;
      }
      if (c[1] == 'G') {
        // Only queued here, because the data lies in the partner board under its own lock. The
        // answer plan is taken now, so plans are used in the order the commands arrive.
        partner_queries_.push_back(PartnerQuery{link, std::string(c), TakeAnswer(c)});
        return true;
      }
      const uint8_t n = ByteAt(c, 3);
      Answer(link, TakeAnswer(c), EspNvsReport(c[2], n, NvsData(c[2], n), AnswerUser(link)));
      return true;
    }
    case 'H':
      if (c.size() != 3 || ByteAt(c, 2) != 0x01) return false;
      partner_queries_.push_back(PartnerQuery{link, std::string(c), TakeAnswer(c)});
      return true;
    case '%': {
      if (c.size() < 4 || !IsNvsItem(c[2], ByteAt(c, 3))) {
        Violation("NVS write of no item: " + BytesToHex(c));
        return true;
      }
      const uint8_t n = ByteAt(c, 3);
      if (c[2] == 'i') {
        // Prefix, letter, key and number, then four value bytes, make 8.
        if (c.size() != 8) {
          Violation("NVS integer write without 4 value bytes: " + BytesToHex(c));
          return true;
        }
        const uint32_t value = ReadLE32(c, 4);
        // Compared before the store, so writing the same value again does not set the flag.
        if (n == 0 && value != state_.NvsInteger(0)) usb_name_changed_ = true;
        state_.SetNvsInteger(n, value);
        return true;
      }
      const std::string_view field = c.substr(4);
      // Two characters and 38 zero bytes make 40 and pass; the two characters alone are noted as a
      // violation but stored all the same.
      if (field.size() < kNvsStringField) {
        Violation(fmt::format("NVS string write of {} bytes, not filled up to {}: {}", field.size(),
                              kNvsStringField, BytesToHex(c)));
      }
      std::string text = CutAtZero(field);
      // Both sides are cut at the first zero, so padding alone does not count as a change.
      if (n == 0 && text != CutAtZero(state_.NvsString(0))) usb_name_changed_ = true;
      state_.SetNvsString(n, std::move(text));
      return true;
    }
    case '$':
      if (c.size() != 2) return false;
      state_.EraseNvs();
      nvs_erased_ = true;
      return true;
    default:
      return false;
  }
}

// Runs on the partner's object under the partner's mutex_. The command comes from
// partner_queries_, so its length and item are already checked.
std::optional<std::string> BoardCore::DataForPartner(std::string_view command) const {
  std::lock_guard lock(mutex_);
  if (command[1] == 'G') return NvsData(command[2], ByteAt(command, 3));
  return state_.users_table + state_.partner_info;
}

// Call it without mutex_ held. The partner is asked while this board's lock is free, so two boards
// that are each other's partner cannot deadlock.
void BoardCore::AskPartner() {
  std::vector<PartnerQuery> queries;
  BoardCore* partner = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Emptied even when there is no partner, so old queries are not answered once one is attached.
    queries.swap(partner_queries_);
    partner = partner_;
  }
  // Without a partner behind it the board stays silent.
  if (queries.empty() || partner == nullptr) return;
  for (PartnerQuery& q : queries) {
    const std::optional<std::string> data = partner->DataForPartner(q.command);
    std::lock_guard lock(mutex_);
    // The link may have gone while the lock was free, so it is looked up again before the answer.
    if (!data || FindLink(q.link) == nullptr) continue;
    const uint8_t user = AnswerUser(q.link);
    EspReport record = q.command[1] == 'G'
                           ? EspNvsReport(q.command[2], ByteAt(q.command, 3), *data, user)
                           : EspTextReport(kEspToolsData, 0, *data, user);
    Answer(q.link, q.answer, std::move(record));
  }
}

bool BoardCore::HandleImageCommand(LinkId link, std::string_view c) {
  if (c.size() < 2 || ByteAt(c, 0) != kCommandPrefix) return false;
  const uint8_t letter = ByteAt(c, 1);
  if (letter == 0x26) {  // code block: offset, then the data
    // Two command bytes, four offset bytes and at least one data byte make 7.
    if (c.size() < 7) {
      Violation("code block without data: " + BytesToHex(c));
      return true;
    }
    // A power fail after k blocks: the board takes k and dies (at once for k = 0).
    const bool counting = PowerFailsAt(PowerFail::At::AfterBlocks);
    if (counting && power_blocks_ >= power_fail_.blocks) {
      PowerOffLocked();
      return true;
    }
    const uint32_t offset = ReadBE32(c, 2);
    const std::string_view data = c.substr(6);
    std::string& image = state_.image;
    // Offset 0 starts a new image, whatever the buffer held before.
    if (offset == 0) {
      image.clear();
      short_code_block_ = false;
    }
    if (data.size() > kCodeBlockMax) {
      Violation(fmt::format("code block of {} bytes at offset {}", data.size(), offset));
    }
    // A wrong offset is noted, but the block is still written below, so the rest of the transfer
    // goes on.
    if (offset != image.size()) {
      Violation(fmt::format("code block at offset {} while the buffer holds {} bytes", offset,
                            image.size()));
    } else if (short_code_block_) {
      Violation(fmt::format("code block at offset {} after a block of fewer than {} bytes", offset,
                            kCodeBlockMax));
    }
    // A gap is filled with zero bytes: 128 bytes at offset 256, with 128 in the buffer, grow it to
    // 384 and leave 128 to 255 zero.
    if (image.size() < offset + data.size()) image.resize(offset + data.size());
    image.replace(offset, data.size(), data);
    // Only the last block may be short, so any block that continues the image after it is a
    // violation.
    short_code_block_ = data.size() < kCodeBlockMax;
    // With blocks = 2 the second block is stored first and then the power goes; the test further
    // up handles blocks = 0.
    if (counting && ++power_blocks_ >= power_fail_.blocks) PowerOffLocked();
    return true;
  }
  if ((letter != 0x27 && letter != 0x30) || c.size() != 6) return false;
  if (PowerFailsAt(letter == 0x27 ? PowerFail::At::Unpack : PowerFail::At::Program)) {
    PowerOffLocked();
    return true;
  }
  // Unpack (0x27) and program (0x30) carry the image size and answer by a status record.
  const char* name = letter == 0x27 ? "unpack" : "program";
  const uint32_t size = ReadBE32(c, 2);
  const CommandAnswer plan = TakeAnswer(c);
  // Version 1.14 counts as 114. On an older board the status is replaced below in every case, so a
  // planned status or a size mismatch does not show in its answer; the mismatch appears only as a
  // violation.
  const bool old_board = state_.VersionNumber() < 114;
  uint16_t status = plan.status.value_or(kStatusReady);
  if (size != state_.image.size()) {
    Violation(
        fmt::format("{} of {} bytes while the buffer holds {}", name, size, state_.image.size()));
    // Outranks a planned status.
    status = kStatusFault;
  }
  // Boards before 1.14 only clear their buffer when done.
  if (old_board) status = kEspStatusBufferCleared;
  if (letter == 0x30 && PowerFailsAt(PowerFail::At::Programming)) {
    // The power fails while the board programs: when its answer would go out.
    power_fail_ = PowerFail{};
    // Due after delay_ms, when the answer would have gone out. Nothing is answered and programmed_
    // stays unchanged.
    scheduled_.push_back(Scheduled{GetTickMs() + plan.delay_ms, link, {}, true});
    return true;
  }
  // What counts as success depends on the board's age. programmed_ is set only if the answer
  // reports that success and is not suppressed by the plan.
  const bool ready = status == (old_board ? kEspStatusBufferCleared : kStatusReady);
  if (letter == 0x30 && ready && !plan.none) programmed_ = true;
  Answer(link, plan, EspStatusReport(status, AnswerUser(link)));
  return true;
}

bool BoardCore::HandleFpgaCommand(LinkId link, std::string_view c) {
  if (c.size() < 2 || ByteAt(c, 0) != kCommandPrefix) return false;
  if (c.size() == 2 && c[1] == 'F') {
    // Eight data bytes: the user code, then the device code.
    Answer(link, TakeAnswer(c),
           EspTextReport(kEspToolsData, 0,
                         LE32Bytes(state_.fpga_user_code) + LE32Bytes(state_.fpga_device_code),
                         AnswerUser(link)));
    return true;
  }
  if (c.size() != 3 || c[1] != 'D') return false;
  const CommandAnswer plan = TakeAnswer(c);
  uint8_t status = 0;
  uint32_t value = 0;
  switch (ByteAt(c, 2)) {
    case 0x02:
      value = state_.fpga_device_code;
      break;
    case 0x13:
      value = state_.fpga_user_code;
      break;
    case 0x03:  // erase
    case 0x05:  // program
    case 0x06:  // verify
      // Erase, program and verify share this check of the buffered image; with no expected hash
      // set, any image passes.
      if (!state_.fpga_image_sha256.empty() &&
          Sha256Hex(state_.image) != state_.fpga_image_sha256) {
        status = kFpgaCrcMismatch;
      }
      break;
    default:
      Violation("unknown FPGA command: " + BytesToHex(c));
      return true;
  }
  // A planned status overrides the hash result, and only its low byte is sent: 0x0164 goes out as
  // 0x64.
  if (plan.status) status = static_cast<uint8_t>(*plan.status);
  Answer(
      link, plan,
      EspTextReport(kEspToolsData, 0, std::string(1, static_cast<char>(status)) + LE32Bytes(value),
                    AnswerUser(link)));
  return true;
}

// The block calls run in the order start, data as often as needed, end. They take mutex_
// themselves, unlike the command handlers above, so the caller must not hold it.
void BoardCore::ImageBlockStart(uint32_t address, uint32_t length) {
  std::lock_guard lock(mutex_);
  if (powered_off_) return;
  if (address == 0) {
    state_.image.clear();
    short_code_block_ = false;
  }
  block_position_ = address;
  block_bytes_ = 0;
  block_length_ = length;
  if (PowerFailsAt(PowerFail::At::AfterBlocks) && power_fail_.blocks == 0) PowerOffLocked();
}

void BoardCore::ImageBlockData(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (powered_off_) return;
  // A power fail after k pieces: the board takes the bytes of k pieces, the last one shorter.
  const bool counting = PowerFailsAt(PowerFail::At::AfterBlocks);
  // For pieces of P bytes and blocks = 3, a block of 2.5 P bytes has the limit 2.5 P, so the power
  // fails with its last byte.
  const size_t limit = std::min(block_length_, power_fail_.blocks * PowerFail::kLanPieceBytes);
  // While counting, block_bytes_ stays below the limit, because reaching it cuts the power and
  // later calls return early; the subtraction therefore cannot wrap.
  if (counting && block_bytes_ + bytes.size() > limit)
    bytes = bytes.substr(0, limit - block_bytes_);
  std::string& image = state_.image;
  if (image.size() < block_position_ + bytes.size()) image.resize(block_position_ + bytes.size());
  image.replace(block_position_, bytes.size(), bytes);
  // The position runs on through the image, while block_bytes_ restarts with each block, so the
  // limit applies per block.
  block_position_ += static_cast<uint32_t>(bytes.size());
  block_bytes_ += bytes.size();
  if (counting && block_bytes_ >= limit) PowerOffLocked();
}

// False tells the caller that the power is gone, whether it failed here or during the data.
bool BoardCore::ImageBlockEnd() {
  std::lock_guard lock(mutex_);
  if (PowerFailsAt(PowerFail::At::BlockEnd)) PowerOffLocked();
  return !powered_off_;
}

}  // namespace qv::sim
