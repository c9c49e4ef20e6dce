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
// The dotted decimal form of a valid address (IPToStr(StrToIP(text)), blanks and control
// characters at both ends dropped); any other text unchanged. Every user of an address takes
// this form, so that all see one host: ping and the socket layer read "127.0.8.010" otherwise
// (as octal, or not at all) than StrToIP does.
std::string CanonicalIPv4(std::string_view text);

}  // namespace qv
