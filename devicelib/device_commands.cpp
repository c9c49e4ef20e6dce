/*
 * Builds board commands as raw byte strings, recognises given ones and decides which answer a
 * command leaves pending. Parameters are appended by length, so zero bytes in them survive. For an
 * ESP board the path runs from AwaitedAnswer, given the command, to CheckMeasurementResponse,
 * given a later report and the kind still awaited. No state is kept here: the caller carries the
 * pending kind, the last header and the last command byte from one call to the next.
 */
#include "devicelib/device_commands.h"

#include <fmt/format.h>

#include "devicelib/text_utils.h"

namespace qv {
namespace {

std::string With(std::string command, std::string_view tail) {
  command.append(tail);
  return command;
}

}  // namespace

std::string Cmd85(uint8_t letter) {
  return {static_cast<char>(kCmdPrefix), static_cast<char>(letter)};
}

// For the value 0x00010203 the parameter bytes are 00 01 02 03, making a command of six bytes.
std::string Cmd85BE32(uint8_t letter, uint32_t value) {
  return With(Cmd85(letter), LongWordToBytesBE(value));
}

std::string LoginCmd(std::string_view password) {
  return With(std::string(kCmdLoginPrefix), password);
}

std::string RegistrationCmd(uint8_t user_id) {
  // User IDs start at 1: user 1 sends 0x00, and an ID of 0 would wrap to 0xFF.
  return {static_cast<char>(kCmdRegistration), static_cast<char>(user_id - 1)};
}

std::string UserSwitchCmd(uint8_t user_id) {
  // Users 1 to 4 give letters 0x28 to 0x2B. An ID of 0 would give 0x27, which is the unpack
  // letter.
  return Cmd85(static_cast<uint8_t>(kLetterUserSwitchBase + user_id));
}

std::string EspResumeCmd(uint32_t read_position) {
  return With({static_cast<char>(kCmdEspResume), static_cast<char>(kLetterResume)},
              LongWordToBytesBE(read_position));
}

std::string ColdfireResumeCmd(uint8_t letter, uint32_t read_position) {
  return Cmd85BE32(letter, read_position);
}

std::string AutoRecoverCmd(uint8_t value) {
  return With(Cmd85(kLetterAutoRecover), std::string(1, static_cast<char>(value)));
}

std::string NVSReadIntegerCmd(uint8_t item, bool partner) {
  return {static_cast<char>(kCmdPrefix),
          static_cast<char>(partner ? kLetterNVSReadPartner : kLetterNVSRead),
          static_cast<char>(kNVSInteger), static_cast<char>(item)};
}

std::string NVSReadStringPrefix(bool partner) {
  return {static_cast<char>(kCmdPrefix),
          static_cast<char>(partner ? kLetterNVSReadPartner : kLetterNVSRead),
          static_cast<char>(kNVSString)};
}

std::string NVSReadStringCmd(uint8_t item, bool partner) {
  std::string command = NVSReadStringPrefix(partner);
  command.push_back(static_cast<char>(item));
  return command;
}

std::string NVSWriteIntegerCmd(uint8_t item, uint32_t value) {
  std::string command{static_cast<char>(kCmdPrefix), static_cast<char>(kLetterNVSWrite),
                      static_cast<char>(kNVSInteger), static_cast<char>(item)};
  // The lowest byte goes first, unlike in Cmd85BE32: 0x12345678 is sent as 78 56 34 12.
  for (int i = 0; i < 4; ++i) command.push_back(static_cast<char>(value >> (8 * i)));
  return command;
}

std::string NVSWriteStringCmd(uint8_t item, std::string_view text) {
  std::string command{static_cast<char>(kCmdPrefix), static_cast<char>(kLetterNVSWrite),
                      static_cast<char>(kNVSString), static_cast<char>(item)};
  command.append(text);
  // A text of 3 bytes gets 37 zeros, 44 bytes in all with the four in front. Longer text is
  // neither padded nor cut, so the caller must keep it within kNVSStringMaxLength.
  if (text.size() < kNVSStringPadLength) command.append(kNVSStringPadLength - text.size(), '\0');
  return command;
}

std::string StatusCmd(bool partner, std::string_view data) {
  return With(Cmd85(partner ? kLetterStatusPartner : kLetterStatus), data);
}

std::string FlashReadCmd(uint32_t address, uint8_t amount) {
  std::string command = Cmd85BE32(kLetterFlashRead, address);
  command.push_back(static_cast<char>(amount));
  return command;
}

std::string FHRReadCmd(bool esp, uint8_t slice) {
  // The ESP prefix already holds three bytes, so the slice is the fourth; the other form has no
  // 0x85 and CmdLetter returns 0 for it.
  if (esp) return With(std::string(kCmdFHRReadPrefix), std::string(1, static_cast<char>(slice)));
  return {static_cast<char>(kCmdFramRead), static_cast<char>(slice)};
}

std::string CodeBlockCmd(uint32_t offset, std::string_view data) {
  return With(Cmd85BE32(kLetterCodeBlock, offset), data);
}

std::string UnpackCmd(uint32_t image_size) {
  return Cmd85BE32(kLetterUnpack, image_size);
}

std::string ProgramCmd(uint32_t image_size) {
  return Cmd85BE32(kLetterProgram, image_size);
}

std::string FpgaActionCmd(uint8_t action) {
  return With(Cmd85(kLetterFpgaAction), std::string(1, static_cast<char>(action)));
}

uint8_t CmdLetter(std::string_view command) {
  // The size test comes first so that an empty or one-byte command is never indexed past its end.
  // IsResetCmd relies on the 0, which matches no reset letter.
  if (command.size() < 2 || ByteAt(command, 0) != kCmdPrefix) return 0;
  return ByteAt(command, 1);
}

bool IsVersionRequest(std::string_view command) {
  return command.size() == 1 &&
         (ByteAt(command, 0) == kCmdVersion || ByteAt(command, 0) == kCmdVersionAlt);
}

bool StartsAsVersionRequest(std::string_view command) {
  if (command.empty()) return false;
  const uint8_t b = ByteAt(command, 0);
  return b == kCmdVersion || b == kCmdVersionOld || b == kCmdVersionAlt;
}

bool IsLoginCmd(std::string_view command) {
  return command.starts_with(kCmdLoginPrefix);
}

bool IsResetCmd(std::string_view command) {
  const uint8_t letter = CmdLetter(command);
  return letter == kLetterReset || letter == kLetterResetQ;
}

bool IsStopCmd(std::string_view command) {
  return command.starts_with(kCmdStop);
}

bool IsExactResetCmd(std::string_view command) {
  return command == kCmdReset || command == kCmdResetQ;
}

bool IsReadNVSCmd(std::string_view command) {
  return command.starts_with(kCmdNVSReadPrefix) || command.starts_with(kCmdNVSReadPartnerPrefix);
}

bool HoldsNVSRead(std::string_view command) {
  // The search covers the whole command, so parameter bytes that happen to read 85 45 or 85 47
  // count as well; IsReadNVSCmd looks at the start alone.
  return command.find(kCmdNVSReadPrefix) != std::string_view::npos ||
         command.find(kCmdNVSReadPartnerPrefix) != std::string_view::npos;
}

bool IsToolsDataCmd(std::string_view command) {
  if (command.size() < 2 || ByteAt(command, 0) != kCmdPrefix) return false;
  // The letters are listed singly because they have gaps: 0x3F, 0x41 and 0x43, for instance, give
  // false.
  switch (ByteAt(command, 1)) {
    case 0x38:
    case 0x39:
    case 0x3A:
    case 0x3B:
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x40:
    case 0x42:
    case 0x44:
    case 0x46:
    case 0x48:
      return true;
    default:
      return false;
  }
}

bool ClearsBoardData(std::string_view command) {
  if (command.empty()) return false;
  const uint8_t b = ByteAt(command, 0);
  // Only the first byte decides, whatever follows: 0x80 and 0x81 give true, while 0x85, 0xBE and
  // 0x01 give false.
  return (b & 0x80) != 0 && b != kCmdPrefix &&
         !(b >= kCmdSerialAnswerFirst && b <= kCmdSerialAnswerLast);
}

bool Is7020Cmd(std::string_view command) {
  if (command.size() != 1) return false;
  // Bit 7 is dropped before comparing, so 0xA5 counts as interval command 0x25. The length must be
  // exactly one, since longer commands may start with the same bytes.
  const uint8_t b = ByteAt(command, 0) & 0x7F;
  return b == 0x0A || (b >= 0x20 && b <= 0x2F) || (b >= 0x40 && b <= 0x5F);
}

bool IsChannelCmd(std::string_view command) {
  if (command.size() == 1) {
    const uint8_t b = ByteAt(command, 0) & 0x7F;
    // The range is 0x30 to 0x3B, which lies between the interval and mode ranges of Is7020Cmd, so
    // no one-byte command satisfies both tests.
    return b >= '0' && b <= ';';
  }
  return command.size() == 2 && (ByteAt(command, 0) & 0x7F) == '?';
}

TAwaitedAnswer AwaitedAnswer(std::string_view command, uint16_t report_header) {
  if (Is7020Cmd(command)) {
    const uint8_t c = ByteAt(command, 0) & 0x7F;
    if (c == 0x0A) return {crt_PhaseReset, false};
    if (c >= 0x20 && c <= 0x2F) return {crt_interval, false};
    if (c >= 0x40 && c <= 0x4F) return {crt_mode, false};
    // Only 0x50 to 0x5F get this far. The 0xFFFF test is needed because that placeholder has both
    // bits 0x30 set itself and would make every scrambler command look ignored before the first
    // report.
    if (report_header != 0xFFFF && (report_header & 0x30) == 0x30) return {crt_none, true};
    return {crt_scrambler, false};
  }
  if (IsChannelCmd(command)) return {crt_channel, false};
  if (IsReadNVSCmd(command)) return {crt_readNVS, false};
  return {};
}

TMeasurementCheck CheckMeasurementResponse(TCmdResponseType awaited, uint16_t old_header,
                                           uint16_t new_header, uint8_t command_byte) {
  TMeasurementCheck out;
  // The wait goes on unless a branch below confirms it, so a report that still shows the old
  // setting leaves the awaited kind unchanged and Line empty.
  out.Next = awaited;
  const uint8_t c = command_byte;
  switch (awaited) {
    case crt_interval:
      // The interval sits in bits 8 to 11 of the header: command 0x25 is confirmed by header
      // 0x1530, whose second hex digit is 5.
      if (((new_header >> 8) & 0x0F) == (c & 0x0F)) {
        out.Line = fmt::format(", interval ok: Cmd={:02X}, Header={:04X}", c, new_header);
        out.Next = crt_none;
      }
      break;
    case crt_mode:
      // The mode sits in the top four bits: command 0x4A is confirmed by header 0xA530.
      if (((new_header >> 12) & 0x0F) == (c & 0x0F)) {
        out.Line = fmt::format(", mode ok: Cmd={:02X}, Header={:04X}", c, new_header);
        out.Next = crt_none;
      }
      break;
    case crt_scrambler: {
      const uint16_t s = new_header & 0x30;
      const bool matches =
          (c == 0x50 && s == 0x00) || (c == 0x5E && s == 0x10) || (c == 0x5F && s == 0x20);
      // Without an earlier header only an exact match counts. This case must come first: the
      // placeholder's bits 0x30 are set, so the comparison below would take nearly any first
      // report for a change.
      if (old_header == 0xFFFF) {
        if (matches) {
          out.Line = fmt::format(", scrambler ok: old=FFFF, new={:04X}", new_header);
          out.Next = crt_none;
        }
      } else if (s != (old_header & 0x30)) {
        out.Line =
            fmt::format(", scrambler changed: old={:04X}, new={:04X}", old_header, new_header);
        out.Next = crt_none;
      } else if (matches) {
        out.Line = fmt::format(", same scrambler: old={:04X}, new={:04X}", old_header, new_header);
        out.Next = crt_none;
      }
      break;
    }
    case crt_channel:
      out.Line = " for channel cmd";
      out.Next = crt_none;
      break;
    case crt_PhaseReset:
      out.Line = " for phase reset";
      out.Next = crt_none;
      break;
    // A measurement does not answer these kinds, so a pending login or NVS read stays awaited.
    case crt_none:
    case crt_login:
    case crt_readNVS:
      break;
  }
  return out;
}

}  // namespace qv
