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
    bool Padded = false;             // Data ends with the zero byte --pad added
};

struct OptionChanges {
    std::optional<bool> ScanButton;
    std::optional<bool> Continuous;
};

struct CheckLimits {
    std::optional<int> MinBattery;  // percent
    std::optional<std::size_t> MinTags;
    double WithinSeconds = 5.0;           // how long the tag checks may run the inventory
    std::vector<std::string> ExpectTags;  // as given; they match a tag code in any case
};

struct Arguments {
    // The readers' ports, in the order given (--port, repeatable, or
    // TAGPROBE_PORT); several only for info, inventory and check.
    std::vector<std::string> Ports;
    bool AllPorts = false;  // --all: every port `ports` lists, found when the command runs
    bool Json = false;
    bool Verbose = false;
    bool Quiet = false;  // no status line, no text summary
    // The longest wait for what the reader reports by itself: the start and
    // stop of an inventory, the result of a memory operation.
    std::chrono::milliseconds Timeout{5000};
    // The longest the connection step may take; none: the library's own
    // time-out for each of its requests.
    std::optional<std::chrono::milliseconds> ConnectTimeout;
    Command Verb = Command::Info;
    InventoryLimits Inventory;
    MemoryRange Memory;
    OptionChanges Options;
    CheckLimits Check;
};

// What parsing decided: run `Parsed`, or end at once with `Status` after
// writing `Output` to standard output (help, version, or the JSON error
// object when --json was asked) and `Error` (one line) to standard error.
struct ParseOutcome {
    std::optional<Arguments> Parsed;
    int Status = 0;
    std::string Output;
    std::string Error;
};

// `arguments` without the program name. Never throws for a bad command line:
// the outcome then carries status 2 and a French message naming what is wrong.
ParseOutcome ParseArguments(std::span<const std::string> arguments);

// True when the command runs on several readers at once (--all, or more than one --port).
bool SeveralReaders(const Arguments& arguments);

// A BANK argument: Reserved, EPC, TID or User in any case, or 0 to 3.
std::optional<Devices::BankType> ParseBank(const std::string& text);

}  // namespace Varendal::Rfid::Cli
