// The reader models the library can drive.
//
// An enumeration over 32-bit integers; ToString gives the member's name, or
// the number for a value outside the enumeration. Any thread may use it.
#pragma once

#include <cstdint>
#include <string>

namespace Varendal::Rfid::Devices {

enum class RfidReaderType : std::int32_t {
    AT188 = 0,
};

std::string ToString(RfidReaderType value);

}  // namespace Varendal::Rfid::Devices
