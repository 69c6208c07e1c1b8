// The 24 AT188 command identifiers the library knows, and their names.
//
// Promises:
// - Every accessor returns a constant; any thread may call them.
// - All() lists the identifiers with their names in table order, which is
//   the order KnownCommands() is built in.
// - KnownCommands() maps Command::GetHashCode() to the identifier's name. It
//   is built once, on first use; threads that ask at the same moment wait for
//   that one build, and the map is shared, unchanged, for the rest of the
//   process.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "devices/internal/at188/Command.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {

// One row of the command table.
struct NamedCommand {
    std::string_view Name;
    Command Value;
};

class Commands {
  public:
    using KnownCommandMap = std::unordered_map<std::int32_t, std::string>;

    Commands() = delete;

    static constexpr Command FirmwareVersionRequest() noexcept { return {'r', 'v'}; }
    static constexpr Command FirmwareVersionResponse() noexcept { return {'R', 'v'}; }
    static constexpr Command SerialNumberRequest() noexcept { return {'r', 'S'}; }
    static constexpr Command SerialNumberResponse() noexcept { return {'R', 'S'}; }
    static constexpr Command RemainingBatteryRequest() noexcept { return {'r', 'e'}; }
    static constexpr Command RemainingBatteryResponse() noexcept { return {'R', 'e'}; }
    static constexpr Command GetIsScanButtonEnabledRequest() noexcept { return {'r', 'k'}; }
    static constexpr Command GetIsScanButtonEnabledResponse() noexcept { return {'R', 'k'}; }
    static constexpr Command SetIsScanButtonEnabledRequest() noexcept { return {'w', 'k'}; }
    static constexpr Command SetIsScanButtonEnabledResponse() noexcept { return {'W', 'k'}; }
    static constexpr Command GetIsContinuousModeRequest() noexcept { return {'r', 'c'}; }
    static constexpr Command GetIsContinuousModeResponse() noexcept { return {'R', 'c'}; }
    static constexpr Command SetIsContinuousModeRequest() noexcept { return {'w', 'c'}; }
    static constexpr Command SetIsContinuousModeResponse() noexcept { return {'W', 'c'}; }
    static constexpr Command StartInventoryRequest() noexcept { return {'a', 'f'}; }
    static constexpr Command StartReadMemoryRequest() noexcept { return {'a', 'r'}; }
    static constexpr Command StopRequest() noexcept { return {'a', 's'}; }
    static constexpr Command StartWriteMemoryRequest() noexcept { return {'a', 'w'}; }
    static constexpr Command StartedInventoryEvent() noexcept { return {'A', 'f'}; }
    static constexpr Command StartedReadMemoryEvent() noexcept { return {'A', 'r'}; }
    static constexpr Command StoppedEvent() noexcept { return {'A', 's'}; }
    static constexpr Command StartedWriteMemoryEvent() noexcept { return {'A', 'w'}; }
    static constexpr Command TagReadEvent() noexcept { return {'e', 'T'}; }
    static constexpr Command MemoryReadEvent() noexcept { return {'e', 'A'}; }

    // The 24 identifiers with their names, in table order.
    static std::span<const NamedCommand> All() noexcept;

    // The read-only name map, built from All() on first use.
    static const KnownCommandMap& KnownCommands();

    // Builds a name map from a table: one entry per key; when two identifiers
    // share a key, the names are joined with " / ", the earlier one first.
    static KnownCommandMap BuildKnownCommands(std::span<const NamedCommand> table);
};

}  // namespace Varendal::Rfid::Devices::Internal::AT188
