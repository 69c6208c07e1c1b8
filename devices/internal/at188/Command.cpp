/*
 * Turns an identifier into text by looking up its decimal hash in the shared name map, with its
 * two bytes as the fallback.
 */
#include "devices/internal/at188/Command.h"

#include <fmt/format.h>

#include "devices/internal/at188/Commands.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {

std::string Command::ToString() const {
    const auto& known = Commands::KnownCommands();
    if (auto it = known.find(GetHashCode()); it != known.end()) {
        return it->second;
    }
    return fmt::format("{}, {}", static_cast<unsigned>(_code), static_cast<unsigned>(_subCode));
}

}  // namespace Varendal::Rfid::Devices::Internal::AT188
