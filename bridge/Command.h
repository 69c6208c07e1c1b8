// A command received on PREFIX/NAME/command, checked before anything runs.
//
// ParseCommand is pure (text in, command or error out) and runs on any thread.
// A command is a JSON object {"id": string or integer, "op": ..., fields of
// the op}; every field is checked: a payload that is not one JSON object,
// larger than MaxCommandBytes, without an id, with an unknown op, with a
// missing, unknown or mistyped field gets an error and no command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/BankType.h"

namespace Varendal::Rfid::Bridge {

constexpr std::size_t MaxCommandBytes = std::size_t{64} * 1024;

enum class Operation { Info, Battery, Start, Stop, Read, Write, Options };

std::string ToString(Operation op);

struct Command {
    Operation Op = Operation::Info;
    // read and write
    Devices::BankType Bank = Devices::BankType::EPC;
    int Offset = 0;
    int Length = 0;                  // read: bytes to read; write: Data's size
    std::vector<std::uint8_t> Data;  // write
    // options: the values to set, none to only read them
    std::optional<bool> ScanButton;
    std::optional<bool> ContinuousMode;

    // True when the command changes the reader (a write, an option set):
    // refused unless --allow-writes.
    bool Changes() const noexcept;
    // True when the command starts a reader action (inventory, memory operation)
    // or changes a setting, none of which the reader accepts while it is busy.
    bool NeedsIdleReader() const noexcept;
};

// The error types of a refused command (the library's failures carry their own
// class names: TimeoutError, ArgumentOutOfRangeError...).
namespace CommandErrors {
inline constexpr const char* Invalid = "InvalidCommand";
inline constexpr const char* UnknownOperation = "UnknownOperation";
inline constexpr const char* TooLarge = "CommandTooLarge";
inline constexpr const char* Busy = "Busy";
inline constexpr const char* WritesNotAllowed = "WritesNotAllowed";
}  // namespace CommandErrors

struct CommandError {
    std::string Type;
    std::string Message;  // French, for the operator
};

struct ParsedCommand {
    nlohmann::json Id;  // the command's id when it had a valid one, else null
    std::optional<Bridge::Command> Command;
    std::optional<CommandError> Error;  // set exactly when Command is not
};

ParsedCommand ParseCommand(std::string_view payload);

}  // namespace Varendal::Rfid::Bridge
