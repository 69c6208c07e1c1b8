/*
 * Frames packets as bytes and prints bytes as hex text; each packet function appends its fields in
 * wire order.
 */
#include "sim/Wire.h"

#include <fmt/format.h>

namespace Varendal::Rfid::Sim::Wire {

namespace {

void Append(Bytes& bytes, std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
}

}  // namespace

Bytes Answer(std::string_view identifier, int errorCode, std::string_view payload) {
    Bytes bytes{Prefix};
    Append(bytes, identifier);
    // The mask keeps the field at four digits: 0x1FFFD is written as FFFD and -1 as FFFF.
    Append(bytes, fmt::format("{:04X}", errorCode & 0xFFFF));
    Append(bytes, payload);
    bytes.push_back(CarriageReturn);
    bytes.push_back(LineFeed);
    return bytes;
}

Bytes TagRead(std::string_view tagCode) {
    Bytes bytes{Prefix, 'e', 'T'};
    Append(bytes, tagCode);
    bytes.push_back(CarriageReturn);
    bytes.push_back(LineFeed);
    return bytes;
}

Bytes Request(std::string_view identifier, std::string_view payload) {
    Bytes bytes{Prefix};
    Append(bytes, identifier);
    Append(bytes, payload);
    bytes.push_back(CarriageReturn);
    bytes.push_back(LineFeed);
    return bytes;
}

std::string ToHex(const Bytes& bytes) {
    std::string text;
    for (std::uint8_t byte : bytes) {
        // The space goes before every byte but the first, so none trails and empty input gives an
        // empty text.
        if (!text.empty()) {
            text += ' ';
        }
        text += fmt::format("{:02X}", byte);
    }
    return text;
}

}  // namespace Varendal::Rfid::Sim::Wire
