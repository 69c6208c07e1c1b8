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
    bool Version = false;    // print the version and end
    bool StdinExit = false;  // end when standard input reaches its end
    bool Verbose = false;    // each request on standard error
    std::optional<std::chrono::milliseconds> HangUpAfter;
};

// `arguments` without the program name. Options take their value as the next
// argument or after '=' (--rate 50, --rate=50); repeated options apply in the
// order given. Fails with ArgumentOutOfRangeError naming the option for
// anything unknown or malformed, and for values past what the simulator can
// serve (a line rate or tag read rate that is not finite or too large, a tag
// read rate above 0 and below 0.01 per second, more than 100,000 tags).
CommandLine ParseCommandLine(std::span<const std::string> arguments);

// The --help text.
std::string Usage();

}  // namespace Varendal::Rfid::Sim
