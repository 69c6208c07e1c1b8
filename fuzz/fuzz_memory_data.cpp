// Fuzzes the memory-event decoder: the first four bytes are the error field,
// the rest is the payload.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzSupport.h"
#include "devices/HexConverter.h"
#include "devices/MemoryData.h"
#include "platform/Errors.h"

using Varendal::Rfid::Devices::HexConverter;
using Varendal::Rfid::Devices::MemoryData;
using Varendal::Rfid::Fuzz::Require;

// Wraps the input as the payload of one well-formed packet, decodes it and checks that the decoded
// views agree. The four caught error kinds count as a normal refusal of the payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The four '0' characters fill the error field, so the fuzzed bytes all go to the payload.
    constexpr std::array<std::uint8_t, 7> header{0x7E, 'e', 'A', '0', '0', '0', '0'};
    // Input 41 0D 42 gives an 11-byte block: seven header bytes, 41 42, then the two closing
    // bytes.
    const auto block = Varendal::Rfid::Fuzz::Frame(header, std::span(data, size));
    const auto packet = Varendal::Rfid::Fuzz::OnlyPacket(block);
    try {
        const MemoryData memory = MemoryData::FromResponsePacket(packet.get());
        Require(!memory.TagCode().empty(), "tag codes are never empty");
        Require(memory.MemoryHex().size() == 2 * memory.MemoryBytes().size(),
                "two hexadecimal digits per byte");
        Require(HexConverter::HexToBytes(memory.MemoryHex()) == memory.MemoryBytes(),
                "the hexadecimal form reads back as the bytes");
        // Only an upper limit: the text may be shorter than the bytes.
        Require(memory.MemoryString().size() <= memory.MemoryBytes().size(),
                "the text form only trims");
    } catch (const Varendal::Platform::ArgumentError&) {
    } catch (const Varendal::Platform::InvalidOperationError&) {
    } catch (const Varendal::Platform::IndexOutOfRangeError&) {
    } catch (const Varendal::Platform::FormatError&) {
    }
    return 0;
}
