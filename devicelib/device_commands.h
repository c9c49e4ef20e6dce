// The boards' device commands in one place: the bytes that start each command and small
// builders for the commands that carry parameters. The transports, the log masking and the
// upload engine build and recognise commands only through these names.
//
// A command is a short byte string, most often kCmdPrefix (0x85), a command letter and
// parameters. Its 32-bit parameters are big-endian, except the value of an NVS integer write
// (and the NVS answers), which comes least significant byte first. The transports frame a
// command themselves: USB puts its length byte in front (MakeUsbCommandFrame in
// usb/usb_thread.h), the LAN sends it inside a "CMD.... " request.
//
// To add a command: its letter under "Command letters", a fixed command under "Fixed
// commands", a builder under "Builders" when it carries parameters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "devicelib/types.h"

namespace qv {

// ---- First bytes -----------------------------------------------------------------------------

inline constexpr uint8_t kCmdPrefix = 0x85;         // most commands: 0x85, letter, parameters
inline constexpr uint8_t kCmdVersion = 0x01;        // version request (also 0x81)
inline constexpr uint8_t kCmdVersionAlt = 0x81;     // version request, the other form
inline constexpr uint8_t kCmdVersionOld = 0x80;     // skipped like 0x01 as a first command
inline constexpr uint8_t kCmdRegistration = 0xBE;   // register at the board (USB), user byte after
inline constexpr uint8_t kCmdEspResume = 0x04;      // ESP resume: 0x04 0x73 + read position
inline constexpr uint8_t kCmdFramWrite = 0x02;      // Coldfire FRAM access without 0x85
inline constexpr uint8_t kCmdFramRead = 0x03;       // Coldfire FRAM / FHR read: 0x03 + slice
inline constexpr uint8_t kCmdCloseDataTest = 0x05;  // ESP over the LAN: drop the data connection

// 0xBC to 0xBF (registration 0xBE among them) are not commands that make the board drop the
// data it buffered for the sender.
inline constexpr uint8_t kCmdSerialAnswerFirst = 0xBC;
inline constexpr uint8_t kCmdSerialAnswerLast = 0xBF;

// ---- Command letters (the byte after 0x85) -----------------------------------------------------

inline constexpr uint8_t kLetterToolsOn = 0x10;
inline constexpr uint8_t kLetterToolsOff = 0x11;
inline constexpr uint8_t kLetterLogin = 0x12;           // + password bytes
inline constexpr uint8_t kLetterCodeData = 0x20;        // code data (hidden in the log)
inline constexpr uint8_t kLetterFram = '#';             // Coldfire FRAM write
inline constexpr uint8_t kLetterNVSClear = '$';         // erase the whole NVS
inline constexpr uint8_t kLetterNVSWrite = '%';         // + kind, item, value
inline constexpr uint8_t kLetterCodeBlock = '&';        // + offset (4), data (1..128)
inline constexpr uint8_t kLetterUnpack = 0x27;          // + image size (4)
inline constexpr uint8_t kLetterUserSwitchBase = 0x27;  // user switch: 0x27 + user ID (1..4)
inline constexpr uint8_t kLetterProgram = '0';          // + image size (4); Coldfire: stops stream
inline constexpr uint8_t kLetterFactoryPartition = '1';
inline constexpr uint8_t kLetterSwitchPartition = '2';
inline constexpr uint8_t kLetterToolsDataFirst = 0x38;  // 0x38..0x3F: no pacing delay after them
inline constexpr uint8_t kLetterToolsDataLast = 0x3F;
inline constexpr uint8_t kLetterHidden3E = 0x3E;       // tools-data request hidden in the log
inline constexpr uint8_t kLetterFlashRead = 0x40;      // + address (4), amount (1)
inline constexpr uint8_t kLetterStatus = 'B';          // + status data (board itself)
inline constexpr uint8_t kLetterFramRead = 'C';        // Coldfire FRAM read
inline constexpr uint8_t kLetterFpgaAction = 'D';      // + FPGA action byte
inline constexpr uint8_t kLetterNVSRead = 'E';         // + kind, item (board itself)
inline constexpr uint8_t kLetterFpgaCodes = 'F';       // read user and device code
inline constexpr uint8_t kLetterNVSReadPartner = 'G';  // + kind, item (partner board)
inline constexpr uint8_t kLetterStatusPartner = 'H';   // + status data (partner board)
inline constexpr uint8_t kLetterReset = 'P';
inline constexpr uint8_t kLetterResetQ = 'Q';  // reset of newer boards
inline constexpr uint8_t kLetterStop = 0x60;
inline constexpr uint8_t kLetterAutoRecover = 0x72;      // + low byte of the auto-recover value
inline constexpr uint8_t kLetterResume = 0x73;           // + read position (4)
inline constexpr uint8_t kLetterResumeUserFirst = 0x74;  // resume of user 1..4: 0x74..0x77
inline constexpr uint8_t kLetterResumeUserLast = 0x77;

// NVS item kinds (after 'E', 'G' or '%').
inline constexpr uint8_t kNVSInteger = 'i';
inline constexpr uint8_t kNVSString = 's';
inline constexpr uint8_t kNVSBlob = 'b';  // FHR slice read: 0x85 'E' 'b' + slice number

// NVS items the transports read themselves.
inline constexpr uint8_t kNVSItemPassword = 1;
inline constexpr uint8_t kNVSItemHardFeature = 5;
// A string item shorter than this is padded with zero bytes.
inline constexpr size_t kNVSStringPadLength = 40;
// The longest text one string write carries: a command is at most 255 bytes on either
// transport, four of them 0x85 '%' 's' and the item.
inline constexpr size_t kNVSStringMaxLength = 255 - 4;

// Status data after 'B' or 'H'.
inline constexpr uint8_t kStatusConnectedUsers = 0x01;

// FPGA actions after 0x85 'D'.
inline constexpr uint8_t kFpgaReadDeviceCode = 0x02;
inline constexpr uint8_t kFpgaErase = 0x03;
inline constexpr uint8_t kFpgaProgram = 0x05;
inline constexpr uint8_t kFpgaVerify = 0x06;
inline constexpr uint8_t kFpgaReadUserCode = 0x13;

// ---- Fixed commands ----------------------------------------------------------------------------

inline constexpr std::string_view kCmdVersionRequest{"\x01", 1};
// A Coldfire board in tools mode empties the buffer it holds for the sender.
inline constexpr std::string_view kCmdClearBuffer{"\x80", 1};
inline constexpr std::string_view kCmdToolsOn{"\x85\x10", 2};
inline constexpr std::string_view kCmdToolsOff{"\x85\x11", 2};
inline constexpr std::string_view kCmdLoginPrefix{"\x85\x12", 2};
inline constexpr std::string_view kCmdStop{"\x85\x60", 2};
inline constexpr std::string_view kCmdReset{"\x85P", 2};
inline constexpr std::string_view kCmdResetQ{"\x85Q", 2};
inline constexpr std::string_view kCmdSwitchPartition{
    "\x85"
    "2",
    2};
inline constexpr std::string_view kCmdFactoryPartition{
    "\x85"
    "1",
    2};
inline constexpr std::string_view kCmdNVSClear{"\x85$", 2};
inline constexpr std::string_view kCmdFpgaReadCodes{
    "\x85"
    "F",
    2};
inline constexpr std::string_view kCmdReadConnectedUsers{
    "\x85"
    "B\x01",
    3};
inline constexpr std::string_view kCmdReadPartnerConnectedUsers{
    "\x85"
    "H\x01",
    3};
// Reads NVS integer item 5, the hardware-feature word.
inline constexpr std::string_view kCmdReadHardFeature{
    "\x85"
    "Ei\x05",
    4};
// The single registration byte of a device without a user ID.
inline constexpr std::string_view kCmdRegister{"\xBE", 1};
// Starts of commands the transports recognise.
inline constexpr std::string_view kCmdNVSReadPrefix{
    "\x85"
    "E",
    2};
inline constexpr std::string_view kCmdNVSReadPartnerPrefix{
    "\x85"
    "G",
    2};
inline constexpr std::string_view kCmdFHRReadPrefix{
    "\x85"
    "Eb",
    3};
inline constexpr std::string_view kCmdNVSWritePasswordPrefix{"\x85%i\x01", 4};
inline constexpr std::string_view kCmdCodeDataPrefix{"\x85\x20", 2};
inline constexpr std::string_view kCmdCodeBlockPrefix{"\x85&", 2};
inline constexpr std::string_view kCmdHidden3EPrefix{"\x85\x3E", 2};

// ---- Builders ----------------------------------------------------------------------------------

// 0x85 and a letter.
std::string Cmd85(uint8_t letter);
// 0x85, a letter and a 32-bit parameter, most significant byte first.
std::string Cmd85BE32(uint8_t letter, uint32_t value);

// Login with the board password; the caller wipes the result after sending it.
std::string LoginCmd(std::string_view password);
// Registration with a user byte: 0xBE, user ID - 1.
std::string RegistrationCmd(uint8_t user_id);
// The user switch 0x85, 0x27 + user ID (the USB thread puts its length byte in front).
std::string UserSwitchCmd(uint8_t user_id);

// Resuming the stream at a read position after a lost connection.
std::string EspResumeCmd(uint32_t read_position);                       // 0x04 0x73 + position
std::string ColdfireResumeCmd(uint8_t letter, uint32_t read_position);  // 0x85 letter + position
std::string AutoRecoverCmd(uint8_t value);                              // 0x85 0x72 value

// NVS commands; partner = the board behind this one ('G' instead of 'E').
std::string NVSReadIntegerCmd(uint8_t item, bool partner = false);
std::string NVSReadStringCmd(uint8_t item, bool partner = false);
// The read prefix 0x85 'E' 's' or 0x85 'G' 's' (an item number follows).
std::string NVSReadStringPrefix(bool partner);
std::string NVSWriteIntegerCmd(uint8_t item, uint32_t value);  // value least significant first
std::string NVSWriteStringCmd(uint8_t item, std::string_view text);  // padded to 40 with zeros

// Status read (0x85 'B' + data, or 'H' for the partner).
std::string StatusCmd(bool partner, std::string_view data);

// The board's flash (0x85 0x40 + address + amount) and its FHR slices.
std::string FlashReadCmd(uint32_t address, uint8_t amount);
std::string FHRReadCmd(bool esp, uint8_t slice);  // ESP: 0x85 'E' 'b' slice; else 0x03 slice

// Firmware transfer.
std::string CodeBlockCmd(uint32_t offset, std::string_view data);
std::string UnpackCmd(uint32_t image_size);
std::string ProgramCmd(uint32_t image_size);

// FPGA action (0x85 'D' + action).
std::string FpgaActionCmd(uint8_t action);

// ---- Recognising commands ----------------------------------------------------------------------

// The command's letter after 0x85, or 0 when it is not a 0x85 command of two bytes or more.
uint8_t CmdLetter(std::string_view command);
// The single byte 0x01 or 0x81.
bool IsVersionRequest(std::string_view command);
// A first byte 0x01, 0x80 or 0x81: what the transports skip once after opening an ESP board.
bool StartsAsVersionRequest(std::string_view command);
bool IsLoginCmd(std::string_view command);
// 0x85 'P' or 0x85 'Q' at the start (anything may follow).
bool IsResetCmd(std::string_view command);
bool IsStopCmd(std::string_view command);
// Exactly 0x85 'P' or 0x85 'Q'.
bool IsExactResetCmd(std::string_view command);
// A read of the board's NVS (0x85 'E' or 0x85 'G') at the start, or anywhere in the command.
bool IsReadNVSCmd(std::string_view command);
bool HoldsNVSRead(std::string_view command);
// A request that the board answers with tools data (0x85 and 0x38..0x3E, 0x40, 0x42, 0x44,
// 0x46 or 0x48).
bool IsToolsDataCmd(std::string_view command);
// A one-byte measurement command of an ESP board (bit 7 aside): phase reset 0x0A, interval
// 0x20..0x2F, mode 0x40..0x4F, scrambler 0x50..0x5F.
bool Is7020Cmd(std::string_view command);
// A channel command: one byte '0'..';' or two bytes starting '?' (bit 7 aside).
bool IsChannelCmd(std::string_view command);
// A first byte with bit 7 set that is neither 0x85 nor one of 0xBC to 0xBF: the board drops the
// data it buffered for the sender.
bool ClearsBoardData(std::string_view command);

// ---- The answer a command awaits ---------------------------------------------------------------
// An ESP board answers some commands before it takes the next one; the device waits for that
// answer (its CmdResponse). Both transports decide by these two functions.

// What a command sent to an ESP board awaits: PhaseReset, interval, mode or scrambler for a
// measurement command, channel for a channel command, readNVS for an NVS read, none for any
// other. A board whose report header (0xFFFF: none seen yet) has both bits 0x30 set ignores
// scrambler commands: nothing is awaited then and InvalidScrambler says so.
struct TAwaitedAnswer {
  TCmdResponseType Kind = crt_none;
  bool InvalidScrambler = false;
};
TAwaitedAnswer AwaitedAnswer(std::string_view command, uint16_t report_header);

// A measurement report against the awaited answer: the report's header (new_header, the one
// before it old_header, 0xFFFF when none) confirms an interval, mode or scrambler change, any
// measurement a channel command or a phase reset. command_byte is the first byte of the last
// command (0xFF when there is none). Next is the awaited answer after the report; Line the log
// text after "ZRVMeasurement" when the report confirmed it (empty otherwise).
struct TMeasurementCheck {
  TCmdResponseType Next = crt_none;
  std::string Line;
};
TMeasurementCheck CheckMeasurementResponse(TCmdResponseType awaited, uint16_t old_header,
                                           uint16_t new_header, uint8_t command_byte);

}  // namespace qv
