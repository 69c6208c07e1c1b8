// Conversions between bytes, hexadecimal text and ASCII text.
//
// Promises:
// - Stateless; any thread may call them.
// - Hexadecimal output is two upper-case digits per byte, no separators, no
//   prefix. Input accepts either case, and white space before or after the
//   digit of a pair (" A" is 0x0A).
// - "Missing" is std::nullopt: BytesToHex and HexToBytes pass it through;
//   StringToHex and HexToString refuse it with ArgumentNullError("value") and
//   ArgumentNullError("hex").
// - Text is ASCII: a byte above 0x7F reads as '?', and each UTF-8 character
//   above 0x7F ('é') writes as 0x3F.
// Failures: InvalidOperationError "La longueur de la chaine hexa doit être
// paire." for an odd number of characters, FormatError for a pair that is not
// hexadecimal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Varendal::Rfid::Devices {

class HexConverter {
  public:
    HexConverter() = delete;

    static std::optional<std::string> BytesToHex(
        std::optional<std::span<const std::uint8_t>> bytes);
    static std::optional<std::vector<std::uint8_t>> HexToBytes(std::optional<std::string_view> hex);
    static std::string StringToHex(std::optional<std::string_view> value);
    static std::string HexToString(std::optional<std::string_view> hex);
};

}  // namespace Varendal::Rfid::Devices
