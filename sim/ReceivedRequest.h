// One request as the simulated reader received it. An immutable value.
#pragma once

#include <string>

#include "sim/Clock.h"

namespace Varendal::Rfid::Sim {

struct ReceivedRequest {
    // The two identifier characters, for example "rv" or "aw".
    std::string Identifier;
    // The payload text between the identifier and the carriage return, for example
    // "3,0,2,1234,ABCD".
    std::string Payload;
    // The packet as it came off the line, from 0x7E to the carriage return and,
    // when it arrived together with it, the line feed.
    Bytes Raw;
    TimePoint ReceivedAt;
    // The request ran past RequestSplitter::MaxRequestLength: Payload is empty
    // and Raw holds its first three bytes and the carriage return. The reader
    // answers it with ParameterError.
    bool TooLong = false;
};

}  // namespace Varendal::Rfid::Sim
