// The two-byte identifier of an AT188 packet.
//
// Promises:
// - An immutable value: copied, compared byte for byte, usable from any thread.
// - GetHashCode() is Code * 10000 + SubCode in decimal, distinct for every
//   identifier (0 to 2550255); std::hash uses it, so Command keys hash maps.
// - ToString() gives the identifier's name from Commands::KnownCommands(), or
//   the two bytes in decimal ("65, 66") for an identifier outside the table.
//   It never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Varendal::Rfid::Devices::Internal::AT188 {

class Command {
  public:
    constexpr Command() noexcept = default;
    constexpr Command(std::uint8_t code, std::uint8_t subCode) noexcept
        : _code(code), _subCode(subCode) {}

    // First identifier byte, first on the wire.
    constexpr std::uint8_t Code() const noexcept { return _code; }
    // Second identifier byte, second on the wire.
    constexpr std::uint8_t SubCode() const noexcept { return _subCode; }

    constexpr std::int32_t GetHashCode() const noexcept {
        return static_cast<std::int32_t>(_code) * 10000 + static_cast<std::int32_t>(_subCode);
    }

    std::string ToString() const;

    constexpr bool Equals(Command other) const noexcept { return *this == other; }
    static constexpr bool Equals(Command command1, Command command2) noexcept {
        return command1 == command2;
    }
    friend constexpr bool operator==(Command, Command) noexcept = default;

  private:
    std::uint8_t _code = 0;
    std::uint8_t _subCode = 0;
};

}  // namespace Varendal::Rfid::Devices::Internal::AT188

template <>
struct std::hash<Varendal::Rfid::Devices::Internal::AT188::Command> {
    std::size_t operator()(
        Varendal::Rfid::Devices::Internal::AT188::Command command) const noexcept {
        return static_cast<std::size_t>(command.GetHashCode());
    }
};
