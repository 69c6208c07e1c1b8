// Faults the simulated reader can be told to commit, for testing how a client
// copes with a misbehaving reader. Plain values.
//
// A Fault waits for the next request that matches it (a given identifier, or
// any request when Request is empty), applies to that one request and is
// then used up. Several faults may wait at once; a request takes every
// waiting fault that matches it, at most one of each kind.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "sim/Clock.h"

namespace Varendal::Rfid::Sim {

// Event packets a real reader should never send, to exercise a client's decoding.
enum class MalformedEvent {
    EmptyMemoryEvent,     // "eA" with error 0000 and no payload
    ShortTagRead,         // "eT" with a 2-byte payload: breaks the framing of what follows
    TooFewMemoryFields,   // "eA" payload "0,0": no tag code field
    OddMemoryField,       // "eA" payload "0,0,CODE,123": a memory field of odd length
    UnparsableErrorField  // "eA" whose error field is "ZZZZ"
};

enum class FaultKind {
    Withhold,   // the request's first answer packet is not sent; the reader still acts on it
    Delay,      // the whole request is handled Delay later (a late answer)
    Error,      // the request fails with ErrorCode (see Simulator.h for where the code appears)
    Garbage,    // Garbage bytes are sent just before the request's answer
    Malformed,  // Event is sent just after the request's answer
    HangUp,     // the line is hung up instead of answering
};

struct Fault {
    FaultKind Kind = FaultKind::Withhold;
    // Two identifier characters such as "rv"; empty matches any request.
    std::optional<std::string> Request;
    std::chrono::milliseconds Delay{0};
    int ErrorCode = 0;
    Bytes Garbage;
    MalformedEvent Event = MalformedEvent::EmptyMemoryEvent;

    bool Matches(const std::string& identifier) const { return !Request || *Request == identifier; }
};

// A fault of `kind` for `request` (none: any request), its other fields at their defaults.
Fault MakeFault(FaultKind kind, std::optional<std::string> request = std::nullopt);

// Bytes that are no packet: a NUL, letters, 0xFF and a lone XOFF, ended by 0D 0A
// so that a line-oriented receiver drops them as one block.
Bytes DefaultGarbage();

// The bytes of a malformed event packet.
Bytes MalformedEventBytes(MalformedEvent kind, const std::string& tagCode);

}  // namespace Varendal::Rfid::Sim
