/*
 * Turns the raw result, device, peer, command and FPGA bytes into display text. Every function
 * follows the same path: the byte is compared with the size of its table, then used directly as
 * the index, and the entry is returned as a new string. The tables hold no numbers, so the
 * position of an entry is its code and must keep step with the enumerations in types.h. Bytes past
 * a table's end get a fall-back that differs from function to function.
 */
#include "devicelib/types.h"

#include <array>
#include <string_view>

namespace qv {
namespace {

// Index = code; 1 has no identifier and shares the text of success.
constexpr std::array<std::string_view, 51> kResultTexts = {
    "QV_No_Err",
    "QV_No_Err",
    "QV_No_Err_Recovered",
    "QV_System_Err",
    "QV_Err_BadFormat",
    "QV_Err_BadFormatIgnore",
    "QV_Err_ReceiveBufferCleared",
    "QV_Err_ReceiveBufferOverflow",
    "QV_Err_DataTransferInterrupted",
    "QV_DLL_internalError",
    "QV_CmdIgnored",
    "QV_WriteError",
    "QV_DeviceNotConnected",
    "QV_DeviceNotFound",
    "QV_TooManyUser",
    "QV_HardwareFault",
    "QV_Err_Exception",
    "QV_Err_SourceNotFound",
    "QV_Err_DeviceResetted",
    "QV_CAN_Err",
    "QV_Err_EndOfFile",
    "QV_FTDI_ConfigError",
    "QV_FTDI_LoadError",
    "QV_FTDI_ReadError",
    "QV_FTDI_VCPError",
    "QV_Err_ServerDown",
    "QV_RpcCallFailed",
    "QV_RpcCallDenied",
    "QV_RpcResponseBadFormat",
    "QV_ServerNotConnected",
    "QV_NetworkNotConnected",
    "QV_SocketError",
    "QV_Err_CreateServerFailed",
    "QV_Err_StartServerFailed",
    "QV_Err_StopServerFailed",
    "QV_Err_ConnectFailed",
    "QV_Err_RequestTimeout",
    "QV_Err_RequestDenied",
    "QV_Err_RequestFailed",
    "QV_Err_ReceiveServerFailed",
    "QV_Err_RepeatRequest",
    "QV_Err_PingFailed",
    "QV_Err_Reconnected",
    "QV_Err_Disconnected",
    "QV_Err_AlreadyConnected",
    "QV_BQW_BufferToSmall",
    "QV_BQW_LibIdNotFound",
    "QV_BQW_LastError",
    "QV_BQW_Error",
    "QV_Err_NoWatch",
    "QV_Err_WatchErrorMsg",
};

// QV_BQWDevice is 13, one past the last index, so it takes the numeric fall-back and reads "13".
constexpr std::array<std::string_view, 13> kDeviceTypeTexts = {
    "QV_Serial",  "QV_HID",     "QV_CDC",       "QV_Remote",     "QV_BinFile",
    "QV_TxtFile", "QV_RawFile", "QV_CAN_Tarvo", "QV_TCP_Device", "QV_TCP_Archive",
    "QV_Simul",   "QV_FPGAUSB", "QV_FPGANet",
};

constexpr std::array<std::string_view, 4> kPeerTypeTexts = {"unknown", "Coldfire", "ESP", "BQW"};

constexpr std::array<std::string_view, 8> kCmdTypeTexts = {
    "none", "interval", "mode", "scrambler", "channel", "PhaseReset", "Login", "readNVS",
};

constexpr std::array<std::string_view, 4> kFPGATypeTexts = {"unknown", "cleared", "Altera",
                                                            "MicroSemi"};

}  // namespace

// The last valid code is 50; 51 already gives the fall-back, which is German for "no QV_Result".
std::string ResultToText(uint8_t result) {
  if (result < kResultTexts.size()) return std::string(kResultTexts[result]);
  return "kein QV_Result";
}

std::string DeviceTypeToText(uint8_t type) {
  if (type < kDeviceTypeTexts.size()) return std::string(kDeviceTypeTexts[type]);
  return std::to_string(type);
}

// An unlisted byte gives an empty string, whereas 0 gives "unknown", so callers can tell the two
// apart.
std::string PeerTypeToText(uint8_t type) {
  if (type < kPeerTypeTexts.size()) return std::string(kPeerTypeTexts[type]);
  return {};
}

// The fall-back keeps the number: 8 becomes "unknown 8".
std::string CmdTypeToText(uint8_t type) {
  if (type < kCmdTypeTexts.size()) return std::string(kCmdTypeTexts[type]);
  return "unknown " + std::to_string(type);
}

std::string FPGATypeToText(uint8_t type) {
  if (type < kFPGATypeTexts.size()) return std::string(kFPGATypeTexts[type]);
  return {};
}

}  // namespace qv
