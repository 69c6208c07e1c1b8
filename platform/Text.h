// ASCII text on the wire and culture-independent integer parsing.
//
// Promises:
// - Stateless functions; any thread may call them at any time.
// - Text is ASCII: a byte above 0x7F decodes to '?', and a character that
//   ASCII cannot hold encodes to 0x3F. Input text is UTF-8 (the operator types
//   it in the application), so one whole UTF-8 sequence, 'é' for example,
//   becomes one '?'; a malformed sequence becomes one '?' per maximal
//   malformed part, never more than one per byte.
// - Parsing accepts only what it promises and fails with FormatError
//   otherwise, overflow included. White space means blank, tab, line feed,
//   vertical tab, form feed and carriage return, and nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Varendal::Platform::Text {

// Bytes as text, one character per byte; a byte above 0x7F becomes '?'.
std::string AsciiDecode(std::span<const std::uint8_t> bytes);

// UTF-8 text as ASCII bytes; each character above 0x7F becomes one 0x3F.
std::vector<std::uint8_t> AsciiEncode(std::string_view text);

// True for the six white-space characters the parsers skip.
constexpr bool IsWhiteSpace(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A decimal number with optional surrounding white space and one optional
// leading '+' or '-', for example " -42 ". Anything else, an empty text and a
// value outside the 32-bit range fail with FormatError.
std::int32_t ParseInt32(std::string_view text);

// A hexadecimal number, digits of either case, with optional surrounding white
// space and no sign or prefix, for example " 00ff". The digits are a 32-bit
// pattern: up to eight significant digits, so "FFFFFFFF" is -1. Anything else,
// an empty text and more than eight significant digits fail with FormatError.
std::int32_t ParseHexInt32(std::string_view text);

}  // namespace Varendal::Platform::Text
