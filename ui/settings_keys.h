// Every key the program keeps in a settings file: the program's own file beside the executable
// and the device-configuration export files. A key of the program's file is named here, so that
// the host-name check can refuse a host whose name would collide with one (a known host is a
// key of that file).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qv::keys {

// ---- The program's settings file ---------------------------------------------------------
inline constexpr std::string_view INI_Version = "INI_Version";
inline constexpr std::string_view Debug_Log = "Debug_Log";
inline constexpr std::string_view Debug_Stream = "Debug_Stream";
inline constexpr std::string_view Debug_ErrorOnly = "Debug_ErrorOnly";
inline constexpr std::string_view LowLevelLog = "LowLevelLog";
inline constexpr std::string_view FileCount = "FileCount";
inline constexpr std::string_view FilePrefix = "File_";  // File_<i>, recent firmware file i
inline constexpr std::string_view HostCount = "HostCount";
inline constexpr std::string_view HostPrefix = "Host_";  // Host_<i>, known host name i
inline constexpr std::string_view Host = "Host";
inline constexpr std::string_view IPCount = "IPCount";
inline constexpr std::string_view IPPrefix = "IP_";  // IP_<i>, known IPv4 address i
inline constexpr std::string_view IP = "IP";
inline constexpr std::string_view Function = "Function";
inline constexpr std::string_view SubFunction = "SubFunction";
inline constexpr std::string_view Main_Left = "Main_Left";
inline constexpr std::string_view Main_Top = "Main_Top";
inline constexpr std::string_view ConfigESP_Left = "ConfigESP_Left";
inline constexpr std::string_view ConfigESP_Top = "ConfigESP_Top";
inline constexpr std::string_view ConfigHRX_Left = "ConfigHRX_Left";
inline constexpr std::string_view ConfigHRX_Top = "ConfigHRX_Top";
inline constexpr std::string_view Messages_Left = "Messages_Left";
inline constexpr std::string_view Messages_Top = "Messages_Top";
// A known host name is itself a key: its value is the address it last resolved to.

// The devices' constants, supplied by the maker; the program holds none of them.
inline constexpr std::string_view LoginTokenConst = "LoginTokenConst";
inline constexpr std::string_view LoginTokenOrder = "LoginTokenOrder";
inline constexpr std::string_view SerialPasswordXor = "SerialPasswordXor";
inline constexpr std::string_view ProfiLoginPassword = "ProfiLoginPassword";
inline constexpr std::string_view ImageKey = "ImageKey";
inline constexpr std::string_view ErasedBoardAddress = "ErasedBoardAddress";
inline constexpr std::string_view BlowTableFile = "BlowTableFile";

// ---- Device-configuration export files --------------------------------------------------
inline constexpr std::string_view IpAddress = "IpAddress";
inline constexpr std::string_view Subnetmask = "Subnetmask";
inline constexpr std::string_view Gateway = "Gateway";
inline constexpr std::string_view CANrx = "CANrx";
inline constexpr std::string_view CANtx = "CANtx";
inline constexpr std::string_view NickName = "NickName";
inline constexpr std::string_view HardFeature = "HardFeature";
inline constexpr std::string_view HardFeature32 = "HardFeature32";
inline constexpr std::string_view Customer = "Customer";
inline constexpr std::string_view Reserved = "Reserved";
inline constexpr std::string_view ReservedString = "ReservedString";
inline constexpr std::string_view PPI = "PPI";

inline constexpr std::string_view kDefaultExportFileName = "QV_FW-Uploader_Standard.ini";

// The configuration values of an export file, in the order the export writes them.
inline constexpr std::array kExportFileKeys = {IpAddress, Subnetmask, Gateway,        CANrx,
                                               CANtx,     NickName,   HardFeature,    HardFeature32,
                                               Customer,  Reserved,   ReservedString, PPI};

// The keys of the program's file, the numbered ones by their prefix.
inline constexpr std::array kMainFileKeys = {
    INI_Version,
    Debug_Log,
    Debug_Stream,
    Debug_ErrorOnly,
    LowLevelLog,
    FileCount,
    FilePrefix,
    HostCount,
    HostPrefix,
    Host,
    IPCount,
    IPPrefix,
    IP,
    Function,
    SubFunction,
    Main_Left,
    Main_Top,
    ConfigESP_Left,
    ConfigESP_Top,
    ConfigHRX_Left,
    ConfigHRX_Top,
    Messages_Left,
    Messages_Top,
    LoginTokenConst,
    LoginTokenOrder,
    SerialPasswordXor,
    ProfiLoginPassword,
    ImageKey,
    ErasedBoardAddress,
    BlowTableFile,
};

// Key names compare ignoring ASCII case, as the settings list does; values compare exactly.
bool SameKeyName(std::string_view a, std::string_view b);
// The name in one case: two names are the same exactly when their folded forms are equal.
std::string FoldedKeyName(std::string_view name);

// prefix + i in decimal ("Host_" and 3 give "Host_3").
std::string NumberedKey(std::string_view prefix, int i);

// True when name equals a key of the program's file or one of its numbered keys, ignoring ASCII
// case. A host stored under such a name would overwrite that setting. The export files' keys
// never stand in the program's file, so hosts may bear their names.
bool IsMainFileKey(std::string_view name);

}  // namespace qv::keys
