// What every fuzz target shares: a check that stops the run with a crash the
// fuzzer records, and a way to build packets around fuzzed bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "devices/internal/at188/ResponsePacket.h"

namespace Varendal::Rfid::Fuzz {

// Aborts, so the fuzzer keeps the input, when a promise of the code does not hold.
inline void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    }
}

// A block made of the packet header, the fuzzed payload with every carriage
// return taken out (it would end the packet early), and the closing bytes.
inline std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> header,
                                       std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> block(header.begin(), header.end());
    for (std::uint8_t b : payload) {
        if (b != 0x0D) {
            block.push_back(b);
        }
    }
    block.push_back(0x0D);
    block.push_back(0x0A);
    return block;
}

// The one packet of a block built with Frame.
inline std::shared_ptr<Devices::Internal::AT188::ResponsePacket> OnlyPacket(
    std::span<const std::uint8_t> block) {
    std::shared_ptr<Devices::Internal::AT188::ResponsePacket> only;
    int count = 0;
    Devices::Internal::AT188::ResponsePacket::FromBytes(
        block, [&](std::shared_ptr<Devices::Internal::AT188::ResponsePacket> packet) {
            only = std::move(packet);
            ++count;
        });
    Require(count == 1, "a framed payload gives exactly one packet");
    return only;
}

}  // namespace Varendal::Rfid::Fuzz
