// What the reader facade is doing at the moment.
//
// An enumeration over 32-bit integers; ToString gives the member's name, or
// the number for a value outside the enumeration. Any thread may use it.
#pragma once

#include <cstdint>
#include <string>

namespace Varendal::Rfid::Devices {

enum class ReaderAction : std::int32_t {
    None = 0,
    Inventory = 1,
    ReadMemory = 2,
    WriteMemory = 3,
};

std::string ToString(ReaderAction value);

}  // namespace Varendal::Rfid::Devices
