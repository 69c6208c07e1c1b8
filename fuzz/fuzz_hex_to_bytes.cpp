// Fuzzes hexadecimal reading: any text either fails with one of the two
// documented kinds or gives bytes that write back as the same digits.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "devices/HexConverter.h"
#include "platform/Errors.h"

using Varendal::Rfid::Devices::HexConverter;
using Varendal::Rfid::Fuzz::Require;

// Treats the input as text, then checks each successful read by writing the bytes back and reading
// them again. An exception of any other kind than the two caught escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto bytes = HexConverter::HexToBytes(text);
        Require(bytes.has_value(), "a present text gives present bytes");
        // Holds only for an even length, so odd text has to be refused; empty text must give zero
        // bytes.
        Require(bytes->size() * 2 == size, "one byte per two characters");
        const std::string hex = *HexConverter::BytesToHex(*bytes);
        bool onlyDigits = true;
        std::string upper;
        for (char c : text) {
            // The cast keeps bytes from 0x80 up from reaching isxdigit as negative values, which
            // it does not allow.
            onlyDigits = onlyDigits && std::isxdigit(static_cast<unsigned char>(c));
            upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
        // Input "0a" is compared as "0A".
        if (onlyDigits) {
            Require(hex == upper, "digits come back upper case");
        }
        Require(HexConverter::HexToBytes(hex) == bytes, "the written form reads back");
    } catch (const Varendal::Platform::InvalidOperationError&) {
    } catch (const Varendal::Platform::FormatError&) {
    }
    return 0;
}
