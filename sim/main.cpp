// at188-sim: the simulated AT188 reader as a tool. See Usage() in CommandLine.cpp.
//
// The main thread only waits: for SIGINT/SIGTERM (through a signalfd, with the
// signals blocked in every thread), for the end of standard input when asked,
// for a hang-up reported by the simulator, and for the --hang-up-after moment.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "programs/ProgramSignals.h"
#include "sim/CommandLine.h"
#include "sim/Simulator.h"

using namespace Varendal::Rfid::Sim;

namespace {

// Turns the deadline into a timeout for poll(): -1, which waits without limit, when there is none,
// and 0 when it has already passed. Rounding up keeps poll() from returning just before the
// deadline: 0.4 ms left gives 1, where truncation would give 0 and spin.
int MillisecondsUntil(std::optional<Clock::time_point> deadline) {
    if (!deadline) {
        return -1;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<int>(
        std::clamp<std::int64_t>(left.count(), 0, std::int64_t{24} * 3600 * 1000));
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    try {
        std::vector<std::string> arguments(argv + 1, argv + argc);
        line = ParseCommandLine(arguments);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "at188-sim: %s\nTry 'at188-sim --help'.\n", error.what());
        return 2;
    }
    if (line.Help) {
        std::fputs(Usage().c_str(), stdout);
        return 0;
    }
    if (line.Version) {
        std::printf("at188-sim %s\n", TAGPROBE_VERSION);
        return 0;
    }

    // Opened before any thread starts (see ProgramSignals).
    const Varendal::Programs::ProgramSignals signals = Varendal::Programs::ProgramSignals::Open();
    ::signal(SIGPIPE, SIG_IGN);
    const int signalFd = signals.Signals.Get();
    const int hungUpFd = signals.Wakes.Get();
    if (!signals.Valid()) {
        std::perror("at188-sim");
        return 1;
    }

    // Runs on the simulator's thread, where Stop() would fail, so it only wakes the main loop. It
    // must be set before the Simulator is built, which copies the options.
    line.Options.HungUp = [hungUpFd] { Varendal::Programs::Notify(hungUpFd); };
    if (line.Verbose) {
        line.Options.RequestReceived = [](const ReceivedRequest& request) {
            std::fprintf(stderr, "request %s %s\n", request.Identifier.c_str(),
                         request.Payload.c_str());
        };
    }

    try {
        Simulator simulator(line.Options);
        simulator.Start();
        std::printf("PORT %s\n", simulator.PortName().c_str());
        // Standard output to a pipe is block-buffered, so without the flush a parent process
        // waiting for the PORT line would not see it yet.
        std::fflush(stdout);

        std::optional<Clock::time_point> hangUpAt;
        if (line.HangUpAfter) {
            hangUpAt = Clock::now() + *line.HangUpAfter;
        }
        bool watchInput = line.StdinExit;
        for (;;) {
            // poll() skips an entry with a negative descriptor and leaves its revents at 0, which
            // turns off the input watch.
            pollfd fds[3] = {{signalFd, POLLIN, 0},
                             {hungUpFd, POLLIN, 0},
                             {watchInput ? STDIN_FILENO : -1, POLLIN, 0}};
            int ready = ::poll(fds, 3, MillisecondsUntil(hangUpAt));
            // Clearing the deadline makes the hang-up happen once. The loop then goes on until the
            // HungUp notification makes hungUpFd readable.
            if (ready == 0 && hangUpAt) {
                hangUpAt.reset();
                simulator.HangUp();
                continue;
            }
            if (fds[0].revents & POLLIN) {
                break;
            }
            if (fds[1].revents & POLLIN) {
                break;
            }
            // A closed pipe may report POLLHUP without POLLIN, so both lead to the read. Input is
            // discarded; only end of file or a read error ends the loop.
            if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[256];
                if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
                    break;
                }
            }
        }
        simulator.Stop();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "at188-sim: %s\n", error.what());
        return 1;
    }
    return 0;
}
