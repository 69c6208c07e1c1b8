/*
 * Supplies tag populations for the simulated reader, one fixed and one numbered up to a count.
 */
#include "sim/TagSpec.h"

#include <fmt/format.h>

namespace Varendal::Rfid::Sim {

std::vector<TagSpec> DefaultTags() {
    return {
        TagSpec{"E28011606000020A1B2C3D01"},
        TagSpec{"E28011606000020A1B2C3D02"},
        TagSpec{"300833B2DDD9014000000001"},
    };
}

std::vector<TagSpec> GeneratedTags(std::size_t count) {
    std::vector<TagSpec> tags;
    tags.reserve(count);
    for (std::size_t i = 1; i <= count; ++i) {
        // Fourteen fixed digits and ten for the number make 24; tag 26 ends in 000000001A.
        tags.push_back(TagSpec{fmt::format("E2801160600000{:010X}", i)});
    }
    return tags;
}

}  // namespace Varendal::Rfid::Sim
