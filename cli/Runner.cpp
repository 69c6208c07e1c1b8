#include "cli/Runner.h"
#include "programs/ProgramSignals.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "cli/ExitStatus.h"
#include "cli/Output.h"
#include "cli/Ports.h"
#include "cli/ReaderRun.h"
#include "cli/StatusLine.h"
#include "cli/TraceOutput.h"

namespace Varendal::Rfid::Cli {

namespace {

// A failure of the tool itself, before any reader is concerned.
int Fail(Sink& sink, bool json, const FailureReport& report) {
    if (json) {
        Output::Make(OutputStyle{true, {}, false}, sink)->Error(report, {});
    }
    std::fprintf(stderr, "%s\n", FailureLine(report, {}, false).c_str());
    return report.Status;
}

// Waits until `runs` runs reported their end on `doneFd`, passing signals on
// (a first one to every run; a second one ends the process at once).
void WaitForRuns(std::vector<std::unique_ptr<ReaderRun>>& runs, int signalFd, int doneFd) {
    std::uint64_t done = 0;
    bool interrupted = false;
    while (done < runs.size()) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {doneFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            if (::read(doneFd, &count, sizeof count) == sizeof count) {
                done += count;
            }
        }
        if (fds[0].revents & POLLIN) {
            const int signo = Programs::ReadSignal(signalFd);
            if (signo == 0) {
                continue;
            }
            if (interrupted) {
                // The user insists: leave without waiting for the readers.
                std::fputs("tagprobe-cli: interrupted: Interrompu de nouveau, fin immédiate.\n",
                           stderr);
                std::fflush(stdout);
                ::_exit(128 + signo);
            }
            interrupted = true;
            for (auto& run : runs) {
                run->Interrupt(signo);
            }
        }
    }
}

// The status once the output is known: a failed write of results fails the
// command; a closed pipe ends it as SIGPIPE would.
int WithOutputStatus(Sink& sink, int status) {
    const int error = sink.Error();
    if (error == EPIPE) {
        return std::max(status, 128 + SIGPIPE);
    }
    if (error != 0) {
        FailureReport report{"output", WriteFailureText(error), Failed, "OutputError"};
        std::fprintf(stderr, "%s\n", FailureLine(report, {}, false).c_str());
        return std::max<int>(status, Failed);
    }
    return status;
}

int RunOnReaders(const Arguments& arguments, const std::vector<std::string>& ports, Sink& sink) {
    // Opened before the first thread starts (see ProgramSignals).
    const Programs::ProgramSignals signals = Programs::ProgramSignals::Open();
    const int signalFd = signals.Signals.Get();
    const int doneFd = signals.Wakes.Get();
    if (!signals.Valid()) {
        std::fprintf(stderr, "tagprobe-cli: internal: signalfd ou eventfd refusé (errno %d).\n",
                     errno);
        return Failed;
    }

    const bool several = SeveralReaders(arguments);
    // One status line cannot follow several readers.
    StatusLine status(arguments.Quiet || several ? -1 : STDERR_FILENO);
    std::vector<std::unique_ptr<ReaderRun>> runs;
    for (const std::string& port : ports) {
        OutputStyle style{arguments.Json, several ? port : std::string(), arguments.Quiet};
        runs.push_back(std::make_unique<ReaderRun>(arguments, port, style, sink, status, doneFd));
    }
    for (auto& run : runs) {
        run->Start();
    }
    WaitForRuns(runs, signalFd, doneFd);
    int result = Success;
    for (auto& run : runs) {
        run->Finish();
        result = std::max(result, run->Report(several));
    }
    return result;
}

}  // namespace

int Run(const Arguments& arguments) {
    ::signal(SIGPIPE, SIG_IGN);  // a closed pipe shows as EPIPE, ended as SIGPIPE would
    Sink sink(stdout);
    if (arguments.Verb == Command::Ports) {
        const auto ports = ListPorts();
        Output::Make(OutputStyle{arguments.Json, {}, arguments.Quiet}, sink)->Ports(ports);
        if (ports.empty() && !arguments.Quiet && !arguments.Json) {
            std::fputs("Aucun port série trouvé.\n", stderr);
        }
        return WithOutputStatus(sink, Success);
    }

    InstallTraceListener(arguments.Verbose);
    std::vector<std::string> ports = arguments.Ports;
    if (arguments.AllPorts) {
        for (const auto& port : ListPorts()) {
            ports.push_back(port.Path);
        }
        if (ports.empty()) {
            return Fail(sink, arguments.Json,
                        FailureReport{"port", "Aucun port série trouvé pour --all.",
                                      PortUnavailable, "SerialPortError"});
        }
    }
    return WithOutputStatus(sink, RunOnReaders(arguments, ports, sink));
}

}  // namespace Varendal::Rfid::Cli
