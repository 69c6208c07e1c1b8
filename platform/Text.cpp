/*
 * Converts between bytes and ASCII text and parses 32-bit integers, working only on its arguments.
 * Encoding walks the input one UTF-8 sequence at a time, using a length helper to decide how many
 * bytes a single '?' replaces, while decoding treats each byte by itself. Both parsers trim first,
 * then scan to the last digit even after an overflow, so a bad character anywhere is reported as a
 * format error in preference to the range error.
 */
#include "platform/Text.h"

#include <bit>

#include "platform/Errors.h"

namespace Varendal::Platform::Text {

namespace {

constexpr char kReplacement = '?';

const char* const kBadFormat = "Le format de la chaîne d'entrée est incorrect.";
const char* const kOverflow = "La valeur est trop grande ou trop petite pour un entier 32 bits.";

// Returns a view into the caller's text, so it copies nothing and must not outlive that text. For
// all-blank input the first loop brings begin up to end, and the result is empty.
std::string_view TrimWhiteSpace(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsWhiteSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && IsWhiteSpace(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

int HexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Number of bytes a well-formed UTF-8 sequence starting at `text[i]` spans,
// or of its longest malformed prefix (at least one), following the
// well-formedness table of the Unicode standard so that one character, or
// one maximal malformed part, is replaced by one '?'.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) noexcept {
    // Works out from the lead byte how many continuation bytes should follow, then counts those
    // present and valid. "é" (C3 A9) gives 2; E2 82 followed by 'A' also gives 2, leaving the 'A'
    // to be read as a character of its own.
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t expected = 0;
    std::uint8_t secondLow = 0x80;
    std::uint8_t secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        expected = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        expected = 2;
        // Only the second byte has a narrower range: after E0 it excludes overlong forms, after ED
        // the surrogates. E0 80 80 therefore stops at length 1, and each 80 then counts as a stray
        // byte, giving three '?'.
        if (lead == 0xE0) {
            secondLow = 0xA0;
        } else if (lead == 0xED) {
            secondHigh = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        expected = 3;
        // Likewise, F0 excludes overlong forms and F4 excludes values above U+10FFFF.
        if (lead == 0xF0) {
            secondLow = 0x90;
        } else if (lead == 0xF4) {
            secondHigh = 0x8F;
        }
    } else {
        return 1;  // a stray continuation byte or a byte that never starts a sequence
    }
    std::size_t length = 1;
    for (std::size_t k = 0; k < expected; ++k) {
        // Text that ends in the middle of a sequence yields the length of the part that is there.
        if (i + length >= text.size()) {
            break;
        }
        const auto next = static_cast<std::uint8_t>(text[i + length]);
        const std::uint8_t low = k == 0 ? secondLow : 0x80;
        const std::uint8_t high = k == 0 ? secondHigh : 0xBF;
        if (next < low || next > high) {
            break;
        }
        ++length;
    }
    return length;
}

}  // namespace

std::string AsciiDecode(std::span<const std::uint8_t> bytes) {
    // Text that is ASCII already, the usual case, is copied whole: the look
    // for a byte above 0x7F runs many bytes at a time.
    std::uint8_t high = 0;
    for (const std::uint8_t b : bytes) {
        high |= b;
    }
    if (high <= 0x7F) {
        // An empty span may hold a null pointer, which must not reach the string constructor.
        return bytes.empty()
                   ? std::string()
                   : std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    std::string text(bytes.size(), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t b = bytes[i];
        text[i] = b > 0x7F ? kReplacement : static_cast<char>(b);
    }
    return text;
}

std::vector<std::uint8_t> AsciiEncode(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    // Enough for any input, since a sequence of one or more bytes adds just one byte.
    bytes.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        if (b <= 0x7F) {
            bytes.push_back(b);
            ++i;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(kReplacement));
            // The length is at least 1, so the loop moves forward on malformed input too.
            i += Utf8SequenceLength(text, i);
        }
    }
    return bytes;
}

std::int32_t ParseInt32(std::string_view text) {
    std::string_view digits = TrimWhiteSpace(text);
    bool negative = false;
    // Takes one sign at most, after trimming: "+-5" and "- 5" then fail in the digit loop, and a
    // lone "-" fails the empty check below.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        throw FormatError(kBadFormat);
    }
    // Accumulated as a magnitude so that the most negative value fits.
    const std::uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            throw FormatError(kBadFormat);
        }
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        // Clamping keeps the next step at no more than ten times the limit plus nine, far inside
        // 64 bits. "2147483648" goes one over the positive limit and overflows; "-2147483648" just
        // fits.
        if (magnitude > limit) {
            overflow = true;
            magnitude = limit;  // keeps scanning for bad characters without wrapping
        }
    }
    if (overflow) {
        throw FormatError(kOverflow);
    }
    // Negated in 64 bits because 2147483648 has no positive 32-bit form.
    return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                    : static_cast<std::int32_t>(magnitude);
}

std::int32_t ParseHexInt32(std::string_view text) {
    const std::string_view digits = TrimWhiteSpace(text);
    if (digits.empty()) {
        throw FormatError(kBadFormat);
    }
    std::uint32_t value = 0;
    int significant = 0;
    bool overflow = false;
    for (char c : digits) {
        const int digit = HexDigitValue(c);
        if (digit < 0) {
            throw FormatError(kBadFormat);
        }
        // Leading zeros are not counted, so "0000000001" is 1 despite its ten digits. "1FFFFFFFF"
        // has nine significant digits and overflows; the extra digit is checked but not shifted
        // in.
        if (significant > 0 || digit != 0) {
            if (++significant > 8) {
                overflow = true;
                continue;
            }
        }
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    if (overflow) {
        throw FormatError(kOverflow);
    }
    // Keeps the bits as they are: "80000000" becomes -2147483648.
    return std::bit_cast<std::int32_t>(value);
}

}  // namespace Varendal::Platform::Text
