// The memory bank of a tag read or write; its value is what the reader's
// request payloads carry, as a decimal number.
//
// An enumeration over 32-bit integers; ToString gives the member's name, or
// the number for a value outside the enumeration. Any thread may use it.
#pragma once

#include <cstdint>
#include <string>

namespace Varendal::Rfid::Devices {

enum class BankType : std::int32_t {
    Reserved = 0,
    EPC = 1,
    TID = 2,
    User = 3,
};

std::string ToString(BankType value);

}  // namespace Varendal::Rfid::Devices
