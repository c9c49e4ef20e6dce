// IPv4 helpers. A 32-bit address value holds the first octet in its least significant byte;
// a 4-byte string holds the first octet first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

std::string IPToStr(uint32_t address);
// Throws std::invalid_argument / std::out_of_range on a malformed text, as callers expect.
uint32_t StrToIP(std::string_view text);
// The non-throwing twin.
std::optional<uint32_t> TryStrToIP(std::string_view text);
std::string IPStrToBytes(std::string_view text);
std::string IPBytesToStr(std::string_view bytes);
bool IsByteValue(std::string_view text);
bool IsValidIPv4(std::string_view text);

}  // namespace qv
