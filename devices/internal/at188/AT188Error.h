// The error codes an AT188 reader reports in the error field of its packets.
//
// A reference list: codes travel through the library as plain integers and
// are only tested for zero; nothing converts them into this enumeration.
#pragma once

#include <cstdint>

namespace Varendal::Rfid::Devices::Internal::AT188 {

enum class AT188Error : std::int32_t {
    NoError = 0,
    OtherError = 1,
    Undefined = 2,
    MemoryOverrun = 3,
    MemoryLocked = 4,
    ParameterError = 65531,
    BusyDevice = 65532,
    InvalidCommand = 65533,
    LowBattery = 65534,
    OperationFailed = 65535,
};

}  // namespace Varendal::Rfid::Devices::Internal::AT188
