// Values fixed with the devices that the maker supplies in the settings file: the program holds
// none of them. Without the login-token values remote login is not possible; without the serial
// password rule the serial dialog cannot offer a default password.
//
// They are secrets of the devices: their values are never logged or shown, only whether each
// is set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qv {

class TAppSettings;

struct TLoginTokenConstants {
  uint32_t Const = 0;
  // Token byte i is source byte Order[i]; source bytes 0-3 are the password XOR Const and 4-7
  // the random number, each with its low byte first.
  std::array<uint8_t, 8> Order{};
};

struct TDeviceConstants {
  std::optional<TLoginTokenConstants> LoginToken;  // both "LoginTokenConst" and "LoginTokenOrder"
  std::optional<uint32_t> SerialPasswordXor;
  std::optional<std::string> ProfiLoginPassword;  // 8 hex digits
  // Handed to the engine as they stand; its setters check them.
  std::string ImageKey;
  std::string ErasedBoardAddress;
  std::string BlowTableFile;
};

// Reads the constants from the program's settings without adding keys. Logs "set" or "not set"
// per key, and a warning naming the key for a malformed value (which counts as not set).
TDeviceConstants LoadDeviceConstants(const TAppSettings& settings, int log_id);

// Exactly 8 hex digits of either case.
std::optional<uint32_t> ParseHex8(const std::string& text);
// Eight digits forming a permutation of 0-7.
std::optional<std::array<uint8_t, 8>> ParseTokenOrder(const std::string& text);

// The devices' default password of a serial number. The one place to change when the maker's
// rule differs.
uint32_t DefaultPasswordFromSerial(uint32_t serial, uint32_t serial_password_xor);

// The 8 token bytes for a password and a random number (0 .. 2^31 - 2).
std::array<uint8_t, 8> BuildLoginToken(const TLoginTokenConstants& constants, uint32_t password,
                                       uint32_t random);

}  // namespace qv
