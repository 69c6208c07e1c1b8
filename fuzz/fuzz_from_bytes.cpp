// Fuzzes the splitter of received blocks: any bytes either give packets that
// keep the framing's promises or fail with one of the three documented kinds.
#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzSupport.h"
#include "devices/internal/at188/Commands.h"
#include "devices/internal/at188/ResponsePacket.h"
#include "platform/Errors.h"

using Varendal::Rfid::Devices::Internal::AT188::Commands;
using Varendal::Rfid::Devices::Internal::AT188::ResponsePacket;
using Varendal::Rfid::Fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> block(data, size);
    std::size_t consumed = 0;
    try {
        ResponsePacket::FromBytes(block, [&](std::shared_ptr<ResponsePacket> packet) {
            Require(packet != nullptr, "packets are never null");
            Require(packet->ErrorCode() >= 0 && packet->ErrorCode() <= 0xFFFF,
                    "error codes come from four hexadecimal characters");
            if (packet->Command() == Commands::TagReadEvent()) {
                Require(packet->ErrorCode() == 0, "tag reads carry no error code");
                Require(packet->Data().size() >= 4, "tag reads carry at least four bytes");
            }
            // Prefix and identifier, the error field unless it is a tag read (whose
            // four header bytes are in its payload), payload, carriage return, closing byte.
            const bool tagRead = packet->Command() == Commands::TagReadEvent();
            consumed += 3 + (tagRead ? 0 : 4) + packet->Data().size() + 2;
            (void)packet->TraceText();
        });
        Require(consumed == size || consumed == size + 1,
                "a walk that succeeds uses the whole block, closing byte aside");
    } catch (const Varendal::Platform::InvalidOperationError&) {
    } catch (const Varendal::Platform::IndexOutOfRangeError&) {
    } catch (const Varendal::Platform::FormatError&) {
    }
    return 0;
}
