/*
 * Holds the table of identifiers and names, and derives from it the lookup map that
 * Command::ToString() reads. The array is a compile-time constant, so All() hands out a view of it
 * without copying, while KnownCommands() passes the same array to BuildKnownCommands() on its
 * first call and keeps the result. A new identifier needs a row here as well as its accessor, or
 * it prints as two numbers.
 */
#include "devices/internal/at188/Commands.h"

#include <array>

namespace Varendal::Rfid::Devices::Internal::AT188 {

namespace {

// The size is written out: with fewer than 24 rows the rest would be filled with empty names and
// identifier 0, 0, and with more the array does not compile.
constexpr std::array<NamedCommand, 24> kTable{{
    {"FirmwareVersionRequest", Commands::FirmwareVersionRequest()},
    {"FirmwareVersionResponse", Commands::FirmwareVersionResponse()},
    {"SerialNumberRequest", Commands::SerialNumberRequest()},
    {"SerialNumberResponse", Commands::SerialNumberResponse()},
    {"RemainingBatteryRequest", Commands::RemainingBatteryRequest()},
    {"RemainingBatteryResponse", Commands::RemainingBatteryResponse()},
    {"GetIsScanButtonEnabledRequest", Commands::GetIsScanButtonEnabledRequest()},
    {"GetIsScanButtonEnabledResponse", Commands::GetIsScanButtonEnabledResponse()},
    {"SetIsScanButtonEnabledRequest", Commands::SetIsScanButtonEnabledRequest()},
    {"SetIsScanButtonEnabledResponse", Commands::SetIsScanButtonEnabledResponse()},
    {"GetIsContinuousModeRequest", Commands::GetIsContinuousModeRequest()},
    {"GetIsContinuousModeResponse", Commands::GetIsContinuousModeResponse()},
    {"SetIsContinuousModeRequest", Commands::SetIsContinuousModeRequest()},
    {"SetIsContinuousModeResponse", Commands::SetIsContinuousModeResponse()},
    {"StartInventoryRequest", Commands::StartInventoryRequest()},
    {"StartReadMemoryRequest", Commands::StartReadMemoryRequest()},
    {"StopRequest", Commands::StopRequest()},
    {"StartWriteMemoryRequest", Commands::StartWriteMemoryRequest()},
    {"StartedInventoryEvent", Commands::StartedInventoryEvent()},
    {"StartedReadMemoryEvent", Commands::StartedReadMemoryEvent()},
    {"StoppedEvent", Commands::StoppedEvent()},
    {"StartedWriteMemoryEvent", Commands::StartedWriteMemoryEvent()},
    {"TagReadEvent", Commands::TagReadEvent()},
    {"MemoryReadEvent", Commands::MemoryReadEvent()},
}};

}  // namespace

std::span<const NamedCommand> Commands::All() noexcept {
    return kTable;
}

const Commands::KnownCommandMap& Commands::KnownCommands() {
    // A function-local static is initialised exactly once even when several
    // threads arrive together; the others wait for that one build.
    static const KnownCommandMap knownCommands = BuildKnownCommands(kTable);
    return knownCommands;
}

Commands::KnownCommandMap Commands::BuildKnownCommands(std::span<const NamedCommand> table) {
    KnownCommandMap map;
    map.reserve(table.size());
    for (const NamedCommand& entry : table) {
        // For {'r', 'v'} the key is 114 * 10000 + 118 = 1140118. try_emplace leaves an entry
        // already under the key untouched, so the earlier name survives to be extended below.
        auto [it, added] = map.try_emplace(entry.Value.GetHashCode(), entry.Name);
        if (!added) {
            it->second += " / ";
            it->second += entry.Name;
        }
    }
    return map;
}

}  // namespace Varendal::Rfid::Devices::Internal::AT188
