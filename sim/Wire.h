// The reader's side of the wire layout: how its answers and events are framed.
//
// Every packet is 0x7E, the two identifier bytes, a four-digit upper-case
// hexadecimal error field, the payload and 0x0D 0x0A; tag reads ("eT") carry
// no error field. Stateless functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "sim/Clock.h"

namespace Varendal::Rfid::Sim::Wire {

constexpr std::uint8_t Prefix = 0x7E;
constexpr std::uint8_t CarriageReturn = 0x0D;
constexpr std::uint8_t LineFeed = 0x0A;

// An answer or event with an error field; errorCode is written as four hex digits (0..FFFF).
Bytes Answer(std::string_view identifier, int errorCode, std::string_view payload = {});

// A tag read: no error field, the payload is the tag code.
Bytes TagRead(std::string_view tagCode);

// A request as a client sends it, for tests and tools: 0x7E, identifier, payload, 0x0D 0x0A.
Bytes Request(std::string_view identifier, std::string_view payload = {});

// Bytes as text for messages, for example "7E 52 76 0D 0A".
std::string ToHex(const Bytes& bytes);

}  // namespace Varendal::Rfid::Sim::Wire
