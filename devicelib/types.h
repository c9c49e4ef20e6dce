// Result codes and the byte enumerations that describe a device object.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// Result code of all device work. 1 has no identifier of its own.
enum QV_Result : uint8_t {
  QV_No_Err = 0,
  QV_No_Err_Recovered = 2,
  QV_System_Err = 3,
  QV_Err_BadFormat = 4,
  QV_Err_BadFormatIgnore = 5,
  QV_Err_ReceiveBufferCleared = 6,
  QV_Err_ReceiveBufferOverflow = 7,
  QV_Err_DataTransferInterrupted = 8,
  QV_DLL_internalError = 9,
  QV_CmdIgnored = 10,
  QV_WriteError = 11,
  QV_DeviceNotConnected = 12,
  QV_DeviceNotFound = 13,
  QV_TooManyUser = 14,
  QV_HardwareFault = 15,
  QV_Err_Exception = 16,
  QV_Err_SourceNotFound = 17,
  QV_Err_DeviceResetted = 18,
  QV_CAN_Err = 19,
  QV_Err_EndOfFile = 20,
  QV_FTDI_ConfigError = 21,
  QV_FTDI_LoadError = 22,
  QV_FTDI_ReadError = 23,
  QV_FTDI_VCPError = 24,
  QV_Err_ServerDown = 25,
  QV_RpcCallFailed = 26,
  QV_RpcCallDenied = 27,
  QV_RpcResponseBadFormat = 28,
  QV_ServerNotConnected = 29,
  QV_NetworkNotConnected = 30,
  QV_SocketError = 31,
  QV_Err_CreateServerFailed = 32,
  QV_Err_StartServerFailed = 33,
  QV_Err_StopServerFailed = 34,
  QV_Err_ConnectFailed = 35,
  QV_Err_RequestTimeout = 36,
  QV_Err_RequestDenied = 37,
  QV_Err_RequestFailed = 38,
  QV_Err_ReceiveServerFailed = 39,
  QV_Err_RepeatRequest = 40,
  QV_Err_PingFailed = 41,
  QV_Err_Reconnected = 42,
  QV_Err_Disconnected = 43,
  QV_Err_AlreadyConnected = 44,
  QV_BQW_BufferToSmall = 45,
  QV_BQW_LibIdNotFound = 46,
  QV_BQW_LastError = 47,
  QV_BQW_Error = 48,
  QV_Err_NoWatch = 49,
  QV_Err_WatchErrorMsg = 50,
};

// Transport behind a device object; selects the report handlers.
enum TQV_DeviceType : uint8_t {
  QV_Serial = 0,
  QV_HID = 1,
  QV_CDC = 2,
  QV_Remote = 3,
  QV_BinFile = 4,
  QV_TxtFile = 5,
  QV_RawFile = 6,
  QV_CAN_Tarvo = 7,
  QV_TCP_Device = 8,
  QV_TCP_Archive = 9,
  QV_Simul = 10,
  QV_FPGAUSB = 11,
  QV_FPGANet = 12,
  QV_BQWDevice = 13,  // served through the auxiliary library; has no text of its own
};

// Board behind a device; selects the stream format.
enum TQV_PeerType : uint8_t {
  QV_Peer_unknown = 0,
  QV_Peer_Coldfire = 1,
  QV_Peer_ESP = 2,
  QV_Peer_BQW = 3,
};

// Command response a device waits for.
enum TCmdResponseType : uint8_t {
  crt_none = 0,
  crt_interval = 1,
  crt_mode = 2,
  crt_scrambler = 3,
  crt_channel = 4,
  crt_PhaseReset = 5,
  crt_login = 6,
  crt_readNVS = 7,
};

enum TFPGAType : uint8_t {
  QV_FPGA_unknown = 0,
  QV_FPGA_cleared = 1,
  QV_FPGA_Altera = 2,
  QV_FPGA_MicroSemi = 3,
};

enum TDeviceStartState : uint8_t {
  dss_Unknown = 0,
  dss_ColdStart = 1,
  dss_WarmStart = 2,
};

// Each takes the raw byte so that values outside the enumeration get their fall-back text.
std::string ResultToText(uint8_t result);
std::string DeviceTypeToText(uint8_t type);
std::string PeerTypeToText(uint8_t type);
std::string CmdTypeToText(uint8_t type);
std::string FPGATypeToText(uint8_t type);

}  // namespace qv
