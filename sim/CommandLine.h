// The at188-sim tool's command line, parsed into simulator options.
// Stateless functions, safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "sim/SimulatorOptions.h"

namespace Varendal::Rfid::Sim {

struct CommandLine {
    SimulatorOptions Options;
    bool Help = false;
    bool StdinExit = false;  // end when standard input reaches its end
    bool Verbose = false;    // each request on standard error
    std::optional<std::chrono::milliseconds> HangUpAfter;
};

// `arguments` without the program name. Options take their value as the next
// argument or after '=' (--rate 50, --rate=50). Fails with
// ArgumentOutOfRangeError naming the option for anything unknown or malformed.
CommandLine ParseCommandLine(std::span<const std::string> arguments);

// The --help text.
std::string Usage();

}  // namespace Varendal::Rfid::Sim
