/*
 * Builds the data side of the fault tests: fault records, a block of noise, and event packets
 * whose flaw lies in the payload or in bytes altered afterwards.
 */
#include "sim/Fault.h"

#include <utility>

#include "sim/Wire.h"

namespace Varendal::Rfid::Sim {

Fault MakeFault(FaultKind kind, std::optional<std::string> request) {
    Fault fault;
    fault.Kind = kind;
    fault.Request = std::move(request);
    return fault;
}

Bytes DefaultGarbage() {
    return {0x00, 'G', 'A', 'R', 'B', 0xFF, 0x13, 0x0D, 0x0A};
}

Bytes MalformedEventBytes(MalformedEvent kind, const std::string& tagCode) {
    switch (kind) {
        case MalformedEvent::EmptyMemoryEvent:
            return Wire::Answer("eA", 0);
        case MalformedEvent::ShortTagRead:
            return Wire::TagRead("AB");
        case MalformedEvent::TooFewMemoryFields:
            return Wire::Answer("eA", 0, "0,0");
        case MalformedEvent::OddMemoryField:
            return Wire::Answer("eA", 0, "0,0," + tagCode + ",123");
        case MalformedEvent::UnparsableErrorField: {
            Bytes bytes = Wire::Answer("eA", 0, "0,0," + tagCode);
            // The packet is built valid first, then indexes 3 to 6, its four error digits, turn
            // from 0000 into ZZZZ.
            for (std::size_t i = 3; i < 7; ++i) {
                bytes[i] = 'Z';
            }
            return bytes;
        }
    }
    // Reached only by a value outside the enumeration.
    return {};
}

}  // namespace Varendal::Rfid::Sim
