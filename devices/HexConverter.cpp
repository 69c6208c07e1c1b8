/*
 * Converts between bytes, hexadecimal and ASCII text. The two byte-level conversions do the work
 * and pass a missing value through; the two text-level ones refuse it first, then go through them,
 * with Platform::Text handling the ASCII side.
 */
#include "devices/HexConverter.h"

#include <algorithm>

#include "platform/Errors.h"
#include "platform/Text.h"

namespace Varendal::Rfid::Devices {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Matches the bit pattern 10xxxxxx. In "é" (C3 A9) only A9 matches, so counting the other bytes
// counts characters.
bool IsUtf8Continuation(char c) noexcept {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::optional<std::string> HexConverter::BytesToHex(
    std::optional<std::span<const std::uint8_t>> bytes) {
    if (!bytes) {
        return std::nullopt;
    }
    std::string hex(bytes->size() * 2, '\0');
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        const std::uint8_t b = (*bytes)[i];
        hex[2 * i] = kHexDigits[b >> 4];
        hex[2 * i + 1] = kHexDigits[b & 0x0F];
    }
    return hex;
}

std::optional<std::vector<std::uint8_t>> HexConverter::HexToBytes(
    std::optional<std::string_view> hex) {
    if (!hex) {
        return std::nullopt;
    }
    // The length that counts is in characters, and a UTF-8 character may span
    // several bytes; such a character is never a digit, so it fails as a pair.
    const auto characters = static_cast<std::size_t>(
        std::count_if(hex->begin(), hex->end(), [](char c) { return !IsUtf8Continuation(c); }));
    // Parity is tested before content: a lone "é" is one character and fails here, while "éé"
    // passes and fails below with FormatError.
    if (characters % 2 != 0) {
        throw Platform::InvalidOperationError("La longueur de la chaine hexa doit être paire.");
    }
    // Past this check each character is one byte, so cutting pairs by byte offset is correct.
    if (characters != hex->size()) {
        throw Platform::FormatError("Le format de la chaîne d'entrée est incorrect.");
    }
    std::vector<std::uint8_t> bytes(hex->size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(Platform::Text::ParseHexInt32(hex->substr(2 * i, 2)));
    }
    return bytes;
}

std::string HexConverter::StringToHex(std::optional<std::string_view> value) {
    if (!value) {
        throw Platform::ArgumentNullError("value");
    }
    // The dereference holds because BytesToHex gives nullopt only for missing input.
    return *BytesToHex(Platform::Text::AsciiEncode(*value));
}

std::string HexConverter::HexToString(std::optional<std::string_view> hex) {
    if (!hex) {
        throw Platform::ArgumentNullError("hex");
    }
    return Platform::Text::AsciiDecode(*HexToBytes(hex));
}

}  // namespace Varendal::Rfid::Devices
