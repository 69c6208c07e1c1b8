// Fuzzes the tag-read decoder with any payload behind a TagReadEvent header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzSupport.h"
#include "devices/TagData.h"
#include "platform/Errors.h"
#include "platform/Text.h"

using Varendal::Rfid::Devices::TagData;
using Varendal::Rfid::Fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::array<std::uint8_t, 3> header{0x7E, 'e', 'T'};
    const auto block = Varendal::Rfid::Fuzz::Frame(header, std::span(data, size));
    // A tag read's first four payload bytes sit where other packets have their
    // error field: fewer than four break the framing, which fuzz_from_bytes covers.
    if (block.size() < header.size() + 4 + 2) {
        return 0;
    }
    const auto packet = Varendal::Rfid::Fuzz::OnlyPacket(block);
    try {
        const TagData tag = TagData::FromResponsePacket(packet.get());
        Require(!tag.TagCode().empty(), "tag codes are never empty");
        Require(tag.TagCode() == Varendal::Platform::Text::AsciiDecode(packet->Data()),
                "the tag code is the whole payload");
    } catch (const Varendal::Platform::ArgumentNullError&) {
    }
    return 0;
}
