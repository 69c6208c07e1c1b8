// tagprobe-cli: the AT188 reader from a terminal and from scripts. See
// tagprobe-cli(1) and Arguments.cpp for the commands, Runner.h for the threads.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "cli/Runner.h"

int main(int argc, char** argv) {
    using namespace Varendal::Rfid::Cli;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    ParseOutcome parsed = ParseArguments(arguments);
    if (!parsed.Parsed) {
        std::fputs(parsed.Output.c_str(), stdout);
        if (!parsed.Error.empty()) {
            std::fprintf(stderr, "%s\n", parsed.Error.c_str());
        }
        return parsed.Status;
    }
    return Run(*parsed.Parsed);
}
