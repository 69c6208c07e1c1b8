// Framing bytes and timing constants of the AT188 protocol.
//
// Compile-time constants, readable from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace Varendal::Rfid::Devices::Internal::AT188 {

class Constants {
  public:
    Constants() = delete;

    // First byte of every packet ('~').
    static constexpr std::uint8_t PacketPrefix = 0x7E;
    // Carriage return, first of the two closing bytes; ends every packet's payload.
    static constexpr std::uint8_t PacketSuffix1 = 0x0D;
    // Line feed, second closing byte.
    static constexpr std::uint8_t PacketSuffix2 = 0x0A;

    // Age after which a received packet nobody claimed is discarded.
    static constexpr std::chrono::milliseconds MaxResponsePacketAge{30000};
    // Period at which a connected client polls the reader.
    static constexpr std::chrono::milliseconds KeepAliveInterval{10000};
};

}  // namespace Varendal::Rfid::Devices::Internal::AT188
