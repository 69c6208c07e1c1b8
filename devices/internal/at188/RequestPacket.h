// A packet the library sends to the AT188 reader.
//
// Promises:
// - Immutable after construction; any thread may read it. The constructor
//   accepts any combination of arguments and checks nothing.
// - ToBytes() lays the packet out as prefix, the two identifier bytes, the
//   payload byte for byte, carriage return and line feed; it cannot fail.
//   An absent payload and an empty one give the same bytes.
// - ExpectedResponseCommand() names the answer the sender will wait for; it
//   never goes on the wire.
// - TraceText() is the line the request exchange writes just before the
//   bytes go out: REQUEST  ==> [<command>] (Data=<payload as ASCII>).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/internal/at188/Command.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {

class RequestPacket {
  public:
    explicit RequestPacket(AT188::Command command,
                           std::optional<AT188::Command> expectedResponseCommand = std::nullopt,
                           std::optional<std::vector<std::uint8_t>> data = std::nullopt);

    AT188::Command Command() const noexcept { return _command; }
    const std::optional<AT188::Command>& ExpectedResponseCommand() const noexcept {
        return _expectedResponseCommand;
    }
    const std::optional<std::vector<std::uint8_t>>& Data() const noexcept { return _data; }

    std::vector<std::uint8_t> ToBytes() const;
    std::string TraceText() const;

  private:
    AT188::Command _command;
    std::optional<AT188::Command> _expectedResponseCommand;
    std::optional<std::vector<std::uint8_t>> _data;
};

}  // namespace Varendal::Rfid::Devices::Internal::AT188
