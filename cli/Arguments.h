// The tool's command line: what to do, parsed from the arguments.
// Stateless functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices/BankType.h"

namespace Varendal::Rfid::Cli {

enum class Command { Ports, Info, Inventory, Read, Write, Options, Check };

struct InventoryLimits {
    std::optional<double> Seconds;         // stop after this long
    std::optional<std::size_t> UntilTags;  // stop once this many distinct tags were seen
};

struct MemoryRange {
    Devices::BankType Bank = Devices::BankType::EPC;
    int Offset = 0;                  // in bytes
    int Length = 0;                  // in bytes (reads)
    std::vector<std::uint8_t> Data;  // the bytes to write (writes)
};

struct OptionChanges {
    std::optional<bool> ScanButton;
    std::optional<bool> Continuous;
};

struct CheckLimits {
    std::optional<int> MinBattery;  // percent
    std::optional<std::size_t> MinTags;
    double WithinSeconds = 5.0;  // how long the tag checks may run the inventory
    std::vector<std::string> ExpectTags;
};

struct Arguments {
    std::string Port;
    bool Json = false;
    bool Verbose = false;
    // The longest wait for what the reader reports by itself: the start and
    // stop of an inventory, the result of a memory operation.
    std::chrono::milliseconds Timeout{5000};
    Command Verb = Command::Info;
    InventoryLimits Inventory;
    MemoryRange Memory;
    OptionChanges Options;
    CheckLimits Check;
};

// What parsing decided: run `Parsed`, or end at once with `Status` after
// writing `Output` to standard output (help, version) or `Error` (one line) to
// standard error.
struct ParseOutcome {
    std::optional<Arguments> Parsed;
    int Status = 0;
    std::string Output;
    std::string Error;
};

// `arguments` without the program name. Never throws for a bad command line:
// the outcome then carries status 2 and a French message naming what is wrong.
ParseOutcome ParseArguments(std::span<const std::string> arguments);

// A BANK argument: Reserved, EPC, TID or User in any case, or 0 to 3.
std::optional<Devices::BankType> ParseBank(const std::string& text);

}  // namespace Varendal::Rfid::Cli
